#include "aec/band_split.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "aec/cpu_features.h"
#include "aec/instance.h"

#if defined(LIBAEC_X86_DISPATCH)
#include <immintrin.h>
#endif

namespace {

// Allpass coefficients, unsigned Q16.
constexpr uint16_t kCascadeA[5] = {6448, 36904, 56090, 62838, 64887};
constexpr uint16_t kCascadeB[5] = {21380, 48624, 60430, 64153, 65347};

// Three-band analysis filters: a cosine-modulated bank over one 55-tap prototype (band 0 the
// low-pass), stored as 56 floats with a zero last. The prototype was fitted for near-perfect
// reconstruction through split and merge (about -42 dB of error at a delay of 54 samples) with its
// stopband beyond a third of the band edge at -62 dB; design/three_band_filters.py derives the
// table.
constexpr float kThreeBand[3][56] = {
    {
        0.00121378f, 0.00357775f, 0.00492294f, 0.00347058f, 0.000642679f, 0.000536813f,
        0.00532494031f, 0.0119794618f, 0.0148872022f, 0.0107855145f, 0.00265038414f,
        0.000313941212f, 0.0132735638f, 0.0366307981f, 0.0478451164f, 0.0305061803f, 0.00347612019f,
        0.00871997777f, 0.0566741676f, 0.0987825696f, 0.0795562123f, 0.0132630599f, -0.0187305079f,
        0.0427258386f, 0.16756789f, 0.269729872f, 0.287022785f, 0.213111735f, 0.0769075234f,
        -0.0722739015f, -0.16756789f, -0.159455f, -0.0699032072f, 0.0132630599f, 0.0213170228f,
        -0.0264687097f, -0.0566741676f, -0.0325434001f, 0.0129730572f, 0.0305061803f, 0.0128200603f,
        -0.00981519277f, -0.0132735638f, -0.00117164455f, 0.00989136826f, 0.0107855145f,
        0.0039890138f, -0.00320988712f, -0.00532494031f, -0.00200341339f, 0.00239851068f,
        0.00347058f, 0.0013191f, -0.000958655f, -0.00121378f, 0.0f,
    },
    {
        0.00121378f, -0.00261909f, -0.00360384f, 0.00347058f, 0.00175583168f, 0.00146660039f,
        0.00532494031f, -0.0087695747f, -0.0108981884f, 0.0107855145f, 0.00724098412f,
        0.000857703341f, 0.0132735638f, -0.0268156053f, -0.0350250561f, 0.0305061803f,
        0.00949693697f, 0.0238234223f, 0.0566741676f, -0.0723138598f, -0.0582391894f, 0.0132630599f,
        -0.0511726993f, 0.116729162f, 0.16756789f, -0.197455971f, -0.210115261f, 0.213111735f,
        0.210115261f, -0.197455971f, -0.16756789f, 0.116729162f, 0.0511726993f, 0.0132630599f,
        0.0582391894f, -0.0723138598f, -0.0566741676f, 0.0238234223f, -0.00949693697f,
        0.0305061803f, 0.0350250561f, -0.0268156053f, -0.0132735638f, 0.000857703341f,
        -0.00724098412f, 0.0107855145f, 0.0108981884f, -0.0087695747f, -0.00532494031f,
        0.00146660039f, -0.00175583168f, 0.00347058f, 0.00360384f, -0.00261909f, -0.00121378f, 0.0f,
    },
    {
        0.00121378f, -0.000958655f, -0.0013191f, 0.00347058f, -0.00239851068f, -0.00200341339f,
        0.00532494031f, -0.00320988712f, -0.0039890138f, 0.0107855145f, -0.00989136826f,
        -0.00117164455f, 0.0132735638f, -0.00981519277f, -0.0128200603f, 0.0305061803f,
        -0.0129730572f, -0.0325434001f, 0.0566741676f, -0.0264687097f, -0.0213170228f,
        0.0132630599f, 0.0699032072f, -0.159455f, 0.16756789f, -0.0722739015f, -0.0769075234f,
        0.213111735f, -0.287022785f, 0.269729872f, -0.16756789f, 0.0427258386f, 0.0187305079f,
        0.0132630599f, -0.0795562123f, 0.0987825696f, -0.0566741676f, 0.00871997777f,
        -0.00347612019f, 0.0305061803f, -0.0478451164f, 0.0366307981f, -0.0132735638f,
        0.000313941212f, -0.00265038414f, 0.0107855145f, -0.0148872022f, 0.0119794618f,
        -0.00532494031f, 0.000536813f, -0.000642679f, 0.00347058f, -0.00492294f, 0.00357775f,
        -0.00121378f, 0.0f,
    },
};

constexpr int kSplit3History = 54;
constexpr int kMerge3History = 18;
constexpr int kMerge3Taps = 19;

constexpr int kSplit3Phase = kSplit3History / 3 + 160;

// Synthesis phase phi of band b uses g[t] = h_b[54 - 3t + phi], zero above index 54.
struct Merge3Taps {
  float g[3][3][kMerge3Taps];
  constexpr Merge3Taps() : g() {
    for (int b = 0; b < 3; ++b) {
      for (int phi = 0; phi < 3; ++phi) {
        for (int t = 0; t < kMerge3Taps; ++t) {
          const int index = 54 - 3 * t + phi;
          g[b][phi][t] = index <= 54 ? kThreeBand[b][index] : 0.0f;
        }
      }
    }
  }
};
constexpr Merge3Taps kMerge3;

#if defined(LIBAEC_X86_DISPATCH)
// Eight outputs i of every band and phase at a time, nine independent sums in tap order; the bands
// are then added in band order from zero and scaled, as the one-by-one loop does. Returns how many
// outputs i it made (a multiple of 8).
__attribute__((target("avx"))) int32_t merge3Avx(const float* const v[3], float* out, int32_t n) {
  int32_t first = 0;
  for (; first + 8 <= n; first += 8) {
    __m256 sum[3][3];
    for (int b = 0; b < 3; ++b) {
      for (int phi = 0; phi < 3; ++phi) sum[b][phi] = _mm256_setzero_ps();
    }
    // Unrolled, so that the nine sums stay in registers and the taps are constants.
#pragma GCC unroll 19
    for (int t = 0; t < kMerge3Taps; ++t) {
#pragma GCC unroll 3
      for (int b = 0; b < 3; ++b) {
        const __m256 x = _mm256_loadu_ps(v[b] + first + t);
#pragma GCC unroll 3
        for (int phi = 0; phi < 3; ++phi) {
          sum[b][phi] = _mm256_add_ps(
              sum[b][phi], _mm256_mul_ps(_mm256_set1_ps(kMerge3.g[b][phi][t]), x));
        }
      }
    }
    alignas(32) float merged[3][8];
    const __m256 three = _mm256_set1_ps(3.0f);
    for (int phi = 0; phi < 3; ++phi) {
      __m256 acc = _mm256_add_ps(_mm256_setzero_ps(), sum[0][phi]);
      acc = _mm256_add_ps(acc, sum[1][phi]);
      acc = _mm256_add_ps(acc, sum[2][phi]);
      _mm256_store_ps(merged[phi], _mm256_mul_ps(three, acc));
    }
    for (int lane = 0; lane < 8; ++lane) {
      for (int phi = 0; phi < 3; ++phi) out[3 * (first + lane) + phi] = merged[phi][lane];
    }
  }
  return first;
}

// Sixteen outputs of the first kBands bands at a time: the bands read the same inputs, and the
// sums are independent, so the adds do not wait on each other. Each sum still runs in tap order
// from zero. Returns how many outputs it made (a multiple of 16).
template <int kBands>
__attribute__((target("avx"))) int32_t split3Avx(const float (*phase)[kSplit3Phase],
                                                 float* const bands[3], int32_t n) {
  int32_t first = 0;
  for (; first + 16 <= n; first += 16) {
    __m256 a[kBands];
    __m256 b[kBands];
    for (int k = 0; k < kBands; ++k) a[k] = b[k] = _mm256_setzero_ps();
    // Unrolled, so that the sums stay in registers and each tap's phase and offset are constants.
#pragma GCC unroll 55
    for (int t = 0; t < 55; ++t) {
      const float* x = phase[t % 3] + first + t / 3;
      const __m256 lo = _mm256_loadu_ps(x);
      const __m256 hi = _mm256_loadu_ps(x + 8);
#pragma GCC unroll 3
      for (int k = 0; k < kBands; ++k) {
        const __m256 h = _mm256_set1_ps(kThreeBand[k][t]);
        a[k] = _mm256_add_ps(a[k], _mm256_mul_ps(h, lo));
        b[k] = _mm256_add_ps(b[k], _mm256_mul_ps(h, hi));
      }
    }
    for (int k = 0; k < kBands; ++k) {
      _mm256_storeu_ps(bands[k] + first, a[k]);
      _mm256_storeu_ps(bands[k] + first + 8, b[k]);
    }
  }
  return first;
}
#endif

int16_t saturate16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// One allpass section. The output is formed in wrapping 32-bit arithmetic, as the fixed-point
// design expects; it is computed unsigned so that a wrap is defined behaviour.
int32_t allpassSection(int32_t x, uint16_t c, int32_t* memory) {
  int64_t wide = static_cast<int64_t>(x) - memory[1];
  if (wide > INT32_MAX) wide = INT32_MAX;
  if (wide < INT32_MIN) wide = INT32_MIN;
  const int32_t d = static_cast<int32_t>(wide);
  const uint32_t high = static_cast<uint32_t>(static_cast<int64_t>(d >> 16) * c);
  const uint32_t low = (static_cast<uint32_t>(d & 0xFFFF) * c) >> 16;
  const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(memory[0]) + high + low);
  memory[0] = x;
  memory[1] = y;
  return y;
}

