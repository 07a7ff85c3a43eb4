#include "streaming/rtmp/rtmp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "rtmp_test_media.h"
#include "streaming/pull/rtmp_puller.h"
#include "streaming/rtmp/rtmp_config_records.h"
#include "streaming/video/frame_crypto.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/throttling_relay.h"

namespace halvo::internal {
namespace {

using namespace std::chrono_literals;
using rtmp_test::TestMedia;

// States and errors a client reported, waited on by the test.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<RtmpConnectionState, std::string>> states;
  std::vector<std::pair<int, std::string>> errors;
  std::vector<std::pair<int, bool>> congestion;
  int keyframeRequests = 0;

  void attach(FFmpegRtmpClient& client) {
    client.setStateCallback([this](RtmpConnectionState s, const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex);
      states.emplace_back(s, m);
      changed.notify_all();
    });
    client.setErrorCallback([this](int c, const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.emplace_back(c, m);
      changed.notify_all();
    });
    client.setCongestionCallback([this](int ms, bool latency) {
      std::lock_guard<std::mutex> lock(mutex);
      congestion.emplace_back(ms, latency);
      changed.notify_all();
    });
    client.setKeyframeRequestCallback([this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++keyframeRequests;
      changed.notify_all();
    });
  }
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

TestMedia& h264Media() {
  static test_support::TempDir dir("tovrela-rtmp-media");
  static TestMedia media;
  static std::string error;
  static const bool made = rtmp_test::makeTestMedia(dir.path(), false, false, 320, 240, 25, 2.0, &media, &error);
  EXPECT_TRUE(made) << error;
  return media;
}

// Sends the clip interleaved by time.
void sendClip(FFmpegRtmpClient& client, const TestMedia& media) {
  size_t v = 0, a = 0;
  while (v < media.video.size() || a < media.audio.size()) {
    const bool takeVideo = a >= media.audio.size() ||
                           (v < media.video.size() && media.video[v].dtsMs <= media.audio[a].ptsMs);
    if (takeVideo) {
      const auto& p = media.video[v++];
      ASSERT_EQ(0, client.sendVideo(p.data.data(), p.data.size(), p.ptsMs, p.dtsMs, p.key));
    } else {
      const auto& p = media.audio[a++];
      ASSERT_EQ(0, client.sendAudio(p.data.data(), p.data.size(), p.ptsMs));
    }
  }
}

nlohmann::json probe(const std::string& path) {
  const test_support::ToolResult result = test_support::runTool(
      {"ffprobe", "-v", "quiet", "-show_streams", "-show_packets", "-of", "json", path}, {}, 60s);
  EXPECT_TRUE(result.ok()) << result.output;
  nlohmann::json info = nlohmann::json::parse(result.output, nullptr, false);
  EXPECT_TRUE(info.is_object()) << result.output.substr(0, 2000);
  return info;
}

TEST(RtmpClientTest, H264AndAacReachTheServerAsOneRecordingWithRisingTimestamps) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  const TestMedia& media = h264Media();
  ASSERT_FALSE(media.video.empty());

  Events events;  // outlives the client, whose destructor still reports
  test_support::LogCapture log;

  FFmpegRtmpClient client;
  events.attach(client);
  client.setVideoFps(25);
  client.setAudioParams(media.audioConfig, media.sampleRate, media.channels);
  ASSERT_TRUE(client.connect(nginx.url("avc") + "?token=secret", ""));
  EXPECT_TRUE(client.isConnected());
  EXPECT_GE(client.getRttMs(), 0);
  client.setExpectVideo(true);
  client.setVideoParams(RtmpVideoCodec::H264, {}, media.sps, media.pps, media.width, media.height);
  EXPECT_TRUE(client.headerWritten());
  sendClip(client, media);
  client.disconnect();
  ASSERT_TRUE(nginx.waitForDisconnects(1, 30s)) << nginx.logTail();

