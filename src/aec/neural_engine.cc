#include "aec/neural_engine.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "aec/diagnostic_print.h"
#include "aec/tovrela_aec.h"

namespace {

constexpr int32_t kMaxInputs = 2112;
constexpr int32_t kMaxHidden = 128;
constexpr int32_t kMaxRows = 384;
constexpr int32_t kMaxDenseOut = 1056;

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

int32_t tensorIndex(const char* name) {
  for (int32_t i = 0; i < LIBAEC_NN_TENSORS; ++i) {
    if (strcmp(kTensorNames[i], name) == 0) return i;
  }
  return -1;
}

int32_t weightIndex(const std::string& name) {
  const libaec_nn_weight* table = libaec_nn_weight_table();
  for (int32_t i = 0; i < LIBAEC_NN_WEIGHTS; ++i) {
    if (name == table[i].name) return i;
  }
  return -1;
}

int32_t floatBits(float v) {
  int32_t bits;
  memcpy(&bits, &v, sizeof(bits));
  return bits;
}

// The network, layer by layer, built from names so that indices follow the two tables.
struct LayerTable {
  libaec_nn_layer layers[LIBAEC_NN_LAYERS];
  int32_t count = 0;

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
  void slots(libaec_nn_layer& l, std::initializer_list<std::string> names) {
    int32_t i = 0;
    for (const std::string& n : names) l.slots[i++] = weightIndex(n);
  }
  // kw, kh, pads (left, right, top, bottom), strides (w, h), dilations (w, h).
  void conv(int32_t kind, const char* in, const char* out, int32_t kh, int32_t pad, int32_t stride_h,
            int32_t dilation_h, const std::string& weight, const std::string& bias) {
    libaec_nn_layer& l = add(kind, in, out);
    const int32_t p[10] = {1, kh, 0, 0, pad, pad, 1, stride_h, 1, dilation_h};
    memcpy(l.params, p, sizeof(p));
    slots(l, {weight, bias});
  }
  void leaky(const char* in, const char* out, float slope) {
    libaec_nn_layer& l = add(LIBAEC_NN_LEAKY, in, out);
    l.params[0] = 6;
    l.params[16] = floatBits(slope);
  }
  void pool(const char* in, const char* out) {
    libaec_nn_layer& l = add(LIBAEC_NN_MAXPOOL, in, out);
    const int32_t p[8] = {1, 5, 0, 0, 2, 2, 1, 2};
    memcpy(l.params, p, sizeof(p));
  }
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
  void denseInt8(const char* in, const char* out, const std::string& p, const std::string& bias) {
    libaec_nn_layer& l = add(LIBAEC_NN_DENSE, in, out);
    slots(l, {p + "_scale", p + "_offset", p + "_i8", bias});
  }

