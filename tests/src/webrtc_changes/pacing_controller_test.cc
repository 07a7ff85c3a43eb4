// Video-burst pacing, burst trains and frame timing lines of the stack's pacing controller.
#include "modules/pacing/pacing_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "stack_test_support.h"
#include "system_wrappers/include/clock.h"
#include "tests/support/log_capture.h"

namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::RtpPacketMediaType;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// With the 12-byte RTP header a packet counts 1212 bytes, so 50 packets make 60,600 bytes and pass
// the 50,000-byte limit the train tests use, while 41 make 49,692 and stay below it.
constexpr size_t kPayload = 1200;

// One packet as it left the pacer; train is -1 when it belonged to no burst train.
struct SentPacket {
  RtpPacketMediaType type;
  int train;
  Timestamp at;
};

// Notes the type, train and simulated send time of each packet and then drops it. It supplies
// neither FEC nor padding, so sent holds nothing but what a test queued. The packet type must be
// set before sending, since it is read without a check.
class RecordingSender : public webrtc::PacingController::PacketSender {
 public:
  explicit RecordingSender(webrtc::Clock* clock) : clock_(clock) {}
  void SendPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet,
                  const webrtc::PacedPacketInfo& info) override {
    sent.push_back({*packet->packet_type(), info.burst_train_id, clock_->CurrentTime()});
  }
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> FetchFec() override { return {}; }
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> GeneratePadding(DataSize) override { return {}; }

  std::vector<SentPacket> sent;

 private:
  webrtc::Clock* clock_;
};

// The clock, the sender and the sequence numbers live on when make builds another pacer, so a test
// that does this in a loop has to clear the sent list itself. The pacer holds references to the
// clock and the sender, which are declared before it and so outlive it.
class PacerTest : public ::testing::Test {
 protected:
  // Every test starts from 1000 kbps for media and no padding, which is the rate the expected
  // times and log lines build on.
  void make(stack_test::FakeFieldTrials trials = {}) {
    trials_ = std::move(trials);
    pacer_ = std::make_unique<webrtc::PacingController>(&clock_, &sender_, trials_);
    pacer_->SetPacingRates(DataRate::KilobitsPerSec(1000), DataRate::Zero());
  }
  // Queues one frame of `packets` packets; the last carries the marker bit unless told otherwise.
  void queueFrame(int packets, RtpPacketMediaType type = RtpPacketMediaType::kVideo, bool key = false,
                  size_t payload = kPayload, bool marker = true) {
    for (int i = 0; i < packets; ++i) {
      auto packet = std::make_unique<webrtc::RtpPacketToSend>(nullptr);
      packet->set_packet_type(type);
      packet->SetSsrc(1234);
      packet->SetSequenceNumber(sequence_++);
      packet->SetPayloadSize(payload);
      packet->set_first_packet_of_frame(i == 0);
      packet->set_is_key_frame(key);
      // A frame of one packet is both first and last, so it carries the first-packet flag and the
      // marker.
      packet->SetMarker(marker && i == packets - 1);
      pacer_->EnqueuePacket(std::move(packet));
    }
  }
  // Runs send passes on the simulated clock until the queue is empty.
  void drain() {
    // The limit on passes keeps a pacer that never empties from hanging the test; the assertion
    // after the loop then reports it.
    for (int i = 0; i < 100000 && pacer_->QueueSizePackets() > 0; ++i) {
      const Timestamp next = pacer_->NextSendTime();
      // Time moves only when the next send lies ahead. An overdue or infinite send time leads
      // straight to another pass.
      if (next.IsFinite() && next > clock_.CurrentTime())
        clock_.AdvanceTime(next - clock_.CurrentTime());
      pacer_->ProcessPackets();
    }
    ASSERT_EQ(pacer_->QueueSizePackets(), 0u);
  }
  std::vector<int> trainsOf(size_t from, size_t count) const {
    std::vector<int> out;
    for (size_t i = from; i < from + count; ++i)
      out.push_back(sender_.sent.at(i).train);
    return out;
  }
  // Time from the first to the last of count packets; count must be at least 1.
  TimeDelta spread(size_t from, size_t count) const {
    return sender_.sent.at(from + count - 1).at - sender_.sent.at(from).at;
  }

  webrtc::SimulatedClock clock_{Timestamp::Seconds(1000)};
  RecordingSender sender_{&clock_};
  stack_test::FakeFieldTrials trials_;
  std::unique_ptr<webrtc::PacingController> pacer_;
  uint16_t sequence_ = 1;
};

