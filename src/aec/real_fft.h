#ifndef TOVRELA_SRC_AEC_REAL_FFT_H_
#define TOVRELA_SRC_AEC_REAL_FFT_H_

// Real FFT of N points through a complex FFT of N/2 points (mixed radix 4, 2, 3, 5) and a split
// step. A plan is built once per size and reused; transforms allocate nothing. Transforms write the
// plan's work arrays, so a plan serves one thread at a time.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct libaec_complex {
  float re;
  float im;
} libaec_complex;

typedef struct libaec_fft_plan {
  int32_t size;  // N, even, at least 2.
  int32_t half;  // N / 2.
  int32_t factors[32];  // Up to 16 pairs (radix, remaining length), in the order found.
  libaec_complex* twiddles;        // half entries, e^(-2*pi*i*j/half).
  libaec_complex* split_twiddles;  // half entries, e^(-2*pi*i*j/N).
  libaec_complex* work_in;         // half entries: input of the complex FFT.
  libaec_complex* work_out;        // half entries: its output.
  // Power-of-two half lengths: real and imaginary parts of two ping-pong buffers (4 x half and a
  // little spacing).
  float* soa;
  // Power-of-two half lengths of 16 or more, for the vector paths: the first radix-4 stage's
  // twiddles W^p, W^2p, W^3p (real parts, then imaginary parts, half / 4 each) and the split
  // twiddles as real and imaginary arrays (half each).
  float* first_twiddles;
  float* split_re;
  float* split_im;
} libaec_fft_plan;

// Null when N is below 2 or odd, when N/2 has a prime factor above 5, when it needs more than 16
// factors, or when memory runs out.
libaec_fft_plan* libaec_fft_plan_create(int32_t n);
// Null unless 2 <= N <= 1024 and N is even; otherwise libaec_fft_plan_create.
libaec_fft_plan* libaec_fft_plan_create_checked(int32_t n);
// Null is ignored.
void libaec_fft_plan_free(libaec_fft_plan* fft);
void libaec_fft_plan_destroy(libaec_fft_plan* fft);

// out[0] = X[0], out[1] = X[N/2], out[2k] = Re X[k], out[2k+1] = -Im X[k] for 0 < k < N/2.
// `in` and `out` hold N floats each.
void libaec_fft_plan_packed(libaec_fft_plan* fft, const float* in, float* out);
// N/2 + 1 bins with the true sign of the imaginary parts (0 at DC and Nyquist). Does nothing unless
// 2 <= N <= 1024 and N is the plan's size.
void libaec_fft_plan_forward_split(libaec_fft_plan* fft, const float* in, float* re, float* im,
                                   int32_t n);
// x[n] = (1/N) sum_k X[k] e^(+2*pi*i*kn/N) of the Hermitian spectrum re[0..N/2], im[1..N/2-1].
// Does nothing when `fft` is null, N is outside 2..1024 or N is not the plan's size.
void libaec_fft_plan_inverse_split(libaec_fft_plan* fft, const float* re, const float* im,
                                   float* out, int32_t n);

// re[j] = in[2j] and im[j] = in[2j + 1] eight at a time while eight fit below `half`; returns the
// first j it left. x86 builds only, on processors with AVX2.
int32_t libaec_deinterleave_avx2(const float* in, float* re, float* im, int32_t half);

// In-place real DFT of n floats (a power of two, 2..1024) in the packed layout above. Direction 1
// transforms; -1 takes the packed layout back and returns n/2 times the time signal. `ip` and `w`
// stay with the caller between calls: ip[0] = 0 makes the call fill them (ip needs 2 ints, w
// n/2 floats). The transform itself runs on a plan kept per thread and size.
void libaec_rdft(int32_t n, int32_t direction, float* data, int32_t* ip, float* w);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_REAL_FFT_H_