  {
    std::lock_guard<std::mutex> lock(events.mutex);
    ASSERT_GE(events.states.size(), 3u);
    EXPECT_EQ(RtmpConnectionState::Connecting, events.states[0].first);
    EXPECT_EQ(RtmpConnectionState::Connected, events.states[1].first);
    EXPECT_EQ(RtmpConnectionState::Disconnected, events.states.back().first);
    EXPECT_TRUE(events.errors.empty());
  }
  const nlohmann::json info = probe(nginx.recordingPath("avc"));
  ASSERT_TRUE(info.is_object());
  std::map<std::string, nlohmann::json> streams;
  for (const auto& s : info["streams"]) streams[s["codec_type"]] = s;
  ASSERT_EQ(2u, streams.size());
  EXPECT_EQ("h264", streams["video"]["codec_name"]);
  EXPECT_EQ(320, streams["video"]["width"]);
  EXPECT_EQ(240, streams["video"]["height"]);
  EXPECT_EQ("aac", streams["audio"]["codec_name"]);
  std::map<std::string, int64_t> last{{"video", -1}, {"audio", -1}};
  std::map<std::string, int> count;
  for (const auto& p : info["packets"]) {
    const std::string type = p["codec_type"];
    const int64_t dts = p.value("dts", int64_t{-1});
    EXPECT_GT(dts, last[type]) << type;
    last[type] = dts;
    ++count[type];
  }
  EXPECT_EQ(static_cast<int>(media.video.size()), count["video"]);
  EXPECT_EQ(static_cast<int>(media.audio.size()), count["audio"]);
  // The trailer: the stream ends with the end of its video sequence.
  EXPECT_TRUE(log.contains(": FLV trailer written"));
  std::vector<uint8_t> lastVideo;
  for (const auto& tag : rtmp_test::readFlvTags(nginx.recordingPath("avc"))) {
    if (tag.type == 9) lastVideo = tag.body;
  }
  ASSERT_EQ(5u, lastVideo.size());
  EXPECT_EQ(0x17, lastVideo[0]);
  EXPECT_EQ(2, lastVideo[1]);
}

// The header waits 5 s for video after connect, 15 s when video is expected; then audio goes alone.
TEST(RtmpClientTest, AudioOnlyHeaderFollowsTheWaitRulesOfTheInjectedClock) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  const TestMedia& media = h264Media();
  for (const bool expectVideo : {false, true}) {
    SCOPED_TRACE(expectVideo);
    std::atomic<int64_t> now{1000000};
    FFmpegRtmpClient client([&now] { return now.load(); });
    client.setAudioParams(media.audioConfig, media.sampleRate, media.channels);
    ASSERT_TRUE(client.connect(nginx.url(expectVideo ? "wait15" : "wait5"), ""));
    client.setExpectVideo(expectVideo);
    const int64_t limit = expectVideo ? 15000 : 5000;
    const auto& frame = media.audio[0].data;
    now = 1000000 + 4999;
    ASSERT_EQ(0, client.sendAudio(frame.data(), frame.size(), 0));
    EXPECT_FALSE(client.headerWritten());
    now = 1000000 + limit - 1;
    ASSERT_EQ(0, client.sendAudio(frame.data(), frame.size(), 23));
    EXPECT_FALSE(client.headerWritten());
    now = 1000000 + limit + 1;
    ASSERT_EQ(0, client.sendAudio(frame.data(), frame.size(), 46));
    EXPECT_TRUE(client.headerWritten());
    client.disconnect();
  }
}

TEST(RtmpClientTest, RefusesBadFramesAndFramesBeforeTheConnection) {
  FFmpegRtmpClient client;
  std::vector<uint8_t> big(65537, 1);
  EXPECT_EQ(-22, client.sendAudio(big.data(), 0, 0));
  EXPECT_EQ(-22, client.sendAudio(big.data(), 65537, 0));
  EXPECT_EQ(-1, client.sendAudio(big.data(), 65536, 0));
  EXPECT_EQ(-22, client.sendVideo(big.data(), 10, -1, 0, true));
  EXPECT_EQ(-1, client.sendVideo(big.data(), 10, 0, 0, true));
  EXPECT_FALSE(client.setXorKey("abc"));
  EXPECT_TRUE(client.setXorKey(""));
  EXPECT_EQ(-1, client.getRttMs());
}

