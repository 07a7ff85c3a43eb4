// The network quality reports of the statistics tick: which figures of a connection's statistics
// become the samples of each remote user and of a conference's own uplink, and what reaches the
// application.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

// Writes down each report as "uplink downlink user".
class QualityHandler : public test_support::RecordingHandler {
 public:
  void onNetworkQuality(NetworkQuality uplink, NetworkQuality downlink, const std::string& userId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::to_string(uplink) + " " + std::to_string(downlink) + " " + userId);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(reports_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// One second of a call as the statistics describe it: the counters grow by `sent` packets of ours
// and `received` of the peer's, of which `lost` and `nacked` went missing, and the peer's latest
// report on our stream is stamped `reportMs`.
struct Second {
  int64_t sent = 100;
  int64_t uplinkLost = 0;
  int64_t received = 100;
  int64_t lost = 0;
  int64_t nacked = 0;
  double reportMs = -1;
};

class NetworkQualityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineConfig config;
    config.appId = "quality-test";
    config.logDir = logs_.path();
    ASSERT_EQ(engine_.initialize(config), 0);
    engine_.setEventHandler(&handler_);
  }
  void TearDown() override { engine_.release(); }

  // Adds one second to the running counters and publishes them as `connection`'s statistics:
  // the peer's receive record and our send record (GROUP: the publication's record).
  void publish(const InteractiveEngineImpl::ConnectionRef& connection, const Second& second) {
    sent_ += second.sent;
    uplinkLost_ += second.uplinkLost;
    received_ += second.received;
    lost_ += second.lost;
    nacked_ += second.nacked;
    StreamStats send;
    send.packets = sent_;
    send.packetsLost = uplinkLost_;
    send.rttMs = 40;
    send.remoteReportTimeMs = second.reportMs;
    StreamStats receive;
    receive.userId = "peer";
    receive.packets = received_;
    receive.packetsLost = lost_;
    receive.nackCount = nacked_;
    receive.rttMs = 40;
    receive.jitterMs = 10;
    if (connection->callType.load() == CALL_TYPE_GROUP) {
      connection->localStats = send;
      engine_.publishStatsSnapshot(connection);
    } else {
      engine_.onPeerStats("peer", receive, send);
    }
  }

  // One quality tick at `nowMs`; the reports it raised.
  std::vector<std::string> tick(const InteractiveEngineImpl::ConnectionRef& connection, int64_t nowMs) {
    engine_.tickNetworkQuality(connection, nowMs, true);
    test_support::flushCallbacks(engine_);
    return handler_.take();
  }

  void knowPeer(const InteractiveEngineImpl::ConnectionRef& connection) {
    engine_.callOnControl([&] {
      engine_.ensureRemoteUser(connection, "peer");
      return 0;
    });
  }

  test_support::ScopedInternalConfig internalConfig_;
  test_support::TempDir logs_{"quality-logs"};
  InteractiveEngineImpl engine_;
  QualityHandler handler_;
  int64_t sent_ = 1000;
  int64_t uplinkLost_ = 0;
  int64_t received_ = 1000;
  int64_t lost_ = 0;
  int64_t nacked_ = 0;
};

TEST_F(NetworkQualityTest, AOneToOneCallReportsBothDirectionsWithoutAUserAndStalesWhenThePeerStopsReporting) {
  const auto call = engine_.defaultChannel();
  knowPeer(call);
  std::vector<std::string> last;
  // Three samples make a window: the first tick only takes the counters in.
  for (int second = 0; second < 4; ++second) {
    publish(call, {.reportMs = 1.0e12 + second * 1000});
    last = tick(call, 5000 + second * 1000);
  }
  EXPECT_EQ(last, std::vector<std::string>{"1 1 "});

  // The peer's reports stop (its stamp stays); once the latest is older than the window of
  // three seconds the uplink is unknown, though our counters still move.
  const double lastReport = 1.0e12 + 3 * 1000;
  publish(call, {.reportMs = lastReport});
  EXPECT_EQ(tick(call, 9000), std::vector<std::string>{"1 1 "});
  publish(call, {.reportMs = lastReport});
  EXPECT_EQ(tick(call, 11000), std::vector<std::string>{"1 1 "});
  publish(call, {.reportMs = lastReport});
  EXPECT_EQ(tick(call, 12001), std::vector<std::string>{"0 1 "});
  // Reports come again.
  publish(call, {.reportMs = lastReport + 9000});
  EXPECT_EQ(tick(call, 13000), std::vector<std::string>{"1 1 "});
}

