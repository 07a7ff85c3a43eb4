// libaec_rdft over the library's real FFT plans: one plan per size and thread, since a plan's
// work arrays serve one caller at a time.

#include <math.h>
#include <string.h>

#include <memory>

#include "aec/real_fft.h"

namespace {

struct PlanDeleter {
  void operator()(libaec_fft_plan* plan) const { libaec_fft_plan_free(plan); }
};

libaec_fft_plan* planFor(int32_t n) {
  thread_local std::unique_ptr<libaec_fft_plan, PlanDeleter> plans[11];
  int32_t index = 0;
  while ((2 << index) < n) ++index;
  if (index > 9 || (2 << index) != n) return nullptr;
  if (!plans[index]) plans[index].reset(libaec_fft_plan_create(n));
  return plans[index].get();
}

}  // namespace

extern "C" {

void libaec_rdft(int32_t n, int32_t direction, float* data, int32_t* ip, float* w) {
  if (data == nullptr || ip == nullptr || w == nullptr) return;
  libaec_fft_plan* plan = planFor(n);
  if (plan == nullptr) return;
  if (ip[0] != n) {
    // The caller's tables: the size and the cosines and sines of the first quarter turn.
    ip[0] = n;
    ip[1] = n / 2;
    for (int32_t j = 0; j < n / 4; ++j) {
      w[2 * j] = static_cast<float>(cos(M_PI * 2.0 * j / n));
      w[2 * j + 1] = static_cast<float>(sin(M_PI * 2.0 * j / n));
    }
  }
  float out[1024];
  if (direction >= 0) {
    libaec_fft_plan_packed(plan, data, out);
    memcpy(data, out, sizeof(float) * n);
    return;
  }
  // Back through the Hartley form: the forward transform of H gives n times the Hartley
  // transform's inverse, halved here to n/2 times the signal.
  const int32_t half = n / 2;
  float hartley[1024];
  hartley[0] = data[0];
  hartley[half] = data[1];
  for (int32_t k = 1; k < half; ++k) {
    hartley[k] = data[2 * k] + data[2 * k + 1];
    hartley[n - k] = data[2 * k] - data[2 * k + 1];
  }
  libaec_fft_plan_packed(plan, hartley, out);
  data[0] = 0.5f * out[0];
  data[half] = 0.5f * out[1];
  for (int32_t k = 1; k < half; ++k) {
    data[k] = 0.5f * (out[2 * k] + out[2 * k + 1]);
    data[n - k] = 0.5f * (out[2 * k] - out[2 * k + 1]);
  }
}

}  // extern "C"
