// The noise suppressor: argument checks, its silent-input path, freezing and attenuation.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "aec/noise_suppressor.h"
#include "aec/real_fft.h"
#include "aec/tovrela_aec.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// Checks the suppressor at two levels: its numeric kernels and the real DFT run directly on plain
// arrays, while the other tests drive a whole instance block by block. Kernel results are compared
// as exact floats, so a faster loop that rounds differently fails. Instances come from makeNs,
// whose unique_ptr frees them through this deleter. The last two tests share runWhiteNoise, so a
// change to that run shifts the numbers both of them read.
struct NsDeleter {
  void operator()(libaec_ns* ns) const { libaec_ns_free(ns); }
};
using NsPtr = std::unique_ptr<libaec_ns, NsDeleter>;

// EXPECT is used because the ASSERT macros contain a bare return and do not compile in a function
// that returns a value. If the pointer stays null, unique_ptr skips the deleter.
NsPtr makeNs(int rate = 16000) {
  libaec_ns* ns = nullptr;
  EXPECT_EQ(libaec_ns_create(rate, &ns), 0);
  return NsPtr(ns);
}

TEST(NoiseSuppressor, QuantileStepMovesEachBinTowardItsLogMagnitude) {
  // Cases: (log magnitude, log quantile, density) and where the quantile and density go with a
  // count of 3 (steps of weight x delta / 4).
  struct Case {
    // The step is weight x delta / (count + 1), and the rows agree with a delta of 40 over the
    // larger of density and 1. Density 2 with an equal magnitude gives 0.75 x 20 / 4 = 3.75
    // downwards. The expected values are exact in binary, which allows ASSERT_EQ.
    float log_magn, lq, density;
    float lq_after, density_after;
  };
  const Case cases[] = {
      {1.0f, 0.0f, 1.0f, 2.5f, 1.0f},             // up by 0.25 * 40 / 4
      {-1.0f, 0.0f, 0.5f, -7.5f, 0.5f},           // down by 0.75 * 40 / 4
      {5.0f, 0.0f, 4.0f, 0.625f, 4.0f},           // delta 40 / 4
      {2.505f, 0.0f, 1.0f, 2.5f, 53.0f / 4.0f},   // lands within 0.01: (3 + 50) / 4
      {0.0f, 0.0f, 2.0f, -3.75f, 2.0f},           // equal is not above
      {NAN, 1.0f, 1.0f, -6.5f, 1.0f},             // a NaN is not above either
  };
  const int count = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
  // Every case at every position of 19 bins, so that each is met by the vector loop and the tail.
  for (int shift = 0; shift < 19; ++shift) {
    std::vector<float> log_magn(19), lq(19), density(19);
    for (int i = 0; i < 19; ++i) {
      const Case& c = cases[(i + shift) % count];
      log_magn[i] = c.log_magn;
      lq[i] = c.lq;
      density[i] = c.density;
    }
    libaec_quantile_step(lq.data(), density.data(), log_magn.data(), 19, 3.0f, 0.25f, 0.75f);
    for (int i = 0; i < 19; ++i) {
      const Case& c = cases[(i + shift) % count];
      ASSERT_EQ(lq[i], c.lq_after) << "bin " << i << " shift " << shift;
      ASSERT_EQ(density[i], c.density_after) << "bin " << i << " shift " << shift;
    }
  }
}

