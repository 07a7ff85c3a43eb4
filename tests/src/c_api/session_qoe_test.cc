#include "c_api/session_qoe.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "c_api/engine_session.h"
#include "c_api/pull_session.h"
#include "c_api/session_tasks.h"
#include "gtest/gtest.h"
#include "qoe/qoe_record.h"
#include "runtime/internal_config.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/qoe_ingest/qoe_ingest_server.h"
#include "tovrela.h"

namespace halvo::capi {
namespace {

EngineQoeReadings readings(bool oneToOne) {
  EngineQoeReadings r;
  r.oneToOne = oneToOne;
  r.local.videoBitrateKbps = 900;
  r.local.audioBitrateKbps = 0;
  r.local.fps = 29.5;
  r.local.width = 1280;
  r.local.height = 0;
  r.local.rttMs = 0;
  r.local.lossRate = 0.05;
  r.local.remoteAddress = "10.0.0.2";
  r.local.remotePort = 0;
  r.downlink.lossRate = 0.02;
  r.downlink.fps = 0.4;
  r.downlink.packetsLost = -1;
  StreamStats remote;
  remote.userId = "u1";
  remote.lossRate = 0.01;
  remote.rttMs = 12.5;
  remote.freezeDurationMs = 30;
  r.remotes.push_back(remote);
  r.publish.known = true;
  r.publish.videoBitrateKbps = 2000;
  r.publish.alone = 1;
  r.usage.processCpuPercent = 12.5;
  r.usage.systemCpuPercent = -1;
  r.usage.workingSetMiB = 0;
  r.sampleIntervalMs = 30000;
  return r;
}

TEST(SessionQoeSamplingTest, CopiesOnlyMeasuredFigures) {
  const qoe::CallQoeSample s = buildCallQoeSample(readings(false));
  EXPECT_EQ(s.sendVideoBitrateKbps, 900);
  EXPECT_FALSE(s.sendAudioBitrateKbps);
  EXPECT_EQ(s.sendVideoFps, 30);
  EXPECT_EQ(s.sendVideoWidth, 1280);
  EXPECT_FALSE(s.sendVideoHeight);
  EXPECT_FALSE(s.rttMs);
  EXPECT_FALSE(s.mediaRemotePort);
  EXPECT_EQ(s.mediaRemoteIp, "10.0.0.2");
  EXPECT_EQ(s.downlinkVideoFps, 0);  // measured (above 0), then rounded
  EXPECT_EQ(s.downlinkPacketsLost, -1);
  EXPECT_EQ(s.targetVideoBitrateKbps, 2000);
  EXPECT_TRUE(s.publish.valid);
  EXPECT_TRUE(s.publish.alone);
  EXPECT_EQ(s.appCpu, 12.5);
  EXPECT_FALSE(s.systemCpu);
  EXPECT_EQ(s.memoryMb, 0.0);
  EXPECT_EQ(s.sampleIntervalMs, 30000);
  ASSERT_EQ(s.remoteStreams.size(), 1u);
  EXPECT_EQ(s.remoteStreams[0].peerId, "u1");
  EXPECT_EQ(s.remoteStreams[0].rttMs, 12.5);
  EXPECT_EQ(s.remoteStreams[0].videoFreezeMs, 30);
}

TEST(SessionQoeSamplingTest, UplinkLossIsInPercentForOneToOneOnly) {
  const qoe::CallQoeSample group = buildCallQoeSample(readings(false));
  EXPECT_DOUBLE_EQ(*group.uplinkLoss, 0.05);
  EXPECT_DOUBLE_EQ(*group.downlinkLoss, 0.02);
  EXPECT_DOUBLE_EQ(*group.remoteStreams[0].loss, 0.01);

  const qoe::CallQoeSample oneToOne = buildCallQoeSample(readings(true));
  EXPECT_DOUBLE_EQ(*oneToOne.uplinkLoss, 5.0);
  EXPECT_FALSE(oneToOne.downlinkLoss);
  EXPECT_FALSE(oneToOne.remoteStreams[0].loss);
}

TEST(PullSessionQoeSamplingTest, CopiesOnlyMeasuredFigures) {
  StreamingStats stats;
  stats.fps = 25;
  stats.width = 640;
  stats.height = 0;
  stats.videoBitrateKbps = 800;
  stats.audioBitrateKbps = 0;
  stats.renderFps = 0;
  stats.totalBitrateKbps = 900;
  stats.stallDurationMs = 0;
  stats.stallCount = -1;
  stats.rttMs = 0;
  stats.lossPercent = -1;
  stats.jitterMs = 0;
  stats.freezeDurationMs = -1;
  stats.interruptionDurationMs = 12;
  stats.videoCodec = "h264";
  stats.audioCodec = "aac";
  stats.encoderName = "FFmpeg-h264";
  stats.decoderDetail = "no hardware device";
  stats.serverHost = "10.0.0.9";
  stats.serverPort = 0;
  stats.transport = "tcp";
  internal::ResourceUsageSample usage;
  usage.processCpuPercent = 3.5;
  usage.systemCpuPercent = -1;
  usage.workingSetMiB = 0;
  usage.threadCount = 40;

  const qoe::QoePeriodSample live = buildPullQoeSample(stats, usage, "AUTO", "ETHERNET", 30000);
  EXPECT_EQ(live.videoFps, 25);
  EXPECT_EQ(live.videoWidth, 640);
  EXPECT_FALSE(live.videoHeight);
  EXPECT_EQ(live.videoBitrateKbps, 800);
  EXPECT_FALSE(live.audioBitrateKbps);
  EXPECT_EQ(live.renderFps, 0);
  EXPECT_EQ(live.tcpSpeedKbps, 900);
  EXPECT_EQ(live.bufferingMs, 0.0);
  EXPECT_FALSE(live.bufferingCount);
  EXPECT_FALSE(live.rttMs);
  EXPECT_FALSE(live.lossPercent);
  EXPECT_EQ(live.jitterMs, 0);
  EXPECT_FALSE(live.videoFreezeMs);
  EXPECT_EQ(live.audioFreezeMs, 12.0);
  EXPECT_EQ(live.appCpu, 3.5);
  EXPECT_FALSE(live.systemCpu);
  EXPECT_EQ(live.memoryMb, 0.0);
  EXPECT_EQ(live.threadCount, 40);
  EXPECT_EQ(live.codecImplementation, "FFmpeg-h264");
  EXPECT_EQ(live.decoderFallbackReason, "no hardware device");
  EXPECT_EQ(live.decodeStrategy, "AUTO");
  EXPECT_EQ(live.mediaRemoteIp, "10.0.0.9");
  EXPECT_FALSE(live.mediaRemotePort);
  EXPECT_EQ(live.mediaTransport, "tcp");
  EXPECT_EQ(live.networkType, "ETHERNET");
  EXPECT_EQ(live.windowMs, 30000);

  const qoe::QoeVodPeriodSample vod = buildVodQoeSample(stats, usage, "WIFI", 300000);
  EXPECT_EQ(vod.videoFps, 25);
  EXPECT_FALSE(vod.videoHeight);
  EXPECT_FALSE(vod.audioBitrateKbps);
  EXPECT_EQ(vod.bufferingMs, 0.0);
  EXPECT_FALSE(vod.bufferingCount);
  EXPECT_FALSE(vod.systemCpu);
  EXPECT_EQ(vod.networkType, "WIFI");
  EXPECT_EQ(vod.windowMs, 300000);

  const qoe::QoeVodMediaInfo info = buildVodMediaInfo(stats, "SOFTWARE_ONLY");
  EXPECT_EQ(info.videoCodec, "h264");
  EXPECT_EQ(info.audioCodec, "aac");
  EXPECT_EQ(info.videoDecoder, "FFmpeg-h264");
  EXPECT_EQ(info.fallbackReason, "no hardware device");
  EXPECT_EQ(info.decodeStrategy, "SOFTWARE_ONLY");
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.fps, 25);
}

TEST(SessionQoeSamplingTest, TheStreamingSampleTakesOnlyMeasuredPushFigures) {
  StreamingQoeReadings r;
  r.stats.fps = 25;
  r.stats.width = 0;
  r.stats.height = 720;
  r.stats.videoBitrateKbps = -1;
  r.stats.audioBitrateKbps = 128;
  r.stats.rttMs = 0.0;
  r.stats.lossPercent = 0.0;
  r.stats.jitterMs = -1;
  r.stats.freezeDurationMs = -1.0;
  r.stats.interruptionDurationMs = 40.0;
  r.stats.encoderName = "libx264";
  r.stats.videoCodec = "H264";
  r.stats.audioCodec = "AAC";
  r.stats.serverHost = "10.1.1.1";
  r.stats.serverPort = 0;
  r.stats.transport = "tcp";
  r.stats.qualityLimitationReason = "bandwidth";
  r.networkType = "ETHERNET";
  r.sampleIntervalMs = 15000;
  r.usage.processCpuPercent = 0.0;
  r.usage.systemCpuPercent = -1;
  r.usage.workingSetMiB = 88.5;
  r.usage.threadCount = 31;
  const qoe::QoePeriodSample s = buildStreamingQoeSample(r);
  EXPECT_EQ(s.videoFps, 25);
  EXPECT_FALSE(s.videoWidth);
  EXPECT_EQ(s.videoHeight, 720);
  EXPECT_FALSE(s.videoBitrateKbps);
  EXPECT_EQ(s.audioBitrateKbps, 128);
  EXPECT_FALSE(s.rttMs);
  EXPECT_EQ(s.lossPercent, 0.0);
  EXPECT_FALSE(s.jitterMs);
  EXPECT_FALSE(s.videoFreezeMs);
  EXPECT_EQ(s.audioFreezeMs, 40.0);
  EXPECT_EQ(s.codecImplementation, "libx264");
  EXPECT_EQ(s.videoCodec, "H264");
  EXPECT_EQ(s.audioCodec, "AAC");
  EXPECT_EQ(s.mediaRemoteIp, "10.1.1.1");
  EXPECT_FALSE(s.mediaRemotePort);
  EXPECT_EQ(s.mediaTransport, "tcp");
  EXPECT_EQ(s.qualityLimitation, "bandwidth");
  EXPECT_EQ(s.networkType, "ETHERNET");
  EXPECT_EQ(s.windowMs, 15000);
  EXPECT_EQ(s.appCpu, 0.0);
  EXPECT_FALSE(s.systemCpu);
  EXPECT_EQ(s.memoryMb, 88.5);
  EXPECT_EQ(s.threadCount, 31);
  // Pull-only figures stay absent.
  EXPECT_FALSE(s.renderFps);
  EXPECT_FALSE(s.bufferingMs);
  EXPECT_TRUE(s.decodeStrategy.empty());
}

// The engine session's event bridge feeding its call binder, with the telemetry configured to
// post to the ingest fixture; the records arrive once the session is torn down.
class EngineSessionQoeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ingest_.start(nullptr, &error)) << error;
    env_.set("XDG_DATA_HOME", home_.path());
    ASSERT_TRUE(home_.writeFile("halvo_sdk_internal.json",
                                "{\"qoe\":{\"ingest_key\":\"k\",\"sdk_channel\":\"tovrela\",\"upload_url\":\"" +
                                    ingest_.uploadUrl() + "\"}}"));
    InternalConfig::instance().setPath(home_.file("halvo_sdk_internal.json"));
    qoe::HalvoQoE::instance().resetForTesting();
    qoe::resetInstallIdForTesting();
    session_ = std::make_shared<InteractiveEngineSession>();
    entry_ = std::make_shared<EngineEntry>(session_);
    session_->entry = entry_;
  }
  void TearDown() override {
    if (session_) destroy();
    InternalConfig::instance().setPath("");
    qoe::HalvoQoE::instance().resetForTesting();
    qoe::resetInstallIdForTesting();
  }
  void destroy() {
    entry_->markDestroying();
    session_.reset();
  }
  // Every record the ingest received, in order of first arrival. The final flush also sends the
  // batch still in flight, so a record may arrive twice; its id tells the copies apart.
  std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> out;
    std::set<std::string> seen;
    for (const auto& batch : ingest_.batches()) {
      const nlohmann::json parsed = nlohmann::json::parse(batch.body);
      for (const auto& record : parsed["events"]) {
        if (seen.insert(record["recordId"].get<std::string>()).second) out.push_back(record);
      }
    }
    return out;
  }
  // Final batches are sent side by side without waiting for their answers, so they may arrive
  // in any order: wait until `count` distinct records arrived.
  bool waitForRecords(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (records().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ingest_.waitForBatches(ingest_.batches().size() + 1, std::chrono::seconds(1));
    }
    return true;
  }
  static std::string name(const nlohmann::json& record) {
    return record.contains("eventType") ? record["eventType"].get<std::string>() : record["type"].get<std::string>();
  }

  test_support::TempDir home_{"capi-qoe"};
  test_support::ScopedEnv env_;
  tovrela_tools::QoeIngestServer ingest_;
  std::shared_ptr<InteractiveEngineSession> session_;
  std::shared_ptr<EngineEntry> entry_;
};