TEST_F(PacerTest, BigVideoFramesOpenNumberedTrainsAndLeaveAtTheBurstRate) {
  struct Case {
    const char* name;
    stack_test::FakeFieldTrials trials;
    DataRate burstRate;
    DataSize bigFrame;
    RtpPacketMediaType type;
    int firstFramePackets;
    DataSize overheadPerPacket;
    int expectedFirstTrain;
    int expectedThirdTrain;
    bool expectBurst;
  };
  const DataRate burst = DataRate::KilobitsPerSec(100000);
  const DataSize big = DataSize::Bytes(50000);
  const Case cases[] = {
      {"trains and burst", {}, burst, big, RtpPacketMediaType::kVideo, 50, DataSize::Zero(), 0, 1, true},
      {"no big-frame size: burst without trains", {}, burst, DataSize::Zero(), RtpPacketMediaType::kVideo, 50,
       DataSize::Zero(), -1, -1, true},
      {"burst rate off: trains at the pacing rate", {}, DataRate::Zero(), big, RtpPacketMediaType::kVideo, 50,
       DataSize::Zero(), 0, 1, false},
      {"queue draining disabled", {{"WebRTC-Pacer-DrainQueue", "Disabled"}}, burst, big,
       RtpPacketMediaType::kVideo, 50, DataSize::Zero(), -1, -1, false},
      {"transport overhead does not count toward a big frame", {}, burst, big, RtpPacketMediaType::kVideo, 41,
       DataSize::Bytes(100), -1, 0, true},
      {"retransmissions are not video", {}, burst, big, RtpPacketMediaType::kRetransmission, 50,
       DataSize::Zero(), -1, 0, false},
  };
  // In the overhead case, 41 packets are 49,692 bytes with RTP headers but 53,792 with 100 bytes
  // of transport overhead each. The overhead alone would pass the limit, so the expected -1 shows
  // that it is left out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.sent.clear();
    make(c.trials);
    if (!c.overheadPerPacket.IsZero()) {
      pacer_->SetIncludeOverhead();
      pacer_->SetTransportOverhead(c.overheadPerPacket);
    }
    pacer_->SetVideoBurstRate(c.burstRate);
    pacer_->SetBigFrameSize(c.bigFrame);

    queueFrame(c.firstFramePackets, c.type, true);
    drain();
    queueFrame(5);  // small frame after the queue emptied: never a train
    drain();
    // Opens the next train. The id is 1 if the first frame took 0, and 0 if the first frame opened
    // none, so ids aren't used up by frames without a train.
    queueFrame(50);
    drain();

    const size_t first = c.firstFramePackets;
    ASSERT_EQ(sender_.sent.size(), first + 55);
    EXPECT_EQ(trainsOf(0, first), std::vector<int>(first, c.expectedFirstTrain));
    EXPECT_EQ(trainsOf(first, 5), std::vector<int>(5, -1));
    EXPECT_EQ(trainsOf(first + 5, 50), std::vector<int>(50, c.expectedThirdTrain));
    // An emptied queue closes the train, so none may be open now.
    EXPECT_EQ(pacer_->burst_train_id(), -1);
    // About 50 kB take 4 ms at 100 Mbit/s and 400 ms at the pacing rate of 1 Mbit/s (simulated time).
    const TimeDelta firstFrame = spread(0, first);
    if (c.expectBurst)
      EXPECT_LT(firstFrame, TimeDelta::Millis(50)) << ToString(firstFrame);
    else
      EXPECT_GT(firstFrame, TimeDelta::Millis(300)) << ToString(firstFrame);
  }
}

TEST_F(PacerTest, OpenTrainTagsLaterVideoUntilTheVideoQueueEmpties) {
  make();
  // With bursting off, the frame needs nearly half a second at 1000 kbps, and the train has to
  // stay open all that time.
  pacer_->SetVideoBurstRate(DataRate::Zero());
  pacer_->SetBigFrameSize(DataSize::Bytes(50000));
  queueFrame(50, RtpPacketMediaType::kVideo, true);
  queueFrame(3, RtpPacketMediaType::kAudio, false, 100);
  // Five packets are far too small to open a train, so their id can only come from the one already
  // open.
  queueFrame(5);  // queued while the train is open
  drain();
  int tagged = 0;
  for (const SentPacket& p : sender_.sent) {
    if (p.type == RtpPacketMediaType::kAudio)
      EXPECT_EQ(p.train, -1);
    else
      tagged += p.train == 0;
  }
  // 50 packets of the big frame and 5 of the small one; the three audio packets keep -1 although
  // they were queued in between.
  EXPECT_EQ(tagged, 55);
}