// The failure text tells the publisher whether to retry.
TEST(RtmpClientTest, ConnectFailuresCarryTextsThatNameTheirCause) {
  test_support::HttpTestServer http;
  TOVRELA_START_OR_SKIP(http.start());
  http.handle("/publish", [](const test_support::HttpRequest&) {
    test_support::HttpResponse response;
    response.status = 403;
    return response;
  });
  test_support::NginxRtmpServer nginx;
  test_support::NginxRtmpServer::Options options;
  options.onPublishUrl = http.url("/publish");
  TOVRELA_START_OR_SKIP(nginx.start(options));
  // Held without a listener for the whole test: refused, and taken by no other program meanwhile.
  const test_support::HeldPort closed;
  ASSERT_NE(closed.port(), 0);

  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/x", "Connection refused"},
      {"rtmp://tovrela-nowhere.invalid/live/x", "UnknownHost"},
      {nginx.url("refused"), "forbidden"},
      {"http://127.0.0.1/live/x", "Unsupported protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Events events;  // outlives the client, whose destructor still reports
    FFmpegRtmpClient client;
    events.attach(client);
    EXPECT_FALSE(client.connect(c.url, ""));
    std::lock_guard<std::mutex> lock(events.mutex);
    ASSERT_EQ(2u, events.states.size());
    EXPECT_EQ(RtmpConnectionState::Failed, events.states[1].first);
    EXPECT_NE(std::string::npos, events.states[1].second.find(c.expected)) << events.states[1].second;
    EXPECT_FALSE(client.connect(c.url, "")) << "a failed client connects again only after disconnect";
  }
}

// FFmpeg has one log callback for the whole process. A client made before a puller still reads
// what the server said during its handshake. Runs in a fresh process, where the order in which
// the two first appear is this one.
TEST(RtmpClientTest, AClientMadeBeforeAPullerStillReadsTheServersRefusal) {
  test_support::HttpTestServer http;
  TOVRELA_START_OR_SKIP(http.start());
  http.handle("/publish", [](const test_support::HttpRequest&) {
    test_support::HttpResponse response;
    response.status = 403;
    return response;
  });
  // Ended inside the statement: exit ends the process without unwinding, and the server's folder
  // would stay.
  auto nginx = std::make_unique<test_support::NginxRtmpServer>();
  test_support::NginxRtmpServer::Options options;
  options.onPublishUrl = http.url("/publish");
  TOVRELA_START_OR_SKIP(nginx->start(options));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure;
        {
          FFmpegRtmpClient client;
          client.setStateCallback([&failure](RtmpConnectionState state, const std::string& message) {
            if (state == RtmpConnectionState::Failed) failure = message;
          });
          RtmpPuller puller;
          client.connect(nginx->url("refused"), "");
        }
        nginx.reset();
        std::exit(failure.find("forbidden") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RtmpClientTest, AbortEndsAHandshakeThatTheServerNeverAnswers) {
  // A listening socket that accepts (the kernel completes the TCP handshake) but never speaks.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(fd, 4));
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/live/x";

  Events events;  // outlives the client, whose destructor still reports

  FFmpegRtmpClient client;
  events.attach(client);
  std::atomic<bool> returned{false};
  std::thread connector([&] {
    client.connect(url, "");
    returned = true;
  });
  ASSERT_TRUE(events.waitFor([&] { return !events.states.empty(); }));
  client.abort();
  connector.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(RtmpConnectionState::Failed, client.state());
  close(fd);
}

// Payloads go out scrambled (audio whole, video per NAL unit from byte 33) and the recording
// holds exactly what the routines of the player side undo.
TEST(RtmpClientTest, XorKeyScramblesEveryPayloadInTheSharedLayouts) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  const TestMedia& media = h264Media();
  const std::string keyText = "0a1B2c3D4e";
  uint8_t key[32];
  const int keyLength = parseXorKeyHex(keyText, key, sizeof key);
  ASSERT_EQ(5, keyLength);

  FFmpegRtmpClient client;
  ASSERT_TRUE(client.setXorKey(keyText));
  client.setAudioParams(media.audioConfig, media.sampleRate, media.channels);
  ASSERT_TRUE(client.connect(nginx.url("xor"), ""));
  client.setVideoParams(RtmpVideoCodec::H264, {}, media.sps, media.pps, media.width, media.height);
  sendClip(client, media);
  client.disconnect();
  ASSERT_TRUE(nginx.waitForDisconnects(1, 30s));

  std::vector<std::vector<uint8_t>> video, audio;
  for (const auto& tag : rtmp_test::readFlvTags(nginx.recordingPath("xor"))) {
    if (tag.type == 9 && tag.body.size() > 5 && tag.body[1] == 1) video.emplace_back(tag.body.begin() + 5, tag.body.end());
    if (tag.type == 8 && tag.body.size() > 2 && tag.body[1] == 1) audio.emplace_back(tag.body.begin() + 2, tag.body.end());
  }
  ASSERT_EQ(media.video.size(), video.size());
  ASSERT_EQ(media.audio.size(), audio.size());
  size_t scrambled = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    if (video[i] != media.video[i].data) ++scrambled;
    decryptRtmpVideoPayload(true, video[i].data(), static_cast<int32_t>(video[i].size()), key, keyLength);
    EXPECT_EQ(media.video[i].data, video[i]) << "video " << i;
  }
  EXPECT_GT(scrambled, video.size() / 2);
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_NE(media.audio[i].data, audio[i]);
    xorPayload(audio[i].data(), static_cast<int32_t>(audio[i].size()), key, keyLength);
    EXPECT_EQ(media.audio[i].data, audio[i]) << "audio " << i;
  }
}

