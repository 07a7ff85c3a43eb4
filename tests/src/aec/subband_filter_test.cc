/*
 * Tests the echo filter of core variant 1, which works per frequency bin. For each block a caller
 * first analyses the far end into 65 bins and then hands that spectrum, with the near-end samples,
 * to the process call, which yields the output block and adapts the coefficients. The core holds
 * the filter, its reset count and its echo figures, so the tests steer and check through these
 * fields as well as through results. They go from sizes and refusals over a single update to whole
 * rooms that the filter must learn.
 */
#include "aec/subband_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "aec/core.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

using aec_test::CorePtr;
using aec_test::makeCore;
using aec_test::Noise;

// The caller's changes run last and can override the 48 ms tail. The default empty function is
// tested first, since calling an empty std::function throws. Null comes back when the core or its
// filter cannot be created.
CorePtr subbandCore(const std::function<void(libaec_config&)>& adjust = {}) {
  CorePtr core = makeCore([&](libaec_config& c) {
    c.core_variant = 1;
    c.tail_ms = 48;
    if (adjust) adjust(c);
  });
  if (core == nullptr || libaec_subband_create(core.get()) != 0) return nullptr;
  return core;
}

TEST(SubbandFilter, CreationChecksSizesAndTail) {
  EXPECT_EQ(libaec_subband_create(nullptr), LIBAEC_ERR_NULL_ARGUMENT);
  CorePtr core = subbandCore();
  ASSERT_NE(core, nullptr);
  const libaec_subband* s = core->filter_b;
  EXPECT_EQ(s->block_len, 64);
  EXPECT_EQ(s->bins, 65);
  // 48 ms in blocks of 64 samples at 16 kHz, 4 ms each, gives 12 taps.
  EXPECT_EQ(s->taps, 12);
  EXPECT_NE(s->fft, nullptr);
  // 426 + 448 + 6240 = 7114 for 65 bins and 12 taps. A change to the arrays in the store has to
  // change this sum too.
  EXPECT_EQ(s->store_len, (2 * 65 + 12) * 3 + 7 * 64 + 8 * 65 * 12);
  EXPECT_EQ(core->tail_blocks, 12);
  // Creation is refused while the core already holds a filter.
  EXPECT_EQ(libaec_subband_create(core.get()), LIBAEC_ERR_NOT_READY);

  // 1024 / 4 = 256 taps is still accepted; one block more, 1028 ms or 257 taps, is refused at the
  // end of this test.
  CorePtr long_tail = subbandCore([](libaec_config& c) { c.tail_ms = 1024; });
  ASSERT_NE(long_tail, nullptr);
  EXPECT_EQ(long_tail->filter_b->taps, 256);
  CorePtr no_fft = subbandCore([](libaec_config& c) {
    c.sample_rate_hz = 48000;
    c.aec_rate_hz = 24000;  // 2N = 192, not a power of two.
  });
  // Creation still succeeds at such a rate, so code that uses fft has to expect null.
  ASSERT_NE(no_fft, nullptr);
  EXPECT_EQ(no_fft->filter_b->fft, nullptr);

  CorePtr odd = makeCore([](libaec_config& c) { c.core_variant = 1; });
  // frame_len follows at twice block_len in these cases, so that the relation between the two is
  // not what gets refused.
  odd->block_len = 63;
  odd->frame_len = 126;
  EXPECT_EQ(libaec_subband_create(odd.get()), LIBAEC_ERR_UNSPECIFIED);
  // An even length this time, so the refusal is not about odd blocks.
  odd->block_len = 386;
  odd->frame_len = 772;
  EXPECT_EQ(libaec_subband_create(odd.get()), LIBAEC_ERR_UNSPECIFIED);
  odd->block_len = 64;
  odd->frame_len = 128;
  // Block and frame are back at valid sizes; the tail alone is out of range.
  odd->cfg.tail_ms = 1028;
  EXPECT_EQ(libaec_subband_create(odd.get()), LIBAEC_ERR_UNSPECIFIED);
}

