/*
 * Runs a fixed neural network on three feature vectors per call and writes one mask value per bin.
 * A layer table, built from tensor and weight names when the program loads, drives everything:
 * libaec_nn_run scales the features into a short history, fills the two input tensors and executes
 * the table in order, with layers passing data through the engine's tensors.
 * libaec_nn_prepare_weights has to run first, because the convolution, int8 dense and GRU kernels
 * read re-laid copies of the weights. The engine also carries state from call to call, namely the
 * feature history and the two GRU state tensors. Kernels come in plain, SSE2 and AVX2 forms, and
 * the path is looked up while the layers run.
 */
#include "aec/neural_engine.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "aec/cpu_features.h"
#include "aec/diagnostic_print.h"
#include "aec/tovrela_aec.h"

namespace {

// These limits size stack buffers in the int8 dense and GRU kernels, which refuse larger layers.
// 2112 is 33 x 64, the flattened input of the first GRU.
constexpr int32_t kMaxInputs = 2112;
constexpr int32_t kMaxHidden = 128;
// Three gate rows per hidden unit: 3 * 128.
constexpr int32_t kMaxRows = 384;
constexpr int32_t kMaxDenseOut = 1056;

// A name's position is its index in the engine's tensor array. libaec_nn_run depends on the order:
// it fills positions 0 and 1 as inputs and takes the mask from the last one. The entries "301" and
// "325" are the GRU states, which no layer lists as its output.
const char* const kTensorNames[LIBAEC_NN_TENSORS] = {
    "184", "185", "301", "325", "184_cus_transpose", "186", "400", "189", "190", "191", "403",
    "194", "195", "196", "406", "199", "200", "201", "409", "204", "205", "185_cus_transpose",
    "206", "412", "209", "210", "211", "415", "214", "215", "216", "418", "219", "220", "221",
    "421", "224", "225", "226", "424", "229", "229_cus_reshape", "232", "232_cus_reshape", "234",
    "427", "237", "238", "430", "241", "242", "433", "245", "245_cus_reshape", "248",
    "248_cus_reshape", "250", "436", "253", "254", "439", "257", "276", "300", "324", "330",
    "332", "339", "341", "342", "343", "442", "346", "347", "348", "349", "445", "352", "353",
    "354", "355", "448", "358", "359", "360", "361", "451", "364", "377", "379", "381", "383",
    "mask"};

// A linear search is enough because it runs while the layer table is built, not per frame. An
// unknown name gives -1, which libaec_nn_run_layer later refuses as an input or output.
int32_t tensorIndex(const char* name) {
  for (int32_t i = 0; i < LIBAEC_NN_TENSORS; ++i) {
    if (strcmp(kTensorNames[i], name) == 0) return i;
  }
  return -1;
}

// Looks a weight up by its name in the weight table. A name that is not there gives -1, and the
// kernel using that slot then fails instead of reading some other weight.
int32_t weightIndex(const std::string& name) {
  const libaec_nn_weight* table = libaec_nn_weight_table();
  for (int32_t i = 0; i < LIBAEC_NN_WEIGHTS; ++i) {
    if (name == table[i].name) return i;
  }
  return -1;
}

// Layer parameters are 32-bit integers, so a float travels through them as its bit pattern; the
// leaky layer copies the bits back.
int32_t floatBits(float v) {
  int32_t bits;
  memcpy(&bits, &v, sizeof(bits));
  return bits;
}

// The network, layer by layer, built from names so that indices follow the two tables.
struct LayerTable {
  // The constructor appends 89 layers in execution order, and libaec_nn_run walks LIBAEC_NN_LAYERS
  // entries from index 0, so the two counts have to agree when a layer is added or removed.
  libaec_nn_layer layers[LIBAEC_NN_LAYERS];
  int32_t count = 0;

  // Appends a layer with cleared parameters. The index fields start at -1 and not 0, since 0 is a
  // valid tensor and weight index and would silently select the first entry.
  libaec_nn_layer& add(int32_t kind, const char* input, const char* output) {
    libaec_nn_layer& l = layers[count++];
    memset(&l, 0, sizeof(l));
    l.kind = kind;
    l.input = tensorIndex(input);
    l.output = tensorIndex(output);
    l.second = -1;
    l.reserved0 = -1;
    l.reserved1 = -1;
    for (int32_t& s : l.slots) s = -1;
    return l;
  }
  // Slots are positional and the kernels read them by number: weight and bias for a convolution;
  // scale, offset, int8 matrix and bias for an int8 dense layer; seven entries for a GRU.
  void slots(libaec_nn_layer& l, std::initializer_list<std::string> names) {
    int32_t i = 0;
    for (const std::string& n : names) l.slots[i++] = weightIndex(n);
  }
  // kw, kh, pads (left, right, top, bottom), strides (w, h), dilations (w, h).
  void conv(int32_t kind, const char* in, const char* out, int32_t kh, int32_t pad, int32_t stride_h,
            int32_t dilation_h, const std::string& weight, const std::string& bias) {
    libaec_nn_layer& l = add(kind, in, out);
    // Kernels are one column wide, so they slide along the height alone. Five taps with dilation 2
    // span 9 rows; with padding 4 on both sides and stride 1 the height is kept: (h + 8 - 8 - 1) /
    // 1 + 1 = h.
    const int32_t p[10] = {1, kh, 0, 0, pad, pad, 1, stride_h, 1, dilation_h};
    memcpy(l.params, p, sizeof(p));
    slots(l, {weight, bias});
  }
  void leaky(const char* in, const char* out, float slope) {
    libaec_nn_layer& l = add(LIBAEC_NN_LEAKY, in, out);
    l.params[0] = 6;
    // The run code reads the slope from position 16. A slope of 0 turns the layer into one that
    // zeroes negative values.
    l.params[16] = floatBits(slope);
  }
  void pool(const char* in, const char* out) {
    libaec_nn_layer& l = add(LIBAEC_NN_MAXPOOL, in, out);
    // A window of five rows with padding 2 and stride 2 roughly halves the height: 65 rows give
    // (65 + 4 - 5) / 2 + 1 = 33.
    const int32_t p[8] = {1, 5, 0, 0, 2, 2, 1, 2};
    memcpy(l.params, p, sizeof(p));
  }
  // One of the four sizes may be -1; it is worked out from the element count when the layer runs.
  void reshape(const char* in, const char* out, int32_t d0, int32_t d1, int32_t d2, int32_t d3) {
    libaec_nn_layer& l = add(LIBAEC_NN_RESHAPE, in, out);
    l.params[0] = d0;
    l.params[1] = d1;
    l.params[2] = d2;
    l.params[3] = d3;
  }
  void binary(int32_t kind, const char* in, const char* second, const char* out) {
    libaec_nn_layer& l = add(kind, in, out);
    l.second = tensorIndex(second);
  }
  // Leaves params[0] at 0, which is what sends runDense to its int8 branch; the float dense layers
  // set it to 1. The bias has a name of its own because it does not share the prefix of the other
  // three.
  void denseInt8(const char* in, const char* out, const std::string& p, const std::string& bias) {
    libaec_nn_layer& l = add(LIBAEC_NN_DENSE, in, out);
    slots(l, {p + "_scale", p + "_offset", p + "_i8", bias});
  }

