// The pull player and its FFmpeg puller: address rules, the puller's notification rules, and
// playback of ffmpeg-made files from disk and from a local HTTP server.

#include "halvo/pull_player.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/net/network_reachability_win.h"
#include "streaming/pull/pull_player_impl.h"
#include "streaming/pull/rtmp_puller.h"
#include "streaming/puller_interface.h"
#include "tarvik/tarvik_manager.h"
#include "tests/src/streaming/pull/pull_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_content_goals.h"
#include "tests/support/media_content_path_goals.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/media_content_tone_continuity.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_proxy/routing_proxy.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using pull_test::ClipOptions;
using pull_test::RecordingListener;

constexpr auto kLong = std::chrono::seconds(60);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- Address rules ------------------------------------------------------------------------------

TEST(PullAddressTest, RtmpAndOnDemandTests) {
  struct Case {
    std::string url;
    bool rtmp;
    bool vod;
  };
  const Case cases[] = {
      {"rtmp://host/live/s", true, false},
      {"RTMPS://host/live/s", true, false},
      {"rt", false, false},
      {"http://h/a/clip.MP4?token=1", false, true},
      {"http://h/a/noext", false, false},
      {"http://h/dir.mp4/file", false, false},
      {"/data/movie.mkv#t=3", false, true},
      {"http://h/x/index.m3u8", false, true},
      {"http://h/x/stream.", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::isRtmpUrl(c.url), c.rtmp) << c.url;
    EXPECT_EQ(internal::isVodUrl(c.url), c.vod) << c.url;
  }
}

TEST(PullAddressTest, FileUrlsBecomeLocalPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"file:///C:/a%20b.mp4", "C:/a b.mp4"},
      {"file://server/share/x.mp4", "\\\\server\\share\\x.mp4"},
      {"file://localhost/C:/x", "C:/x"},
      {"FILE:C:/x", "C:/x"},
      {"file:///home/u/v%2Emp4", "/home/u/v.mp4"},
      {"rtmp://h/a/s", "rtmp://h/a/s"},
      {"file:///tmp/100%zz", "/tmp/100%zz"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(internal::fileUrlToLocalPath(url), path) << url;
}

TEST(PullAddressTest, DerivedTcUrlAndIpv4Rewrite) {
  EXPECT_EQ(internal::deriveTcUrl("rtmp://10.0.0.5:1936/app/s"), "rtmp://10.0.0.5:1936/app");
  EXPECT_EQ(internal::deriveTcUrl("rtmps://host/live/s?x=1"), "rtmps://host/live");
  EXPECT_EQ(internal::deriveTcUrl("rtmp://host"), "");
  test_support::LogCapture log;
  EXPECT_EQ(internal::resolveRtmpUrlToIPv4("rtmp://10.0.0.5:1936/app/s"), "rtmp://10.0.0.5:1936/app/s");
  EXPECT_TRUE(log.contains("Host is already IPv4, no resolution needed"));
  EXPECT_EQ(internal::resolveRtmpUrlToIPv4("rtmp://localhost/live/s"), "rtmp://127.0.0.1:1935/live/s");
  EXPECT_EQ(internal::resolveRtmpUrlToIPv4("rtmps://host/live/s"), "rtmps://host/live/s");
  EXPECT_TRUE(log.contains("not an RTMP URL, returning as-is"));
}

struct SourceCase {
  std::string thirdUrl;
  std::string fullUrl;
  std::string url;
  ErrorCode result;
  internal::PullSourceKind kind;
  std::string message;  // listener error, empty for none
};

TEST(PullAddressTest, SourceKindFollowsConfigAndArgument) {
  using Kind = internal::PullSourceKind;
  const SourceCase cases[] = {
      {"", "", "RTMPS://h/live/s", ERR_OK, Kind::kExternal, ""},
      {"", "", "http://h/a/clip.MP4?x=1", ERR_OK, Kind::kAbsolute, ""},
      {"", "", "http://h/a/noext", ERR_OK, Kind::kExternal, ""},
      {"", "", "", ERR_OK, Kind::kPlatform, ""},
      {"rtmp://a/live/s", "", "rtmp://b/live/s", ERR_OK, Kind::kExternal, ""},
      {"http://a/x.mp4", "", "", ERR_INVALID_ARGUMENT, Kind::kPlatform,
       "third_url must be an rtmp:// or rtmps:// address. Use full_url for VOD/HLS/HTTP content."},
      {"", "rtmp://a/live/s", "", ERR_INVALID_ARGUMENT, Kind::kPlatform,
       "full_url cannot carry an rtmp:// address. Use third_url for third-party live streams."},
      {"", "http://a/x/index.m3u8", "", ERR_OK, Kind::kAbsolute, ""},
  };
  for (const SourceCase& c : cases) {
    RecordingListener listener;
    internal::PullPlayerImpl player;
    player.setListener(&listener);
    PullConfig config;
    config.thirdUrl = c.thirdUrl;
    config.fullUrl = c.fullUrl;
    ASSERT_EQ(player.initialize(config), ERR_OK);
    internal::PullSourceKind kind = Kind::kPlatform;
    std::string address;
    EXPECT_EQ(player.resolveSourceKind(c.url, &kind, &address), c.result) << c.url << c.thirdUrl << c.fullUrl;
    if (c.result == ERR_OK) {
      EXPECT_EQ(kind, c.kind) << c.url << c.thirdUrl << c.fullUrl;
    }
    const auto errors = listener.events("error");
    if (c.message.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].text, c.message);
    }
  }
}

TEST(PullAddressTest, PlatformAddressBuild) {
  struct Case {
    int protocol;
    std::string host;
    int port;
    std::string vhost;
    bool local;
    std::string url;
    std::string tcUrl;
    std::string token = "";
  };
  // A stream token "v|live|x|1700000000|<digest>": its expiry and digest sign an nginx node's URL.
  const std::string token = "dnxsaXZlfHh8MTcwMDAwMDAwMHwwMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZg==";
  const Case cases[] = {
      {1, "10.0.0.5:8080", 0, "", false, "http://10.0.0.5/index/api/whep?app=live&stream=s1", ""},
      {0, "10.0.0.5", 1936, "v.example", false, "rtmp://10.0.0.5:1936/live/s1?vhost=v.example", ""},
      {0, "10.0.0.5", 1936, "v.example", true, "rtmp://10.0.0.5:1936/live/s1", ""},
      {0, "media.example", 0, "v.example", false, "rtmp://media.example/live/s1", "rtmp://v.example/live"},
      {0, "media.example", 0, "", false, "rtmp://media.example/live/s1", ""},
      {0, "media.example", 0, "v.example", false,
       "rtmp://media.example/live/s1?t=1700000000&token=0123456789abcdef0123456789abcdef", "rtmp://v.example/live",
       token},
      {1, "media.example", 0, "", false,
       "http://media.example/whep/live/s1?t=1700000000&token=0123456789abcdef0123456789abcdef", "", token},
      {0, "", 0, "", true, "", ""},
  };
  for (const Case& c : cases) {
    internal::PullPlayerImpl player;
    PullConfig config;
    config.protocol = c.protocol;
    config.host = c.host;
    config.port = c.port;
    config.app = "live";
    config.stream = "s1";
    config.vhost = c.vhost;
    config.useLocalServer = c.local;
    config.token = c.token;
    player.initialize(config);
    test_support::LogCapture log;
    const internal::PullTarget target = player.buildPullUrl();
    EXPECT_EQ(target.url, c.url) << c.host;
    EXPECT_EQ(target.tcUrl, c.tcUrl) << c.host;
    if (c.url.empty()) {
      EXPECT_TRUE(log.contains("buildPullUrl - host is empty"));
    }
  }
}

