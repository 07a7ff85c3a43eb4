// The core's block processing: one 4 ms near-end block against the matching far-end data, through
// the delay finder, the linear echo filter and the residual-echo suppression.

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "aec/ai_stage.h"
#include "aec/core_process.h"
#include "aec/core_signal.h"
#include "aec/delay_finder.h"
#include "aec/diagnostic_print.h"
#include "aec/echo_filter.h"
#include "aec/far_buffer.h"
#include "aec/filter_services.h"
#include "aec/nlp.h"
#include "aec/subband_filter.h"
#include "aec/to16k.h"

namespace {

// Takes one near-end block through the whole chain and writes one block of 16-bit output.
// libaec_core_run_block collects the delay finder's pairs, reads the far-end rings, runs the
// finder, filters the near end with the filter that core_variant selects, and gives the error
// signal to the classic suppression, the neural stage or both. The pairs and the undelayed
// position are taken first, before the rings are stepped back or read. Signals needed at 16000 Hz
// go through core->to16k, one converter per signal, indexed by these constants.
enum { kFinderFar = 0, kFinderNear = 1, kTapError = 2, kTapNear = 3 };

int64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The finder is handed 16000 Hz samples whatever rate the core runs at. If the two converters
// deliver different counts, the longer block is cut to the shorter; if either delivers nothing,
// the finder is skipped and the call still succeeds.
int32_t runFinder(libaec_core* core, const float* far, const float* near, int32_t n) {
  if (core->aec_rate_hz == 16000) return libaec_finder_run(core, far, near, n);
  float far16[192];
  float near16[192];
  int32_t far_count = 0;
  int32_t near_count = 0;
  int32_t result = libaec_to16k_block(core->to16k[kFinderFar], far, n, far16, 192, &far_count);
  if (result == 0) {
    result = libaec_to16k_block(core->to16k[kFinderNear], near, n, near16, 192, &near_count);
  }
  if (result != 0) return result;
  if (far_count == 0 || near_count == 0) return 0;
  return libaec_finder_run(core, far16, near16, std::min(far_count, near_count));
}

// Error and near end share one fill count, so both are stored or neither is. A full tap is an
// error that ends the block, so it must be emptied through libaec_core_take_linear_output: at
// 16000 Hz it starts at 32, fifteen 64-sample blocks bring it to 992, and the sixteenth would need
// 1056.
int32_t appendTap(libaec_core* core, const float* e, const float* y, int32_t n) {
  libaec_core_io* io = core->io;
  if (io->tap_enabled == 0) return 0;
  if (io->tap_fill + static_cast<uint64_t>(n) > 1024) return LIBAEC_ERR_NOT_READY;
  if (core->aec_rate_hz == 16000) {
    memcpy(io->tap_error + io->tap_fill, e, sizeof(float) * n);
    memcpy(io->tap_near + io->tap_fill, y, sizeof(float) * n);
    io->tap_fill += static_cast<uint64_t>(n);
    return 0;
  }
  float e16[160];
  float y16[160];
  int32_t e_count = 0;
  int32_t y_count = 0;
  int32_t result = libaec_to16k_10ms(core->to16k[kTapError], e, n, e16, &e_count);
  if (result == 0) result = libaec_to16k_10ms(core->to16k[kTapNear], y, n, y16, &y_count);
  if (result != 0) return result;
  if (e_count != y_count || io->tap_fill + static_cast<uint64_t>(e_count) > 1024) {
    return LIBAEC_ERR_NOT_READY;
  }
  memcpy(io->tap_error + io->tap_fill, e16, sizeof(float) * e_count);
  memcpy(io->tap_near + io->tap_fill, y16, sizeof(float) * y_count);
  io->tap_fill += static_cast<uint64_t>(e_count);
  return 0;
}

int32_t runClassic(libaec_core* core, const float* y, const float* e, const float* xr,
                   const float* xi, int16_t* out, int32_t n) {
  // The subband variant's 1024-point frames slide by one 64-sample block like any hop-framed
  // suppression: a block zero-padded to 1024 samples would sit where the synthesis window is
  // near zero, and the overlap-add would scale it as if sixteen frames had carried it.
  if (core->cfg.core_variant == 1) return libaec_nlp_run_hop(core, y, e, xr, xi, out, n);
  if (core->cfg.ai_nlp_mode == 2 || core->block_len != core->nlp_step) {
    return libaec_nlp_run_hop(core, y, e, xr, xi, out, n);
  }
  return libaec_nlp_run_block(core, y, e, xr, xi, out, n);
}

}  // namespace

