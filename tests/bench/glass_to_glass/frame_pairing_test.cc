#include "bench/glass_to_glass/frame_pairing.h"

#include <gtest/gtest.h>

namespace glass_to_glass {
namespace {

// The RTP timestamp of the frame a hand-over at `atUs` became: 90 x the NTP millisecond, whose
// clock runs some way off the probe's, plus the sender's offset (here one that wraps).
uint32_t rtpOf(int64_t atUs) {
  return static_cast<uint32_t>(90 * ((atUs + 3'724'123'456) / 1000)) + 0xfffff000u;
}

Received shown(int64_t handedAtUs, int64_t drawnUs, int64_t lastPacketUs) {
  return Received{rtpOf(handedAtUs), lastPacketUs, lastPacketUs + 2000, lastPacketUs + 5000, drawnUs};
}

// Drawings captured twice (the call's window redraws on the shared screen), of which the encoder
// took one capture and skipped the other, in either order; a drawing whose only capture was
// skipped, before the next drawing's; a replay of a capture; a frame the probe missed.
TEST(FramePairingTest, EachFrameGetsTheCaptureItWasEncodedFromAndSkippedCapturesNone) {
  const std::map<int64_t, Capture> captures = {
      {1, {1, 1'000'000, 1'001'000}},  // drawing A, encoded
      {2, {2, 1'000'000, 1'013'000}},  // drawing A again, skipped
      {3, {3, 1'020'000, 1'021'000}},  // drawing B, skipped
      {4, {4, 1'020'000, 1'030'000}},  // drawing B again, encoded
      {5, {5, 1'050'000, 1'051'000}},  // drawing C, skipped: C is never shown
      {6, {6, 1'066'000, 1'067'000}},  // drawing D, encoded
  };
  const std::vector<HandOver> handOvers = {{1, 1'001'200}, {2, 1'013'200}, {3, 1'021'300}, {4, 1'030'200},
                                           {1, 1'035'000}, {5, 1'051'100}, {6, 1'067'300}};
  const Received a = shown(1'001'200, 1'000'000, 1'010'000);
  const Received b = shown(1'030'200, 1'020'000, 1'040'000);
  const Received d = shown(1'067'300, 1'066'000, 1'075'000);
  const Received missed = shown(1'090'000, 1'088'000, 1'097'000);
  // A shown again by the replay of its capture: received, but not measured.
  const Received replay = shown(1'035'000, 1'000'000, 1'042'000);

  const Pairing pairing = pairFrames({a, b, replay, d, missed}, {a, b, d, missed}, handOvers, captures);

  ASSERT_TRUE(pairing.offsetFound);
  ASSERT_EQ(pairing.frames.size(), 4u);
  struct Expected {
    int64_t key;
    double capture;
    double encodeSend;
  };
  const Expected expected[] = {{1, 1.0, 9.0}, {4, 10.0, 10.0}, {6, 1.0, 8.0}};
  for (size_t i = 0; i < 3; ++i) {
    const PairedFrame& frame = pairing.frames[i];
    SCOPED_TRACE("measured frame " + std::to_string(i));
    ASSERT_TRUE(frame.paired);
    EXPECT_EQ(frame.capture.key, expected[i].key);
    EXPECT_DOUBLE_EQ(frame.stages.capture, expected[i].capture);
    EXPECT_DOUBLE_EQ(frame.stages.encodeSend, expected[i].encodeSend);
    EXPECT_DOUBLE_EQ(frame.stages.capture + frame.stages.encodeSend + frame.stages.decode + frame.stages.render,
                     frame.stages.total);
  }
  EXPECT_FALSE(pairing.frames[3].paired) << "a frame whose hand-over the probe missed";
  EXPECT_EQ(pairing.unpaired, 1u);
  EXPECT_EQ(pairing.otherDrawing, 0u);
  EXPECT_EQ(pairing.skipped, 3u) << "the second capture of A, the first of B and the one of C";
}

// Without a capture of any shown drawing there is no offset, and no frame is paired by nearness.
TEST(FramePairingTest, NothingIsPairedWithoutTheOffset) {
  const std::map<int64_t, Capture> captures = {{1, {1, 500'000, 501'000}}};
  const Pairing pairing =
      pairFrames({shown(1'001'200, 1'000'000, 1'010'000)}, {shown(1'001'200, 1'000'000, 1'010'000)},
                 {{1, 1'001'200}}, captures);
  EXPECT_FALSE(pairing.offsetFound);
  ASSERT_EQ(pairing.frames.size(), 1u);
  EXPECT_FALSE(pairing.frames[0].paired);
  EXPECT_EQ(pairing.unpaired, 1u);
  EXPECT_DOUBLE_EQ(pairing.frames[0].stages.total, 15.0);
}

}  // namespace
}  // namespace glass_to_glass