// A node lookup whose answer carries a port that is not a number fails the start as an internal
// error, not as a missing address.
TEST(PullAddressTest, ANodePortThatIsNoNumberFailsTheStartAsAnInternalError) {
  tovrela_tools::RoutingProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  proxy.setTable({{"routes", nlohmann::json::array({{{"path", "/live/sdk/node-ip"},
                                                       {"status", 200},
                                                       {"body_text", R"({"ip":"10.1.2.3:abc"})"}}})}});
  internal::TarvikManager::instance().setProxyAddress(proxy.baseUrl());
  RecordingListener listener;
  internal::PullPlayerImpl player;
  player.setListener(&listener);
  PullConfig config;
  config.rsName = "rs";
  config.app = "live";
  config.stream = "s1";
  ASSERT_EQ(player.initialize(config), ERR_OK);
  EXPECT_EQ(player.startPull("", nullptr), ERR_INTERNAL);
  EXPECT_TRUE(listener.events("error").empty());
  internal::TarvikManager::instance().setProxyAddress("");
}

TEST(PullAddressTest, PlatformStartWithoutHostFailsWithTheBuildText) {
  RecordingListener listener;
  internal::PullPlayerImpl player;
  player.setListener(&listener);
  PullConfig config;
  config.useLocalServer = true;
  ASSERT_EQ(player.initialize(config), ERR_OK);
  EXPECT_EQ(player.startPull("", nullptr), ERR_INVALID_ARGUMENT);
  const auto errors = listener.events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text,
            "Could not resolve a playable address for this stream (node lookup failed or required config is missing).");
}

// ---- Player and puller basics -------------------------------------------------------------------

class BarePlayer : public IPullPlayer {
 public:
  ErrorCode initialize(const PullConfig&) override { return ERR_OK; }
  void release() override {}
  ErrorCode startPull(const std::string&, void*) override { return ERR_OK; }
  void stopPull() override {}
  bool isPlaying() override { return false; }
  PullState state() override { return PullState::IDLE; }
  void setVolume(float) override {}
  float volume() override { return 1; }
  void setMuted(bool) override {}
  ErrorCode setXorKey(const std::string&) override { return ERR_OK; }
  std::string xorKey() override { return ""; }
  void setPlaybackRate(double) override {}
  bool isMuted() override { return false; }
  void setListener(IPullListener*) override {}
  StreamingStats getStats() override { return {}; }
};

TEST(PullPlayerBasicsTest, DefaultSlotsAndConfig) {
  BarePlayer player;
  EXPECT_EQ(player.switchUrl("x", 0), ERR_NOT_SUPPORTED);
  EXPECT_EQ(player.selectHlsQuality(1), ERR_NOT_SUPPORTED);
  EXPECT_EQ(player.positionMs(), -1);
  EXPECT_EQ(player.durationMs(), -1);
  EXPECT_EQ(player.reconnectCount(), 0);
  EXPECT_FALSE(player.isPaused());
  EXPECT_TRUE(player.hlsQualities().empty());
  EXPECT_EQ(player.hlsQualityStatus().currentId, -1);
  const PullConfig config;
  EXPECT_EQ(config.protocol, 0);
  EXPECT_EQ(config.reconnectAttempts, 6);
  EXPECT_EQ(config.reconnectIntervalMs, 4000);
  EXPECT_STREQ(pullStateName(9), "UNKNOWN");
}

