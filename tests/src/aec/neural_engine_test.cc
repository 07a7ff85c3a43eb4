// The inference engine: its layer table, single layers, and whole runs on a synthetic model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "aec/ai_stage.h"
#include "aec/ai_test_hooks.h"
#include "aec/core_process.h"
#include "aec/neural_engine.h"
#include "aec/neural_model.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

struct EngineDeleter {
  void operator()(libaec_nn_engine* engine) const { libaec_nn_destroy(engine); }
};
using EnginePtr = std::unique_ptr<libaec_nn_engine, EngineDeleter>;

// A model block with seeded random weights: binary16 values in about +-0.1 (small enough that
// every layer stays in range), int8 weights, scales of 1/127, zero offsets, unit normalisation.
std::vector<uint8_t> randomBlock(uint32_t seed) {
  std::vector<uint8_t> block(LIBAEC_NN_MODEL_SIZE, 0);
  const char header[] = "v3_2 synthetic_release_3.2.6 v3_2_f16_i8_01 1746928 ";
  memcpy(block.data(), header, sizeof(header) - 1);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto putFloat = [&](size_t at, float v) { memcpy(&block[at], &v, sizeof(v)); };
  for (int i = 0; i < 3 * LIBAEC_NN_BINS; ++i) {
    putFloat(LIBAEC_NN_SCALES_AT + 4 * i, 0.1f);
    putFloat(LIBAEC_NN_OFFSETS_AT + 4 * i, 0.0f);
    putFloat(LIBAEC_NN_INITIAL_AT + 4 * i, 0.0f);
  }
  const libaec_nn_weight* table = libaec_nn_weight_table();
  for (int w = 0; w < LIBAEC_NN_WEIGHTS; ++w) {
    const int64_t count =
        int64_t{table[w].dims[0]} * table[w].dims[1] * table[w].dims[2] * table[w].dims[3];
    const std::string name = table[w].name;
    for (int64_t j = 0; j < count; ++j) {
      if (table[w].dtype == 0) {
        putFloat(table[w].offset + 4 * j, 1.0f / 127.0f);
      } else if (table[w].dtype == 1) {
        // binary16 of a value in +-0.1: exponent 11..14 with a random mantissa.
        const uint16_t half = static_cast<uint16_t>((uniform(random) < 0 ? 0x8000 : 0) |
                                                    (11 + (random() % 4)) << 10 | (random() & 0x3FF));
        block[table[w].offset + 2 * j] = half & 0xFF;
        block[table[w].offset + 2 * j + 1] = half >> 8;
      } else if (name.find("_offset") != std::string::npos) {
        block[table[w].offset + j] = 0;
      } else {
        block[table[w].offset + j] = static_cast<uint8_t>(static_cast<int8_t>(uniform(random) * 8));
      }
    }
  }
  return block;
}

TEST(NeuralEngineTable, LayerTableResolvesEveryName) {
  const libaec_nn_layer* layers = libaec_nn_layer_table();
  for (int i = 0; i < LIBAEC_NN_LAYERS; ++i) {
    ASSERT_GE(layers[i].input, 0) << i;
    ASSERT_GE(layers[i].output, 0) << i;
    for (int s = 0; s < 7; ++s) ASSERT_GE(layers[i].slots[s], -1) << i;
    if (layers[i].kind == LIBAEC_NN_CONCAT || layers[i].kind == LIBAEC_NN_ADD ||
        layers[i].kind == LIBAEC_NN_GRU) {
      ASSERT_GE(layers[i].second, 0) << i;
    }
  }
  EXPECT_EQ(layers[0].kind, LIBAEC_NN_TRANSPOSE);
  EXPECT_EQ(layers[59].kind, LIBAEC_NN_GRU);
  EXPECT_EQ(layers[59].second, 2);
  EXPECT_EQ(layers[60].second, 3);
  EXPECT_EQ(layers[88].kind, LIBAEC_NN_SIGMOID);
  EXPECT_EQ(layers[88].output, LIBAEC_NN_TENSORS - 1);
  EXPECT_STREQ(libaec_nn_tensor_names()[92], "mask");
}

