/*
 * Checks how the echo filter's step control behaves on silence, on divergence and at the limits of
 * its input. Tests start from a core with a 12-block filter; most then send 64-sample blocks of
 * far and near end through a rig and read the filter's fields directly, while two write error
 * energies into the filter and call the step control alone. Reset counts, level ratio and echo
 * figure sit in the core, the divergence counter and the coefficients in the filter, so several
 * tests look at both.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "aec/core.h"
#include "aec/echo_filter.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

using aec_test::CorePtr;
using aec_test::FilterRig;
using aec_test::makeCore;
using aec_test::Noise;

// Null when either the core or its filter cannot be created. The 48 ms tail makes 12 blocks of 4
// ms, which is where the 12 * 65 coefficients checked after a reset come from.
CorePtr filterCore() {
  CorePtr core = makeCore([](libaec_config& c) { c.tail_ms = 48; }, /*with_io=*/true);
  if (core == nullptr || libaec_filter_create(core.get()) != 0) return nullptr;
  return core;
}

// Both coefficient sets far too large: the filter adds loud echo to a quiet near end.
void poison(libaec_filter* f) {
  // Foreground and background get equal values, so neither set offers the other a better estimate
  // to fall back on.
  for (int i = 0; i < f->channel_stride; ++i) {
    f->fg_re[i] = f->bg_re[i] = 5.0f;
    f->fg_im[i] = f->bg_im[i] = 0.0f;
  }
}

// Stops at the first NaN or infinity; an empty range counts as finite.
bool finite(const float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) return false;
  }
  return true;
}

TEST(StepControl, RefusesBadArguments) {
  CorePtr core = filterCore();
  std::vector<float> out(64, 0.0f);
  EXPECT_EQ(libaec_filter_step_control(nullptr, out.data(), 64), LIBAEC_ERR_NULL_ARGUMENT);
  EXPECT_EQ(libaec_filter_step_control(core.get(), nullptr, 64), LIBAEC_ERR_NULL_ARGUMENT);
  // The length has to be the core's block of 64 samples; half a block is refused, not handled in
  // part.
  EXPECT_EQ(libaec_filter_step_control(core.get(), out.data(), 32), LIBAEC_ERR_UNSPECIFIED);
  CorePtr bare = makeCore();
  // This core exists, but libaec_filter_create did not run on it, which has an error code of its
  // own.
  EXPECT_EQ(libaec_filter_step_control(bare.get(), out.data(), 64), LIBAEC_ERR_NOT_READY);
  // The far-end energy ignores what it cannot use.
  libaec_filter_far_energy(core.get(), out.data(), 0);
  libaec_filter_far_energy(core.get(), nullptr, 64);
  libaec_filter_far_energy(bare.get(), out.data(), 64);
  EXPECT_EQ(core->filter_a->far_energy, 0.0f);
}

TEST(StepControl, SilenceStopsAdaptationWithoutCountingMisadjustment) {
  CorePtr core = filterCore();
  FilterRig rig(core.get());
  std::vector<float> zeros(64, 0.0f), out(64);
  // 200 blocks are four times the run of 50 that triggers a reset. The counter is checked after
  // each block because a reset puts it back to 0: a count that rose through silence would read 0
  // again after block 200.
  for (int block = 0; block < 200; ++block) {
    ASSERT_EQ(rig.block(zeros.data(), zeros.data(), out.data()), 0);
    ASSERT_EQ(core->filter_a->misadjust_count, 0);
  }
  // One step size per bin, 0 to 64. Exact zeros are expected, not small values.
  for (int j = 0; j < 65; ++j) EXPECT_EQ(core->filter_a->step[j], 0.0f) << j;
  EXPECT_EQ(core->filter_a->sum_adapt, 0.0f);
  EXPECT_TRUE(finite(core->filter_a->store, core->filter_a->store_len));
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(std::isfinite(core->erle_db));
}

