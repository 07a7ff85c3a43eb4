#ifndef TOVRELA_SRC_STREAMING_AUDIO_ECHO_REFERENCE_TAP_H_
#define TOVRELA_SRC_STREAMING_AUDIO_ECHO_REFERENCE_TAP_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_control.h"
#include "api/scoped_refptr.h"
#include "common_audio/resampler/include/push_resampler.h"
#include "modules/audio_device/include/audio_device.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"

struct libaec_instance;

namespace halvo::internal {

// Echo processing works on 10 ms at 48000 Hz; the reference is always stereo.
inline constexpr int kEchoBlockFrames = 480;
inline constexpr int kEchoBlockSamples = 2 * kEchoBlockFrames;
using EchoReferenceBlock = std::array<int16_t, kEchoBlockSamples>;

// The far end of one microphone: a queue per playout source, summed on read. Any thread.
class EchoReferenceMixer {
 public:
  // Absorbs the scheduling jitter between the playout and microphone threads. Without
  // realtime priority a loaded machine here shows bursts well beyond 30 ms, and a shallower
  // queue loses enough reference blocks that the canceller never converges.
  static constexpr int kMaxQueuedBlocks = 10;
  static constexpr int64_t kStaleNs = 100000000;
  // Blocks that stayed queued through this many reads are a backlog, not jitter: a playout that
  // catches up after a stall leaves them behind for good, and a reference read that many blocks
  // late comes after the echo it should precede, which no canceller can remove. Each window ends
  // by dropping all but the newest of them.
  static constexpr int kBacklogWindowReads = 100;

  void pushBlock(const void* sourceKey, const EchoReferenceBlock& block, int64_t nowNs);
  // The oldest block of every active source summed and saturated; silence without sources.
  int16_t* readReference(int16_t* destination, int64_t nowNs);
  void removeSource(const void* sourceKey);
  void clear();
  size_t sourceCount() const;

 private:
  struct SourceQueue {
    std::deque<EchoReferenceBlock> blocks;
    int64_t lastPushNs = 0;
    size_t fewestAtRead = SIZE_MAX;  // within the current backlog window
    int windowReads = 0;
  };
  mutable webrtc::Mutex lock_;
  std::map<const void*, SourceQueue> sources_ RTC_GUARDED_BY(lock_);
};

// Hands every played block to every live mixer. One per process; tests make their own with an
// injected clock. Any thread.
class EchoReferenceHub {
 public:
  using Clock = std::function<int64_t()>;

  static EchoReferenceHub& instance();
  explicit EchoReferenceHub(Clock clock);

  std::shared_ptr<EchoReferenceMixer> createMixer();
  void pushRender(const void* sourceKey, const EchoReferenceBlock& block);
  void removeSource(const void* sourceKey);
  int64_t now() const { return clock_(); }

 private:
  const Clock clock_;
  webrtc::Mutex lock_;
  std::vector<std::weak_ptr<EchoReferenceMixer>> mixers_ RTC_GUARDED_BY(lock_);
};

// The stack's AEC3 tuned for calls: quicker to let the near end through in double talk.
webrtc::EchoCanceller3Config callTunedAec3Config();
std::unique_ptr<webrtc::EchoControlFactory> createEchoCanceller3Factory();

// The microphone path's echo cancellation, noise suppression and gain control, run in place on
// each 10 ms block before it is mixed with system audio. The canceller is AEC3 inside
// AudioProcessing or the library's own libaec in front of it ([audio].aec). processCapture and
// reset may come from any thread; they serialise on lock_.
class EchoReferenceTap {
 public:
  explicit EchoReferenceTap(EchoReferenceHub& hub = EchoReferenceHub::instance());
  ~EchoReferenceTap();
  EchoReferenceTap(const EchoReferenceTap&) = delete;
  EchoReferenceTap& operator=(const EchoReferenceTap&) = delete;

  // Only 480 frames at 48000 Hz with 1 or 2 channels are processed; anything else is left alone.
  void processCapture(int16_t* samples, int frames, int channels, int sampleRate);
  // Drops the queued reference; the next block re-initialises the canceller.
  void reset();

  bool usesLibaec() const;
  int failureCount() const;