int32_t cascade(int32_t x, const uint16_t* coefficients, int32_t* memory) {
  for (int s = 0; s < 5; ++s) x = allpassSection(x, coefficients[s], memory + 2 * s);
  return x;
}

#if defined(LIBAEC_X86_DISPATCH)
// phase[r][j] = window[3j + r] for eight j at a time: the three vectors over 24 inputs hold each
// phase's eight values in distinct lanes, so two blends and one permutation gather them. Returns
// how many j it did.
__attribute__((target("avx2"))) int32_t deinterleave3Avx2(const float* window,
                                                         float (*phase)[kSplit3Phase],
                                                         int32_t count) {
  const __m256i order0 = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  const __m256i order1 = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
  const __m256i order2 = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
  int32_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256 a = _mm256_loadu_ps(window + 3 * j);
    const __m256 b = _mm256_loadu_ps(window + 3 * j + 8);
    const __m256 c = _mm256_loadu_ps(window + 3 * j + 16);
    const __m256 t0 = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24);
    const __m256 t1 = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49);
    const __m256 t2 = _mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92);
    _mm256_storeu_ps(phase[0] + j, _mm256_permutevar8x32_ps(t0, order0));
    _mm256_storeu_ps(phase[1] + j, _mm256_permutevar8x32_ps(t1, order1));
    _mm256_storeu_ps(phase[2] + j, _mm256_permutevar8x32_ps(t2, order2));
  }
  return j;
}
#endif

