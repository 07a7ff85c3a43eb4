/*
 * Transforms, filters, windows and rounds blocks of float samples. Forward and inverse transforms
 * both run on one packed forward plan, the inverse by way of a second forward pass, and
 * libaec_fft_packed_or_dft falls back to sums bin by bin when no handle fits the length. The
 * high-pass and de-emphasis filters carry their memories from call to call, so blocks must arrive
 * in signal order. Vector loops handle the bulk of the inverse transform and the quantiser, and
 * scalar loops finish the rest.
 */
#include "aec/core_signal.h"

#include <math.h>
#include <stdlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "aec/core.h"
#include "aec/filter_services.h"

namespace {

constexpr double kPi = 3.141592653589793;

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, 12 & 11 is 8. Zero
// would pass that test, hence v > 0.
bool isPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Any other length would land on row 3, so callers check for the four lengths first.
int32_t windowTableIndex(int32_t n) { return n == 128 ? 0 : n == 256 ? 1 : n == 512 ? 2 : 3; }

// sqrt(128/N) sin(pi i / N) for the four common frame lengths, each value held to six decimals.
struct WindowTables {
  float values[4][1024];
  // Row t uses its first 128 << t entries. For n = 512 the middle entry, i = 256, is sqrt(0.25) *
  // sin(pi / 2) = 0.5.
  WindowTables() {
    for (int32_t t = 0; t < 4; ++t) {
      const int32_t n = 128 << t;
      for (int32_t i = 0; i < n; ++i) {
        const double v = sqrt(128.0 / n) * sin(kPi * i / n);
        values[t][i] = static_cast<float>(round(v * 1e6) / 1e6);
      }
    }
  }
};
// Filled during static initialisation, so static initialisers in other files must not rely on it.
const WindowTables kWindowTables;

}  // namespace

extern "C" {

int32_t libaec_fft_create(int32_t n, libaec_fft** out) {
  if (out == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  *out = nullptr;
  // The upper limit also guards the fixed 1024-entry arrays in libaec_fft_inverse.
  if (n < 2 || n > 1024 || !isPowerOfTwo(n)) return LIBAEC_ERR_UNSPECIFIED;
  libaec_fft* fft = static_cast<libaec_fft*>(calloc(1, sizeof(libaec_fft)));
  if (fft == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  fft->n = static_cast<uint32_t>(n);
  fft->plan = libaec_fft_plan_create(n);
  if (fft->plan == nullptr) {
    free(fft);
    return LIBAEC_ERR_UNSPECIFIED;
  }
  *out = fft;
  return 0;
}

void libaec_fft_free(libaec_fft* fft) {
  if (fft == nullptr) return;
  libaec_fft_plan_free(fft->plan);
  free(fft);
}

int32_t libaec_fft_forward(libaec_fft* fft, const float* in, float* out, int32_t n) {
  if (fft == nullptr || in == nullptr || out == nullptr || n <= 0 ||
      static_cast<uint32_t>(n) != fft->n) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  libaec_fft_plan_packed(fft->plan, in, out);
  return 0;
}

// Folds the packed spectrum into a Hartley spectrum, a + b at k and a - b at n - k, and transforms
// that forward; folding the result the same way gives N times the signal, and the halving makes it
// N/2. For n = 4 the spectrum {1, 1, 1, 0} folds to four ones, whose transform is {4, 0, 0, 0},
// and the output is {2, 0, 0, 0}. The input is fully read before `out` is written, so the two may
// be the same array.
int32_t libaec_fft_inverse(libaec_fft* fft, const float* packed, float* out, int32_t n) {
  if (fft == nullptr || packed == nullptr || out == nullptr || n <= 1 ||
      static_cast<uint32_t>(n) != fft->n) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  const int32_t half = n / 2;
  float hartley[1024];
  float p[1024];
  hartley[0] = packed[0];
  hartley[half] = packed[1];
  int32_t k = 1;
#if defined(__SSE2__)
  for (; k + 4 <= half; k += 4) {
    const __m128 v0 = _mm_loadu_ps(packed + 2 * k);
    const __m128 v1 = _mm_loadu_ps(packed + 2 * k + 4);
    const __m128 a = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 b = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 difference = _mm_sub_ps(a, b);
    _mm_storeu_ps(hartley + k, _mm_add_ps(a, b));
    // The differences for k..k+3 belong at n-k down to n-k-3, so they are reversed before the
    // store.
    _mm_storeu_ps(hartley + n - k - 3,
                  _mm_shuffle_ps(difference, difference, _MM_SHUFFLE(0, 1, 2, 3)));
  }
#endif
  for (; k < half; ++k) {
    const float a = packed[2 * k];
    const float b = packed[2 * k + 1];
    hartley[k] = a + b;
    hartley[n - k] = a - b;
  }
  libaec_fft_plan_packed(fft->plan, hartley, p);
  // Halved first, then combined with the neighbour.
  out[0] = p[0] * 0.5f;
  out[half] = p[1] * 0.5f;
  k = 1;
#if defined(__SSE2__)
  const __m128 halves = _mm_set1_ps(0.5f);
  for (; k + 4 <= half; k += 4) {
    const __m128 v0 = _mm_loadu_ps(p + 2 * k);
    const __m128 v1 = _mm_loadu_ps(p + 2 * k + 4);
    const __m128 a = _mm_mul_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)), halves);
    const __m128 b = _mm_mul_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)), halves);
    const __m128 difference = _mm_sub_ps(a, b);
    _mm_storeu_ps(out + k, _mm_add_ps(a, b));
    _mm_storeu_ps(out + n - k - 3,
                  _mm_shuffle_ps(difference, difference, _MM_SHUFFLE(0, 1, 2, 3)));
  }
