// A screen share over an 8 Mbit/s bottleneck with 40 ms of delay, loss and reorder: the host in
// one network namespace shares an Xvfb screen whose content changes wholesale every few seconds
// (frames of some hundred kB) to a controller in the other. What the stack's changes do there is
// read from the lines they log: burst trains measured from feedback, the burst rate capped from
// limited trains, frame skipping switched by the queue, and the H.264 receive lines at verbose.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/webrtc_changes/bottleneck/bottleneck_call.h"
#include "tests/support/test_display.h"

namespace bottleneck {
namespace {

constexpr auto kLinesWait = std::chrono::seconds(240);
constexpr int64_t kBottleneckKbps = 8000;

struct TrainLine {
  int id = -1;
  int packets = 0;
  int received = 0;
  int64_t sendKbps = 0;
  int64_t recvKbps = 0;
  bool limited = false;
  int64_t capBefore = 0;
  int64_t capAfter = 0;
  int64_t excluded = 0;
};

std::vector<TrainLine> trainsOf(const std::vector<PeerLine>& lines) {
  std::vector<TrainLine> trains;
  for (const PeerLine& line : lines) {
    const size_t at = line.text.find("burst-train id=");
    if (line.kind != "log" || at == std::string::npos) continue;
    TrainLine train;
    long long bytes = 0;
    int limited = 0;
    long long send = 0, recv = 0, before = 0, after = 0, excluded = 0;
    if (std::sscanf(line.text.c_str() + at,
                    "burst-train id=%d bytes=%lld packets=%d received=%d send=%lldkbps recv=%lldkbps limited=%d "
                    "cap=%lld->%lldkbps excluded=%lld",
                    &train.id, &bytes, &train.packets, &train.received, &send, &recv, &limited, &before, &after,
                    &excluded) == 10) {
      train.sendKbps = send;
      train.recvKbps = recv;
      train.limited = limited != 0;
      train.capBefore = before;
      train.capAfter = after;
      train.excluded = excluded;
      trains.push_back(train);
    }
  }
  return trains;
}

struct SkipLine {
  bool on = false;
  int64_t pacerQueue = 0;
  int64_t inFlight = 0;
  int64_t linkKbps = 0;
};

std::vector<SkipLine> skipsOf(const std::vector<PeerLine>& lines) {
  std::vector<SkipLine> skips;
  for (const PeerLine& line : lines) {
    const size_t at = line.text.find("video-burst skip ");
    if (line.kind != "log" || at == std::string::npos) continue;
    char state[8] = {};
    long long queue = 0, flight = 0, link = 0;
    if (std::sscanf(line.text.c_str() + at, "video-burst skip %7s pacer_queue=%lld in_flight=%lld link=%lldkbps",
                    state, &queue, &flight, &link) == 4) {
      skips.push_back({std::string(state) == "on", queue, flight, link});
    }
  }
  return skips;
}

class BottleneckCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skipReason_ = new std::string("impaired links need root (network namespaces, tc, nftables)");
      return;
    }
    display_ = new test_support::XvfbDisplay();
    const test_support::StartStatus shown = display_->start(1920, 1080);
    if (!shown.ok()) {
      (shown.toolMissing() ? skipReason_ : failure_) = new std::string("Xvfb: " + shown.message());
      return;
    }
    setenv("DISPLAY", display_->name().c_str(), 1);
    scene_ = new ScreenScene(display_->name(), std::chrono::seconds(3));
    call_ = new BottleneckCall();
    CallOptions options;
    options.verboseController = true;
    const test_support::StartStatus started = call_->start(options);
    if (!started.ok()) {
      (started.toolMissing() ? skipReason_ : failure_) = new std::string(started.message());
    }
  }

  static void TearDownTestSuite() {
    delete call_;
    delete scene_;
    delete display_;
    delete skipReason_;
    delete failure_;
    call_ = nullptr;
    scene_ = nullptr;
    display_ = nullptr;
    skipReason_ = nullptr;
    failure_ = nullptr;
  }

  void SetUp() override {
    if (skipReason_ != nullptr) GTEST_SKIP() << *skipReason_;
    ASSERT_EQ(failure_, nullptr) << *failure_;
  }

  static test_support::XvfbDisplay* display_;
  static ScreenScene* scene_;
  static BottleneckCall* call_;
  static std::string* skipReason_;
  static std::string* failure_;
};

