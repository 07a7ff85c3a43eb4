// The pull player against real servers: nginx-rtmp fed by ffmpeg, HTTP-FLV from ffmpeg's own
// HTTP listener, a three-variant HLS set served by the HTTP fixture, and source hand-over.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvo/pull_player.h"
#include "streaming/pull/pull_player_impl.h"
#include "tests/src/streaming/pull/pull_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using pull_test::ClipOptions;
using pull_test::RecordingListener;

constexpr auto kLong = std::chrono::seconds(90);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PullNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.valid()); }

  std::string clip(const std::string& name, const ClipOptions& options) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(pull_test::makeClip(path, options), "");
    return path;
  }

  // ffmpeg sending `file` in real time, looping, to `url` in FLV.
  void publish(const std::string& file, const std::vector<std::string>& output) {
    test_support::ChildOptions options;
    options.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                    "-i", file, "-c", "copy", "-f", "flv"};
    options.argv.insert(options.argv.end(), output.begin(), output.end());
    options.log_path = dir_.file("publisher.log");
    std::string error;
    ASSERT_TRUE(publisher_.start(options, &error)) << error;
  }

  test_support::TempDir dir_{"tovrela-pullnet"};
  test_support::ChildProcess publisher_;
  RecordingListener listener_;
  internal::PullPlayerImpl player_;
};

TEST_F(PullNetworkTest, RtmpPlaysThenReconnectsAndFailsWhenTheServerGoes) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  const std::string file = clip("live.flv", ClipOptions{.seconds = 4, .container = "flv"});
  publish(file, {nginx.url("cam")});

  PullConfig config;
  config.host = "127.0.0.1";
  config.port = nginx.port();
  config.app = "live";
  config.stream = "cam";
  config.useLocalServer = true;
  player_.setListener(&listener_);
  player_.setReconnectPolicy(20, 3000);
  ASSERT_EQ(player_.initialize(config), ERR_OK);
  ASSERT_EQ(player_.startPull("", nullptr), ERR_OK);
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong));
  ASSERT_TRUE(listener_.waitForState(PullState::PLAYING, kLong));
  ASSERT_TRUE(listener_.waitFor("size", kLong));
  ASSERT_TRUE(listener_.waitFor("firstAudio", kLong));
  // A live source cannot seek.
  player_.seekTo(1000, false);
  RecordingListener::Event seek;
  ASSERT_TRUE(listener_.waitFor("seek", kLong, {}, &seek));
  EXPECT_EQ(seek.numbers, (std::vector<int64_t>{-1, 9004}));

  // One attempt left: the drop reconnects once, then fails.
  player_.setReconnectPolicy(1, 3000);
  const size_t mark = listener_.eventCount();
  nginx.stop();
  ASSERT_TRUE(listener_.waitForState(PullState::RECONNECTING, kLong, mark));
  ASSERT_TRUE(listener_.waitForState(PullState::FAILED, kLong, mark));
  RecordingListener::Event error;
  ASSERT_TRUE(listener_.waitFor("error", kLong, [](const auto& e) { return e.text == "Max retries exceeded"; }, &error,
                                mark));
  const auto reconnects = listener_.events("reconnect");
  ASSERT_GE(reconnects.size(), 2u);
  EXPECT_EQ(reconnects.front().numbers, (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(reconnects.back().numbers[0], 0);
  EXPECT_EQ(reconnects.back().text, "Max retries exceeded");
}

// Holds audio delivery, on the thread that delivers it, until released, so that a live source
// builds a backlog behind it.
class HoldingListener : public RecordingListener {
 public:
  void onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate,
                    int64_t ptsMs) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition_.wait_for(lock, kLong, [this] { return !holding_; });
    }
    RecordingListener::onAudioFrame(samples, samplesPerChannel, channels, sampleRate, ptsMs);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    condition_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool holding_ = true;
};

