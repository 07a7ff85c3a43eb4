#include "bench/glass_to_glass/encoder_stages.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace glass_to_glass {
namespace {

// A measured frame of a capture acquired at `acquiredUs` and handed over 100 us later, whose last
// packet came at `lastPacketUs`.
PairedFrame measuredFrame(int64_t acquiredUs, int64_t lastPacketUs) {
  PairedFrame frame;
  frame.paired = true;
  frame.capture = Capture{acquiredUs, acquiredUs - 500, acquiredUs};
  frame.handOver = HandOver{acquiredUs, acquiredUs + 100};
  frame.shown.lastPacketUs = lastPacketUs;
  return frame;
}

// The encoder's call of a picture the track source stamped at `capturedUs`: called at `startUs`,
// output `encodeUs` later.
EncodeCall encoderCall(int64_t capturedUs, int64_t startUs, int64_t encodeUs) {
  EncodeCall call;
  call.rtp = static_cast<uint32_t>(capturedUs / 1000 * 90);
  call.captureUs = capturedUs;
  call.startUs = startUs;
  call.outputUs = startUs + encodeUs;
  call.returnUs = call.outputUs + 50;
  return call;
}

// A still screen: the capturer replays its last capture every 40 ms, under a timestamp no capture
// has (so no hand-over of it is logged). One echo comes while a replay is being encoded and waits
// for it; one comes while the encoder is idle; one comes right behind the encoding of the echo
// before it.
TEST(EncoderStagesTest, AFrameHandedOverWhileTheEncoderIsOnAReplayWaitsForIt) {
  Pairing pairing;
  pairing.frames = {measuredFrame(1'005'000, 1'031'000), measuredFrame(1'200'000, 1'216'000),
                    measuredFrame(1'210'000, 1'240'000)};
  PairedFrame unpaired;
  pairing.frames.push_back(unpaired);
  const std::vector<HandOver> handOvers = {pairing.frames[0].handOver, pairing.frames[1].handOver,
                                           pairing.frames[2].handOver};
  const std::vector<EncodeCall> calls = {
      encoderCall(1'000'000, 1'000'050, 15'000),  // replay, busy until 1'015'100
      encoderCall(1'005'100, 1'015'150, 15'000),  // the first echo, behind it
      encoderCall(1'040'000, 1'040'050, 15'000),  // replays
      encoderCall(1'080'000, 1'080'050, 15'000),
      encoderCall(1'120'000, 1'120'050, 15'000),
      encoderCall(1'160'000, 1'160'050, 15'000),
      encoderCall(1'200'100, 1'200'200, 15'000),  // the second echo, the encoder idle
      encoderCall(1'210'100, 1'215'250, 15'000),  // the third, behind the second
  };

  const EncoderBreakdown breakdown = encoderStages(pairing, calls, handOvers, {{1'000'000, 1'200'000}});

  ASSERT_EQ(breakdown.frames.size(), 3u) << "the unpaired frame has no stages";
  const EncoderStages& behindReplay = breakdown.frames[0];
  EXPECT_TRUE(behindReplay.busy);
  EXPECT_TRUE(behindReplay.behindReplay);
  EXPECT_DOUBLE_EQ(behindReplay.waitBehind, 10.0);
  EXPECT_DOUBLE_EQ(behindReplay.handOver, 0.1);
  EXPECT_DOUBLE_EQ(behindReplay.queue, 10.05);
  EXPECT_DOUBLE_EQ(behindReplay.encode, 15.0);
  EXPECT_DOUBLE_EQ(behindReplay.send, 0.85);
  EXPECT_NEAR(behindReplay.handOver + behindReplay.queue + behindReplay.encode + behindReplay.send, 26.0, 1e-9)
      << "the stages add up to acquired -> last packet";

  const EncoderStages& idle = breakdown.frames[1];
  EXPECT_FALSE(idle.busy);
  EXPECT_DOUBLE_EQ(idle.queue, 0.1);

  const EncoderStages& behindEcho = breakdown.frames[2];
  EXPECT_TRUE(behindEcho.busy);
  EXPECT_FALSE(behindEcho.behindReplay) << "the picture before it was a capture, handed over";
  EXPECT_DOUBLE_EQ(behindEcho.waitBehind, 5.15);

  // Five replays started in the 200 ms measured, each encoded in 15 ms.
  EXPECT_DOUBLE_EQ(breakdown.replaysPerSecond, 25.0);
  EXPECT_EQ(breakdown.replayEncodeMs, std::vector<double>(5, 15.0));
}

// The encoder left a picture out: its frame has no encoder stages rather than made-up ones.
TEST(EncoderStagesTest, AFrameWithoutItsEncoderOutputHasNoStages) {
  Pairing pairing;
  pairing.frames = {measuredFrame(1'000'000, 1'030'000)};
  EncodeCall dropped = encoderCall(1'000'100, 1'000'200, 0);
  dropped.outputUs = -1;
  const EncoderBreakdown breakdown =
      encoderStages(pairing, {dropped}, {pairing.frames[0].handOver}, {{1'000'000, 1'100'000}});
  EXPECT_TRUE(breakdown.frames.empty());
}

// The moving screen drawn every 16 ms, drawings A to F, of which the last five are measured. The
// encoder takes A before them, B, B again (the capturer took it twice: the call's window changed
// beside it) and E; it is called with D but leaves it out; it encodes a replay in between, and C
// and F are never handed over. Five drawings over three encoded pictures of them.
TEST(EncoderStagesTest, TheScreenAdvancesByTheMeasuredDrawingsOverTheEncodedPicturesOfThem) {
  const int64_t a = 1'000'000, b = 1'016'000, c = 1'032'000, d = 1'048'000, e = 1'064'000, f = 1'080'000;
  const std::map<int64_t, Capture> captures = {
      {1, {1, a, a + 1'000}}, {2, {2, b, b + 1'000}}, {3, {3, b, b + 9'000}},
      {4, {4, d, d + 1'000}}, {5, {5, e, e + 1'000}}, {6, {6, c, c + 1'000}},  // 6: C captured, not handed over
  };
  const std::vector<HandOver> handOvers = {
      {1, a + 1'200}, {2, b + 1'200}, {3, b + 9'200}, {4, d + 1'200}, {5, e + 1'200}};
  EncodeCall leftOut = encoderCall(d + 1'250, d + 1'300, 0);
  leftOut.outputUs = -1;
  const std::vector<EncodeCall> calls = {
      encoderCall(a + 1'250, a + 1'300, 12'000),  // A, not measured
      encoderCall(b + 1'250, b + 1'300, 7'000),   // B
      encoderCall(b + 9'250, b + 9'300, 12'000),  // B again
      encoderCall(1'040'000, 1'040'050, 5'000),   // a replay
      leftOut,                                    // D
      encoderCall(e + 1'250, e + 1'300, 12'000),  // E
  };
  std::set<uint32_t> measured;
  for (const int64_t drawn : {b, c, d, e, f}) measured.insert(static_cast<uint32_t>(drawn));

  EXPECT_DOUBLE_EQ(drawingsPerEncodedPicture(measured, calls, handOvers, captures), 5.0 / 3.0);
  EXPECT_DOUBLE_EQ(drawingsPerEncodedPicture({static_cast<uint32_t>(f)}, calls, handOvers, captures), 0.0)
      << "no encoded picture of the drawings";
}

// The floor's pictures are kept only where the host's encoder was idle all through them: from a
// call to its output, or to its return where that came later, or to the return of a call whose
// picture it left out.
TEST(EncoderStagesTest, TheEncoderIsAtWorkFromItsCallUntilItsOutputOrReturn) {
  EncodeCall returnsLate = encoderCall(1'040'000, 1'040'000, 10'000);  // output 1'050'000
  returnsLate.returnUs = 1'056'000;
  EncodeCall leftOut = encoderCall(1'080'000, 1'080'000, 0);
  leftOut.outputUs = -1;
  leftOut.returnUs = 1'083'000;
  const std::vector<EncodeCall> calls = {encoderCall(1'000'000, 1'000'000, 15'000),  // to 1'015'050
                                         returnsLate, leftOut};
  struct Case {
    Span picture;
    bool atWork;
    const char* what;
  };
  const Case cases[] = {
      {{990'000, 999'999}, false, "before the first call"},
      {{995'000, 1'000'000}, true, "up to the moment of a call"},
      {{1'005'000, 1'010'000}, true, "within an encoding"},
      {{1'015'000, 1'030'000}, true, "from before a call's return"},
      {{1'015'100, 1'039'000}, false, "between two calls"},
      {{1'030'000, 1'070'000}, true, "over a whole call"},
      {{1'052'000, 1'054'000}, true, "after the output, before the return"},
      {{1'056'001, 1'079'000}, false, "after the return"},
      {{1'082'000, 1'090'000}, true, "a call that gave no output, until it returned"},
      {{1'083'001, 1'200'000}, false, "after the last call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encoderAtWork(calls, c.picture), c.atWork);
  }
}

}  // namespace
}  // namespace glass_to_glass
