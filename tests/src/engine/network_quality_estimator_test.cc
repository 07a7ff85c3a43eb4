#include "engine/network_quality_estimator.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace halvo {
namespace {

// An uplink sample of `lostPercent` loss out of 100 packets at `rttMs`, otherwise unmeasured.
NetworkQualitySample uplinkSample(int64_t lost, double rttMs) {
  NetworkQualitySample sample;
  sample.uplinkLost = lost;
  sample.uplinkSent = 100;
  sample.rttMs = rttMs;
  sample.uplinkValid = true;
  return sample;
}

TEST(NetworkQualityEstimatorTest, ScoreLevelsFollowTheThresholdsAndImproveOnlyBelowEightyPercent) {
  struct Case {
    double score;
    int previous;
    int level;
  };
  const Case cases[] = {
      {-1, 0, 0},    {-1, 3, 0},   {0, 0, 1},     {120, 0, 1},   {120.01, 0, 2}, {300, 0, 2},
      {300.5, 0, 3}, {550, 0, 3},  {551, 0, 4},   {800, 0, 4},   {800.1, 0, 5},
      // Worse levels are taken at once.
      {560, 2, 4},   {900, 1, 5},
      // With a previous level of 3, 290 stays at 3 (0.8 x 300 = 240 < 290) and 200 moves to 2
      // (0.8 x 120 = 96 < 200 <= 240).
      {290, 3, 3},   {200, 3, 2},  {241, 3, 3},   {240, 3, 2},   {96, 3, 1},     {97, 3, 2},
      {100, 5, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkQualityEstimator::level(c.score, c.previous), c.level)
        << "score " << c.score << " after level " << c.previous;
  }
}

TEST(NetworkQualityEstimatorTest, ThroughputDropLevelsHaveNoHysteresis) {
  struct Case {
    double drop;
    int level;
  };
  const Case cases[] = {{-1, 0}, {0, 1}, {25, 1}, {25.1, 2}, {55, 2}, {55.5, 3},
                        {80, 3}, {80.5, 4}, {92, 4}, {92.1, 5}, {100, 5}};
  for (const Case& c : cases) EXPECT_EQ(NetworkQualityEstimator::dropLevel(c.drop), c.level) << c.drop;
}

TEST(NetworkQualityEstimatorTest, StallLevelCountsTheMarks) {
  struct Case {
    int samples;
    int marked;
    int level;
  };
  const Case cases[] = {{2, 2, 0}, {3, 0, 1}, {3, 1, 1}, {5, 2, 2}, {5, 3, 2},  {10, 4, 3},
                        {10, 6, 3}, {20, 7, 4}, {20, 12, 4}, {20, 13, 5}, {20, 20, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkQualityEstimator::stallLevel(c.samples, c.marked), c.level)
        << c.marked << " of " << c.samples;
  }
}

TEST(NetworkQualityEstimatorTest, MedianTakesTheUpperMiddleValue) {
  const double four[] = {40, 10, 30, 20};
  EXPECT_EQ(NetworkQualityEstimator::medianOf(four, 4), 30);
  const double three[] = {5, 1, 3};
  EXPECT_EQ(NetworkQualityEstimator::medianOf(three, 3), 3);
  const double two[] = {5, 1};
  EXPECT_EQ(NetworkQualityEstimator::medianOf(two, 2), -1);
}

TEST(NetworkQualityEstimatorTest, UplinkScoreForgivesLowLossOnlyWithAShortRoundTrip) {
  struct Case {
    const char* name;
    double rttMs;
    int level;  // 8 % loss
  };
  // 8 % at 90 ms counts as no loss: 90 x 300 / 500 = 54, level 1. At 100 ms:
  // 8 x 500 / 30 + 60 = 193.3, level 2.
  const Case cases[] = {{"short round trip", 90, 1}, {"100 ms round trip", 100, 2}};
  for (const Case& c : cases) {
    NetworkQualityEstimator estimator;
    for (int i = 0; i < 3; ++i) estimator.update(uplinkSample(8, c.rttMs));
    EXPECT_EQ(estimator.uplinkLevel(), c.level) << c.name;
  }
}

TEST(NetworkQualityEstimatorTest, UplinkStaysUnknownBelowThreeLossSamplesEvenWithAThroughputDrop) {
  NetworkQualityEstimator estimator;
  NetworkQualitySample peak;
  peak.bandwidthEstimateBps = 2000000;
  peak.sendRateBps = 1800000;
  peak.uplinkValid = true;
  estimator.update(peak);
  // A 95 % drop alone would be level 5.
  NetworkQualitySample dropped = uplinkSample(0, 20);
  dropped.bandwidthEstimateBps = 100000;
  dropped.sendRateBps = 100000;
  estimator.update(dropped);
  estimator.update(dropped);
  EXPECT_EQ(estimator.uplinkLevel(), 0);
  // The third loss sample makes a score; the drop then sets the level.
  estimator.update(dropped);
  EXPECT_EQ(estimator.uplinkLevel(), 5);
}

TEST(NetworkQualityEstimatorTest, ThroughputDropIsMeasuredAgainstTheAcceptedPeak) {
  struct Case {
    const char* name;
    double estimate;
    double sendRate;
    int level;
  };
  // Peak 1,000,000 bps; a good score (level 1) otherwise.
  const Case cases[] = {
      {"no drop", 1000000, 900000, 1},
      {"25 % drop", 750000, 700000, 1},
      {"25.1 % drop", 749000, 700000, 2},
      {"60 % drop", 400000, 400000, 3},
      // A sender using less than half of the estimate says nothing about the path.
      {"idle sender", 100000, 40000, 1},
  };
  for (const Case& c : cases) {
    NetworkQualityEstimator estimator;
    NetworkQualitySample sample = uplinkSample(0, 20);
    sample.bandwidthEstimateBps = 1000000;
    sample.sendRateBps = 900000;
    for (int i = 0; i < 3; ++i) estimator.update(sample);
    ASSERT_EQ(estimator.uplinkLevel(), 1) << c.name;
    sample.bandwidthEstimateBps = c.estimate;
    sample.sendRateBps = c.sendRate;
    estimator.update(sample);
    EXPECT_EQ(estimator.uplinkLevel(), c.level) << c.name;
  }
}

TEST(NetworkQualityEstimatorTest, PeakIsTakenOnlyWhileTheSenderUsesHalfTheEstimate) {
  NetworkQualityEstimator estimator;
  NetworkQualitySample sample = uplinkSample(0, 20);
  sample.bandwidthEstimateBps = 1000000;
  sample.sendRateBps = 600000;
  for (int i = 0; i < 3; ++i) estimator.update(sample);
  // 4,000,000 with a send rate below half of it is no new peak, so 1,000,000 is no drop.
  sample.bandwidthEstimateBps = 4000000;
  sample.sendRateBps = 1000000;
  estimator.update(sample);
  sample.bandwidthEstimateBps = 1000000;
  sample.sendRateBps = 900000;
  estimator.update(sample);
  EXPECT_EQ(estimator.uplinkLevel(), 1);
}

TEST(NetworkQualityEstimatorTest, InvalidUplinkForcesZeroAndDropsTheHysteresis) {
  NetworkQualityEstimator estimator;
  // 20 % loss at 20 ms: 20 x 500 / 30 + 12 = 345.3, level 3.
  for (int i = 0; i < 3; ++i) estimator.update(uplinkSample(20, 20));
  ASSERT_EQ(estimator.uplinkLevel(), 3);
  NetworkQualitySample invalid = uplinkSample(20, 20);
  invalid.uplinkValid = false;
  estimator.update(invalid);
  EXPECT_EQ(estimator.uplinkLevel(), 0);
  // The invalid sample still entered the windows. With the stored level 0 the next one is taken
  // without hysteresis: 20, 20, 20, 20, 0 -> 16 %: 16 x 500 / 30 + 12 = 278.7, level 2 (from
  // level 3 it would have stayed 3).
  estimator.update(uplinkSample(0, 20));
  EXPECT_EQ(estimator.uplinkLevel(), 2);
}

TEST(NetworkQualityEstimatorTest, HysteresisKeepsALevelUntilTheScoreFallsWellBelowTheBoundary) {
  NetworkQualityEstimator estimator;
  for (int i = 0; i < 3; ++i) estimator.update(uplinkSample(20, 20));  // 345.3, level 3
  ASSERT_EQ(estimator.uplinkLevel(), 3);
  // Window 20, 20, 20, 12 -> 18 %: 312, still 3. Then 20, 20, 20, 12, 10 -> 16.4 %: 285.3, above
  // 0.8 x 300 = 240, so 3 stays although the plain level would be 2.
  estimator.update(uplinkSample(12, 20));
  EXPECT_EQ(estimator.uplinkLevel(), 3);
  estimator.update(uplinkSample(10, 20));
  EXPECT_EQ(estimator.uplinkLevel(), 3);
  // The oldest samples leave the window: 20, 12, 10, 0, 0 -> 8.4 % at 20 ms is forgiven: 12,
  // level 1.
  estimator.update(uplinkSample(0, 20));
  estimator.update(uplinkSample(0, 20));
  EXPECT_EQ(estimator.uplinkLevel(), 1);
}

TEST(NetworkQualityEstimatorTest, DownlinkAddsResidualLossJitterAndStalls) {
  struct Case {
    const char* name;
    int64_t lost;
    int64_t recovered;
    double jitterMs;
    int stalls;  // marked samples among 20
    int level;
  };
  const Case cases[] = {
      // 0 residual loss, rtt 20 (12), jitter 10: 22, level 1.
      {"clean", 0, 0, 10, 0, 1},
      // 10 lost, 10 recovered: no residual loss.
      {"recovered losses", 10, 10, 10, 0, 1},
      // 10 % residual loss and no forgiveness on the downlink: 166.7 + 12 + 10 = 188.7, level 2.
      {"residual loss", 10, 0, 10, 0, 2},
      // Jitter 300 ms: 12 + 300 = 312, level 3.
      {"jitter", 0, 0, 300, 0, 3},
      // 13 stall marks among 20 samples make it level 5.
      {"stalls", 0, 0, 10, 13, 5},
      {"fewer stalls", 0, 0, 10, 12, 4},
  };
  for (const Case& c : cases) {
    NetworkQualityEstimator estimator;
    for (int i = 0; i < 20; ++i) {
      NetworkQualitySample sample;
      sample.rttMs = 20;
      sample.downlinkLost = c.lost;
      sample.downlinkExpected = 100;
      sample.downlinkRecovered = c.recovered;
      sample.jitterMs = c.jitterMs;
      sample.stallFlag = i < c.stalls;
      sample.downlinkValid = true;
      estimator.update(sample);
    }
    EXPECT_EQ(estimator.downlinkLevel(), c.level) << c.name;
  }
}

TEST(NetworkQualityEstimatorTest, StallsAloneGiveNoDownlinkLevelAndInvalidDownlinkIsZero) {
  NetworkQualityEstimator estimator;
  NetworkQualitySample sample;
  sample.stallFlag = true;
  sample.downlinkValid = true;
  for (int i = 0; i < 20; ++i) estimator.update(sample);
  EXPECT_EQ(estimator.downlinkLevel(), 0);

  NetworkQualityEstimator invalid;
  NetworkQualitySample measured;
  measured.downlinkLost = 0;
  measured.downlinkExpected = 100;
  measured.downlinkValid = false;
  for (int i = 0; i < 3; ++i) invalid.update(measured);
  EXPECT_EQ(invalid.downlinkLevel(), 0);
}

TEST(NetworkQualityEstimatorTest, ResetForgetsWindowsPeakAndLevels) {
  NetworkQualityEstimator estimator;
  for (int i = 0; i < 3; ++i) estimator.update(uplinkSample(50, 300));
  ASSERT_GT(estimator.uplinkLevel(), 0);
  estimator.reset();
  EXPECT_EQ(estimator.uplinkLevel(), 0);
  EXPECT_EQ(estimator.downlinkLevel(), 0);
  estimator.update(uplinkSample(0, 20));
  EXPECT_EQ(estimator.uplinkLevel(), 0);  // one sample again
}

TEST(CombinePeerStatsTest, AddsRatesTakesWorstRoundTripAndKeepsTheFirstRecordsTexts) {
  EXPECT_EQ(combinePeerStats({}).packets, -1);
  EXPECT_EQ(combinePeerStats({}).renderFps, -1);

  StreamStats a;
  a.videoBitrateKbps = 800;
  a.audioBitrateKbps = 32;
  a.targetBitrateKbps = 900;
  a.rttMs = 40;
  a.lossRate = 0.01;
  a.packetsLost = 3;
  a.packets = 1000;
  a.videoCodec = "H264";
  StreamStats b;
  b.videoBitrateKbps = 600;
  b.audioBitrateKbps = 32;
  b.targetBitrateKbps = 700;
  b.rttMs = 90;
  b.lossRate = 0.005;
  b.packetsLost = 2;
  b.packets = 500;
  b.videoCodec = "VP8";
  const StreamStats both = combinePeerStats({{"1", a}, {"2", b}});
  EXPECT_EQ(both.videoBitrateKbps, 1400);
  EXPECT_EQ(both.audioBitrateKbps, 64);
  EXPECT_EQ(both.targetBitrateKbps, 1600);
  EXPECT_EQ(both.rttMs, 90);
  EXPECT_EQ(both.lossRate, 0.01);
  EXPECT_EQ(both.packetsLost, 5);
  EXPECT_EQ(both.packets, 1500);
  EXPECT_EQ(both.videoCodec, "H264");

  StreamStats unmeasured = b;
  unmeasured.packets = -1;
  const StreamStats partial = combinePeerStats({{"1", a}, {"2", unmeasured}});
  EXPECT_EQ(partial.packets, -1);
  EXPECT_EQ(partial.packetsLost, 5);
}

}  // namespace
}  // namespace halvo
