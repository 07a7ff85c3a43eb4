#ifndef TOVRELA_TESTS_SRC_STREAMING_PULL_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_STREAMING_PULL_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "halvo/pull_player.h"

namespace pull_test {

// A clip made by ffmpeg: testsrc2 video (25 fps) and a 440 Hz stereo sine (44100 Hz).
struct ClipOptions {
  int seconds = 4;
  int width = 160;
  int height = 120;
  bool audio = true;
  bool video = true;
  std::string container = "mp4";  // file extension
  std::vector<std::string> extra;  // extra output options
};
// Empty string on success, else the reason.
std::string makeClip(const std::string& path, const ClipOptions& options);
// MD5 of every decoded I420 frame of `path`, in order (ffmpeg -f framemd5).
std::vector<std::string> frameMd5s(const std::string& path);
std::string md5OfI420(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                      const uint8_t* v, int strideV);

// Records every listener event with its arguments as text, and lets a test wait for one.
class RecordingListener : public halvo::IPullListener {
 public:
  struct Event {
    std::string name;
    std::vector<int64_t> numbers;
    std::string text;
  };

  void onStateChanged(halvo::PullState state, const std::string& message,
                      const std::map<std::string, std::any>&) override;
  void onError(const halvo::StreamingError& error) override;
  void onFirstVideoFrame(int width, int height) override;
  void onFirstAudioFrame(int sampleRate, int channels) override;
  void onBufferingStateChanged(bool buffering) override;
  void onLoopComplete(int64_t loopCount, int64_t endedAtMs, int64_t durationMs) override;
  void onSeekComplete(int64_t positionMs, int result, const std::string& message) override;
  void onReconnectStateChanged(const halvo::ReconnectInfo& info, const std::string& detail) override;
  void onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) override;
  void onPlaybackStallStateChanged(bool stalled, const std::string& reason) override;
  void onFrameCatchingStart(double rate) override;
  void onFrameCatchingEnd() override;
  void onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) override;
  void onVideoFrame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                    const uint8_t* v, int strideV, int64_t ptsMs, int rotation) override;
  void onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate,
                    int64_t ptsMs) override;
  bool wantsVideoFrames() const override { return wantVideo; }

  // The first recorded event named `name` (at or after index `from`) that `match` accepts.
  bool waitFor(const std::string& name, std::chrono::milliseconds timeout,
               const std::function<bool(const Event&)>& match = {}, Event* found = nullptr, size_t from = 0);
  bool waitForState(halvo::PullState state, std::chrono::milliseconds timeout, size_t from = 0);
  std::vector<Event> events(const std::string& name) const;
  size_t eventCount() const;
  std::vector<std::string> frameHashes() const;
  // Waits until at least `count` video frames were delivered in all.
  bool waitForFrames(size_t count, std::chrono::milliseconds timeout);
  std::vector<int64_t> framePts() const;
  // Audio: total samples per channel delivered, and the first/last pts.
  int64_t audioSamples() const;
  std::vector<int64_t> audioPts() const;
  void clearFrames();

  bool wantVideo = true;
  bool hashFrames = true;

 private:
  void add(Event event);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> hashes_;
  std::vector<int64_t> pts_;
  std::vector<int64_t> audioPts_;
  int64_t audioSamples_ = 0;
};

}  // namespace pull_test

#endif  // TOVRELA_TESTS_SRC_STREAMING_PULL_TEST_SUPPORT_H_