// HEVC goes out as FLV video codec id 12 with an hvcC sequence header, Opus as an enhanced audio
// track; what the server recorded decodes frame for frame.
TEST(RtmpClientTest, HevcAndOpusRecordingsDecodeEveryFrame) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  test_support::TempDir dir("tovrela-rtmp-hevc");
  TestMedia media;
  std::string error;
  ASSERT_TRUE(rtmp_test::makeTestMedia(dir.path(), true, true, 320, 240, 25, 2.0, &media, &error)) << error;

  FFmpegRtmpClient client;
  client.setAudioParams(RtmpAudioCodec::Opus, media.audioConfig, 48000, media.channels);
  ASSERT_TRUE(client.connect(nginx.url("hevc"), ""));
  client.setVideoParams(RtmpVideoCodec::HEVC, media.vps, media.sps, media.pps, media.width, media.height);
  sendClip(client, media);
  client.disconnect();
  ASSERT_TRUE(nginx.waitForDisconnects(1, 30s));

  std::vector<uint8_t> hvcC, opusHead;
  std::vector<std::vector<uint8_t>> video, audio;
  for (const auto& tag : rtmp_test::readFlvTags(nginx.recordingPath("hevc"))) {
    if (tag.type == 9 && tag.body.size() > 5) {
      ASSERT_EQ(12, tag.body[0] & 0x0F);
      (tag.body[1] == 0 ? hvcC : video.emplace_back()).assign(tag.body.begin() + 5, tag.body.end());
    }
    if (tag.type == 8 && tag.body.size() > 5) {
      ASSERT_EQ(9, tag.body[0] >> 4);
      ASSERT_EQ("Opus", std::string(tag.body.begin() + 1, tag.body.begin() + 5));
      ((tag.body[0] & 0x0F) == 0 ? opusHead : audio.emplace_back()).assign(tag.body.begin() + 5, tag.body.end());
    }
  }
  EXPECT_EQ(buildHvcC(media.vps, media.sps, media.pps), hvcC);
  EXPECT_EQ(media.audioConfig, opusHead);
  int width = 0, height = 0;
  EXPECT_EQ(static_cast<int>(media.video.size()), rtmp_test::decodeAll(true, false, hvcC, video, &width, &height));
  EXPECT_EQ(320, width);
  EXPECT_EQ(240, height);
  EXPECT_EQ(static_cast<int>(media.audio.size()), rtmp_test::decodeAll(false, true, opusHead, audio, nullptr, nullptr));
}