  LayerTable() {
    const char* branches[2][18] = {
        {"184", "184_cus_transpose", "186", "400", "189", "190", "191", "403", "194", "195",
         "196", "406", "199", "200", "201", "409", "204", "205"},
        {"185", "185_cus_transpose", "206", "412", "209", "210", "211", "415", "214", "215",
         "216", "418", "219", "220", "221", "421", "224", "225"}};
    const char* encoders[2] = {"sencoders", "nencoders"};
    const char* pointwise[2][4] = {{"401", "404", "407", "410"}, {"413", "416", "419", "422"}};
    for (int32_t b = 0; b < 2; ++b) {
      libaec_nn_layer& t = add(LIBAEC_NN_TRANSPOSE, branches[b][0], branches[b][1]);
      t.params[0] = 0;
      t.params[1] = 2;
      t.params[2] = 3;
      t.params[3] = 1;
      for (int32_t s = 0; s < 4; ++s) {
        const char* in = branches[b][1 + 4 * s];
        const char** out = &branches[b][2 + 4 * s];
        const std::string stage = std::string(encoders[b]) + "." + std::to_string(s) + ".conv1.0.";
        conv(LIBAEC_NN_DEPTHWISE, in, out[0], 5, 4, 1, 2, stage + "weight", stage + "bias");
        const std::string pw = pointwise[b][s];
        conv(LIBAEC_NN_CONV, out[0], out[1], 1, 0, 1, 1, pw, std::to_string(std::stoi(pw) + 1));
        leaky(out[1], out[2], 0.01f);
        pool(out[2], out[3]);
      }
    }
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
    for (int32_t b = 0; b < 2; ++b) {
      const char** n = blocks[b];
      if (b == 1) {
        conv(LIBAEC_NN_CONV, "242", "433", 1, 0, 1, 1, "434", "435");
        leaky("433", "245", 0.01f);
      }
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
    reshape("332", "339", 1, 33, 1, -1);
    const char* skips[4] = {"205", "200", "195", "190"};
    const char* stage_in[4] = {"339", "346", "352", "358"};
    const char* names[4][5] = {{"341", "342", "343", "442", "346"},
                               {"347", "348", "349", "445", "352"},
                               {"353", "354", "355", "448", "358"},
                               {"359", "360", "361", "451", "364"}};
    const char* convs[4] = {"443", "446", "449", "452"};
    for (int32_t s = 0; s < 4; ++s) {
      const std::string skip = "convskips." + std::to_string(s) + ".";
      conv(LIBAEC_NN_CONV, skips[s], names[s][0], 1, 0, 1, 1, skip + "weight", skip + "bias");
      binary(LIBAEC_NN_ADD, stage_in[s], names[s][0], names[s][1]);
      const std::string dec = "sdecoders." + std::to_string(s) + ".conv.0.";
      conv(LIBAEC_NN_TRANSPOSED_DEPTHWISE, names[s][1], names[s][2], 5, 4, 2, 2, dec + "weight",
           dec + "bias");
      conv(LIBAEC_NN_CONV, names[s][2], names[s][3], 3, 1, 1, 1, convs[s],
           std::to_string(std::stoi(convs[s]) + 1));
      leaky(names[s][3], names[s][4], s < 3 ? 0.01f : 0.0f);
    }
    reshape("364", "377", 1, 1, 1, -1);
    denseInt8("377", "379", "499", "outlayer1.0.bias");
    leaky("379", "381", 0.0f);
    denseInt8("381", "383", "500", "outlayer1.2.bias");
    libaec_nn_layer& sig = add(LIBAEC_NN_SIGMOID, "383", "mask");
    sig.params[0] = 5;
  }
};
const LayerTable kLayers;

using Tensor = libaec_nn_tensor;

int32_t resize(Tensor* t, int32_t d0, int32_t d1, int32_t d2, int32_t d3) {
  return libaec_nn_tensor_resize(t, d0, d1, d2, d3);
}

int32_t roundHalfAway(float v) { return static_cast<int32_t>(v < 0.0f ? -floorf(-v + 0.5f) : floorf(v + 0.5f)); }

// q[j] = x[j] * 8192 / peak with peak at least 0.1; returns the step peak / 8192.
float quantise(const float* x, int32_t n, int16_t* q, bool clamp) {
  float peak = 0.1f;
  for (int32_t j = 0; j < n; ++j) peak = std::max(peak, fabsf(x[j]));
  for (int32_t j = 0; j < n; ++j) {
    int32_t v = roundHalfAway(x[j] * 8192.0f / peak);
    if (clamp) v = std::clamp(v, -8192, 8192);
    q[j] = static_cast<int16_t>(v);
  }
  return peak / 8192.0f;
}

// Integer dot products over the decoded int8 weights: sum over j of (w[j] - offset) * q[j] in
// 32-bit integers. The vector paths give the same sums as the scalar one (integer arithmetic).
int32_t dotScalar(const float* w, int32_t offset, const int16_t* q, int32_t n) {
  int32_t acc = 0;
  for (int32_t j = 0; j < n; ++j) acc += (static_cast<int32_t>(w[j]) - offset) * q[j];
  return acc;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int32_t dotAvx2(const float* w, int32_t offset, const int16_t* q,
                                                int32_t n) {
  __m256i sum = _mm256_setzero_si256();
  const __m256i off = _mm256_set1_epi32(offset);
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i wi = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_loadu_ps(w + j)), off);
    const __m256i qi = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j)));
    sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(wi, qi));
  }
  int32_t lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sum);
  int32_t acc = 0;
  for (int32_t v : lanes) acc += v;
  return acc + dotScalar(w + j, offset, q + j, n - j);
}