TEST(PullPlayerBasicsTest, LifecycleKeyAndVolumeRules) {
  internal::PullPlayerImpl player;
  {
    test_support::LogCapture log;
    EXPECT_EQ(player.startPull("/tmp/x.mp4", nullptr), ERR_NOT_INITIALIZED);
    EXPECT_TRUE(log.contains("Not initialized"));
  }
  EXPECT_EQ(player.setXorKey("abc"), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(player.setXorKey("0A1b"), ERR_OK);
  PullConfig config;
  config.xorKey = "ffff";
  ASSERT_EQ(player.initialize(config), ERR_OK);
  EXPECT_EQ(player.xorKey(), "0A1b");
  EXPECT_EQ(player.initialize(config), ERR_OK);
  PullConfig unknown;
  unknown.protocol = 7;
  internal::PullPlayerImpl other;
  EXPECT_EQ(other.initialize(unknown), ERR_INTERNAL);

  player.setVolume(0.0f);
  EXPECT_TRUE(player.isMuted());
  EXPECT_EQ(player.volume(), 0.0f);
  player.setVolume(0.5f);
  EXPECT_FALSE(player.isMuted());
  EXPECT_FLOAT_EQ(player.volume(), 0.5f);
  player.setVolume(2.0f);
  EXPECT_FLOAT_EQ(player.volume(), 1.0f);
  EXPECT_EQ(player.switchUrl("rtmp://h/live/s", 0), ERR_NOT_SUPPORTED);
  EXPECT_EQ(player.switchUrl("", 0), ERR_INVALID_ARGUMENT);
  internal::PullPlayerImpl uninitialized;
  EXPECT_EQ(uninitialized.switchUrl("/tmp/a.mp4", 0), ERR_INVALID_STATE);
}

TEST(PullPlayerBasicsTest, ReconnectPolicyClamps) {
  struct Case {
    int configAttempts;
    int64_t configInterval;
    int attempts;
    int64_t interval;
  };
  const Case cases[] = {{50, 0, 30, 4000}, {-3, 1000, 0, 3000}, {6, 60000, 6, 30000}};
  for (const Case& c : cases) {
    internal::RtmpPuller puller;
    PullConfig config;
    config.reconnectAttempts = c.configAttempts;
    config.reconnectIntervalMs = c.configInterval;
    puller.initialize(config);
    EXPECT_EQ(puller.reconnectCount(), c.attempts);
    EXPECT_EQ(puller.reconnectIntervalMs(), c.interval);
  }
  internal::RtmpPuller puller;
  test_support::LogCapture log;
  puller.setReconnectPolicy(31, 2000);
  EXPECT_EQ(puller.reconnectCount(), 30);
  EXPECT_EQ(puller.reconnectIntervalMs(), 3000);
  EXPECT_TRUE(log.contains("reconnect policy = 30 attempts / 3000ms (clamped)"));
  puller.setReconnectPolicy(5, 0);
  EXPECT_TRUE(log.contains("reconnect policy = 5 attempts / 4000ms (clamped)"));
}

class ProbePuller : public internal::IPuller {
 public:
  bool initialize(const PullConfig&) override { return true; }
  void release() override {}
  bool startPull(const std::string&, const std::string&) override { return true; }
  void stopPull() override {}
  bool isPlaying() const override { return false; }
  PullState state() const override { return PullState::IDLE; }
  void setPreviewPlayer(std::shared_ptr<IPreviewPlayer>) override {}
  void setVolume(float) override {}
  void setMuted(bool) override {}
  StreamingStats stats() const override { return {}; }
  using IPuller::notifyError;
  using IPuller::notifyReconnect;
  using IPuller::notifyVideoSize;
};

class ProbeListener : public internal::IPullerListener {
 public:
  void onStateChanged(PullState, const std::string&, const internal::PullExtras&) override {}
  void onError(const StreamingError&) override { ++errors; }
  void onReconnectStateChanged(const ReconnectInfo& info, const std::string&) override { reconnects.push_back(info); }
  void onVideoSizeChanged(int w, int h, int r, int dw, int dh) override { sizes.push_back({w, h, r, dw, dh}); }
  int errors = 0;
  std::vector<ReconnectInfo> reconnects;
  std::vector<std::vector<int>> sizes;
};

TEST(PullerInterfaceTest, ReconnectAndSizeNotificationRules) {
  ProbePuller puller;
  ProbeListener listener;
  puller.listenerHolder()->listener.store(&listener);
  puller.notifyReconnect(true, 0, 3, "rtmp", true, "x");  // attempt 0: nothing
  puller.notifyReconnect(true, 1, 3, "rtmp", true, "x");
  puller.notifyReconnect(true, 1, 3, "rtmp", true, "x");  // same IN attempt: nothing
  puller.notifyReconnect(true, 2, 3, "rtmp", true, "x");
  puller.notifyReconnect(false, 2, 3, "rtmp", true, "x");
  puller.notifyReconnect(false, 3, 3, "rtmp", true, "x");  // OUT after OUT: nothing
  puller.notifyReconnect(true, 3, 2, "rtmp", true, "x");   // clamped to 2
  ASSERT_EQ(listener.reconnects.size(), 4u);
  EXPECT_EQ(listener.reconnects[1].attempt, 2);
  EXPECT_FALSE(listener.reconnects[2].active);
  EXPECT_EQ(listener.reconnects[3].attempt, 2);
  EXPECT_EQ(listener.reconnects[3].protocol, "rtmp");

  EXPECT_FALSE(puller.notifyVideoSize(0, 1080, 0));
  EXPECT_TRUE(puller.notifyVideoSize(1920, 1080, 0));
  EXPECT_FALSE(puller.notifyVideoSize(1920, 1080, 0));
  EXPECT_TRUE(puller.notifyVideoSize(1920, 1080, 90));
  ASSERT_EQ(listener.sizes.size(), 2u);
  EXPECT_EQ(listener.sizes[1], (std::vector<int>{1920, 1080, 90, 1080, 1920}));

  puller.listenerHolder()->listener.store(nullptr);
  test_support::LogCapture log;
  puller.notifyError(StreamingError{0, "lonely", 0, 0});
  EXPECT_TRUE(log.contains("[PULLER] error: lonely"));
  EXPECT_EQ(listener.errors, 0);
}

// A reconnect report says whether the machine can reach the network, from the process's
// reachability watcher. Run in a fresh process in a network namespace of its own, which has no
// default route.
TEST(PullerInterfaceTest, AReconnectReportCarriesWhatTheReachabilityWatcherSays) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNET) != 0) std::exit(2);
        internal::INetworkReachability& watcher = internal::WinNetworkReachability::instance();
        for (int i = 0; i < 1000 && watcher.changeCount() == 0; ++i) std::this_thread::sleep_for(10ms);
        ProbePuller puller;
        ProbeListener listener;
        puller.listenerHolder()->listener.store(&listener);
        puller.notifyReconnect(true, 1, 3, "rtmp", true, "x");
        std::exit(listener.reconnects.size() == 1 && !listener.reconnects[0].networkAvailable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AudioTempoStageTest, PassesThroughAtOneAndKeepsPitchAtTwo) {
  // One second of 440 Hz stereo.
  const int rate = 44100;
  std::vector<int16_t> tone(rate * 2);
  for (int i = 0; i < rate; ++i) {
    const int16_t value = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / rate));
    tone[2 * i] = tone[2 * i + 1] = value;
  }
  internal::AudioTempoStage stage;
  std::vector<internal::TempoChunk> out;
  stage.process(tone.data(), rate, 2, rate, 5000, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes.size(), tone.size() * 2);
  EXPECT_EQ(0, std::memcmp(out[0].bytes.data(), tone.data(), out[0].bytes.size()));
  EXPECT_EQ(out[0].ptsNs, 5000);

  // The first stretch opens SoundTouch, whose load must leave this thread computing as before.
  const unsigned controlBefore = _mm_getcsr() & ~0x3Fu;
  stage.setRate(2.0);
  std::vector<int16_t> produced;
  for (int block = 0; block < 10; ++block) {
    stage.process(tone.data() + block * 4410 * 2, 4410, 2, rate, block * 100000000LL, out);
    if (block == 0) {
      EXPECT_EQ(_mm_getcsr() & ~0x3Fu, controlBefore);
    }
    for (const auto& chunk : out) {
      const auto* samples = reinterpret_cast<const int16_t*>(chunk.bytes.data());
      produced.insert(produced.end(), samples, samples + chunk.bytes.size() / 2);
    }
  }
  stage.flush(out);
  for (const auto& chunk : out) {
    const auto* samples = reinterpret_cast<const int16_t*>(chunk.bytes.data());
    produced.insert(produced.end(), samples, samples + chunk.bytes.size() / 2);
  }
  const size_t frames = produced.size() / 2;
  EXPECT_NEAR(static_cast<double>(frames), rate / 2.0, rate * 0.05);
  // Rising zero crossings per second of output stay at 440.
  int crossings = 0;
  for (size_t i = 1 + 2000; i < frames - 2000; ++i) {
    if (produced[2 * (i - 1)] < 0 && produced[2 * i] >= 0) ++crossings;
  }
  const double seconds = (frames - 4001) / static_cast<double>(rate);
  EXPECT_NEAR(crossings / seconds, 440.0, 15.0);
}