// Through a slow link the queue ages past 700 ms: queued non-key video goes, a key frame is asked
// for and the congestion is reported with the age.
TEST(RtmpClientTest, AStaleSendQueueDropsVideoAndAsksForAKeyFrame) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  test_support::ThrottlingRelay relay;
  TOVRELA_START_OR_SKIP(relay.start(nginx.port()));
  const TestMedia& media = h264Media();

  Events events;  // outlives the client, whose destructor still reports

  FFmpegRtmpClient client;
  events.attach(client);
  client.setAudioParams(media.audioConfig, media.sampleRate, media.channels);
  ASSERT_TRUE(client.connect("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/slow", ""));
  client.setVideoParams(RtmpVideoCodec::H264, {}, media.sps, media.pps, media.width, media.height);
  relay.setRate(20000);
  // Large non-key pictures at 25 fps are far more than the link carries.
  std::vector<uint8_t> picture(60000, 0x41);
  picture[0] = 0; picture[1] = 0; picture[2] = 0xEA; picture[3] = 0x5C; picture[4] = 0x01;
  const auto& key = media.video[0];
  ASSERT_EQ(0, client.sendVideo(key.data.data(), key.data.size(), 0, 0, true));
  int64_t pts = 40;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(0, client.sendVideo(picture.data(), picture.size(), pts, pts, false));
    pts += 40;
    if (events.waitFor([&] { return events.keyframeRequests > 0; }, 40ms)) break;
  }
  relay.setRate(0);
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    ASSERT_EQ(1, events.keyframeRequests);
    ASSERT_FALSE(events.congestion.empty());
    bool backlog = false;
    for (const auto& [ms, latency] : events.congestion) backlog |= (!latency && ms > 700);
    EXPECT_TRUE(backlog);
  }
  EXPECT_GT(client.totalVideoDropsForTest(), 0);
  // Non-key frames are dropped without further requests until a key frame comes.
  ASSERT_EQ(0, client.sendVideo(picture.data(), picture.size(), pts, pts, false));
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(1, events.keyframeRequests);
  }
  client.disconnect();
}

// The server side stops reading mid-stream: the client's send buffer fills and its writes block
// (a link that only drops packets blocks no write until that buffer is full). The write that
// times out ends writing for the connection, since it may have cut an RTMP chunk, and the
// teardown gives what is still queued a short grace instead of a write time-out each.
TEST(RtmpClientTest, AWriteErrorSticksAndTheTeardownEndsOnALinkThatTakesNoMore) {
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  test_support::ThrottlingRelay relay;
  TOVRELA_START_OR_SKIP(relay.start(nginx.port()));
  const TestMedia& media = h264Media();
  test_support::LogCapture log;

  Events events;  // outlives the client, whose destructor still reports
  auto client = std::make_unique<FFmpegRtmpClient>();
  events.attach(*client);
  client->setAudioParams(media.audioConfig, media.sampleRate, media.channels);
  ASSERT_TRUE(client->connect("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/stuck", ""));
  client->setVideoParams(RtmpVideoCodec::H264, {}, media.sps, media.pps, media.width, media.height);
  ASSERT_TRUE(client->headerWritten());
  relay.setRate(1);
  // Audio is never dropped for congestion: it piles up behind the blocked write.
  const std::vector<uint8_t> frame(4000, 0x21);
  int64_t pts = 0;
  while (!events.waitFor([&] { return !events.errors.empty(); }, 20ms)) {
    for (int i = 0; i < 10; ++i, pts += 23) ASSERT_EQ(0, client->sendAudio(frame.data(), frame.size(), pts));
    ASSERT_LT(pts, 23 * 100000) << "no write failed";
  }
  for (int i = 0; i < 200; ++i, pts += 23) ASSERT_EQ(0, client->sendAudio(frame.data(), frame.size(), pts));
  std::thread teardown([&] { client->disconnect(); });
  // Before, every queued packet waited out a write time-out of its own.
  const bool ended = events.waitFor(
      [&] { return !events.states.empty() && events.states.back().first == RtmpConnectionState::Disconnected; }, 30s);
  EXPECT_TRUE(ended) << "the teardown still waits for the link";
  if (!ended) client->abort();
  teardown.join();
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(1u, events.errors.size());
  }
  EXPECT_EQ(1u, log.count(": Failed to write audio: ") + log.count(": Failed to write video: "));
  EXPECT_TRUE(log.contains(": Slow network write")) << "no write blocked";
  EXPECT_EQ(0u, log.count(": FLV trailer written"));
  client.reset();
}

}  // namespace
}  // namespace halvo::internal