test_support::XvfbDisplay* BottleneckCallTest::display_ = nullptr;
ScreenScene* BottleneckCallTest::scene_ = nullptr;
BottleneckCall* BottleneckCallTest::call_ = nullptr;
std::string* BottleneckCallTest::skipReason_ = nullptr;
std::string* BottleneckCallTest::failure_ = nullptr;

TEST_F(BottleneckCallTest, BurstTrainIdsComeBackInFeedbackAndTheirPacketsLeaveDelayDetection) {
  // A train is evaluated only from feedback that carried its id back, with 20 packets received.
  const auto evaluated = [](const std::vector<PeerLine>& lines) {
    const std::vector<TrainLine> trains = trainsOf(lines);
    return trains.size() >= 3 && std::any_of(trains.begin(), trains.end(), [](const TrainLine& t) {
             return t.excluded > 0;
           });
  };
  ASSERT_TRUE(call_->waitForHost(evaluated, kLinesWait)) << call_->logTails();
  const std::vector<TrainLine> trains = trainsOf(call_->hostLines());
  int previous = -1;
  for (const TrainLine& train : trains) {
    EXPECT_GE(train.received, 20) << "train " << train.id;
    EXPECT_LE(train.received, train.packets) << "train " << train.id;
    EXPECT_GT(train.id, previous) << "trains are evaluated once, in order";
    previous = train.id;
  }
  // The media takes the impaired path (the trains may be evaluated before a thousand packets passed).
  const auto deadline = std::chrono::steady_clock::now() + kLinesWait;
  while (call_->link().delayedPackets() <= 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(call_->link().delayedPackets(), 1000);
  EXPECT_GT(call_->link().reorderedPackets(), 0);
}

TEST_F(BottleneckCallTest, LimitedTrainsCapTheBurstRateNearOnePointTwoTimesTheirMedianReceiveRate) {
  const auto limited = [](const std::vector<PeerLine>& lines) {
    const std::vector<TrainLine> trains = trainsOf(lines);
    return std::count_if(trains.begin(), trains.end(), [](const TrainLine& t) { return t.limited; }) >= 3;
  };
  ASSERT_TRUE(call_->waitForHost(limited, kLinesWait)) << call_->logTails();
  // The receive rates of the recent limited trains, reset by a train that was not limited.
  std::vector<int64_t> recent;
  int checked = 0;
  for (const TrainLine& train : trainsOf(call_->hostLines())) {
    if (!train.limited) {
      recent.clear();
      // Doubling after a train that was not limited, up to the maximum.
      EXPECT_NEAR(static_cast<double>(train.capAfter),
                  static_cast<double>(std::min<int64_t>(2 * std::max(train.capBefore, train.recvKbps), 400000)), 2.0)
          << "train " << train.id;
      continue;
    }
    // Limited: received clearly slower than sent.
    EXPECT_LT(train.recvKbps, train.sendKbps * 9 / 10 + 1) << "train " << train.id;
    recent.push_back(train.recvKbps);
    if (recent.size() > 5) recent.erase(recent.begin());
    std::vector<int64_t> sorted = recent;
    std::sort(sorted.begin(), sorted.end());
    const int64_t median = sorted[sorted.size() / 2];
    // The line's rates are rounded to kbps.
    EXPECT_NEAR(static_cast<double>(train.capAfter), 1.2 * static_cast<double>(median), 2.0) << "train " << train.id;
    ++checked;
  }
  EXPECT_GE(checked, 3);
  // What limited trains measure is the bottleneck.
  std::sort(recent.begin(), recent.end());
  ASSERT_FALSE(recent.empty());
  const int64_t median = recent[recent.size() / 2];
  EXPECT_GT(median, kBottleneckKbps / 2);
  EXPECT_LT(median, kBottleneckKbps * 3 / 2);
}

TEST_F(BottleneckCallTest, SkipModeTurnsOnAboveOneHundredFiftyMsOfQueueAndOffAtHalfOfIt) {
  const auto onAndOff = [](const std::vector<PeerLine>& lines) {
    const std::vector<SkipLine> skips = skipsOf(lines);
    return skips.size() >= 2 && hasLog(lines, "halvo-skip-frame on");
  };
  ASSERT_TRUE(call_->waitForHost(onAndOff, kLinesWait)) << call_->logTails();
  const std::vector<SkipLine> skips = skipsOf(call_->hostLines());
  bool expected = true;
  for (const SkipLine& skip : skips) {
    EXPECT_EQ(skip.on, expected) << "the lines alternate, starting with on";
    expected = !skip.on;
    ASSERT_GT(skip.linkKbps, 0);
    // The wait counts the queue and at most the whole data in flight.
    const double queueMs = skip.pacerQueue * 8.0 / skip.linkKbps;
    const double mostMs = (skip.pacerQueue + skip.inFlight) * 8.0 / skip.linkKbps;
    if (skip.on) {
      EXPECT_GT(mostMs * 1.01, 150.0) << "queue " << skip.pacerQueue << " in flight " << skip.inFlight;
    } else {
      EXPECT_LE(queueMs, 75.0 * 1.01) << "queue " << skip.pacerQueue;
    }
  }
  // The encoder followed the controller's signal.
  EXPECT_TRUE(hasLog(call_->hostLines(), "halvo-skip-frame on"));
}

TEST_F(BottleneckCallTest, H264ReceiveLinesFollowPacketsIntoAssembledFramesAtVerbose) {
  const auto seen = [](const std::vector<PeerLine>& lines) {
    return hasLog(lines, "H264 packet before buffer: path=") && hasLog(lines, "H264 insert result: path=") &&
           hasLog(lines, "H264 frame candidate: ts=") && hasLog(lines, "H264 assembled frame: ts=") &&
           hasLog(lines, "frame_type=3, size=");
  };
  ASSERT_TRUE(call_->waitForController(seen, kLinesWait)) << call_->logTails();
  int candidates = 0;
  for (const PeerLine& line : call_->controllerLines()) {
    const size_t at = line.text.find("H264 frame candidate: ts=");
    if (at == std::string::npos) continue;
    unsigned long long ts = 0;
    int first = 0, last = 0, count = 0, marker = 0;
    ASSERT_EQ(std::sscanf(line.text.c_str() + at,
                          "H264 frame candidate: ts=%llu, first_seq=%d, last_seq=%d, packet_count=%d, last_marker=%d",
                          &ts, &first, &last, &count, &marker),
              5)
        << line.text;
    // A frame the buffer completed holds every sequence number from its first to its last.
    EXPECT_EQ(count, ((last - first + 65536) % 65536) + 1) << line.text;
    ++candidates;
  }
  EXPECT_GT(candidates, 0);
}

// RTX fed into FlexFEC: both engines offer "x-halvo-rtxfec", so the controller's FlexFEC decoder
// takes the packets rebuilt from retransmissions while it recovers lost packets. A rebuilt packet
// completes a group only while the group's other packets are still among the few dozen the decoder
// keeps, which at this rate and delay happens minutes apart on a busy machine: that recovery is
// shown packet by packet in RtxFecReceiveTest.
TEST_F(BottleneckCallTest, FlexfecTakesPacketsRebuiltFromRetransmissions) {
  const auto lastFeedLine = [](const std::vector<PeerLine>& lines) {
    std::string last;
    for (const PeerLine& line : lines) {
      if (line.kind == "log" && line.text.find("FlexFEC with retransmissions: fed=") != std::string::npos) last = line.text;
    }
    return last;
  };
  const auto fedAndRecovering = [&](const std::vector<PeerLine>& lines) {
    const std::string line = lastFeedLine(lines);
    long long fed = 0, recoveredTotal = 0;
    const size_t at = line.find("FlexFEC with retransmissions: fed=");
    return at != std::string::npos &&
           std::sscanf(line.c_str() + at,
                       "FlexFEC with retransmissions: fed=%lld recovered_by_retransmission=%*d recovered_total=%lld",
                       &fed, &recoveredTotal) == 2 &&
           fed > 0 && recoveredTotal > 0;
  };
  ASSERT_TRUE(call_->waitForController(fedAndRecovering, kLinesWait))
      << "last: " << lastFeedLine(call_->controllerLines()) << call_->logTails();
  EXPECT_TRUE(hasLog(call_->controllerLines(), "x-halvo-rtxfec (feed RTX into FlexFEC) negotiated"));
}

struct HoldLine {
  int holdMs = -1;
  int64_t filledByFec = 0;
  int64_t filledByReorder = 0;
  int64_t nacked = 0;
};

// The last "NACK hold" line of `lines`; holdMs -1 when none.
HoldLine lastHold(const std::vector<PeerLine>& lines) {
  HoldLine hold;
  for (const PeerLine& line : lines) {
    const size_t at = line.text.find("NACK hold ");
    if (line.kind != "log" || at == std::string::npos) continue;
    const size_t counts = line.text.find("filled_by_fec=", at);
    HoldLine parsed;
    long long fec = 0, reorder = 0, nacked = 0;
    if (std::sscanf(line.text.c_str() + at, "NACK hold %d ms", &parsed.holdMs) == 1 && counts != std::string::npos &&
        std::sscanf(line.text.c_str() + counts, "filled_by_fec=%lld filled_by_reorder=%lld nacked=%lld", &fec,
                    &reorder, &nacked) == 3) {
      parsed.filledByFec = fec;
      parsed.filledByReorder = reorder;
      parsed.nacked = nacked;
      hold = parsed;
    }
  }
  return hold;
}

// The controller's NACKs per received video packet, from its last statistics line; -1 without one.
// NACKs are for video only, and the host's audio would dilute them.
double nacksPerPacket(const std::vector<PeerLine>& lines, int64_t* packets) {
  double ratio = -1;
  for (const PeerLine& line : lines) {
    long long kbps = 0, decoded = 0, nacks = 0, received = 0, lost = 0, audio = 0;
    if (line.kind == "stats" &&
        std::sscanf(line.text.c_str(), "kbps=%lld decoded=%lld nacks=%lld packets=%lld lost=%lld audio=%lld", &kbps,
                    &decoded, &nacks, &received, &lost, &audio) == 6 &&
        received - audio > 0) {
      ratio = static_cast<double>(nacks) / static_cast<double>(received - audio);
      *packets = received - audio;
    }
  }
  return ratio;
}

// Two calls in turn over the same kind of link, the controller holding NACKs as the library sets
// it (20 ms, 50 ms under FEC) and not at all: reordered packets and packets that FlexFEC repairs
// arrive within the hold, so the held call sends clearly fewer NACKs per packet received.
TEST(NackHoldBottleneckTest, HeldGapsThatFillThemselvesCostFewerNacksThanWithoutHold) {
  if (geteuid() != 0) GTEST_SKIP() << "impaired links need root (network namespaces, tc, nftables)";
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(1920, 1080));
  setenv("DISPLAY", display.name().c_str(), 1);
  ScreenScene scene(display.name(), std::chrono::seconds(3));

  struct Measured {
    double nacksPerPacket = -1;
    int64_t packets = 0;
    HoldLine hold;
  };
  const auto measure = [](const std::string& trials) {
    Measured measured;
    BottleneckCall call;
    CallOptions options;
    options.trials = trials;
    const test_support::StartStatus started = call.start(options);
    EXPECT_TRUE(started.ok()) << started.message();
    if (!started.ok()) return measured;
    // Enough packets for the share of reordered and lost ones to show, and a hold line.
    const bool enough = call.waitForController(
        [](const std::vector<PeerLine>& lines) {
          int64_t packets = 0;
          return nacksPerPacket(lines, &packets) >= 0 && packets >= 10000 && lastHold(lines).holdMs >= 0;
        },
        kLinesWait);
    EXPECT_TRUE(enough) << call.logTails();
    const std::vector<PeerLine> lines = call.controllerLines();
    measured.nacksPerPacket = nacksPerPacket(lines, &measured.packets);
    measured.hold = lastHold(lines);
    return measured;
  };
  const Measured held = measure("on");
  const Measured unheld = measure("nohold");
  std::printf("NACKs per packet: held %.4f of %lld (fec %lld, reorder %lld, nacked %lld), unheld %.4f of %lld\n",
              held.nacksPerPacket, static_cast<long long>(held.packets), static_cast<long long>(held.hold.filledByFec),
              static_cast<long long>(held.hold.filledByReorder), static_cast<long long>(held.hold.nacked),
              unheld.nacksPerPacket, static_cast<long long>(unheld.packets));
  ASSERT_GE(held.packets, 10000);
  ASSERT_GE(unheld.packets, 10000);
  EXPECT_GE(held.hold.holdMs, 20);
  EXPECT_EQ(unheld.hold.holdMs, 0);
  // Reordered packets (2 % held 10 ms longer) come within the hold and are never NACKed.
  EXPECT_GT(held.hold.filledByReorder, 0);
  // FlexFEC (negotiated with the library's trials) repairs some losses before any NACK.
  EXPECT_GT(held.hold.filledByFec, 0);
  EXPECT_LT(held.nacksPerPacket, unheld.nacksPerPacket)
      << "held " << held.nacksPerPacket << " of " << held.packets << ", unheld " << unheld.nacksPerPacket << " of "
      << unheld.packets;
}

}  // namespace
}  // namespace bottleneck
