#ifndef TOVRELA_SRC_STREAMING_AUDIO_CAPTURER_AUDIO_SOURCE_H_
#define TOVRELA_SRC_STREAMING_AUDIO_CAPTURER_AUDIO_SOURCE_H_

#include <atomic>
#include <vector>

#include "platform/linux/audio/audio_capture_config.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"
#include "streaming/audio/audio_source.h"

namespace halvo::internal {

// What the microphone and loopback sources share: one capturer, the life cycle, and volume and
// mute applied to every block. Control operations from one owner thread; blocks arrive on the
// capturer's thread; gain, mute and the callbacks may be changed from any thread.
class CapturerAudioSource : public IAudioSource {
 public:
  ~CapturerAudioSource() override;

  int initialize(const AudioSourceConfig& config) override;
  void release() override;
  bool isInitialized() const override { return state_ != SOURCE_STATE_IDLE; }
  int start() override;
  int stop() override;
  int pause() override;
  int resume() override;
  bool isRunning() const override { return state_ == SOURCE_STATE_RUNNING; }
  SourceState state() const override { return state_; }
  AudioSourceConfig config() const override { return config_; }
  int updateConfig(const AudioSourceConfig& config) override;
  int sampleRate() const override;
  int channels() const override;
  void setVolume(float volume) override;
  float volume() const override { return gain_; }
  void setMuted(bool muted) override { muted_ = muted; }
  bool isMuted() const override { return muted_; }
  void setAudioFrameCallback(AudioFrameHandler callback) override;
  void setErrorCallback(AudioSourceErrorHandler callback) override;
  void setStateCallback(SourceStateHandler callback) override;

 protected:
  explicit CapturerAudioSource(const char* tag);
  const char* tag() const { return tag_; }
  // Hooks over the concrete capturer.
  virtual int createCapturer() = 0;  // 0, or -1 when none could be made
  virtual int initializeCapturer(const AudioCaptureConfig& config,
                                 AudioCaptureCallback callback) = 0;
  virtual int startCapturer() = 0;
  virtual void stopCapturer() = 0;
  virtual void destroyCapturer() = 0;
  virtual bool hasCapturer() const = 0;
  virtual int capturerSampleRate() const = 0;
  virtual int capturerChannels() const = 0;
  virtual void onCapturerFailure() {}
  virtual void onStart() {}
  virtual void logInitialized() = 0;

  AudioSourceConfig config_;

 private:
  void setState(SourceState state);
  void onPcm(const int16_t* samples, int frames, int channels, int sampleRate, int64_t ts);

  const char* tag_;
  SourceState state_ = SOURCE_STATE_IDLE;
  std::atomic<float> gain_{1.0f};
  std::atomic<bool> muted_{false};
  webrtc::Mutex callbackMutex_;
  AudioFrameHandler frameCallback_ RTC_GUARDED_BY(callbackMutex_);
  AudioSourceErrorHandler errorCallback_ RTC_GUARDED_BY(callbackMutex_);
  SourceStateHandler stateCallback_ RTC_GUARDED_BY(callbackMutex_);
  std::vector<int16_t> scratch_;  // capture thread only
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_CAPTURER_AUDIO_SOURCE_H_