TEST_F(PullNetworkTest, LiveBacklogIsCaughtUpFasterThenTheRateReturns) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  const std::string file = clip("live.flv", ClipOptions{.seconds = 4, .container = "flv"});
  publish(file, {nginx.url("cam")});

  HoldingListener listener;
  internal::PullPlayerImpl player;
  struct Release {
    HoldingListener& listener;
    ~Release() { listener.release(); }
  } release{listener};
  test_support::LogCapture log;
  player.setListener(&listener);
  PullConfig config;
  config.host = "127.0.0.1";
  config.port = nginx.port();
  config.app = "live";
  config.stream = "cam";
  config.useLocalServer = true;
  ASSERT_EQ(player.initialize(config), ERR_OK);
  ASSERT_EQ(player.startPull("", nullptr), ERR_OK);
  ASSERT_TRUE(listener.waitFor("firstVideo", kLong));
  // Audio is held, so more than 3 s pile up: catch-up starts above normal speed.
  RecordingListener::Event start;
  ASSERT_TRUE(listener.waitFor("catchStart", kLong, {}, &start));
  EXPECT_TRUE(start.numbers[0] == 12 || start.numbers[0] == 14 || start.numbers[0] == 16) << start.numbers[0];
  EXPECT_TRUE(log.contains("追帧 start, backlog="));
  // Released, the backlog drains and the rate returns to what the application set.
  listener.release();
  ASSERT_TRUE(listener.waitFor("catchEnd", kLong));
  EXPECT_TRUE(log.contains("追帧 end (caught up), restoring rate 1"));
  EXPECT_EQ(player.state(), PullState::PLAYING);
  player.stopPull();
}

TEST_F(PullNetworkTest, HttpFlvFromAListeningFfmpeg) {
  const std::string file = clip("src.flv", ClipOptions{.seconds = 4, .container = "flv"});
  std::string url;
  // The pull opens once ffmpeg listens, on a port no other program took since the pick.
  for (int attempt = 1;; ++attempt) {
    const uint16_t port = test_support::pickFreePort();
    url = "http://127.0.0.1:" + std::to_string(port) + "/live/cam.flv";
    publish(file, {"-listen", "1", url});
    const test_support::Listening listening = test_support::waitForOwnListener(publisher_, port, kLong);
    if (listening == test_support::Listening::kYes) break;
    publisher_.stop();
    ASSERT_TRUE(listening == test_support::Listening::kPortTaken && attempt < 3)
        << "awaited ffmpeg listening for the pull, saw it " << test_support::describe(listening, port, kLong) << ": "
        << test_support::fileTail(dir_.file("publisher.log"));
  }
  player_.setListener(&listener_);
  ASSERT_EQ(player_.initialize(PullConfig()), ERR_OK);
  ASSERT_EQ(player_.startPull(url, nullptr), ERR_OK);
  RecordingListener::Event first;
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong, {}, &first));
  EXPECT_EQ(first.numbers, (std::vector<int64_t>{160, 120}));
  ASSERT_TRUE(listener_.waitForState(PullState::PLAYING, kLong));
  ASSERT_TRUE(listener_.waitFor("firstAudio", kLong));
}

// A three-variant HLS set (320x240, 256x192, 160x120; one key frame a second) served over HTTP;
// the playlist of a variant answers 404 while `broken` names it.
class PullHlsTest : public PullNetworkTest {
 protected:
  void SetUp() override {
    PullNetworkTest::SetUp();
    const std::string hls = dir_.makeSubdir("hls");
    ASSERT_EQ(pull_test::makeHlsSet(hls), "");
    ASSERT_TRUE(server_.start().ok());
    for (const auto& entry : std::filesystem::directory_iterator(hls)) {
      const std::string name = entry.path().filename().string();
      const std::string body = readFile(entry.path().string());
      const std::string type = name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t";
      server_.handle("/hls/" + name, [this, name, body, type](const test_support::HttpRequest&) {
        test_support::HttpResponse response;
        std::lock_guard<std::mutex> lock(brokenMutex_);
        if (name == broken_) {
          response.status = 404;
          return response;
        }
        response.content_type = type;
        response.body = body;
        return response;
      });
    }
  }

  void breakPlaylist(const std::string& name) {
    std::lock_guard<std::mutex> lock(brokenMutex_);
    broken_ = name;
  }

