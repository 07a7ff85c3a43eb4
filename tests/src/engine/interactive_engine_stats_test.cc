#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/engine_test_support.h"

namespace halvo {
namespace {

StreamStats sendRecord(int videoKbps, double rttMs, int64_t packets) {
  StreamStats stats;
  stats.videoBitrateKbps = videoKbps;
  stats.rttMs = rttMs;
  stats.packets = packets;
  stats.packetsLost = packets < 0 ? -1 : 1;
  return stats;
}

StreamStats receiveRecord(const std::string& peer, int width) {
  StreamStats stats;
  stats.userId = peer;
  stats.width = width;
  return stats;
}

TEST(EngineStatsTest, RecordsStartWithTheirNotMeasuredValues) {
  InteractiveEngineImpl engine;
  for (const StreamStats& stats : {engine.getLocalStats(""), engine.getLocalStats("default"),
                                   engine.getDownlinkStats(""), engine.getRemoteStats("nobody", ""),
                                   engine.getLocalStats("unknown")}) {
    EXPECT_EQ(stats.renderFps, -1.0);
    EXPECT_EQ(stats.jitterMs, -1.0);
    EXPECT_EQ(stats.remoteReportTimeMs, -1.0);
    EXPECT_EQ(stats.audioLevel, -1.0);
    EXPECT_EQ(stats.freezeDurationMs, -1.0);
    EXPECT_EQ(stats.audioInterruptionMs, -1.0);
    EXPECT_EQ(stats.packetsLost, -1);
    EXPECT_EQ(stats.packets, -1);
    EXPECT_EQ(stats.width, 0);
    EXPECT_EQ(stats.videoBitrateKbps, 0);
    EXPECT_TRUE(stats.videoCodec.empty());
  }
}

TEST(EngineStatsTest, OneToOneReportsGoToTheDefaultConnection) {
  InteractiveEngineImpl engine;
  engine.onPeerStats("7", receiveRecord("7", 1280), sendRecord(900, 30, 100));
  EXPECT_EQ(engine.getLocalStats("").videoBitrateKbps, 900);
  EXPECT_EQ(engine.getRemoteStats("7", "").width, 1280);
  EXPECT_EQ(engine.getRemoteStats("8", "").width, 0);
  // No downlink record on a one-to-one connection.
  EXPECT_EQ(engine.getDownlinkStats("").packets, -1);
  // A second report replaces the send record instead of adding to it.
  engine.onPeerStats("7", receiveRecord("7", 640), sendRecord(500, 20, 100));
  EXPECT_EQ(engine.getLocalStats("").videoBitrateKbps, 500);
  EXPECT_EQ(engine.getRemoteStats("7", "").width, 640);
}

TEST(EngineStatsTest, MeshConnectionCombinesItsPeersSendRecords) {
  InteractiveEngineImpl engine;
  const auto mesh = engine.ensureChannel("mesh");
  mesh->callType.store(CALL_TYPE_MESH);
  engine.setJoined(mesh, true);
  engine.onPeerStats("a", receiveRecord("a", 320), sendRecord(800, 40, 100));
  engine.onPeerStats("b", receiveRecord("b", 640), sendRecord(600, 90, 50));
  const StreamStats local = engine.getLocalStats("mesh");
  EXPECT_EQ(local.videoBitrateKbps, 1400);
  EXPECT_EQ(local.rttMs, 90);
  EXPECT_EQ(local.packets, 150);
  EXPECT_EQ(engine.getRemoteStats("b", "mesh").width, 640);
  // Nothing of it went to the default connection.
  EXPECT_EQ(engine.getLocalStats("").videoBitrateKbps, 0);

  // A peer without a packet count makes the combined counts unknown.
  engine.onPeerStats("c", receiveRecord("c", 160), sendRecord(100, 10, -1));
  EXPECT_EQ(engine.getLocalStats("mesh").packets, -1);
  EXPECT_EQ(engine.getLocalStats("mesh").packetsLost, -1);
}

TEST(EngineStatsTest, APeerLeavingAMeshTakesItsFiguresOutOfTheCombination) {
  InteractiveEngineImpl engine;
  const auto mesh = engine.ensureChannel("mesh");
  mesh->callType.store(CALL_TYPE_MESH);
  engine.setJoined(mesh, true);
  engine.onPeerStats("a", receiveRecord("a", 320), sendRecord(800, 90, 100));
  engine.onPeerStats("b", receiveRecord("b", 640), sendRecord(600, 40, 50));
  engine.onPeerStats("c", receiveRecord("c", 160), sendRecord(100, 10, -1));
  ASSERT_EQ(engine.getLocalStats("mesh").videoBitrateKbps, 1500);

  engine.onRemoteUserLeft(mesh, "c", 0);
  StreamStats local = engine.getLocalStats("mesh");
  EXPECT_EQ(local.videoBitrateKbps, 1400);
  EXPECT_EQ(local.packets, 150);
  engine.onRemoteUserLeft(mesh, "a", 0);
  local = engine.getLocalStats("mesh");
  EXPECT_EQ(local.videoBitrateKbps, 600);
  EXPECT_EQ(local.rttMs, 40);
  EXPECT_EQ(engine.getRemoteStats("a", "mesh").width, 0);
  engine.onRemoteUserLeft(mesh, "b", 0);
  EXPECT_EQ(engine.getLocalStats("mesh").videoBitrateKbps, 0);
  EXPECT_EQ(engine.getLocalStats("mesh").packets, -1);
}

TEST(EngineStatsTest, SnapshotsAreImmutableOnceRead) {
  InteractiveEngineImpl engine;
  engine.onPeerStats("7", receiveRecord("7", 1280), sendRecord(900, 30, 100));
  const auto connection = engine.defaultChannel();
  const std::shared_ptr<const CallStatsSnapshot> held = connection->statsSnapshot.load();
  engine.onPeerStats("7", receiveRecord("7", 320), sendRecord(100, 30, 100));
  // The reader's copy still says what it said; the engine published a new one.
  EXPECT_EQ(held->local.videoBitrateKbps, 900);
  EXPECT_EQ(held->remote.at("7").width, 1280);
  EXPECT_NE(connection->statsSnapshot.load(), held);
  EXPECT_EQ(engine.getLocalStats("").videoBitrateKbps, 100);
}

// Writers on the signaling thread's path and readers on other threads, without the state lock:
// the ThreadSanitizer run of the engine tests watches this one.
TEST(EngineStatsTest, GettersReadSnapshotsWhileReportsArrive) {
  InteractiveEngineImpl engine;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int64_t> seen{0};
  const auto connection = engine.defaultChannel();
  constexpr int kReaders = 3;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        engine.getLocalStats("");
        engine.getRemoteStats("7", "");
        engine.getDownlinkStats("");
        // Every published snapshot is whole: its records come from one report.
        const std::shared_ptr<const CallStatsSnapshot> snapshot = connection->statsSnapshot.load();
        if (snapshot->local.videoBitrateKbps != 0) {
          EXPECT_EQ(snapshot->remote.at("7").width, snapshot->local.videoBitrateKbps);
        }
        seen.fetch_add(1);
      }
    });
  }
  // The writer waits for the readers at its start and half-way, so reads overlap the writes even
  // when the scheduler runs the writer first on a busy machine.
  const auto awaitReads = [&](int64_t count) {
    while (seen.load() < count) std::this_thread::yield();
  };
  std::thread writer([&] {
    awaitReads(kReaders);
    for (int i = 1; i <= 2000; ++i) {
      if (i == 1000) awaitReads(seen.load() + kReaders);
      engine.onPeerStats("7", receiveRecord("7", i), sendRecord(i, i, i));
    }
  });
  writer.join();
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(engine.getLocalStats("").videoBitrateKbps, 2000);
}