#endif
  for (; k < half; ++k) {
    const float a = p[2 * k] * 0.5f;
    const float b = p[2 * k + 1] * 0.5f;
    out[k] = a + b;
    out[n - k] = a - b;
  }
  return 0;
}

void libaec_dft_split(const float* in, float* re, float* im, int32_t n) {
  if (in == nullptr || re == nullptr || im == nullptr || n < 1) return;
  const int32_t half = n / 2;
  for (int32_t k = 0; k <= half; ++k) {
    double c;
    double s;
    libaec_dft_bin(in, n, k, 1.0, &c, &s);
    re[k] = static_cast<float>(c);
    // At these two bins the sine sum is 0 in theory; writing 0 keeps rounding residue out.
    im[k] = (k == 0 || k == half) ? 0.0f : static_cast<float>(-s);
  }
}

int32_t libaec_fft_packed_or_dft(libaec_core* core, const float* in, float* out, int32_t n) {
  if (core == nullptr || in == nullptr || out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (n == core->frame_len && core->fft_frame != nullptr &&
      libaec_fft_forward(core->fft_frame, in, out, n) == 0) {
    return 0;
  }
  if (core->fft_nlp_a != nullptr && static_cast<uint32_t>(n) == core->fft_nlp_a->n &&
      libaec_fft_forward(core->fft_nlp_a, in, out, n) == 0) {
    return 0;
  }
  if (n < 2) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t half = n / 2;
  // Every bin reads the whole input after earlier bins have been written, so `in` and `out` must
  // not overlap on this path.
  for (int32_t k = 0; k <= half; ++k) {
    double c;
    double s;
    libaec_dft_bin(in, n, k, 1.0, &c, &s);
    if (k == 0) {
      out[0] = static_cast<float>(c);
    } else if (k == half) {
      out[1] = static_cast<float>(c);
    } else {
      out[2 * k] = static_cast<float>(c);
      out[2 * k + 1] = static_cast<float>(s);
    }
  }
  return 0;
}

// From cleared memories a constant input of 1000 gives 982, then 946.648, and decays towards 0.
// Each input is read before its output is stored, so filtering in place works.
void libaec_highpass(libaec_core* core, const float* in, float* out, int32_t n) {
  if (core == nullptr || core->io == nullptr || in == nullptr || out == nullptr) return;
  float s1 = core->io->hpf_memory[0];
  float s2 = core->io->hpf_memory[1];
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    const float w = x + s1;
    const float y = 0.982f * w;
    s1 = 2.0f * (y - x) + s2;
    s2 = x - 0.9645508f * w;
    out[i] = y;
  }
  core->io->hpf_memory[0] = s1;
  core->io->hpf_memory[1] = s2;
}

// With emphasis 0.5 and a memory of 0, the samples 100, 0, 0 become 100, 50, 25, and 25 is kept
// for the next call.
void libaec_deemphasis(libaec_core* core, float* memory, float* samples, int32_t n) {
  if (core == nullptr || memory == nullptr || samples == nullptr || n <= 0) return;
  float previous = *memory;
  for (int32_t i = 0; i < n; ++i) {
    previous = samples[i] + core->emphasis * previous;
    samples[i] = previous;
  }
  *memory = previous;
}

void libaec_quantise16(const float* in, int16_t* out, int32_t n) {
  if (in == nullptr || out == nullptr) return;
  int32_t i = 0;
#if defined(__SSE2__)
  // Clamped first, so that the conversion (which rounds in the current mode, as nearbyintf does)
  // never sees a value out of range; NaNs, which the clamp would turn into -32768, become 0.
  const __m128 low = _mm_set1_ps(-32768.0f);
  const __m128 high = _mm_set1_ps(32767.0f);
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_loadu_ps(in + i);
    const __m128 b = _mm_loadu_ps(in + i + 4);
    const __m128 ca = _mm_and_ps(_mm_min_ps(_mm_max_ps(a, low), high), _mm_cmpord_ps(a, a));
    const __m128 cb = _mm_and_ps(_mm_min_ps(_mm_max_ps(b, low), high), _mm_cmpord_ps(b, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(_mm_cvtps_epi32(ca), _mm_cvtps_epi32(cb)));
  }
#endif
  // Takes the last n % 8 samples, or all of them without SSE2, by the same rules: 2.5 becomes 2
  // and 3.5 becomes 4 in the default rounding mode.
  for (; i < n; ++i) {
    const float v = in[i];
    if (isnan(v)) {
      out[i] = 0;
    } else if (v > 32767.0f) {
      out[i] = 32767;
    } else if (v < -32768.0f) {
      out[i] = -32768;
    } else {
      out[i] = static_cast<int16_t>(nearbyintf(v));
    }
  }
}

float libaec_sine_window(int32_t i, int32_t n) {
  if (n <= 0 || i < 0 || i >= n) return 0.0f;
  if (n == 128 || n == 256 || n == 512 || n == 1024) {
    return kWindowTables.values[windowTableIndex(n)][i];
  }
  // The half-sample offset makes this form symmetric and non-zero at i = 0, unlike the tables,
  // which start at exactly 0.
  return sinf((static_cast<float>(i) + 0.5f) * static_cast<float>(kPi) / static_cast<float>(n));
}

// The pointer refers to shared static storage and must not be freed.
const float* libaec_sine_window_table(int32_t n) {
  if (n == 128 || n == 256 || n == 512 || n == 1024) {
    return kWindowTables.values[windowTableIndex(n)];
  }
  return nullptr;
}

float libaec_window(int32_t i, int32_t n) { return libaec_sine_window(i, n); }

}  // extern "C"
