/*
 * Stands in for a real audio source so that a test decides when frames, errors and start-up
 * results occur. The start and stop calls only flip a flag, and the frame callback runs on
 * whichever thread calls emit(), inside that call. A test registers its callbacks, starts the
 * source, then pushes blocks or an error through it.
 */
#ifndef TOVRELA_TESTS_SRC_STREAMING_AUDIO_FAKE_AUDIO_SOURCE_H_
#define TOVRELA_TESTS_SRC_STREAMING_AUDIO_FAKE_AUDIO_SOURCE_H_

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "streaming/audio/audio_source.h"

namespace halvo::internal {

// An audio source the test feeds by hand: emit() hands a 10 ms block of a tone to the callback
// while the source runs.
class FakeAudioSource : public IAudioSource {
 public:
  int initialize(const AudioSourceConfig& config) override {
    config_ = config;
    return initResult;
  }
  void release() override {}
  bool isInitialized() const override { return true; }
  int start() override {
    running_ = true;
    return 0;
  }
  int stop() override {
    running_ = false;
    return 0;
  }
  int pause() override { return 0; }
  int resume() override { return 0; }
  bool isRunning() const override { return running_; }
  AudioSourceType sourceType() const override { return static_cast<AudioSourceType>(config_.type); }
  SourceState state() const override { return running_ ? SOURCE_STATE_RUNNING : SOURCE_STATE_INITIALIZED; }
  AudioSourceConfig config() const override { return config_; }
  int updateConfig(const AudioSourceConfig& config) override {
    config_ = config;
    return 0;
  }
  int sampleRate() const override { return 48000; }
  int channels() const override { return 2; }
  void setVolume(float volume) override { volume_ = volume; }
  float volume() const override { return volume_; }
  void setMuted(bool) override {}
  bool isMuted() const override { return false; }
  void setAudioFrameCallback(AudioFrameHandler callback) override { callback_ = std::move(callback); }
  void setErrorCallback(AudioSourceErrorHandler callback) override { errors_ = std::move(callback); }
  void setStateCallback(SourceStateHandler) override {}

  // The flag is read again before each block, so a stop() made from inside the callback ends the
  // loop before the next one. Counting from sent_ keeps the tone continuous: one block holds 4.4
  // cycles of 440 Hz, so restarting at phase zero would put a jump at each boundary.
  void emit(int blocks) {
    std::vector<int16_t> pcm(480 * 2);
    for (int block = 0; block < blocks && running_; ++block) {
      for (int i = 0; i < 480; ++i) {
        pcm[2 * i] = pcm[2 * i + 1] =
            static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (sent_ * 480 + i) / 48000.0));
      }
      AudioFrame frame;
      // The frame only points into pcm, which the next block overwrites and the return frees, so a
      // callback that needs the samples later must copy them.
      frame.samples = pcm.data();
      frame.samplesPerChannel = 480;
      frame.channels = 2;
      frame.sampleRate = 48000;
      frame.timestamp = sent_ * 10000000;
      ++sent_;
      if (callback_) callback_(frame);
    }
  }
  // Calls the handler directly on the caller's thread, so setErrorCallback() has to come first.
  void fail(AudioSourceError error, const std::string& text) { errors_(error, text); }

  // Set this before initialize() to choose what it returns; the config is stored whatever the
  // value.
  int initResult = 0;

 private:
  AudioSourceConfig config_;
  std::atomic<bool> running_{false};
  float volume_ = 1.0f;
  int64_t sent_ = 0;
  AudioFrameHandler callback_;
  AudioSourceErrorHandler errors_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_TESTS_SRC_STREAMING_AUDIO_FAKE_AUDIO_SOURCE_H_