  // The order of the calls is the order of execution, so a tensor has to be produced before a
  // layer that reads it. On the first frame a wrong order fails on a tensor without data; on later
  // frames it would read the values of the frame before.
  LayerTable() {
    const char* branches[2][18] = {
        {"184", "184_cus_transpose", "186", "400", "189", "190", "191", "403", "194", "195",
         "196", "406", "199", "200", "201", "409", "204", "205"},
        {"185", "185_cus_transpose", "206", "412", "209", "210", "211", "415", "214", "215",
         "216", "418", "219", "220", "221", "421", "224", "225"}};
    const char* encoders[2] = {"sencoders", "nencoders"};
    const char* pointwise[2][4] = {{"401", "404", "407", "410"}, {"413", "416", "419", "422"}};
    // Both inputs pass through the same chain of four stages with weights of their own. The last
    // output of a stage is the input of the next: stage 1 reads name 5 and writes names 6 to 9.
    for (int32_t b = 0; b < 2; ++b) {
      libaec_nn_layer& t = add(LIBAEC_NN_TRANSPOSE, branches[b][0], branches[b][1]);
      // Order 0, 2, 3, 1 turns (1, 12, bins, 1) into (1, bins, 1, 12): the bins become the height
      // the kernels slide along, and the 12 history rows become channels.
      t.params[0] = 0;
      t.params[1] = 2;
      t.params[2] = 3;
      t.params[3] = 1;
      for (int32_t s = 0; s < 4; ++s) {
        const char* in = branches[b][1 + 4 * s];
        const char** out = &branches[b][2 + 4 * s];
        const std::string stage = std::string(encoders[b]) + "." + std::to_string(s) + ".conv1.0.";
        conv(LIBAEC_NN_DEPTHWISE, in, out[0], 5, 4, 1, 2, stage + "weight", stage + "bias");
        // Numbered weights have their bias under the next number, so "401" goes with "402". The
        // same rule holds for the other numbered convolutions below.
        const std::string pw = pointwise[b][s];
        conv(LIBAEC_NN_CONV, out[0], out[1], 1, 0, 1, 1, pw, std::to_string(std::stoi(pw) + 1));
        leaky(out[1], out[2], 0.01f);
        pool(out[2], out[3]);
      }
    }
    // Joins the two branches along the channels. The result is used again twice further down, as
    // the term added inside and after the first block.
    binary(LIBAEC_NN_CONCAT, "205", "225", "226");
    conv(LIBAEC_NN_CONV, "226", "424", 1, 0, 1, 1, "425", "426");
    leaky("424", "229", 0.01f);
    const char* blocks[2][12] = {
        {"229", "229_cus_reshape", "232", "232_cus_reshape", "226", "234", "427", "237", "238",
         "430", "241", "242"},
        {"245", "245_cus_reshape", "248", "248_cus_reshape", "242", "250", "436", "253", "254",
         "439", "257", ""}};
    const char* dense[2] = {"454", "455"};
    const char* pw_a[2] = {"428", "437"};
    const char* pw_b[2] = {"431", "440"};
    // Two blocks of the same shape. The second starts with an extra convolution on the first one's
    // result, and ends in a slope of 0 without the closing addition.
    for (int32_t b = 0; b < 2; ++b) {
      const char** n = blocks[b];
      if (b == 1) {
        conv(LIBAEC_NN_CONV, "242", "433", 1, 0, 1, 1, "434", "435");
        leaky("433", "245", 0.01f);
      }
      // The dense layer mixes along the third dimension, so the 33 rows are moved there for it and
      // back to the height afterwards.
      reshape(n[0], n[1], 1, 1, 33, 64);
      libaec_nn_layer& d = add(LIBAEC_NN_DENSE, n[1], n[2]);
      d.params[0] = 1;
      d.slots[0] = weightIndex(dense[b]);
      reshape(n[2], n[3], 1, 33, 1, 64);
      binary(LIBAEC_NN_ADD, n[3], n[4], n[5]);
      conv(LIBAEC_NN_CONV, n[5], n[6], 1, 0, 1, 1, pw_a[b], std::to_string(std::stoi(pw_a[b]) + 1));
      leaky(n[6], n[7], 0.01f);
      const std::string amp = "stsbs." + std::to_string(b) + ".amp_conv1.0.";
      conv(LIBAEC_NN_DEPTHWISE, n[7], n[8], 3, 1, 1, 1, amp + "weight", amp + "bias");
      conv(LIBAEC_NN_CONV, n[8], n[9], 1, 0, 1, 1, pw_b[b], std::to_string(std::stoi(pw_b[b]) + 1));
      if (b == 0) {
        leaky(n[9], n[10], 0.01f);
        binary(LIBAEC_NN_ADD, "226", "241", "242");
      } else {
        leaky(n[9], n[10], 0.0f);
      }
    }
    reshape("257", "276", 1, 1, 1, 2112);
    const char* grus[2][4] = {{"276", "301", "300", "473"}, {"300", "325", "324", "493"}};
    const char* rec[2] = {"474", "494"};
    const char* gru_bias[2] = {"475", "495"};
    // The first GRU's output feeds the second. The tensor put in second holds the state that
    // survives from one call to the next, so no other layer may write to it.
    for (int32_t g = 0; g < 2; ++g) {
      libaec_nn_layer& l = add(LIBAEC_NN_GRU, grus[g][0], grus[g][2]);
      l.second = tensorIndex(grus[g][1]);
      l.params[0] = 128;
      l.params[1] = 1;
      l.params[3] = 1;
      const std::string in = grus[g][3];
      const std::string r = rec[g];
      slots(l, {in + "_scale", in + "_offset", r + "_scale", r + "_offset", in + "_i8", r + "_i8",
                gru_bias[g]});
    }
    denseInt8("324", "330", "496", "fc_rnn1.0.bias");
    leaky("330", "332", 0.01f);
    // Back to 33 rows, the height of "205", with the channel count derived from what the dense
    // layer delivered.
    reshape("332", "339", 1, 33, 1, -1);
    const char* skips[4] = {"205", "200", "195", "190"};
    const char* stage_in[4] = {"339", "346", "352", "358"};
    const char* names[4][5] = {{"341", "342", "343", "442", "346"},
                               {"347", "348", "349", "445", "352"},
                               {"353", "354", "355", "448", "358"},
                               {"359", "360", "361", "451", "364"}};
    const char* convs[4] = {"443", "446", "449", "452"};
    // The decoder climbs back up. Each stage projects one pooled encoder result of the first
    // branch with a one-tap convolution, adds it and upsamples. The skips run from the deepest,
    // "205", to the shallowest, "190", so that the heights match.
    for (int32_t s = 0; s < 4; ++s) {
      const std::string skip = "convskips." + std::to_string(s) + ".";
      conv(LIBAEC_NN_CONV, skips[s], names[s][0], 1, 0, 1, 1, skip + "weight", skip + "bias");
      binary(LIBAEC_NN_ADD, stage_in[s], names[s][0], names[s][1]);
      const std::string dec = "sdecoders." + std::to_string(s) + ".conv.0.";
      // Stride 2 with padding 4 and dilation 2 gives 2 * (h - 1) + 8 - 8 + 1 = 2h - 1 rows, so the
      // stages grow 33 rows to 65, 129, 257 and 513.
      conv(LIBAEC_NN_TRANSPOSED_DEPTHWISE, names[s][1], names[s][2], 5, 4, 2, 2, dec + "weight",
           dec + "bias");
      conv(LIBAEC_NN_CONV, names[s][2], names[s][3], 3, 1, 1, 1, convs[s],
           std::to_string(std::stoi(convs[s]) + 1));
      leaky(names[s][3], names[s][4], s < 3 ? 0.01f : 0.0f);
    }
    // Flattened because the int8 dense kernel compares the total element count with its matrix
    // width.
    reshape("364", "377", 1, 1, 1, -1);
    denseInt8("377", "379", "499", "outlayer1.0.bias");
    leaky("379", "381", 0.0f);
    denseInt8("381", "383", "500", "outlayer1.2.bias");
    libaec_nn_layer& sig = add(LIBAEC_NN_SIGMOID, "383", "mask");
    sig.params[0] = 5;
  }
};
// Built during static initialisation, which calls libaec_nn_weight_table; that function must work
// at that point. Afterwards the table is constant and engines can share it.
const LayerTable kLayers;

using Tensor = libaec_nn_tensor;

int32_t resize(Tensor* t, int32_t d0, int32_t d1, int32_t d2, int32_t d3) {
  return libaec_nn_tensor_resize(t, d0, d1, d2, d3);
}

// The first factor is widened, so the whole product is formed in 64 bits and cannot wrap before it
// is compared.
int64_t elementCount(const int32_t dims[4]) {
  return static_cast<int64_t>(dims[0]) * dims[1] * dims[2] * dims[3];
}

// Ties go away from zero whatever the rounding mode: 2.5 gives 3 and -2.5 gives -3.
int32_t roundHalfAway(float v) { return static_cast<int32_t>(v < 0.0f ? -floorf(-v + 0.5f) : floorf(v + 0.5f)); }

// Rows of the packed int8 matrices and the quantised vectors they meet are padded with zeros to a
// multiple of this, so the vector loops need no tails.
constexpr int32_t kRowAlign = 32;
// Rounds up to the next multiple: 33 becomes 64, while 2112 is already 66 * 32 and stays.
constexpr int32_t paddedLength(int32_t n) { return (n + kRowAlign - 1) / kRowAlign * kRowAlign; }
constexpr int32_t kMaxPaddedInputs = paddedLength(kMaxInputs);
constexpr int32_t kMaxPaddedHidden = paddedLength(kMaxHidden);

// q[j] = x[j] * 8192 / peak with peak at least 0.1, zeros up to `padded`; returns the step
// peak / 8192 and the sum of q through `sum`.
float quantise(const float* x, int32_t n, int32_t padded, int16_t* q, bool clamp, int32_t* sum) {
  // The floor of 0.1 avoids a division by zero on silence and keeps very quiet input from being
  // blown up to full range: with a peak of 0.01 the largest value becomes 819, not 8192.
  float peak = 0.1f;
  for (int32_t j = 0; j < n; ++j) peak = std::max(peak, fabsf(x[j]));
  uint32_t total = 0;
  for (int32_t j = 0; j < n; ++j) {
    int32_t v = roundHalfAway(x[j] * 8192.0f / peak);
    if (clamp) v = std::clamp(v, -8192, 8192);
    q[j] = static_cast<int16_t>(v);
    total += static_cast<uint32_t>(q[j]);
  }
  // Zeros here let the dot products run over the padded length without changing the result.
  for (int32_t j = n; j < padded; ++j) q[j] = 0;
  *sum = static_cast<int32_t>(total);
  return peak / 8192.0f;
}

// Kernel paths: 0 plain C++, 1 SSE2 integer dot products, 2 AVX2 with FMA throughout. Every path
// gives the same integer sums; the float kernels accumulate each output in one fixed order, so
// the paths agree bit for bit there too.
enum KernelPath : int32_t { kPlain = 0, kSse2 = 1, kAvx2 = 2 };

// SSE2 belongs to the x86-64 baseline and needs no check. The AVX2 path also asks for FMA because
// its convolution kernels are built with both. Unknown numbers, and paths 1 and 2 on other
// processors, are unsupported.
bool pathSupported(int32_t path) {
  switch (path) {
    case kPlain:
      return true;
#if defined(__x86_64__)
    case kSse2:
      return true;
    case kAvx2: {
      return libaec_cpu_has_avx2() && libaec_cpu_has_fma();
    }
#endif
    default:
      return false;
  }
}

// Minus one leaves the choice to the processor check. The atomic guards no other data, which is
// why relaxed access is enough.
std::atomic<int32_t> g_forced_path{-1};

int32_t kernelPath() {
  // The processor is examined once, on the first call; later calls reuse the answer.
  static const int32_t best = pathSupported(kAvx2) ? kAvx2 : pathSupported(kSse2) ? kSse2 : kPlain;
  const int32_t forced = g_forced_path.load(std::memory_order_relaxed);
  return forced >= 0 ? forced : best;
}

// Integer dot products of int8 weights and 16-bit inputs, modulo 2^32 like the 32-bit sums they
// stand for.
int32_t dotPlain(const int8_t* w, const int16_t* q, int32_t n) {
  uint32_t acc = 0;
  // One product is at most 128 * 32768 in size and fits an int. The sum is kept unsigned so that
  // wrapping is defined, unlike signed overflow.
  for (int32_t j = 0; j < n; ++j) acc += static_cast<uint32_t>(w[j] * q[j]);
  return static_cast<int32_t>(acc);
}

#if defined(__x86_64__)
// Takes sixteen weights per round. The multiply-add instruction multiplies 16-bit pairs and adds
// neighbours into four 32-bit sums; two products of at most 128 * 32768 cannot overflow there.
int32_t dotSse2(const int8_t* w, const int16_t* q, int32_t n) {
  __m128i sum = _mm_setzero_si128();
  int32_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j));
    // Each byte goes to the top of a 16-bit lane; the arithmetic shift brings it down signed.
    const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
    const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j))));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j + 8))));
  }
  // Folds the four sums into lane 0: first the two halves are added, then the two neighbours.
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  // The plain loop finishes the last n % 16 values. Packed rows leave none, but libaec_nn_dot_int8
  // accepts other lengths.
  return static_cast<int32_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(sum)) +
                              static_cast<uint32_t>(dotPlain(w + j, q + j, n - j)));
}

