// The neural post-processor stage over a stand-in engine installed through the test hooks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aec/ai_stage.h"
#include "aec/ai_test_hooks.h"
#include "aec/core_process.h"
#include "aec/diagnostic_print.h"
#include "aec/neural_model.h"
#include "aec/nlp.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

// The stand-in engine: a constant mask, a fixed answer, and a clock it advances per run.
float g_mask_value = 1.0f;
int32_t g_answer = 0;
int g_process_calls = 0;
// SetUp doesn't reset this, so time runs on from test to test and expectations must be taken
// relative to its current value.
double g_now_us = 1000000.0;
double g_run_cost_us = 10.0;

// Moving the clock inside the call makes the stage measure exactly g_run_cost_us for the run, with
// no real waiting. The mask is filled even when the answer is an error.
int32_t fakeProcess(void*, const float*, const float*, const float*, float* mask) {
  ++g_process_calls;
  g_now_us += g_run_cost_us;
  for (int k = 0; k < 513; ++k) mask[k] = g_mask_value;
  return g_answer;
}
int32_t fakeLoad(void*, const uint8_t*, int64_t) { return 0; }
double fakeClock() { return g_now_us; }

// The third operation is null, and creation still succeeds with this table. It has static storage,
// so the pointer a core keeps in ai_factory outlives the core.
const libaec_ai_factory kFake = {fakeLoad, fakeProcess, nullptr, libaec_nn_destroy};

std::vector<std::string>* g_lines = nullptr;
// The callback receives nothing but the line, so the destination has to be a global. Each line is
// copied into a string, and lines are dropped while no test collects them.
void collect(const char* line) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

// The two headers differ in one digit of the tag, 01 against 00. The rest of the full-size block
// is zero, which also ends the header text.
std::vector<uint8_t> modelBlock(bool with_tag) {
  std::vector<uint8_t> block(LIBAEC_NN_MODEL_SIZE, 0);
  const std::string header = with_tag ? "v3_2 test_release_3.2.6 v3_2_f16_i8_01 1746928 "
                                      : "v3_2 test_release_3.2.6 v3_2_f16_i8_00 1746928 ";
  memcpy(block.data(), header.data(), header.size());
  return block;
}

class AiStage : public ::testing::Test {
 protected:
  void SetUp() override {
    block_ = modelBlock(true);
    libaec_nn_install_for_tests(block_.data(), static_cast<int64_t>(block_.size()), &kFake);
    libaec_ai_set_clock_for_tests(fakeClock);
    g_mask_value = 1.0f;
    g_answer = 0;
    g_process_calls = 0;
    g_run_cost_us = 10.0;
  }
  void TearDown() override {
    libaec_nn_install_for_tests(nullptr, 0, nullptr);
    libaec_ai_set_clock_for_tests(nullptr);
    // The test's own vector of lines is already gone by now, so the callback is removed before
    // anything else can log into it.
    libaec_set_log_callback(nullptr);
    g_lines = nullptr;
  }
  aec_test::FullCorePtr stageCore(const std::function<void(libaec_config&)>& adjust = {},
                                  int32_t expected = 0) {
    // Starts at -1 so that a creation that never reports a result can't pass for success.
    int32_t result = -1;
    aec_test::FullCorePtr core = aec_test::createCore(
        [&](libaec_config& c) {
          c.ai_nlp_mode = 1;
          // Runs after the mode is set to 1, so a test can still replace it, as the mode 2 test
          // does.
          if (adjust) adjust(c);
        },
        &result);
    EXPECT_EQ(result, expected);
    return core;
  }
  std::vector<uint8_t> block_;
};

// Runs the stage over noise on all three inputs; returns the delivered samples.
std::vector<int16_t> runBlocks(libaec_core* core, int blocks, std::vector<int32_t>* answers) {
  // The seed is fixed and the generator is new in each call, so repeated calls feed the same
  // samples again.
  aec_test::Noise noise(12);
  std::vector<int16_t> out;
  float e[64];
  float d[64];
  float x[64];
  int16_t block[64];
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < 64; ++i) {
      d[i] = static_cast<float>(3000.0 * noise.gaussian());
      e[i] = d[i];
      x[i] = static_cast<float>(3000.0 * noise.gaussian());
    }
    // If the stage answered 0 without writing, these -1 values would reach the output and break
    // the checks for leading zeros.
    std::fill(block, block + 64, int16_t{-1});
    const int32_t answer = libaec_ai_process_block(core, e, d, x, block, 64);
    if (answers != nullptr) answers->push_back(answer);
    // Skipped blocks leave no gap, so the result is shorter than the input whenever an answer
    // isn't 0.
    if (answer == 0) out.insert(out.end(), block, block + 64);
  }
  return out;
}

