// One member of a GROUP room in a process of its own, for the group content test: it shares
// screen 0 of $DISPLAY and its microphone (the sound server's default source), joins the room and
// publishes, then writes "joined" and a newline to descriptor <ready-fd> and stays until it is
// ended. Its own process keeps its microphone apart from what the other member plays: the library's
// echo canceller takes everything its process plays as the far end.
//
//   group_member_host <signaling-url> <room> <user> <width> <height> <fps> <ready-fd> <log-dir>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/interactive_engine_impl.h"

namespace {

class Member : public halvo::IEngineEventHandler {
 public:
  void onJoinChannelSuccess(const std::string&, const std::string&, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    joined_ = true;
    changed_.notify_all();
  }
  bool waitForJoin(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return joined_; });
  }

 private:
  std::mutex mutex_;  // guards joined_
  std::condition_variable changed_;
  bool joined_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: group_member_host <signaling-url> <room> <user> <width> <height> <fps> <ready-fd> "
                 "<log-dir>\n");
    return 2;
  }
  const int fps = std::atoi(argv[6]);
  const int ready = std::atoi(argv[7]);
  halvo::InteractiveEngineImpl engine;
  Member member;
  engine.setEventHandler(&member);
  halvo::EngineConfig config;
  config.appId = "group-member";
  config.signalingUrl = argv[1];
  config.logDir = argv[8];
  if (engine.initialize(config) != 0) return 3;
  halvo::VideoEncoderConfiguration video;
  video.width = std::atoi(argv[4]);
  video.height = std::atoi(argv[5]);
  video.frameRate = fps;
  engine.setVideoEncoderConfiguration(video);
  engine.setMicrophoneEnabled(true);
  halvo::ScreenCaptureOptions capture;
  capture.frameRate = fps;
  if (engine.startScreenCapture(0, capture) != 0) return 4;
  if (engine.joinChannel("", argv[2], argv[3], halvo::CALL_TYPE_GROUP, halvo::ChannelMediaOptions()) != 0 ||
      !member.waitForJoin(std::chrono::seconds(60))) {
    return 5;
  }
  const char line[] = "joined\n";
  if (write(ready, line, sizeof(line) - 1) != static_cast<ssize_t>(sizeof(line) - 1)) return 6;
  close(ready);
  // Ended by its parent.
  for (;;) pause();
}