// The target attribute lets this function use AVX2 even when the rest of the build does not, so it
// may be called only after pathSupported has agreed. Two sums per round of 32 weights keep the
// additions from waiting for each other.
__attribute__((target("avx2"))) int32_t dotAvx2(const int8_t* w, const int16_t* q, int32_t n) {
  __m256i s0 = _mm256_setzero_si256();
  __m256i s1 = _mm256_setzero_si256();
  int32_t j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j)));
    const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j + 16)));
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(w0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j))));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(w1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 16))));
  }
  // At most one round of sixteen is left before the plain loop takes over.
  for (; j + 16 <= n; j += 16) {
    const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j)));
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(w0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j))));
  }
  const __m256i s = _mm256_add_epi32(s0, s1);
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
  return static_cast<int32_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(t)) +
                              static_cast<uint32_t>(dotPlain(w + j, q + j, n - j)));
}
#endif

using DotFunction = int32_t (*)(const int8_t*, const int16_t*, int32_t);

// Expects a path the processor supports and does not check it again; other values get the plain
// loop.
DotFunction dotFor(int32_t path) {
#if defined(__x86_64__)
  if (path == kAvx2) return dotAvx2;
  if (path == kSse2) return dotSse2;
#endif
  (void)path;
  return dotPlain;
}

// Sum over j of (w[j] - offset) * q[j], from the plain dot product and the sum of q.
int32_t offsetDot(DotFunction dot, const int8_t* w, int32_t offset, const int16_t* q, int32_t n,
                  int32_t sum_q) {
  // Taking the offset out of the loop leaves one multiplication: for w = {3, 5}, q = {2, 4} and
  // offset 1 it is 26 - 1 * 6 = 20, the same as 2 * 2 + 4 * 4. Zero padding adds nothing to either
  // part, and the unsigned arithmetic wraps like the dot product.
  return static_cast<int32_t>(static_cast<uint32_t>(dot(w, q, n)) -
                              static_cast<uint32_t>(offset) * static_cast<uint32_t>(sum_q));
}

struct Geometry {
  int32_t kw, kh, pad_l, pad_r, pad_t, pad_b, stride_w, stride_h, dil_w, dil_h;
};
// Unpacks the parameters in the order the layer table writes them. Strides and dilations left at 0
// become 1, as with the dilations of a pooling layer.
Geometry geometry(const libaec_nn_layer* l) {
  const int32_t* p = l->params;
  return {p[0], p[1], p[2], p[3], p[4], p[5], std::max(p[6], 1), std::max(p[7], 1),
          std::max(p[8], 1), std::max(p[9], 1)};
}

// One convolution layer's operands. `w` is the re-laid weight copy: tap (ki, kj), then input
// channel, then output channel innermost (a depthwise layer has one input channel per tap).
struct ConvPlan {
  const float* in;
  float* out;
  const float* w;
  const float* bias;
  Geometry g;
  // Cells lie row by row with their channels innermost: input value (y, x, c) is at c_in * (x + wd
  // * y) + c.
  int32_t h, wd, c_in, c_out, h_out, w_out;
  bool transposed;  // Taps land where (out + pad - tap) divides by the stride.
};

// Input row or column of a tap, false when it lies outside the input.
inline bool tapAt(bool transposed, int32_t o, int32_t k, int32_t pad, int32_t stride,
                  int32_t dilation, int32_t size, int32_t* at) {
  // With stride 1, padding 4 and dilation 2, output row 0 has its five taps at rows -4, -2, 0, 2
  // and 4; the first two lie outside and are dropped, as if the input were padded with zeros.
  if (!transposed) {
    *at = o * stride - pad + k * dilation;
    return *at >= 0 && *at < size;
  }
  // The forward rule solved for the input. With stride 2, padding 4 and dilation 2, output row 2
  // gets t = 6, 4, 2, 0 and -2, hence input rows 3, 2, 1 and 0. For row 3 every t is odd or
  // negative, so it keeps its bias alone.
  const int32_t t = o + pad - k * dilation;
  if (t < 0 || t % stride != 0) return false;
  *at = t / stride;
  return *at < size;
}

// Input offset of tap (ki, kj) for each of `count` output cells from flattened index n0 on;
// false when one of them lies outside the input.
inline bool tapOffsets(const ConvPlan& p, int32_t n0, int32_t count, int32_t ki, int32_t kj,
                       int32_t* offsets) {
  const Geometry& g = p.g;
  for (int32_t c = 0; c < count; ++c) {
    const int32_t n = n0 + c;
    // One-column outputs, the usual case here, skip the division.
    const int32_t oy = p.w_out == 1 ? n : n / p.w_out;
    const int32_t ox = p.w_out == 1 ? 0 : n % p.w_out;
    int32_t iy;
    int32_t ix;
    if (!tapAt(p.transposed, oy, ki, g.pad_t, g.stride_h, g.dil_h, p.h, &iy) ||
        !tapAt(p.transposed, ox, kj, g.pad_l, g.stride_w, g.dil_w, p.wd, &ix)) {
      return false;
    }
    // Counted in floats from the start of the input, pointing at channel 0 of the cell.
    offsets[c] = p.c_in * (ix + p.wd * iy);
  }
  return true;
}

// Whether every tap of the `count` cells from n0 on lies inside the input.
inline bool allTapsInside(const ConvPlan& p, int32_t n0, int32_t count) {
  // The buffer limits count to 8, the largest group the vector kernels ask for.
  int32_t offsets[8];
  for (int32_t ki = 0; ki < p.g.kh; ++ki) {
    for (int32_t kj = 0; kj < p.g.kw; ++kj) {
      if (!tapOffsets(p, n0, count, ki, kj, offsets)) return false;
    }
  }
  return true;
}

// Every output starts at its bias and takes the taps in (ki, kj, input channel) order, fused
// when kFused; each kernel below keeps that order, so all of them give the same bits.
template <bool kFused>
inline float tapStep(float acc, float x, float w) {
  // The fused form rounds once and the other twice, so their last bits differ. Which one applies
  // is decided by the layer in libaec_nn_convolve, not by the processor.
  return kFused ? fmaf(x, w, acc) : acc + x * w;
}

// Output channels oc_begin.. of cell n, one register chain per channel.
template <bool kFused>
inline void convCellPlain(const ConvPlan& p, int32_t n, int32_t oc_begin) {
  float* o = p.out + static_cast<size_t>(p.c_out) * n;
  for (int32_t oc = oc_begin; oc < p.c_out; ++oc) {
    float acc = p.bias[oc];
    for (int32_t ki = 0; ki < p.g.kh; ++ki) {
      for (int32_t kj = 0; kj < p.g.kw; ++kj) {
        int32_t offset;
        if (!tapOffsets(p, n, 1, ki, kj, &offset)) continue;
        const float* cell = p.in + offset;
        // Output channels are innermost in the weights, so the taps of one channel lie c_out
        // floats apart.
        const float* taps = p.w + static_cast<size_t>(ki * p.g.kw + kj) * p.c_in * p.c_out + oc;
        for (int32_t ic = 0; ic < p.c_in; ++ic) {
          acc = tapStep<kFused>(acc, cell[ic], taps[static_cast<size_t>(ic) * p.c_out]);
        }
      }
    }
    o[oc] = acc;
  }
}

// One FMA and one plain build, chosen at load time. Not under ThreadSanitizer: it instruments the
// chooser, which runs while the library is being relocated, before its calls can reach the runtime.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define LIBAEC_NN_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define LIBAEC_NN_FMA_CLONES
#endif