TEST_F(EngineSessionQoeTest, TrackedConnectionEventsBecomeCallRecords) {
  {
    std::lock_guard<std::mutex> lock(session_->stateMutex);
    session_->joinParams["conn-1"] = {"GROUP", "vh"};
  }
  EventHandler tracked(entry_, nullptr, "conn-1");
  EventHandler other(entry_, nullptr, "conn-2");
  tracked.onJoinChannelSuccess("room-1", "me", 180);
  other.onJoinChannelSuccess("room-2", "me", 50);  // not the tracked connection
  tracked.onUserJoined("peer-a", 0);
  tracked.onFirstRemoteVideoFrame("peer-a", 1280, 720, 640);
  other.onFirstRemoteVideoFrame("peer-b", 640, 360, 100);
  tracked.onConnectionStateChanged(CONNECTION_STATE_RECONNECTING, 0, "");
  tracked.onConnectionStateChanged(CONNECTION_STATE_CONNECTED, 0, "");
  tracked.onStreamStateChanged("peer-a", REMOTE_STREAM_STATE_RECONNECTING, 0, "");
  tracked.onStreamStateChanged("peer-a", REMOTE_STREAM_STATE_FAILED, 9, "");
  tracked.onUserLeave("peer-a", 1);
  destroy();
  EXPECT_TRUE(waitForRecords(11));

  // Batches may reach the ingest in any order: the session's sequence numbers give the order.
  std::vector<nlohmann::json> ordered = records();
  std::stable_sort(ordered.begin(), ordered.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a.value("seq", int64_t{0}) < b.value("seq", int64_t{0});
  });
  std::vector<std::string> names;
  std::string roomId;
  for (const nlohmann::json& record : ordered) {
    names.push_back(name(record));
    if (name(record) == "session_start") roomId = record.value("roomId", "");
    if (name(record) == "session_end") { EXPECT_EQ(record["endReason"], "USER_STOP"); }
    if (name(record) == "RECONNECT_FAILED") { EXPECT_EQ(record["rootErrorCode"], "REMOTE_STREAM_LOST"); }
    if (name(record) == "REMOTE_USER_LEAVE") { EXPECT_EQ(record["leaveReason"], "DROPPED"); }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"session_start", "JOIN_SUCCESS", "REMOTE_USER_JOIN", "FIRST_VIDEO_FRAME",
                                             "RECONNECT_START", "RECONNECT_SUCCESS", "RECONNECT_START", "ERROR",
                                             "RECONNECT_FAILED", "REMOTE_USER_LEAVE", "session_end"}));
  EXPECT_EQ(roomId, "room-1");
}

