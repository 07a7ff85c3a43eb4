/*
 * Converts a stream between sample rates in 10 ms frames, using a separate windowed-sinc filter
 * for each output position in the frame. Creation designs the filters and records where in the
 * history each one starts. Processing appends the input behind the last taps - 1 samples, computes
 * the outputs and moves the newest taps - 1 samples to the front, so frames must arrive in order.
 * Each stream needs its own resampler because that history is its state.
 */
#include "aec/frame_resampler.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "aec/cpu_features.h"

#if defined(LIBAEC_X86_DISPATCH)
#include <immintrin.h>
#endif

namespace {

constexpr double kPi = 3.141592653589793;

#if defined(LIBAEC_X86_DISPATCH)
// Eight outputs at a time, two groups side by side: lane l of a group sums its own filter over its
// own inputs in tap order from zero, as the one-by-one loop does. Returns how many outputs it made.
__attribute__((target("avx2"))) int32_t computeGroupsAvx2(const libaec_resampler* r, float* out) {
  // Requires lanes to be set, and a multiply followed by a separate add, since a fused operation
  // would round differently from the scalar loop. For 441 outputs there are 55 groups: 27 pairs,
  // one single group, and output 440 left to the caller.
  const int32_t taps = r->taps;
  const int32_t groups = r->out_length / 8;
  const size_t group_size = static_cast<size_t>(taps) * 8;
  int32_t g = 0;
  for (; g + 2 <= groups; g += 2) {
    const float* h0 = r->lanes + static_cast<size_t>(g) * group_size;
    const float* h1 = h0 + group_size;
    __m256i at0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r->start + 8 * g));
    __m256i at1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r->start + 8 * g + 8));
    const __m256i one = _mm256_set1_epi32(1);
    __m256 sum0 = _mm256_setzero_ps();
    __m256 sum1 = _mm256_setzero_ps();
    for (int32_t t = 0; t < taps; ++t) {
      // Each lane reads its own input position, beginning at that output's start, and all
      // positions move on by one sample per tap.
      const __m256 x0 = _mm256_i32gather_ps(r->history, at0, 4);
      const __m256 x1 = _mm256_i32gather_ps(r->history, at1, 4);
      sum0 = _mm256_add_ps(sum0, _mm256_mul_ps(_mm256_loadu_ps(h0 + 8 * t), x0));
      sum1 = _mm256_add_ps(sum1, _mm256_mul_ps(_mm256_loadu_ps(h1 + 8 * t), x1));
      at0 = _mm256_add_epi32(at0, one);
      at1 = _mm256_add_epi32(at1, one);
    }
    _mm256_storeu_ps(out + 8 * g, sum0);
    _mm256_storeu_ps(out + 8 * g + 8, sum1);
  }
  for (; g < groups; ++g) {
    const float* h = r->lanes + static_cast<size_t>(g) * group_size;
    __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r->start + 8 * g));
    __m256 sum = _mm256_setzero_ps();
    for (int32_t t = 0; t < taps; ++t) {
      const __m256 x = _mm256_i32gather_ps(r->history, at, 4);
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(h + 8 * t), x));
      at = _mm256_add_epi32(at, _mm256_set1_epi32(1));
    }
    _mm256_storeu_ps(out + 8 * g, sum);
  }
  return 8 * groups;
}
#endif

// Expects the new frame at history + taps - 1. Whatever the grouped path did not produce is
// computed one by one.
void computeFrame(libaec_resampler* r, float* out) {
  const int32_t taps = r->taps;
  int32_t done = 0;
#if defined(LIBAEC_X86_DISPATCH)
  if (r->lanes != nullptr) done = computeGroupsAvx2(r, out);
#endif
  for (int32_t j = done; j < r->out_length; ++j) {
    const float* h = r->filters + static_cast<size_t>(j) * taps;
    const float* x = r->history + r->start[j];
    float sum = 0.0f;
    for (int32_t t = 0; t < taps; ++t) sum += h[t] * x[t];
    out[j] = sum;
  }
  // The last taps - 1 samples become the past of the next frame. The two ranges overlap when the
  // frame is shorter than that, hence memmove.
  memmove(r->history, r->history + r->in_length, sizeof(float) * (taps - 1));
}

// NaN and out-of-range values are dealt with first because converting them to int16_t is
// undefined. Rounding follows the current mode, by default to even on ties: 2.5 becomes 2.
int16_t toS16(float v) {
  if (isnan(v)) return 0;
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(nearbyintf(v));
}

}  // namespace