// Picks between two loop orders. Below eight channels a sum stays in a local variable; otherwise
// the output itself holds the sums. A given channel meets its taps in the same order both ways, so
// the result does not depend on the choice.
template <bool kFused>
LIBAEC_NN_FMA_CLONES
void convPlain(const ConvPlan& p, int32_t oc_begin) {
  const int32_t cells = p.h_out * p.w_out;
  if (p.c_out - oc_begin < 8) {
    for (int32_t n = 0; n < cells; ++n) convCellPlain<kFused>(p, n, oc_begin);
    return;
  }
  // Many output channels: accumulate in the output so the weights are read in memory order.
  for (int32_t n = 0; n < cells; ++n) {
    float* o = p.out + static_cast<size_t>(p.c_out) * n;
    // The sums build up in the output buffer, so the bias has to be written first; it also clears
    // what an earlier frame left there.
    for (int32_t oc = oc_begin; oc < p.c_out; ++oc) o[oc] = p.bias[oc];
    for (int32_t ki = 0; ki < p.g.kh; ++ki) {
      for (int32_t kj = 0; kj < p.g.kw; ++kj) {
        int32_t offset;
        if (!tapOffsets(p, n, 1, ki, kj, &offset)) continue;
        const float* cell = p.in + offset;
        const float* taps = p.w + static_cast<size_t>(ki * p.g.kw + kj) * p.c_in * p.c_out;
        for (int32_t ic = 0; ic < p.c_in; ++ic) {
          const float x = cell[ic];
          const float* row = taps + static_cast<size_t>(ic) * p.c_out;
          for (int32_t oc = oc_begin; oc < p.c_out; ++oc) o[oc] = tapStep<kFused>(o[oc], x, row[oc]);
        }
      }
    }
  }
}

// Size of the pointer arrays in the AVX2 depthwise and pooling kernels. Their callers compare the
// kernel size with it and use the plain loops for anything larger.
constexpr int32_t kMaxTaps = 64;

// Depthwise: output channel c reads input channel c only.
template <bool kFused>
LIBAEC_NN_FMA_CLONES
void depthwisePlain(const ConvPlan& p) {
  const int32_t c = p.c_out;
  const int32_t cells = p.h_out * p.w_out;
  for (int32_t n = 0; n < cells; ++n) {
    float* o = p.out + static_cast<size_t>(c) * n;
    for (int32_t ch = 0; ch < c; ++ch) o[ch] = p.bias[ch];
    for (int32_t ki = 0; ki < p.g.kh; ++ki) {
      for (int32_t kj = 0; kj < p.g.kw; ++kj) {
        int32_t offset;
        if (!tapOffsets(p, n, 1, ki, kj, &offset)) continue;
        const float* cell = p.in + offset;
        // A depthwise layer has one weight per tap and channel, so a tap's weights form one run of
        // c floats.
        const float* taps = p.w + static_cast<size_t>(ki * p.g.kw + kj) * c;
        for (int32_t ch = 0; ch < c; ++ch) o[ch] = tapStep<kFused>(o[ch], cell[ch], taps[ch]);
      }
    }
  }
}

#if defined(__x86_64__)
// Code carrying this attribute must stay behind a kernelPath() == kAvx2 check, since it contains
// instructions that other processors cannot execute.
#define LIBAEC_NN_AVX2 __attribute__((target("avx2,fma")))

// The vector counterpart of tapStep. Both have to keep the same operations, or the paths stop
// agreeing.
template <bool kFused>
LIBAEC_NN_AVX2 inline __m256 tapStep8(__m256 acc, __m256 x, __m256 w) {
  return kFused ? _mm256_fmadd_ps(x, w, acc) : _mm256_add_ps(acc, _mm256_mul_ps(x, w));
}

// Output channels oc0 .. oc0 + 8 * NB - 1 of CELLS cells from n0 on, in registers across the
// taps. With more than one cell every tap must lie inside the input.
template <int NB, int CELLS, bool kFused>
LIBAEC_NN_AVX2 void convGroupAvx2(const ConvPlan& p, int32_t n0, int32_t oc0) {
  // One register per group of eight channels and cell; the sums stay there until all taps are
  // done, so memory is written once per cell.
  __m256 acc[CELLS][NB];
  #pragma GCC unroll 8
  for (int c = 0; c < CELLS; ++c) {
    #pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) acc[c][b] = _mm256_loadu_ps(p.bias + oc0 + 8 * b);
  }
  for (int32_t ki = 0; ki < p.g.kh; ++ki) {
    for (int32_t kj = 0; kj < p.g.kw; ++kj) {
      int32_t offsets[CELLS];
      // A single cell simply skips a tap outside the input. For several cells one outside tap
      // would drop the tap for all of them, which is why the caller checks with allTapsInside
      // first.
      if (!tapOffsets(p, n0, CELLS, ki, kj, offsets)) continue;
      const float* taps = p.w + static_cast<size_t>(ki * p.g.kw + kj) * p.c_in * p.c_out + oc0;
      for (int32_t ic = 0; ic < p.c_in; ++ic) {
        const float* row = taps + static_cast<size_t>(ic) * p.c_out;
        #pragma GCC unroll 8
        for (int c = 0; c < CELLS; ++c) {
          // One input value is spread over eight lanes and meets the weights of eight output
          // channels at once.
          const __m256 x = _mm256_broadcast_ss(p.in + offsets[c] + ic);
          #pragma GCC unroll 8
          for (int b = 0; b < NB; ++b) acc[c][b] = tapStep8<kFused>(acc[c][b], x, _mm256_loadu_ps(row + 8 * b));
        }
      }
    }
  }
  #pragma GCC unroll 8
  for (int c = 0; c < CELLS; ++c) {
    float* o = p.out + static_cast<size_t>(p.c_out) * (n0 + c) + oc0;
    #pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) _mm256_storeu_ps(o + 8 * b, acc[c][b]);
  }
}

// Eight accumulators at a time: one cell of 64 channels up to eight cells of 8, so that
// independent chains hide the latency of the multiply-adds.
template <int NB, bool kFused>
LIBAEC_NN_AVX2 void convBlockAvx2(const ConvPlan& p, int32_t oc0) {
  constexpr int kCells = 8 / NB;
  const int32_t cells = p.h_out * p.w_out;
  for (int32_t n = 0; n < cells;) {
    // Cells near the edges go one at a time. With three taps, padding 1, 65 rows and groups of
    // four, row 0 is done alone, rows 1 to 60 in fifteen groups and the last four singly.
    if (kCells > 1 && n + kCells <= cells && allTapsInside(p, n, kCells)) {
      convGroupAvx2<NB, kCells, kFused>(p, n, oc0);
      n += kCells;
    } else {
      convGroupAvx2<NB, 1, kFused>(p, n, oc0);
      ++n;
    }
  }
}

// Fewer than eight output channels left: eight cells side by side in the lanes, their inputs
// gathered.
template <bool kFused>
LIBAEC_NN_AVX2 void convLanesAvx2(const ConvPlan& p, int32_t oc_begin) {
  const int32_t cells = p.h_out * p.w_out;
  for (int32_t n = 0; n < cells;) {
    // Edge cells and the remainder use the plain version, which skips outside taps by itself.
    if (n + 8 > cells || !allTapsInside(p, n, 8)) {
      convCellPlain<kFused>(p, n, oc_begin);
      ++n;
      continue;
    }
    for (int32_t oc = oc_begin; oc < p.c_out; ++oc) {
      __m256 acc = _mm256_set1_ps(p.bias[oc]);
      for (int32_t ki = 0; ki < p.g.kh; ++ki) {
        for (int32_t kj = 0; kj < p.g.kw; ++kj) {
          int32_t offsets[8];
          // The result can be ignored because allTapsInside has just covered the same eight cells.
          tapOffsets(p, n, 8, ki, kj, offsets);
          const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets));
          const float* taps = p.w + static_cast<size_t>(ki * p.g.kw + kj) * p.c_in * p.c_out + oc;
          for (int32_t ic = 0; ic < p.c_in; ++ic) {
            // The offsets count floats, and the scale of 4 turns them into bytes. Lane c receives
            // channel ic of cell n + c.
            const __m256 x = _mm256_i32gather_ps(p.in + ic, index, 4);
            acc = tapStep8<kFused>(acc, x, _mm256_set1_ps(taps[static_cast<size_t>(ic) * p.c_out]));
          }
        }
      }
      float lanes[8];
      _mm256_storeu_ps(lanes, acc);
      // The eight lanes belong to eight different cells, so their results lie c_out floats apart
      // and are stored one by one.
      for (int32_t c = 0; c < 8; ++c) p.out[static_cast<size_t>(p.c_out) * (n + c) + oc] = lanes[c];
    }
    n += 8;
  }
}

// Splits the output channels into blocks from wide to narrow: 100 channels become 64, then 32,
// then 4 in convLanesAvx2. Blocks write separate channels, so their order does not affect the
// result.
template <bool kFused>
void convAvx2(const ConvPlan& p) {
  int32_t oc = 0;
  for (; p.c_out - oc >= 64; oc += 64) convBlockAvx2<8, kFused>(p, oc);
  if (p.c_out - oc >= 32) {
    convBlockAvx2<4, kFused>(p, oc);
    oc += 32;
  }
  if (p.c_out - oc >= 16) {
    convBlockAvx2<2, kFused>(p, oc);
    oc += 16;
  }
  if (p.c_out - oc >= 8) {
    convBlockAvx2<1, kFused>(p, oc);
    oc += 8;
  }
  if (oc < p.c_out) convLanesAvx2<kFused>(p, oc);
}

