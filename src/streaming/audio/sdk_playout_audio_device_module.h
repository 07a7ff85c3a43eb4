#ifndef TOVRELA_SRC_STREAMING_AUDIO_SDK_PLAYOUT_AUDIO_DEVICE_MODULE_H_
#define TOVRELA_SRC_STREAMING_AUDIO_SDK_PLAYOUT_AUDIO_DEVICE_MODULE_H_

#include <atomic>
#include <functional>
#include <memory>

#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "modules/audio_device/fine_audio_buffer.h"
#include "modules/audio_device/include/audio_device.h"
#include "platform/linux/audio/wasapi_audio_output.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"

namespace halvo::internal {

// A playout-only audio device module: what the voice engine mixes for the speakers goes through
// one AudioOutputDevice. WebRTC's 10 ms blocks meet the output's buffer-sized requests in a
// FineAudioBuffer. The recording side reports itself unavailable.
//
// Control operations take lock_ and may come from any thread; the render callback runs on the
// output's thread without the lock and touches only the fine buffer and the output's delay.
class SdkPlayoutAudioDeviceModule : public webrtc::AudioDeviceModule {
 public:
  // Tests hand in their own output; null when none can be made.
  static rtc::scoped_refptr<SdkPlayoutAudioDeviceModule> create(
      std::unique_ptr<AudioOutputDevice> output);

  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override { return 0; }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize],
                              char[webrtc::kAdmMaxGuidSize]) override {
    return -1;
  }
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override { return -1; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_; }
  int32_t StartRecording() override { return -1; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return false; }
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }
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

  int16_t playoutDeviceIndex() const;

 protected:
  explicit SdkPlayoutAudioDeviceModule(std::unique_ptr<AudioOutputDevice> output);
  ~SdkPlayoutAudioDeviceModule() override;

 private:
  int32_t initPlayoutLocked() RTC_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void stopPlayoutLocked() RTC_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void terminateLocked() RTC_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void render(int16_t* buffer, int frames, int channels);

  const std::unique_ptr<AudioOutputDevice> output_;
  mutable webrtc::Mutex lock_;
  bool initialized_ RTC_GUARDED_BY(lock_) = false;
  bool playoutInitialized_ RTC_GUARDED_BY(lock_) = false;
  int16_t deviceIndex_ RTC_GUARDED_BY(lock_) = -1;
  int stereoPreference_ RTC_GUARDED_BY(lock_) = 2;
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_ RTC_GUARDED_BY(lock_);
  std::unique_ptr<webrtc::AudioDeviceBuffer> deviceBuffer_ RTC_GUARDED_BY(lock_);
  // Written under lock_ only while the output thread is stopped; read by that thread.
  std::unique_ptr<webrtc::FineAudioBuffer> fineBuffer_;
  std::atomic<bool> playing_{false};
};

// The module with a PulseAudio output tagged "SdkPlayoutADM"; null when it cannot be made.
rtc::scoped_refptr<webrtc::AudioDeviceModule> createSdkPlayoutAudioDeviceModule();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_SDK_PLAYOUT_AUDIO_DEVICE_MODULE_H_
