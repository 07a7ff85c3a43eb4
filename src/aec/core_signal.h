#ifndef TOVRELA_SRC_AEC_CORE_SIGNAL_H_
#define TOVRELA_SRC_AEC_CORE_SIGNAL_H_

// Signal routines the core's stages share: the real-FFT handle over the library's FFT plan, direct
// transforms for when no handle exists, the near-end high-pass filter, de-emphasis and the
// float-to-16-bit quantiser.
//
// Spectrum layouts: packed, N floats with [0] = DC, [1] = Nyquist, then (Re X[k], -Im X[k]) for
// 0 < k < N/2; split, N/2 + 1 real parts and N/2 + 1 true imaginary parts (0 at DC and Nyquist).

#include <stdint.h>

#include "aec/real_fft.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_core;

typedef struct libaec_fft {
  uint32_t n;  // A power of two in 2..1024.
  libaec_fft_plan* plan;
} libaec_fft;

// 0, or 12000 for a null `out`, N outside 2..1024 or not a power of two, or no memory.
int32_t libaec_fft_create(int32_t n, libaec_fft** out);
// Null is ignored.
void libaec_fft_free(libaec_fft* fft);
// N real samples to a packed spectrum; 12000 for a null argument or N other than the handle's.
int32_t libaec_fft_forward(libaec_fft* fft, const float* in, float* out, int32_t n);
// Packed spectrum to N samples equal to N/2 times the signal (callers scale the spectrum by 2/N
// first); 12000 for a null argument, N other than the handle's, or N <= 1.
int32_t libaec_fft_inverse(libaec_fft* fft, const float* packed, float* out, int32_t n);

// Direct transform into the split layout (N/2 + 1 values each).
void libaec_dft_split(const float* in, float* re, float* im, int32_t n);
// Packed transform with the core's frame FFT when N is frame_len, else with fft_nlp_a when it has
// length N, else directly. Always 0 once a transform ran; 12002 for a null argument.
int32_t libaec_fft_packed_or_dft(struct libaec_core* core, const float* in, float* out,
                                 int32_t n);

// Second-order high-pass filter with a double zero at DC; memories in the core's io record.
void libaec_highpass(struct libaec_core* core, const float* in, float* out, int32_t n);
// y[n] = x[n] + emphasis * y[n-1] in place; *memory is the last output.
void libaec_deemphasis(struct libaec_core* core, float* memory, float* samples, int32_t n);
// Clamp to -32768..32767, NaN to 0, nearest integer with ties to even.
void libaec_quantise16(const float* in, int16_t* out, int32_t n);

// Analysis and synthesis window of the non-linear processor: 0 outside 0 <= i < N;
// sqrt(128/N) * sin(pi*i/N) for N = 128, 256, 512 and 1024 (a table held to six decimals);
// sin((i + 0.5)*pi/N) in single precision otherwise.
float libaec_sine_window(int32_t i, int32_t n);
// The stored window of N = 128, 256, 512 or 1024 (N values), else null.
const float* libaec_sine_window_table(int32_t n);
float libaec_window(int32_t i, int32_t n);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_CORE_SIGNAL_H_
