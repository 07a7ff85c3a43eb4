// Step control of the adaptive echo filter: per-bin step sizes for the next background update,
// the error spectrum that update uses, the estimate of echo leaking through the filter, and the
// reset of a filter that keeps adding echo instead of removing it.

#include <math.h>

#include "aec/core.h"
#include "aec/cpu_features.h"
#include "aec/float_ops.h"
#include "aec/echo_filter.h"
#include "aec/filter_services.h"
#include "aec/tovrela_aec.h"

namespace {

// Blocks in a row with more error than near end (by 10000 per sample) before the filter is reset.
constexpr int32_t kMisadjustLimit = 50;

// The step control itself, built twice (see libaec_filter_step_control).
inline __attribute__((always_inline)) int32_t stepControl(libaec_core* core, const float* out,
                                                          int32_t n);

#if defined(LIBAEC_X86_DISPATCH)
// The shared body is inlined here, so its fmaf calls build as FMA instructions. It may run only
// after libaec_cpu_has_fma() has returned true.
LIBAEC_FMA_BUILD int32_t stepControlFma(libaec_core* core, const float* out, int32_t n) {
  return stepControl(core, out, n);
}
#endif

}  // namespace

extern "C" {

int32_t libaec_filter_step_control(libaec_core* core, const float* out, int32_t n) {
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_fma()) return stepControlFma(core, out, n);
#endif
  return stepControl(core, out, n);
}

// Stores the block's far-end energy, which stepControl reads for the leak floor and the start-up
// rate, so it has to run before the step control of the same block.
void libaec_filter_far_energy(libaec_core* core, const float* far_block, int32_t n) {
  if (core == nullptr || core->filter_a == nullptr || far_block == nullptr || n <= 0) return;
  core->filter_a->far_energy = libaec_sum_squares(far_block, n);
}

}  // extern "C"