// At 1.5 the stage drops a third of the sound in pieces, and the content tests' clicks with them:
// as many as the content tests allow it, over clicks on every phase of its pieces and in every run
// of them as long as a content test measures.
// The clip's tone through the stage at `rate`, in blocks of 20 ms as the player hands them over.
test_support::PcmAudio throughTempoStage(const test_support::PcmAudio& clip, double rate) {
  internal::AudioTempoStage stage;
  stage.setRate(rate);
  test_support::PcmAudio played;
  played.rate = clip.rate;
  played.channels = clip.channels;
  std::vector<internal::TempoChunk> out;
  const int block = clip.rate / 50;
  for (size_t frame = 0; frame < clip.frames(); frame += block) {
    const int frames = static_cast<int>(std::min<size_t>(block, clip.frames() - frame));
    stage.process(clip.samples.data() + frame * clip.channels, frames, clip.channels, clip.rate,
                  static_cast<int64_t>(frame * 1e9 / clip.rate), out);
    for (const internal::TempoChunk& chunk : out) {
      const auto* samples = reinterpret_cast<const int16_t*>(chunk.bytes.data());
      played.samples.insert(played.samples.end(), samples, samples + chunk.bytes.size() / 2);
    }
  }
  return played;
}

// 200 clicks of the content tests' tone, a numbered one a second from 0.5 s on.
test_support::ToneSpec longClickingTone() {
  test_support::ToneSpec spec;
  spec.channels = 1;
  spec.click_period = 1;
  spec.click_offset = 0.5;
  spec.numbered_clicks = true;
  spec.seconds = 200.5;
  return spec;
}

// The stage splices the tone by its waveform, so that it runs on in phase: as often out of it as
// the content tests allow the stage at each rate they play.
TEST(AudioTempoStageTest, SplicesTheToneAsSeldomOutOfPhaseAsTheContentTestsAllowIt) {
  const test_support::ToneSpec spec = longClickingTone();
  const test_support::PcmAudio clip = test_support::makeTone(spec);
  for (const double rate : {0.75, 1.5}) {
    SCOPED_TRACE("at " + std::to_string(rate));
    const test_support::ToneContinuity continuity =
        test_support::measureToneContinuity(throughTempoStage(clip, rate), spec.frequency,
                                            test_support::pullRateGoals(25, rate).tone_jump_periods,
                                            test_support::kNumberedClickSeconds / rate);
    EXPECT_GT(continuity.seconds, 100) << continuity.describe();
    EXPECT_LE(continuity.perMinute(), test_support::pullRateGoals(25, rate).max_discontinuities_per_minute)
        << continuity.describe();
  }
}

TEST(AudioTempoStageTest, LosesAtOneAndAHalfTheClicksTheContentTestsAllowIt) {
  const test_support::ToneSpec spec = longClickingTone();
  const std::vector<double> heard = test_support::findClicks(throughTempoStage(test_support::makeTone(spec), 1.5));
  const int clicks = 200;
  const double lost = 1 - static_cast<double>(heard.size()) / clicks;
  EXPECT_GT(lost, 0.15) << "the stage drops a third of the sound: clicks go with it";
  EXPECT_LE(lost, test_support::kClicksLostAtOneAndAHalf);
  // Every run of 8 to 18 clicks, as the content tests count them.
  const test_support::ContentGoals goals;
  for (int run = 8; run <= 18; ++run) {
    int worst = 0;
    for (int first = 0; first + run <= clicks; ++first) {
      const double from = (spec.click_offset + first) / 1.5 - 0.1, to = (spec.click_offset + first + run) / 1.5 - 0.1;
      const auto found = std::count_if(heard.begin(), heard.end(), [&](double t) { return t >= from && t < to; });
      worst = std::max(worst, run - static_cast<int>(found));
    }
    EXPECT_LE(worst, std::floor(run * test_support::kClicksLostAtOneAndAHalf + goals.path_lost_clicks_beyond_share))
        << "of " << run << " clicks in a row";
  }
}

// ---- Every picture of a file ------------------------------------------------------------------

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A stretch of the steady clock in which the machine held a thread back.
struct HeldBack {
  double from = 0;
  double to = 0;
};

// What the every-picture check allows a busy machine, each with its reason. The clip's pictures
// are 40 ms apart (25 fps).
struct EveryPictureBounds {
  double picture_interval = 0.04;
  // The probe sleeps in steps this long; a wake-up this much later than asked is a stall. The
  // player leaves a picture out once it runs a whole interval behind (its refresh thread or its
  // decoder held back); a probe held back half as long marks where the machine did that.
  double probe_step = 0.005;
  double stall_lateness = 0.02;
  // A stall is near a left-out picture when it overlaps the span between the pictures shown before
  // and after it (the player's thread that fell behind was held back within it), widened this much
  // either way: a busy machine holds the probe and the player's threads back in the same bursts,
  // not at the same instant.
  double stall_reach = 0.04;
  // A stall excuses one picture for each picture interval it lasted, at least one: the player
  // leaves out one picture for each interval it fell behind. A run with more pictures excused than
  // this is too busy to judge.
  int max_excused_pictures = 4;
};

// A thread of the test's own that sleeps in short steps and notes each wake-up that came much later
// than asked: a stretch in which the machine held threads back, the player's among them, seen from
// outside the player. Started and stopped by one thread.
class WakeUpProbe {
 public:
  explicit WakeUpProbe(const EveryPictureBounds& bounds) : bounds_(bounds) {}
  ~WakeUpProbe() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      const auto step = std::chrono::duration<double>(bounds_.probe_step);
      auto asked = std::chrono::steady_clock::now() + step;
      while (!stopping_.load()) {
        std::this_thread::sleep_until(asked);
        const auto woke = std::chrono::steady_clock::now();
        const double late = std::chrono::duration<double>(woke - asked).count();
        if (late > bounds_.stall_lateness) {
          const double to = std::chrono::duration<double>(woke.time_since_epoch()).count();
          heldBack_.push_back({to - late, to});
        }
        asked = woke + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
      }
    });
  }

  // The stretches noted, in time order.
  std::vector<HeldBack> stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    return heldBack_;
  }

 private:
  const EveryPictureBounds bounds_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<HeldBack> heldBack_;  // the probe thread's until it is joined
};

// Records when each picture came, on the steady clock, beside what the recording listener keeps.
class TimedListener : public RecordingListener {
 public:
  void onVideoFrame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                    const uint8_t* v, int strideV, int64_t ptsMs, int rotation) override {
    {
      std::lock_guard<std::mutex> lock(timesMutex_);
      times_.push_back(steadyNow());
    }
    RecordingListener::onVideoFrame(width, height, y, strideY, u, strideU, v, strideV, ptsMs, rotation);
  }

  std::vector<double> frameTimes() const {
    std::lock_guard<std::mutex> lock(timesMutex_);
    return times_;
  }

 private:
  mutable std::mutex timesMutex_;
  std::vector<double> times_;
};

