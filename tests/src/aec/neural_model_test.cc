// The embedded model's layout, binary16 decoding, loading and the engine's reset.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "aec/neural_model.h"
#include "aec/tovrela_aec.h"

namespace {

// Builds a model block in memory and checks how the weight table, loader and reset act on it, so
// the expected values are known by construction. The table test ties the offsets to the block
// size; syntheticBlock writes values at those offsets, and the load and reset tests read them back
// through the engine. An engine starts empty and has to be loaded before it can be reset. After
// loading it points into the caller's block, so the tests declare the block before the owning
// handle and it is freed last.
struct EngineDeleter {
  void operator()(libaec_nn_engine* engine) const { libaec_nn_destroy(engine); }
};
using EnginePtr = std::unique_ptr<libaec_nn_engine, EngineDeleter>;

int elementSize(int dtype) { return dtype == 0 ? 4 : dtype == 1 ? 2 : 1; }

TEST(NeuralModel, Binary16DecodesBitByBit) {
  EXPECT_EQ(libaec_nn_half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(libaec_nn_half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(libaec_nn_half_to_float(0x7C00), std::numeric_limits<float>::infinity());
  const float negative_zero = libaec_nn_half_to_float(0x8000);
  EXPECT_EQ(negative_zero, 0.0f);
  // Negative zero compares equal to zero, so only the sign bit shows that the sign survived.
  EXPECT_TRUE(std::signbit(negative_zero));
  EXPECT_EQ(libaec_nn_half_to_float(0xC000), -2.0f);
  // Exponent field 13 and fraction 341 give (1 + 341/1024) / 4.
  EXPECT_EQ(libaec_nn_half_to_float(0x3555), 0.333251953125f);
  EXPECT_EQ(libaec_nn_half_to_float(0x03FF), std::ldexp(1023.0f, -24));  // Largest subnormal.
  EXPECT_TRUE(std::isnan(libaec_nn_half_to_float(0x7E00)));
}

TEST(NeuralModel, WeightTableFillsTheBlockExactly) {
  const libaec_nn_weight* table = libaec_nn_weight_table();
  int64_t end = LIBAEC_NN_WEIGHTS_AT;
  int64_t values = 0;
  for (int i = 0; i < LIBAEC_NN_WEIGHTS; ++i) {
    // Weights start on four-byte boundaries: a weight ending at byte 10 puts the next one at 12.
    const int64_t start = (end + 3) / 4 * 4;
    ASSERT_EQ(table[i].offset, start) << table[i].name;
    const int64_t count =
        int64_t{table[i].dims[0]} * table[i].dims[1] * table[i].dims[2] * table[i].dims[3];
    values += count;
    end = start + count * elementSize(table[i].dtype);
  }
  // The last weight ends flush with the block, with no padding counted after it.
  EXPECT_EQ(end, LIBAEC_NN_MODEL_SIZE);
  EXPECT_EQ(values, 1672267);
  // syntheticBlock relies on these positions: entry 40 holds single bytes and entry 41 holds
  // four-byte floats.
  EXPECT_STREQ(table[40].name, "473_i8");
  EXPECT_EQ(table[41].dtype, 0);
  EXPECT_STREQ(table[99].name, "stsbs.1.amp_conv1.0.weight");
}

std::vector<uint8_t> syntheticBlock() {
  std::vector<uint8_t> block(LIBAEC_NN_MODEL_SIZE, 0);
  const libaec_nn_weight* table = libaec_nn_weight_table();
  block[table[0].offset] = 0x00;
  block[table[0].offset + 1] = 0x3C;  // 1.0 in binary16.
  // Stored as the byte 0xFB, which has to come back as a signed value.
  block[table[40].offset] = static_cast<uint8_t>(-5);
  const float scale = 0.25f;
  memcpy(&block[table[41].offset], &scale, sizeof(scale));
  for (int stream = 0; stream < 3; ++stream) {
    for (int k = 0; k < LIBAEC_NN_BINS; ++k) {
      // The value encodes its own place: stream 2, bin 512 holds 2512, so a mixed-up stream or bin
      // shows in the result.
      const float v = static_cast<float>(stream * 1000 + k);
      memcpy(&block[LIBAEC_NN_INITIAL_AT + 4 * (LIBAEC_NN_BINS * stream + k)], &v, sizeof(v));
    }
  }
  return block;
}

TEST(NeuralModel, LoadingDecodesWeightsAndSeedsTheHistory) {
  std::vector<uint8_t> block = syntheticBlock();
  libaec_nn_engine* raw = nullptr;
  ASSERT_EQ(libaec_nn_create(&raw), 0);  // No embedded block: an empty engine.
  EnginePtr engine(raw);
  EXPECT_EQ(engine->model, nullptr);
  EXPECT_EQ(libaec_nn_load(engine.get(), block.data(), LIBAEC_NN_MODEL_SIZE - 1),
            LIBAEC_AI_NLP_UNAVAILABLE);
  ASSERT_EQ(libaec_nn_load(engine.get(), block.data(), LIBAEC_NN_MODEL_SIZE), 0);
  EXPECT_EQ(engine->weights[0][0], 1.0f);
  EXPECT_EQ(engine->weights[40][0], -5.0f);
  EXPECT_EQ(engine->weights[41][0], 0.25f);
  // One stored spectrum per stream seeds all the history frames, so the frames must agree.
  for (int f = 0; f < LIBAEC_NN_HISTORY; ++f) {
    EXPECT_EQ(engine->history[2][f][0], 2000.0f);
    EXPECT_EQ(engine->history[2][f][512], 2512.0f);
  }
  // The same block again is a no-op; another one is refused.
  EXPECT_EQ(libaec_nn_load(engine.get(), block.data(), LIBAEC_NN_MODEL_SIZE), 0);
  // The copy has equal bytes at a different address, so the refusal depends on the pointer and not
  // on the contents.
  std::vector<uint8_t> other = block;
  EXPECT_EQ(libaec_nn_load(engine.get(), other.data(), LIBAEC_NN_MODEL_SIZE), LIBAEC_ERR_NOT_READY);
  EXPECT_EQ(engine->model, block.data());
  EXPECT_EQ(libaec_nn_create(nullptr), LIBAEC_ERR_NULL_ARGUMENT);
}

TEST(NeuralModel, ResetScalesHiddenStatesAndRefreshesHistory) {
  std::vector<uint8_t> block = syntheticBlock();
  libaec_nn_engine* raw = nullptr;
  ASSERT_EQ(libaec_nn_create(&raw), 0);
  EnginePtr engine(raw);
  EXPECT_EQ(libaec_nn_reset(engine.get(), 0.9f, 0), LIBAEC_ERR_NOT_READY);
  ASSERT_EQ(libaec_nn_load(engine.get(), block.data(), LIBAEC_NN_MODEL_SIZE), 0);
  libaec_nn_tensor& hidden = engine->tensors[2];
  ASSERT_EQ(libaec_nn_tensor_resize(&hidden, 1, 1, 1, 128), 0);
  for (int i = 0; i < 128; ++i) hidden.data[i] = 1.0f + i;
  // Frames 0 and 2 are both spoiled; a reset that refreshes two frames may restore only the first.
  engine->history[1][0][7] = -1.0f;
  engine->history[1][2][7] = -1.0f;
  ASSERT_EQ(libaec_nn_reset(engine.get(), 0.9f, 2), 0);
  EXPECT_FLOAT_EQ(hidden.data[0], 0.9f);
  EXPECT_FLOAT_EQ(hidden.data[127], 0.9f * 128.0f);
  EXPECT_EQ(engine->history[1][0][7], 1007.0f);  // Among the oldest two: refreshed.
  EXPECT_EQ(engine->history[1][2][7], -1.0f);
  ASSERT_EQ(libaec_nn_reset(engine.get(), 1.5f, 0), 0);  // Out of range: no scaling.
  EXPECT_FLOAT_EQ(hidden.data[0], 0.9f);
}

TEST(NeuralModel, TensorResizeKeepsCountsInRange) {
  libaec_nn_tensor tensor{};
  EXPECT_EQ(libaec_nn_tensor_resize(&tensor, 1, 0, 1, 1), -1);
  // 1001 * 1000 is 1,001,000 values, more than a tensor may hold.
  EXPECT_EQ(libaec_nn_tensor_resize(&tensor, 1, 1001, 1000, 1), -1);
  ASSERT_EQ(libaec_nn_tensor_resize(&tensor, 1, 33, 1, 32), 0);
  EXPECT_EQ(tensor.count, 1056);
  tensor.data[1055] = 3.0f;
  ASSERT_EQ(libaec_nn_tensor_resize(&tensor, 1, 1, 1, 1056), 0);
  EXPECT_EQ(tensor.data[1055], 3.0f);  // Same count: contents stay.
  EXPECT_EQ(tensor.dims[3], 1056);
  // The tensor belongs to no engine, so the test releases its buffer itself.
  free(tensor.data);
}

}  // namespace