TEST_F(AiStage, CreationNeedsTheTagAndAProcessOperation) {
  aec_test::FullCorePtr core = stageCore();
  EXPECT_EQ(core->ai_ready, 1u);
  EXPECT_EQ(core->ai_flag, 0);
  EXPECT_EQ(core->ai_factory, &kFake);

  std::vector<uint8_t> untagged = modelBlock(false);
  libaec_nn_install_for_tests(untagged.data(), static_cast<int64_t>(untagged.size()), &kFake);
  aec_test::FullCorePtr without = stageCore({}, LIBAEC_AI_NLP_UNAVAILABLE);
  EXPECT_EQ(without->ai_ready, 0u);
  EXPECT_EQ(without->ai_flag, 1);

  // Carries the right tag but only 1000 bytes, so the tag alone isn't enough: the size has to fit
  // as well.
  std::vector<uint8_t> short_block(1000, 0);
  memcpy(short_block.data(), "v3_2_f16_i8_01", 14);
  libaec_nn_install_for_tests(short_block.data(), 1000, &kFake);
  stageCore({}, LIBAEC_AI_NLP_UNAVAILABLE);

  // The build's own engine without a block: 12050 and a working core.
  libaec_nn_install_for_tests(nullptr, 0, nullptr);
  std::vector<std::string> lines;
  g_lines = &lines;
  libaec_set_log_callback(collect);
  aec_test::FullCorePtr shipped = stageCore({}, LIBAEC_AI_NLP_UNAVAILABLE);
  ASSERT_NE(shipped, nullptr);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ai-nlp not config for ai-factory&weight"),
            lines.end());
}

TEST_F(AiStage, DeliversAfterExactlyNineHundredSixtySamples) {
  aec_test::FullCorePtr core = stageCore();
  std::vector<int32_t> answers;
  const std::vector<int16_t> out = runBlocks(core.get(), 40, &answers);
  for (int32_t a : answers) ASSERT_EQ(a, 0);
  // 40 blocks of 64 give 2560 samples, and the silent start of 960 is exactly 15 blocks.
  ASSERT_EQ(out.size(), 40u * 64);
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(out[i], 0) << i;
  bool sound = false;
  // Looks through one hop, 256 samples, because a single sample of noise may round to zero.
  for (size_t i = 960; i < 960 + 256; ++i) sound |= out[i] != 0;
  EXPECT_TRUE(sound);
  EXPECT_EQ(g_process_calls, 10);  // Once per four blocks.

  int16_t block[64];
  float zeros[64] = {};
  EXPECT_EQ(libaec_ai_process_block(core.get(), zeros, zeros, zeros, block, 63),
            LIBAEC_ERR_BAD_LAYOUT);
  // Changes the finished core by hand: the frame size is checked on each block, not just at
  // creation.
  core->nlp_frame = 512;
  EXPECT_EQ(libaec_ai_process_block(core.get(), zeros, zeros, zeros, block, 64),
            LIBAEC_ERR_BAD_LAYOUT);
}

TEST_F(AiStage, OutputModeOneCapsTheUpperHalf) {
  aec_test::FullCorePtr core = stageCore([](libaec_config& c) { c.ai_nlp_output_mode = 1; });
  // Eight blocks make two engine runs, and the gains read below are those of the last one.
  runBlocks(core.get(), 8, nullptr);
  const float* gains = core->ai_scratch->gains;
  EXPECT_EQ(gains[255], 1.0f);
  // The mask is 1.0 in each bin, so the 0.8 comes from the cap alone. It starts at bin 256, as bin
  // 255 above is still fully open.
  for (int k = 256; k < 513; ++k) ASSERT_EQ(gains[k], 0.8f) << k;
  aec_test::FullCorePtr open = stageCore([](libaec_config& c) { c.ai_nlp_output_mode = 0; });
  runBlocks(open.get(), 8, nullptr);
  EXPECT_EQ(open->ai_scratch->gains[300], 1.0f);
}