namespace {

int32_t stepControl(libaec_core* core, const float* out, int32_t n) {
  if (core == nullptr || out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_filter* f = core->filter_a;
  if (f == nullptr) return LIBAEC_ERR_NOT_READY;
  // The limit of 513 bins protects the stack arrays yf and rf below.
  if (n != f->block_len || f->bins > 513) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t b = f->bins;
  const float fn = static_cast<float>(n);

  const float sff = static_cast<float>(f->fg_error_energy);
  const float see = static_cast<float>(f->bg_error_energy);
  // With bg_reset at 1 the foreground error energy stands in for the background one in the level
  // ratio and in see_floor.
  const float g = f->bg_reset == 1 ? sff : see;
  const float sdd = libaec_sum_squares(f->near, n);
  core->level_ratio = g / (sdd + 1.0f);

  float syy = 0.0f;
  float sey = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    syy = fmaf(f->bg_echo[i], f->bg_echo[i], syy);
    sey = fmaf(f->bg_error[i], f->bg_echo[i], sey);
  }

  // Written so that a NaN or infinite error energy counts as misadjusted.
  if (sff <= 10000.0f * fn + sdd) {
    f->misadjust_count = 0;
  } else if (++f->misadjust_count >= kMisadjustLimit) {
    libaec_filter_reset(core);
  }

  const float inv_frame = 1.0f / (2.0f * fn);
  float* time = f->scratch;
  // Zeros in front and the block behind, 2n values in all. The second transform rewrites only the
  // back half and relies on the zeros still being in front.
  for (int32_t i = 0; i < n; ++i) {
    time[i] = 0.0f;
    time[n + i] = f->bg_echo[i];
  }
  libaecFilterForward(f, time, f->spec_re, f->spec_im);
  for (int32_t i = 0; i < n; ++i) time[n + i] = f->bg_error[i];
  libaecFilterForward(f, time, f->err_re, f->err_im);

  const bool scaled_history = f->channels == 2 && n == 192;
  // The far power is smoothed over a time that grows with the filter length: 10 partitions give a
  // = 0.05, so 95% of the old value is kept per block.
  const float a = 0.5f / static_cast<float>(f->partitions);
  const float power_scale = scaled_history ? 1.0f : 1.0f / (4.0f * fn * fn);
  const int32_t newest = libaecFilterSlot(f, 0);
  const float* xr = f->far_re[0] + static_cast<size_t>(newest) * b;
  const float* xi = f->far_im[0] + static_cast<size_t>(newest) * b;

  const float d = fn / static_cast<float>(core->aec_rate_hz);
  float pey_sum = 1.0f;
  float pyy_sum = 1.0f;
  float yf[513];
  float rf[513];
  for (int32_t j = 0; j < b; ++j) {
    f->spec_re[j] *= inv_frame;
    f->spec_im[j] *= inv_frame;
    f->err_re[j] *= inv_frame;
    f->err_im[j] *= inv_frame;
    yf[j] = fmaf(f->spec_re[j], f->spec_re[j], f->spec_im[j] * f->spec_im[j]);
    rf[j] = fmaf(f->err_re[j], f->err_re[j], f->err_im[j] * f->err_im[j]);

    const float x_power = fmaf(xr[j], xr[j], xi[j] * xi[j]) * power_scale;
    // The added 1 builds up to 1/a for a steady input (20 at a = 0.05), which keeps the divisor of
    // the step well above zero in silence.
    f->far_power[j] = fmaf(1.0f - a, f->far_power[j], a * x_power) + 1.0f;

    // Both deviations are taken against the averages from before this block, so the two smoothing
    // updates must stay below them.
    const float dy = yf[j] - f->echo_smooth[j];
    pyy_sum = fmaf(dy, dy, pyy_sum);
    pey_sum = fmaf(dy, rf[j] - f->err_smooth[j], pey_sum);
    f->err_smooth[j] = fmaf(1.0f - d, f->err_smooth[j], d * rf[j]);
    f->echo_smooth[j] = fmaf(1.0f - d, f->echo_smooth[j], d * yf[j]);
  }

  const float see_floor = libaec_maxf(g, 200.0f * fn);
  const float c = sqrtf(pyy_sum);
  // Amounts to min(0.5d, 2d * syy / see_floor): a block with little estimated echo hardly moves
  // the leak. With 160 samples at 16 kHz, d is 0.01 and alpha at most 0.005.
  const float alpha = libaec_minf(0.5f * d * see_floor, 2.0f * d * syy) / see_floor;
  f->pey = fmaf(1.0f - alpha, f->pey, alpha * pey_sum / c);
  f->pyy = libaec_maxf(1.0f, fmaf(1.0f - alpha, f->pyy, alpha * c));
  // pyy is at least 1 by now and pey is held between 0.005 and 1 times pyy, so leak stays within
  // 0.005 to 1.
  f->pey = libaec_minf(f->pyy, libaec_maxf(0.005f * f->pyy, f->pey));
  f->leak = f->pey / f->pyy;

  const float rer = libaec_maxf(sey * sey / fmaf(see_floor, syy, 1.0f),
                          fmaf(3.0f * f->leak, syy, 1e-4f * 2.0f * f->far_energy) / see_floor);
  // The branches meet at rer = 0.5, where 0.3 * 0.5 = 0.15.
  const float r0 = rer > 0.5f ? 0.15f : 0.3f * rer;

  if (f->sum_adapt > 0.1f && f->leak > 0.03f) f->adapted = 1;

  if (f->adapted == 1) {
    for (int32_t j = 0; j < b; ++j) {
      const float e = rf[j] + 1.0f;
      const float r = libaec_minf(0.5f * e, f->leak * yf[j]);
      // r is at most 0.5e and r0 at most 0.15, so the numerator is at most 0.35e + 0.15e and the
      // step stays below 0.5 / far_power.
      f->step[j] = fmaf(0.7f, r, r0 * e) / fmaf(f->far_power[j], e, 10.0f);
    }
  } else {
    const float far2 = 2.0f * f->far_energy;
    // Start-up rate, the same for each bin before the division by far power. It is below 0.25, and
    // zero unless the doubled far energy exceeds 1000 per sample. Its running sum has to pass 0.1
    // before the adapted branch can take over.
    const float rate =
        far2 > 1000.0f * fn
            ? libaec_minf(0.25f * see_floor, 0.25f * far2) / (see_floor + 1.0f)
            : 0.0f;
    for (int32_t j = 0; j < b; ++j) f->step[j] = rate / (f->far_power[j] + 10.0f);
    f->sum_adapt += rate;
  }
  return 0;
}

}  // namespace