struct PictureVerdict {
  std::string fault;  // pictures wrong, or left out with no stall near; empty when none
  int excused = 0;    // pictures left out near a stall
  std::string evidence;
};

// Holds the pictures shown (their hashes, and when each came) to every one of `expected`, in
// order, each once. The run went from `from` to `to`; a picture left out is excused only by a stall
// near the span in which it would have come.
PictureVerdict judgePictures(const std::vector<std::string>& expected, const std::vector<std::string>& shown,
                             const std::vector<double>& shownAt, double from, double to,
                             const std::vector<HeldBack>& stalls, const EveryPictureBounds& bounds) {
  PictureVerdict verdict;
  char line[128];
  verdict.evidence = std::to_string(stalls.size()) + " stalls of the probe (s after the start, for s):";
  std::vector<int> left(stalls.size());
  for (size_t s = 0; s < stalls.size(); ++s) {
    const double seconds = stalls[s].to - stalls[s].from;
    left[s] = std::max(1, static_cast<int>(std::ceil(seconds / bounds.picture_interval - 1e-9)));
    snprintf(line, sizeof(line), " %.3f for %.3f", stalls[s].from - from, seconds);
    verdict.evidence += line;
  }
  auto excuse = [&](size_t first, size_t end, double spanFrom, double spanTo) {
    int missing = static_cast<int>(end - first);
    for (size_t s = 0; s < stalls.size() && missing > 0; ++s) {
      if (stalls[s].to < spanFrom - bounds.stall_reach || stalls[s].from > spanTo + bounds.stall_reach) continue;
      const int taken = std::min(left[s], missing);
      left[s] -= taken;
      missing -= taken;
      verdict.excused += taken;
    }
    if (missing > 0) {
      const std::string which = end - first == 1
                                    ? "picture " + std::to_string(first)
                                    : "pictures " + std::to_string(first) + " to " + std::to_string(end - 1);
      snprintf(line, sizeof(line), " left out between %.3f s and %.3f s, %d with no stall near; ", spanFrom - from,
               spanTo - from, missing);
      verdict.fault += which + line;
    }
  };
  size_t next = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    size_t at = next;
    while (at < expected.size() && expected[at] != shown[i]) ++at;
    if (at == expected.size()) {
      verdict.fault += "picture " + std::to_string(i) + " shown is none of ffmpeg's after picture " +
                       std::to_string(next) + ": foreign, repeated or out of order; ";
      return verdict;
    }
    excuse(next, at, i == 0 ? from : shownAt[i - 1], shownAt[i]);
    next = at + 1;
  }
  excuse(next, expected.size(), shown.empty() ? from : shownAt.back(), to);
  return verdict;
}

TEST(PullEveryPictureVerdictTest, PicturesLeftOutPassOnlyNearAStallAndWithinTheCap) {
  // Ten pictures, the k-th shown 40 ms after the one before it; -1 is a picture ffmpeg never made.
  enum Outcome { kPass, kFail, kSkip };
  struct Case {
    const char* name;
    std::vector<int> shown;
    std::vector<HeldBack> stalls;
    Outcome outcome;
    int excused = 0;
  };
  const EveryPictureBounds bounds;
  auto at = [](int k) { return 0.04 * (k + 1); };
  auto near = [&](int k) { return HeldBack{at(k) - 0.01, at(k) + 0.02}; };
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {
      {"every picture", all, {}, kPass},
      {"every picture on a busy machine", all, {near(1), near(3), near(5), near(7), near(9), near(2)}, kPass},
      {"one left out", {0, 1, 2, 3, 4, 6, 7, 8, 9}, {}, kFail},
      {"one left out near a stall", {0, 1, 2, 3, 4, 6, 7, 8, 9}, {near(5)}, kPass, 1},
      {"one left out, the stall elsewhere", {0, 1, 2, 3, 4, 6, 7, 8, 9}, {near(9)}, kFail},
      {"two in a row, one short stall", {0, 1, 2, 3, 4, 7, 8, 9}, {near(5)}, kFail},
      {"two in a row, a stall of two intervals", {0, 1, 2, 3, 4, 7, 8, 9}, {{at(5), at(5) + 0.07}}, kPass, 2},
      {"two apart, one stall near both", {0, 1, 2, 3, 5, 7, 8, 9}, {{at(5) - 0.01, at(5) + 0.02}}, kFail},
      {"the first left out near a stall", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {{0.01, 0.04}}, kPass, 1},
      {"the last left out", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}, kFail},
      {"every other left out, stalls at the cap", {0, 2, 4, 6, 8}, {near(1), near(3), near(5), near(7)}, kFail},
      {"more left out near stalls than the cap", {0, 2, 4, 6, 8},
       {near(1), near(3), near(5), near(7), near(9)}, kSkip, 5},
      {"one shown twice", {0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9}, {}, kFail},
      {"two swapped", {0, 1, 2, 4, 3, 5, 6, 7, 8, 9}, {}, kFail},
      {"a foreign picture", {0, 1, 2, 3, -1, 4, 5, 6, 7, 8, 9}, {}, kFail},
  };
  std::vector<std::string> expected;
  for (int k = 0; k < 10; ++k) expected.push_back("picture" + std::to_string(k));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> shown;
    std::vector<double> shownAt;
    for (const int k : c.shown) {
      shown.push_back(k < 0 ? "foreign" : expected[k]);
      shownAt.push_back(at(std::max(k, 0)));
    }
    const PictureVerdict verdict = judgePictures(expected, shown, shownAt, 0.0, at(10), c.stalls, bounds);
    EXPECT_EQ(verdict.fault.empty(), c.outcome != kFail) << verdict.fault;
    if (c.outcome != kFail) {
      EXPECT_EQ(verdict.excused, c.excused);
      EXPECT_EQ(verdict.excused > bounds.max_excused_pictures, c.outcome == kSkip);
    }
  }
}

// ---- Playback of files ----------------------------------------------------------------------------

class PullPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.valid()); }

  std::string clip(const std::string& name, const ClipOptions& options = ClipOptions()) {
    const std::string path = dir_.file(name);
    const std::string error = pull_test::makeClip(path, options);
    EXPECT_EQ(error, "");
    return path;
  }

  void start(const std::string& url, PullConfig config = PullConfig()) {
    player_.setListener(&listener_);
    ASSERT_EQ(player_.initialize(config), ERR_OK);
    ASSERT_EQ(player_.startPull(url, nullptr), ERR_OK);
  }

  // Starts a playback for the every-picture check: the probe watches the machine from just before
  // the start until judgeShownPictures().
  void startWatched(const std::string& url) {
    probe_.start();
    watchedFrom_ = steadyNow();
    start(url);
  }

  // Once the playback finished: the pictures shown so far held to every one of `expected`.
  PictureVerdict judgeShownPictures(const std::vector<std::string>& expected) {
    const double ended = steadyNow();
    const std::vector<HeldBack> stalls = probe_.stop();
    const std::vector<std::string> shown = listener_.frameHashes();
    const std::vector<double> shownAt = listener_.frameTimes();
    if (shownAt.size() != shown.size()) {
      PictureVerdict verdict;
      verdict.fault = std::to_string(shown.size()) + " pictures hashed, " + std::to_string(shownAt.size()) + " timed";
      return verdict;
    }
    return judgePictures(expected, shown, shownAt, watchedFrom_, ended, stalls, bounds_);
  }

  // A fault fails the test; a run with more pictures left out near stalls than the cap is skipped
  // with the probe's stalls printed. Last in a test: a skip or a failure here ends only this call.
  void holdEveryPicture(const PictureVerdict& verdict, size_t expected) {
    ASSERT_EQ(verdict.fault, "") << listener_.frameHashes().size() << " of " << expected << " pictures shown; "
                                 << verdict.evidence;
    if (verdict.excused > bounds_.max_excused_pictures) {
      GTEST_SKIP() << "too busy to judge: " << verdict.excused << " pictures left out near stalls (cap "
                   << bounds_.max_excused_pictures << "); " << verdict.evidence;
    }
    if (verdict.excused > 0) {
      printf("%d pictures left out near stalls, excused; %s\n", verdict.excused, verdict.evidence.c_str());
    }
  }

  test_support::TempDir dir_{"tovrela-pull"};
  TimedListener listener_;
  const EveryPictureBounds bounds_;
  WakeUpProbe probe_{bounds_};
  double watchedFrom_ = 0;
  internal::PullPlayerImpl player_;
};

// Every picture of the clip comes, as ffmpeg decodes it, in order and once. Without a sound
// server the player paces the pictures by its own clock and leaves one out only where it fell a
// picture interval behind: on a busy machine, near a stall its probe saw.
TEST_F(PullPlaybackTest, LocalFilePlaysEveryFrameAsFfmpegDecodesIt) {
  const std::string path = clip("clip.mp4", ClipOptions{.seconds = 2});
  const std::vector<std::string> expected = pull_test::frameMd5s(path);
  ASSERT_EQ(expected.size(), 50u);
  ASSERT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), expected.size()) << "a picture twice";
  // A sound server would make the audio clock the master, against which the decoder drops
  // pictures of its own rules; none is reachable at this address.
  test_support::ScopedEnv noServer("PULSE_SERVER", "unix:" + dir_.file("no-server"));
  startWatched("file://" + path);
  ASSERT_TRUE(listener_.waitForState(PullState::PLAYING, kLong));
  RecordingListener::Event first;
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong, {}, &first));
  EXPECT_EQ(first.numbers, (std::vector<int64_t>{160, 120}));
  ASSERT_TRUE(listener_.waitFor("size", kLong));
  ASSERT_TRUE(listener_.waitFor("firstAudio", kLong));
  EXPECT_EQ(listener_.events("firstAudio")[0].numbers, (std::vector<int64_t>{44100, 2}));
  // The statistics carry the media time buffered ahead (known once reading began).
  EXPECT_GE(player_.getStats().spareInt64, 0);
  RecordingListener::Event finished;
  ASSERT_TRUE(listener_.waitFor("finished", kLong, {}, &finished));
  const PictureVerdict verdict = judgeShownPictures(expected);
  EXPECT_EQ(finished.numbers[1], player_.durationMs());
  EXPECT_EQ(player_.state(), PullState::STOPPED);

  // The listener hears nothing after stop.
  player_.stopPull();
  const size_t count = listener_.eventCount();
  player_.setPaused(true);
  EXPECT_EQ(listener_.eventCount(), count);

  holdEveryPicture(verdict, expected.size());
}

TEST_F(PullPlaybackTest, AccurateSeekLandsAtTargetAndPauseHoldsPosition) {
  const std::string path = clip("seek.mp4", ClipOptions{.seconds = 8});
  start(path);
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong));
  player_.seekTo(5000, true);
  RecordingListener::Event seek;
  ASSERT_TRUE(listener_.waitFor("seek", kLong, {}, &seek));
  EXPECT_EQ(seek.numbers[1], 0);
  EXPECT_GE(seek.numbers[0], 5000);
  EXPECT_LT(seek.numbers[0], 5200);

  const size_t before = listener_.eventCount();
  player_.setPaused(true);
  ASSERT_TRUE(listener_.waitForState(PullState::PAUSED, kLong, before));
  EXPECT_TRUE(player_.isPaused());
  const int64_t held = player_.positionMs();
  // Frames stop arriving while paused: the count settles and the position stays.
  const size_t frames = listener_.frameHashes().size();
  player_.seekTo(player_.positionMs(), false);  // a step picture at most
  ASSERT_TRUE(listener_.waitFor("seek", kLong, {}, nullptr, before));
  EXPECT_LE(listener_.frameHashes().size(), frames + 2);
  EXPECT_NEAR(static_cast<double>(player_.positionMs()), static_cast<double>(held), 1500.0);
  const size_t resumed = listener_.eventCount();
  player_.setPaused(false);
  ASSERT_TRUE(listener_.waitForState(PullState::PLAYING, kLong, resumed));
  ASSERT_TRUE(listener_.waitFor("finished", kLong));
}

// A rebuild re-opens the source and goes on after the last picture shown: the pictures between
// the key frame it lands on and that one are not shown a second time.
TEST_F(PullPlaybackTest, RebuildGoesOnAfterTheLastPictureShown) {
  const std::string path = clip("rebuild.mp4", ClipOptions{.seconds = 12});
  test_support::LogCapture log;
  start(path);
  // Past the first key frame, the next one a second later; the reading is still seconds ahead of
  // the pictures, short of the end.
  ASSERT_TRUE(listener_.waitForFrames(37, kLong));
  const size_t mark = listener_.eventCount();
  player_.debugTriggerRebuild();
  ASSERT_TRUE(listener_.waitFor("seek", kLong, {}, nullptr, mark));
  EXPECT_TRUE(log.contains("[DEBUG] rebuilding, resuming at "));
  ASSERT_TRUE(listener_.waitFor("finished", kLong, {}, nullptr, mark));
  const std::vector<int64_t> pts = listener_.framePts();
  for (size_t i = 1; i < pts.size(); ++i) ASSERT_GT(pts[i], pts[i - 1]) << "picture " << i;
}