extern "C" {

int32_t libaec_core_run_block(libaec_core* core, const float* near, int16_t* out, int32_t n) {
  if (core == nullptr || near == nullptr || out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC) return LIBAEC_ERR_NOT_READY;
  if (n != core->block_len || core->io == nullptr || core->far_buf == nullptr) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  const int64_t start = monotonicMicros();
  libaec_farbuf* buf = core->far_buf;
  // Takes back the moves alignDelay has counted: with read at 100 and 3 blocks moved, the
  // undelayed position is 97.
  const int64_t undelayed = buf->rings[0].read - buf->moved_blocks;

  int64_t positions[8];
  float pair_blocks[8][192];
  const int32_t pairs = libaec_farbuf_finder_pairs(core, near, n, positions, pair_blocks, 8);

  // With nothing left to read, the four rings and the raw buffer are stepped back by the same two
  // blocks, to keep them aligned and use older far-end data again.
  if (libaec_farbuf_available(core, 0) <= 0) {
    for (int32_t ring = 0; ring < 4; ++ring) libaec_farbuf_move_read(core, ring, -2);
    libaec_farbuf_move_raw(core, -2);
    libaec_print(stderr, "%s=-2\n", "MovedElements");
  }

  float x_re[193] = {};
  float x_im[193] = {};
  const int32_t r = libaec_farbuf_read_ring(core, 0, x_re, x_im, core->bins);
  // A failed read does not fail the block: the far-end spectrum and time block become silence and
  // the near end is still processed.
  if (r != 0) {
    memset(x_re, 0, sizeof(x_re));
    memset(x_im, 0, sizeof(x_im));
  }
  int32_t result = 0;
  if (r == 0 && core->cfg.stereo_farend != 0 && core->cfg.far_channels == 2 &&
      core->cfg.core_variant == 0) {
    float re2[193];
    float im2[193];
    if (libaec_farbuf_read_second_channel(core, re2, im2, core->bins) == 0) {
      result = libaec_filter_set_reference2(core, re2, im2, core->bins);
      if (result != 0) return result;
    }
  }
  {
    float scratch_re[193];
    float scratch_im[193];
    libaec_farbuf_read_ring(core, 1, scratch_re, scratch_im, core->bins);
    libaec_farbuf_read_ring(core, 2, scratch_re, scratch_im, core->bins);
  }
  const int64_t read = buf->rings[0].read;
  static const float kZeros[192] = {};
  const float* d = kZeros;
  if (r == 0) {
    d = libaec_farbuf_time_block(
        core, core->cfg.delay_finder_mode == 1 ? read - buf->moved_blocks - 2 : undelayed);
  }

  // Far-end power is scaled by the tail length in 4 ms blocks, at least 12 and at most 32, or 256
  // with core_variant 1: a 200 ms tail gives 50, cut to 32 for variant 0.
  int32_t p = core->cfg.tail_ms / 4;
  if (p < 13) p = 12;
  const int32_t m = std::min(p, core->cfg.core_variant == 1 ? 256 : 32);
  const float block_len = static_cast<float>(n);
  core->far_power = 0.6f * core->far_power +
                    0.4f * static_cast<float>(m) * core->far_block_energy * block_len;
  const float level = 5.0f * log10f(core->far_power / block_len + 1.0f);
  core->far_level = level;
  // Rises fast and falls slowly: from 10 towards a level of 20 the next value is 15, from 20
  // towards 10 it is 19.9.
  const float a = core->far_level_slow < level ? 0.5f : 0.99f;
  core->far_level_slow = (1.0f - a) * level + a * core->far_level_slow;

  for (int32_t i = 0; i < pairs; ++i) {
    result = runFinder(core, libaec_farbuf_time_block(core, positions[i]), pair_blocks[i], n);
    if (result != 0) return result;
  }

  float y[192];
  float ye[192];
  float e[192];
  libaec_highpass(core, near, y, n);
  if (core->cfg.core_variant == 0) libaec_filter_near_power_update(core, y, n);
  // The filters work on the pre-emphasised ye, while y stays plain for the tap and the
  // suppression. Variant 0's error is therefore de-emphasised after filtering to match y; variant
  // 1 runs with emphasis 0 and skips that step.
  libaec_preemphasis(core, &core->near_emph_mem, y, ye, n);
  if (core->cfg.core_variant == 1) {
    float near_re[193];
    float near_im[193];
    float far_re[193];
    float far_im[193];
    result = libaec_subband_analyze(core, ye, n, 0, near_re, near_im);
    if (result == 0) result = libaec_subband_analyze(core, d, n, 1, far_re, far_im);
    if (result == 0) result = libaec_subband_process(core, far_re, far_im, ye, e, n);
    if (result != 0) return result;
  } else {
    const float* energy_block = r == 0 ? libaec_farbuf_time_block(core, read - 2) : kZeros;
    libaec_filter_far_energy(core, energy_block, n);
    result = libaec_filter_process(core, x_re, x_im, ye, e, n);
    if (result != 0) return result;
    libaec_deemphasis(core, &core->out_deemph_mem, e, n);
  }

  result = appendTap(core, e, y, n);
  if (result != 0) return result;

  if (core->cfg.bypass_nlp != 0) {
    libaec_quantise16(e, out, n);
  } else {
    // libaec_core_init sets this count to -1, and it is not advanced here while negative, so the
    // warm-up state holds. Counted from 0 with warmup_ms 100, warm-up ends at the 25th block (4 *
    // 25), and the count is then parked at 100, where the test keeps passing.
    if (core->blocks_since_start >= 0 && core->blocks_since_start < INT32_MAX) {
      ++core->blocks_since_start;
    }
    const int32_t warmup = std::clamp(core->cfg.warmup_ms, 0, 1073741823);
    if (static_cast<int64_t>(4) * core->blocks_since_start >= warmup) {
      core->blocks_since_start = warmup;
      core->in_warmup = 0;
    } else {
      core->in_warmup = 1;
    }
    float xn_re[LIBAEC_NLP_BINS];
    float xn_im[LIBAEC_NLP_BINS];
    result = libaec_farbuf_nlp_far_spectrum(core, xn_re, xn_im);
    if (result != 0) return result;
    const int32_t ai_mode = core->cfg.ai_nlp_mode;
    if (ai_mode == 0 || ai_mode == 2) {
      result = runClassic(core, y, e, xn_re, xn_im, out, n);
      if (result != 0) return result;
    }
    if (ai_mode == 1 || ai_mode == 2) {
      int16_t quantised[192];
      float e_q[192];
      // The neural stage gets the error rounded to 16-bit values, but the near end as it came in,
      // before the high-pass filter.
      libaec_quantise16(e, quantised, n);
      for (int32_t i = 0; i < n; ++i) e_q[i] = quantised[i];
      const int32_t peak = std::max(libaec_filter_peak_partition(core), 1);
      const float* f = libaec_farbuf_time_block(core, read - 1 - peak);
      const int32_t period = core->cfg.ai_nlp_period_ms;
      // Periods of 4 ms or less switch the reset off, which also keeps the divisor from being 0. A
      // period of 1000 ms resets before every 250th block.
      if (period > 4 && (core->io->block_counter + 1) % (period / 4) == 0) {
        libaec_ai_reset(core, 0);
      }
      int16_t ai_out[192];
      const int32_t answer = libaec_ai_process_block(core, e_q, near, f, ai_out, n);
      if (answer == 0) {
        memcpy(out, ai_out, sizeof(int16_t) * n);
      } else if (answer == 1) {
        // Nothing delivered: mode 1 falls back to the classic processing, mode 2 already has it.
        if (ai_mode == 1) {
          result = runClassic(core, y, e, xn_re, xn_im, out, n);
          if (result != 0) return result;
        }
      } else {
        return answer;
      }
    }
  }

  // Reached only when the block succeeded, so failed blocks do not count towards the reset period.
  ++core->io->block_counter;
  const int64_t elapsed = monotonicMicros() - start;
  core->last_block_us = static_cast<uint32_t>(std::clamp<int64_t>(elapsed, 0, 2147483647));
  return 0;
}

}  // extern "C"