__attribute__((target("sse4.1"))) int32_t dotSse41(const float* w, int32_t offset,
                                                   const int16_t* q, int32_t n) {
  __m128i sum = _mm_setzero_si128();
  const __m128i off = _mm_set1_epi32(offset);
  int32_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128i wi = _mm_sub_epi32(_mm_cvttps_epi32(_mm_loadu_ps(w + j)), off);
    const __m128i qi = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j)));
    sum = _mm_add_epi32(sum, _mm_mullo_epi32(wi, qi));
  }
  int32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sum);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + dotScalar(w + j, offset, q + j, n - j);
}
#endif

using DotFunction = int32_t (*)(const float*, int32_t, const int16_t*, int32_t);

DotFunction chooseDot() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return dotAvx2;
  if (__builtin_cpu_supports("sse4.1")) return dotSse41;
#endif
  return dotScalar;
}
const DotFunction kDot = chooseDot();

struct Geometry {
  int32_t kw, kh, pad_l, pad_r, pad_t, pad_b, stride_w, stride_h, dil_w, dil_h;
};
Geometry geometry(const libaec_nn_layer* l) {
  const int32_t* p = l->params;
  return {p[0], p[1], p[2], p[3], p[4], p[5], std::max(p[6], 1), std::max(p[7], 1),
          std::max(p[8], 1), std::max(p[9], 1)};
}

// Built twice: with the processor's fused multiply-add where it has one, else through the C
// library's fmaf.
#if defined(__x86_64__)
__attribute__((target_clones("fma", "default")))
#endif
int32_t runConv(libaec_nn_engine* e, const libaec_nn_layer* l, bool depthwise) {
  const Tensor& in = e->tensors[l->input];
  Tensor* out = &e->tensors[l->output];
  const float* w = l->slots[0] >= 0 ? e->weights[l->slots[0]] : nullptr;
  const float* bias = l->slots[1] >= 0 ? e->weights[l->slots[1]] : nullptr;
  if (in.data == nullptr || w == nullptr || bias == nullptr) return -1;
  const Geometry g = geometry(l);
  const int32_t h = in.dims[1], wd = in.dims[2], c_in = in.dims[3];
  const int32_t c_out = libaec_nn_weight_table()[l->slots[0]].dims[0];
  if (depthwise && c_out != c_in) return -1;
  const int32_t h_out = (h + g.pad_t + g.pad_b - g.dil_h * (g.kh - 1) - 1) / g.stride_h + 1;
  const int32_t w_out = (wd + g.pad_l + g.pad_r - g.dil_w * (g.kw - 1) - 1) / g.stride_w + 1;
  if (h_out < 1 || w_out < 1 || resize(out, 1, h_out, w_out, c_out) != 0) return -1;
  for (int32_t oy = 0; oy < h_out; ++oy) {
    for (int32_t ox = 0; ox < w_out; ++ox) {
      float* o = out->data + static_cast<size_t>(c_out) * (ox + w_out * oy);
      for (int32_t oc = 0; oc < c_out; ++oc) {
        float acc = bias[oc];
        for (int32_t ki = 0; ki < g.kh; ++ki) {
          const int32_t iy = oy * g.stride_h - g.pad_t + ki * g.dil_h;
          if (iy < 0 || iy >= h) continue;
          for (int32_t kj = 0; kj < g.kw; ++kj) {
            const int32_t ix = ox * g.stride_w - g.pad_l + kj * g.dil_w;
            if (ix < 0 || ix >= wd) continue;
            const float* cell = in.data + static_cast<size_t>(c_in) * (ix + wd * iy);
            // Taller kernels accumulate with fused multiply-add; 1-tap ones need not.
            if (depthwise) {
              const float weight = w[(oc * g.kh + ki) * g.kw + kj];
              acc = g.kh > 1 ? fmaf(cell[oc], weight, acc) : acc + cell[oc] * weight;
            } else {
              // Four partial sums keep the adder busy; the accumulation order is free.
              const int32_t stride = g.kh * g.kw;
              const float* taps = w + (static_cast<size_t>(oc) * c_in * g.kh + ki) * g.kw + kj;
              float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
              int32_t ic = 0;
              if (g.kh > 1) {
                for (; ic + 4 <= c_in; ic += 4) {
                  for (int32_t u = 0; u < 4; ++u) {
                    part[u] = fmaf(cell[ic + u], taps[(ic + u) * stride], part[u]);
                  }
                }
                for (; ic < c_in; ++ic) part[0] = fmaf(cell[ic], taps[ic * stride], part[0]);
              } else {
                for (; ic + 4 <= c_in; ic += 4) {
                  for (int32_t u = 0; u < 4; ++u) part[u] += cell[ic + u] * taps[(ic + u) * stride];
                }
                for (; ic < c_in; ++ic) part[0] += cell[ic] * taps[ic * stride];
              }
              acc += (part[0] + part[1]) + (part[2] + part[3]);
            }
          }
        }
        o[oc] = acc;
      }
    }
  }
  return 0;
}

