// The adaptive echo filter on its own, against an echo path it should learn: speech and noise sent
// through a fixed room impulse response behind a fixed delay.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "aec/core.h"
#include "aec/echo_filter.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

using aec_test::FilterRig;
using aec_test::makeCore;
using aec_test::Noise;
using aec_test::ratioDb;

constexpr char kSpeechText[] =
    "The quick brown fox jumps over the lazy dog. "
    "An echo canceller listens to the loudspeaker and removes its sound from the microphone. "
    "Every ten milliseconds a new block of audio arrives, and the filter learns the room. "
    "Remote desktops carry voice in both directions, so echo must not come back.";

// A small room: 10 ms of pure delay, then 30 ms of exponentially decaying reflections.
std::vector<float> roomResponse(int rate) {
  const int delay = rate / 100;
  const int tail = 3 * rate / 100;
  std::vector<float> h(delay + tail, 0.0f);
  Noise noise(2024);
  const double decay = tail / 7.0;
  h[delay] = 0.6f;
  for (int i = 1; i < tail; ++i) {
    h[delay + i] = static_cast<float>(0.25 * noise.gaussian() * std::exp(-i / decay));
  }
  return h;
}

std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  for (size_t i = 0; i < x.size(); ++i) {
    double sum = 0.0;
    for (size_t k = 0; k < h.size() && k <= i; ++k) sum += h[k] * x[i - k];
    y[i] = static_cast<float>(sum);
  }
  return y;
}

// Far-end energy over [begin, end), to find where the speech is.
double levelDb(const std::vector<float>& x, size_t begin, size_t end) {
  double sum = 0.0;
  for (size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
  return 10.0 * std::log10(sum / (end - begin) + 1e-9);
}

TEST(EchoFilterSpeech, LearnsARoomWithinSecondsOfSpeech) {
  aec_test::Speech speech = aec_test::generateSpeech(kSpeechText, 16000.0f);
  if (!speech.skip_reason.empty()) GTEST_SKIP() << speech.skip_reason;
  ASSERT_TRUE(speech.error.empty()) << speech.error;
  ASSERT_GT(speech.samples.size(), 16000u * 8);

  // The capture path's settings: 16 kHz core, 48 ms tail (12 partitions).
  aec_test::CorePtr core = makeCore([](libaec_config& c) { c.tail_ms = 48; }, true);
  ASSERT_EQ(libaec_filter_create(core.get()), 0);
  const std::vector<float>& far = speech.samples;
  const std::vector<float> near = convolve(far, roomResponse(16000));
  FilterRig rig(core.get());
  std::vector<float> out;
  ASSERT_EQ(rig.run(far, near, &out), 0);

  // Echo-return-loss enhancement per half second while the far end talks.
  std::vector<double> erle;
  const size_t window = 8000;
  for (size_t begin = 0; begin + window <= out.size(); begin += window) {
    // Speech peaks at 16000 and talks at about 63 dB (rms); quieter windows are mostly pauses.
    if (levelDb(far, begin, begin + window) < 55.0) continue;
    erle.push_back(ratioDb(near, out, begin, begin + window));
    RecordProperty("erle_" + std::to_string(begin / window), std::to_string(erle.back()));
  }
  ASSERT_GE(erle.size(), 12u);
  // 20 dB within the first three seconds of talk; after that a median of 28 dB, and no talking
  // half second below 20 dB.
  bool reached = false;
  for (size_t i = 0; i < 6; ++i) reached |= erle[i] > 20.0;
  EXPECT_TRUE(reached);
  std::vector<double> settled(erle.begin() + 6, erle.end());
  for (size_t i = 0; i < settled.size(); ++i) EXPECT_GT(settled[i], 20.0) << "half second " << i + 6;
  std::nth_element(settled.begin(), settled.begin() + settled.size() / 2, settled.end());
  EXPECT_GT(settled[settled.size() / 2], 28.0);
  EXPECT_EQ(core->erle_converged, 1);
  EXPECT_EQ(core->filter_resets[0], 0);
}

}  // namespace