extern "C" {

libaec_resampler* libaec_resampler_create(int32_t in_rate, int32_t out_rate) {
  // A rate must be a multiple of 100 for 10 ms to hold a whole number of samples.
  if (in_rate <= 0 || out_rate <= 0 || in_rate % 100 != 0 || out_rate % 100 != 0) return nullptr;
  // Rounds the ratio up, so the filter widens when the rate goes down. From 48000 to 16000 it is
  // 3, giving a half width of 48 and 97 taps; any increase in rate gives 16 and 33.
  const int64_t ratio = (static_cast<int64_t>(in_rate) + out_rate - 1) / out_rate;
  const int64_t half_width = 16 * (ratio > 1 ? ratio : 1);
  const int64_t taps = 2 * half_width + 1;
  const int64_t in_length = in_rate / 100;
  const int64_t out_length = out_rate / 100;
  // Sizes beyond 32 bits cannot be indexed; refuse them like a failed allocation.
  if (taps > INT32_MAX / 2 || out_length * taps > INT32_MAX) return nullptr;

  libaec_resampler* r = static_cast<libaec_resampler*>(calloc(1, sizeof(libaec_resampler)));
  if (r == nullptr) return nullptr;
  r->in_length = static_cast<int32_t>(in_length);
  r->out_length = static_cast<int32_t>(out_length);
  r->half_width = static_cast<int32_t>(half_width);
  r->taps = static_cast<int32_t>(taps);
  r->start = static_cast<int32_t*>(calloc(out_length, sizeof(int32_t)));
  r->filters = static_cast<float*>(calloc(out_length * taps, sizeof(float)));
  // The last output's filter window can reach one slot past the frame (with a zero coefficient);
  // zero padding keeps that read inside the allocation.
  r->history = static_cast<float*>(calloc(taps - 1 + in_length + taps, sizeof(float)));
  if (!r->start || !r->filters || !r->history) {
    libaec_resampler_free(r);
    return nullptr;
  }

  double* design = static_cast<double*>(calloc(taps, sizeof(double)));
  if (design == nullptr) {
    libaec_resampler_free(r);
    return nullptr;
  }
  // The cutoff in cycles per input sample, at 92 percent of the lower of the two Nyquist rates.
  // From 48000 to 16000 it is about 0.153, or 7360 Hz.
  const double fc = 0.5 * 0.92 * fmin(1.0, static_cast<double>(out_rate) / in_rate);
  const double hw = static_cast<double>(half_width);
  for (int64_t j = 0; j < out_length; ++j) {
    // The filter centre, counted from the frame's first sample and delayed by the half width so
    // that no future input is needed. From 48000 to 16000, output 1 has c = 3 - 48 = -45 and s =
    // -93, and its start in the history is -93 + 96 = 3.
    const double c = static_cast<double>(in_length) * j / out_length - hw;
    const double s = ceil(c - hw);
    double sum = 0.0;
    for (int64_t k = 0; k < taps; ++k) {
      const double a = (s + k) - c;
      design[k] = 0.0;
      // When c is not a whole number, the last tap falls outside the window and stays zero. From
      // 16000 to 48000, output 1 has c = -15.67 and s = -31, so tap 32 lies 16.67 from the centre,
      // beyond 16.
      if (fabs(a) > hw) continue;
      const double x = 2.0 * fc * a;
      // The limit at zero, where the quotient would be 0/0.
      const double sinc = x == 0.0 ? 1.0 : sin(kPi * x) / (kPi * x);
      const double window = 0.42 + 0.5 * cos(kPi * a / hw) + 0.08 * cos(2.0 * kPi * a / hw);
      design[k] = window * sinc;
      sum += design[k];
    }
    float* h = r->filters + j * taps;
    for (int64_t k = 0; k < taps; ++k) {
      // Scales each filter to a sum of one. The outputs sample the sinc at different fractions,
      // and without this a constant input would come out with a slight ripple.
      h[k] = static_cast<float>(sum != 0.0 ? design[k] / sum : design[k]);
    }
    r->start[j] = static_cast<int32_t>(s) + r->taps - 1;
  }
  free(design);
#if defined(LIBAEC_X86_DISPATCH)
  // Without this table the outputs are made one by one, with the same values.
  const int64_t groups = out_length / 8;
  // computeFrame takes a non-null lanes as leave to run the AVX2 code, so the table is built only
  // on a processor that has it.
  if (groups > 0 && libaec_cpu_has_avx2()) {
    r->lanes = static_cast<float*>(malloc(sizeof(float) * groups * 8 * taps));
    if (r->lanes != nullptr) {
      for (int64_t g = 0; g < groups; ++g) {
        for (int64_t t = 0; t < taps; ++t) {
          for (int64_t l = 0; l < 8; ++l) {
            // Regroups the coefficients so that one load fetches the same tap of eight outputs.
            // With 33 taps, tap 2 of output 13 (group 1, lane 5) goes from index 431 to (33 + 2) *
            // 8 + 5 = 285.
            r->lanes[(g * taps + t) * 8 + l] = r->filters[(g * 8 + l) * taps + t];
          }
        }
      }
    }
  }
#endif
  return r;
}

void libaec_resampler_free(libaec_resampler* resampler) {
  if (resampler == nullptr) return;
  free(resampler->start);
  free(resampler->filters);
  free(resampler->history);
  free(resampler->lanes);
  free(resampler);
}

// Reads in_length floats and writes out_length floats. Returns 0 on success, unlike the 16-bit
// variant, which returns the number of samples written.
int libaec_resampler_process(libaec_resampler* resampler, const float* in, float* out) {
  if (resampler == nullptr || in == nullptr || out == nullptr) return -1;
  memcpy(resampler->history + resampler->taps - 1, in, sizeof(float) * resampler->in_length);
  computeFrame(resampler, out);
  return 0;
}

int libaec_resampler_process_s16(libaec_resampler* resampler, const int16_t* in, int16_t* out) {
  if (resampler == nullptr || in == nullptr || out == nullptr) return -1;
  // The result array holds 480 floats, 10 ms at 48000 Hz. Checked before the history is touched,
  // so a refused call leaves the stream state unchanged.
  if (resampler->out_length > 480) return -1;
  float* frame = resampler->history + resampler->taps - 1;
  for (int32_t i = 0; i < resampler->in_length; ++i) frame[i] = in[i];
  float result[480];
  computeFrame(resampler, result);
  for (int32_t j = 0; j < resampler->out_length; ++j) out[j] = toS16(result[j]);
  return resampler->out_length;
}

}  // extern "C"