  // Starts the master playlist and returns the first picture's width.
  int startMaster() {
    player_.setListener(&listener_);
    EXPECT_EQ(player_.initialize(PullConfig()), ERR_OK);
    EXPECT_EQ(player_.startPull(server_.url("/hls/master.m3u8"), nullptr), ERR_OK);
    RecordingListener::Event first;
    if (!listener_.waitFor("firstVideo", kLong, {}, &first)) return -1;
    return static_cast<int>(first.numbers[0]);
  }

  test_support::HttpTestServer server_;
  std::mutex brokenMutex_;
  std::string broken_;  // under brokenMutex_
};

TEST_F(PullHlsTest, ListsVariantsAndSwitchesAtAKeyFrameWithoutAGap) {
  test_support::LogCapture log;
  const int width = startMaster();
  ASSERT_GT(width, 0);
  const std::vector<HlsQuality> list = player_.hlsQualities();
  ASSERT_EQ(list.size(), 3u);
  std::vector<int> widths;
  for (const HlsQuality& quality : list) {
    widths.push_back(quality.width);
    EXPECT_GT(quality.bitrate, 0);
  }
  std::sort(widths.begin(), widths.end());
  EXPECT_EQ(widths, (std::vector<int>{160, 256, 320}));
  const HlsQualityStatus before = player_.hlsQualityStatus();
  EXPECT_EQ(before.state, 0);
  EXPECT_EQ(before.generation, 0);
  const HlsQuality* target = nullptr;
  for (const HlsQuality& quality : list) {
    if (quality.width != width) target = &quality;
  }
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(player_.selectHlsQuality(12345), ERR_INVALID_ARGUMENT);
  const size_t mark = listener_.eventCount();
  const size_t framesBefore = listener_.framePts().size();
  ASSERT_EQ(player_.selectHlsQuality(target->id), ERR_OK);
  const HlsQualityStatus pending = player_.hlsQualityStatus();
  EXPECT_EQ(pending.targetId, target->id);
  EXPECT_EQ(pending.generation, 1);
  EXPECT_EQ(pending.state, 1);
  // Selecting the target again changes nothing.
  ASSERT_EQ(player_.selectHlsQuality(target->id), ERR_OK);
  EXPECT_EQ(player_.hlsQualityStatus().generation, 1);
  const int targetWidth = target->width;
  ASSERT_TRUE(listener_.waitFor("size", kLong, [targetWidth](const auto& e) { return e.numbers[0] == targetWidth; },
                                nullptr, mark));
  const HlsQualityStatus applied = player_.hlsQualityStatus();
  EXPECT_EQ(applied.currentId, target->id);
  EXPECT_EQ(applied.state, 2);
  EXPECT_TRUE(log.contains("HLS switch to variant " + std::to_string(target->id)));
  // The new variant joined at a key frame where the old one stopped: no picture time repeats or
  // goes back across the switch.
  const size_t after = listener_.framePts().size();
  ASSERT_TRUE(listener_.waitForFrames(after + 10, kLong));
  const std::vector<int64_t> pts = listener_.framePts();
  for (size_t i = framesBefore + 1; i < pts.size(); ++i) {
    ASSERT_GT(pts[i], pts[i - 1]) << "picture " << i;
  }
}

TEST_F(PullHlsTest, BrokenVariantFailsAndTheOldOneKeepsPlaying) {
  test_support::LogCapture log;
  const int width = startMaster();
  ASSERT_GT(width, 0);
  const std::vector<HlsQuality> list = player_.hlsQualities();
  ASSERT_EQ(list.size(), 3u);
  const int reading = player_.hlsQualityStatus().targetId;
  const HlsQuality* target = nullptr;
  for (const HlsQuality& quality : list) {
    if (quality.width != width) target = &quality;
  }
  ASSERT_NE(target, nullptr);
  // Variants are numbered in the master playlist's order.
  breakPlaylist("v" + std::to_string(target->id) + ".m3u8");
  ASSERT_EQ(player_.selectHlsQuality(target->id), ERR_OK);
  ASSERT_TRUE(log.waitFor("HLS switch to variant " + std::to_string(target->id) + " failed", kLong));
  const HlsQualityStatus failed = player_.hlsQualityStatus();
  EXPECT_EQ(failed.state, 3);
  EXPECT_EQ(failed.targetId, target->id);
  EXPECT_EQ(failed.currentId, reading);
  // The variant already playing goes on.
  const size_t frames = listener_.framePts().size();
  ASSERT_TRUE(listener_.waitForFrames(frames + 10, kLong));
  EXPECT_EQ(player_.state(), PullState::PLAYING);
  EXPECT_TRUE(listener_.events("size").size() == 1u);

  // Mended, the same selection starts again and applies.
  breakPlaylist("");
  const size_t mark = listener_.eventCount();
  ASSERT_EQ(player_.selectHlsQuality(target->id), ERR_OK);
  EXPECT_EQ(player_.hlsQualityStatus().generation, 2);
  const int targetWidth = target->width;
  ASSERT_TRUE(listener_.waitFor("size", kLong, [targetWidth](const auto& e) { return e.numbers[0] == targetWidth; },
                                nullptr, mark));
  EXPECT_EQ(player_.hlsQualityStatus().state, 2);
}