TEST(NoiseSuppressor, PostAndPriorRatiosOfEveryBin) {
  // Magnitudes above, at and below the noise, zero noise, and both orders of the prior's product
  // and division; 21 bins, so that the vector loop and the tail both see every case.
  const int n = 21;
  std::vector<float> magn(n), noise(n), prev(n), prev_noise(n), smooth(n);
  for (int i = 0; i < n; ++i) {
    magn[i] = 0.37f * static_cast<float>((i * 7) % 11);
    // At i = 4 the magnitude 0.37 x 6 = 2.22 over zero noise gives a ratio of about 2.22 / 0.0001
    // - 1 = 22199. At i = 1 noise equals magnitude, the strict comparison fails and the ratio is
    // 0.
    noise[i] = i % 4 == 0 ? 0.0f : i % 4 == 1 ? magn[i] : 0.29f * static_cast<float>((i * 5) % 13);
    prev[i] = 0.41f * static_cast<float>((i * 3) % 17);
    prev_noise[i] = i % 5 == 0 ? 0.0f : 0.23f * static_cast<float>(i);
    smooth[i] = 0.05f * static_cast<float>(i % 19);
  }
  for (int divide_first = 0; divide_first < 2; ++divide_first) {
    SCOPED_TRACE(divide_first);
    const float keep = 0.98f;
    // 1.0f - 0.98f is about 0.01999998 and not the float nearest to 0.02, so each mode needs its
    // own value for an exact match.
    const float rest = divide_first != 0 ? 0.02f : 1.0f - keep;
    std::vector<float> post(n), prior(n);
    libaec_post_prior(magn.data(), noise.data(), prev.data(), prev_noise.data(), smooth.data(),
                      keep, rest, divide_first, post.data(), prior.data(), n);
    for (int i = 0; i < n; ++i) {
      const float expected_post =
          magn[i] > noise[i] ? magn[i] / (noise[i] + 0.0001f) - 1.0f : 0.0f;
      // One form rounds the product first and the other the quotient, so their last bits can
      // differ; the expected value must follow the mode under test.
      const float kept = divide_first != 0 ? keep * (prev[i] / (prev_noise[i] + 0.0001f))
                                           : keep * prev[i] / (prev_noise[i] + 0.0001f);
      ASSERT_EQ(post[i], expected_post) << i;
      ASSERT_EQ(prior[i], kept * smooth[i] + rest * expected_post) << i;
    }
  }
}

TEST(NoiseSuppressor, RealDftRoundTrip) {
  int32_t ip[2] = {0, 0};
  float w[128];
  aec_test::Noise noise(1);
  std::vector<float> x(256);
  for (float& v : x) v = static_cast<float>(noise.gaussian());
  std::vector<float> data = x;
  libaec_rdft(256, 1, data.data(), ip, w);
  EXPECT_EQ(ip[0], 256);
  double dc = 0.0;
  for (float v : x) dc += v;
  EXPECT_NEAR(data[0], dc, 1e-3);
  libaec_rdft(256, -1, data.data(), ip, w);
  // Forward then inverse scales the signal by n / 2 = 128, which the factor 2 / 256 takes out.
  for (int i = 0; i < 256; ++i) ASSERT_NEAR(data[i] * 2.0f / 256.0f, x[i], 1e-4) << i;
}

TEST(NoiseSuppressor, ChecksItsArguments) {
  // A non-null marker shows that a refused creation writes null to the output. The address is
  // invalid, so it must not be dereferenced or freed.
  libaec_ns* ns = reinterpret_cast<libaec_ns*>(1);
  EXPECT_EQ(libaec_ns_create(8000, &ns), LIBAEC_ERR_BAD_LAYOUT);
  EXPECT_EQ(ns, nullptr);
  EXPECT_EQ(libaec_ns_create(16000, nullptr), LIBAEC_ERR_NULL_ARGUMENT);
  NsPtr ok = makeNs();
  std::vector<float> block(160, 0.0f);
  EXPECT_EQ(libaec_ns_process(ok.get(), block.data(), block.data(), block.data(), block.data(), 80),
            LIBAEC_ERR_UNSPECIFIED);
  EXPECT_EQ(libaec_ns_process(ok.get(), nullptr, block.data(), block.data(), block.data(), 160),
            LIBAEC_ERR_NULL_ARGUMENT);
  const float* in[4] = {block.data(), block.data(), block.data(), block.data()};
  float* out[4] = {block.data(), block.data(), block.data(), block.data()};
  EXPECT_EQ(libaec_ns_process_bands(ok.get(), block.data(), block.data(), in, out, 4),
            LIBAEC_ERR_BAD_LAYOUT);
  libaec_ns_set_inputs(nullptr, 0.0f, 0.0f, 0);
}

