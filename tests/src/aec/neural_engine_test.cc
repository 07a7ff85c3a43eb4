// The inference engine: its layer table, single layers, and whole runs on a synthetic model.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// Releases the engine through libaec_nn_destroy when its owner goes out of scope, which covers
// tests that stop at a failed ASSERT. The tests create into a raw pointer and hand it over at
// once.
struct EngineDeleter {
  void operator()(libaec_nn_engine* engine) const { libaec_nn_destroy(engine); }
};
using EnginePtr = std::unique_ptr<libaec_nn_engine, EngineDeleter>;

// A model block with seeded random weights: binary16 values in about +-0.1 (small enough that
// every layer stays in range), int8 weights, scales of 1/127, zero offsets, unit normalisation.
std::vector<uint8_t> randomBlock(uint32_t seed) {
  // The block starts as zeros, so bytes that no loop below writes have a known value.
  std::vector<uint8_t> block(LIBAEC_NN_MODEL_SIZE, 0);
  const char header[] = "v3_2 synthetic_release_3.2.6 v3_2_f16_i8_01 1746928 ";
  // The length leaves out the string's terminating zero, so only the text itself is copied.
  memcpy(block.data(), header, sizeof(header) - 1);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // Copying the bytes avoids forming a float pointer into a byte buffer, where the offset need not
  // be aligned for float.
  auto putFloat = [&](size_t at, float v) { memcpy(&block[at], &v, sizeof(v)); };
  for (int i = 0; i < 3 * LIBAEC_NN_BINS; ++i) {
    // The input scale is 0.1, not 1. RunsWholeFramesIntoAMask depends on it when it looks for 0.1
    // * f0[7] in the engine's history.
    putFloat(LIBAEC_NN_SCALES_AT + 4 * i, 0.1f);
    putFloat(LIBAEC_NN_OFFSETS_AT + 4 * i, 0.0f);
    putFloat(LIBAEC_NN_INITIAL_AT + 4 * i, 0.0f);
  }
  const libaec_nn_weight* table = libaec_nn_weight_table();
  for (int w = 0; w < LIBAEC_NN_WEIGHTS; ++w) {
    // Widening the first dimension makes the whole product 64-bit, so a large weight cannot
    // overflow int on the way.
    const int64_t count =
        int64_t{table[w].dims[0]} * table[w].dims[1] * table[w].dims[2] * table[w].dims[3];
    const std::string name = table[w].name;
    for (int64_t j = 0; j < count; ++j) {
      // The dtype fixes the element size and with it the stride: four bytes for 0, two for 1, one
      // for the rest. A wrong stride would spill into the neighbouring weight.
      if (table[w].dtype == 0) {
        putFloat(table[w].offset + 4 * j, 1.0f / 127.0f);
      } else if (table[w].dtype == 1) {
        // binary16 of a value in +-0.1: exponent 11..14 with a random mantissa.
        const uint16_t half = static_cast<uint16_t>((uniform(random) < 0 ? 0x8000 : 0) |
                                                    (11 + (random() % 4)) << 10 | (random() & 0x3FF));
        // Stored low byte first. The exponent field minus the bias of 15 gives magnitudes from
        // 2^-4 = 0.0625 for field 11 to just under 1 for field 14.
        block[table[w].offset + 2 * j] = half & 0xFF;
        block[table[w].offset + 2 * j + 1] = half >> 8;
      } else if (name.find("_offset") != std::string::npos) {
        // Among the one-byte tables the name decides: those with "_offset" in it stay zero, so the
        // weights are used as stored. Int8LayersComputeTheirIntegerSums puts in nonzero offsets
        // itself.
        block[table[w].offset + j] = 0;
      } else {
        // The cast truncates toward zero, so weights run from -8 to 7: 0.99 * 8 = 7.92 becomes 7.
        // Going through int8_t first keeps the two's complement byte for negative values.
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
    // A slot may be -1, meaning that the layer has no weight there; anything lower is an error.
    // Input and output have no such exception.
    for (int s = 0; s < 7; ++s) ASSERT_GE(layers[i].slots[s], -1) << i;
    // These three kinds read a second tensor, which for the GRU is its hidden state, so for them
    // the index must be set.
    if (layers[i].kind == LIBAEC_NN_CONCAT || layers[i].kind == LIBAEC_NN_ADD ||
        layers[i].kind == LIBAEC_NN_GRU) {
      ASSERT_GE(layers[i].second, 0) << i;
    }
  }
  // Pins the positions that other tests use as plain numbers: layer 59 is a GRU with its state in
  // tensor 2, and layer 60 keeps its state in tensor 3. Inserting a layer before them must be
  // followed by changes in those tests.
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
  // Lengths below, at and just past multiples of 8, 16 and 32 make a vector loop run with and
  // without a remainder. 2112 is the input width of the first GRU.
  for (int n : {1, 7, 8, 16, 31, 33, 128, 2112}) {
    std::vector<int8_t> w(n);
    std::vector<int16_t> q(n);
    for (int j = 0; j < n; ++j) {
      // Covers the full int8 range, -128 included. The other operand spans -8192 to 8192
      // inclusive, the range of the quantised inputs.
      w[j] = static_cast<int8_t>(static_cast<int>(random() % 256) - 128);
      q[j] = static_cast<int16_t>(static_cast<int>(random() % 16385) - 8192);
    }
    int32_t supported = 0;
    const int32_t scalar = libaec_nn_dot_int8(0, w.data(), -3, q.data(), n, &supported);
    int64_t expected = 0;
    // The offset is subtracted from the weight, so an offset of -3 shows up here as + 3.
    for (int j = 0; j < n; ++j) expected += (static_cast<int64_t>(w[j]) + 3) * q[j];
    EXPECT_EQ(scalar, static_cast<int32_t>(expected)) << n;
    for (int path : {1, 2}) {
      const int32_t vector = libaec_nn_dot_int8(path, w.data(), -3, q.data(), n, &supported);
      // Paths 1 and 2 depend on the processor. The call itself reports whether the path could run,
      // and its result means nothing otherwise.
      if (supported) {
        EXPECT_EQ(vector, scalar) << "path " << path << " n " << n;
      }
    }
  }
}

// Makes every engine use one kernel path while in scope; `supported` is false when the processor
// lacks it.
class KernelPath {
 public:
  // The choice is global, not per engine, so an object of this class affects engines that already
  // exist. A nonzero answer from the selection leaves `supported` false, and the loops then skip
  // that path.
  explicit KernelPath(int path) : supported(libaec_nn_select_kernels(path) == 0) {}
  // Passing -1 gives up the forced path, so the choice does not leak into the next loop turn or
  // the next test.
  ~KernelPath() { libaec_nn_select_kernels(-1); }
  const bool supported;
};

// The order of the fields is the order of the numbers in kConvCases. They are all int, so a value
// in the wrong column still compiles and silently describes another shape. Pads run left, right,
// top, bottom; strides and dilations give width before height.
struct ConvCase {
  int kind;
  int h, w, c_in, c_out;
  int kh, kw;
  int pad_l, pad_r, pad_t, pad_b;
  int stride_w, stride_h, dil_w, dil_h;
};

// The network's shapes (pointwise, the decoder's 3x1, the single-channel output conv, dilated
// depthwise and the strided transposed depthwise) and general ones: channel counts between the
// vector widths, kernels wider than one column, uneven pads, strides and dilations.
const ConvCase kConvCases[] = {
    {LIBAEC_NN_CONV, 33, 1, 64, 64, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
    {LIBAEC_NN_CONV, 513, 1, 12, 16, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
    {LIBAEC_NN_CONV, 65, 1, 32, 32, 3, 1, 0, 0, 1, 1, 1, 1, 1, 1},
    {LIBAEC_NN_CONV, 129, 1, 16, 1, 3, 1, 0, 0, 1, 1, 1, 1, 1, 1},
    {LIBAEC_NN_CONV, 19, 6, 7, 20, 3, 2, 1, 0, 2, 1, 2, 1, 1, 2},
    {LIBAEC_NN_CONV, 11, 9, 5, 12, 2, 3, 0, 2, 1, 0, 2, 2, 2, 1},
    {LIBAEC_NN_CONV, 9, 3, 3, 43, 1, 2, 1, 1, 0, 0, 1, 1, 1, 1},
    {LIBAEC_NN_DEPTHWISE, 40, 1, 12, 12, 5, 1, 0, 0, 4, 4, 1, 1, 1, 2},
    {LIBAEC_NN_DEPTHWISE, 33, 1, 64, 64, 3, 1, 0, 0, 1, 1, 1, 1, 1, 1},
    {LIBAEC_NN_DEPTHWISE, 13, 5, 20, 20, 3, 3, 1, 1, 1, 0, 2, 2, 1, 1},
    {LIBAEC_NN_DEPTHWISE, 10, 4, 3, 3, 1, 2, 0, 1, 0, 0, 1, 3, 1, 1},
    {LIBAEC_NN_TRANSPOSED_DEPTHWISE, 17, 1, 32, 32, 5, 1, 0, 0, 4, 4, 1, 2, 1, 2},
    {LIBAEC_NN_TRANSPOSED_DEPTHWISE, 7, 4, 12, 12, 3, 2, 1, 0, 1, 1, 3, 2, 1, 1},
};

// Works out each shape twice: with plain loops in double precision, then with libaec_nn_convolve
// on each supported path. Results must lie within float rounding of the reference and be
// bit-identical between paths.
TEST(NeuralEngineKernels, ConvolutionsMatchTheDirectFormulaOnEveryPath) {
  aec_test::Noise noise(31);
  for (const ConvCase& k : kConvCases) {
    SCOPED_TRACE("kind " + std::to_string(k.kind) + " " + std::to_string(k.h) + "x" +
                 std::to_string(k.w) + "x" + std::to_string(k.c_in) + " -> " +
                 std::to_string(k.c_out) + ", kernel " + std::to_string(k.kh) + "x" +
                 std::to_string(k.kw));
    // Both depthwise kinds tie output channel oc to input channel oc, so their weights have a
    // single input plane and `c_w` is 1.
    const bool depthwise = k.kind != LIBAEC_NN_CONV;
    const int c_w = depthwise ? 1 : k.c_in;
    std::vector<float> weights(static_cast<size_t>(k.c_out) * c_w * k.kh * k.kw);
    std::vector<float> bias(k.c_out);
    for (float& v : weights) v = static_cast<float>(noise.uniform());
    for (float& v : bias) v = static_cast<float>(noise.uniform());
    std::vector<float> laid(weights.size());
    // Rearranges the taps into the order that libaec_nn_convolve reads. The reference below keeps
    // using `weights` in its plain order of output channel, input channel, row, column, so an
    // error in the rearranging shows up as a mismatch.
    libaec_nn_lay_taps(weights.data(), k.c_out, c_w, k.kh, k.kw, laid.data());
    libaec_nn_tensor in{};
    ASSERT_EQ(libaec_nn_tensor_resize(&in, 1, k.h, k.w, k.c_in), 0);
    for (int i = 0; i < in.count; ++i) in.data[i] = static_cast<float>(noise.uniform());
    libaec_nn_layer layer{};
    layer.kind = k.kind;
    // The layer wants kernel width before height, the reverse of ConvCase, so the fields are
    // listed by name here rather than copied as a block.
    const int32_t params[10] = {k.kw, k.kh, k.pad_l, k.pad_r, k.pad_t, k.pad_b,
                                k.stride_w, k.stride_h, k.dil_w, k.dil_h};
    memcpy(layer.params, params, sizeof(params));

    // The direct formula in double, with the sum of magnitudes that bounds float32 rounding.
    int h_out, w_out;
    if (k.kind == LIBAEC_NN_TRANSPOSED_DEPTHWISE) {
      // The transposed size turns the usual formula around. For the case with 17 rows, stride 2,
      // dilation 2, kernel 5 and pads of 4 and 4 it gives 2 * 16 + 2 * 4 - 8 + 1 = 33 rows.
      h_out = k.stride_h * (k.h - 1) + k.dil_h * (k.kh - 1) - k.pad_t - k.pad_b + 1;
      w_out = k.stride_w * (k.w - 1) + k.dil_w * (k.kw - 1) - k.pad_l - k.pad_r + 1;
    } else {
      // The integer division drops a last incomplete step. Six columns with a left pad of 1,
      // kernel 2 and stride 2 give (6 + 1 - 1 - 1) / 2 + 1 = 3 columns.
      h_out = (k.h + k.pad_t + k.pad_b - k.dil_h * (k.kh - 1) - 1) / k.stride_h + 1;
      w_out = (k.w + k.pad_l + k.pad_r - k.dil_w * (k.kw - 1) - 1) / k.stride_w + 1;
    }
    const size_t cells = static_cast<size_t>(h_out) * w_out;
    std::vector<double> expected(cells * k.c_out);
    std::vector<double> magnitude(cells * k.c_out);
    // Input row (or column) of a tap, -1 outside.
    auto source = [&](int o, int t, int pad, int stride, int dil, int size) {
      if (k.kind != LIBAEC_NN_TRANSPOSED_DEPTHWISE) {
        const int i = o * stride - pad + t * dil;
        return i >= 0 && i < size ? i : -1;
      }
      // Input i lands on output i * stride + t * dil - pad, solved here for i. In the 17-row case
      // output row 0 takes tap 0 from d = 4, input row 2, and tap 3 has d = -2, so no source. Odd
      // output rows have odd d throughout and keep only the bias.
      const int d = o + pad - t * dil;
      // The sign has to be tested first: in C++ -2 % 2 is 0, so a negative distance would
      // otherwise pass the stride test.
      return d >= 0 && d % stride == 0 && d / stride < size ? d / stride : -1;
    };
    for (int oy = 0; oy < h_out; ++oy) {
      for (int ox = 0; ox < w_out; ++ox) {
        for (int oc = 0; oc < k.c_out; ++oc) {
          double sum = bias[oc];
          double mag = std::fabs(bias[oc]);
          for (int ki = 0; ki < k.kh; ++ki) {
            const int iy = source(oy, ki, k.pad_t, k.stride_h, k.dil_h, k.h);
            // Checking `iy` in the loop condition skips the whole kernel row when it falls into
            // the padding, which counts as zeros.
            for (int kj = 0; kj < k.kw && iy >= 0; ++kj) {
              const int ix = source(ox, kj, k.pad_l, k.stride_w, k.dil_w, k.w);
              if (ix < 0) continue;
              // A depthwise output sums one channel, its own, so `ic - first` stays 0 and picks
              // the single weight plane. A full convolution walks through all input channels.
              const int first = depthwise ? oc : 0;
              const int last = depthwise ? oc + 1 : k.c_in;
              for (int ic = first; ic < last; ++ic) {
                const double x = in.data[(static_cast<size_t>(iy) * k.w + ix) * k.c_in + ic];
                const double wv = weights[((static_cast<size_t>(oc) * c_w + (ic - first)) * k.kh + ki) * k.kw + kj];
                sum += x * wv;
                mag += std::fabs(x * wv);
              }
            }
          }
          // Channels vary fastest, then columns, then rows, the same order as in the output
          // tensor, so the comparison can run over one flat index.
          const size_t at = (static_cast<size_t>(oy) * w_out + ox) * k.c_out + oc;
          expected[at] = sum;
          magnitude[at] = mag;
        }
      }
    }
    // Recursive float32 summation of n terms errs by at most about n units of 2^-24 of the sum
    // of magnitudes; n counts every tap and channel plus the bias.
    const int terms = k.kh * k.kw * c_w + 1;
    const double unit = std::ldexp(1.0, -24);

    std::vector<float> first_path;
    for (int path : {0, 1, 2}) {
      // Declared inside the loop so that the default selection is back before the next path is
      // chosen.
      KernelPath use(path);
      if (!use.supported) continue;
      SCOPED_TRACE("path " + std::to_string(path));
      libaec_nn_tensor out{};
      ASSERT_EQ(libaec_nn_convolve(&layer, &in, laid.data(), k.c_out, bias.data(), &out), 0);
      ASSERT_EQ(out.dims[1], h_out);
      ASSERT_EQ(out.dims[2], w_out);
      ASSERT_EQ(out.dims[3], k.c_out);
      for (size_t i = 0; i < expected.size(); ++i) {
        // The bound scales with the sum of magnitudes, not with the result, because terms that
        // cancel leave a small sum with the rounding error of large ones. The tiny constant keeps
        // the tolerance above zero.
        ASSERT_NEAR(out.data[i], expected[i], (terms + 2) * unit * magnitude[i] + 1e-30) << i;
      }
      // Each output takes its taps in one order on every path: the same bits.
      std::vector<float> values(out.data, out.data + out.count);
      if (first_path.empty()) {
        first_path = values;
      } else {
        // Stricter than comparing floats, since 0.0 and -0.0 differ here. A vector kernel that
        // adds its taps in another order could pass the tolerance above and still fail.
        ASSERT_EQ(memcmp(values.data(), first_path.data(), sizeof(float) * values.size()), 0);
      }
      // The output buffer belongs to the caller. Each path starts from an empty tensor, so no path
      // can pass on values left by the one before.
      free(out.data);
    }
    free(in.data);
  }
}

// Gives each test its own engine with the same synthetic weights loaded. The tests write straight
// into tensors and weights, which is possible because the fixture is built anew for each of them.
class NeuralEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    block_ = randomBlock(1);
    libaec_nn_engine* raw = nullptr;
    ASSERT_EQ(libaec_nn_create(&raw), 0);
    // Ownership passes before loading, so the engine is destroyed even if the load fails.
    engine_.reset(raw);
    ASSERT_EQ(libaec_nn_load(engine_.get(), block_.data(), LIBAEC_NN_MODEL_SIZE), 0);
  }
  // Declared before `engine_` and therefore destroyed after it, so the block outlives the engine
  // loaded from it.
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
  // Only the biases have to be cleared, since the weights multiply zeros. The 768 values are two
  // sets of 384, one for the input and one for the recurrent part, each with 128 for the update
  // gate, the reset gate and the candidate.
  memset(e->weights[gru.slots[6]], 0, sizeof(float) * 768);
  ASSERT_EQ(libaec_nn_run_layer(e, &gru), 0);
  const libaec_nn_tensor& out = e->tensors[gru.output];
  ASSERT_EQ(out.count, 128);
  // Exactly zero is required, so an all-zero input, which has a peak of 0, must not turn into NaN
  // when it is quantised.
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
  // Slot 3 holds the dense layer's biases. With a zero input the integer sums vanish, so each
  // output must equal its bias exactly.
  const float* bias = e->weights[dense.slots[3]];
  for (int i = 0; i < 513; ++i) ASSERT_EQ(e->tensors[dense.output].data[i], bias[i]) << i;
  // A wrong input length fails the layer.
  ASSERT_EQ(libaec_nn_tensor_resize(in, 1, 1, 1, 512), 0);
  EXPECT_EQ(libaec_nn_run_layer(e, &dense), -1);
}

// Inputs of k / 8192 with a peak of exactly 1 quantise to k without rounding, so the integer sums
// of the int8 layers can be written down from the decoded weights in their stored order.
TEST_F(NeuralEngine, Int8LayersComputeTheirIntegerSums) {
  libaec_nn_engine* e = engine_.get();
  aec_test::Noise noise(12);
  auto steps = [&](int n) {
    std::vector<int> m(n);
    for (int& v : m) v = static_cast<int>(std::lround(8192.0 * noise.uniform()));
    // Forces the largest magnitude to be 8192, which becomes exactly 1.0 after the division by
    // 8192. Without it the layer would scale to another peak and the values would no longer
    // quantise back to m.
    m[n / 3] = 8192;
    return m;
  };
  auto setOffsets = [&](int slot, int n) {
    // Offsets cycle from -5 to 5 by row: row 0 gets -5, row 10 gets 5, row 11 gets -5 again. The
    // block loads them as zeros, which would hide a missing subtraction or a mixed-up row.
    for (int i = 0; i < n; ++i) e->weights[slot][i] = static_cast<float>(static_cast<int>(i % 11) - 5);
  };

  const libaec_nn_layer dense = libaec_nn_layer_table()[85];
  setOffsets(dense.slots[1], 513);
  const std::vector<int> m = steps(513);
  libaec_nn_tensor* in = &e->tensors[dense.input];
  ASSERT_EQ(libaec_nn_tensor_resize(in, 1, 1, 1, 513), 0);
  // Dividing by a power of two is exact in float, so no rounding enters before the layer runs.
  for (int j = 0; j < 513; ++j) in->data[j] = m[j] / 8192.0f;
  for (int path : {0, 1, 2}) {
    KernelPath use(path);
    if (!use.supported) continue;
    ASSERT_EQ(libaec_nn_run_layer(e, &dense), 0);
    const float* w = e->weights[dense.slots[2]];
    for (int i = 0; i < 513; ++i) {
      int64_t acc = 0;
      const int offset = static_cast<int>(e->weights[dense.slots[1]][i]);
      // The dense weights are stored input first: weight j * 513 + i joins input j to output i.
      // The GRU weights further down are stored the other way, by output row.
      for (int j = 0; j < 513; ++j) acc += (static_cast<int64_t>(w[j * 513 + i]) - offset) * m[j];
      // An integer sum becomes a float by the row's weight scale and the input step of 1/8192, and
      // the bias is added last, unscaled.
      const float expected = (1.0f / 8192.0f * e->weights[dense.slots[0]][i]) * static_cast<float>(acc) +
                             e->weights[dense.slots[3]][i];
      ASSERT_FLOAT_EQ(e->tensors[dense.output].data[i], expected) << "path " << path << " row " << i;
    }
  }

  const libaec_nn_layer gru = libaec_nn_layer_table()[59];
  setOffsets(gru.slots[1], 384);
  setOffsets(gru.slots[3], 384);
  const std::vector<int> x = steps(2112);
  const std::vector<int> h = steps(128);
  in = &e->tensors[gru.input];
  ASSERT_EQ(libaec_nn_tensor_resize(in, 1, 1, 1, 2112), 0);
  for (int j = 0; j < 2112; ++j) in->data[j] = x[j] / 8192.0f;
  const float* wi = e->weights[gru.slots[4]];
  const float* wr = e->weights[gru.slots[5]];
  const float* bias = e->weights[gru.slots[6]];
  std::vector<double> expected(128);
  {
    std::vector<double> gi(384), gh(384);
    // 384 rows are three groups of 128: update gate, reset gate, candidate. Input and recurrent
    // parts are summed apart because each has its own scales, offsets and half of the biases, the
    // recurrent half starting at 384.
    for (int r = 0; r < 384; ++r) {
      int64_t a = 0;
      int64_t b = 0;
      const int in_offset = static_cast<int>(e->weights[gru.slots[1]][r]);
      const int rec_offset = static_cast<int>(e->weights[gru.slots[3]][r]);
      for (int k = 0; k < 2112; ++k) a += (static_cast<int64_t>(wi[r * 2112 + k]) - in_offset) * x[k];
      for (int k = 0; k < 128; ++k) b += (static_cast<int64_t>(wr[r * 128 + k]) - rec_offset) * h[k];
      gi[r] = double{e->weights[gru.slots[0]][r]} / 8192.0 * a + bias[r];
      gh[r] = double{e->weights[gru.slots[2]][r]} / 8192.0 * b + bias[384 + r];
    }
    auto sigma = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int j = 0; j < 128; ++j) {
      const double z = sigma(gi[j] + gh[j]);
      const double r = sigma(gi[128 + j] + gh[128 + j]);
      // The reset gate multiplies the finished recurrent product, bias included, rather than the
      // state before the matrix. The two forms give different numbers.
      const double n = std::tanh(gi[256 + j] + r * gh[256 + j]);
      // The update gate weighs the old state: z near 1 keeps h, z near 0 takes the new candidate.
      expected[j] = (1.0 - z) * n + z * (h[j] / 8192.0);
    }
  }
  for (int path : {0, 1, 2}) {
    KernelPath use(path);
    if (!use.supported) continue;
    libaec_nn_tensor* state = &e->tensors[gru.second];
    // The state is written afresh for each path, so each starts from the same h and not from what
    // the previous run left in the tensor.
    ASSERT_EQ(libaec_nn_tensor_resize(state, 1, 1, 1, 128), 0);
    for (int j = 0; j < 128; ++j) state->data[j] = h[j] / 8192.0f;
    ASSERT_EQ(libaec_nn_run_layer(e, &gru), 0);
    for (int j = 0; j < 128; ++j) {
      // A tolerance is needed here, unlike in the integer sums: the reference takes exp and tanh
      // in double precision, the layer works in float.
      ASSERT_NEAR(e->tensors[gru.output].data[j], expected[j], 1e-5) << "path " << path << " unit " << j;
    }
  }
}

TEST_F(NeuralEngine, ReshapeFillsInTheMissingDimension) {
  libaec_nn_engine* e = engine_.get();
  const libaec_nn_layer reshape = libaec_nn_layer_table()[63];
  libaec_nn_tensor* in = &e->tensors[reshape.input];
  ASSERT_EQ(libaec_nn_tensor_resize(in, 1, 1, 1, 1056), 0);
  // Each value is its own index, so finding 1055 at place 1055 shows that reshaping keeps the
  // order. The sizes agree because 33 * 32 = 1056.
  for (int i = 0; i < 1056; ++i) in->data[i] = static_cast<float>(i);
  ASSERT_EQ(libaec_nn_run_layer(e, &reshape), 0);
  const libaec_nn_tensor& out = e->tensors[reshape.output];
  EXPECT_EQ(out.dims[1], 33);
  EXPECT_EQ(out.dims[3], 32);
  EXPECT_EQ(out.data[1055], 1055.0f);
}

TEST_F(NeuralEngine, RunsWholeFramesIntoAMask) {
  // The mask starts at -1, outside the accepted range, so a bin that the engine fails to write is
  // caught by the check against 0.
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
  // A missing engine must be answered with a status, even though the buffers are valid.
  EXPECT_EQ(libaec_nn_process(nullptr, f0.data(), f1.data(), f2.data(), mask.data()),
            LIBAEC_ERR_NULL_ARGUMENT);
}

TEST(NeuralEngineKernels, WholeRunsGiveTheSameBitsOnEveryPath) {
  const std::vector<uint8_t> block = randomBlock(5);
  aec_test::Noise noise(6);
  const int frames = 5;
  // Laid out by frame, then by stream, then by bin, so the three streams of a frame start at
  // `base`, `base + 513` and `base + 1026`.
  std::vector<float> features(frames * 3 * 513);
  for (float& v : features) v = static_cast<float>(3.0 * noise.gaussian());
  std::vector<float> first_masks;
  std::vector<float> first_states;
  for (int path : {0, 1, 2}) {
    KernelPath use(path);
    if (!use.supported) continue;
    // A new engine per path gives each one the same starting history and GRU states. With a shared
    // engine the second path would start from what the first had left.
    libaec_nn_engine* raw = nullptr;
    ASSERT_EQ(libaec_nn_create(&raw), 0);
    EnginePtr engine(raw);
    ASSERT_EQ(libaec_nn_load(engine.get(), block.data(), LIBAEC_NN_MODEL_SIZE), 0);
    std::vector<float> masks(frames * 513);
    for (int f = 0; f < frames; ++f) {
      const float* base = &features[f * 3 * 513];
      ASSERT_EQ(libaec_nn_process(engine.get(), base, base + 513, base + 1026, &masks[f * 513]), 0);
    }
    // Tensors 2 and 3 are the hidden states of the two GRU layers. Comparing them as well catches
    // a difference that has not yet reached the mask.
    std::vector<float> states(engine->tensors[2].data, engine->tensors[2].data + 128);
    states.insert(states.end(), engine->tensors[3].data, engine->tensors[3].data + 128);
    if (first_masks.empty()) {
      // The frames must exercise the network: masks that differ by bin and hidden states away
      // from zero.
      const auto [low, high] = std::minmax_element(masks.begin(), masks.end());
      ASSERT_GT(*high - *low, 0.01f);
      ASSERT_GT(*std::max_element(states.begin(), states.end()), 0.01f);
      first_masks = masks;
      first_states = states;
      // The first path that the processor supports becomes the reference, so there is nothing to
      // compare it with.
      continue;
    }
    SCOPED_TRACE("path " + std::to_string(path));
    EXPECT_EQ(memcmp(masks.data(), first_masks.data(), sizeof(float) * masks.size()), 0);
    EXPECT_EQ(memcmp(states.data(), first_states.data(), sizeof(float) * states.size()), 0);
  }
}

TEST(NeuralEngineStage, CoreRunsTheEngineThroughTheStage) {
  std::vector<uint8_t> block = randomBlock(3);
  // Installs the block globally, so it must come before the core is created and stay alive while
  // the core uses it. The matching call with nullptr at the end keeps later tests from finding
  // this model.
  libaec_nn_install_for_tests(block.data(), static_cast<int64_t>(block.size()), nullptr);
  int32_t result = -1;
  aec_test::FullCorePtr core =
      aec_test::createCore([](libaec_config& c) { c.ai_nlp_mode = 1; }, &result);
  // The same mode without a model answers LIBAEC_AI_NLP_UNAVAILABLE, so a 0 shows that the
  // installed block was accepted.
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
  // Output alone would not prove much, since the core also works without the engine. The run
  // counter shows that the stage called it repeatedly during the 20 frames.
  EXPECT_GT(core->ai_scratch->runs, 10u);
  libaec_nn_install_for_tests(nullptr, 0, nullptr);
}

}  // namespace