TEST(StepControl, ResetsTheFilterAfterFiftyDivergentBlocksInARow) {
  CorePtr core = filterCore();
  libaec_filter* f = core->filter_a;
  poison(f);
  FilterRig rig(core.get());
  Noise noise(6);
  std::vector<float> far(64), near(64, 0.0f), out(64);
  // Counted from 1 so that the divergence counter has to equal the block number: 1 after the first
  // block, 49 after the 49th.
  for (int block = 1; block <= 50; ++block) {
    for (float& v : far) v = static_cast<float>(3000.0 * noise.gaussian());
    ASSERT_EQ(rig.block(far.data(), near.data(), out.data()), 0);
    // Block 50 is left out because the counter reaches its limit and is cleared within that same
    // call, so a value of 50 is not seen from outside.
    if (block < 50) {
      ASSERT_EQ(f->misadjust_count, block);
      ASSERT_EQ(core->filter_resets[0], 0);
    }
  }
  EXPECT_EQ(core->filter_resets[0], 1);
  EXPECT_EQ(f->misadjust_count, 0);
  // The reset happened inside the 50th block: the coefficients are back near their start.
  for (int i = 0; i < 12 * 65; ++i) ASSERT_EQ(f->fg_re[i], 0.01f) << i;
  // Afterwards the quiet near end is left alone.
  for (int block = 0; block < 100; ++block) {
    for (float& v : far) v = static_cast<float>(3000.0 * noise.gaussian());
    ASSERT_EQ(rig.block(far.data(), near.data(), out.data()), 0);
  }
  EXPECT_EQ(core->filter_resets[0], 1);
}

TEST(StepControl, FortyNineDivergentBlocksThenAGoodOneLeaveTheFilter) {
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "good 50th block" : "bad 50th block");
    CorePtr core = filterCore();
    libaec_filter* f = core->filter_a;
    FilterRig rig(core.get());
    std::vector<float> far(64, 0.0f), near(64, 0.0f), out(64);
    // Silence leaves the counter at 0, so the 49 planted below is the whole count before the block
    // under test, without running 49 divergent blocks.
    ASSERT_EQ(rig.block(far.data(), near.data(), out.data()), 0);
    f->misadjust_count = 49;
    if (!good) poison(f);
    Noise noise(9);
    for (float& v : far) v = static_cast<float>(3000.0 * noise.gaussian());
    ASSERT_EQ(rig.block(far.data(), near.data(), out.data()), 0);
    // Zero either way, for different reasons: a good block breaks the run, while a bad one
    // completes the 50, resets the filter and clears the counter. It is filter_resets that tells
    // the two apart.
    EXPECT_EQ(f->misadjust_count, 0);
    EXPECT_EQ(core->filter_resets[0], good ? 0 : 1);
  }
}

TEST(StepControl, NonFiniteErrorCountsAsDivergent) {
  CorePtr core = filterCore();
  libaec_filter* f = core->filter_a;
  std::vector<float> out(64, 0.0f);
  // Written straight into the filter, with no audio block run. Comparisons with NaN are false, so
  // a plain "error above limit" test would take it for a good block. Infinity follows to show that
  // the count goes on to 2 instead of starting over.
  f->fg_error_energy = NAN;
  ASSERT_EQ(libaec_filter_step_control(core.get(), out.data(), 64), 0);
  EXPECT_EQ(f->misadjust_count, 1);
  f->fg_error_energy = INFINITY;
  ASSERT_EQ(libaec_filter_step_control(core.get(), out.data(), 64), 0);
  EXPECT_EQ(f->misadjust_count, 2);
}