// The join exports open the call's telemetry before the engine is asked: a join the engine refuses
// at once still leaves a started call with what the join said, and its failure.
TEST_F(EngineSessionQoeTest, AJoinRefusedAtOnceRecordsTheStartedCallAndItsFailure) {
  const SessionHandle engine = tovrela_engine_create();
  ASSERT_NE(engine, 0u);
  HalvoEngineConfig config{};
  config.app_id = "qoe-join";
  config.signaling_url = "ws://127.0.0.1:9/ws/signaling";
  const std::string logs = home_.file("logs");
  config.log_dir = logs.c_str();
  ASSERT_EQ(tovrela_engine_initialize(engine, &config), 0);
  HalvoChannelMediaOptions options;
  tovrela_channel_media_options_init(&options);
  options.separate_screen_track = 1;  // only MESH calls take it: refused with 901
  const char* token = "dmh8cm9vbXxtZXwwfDF8aG1hYw==";  // vh|room|me|0|1|hmac
  EXPECT_EQ(tovrela_engine_join_channel(engine, "room", "me", token, 0, &options), HALVO_ERROR_NOT_SUPPORTED);
  tovrela_engine_destroy(engine);
  ASSERT_TRUE(waitForRecords(4));

  std::vector<nlohmann::json> ordered = records();
  std::stable_sort(ordered.begin(), ordered.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a.value("seq", int64_t{0}) < b.value("seq", int64_t{0});
  });
  std::vector<std::string> names;
  for (const nlohmann::json& record : ordered) names.push_back(name(record));
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"session_start", "JOIN_START", "ERROR", "JOIN_FAILED"}));
  for (const nlohmann::json& record : ordered) {
    EXPECT_EQ(record.value("callType", ""), "ONE_TO_ONE") << record.dump();
    EXPECT_EQ(record.value("businessVhost", ""), "vh") << record.dump();
    EXPECT_EQ(record.value("roomId", ""), "room") << record.dump();
    // The engine's video targets before any configuration: 640 x 360 at 20 fps, 1200 kbps.
    EXPECT_EQ(record.value("targetVideoFps", 0), 20) << record.dump();
    EXPECT_EQ(record.value("targetVideoBitrateKbps", 0), 1200) << record.dump();
    EXPECT_EQ(record.value("targetVideoWidth", 0), 640) << record.dump();
    EXPECT_EQ(record.value("targetVideoHeight", 0), 360) << record.dump();
    EXPECT_TRUE(record.contains("networkType")) << record.dump();
    if (name(record) == "JOIN_FAILED") {
      EXPECT_EQ(record.value("nativeCode", 0), 901) << record.dump();
    }
  }
}