namespace {

// Writes a block with tests/src/aec/make_model.py; empty when python3 with numpy is missing.
std::vector<uint8_t> scriptBlock(const std::vector<std::string>& args, std::string* skip) {
  // Has two kinds of empty answer. With `skip` filled in, the tools are missing or the script
  // failed, and callers skip; with `skip` left empty, the file could not be read in full, and the
  // caller's size check fails the test.
  const std::string python = aec_test::pythonWithNumpy();
  if (python.empty()) {
    *skip = "python3 with numpy is not installed";
    return {};
  }
  // Named for this process: other runs of the suite on the machine write theirs meanwhile.
  const std::string path = testing::TempDir() + "/aec_model_" + args[0] + "_" + args[1] + "_" +
                           std::to_string(getpid()) + ".bin";
  const std::string script = std::string(TOVRELA_SOURCE_DIR) + "/tests/src/aec/make_model.py";
  const std::string command = python + " " + script + " " + path + " " + args[0] + " " + args[1];
  if (std::system(command.c_str()) != 0) {
    *skip = "make_model.py failed";
    return {};
  }
  FILE* file = fopen(path.c_str(), "rb");
  std::vector<uint8_t> block(LIBAEC_NN_MODEL_SIZE);
  // A file that cannot be opened counts as zero bytes read, so it ends in the same empty block as
  // one that is too short.
  const size_t read = file != nullptr ? fread(block.data(), 1, block.size(), file) : 0;
  if (file != nullptr) fclose(file);
  // Removed before the size is judged, so a bad file does not stay behind either.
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
        // The error signal is half the microphone signal and the far end is independent noise.
        // With a constant mask the expected gains do not depend on these inputs.
        e[i] = 0.5f * d[i];
        x[i] = static_cast<float>(2000.0 * noise.gaussian());
      }
      ASSERT_EQ(libaec_ai_process_block(core.get(), e, d, x, out, 64), 0);
      int peak = 0;
      // Widening to int before taking the magnitude lets -32768 become 32768, which int16_t cannot
      // hold.
      for (int16_t v : out) peak = std::max(peak, std::abs(static_cast<int>(v)));
      peaks.push_back(peak);
    }
    // The signal arrives after 960 samples (15 blocks). Before it: silence while the saved
    // spectrum is zero, then only rounding and the leakage of uneven gains.
    for (int b = 0; b < 8; ++b) EXPECT_EQ(peaks[b], 0) << b;
    // 960 samples are 15 blocks of 64, so block 15 is the first to carry the signal. Blocks 8 to
    // 14 may hold up to a twentieth of its peak.
    EXPECT_GT(peaks[15], 1000);
    for (int b = 8; b < 15; ++b) EXPECT_LT(peaks[b], peaks[15] / 20) << b;
    const float* gains = core->ai_scratch->gains;
    EXPECT_NEAR(gains[10], 0.95f, 2e-3);
    // Mode 1 brings bin 300 down to 0.8 while bin 10 keeps the mask's 0.95. Mode 0 leaves both at
    // 0.95, so the limit depends on the bin as well as on the mode.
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

  const std::string files = testing::TempDir() + "/aec_reference_" + std::to_string(getpid());
  const std::string block_path = files + "_block.bin";
  const std::string features_path = files + "_features.bin";
  const std::string masks_path = files + "_masks.bin";
  // The ASSERT macros return from the function they stand in, so the lambda must return nothing,
  // and a failed write ends only the lambda, not the test.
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
  // The reference file holds the masks of the four frames and then the two GRU states: 4 * 513 + 2
  // * 128 = 2308 floats. A shorter file fails the read below.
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
    // The states are those left after the last frame. State g is compared with the 128 reference
    // values that start at 2052 + 128 * g.
    const libaec_nn_tensor& state = engine->tensors[2 + g];
    ASSERT_EQ(state.count, 128);
    for (int j = 0; j < 128; ++j) {
      const double expected = reference[frames * 513 + 128 * g + j];
      worst_state = std::max(worst_state, std::fabs(state.data[j] - expected));
      largest_state = std::max(largest_state, std::fabs(expected));
    }
  }
  RecordProperty("worst_state_difference", std::to_string(worst_state));
  // Guards against an empty success: if the states were close to zero, their differences would be
  // small whatever the layers had computed.
  EXPECT_GT(largest_state, 0.01);
  EXPECT_LT(worst_state, 1e-4);
}

}  // namespace