TEST_F(NetworkQualityTest, PacketsFoundMissingThroughNacksCountAsDownlinkLoss) {
  const auto call = engine_.defaultChannel();
  knowPeer(call);
  std::vector<std::string> last;
  // The loss counter stays (retransmission made up for the gaps) while 30 of every 130 packets
  // had to be asked for again and none is counted as repaired: 23 percent residual loss.
  for (int second = 0; second < 4; ++second) {
    publish(call, {.nacked = 30, .reportMs = 1.0e12 + second * 1000});
    last = tick(call, 5000 + second * 1000);
  }
  EXPECT_EQ(last, std::vector<std::string>{"1 3 "});
}

// Each MESH peer reports on the stream we send it: one that stops reporting goes stale on its own,
// whatever the others do.
TEST_F(NetworkQualityTest, AMeshPeerThatStopsReportingHasAnUnknownUplinkOfItsOwn) {
  const auto mesh = engine_.defaultChannel();
  mesh->callType.store(CALL_TYPE_MESH);
  engine_.callOnControl([&] {
    engine_.ensureRemoteUser(mesh, "a");
    engine_.ensureRemoteUser(mesh, "b");
    return 0;
  });
  std::vector<std::string> last;
  for (int second = 0; second < 8; ++second) {
    for (const std::string peer : {"a", "b"}) {
      const int64_t packets = 1000 + second * 100;
      StreamStats send;
      send.packets = packets;
      send.packetsLost = 0;
      send.rttMs = 40;
      // "a" reports for the first four seconds only.
      send.remoteReportTimeMs = 1.0e12 + (peer == "a" ? std::min(second, 3) : second) * 1000;
      StreamStats receive;
      receive.userId = peer;
      receive.packets = packets;
      receive.packetsLost = 0;
      receive.nackCount = 0;
      receive.rttMs = 40;
      receive.jitterMs = 10;
      engine_.onPeerStats(peer, receive, send);
    }
    last = tick(mesh, 5000 + second * 1000);
    if (second == 3) { EXPECT_EQ(last, (std::vector<std::string>{"1 1 a", "1 1 b"})); }
  }
  EXPECT_EQ(last, (std::vector<std::string>{"0 1 a", "1 1 b"}));
}

TEST_F(NetworkQualityTest, AConferenceReportsItsOwnUplinkWithoutAUser) {
  const auto conference = engine_.ensureChannel("conference");
  conference->callType.store(CALL_TYPE_GROUP);
  engine_.setJoined(conference, true);
  std::vector<std::string> last;
  // 20 of every 100 packets sent are lost, at a 40 ms round trip: 333 + 24, level 3.
  for (int second = 0; second < 4; ++second) {
    publish(conference, {.uplinkLost = 20, .reportMs = 1.0e12 + second * 1000});
    last = tick(conference, 5000 + second * 1000);
  }
  EXPECT_EQ(last, std::vector<std::string>{"3 0 "});
  // A publisher whose receiver stopped reporting has an unknown uplink.
  for (int64_t now : {9000, 10000, 11000, 12001}) {
    publish(conference, {.uplinkLost = 20, .reportMs = 1.0e12 + 3 * 1000});
    last = tick(conference, now);
  }
  EXPECT_EQ(last, std::vector<std::string>{"0 0 "});
}

TEST_F(NetworkQualityTest, NothingIsReportedWithoutAHandlerOrWhenNotDue) {
  const auto call = engine_.defaultChannel();
  knowPeer(call);
  publish(call, {.reportMs = 1.0e12});
  engine_.tickNetworkQuality(call, 5000, false);
  engine_.setEventHandler(nullptr);
  publish(call, {.reportMs = 1.0e12 + 1000});
  engine_.tickNetworkQuality(call, 6000, true);
  test_support::flushCallbacks(engine_);
  EXPECT_TRUE(handler_.take().empty());
}

}  // namespace
}  // namespace halvo
