/*
 * Checks the filter banks that split a 32 kHz signal into two bands and a 48 kHz signal into
 * three, and merge them again. Helpers make tones, run whole signals through split and merge, and
 * measure the level, delay or distortion of what returns. A split and its merge share one memory
 * that starts at zero and must be carried from frame to frame, or the filters would restart at
 * each frame edge. The exact tests first recover the filter taps with impulses, then recompute
 * outputs from those taps and demand bit-equal floats. The last test covers when the far-end
 * memories are cleared.
 */
#include "aec/band_split.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "aec/instance.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// Rounds to the nearest integer instead of truncating, which keeps the error small and free of a
// bias toward zero. The amplitude may go up to 32767 before the cast would overflow.
std::vector<int16_t> sine16(int count, double frequency, double rate, double amplitude) {
  std::vector<int16_t> x(count);
  for (int i = 0; i < count; ++i) {
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * frequency * i / rate)));
  }
  return x;
}

// Starts at begin to leave out the filters' settling. begin must lie below the length, or the
// division is by zero.
double rms16(const std::vector<int16_t>& x, size_t begin) {
  double sum = 0.0;
  for (size_t i = begin; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / (x.size() - begin));
}

// Splits and merges a 32 kHz signal frame by frame with one memory, as an instance does.
void roundTrip2(const std::vector<int16_t>& in, std::vector<int16_t>* low, std::vector<int16_t>* high,
                std::vector<int16_t>* out) {
  libaec_split2_memory memory = {};
  // Samples after the last whole frame of 320 are dropped. The tests pass whole frames, such as
  // 32000 samples for 100.
  const size_t frames = in.size() / 320;
  low->assign(frames * 160, 0);
  high->assign(frames * 160, 0);
  out->assign(frames * 320, 0);
  for (size_t f = 0; f < frames; ++f) {
    // The length passed is that of one band: 160 samples in each, from 320 input samples.
    libaec_split2(&memory, in.data() + 320 * f, low->data() + 160 * f, high->data() + 160 * f, 160);
    libaec_merge2(&memory, low->data() + 160 * f, high->data() + 160 * f, out->data() + 320 * f,
                  160);
  }
}

void roundTrip3(const std::vector<float>& in, std::vector<std::vector<float>>* bands,
                std::vector<float>* out) {
  libaec_split3_memory memory = {};
  // Works in whole frames of 480 samples, each giving 160 samples in each band; a remainder would
  // be dropped.
  const size_t frames = in.size() / 480;
  bands->assign(3, std::vector<float>(frames * 160, 0.0f));
  out->assign(frames * 480, 0.0f);
  for (size_t f = 0; f < frames; ++f) {
    float* split[3] = {(*bands)[0].data() + 160 * f, (*bands)[1].data() + 160 * f,
                       (*bands)[2].data() + 160 * f};
    libaec_split3(&memory, in.data() + 480 * f, split, 160);
    const float* merge[3] = {split[0], split[1], split[2]};
    libaec_merge3(&memory, merge, out->data() + 480 * f, 160);
  }
}

// The delay that best aligns `out` with `in`, and the error energy in dB relative to `in`.
std::pair<int, double> alignment(const std::vector<double>& in, const std::vector<double>& out,
                                 size_t settle, int max_delay) {
  int best_delay = 0;
  double best_error = 1e300;
  double reference = 0.0;
  for (int d = 0; d <= max_delay; ++d) {
    double error = 0.0;
    double energy = 0.0;
    for (size_t i = settle; i < out.size(); ++i) {
      // settle must be at least max_delay, or i - d would go below zero and index outside the
      // input. The input must also be as long as the output.
      const double e = out[i] - in[i - d];
      error += e * e;
      energy += in[i - d] * in[i - d];
    }
    // The strict comparison keeps the shortest delay on a tie. The energy is saved with it, so
    // that the ratio below refers to the same shifted stretch of input.
    if (error < best_error) {
      best_error = error;
      best_delay = d;
      reference = energy;
    }
  }
  return {best_delay, 10.0 * std::log10(best_error / reference)};
}