TEST_F(PullHlsTest, ReselectingTheVariantBeingReadCompletesOnIt) {
  const int width = startMaster();
  ASSERT_GT(width, 0);
  const std::vector<HlsQuality> list = player_.hlsQualities();
  ASSERT_EQ(list.size(), 3u);
  const int reading = player_.hlsQualityStatus().targetId;
  const HlsQuality* other = nullptr;
  for (const HlsQuality& quality : list) {
    if (quality.id != reading) other = &quality;
  }
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(player_.selectHlsQuality(other->id), ERR_OK);
  ASSERT_EQ(player_.selectHlsQuality(reading), ERR_OK);
  const HlsQualityStatus pending = player_.hlsQualityStatus();
  EXPECT_EQ(pending.generation, 2);
  EXPECT_EQ(pending.targetId, reading);
  EXPECT_EQ(pending.state, 1);
  // More than the queued few seconds of pictures later, a picture of the new selection was shown.
  ASSERT_TRUE(listener_.waitForFrames(listener_.framePts().size() + 250, kLong));
  const HlsQualityStatus applied = player_.hlsQualityStatus();
  EXPECT_EQ(applied.state, 2);
  EXPECT_EQ(applied.currentId, reading);
  EXPECT_EQ(listener_.events("size").size(), 1u);
}