// The input cells that the taps of output cell `n` read, in tap order, and where `taps_at` is
// given the channel-innermost weights of each such tap; returns how many lie inside the input.
int32_t cellTaps(const ConvPlan& p, int32_t n, const float** cells_at, const float** taps_at) {
  // The arrays need room for kh * kw entries; the callers make sure of that through kMaxTaps.
  int32_t count = 0;
  for (int32_t ki = 0; ki < p.g.kh; ++ki) {
    for (int32_t kj = 0; kj < p.g.kw; ++kj) {
      int32_t offset;
      if (!tapOffsets(p, n, 1, ki, kj, &offset)) continue;
      cells_at[count] = p.in + offset;
      // The step leaves out c_in, which suits depthwise weights with their single input channel
      // per tap. Pooling passes null and never touches the weights.
      if (taps_at) taps_at[count] = p.w + static_cast<size_t>(ki * p.g.kw + kj) * p.c_out;
      ++count;
    }
  }
  return count;
}

// Depthwise and transposed depthwise: per cell, its taps found once, then eight channels at a
// time (the last group masked).
template <bool kFused>
LIBAEC_NN_AVX2 void depthwiseAvx2(const ConvPlan& p) {
  const int32_t c = p.c_out;
  const int32_t cells = p.h_out * p.w_out;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Selects the first c % 8 lanes: for 3 leftover channels lanes 0, 1 and 2 are set. The masked
  // loads and stores then stay within the cell and do not touch the next one.
  const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(c % 8), lane);
  const int32_t full = c / 8 * 8;
  for (int32_t n = 0; n < cells; ++n) {
    const float* cells_at[kMaxTaps];
    const float* taps_at[kMaxTaps];
    const int32_t count = cellTaps(p, n, cells_at, taps_at);
    float* o = p.out + static_cast<size_t>(c) * n;
    for (int32_t ch = 0; ch < full; ch += 8) {
      __m256 acc = _mm256_loadu_ps(p.bias + ch);
      for (int32_t t = 0; t < count; ++t) {
        acc = tapStep8<kFused>(acc, _mm256_loadu_ps(cells_at[t] + ch), _mm256_loadu_ps(taps_at[t] + ch));
      }
      _mm256_storeu_ps(o + ch, acc);
    }
    if (full < c) {
      __m256 acc = _mm256_maskload_ps(p.bias + full, tail);
      for (int32_t t = 0; t < count; ++t) {
        acc = tapStep8<kFused>(acc, _mm256_maskload_ps(cells_at[t] + full, tail),
                               _mm256_maskload_ps(taps_at[t] + full, tail));
      }
      _mm256_maskstore_ps(o + full, tail, acc);
    }
  }
}

// Max pooling over the taps inside the input, eight channels at a time.
LIBAEC_NN_AVX2 void maxPoolAvx2(const ConvPlan& p) {
  const int32_t c = p.c_out;
  const int32_t cells = p.h_out * p.w_out;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(c % 8), lane);
  const int32_t full = c / 8 * 8;
  for (int32_t n = 0; n < cells; ++n) {
    const float* cells_at[kMaxTaps];
    const int32_t count = cellTaps(p, n, cells_at, nullptr);
    float* o = p.out + static_cast<size_t>(c) * n;
    // maxps keeps its second operand on NaN and on ties, as std::max(best, x) does.
    for (int32_t ch = 0; ch < full; ch += 8) {
      // A starting value below every finite number, so the first tap inside the input replaces it.
      __m256 best = _mm256_set1_ps(-INFINITY);
      for (int32_t t = 0; t < count; ++t) best = _mm256_max_ps(_mm256_loadu_ps(cells_at[t] + ch), best);
      _mm256_storeu_ps(o + ch, best);
    }
    if (full < c) {
      __m256 best = _mm256_set1_ps(-INFINITY);
      for (int32_t t = 0; t < count; ++t) best = _mm256_max_ps(_mm256_maskload_ps(cells_at[t] + full, tail), best);
      _mm256_maskstore_ps(o + full, tail, best);
    }
  }
}

// x >= 0 ? x : x * slope; NaN compares false and takes the product, as in the plain loop.
LIBAEC_NN_AVX2 int32_t leakyAvx2(const float* in, float* out, int32_t n, float slope) {
  const __m256 k = _mm256_set1_ps(slope);
  const __m256 zero = _mm256_setzero_ps();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(in + i);
    // Both results are computed and the comparison picks one per lane. The return value tells the
    // caller where its plain loop has to continue.
    _mm256_storeu_ps(out + i, _mm256_blendv_ps(_mm256_mul_ps(x, k), x, _mm256_cmp_ps(x, zero, _CMP_GE_OQ)));
  }
  return i;
}

// Handles whole groups of eight and returns how many values are done; the caller adds the rest.
LIBAEC_NN_AVX2 int32_t addAvx2(const float* a, const float* b, float* out, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(b + i), _mm256_loadu_ps(a + i)));
  }
  return i;
}

// Float dense: columns i0 .. i0 + 8 * NB - 1 of every output row j, each a sum over t from 0.
template <int NB>
LIBAEC_NN_AVX2 void denseFloatAvx2(const float* in, const float* w, float* out, int32_t a,
                                   int32_t c, int32_t m, int32_t i0) {
  for (int32_t j = 0; j < m; ++j) {
    __m256 acc[NB];
    #pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) acc[b] = _mm256_setzero_ps();
    for (int32_t t = 0; t < a; ++t) {
      // The weight from input row t to output row j, applied to the whole row of columns at once.
      const __m256 wv = _mm256_set1_ps(w[t * m + j]);
      const float* row = in + static_cast<size_t>(t) * c + i0;
      #pragma GCC unroll 8
      for (int b = 0; b < NB; ++b) acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(_mm256_loadu_ps(row + 8 * b), wv));
    }
    #pragma GCC unroll 8
    for (int b = 0; b < NB; ++b) _mm256_storeu_ps(out + static_cast<size_t>(c) * j + i0 + 8 * b, acc[b]);
  }
}
#endif

// Covers the columns from i_begin on: what the AVX2 version left over, or everything when it
// starts at 0.
void denseFloatPlain(const float* in, const float* w, float* out, int32_t a, int32_t c, int32_t m,
                     int32_t i_begin) {
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t i = i_begin; i < c; ++i) {
      float acc = 0.0f;
      for (int32_t t = 0; t < a; ++t) acc += in[t * c + i] * w[t * m + j];
      out[i + c * j] = acc;
    }
  }
}

// Convolution, depthwise convolution and transposed depthwise convolution on the engine's laid
// weights.
int32_t runConv(libaec_nn_engine* e, const libaec_nn_layer* l) {
  const Tensor& in = e->tensors[l->input];
  const int32_t slot = l->slots[0];
  // Filled in by libaec_nn_prepare_weights; without that call the layer fails here.
  const float* laid = slot >= 0 ? e->laid[slot] : nullptr;
  const float* bias = l->slots[1] >= 0 ? e->weights[l->slots[1]] : nullptr;
  if (in.data == nullptr || laid == nullptr || bias == nullptr) return -1;
  const libaec_nn_weight& weight = libaec_nn_weight_table()[slot];
  const int32_t c_out = weight.dims[0];
  // Depthwise kinds read one input channel per output channel, so their weights are counted with
  // 1.
  const int32_t c_in = l->kind == LIBAEC_NN_CONV ? in.dims[3] : 1;
  // The weight table must hold exactly the number of values the kernels will index for this input,
  // so a tensor with an unexpected channel count is refused before any weight is read.
  if (static_cast<int64_t>(c_out) * c_in * l->params[0] * l->params[1] != elementCount(weight.dims)) {
    return -1;
  }
  return libaec_nn_convolve(l, &in, laid, c_out, bias, &e->tensors[l->output]);
}

// Reuses the convolution's plan and tap lookup with a maximum in place of the weighted sum. The
// weight and bias pointers stay unset, since pooling does not read them.
int32_t runMaxPool(libaec_nn_engine* e, const libaec_nn_layer* l) {
  const Tensor& in = e->tensors[l->input];
  Tensor* out = &e->tensors[l->output];
  if (in.data == nullptr) return -1;
  ConvPlan p;
  p.g = geometry(l);
  const Geometry& g = p.g;
  p.h = in.dims[1];
  p.wd = in.dims[2];
  p.c_in = p.c_out = in.dims[3];
  p.h_out = (p.h + g.pad_t + g.pad_b - g.kh) / g.stride_h + 1;
  p.w_out = (p.wd + g.pad_l + g.pad_r - g.kw) / g.stride_w + 1;
  p.transposed = false;
  // The output pointer is taken after this call, because resizing may give the tensor a new
  // buffer.
  if (p.h_out < 1 || p.w_out < 1 || resize(out, 1, p.h_out, p.w_out, p.c_out) != 0) return -1;
  p.in = in.data;
  p.out = out->data;
  // Pooling windows step by one cell; tapOffsets reads them as dilation 1.
  p.g.dil_h = 1;
  p.g.dil_w = 1;
#if defined(__x86_64__)
  if (kernelPath() == kAvx2 && g.kh * g.kw <= kMaxTaps) {
    maxPoolAvx2(p);
    return 0;
  }
#endif
  const int32_t c = p.c_out;
  for (int32_t n = 0; n < p.h_out * p.w_out; ++n) {
    float* o = p.out + static_cast<size_t>(c) * n;
    // Positions in the padding are skipped, not counted as zero, so a window of negative values
    // keeps its negative maximum.
    for (int32_t ch = 0; ch < c; ++ch) o[ch] = -INFINITY;
    for (int32_t ki = 0; ki < g.kh; ++ki) {
      for (int32_t kj = 0; kj < g.kw; ++kj) {
        int32_t offset;
        if (!tapOffsets(p, n, 1, ki, kj, &offset)) continue;
        const float* cell = p.in + offset;
        for (int32_t ch = 0; ch < c; ++ch) o[ch] = std::max(o[ch], cell[ch]);
      }
    }
  }
  return 0;
}

