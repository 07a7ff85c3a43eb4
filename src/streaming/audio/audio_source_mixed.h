#ifndef TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_MIXED_H_
#define TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_MIXED_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/wasapi_loopback_capturer.h"
#include "platform/linux/audio/wasapi_microphone_capturer.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"
#include "streaming/audio/audio_source.h"
#include "streaming/audio/echo_reference_tap.h"

namespace halvo::internal {

// Interleaved samples of one input between its capture thread and the mix thread. Holds at most
// half a second; beyond it the oldest whole frames go, down to a quarter second. Any thread.
class SampleFifo {
 public:
  // What the FIFO holds and when its newest samples came, read together.
  struct Level {
    size_t samples = 0;
    int64_t lastPushNs = 0;
  };

  void configure(int channels, int sampleRate);
  // `nowNs`: when the samples came, on the steady clock that paces the mix.
  void push(const int16_t* samples, size_t count, int64_t nowNs);
  // Moves the oldest min(size, count) samples out and zero-fills the rest of `count`.
  void pop(int16_t* destination, size_t count);
  size_t size() const;
  Level level() const;
  void clear();
  int channels() const;
  int sampleRate() const;

 private:
  mutable webrtc::Mutex mutex_;
  std::deque<int16_t> samples_ RTC_GUARDED_BY(mutex_);
  int64_t lastPushNs_ RTC_GUARDED_BY(mutex_) = 0;
  int channels_ RTC_GUARDED_BY(mutex_) = 2;
  int sampleRate_ RTC_GUARDED_BY(mutex_) = 48000;
};

// The mixing of one 10 ms block: per-frame gain ramps (a full 0..1 swing takes 20 ms) and a
// normalisation that keeps the sum of the input gains at or below the master gain. Owned by
// the mix thread.
class AudioBlockMixer {
 public:
  static constexpr int kFrames = 480;

  void configure(int channels, int sampleRate);
  // Current gains restart at microphone 0, loopback 0, master 1.
  void resetRamp();
  // Mixes kFrames frames of `mic` and `loop` (null counts as silence) into the output block.
  const std::vector<int16_t>& mix(const int16_t* mic, const int16_t* loop, float micTarget,
                                  float loopTarget, float masterTarget);
  float micGain() const { return mic_; }
  float loopGain() const { return loop_; }
  float masterGain() const { return master_; }

 private:
  int channels_ = 2;
  int sampleRate_ = 48000;
  float mic_ = 0.0f;
  float loop_ = 0.0f;
  float master_ = 1.0f;
  std::vector<int16_t> output_;
};

// One input as the mix takes it, a block a tick. Priming: a FIFO gives blocks only once it holds
// three (30 ms), and primes again whenever it runs dry. Between, the FIFO is held at its working
// level: the device's clock runs some ppm apart from the steady clock that paces the mix, so its
// FIFO would fill (its sound lagging more every hour until the FIFO cuts a quarter second) or
// drain (30 ms of silence each time it primes again). The delay the FIFO adds is measured each
// tick, and a window's median that strays from the working level (the first window's, lowered
// wherever a window finds the FIFO holding more than priming leaves throughout) takes one frame
// more or less into a block now and then, the block resampled over its length so that no step is
// heard.
// Owned by the mix thread.
class PrimedInput {
 public:
  // Fills `block` (channels × 480 samples) from `fifo`, or with zeros while priming. `tickNs`:
  // the steady-clock time the block is due.
  void take(SampleFifo& fifo, int16_t* block, size_t blockSamples, int64_t tickNs);
  // Primes again, and measures the working level anew once primed.
  void reset();
  bool priming() const { return priming_; }

 private:
  // Takes one frame more (`adjust` 1) or less (-1) than the block's and resamples them into it.
  void takeStretched(SampleFifo& fifo, int16_t* block, size_t frames, int channels, int adjust);
  // Keeps the delay measured at a tick and the frames held beyond the most that priming leaves
  // (negative: short of it); a full window sets how far the FIFO is to be brought back.
  void measure(int64_t delayNs, int64_t spareFrames, int sampleRate);

