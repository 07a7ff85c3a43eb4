#ifndef TOVRELA_TESTS_SRC_STREAMING_PULL_PULL_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_STREAMING_PULL_PULL_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
  std::vector<std::string> extra{};  // extra output options
};
// Empty string on success, else the reason.
std::string makeClip(const std::string& path, const ClipOptions& options);
// A three-variant HLS set in `dir`: 30 s of testsrc2 at 320x240, 256x192 and 160x120 (25 fps, one
// key frame a second, 1 s segments v<n>_<nnn>.ts), variant playlists v<n>.m3u8 and master.m3u8.
// Empty string on success, else the reason.
std::string makeHlsSet(const std::string& dir);
// MD5 of every decoded I420 frame of `path`, in order (ffmpeg -f framemd5).
std::vector<std::string> frameMd5s(const std::string& path);
// MD5 of the luma plane of every decoded frame of `path`, in order.
std::vector<std::string> lumaMd5s(const std::string& path);
std::string md5OfLuma(int width, int height, const uint8_t* y, int strideY);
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
  // MD5 of each picture delivered: its I420 planes, or its luma alone with hashLumaOnly.
  std::vector<std::string> frameHashes() const;
  // Width and height of each picture delivered.
  std::vector<std::pair<int, int>> frameSizes() const;
  // Waits until at least `count` video frames were delivered in all.
  bool waitForFrames(size_t count, std::chrono::milliseconds timeout);
  std::vector<int64_t> framePts() const;
  // Audio: total samples per channel delivered, and the first/last pts.
  int64_t audioSamples() const;
  std::vector<int64_t> audioPts() const;
  // The PCM delivered, chunk by chunk (kept only with keepAudio).
  struct AudioChunk {
    int channels = 0;
    int sampleRate = 0;
    int64_t ptsMs = 0;
    std::vector<int16_t> samples;  // interleaved
  };
  std::vector<AudioChunk> audioChunks() const;
  void clearFrames();

  bool wantVideo = true;
  bool hashFrames = true;
  bool hashLumaOnly = false;
  bool keepAudio = false;

 private:
  void add(Event event);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> hashes_;
  std::vector<int64_t> pts_;
  std::vector<std::pair<int, int>> sizes_;
  std::vector<int64_t> audioPts_;
  std::vector<AudioChunk> audioChunks_;
  int64_t audioSamples_ = 0;
};

// An HTTP/1.1 server on 127.0.0.1 (ephemeral port) serving fixed bodies by path, one thread per
// connection, each closed after its response. The next request of a path named by holdNext is
// read and left unanswered, as from a connection that went silent, until release() answers it
// or the server stops (which closes it unanswered). Any thread.
class HoldingHttpServer {
 public:
  HoldingHttpServer() = default;
  ~HoldingHttpServer();
  HoldingHttpServer(const HoldingHttpServer&) = delete;
  HoldingHttpServer& operator=(const HoldingHttpServer&) = delete;

  bool start();
  void stop();
  void serve(const std::string& path, std::string body, std::string contentType);
  void holdNext(const std::string& path);
  // Waits until a request is being held.
  bool waitForHeld(std::chrono::milliseconds timeout);
  // Answers every request held so far; later ones are answered at once.
  void release();
  // Requests of `path` so far.
  int requestCount(const std::string& path) const;
  std::string url(const std::string& path) const;

 private:
  void acceptLoop();
  void serveConnection(int fd);

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // path -> body, type
  std::set<std::string> holdNext_;
  std::map<std::string, int> requests_;
  int held_ = 0;
  int64_t releases_ = 0;
  bool stopping_ = false;
  std::list<std::thread> connections_;
};

}  // namespace pull_test

#endif  // TOVRELA_TESTS_SRC_STREAMING_PULL_PULL_TEST_SUPPORT_H_
