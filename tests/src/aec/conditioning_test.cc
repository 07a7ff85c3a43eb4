// Input gain, output high-pass filter, noise gate and speech-level smoothing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "aec/conditioning.h"
#include "aec/instance.h"

namespace {

struct FreeDeleter {
  void operator()(libaec_instance* p) const { free(p); }
};
using InstancePtr = std::unique_ptr<libaec_instance, FreeDeleter>;

InstancePtr bareInstance(float gain = 1.0f) {
  InstancePtr instance(static_cast<libaec_instance*>(calloc(1, sizeof(libaec_instance))));
  libaec_default_config(&instance->config);
  instance->config.input_gain = gain;
  return instance;
}

TEST(Conditioning, InputGainIsExactAtOneAndSaturates) {
  struct Case {
    float gain;
    int16_t in;
    int16_t out;
  };
  const Case cases[] = {{1.0f, 12345, 12345}, {1.00003f, -32768, -32768}, {2.0f, 20000, 32767},
                        {2.0f, -20000, -32768}, {0.5f, 3, 2},            {0.5f, 5, 2},
                        {0.5f, -7, -4}};
  for (const Case& c : cases) {
    InstancePtr instance = bareInstance(c.gain);
    std::vector<int16_t> block(160, c.in);
    libaec_apply_input_gain(instance.get(), block.data(), 160);
    EXPECT_EQ(block[0], c.out) << c.gain << " " << c.in;
    EXPECT_EQ(block[159], c.out);
    EXPECT_EQ(instance->gain_current, c.gain);
    EXPECT_EQ(instance->gain_last_length, 160);
  }
}

TEST(Conditioning, HighPassRemovesDirectCurrent) {
  int16_t memory[6] = {};
  std::vector<int16_t> block(160, 1000);
  int16_t first = 0;
  for (int b = 0; b < 100; ++b) {
    std::fill(block.begin(), block.end(), 1000);
    libaec_output_highpass(memory, block.data(), 160, 0);
    if (b == 0) first = block[0];
  }
  EXPECT_GT(first, 900);
  EXPECT_LE(std::abs(block[159]), 1);
  // Full-scale steps saturate instead of wrapping.
  int16_t fresh[6] = {};
  std::vector<int16_t> step = {-32768, 32767, -32768, 32767};
  libaec_output_highpass(fresh, step.data(), 4, 0);
  EXPECT_EQ(step[0], -32096);  // (4012 * -32768 + 2048) >> 12.
  EXPECT_EQ(step[1], 32767);
}

TEST(Conditioning, GateOpensInAMillisecondAndHoldsForOneHundred) {
  InstancePtr instance = bareInstance();
  const int n = 160;
  std::vector<float> envelope;
  // 10 ms of silence, 20 ms above the threshold, then 200 ms of low signal.
  for (int b = 0; b < 23; ++b) {
    std::vector<int16_t> band0(n, b >= 1 && b < 3 ? 5000 : 500);
    std::vector<int16_t> band1(n, 1000);
    std::vector<int16_t> band2(n, -1000);
    int16_t* blocks[3] = {band0.data(), band1.data(), band2.data()};
    const float carried = instance->gate_envelope[0];
    libaec_noise_gate(instance.get(), blocks, 3, n, 1000);
    for (int k = 0; k < n; ++k) {
      // The gain of sample k is the envelope before it.
      const float gain = k == 0 ? carried : instance->gate_envelope[k];
      envelope.push_back(gain);
      // Every band follows band 0's envelope, truncated toward zero.
      ASSERT_EQ(band1[k], static_cast<int16_t>(1000.0f * gain));
      ASSERT_EQ(band2[k], static_cast<int16_t>(-1000.0f * gain));
    }
    if (b == 0) {
      for (int k = 0; k < n; ++k) ASSERT_EQ(band0[k], 0);
    }
  }
  // Opening: about 1 ms (16 samples) to reach 8/9.
  EXPECT_LT(envelope[160 + 10], 0.889f);
  EXPECT_GT(envelope[160 + 18], 0.889f);
  EXPECT_EQ(envelope[160], 0.0f);
  // Held for 1600 samples after the signal falls below the threshold at sample 480.
  const float held = envelope[481];
  EXPECT_GT(held, 0.99f);
  EXPECT_EQ(envelope[480 + 1600], held);
  EXPECT_LT(envelope[480 + 1600 + 400], held);
  // Nothing happens without a threshold.
  std::vector<int16_t> untouched(n, 300);
  int16_t* one[1] = {untouched.data()};
  libaec_noise_gate(instance.get(), one, 1, n, 0);
  EXPECT_EQ(untouched[0], 300);
}

TEST(Conditioning, SpeechLevelJumpsUpAndDecaysSlowly) {
  InstancePtr instance = bareInstance();
  instance->use_shared_probability = 1;
  instance->shared_level_probability = 1.0f;
  libaec_update_speech_level(instance.get());
  EXPECT_FLOAT_EQ(instance->speech_level, 0.99f);
  instance->shared_level_probability = 0.0f;
  libaec_update_speech_level(instance.get());
  EXPECT_FLOAT_EQ(instance->speech_level, 0.99f * 0.99f);
  instance->shared_level_probability = 0.9f;
  const float before = instance->speech_level;
  libaec_update_speech_level(instance.get());
  EXPECT_FLOAT_EQ(instance->speech_level, 0.99f * before + 0.00999999f * 0.9f);
  // Without a shared value or a voice-activity stage the probability counts as 1.
  instance->use_shared_probability = 0;
  libaec_update_speech_level(instance.get());
  EXPECT_FLOAT_EQ(instance->speech_level, 0.99f);
}

}  // namespace