  bool priming_ = true;
  // The delays of the window so far, each as it will be once `pendingFrames_` are taken in.
  std::vector<int64_t> window_;
  // The fewest frames held beyond what priming leaves at a tick of the window so far, each as
  // held once `pendingFrames_` are taken in.
  int64_t leastSpareFrames_ = std::numeric_limits<int64_t>::max();
  bool hasWorkingDelay_ = false;
  int64_t workingDelayNs_ = 0;
  // Frames yet to take beyond one block a tick (negative: fewer), one a block.
  int64_t pendingFrames_ = 0;
  std::vector<int16_t> stretched_;
};

// Microphone and system audio captured together and mixed into one stream of 10 ms blocks on
// the "halvo-audio-mix" thread. Control operations come from one owner thread; the gain setters
// from any thread.
class MixedAudioSource final : public IAudioSource {
 public:
  using MicrophoneLostHandler = std::function<void(const std::string& reason)>;

  MixedAudioSource();
  ~MixedAudioSource() override;

  int initialize(const AudioSourceConfig& config) override;
  void release() override;
  bool isInitialized() const override { return state_ != SOURCE_STATE_IDLE; }
  int start() override;
  int stop() override;
  int pause() override;
  int resume() override;
  bool isRunning() const override { return state_ == SOURCE_STATE_RUNNING; }
  AudioSourceType sourceType() const override { return AUDIO_SOURCE_MIXED; }
  SourceState state() const override { return state_; }
  AudioSourceConfig config() const override { return config_; }
  int updateConfig(const AudioSourceConfig& config) override;
  int sampleRate() const override { return config_.sampleRate; }
  int channels() const override { return config_.channels; }
  void setVolume(float volume) override;
  float volume() const override { return masterGain_; }
  void setMuted(bool muted) override { muted_ = muted; }
  bool isMuted() const override { return muted_; }
  void setAudioFrameCallback(AudioFrameHandler callback) override;
  void setErrorCallback(AudioSourceErrorHandler callback) override;
  void setStateCallback(SourceStateHandler callback) override;

  int rebindMicrophone(const std::string& deviceId);
  void setPlayoutDevice(const std::string& deviceId);
  void setMicrophoneVolume(float volume);
  void setLoopbackVolume(float volume);
  void setMicrophoneLostCallback(MicrophoneLostHandler callback);
  AudioSourceError microphoneError() const { return microphoneError_; }
  bool hasMicrophone() const { return microphone_ != nullptr; }
  bool hasEchoReferenceTap() const { return echoTap_ != nullptr; }

 private:
  void setState(SourceState state);
  // Tells the error callback, with the microphone error, that the mix goes on without it.
  void reportMicrophoneUnavailable();
  std::unique_ptr<WasapiMicrophoneCapturer> openMicrophone(int* result);
  void attachMicrophone(WasapiMicrophoneCapturer& capturer);
  void startMixThread();
  void stopMixThread();
  void mixThread();
  void mixStep(int16_t* micBlock, const int16_t* loopBlock, int64_t* timestamp);
  void onCaptured(SampleFifo& fifo, const int16_t* samples, int frames, int channels,
                  int sampleRate, bool wake);

  AudioSourceConfig config_;
  SourceState state_ = SOURCE_STATE_IDLE;
  std::unique_ptr<WasapiMicrophoneCapturer> microphone_;
  std::unique_ptr<WasapiLoopbackCapturer> loopback_;
  // Present when echo cancellation is on and the microphone is an input.
  std::unique_ptr<EchoReferenceTap> echoTap_;
  SampleFifo micFifo_;
  SampleFifo loopFifo_;
  AudioBlockMixer mixer_;
  std::atomic<float> masterGain_{1.0f};
  std::atomic<float> micGain_{1.0f};
  std::atomic<float> loopGain_{1.0f};
  std::atomic<bool> muted_{false};
  std::atomic<AudioSourceError> microphoneError_{AUDIO_SOURCE_ERROR_NONE};

  mutable webrtc::Mutex callbackMutex_;
  AudioFrameHandler frameCallback_ RTC_GUARDED_BY(callbackMutex_);
  AudioSourceErrorHandler errorCallback_ RTC_GUARDED_BY(callbackMutex_);
  SourceStateHandler stateCallback_ RTC_GUARDED_BY(callbackMutex_);
  MicrophoneLostHandler microphoneLostCallback_ RTC_GUARDED_BY(callbackMutex_);

  std::atomic<bool> running_{false};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::thread mixThread_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_MIXED_H_