// Bands 0 .. count - 1 of a split; the memory advances as for all three.
void split3Bands(libaec_split3_memory* memory, const float* in, float* const bands[3],
                 int32_t count, int32_t n) {
  float* window = memory->analysis;
  memcpy(window + kSplit3History, in, sizeof(float) * 3 * n);
  int32_t done = 0;
#if defined(__SSE2__)
  // Four outputs at a time, each summed in tap order. Output i reads window[3i + t], which is
  // entry i + t / 3 of phase t % 3 of the window.
  float phase[3][kSplit3Phase];
  int32_t j0 = 0;
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx2()) j0 = deinterleave3Avx2(window, phase, kSplit3History / 3 + n);
#endif
  for (int32_t j = j0; j < kSplit3History / 3 + n; ++j) {
    for (int r = 0; r < 3; ++r) phase[r][j] = window[3 * j + r];
  }
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx()) {
    done = count == 1 ? split3Avx<1>(phase, bands, n) : split3Avx<3>(phase, bands, n);
  }
#endif
#endif
  for (int b = 0; b < count; ++b) {
    const float* h = kThreeBand[b];
    int32_t first = done;
#if defined(__SSE2__)
    for (; first + 4 <= n; first += 4) {
      __m128 sum = _mm_setzero_ps();
      for (int t = 0; t < 55; ++t) {
        sum = _mm_add_ps(sum,
                         _mm_mul_ps(_mm_set1_ps(h[t]), _mm_loadu_ps(phase[t % 3] + first + t / 3)));
      }
      _mm_storeu_ps(bands[b] + first, sum);
    }
#endif
    for (int32_t i = first; i < n; ++i) {
      const float* w = window + 3 * i;
      float sum = 0.0f;
      for (int t = 0; t < 55; ++t) sum += h[t] * w[t];
      bands[b][i] = sum;
    }
  }
  memmove(window, window + 3 * n, sizeof(float) * kSplit3History);
}

}  // namespace