TEST(NeuralEngineTable, VectorDotProductsGiveTheScalarSums) {
  std::mt19937 random(9);
  for (int n : {1, 7, 8, 128, 2112}) {
    std::vector<int8_t> w(n);
    std::vector<int16_t> q(n);
    for (int j = 0; j < n; ++j) {
      w[j] = static_cast<int8_t>(static_cast<int>(random() % 256) - 128);
      q[j] = static_cast<int16_t>(static_cast<int>(random() % 16385) - 8192);
    }
    int32_t supported = 0;
    const int32_t scalar = libaec_nn_dot_int8(0, w.data(), -3, q.data(), n, &supported);
    int64_t expected = 0;
    for (int j = 0; j < n; ++j) expected += (static_cast<int64_t>(w[j]) + 3) * q[j];
    EXPECT_EQ(scalar, static_cast<int32_t>(expected)) << n;
    for (int path : {1, 2}) {
      const int32_t vector = libaec_nn_dot_int8(path, w.data(), -3, q.data(), n, &supported);
      if (supported) {
        EXPECT_EQ(vector, scalar) << "path " << path << " n " << n;
      }
    }
  }
}

class NeuralEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    block_ = randomBlock(1);
    libaec_nn_engine* raw = nullptr;
    ASSERT_EQ(libaec_nn_create(&raw), 0);
    engine_.reset(raw);
    ASSERT_EQ(libaec_nn_load(engine_.get(), block_.data(), LIBAEC_NN_MODEL_SIZE), 0);
  }
  std::vector<uint8_t> block_;
  EnginePtr engine_;
};

TEST_F(NeuralEngine, GruOfZerosGivesZero) {
  libaec_nn_engine* e = engine_.get();
  libaec_nn_layer gru = libaec_nn_layer_table()[59];
  // Zero input, zero state, zero biases: z = r = 0.5 and the output is 0.
  libaec_nn_tensor* in = &e->tensors[gru.input];
  ASSERT_EQ(libaec_nn_tensor_resize(in, 1, 1, 1, 2112), 0);
  memset(in->data, 0, sizeof(float) * 2112);
  memset(e->weights[gru.slots[6]], 0, sizeof(float) * 768);
  ASSERT_EQ(libaec_nn_run_layer(e, &gru), 0);
  const libaec_nn_tensor& out = e->tensors[gru.output];
  ASSERT_EQ(out.count, 128);
  for (int j = 0; j < 128; ++j) ASSERT_EQ(out.data[j], 0.0f);
  EXPECT_EQ(e->tensors[2].count, 128);
}

TEST_F(NeuralEngine, DenseOfZerosGivesTheBias) {
  libaec_nn_engine* e = engine_.get();
  const libaec_nn_layer dense = libaec_nn_layer_table()[85];
  libaec_nn_tensor* in = &e->tensors[dense.input];
  ASSERT_EQ(libaec_nn_tensor_resize(in, 1, 1, 1, 513), 0);
  memset(in->data, 0, sizeof(float) * 513);
  ASSERT_EQ(libaec_nn_run_layer(e, &dense), 0);
  const float* bias = e->weights[dense.slots[3]];
  for (int i = 0; i < 513; ++i) ASSERT_EQ(e->tensors[dense.output].data[i], bias[i]) << i;
  // A wrong input length fails the layer.
  ASSERT_EQ(libaec_nn_tensor_resize(in, 1, 1, 1, 512), 0);
  EXPECT_EQ(libaec_nn_run_layer(e, &dense), -1);
}

TEST_F(NeuralEngine, ReshapeFillsInTheMissingDimension) {
  libaec_nn_engine* e = engine_.get();
  const libaec_nn_layer reshape = libaec_nn_layer_table()[63];
  libaec_nn_tensor* in = &e->tensors[reshape.input];
  ASSERT_EQ(libaec_nn_tensor_resize(in, 1, 1, 1, 1056), 0);
  for (int i = 0; i < 1056; ++i) in->data[i] = static_cast<float>(i);
  ASSERT_EQ(libaec_nn_run_layer(e, &reshape), 0);
  const libaec_nn_tensor& out = e->tensors[reshape.output];
  EXPECT_EQ(out.dims[1], 33);
  EXPECT_EQ(out.dims[3], 32);
  EXPECT_EQ(out.data[1055], 1055.0f);
}