TEST(BandSplit, ZeroInputGivesZeroBandsAndOutput) {
  libaec_split2_memory two = {};
  // Outputs start at 1, so a function that wrote nothing would fail here.
  std::vector<int16_t> zeros(320, 0), low(160, 1), high(160, 1), merged(320, 1);
  libaec_split2(&two, zeros.data(), low.data(), high.data(), 160);
  libaec_merge2(&two, low.data(), high.data(), merged.data(), 160);
  // The OR of the two samples is zero only if both are.
  for (int i = 0; i < 160; ++i) ASSERT_EQ(low[i] | high[i], 0);
  for (int i = 0; i < 320; ++i) ASSERT_EQ(merged[i], 0);

  libaec_split3_memory three = {};
  std::vector<float> in(480, 0.0f), out(480, 1.0f), b0(160, 1.0f), b1(160, 1.0f), b2(160, 1.0f);
  float* bands[3] = {b0.data(), b1.data(), b2.data()};
  libaec_split3(&three, in.data(), bands, 160);
  const float* merge[3] = {b0.data(), b1.data(), b2.data()};
  libaec_merge3(&three, merge, out.data(), 160);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(b0[i] + b1[i] + b2[i], 0.0f);
  for (int i = 0; i < 480; ++i) ASSERT_EQ(out[i], 0.0f);
}

// Amplitude of the best-fitting sine of `frequency`, and the residual's level in dB below it.
std::pair<double, double> sineFit(const std::vector<int16_t>& x, size_t begin, double frequency,
                                  double rate) {
  // Sums for a least-squares fit of a sine and a cosine, which together can match any phase. An
  // unknown, fractional delay thus doesn't count as an error.
  double ss = 0.0, sc = 0.0, cc = 0.0, xs = 0.0, xc = 0.0;
  for (size_t i = begin; i < x.size(); ++i) {
    const double s = std::sin(2.0 * M_PI * frequency * i / rate);
    const double c = std::cos(2.0 * M_PI * frequency * i / rate);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += x[i] * s;
    xc += x[i] * c;
  }
  // Over many periods ss and cc each come near half the sample count and sc near zero, so this is
  // far from zero. At frequency zero the sine terms vanish and the divisions below would fail.
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  double residual = 0.0, energy = 0.0;
  for (size_t i = begin; i < x.size(); ++i) {
    const double fit = a * std::sin(2.0 * M_PI * frequency * i / rate) +
                       b * std::cos(2.0 * M_PI * frequency * i / rate);
    residual += (x[i] - fit) * (x[i] - fit);
    energy += fit * fit;
  }
  // The amplitude doesn't depend on the phase: parts of 3 and 4 give 5. The second value is
  // negative when the residual is smaller than the fitted sine.
  return {std::hypot(a, b), 10.0 * std::log10(residual / energy)};
}

TEST(BandSplit, TwoBandRoundTripReturnsTheSineAtItsLevel) {
  const std::vector<int16_t> in = sine16(32000, 1000.0, 32000.0, 10000.0);
  std::vector<int16_t> low, high, out;
  roundTrip2(in, &low, &high, &out);
  // The 1 kHz tone stays in the low band at full level; the high band carries almost nothing.
  EXPECT_NEAR(rms16(low, 800), 10000.0 / std::sqrt(2.0), 100.0);
  // Skipping 800 band samples matches skipping 1600 at the full rate, as each band runs at half of
  // it.
  EXPECT_LT(rms16(high, 800), 30.0);
  // The pair of allpass cascades is an allpass overall: the sine comes back phase-shifted (a few
  // samples late) at its own level.
  auto [amplitude, residual_db] = sineFit(out, 1600, 1000.0, 32000.0);
  EXPECT_NEAR(amplitude, 10000.0, 50.0);
  // Leaves at most a hundred-thousandth of the tone's energy for noise and distortion.
  EXPECT_LT(residual_db, -50.0);
}

