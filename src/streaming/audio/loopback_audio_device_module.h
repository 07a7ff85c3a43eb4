#ifndef TOVRELA_SRC_STREAMING_AUDIO_LOOPBACK_AUDIO_DEVICE_MODULE_H_
#define TOVRELA_SRC_STREAMING_AUDIO_LOOPBACK_AUDIO_DEVICE_MODULE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "platform/linux/audio/audio_endpoint_watcher.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"
#include "streaming/audio/audio_device_change_queue.h"
#include "streaming/audio/audio_source_mixed.h"
#include "streaming/audio/webrtc_recorded_audio_sink.h"

namespace halvo::internal {

// The library's audio device module. Its capture side is a MixedAudioSource whose 10 ms frames
// go to an optional preview callback and, while the stack records, through a
// WebRtcRecordedAudioSink to the registered AudioTransport. Playout is forwarded to an optional
// inner module. It also carries the microphone policy (open/close, mute, failure listeners) and
// follows microphone changes through an endpoint watch and a change queue.
//
// The stack's thread calls the AudioDeviceModule operations; the capture chain's mix thread the
// frame handler; the change queue's thread the microphone switch; any thread the library
// operations. Locks: stateMutex_ (transport, recording transitions, the sink), captureMutex_
// (the chain and everything done to it), watcherMutex_ (the change queue), listenerMutex_ (the
// failure listeners); no operation holds two at once.
class LoopbackAudioDeviceModule : public webrtc::AudioDeviceModule {
 public:
  using PreviewCallback =
      std::function<void(const int16_t* samples, int samplesPerChannel, int channels, int rate)>;
  using FailureListener = std::function<void(int code, const std::string& message)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static rtc::scoped_refptr<LoopbackAudioDeviceModule> create();

  // Set by the composition before anyone else sees the module.
  void setCaptureEnabled(bool enabled) { captureEnabled_ = enabled; }
  void setLiveMix(bool liveMix) { liveMix_ = liveMix; }
  void setEchoCancellation(bool enabled) { echoCancellation_ = enabled; }
  void setPlayoutModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> playout);
  // Time source of the source-type change spacing (tests inject one).
  void setClock(Clock clock) { clock_ = std::move(clock); }

  bool captureEnabled() const { return captureEnabled_; }
  bool liveMix() const { return liveMix_; }
  bool echoCancellation() const { return echoCancellation_; }
  bool hasPlayoutModule() const { return playout_ != nullptr; }
  AudioSourceType audioSourceType() const { return sourceType_; }

  // Library operations.
  void setAudioSourceType(AudioSourceType type);
  void setPlayoutDevice(const std::string& deviceId);
  void setRecordingDevice(const std::string& deviceId);
  void setPreviewCallback(PreviewCallback callback);
  // Policy.
  void setMicrophoneEnabled(bool enable);
  void setDesktopAudioEnabled(bool enable);
  void setMicrophoneMuted(bool muted);
  void addMicrophoneFailureListener(uint64_t key, FailureListener listener);
  void removeMicrophoneFailureListener(uint64_t key);
  void reportMicrophoneFailure(int code, const std::string& message);
  double recordedPeakLevel() const;
  bool isRecordingSession() const { return recordingSession_; }
  void setRecordingSession(bool on) { recordingSession_ = on; }
  bool setPlatformCaptureOpen(bool open);
  void reapplyModeVolumes();
  // The microphone the module last put in use (empty: none or the system default).
  std::string currentMicrophoneId() const;
  bool captureRunning() const;