TEST_F(NeuralEngine, RunsWholeFramesIntoAMask) {
  std::vector<float> f0(513), f1(513), f2(513), mask(513, -1.0f);
  aec_test::Noise noise(2);
  for (int frame = 0; frame < 4; ++frame) {
    for (int k = 0; k < 513; ++k) {
      f0[k] = static_cast<float>(noise.gaussian());
      f1[k] = static_cast<float>(noise.gaussian());
      f2[k] = static_cast<float>(noise.gaussian());
    }
    ASSERT_EQ(libaec_nn_process(engine_.get(), f0.data(), f1.data(), f2.data(), mask.data()), 0);
    for (int k = 0; k < 513; ++k) {
      ASSERT_TRUE(std::isfinite(mask[k])) << k;
      ASSERT_GE(mask[k], 0.0f);
      ASSERT_LE(mask[k], 1.0f);
    }
  }
  // The history aged: frame 4 of stream 0 holds the last normalised input.
  EXPECT_FLOAT_EQ(engine_->history[0][4][7], 0.1f * f0[7]);
  EXPECT_EQ(libaec_nn_process(nullptr, f0.data(), f1.data(), f2.data(), mask.data()),
            LIBAEC_ERR_NULL_ARGUMENT);
}

TEST(NeuralEngineStage, CoreRunsTheEngineThroughTheStage) {
  std::vector<uint8_t> block = randomBlock(3);
  libaec_nn_install_for_tests(block.data(), static_cast<int64_t>(block.size()), nullptr);
  int32_t result = -1;
  aec_test::FullCorePtr core =
      aec_test::createCore([](libaec_config& c) { c.ai_nlp_mode = 1; }, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(core->ai_ready, 1u);
  aec_test::Noise noise(4);
  std::vector<int16_t> far(160);
  std::vector<int16_t> near(160);
  std::vector<int16_t> out(160);
  for (int f = 0; f < 20; ++f) {
    for (int i = 0; i < 160; ++i) {
      far[i] = static_cast<int16_t>(3000.0 * noise.gaussian());
      near[i] = static_cast<int16_t>(1000.0 * noise.gaussian());
    }
    ASSERT_EQ(libaec_core_buffer_farend(core.get(), 0, far.data(), 160), 0);
    ASSERT_EQ(libaec_core_process(core.get(), near.data(), out.data(), 160, 0), 0);
  }
  EXPECT_EQ(core->ai_flag, 0);
  EXPECT_GT(core->ai_scratch->runs, 10u);
  libaec_nn_install_for_tests(nullptr, 0, nullptr);
}

}  // namespace