TEST_F(PacerTest, BurstRateChangesAndApplicationAreLogged) {
  // Has to start before make, because the SetPacingRates line checked further down is logged
  // there.
  test_support::LogCapture logs(rtc::LS_VERBOSE);
  make();
  pacer_->SetVideoBurstRate(DataRate::KilobitsPerSec(400000));
  // Setting the same rate again must not log a second change.
  pacer_->SetVideoBurstRate(DataRate::KilobitsPerSec(400000));
  pacer_->SetVideoBurstRate(DataRate::Zero());
  EXPECT_EQ(logs.count("video-burst off -> 400000kbps", rtc::LS_WARNING), 1u);
  EXPECT_EQ(logs.count("video-burst 400000kbps -> off", rtc::LS_WARNING), 1u);

  pacer_->SetVideoBurstRate(DataRate::KilobitsPerSec(100000));
  // The lines below are checked before drain, so the burst rate is applied as soon as the frame is
  // queued and not first in a send pass.
  queueFrame(2, RtpPacketMediaType::kVideo, true);
  EXPECT_TRUE(logs.contains("[PACER_DEBUG] VIDEO_ENQUEUE_START is_keyframe=true queue_packets=0 "
                            "queue_bytes=0 bytes pacing_rate=1000kbps media_debt=0B"));
  EXPECT_TRUE(logs.contains("[PACER_DEBUG] VIDEO_BURST_APPLY burst_rate=100000kbps prev_rate=1000kbps "
                            "queued_video=2"));
  EXPECT_TRUE(logs.contains("[BWE_DEBUG] PacingController SetPacingRates: pacing=1000 kbps, padding=0 kbps"));
  drain();

  // A burst rate below the raised rate is not applied.
  logs.clear();
  // 500 kbps is below the pacing rate of 1000 kbps, so applying it would slow the frame down.
  pacer_->SetVideoBurstRate(DataRate::KilobitsPerSec(500));
  queueFrame(2);
  EXPECT_FALSE(logs.contains("VIDEO_BURST_APPLY"));
  drain();
}

TEST_F(PacerTest, FrameStatisticsReportTheWorstFrameOfEachSecond) {
  test_support::LogCapture logs(rtc::LS_INFO);
  make();
  // One frame every 100 ms; the fifth is a three-packet key frame, the largest of the window.
  for (int frame = 0; frame < 10; ++frame) {
    queueFrame(frame == 4 ? 3 : 1, RtpPacketMediaType::kVideo, frame == 4, 1000);
    drain();
    clock_.AdvanceTime(TimeDelta::Millis(100));
  }
  // Frames completing 0..900 ms after the window start stay in it; nothing is reported yet.
  EXPECT_FALSE(logs.contains("[PACER_STATS]"));
  // The eleventh frame completes more than a second after the window began and so triggers the
  // report. It isn't part of it: the line says 10 frames, and this one opens the next window.
  queueFrame(1, RtpPacketMediaType::kVideo, false, 1000);
  drain();
  // The key frame counts 3 x (1000 payload + 12 header) bytes and took longest to leave.
  EXPECT_EQ(logs.count("[PACER_STATS] frames=10 "), 1u);
  EXPECT_EQ(logs.count(" max_frame_bytes=3036 max_is_keyframe=true pacing_rate=1000kbps"), 1u);

  // A frame whose last packet lacks the marker never completes.
  logs.clear();
  // Puts the open window past its second, so that any completed frame would now cause a report.
  clock_.AdvanceTime(TimeDelta::Millis(1500));
  queueFrame(2, RtpPacketMediaType::kVideo, false, 1000, false);
  drain();
  EXPECT_FALSE(logs.contains("[PACER_STATS]"));
  queueFrame(1, RtpPacketMediaType::kVideo, false, 1000);
  drain();
  // The one frame is the eleventh from above. Neither the frame without a marker nor the one that
  // triggered this report is counted.
  EXPECT_EQ(logs.count("[PACER_STATS] frames=1 "), 1u);
}

}  // namespace
