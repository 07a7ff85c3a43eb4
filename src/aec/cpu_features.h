#ifndef TOVRELA_SRC_AEC_CPU_FEATURES_H_
#define TOVRELA_SRC_AEC_CPU_FEATURES_H_

// Run-time checks for the vector extensions that some loops have a second build for. The library
// is built for the baseline processor; a loop built for AVX with the baseline's multiplies and adds
// gives the same bits, so which build runs changes only the speed. Not FMA for float arithmetic:
// the compiler would fuse multiplies and adds there. FMA serves only where the C library's fmaf is
// what the code asks for anyway.

#if defined(__x86_64__) && defined(__GNUC__)
#define LIBAEC_X86_DISPATCH 1

inline bool libaec_cpu_has_avx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

inline bool libaec_cpu_has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

inline bool libaec_cpu_has_fma() {
  static const bool fma = __builtin_cpu_supports("fma");
  return fma;
}

// A second build of a function for processors with FMA, where the C library's fmaf calls become
// single instructions. Contraction stays off, so no other multiply and add is fused.
#define LIBAEC_FMA_BUILD __attribute__((target("fma"), optimize("fp-contract=off")))
#endif

#endif  // TOVRELA_SRC_AEC_CPU_FEATURES_H_
