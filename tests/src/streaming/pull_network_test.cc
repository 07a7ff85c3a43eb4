// The pull player against real servers: nginx-rtmp fed by ffmpeg, HTTP-FLV from ffmpeg's own
// HTTP listener, a three-variant HLS set served by the HTTP fixture, and source hand-over.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "halvo/pull_player.h"
#include "streaming/pull_player_impl.h"
#include "tests/src/streaming/pull_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using pull_test::ClipOptions;
using pull_test::RecordingListener;

// Upper limit for one wait, not a delay: each wait returns as soon as its event is recorded, so
// the 90 seconds are spent in full only when a test fails.
constexpr auto kLong = std::chrono::seconds(90);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Members are destroyed in reverse order, so player_ goes first, while the listener it reports to
// still exists, and the publisher goes before the folder that holds its log. Keep player_ last and
// dir_ first.
class PullNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.valid()); }

  // ffmpeg picks the container from the extension of `name`. The check is an EXPECT because ASSERT
  // needs a function that returns void, so a failed clip marks the test as failed but the path is
  // still returned.
  std::string clip(const std::string& name, const ClipOptions& options) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(pull_test::makeClip(path, options), "");
    return path;
  }

  // ffmpeg sending `file` in real time, looping, to `url` in FLV.
  void publish(const std::string& file, const std::vector<std::string>& output) {
    test_support::ChildOptions options;
    // -re holds the sending to real time and -stream_loop -1 repeats the file without end, so the
    // source behaves like a live one. -c copy sends the encoded packets as they are.
    options.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                    "-i", file, "-c", "copy", "-f", "flv"};
    // `output` follows "-f flv" and ends with the URL, so options for that output can stand before
    // it, as in {"-listen", "1", url}.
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
  // The numbers are position and result: the refused seek is still reported, with position -1 and
  // code 9004.
  EXPECT_EQ(seek.numbers, (std::vector<int64_t>{-1, 9004}));

  // One attempt left: the drop reconnects once, then fails.
  player_.setReconnectPolicy(1, 3000);
  // Taken before the server stops. Taken later, the RECONNECTING event might already lie below the
  // index, and the wait would miss it.
  const size_t mark = listener_.eventCount();
  nginx.stop();
  ASSERT_TRUE(listener_.waitForState(PullState::RECONNECTING, kLong, mark));
  ASSERT_TRUE(listener_.waitForState(PullState::FAILED, kLong, mark));
  RecordingListener::Event error;
  ASSERT_TRUE(listener_.waitFor("error", kLong, [](const auto& e) { return e.text == "Max retries exceeded"; }, &error,
                                mark));
  // This is the whole recording, not only what follows `mark`. The numbers are active, attempt and
  // limit, so {1, 1, 1} at the front also means that no reconnect was reported while the limit was
  // still 20.
  const auto reconnects = listener_.events("reconnect");
  ASSERT_GE(reconnects.size(), 2u);
  EXPECT_EQ(reconnects.front().numbers, (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(reconnects.back().numbers[0], 0);
  EXPECT_EQ(reconnects.back().text, "Max retries exceeded");
}

TEST_F(PullNetworkTest, HttpFlvFromAListeningFfmpeg) {
  const std::string file = clip("src.flv", ClipOptions{.seconds = 4, .container = "flv"});
  const uint16_t port = test_support::pickFreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live/cam.flv";
  // With -listen 1 ffmpeg is the HTTP server and the player connects to it, so the same URL serves
  // as ffmpeg's output and as the player's source.
  publish(file, {"-listen", "1", url});
  player_.setListener(&listener_);
  // The listener may not be up yet: the first refused opens are retried.
  player_.setReconnectPolicy(10, 3000);
  ASSERT_EQ(player_.initialize(PullConfig()), ERR_OK);
  ASSERT_EQ(player_.startPull(url, nullptr), ERR_OK);
  RecordingListener::Event first;
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong, {}, &first));
  EXPECT_EQ(first.numbers, (std::vector<int64_t>{160, 120}));
  ASSERT_TRUE(listener_.waitForState(PullState::PLAYING, kLong));
  ASSERT_TRUE(listener_.waitFor("firstAudio", kLong));
}

