// The classic non-linear processor: framing, synthesis, gain shaping, band suppression, comfort
// noise and the per-frame suppression decision.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "aec/core_process.h"
#include "aec/core_signal.h"
#include "aec/nlp.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// Checks the non-linear processor stage by stage and then through its hop and spectrum entry
// points. Most tests build a core with nlpCore, which applies the configuration changes before
// creation, and then write core or nlp fields directly to put one stage into a known state.
// Several recompute the result bin by bin and compare it exactly, so their arithmetic has to
// follow the library's rounding and float widths and change together with it. The comfort noise
// seed is shared by the whole process, so tests that compare noise values reset it first.
aec_test::FullCorePtr nlpCore(const std::function<void(libaec_config&)>& adjust = {}) {
  int32_t result = 0;
  aec_test::FullCorePtr core = aec_test::createCore(adjust, &result);
  EXPECT_EQ(result, 0);
  return core;
}

// Frames, windows and transforms `x` hop by hop as the block entry does, then synthesises with
// unit gains and no comfort noise.
std::vector<int16_t> reconstruct(libaec_core* core, const std::vector<float>& x, int n, int hop) {
  libaec_nlp* s = core->nlp;
  EXPECT_EQ(libaec_nlp_ensure_fft(s, n), 0);
  // The frame starts silent, so the first outputs carry a partly filled frame and the signal
  // emerges late.
  std::vector<float> frame(n, 0.0f);
  std::vector<int16_t> out;
  // 513 bins suit the largest frame, 1024; shorter frames use only the first n/2 + 1.
  std::vector<float> ones(513, 1.0f);
  std::vector<float> zeros(513, 0.0f);
  for (size_t at = 0; at + hop <= x.size(); at += hop) {
    // The oldest hop drops out at the front and the new samples take its place at the end, so
    // successive frames overlap by n - hop samples.
    std::copy(frame.begin() + hop, frame.end(), frame.begin());
    std::copy(x.begin() + at, x.begin() + at + hop, frame.end() - hop);
    std::vector<float> windowed(n);
    std::vector<float> packed(n);
    for (int i = 0; i < n; ++i) windowed[i] = frame[i] * libaec_sine_window(i, n);
    EXPECT_EQ(libaec_fft_forward(s->fft, windowed.data(), packed.data(), n), 0);
    std::vector<float> re(513);
    std::vector<float> im(513);
    libaec_unpack_spectrum(packed.data(), re.data(), im.data(), n);
    std::vector<int16_t> block(hop);
    EXPECT_EQ(libaec_nlp_synthesis(core, re.data(), im.data(), ones.data(), zeros.data(),
                                   block.data(), n, hop),
              0);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

TEST(Nlp, UnitGainsReconstructTheErrorDelayedByFrameMinusHop) {
  struct Case {
    int n;
    int hop;
  };
  for (const Case& c : {Case{128, 64}, Case{512, 64}, Case{1024, 64}, Case{512, 256}}) {
    aec_test::FullCorePtr core = nlpCore();
    // The seed depends on the case, so each size pair gets its own repeatable signal.
    aec_test::Noise noise(c.n + c.hop);
    std::vector<float> x(4096);
    // The input is rounded to whole numbers because the output is int16_t; what remains to
    // tolerate is one step of rounding.
    for (float& v : x) v = std::round(static_cast<float>(4000.0 * noise.gaussian()));
    const std::vector<int16_t> y = reconstruct(core.get(), x, c.n, c.hop);
    // A 512-sample frame with a hop of 64 delays the signal by 448 samples, while 128 with 64
    // delays it by 64.
    const int delay = c.n - c.hop;
    int worst = 0;
    // The first n outputs are skipped, since they include the start-up from the silent frame.
    for (size_t i = c.n; i < y.size(); ++i) {
      worst = std::max(worst, std::abs(y[i] - static_cast<int>(x[i - delay])));
    }
    EXPECT_LE(worst, 1) << c.n << "/" << c.hop;
  }
}

TEST(Nlp, ModeFollowsTheDeviceTypeWhenNotSet) {
  struct Case {
    int nlp_mode;
    int device_type;
    int mode;
  };
  // A mode of -1 takes the device type's mode: types 0, 2 and 5 give 1, the other types listed
  // give 2. Modes 0 and 4 are kept as set. Mode 7 ends up as 2 although device type 0 alone would
  // give 1, so an out-of-range mode is not treated as unset.
  const Case cases[] = {{-1, 3, 2}, {-1, 12, 2}, {-1, 2, 1}, {-1, 0, 1}, {-1, 5, 1},
                        {-1, 1, 2}, {-1, -4, 2}, {0, 3, 0}, {4, 0, 4}, {7, 0, 2}};
  for (const Case& c : cases) {
    aec_test::FullCorePtr core = nlpCore([&](libaec_config& config) {
      config.nlp_mode = c.nlp_mode;
      config.device_type = c.device_type;
    });
    EXPECT_EQ(libaec_nlp_mode(core.get()), c.mode) << c.nlp_mode << "/" << c.device_type;
  }
}

TEST(Nlp, ModeOneMapsGainsThroughTheCurveTables) {
  aec_test::FullCorePtr core = nlpCore([](libaec_config& c) { c.nlp_mode = 1; });
  core->nlp_frame = 512;  // 65 bins below the Nyquist bin: the last one has exponent 2.
  std::vector<float> gains(65, 0.5f);
  gains[0] = 0.004f;  // Below half a percent: 0.
  gains[1] = 1.0f;
  libaec_nlp_shape_gains(core.get(), nullptr, gains.data(), 65);
  // Bin 64 of 64 has exponent 1 + sqrt(1) = 2. Twice log10(0.5) is -0.602, which rounds to -0.60
  // in the table's steps of 0.01, and 10^-0.6 is 0.2512 rather than the exact square 0.25.
  EXPECT_NEAR(gains[64], 0.2512f, 1e-4);
  EXPECT_EQ(gains[0], 0.0f);
  EXPECT_EQ(gains[1], 1.0f);
  // The Nyquist bin of the frame is silenced when it is among the bins.
  core->nlp_frame = 128;
  std::vector<float> all(65, 1.0f);
  libaec_nlp_shape_gains(core.get(), nullptr, all.data(), 65);
  EXPECT_EQ(all[64], 0.0f);
}

TEST(Nlp, PercentMappingHoldsForEveryValueAtEveryBin) {
  // Gains outside 0..1, NaN and values whose percent leaves the 32-bit range go through the same
  // rounding, tables and exponent curve as ordinary ones, whichever bin they land in.
  const float values[] = {0.5f,  0.004f, 0.005f, 0.0051f, 1.0f,   1.004f, 1.006f,
                          -0.2f, NAN,    3e7f,   -3e7f,   0.999f, 0.37f,  INFINITY};
  const int count = static_cast<int>(std::size(values));
  // Rotating the list through all its positions puts each value in each bin once, so a path that
  // handles some bins differently, such as a vector loop and its remainder, cannot hide a
  // difference.
  for (int shift = 0; shift < count; ++shift) {
    SCOPED_TRACE(shift);
    aec_test::FullCorePtr core = nlpCore([](libaec_config& c) { c.nlp_mode = 1; });
    core->nlp_frame = 1024;
    const int bins = 513;
    std::vector<float> gains(bins);
    for (int i = 0; i < bins; ++i) gains[i] = values[(i + shift) % count];
    const std::vector<float> before = gains;
    libaec_nlp_shape_gains(core.get(), nullptr, gains.data(), bins);
    for (int i = 0; i < bins; ++i) {
      float expected = 0.0f;
      // The percent is rounded first and narrowed to 32 bits afterwards. With a 64-bit long, 3e7
      // becomes 3,000,000,000, which wraps to a negative number and gives gain 0, while -3e7 wraps
      // to a large positive one and gives gain 1. Clamping before the narrowing would change both
      // results.
      const int32_t q = static_cast<int32_t>(std::lrint(100.0f * before[i]));
      // Bin 512 is the Nyquist bin of a 1024 frame and stays silent whatever its gain.
      if (i == 512 || q <= 0) {
        expected = 0.0f;
      } else if (q > 100) {
        expected = 1.0f;
      } else {
        const float curve = 1.0f + std::sqrt(static_cast<float>(i) / static_cast<float>(bins - 1));
        const float log_percent = static_cast<float>(std::log10(q / 100.0));
        // The table covers 10^-4 to 1 in steps of 0.01 in the exponent, with index 400 standing
        // for 1. Adding 0.5 before the cast rounds to the nearest step. At 50 percent in bin 128
        // the curve is 1.5, so the index is 400 - 45 = 355 and the gain is 10^-0.45.
        const int k = std::clamp(static_cast<int>(curve * log_percent * 100.0f + 0.5f + 400.0f), 0, 401);
        expected = k >= 400 ? 1.0f : static_cast<float>(std::pow(10.0, k / 100.0 - 4.0));
      }
      ASSERT_EQ(gains[i], expected) << "bin " << i << " gain " << before[i];
    }
  }
}

TEST(Nlp, SuppressionTakesTheBandsUpperQuartileAndMedian) {
  // The band is 250..1750 Hz of the frame: at 16 kHz bins 16..111 of 1024, 8..55 of 512, 4..27 of
  // 256, 2..13 of 128. Outside a near-end-only frame the gains are min(coh_de, 1 - coh_xd), and the
  // band's 75 % and 50 % order statistics become fb_gain and, being below 0.6, fb_min.
  struct Case {
    int frame;
    const char* values;
  };
  const Case cases[] = {{1024, "spread"}, {1024, "ties"}, {1024, "negative"}, {512, "spread"},
                        {512, "ties"},    {256, "ties"},  {128, "spread"},    {128, "negative"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame) + " " + c.values);
    aec_test::FullCorePtr core = nlpCore([](libaec_config& config) { config.nlp_mode = 1; });
    core->nlp_frame = c.frame;
    const int bins = c.frame / 2 + 1;
    aec_test::Noise noise(c.frame);
    std::vector<float> coh_de(bins);
    std::vector<float> coh_xd(bins, 0.0f);
    for (int k = 0; k < bins; ++k) {
      // The normal distribution function turns the Gaussian value into one spread evenly over
      // 0..1.
      const double u = 0.5 * (1.0 + std::erf(noise.gaussian() / std::sqrt(2.0)));
      if (std::string(c.values) == "spread") {
        // Values stay between 0 and 0.8, which puts the median near 0.4 and below the 0.6 limit.
        coh_de[k] = static_cast<float>(0.8 * u);
      } else if (std::string(c.values) == "ties") {
        // Only a few levels occur, 0, 0.1, 0.2 and so on, so many bins share the value at the
        // chosen rank.
        coh_de[k] = static_cast<float>(std::floor(u * 5.0) / 10.0);
      } else {
        coh_de[k] = 0.9f;
        coh_xd[k] = static_cast<float>(0.6 + 1.2 * u);  // 1 - coh_xd from -0.8 to 0.4
        // This makes the raw gain minus infinity, which must sort to the bottom of the band and
        // clamp to 0.
        if (k % 7 == 0) coh_xd[k] = INFINITY;
        // Above the band, NaNs: a NaN on one side of the minimum gives the other side.
        if (k >= 200 && k % 11 == 3) coh_de[k] = NAN;
        if (k >= 200 && k % 13 == 5) coh_xd[k] = NAN;
      }
    }
    libaec_nlp* s = core->nlp;
    // The state is set by hand because no coherence call runs first. These values keep the frame
    // out of the near-end-only case, and fb_local_min starts above the medians used here.
    s->psd_bins = bins;
    s->near_state = 0;
    s->xd_avg_min = 0.5f;
    s->fb_local_min = 1.0f;
    std::vector<float> gains(bins);
    libaec_nlp_suppression(core.get(), coh_de.data(), coh_xd.data(), gains.data(), bins);
    // For a 1024 frame lo is 16 and len is 96, so the band is bins 16..111. The NaNs start at bin
    // 200, outside it, which matters because sorting NaNs with the default comparison is
    // undefined.
    const int lo = c.frame * 250 / 16000;
    const int len = c.frame * 1500 / 16000;
    std::vector<float> band;
    // The band holds the raw gains before clamping, so fb_gain and fb_min can be negative in the
    // "negative" cases.
    for (int k = lo; k < lo + len; ++k) band.push_back(std::min(coh_de[k], 1.0f - coh_xd[k]));
    std::sort(band.begin(), band.end());
    // The ranks use len - 1 and round down: with 96 bins, index 95 * 3 / 4 = 71 is the quartile
    // and 95 / 2 = 47 the median.
    EXPECT_EQ(s->fb_gain, band[(len - 1) * 3 / 4]);
    // fb_min takes the median only below 0.6, so this has to hold for the next check to mean
    // anything.
    ASSERT_LT(band[(len - 1) / 2], 0.6f);
    EXPECT_EQ(s->fb_min, band[(len - 1) / 2]);
    // Every bin's gain is its raw gain clamped to 0..1.
    for (int k = 0; k < bins; ++k) {
      const float a = coh_de[k];
      const float b = 1.0f - coh_xd[k];
      // With one side NaN the other one is taken. Written as a plain comparison, a NaN in a would
      // select b, but a NaN in b would select b as well.
      const float raw = std::isnan(b) ? a : std::isnan(a) ? b : (a < b ? a : b);
      const float expected = raw < 0.0f ? 0.0f : raw > 1.0f ? 1.0f : raw;
      // Both sides are NaN where the two patterns meet, at bins 278 and 421 of the 1024 frame; the
      // clamp then lets the NaN through.
      if (std::isnan(expected)) {
        ASSERT_TRUE(std::isnan(gains[k])) << "bin " << k;
      } else {
        ASSERT_EQ(gains[k], expected) << "bin " << k;
      }
    }
  }
}

TEST(Nlp, SizeChangeStartsTheSpectraAfresh) {
  aec_test::FullCorePtr core = nlpCore();
  std::vector<float> re(65, 100.0f);
  std::vector<float> im(65, 50.0f);
  std::vector<float> er = re;
  std::vector<float> ei = im;
  std::vector<float> coh_de(65);
  std::vector<float> coh_xd(65);
  // Near end and error are identical, so a few frames of averaging are enough to bring their
  // coherence close to 1.
  for (int i = 0; i < 5; ++i) {
    libaec_nlp_coherence(core.get(), re.data(), im.data(), er.data(), ei.data(), re.data(),
                         im.data(), coh_de.data(), coh_xd.data(), 65);
  }
  EXPECT_GT(coh_de[10], 0.9f);
  // A silent frame of another size: psd 1 and zero cross-spectra, so both coherences are 0 and so
  // are the raw gains.
  std::vector<float> silent(33, 0.0f);
  libaec_nlp_coherence(core.get(), silent.data(), silent.data(), silent.data(), silent.data(),
                       silent.data(), silent.data(), coh_de.data(), coh_xd.data(), 33);
  EXPECT_EQ(core->nlp->psd_bins, 33);
  // Entry 40 lies outside the new 33 bins, so the reset covers more than the bins now in use.
  EXPECT_FLOAT_EQ(core->nlp->psd_near[40], 1.0f);
  // Starting from 1 shows that the zeros below were written by the call.
  std::vector<float> gains(33, 1.0f);
  libaec_nlp_suppression(core.get(), coh_de.data(), coh_xd.data(), gains.data(), 33);
  for (int k = 0; k < 33; ++k) {
    ASSERT_EQ(coh_de[k], 0.0f);
    ASSERT_EQ(coh_xd[k], 0.0f);
    ASSERT_EQ(gains[k], 0.0f);
  }
}

TEST(Nlp, HopFramedEntryDeliversOnceFourBlocksHaveGoneIn) {
  aec_test::FullCorePtr core = nlpCore([](libaec_config& c) {
    c.nlp_fft_size = 512;
    c.nlp_hop = 256;
  });
  std::vector<float> block(64, 1000.0f);
  std::vector<float> far_re(257, 0.0f);
  std::vector<float> far_im(257, 0.0f);
  std::vector<int16_t> out(64);
  // Four blocks of 64 fill one hop of 256. The fourth call then produces 256 samples and hands out
  // 64, leaving 192; the next three drain that to 128, 64 and 0, and the eighth call refills it.
  const int expected_fill[] = {0, 0, 0, 192, 128, 64, 0, 192};
  for (int b = 0; b < 8; ++b) {
    ASSERT_EQ(libaec_nlp_run_hop(core.get(), block.data(), block.data(), far_re.data(),
                                 far_im.data(), out.data(), 64),
              0);
    EXPECT_EQ(core->nlp->out_fill, expected_fill[b]) << b;
    if (b < 3) {
      for (int16_t v : out) ASSERT_EQ(v, 0) << b;
    }
  }
  EXPECT_EQ(libaec_nlp_run_hop(core.get(), block.data(), block.data(), far_re.data(),
                               far_im.data(), out.data(), 1025),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_nlp_run_hop(core.get(), nullptr, block.data(), far_re.data(), far_im.data(),
                               out.data(), 64),
            LIBAEC_ERR_NULL_ARGUMENT);
}

TEST(Nlp, GainCapAndHighBandsUseTheLastFrame) {
  aec_test::FullCorePtr core = nlpCore();  // Frame 128: 65 bins.
  // The stored gains above bin 64 are 0, so capping too many entries would pull the caller's 0.9
  // down to 0.
  for (int k = 0; k < 513; ++k) core->nlp->gains[k] = k < 65 ? 0.5f : 0.0f;
  std::vector<float> gains(513, 0.9f);
  libaec_nlp_cap_gains(core.get(), gains.data(), 513);
  EXPECT_EQ(gains[64], 0.5f);
  EXPECT_EQ(gains[65], 0.9f);  // Only nlp_frame/2 + 1 entries are touched.

  // Upper bands: the mean gain of bins 48..63, delayed by nlp_frame - block_len.
  core->sample_rate_hz = 48000;
  // The alternating values average 0.5, so the gain differs from that of any single bin in the
  // range.
  for (int k = 48; k < 64; ++k) core->nlp->gains[k] = k % 2 == 0 ? 0.25f : 0.75f;
  // The output holds two upper bands of 64 samples one after the other, so out[64] is the first
  // sample of the second band.
  std::vector<int16_t> out(128);
  for (int i = 0; i < 64; ++i) {
    core->io->upper_acc[0][i] = 1000.0f;
    core->io->upper_acc[1][i] = -2000.0f;
  }
  ASSERT_EQ(libaec_nlp_high_bands(core.get(), out.data(), 128), 0);
  for (int16_t v : out) ASSERT_EQ(v, 0);  // 64 samples of delay at frame 128.
  // The samples stored by the first call come out now, scaled by the mean: 1000 * 0.5 and -2000 *
  // 0.5.
  ASSERT_EQ(libaec_nlp_high_bands(core.get(), out.data(), 128), 0);
  EXPECT_EQ(out[0], 500);
  EXPECT_EQ(out[64], -1000);
  // The samples about to leave went in while the mean was 0.5. They still come out as 0, so the
  // gain is applied on the way out of the delay line.
  for (int k = 0; k < 65; ++k) core->nlp->gains[k] = 0.0f;
  ASSERT_EQ(libaec_nlp_high_bands(core.get(), out.data(), 128), 0);
  for (int16_t v : out) ASSERT_EQ(v, 0);
}

TEST(Nlp, SpeechProtectsTheBandBelowFourKilohertz) {
  aec_test::FullCorePtr core = nlpCore([](libaec_config& c) {
    c.nlp_mode = 2;
    c.nlp_fft_size = 512;
  });
  const int m = 257;
  std::vector<float> near_re(m, 1000.0f);
  std::vector<float> near_im(m, 0.0f);
  std::vector<float> err_re(m, 1.0f);
  std::vector<float> err_im(m, 0.0f);
  // Each run is one frame: it sets the speech probability and starts again from unit gains, so
  // only state kept in the core carries over between runs.
  auto run = [&](float probability) {
    libaec_nlp_set_speech_prob(core.get(), probability);
    std::vector<float> gains(m, 1.0f);
    libaec_nlp_band_suppress(core.get(), near_re.data(), near_im.data(), err_re.data(),
                             err_im.data(), gains.data(), m);
    return gains;
  };
  // Without protection a tiny error against a loud near end silences everything.
  std::vector<float> g = run(0.1f);
  EXPECT_EQ(g[10], 0.0f);
  // The count of speech frames starts here, because the frame before had a low probability.
  for (int i = 0; i < 10; ++i) g = run(0.9f);
  EXPECT_EQ(g[10], 0.0f);  // Ten frames of speech are not enough.
  g = run(0.9f);           // The eleventh arms the countdown.
  // Bins are 31.25 Hz apart at frame 512, so bin 127 is 3968.75 Hz and bin 128 is exactly 4 kHz.
  EXPECT_GT(g[127], 0.99f);
  EXPECT_EQ(g[128], 0.0f);  // 4 kHz and up.
  // The probability is low again, so what protects these frames is the countdown and not current
  // speech.
  for (int i = 0; i < 99; ++i) g = run(0.1f);  // 100 protected frames with the arming one.
  EXPECT_GT(g[127], 0.99f);
  g = run(0.1f);
  EXPECT_EQ(g[127], 0.0f);
}

TEST(Nlp, ComfortNoiseFillsWhatTheGainsTakeAway) {
  aec_test::FullCorePtr core = nlpCore();
  const int m = 65;
  std::vector<float> psd(m, 0.0f);
  for (int k = 0; k < m; ++k) psd[k] = 400.0f;
  std::vector<float> ones(m, 1.0f);
  std::vector<float> zeros(m, 0.0f);
  std::vector<float> re(m, 0.0f);
  std::vector<float> im(m, 0.0f);
  // A gain of 1 leaves nothing to fill, since the noise is scaled by sqrt(1 - g^2).
  libaec_nlp_comfort_noise(core.get(), re.data(), im.data(), ones.data(), psd.data(), m);
  for (int k = 0; k < m; ++k) ASSERT_EQ(re[k] * re[k] + im[k] * im[k], 0.0f);
  libaec_nlp_reset_noise_seed();
  libaec_nlp_comfort_noise(core.get(), re.data(), im.data(), zeros.data(), psd.data(), m);
  // Bin 0 gets the square root of the noise power, sqrt(400) = 20, with no imaginary part; the
  // bins above it get twice that, 40, at varying phases.
  EXPECT_NEAR(re[0], 20.0f, 1e-4);
  for (int k = 1; k < 64; ++k) ASSERT_NEAR(std::hypot(re[k], im[k]), 40.0f, 1e-3) << k;
  EXPECT_EQ(re[64], 0.0f);  // 8 kHz and up get none.
  // The sequence depends only on the process-wide seed.
  std::vector<float> again_re(m, 0.0f);
  std::vector<float> again_im(m, 0.0f);
  // Without this reset the second run would continue the sequence and pick another phase offset.
  libaec_nlp_reset_noise_seed();
  libaec_nlp_comfort_noise(core.get(), again_re.data(), again_im.data(), zeros.data(), psd.data(),
                           m);
  EXPECT_EQ(again_re, re);
  EXPECT_EQ(again_im, im);
}

TEST(Nlp, ComfortNoiseIsTheNoiseSpectrumWithTheFramesPhasesAtEveryRateAndFrame) {
  // Each bin's noise from its 125 Hz grid entry and the phase at the frame's random offset, then
  // added as sqrt(1 - g^2) of it; over core rates and frames, a few frames each (the offset moves),
  // with a NaN and a negative entry in the noise spectrum and gains above 1.
  struct Case {
    int rate;
    int frame;
  };
  for (const Case& c : {Case{16000, 1024}, Case{16000, 512}, Case{16000, 128}, Case{32000, 512},
                        Case{48000, 256}, Case{24000, 1024}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, frame " + std::to_string(c.frame));
    aec_test::FullCorePtr core = nlpCore();
    core->aec_rate_hz = c.rate;
    core->nlp_frame = c.frame;
    const int m = c.frame / 2 + 1;
    aec_test::Noise noise(c.frame + c.rate);
    std::vector<float> psd(m);
    for (float& v : psd) v = static_cast<float>(100.0 + 50.0 * noise.gaussian());
    psd[std::min(5, m - 1)] = NAN;
    psd[std::min(9, m - 1)] = -3.0f;
    std::vector<float> gains(m);
    // Gains run through 0, 0.25, 0.5, 0.75 and 1, with 1.3 mixed in to make 1 - g^2 negative.
    for (int k = 0; k < m; ++k) gains[k] = k % 9 == 4 ? 1.3f : static_cast<float>(k % 5) / 4.0f;
    libaec_nlp_reset_noise_seed();
    // Mirrors the state after a reset; the loop advances this copy once per frame, in step with
    // the library.
    uint32_t seed = 1;
    for (int frame = 0; frame < 3; ++frame) {
      // Nonzero starting spectra show that the noise is added to what is there and does not
      // replace it.
      std::vector<float> re(m, 1.0f);
      std::vector<float> im(m, -2.0f);
      libaec_nlp_comfort_noise(core.get(), re.data(), im.data(), gains.data(), psd.data(), m);
      // The product needs 64 bits, because a seed near 2^31 times 48271 overflows 32. From seed 1
      // the first frame gets 48271 and offset 0, the second gets 182605794 and offset 87.
      seed = static_cast<uint32_t>(static_cast<uint64_t>(seed) * 48271u % 2147483647u);
      const int offset = std::clamp(
          static_cast<int>(static_cast<double>(seed - 1) / 2147483648.0 * 1024.0), 0, 1023);
      // The bin at 8 kHz, rounded down: 512 at 16 kHz with frame 1024, but 42 at 48 kHz with frame
      // 256. Bins from here up get no noise.
      const int top = (m - 1) * 16000 / c.rate;
      for (int k = 0; k < m; ++k) {
        float noise_re = 0.0f;
        float noise_im = 0.0f;
        if (k == 0) {
          noise_re = std::sqrt(std::isnan(psd[0]) || psd[0] < 0.0f ? 0.0f : psd[0]);
        } else if (k < top) {
          const int f = static_cast<int>(static_cast<int64_t>(k) * c.rate / c.frame);
          // The noise spectrum is read on a 125 Hz grid whatever the frame size. At 16 kHz and
          // frame 1024, bin 16 is 250 Hz and reads entry 2; bins below 125 Hz read entry 1, so
          // entry 0 serves only bin 0.
          const int index = f >= 125 ? f / 125 : 1;
          const float entry = index < m ? psd[index] : 0.0f;
          const float lambda = std::isnan(entry) || entry < 0.0f ? 0.0f : entry;
          // The phase table is read cyclically from the frame's offset, starting with bin 1.
          // Phases count hundredths of a turn, and values outside 0..100 fall back to 0.
          int phase = k - 1 < c.frame / 2 ? core->nlp->noise_phase[(offset + k - 1) % 1024] : 0;
          if (phase < 0 || phase > 100) phase = 0;
          const float angle = static_cast<float>(2.0 * M_PI * phase / 100.0);
          const float amplitude = 2.0f * std::sqrt(lambda);
          noise_re = amplitude * std::cos(angle);
          noise_im = -amplitude * std::sin(angle);
        }
        // Gains above 1 make this negative; the floor at 0 then adds no noise and keeps the square
        // root from giving NaN. A gain of 0.5 leaves sqrt(0.75), about 0.866 of the noise.
        const float rest = 1.0f - gains[k] * gains[k];
        const float scale = std::sqrt(rest > 0.0f ? rest : 0.0f);
        ASSERT_EQ(re[k], 1.0f + scale * noise_re) << "frame " << frame << " bin " << k;
        ASSERT_EQ(im[k], -2.0f + scale * noise_im) << "frame " << frame << " bin " << k;
      }
    }
  }
}

// The per-frame suppression decision, observed through nlp_hold (the frame's flag) and the
// full-suppression window counter, which the first full suppression starts.
struct FlagCase {
  const char* name;
  int nlp_mode;
  float level;
  int delay_found;
  int hold;
  int startup;
  // Written to in_warmup. With 0 the flag can still be set, but full suppression does not follow.
  int enabled;
  int flag;
  bool full;
  int hold_after;
  int startup_after;
};

TEST(Nlp, SuppressionFlagsAndFullSuppression) {
  // The flag is judged before the counters move: a hold of 1 still sets it and drops to 0, while a
  // hold of 0 leaves it clear and drops to -1. The hold is spent only when the far end is loud and
  // a delay has been found, so quiet_far_end keeps its 5. The startup count falls on each frame
  // regardless. In mode 4 full suppression comes from a level strictly above 40, even with the
  // flag clear.
  const FlagCase cases[] = {
      {"mode4_at_40", 4, 40.0f, 1, 0, 0, 1, 0, false, 0, -1},
      {"mode4_above_40", 4, 40.1f, 1, 0, 0, 1, 0, true, -1, -1},
      {"no_delay_yet", 2, 41.0f, 0, 0, 0, 1, 1, true, 0, -1},
      {"hold_left", 3, 41.0f, 1, 1, 0, 1, 1, true, 0, -1},
      {"hold_spent", 3, 41.0f, 1, 0, 0, 1, 0, false, -1, -1},
      {"quiet_far_end", 2, 30.0f, 1, 5, 0, 1, 0, false, 5, -1},
      {"startup_hold", 2, 0.0f, 1, 0, 3, 1, 1, true, 0, 2},
      {"enable_clear", 2, 41.0f, 0, 0, 2, 0, 1, false, 0, 1},
      {"mode1_never", 1, 41.0f, 0, 0, 0, 1, 1, false, 0, -1},
      {"mode0_never", 0, 41.0f, 0, 0, 0, 1, 1, false, 0, -1},
      {"floors_hold", 3, 41.0f, 1, INT32_MIN, 0, 1, 0, false, INT32_MIN, -1},
  };
  for (const FlagCase& c : cases) {
    aec_test::FullCorePtr core = nlpCore([&](libaec_config& config) {
      config.nlp_mode = c.nlp_mode;
      config.nlp_fft_size = 1024;
    });
    core->far_level_slow = c.level;
    core->initial_delay_found = c.delay_found;
    core->hold_blocks = c.hold;
    core->nlp_time_blocks = c.startup;
    core->in_warmup = static_cast<uint8_t>(c.enabled);
    // The counter has to start at -1, or a change to 0 would not prove that full suppression
    // began.
    ASSERT_EQ(core->blocks_since_start, -1);
    const int n = 1024;
    const int bins = 513;
    std::vector<float> near_re(bins, 500.0f);
    std::vector<float> near_im(bins, 0.0f);
    std::vector<float> err_re(bins, 400.0f);
    std::vector<float> err_im(bins, 0.0f);
    std::vector<int16_t> out(64);
    ASSERT_EQ(libaec_nlp_process_spectra(core.get(), near_re.data(), near_im.data(),
                                         err_re.data(), err_im.data(), near_re.data(),
                                         near_im.data(), out.data(), n, 64),
              0);
    EXPECT_EQ(core->nlp_hold, static_cast<uint32_t>(c.flag)) << c.name;
    EXPECT_EQ(core->blocks_since_start, c.full ? 0 : -1) << c.name;
    EXPECT_EQ(core->hold_blocks, c.hold_after) << c.name;
    EXPECT_EQ(core->nlp_time_blocks, c.startup_after) << c.name;
    if (c.full) {
      // These are the gains before the band stage, so the zeros come from the decision itself and
      // not from band suppression.
      for (int k = 0; k < bins; ++k) ASSERT_EQ(core->nlp->gains_pre_band[k], 0.0f) << c.name;
    }
  }
}

TEST(Nlp, HoldCounterGoesBelowZeroFrameByFrame) {
  aec_test::FullCorePtr core = nlpCore([](libaec_config& c) { c.nlp_fft_size = 1024; });
  core->far_level_slow = 45.0f;
  core->initial_delay_found = 1;
  core->hold_blocks = 1;
  // One step above the minimum: the first frame reaches INT32_MIN and the later ones test the
  // floor. Being negative, it also sets no flag, which leaves the decision to hold_blocks.
  core->nlp_time_blocks = INT32_MIN + 1;
  std::vector<float> re(513, 100.0f);
  std::vector<float> im(513, 0.0f);
  std::vector<int16_t> out(64);
  std::vector<float> e = re;
  std::vector<float> ei = im;
  ASSERT_EQ(libaec_nlp_process_spectra(core.get(), re.data(), im.data(), e.data(), ei.data(),
                                       re.data(), im.data(), out.data(), 1024, 64),
            0);
  EXPECT_EQ(core->nlp_hold, 1u);
  EXPECT_EQ(core->hold_blocks, 0);
  ASSERT_EQ(libaec_nlp_process_spectra(core.get(), re.data(), im.data(), e.data(), ei.data(),
                                       re.data(), im.data(), out.data(), 1024, 64),
            0);
  EXPECT_EQ(core->nlp_hold, 0u);
  EXPECT_EQ(core->hold_blocks, -1);
  EXPECT_EQ(core->nlp_time_blocks, INT32_MIN);  // Saturates instead of wrapping.
  ASSERT_EQ(libaec_nlp_process_spectra(core.get(), re.data(), im.data(), e.data(), ei.data(),
                                       re.data(), im.data(), out.data(), 1024, 64),
            0);
  EXPECT_EQ(core->nlp_time_blocks, INT32_MIN);
  EXPECT_EQ(core->nlp_hold, 0u);
}

TEST(Nlp, WindowAndUnpackValues) {
  EXPECT_EQ(libaec_sine_window(-1, 128), 0.0f);
  EXPECT_EQ(libaec_sine_window(128, 128), 0.0f);
  EXPECT_EQ(libaec_sine_window(0, 128), 0.0f);
  EXPECT_EQ(libaec_sine_window(64, 128), 1.0f);
  // The 128-point window has no half-sample shift and holds values of six decimals, hence the
  // literal sin(pi/128); the 64-point window on the next line is shifted by half a sample.
  EXPECT_EQ(libaec_sine_window(1, 128), 0.024541f);
  EXPECT_FLOAT_EQ(libaec_sine_window(5, 64), std::sin(5.5 * M_PI / 64));
  const float packed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float re[5];
  float im[5];
  // The packed form puts bin 0 in slot 0 and the Nyquist bin in slot 1, followed by real and
  // imaginary pairs. So 2 moves to the last real entry, 3 and 4 become bin 1, and both end bins
  // get a zero imaginary part.
  libaec_unpack_spectrum(packed, re, im, 8);
  const float want_re[5] = {1, 3, 5, 7, 2};
  const float want_im[5] = {0, 4, 6, 8, 0};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(re[k], want_re[k]);
    EXPECT_EQ(im[k], want_im[k]);
  }
}

}  // namespace