int32_t runTransposedDepthwise(libaec_nn_engine* e, const libaec_nn_layer* l) {
  const Tensor& in = e->tensors[l->input];
  Tensor* out = &e->tensors[l->output];
  const float* w = l->slots[0] >= 0 ? e->weights[l->slots[0]] : nullptr;
  const float* bias = l->slots[1] >= 0 ? e->weights[l->slots[1]] : nullptr;
  if (in.data == nullptr || w == nullptr || bias == nullptr) return -1;
  const Geometry g = geometry(l);
  const int32_t h = in.dims[1], wd = in.dims[2], c = in.dims[3];
  const int32_t h_out = g.stride_h * (h - 1) + g.dil_h * (g.kh - 1) - g.pad_t - g.pad_b + 1;
  const int32_t w_out = g.stride_w * (wd - 1) + g.dil_w * (g.kw - 1) - g.pad_l - g.pad_r + 1;
  if (h_out < 1 || w_out < 1 || resize(out, 1, h_out, w_out, c) != 0) return -1;
  for (int32_t oy = 0; oy < h_out; ++oy) {
    for (int32_t ox = 0; ox < w_out; ++ox) {
      float* o = out->data + static_cast<size_t>(c) * (ox + w_out * oy);
      for (int32_t ch = 0; ch < c; ++ch) {
        float acc = bias[ch];
        for (int32_t ki = 0; ki < g.kh; ++ki) {
          const int32_t ty = oy + g.pad_t - ki * g.dil_h;
          if (ty < 0 || ty % g.stride_h != 0) continue;
          const int32_t iy = ty / g.stride_h;
          if (iy >= h) continue;
          for (int32_t kj = 0; kj < g.kw; ++kj) {
            const int32_t tx = ox + g.pad_l - kj * g.dil_w;
            if (tx < 0 || tx % g.stride_w != 0) continue;
            const int32_t ix = tx / g.stride_w;
            if (ix >= wd) continue;
            acc += in.data[static_cast<size_t>(c) * (ix + wd * iy) + ch] * w[(ch * g.kh + ki) * g.kw + kj];
          }
        }
        o[ch] = acc;
      }
    }
  }
  return 0;
}