// A switch hands over on the new source's thread: it stops the old source there and takes the
// player lock. A stop of the player that comes meanwhile joins that thread; it must not hold the
// lock while it does. Raced round after round; a deadlock ends the program through the watchdog.
TEST_F(PullPlaybackTest, AStopRacedWithTheHandOverOfASwitchNeverDeadlocks) {
  const std::string a = clip("a.mp4", ClipOptions{.seconds = 20});
  const std::string b = clip("b.mp4", ClipOptions{.seconds = 4, .width = 320, .height = 240});
  player_.setListener(&listener_);
  ASSERT_EQ(player_.initialize(PullConfig()), ERR_OK);

  struct Watchdog {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread thread{[this] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done.wait_for(lock, 600s, [this] { return finished; })) {
        fprintf(stderr, "stopPull deadlocked against the hand-over of a switch\n");
        std::_Exit(1);
      }
    }};
    ~Watchdog() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
      }
      done.notify_all();
      thread.join();
    }
  } watchdog;

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    test_support::LogCapture log;
    const size_t from = listener_.eventCount();
    ASSERT_EQ(player_.startPull(a, nullptr), ERR_OK);
    ASSERT_TRUE(listener_.waitFor("firstVideo", kLong, {}, nullptr, from));
    log.clear();
    ASSERT_EQ(player_.switchUrl(b, 0), ERR_OK);
    // The first decoder of the old source to end: the hand-over is stopping it.
    ASSERT_TRUE(log.waitFor("DecodeLoop exited", kLong));
    player_.stopPull();
  }
}

TEST_F(PullPlaybackTest, SeekBeyondTheEndClampsAndNonPlayingSeekIsRefused) {
  RecordingListener idleListener;
  internal::PullPlayerImpl idle;
  idle.setListener(&idleListener);
  ASSERT_EQ(idle.initialize(PullConfig()), ERR_OK);
  idle.seekTo(1000, true);
  RecordingListener::Event refused;
  ASSERT_TRUE(idleListener.waitFor("seek", kLong, {}, &refused));
  EXPECT_EQ(refused.numbers, (std::vector<int64_t>{-1, 9003}));
  EXPECT_EQ(refused.text, "not playing");

  const std::string path = clip("clamp.mp4", ClipOptions{.seconds = 3});
  start(path);
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong));
  player_.seekTo(3000 + 5000, true);
  RecordingListener::Event seek;
  ASSERT_TRUE(listener_.waitFor("seek", kLong, {}, &seek));
  EXPECT_EQ(seek.numbers[1], 0);
  EXPECT_GE(seek.numbers[0], 2700);
}

TEST_F(PullPlaybackTest, LoopWrapsAndCountsRounds) {
  const std::string path = clip("loop.mp4", ClipOptions{.seconds = 1});
  player_.setLoopEnabled(true);
  start(path);
  RecordingListener::Event round;
  ASSERT_TRUE(listener_.waitFor("loop", kLong, [](const auto& e) { return e.numbers[0] == 2; }, &round));
  EXPECT_EQ(listener_.events("loop")[0].numbers[0], 1);
  EXPECT_TRUE(listener_.events("finished").empty());
  EXPECT_TRUE(player_.isLoopEnabled());
}

TEST_F(PullPlaybackTest, RateTwoDeliversAudioTwiceAsFast) {
  const std::string path = clip("rate.mp4", ClipOptions{.seconds = 6, .video = false});
  player_.setListener(&listener_);
  ASSERT_EQ(player_.initialize(PullConfig()), ERR_OK);
  player_.setPlaybackRate(2.0);
  ASSERT_EQ(player_.startPull(path, nullptr), ERR_OK);
  ASSERT_TRUE(listener_.waitFor("firstAudio", kLong));
  ASSERT_TRUE(listener_.waitFor("finished", kLong));
  // Six seconds of media arrive as about three seconds of samples, timestamps spanning six.
  EXPECT_NEAR(static_cast<double>(listener_.audioSamples()), 3 * 44100.0, 44100 * 0.3);
  const std::vector<int64_t> pts = listener_.audioPts();
  ASSERT_FALSE(pts.empty());
  EXPECT_GE(pts.back() - pts.front(), 5000);
}

// Two seconds per entry of `channelCounts` of a 440 Hz tone, the same in every channel, as 24-bit
// SMPTE 302M PCM in MPEG-TS, one part after the other with continuous timestamps.
std::string makePcmTs(const std::string& path, const std::vector<int>& channelCounts) {
  std::string joined;
  for (size_t i = 0; i < channelCounts.size(); ++i) {
    const int channels = channelCounts[i];
    std::string pan = "pan=" + std::to_string(channels) + "c";
    for (int c = 0; c < channels; ++c) pan += "|c" + std::to_string(c) + "=c0";
    const std::string part = path + "." + std::to_string(i);
    const test_support::ToolResult made = test_support::runTool(
        {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=2", "-af", pan, "-c:a", "s302m", "-sample_fmt", "s32",
         "-strict", "-2", "-output_ts_offset", std::to_string(2 * i), "-f", "mpegts", part},
        {}, std::chrono::minutes(1));
    if (!made.ok()) return "ffmpeg failed: " + made.output;
    joined += readFile(part);
  }
  std::ofstream(path, std::ios::binary) << joined;
  return "";
}

// Rate of rising zero crossings of a tone, in Hz, leaving out a tenth at each end.
double risingCrossingsPerSecond(const std::vector<int16_t>& mono, int sampleRate) {
  const size_t begin = mono.size() / 10;
  const size_t end = mono.size() - begin;
  int crossings = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    if (mono[i - 1] < 0 && mono[i] >= 0) ++crossings;
  }
  return end > begin + 1 ? crossings * static_cast<double>(sampleRate) / (end - begin - 1) : 0.0;
}

// PCM whose channel count changes midway, either way: every chunk carries the tone, the same in
// each of its channels, for as long as the source had it.
TEST_F(PullPlaybackTest, PcmChangingItsChannelCountMidwayKeepsItsTone) {
  const std::vector<int> cases[] = {{6, 2}, {2, 6}};
  for (const std::vector<int>& counts : cases) {
    SCOPED_TRACE(std::to_string(counts[0]) + " then " + std::to_string(counts[1]) + " channels");
    const std::string path = dir_.file("pcm" + std::to_string(counts[0]) + std::to_string(counts[1]) + ".ts");
    ASSERT_EQ(makePcmTs(path, counts), "");
    RecordingListener listener;
    listener.keepAudio = true;
    internal::PullPlayerImpl player;
    player.setListener(&listener);
    ASSERT_EQ(player.initialize(PullConfig()), ERR_OK);
    ASSERT_EQ(player.startPull(path, nullptr), ERR_OK);
    ASSERT_TRUE(listener.waitFor("finished", kLong));
    player.stopPull();

    std::map<int, std::vector<int16_t>> firstChannel;  // by channel count
    std::map<int, int64_t> unequalFrames;
    int rate = 0;
    for (const RecordingListener::AudioChunk& chunk : listener.audioChunks()) {
      rate = chunk.sampleRate;
      std::vector<int16_t>& mono = firstChannel[chunk.channels];
      for (size_t i = 0; i + chunk.channels <= chunk.samples.size(); i += chunk.channels) {
        for (int c = 1; c < chunk.channels; ++c) {
          if (chunk.samples[i + c] != chunk.samples[i]) {
            ++unequalFrames[chunk.channels];
            break;
          }
        }
        mono.push_back(chunk.samples[i]);
      }
    }
    ASSERT_EQ(rate, 48000);
    for (const int channels : counts) {
      SCOPED_TRACE(std::to_string(channels) + " channels");
      const std::vector<int16_t>& mono = firstChannel[channels];
      EXPECT_NEAR(mono.size() / 48000.0, 2.0, 0.3);
      EXPECT_EQ(unequalFrames[channels], 0);
      EXPECT_NEAR(risingCrossingsPerSecond(mono, 48000), 440.0, 4.4);
    }
  }
}

