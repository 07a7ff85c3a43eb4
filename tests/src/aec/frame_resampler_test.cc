/*
 * Checks a resampler that works in frames of a hundredth of a second and carries input history
 * from one call to the next. Because of that history the tests run several frames and often ignore
 * the first ones. The output is held against a delayed analytic signal, against a direct sum over
 * the object's own filters, and against simple inputs such as a constant or an impulse. The float
 * and the 16-bit calls share one history but differ in return value and in the frame length they
 * accept.
 */
#include "aec/frame_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <memory>
#include <vector>

namespace {

struct ResamplerDeleter {
  void operator()(libaec_resampler* r) const { libaec_resampler_free(r); }
};
using ResamplerPtr = std::unique_ptr<libaec_resampler, ResamplerDeleter>;

TEST(FrameResampler, CreationAcceptsRatesInWholeHundreds) {
  struct Case {
    int in_rate;
    int out_rate;
    bool builds;
    int half_width;
  };
  // The half widths listed fit 16 times the ratio in/out rounded up: 44100 / 16000 is 2.76, so 3 *
  // 16 = 48, which makes 97 taps. A rate that is not a whole number of hundreds, or not positive,
  // gives no object, as a frame must hold rate / 100 whole samples.
  const Case cases[] = {
      {48000, 16000, true, 48}, {16000, 48000, true, 16}, {16000, 16000, true, 16},
      {32000, 16000, true, 32}, {24000, 16000, true, 32}, {16000, 8000, true, 32},
      {44100, 16000, true, 48}, {44110, 16000, false, 0}, {16000, 44110, false, 0},
      {0, 16000, false, 0},     {16000, 0, false, 0},     {-16000, 16000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
    ResamplerPtr r(libaec_resampler_create(c.in_rate, c.out_rate));
    ASSERT_EQ(r != nullptr, c.builds);
    if (!r) continue;
    EXPECT_EQ(r->in_length, c.in_rate / 100);
    EXPECT_EQ(r->out_length, c.out_rate / 100);
    EXPECT_EQ(r->half_width, c.half_width);
    EXPECT_EQ(r->taps, 2 * c.half_width + 1);
  }
  libaec_resampler_free(nullptr);
}

// A band-limited test signal, evaluated at any time (in seconds).
double multiTone(double t, double top_frequency) {
  // The middle column has two meanings, picked by the first: 1500 is a frequency in Hz, while 0.55
  // and 0.8 are fractions of top_frequency. With a top of 4800 the tones lie at 1500, 2640 and
  // 3840 Hz.
  const double tones[][3] = {{0.11, 1500.0, 0.3}, {0.23, 0.55, 1.1}, {0.37, 0.8, 2.0}};
  double v = 0.0;
  for (const auto& tone : tones) {
    const double f = tone[0] < 0.2 ? tone[1] : tone[1] * top_frequency;
    v += 5000.0 * std::sin(2.0 * M_PI * f * t + tone[2]);
  }
  return v;
}

TEST(FrameResampler, OutputFollowsTheBandLimitedInputDelayedByHalfTheFilter) {
  struct Case {
    int in_rate;
    int out_rate;
  };
  const Case cases[] = {{48000, 16000}, {16000, 48000}, {32000, 16000}, {24000, 16000},
                        {16000, 8000},  {44100, 48000}, {16000, 16000}, {8000, 16000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
    ResamplerPtr r(libaec_resampler_create(c.in_rate, c.out_rate));
    ASSERT_NE(r, nullptr);
    // Tones up to 60 % of the lower Nyquist rate, well inside the passband.
    const double top = 0.6 * std::min(c.in_rate, c.out_rate) / 2.0;
    std::vector<float> in(r->in_length);
    std::vector<float> out(r->out_length);
    double error = 0.0;
    double energy = 0.0;
    for (int frame = 0; frame < 50; ++frame) {
      for (int i = 0; i < r->in_length; ++i) {
        // Time comes from the sample's place in the whole stream, so the tones run on without a
        // jump at frame borders.
        in[i] = static_cast<float>(multiTone(static_cast<double>(frame * r->in_length + i) / c.in_rate, top));
      }
      ASSERT_EQ(libaec_resampler_process(r.get(), in.data(), out.data()), 0);
      // The history starts out without signal, so the first outputs can't match the endless tones;
      // five frames leave ample room for that to pass.
      if (frame < 5) continue;
      for (int j = 0; j < r->out_length; ++j) {
        // Output j lies in_length * j / out_length samples into its frame, less the filter's
        // delay. From 48000 to 16000, output 1 of frame 5 stands for input position 2400 + 3 - 48
        // = 2355.
        const double input_position =
            frame * r->in_length + static_cast<double>(r->in_length) * j / r->out_length -
            r->half_width;
        const double expected = multiTone(input_position / c.in_rate, top);
        error += (out[j] - expected) * (out[j] - expected);
        energy += expected * expected;
      }
    }
    // Less than -40 dB means that the error's energy is below one ten-thousandth of the signal's.
    EXPECT_LT(10.0 * std::log10(error / energy), -40.0);
  }
}

TEST(FrameResampler, EveryOutputIsItsFilterSummedTapByTapOverTheHistory) {
  // Output counts that are and are not whole groups of eight; every output is the ordered sum of
  // its own filter over its own window, bit for bit, whichever loop made it.
  const std::pair<int, int> cases[] = {{16000, 8000},  {48000, 16000}, {16000, 48000},
                                       {44100, 16000}, {16000, 44100}, {8000, 16000},
                                       {16000, 700},   {32000, 16000}};
  for (auto [in_rate, out_rate] : cases) {
    SCOPED_TRACE(testing::Message() << in_rate << " -> " << out_rate);
    ResamplerPtr r(libaec_resampler_create(in_rate, out_rate));
    ASSERT_NE(r, nullptr);
    // Mirrors the resampler's memory: taps - 1 samples from earlier frames, then the current
    // frame. The zeros at the front stand for the silence before the first call.
    std::vector<float> history(r->taps - 1 + r->in_length + r->taps, 0.0f);
    std::vector<float> in(r->in_length), out(r->out_length);
    std::vector<int16_t> in16(r->in_length), out16(std::max(r->out_length, 1));
    uint32_t seed = 7;
    for (int frame = 0; frame < 4; ++frame) {
      for (float& v : in) {
        // Unsigned overflow wraps by definition, so the sequence is the same on every platform.
        // The top 16 bits less 32768 give a signed value, which is then scaled.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(seed >> 16) - 32768) * 0.37f;
      }
      std::copy(in.begin(), in.end(), history.begin() + r->taps - 1);
      ASSERT_EQ(libaec_resampler_process(r.get(), in.data(), out.data()), 0);
      for (int j = 0; j < r->out_length; ++j) {
        const float* h = r->filters + static_cast<size_t>(j) * r->taps;
        float sum = 0.0f;
        // The order of this sum matters: float addition rounds at each step, so adding the same
        // products in another order could miss the exact comparison below.
        for (int t = 0; t < r->taps; ++t) sum += h[t] * history[r->start[j] + t];
        ASSERT_EQ(out[j], sum) << "frame " << frame << " output " << j;
      }
      // Keeps the newest taps - 1 samples for the next frame. The source lies behind the target,
      // so a forward copy is right even where the two overlap.
      std::copy(history.begin() + r->in_length, history.begin() + r->in_length + r->taps - 1,
                history.begin());
    }
    // The 16-bit path rounds the same sums.
    if (r->out_length > 480) continue;
    // The table goes up to 480 outputs per frame, which the 16-bit call still accepts. Halved
    // inputs stay within about 6100 either way, well inside int16_t.
    for (int i = 0; i < r->in_length; ++i) in16[i] = static_cast<int16_t>(in[i] / 2.0f);
    // Only the current frame is replaced. The samples before it are still those of the last float
    // frame, because the 16-bit call continues from the same history.
    for (int i = 0; i < r->in_length; ++i) history[r->taps - 1 + i] = in16[i];
    ASSERT_EQ(libaec_resampler_process_s16(r.get(), in16.data(), out16.data()), r->out_length);
    for (int j = 0; j < r->out_length; ++j) {
      const float* h = r->filters + static_cast<size_t>(j) * r->taps;
      float sum = 0.0f;
      for (int t = 0; t < r->taps; ++t) sum += h[t] * history[r->start[j] + t];
      // Clamping comes before the cast, since converting a float outside the int16_t range is
      // undefined.
      const float clamped = std::fmin(std::fmax(sum, -32768.0f), 32767.0f);
      ASSERT_EQ(out16[j], static_cast<int16_t>(std::nearbyint(clamped))) << "output " << j;
    }
  }
}

TEST(FrameResampler, SameRateIsALowPassNotAPassThrough) {
  ResamplerPtr r(libaec_resampler_create(16000, 16000));
  std::vector<float> in(160), out(160);
  // Gives the output level in dB relative to a sine of amplitude 1, whose mean square is 0.5. Ten
  // of the 30 frames are skipped because the resampler still holds the tone of the previous call;
  // the other 20 are summed.
  auto level = [&](double frequency) {
    double sum = 0.0;
    for (int frame = 0; frame < 30; ++frame) {
      for (int i = 0; i < 160; ++i) {
        in[i] = static_cast<float>(std::sin(2.0 * M_PI * frequency * (frame * 160 + i) / 16000.0));
      }
      libaec_resampler_process(r.get(), in.data(), out.data());
      if (frame >= 10) {
        for (float v : out) sum += v * v;
      }
    }
    return 10.0 * std::log10(sum / (20 * 160 * 0.5));
  };
  EXPECT_NEAR(level(1000.0), 0.0, 0.1);
  EXPECT_NEAR(level(5000.0), 0.0, 0.1);
  EXPECT_LT(level(7900.0), -12.0);  // Above the 7360 Hz cut-off.
  // An impulse comes out 16 samples later.
  ResamplerPtr fresh(libaec_resampler_create(16000, 16000));
  // Uses a new resampler, as the old one still carries the 7900 Hz tone. The peak at 40 + 16 = 56
  // shows the delay of half_width samples.
  std::vector<float> impulse(160, 0.0f);
  impulse[40] = 1.0f;
  libaec_resampler_process(fresh.get(), impulse.data(), out.data());
  int peak = 0;
  for (int i = 1; i < 160; ++i) {
    if (out[i] > out[peak]) peak = i;
  }
  EXPECT_EQ(peak, 56);
}

TEST(FrameResampler, ConstantInputGivesTheSameConstant) {
  for (auto [in_rate, out_rate] : {std::pair{48000, 16000}, {16000, 48000}, {44100, 16000}}) {
    ResamplerPtr r(libaec_resampler_create(in_rate, out_rate));
    std::vector<float> in(r->in_length, 1234.0f), out(r->out_length);
    // Each call overwrites the output, so only the third frame is checked, when the history holds
    // nothing but the constant. It passes only if each output's filter sums to 1, whatever its
    // position between input samples.
    for (int frame = 0; frame < 3; ++frame) libaec_resampler_process(r.get(), in.data(), out.data());
    for (float v : out) ASSERT_NEAR(v, 1234.0f, 0.01f);
  }
}

TEST(FrameResampler, SixteenBitPathClampsRoundsAndRefusesLongFrames) {
  ResamplerPtr r(libaec_resampler_create(16000, 16000));
  std::vector<int16_t> in(160), out(160);
  // A full-scale square wave rings past the rails, so the output must clamp.
  bool hit_top = false;
  bool hit_bottom = false;
  for (int frame = 0; frame < 4; ++frame) {
    // Twenty samples low and twenty high make a period of 40, so a frame holds four whole periods
    // and the wave runs on evenly into the next.
    for (int i = 0; i < 160; ++i) in[i] = (i / 20) % 2 ? 32767 : -32768;
    ASSERT_EQ(libaec_resampler_process_s16(r.get(), in.data(), out.data()), 160);
    for (int16_t v : out) {
      hit_top |= v == 32767;
      hit_bottom |= v == -32768;
    }
  }
  EXPECT_TRUE(hit_top);
  EXPECT_TRUE(hit_bottom);

  ResamplerPtr constant(libaec_resampler_create(48000, 16000));
  std::vector<int16_t> in48(480, 1000), out16(160);
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(libaec_resampler_process_s16(constant.get(), in48.data(), out16.data()), 160);
  }
  // A weighted sum of 1000s may come out a hair below 1000; rounding restores it, where cutting
  // off the fraction would give 999.
  for (int16_t v : out16) EXPECT_EQ(v, 1000);

  ResamplerPtr up(libaec_resampler_create(16000, 96000));  // 960 outputs per frame.
  std::vector<int16_t> big(960);
  // The 16-bit call refuses 960 outputs, while the float call accepts them on the same object.
  // Success also looks different: the 16-bit call returns the number of outputs, the float call 0.
  EXPECT_EQ(libaec_resampler_process_s16(up.get(), in.data(), big.data()), -1);
  std::vector<float> f_in(960), f_out(960);
  EXPECT_EQ(libaec_resampler_process(up.get(), f_in.data(), f_out.data()), 0);
  EXPECT_EQ(libaec_resampler_process(nullptr, f_in.data(), f_out.data()), -1);
  EXPECT_EQ(libaec_resampler_process(r.get(), nullptr, f_out.data()), -1);
  EXPECT_EQ(libaec_resampler_process_s16(r.get(), in.data(), nullptr), -1);
}

}  // namespace