 private:
  bool createLibaecLocked() RTC_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void buildProcessorLocked(bool noiseSuppression) RTC_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  int processLibaecLocked(int16_t* samples, int channels, const int16_t* reference)
      RTC_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void countFailureLocked(const char* what, int code) RTC_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  EchoReferenceHub& hub_;
  mutable webrtc::Mutex lock_;
  std::shared_ptr<EchoReferenceMixer> mixer_;
  rtc::scoped_refptr<webrtc::AudioProcessing> processor_ RTC_GUARDED_BY(lock_);
  bool wantLibaec_ RTC_GUARDED_BY(lock_) = false;
  bool useLibaec_ RTC_GUARDED_BY(lock_) = false;
  bool noiseSuppression_ RTC_GUARDED_BY(lock_) = true;
  libaec_instance* libaec_ RTC_GUARDED_BY(lock_) = nullptr;
  int failures_ RTC_GUARDED_BY(lock_) = 0;
  bool needsInit_ RTC_GUARDED_BY(lock_) = true;
  EchoReferenceBlock reference_ RTC_GUARDED_BY(lock_){};
  std::array<int16_t, kEchoBlockSamples> output_ RTC_GUARDED_BY(lock_){};
};

// Behaves as the wrapped module and copies every 10 ms block it plays, as 48000 Hz stereo, into
// the hub. The inner module's threads run the tap transport; control comes from the stack.
class EchoTapAudioDeviceModule : public webrtc::AudioDeviceModule {
 public:
  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override {
    return inner_->ActiveAudioLayer(audioLayer);
  }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override;
  int32_t Init() override { return inner_->Init(); }
  int32_t Terminate() override;
  bool Initialized() const override { return inner_->Initialized(); }
  int16_t PlayoutDevices() override { return inner_->PlayoutDevices(); }
  int16_t RecordingDevices() override { return inner_->RecordingDevices(); }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return inner_->PlayoutDeviceName(index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return inner_->RecordingDeviceName(index, name, guid);
  }
  int32_t SetPlayoutDevice(uint16_t index) override { return inner_->SetPlayoutDevice(index); }
  int32_t SetPlayoutDevice(WindowsDeviceType device) override {
    return inner_->SetPlayoutDevice(device);
  }
  int32_t SetRecordingDevice(uint16_t index) override {
    return inner_->SetRecordingDevice(index);
  }
  int32_t SetRecordingDevice(WindowsDeviceType device) override {
    return inner_->SetRecordingDevice(device);
  }
  int32_t PlayoutIsAvailable(bool* available) override {
    return inner_->PlayoutIsAvailable(available);
  }
  int32_t InitPlayout() override { return inner_->InitPlayout(); }
  bool PlayoutIsInitialized() const override { return inner_->PlayoutIsInitialized(); }
  int32_t RecordingIsAvailable(bool* available) override {
    return inner_->RecordingIsAvailable(available);
  }
  int32_t InitRecording() override { return inner_->InitRecording(); }
  bool RecordingIsInitialized() const override { return inner_->RecordingIsInitialized(); }
  int32_t StartPlayout() override { return inner_->StartPlayout(); }
  int32_t StopPlayout() override;
  bool Playing() const override { return inner_->Playing(); }
  int32_t StartRecording() override { return inner_->StartRecording(); }
  int32_t StopRecording() override { return inner_->StopRecording(); }
  bool Recording() const override { return inner_->Recording(); }
  int32_t InitSpeaker() override { return inner_->InitSpeaker(); }
  bool SpeakerIsInitialized() const override { return inner_->SpeakerIsInitialized(); }
  int32_t InitMicrophone() override { return inner_->InitMicrophone(); }
  bool MicrophoneIsInitialized() const override { return inner_->MicrophoneIsInitialized(); }
  int32_t SpeakerVolumeIsAvailable(bool* available) override {
    return inner_->SpeakerVolumeIsAvailable(available);
  }
  int32_t SetSpeakerVolume(uint32_t volume) override { return inner_->SetSpeakerVolume(volume); }
  int32_t SpeakerVolume(uint32_t* volume) const override { return inner_->SpeakerVolume(volume); }
  int32_t MaxSpeakerVolume(uint32_t* volume) const override {
    return inner_->MaxSpeakerVolume(volume);
  }
  int32_t MinSpeakerVolume(uint32_t* volume) const override {
    return inner_->MinSpeakerVolume(volume);
  }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override {
    return inner_->MicrophoneVolumeIsAvailable(available);
  }
  int32_t SetMicrophoneVolume(uint32_t volume) override {
    return inner_->SetMicrophoneVolume(volume);
  }
  int32_t MicrophoneVolume(uint32_t* volume) const override {
    return inner_->MicrophoneVolume(volume);
  }
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override {
    return inner_->MaxMicrophoneVolume(volume);
  }
  int32_t MinMicrophoneVolume(uint32_t* volume) const override {
    return inner_->MinMicrophoneVolume(volume);
  }
  int32_t SpeakerMuteIsAvailable(bool* available) override {
    return inner_->SpeakerMuteIsAvailable(available);
  }
  int32_t SetSpeakerMute(bool enable) override { return inner_->SetSpeakerMute(enable); }
  int32_t SpeakerMute(bool* enabled) const override { return inner_->SpeakerMute(enabled); }
  int32_t MicrophoneMuteIsAvailable(bool* available) override {
    return inner_->MicrophoneMuteIsAvailable(available);
  }
  int32_t SetMicrophoneMute(bool enable) override { return inner_->SetMicrophoneMute(enable); }
  int32_t MicrophoneMute(bool* enabled) const override {
    return inner_->MicrophoneMute(enabled);
  }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    return inner_->StereoPlayoutIsAvailable(available);
  }
  int32_t SetStereoPlayout(bool enable) override { return inner_->SetStereoPlayout(enable); }
  int32_t StereoPlayout(bool* enabled) const override { return inner_->StereoPlayout(enabled); }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    return inner_->StereoRecordingIsAvailable(available);
  }
  int32_t SetStereoRecording(bool enable) override { return inner_->SetStereoRecording(enable); }
  int32_t StereoRecording(bool* enabled) const override {
    return inner_->StereoRecording(enabled);
  }
  int32_t PlayoutDelay(uint16_t* delayMS) const override { return inner_->PlayoutDelay(delayMS); }
  bool BuiltInAECIsAvailable() const override { return inner_->BuiltInAECIsAvailable(); }
  bool BuiltInAGCIsAvailable() const override { return inner_->BuiltInAGCIsAvailable(); }
  bool BuiltInNSIsAvailable() const override { return inner_->BuiltInNSIsAvailable(); }
  int32_t EnableBuiltInAEC(bool enable) override { return inner_->EnableBuiltInAEC(enable); }
  int32_t EnableBuiltInAGC(bool enable) override { return inner_->EnableBuiltInAGC(enable); }
  int32_t EnableBuiltInNS(bool enable) override { return inner_->EnableBuiltInNS(enable); }
  int32_t GetPlayoutUnderrunCount() const override { return inner_->GetPlayoutUnderrunCount(); }

  webrtc::AudioDeviceModule* inner() const { return inner_.get(); }

 protected:
  EchoTapAudioDeviceModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner,
                           EchoReferenceHub& hub);
  ~EchoTapAudioDeviceModule() override;

 private:
  // Forwards to the transport the stack registered and taps what it plays.
  class TapTransport : public webrtc::AudioTransport {
   public:
    TapTransport(const void* sourceKey, EchoReferenceHub& hub) : key_(sourceKey), hub_(hub) {}
    int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                    size_t nBytesPerSample, size_t nChannels,
                                    uint32_t samplesPerSec, uint32_t totalDelayMS,
                                    int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                    uint32_t& newMicLevel,
                                    int64_t estimatedCaptureTimeNS) override;
    int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                    size_t nBytesPerSample, size_t nChannels,
                                    uint32_t samplesPerSec, uint32_t totalDelayMS,
                                    int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                    uint32_t& newMicLevel) override;
    int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                             uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                             int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;
    void PullRenderData(int bits_per_sample, int sample_rate, size_t number_of_channels,
                        size_t number_of_frames, void* audio_data, int64_t* elapsed_time_ms,
                        int64_t* ntp_time_ms) override;
    void setTarget(webrtc::AudioTransport* target) { target_.exchange(target); }

   private:
    void tapRender(const int16_t* buffer, size_t frames, size_t channels, int sampleRate);

    const void* const key_;
    EchoReferenceHub& hub_;
    std::atomic<webrtc::AudioTransport*> target_{nullptr};
    webrtc::PushResampler<int16_t> resampler_;
    std::vector<int16_t> scratch_;
  };

  const rtc::scoped_refptr<webrtc::AudioDeviceModule> inner_;
  EchoReferenceHub& hub_;
  TapTransport tap_;
};

// Null when `inner` is null.
rtc::scoped_refptr<webrtc::AudioDeviceModule> createEchoTapAudioDeviceModule(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> inner,
    EchoReferenceHub& hub = EchoReferenceHub::instance());

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_ECHO_REFERENCE_TAP_H_