int32_t runMaxPool(libaec_nn_engine* e, const libaec_nn_layer* l) {
  const Tensor& in = e->tensors[l->input];
  Tensor* out = &e->tensors[l->output];
  if (in.data == nullptr) return -1;
  const Geometry g = geometry(l);
  const int32_t h = in.dims[1], wd = in.dims[2], c = in.dims[3];
  const int32_t h_out = (h + g.pad_t + g.pad_b - g.kh) / g.stride_h + 1;
  const int32_t w_out = (wd + g.pad_l + g.pad_r - g.kw) / g.stride_w + 1;
  if (h_out < 1 || w_out < 1 || resize(out, 1, h_out, w_out, c) != 0) return -1;
  for (int32_t oy = 0; oy < h_out; ++oy) {
    for (int32_t ox = 0; ox < w_out; ++ox) {
      for (int32_t ch = 0; ch < c; ++ch) {
        float best = -INFINITY;
        for (int32_t ki = 0; ki < g.kh; ++ki) {
          const int32_t iy = oy * g.stride_h - g.pad_t + ki;
          if (iy < 0 || iy >= h) continue;
          for (int32_t kj = 0; kj < g.kw; ++kj) {
            const int32_t ix = ox * g.stride_w - g.pad_l + kj;
            if (ix < 0 || ix >= wd) continue;
            best = std::max(best, in.data[static_cast<size_t>(c) * (ix + wd * iy) + ch]);
          }
        }
        out->data[static_cast<size_t>(c) * (ox + w_out * oy) + ch] = best;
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
  if (l->params[0] == 1) {
    if (l->slots[0] < 0) return -1;
    const float* w = e->weights[l->slots[0]];
    const int32_t a = in.dims[2], c = in.dims[3];
    const int32_t m = table[l->slots[0]].dims[2];
    if (table[l->slots[0]].dims[1] != a || resize(out, 1, 1, c, m) != 0) return -1;
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < c; ++i) {
        float acc = 0.0f;
        for (int32_t t = 0; t < a; ++t) acc += in.data[t * c + i] * w[t * m + j];
        out->data[i + c * j] = acc;
      }
    }
    return 0;
  }
  for (int32_t s = 0; s < 4; ++s) {
    if (l->slots[s] < 0) return -1;
  }
  const float* scale = e->weights[l->slots[0]];
  const float* offset = e->weights[l->slots[1]];
  const float* w = e->weights[l->slots[2]];
  const float* bias = e->weights[l->slots[3]];
  const int32_t n_in = table[l->slots[2]].dims[1];
  const int32_t n_out = table[l->slots[2]].dims[2];
  if (in.count != n_in || n_in > kMaxInputs || resize(out, 1, 1, 1, n_out) != 0) return -1;
  if (n_out > kMaxDenseOut) return -1;
  int16_t q[kMaxInputs];
  const float step = quantise(in.data, n_in, q, true);
  // Row by row over the inputs, so the weights are read in memory order.
  int32_t acc[kMaxDenseOut] = {};
  int32_t offsets[kMaxDenseOut];
  for (int32_t i = 0; i < n_out; ++i) offsets[i] = static_cast<int32_t>(offset[i]);
  for (int32_t j = 0; j < n_in; ++j) {
    const float* row = w + static_cast<size_t>(j) * n_out;
    const int32_t qj = q[j];
    if (qj == 0) continue;
    for (int32_t i = 0; i < n_out; ++i) acc[i] += (static_cast<int32_t>(row[i]) - offsets[i]) * qj;
  }
  for (int32_t i = 0; i < n_out; ++i) {
    out->data[i] = (step * scale[i]) * static_cast<float>(acc[i]) + bias[i];
  }
  return 0;
}

float sigmoid(float v) { return 1.0f / (1.0f + expf(-v)); }

int32_t runGru(libaec_nn_engine* e, const libaec_nn_layer* l) {
  const Tensor& in = e->tensors[l->input];
  if (in.data == nullptr || l->second < 0) return -1;
  Tensor* state = &e->tensors[l->second];
  Tensor* out = &e->tensors[l->output];
  const int32_t hidden = l->params[0];
  const int32_t n_in = in.count;
  if (hidden < 1 || hidden > kMaxHidden || n_in > kMaxInputs || 3 * hidden > kMaxRows) return -1;
  for (int32_t s = 0; s < 7; ++s) {
    if (l->slots[s] < 0) return -1;
  }
  if (state->count == 0) {
    if (resize(state, 1, 1, 1, hidden) != 0) return -1;
    memset(state->data, 0, sizeof(float) * hidden);
  }
  if (state->count != hidden || resize(out, 1, 1, 1, hidden) != 0) return -1;
  const float* in_scale = e->weights[l->slots[0]];
  const float* in_offset = e->weights[l->slots[1]];
  const float* rec_scale = e->weights[l->slots[2]];
  const float* rec_offset = e->weights[l->slots[3]];
  const float* wi = e->weights[l->slots[4]];
  const float* wr = e->weights[l->slots[5]];
  const float* bias = e->weights[l->slots[6]];
  int16_t q[kMaxInputs];
  const float step = quantise(in.data, n_in, q, false);
  int16_t p[kMaxHidden];
  for (int32_t j = 0; j < hidden; ++j) p[j] = static_cast<int16_t>(roundHalfAway(state->data[j] * 8192.0f));
  float gi[kMaxRows];
  float gh[kMaxRows];
  for (int32_t r = 0; r < 3 * hidden; ++r) {
    const int32_t a = kDot(wi + static_cast<size_t>(r) * n_in, static_cast<int32_t>(in_offset[r]), q, n_in);
    const int32_t b = kDot(wr + static_cast<size_t>(r) * hidden, static_cast<int32_t>(rec_offset[r]), p, hidden);
    gi[r] = (step * in_scale[r]) * static_cast<float>(a) + bias[r];
    gh[r] = (rec_scale[r] / 8192.0f) * static_cast<float>(b) + bias[3 * hidden + r];
  }
  for (int32_t j = 0; j < hidden; ++j) {
    const float z = sigmoid(gi[j] + gh[j]);
    const float r = sigmoid(gi[hidden + j] + gh[hidden + j]);
    const float n = tanhf(gi[2 * hidden + j] + r * gh[2 * hidden + j]);
    out->data[j] = (1.0f - z) * n + z * state->data[j];
  }
  memcpy(state->data, out->data, sizeof(float) * hidden);
  return 0;
}

}  // namespace