TEST(SubbandFilter, FreshFilterPassesTheNearEnd) {
  CorePtr core = subbandCore();
  Noise noise(1);
  std::vector<float> far(64), near(64), out(64), re(65), im(65);
  for (int block = 0; block < 3; ++block) {
    for (int i = 0; i < 64; ++i) {
      far[i] = static_cast<float>(1000.0 * noise.gaussian());
      near[i] = static_cast<float>(1000.0 * noise.gaussian());
    }
    ASSERT_EQ(libaec_subband_analyze(core.get(), far.data(), 64, 1, re.data(), im.data()), 0);
    // The process call adapts the coefficients, so a later block would no longer meet a fresh
    // filter. The other two blocks just feed the far-end history.
    if (block == 0) {
      // Zero coefficients: both errors are the near end up to transform rounding.
      ASSERT_EQ(libaec_subband_process(core.get(), re.data(), im.data(), near.data(), out.data(), 64),
                0);
      for (int i = 0; i < 64; ++i) ASSERT_NEAR(out[i], near[i], 0.05) << i;
    }
  }
  // A silent near end is never replaced by an error signal.
  std::vector<float> silence(64, 0.0f);
  // re and im still hold the spectrum of the last far block, so there is a far end from which an
  // echo could be estimated.
  ASSERT_EQ(libaec_subband_process(core.get(), re.data(), im.data(), silence.data(), out.data(), 64),
            0);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(SubbandFilter, AnalysisRefusesBadArgumentsWithoutChangingAnything) {
  CorePtr core = subbandCore();
  std::vector<float> block(64, 5.0f), re(65), im(65);
  // The fourth argument picks the signal, 1 being the far end in these tests; 2 and -1 pick none.
  EXPECT_EQ(libaec_subband_analyze(core.get(), block.data(), 64, 2, re.data(), im.data()),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_subband_analyze(core.get(), block.data(), 64, -1, re.data(), im.data()),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_subband_analyze(core.get(), block.data(), 32, 0, re.data(), im.data()),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_subband_analyze(core.get(), nullptr, 64, 0, re.data(), im.data()),
            LIBAEC_ERR_NULL_ARGUMENT);
  // The block was filled with 5, so a refused call that had already taken samples in would leave a
  // nonzero trace here.
  for (float v : core->filter_b->near_hist) ASSERT_EQ(v, 0.0f);
  for (float v : core->filter_b->far_hist) ASSERT_EQ(v, 0.0f);
  CorePtr bare = makeCore();
  EXPECT_EQ(libaec_subband_analyze(bare.get(), block.data(), 64, 0, re.data(), im.data()),
            LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(libaec_subband_process(bare.get(), re.data(), im.data(), block.data(), block.data(), 64),
            LIBAEC_ERR_NOT_READY);
  // 65 is the number of bins, not of samples in a block.
  EXPECT_EQ(libaec_subband_process(core.get(), re.data(), im.data(), block.data(), block.data(), 65),
            LIBAEC_ERR_UNSPECIFIED);
}

// The far end is analysed as the near end is: the same transform and sign convention, over the
// newest two blocks, so that one complex tap per bin and block describes an echo path.
TEST(SubbandFilter, AnalysisTransformsTheNewestTwoBlocks) {
  CorePtr core = subbandCore();
  std::vector<float> block(64, 0.0f), re(65), im(65);
  for (int b = 0; b < 6; ++b) {
    for (int i = 0; i < 64; ++i) block[i] = static_cast<float>(std::sin(0.3 * (b * 64 + i)));
    ASSERT_EQ(libaec_subband_analyze(core.get(), block.data(), 64, 1, re.data(), im.data()), 0);
  }
  std::vector<double> frame(128, 0.0);
  // Six blocks cover samples 0 to 383. The newest two start at 4 * 64 = 256, so frame[127] is
  // sample 383. The reference has no window, so the analysis must not apply one either.
  for (int k = 0; k < 128; ++k) frame[k] = std::sin(0.3 * (256 + k));
  const auto reference = aec_test::naiveDft(frame);
  // A real signal has real first and last bins, so exact zeros are expected. The loop below leaves
  // these two imaginary parts out, as the naive transform can carry rounding there.
  EXPECT_EQ(im[0], 0.0f);
  EXPECT_EQ(im[64], 0.0f);
  for (int k = 0; k <= 64; ++k) {
    EXPECT_NEAR(re[k], reference[k].real(), 1e-3) << k;
    if (k > 0 && k < 64) {
      EXPECT_NEAR(im[k], reference[k].imag(), 1e-3) << k;
    }
  }
}

TEST(SubbandFilter, ProportionateUpdateMovesTapsTowardTheError) {
  const int p = 4;
  std::vector<float> t_re = {1.0f, 0.0f, 0.5f, 0.0f}, t_im = {0.0f, 1.0f, 0.0f, 0.0f};
  std::vector<float> t_pow = {1.0f, 1.0f, 0.25f, 0.0f};
  // energy starts at -1, so a zero found in it later must have been written by the update.
  std::vector<float> w_re = {0.2f, 0.0f, 0.0f, 0.0f}, w_im(4, 0.0f), energy(4, -1.0f);
  libaec_subband_update(t_re.data(), t_im.data(), t_pow.data(), w_re.data(), w_im.data(), p, 2.0f,
                        0.0f, 0.5f, energy.data());
  // 0.2 squared: the energy is that of the taps before this update, which moves tap 0 to about
  // 0.72.
  EXPECT_FLOAT_EQ(energy[0], 0.04f);
  EXPECT_EQ(energy[1], 0.0f);
  // k = |w| / (2 S + 1e-6) + 0.5 / P, mu' = mu / (1.6384 / P + sum k t_pow).
  const double k0 = 0.2 / (0.4 + 1e-6) + 0.125;
  const double k_rest = 0.125;
  // With P = 4 and S = 0.2, k0 is 0.5 + 0.125 = 0.625, the divisor is 0.4096 + 0.625 + 0.125 +
  // 0.03125 = 1.19085 and mu is about 0.42. Tap 0 then moves by 0.42 * 0.625 * 2, about 0.525. The
  // share of 0.125 is what lets a tap that is still zero learn at all.
  const double mu = 0.5 / (1.6384 / p + k0 * 1.0 + k_rest * 1.0 + k_rest * 0.25);
  EXPECT_NEAR(w_re[0], 0.2 + mu * k0 * 2.0, 1e-6);
  // The step follows the error times the conjugate of the tap's input. Error 2 and input j give
  // -2j, hence the imaginary part and the minus sign.
  EXPECT_NEAR(w_im[1], mu * k_rest * (-2.0 * 1.0), 1e-6);
  EXPECT_NEAR(w_re[2], mu * k_rest * 2.0 * 0.5, 1e-6);
  // This tap has no input, so it stays put whatever its share is.
  EXPECT_EQ(w_re[3], 0.0f);
  // Out-of-range tap counts and missing arrays change nothing.
  const std::vector<float> kept = w_re;
  libaec_subband_update(t_re.data(), t_im.data(), t_pow.data(), w_re.data(), w_im.data(), 0, 2.0f,
                        0.0f, 0.5f, nullptr);
  // The arrays hold 4 taps, so a count of 257, one above the limit, has to be refused before
  // anything is read.
  libaec_subband_update(t_re.data(), t_im.data(), t_pow.data(), w_re.data(), w_im.data(), 257,
                        2.0f, 0.0f, 0.5f, nullptr);
  libaec_subband_update(nullptr, t_im.data(), t_pow.data(), w_re.data(), w_im.data(), 4, 2.0f,
                        0.0f, 0.5f, nullptr);
  EXPECT_EQ(w_re, kept);
}

TEST(SubbandFilter, PeakTapAndResetReportTheFilterState) {
  CorePtr core = subbandCore();
  int32_t tap = -1;
  float erle = -1.0f;
  // A fresh filter reports tap 0 and 0 dB; the starting values of -1 show that both are written.
  ASSERT_EQ(libaec_subband_peak_tap(core.get(), &tap, &erle), 0);
  EXPECT_EQ(tap, 0);
  EXPECT_EQ(erle, 0.0f);
  libaec_subband* s = core->filter_b;
  // Energies lie bin by bin, 12 taps each. Bins 1 to 63 put 63 in all on tap 7, less than the 100
  // that bin 0 puts on tap 3, so including bin 0 in the sum would give 3 instead of 7.
  for (int i = 1; i < 64; ++i) s->a_tap_energy[i * 12 + 7] = 1.0f;
  s->a_tap_energy[0 * 12 + 3] = 100.0f;  // Bin 0 does not count.
  core->erle_db = 12.5f;
  ASSERT_EQ(libaec_subband_peak_tap(core.get(), &tap, &erle), 0);
  EXPECT_EQ(tap, 7);
  EXPECT_EQ(erle, 12.5f);
  EXPECT_EQ(libaec_subband_peak_tap(core.get(), nullptr, &erle), LIBAEC_ERR_NULL_ARGUMENT);
  CorePtr bare = makeCore();
  EXPECT_EQ(libaec_subband_peak_tap(bare.get(), &tap, &erle), LIBAEC_ERR_NOT_READY);

  // Dirties the history and the convergence flag so that the reset has something to clear.
  s->near_hist[5] = 1.0f;
  core->erle_converged = 1;
  libaec_subband_reset(core.get());
  // Index 1 counts the resets of this filter; index 0 belongs to the other one and must not move.
  EXPECT_EQ(core->filter_resets[1], 1);
  EXPECT_EQ(core->filter_resets[0], 0);
  EXPECT_EQ(core->erle_db, 0.0f);
  EXPECT_EQ(core->erle_converged, 0);
  EXPECT_EQ(s->near_hist[5], 0.0f);
  EXPECT_EQ(s->a_tap_energy[7], 0.0f);
  libaec_subband_reset(nullptr);
  libaec_subband_free(core.get());
  // The pointer is cleared on release, so the second free below finds no filter.
  EXPECT_EQ(core->filter_b, nullptr);
  libaec_subband_free(core.get());
}

// Whatever the banks learn, a block's output never carries more energy than its near end.
TEST(SubbandFilter, OutputIsNeverLouderThanTheNearEnd) {
  CorePtr core = subbandCore();
  Noise noise(2);
  std::vector<float> far(64), near(64), out(64), re(65), im(65);
  // Holds eight far-end blocks, oldest first. near reads the front before the current block enters
  // at the back, so its echo is eight blocks old, which is inside the 12 taps.
  std::vector<float> history(64 * 8, 0.0f);
  for (int block = 0; block < 400; ++block) {
    for (int i = 0; i < 64; ++i) far[i] = static_cast<float>(3000.0 * noise.gaussian());
    // Echo of the far end two blocks back, plus a little near-end noise.
    for (int i = 0; i < 64; ++i) near[i] = 0.5f * history[i] + static_cast<float>(30.0 * noise.gaussian());
    // Shifts by one block. The ranges overlap, which std::copy allows here because the destination
    // starts before the source.
    std::copy(history.begin() + 64, history.end(), history.begin());
    std::copy(far.begin(), far.end(), history.end() - 64);
    ASSERT_EQ(libaec_subband_analyze(core.get(), far.data(), 64, 1, re.data(), im.data()), 0);
    ASSERT_EQ(libaec_subband_process(core.get(), re.data(), im.data(), near.data(), out.data(), 64), 0);
    double e_near = 0.0, e_out = 0.0;
    for (int i = 0; i < 64; ++i) {
      e_near += static_cast<double>(near[i]) * near[i];
      e_out += static_cast<double>(out[i]) * out[i];
    }
    // Both energies are summed in double; one part in a million allows for rounding in the float
    // output.
    ASSERT_LE(e_out, e_near * (1.0 + 1e-6)) << block;
    ASSERT_TRUE(std::isfinite(core->erle_db));
  }
  EXPECT_GE(core->erle_db, 0.0f);
}

}  // namespace

namespace {

// Each room fits into its tail at 16 samples a millisecond: 40 + 300 of 768 samples, 700 + 300 of
// 2048, and 3000 + 300 of 8192.
struct ConvergenceCase {
  const char* name;
  int delay;  // Samples before the room's direct path.
  int tail_ms;
};

class SubbandConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

// A delayed, room-filtered copy of white far-end noise plus a little near-end noise: both banks
// must learn the room, so that the echo drops far below the near end.
TEST_P(SubbandConvergence, CancelsAFilteredDelayedEcho) {
  const ConvergenceCase& c = GetParam();
  CorePtr core = subbandCore([&](libaec_config& config) { config.tail_ms = c.tail_ms; });
  ASSERT_NE(core, nullptr);
  Noise noise(11);
  const int n = 64;
  const int blocks = 2500;
  std::vector<float> room(c.delay + 300, 0.0f);
  room[c.delay] = 0.5f;
  for (int i = 1; i < 300; ++i) {
    // The reflections fade by a factor of e every 40 samples, from a scale of about 0.2 to about
    // 0.0001 at the end, so cutting the room at 300 samples loses next to nothing.
    room[c.delay + i] = static_cast<float>(0.2 * noise.gaussian() * std::exp(-i / 40.0));
  }
  std::vector<float> far(static_cast<size_t>(n) * blocks);
  for (float& v : far) v = static_cast<float>(3000.0 * noise.gaussian());
  std::vector<float> near = aec_test::convolve(far, room);
  // Gives near the length of far, so that far, near, echo and out share one index.
  near.resize(far.size());
  // Copied before the noise goes in, so the measure at the end compares the output with the echo
  // alone.
  std::vector<float> echo = near;
  for (float& v : near) v += static_cast<float>(3.0 * noise.gaussian());

  std::vector<float> out(far.size()), re(n + 1), im(n + 1);
  for (int b = 0; b < blocks; ++b) {
    const size_t at = static_cast<size_t>(b) * n;
    // The order matters: the spectrum this call writes to re and im is the input of the process
    // call.
    ASSERT_EQ(libaec_subband_analyze(core.get(), far.data() + at, n, 1, re.data(), im.data()), 0);
    ASSERT_EQ(libaec_subband_process(core.get(), re.data(), im.data(), near.data() + at,
                                     out.data() + at, n),
              0);
  }
  // Skips the first 2000 of 2500 blocks, samples 0 to 127999, so the learning phase does not
  // count.
  const size_t from = far.size() - 500u * n;
  const double erle = aec_test::ratioDb(echo, out, from, far.size());
  RecordProperty("erle_db", std::to_string(erle));
  EXPECT_GT(erle, 15.0);
  // The figure that the core keeps for itself has to show the cancellation too, not just the one
  // measured from outside.
  EXPECT_GT(core->erle_db, 15.0f);
  EXPECT_EQ(core->erle_converged, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, SubbandConvergence,
    ::testing::Values(ConvergenceCase{"Short", 40, 48}, ConvergenceCase{"Delayed", 700, 128},
                      ConvergenceCase{"LongTail", 3000, 512}),
    [](const ::testing::TestParamInfo<ConvergenceCase>& info) {
      // GoogleTest accepts only letters, digits and underscores here, so a case name cannot hold
      // spaces or hyphens.
      return std::string(info.param.name);
    });

}  // namespace