TEST(StepControl, LevelRatioUsesTheForegroundErrorWhenTheBackgroundWasSetBack) {
  CorePtr core = filterCore();
  libaec_filter* f = core->filter_a;
  std::vector<float> out(64, 0.0f);
  f->fg_error_energy = 300.0;
  f->bg_error_energy = 100.0;
  // The expected ratio adds 1 to this sum, which also keeps the divisor off zero for a silent near
  // end. With bg_reset set the ratio is 300 / 99, about 3.03; without it 100 / 99, about 1.01.
  for (int i = 0; i < 64; ++i) f->near[i] = i < 2 ? 7.0f : 0.0f;  // Sum of squares 98.
  f->bg_reset = 1;
  ASSERT_EQ(libaec_filter_step_control(core.get(), out.data(), 64), 0);
  EXPECT_FLOAT_EQ(core->level_ratio, 300.0f / 99.0f);
  f->bg_reset = 0;
  ASSERT_EQ(libaec_filter_step_control(core.get(), out.data(), 64), 0);
  EXPECT_FLOAT_EQ(core->level_ratio, 100.0f / 99.0f);
}

TEST(StepControl, LeakEstimateStaysWithinItsBounds) {
  CorePtr core = filterCore();
  FilterRig rig(core.get());
  Noise noise(10);
  std::vector<float> far(64), near(64), out(64);
  for (int block = 0; block < 1500; ++block) {
    // Echo plus, for a while, a near-end talker the filter must not learn.
    const bool talk = block >= 500 && block < 800;
    for (int i = 0; i < 64; ++i) {
      // The far level switches every 100 blocks: 300 in blocks 0 to 99, 4000 in 100 to 199, and so
      // on. The talker's blocks 500 to 799 thus cover two loud stretches and a quiet one.
      far[i] = static_cast<float>((block / 100) % 2 ? 4000.0 * noise.gaussian() : 300.0 * noise.gaussian());
      near[i] = static_cast<float>(0.4 * far[i] + (talk ? 3000.0 * noise.gaussian() : 10.0 * noise.gaussian()));
    }
    ASSERT_EQ(rig.block(far.data(), near.data(), out.data()), 0);
    const float leak = core->filter_a->leak;
    // The lower bound is 0.005; the 1e-7 allows for float rounding.
    ASSERT_GE(leak, 0.005f - 1e-7f) << block;
    ASSERT_LE(leak, 1.0f) << block;
  }
  // Shows that the bounds held on a filter that had begun to adapt, not on one still in its start
  // phase.
  EXPECT_EQ(core->filter_a->adapted, 1);
}

TEST(StepControl, FilterStaysFiniteOnFullScaleInput) {
  struct Case {
    const char* name;
    double far_level;
    double near_level;
    double echo;
  };
  const Case cases[] = {{"full-scale echo", 40000.0, 0.0, 1.0},
                        {"full-scale far end, silent near end", 40000.0, 0.0, 0.0},
                        {"silent far end, full-scale near end", 0.0, 40000.0, 0.0},
                        {"full-scale both, uncorrelated", 40000.0, 40000.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorePtr core = filterCore();
    libaec_filter* f = core->filter_a;
    FilterRig rig(core.get());
    Noise noise(11);
    std::vector<float> far(64), near(64), out(64);
    // Noise with a deviation of 40000 often passes the 16-bit range, so samples are held between
    // -32768 and 32767. The echo is formed from the far sample after clipping, so it matches what
    // the filter is given as far end.
    auto clip = [](double v) { return static_cast<float>(std::fmax(-32768.0, std::fmin(32767.0, v))); };
    for (int block = 0; block < 2500; ++block) {
      for (int i = 0; i < 64; ++i) {
        far[i] = clip(c.far_level * noise.gaussian());
        near[i] = clip(c.echo * far[i] + c.near_level * noise.gaussian());
      }
      ASSERT_EQ(rig.block(far.data(), near.data(), out.data()), 0);
      // Checked per block so that the first bad block is named; the stored state is checked once,
      // after the last block.
      ASSERT_TRUE(finite(out.data(), 64)) << block;
    }
    EXPECT_TRUE(finite(f->store, f->store_len));
    EXPECT_TRUE(std::isfinite(core->erle_db));
    EXPECT_TRUE(std::isfinite(f->leak));
    EXPECT_TRUE(std::isfinite(core->level_ratio));
  }
}

}  // namespace