int32_t runDense(libaec_nn_engine* e, const libaec_nn_layer* l) {
  const Tensor& in = e->tensors[l->input];
  Tensor* out = &e->tensors[l->output];
  if (in.data == nullptr) return -1;
  const libaec_nn_weight* table = libaec_nn_weight_table();
  // The float variant: every column is transformed on its own along the rows of the input.
  if (l->params[0] == 1) {
    if (l->slots[0] < 0) return -1;
    const float* w = e->weights[l->slots[0]];
    const int32_t a = in.dims[2], c = in.dims[3];
    const int32_t m = table[l->slots[0]].dims[2];
    // The values are written as m rows of c, row j starting at c * j. The reshape after this layer
    // in the table relies on that when it reads them as 33 rows of 64.
    if (table[l->slots[0]].dims[1] != a || resize(out, 1, 1, c, m) != 0) return -1;
    int32_t i = 0;
#if defined(__x86_64__)
    if (kernelPath() == kAvx2) {
      // Blocks of 64 columns, then of 8; the plain loop takes whatever remains.
      for (; c - i >= 64; i += 64) denseFloatAvx2<8>(in.data, w, out->data, a, c, m, i);
      for (; c - i >= 8; i += 8) denseFloatAvx2<1>(in.data, w, out->data, a, c, m, i);
    }
#endif
    denseFloatPlain(in.data, w, out->data, a, c, m, i);
    return 0;
  }
  for (int32_t s = 0; s < 4; ++s) {
    if (l->slots[s] < 0) return -1;
  }
  const float* scale = e->weights[l->slots[0]];
  const float* offset = e->weights[l->slots[1]];
  const int8_t* rows = e->rows[l->slots[2]];
  const float* bias = e->weights[l->slots[3]];
  const int32_t n_in = table[l->slots[2]].dims[1];
  const int32_t n_out = table[l->slots[2]].dims[2];
  const int32_t length = paddedLength(n_in);
  // The row spacing has to be the one packRows used, or the dot products would run across rows.
  if (rows == nullptr || e->row_length[l->slots[2]] != length) return -1;
  // The limit on n_in protects the stack buffer below.
  if (in.count != n_in || n_in > kMaxInputs || resize(out, 1, 1, 1, n_out) != 0) return -1;
  int16_t q[kMaxPaddedInputs];
  int32_t sum_q;
  const float step = quantise(in.data, n_in, length, q, true, &sum_q);
  const DotFunction dot = dotFor(kernelPath());
  for (int32_t i = 0; i < n_out; ++i) {
    const int32_t acc = offsetDot(dot, rows + static_cast<size_t>(i) * length,
                                  static_cast<int32_t>(offset[i]), q, length, sum_q);
    // Undoes both scalings. With a peak of 2 an input of 1 becomes 4096 and the step is 2 / 8192;
    // a weight of 10 after its offset, at scale 0.01, sums to 40960 and comes back as 0.1, which
    // is 1 * (10 * 0.01).
    out->data[i] = (step * scale[i]) * static_cast<float>(acc) + bias[i];
  }
  return 0;
}

float sigmoid(float v) { return 1.0f / (1.0f + expf(-v)); }

// Advances one GRU by a frame. Input and previous state are quantised, multiplied with their own
// int8 matrices and combined in float. The result goes to the output tensor and also replaces the
// state.
int32_t runGru(libaec_nn_engine* e, const libaec_nn_layer* l) {
  const Tensor& in = e->tensors[l->input];
  if (in.data == nullptr || l->second < 0) return -1;
  Tensor* state = &e->tensors[l->second];
  Tensor* out = &e->tensors[l->output];
  const int32_t hidden = l->params[0];
  const int32_t n_in = in.count;
  // Keeps the layer within the four stack buffers used below.
  if (hidden < 1 || hidden > kMaxHidden || n_in > kMaxInputs || 3 * hidden > kMaxRows) return -1;
  for (int32_t s = 0; s < 7; ++s) {
    if (l->slots[s] < 0) return -1;
  }
  const libaec_nn_weight* table = libaec_nn_weight_table();
  const int32_t in_length = paddedLength(n_in);
  const int32_t rec_length = paddedLength(hidden);
  const int8_t* wi = e->rows[l->slots[4]];
  const int8_t* wr = e->rows[l->slots[5]];
  // Both matrices must have been packed for exactly these lengths, with three rows per hidden
  // unit.
  if (wi == nullptr || wr == nullptr || e->row_length[l->slots[4]] != in_length ||
      e->row_length[l->slots[5]] != rec_length ||
      elementCount(table[l->slots[4]].dims) != int64_t{3} * hidden * n_in ||
      elementCount(table[l->slots[5]].dims) != int64_t{3} * hidden * hidden) {
    return -1;
  }
  // On the first call the state tensor is still empty, so the recurrence starts from zeros.
  if (state->count == 0) {
    if (resize(state, 1, 1, 1, hidden) != 0) return -1;
    memset(state->data, 0, sizeof(float) * hidden);
  }
  if (state->count != hidden || resize(out, 1, 1, 1, hidden) != 0) return -1;
  const float* in_scale = e->weights[l->slots[0]];
  const float* in_offset = e->weights[l->slots[1]];
  const float* rec_scale = e->weights[l->slots[2]];
  const float* rec_offset = e->weights[l->slots[3]];
  const float* bias = e->weights[l->slots[6]];
  int16_t q[kMaxPaddedInputs];
  int32_t sum_q;
  const float step = quantise(in.data, n_in, in_length, q, false, &sum_q);
  int16_t p[kMaxPaddedHidden];
  uint32_t sum_p = 0;
  for (int32_t j = 0; j < rec_length; ++j) {
    // A fixed step of 1 / 8192 works here without looking for a peak: the state starts at 0 and
    // each update mixes it with a tanh value, so it stays between -1 and 1. The padding is zero as
    // in quantise.
    p[j] = j < hidden ? static_cast<int16_t>(roundHalfAway(state->data[j] * 8192.0f)) : 0;
    sum_p += static_cast<uint32_t>(p[j]);
  }
  const DotFunction dot = dotFor(kernelPath());
  float gi[kMaxRows];
  float gh[kMaxRows];
  // The rows come in three runs of hidden each: update gate, reset gate, candidate. The bias holds
  // 3 * hidden values for the input side, followed by as many for the recurrent side.
  for (int32_t r = 0; r < 3 * hidden; ++r) {
    const int32_t a = offsetDot(dot, wi + static_cast<size_t>(r) * in_length,
                                static_cast<int32_t>(in_offset[r]), q, in_length, sum_q);
    const int32_t b = offsetDot(dot, wr + static_cast<size_t>(r) * rec_length,
                                static_cast<int32_t>(rec_offset[r]), p, rec_length,
                                static_cast<int32_t>(sum_p));
    gi[r] = (step * in_scale[r]) * static_cast<float>(a) + bias[r];
    gh[r] = (rec_scale[r] / 8192.0f) * static_cast<float>(b) + bias[3 * hidden + r];
  }
  for (int32_t j = 0; j < hidden; ++j) {
    const float z = sigmoid(gi[j] + gh[j]);
    const float r = sigmoid(gi[hidden + j] + gh[hidden + j]);
    // The reset gate scales the finished recurrent product, bias included, and not the state
    // before the multiplication.
    const float n = tanhf(gi[2 * hidden + j] + r * gh[2 * hidden + j]);
    // An update gate near 1 keeps the old state. With z = 0.75, an old value of 0.4 and a
    // candidate of 0.8 the result is 0.2 + 0.3 = 0.5.
    out->data[j] = (1.0f - z) * n + z * state->data[j];
  }
  // The next call continues from this copy, so the output tensor may be overwritten freely.
  memcpy(state->data, out->data, sizeof(float) * hidden);
  return 0;
}

// Copies an int8 matrix into `rows` rows of `n` bytes, zero-padded; element (r, k) of the source
// lies at r * n + k, or at k * rows + r when `by_column`.
int32_t packRows(libaec_nn_engine* e, int32_t slot, int32_t rows, int32_t n, bool by_column) {
  // Skipping counts as success: a matrix already packed is kept, and one whose size does not fit
  // stays null, which the kernels later refuse. Only running out of memory is reported as an
  // error.
  if (slot < 0 || e->rows[slot] != nullptr || rows < 1 || n < 1 ||
      elementCount(libaec_nn_weight_table()[slot].dims) != int64_t{rows} * n) {
    return 0;
  }
  const int32_t length = paddedLength(n);
  // Zeroed memory provides the padding at the end of each row.
  int8_t* packed = static_cast<int8_t*>(calloc(static_cast<size_t>(rows) * length, 1));
  if (packed == nullptr) return -1;
  const float* src = e->weights[slot];
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t k = 0; k < n; ++k) {
      // The source keeps its int8 values as floats. Dense matrices are stored by input and are
      // turned here so that the weights of one output lie together; GRU matrices already have that
      // order.
      const float v = by_column ? src[static_cast<size_t>(k) * rows + r] : src[static_cast<size_t>(r) * n + k];
      packed[static_cast<size_t>(r) * length + k] = static_cast<int8_t>(v);
    }
  }
  e->rows[slot] = packed;
  e->row_length[slot] = length;
  return 0;
}