TEST(BandSplit, TwoBandSplitPutsAHighToneInTheHighBand) {
  // The bands meet at 8 kHz, a quarter of the sample rate, so 12 kHz lies well inside the upper
  // one.
  const std::vector<int16_t> in = sine16(32000, 12000.0, 32000.0, 10000.0);
  std::vector<int16_t> low, high, out;
  roundTrip2(in, &low, &high, &out);
  EXPECT_NEAR(rms16(high, 800), 10000.0 / std::sqrt(2.0), 150.0);
  EXPECT_LT(rms16(low, 800), 60.0);
}

TEST(BandSplit, TwoBandFilterSaturatesFullScaleInsteadOfWrapping) {
  struct Case {
    const char* name;
    std::vector<int16_t> in;
  };
  std::vector<int16_t> top(6400, 32767), bottom(6400, -32768), square(6400), nyquist(6400);
  for (int i = 0; i < 6400; ++i) {
    // Changes rail every 160 samples, while the other signal does so at each sample, the fastest
    // change possible.
    square[i] = (i / 160) % 2 ? 32767 : -32768;
    nyquist[i] = i % 2 ? 32767 : -32768;
  }
  const Case cases[] = {{"max", top},
                        {"min", bottom},
                        {"square", square},
                        {"nyquist", nyquist},
                        {"full sine", sine16(6400, 1000.0, 32000.0, 32767.0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> low, high, out;
    roundTrip2(c.in, &low, &high, &out);
    // A wrap inside the filter shows as a jump to the opposite rail.
    auto jumps = [](const std::vector<int16_t>& x) {
      int count = 0;
      for (size_t i = 1; i < x.size(); ++i) {
        // Going from one rail to the other is a step of 65535, so 60000 catches it. The cast makes
        // plain that the difference is taken in int, where it can't overflow.
        if (std::abs(static_cast<int>(x[i]) - x[i - 1]) > 60000) ++count;
      }
      return count;
    };
    if (c.name == std::string("max") || c.name == std::string("min")) {
      // After the filters settle the rails come through as rails.
      const int level = c.in[0];
      for (size_t i = 2400; i < low.size(); ++i) ASSERT_NEAR(low[i], level, 2) << i;
      for (size_t i = 2400; i < high.size(); ++i) ASSERT_NEAR(high[i], 0, 2) << i;
      for (size_t i = 4800; i < out.size(); ++i) ASSERT_NEAR(out[i], level, 4) << i;
      // Holds from the very first sample, before settling: the output may still be small, but it
      // must be nonzero and on the input's side.
      for (size_t i = 0; i < low.size(); ++i) ASSERT_GT(low[i] * level, 0) << i;
    }
    if (c.name == std::string("nyquist")) {
      // A signal alternating at each sample belongs wholly in the high band and must stay near
      // full scale there.
      for (size_t i = 50; i < high.size(); ++i) ASSERT_GT(std::abs(high[i]), 32000) << i;
    }
    // These two inputs jump between the rails themselves, so a jump in their output wouldn't show
    // a wrap.
    if (c.name != std::string("nyquist") && c.name != std::string("square")) {
      EXPECT_EQ(jumps(low), 0);
      EXPECT_EQ(jumps(out), 0);
    }
  }
}

TEST(BandSplit, ThreeBandFiltersHaveTheirStatedTaps) {
  // An impulse at input position k reaches band b's output n with tap h_b[54 + k - 3n].
  float h[3][55] = {};
  // Three positions are enough to reach all 55 taps, since t steps down by 3: k = 0 gives 54, 51,
  // down to 0, k = 1 gives 52 down to 1, and k = 2 gives 53 down to 2.
  for (int k = 0; k < 3; ++k) {
    libaec_split3_memory memory = {};
    std::vector<float> in(480, 0.0f);
    in[k] = 1.0f;
    std::vector<float> b0(160), b1(160), b2(160);
    float* bands[3] = {b0.data(), b1.data(), b2.data()};
    libaec_split3(&memory, in.data(), bands, 160);
    for (int n = 0; n < 160; ++n) {
      const int t = 54 + k - 3 * n;
      // For k = 1 and n = 0 t is 55, past the last tap: that input comes too late for the output.
      // Large n give a negative t once the impulse has left the filter.
      if (t < 0 || t > 54) continue;
      h[0][t] = b0[n];
      h[1][t] = b1[n];
      h[2][t] = b2[n];
    }
  }
  // Holds just the first and last few taps of one band's filter, which is enough to catch a
  // changed, shifted or reversed table.
  struct Stated {
    int band;
    std::vector<double> begin;
    std::vector<double> end;
  };
  const Stated stated[] = {
      {0,
       {0.00121378, 0.00357775, 0.00492294, 0.00347058, 0.000642679, 0.000536813},
       {0.00347058, 0.0013191, -0.000958655, -0.00121378}},
      {1, {0.00121378, -0.00261909, -0.00360384, 0.00347058},
       {0.00347058, 0.00360384, -0.00261909, -0.00121378}},
      {2, {0.00121378, -0.000958655, -0.0013191, 0.00347058},
       {0.00347058, -0.00492294, 0.00357775, -0.00121378}},
  };
  for (const Stated& s : stated) {
    SCOPED_TRACE(s.band);
    for (size_t i = 0; i < s.begin.size(); ++i) EXPECT_NEAR(h[s.band][i], s.begin[i], 1e-9);
    for (size_t i = 0; i < s.end.size(); ++i) {
      // Lines the list up with the end of the filter: four values cover taps 51 to 54.
      EXPECT_NEAR(h[s.band][55 - s.end.size() + i], s.end[i], 1e-9);
    }
  }
  double sum = 0.0;
  for (int t = 0; t < 55; ++t) sum += h[0][t];
  // The sum of the taps is band 0's gain for a constant input, a little over one percent below 1.
  EXPECT_NEAR(sum, 0.988245, 1e-6);
  for (int t = 0; t < 55; t += 3) {
    // Each third tap is the same in all three filters, compared bit for bit. Taps 0 and 3, for
    // example, are 0.00121378 and 0.00347058 in each list above.
    EXPECT_EQ(h[0][t], h[1][t]) << t;
    EXPECT_EQ(h[0][t], h[2][t]) << t;
  }
}

// The taps as the split applies them: an impulse at input k reaches output n with h[54 + k - 3n].
void threeBandTaps(float h[3][55]) {
  // Reads the taps out of the split itself, so the exact comparisons use the very floats it
  // multiplies with, not rounded decimals.
  for (int k = 0; k < 3; ++k) {
    libaec_split3_memory memory = {};
    std::vector<float> in(480, 0.0f);
    in[k] = 1.0f;
    std::vector<float> b0(160), b1(160), b2(160);
    float* bands[3] = {b0.data(), b1.data(), b2.data()};
    libaec_split3(&memory, in.data(), bands, 160);
    for (int n = 0; n < 160; ++n) {
      const int t = 54 + k - 3 * n;
      if (t < 0 || t > 54) continue;
      h[0][t] = b0[n];
      h[1][t] = b1[n];
      h[2][t] = b2[n];
    }
  }
}

TEST(BandSplit, ThreeBandSplitAndMergeAreTheirTapSumsAtEveryFrameLength) {
  // Every output is its taps' sum taken one tap at a time from zero, and the merge adds the bands
  // in order; whatever the frame length, so also where a frame is not a multiple of the lengths
  // done several at a time.
  float h[3][55] = {};
  threeBandTaps(h);
  aec_test::Noise noise(17);
  libaec_split3_memory memory = {};
  // Models the filter memory: the last 54 inputs, and below the last 18 samples of each band.
  // Zeros match the cleared memory the library starts with.
  std::vector<float> window(54, 0.0f);
  std::vector<std::vector<float>> history(3, std::vector<float>(18, 0.0f));
  for (int n : {150, 7, 160, 33, 1, 100, 160, 16, 8, 159}) {
    SCOPED_TRACE(n);
    std::vector<float> in(3 * n);
    for (float& v : in) v = static_cast<float>(8000.0 * noise.gaussian());
    std::vector<std::vector<float>> bands(3, std::vector<float>(n));
    float* split[3] = {bands[0].data(), bands[1].data(), bands[2].data()};
    libaec_split3(&memory, in.data(), split, n);
    window.insert(window.end(), in.begin(), in.end());
    for (int b = 0; b < 3; ++b) {
      for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        // Tap 54 meets input 3 * i of this frame, the newest one output i uses, and tap 0 the
        // input 54 samples earlier.
        for (int t = 0; t < 55; ++t) sum += h[b][t] * window[3 * i + t];
        // Float addition depends on its order, so this equality without tolerance fixes the order
        // of the sums too. A faster split has to keep it.
        ASSERT_EQ(bands[b][i], sum) << "band " << b << " output " << i;
      }
    }
    // Leaves exactly the inputs the next frame needs. A frame of one adds 3 samples and drops the
    // 3 oldest.
    window.erase(window.begin(), window.end() - 54);

    std::vector<float> out(3 * n);
    const float* merge[3] = {split[0], split[1], split[2]};
    libaec_merge3(&memory, merge, out.data(), n);
    for (int b = 0; b < 3; ++b) history[b].insert(history[b].end(), bands[b].begin(), bands[b].end());
    for (int i = 0; i < n; ++i) {
      for (int phi = 0; phi < 3; ++phi) {
        float acc = 0.0f;
        for (int b = 0; b < 3; ++b) {
          float sum = 0.0f;
          for (int t = 0; t < 19; ++t) {
            const int index = 54 - 3 * t + phi;
            // For t = 0 the index is 54 + phi, past the last tap when phi is 1 or 2, so that term
            // is zero. At t = 18 it is phi itself, applied to the newest band sample.
            sum += (index <= 54 ? h[b][index] : 0.0f) * history[b][i + t];
          }
          acc += sum;
        }
        // Each band keeps one sample in three, and the factor 3 makes up for the level this costs.
        // It is applied after the bands are added, which matters for exact equality.
        ASSERT_EQ(out[3 * i + phi], 3.0f * acc) << "output " << 3 * i + phi;
      }
    }
    for (auto& line : history) line.erase(line.begin(), line.end() - 18);
  }
}

TEST(BandSplit, LowBandSplitMatchesTheFullSplitAndKeepsTheSameMemory) {
  // Frame lengths with and without the multiples done several at a time, on one running memory.
  aec_test::Noise noise(29);
  libaec_split3_memory full = {};
  libaec_split3_memory low_only = {};
  for (int n : {160, 7, 160, 16, 33, 1, 159, 160}) {
    SCOPED_TRACE(n);
    std::vector<float> in(3 * n);
    for (float& v : in) v = static_cast<float>(8000.0 * noise.gaussian());
    // One element longer than needed: the -1 at the end shows whether the low-band split writes
    // past n samples.
    std::vector<float> b0(n), b1(n), b2(n), low(n + 1, -1.0f);
    float* bands[3] = {b0.data(), b1.data(), b2.data()};
    libaec_split3(&full, in.data(), bands, n);
    libaec_split3_low(&low_only, in.data(), low.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(low[i], b0[i]) << i;
    EXPECT_EQ(low[n], -1.0f);
    // The low-band split must advance the input memory just as the full one does, bit for bit, or
    // later frames would drift apart.
    ASSERT_EQ(memcmp(full.analysis, low_only.analysis, sizeof(float) * 54), 0);
  }
  // Refused arguments leave the memory alone.
  const libaec_split3_memory before = low_only;
  std::vector<float> in(480, 1.0f), low(160);
  // Lengths outside 1 to 160 are refused, and so is a null input or output. The comparison after
  // these calls covers the whole memory, not only the part used for splitting.
  libaec_split3_low(&low_only, in.data(), low.data(), 0);
  libaec_split3_low(&low_only, in.data(), low.data(), 161);
  libaec_split3_low(&low_only, nullptr, low.data(), 160);
  libaec_split3_low(&low_only, in.data(), nullptr, 160);
  EXPECT_EQ(memcmp(&before, &low_only, sizeof(before)), 0);
}

TEST(BandSplit, ThreeBandRoundTripReconstructsTheInput) {
  aec_test::Noise noise(3);
  std::vector<float> in(48000);
  for (float& v : in) v = static_cast<float>(8000.0 * noise.gaussian());
  std::vector<std::vector<float>> bands;
  std::vector<float> out;
  roundTrip3(in, &bands, &out);
  auto [delay, error_db] = alignment(std::vector<double>(in.begin(), in.end()),
                                     std::vector<double>(out.begin(), out.end()), 960, 80);
  // Going through analysis tap t takes 54 - t samples and through synthesis tap t another t, so
  // the path through matching taps is 54 samples late whatever t is.
  EXPECT_EQ(delay, 54);
  // The reconstruction is close but not exact: the error may hold up to about 0.00016 of the
  // input's energy.
  EXPECT_LT(error_db, -38.0);
}

TEST(BandSplit, ThreeBandSplitPutsEachToneInItsBand) {
  struct Case {
    double frequency;
    int band;
  };
  // Each band is 8 kHz wide at this rate, and each tone sits in the middle of its band.
  for (const Case& c : {Case{4000.0, 0}, Case{12000.0, 1}, Case{20000.0, 2}}) {
    SCOPED_TRACE(c.frequency);
    std::vector<float> in(48000);
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(10000.0 * std::sin(2.0 * M_PI * c.frequency * i / 48000.0));
    }
    std::vector<std::vector<float>> bands;
    std::vector<float> out;
    roundTrip3(in, &bands, &out);
    double level[3];
    for (int b = 0; b < 3; ++b) {
      double sum = 0.0;
      // Skips the first two frames, in which the filters are still filling.
      for (size_t i = 320; i < bands[b].size(); ++i) sum += bands[b][i] * bands[b][i];
      level[b] = std::sqrt(sum / (bands[b].size() - 320));
    }
    EXPECT_NEAR(level[c.band], 10000.0 / std::sqrt(2.0), 250.0);
    for (int b = 0; b < 3; ++b) {
      if (b != c.band) {
        // Leakage must stay under a hundredth of the tone's level, about 70 against 7071.
        EXPECT_LT(20.0 * std::log10(level[b] / level[c.band]), -40.0) << b;
      }
    }
  }
}

TEST(BandSplit, FarEndMemoriesAreClearedOnceAtTheSecondFrame) {
  // A zeroed structure is all the tick needs here, so no real instance is created, and plain free
  // releases it.
  libaec_instance* instance = static_cast<libaec_instance*>(calloc(1, sizeof(libaec_instance)));
  // Puts a nonzero value into each of the four far-end memories, and a different one into the two
  // near-end memories, which must survive the clearing.
  auto mark = [instance] {
    instance->farend_split2.analysis_a[0] = 5;
    instance->farend2_split2.analysis_b[3] = 5;
    instance->farend_split3.analysis[10] = 5.0f;
    instance->farend2_split3.synthesis[1][2] = 5.0f;
    instance->near_split2.analysis_a[0] = 7;
    instance->near_split3.analysis[10] = 7.0f;
  };
  mark();
  libaec_farend_frame_tick(instance);  // First frame: nothing cleared.
  EXPECT_EQ(instance->farend_split2.analysis_a[0], 5);
  libaec_farend_frame_tick(instance);  // Second frame: far-end memories cleared.
  EXPECT_EQ(instance->farend_split2.analysis_a[0], 0);
  EXPECT_EQ(instance->farend2_split2.analysis_b[3], 0);
  EXPECT_EQ(instance->farend_split3.analysis[10], 0.0f);
  EXPECT_EQ(instance->farend2_split3.synthesis[1][2], 0.0f);
  // The clearing stops at the far end; the near-end filters carry on with their history.
  EXPECT_EQ(instance->near_split2.analysis_a[0], 7);
  EXPECT_EQ(instance->near_split3.analysis[10], 7.0f);
  mark();
  for (int i = 0; i < 5; ++i) libaec_farend_frame_tick(instance);  // Never again.
  EXPECT_EQ(instance->farend_split2.analysis_a[0], 5);
  // One, one and five ticks: the count goes on after the clearing. The null call that follows must
  // simply return.
  EXPECT_EQ(instance->farend_frames, 7);
  libaec_farend_frame_tick(nullptr);
  free(instance);
}

}  // namespace
