// Bit-exact output of the core and of whole instances on a fixed echo scene. Speed work on the
// transforms, filters and suppressors must leave every output sample as it was: each row pins a
// hash of all samples a configuration gives. A deliberate change of the processing updates the
// hashes (the failure message prints the new one).

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "aec/core_process.h"
#include "aec/nlp.h"
#include "aec/tovrela_aec.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// Syllable-modulated low-passed noise as the far end, its echo through 120 ms of delay and a
// decaying tail, a quiet floor, and a voiced near-end talker over the last three eighths (double
// talk).
struct Scene {
  std::vector<int16_t> far;
  std::vector<int16_t> near;
};

int16_t clip(double v) {
  return static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
}

Scene makeScene(int rate, int seconds) {
  aec_test::Noise noise(11);
  const size_t n = static_cast<size_t>(seconds) * rate;
  std::vector<double> far(n);
  std::vector<double> talker(n);
  double low = 0.0;
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    low = 0.9 * low + noise.gaussian();
    far[i] = 1500.0 * (0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * i / rate)) * low;
    // A voiced talker: ten harmonics of a gliding 120..180 Hz pitch, three syllables a second.
    phase += 2.0 * M_PI * (150.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * i / rate)) / rate;
    double voiced = 0.0;
    for (int k = 1; k <= 10; ++k) voiced += std::sin(k * phase) / k;
    const double syllables = std::fmax(0.0, std::sin(2.0 * M_PI * 3.0 * i / rate));
    talker[i] = i >= n * 5 / 8 ? 1500.0 * syllables * voiced : 0.0;
  }
  const size_t delay = static_cast<size_t>(rate) * 120 / 1000;
  const size_t tail = static_cast<size_t>(rate) * 30 / 1000;
  std::vector<double> h(tail);
  h[0] = 0.5;
  for (size_t k = 1; k < tail; ++k) h[k] = 0.2 * noise.gaussian() * std::pow(10.0, -3.0 * k / tail);
  Scene scene;
  scene.far.resize(n);
  scene.near.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double echo = 0.0;
    for (size_t k = 0; k < tail && k + delay <= i; ++k) echo += h[k] * far[i - delay - k];
    scene.far[i] = clip(far[i]);
    scene.near[i] = clip(echo + talker[i] + 30.0 * noise.gaussian());
  }
  return scene;
}

// FNV-1a over the samples and the answers of every call.
struct Hash {
  uint64_t value = 1469598103934665603ULL;
  void add(uint8_t byte) { value = (value ^ byte) * 1099511628211ULL; }
  void add16(int16_t v) {
    add(static_cast<uint8_t>(v & 0xff));
    add(static_cast<uint8_t>((v >> 8) & 0xff));
  }
  void add32(int32_t v) {
    for (int shift = 0; shift < 32; shift += 8) add(static_cast<uint8_t>((v >> shift) & 0xff));
  }
};

// The capture path's tuning of the core and the instance, with a warm-up of one second in place of
// five so that most of the scene runs past it.
void tapSettings(libaec_config& c) {
  c.tail_ms = 48;
  c.nlp_mode = -1;
  c.finder_max_lag_ms = 512;
  c.warmup_ms = 1000;
  c.ai_nlp_period_ms = 6400;
  c.nlp_float_param = 0.9f;
  c.ai_nlp_output_mode = 1;
  c.device_type = 3;
}

struct Row {
  const char* name;
  bool instance;  // libaec_create and libaec_process, else the core's own entry points
  int rate;
  int seconds;
  std::function<void(libaec_config&)> adjust;
  uint64_t expected;
};

// The hash of everything a row gives; `nonzero` counts the output samples that are not 0, so that
// a row gone silent is seen (it would pin nothing).
uint64_t runRow(const Row& row, size_t* nonzero) {
  const Scene scene = makeScene(row.rate, row.seconds);
  libaec_config config;
  libaec_default_config(&config);
  config.sample_rate_hz = row.rate;
  config.aec_rate_hz = 16000;
  row.adjust(config);
  libaec_nlp_reset_noise_seed();
  const int32_t frame = row.rate / 100;
  std::vector<int16_t> out(frame);
  Hash hash;
  if (row.instance) {
    libaec_instance* instance = nullptr;
    hash.add32(libaec_create(&config, &instance));
    EXPECT_NE(instance, nullptr);
    if (instance == nullptr) return 0;
    for (size_t at = 0; at + frame <= scene.near.size(); at += frame) {
      hash.add32(libaec_buffer_farend(instance, 0, &scene.far[at], frame));
      hash.add32(libaec_process(instance, &scene.near[at], out.data(), frame, 0));
      for (int16_t v : out) {
        hash.add16(v);
        *nonzero += v != 0 ? 1 : 0;
      }
    }
    libaec_free(instance);
  } else {
    libaec_core* core = nullptr;
    hash.add32(libaec_core_create(&config, &core));
    EXPECT_NE(core, nullptr);
    if (core == nullptr) return 0;
    for (size_t at = 0; at + frame <= scene.near.size(); at += frame) {
      hash.add32(libaec_core_buffer_farend(core, 0, &scene.far[at], frame));
      hash.add32(libaec_core_process(core, &scene.near[at], out.data(), frame, 0));
      for (int16_t v : out) {
        hash.add16(v);
        *nonzero += v != 0 ? 1 : 0;
      }
    }
    libaec_core_free(core);
  }
  return hash.value;
}

TEST(OutputPin, EveryConfigurationGivesTheSameSamples) {
  const std::vector<Row> rows = {
      {"core, tap settings, classic suppression", false, 16000, 4,
       [](libaec_config& c) { tapSettings(c); }, 0x51bff4884fbf448fULL},
      {"core, tap settings, neural mode 2 without a model", false, 16000, 4,
       [](libaec_config& c) {
         tapSettings(c);
         c.ai_nlp_mode = 2;
       },
       0x215146ee01c08322ULL},
      {"core, defaults (128 ms tail, two-partition constraint)", false, 16000, 4,
       [](libaec_config&) {}, 0x429a8fb490447ce3ULL},
      {"core, subband variant", false, 16000, 4,
       [](libaec_config& c) {
         tapSettings(c);
         c.core_variant = 1;
       },
       0x9c96ad7629ddf04cULL},
      {"instance, 48 kHz with the tap's settings and noise suppression", true, 48000, 8,
       [](libaec_config& c) {
         tapSettings(c);
         c.ai_nlp_mode = 2;
         c.ai_nlp_budget_us = 0;
         c.ns_enabled = 1;
         c.agc_enabled = 0;
       },
       0xb5ad9cfc75a10e60ULL},
      {"instance, 16 kHz defaults with gain control", true, 16000, 4, [](libaec_config&) {},
       0xd37e42ebd7232e15ULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t nonzero = 0;
    const uint64_t got = runRow(row, &nonzero);
    EXPECT_GT(nonzero, static_cast<size_t>(row.rate / 4));
    EXPECT_EQ(got, row.expected) << "hash 0x" << std::hex << got;
  }
}

}  // namespace