TEST_F(PullNetworkTest, HlsListsVariantsAndSwitchesAtAKeyFrame) {
  const std::string hls = dir_.makeSubdir("hls");
  // At 25 fps, -g and -keyint_min of 25 with scene cuts off put a key frame at each full second in
  // all three variants. This matches the 1 s segments, so a switch finds a key frame at every
  // segment start.
  const test_support::ToolResult made = test_support::runTool(
      {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=s=320x240:r=25", "-t", "30", "-filter_complex",
       "[0:v]split=3[a][b][c];[a]scale=320:240[o0];[b]scale=256:192[o1];[c]scale=160:120[o2]", "-map", "[o0]",
       "-map", "[o1]", "-map", "[o2]", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-keyint_min", "25",
       "-sc_threshold", "0", "-b:v:0", "600k", "-b:v:1", "400k", "-b:v:2", "200k", "-f", "hls", "-hls_time", "1",
       "-hls_playlist_type", "vod", "-var_stream_map", "v:0 v:1 v:2", "-master_pl_name", "master.m3u8",
       "-hls_segment_filename", hls + "/v%v_%03d.ts", hls + "/v%v.m3u8"},
      {}, std::chrono::minutes(3));
  ASSERT_TRUE(made.ok()) << made.output;
  test_support::HttpTestServer server;
  ASSERT_TRUE(server.start().ok());
  for (const auto& entry : std::filesystem::directory_iterator(hls)) {
    const std::string name = entry.path().filename().string();
    server.serveFile("/hls/" + name, readFile(entry.path().string()),
                     name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
  }
  player_.setListener(&listener_);
  ASSERT_EQ(player_.initialize(PullConfig()), ERR_OK);
  ASSERT_EQ(player_.startPull(server.url("/hls/master.m3u8"), nullptr), ERR_OK);
  RecordingListener::Event first;
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong, {}, &first));

  const std::vector<HlsQuality> list = player_.hlsQualities();
  ASSERT_EQ(list.size(), 3u);
  const HlsQualityStatus before = player_.hlsQualityStatus();
  EXPECT_EQ(before.state, 0);
  EXPECT_EQ(before.generation, 0);
  // The variants are 320, 256 and 160 wide, so a width other than that of the first picture means
  // another variant. `target` points into `list`, which has to stay alive and unchanged until the
  // end of the test.
  const HlsQuality* target = nullptr;
  for (const HlsQuality& quality : list) {
    if (quality.width != first.numbers[0]) target = &quality;
  }
  ASSERT_NE(target, nullptr);
  // An unknown id is refused without starting a switch: the generation read after the valid
  // selection below is 1, not 2.
  EXPECT_EQ(player_.selectHlsQuality(12345), ERR_INVALID_ARGUMENT);
  const size_t mark = listener_.eventCount();
  ASSERT_EQ(player_.selectHlsQuality(target->id), ERR_OK);
  const HlsQualityStatus pending = player_.hlsQualityStatus();
  EXPECT_EQ(pending.targetId, target->id);
  EXPECT_EQ(pending.generation, 1);
  EXPECT_EQ(pending.state, 1);
  const int width = target->width;
  ASSERT_TRUE(listener_.waitFor("size", kLong, [width](const auto& e) { return e.numbers[0] == width; }, nullptr,
                                mark));
  // Read as soon as the size event arrives, so the player has to mark the switch as applied before
  // it reports the new size. The state has then gone from 0 through 1 to 2.
  const HlsQualityStatus applied = player_.hlsQualityStatus();
  EXPECT_EQ(applied.currentId, target->id);
  EXPECT_EQ(applied.state, 2);
}

TEST_F(PullNetworkTest, SwitchUrlHandsOverToTheNewSourceAtItsFirstPicture) {
  // The 20 s of `a` keep it playing while `b` is opened. The 320x240 of `b` differs from the
  // default 160x120, which lets its first picture be told from those of `a`.
  const std::string a = clip("a.mp4", ClipOptions{.seconds = 20});
  const std::string b = clip("b.mp4", ClipOptions{.seconds = 4, .width = 320, .height = 240});
  const std::vector<std::string> bHashes = pull_test::frameMd5s(b);
  player_.setListener(&listener_);
  ASSERT_EQ(player_.initialize(PullConfig()), ERR_OK);
  ASSERT_EQ(player_.startPull(a, nullptr), ERR_OK);
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong));
  EXPECT_EQ(player_.switchUrl(b, 0), ERR_OK);
  {
    // The capture covers the repeated call alone. While the first switch to `b` is still
    // buffering, a second one to the same URL returns ERR_OK and is only logged.
    test_support::LogCapture log;
    EXPECT_EQ(player_.switchUrl(b, 0), ERR_OK);
    EXPECT_TRUE(log.contains("switchUrl already buffering "));
  }
  // The search starts at the first recorded event, where the firstVideo of `a` with width 160
  // already stands, so the width test is what makes this wait for `b`.
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong, [](const auto& e) { return e.numbers[0] == 320; }));
  // Drops the pictures of `a`. Early pictures of `b` may be dropped with them, so the check below
  // asks whether each hash belongs to `b` and not whether the lists are equal.
  listener_.clearFrames();
  ASSERT_TRUE(listener_.waitFor("finished", kLong));
  // After the hand-over only pictures of the new source arrive.
  const std::vector<std::string> got = listener_.frameHashes();
  ASSERT_FALSE(got.empty());
  for (const std::string& hash : got) {
    EXPECT_NE(std::find(bHashes.begin(), bHashes.end(), hash), bHashes.end());
  }
  // The current source is a plain file without variants, which gives another error than the
  // unknown id in the HLS test.
  EXPECT_EQ(player_.selectHlsQuality(0), ERR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace halvo