// Pictures whose size and layout change midway (H.264 in TS: 4:2:0, then 4:2:2 at twice the size,
// then 4:4:4 at another size): every one reaches the application at its own size, its luma as
// ffmpeg decodes it, in order and once. The clip has no sound, so the player paces the pictures by
// its own clock and leaves one out only where it fell a picture interval behind: on a busy machine,
// near a stall its probe saw.
TEST_F(PullPlaybackTest, PicturesChangingSizeAndLayoutMidwayKeepTheirContent) {
  struct Part {
    int width;
    int height;
    const char* layout;
  };
  const Part parts[] = {{160, 120, "yuv420p"}, {320, 240, "yuv422p"}, {176, 144, "yuv444p"}};
  const std::string path = dir_.file("sizes.ts");
  std::string joined;
  std::vector<std::string> expected;
  std::vector<std::pair<int, int>> expectedSizes;
  for (size_t i = 0; i < std::size(parts); ++i) {
    const Part& part = parts[i];
    const std::string file = path + "." + std::to_string(i);
    ASSERT_EQ(pull_test::makeClip(file, ClipOptions{.seconds = 1,
                                                    .width = part.width,
                                                    .height = part.height,
                                                    .audio = false,
                                                    .container = "ts",
                                                    .extra = {"-pix_fmt", part.layout, "-output_ts_offset",
                                                              std::to_string(i), "-f", "mpegts"}}),
              "");
    const std::vector<std::string> lumas = pull_test::lumaMd5s(file);
    ASSERT_EQ(lumas.size(), 25u);
    expected.insert(expected.end(), lumas.begin(), lumas.end());
    expectedSizes.insert(expectedSizes.end(), lumas.size(), {part.width, part.height});
    joined += readFile(file);
  }
  std::ofstream(path, std::ios::binary) << joined;
  std::map<std::string, size_t> expectedIndex;
  for (size_t k = 0; k < expected.size(); ++k) expectedIndex[expected[k]] = k;
  ASSERT_EQ(expectedIndex.size(), expected.size()) << "a picture twice";

  listener_.hashLumaOnly = true;
  startWatched(path);
  ASSERT_TRUE(listener_.waitFor("finished", kLong));
  const PictureVerdict verdict = judgeShownPictures(expected);
  const std::vector<std::string> got = listener_.frameHashes();
  const std::vector<std::pair<int, int>> sizes = listener_.frameSizes();
  ASSERT_EQ(sizes.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const auto found = expectedIndex.find(got[i]);
    if (found != expectedIndex.end()) {
      EXPECT_EQ(sizes[i], expectedSizes[found->second]) << "picture " << i;
    }
  }
  for (const Part& part : parts) {
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::make_pair(part.width, part.height)), sizes.end())
        << part.layout;
  }
  holdEveryPicture(verdict, expected.size());
}

TEST_F(PullPlaybackTest, HttpFileAndMissingResource) {
  test_support::HttpTestServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string path = clip("web.mp4", ClipOptions{.seconds = 2, .extra = {"-movflags", "+faststart"}});
  server.serveFile("/media/web.mp4", readFile(path), "video/mp4");
  start(server.url("/media/web.mp4"));
  ASSERT_TRUE(listener_.waitForState(PullState::PLAYING, kLong));
  ASSERT_TRUE(listener_.waitFor("firstVideo", kLong));
  ASSERT_TRUE(listener_.waitFor("finished", kLong));

  RecordingListener missingListener;
  internal::PullPlayerImpl missing;
  missing.setListener(&missingListener);
  ASSERT_EQ(missing.initialize(PullConfig()), ERR_OK);
  ASSERT_EQ(missing.startPull(server.url("/media/none.mp4"), nullptr), ERR_OK);
  RecordingListener::Event error;
  ASSERT_TRUE(missingListener.waitFor("error", kLong, [](const auto& e) { return e.numbers[0] == 9007; }, &error));
  EXPECT_NE(error.text.find("playback failed, resource missing or not permitted: "), std::string::npos);
  ASSERT_TRUE(missingListener.waitForState(PullState::FAILED, kLong));
  EXPECT_TRUE(missingListener.events("reconnect").empty());
}

TEST_F(PullPlaybackTest, PlaylistsCannotReachLocalFilesOrOtherProtocols) {
  test_support::HttpTestServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string secret = clip("secret.ts", ClipOptions{.seconds = 1, .container = "ts"});
  server.serveFile("/evil.m3u8",
                   "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile://" + secret + "\n#EXT-X-ENDLIST\n",
                   "application/vnd.apple.mpegurl");
  PullConfig noRetry;
  noRetry.reconnectAttempts = 0;
  start(server.url("/evil.m3u8"), noRetry);
  ASSERT_TRUE(listener_.waitFor("state", kLong, [](const auto& e) {
    return e.numbers[0] == static_cast<int64_t>(PullState::STOPPED) ||
           e.numbers[0] == static_cast<int64_t>(PullState::FAILED);
  }));
  EXPECT_TRUE(listener_.events("firstVideo").empty());

  // A local concat: address reaches no file either.
  RecordingListener concatListener;
  internal::PullPlayerImpl concat;
  concat.setListener(&concatListener);
  PullConfig config;
  config.reconnectAttempts = 0;
  ASSERT_EQ(concat.initialize(config), ERR_OK);
  ASSERT_EQ(concat.startPull("concat:" + secret + "|" + secret + "#x.ts", nullptr), ERR_OK);
  ASSERT_TRUE(concatListener.waitFor("state", kLong, [](const auto& e) {
    return e.numbers[0] == static_cast<int64_t>(PullState::STOPPED) ||
           e.numbers[0] == static_cast<int64_t>(PullState::FAILED);
  }));
  EXPECT_TRUE(concatListener.events("firstVideo").empty());
}

}  // namespace
}  // namespace halvo
