// The delay finder's decisions: hysteresis, fixed delays, holds and the correlators' lag range.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "aec/core_process.h"
#include "aec/delay_finder.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// Builds a full core with a 48 ms tail, on which the expected delays in these tests depend. The
// adjustment runs after the tail is set and so may override it. An empty function is allowed and
// skipped, since calling one would throw.
aec_test::FullCorePtr makeFinderCore(const std::function<void(libaec_config&)>& adjust) {
  int32_t result = 0;
  aec_test::FullCorePtr core = aec_test::createCore(
      [&](libaec_config& c) {
        c.tail_ms = 48;
        if (adjust) adjust(c);
      },
      &result);
  // A fatal ASSERT can't be used in a function that returns a value, so a failed creation is
  // recorded here and the core is still returned.
  EXPECT_EQ(result, 0);
  return core;
}

TEST(DelayFinder, HysteresisKeepsNearbyDelays) {
  aec_test::FullCorePtr core = makeFinderCore({});
  // Tail 48 ms: m = 12 partitions ahead, g = 12 ms kept in front; h = lag - g - 60.
  struct Step {
    int64_t lag;
    int32_t delay_after;
    int32_t resets_after;
  };
  // The rows share one core, so each result depends on the delay left by the row before. Lag 150
  // gives h = 150 - 12 - 60 = 78 and is applied; lag 300 gives 228, far outside the window. Only
  // an applied delay resets the filter, which is why the reset count moves together with the
  // delay.
  const Step steps[] = {
      {150, 78, 1},  // First delay.
      {142, 78, 1},  // h = 70: kept.
      {159, 78, 1},  // h = 87: within 78 + 12.
      {132, 60, 2},  // h = 60: applied.
      {133, 60, 2},  // h = 61 once more: kept.
      {300, 228, 3},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(libaec_finder_apply(core.get(), step.lag, 0), 0);
    EXPECT_EQ(core->delay_ms, step.delay_after) << "lag " << step.lag;
    // Blocks last 4 ms and the division truncates: 78 ms is 19 blocks, not 19.5.
    EXPECT_EQ(core->delay_blocks, step.delay_after / 4);
    EXPECT_EQ(core->filter_resets[0], step.resets_after) << "lag " << step.lag;
    EXPECT_EQ(core->delay_set, 1u);
  }
  // A lag of 2^40 does not fit the 32-bit delay. It must be refused, not truncated, and the delay
  // already in use stays.
  EXPECT_EQ(libaec_finder_apply(core.get(), int64_t{1} << 40, 0), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(core->delay_ms, 228);
}

TEST(DelayFinder, NlmsEstimatesScaleByTheMultiplier) {
  aec_test::FullCorePtr zero = makeFinderCore([](libaec_config& c) {
    c.delay_finder_mode = 1;
    c.finder_multiplier = 0;
  });
  // b = 0 for every estimate: h = 0 - 12 - 60 + 64 = -8 lies within the hysteresis around 0.
  ASSERT_EQ(libaec_finder_apply(zero.get(), 400, 1), 0);
  EXPECT_EQ(zero->delay_ms, 0);
  ASSERT_EQ(libaec_finder_apply(zero.get(), 4000, 1), 0);
  EXPECT_EQ(zero->delay_ms, 0);
  EXPECT_EQ(zero->delay_set, 1u);
  aec_test::FullCorePtr four = makeFinderCore([](libaec_config& c) {
    c.delay_finder_mode = 1;
    c.finder_multiplier = 4;
  });
  // With a multiplier of 4 the estimate comes through at full size: b = 400 and h = 400 - 12 - 60
  // + 64 = 392. This is far from the initial 0, so it is applied.
  ASSERT_EQ(libaec_finder_apply(four.get(), 400, 1), 0);
  EXPECT_EQ(four->delay_ms, 392);
}

TEST(DelayFinder, FixedDelaysResetTheFilterOnlyBeyondTheTail) {
  struct Case {
    int fixed;
    int delay;
    int resets_per_call;
  };
  // The applied delay is the fixed one less a 4 ms block. The filter is reset only if the result
  // exceeds the 48 ms tail: 56 becomes 52 and resets, 52 becomes 48 and does not. The reset
  // repeats on every run, so three runs count three. Silent input is enough because the delay
  // comes from the configuration.
  for (const Case& c : {Case{100, 96, 1}, Case{40, 36, 0}, Case{56, 52, 1}, Case{52, 48, 0}}) {
    aec_test::FullCorePtr core = makeFinderCore([&](libaec_config& config) {
      config.fixed_delay_ms = c.fixed;
    });
    std::vector<float> block(64, 0.0f);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(libaec_finder_run(core.get(), block.data(), block.data(), 64), 0);
    }
    EXPECT_EQ(core->delay_ms, c.delay) << c.fixed;
    EXPECT_EQ(core->filter_resets[0], 3 * c.resets_per_call) << c.fixed;
    EXPECT_EQ(core->initial_delay_found, 1);
    EXPECT_EQ(core->delay_set, 1u);
  }
}