// The same HLS set from a server that can leave the request of a segment unanswered, as a
// connection that went silent. The player goes before the server.
class PullHlsStallTest : public PullNetworkTest {
 protected:
  void SetUp() override {
    PullNetworkTest::SetUp();
    const std::string hls = dir_.makeSubdir("hls");
    ASSERT_EQ(pull_test::makeHlsSet(hls), "");
    ASSERT_TRUE(server_.start());
    for (const auto& entry : std::filesystem::directory_iterator(hls)) {
      const std::string name = entry.path().filename().string();
      server_.serve("/hls/" + name, readFile(entry.path().string()),
                    name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
    }
  }

  void TearDown() override {
    player_.release();
    server_.stop();
  }

  // The next request of the fifth one-second segment of every variant goes unanswered.
  void holdFifthSegment() {
    for (int variant = 0; variant < 3; ++variant) server_.holdNext("/hls/v" + std::to_string(variant) + "_004.ts");
  }

  void startMaster() {
    player_.setListener(&listener_);
    ASSERT_EQ(player_.initialize(PullConfig()), ERR_OK);
    ASSERT_EQ(player_.startPull(server_.url("/hls/master.m3u8"), nullptr), ERR_OK);
    ASSERT_TRUE(listener_.waitFor("firstVideo", kLong));
  }

  pull_test::HoldingHttpServer server_;
};

// A segment that never arrives stalls playback; the player reconnects and goes on from the picture
// it stopped at, never replaying earlier ones.
TEST_F(PullHlsStallTest, ASilentSegmentReconnectsAndPlaybackGoesOnWhereItStopped) {
  test_support::LogCapture log;
  holdFifthSegment();
  startMaster();
  ASSERT_TRUE(server_.waitForHeld(kLong));
  ASSERT_TRUE(listener_.waitFor("reconnect", kLong, [](const auto& e) { return e.text == "Reconnected"; }));
  EXPECT_TRUE(log.contains("stalled 10s with only +"));
  // The pictures so far were shown before the reconnect.
  const size_t before = listener_.framePts().size();
  ASSERT_GT(before, 0u);
  ASSERT_TRUE(listener_.waitForFrames(before + 50, kLong));
  const std::vector<int64_t> pts = listener_.framePts();
  for (size_t i = 1; i < pts.size(); ++i) {
    ASSERT_GT(pts[i], pts[i - 1]) << "picture " << i << " of " << pts.size() << ", reconnected at " << before;
  }
  // It went on from the last picture shown, not from a later key frame (one a second).
  EXPECT_LE(pts[before] - pts[before - 1], 1000);
  // The stalled segment was asked for again, and no seek failure reached the application.
  EXPECT_GE(server_.requestCount("/hls/v0_004.ts") + server_.requestCount("/hls/v1_004.ts") +
                server_.requestCount("/hls/v2_004.ts"),
            2);
  for (const RecordingListener::Event& seek : listener_.events("seek")) EXPECT_EQ(seek.numbers[1], 0);
}

// A segment that comes late makes playback buffer; once pictures come again the stall detector has
// nothing to say, however long the playback goes on after it.
TEST_F(PullHlsStallTest, ABufferingThatEndedIsNoStallLater) {
  test_support::LogCapture log;
  holdFifthSegment();
  startMaster();
  ASSERT_TRUE(server_.waitForHeld(kLong));
  // The statistics say so while it lasts. Under load the display can run dry for a moment before the
  // held segment, and pictures of the earlier segments end such a buffering at once; the held one
  // is the buffering that the events still report a moment later.
  const size_t earlier = listener_.events("buffering").size();
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  bool lasting = false;
  while (!lasting && std::chrono::steady_clock::now() < deadline) {
    const std::vector<RecordingListener::Event> buffering = listener_.events("buffering");
    if (buffering.size() > earlier && buffering.back().numbers[0] == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lasting = listener_.events("buffering").size() == buffering.size();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(lasting);
  EXPECT_TRUE(player_.getStats().spareFlag);
  server_.release();
  // The rest of the 30 s plays to its end without a reconnect.
  ASSERT_TRUE(listener_.waitFor("finished", kLong));
  EXPECT_FALSE(log.contains("stalled 10s"));
  EXPECT_TRUE(listener_.events("reconnect").empty());
  for (const RecordingListener::Event& state : listener_.events("state")) {
    EXPECT_NE(state.numbers[0], static_cast<int64_t>(PullState::RECONNECTING)) << state.text;
  }
  const std::vector<int64_t> pts = listener_.framePts();
  for (size_t i = 1; i < pts.size(); ++i) ASSERT_GT(pts[i], pts[i - 1]) << "picture " << i;
}

TEST_F(PullNetworkTest, SwitchUrlHandsOverToTheNewSourceAtItsFirstPicture) {
  const std::string a = clip("a.mp4", ClipOptions{.seconds = 20});
  const std::string b = clip("b.mp4", ClipOptions{.seconds = 4, .width = 320, .height = 240});
  const std::vector<std::string> bHashes = pull_test::frameMd5s(b);
  player_.setListener(&listener_);
  ASSERT_EQ(player_.initialize(PullConfig()), ERR_OK);
  ASSERT_EQ(player_.startPull(a, nullptr), ERR_OK);
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong));
  EXPECT_EQ(player_.switchUrl(b, 0), ERR_OK);
  {
    test_support::LogCapture log;
    EXPECT_EQ(player_.switchUrl(b, 0), ERR_OK);
    EXPECT_TRUE(log.contains("switchUrl already buffering "));
  }
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong, [](const auto& e) { return e.numbers[0] == 320; }));
  listener_.clearFrames();
  ASSERT_TRUE(listener_.waitFor("finished", kLong));
  // After the hand-over only pictures of the new source arrive.
  const std::vector<std::string> got = listener_.frameHashes();
  ASSERT_FALSE(got.empty());
  for (const std::string& hash : got) {
    EXPECT_NE(std::find(bHashes.begin(), bHashes.end(), hash), bHashes.end());
  }
  EXPECT_EQ(player_.selectHlsQuality(0), ERR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace halvo
