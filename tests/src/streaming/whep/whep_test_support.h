#ifndef TOVRELA_TESTS_SRC_STREAMING_WHEP_WHEP_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_STREAMING_WHEP_WHEP_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "streaming/pull/video_only_preview_player.h"
#include "streaming/whep/whep_clock.h"
#include "tests/support/child_process.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// The WHEP server fixture (tools/whip_whep_server) on 127.0.0.1, with H.264 + Opus streams made
// by ffmpeg. Owned by one test thread.
class WhepServer {
 public:
  WhepServer() = default;
  ~WhepServer();
  WhepServer(const WhepServer&) = delete;
  WhepServer& operator=(const WhepServer&) = delete;

  // Serves the streams named in `streams`; restarting keeps the port.
  StartStatus start(const std::vector<std::string>& streams);
  void stop();

  // Makes the file of `stream`: 6 s of a test picture at 320x240 and 25 fps in H.264, and with
  // `withSound` a 440 Hz tone in Opus. The fixture serves a file made while it runs as well.
  StartStatus makeStream(const std::string& stream, bool withSound);
  // The file the fixture plays for `stream`: a test may put a clip of its own there before start.
  std::string mediaPath(const std::string& stream) const { return dir_.file(stream + ".mkv"); }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/whep/<stream>".
  std::string url(const std::string& stream) const;
  // "http://127.0.0.1:<port>/whip/<stream>": the WHIP ingest, whose stream the WHEP side serves.
  std::string whipUrl(const std::string& stream) const;
  // The WHIP sessions: {id, stream, deleted, connectionState, connectedAt, video: {rtp, keyFrames,
  // frames, width, height}, audio: {rtp, keyFrames, frames}}; connectedAt is when the session's
  // peer connection first came up, in steady seconds, or null.
  std::vector<nlohmann::json> whipSessions();
  // The WHEP sessions: {id, connectionState, connectedAt, slots: [{slot, stream, paused, audio,
  // fed}]}.
  std::vector<nlohmann::json> whepSessions();
  // The first time one of `sessions` of `stream` (any, when empty) came up, in steady seconds; NaN
  // when none has.
  static double firstConnectedAt(const std::vector<nlohmann::json>& sessions, const std::string& stream = "");
  // Every request so far: {method, path, query, host, userAgent, contentType, body, bodyBytes}.
  nlohmann::json requests();
  std::vector<nlohmann::json> requests(const std::string& method, const std::string& pathPrefix = "");
  // Scripted failures: offerStatus, slowReplyMs, slowSlotReplyMs, noMedia, slotControl, patchStatus,
  // refuseOffers; for WHIP
  // whipStatuses (answered to the next offers in turn), whipStatus and whipEmptyAnswer.
  bool script(const nlohmann::json& failures);
  // Closes every session on the server side.
  bool dropSessions();
  // Keeps the decoded media of the later publications of `stream`.
  bool record(const std::string& stream);
  // Writes what the newest recorded publication of `stream` received so far to a NUT file at
  // `path`, every frame placed at its capture time on the steady clock; how each track was placed
  // ({path, video: {frames, placedBy, latencyMs, ...}, audio: {...}}), or null on failure.
  nlohmann::json saveRecording(const std::string& stream, const std::string& path);

 private:
  ChildProcess child_;
  TempDir dir_{"tovrela-whep-server"};
  uint16_t port_ = 0;
};

// A preview player that counts what reaches it.
class CountingPreviewPlayer : public halvo::VideoOnlyPreviewPlayer {
 public:
  void renderVideoFrame(const std::shared_ptr<halvo::IVideoFrame>& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    width_ = frame->width();
    height_ = frame->height();
    changed_.notify_all();
  }
  bool waitForFrames(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_ >= count; });
  }
  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int64_t renderedPosition() const override { return frames(); }
  int width() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
  }
  int height() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return height_;
  }

  std::string sinkName() const override { return "counting"; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int frames_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// A clock the test moves by hand. Waits block for real only in short slices, so a puller
// waiting on it notices an advance promptly; delayed tasks are posted once their time has come.
class ManualWhepClock : public halvo::internal::WhepClock {
 public:
  int64_t nowMs() override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
               const std::function<bool()>& ready) override;
  void postDelayed(const std::shared_ptr<halvo::internal::Executor>& queue, std::function<void()> task,
                   int64_t ms) override;

  void advance(int64_t ms);
  // Delayed tasks not yet due.
  size_t pendingTasks();
  // Waits until `count` delayed tasks are pending.
  bool waitForPending(size_t count, std::chrono::milliseconds timeout);

 private:
  struct Delayed {
    int64_t due;
    std::weak_ptr<halvo::internal::Executor> queue;
    std::function<void()> task;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_ = 1000000;
  std::vector<Delayed> delayed_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SRC_STREAMING_WHEP_WHEP_TEST_SUPPORT_H_