TEST(EngineStatsTest, GroupStatisticsComeFromTheControllerAndKeepUsersItNoLongerReports) {
  InteractiveEngineImpl engine;
  const auto group = engine.ensureChannel("conference");
  group->callType.store(CALL_TYPE_GROUP);
  // Records of an earlier refresh (single-threaded here, so written directly).
  group->receiveStats["u1"] = receiveRecord("u1", 640);
  group->localStats = sendRecord(900, 30, 100);

  // Without a controller the refresh stores nothing.
  const auto before = group->statsSnapshot.load();
  engine.collectConnectionStats(group);
  EXPECT_EQ(group->statsSnapshot.load(), before);

  engine.setGroupController(group, std::make_shared<GroupSessionController>());
  engine.refreshStatsTargets();
  ASSERT_EQ(engine.statsTargets()->groupControllers.count(group.get()), 1u);
  engine.collectConnectionStats(group);
  // The controller reports no stream yet: its (default) records replace the connection's, and the
  // user it does not mention keeps the last one.
  EXPECT_EQ(engine.getLocalStats("conference").videoBitrateKbps, 0);
  EXPECT_EQ(engine.getDownlinkStats("conference").packets, -1);
  EXPECT_EQ(engine.getRemoteStats("u1", "conference").width, 640);
}

TEST(EngineStatsTest, PublishStatusOfUnknownAndIdleConnections) {
  InteractiveEngineImpl engine;
  const PublishStatus unknown = engine.getPublishStatus("nope");
  EXPECT_FALSE(unknown.known);
  EXPECT_FALSE(unknown.audioPublishing);
  EXPECT_EQ(unknown.alone, 0);
  EXPECT_EQ(unknown.videoBitrateKbps, 0);

  const PublishStatus idle = engine.getPublishStatus("");
  EXPECT_TRUE(idle.known);
  EXPECT_EQ(idle.alone, 1);
  // Camera and microphone are off.
  EXPECT_FALSE(idle.audioPublishing);
  EXPECT_FALSE(idle.videoPublishing);
  EXPECT_FALSE(idle.screenPublishing);

  // A MESH connection sends the camera at the rate its bitrate policy gave the peers; before the
  // policy ran, at the engine's target.
  ASSERT_EQ(engine.setCameraEnabled(true), 0);
  const auto mesh = engine.ensureChannel("mesh");
  mesh->callType.store(CALL_TYPE_MESH);
  engine.setJoined(mesh, true);
  ASSERT_TRUE(engine.getPublishStatus("mesh").videoPublishing);
  EXPECT_EQ(engine.getPublishStatus("mesh").videoBitrateKbps, 1200);
  mesh->sendBitrateKbps.store(700);
  EXPECT_EQ(engine.getPublishStatus("mesh").videoBitrateKbps, 700);

  // A GROUP connection knows remote users only through its room; it is never "alone".
  const auto group = engine.ensureChannel("conference");
  group->callType.store(CALL_TYPE_GROUP);
  EXPECT_EQ(engine.getPublishStatus("conference").alone, 0);
}

}  // namespace
}  // namespace halvo