TEST(DelayFinder, HoldsCountBlocksOfTheCoreRate) {
  aec_test::FullCorePtr core = makeFinderCore({});
  // A block at this rate is 4 ms, so 500 ms are 125 blocks.
  EXPECT_EQ(libaec_finder_hold(core.get(), 500), 125);
  EXPECT_EQ(libaec_finder_hold(core.get(), 1000), 250);
}

TEST(DelayFinder, RefusesBadSamples) {
  aec_test::FullCorePtr core = makeFinderCore({});
  std::vector<float> block(64, 0.0f);
  EXPECT_EQ(libaec_finder_run(core.get(), nullptr, block.data(), 64), LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(libaec_finder_run(core.get(), block.data(), block.data(), 0), LIBAEC_ERR_UNSPECIFIED);
  // One non-finite sample is enough to refuse the block. It stays in place for the calls on the
  // mode 1 core below.
  block[3] = NAN;
  EXPECT_EQ(libaec_finder_run(core.get(), block.data(), block.data(), 64), LIBAEC_ERR_UNSPECIFIED);
  aec_test::FullCorePtr nlms = makeFinderCore([](libaec_config& c) { c.delay_finder_mode = 1; });
  EXPECT_EQ(libaec_finder_run(nlms.get(), block.data(), block.data(), 32), LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_finder_run(nlms.get(), block.data(), block.data(), 64), LIBAEC_ERR_UNSPECIFIED);
}

// A white-noise reference and a near end that repeats it `lag` ms later: the correlators count
// the peak at lag + 60 (the near end's own 60-step delay) while the lag fits the searched range.
TEST(DelayFinder, CorrelatorsSearchTheConfiguredLagRange) {
  struct Case {
    int max_lag;
    int searched;
  };
  // A maximum lag of 0 leaves only histogram entry 0, 512 is taken as given, and 2000 is capped at
  // the 1024 entries of the histogram.
  for (const Case& c : {Case{0, 1}, Case{512, 512}, Case{2000, 1024}}) {
    aec_test::FullCorePtr core = makeFinderCore([&](libaec_config& config) {
      config.finder_max_lag_ms = c.max_lag;
    });
    aec_test::Noise noise(5);
    const int lag = 100;
    std::vector<float> far(16000 * 3);
    for (float& v : far) v = static_cast<float>(3000.0 * noise.gaussian());
    std::vector<float> near(far.size(), 0.0f);
    // At 16 samples per ms the near end is the far end moved by 1600 samples; everything before
    // that stays silent.
    for (size_t i = lag * 16; i < far.size(); ++i) near[i] = far[i - lag * 16];
    for (size_t at = 0; at + 64 <= far.size(); at += 64) {
      ASSERT_EQ(libaec_finder_run(core.get(), far.data() + at, near.data() + at, 64), 0);
    }
    const libaec_correlator& finder0 = core->finder->correlators[0];
    int last = 0;
    for (int j = 0; j < 1024; ++j) {
      if (finder0.search_hist[j] > 0) last = j;
    }
    EXPECT_LT(last, c.searched) << c.max_lag;
    // The peak is expected at 160, so it can be checked only if the range reaches that far; the
    // one-entry case skips this part. The applied delay is then 160 - 60 - 12 = 88 ms, the lag
    // less the 12 ms kept in front.
    if (c.searched > lag + 60) {
      int peak = 0;
      for (int j = 0; j < 1024; ++j) {
        if (finder0.search_hist[j] > finder0.search_hist[peak]) peak = j;
      }
      EXPECT_NEAR(peak, lag + 60, 2) << c.max_lag;
      EXPECT_EQ(core->delay_set, 1u);
      EXPECT_NEAR(core->delay_ms, lag - 12, 3);
    }
  }
}

TEST(DelayFinder, SilentReferenceStopsTheSearchAfterTheCountdown) {
  aec_test::FullCorePtr core = makeFinderCore({});
  aec_test::Noise noise(9);
  std::vector<float> loud(64);
  std::vector<float> quiet(64, 0.0f);
  // One second of noise fed to both inputs fills the histogram, so that the later comparison has
  // counts to work on.
  for (int b = 0; b < 250; ++b) {
    for (float& v : loud) v = static_cast<float>(3000.0 * noise.gaussian());
    ASSERT_EQ(libaec_finder_run(core.get(), loud.data(), loud.data(), 64), 0);
  }
  // Once the filters' memories have drained, 200 silent steps of countdown, then nothing counts.
  for (int b = 0; b < 200; ++b) {
    ASSERT_EQ(libaec_finder_run(core.get(), quiet.data(), quiet.data(), 64), 0);
  }
  const libaec_correlator& finder0 = core->finder->correlators[0];
  int64_t before = 0;
  for (int v : finder0.search_hist) before += v;
  // Another 100 silent blocks after the countdown must leave the histogram total untouched. A
  // negative hold shows that the countdown has run out.
  for (int b = 0; b < 100; ++b) {
    ASSERT_EQ(libaec_finder_run(core.get(), quiet.data(), quiet.data(), 64), 0);
  }
  int64_t after = 0;
  for (int v : finder0.search_hist) after += v;
  EXPECT_EQ(after, before);
  EXPECT_LT(finder0.hold, 0);
}

TEST(DelayFinder, BandPassFiltersAreSymmetricAndSelective) {
  const double centres[3] = {950.0, 2450.0, 3800.0};
  for (int f = 0; f < 3; ++f) {
    const float* h = libaec_finder_bandpass(f);
    ASSERT_NE(h, nullptr);
    // Exact equality is intended: mirrored coefficients give the filter a linear phase, so it
    // delays all frequencies equally and does not blur the lag being measured.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(h[i], h[127 - i]);
    // Evaluates the filter's frequency response at a single frequency for 16 kHz sampling. The
    // tiny constant keeps the logarithm finite where the response is zero.
    auto gainDb = [h](double hz) {
      double re = 0.0;
      double im = 0.0;
      for (int i = 0; i < 128; ++i) {
        re += h[i] * std::cos(2.0 * M_PI * hz / 16000.0 * i);
        im -= h[i] * std::sin(2.0 * M_PI * hz / 16000.0 * i);
      }
      return 10.0 * std::log10(re * re + im * im + 1e-30);
    };
    EXPECT_NEAR(gainDb(centres[f]), 0.0, 0.5) << f;
    // For the first filter this frequency is 950 - 1500 = -550 Hz. Real coefficients respond
    // equally at positive and negative frequencies, so the check holds for 550 Hz.
    EXPECT_LT(gainDb(centres[f] - 1500.0), -30.0) << f;
    EXPECT_LT(gainDb(centres[f] + 1800.0), -30.0) << f;
  }
  EXPECT_EQ(libaec_finder_bandpass(3), nullptr);
}

}  // namespace
