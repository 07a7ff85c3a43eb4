// The whole core on speech: espeak-ng far-end speech through rooms made with numpy at delays the
// core is not told, then a near-end talker on top.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "aec/core_process.h"
#include "aec/far_buffer.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

using aec_test::FullCorePtr;

constexpr char kFarText[] =
    "The quick brown fox jumps over the lazy dog. An echo canceller listens to the loudspeaker "
    "and removes its sound from the microphone. Every ten milliseconds a new block of audio "
    "arrives, and the filter learns the room. Remote desktops carry voice in both directions, so "
    "echo must not come back to the person who is talking.";
constexpr char kNearText[] =
    "Seven silver swans swam silently seaward. The near end talks at the same time, and its "
    "words must survive the suppression of the echo.";

constexpr int kRate = 16000;

struct Material {
  std::vector<float> far;
  std::vector<float> near_speech;
  std::string skip;
};

const Material& material() {
  static const Material m = [] {
    Material out;
    aec_test::Speech far = aec_test::generateSpeech(kFarText, 10000.0f);
    aec_test::Speech near = aec_test::generateSpeech(kNearText, 8000.0f);
    if (!far.skip_reason.empty()) {
      out.skip = far.skip_reason;
      return out;
    }
    if (!far.error.empty() || !near.error.empty()) {
      out.skip = far.error + near.error;
      return out;
    }
    out.far = far.samples;
    out.near_speech = near.samples;
    return out;
  }();
  return m;
}

// The capture path's settings at a 16 kHz core.
void tapSettings(libaec_config& c) {
  c.sample_rate_hz = 16000;
  c.aec_rate_hz = 16000;
  c.tail_ms = 48;
  c.ai_nlp_mode = 0;
  c.nlp_mode = -1;
  c.device_type = 3;
  c.finder_max_lag_ms = 512;
  c.warmup_ms = 5000;
  c.ai_nlp_period_ms = 6400;
  c.nlp_float_param = 0.9f;
  c.ai_nlp_output_mode = 1;
}

double energy(const std::vector<float>& x, size_t begin, size_t end) {
  double sum = 0.0;
  for (size_t i = begin; i < end && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

struct FinderCase {
  const char* name;
  uint32_t mode;
  int fixed_delay_ms;
  int delay_ms;  // The room's delay, not told to the core.
  int32_t core_variant = 0;
  int32_t tail_ms = 48;
};

class CoreSpeech : public ::testing::TestWithParam<FinderCase> {};

// Where the core puts the echo: the reference delay applied by the far-end buffer, plus what the
// finder keeps in front of the echo (two thirds of the 48 ms tail, 12 ms; 4 ms with a fixed
// delay; nothing when the subband filter's echo peak gives the delay).
int echoPosition(const libaec_core* core, const FinderCase& c) {
  const int kept = c.fixed_delay_ms >= 0 ? 4 : c.mode == 2 ? 0 : 12;
  return core->far_buf->applied_delay_samples / 16 + kept;
}

TEST_P(CoreSpeech, FindsTheDelayAndSuppressesTheEcho) {
  const Material& m = material();
  if (!m.skip.empty()) GTEST_SKIP() << m.skip;
  const FinderCase& param = GetParam();
  std::string error;
  const int delay = param.delay_ms * kRate / 1000;
  const std::vector<float> h = aec_test::numpyRoomResponse(delay, 480, param.delay_ms, &error);
  ASSERT_TRUE(error.empty()) << error;

  // 16 s of far-end talk; the near end joins after 12 s.
  std::vector<float> far;
  while (far.size() < 16u * kRate) far.insert(far.end(), m.far.begin(), m.far.end());
  far.resize(16u * kRate);
  const std::vector<float> echo = aec_test::convolve(far, h);
  std::vector<float> clean(far.size(), 0.0f);
  const size_t talk = 12u * kRate;
  for (size_t i = 0; i < m.near_speech.size() && talk + i < clean.size(); ++i) {
    clean[talk + i] = m.near_speech[i];
  }
  std::vector<float> near(far.size());
  for (size_t i = 0; i < near.size(); ++i) near[i] = echo[i] + clean[i];

  int32_t result = 0;
  FullCorePtr core = aec_test::createCore(
      [&](libaec_config& c) {
        tapSettings(c);
        c.delay_finder_mode = param.mode;
        c.fixed_delay_ms = param.fixed_delay_ms;
        c.finder_multiplier = 4;  // Mode 1's estimate in blocks of 4 ms.
        c.core_variant = param.core_variant;
        c.tail_ms = param.tail_ms;
      },
      &result);
  ASSERT_EQ(result, 0);
  // Second by second, to see when the finder settles and that it stays.
  std::vector<float> out;
  int settled_at = -1;
  for (int second = 0; second < 16; ++second) {
    const size_t begin = static_cast<size_t>(second) * kRate;
    std::vector<float> far_part(far.begin() + begin, far.begin() + begin + kRate);
    std::vector<float> near_part(near.begin() + begin, near.begin() + begin + kRate);
    std::vector<float> part;
    ASSERT_EQ(aec_test::runCore(core.get(), far_part, near_part, &part), 0);
    out.insert(out.end(), part.begin(), part.end());
    const bool on_target =
        core->delay_set == 1 && std::abs(echoPosition(core.get(), param) - param.delay_ms) <= 4;
    if (on_target && settled_at < 0) settled_at = second;
    if (settled_at >= 0) {
      EXPECT_TRUE(on_target) << "second " << second << ": delay " << core->delay_ms;
    }
  }
  EXPECT_GE(settled_at, 0) << "delay " << core->delay_ms;
  EXPECT_LE(settled_at, 3);

  // Single talk after convergence, and double talk at the end.
  const double suppression = 10.0 * std::log10(energy(near, 6 * kRate, 12 * kRate) /
                                               (energy(out, 6 * kRate, 12 * kRate) + 1.0));
  const size_t end = std::min(out.size(), talk + m.near_speech.size());
  const double kept = 10.0 * std::log10((energy(out, talk, end) + 1.0) / energy(clean, talk, end));
  RecordProperty("suppression_db", std::to_string(suppression));
  RecordProperty("near_kept_db", std::to_string(kept));
  EXPECT_GT(suppression, 30.0);
  EXPECT_GT(kept, -10.0);
  EXPECT_LT(kept, 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Finders, CoreSpeech,
    ::testing::Values(FinderCase{"Correlators60", 0, -1, 60},
                      FinderCase{"Correlators200", 0, -1, 200},
                      FinderCase{"Correlators400", 0, -1, 400},
                      FinderCase{"Nlms80", 1, -1, 80}, FinderCase{"Nlms300", 1, -1, 300},
                      FinderCase{"Fixed40", 0, 40, 40},
                      // The subband filter spans the whole search: 512 ms of tail.
                      FinderCase{"Subband80", 2, -1, 80, 1, 512},
                      FinderCase{"Subband300", 2, -1, 300, 1, 512}),
    [](const ::testing::TestParamInfo<FinderCase>& info) { return std::string(info.param.name); });

}  // namespace