// A live pull given a token and no domain: the token's leading field is the telemetry domain.
TEST_F(EngineSessionQoeTest, ALivePullWithoutADomainTakesItsDomainFromTheToken) {
  const SessionHandle pull = tovrela_pull_create();
  ASSERT_NE(pull, 0u);
  HalvoPullConfig config{};
  config.token = "bWVkaWEuZXhhbXBsZXxsaXZlfHg=";  // "media.example|live|x"
  ASSERT_EQ(tovrela_pull_initialize(pull, &config), 0);
  // The telemetry session begins with the start, whatever the start then gives.
  tovrela_pull_start(pull, "rtmp://127.0.0.1:9/live/s", nullptr);
  tovrela_pull_destroy(pull);
  ASSERT_TRUE(waitForRecords(2));
  bool seen = false;
  for (const nlohmann::json& record : records()) {
    if (!record.contains("businessVhost")) continue;
    EXPECT_EQ(record["businessVhost"], "media.example") << record.dump();
    seen = true;
  }
  EXPECT_TRUE(seen);
}

// An on-demand pull session through the exports, with the telemetry posting to the ingest fixture.
// The clip's length in seconds: longer than the first run of the description task, and shorter.
class PullSessionQoeTest : public EngineSessionQoeTest, public ::testing::WithParamInterface<const char*> {
 protected:
  struct Finished {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
  };
  static void onFinished(void* user, int64_t, int64_t, bool) {
    auto* finished = static_cast<Finished*>(user);
    std::lock_guard<std::mutex> lock(finished->mutex);
    finished->done = true;
    finished->condition.notify_all();
  }
  std::vector<nlohmann::json> named(const std::string& wanted) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& record : records()) {
      if (name(record) == wanted) out.push_back(record);
    }
    return out;
  }
};