extern "C" {

void libaec_split2(libaec_split2_memory* memory, const int16_t* in, int16_t* low, int16_t* high,
                   int32_t n) {
  if (memory == nullptr || in == nullptr || low == nullptr || high == nullptr) return;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t a = cascade(in[2 * i + 1] * 1024, kCascadeA, memory->analysis_a);
    const int64_t b = cascade(in[2 * i] * 1024, kCascadeB, memory->analysis_b);
    low[i] = saturate16((a + b + 1024) >> 11);
    high[i] = saturate16((a - b + 1024) >> 11);
  }
}

void libaec_merge2(libaec_split2_memory* memory, const int16_t* low, const int16_t* high,
                   int16_t* out, int32_t n) {
  if (memory == nullptr || low == nullptr || high == nullptr || out == nullptr) return;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t a = cascade((low[i] + high[i]) * 1024, kCascadeB, memory->synthesis_b);
    const int64_t b = cascade((low[i] - high[i]) * 1024, kCascadeA, memory->synthesis_a);
    out[2 * i] = saturate16((b + 512) >> 10);
    out[2 * i + 1] = saturate16((a + 512) >> 10);
  }
}

void libaec_split3(libaec_split3_memory* memory, const float* in, float* const bands[3],
                   int32_t n) {
  if (memory == nullptr || in == nullptr || bands == nullptr) return;
  if (bands[0] == nullptr || bands[1] == nullptr || bands[2] == nullptr) return;
  if (n < 1 || n > 160) return;
  split3Bands(memory, in, bands, 3, n);
}

void libaec_split3_low(libaec_split3_memory* memory, const float* in, float* low, int32_t n) {
  if (memory == nullptr || in == nullptr || low == nullptr) return;
  if (n < 1 || n > 160) return;
  float* const bands[3] = {low, nullptr, nullptr};
  split3Bands(memory, in, bands, 1, n);
}

void libaec_merge3(libaec_split3_memory* memory, const float* const bands[3], float* out,
                   int32_t n) {
  if (memory == nullptr || bands == nullptr || out == nullptr) return;
  if (bands[0] == nullptr || bands[1] == nullptr || bands[2] == nullptr) return;
  if (n < 1 || n > 160) return;
  const float* v[3];
  for (int b = 0; b < 3; ++b) {
    memcpy(memory->synthesis[b] + kMerge3History, bands[b], sizeof(float) * n);
    v[b] = memory->synthesis[b];
  }
  int32_t done = 0;
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx()) done = merge3Avx(v, out, n);
#endif
  float acc[480] = {};
  for (int b = 0; b < 3; ++b) {
    const float (*g)[kMerge3Taps] = kMerge3.g[b];
    int32_t first = done;
#if defined(__SSE2__)
    // Four outputs i at a time per phase, each summed in tap order, then added in as one by one.
    for (; first + 4 <= n; first += 4) {
      float sums[3][4];
      for (int phi = 0; phi < 3; ++phi) {
        __m128 sum = _mm_setzero_ps();
        for (int t = 0; t < kMerge3Taps; ++t) {
          sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(g[phi][t]), _mm_loadu_ps(v[b] + first + t)));
        }
        _mm_storeu_ps(sums[phi], sum);
      }
      for (int lane = 0; lane < 4; ++lane) {
        for (int phi = 0; phi < 3; ++phi) acc[3 * (first + lane) + phi] += sums[phi][lane];
      }
    }
#endif
    for (int32_t i = first; i < n; ++i) {
      for (int phi = 0; phi < 3; ++phi) {
        float sum = 0.0f;
        for (int t = 0; t < kMerge3Taps; ++t) sum += g[phi][t] * v[b][i + t];
        acc[3 * i + phi] += sum;
      }
    }
  }
  for (int32_t k = 3 * done; k < 3 * n; ++k) out[k] = 3.0f * acc[k];
  for (int b = 0; b < 3; ++b) {
    memmove(memory->synthesis[b], memory->synthesis[b] + n, sizeof(float) * kMerge3History);
  }
}

void libaec_farend_frame_tick(libaec_instance* instance) {
  if (instance == nullptr) return;
  const int32_t before = instance->farend_frames;
  if (before < INT32_MAX) instance->farend_frames = before + 1;
  if (before == 1) {
    memset(&instance->farend_split2, 0, sizeof(instance->farend_split2));
    memset(&instance->farend2_split2, 0, sizeof(instance->farend2_split2));
    memset(&instance->farend_split3, 0, sizeof(instance->farend_split3));
    memset(&instance->farend2_split3, 0, sizeof(instance->farend2_split3));
  }
}

}  // extern "C"