  // webrtc::AudioDeviceModule
  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override { return initialized_; }
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override { return recordingInitialized_; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return recording_; }
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return captureEnabled_; }
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t) override { return 0; }
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override;
  int32_t MinMicrophoneVolume(uint32_t* volume) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool) override { return 0; }
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutDelay(uint16_t* delayMS) const override;
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }
  int32_t GetPlayoutUnderrunCount() const override { return -1; }

 protected:
  LoopbackAudioDeviceModule();
  ~LoopbackAudioDeviceModule() override;

 private:
  bool buildCaptureChainLocked() RTC_EXCLUSIVE_LOCKS_REQUIRED(captureMutex_);
  void applyModeVolumesLocked() RTC_EXCLUSIVE_LOCKS_REQUIRED(captureMutex_);
  void destroyCaptureChainLocked() RTC_EXCLUSIVE_LOCKS_REQUIRED(captureMutex_);
  void startPreviewCaptureLocked() RTC_EXCLUSIVE_LOCKS_REQUIRED(captureMutex_);
  void onFrame(const AudioFrame& frame);
  // Microphone following.
  void installDeviceWatch();
  void removeDeviceWatch();
  bool reconcileMicrophone();
  std::string pickMicrophone(const std::string& selected, const std::string& excluded) const;
  int switchMicrophone(const std::string& id);
  void onMicrophoneStreamLost(const std::string& reason);
  std::shared_ptr<AudioDeviceChangeQueue> changeQueue();

  Clock clock_;
  std::atomic<bool> captureEnabled_{true};
  std::atomic<bool> liveMix_{false};
  std::atomic<bool> echoCancellation_{false};
  std::atomic<AudioSourceType> sourceType_{AUDIO_SOURCE_LOOPBACK};
  rtc::scoped_refptr<webrtc::AudioDeviceModule> playout_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> recordingInitialized_{false};
  std::atomic<bool> terminating_{false};
  std::atomic<bool> previewRunning_{false};
  std::atomic<bool> switching_{false};
  std::chrono::steady_clock::time_point lastSwitch_{};
  int sampleRate_ = 48000;
  int channels_ = 2;
  std::shared_ptr<const PreviewCallback> preview_;  // read and replaced with atomic_load/store

  mutable webrtc::Mutex stateMutex_;
  webrtc::AudioTransport* transport_ RTC_GUARDED_BY(stateMutex_) = nullptr;
  std::unique_ptr<WebRtcRecordedAudioSink> sink_;
  std::atomic<WebRtcRecordedAudioSink*> sinkForFrames_{nullptr};

  mutable webrtc::Mutex captureMutex_;
  std::unique_ptr<MixedAudioSource> chain_ RTC_GUARDED_BY(captureMutex_);
  std::string playoutDeviceId_ RTC_GUARDED_BY(captureMutex_);
  std::string selectedMicrophone_ RTC_GUARDED_BY(captureMutex_);
  std::string currentMicrophone_ RTC_GUARDED_BY(captureMutex_);
  std::string excludedMicrophone_ RTC_GUARDED_BY(captureMutex_);
  std::string overrideMicrophone_ RTC_GUARDED_BY(captureMutex_);
  std::atomic<bool> selectionChanged_{false};
  std::atomic<bool> microphoneStreamLost_{false};
  // Counts microphone rebinds; a loss reported by a stream that a rebind has since replaced is stale.
  std::atomic<uint64_t> microphoneStream_{0};
  std::atomic<uint64_t> lostMicrophoneStream_{0};
  // Change queue thread only.
  bool pendingRetry_ = false;
  bool lastSwitchFailed_ = false;

  // Policy.
  std::atomic<bool> microphoneEnabled_{true};
  std::atomic<bool> desktopAudioEnabled_{true};
  std::atomic<bool> microphoneMuted_{false};
  std::atomic<bool> recordingSession_{false};
  std::atomic<int> microphoneFailure_{0};
  webrtc::Mutex listenerMutex_;
  std::vector<std::pair<uint64_t, FailureListener>> listeners_ RTC_GUARDED_BY(listenerMutex_);

  webrtc::Mutex watcherMutex_;
  std::shared_ptr<AudioDeviceChangeQueue> queue_ RTC_GUARDED_BY(watcherMutex_);
  std::unique_ptr<AudioEndpointWatcher> watcher_;  // Init/Terminate only
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_LOOPBACK_AUDIO_DEVICE_MODULE_H_