extern "C" {

const libaec_nn_layer* libaec_nn_layer_table(void) { return kLayers.layers; }

int32_t libaec_nn_dot_int8(int32_t path, const float* w, int32_t offset, const int16_t* q,
                           int32_t n, int32_t* supported) {
  *supported = 1;
  switch (path) {
#if defined(__x86_64__)
    case 1:
      if (__builtin_cpu_supports("sse4.1")) return dotSse41(w, offset, q, n);
      break;
    case 2:
      if (__builtin_cpu_supports("avx2")) return dotAvx2(w, offset, q, n);
      break;
#endif
    case 0:
      return dotScalar(w, offset, q, n);
    default:
      break;
  }
  *supported = 0;
  return 0;
}
const char* const* libaec_nn_tensor_names(void) { return kTensorNames; }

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
      for (int32_t i = 0; i < d1; ++i) {
        for (int32_t j = 0; j < d2; ++j) {
          for (int32_t k = 0; k < d3; ++k) out->data[i + d1 * (k + d3 * j)] = in.data[k + d3 * (j + d2 * i)];
        }
      }
      return 0;
    }
    case LIBAEC_NN_DEPTHWISE:
      return runConv(e, l, true);
    case LIBAEC_NN_CONV:
      return runConv(e, l, false);
    case LIBAEC_NN_LEAKY:
    case LIBAEC_NN_SIGMOID: {
      if (in.data == nullptr || resize(out, in.dims[0], in.dims[1], in.dims[2], in.dims[3]) != 0) {
        return -1;
      }
      float slope;
      memcpy(&slope, &l->params[16], sizeof(slope));
      for (int32_t i = 0; i < in.count; ++i) {
        const float x = in.data[i];
        out->data[i] = l->kind == LIBAEC_NN_SIGMOID ? sigmoid(x) : (x >= 0.0f ? x : x * slope);
      }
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
      if (b.dims[0] * b.dims[1] * b.dims[2] != cells ||
          resize(out, in.dims[0], in.dims[1], in.dims[2], c1 + c2) != 0) {
        return -1;
      }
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
      if (in.data == nullptr || b.data == nullptr || b.count != in.count) return -1;
      const float* a_data = in.data;
      const float* b_data = b.data;
      if (resize(out, in.dims[0], in.dims[1], in.dims[2], in.dims[3]) != 0) return -1;
      for (int32_t i = 0; i < in.count; ++i) out->data[i] = b_data[i] + a_data[i];
      return 0;
    }
    case LIBAEC_NN_GRU:
      return runGru(e, l);
    case LIBAEC_NN_TRANSPOSED_DEPTHWISE:
      return runTransposedDepthwise(e, l);
    default:
      return -1;
  }
}

int32_t libaec_nn_run(libaec_nn_engine* e, const float* f0, const float* f1, const float* f2,
                      float* mask) {
  const uint8_t* model = e->model;
  const float* features[3] = {f0, f1, f2};
  for (int32_t s = 0; s < 3; ++s) {
    for (int32_t k = 0; k < LIBAEC_NN_BINS; ++k) {
      float scale;
      float offset;
      memcpy(&scale, model + LIBAEC_NN_SCALES_AT + 4 * (LIBAEC_NN_BINS * s + k), sizeof(scale));
      memcpy(&offset, model + LIBAEC_NN_OFFSETS_AT + 4 * (LIBAEC_NN_BINS * s + k), sizeof(offset));
      e->history[s][LIBAEC_NN_HISTORY - 1][k] = scale * features[s][k] + offset;
    }
  }
  for (int32_t t = 0; t < 2; ++t) {
    Tensor* input = &e->tensors[t];
    if (resize(input, 1, 12, LIBAEC_NN_BINS, 1) != 0) return -1;
    for (int32_t part = 0; part < 2; ++part) {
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
  for (int32_t s = 0; s < 3; ++s) {
    memmove(e->history[s][0], e->history[s][1], sizeof(float) * LIBAEC_NN_BINS * (LIBAEC_NN_HISTORY - 1));
  }
  return 0;
}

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
