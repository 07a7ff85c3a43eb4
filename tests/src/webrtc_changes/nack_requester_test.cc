// NACK hold: missing packets wait for reordering and FEC before the first NACK, and a packet
// missing for too long empties the list and asks for a key frame.
#include "modules/video_coding/nack_requester.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtc_base/thread.h"
#include "stack_test_support.h"
#include "system_wrappers/include/clock.h"
#include "tests/support/log_capture.h"

namespace {

using webrtc::NackHoldConfig;
using webrtc::TimeDelta;
using webrtc::Timestamp;

TEST(NackHoldTest, HoldFollowsTheTrialProtectionAndRoundTrip) {
  const struct {
    const char* trial;
    int sendDelayMs;
    bool fec;
    int rttMs;
    int holdMs;
  } cases[] = {
      {"", 0, false, 100, 20},
      {"", 0, true, 100, 50},
      {"", 0, true, 40, 20},
      {"", 0, true, 300, 50},
      {"reorder_ms:20,fec_ms:50", 30, false, 100, 30},
      {"reorder_ms:0,fec_ms:0", 0, true, 100, 0},
      {"reorder_ms:1000", 0, false, 100, 200},
      {"fec_ms:-5", 0, true, 300, 20},
      {"fec_ms:900", 0, true, 2000, 500},
  };
  // Without FEC the hold is the reorder time, or the send delay if that is longer (30 over 20).
  // With FEC it is half the round trip, capped by fec_ms and not below the reorder hold: 100 gives
  // 50, 40 gives 20, 300 gives 150 cut to 50. Extreme trial values are limited too: 1000 becomes
  // 200, and 900 with a 2000 ms round trip becomes 500.
  for (const auto& c : cases) {
    stack_test::FakeFieldTrials trials{{"WebRTC-Halvo-NackHold", c.trial}};
    const NackHoldConfig config(trials);
    EXPECT_EQ(config.Hold(TimeDelta::Millis(c.sendDelayMs), c.fec, TimeDelta::Millis(c.rttMs)).ms(), c.holdMs)
        << c.trial << " fec=" << c.fec << " rtt=" << c.rttMs;
  }
  // 2 s is four round trips of 500 ms. Four of 100 ms would be only 400 ms, yet the age is 1500
  // ms, so short round trips don't give up early.
  EXPECT_EQ(NackHoldConfig::GiveUpAge(TimeDelta::Millis(500)), TimeDelta::Seconds(2));
  EXPECT_EQ(NackHoldConfig::GiveUpAge(TimeDelta::Millis(100)), TimeDelta::Millis(1500));
}

class RecordingNackSender : public webrtc::NackSender {
 public:
  // Appends the numbers of every call, so a packet that is NACKed again shows up again in sent.
  void SendNack(const std::vector<uint16_t>& sequenceNumbers, bool) override {
    sent.insert(sent.end(), sequenceNumbers.begin(), sequenceNumbers.end());
  }
  std::vector<uint16_t> sent;
};

class CountingKeyFrameSender : public webrtc::KeyFrameRequestSender {
 public:
  void RequestKeyFrame() override { ++requests; }
  int requests = 0;
};

// The order of the members matters: thread_ comes first because the constructor asks for the
// current task queue, and nack_ comes last because it is given the clock, the senders, the trials
// and the processor.
class NackRequesterTest : public ::testing::Test {
 protected:
  NackRequesterTest()
      : nack_(webrtc::TaskQueueBase::Current(), &processor_, &clock_, &sender_, &keyFrames_, trials_) {}
  void receive(uint16_t seq, bool recovered = false) { nack_.OnReceivedPacket(seq, false, recovered); }
  // Moves the simulated clock and then runs a single pass by hand. A long step is therefore one
  // pass at its end, not one for every 20 ms in between.
  void after(int ms) {
    clock_.AdvanceTime(TimeDelta::Millis(ms));
    nack_.ProcessNacks();
  }

  rtc::AutoThread thread_;
  webrtc::SimulatedClock clock_{Timestamp::Seconds(100)};
  stack_test::FakeFieldTrials trials_;
  webrtc::NackPeriodicProcessor processor_{TimeDelta::Millis(20)};
  RecordingNackSender sender_;
  CountingKeyFrameSender keyFrames_;
  webrtc::NackRequester nack_;
};

TEST_F(NackRequesterTest, ReorderedPacketsWithinTheHoldAreNeverNacked) {
  test_support::LogCapture logs(rtc::LS_INFO);
  receive(1);
  receive(3);  // 2 is missing
  after(10);
  receive(2);  // late, within the 20 ms hold
  // 40 ms after the gap opened, the hold is over, but packet 2 has filled the gap in time.
  after(30);
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(logs.count("NACK hold 20 ms (fec_protected=0, rtt=100 ms): filled_by_fec=0 filled_by_reorder=1 "
                       "nacked=0"),
            1u);

  receive(5);  // 4 is missing
  after(10);
  EXPECT_TRUE(sender_.sent.empty());
  // Now 25 ms after the gap opened, past the hold of 20 ms.
  after(15);
  EXPECT_EQ(sender_.sent, std::vector<uint16_t>{4});
  // The counters changed, but the line waits for 10 s after the last one.
  EXPECT_EQ(logs.count("NACK hold "), 1u);
  receive(4);  // the retransmission: NACKed before, so not a filled gap
  after(10000);
  // The counters run on from the first line: the reordered packet is still counted, and the NACKed
  // one is added.
  EXPECT_EQ(logs.count("filled_by_reorder=1 nacked=1"), 1u);
}

TEST_F(NackRequesterTest, FecProtectedStreamsHoldLongerAndCountRecoveries) {
  test_support::LogCapture logs(rtc::LS_INFO);
  nack_.SetFecProtected(true);
  receive(10);
  receive(12);
  after(30);
  EXPECT_TRUE(sender_.sent.empty());  // hold is min(rtt / 2, 50 ms) = 50 ms
  receive(11, true);
  after(100);
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_TRUE(logs.contains("NACK hold 50 ms (fec_protected=1, rtt=100 ms): filled_by_fec=1 "
                            "filled_by_reorder=0 nacked=0"));
  // Shortens the hold for the next gap; with the former 50 ms, nothing would be sent after 25 ms.
  nack_.UpdateRtt(40);
  receive(14);
  after(25);
  EXPECT_EQ(sender_.sent, std::vector<uint16_t>{13});  // rtt 40 ms: hold 20 ms
}

TEST_F(NackRequesterTest, APacketMissingTooLongClearsTheListAndAsksForAKeyFrame) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  receive(100);
  receive(102);
  receive(105);  // 101, 103 and 104 missing
  // Fourteen steps take the missing packets to an age of 1400 ms; the step after the loop reaches
  // the 1500 ms give-up age for the 100 ms round trip.
  for (int i = 0; i < 14; ++i)
    after(100);  // NACKs every RTT, still below 1.5 s
  EXPECT_EQ(keyFrames_.requests, 0);
  // More than three numbers for three missing packets means that at least one was NACKed
  // repeatedly.
  EXPECT_GT(sender_.sent.size(), 3u);
  after(100);
  EXPECT_EQ(keyFrames_.requests, 1);
  EXPECT_EQ(logs.count("Sequence number 101 not recovered after 14 nacks / 1500 ms, clearing NACK list (size 3) "
                       "and requesting keyframe."),
            1u);
  const size_t sent = sender_.sent.size();
  after(500);
  EXPECT_EQ(sender_.sent.size(), sent);  // the list is empty
  EXPECT_EQ(keyFrames_.requests, 1);
}

}  // namespace