// Lays out the weights of a convolution layer for libaec_nn_convolve.
int32_t layTaps(libaec_nn_engine* e, const libaec_nn_layer& l) {
  const int32_t slot = l.slots[0];
  const int32_t kw = l.params[0], kh = l.params[1];
  // A weight that is already laid out is left alone, so calling the preparation again neither
  // leaks nor repeats the work.
  if (slot < 0 || e->laid[slot] != nullptr || kw < 1 || kh < 1) return 0;
  const libaec_nn_weight& weight = libaec_nn_weight_table()[slot];
  const int32_t c_out = weight.dims[0];
  const int64_t count = elementCount(weight.dims);
  if (c_out < 1 || count % (int64_t{c_out} * kh * kw) != 0) return 0;
  // The input channels follow from the size: 12288 values for 64 outputs and 3 x 1 taps give 12288
  // / 192 = 64. A depthwise weight comes out as 1.
  const int32_t c_in = static_cast<int32_t>(count / (int64_t{c_out} * kh * kw));
  float* laid = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(count)));
  if (laid == nullptr) return -1;
  libaec_nn_lay_taps(e->weights[slot], c_out, c_in, kh, kw, laid);
  e->laid[slot] = laid;
  return 0;
}

}  // namespace

extern "C" {

// The table lives as long as the program and belongs to this module; callers must not free it.
const libaec_nn_layer* libaec_nn_layer_table(void) { return kLayers.layers; }

// Runs one chosen path directly, without touching the selected one. For an unsupported path the
// result is 0, which is also a possible sum, so the caller has to look at supported.
int32_t libaec_nn_dot_int8(int32_t path, const int8_t* w, int32_t offset, const int16_t* q,
                           int32_t n, int32_t* supported) {
  *supported = pathSupported(path) ? 1 : 0;
  if (*supported == 0 || n < 0) return 0;
  uint32_t sum_q = 0;
  for (int32_t j = 0; j < n; ++j) sum_q += static_cast<uint32_t>(q[j]);
  return offsetDot(dotFor(path), w, offset, q, n, static_cast<int32_t>(sum_q));
}

// The setting applies to the whole process, not to one engine. A negative path returns to the
// automatic choice, and an unsupported one is refused and leaves the setting as it was.
int32_t libaec_nn_select_kernels(int32_t path) {
  if (path >= 0 && !pathSupported(path)) return -1;
  g_forced_path.store(path < 0 ? -1 : path, std::memory_order_relaxed);
  return 0;
}

// Moves the output channel from outermost to innermost so that a vector load picks up neighbouring
// output channels. For two channels with two taps, a0 a1 b0 b1 becomes a0 b0 a1 b1. The target
// needs c_out * c_in * kh * kw floats and must not overlap the source.
void libaec_nn_lay_taps(const float* weights, int32_t c_out, int32_t c_in, int32_t kh, int32_t kw,
                        float* laid) {
  for (int32_t oc = 0; oc < c_out; ++oc) {
    for (int32_t ic = 0; ic < c_in; ++ic) {
      for (int32_t ki = 0; ki < kh; ++ki) {
        for (int32_t kj = 0; kj < kw; ++kj) {
          laid[(static_cast<size_t>(ki * kw + kj) * c_in + ic) * c_out + oc] =
              weights[((static_cast<size_t>(oc) * c_in + ic) * kh + ki) * kw + kj];
        }
      }
    }
  }
}

int32_t libaec_nn_convolve(const libaec_nn_layer* l, const libaec_nn_tensor* in, const float* laid,
                           int32_t c_out, const float* bias, libaec_nn_tensor* out) {
  // Output and input must be different tensors, because cells are written while neighbouring input
  // is still being read and resizing could replace the buffer.
  if (l == nullptr || in == nullptr || in->data == nullptr || laid == nullptr || bias == nullptr ||
      out == nullptr || out == in || c_out < 1) {
    return -1;
  }
  ConvPlan p;
  p.g = geometry(l);
  const Geometry& g = p.g;
  p.h = in->dims[1];
  p.wd = in->dims[2];
  p.c_in = in->dims[3];
  p.c_out = c_out;
  p.transposed = l->kind == LIBAEC_NN_TRANSPOSED_DEPTHWISE;
  const bool depthwise = l->kind != LIBAEC_NN_CONV;
  // Depthwise kernels pair output channel c with input channel c, so the counts have to be equal.
  if (g.kh < 1 || g.kw < 1 || (depthwise && c_out != p.c_in)) return -1;
  if (p.transposed) {
    // The inverse of the forward size: the padding trims the result here instead of widening the
    // input. One row with stride 2, five taps, dilation 2 and padding 4 gives 0 + 8 - 8 + 1 = 1.
    p.h_out = g.stride_h * (p.h - 1) + g.dil_h * (g.kh - 1) - g.pad_t - g.pad_b + 1;
    p.w_out = g.stride_w * (p.wd - 1) + g.dil_w * (g.kw - 1) - g.pad_l - g.pad_r + 1;
  } else {
    p.h_out = (p.h + g.pad_t + g.pad_b - g.dil_h * (g.kh - 1) - 1) / g.stride_h + 1;
    p.w_out = (p.wd + g.pad_l + g.pad_r - g.dil_w * (g.kw - 1) - 1) / g.stride_w + 1;
  }
  if (p.h_out < 1 || p.w_out < 1 || resize(out, 1, p.h_out, p.w_out, p.c_out) != 0) return -1;
  p.in = in->data;
  p.out = out->data;
  p.w = laid;
  p.bias = bias;
  // Taller kernels accumulate with fused multiply-add; 1-tap and transposed ones need not.
  const bool fused = g.kh > 1 && !p.transposed;
#if defined(__x86_64__)
  // The tap limit concerns depthwise kernels alone, since ordinary convolution looks its taps up
  // as it goes.
  if (kernelPath() == kAvx2 && (!depthwise || g.kh * g.kw <= kMaxTaps)) {
    if (!depthwise) {
      fused ? convAvx2<true>(p) : convAvx2<false>(p);
    } else {
      fused ? depthwiseAvx2<true>(p) : depthwiseAvx2<false>(p);
    }
    return 0;
  }
#endif
  if (depthwise) {
    fused ? depthwisePlain<true>(p) : depthwisePlain<false>(p);
  } else {
    fused ? convPlain<true>(p, 0) : convPlain<false>(p, 0);
  }
  return 0;
}

// Call this once the engine's weights are set and before the first run. Copies made before a
// failure stay in the engine, and a further call carries on from them.
int32_t libaec_nn_prepare_weights(libaec_nn_engine* e) {
  if (e == nullptr) return -1;
  for (const libaec_nn_layer& l : kLayers.layers) {
    int32_t result = 0;
    switch (l.kind) {
      case LIBAEC_NN_CONV:
      case LIBAEC_NN_DEPTHWISE:
      case LIBAEC_NN_TRANSPOSED_DEPTHWISE:
        result = layTaps(e, l);
        break;
      case LIBAEC_NN_DENSE:
        // The float dense layers are passed over, as they read the original weights directly.
        if (l.params[0] == 0 && l.slots[2] >= 0) {
          const libaec_nn_weight& w = libaec_nn_weight_table()[l.slots[2]];
          result = packRows(e, l.slots[2], w.dims[2], w.dims[1], true);
        }
        break;
      case LIBAEC_NN_GRU: {
        const int32_t rows = 3 * l.params[0];
        if (rows < 1) break;
        // Slots 4 and 5 hold the input and the recurrent matrix. The column count follows from the
        // size: with 128 hidden units there are 384 rows, so the recurrent matrix has 128 columns.
        for (int32_t s : {4, 5}) {
          if (l.slots[s] < 0) continue;
          const int64_t count = elementCount(libaec_nn_weight_table()[l.slots[s]].dims);
          if (count % rows != 0) continue;
          result = packRows(e, l.slots[s], rows, static_cast<int32_t>(count / rows), false);
          // Leaves the loop over the two matrices at once, so that success with the second cannot
          // hide the failure of the first.
          if (result != 0) break;
        }
        break;
      }
      default:
        break;
    }
    if (result != 0) return -1;
  }
  return 0;
}

const char* const* libaec_nn_tensor_names(void) { return kTensorNames; }

// Executes one layer on the engine's tensors: 0 on success, -1 when an input has no data, shapes
// disagree or the kind is unknown. The output tensor is resized to fit, so callers prepare
// nothing.
int32_t libaec_nn_run_layer(libaec_nn_engine* e, const libaec_nn_layer* l) {
  if (e == nullptr || l == nullptr || l->input < 0 || l->output < 0) return -1;
  const Tensor& in = e->tensors[l->input];
  Tensor* out = &e->tensors[l->output];
  switch (l->kind) {
    case LIBAEC_NN_TRANSPOSE: {
      if (in.data == nullptr) return -1;
      const int32_t d1 = in.dims[1], d2 = in.dims[2], d3 = in.dims[3];
      if (resize(out, in.dims[l->params[0]], in.dims[l->params[1]], in.dims[l->params[2]],
                 in.dims[l->params[3]]) != 0) {
        return -1;
      }
      const float* src = in.data;
      float* dst = out->data;
      // The loops carry out the order 0, 2, 3, 1 used in the layer table, while the parameters set
      // the output shape; a different order would need other loops. Value (i, j, k) moves to i +
      // d1 * (k + d3 * j).
      for (int32_t i = 0; i < d1; ++i) {
        for (int32_t j = 0; j < d2; ++j) {
          const float* from = src + static_cast<size_t>(d3) * (j + d2 * i);
          float* to = dst + i + static_cast<size_t>(d1) * d3 * j;
          for (int32_t k = 0; k < d3; ++k) to[static_cast<size_t>(d1) * k] = from[k];
        }
      }
      return 0;
    }
    case LIBAEC_NN_DEPTHWISE:
    case LIBAEC_NN_CONV:
    case LIBAEC_NN_TRANSPOSED_DEPTHWISE:
      return runConv(e, l);
    case LIBAEC_NN_LEAKY:
    case LIBAEC_NN_SIGMOID: {
      if (in.data == nullptr || resize(out, in.dims[0], in.dims[1], in.dims[2], in.dims[3]) != 0) {
        return -1;
      }
      const float* x = in.data;
      float* y = out->data;
      const int32_t n = in.count;
      if (l->kind == LIBAEC_NN_SIGMOID) {
        for (int32_t i = 0; i < n; ++i) y[i] = sigmoid(x[i]);
        return 0;
      }
      float slope;
      // Recovers the float that floatBits stored as an integer.
      memcpy(&slope, &l->params[16], sizeof(slope));
      int32_t i = 0;
#if defined(__x86_64__)
      if (kernelPath() == kAvx2) i = leakyAvx2(x, y, n, slope);
#endif
      for (; i < n; ++i) y[i] = x[i] >= 0.0f ? x[i] : x[i] * slope;
      return 0;
    }
    case LIBAEC_NN_MAXPOOL:
      return runMaxPool(e, l);
    case LIBAEC_NN_CONCAT: {
      if (l->second < 0) return -1;
      const Tensor& b = e->tensors[l->second];
      if (in.data == nullptr || b.data == nullptr) return -1;
      const int32_t c1 = in.dims[3], c2 = b.dims[3];
      const int32_t cells = in.dims[0] * in.dims[1] * in.dims[2];
      // The shapes may differ as long as the number of cells agrees; the output takes its first
      // three sizes from the first input.
      if (b.dims[0] * b.dims[1] * b.dims[2] != cells ||
          resize(out, in.dims[0], in.dims[1], in.dims[2], c1 + c2) != 0) {
        return -1;
      }
      // Channels are innermost, so the inputs are interleaved cell by cell. With 2 and 3 channels
      // cell p starts at 5 * p, the second input's part at 5 * p + 2.
      for (int32_t p = 0; p < cells; ++p) {
        memcpy(out->data + static_cast<size_t>(p) * (c1 + c2), in.data + static_cast<size_t>(p) * c1, sizeof(float) * c1);
        memcpy(out->data + static_cast<size_t>(p) * (c1 + c2) + c1, b.data + static_cast<size_t>(p) * c2, sizeof(float) * c2);
      }
      return 0;
    }
    case LIBAEC_NN_RESHAPE: {
      if (in.data == nullptr) return -1;
      int32_t dims[4];
      int64_t known = 1;
      int32_t unknown = -1;
      for (int32_t i = 0; i < 4; ++i) {
        dims[i] = l->params[i];
        if (dims[i] == -1) {
          if (unknown >= 0) return -1;
          unknown = i;
        } else {
          known *= dims[i];
        }
      }
      if (unknown >= 0) {
        if (known <= 0) return -1;
        // The division may drop a remainder, which the count check below catches: 100 values with
        // known sizes of 33 give 3, and 99 is not 100.
        dims[unknown] = static_cast<int32_t>(in.count / known);
      }
      const int64_t count = static_cast<int64_t>(dims[0]) * dims[1] * dims[2] * dims[3];
      if (count != in.count || l->input == l->output) return -1;
      if (resize(out, dims[0], dims[1], dims[2], dims[3]) != 0) return -1;
      memcpy(out->data, in.data, sizeof(float) * static_cast<size_t>(count));
      return 0;
    }
    case LIBAEC_NN_DENSE:
      return runDense(e, l);
    case LIBAEC_NN_ADD: {
      if (l->second < 0) return -1;
      const Tensor& b = e->tensors[l->second];
      // Element counts are compared, not shapes; the result takes the shape of the first input.
      if (in.data == nullptr || b.data == nullptr || b.count != in.count) return -1;
      const float* a_data = in.data;
      const float* b_data = b.data;
      if (resize(out, in.dims[0], in.dims[1], in.dims[2], in.dims[3]) != 0) return -1;
      float* y = out->data;
      const int32_t n = in.count;
      int32_t i = 0;
#if defined(__x86_64__)
      if (kernelPath() == kAvx2) i = addAvx2(a_data, b_data, y, n);
#endif
      for (; i < n; ++i) y[i] = b_data[i] + a_data[i];
      return 0;
    }
    case LIBAEC_NN_GRU:
      return runGru(e, l);
    default:
      return -1;
  }
}

// Handles one frame. The history and the GRU states move forward with each call, so frames have to
// arrive in order, and one engine serves one stream. Arguments are not checked here;
// libaec_nn_process does that.
int32_t libaec_nn_run(libaec_nn_engine* e, const float* f0, const float* f1, const float* f2,
                      float* mask) {
  const uint8_t* model = e->model;
  const float* features[3] = {f0, f1, f2};
  for (int32_t s = 0; s < 3; ++s) {
    for (int32_t k = 0; k < LIBAEC_NN_BINS; ++k) {
      float scale;
      float offset;
      // The model is a plain byte buffer, so the values are copied out instead of being read
      // through a float pointer, which would need alignment. Each feature vector has its own run
      // of scales and offsets, one per bin.
      memcpy(&scale, model + LIBAEC_NN_SCALES_AT + 4 * (LIBAEC_NN_BINS * s + k), sizeof(scale));
      memcpy(&offset, model + LIBAEC_NN_OFFSETS_AT + 4 * (LIBAEC_NN_BINS * s + k), sizeof(offset));
      // The newest frame goes into the last history position; the older ones lie before it in
      // order of age.
      e->history[s][LIBAEC_NN_HISTORY - 1][k] = scale * features[s][k] + offset;
    }
  }
  for (int32_t t = 0; t < 2; ++t) {
    Tensor* input = &e->tensors[t];
    if (resize(input, 1, 12, LIBAEC_NN_BINS, 1) != 0) return -1;
    for (int32_t part = 0; part < 2; ++part) {
      // Each input tensor stacks two neighbouring streams: the first takes features 0 and 1, the
      // second features 1 and 2, so feature 1 appears in both. Oldest frames come first within a
      // stream.
      const int32_t stream = t + part;
      for (int32_t f = 0; f < LIBAEC_NN_HISTORY; ++f) {
        memcpy(input->data + LIBAEC_NN_BINS * (part * LIBAEC_NN_HISTORY + f), e->history[stream][f],
               sizeof(float) * LIBAEC_NN_BINS);
      }
    }
  }
  for (int32_t i = 0; i < LIBAEC_NN_LAYERS; ++i) {
    const libaec_nn_layer* l = &kLayers.layers[i];
    if (l->kind > LIBAEC_NN_SIGMOID) return -1;
    if (libaec_nn_run_layer(e, l) != 0) {
      // A message is printed for the layers with weights and for pooling; the remaining kinds fail
      // silently with the same return value.
      switch (l->kind) {
        case LIBAEC_NN_DEPTHWISE:
        case LIBAEC_NN_CONV:
        case LIBAEC_NN_MAXPOOL:
        case LIBAEC_NN_DENSE:
        case LIBAEC_NN_GRU:
        case LIBAEC_NN_TRANSPOSED_DEPTHWISE: {
          const int32_t* d = e->tensors[l->input].dims;
          libaec_print(stderr, "layer %d %s failed input=%d,%d,%d,%d\n", i, kTensorNames[l->output],
                       d[0], d[1], d[2], d[3]);
          break;
        }
        default:
          break;
      }
      return -1;
    }
  }
  const Tensor& result = e->tensors[LIBAEC_NN_TENSORS - 1];
  if (result.data == nullptr || result.count < LIBAEC_NN_BINS) return -1;
  memcpy(mask, result.data, sizeof(float) * LIBAEC_NN_BINS);
  // Drops the oldest frame so that the last position is free for the next one. After a failed
  // frame this is not reached, and the next call overwrites the newest entry instead. The ranges
  // overlap, hence memmove.
  for (int32_t s = 0; s < 3; ++s) {
    memmove(e->history[s][0], e->history[s][1], sizeof(float) * LIBAEC_NN_BINS * (LIBAEC_NN_HISTORY - 1));
  }
  return 0;
}

// The checked entry point, taking the engine as an untyped pointer. A null argument gives
// LIBAEC_ERR_NULL_ARGUMENT before any state changes; otherwise the result is that of
// libaec_nn_run.
int32_t libaec_nn_process(void* engine, const float* f0, const float* f1, const float* f2,
                          float* mask) {
  libaec_nn_engine* e = static_cast<libaec_nn_engine*>(engine);
  if (e == nullptr || e->model == nullptr || f0 == nullptr || f1 == nullptr || f2 == nullptr ||
      mask == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  return libaec_nn_run(e, f0, f1, f2, mask);
}

}  // extern "C"
