// The residual-echo stage's hop framing, far-end flags, freezing and spectrum.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "aec/residual_echo.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// Feeds seeded noise to the residual-echo stage in blocks of 160 samples and reads its fields to
// follow what each update did. Updates queue samples until a hop of 256 is ready, so the number of
// updates a test makes decides when the estimator runs. noiseBlock draws from the caller's
// generator, so successive blocks differ, and StagePtr frees the stage through this deleter.
struct StageDeleter {
  void operator()(libaec_residual* stage) const { libaec_residual_free(stage); }
};
using StagePtr = std::unique_ptr<libaec_residual, StageDeleter>;

std::vector<float> noiseBlock(aec_test::Noise& noise, double level) {
  std::vector<float> block(160);
  for (float& v : block) v = static_cast<float>(level * noise.gaussian());
  return block;
}

TEST(ResidualEcho, EstimatorDerivesItsSizes) {
  StagePtr stage(libaec_residual_create());
  ASSERT_NE(stage, nullptr);
  const libaec_noise_estimator* e = stage->estimator;
  EXPECT_EQ(e->startup_short, 31);
  EXPECT_EQ(e->startup_long, 125);
  EXPECT_EQ(e->feature_window, 313);
  EXPECT_EQ(e->start_band, 10);
  EXPECT_EQ(e->weight_threshold, 93);
  // The three qcount values are thirds of startup_long, rounded down: 125 / 3 gives 41, 250 / 3
  // gives 83, and the last is 125 itself.
  EXPECT_EQ(e->qcount[0], 41);
  EXPECT_EQ(e->qcount[1], 83);
  EXPECT_EQ(e->qcount[2], 125);
  EXPECT_NEAR(e->gamma_speech, 0.98404807f, 1e-6);
  const float params[9] = {1.1f, 1.1f, 0.05f, 2.0f, 0.99f, 0.99f, 0.25f, 8000.0f, 32000.0f};
  EXPECT_EQ(libaec_noise_estimator_create(258, 256, params), nullptr);
  EXPECT_EQ(libaec_noise_estimator_create(257, 0, params), nullptr);
}

TEST(ResidualEcho, HopsDoNotAlignWithBlocks) {
  StagePtr stage(libaec_residual_create());
  aec_test::Noise noise(2);
  libaec_residual_update(stage.get(), noiseBlock(noise, 500).data(), 0.0f, 0);
  EXPECT_EQ(stage->estimator->hop_index, -1);
  EXPECT_EQ(stage->pending_count, 160);
  libaec_residual_update(stage.get(), noiseBlock(noise, 500).data(), 0.0f, 0);
  EXPECT_EQ(stage->estimator->hop_index, 0);
  // Two blocks queue 320 samples, which yield one hop of 256 and leave 64.
  EXPECT_EQ(stage->pending_count, 64);
  libaec_residual_update(nullptr, noiseBlock(noise, 500).data(), 0.0f, 0);
  libaec_residual_update(stage.get(), nullptr, 0.0f, 0);
  EXPECT_EQ(stage->pending_count, 64);
}

TEST(ResidualEcho, FarEndFlagsLastUntilTheNextFiftyHopBoundary) {
  StagePtr stage(libaec_residual_create());
  aec_test::Noise noise(3);
  // A far-active first update analyses no hop; the next inactive one clears the flags again.
  libaec_residual_update(stage.get(), noiseBlock(noise, 500).data(), 0.0f, 1);
  EXPECT_EQ(stage->far_flags[0], 1);
  EXPECT_EQ(stage->hop_count, 0);
  libaec_residual_update(stage.get(), noiseBlock(noise, 500).data(), 0.0f, 0);
  EXPECT_EQ(stage->far_flags[0], 0);
  EXPECT_EQ(stage->hop_count, 1);
  // Set by an update that analyses a hop, they stay while later updates are inactive.
  while (stage->pending_count < 96) {
    libaec_residual_update(stage.get(), noiseBlock(noise, 500).data(), 0.0f, 0);
  }
  // With at least 96 pending, 160 more samples are certain to complete a hop. Here one pass of the
  // loop takes 64 to 224, so this update has 384, analyses one hop and keeps 128.
  libaec_residual_update(stage.get(), noiseBlock(noise, 500).data(), 0.0f, 1);
  EXPECT_EQ(stage->hop_count, 1);  // Restarted, then one hop analysed.
  libaec_residual_update(stage.get(), noiseBlock(noise, 500).data(), 0.0f, 0);
  for (int16_t flag : stage->far_flags) EXPECT_EQ(flag, 1);
  EXPECT_EQ(stage->estimator->far_active, 1);
}

TEST(ResidualEcho, SpeechLevelFreezesTheNoiseEstimate) {
  StagePtr stage(libaec_residual_create());
  aec_test::Noise noise(4);
  for (int i = 0; i < 80; ++i) {
    libaec_residual_update(stage.get(), noiseBlock(noise, 300).data(), 0.0f, 0);
  }
  std::vector<float> before(stage->estimator->noise, stage->estimator->noise + LIBAEC_RESIDUAL_BINS);
  // Ten blocks are 1600 samples, enough for six hops at ten times the earlier level, so an
  // estimate that still adapted would move.
  for (int i = 0; i < 10; ++i) {
    libaec_residual_update(stage.get(), noiseBlock(noise, 3000).data(), 0.6f, 0);
  }
  std::vector<float> after(stage->estimator->noise, stage->estimator->noise + LIBAEC_RESIDUAL_BINS);
  EXPECT_EQ(after, before);
  // The same loud input with a speech level of 0 must move the estimate, which ties the freeze to
  // the level.
  for (int i = 0; i < 10; ++i) {
    libaec_residual_update(stage.get(), noiseBlock(noise, 3000).data(), 0.0f, 0);
  }
  std::vector<float> adapted(stage->estimator->noise,
                             stage->estimator->noise + LIBAEC_RESIDUAL_BINS);
  EXPECT_NE(adapted, before);
}

TEST(ResidualEcho, SpectrumStartsAtZeroAndFollowsTheNoise) {
  // The fill of 1 shows that zeros are really written, both for a null stage and for one that has
  // had no update.
  std::vector<float> out(129, 1.0f);
  libaec_residual_spectrum(nullptr, out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
  StagePtr stage(libaec_residual_create());
  std::fill(out.begin(), out.end(), 1.0f);
  libaec_residual_spectrum(stage.get(), out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
  aec_test::Noise noise(5);
  for (int i = 0; i < 100; ++i) {
    libaec_residual_update(stage.get(), noiseBlock(noise, 1000).data(), 0.0f, 0);
  }
  libaec_residual_spectrum(stage.get(), out.data());
  // Bins 0 and 128 are left out of this check.
  for (int k = 1; k < 128; ++k) {
    ASSERT_GT(out[k], 0.0f) << k;
    ASSERT_TRUE(std::isfinite(out[k])) << k;
  }
}

}  // namespace