TEST_P(PullSessionQoeTest, OnDemandPlaybackReportsItsMediaDescriptionOnce) {
  const std::string clip = home_.file("clip.mp4");
  const test_support::ToolResult made = test_support::runTool(
      {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=s=160x120:r=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", GetParam(),
       "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "-ac", "2", clip},
      {}, std::chrono::minutes(1));
  ASSERT_TRUE(made.ok()) << made.output;

  const SessionHandle pull = tovrela_pull_create();
  ASSERT_NE(pull, 0u);
  HalvoPullConfig config{};
  config.is_vod = 1;
  config.full_url = clip.c_str();
  ASSERT_EQ(tovrela_pull_initialize(pull, &config), 0);
  Finished finished;
  HalvoPullEventCallbacks callbacks{};
  callbacks.user_data = &finished;
  callbacks.on_playback_finished = &PullSessionQoeTest::onFinished;
  ASSERT_EQ(tovrela_pull_set_callbacks(pull, &callbacks, sizeof(callbacks)), 0);
  ASSERT_EQ(tovrela_pull_start(pull, clip.c_str(), nullptr), 0);
  {
    std::unique_lock<std::mutex> lock(finished.mutex);
    EXPECT_TRUE(finished.condition.wait_for(lock, std::chrono::seconds(60), [&] { return finished.done; }));
  }
  tovrela_pull_destroy(pull);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (named("session_end").empty() && std::chrono::steady_clock::now() < deadline) {
    ingest_.waitForBatches(ingest_.batches().size() + 1, std::chrono::seconds(1));
  }
  ASSERT_FALSE(named("session_end").empty());

  // The description names the codec and the decoder in use.
  const std::vector<nlohmann::json> media = named("MEDIA_INFO");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_NE(media[0].value("videoCodec", "").find("h264"), std::string::npos) << media[0].dump();
  // The decoder in use and the decoder mode reach the session's summary.
  const nlohmann::json end = named("session_end").front();
  EXPECT_EQ(end.value("videoDecodeStrategy", ""), "AUTO") << end.dump();
  EXPECT_FALSE(end.value("videoDecoder", "").empty()) << end.dump();
}

INSTANTIATE_TEST_SUITE_P(Clips, PullSessionQoeTest, ::testing::Values("3", "0.4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "3" ? "ThreeSeconds" : "ShorterThanTheFirstRun";
                         });

}  // namespace
}  // namespace halvo::capi