TEST_F(AiStage, ModeTwoCapsByTheClassicGains) {
  aec_test::FullCorePtr core = stageCore([](libaec_config& c) {
    c.ai_nlp_mode = 2;
    c.ai_nlp_output_mode = 0;
  });
  ASSERT_NE(core->nlp, nullptr);
  // Written by hand: runBlocks calls only the neural stage, so these values are still in place
  // when it reads them as the cap.
  for (int k = 0; k < 513; ++k) core->nlp->gains[k] = 0.3f;
  runBlocks(core.get(), 8, nullptr);
  // Loud input with open gains is tonal: the cap then stops at 614400 / 16000 = 38 bins.
  const float* gains = core->ai_scratch->gains;
  EXPECT_EQ(core->ai_scratch->tonal_hold, 4);
  for (int k = 0; k < 38; ++k) ASSERT_LE(gains[k], 0.3f) << k;
  // The first bin past the cap. 614400 / 16000 is 38.4, cut to 38, so bins 0 to 37 are capped and
  // this one keeps the mask's 1.0.
  EXPECT_EQ(gains[38], 1.0f);
}

TEST_F(AiStage, SlowRunsOverheatAndHold) {
  std::vector<std::string> lines;
  g_lines = &lines;
  libaec_set_log_callback(collect);
  aec_test::FullCorePtr core = stageCore([](libaec_config& c) { c.ai_nlp_budget_us = 1000; });
  g_run_cost_us = 5000.0;
  std::vector<int32_t> answers;
  // The first three blocks only fill the hop. The fourth starts the run, which takes 5000 us
  // against a budget of 1000.
  runBlocks(core.get(), 4, &answers);
  EXPECT_EQ(answers.back(), 1);
  EXPECT_EQ(core->ai_flag, 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "AI-NLP overheated: 5000 us"), 1);
  // The hold counts from the end of the slow run, and its length equals the budget set above.
  EXPECT_DOUBLE_EQ(core->ai_scratch->hold_until_us, g_now_us + 1000.0);
  // Within the hold no run is attempted.
  g_run_cost_us = 10.0;
  // The fake clock moves only during engine runs or by hand, so the hold can't run out during
  // these blocks. The hop is still counted in runs, while the engine's own call count stays at 1.
  runBlocks(core.get(), 4, &answers);
  EXPECT_EQ(g_process_calls, 1);
  EXPECT_EQ(core->ai_scratch->runs, 2u);
  // After it the slow run is still among the last 60: overheated again.
  g_now_us += 2000.0;
  // The clock is now past the 1000 us hold, so the engine is called again. This run costs just 10
  // us and is still answered with 1.
  runBlocks(core.get(), 4, &answers);
  EXPECT_EQ(g_process_calls, 2);
  EXPECT_EQ(answers.back(), 1);
}

TEST_F(AiStage, EngineErrorsSkipOneHop) {
  std::vector<std::string> lines;
  g_lines = &lines;
  libaec_set_log_callback(collect);
  aec_test::FullCorePtr core = stageCore();
  g_answer = 7;
  std::vector<int32_t> answers;
  runBlocks(core.get(), 4, &answers);
  // Three blocks are merely buffered, and the error surfaces on the fourth, which completes the
  // hop.
  EXPECT_EQ(answers, (std::vector<int32_t>{0, 0, 0, 1}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "AI-NLP Lib Process Error: 7"), 1);
  g_answer = 0;
  answers.clear();
  runBlocks(core.get(), 4, &answers);
  EXPECT_EQ(answers, (std::vector<int32_t>{0, 0, 0, 0}));
  // An engine error doesn't raise the flag, unlike overheating, so the next hop is tried at once.
  EXPECT_EQ(core->ai_flag, 0);
}

TEST_F(AiStage, UpperBandsComeOutNineHundredSixtySamplesLate) {
  aec_test::FullCorePtr core = stageCore([](libaec_config& c) { c.sample_rate_hz = 48000; });
  // Set directly because no engine run comes before the upper bands here to provide a gain.
  core->ai_scratch->upper_gain = 0.5f;
  std::vector<int16_t> out(128);
  for (int b = 0; b < 16; ++b) {
    // Each block has its own level, so the value that comes out tells which input block it came
    // from.
    std::vector<float> band1(64, static_cast<float>(100 * (b + 1)));
    std::vector<float> band2(64, static_cast<float>(-100 * (b + 1)));
    ASSERT_EQ(libaec_ai_process_upper_bands(core.get(), band1.data(), band2.data(), out.data(), 64),
              0);
    if (b < 15) {
      for (int16_t v : out) ASSERT_EQ(v, 0) << b;
    }
  }
  // The sixteenth call delivers the first block, since 15 blocks of 64 are 960 samples: 100 times
  // 0.5 is 50. The second band follows the first in the buffer, from index 64.
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[64], -50);
  EXPECT_EQ(libaec_ai_process_upper_bands(core.get(), out.size() ? nullptr : nullptr, nullptr,
                                          out.data(), 64),
            LIBAEC_ERR_UNSPECIFIED);
}

}  // namespace