TEST(NoiseSuppressor, SilentAuxiliaryInputsPassOnlyTheSynthesisTail) {
  NsPtr ns = makeNs(32000);
  std::vector<float> silent(160, 0.0f);
  std::vector<float> low(160, 5000.0f);
  std::vector<float> high(160);
  std::vector<float> out_low(160);
  std::vector<float> out_high(160);
  for (int b = 0; b < 4; ++b) {
    // A ramp that continues across blocks gives each sample its own value, so a wrong delay shows.
    // In block 1 the first output is 160 - 96 = 64; in block 0 the first 96 outputs come before
    // the ramp begins.
    for (int i = 0; i < 160; ++i) high[i] = static_cast<float>(b * 160 + i);
    const float* in[2] = {low.data(), high.data()};
    float* out[2] = {out_low.data(), out_high.data()};
    ASSERT_EQ(libaec_ns_process_bands(ns.get(), silent.data(), silent.data(), in, out, 2), 0);
    // The first two low-band blocks may still carry the synthesis tail; from the third on, the
    // constant 5000 must give exact zeros.
    if (b >= 2) {
      for (float v : out_low) ASSERT_EQ(v, 0.0f);
    }
    if (b >= 1) {
      // Unscaled, 96 samples late.
      for (int i = 0; i < 160; ++i) ASSERT_EQ(out_high[i], static_cast<float>(b * 160 + i - 96));
    }
  }
}

// White noise on every input, frozen or not.
struct WhiteNoiseRun {
  std::vector<float> noise_before_last;
  std::vector<float> noise_after_last;
  double in_energy = 0.0;
  double out_energy = 0.0;
  double upper_gain = 0.0;
};

WhiteNoiseRun runWhiteNoise(float speech_level, int far_active, int blocks) {
  NsPtr ns = makeNs(32000);
  aec_test::Noise noise(8);
  WhiteNoiseRun run;
  std::vector<float> block(160);
  std::vector<float> high(160);
  std::vector<float> out(160);
  std::vector<float> out_high(160);
  std::vector<float> history;
  std::vector<float> high_history;
  for (int b = 0; b < blocks; ++b) {
    libaec_ns_set_inputs(ns.get(), 0.0f, speech_level, far_active);
    for (float& v : block) v = static_cast<float>(1000.0 * noise.gaussian());
    for (float& v : high) v = static_cast<float>(1000.0 * noise.gaussian());
    high_history.insert(high_history.end(), high.begin(), high.end());
    // Copied just before the final process call, so comparing it with the copy after the loop
    // shows the effect of one block alone.
    if (b == blocks - 1) run.noise_before_last.assign(ns->noise, ns->noise + LIBAEC_NS_BINS);
    const float* in[2] = {block.data(), high.data()};
    float* outs[2] = {out.data(), out_high.data()};
    EXPECT_EQ(libaec_ns_process_bands(ns.get(), block.data(), block.data(), in, outs, 2), 0);
    if (b >= blocks - 50) {
      for (int i = 0; i < 160; ++i) {
        run.in_energy += static_cast<double>(block[i]) * block[i];
        run.out_energy += static_cast<double>(out[i]) * out[i];
      }
    }
    if (b == blocks - 1) {
      // out_high[0] belongs to the input 96 samples before this block: with 400 blocks the history
      // holds 64000 samples and the index is 63744. With fewer than two blocks the unsigned
      // subtraction would wrap.
      const size_t at = high_history.size() - 160 - 96;
      run.upper_gain = out_high[0] / high_history[at];
    }
  }
  run.noise_after_last.assign(ns->noise, ns->noise + LIBAEC_NS_BINS);
  return run;
}

TEST(NoiseSuppressor, WhiteNoiseIsDrivenTowardTheDenoiseBound) {
  const WhiteNoiseRun run = runWhiteNoise(0.0f, 0, 400);
  const double ratio_db = 10.0 * std::log10(run.out_energy / run.in_energy);
  RecordProperty("attenuation_db", std::to_string(ratio_db));
  EXPECT_LT(ratio_db, -15.0);  // 0.0625 is -24 dB.
  EXPECT_GT(ratio_db, -30.0);
  EXPECT_GE(run.upper_gain, 0.0625 - 1e-4);
  EXPECT_LE(run.upper_gain, 1.0 + 1e-4);
}

TEST(NoiseSuppressor, SpeechOrEchoFreezesTheNoiseEstimate) {
  for (const auto& [level, far] : {std::pair{0.6f, 0}, std::pair{0.0f, 1}}) {
    const WhiteNoiseRun run = runWhiteNoise(level, far, 80);
    EXPECT_EQ(run.noise_after_last, run.noise_before_last) << level << " " << far;
  }
  // Without this control, an estimate that stayed constant for any input would also pass the
  // equality checks above.
  const WhiteNoiseRun adapting = runWhiteNoise(0.0f, 0, 80);
  EXPECT_NE(adapting.noise_after_last, adapting.noise_before_last);
}

}  // namespace
