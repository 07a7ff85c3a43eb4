#ifndef TESTS_SRC_AEC_AEC_TEST_SUPPORT_H_
#define TESTS_SRC_AEC_AEC_TEST_SUPPORT_H_

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aec/core.h"
#include "aec/tovrela_aec.h"

namespace aec_test {

// X[k] = sum x[n] e^(-2 pi i k n / N) in double precision, all N bins.
std::vector<std::complex<double>> naiveDft(const std::vector<double>& x);

// Deterministic pseudo-random numbers, so that failures reproduce.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
  // Uniform in [-1, 1).
  double uniform();
  // Roughly normal, unit variance.
  double gaussian();

 private:
  uint64_t state_;
};

// A zero-filled core configured from the defaults plus `adjust`. The deleter frees the filters and
// the io record the tests attach.
struct CoreDeleter {
  void operator()(libaec_core* core) const;
};
using CorePtr = std::unique_ptr<libaec_core, CoreDeleter>;
CorePtr makeCore(const std::function<void(libaec_config&)>& adjust = {}, bool with_io = false);

// Converts a whole signal between rates with a long windowed sinc; for preparing test material.
std::vector<float> resampleSignal(const std::vector<float>& in, int in_rate, int out_rate);

// Mono 16-bit PCM of a WAV file, with its rate; empty on a format this reader does not know.
struct Wav {
  int rate = 0;
  std::vector<float> samples;
};
Wav readWav(const std::string& path);

// Speech made by espeak-ng at 16 kHz, peak-normalised to `peak`. `skip_reason` is set when
// espeak-ng is not installed; `error` when it ran and failed.
struct Speech {
  std::vector<float> samples;
  std::string skip_reason;
  std::string error;
};
Speech generateSpeech(const std::string& text, float peak);

// A python3 that can import numpy (Debian's first), or empty.
std::string pythonWithNumpy();

// Sends a block through the adaptive filter as the core's block processing does: the far block
// pre-emphasised and transformed as the second half of a two-block frame, the near block
// pre-emphasised, the error de-emphasised.
class FilterRig {
 public:
  explicit FilterRig(libaec_core* core);
  ~FilterRig();
  FilterRig(const FilterRig&) = delete;
  FilterRig& operator=(const FilterRig&) = delete;

  // `far` and `near` hold block_len samples; the error goes to `out`. Returns the filter's result.
  int32_t block(const float* far, const float* near, float* out);
  // Whole signals, block by block; `out` gets as many samples as whole blocks fit.
  int32_t run(const std::vector<float>& far, const std::vector<float>& near,
              std::vector<float>* out);

 private:
  libaec_core* core_;
  struct State;
  std::unique_ptr<State> state_;
};

// A core made by libaec_core_create and released by libaec_core_free.
struct FullCoreDeleter {
  void operator()(libaec_core* core) const;
};
using FullCorePtr = std::unique_ptr<libaec_core, FullCoreDeleter>;
// Creates a core from the defaults plus `adjust`; `result` gets libaec_core_create's answer.
FullCorePtr createCore(const std::function<void(libaec_config&)>& adjust, int32_t* result);

// A room impulse response made with numpy: `delay` samples of silence, a direct path of 0.5, then
// a tail of Gaussian noise decaying by 60 dB over `tail` samples. Empty with `error` set when
// python3 with numpy is missing or fails.
std::vector<float> numpyRoomResponse(int delay, int tail, int seed, std::string* error);
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h);

// Runs a 16 kHz core over whole signals in 10 ms calls: far end first, then the near end.
// Returns the first non-zero result of either call.
int32_t runCore(libaec_core* core, const std::vector<float>& far, const std::vector<float>& near,
                std::vector<float>* out);

// Energy ratio in dB of `reference` to `residual` over [begin, end).
double ratioDb(const std::vector<float>& reference, const std::vector<float>& residual,
               size_t begin, size_t end);

}  // namespace aec_test

#endif  // TESTS_SRC_AEC_AEC_TEST_SUPPORT_H_