namespace {

// Writes a block with tests/src/aec/make_model.py; empty when python3 with numpy is missing.
std::vector<uint8_t> scriptBlock(const std::vector<std::string>& args, std::string* skip) {
  const std::string python = aec_test::pythonWithNumpy();
  if (python.empty()) {
    *skip = "python3 with numpy is not installed";
    return {};
  }
  const std::string path = testing::TempDir() + "/aec_model_" + args[0] + "_" + args[1] + ".bin";
  const std::string script = std::string(TOVRELA_SOURCE_DIR) + "/tests/src/aec/make_model.py";
  const std::string command = python + " " + script + " " + path + " " + args[0] + " " + args[1];
  if (std::system(command.c_str()) != 0) {
    *skip = "make_model.py failed";
    return {};
  }
  FILE* file = fopen(path.c_str(), "rb");
  std::vector<uint8_t> block(LIBAEC_NN_MODEL_SIZE);
  const size_t read = file != nullptr ? fread(block.data(), 1, block.size(), file) : 0;
  if (file != nullptr) fclose(file);
  remove(path.c_str());
  if (read != block.size()) block.clear();
  return block;
}

TEST(NeuralEngineStage, ConstantMaskBlockSetsTheStageGains) {
  std::string skip;
  std::vector<uint8_t> block = scriptBlock({"constant", "0.95"}, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(block.size(), static_cast<size_t>(LIBAEC_NN_MODEL_SIZE));
  libaec_nn_install_for_tests(block.data(), static_cast<int64_t>(block.size()), nullptr);
  for (int output_mode : {0, 1}) {
    int32_t result = -1;
    aec_test::FullCorePtr core = aec_test::createCore(
        [&](libaec_config& c) {
          c.ai_nlp_mode = 1;
          c.ai_nlp_output_mode = output_mode;
        },
        &result);
    ASSERT_EQ(result, 0);
    aec_test::Noise noise(5);
    float e[64];
    float d[64];
    float x[64];
    int16_t out[64];
    std::vector<int> peaks;
    for (int b = 0; b < 24; ++b) {
      for (int i = 0; i < 64; ++i) {
        d[i] = static_cast<float>(2000.0 * noise.gaussian());
        e[i] = 0.5f * d[i];
        x[i] = static_cast<float>(2000.0 * noise.gaussian());
      }
      ASSERT_EQ(libaec_ai_process_block(core.get(), e, d, x, out, 64), 0);
      int peak = 0;
      for (int16_t v : out) peak = std::max(peak, std::abs(static_cast<int>(v)));
      peaks.push_back(peak);
    }
    // The signal arrives after 960 samples (15 blocks). Before it: silence while the saved
    // spectrum is zero, then only rounding and the leakage of uneven gains.
    for (int b = 0; b < 8; ++b) EXPECT_EQ(peaks[b], 0) << b;
    EXPECT_GT(peaks[15], 1000);
    for (int b = 8; b < 15; ++b) EXPECT_LT(peaks[b], peaks[15] / 20) << b;
    const float* gains = core->ai_scratch->gains;
    EXPECT_NEAR(gains[10], 0.95f, 2e-3);
    EXPECT_NEAR(gains[300], output_mode == 1 ? 0.8f : 0.95f, 2e-3) << output_mode;
  }
  libaec_nn_install_for_tests(nullptr, 0, nullptr);
}

}  // namespace

namespace {

TEST(NeuralEngineStage, MatchesTheNumpyReferenceOnRandomWeights) {
  std::string skip;
  std::vector<uint8_t> block = scriptBlock({"random", "1"}, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(block.size(), static_cast<size_t>(LIBAEC_NN_MODEL_SIZE));
  libaec_nn_engine* raw = nullptr;
  ASSERT_EQ(libaec_nn_create(&raw), 0);
  EnginePtr engine(raw);
  ASSERT_EQ(libaec_nn_load(engine.get(), block.data(), LIBAEC_NN_MODEL_SIZE), 0);

  const int frames = 4;
  aec_test::Noise noise(21);
  std::vector<float> features(frames * 3 * 513);
  for (float& v : features) v = static_cast<float>(2.0 * noise.gaussian());
  std::vector<float> masks(frames * 513);
  for (int f = 0; f < frames; ++f) {
    const float* base = &features[f * 3 * 513];
    ASSERT_EQ(libaec_nn_process(engine.get(), base, base + 513, base + 1026, &masks[f * 513]), 0);
  }

  const std::string dir = testing::TempDir();
  const std::string block_path = dir + "/aec_reference_block.bin";
  const std::string features_path = dir + "/aec_reference_features.bin";
  const std::string masks_path = dir + "/aec_reference_masks.bin";
  auto write = [](const std::string& path, const void* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(data, 1, size, file), size);
    fclose(file);
  };
  write(block_path, block.data(), block.size());
  write(features_path, features.data(), features.size() * sizeof(float));
  const std::string command = aec_test::pythonWithNumpy() + " " + TOVRELA_SOURCE_DIR +
                              "/tests/src/aec/nn_reference.py " + block_path + " " +
                              features_path + " " + masks_path;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<float> reference(frames * 513 + 256);
  FILE* file = fopen(masks_path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fread(reference.data(), sizeof(float), reference.size(), file), reference.size());
  fclose(file);
  remove(block_path.c_str());
  remove(features_path.c_str());
  remove(masks_path.c_str());
  double worst = 0.0;
  for (size_t i = 0; i < masks.size(); ++i) worst = std::max(worst, std::fabs(double{masks[i]} - reference[i]));
  RecordProperty("worst_difference", std::to_string(worst));
  EXPECT_LT(worst, 1e-4);
  // The GRU states carry the encoders' and the recurrent layers' work.
  double worst_state = 0.0;
  double largest_state = 0.0;
  for (int g = 0; g < 2; ++g) {
    const libaec_nn_tensor& state = engine->tensors[2 + g];
    ASSERT_EQ(state.count, 128);
    for (int j = 0; j < 128; ++j) {
      const double expected = reference[frames * 513 + 128 * g + j];
      worst_state = std::max(worst_state, std::fabs(state.data[j] - expected));
      largest_state = std::max(largest_state, std::fabs(expected));
    }
  }
  RecordProperty("worst_state_difference", std::to_string(worst_state));
  EXPECT_GT(largest_state, 0.01);
  EXPECT_LT(worst_state, 1e-4);
}

}  // namespace
