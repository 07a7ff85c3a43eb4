#ifndef TOVRELA_SRC_AEC_FILTER_SERVICES_H_
#define TOVRELA_SRC_AEC_FILTER_SERVICES_H_

// Small operations around the adaptive echo filters: pre-emphasis, dot products and energies, the
// ERLE and clipping bookkeeping both filters do after a block, and the plain O(L^2) transforms for
// frame lengths without an FFT.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_core;

// out[i] = in[i] - c * in[i-1] with the core's emphasis c and in[-1] = *mem; afterwards *mem is the
// last input. `in` and `out` may be the same buffer. Nothing happens for a null pointer or n <= 0.
void libaec_preemphasis(struct libaec_core* core, float* mem, const float* in, float* out,
                        int32_t n);
// Single precision, accumulated four at a time.
float libaec_dot(const float* a, const float* b, int32_t n);
float libaec_dot_from(const float* a, const float* b, int32_t n, float start);
void libaec_power_spectrum(const float* re, const float* im, float* out, int32_t n);
// Sum of squares in double precision.
double libaec_energy(const float* x, int32_t n);
// Sum of squares in single precision, one fused multiply-add per sample in order.
float libaec_sum_squares(const float* x, int32_t n);

// Smooths the core's ERLE with this block's near-end and output energies; marks it converged above
// 5 dB.
void libaec_update_erle(struct libaec_core* core, double near_energy, double out_energy);
// 1 when both the near end and the output hold at least five samples beyond 29491 in magnitude.
int32_t libaec_block_clipped(const float* near, const float* out, int32_t n);

// Sums of x[i] cos(i * step) and x[i] sin(i * step) over the L samples, step = sign * 2 pi k / L,
// with a rotating phasor: sign -1 gives bin k of the forward transform, +1 its conjugate.
void libaec_dft_bin(const float* x, int32_t l, int32_t k, double sign, double* cos_sum,
                    double* sin_sum);
// Bins 0..L/2: re_k = sum x_n cos(2 pi k n / L), im_k = -sum x_n sin(2 pi k n / L); im at DC and
// Nyquist set to 0.
void libaec_dft(const float* x, float* re, float* im, int32_t l);
// Inverse of libaec_dft including the 1/L scaling.
void libaec_idft(const float* re, const float* im, float* out, int32_t l);
// libaec_dft in the packed layout of the FFT.
void libaec_dft_packed(const float* x, float* out, int32_t l);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_FILTER_SERVICES_H_
