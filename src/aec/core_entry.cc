// The core's entry points: creation and release of a core with all its stages, the far-end
// feeding calls, the process calls and the small exchanges with the instance (linear-output tap,
// residual spectrum, speech probability).

#include <stdlib.h>
#include <string.h>

#include "aec/ai_stage.h"
#include "aec/core_process.h"
#include "aec/core_signal.h"
#include "aec/delay_finder.h"
#include "aec/echo_filter.h"
#include "aec/far_buffer.h"
#include "aec/nlp.h"
#include "aec/subband_filter.h"
#include "aec/to16k.h"

namespace {

// Builds and releases a core and brings both signals to the block processing. The far-end calls
// turn samples into floats, pass them through a delay line and queue them; nothing is cancelled at
// that point. The process calls drain these queues first and then hand the near end to the framing
// functions, so far-end audio has to be fed before the process call that should use it. Creation
// runs configure, then init, and leaves a half-built core to the same teardown that releases a
// complete one.
bool isPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Feeds one far-end block of `count` floats to row `stream` (through its delay line).
int32_t feedRow(libaec_core* core, int32_t line, int32_t row, float* block, int32_t count) {
  // The delay line works in place on `block`, so the caller's buffer is overwritten. Entry points
  // with const float input therefore copy it to a local array first.
  const int32_t result = libaec_core_delay_line(core, line, block, count);
  if (result != 0) return result;
  return libaec_core_queue_append(core, row, block, count);
}

bool stereoFeed(const libaec_core* core, int32_t stream) {
  return stream == 0 && core->cfg.far_channels == 2 && core->cfg.stereo_farend != 0;
}

}  // namespace

extern "C" {

// A failure in configure or init frees the core and leaves *out null. A failure of
// libaec_ai_create is returned with *out already set, so the caller then still owns a core and has
// to free it. The record comes from calloc, so sub-objects not yet created are null when teardown
// runs.
int32_t libaec_core_create(const libaec_config* config, libaec_core** out) {
  if (out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  *out = nullptr;
  if (config == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_core* core = static_cast<libaec_core*>(calloc(1, sizeof(libaec_core)));
  if (core == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  int32_t result = libaec_core_configure(core, config);
  if (result == 0) result = libaec_core_init(core);
  if (result != 0) {
    libaec_core_teardown(core);
    free(core);
    return result;
  }
  *out = core;
  if (core->cfg.ai_nlp_mode != 0) return libaec_ai_create(core);
  return 0;
}

void libaec_core_free(libaec_core* core) {
  if (core == nullptr) return;
  libaec_core_teardown(core);
  free(core);
}

// Needs the sizes that libaec_core_configure derived. It stops at the first failure and releases
// nothing itself; the caller has to run libaec_core_teardown.
int32_t libaec_core_init(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->block_len < 1 || core->block_len > 192 || core->frame_len != 2 * core->block_len) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  core->bins = core->block_len + 1;
  core->two_over_frame = 2.0f / static_cast<float>(core->frame_len);
  core->one_over_frame = 1.0f / static_cast<float>(core->frame_len);
  core->emphasis = core->cfg.core_variant == 0 ? 0.98f : 0.0f;
  core->first_call = 1;
  core->tail_blocks = core->cfg.tail_ms / 4;
  core->far_power = 0.0f;
  core->far_level = 0.0f;
  core->far_level_slow = 0.0f;
  core->initial_delay_found = 0;
  core->hold_blocks = 0;
  core->nlp_hold = 0;
  core->in_warmup = 0;
  // Only times from 1 to 499 ms count: 200 gives 50 blocks, while 500 or more, or 0 and below,
  // gives 0.
  const int32_t core_time = core->cfg.core_time_ms;
  core->nlp_time_blocks = core_time > 0 && core_time < 500 ? core_time / 4 : 0;
  // A negative count stops the warm-up counter in libaec_core_run_block from advancing.
  core->blocks_since_start = -1;

  // Has to come before the transforms below, because it sets the nlp_frame they are sized by.
  libaec_core_nlp_geometry(core, nullptr, nullptr);

  int32_t result = 0;
  // Block lengths 64 and 128 give frames of 128 and 256 and get this transform; 96 and 192 give
  // 192 and 384, which are no powers of two, so fft_frame stays null.
  if (isPowerOfTwo(core->frame_len)) result = libaec_fft_create(core->frame_len, &core->fft_frame);
  if (result == 0) result = libaec_fft_create(core->nlp_frame, &core->fft_nlp_a);
  if (result == 0) result = libaec_fft_create(core->nlp_frame, &core->fft_nlp_b);
  if (result != 0) return result;

  // At 16000 Hz the converter pointers stay null, and the block processing takes the paths that do
  // not touch them.
  if (core->aec_rate_hz != 16000) {
    for (libaec_to16k*& converter : core->to16k) {
      result = libaec_to16k_create(core->aec_rate_hz, 16000, &converter);
      if (result != 0) return result;
    }
  }

  result = libaec_farbuf_create(core);
  if (result == 0) result = libaec_core_queues_create(core);
  if (result == 0) result = libaec_finder_create(core);
  if (result != 0) return result;

  // Just one of the two filters exists in a core, chosen by core_variant; teardown calls the
  // release routines of both.
  result = core->cfg.core_variant == 0 ? libaec_filter_create(core) : libaec_subband_create(core);
  if (result != 0) return result;
  result = libaec_nlp_create(core);
  if (result != 0) return result;
  return libaec_core_attach_ai_area(core);
}

// Works on complete and partly built cores alike. The neural engine goes first, while the rest of
// the core still exists. Clearing magic at the end makes entry points that check it answer
// LIBAEC_ERR_NOT_READY if the record is used again.
void libaec_core_teardown(libaec_core* core) {
  if (core == nullptr) return;
  libaec_core_release_ai(core);
  libaec_nlp_free(core);
  libaec_filter_free(core);
  libaec_subband_free(core);
  libaec_finder_free(core);
  libaec_core_queues_free(core);
  libaec_farbuf_free(core);
  libaec_fft_free(core->fft_frame);
  libaec_fft_free(core->fft_nlp_a);
  libaec_fft_free(core->fft_nlp_b);
  core->fft_frame = core->fft_nlp_a = core->fft_nlp_b = nullptr;
  for (libaec_to16k*& converter : core->to16k) {
    libaec_to16k_free(converter);
    converter = nullptr;
  }
  core->magic = 0;
}

// Starts the tap with silence, because blocks and 10 ms calls do not line up. At 16000 Hz the
// first 160 samples complete only two 64-sample blocks, 128 values; the 32 zeros in front make up
// the full 160. Calling this again drops whatever the tap held.
int32_t libaec_core_keep_linear_output(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC || core->io == nullptr) return LIBAEC_ERR_NOT_READY;
  libaec_core_io* io = core->io;
  io->tap_enabled = 1;
  memset(io->tap_error, 0, sizeof(io->tap_error));
  memset(io->tap_near, 0, sizeof(io->tap_near));
  io->tap_fill = core->aec_rate_hz == 16000 ? 32 : 160;
  return 0;
}

// The level is 5 * log10 of the smoothed power per sample plus 1, so 45 corresponds to a power of
// about 1e9. A null core counts as inactive.
int libaec_core_farend_active(const libaec_core* core) {
  return core != nullptr && core->far_level > 45.0f ? 1 : 0;
}

int32_t libaec_core_take_linear_output(libaec_core* core, float* linear, float* near,
                                       int32_t count) {
  if (core == nullptr || linear == nullptr || near == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC || core->io == nullptr) return LIBAEC_ERR_NOT_READY;
  libaec_core_io* io = core->io;
  // Asking for more than is stored fails without removing anything, so the caller can retry after
  // further blocks. With 192 stored and 160 taken, the last 32 move to the front of both arrays.
  if (count <= 0 || static_cast<uint64_t>(count) > io->tap_fill) return LIBAEC_ERR_UNSPECIFIED;
  const size_t rest = static_cast<size_t>(io->tap_fill) - count;
  memcpy(linear, io->tap_error, sizeof(float) * count);
  memcpy(near, io->tap_near, sizeof(float) * count);
  memmove(io->tap_error, io->tap_error + count, sizeof(float) * rest);
  memmove(io->tap_near, io->tap_near + count, sizeof(float) * rest);
  io->tap_fill = rest;
  return 0;
}

int32_t libaec_core_set_spectrum(libaec_core* core, const float* spectrum) {
  if (core == nullptr || spectrum == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC) return LIBAEC_ERR_NOT_READY;
  libaec_nlp_set_residual_spectrum(core, spectrum);
  return 0;
}

int32_t libaec_core_set_speech_probability(libaec_core* core, float probability) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC) return LIBAEC_ERR_NOT_READY;
  libaec_nlp_set_speech_prob(core, probability);
  return 0;
}

// `count` is frames per channel at the full sample rate. Streams 0 to 2 are brought to the core's
// rate and go through their delay lines into the row of the same number; stream 3 is queued as it
// comes, with neither step.
int32_t libaec_core_buffer_farend(libaec_core* core, int32_t stream, const int16_t* samples,
                                  int32_t count) {
  if (core == nullptr || samples == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC) return LIBAEC_ERR_NOT_READY;
  if (stream < 0 || stream > 3 || count <= 0) return LIBAEC_ERR_UNSPECIFIED;
  if (stream == 3) return libaec_core_queue_append(core, 3, samples, count);
  const int32_t channels = core->cfg.far_channels;

  // This rate pair uses the band splitter instead of averaging: each 480 frames become 240
  // low-band samples, and the high band is discarded. Each channel keeps its own splitter memory,
  // which is why more than two channels are refused.
  if (core->sample_rate_hz == 48000 && core->aec_rate_hz == 24000) {
    if (count % 480 != 0 || channels < 1 || channels > 2) return LIBAEC_ERR_UNSPECIFIED;
    for (int32_t at = 0; at < count; at += 480) {
      for (int32_t ch = 0; ch < channels; ++ch) {
        if (ch == 1 && !stereoFeed(core, stream)) break;
        int16_t mono[480];
        int16_t low[240];
        int16_t high[240];
        // Picks one channel out of interleaved frames: with two channels, at 480, i 2 and ch 1,
        // the index is 482 * 2 + 1 = 965.
        for (int32_t i = 0; i < 480; ++i) mono[i] = samples[(at + i) * channels + ch];
        libaec_split2(&core->far_split2[ch], mono, low, high, 240);
        float block[240];
        for (int32_t i = 0; i < 240; ++i) block[i] = low[i];
        const int32_t result =
            ch == 0 ? feedRow(core, stream, stream, block, 240) : feedRow(core, 3, 5, block, 240);
        if (result != 0) return result;
      }
    }
    return 0;
  }

  const int32_t n = core->sample_rate_hz / core->aec_rate_hz;
  if (n < 1 || count % n != 0) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t values = count / n;
  // On the heap because `count` has no upper limit on this path.
  float* first = static_cast<float*>(malloc(sizeof(float) * values));
  float* second = static_cast<float*>(malloc(sizeof(float) * values));
  if (first == nullptr || second == nullptr) {
    free(first);
    free(second);
    return LIBAEC_ERR_UNSPECIFIED;
  }
  const bool stereo = stereoFeed(core, stream);
  // Averages n neighbouring frames into one value: from 48000 to 16000 Hz n is 3, and frames of
  // 30, 60 and 90 give 60. With a stereo feed each frame is first mixed in integers, so 3 and 4
  // give 3; otherwise only the first channel is used.
  for (int32_t v = 0; v < values; ++v) {
    float sum = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
      const int16_t* frame = samples + static_cast<int64_t>(v * n + k) * channels;
      sum += stereo ? static_cast<float>((frame[0] + frame[1]) / 2) : static_cast<float>(frame[0]);
    }
    first[v] = sum / static_cast<float>(n);
    // Holds the same mix in a buffer of its own, because feedRow changes its buffer in place and
    // the two rows use different delay lines.
    second[v] = first[v];
  }
  int32_t result = feedRow(core, stream, stream, first, values);
  if (result == 0 && stereo) result = feedRow(core, 3, 5, second, values);
  free(first);
  free(second);
  return result;
}

int32_t libaec_core_buffer_farend_band(libaec_core* core, int32_t stream, const int16_t* block,
                                       int32_t count) {
  if (core == nullptr || block == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC) return LIBAEC_ERR_NOT_READY;
  if (stream < 0 || stream > 2 || count < 1 || count > 480) return LIBAEC_ERR_UNSPECIFIED;
  float values[480];
  for (int32_t i = 0; i < count; ++i) values[i] = block[i];
  return feedRow(core, stream, stream, values, count);
}

int32_t libaec_core_buffer_farend_float(libaec_core* core, int32_t stream, const float* block,
                                        int32_t count) {
  if (core == nullptr || block == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC) return LIBAEC_ERR_NOT_READY;
  if (stream < 0 || stream > 2 || count < 1 || count > 480) return LIBAEC_ERR_UNSPECIFIED;
  float values[480];
  memcpy(values, block, sizeof(float) * count);
  return feedRow(core, stream, stream, values, count);
}

// Accepts exactly 160 samples. `second` must be non-null even when it is not used, which is the
// case for streams other than 0 or with stereo_farend off.
int32_t libaec_core_buffer_farend_stereo(libaec_core* core, int32_t stream, const float* first,
                                         const float* second, int32_t count) {
  if (core == nullptr || first == nullptr || second == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC) return LIBAEC_ERR_NOT_READY;
  if (stream < 0 || stream > 2 || count != 160) return LIBAEC_ERR_UNSPECIFIED;
  float values[160];
  memcpy(values, first, sizeof(values));
  int32_t result = feedRow(core, stream, stream, values, count);
  if (result == 0 && stream == 0 && core->cfg.stereo_farend != 0) {
    memcpy(values, second, sizeof(values));
    result = feedRow(core, 3, 5, values, count);
  }
  return result;
}

// `count` is frames per channel and must be a multiple of 10 ms, for example 480 at 48000 Hz.
int32_t libaec_core_process(libaec_core* core, const int16_t* near, int16_t* out, int32_t count,
                            int32_t reserved) {
  (void)reserved;
  if (core == nullptr || near == nullptr || out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->magic != LIBAEC_CORE_MAGIC) return LIBAEC_ERR_NOT_READY;
  const int32_t ten_ms = core->sample_rate_hz / 100;
  const int64_t bytes = static_cast<int64_t>(count) * core->cfg.near_channels * 2;
  if (count <= 0 || ten_ms <= 0 || count % ten_ms != 0 || bytes > INT32_MAX) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  // With cancellation off the near end is passed through and the far-end queues are not drained.
  // memmove allows the two buffers to overlap.
  if (core->cfg.aec_enabled == 0) {
    if (out != near) memmove(out, near, static_cast<size_t>(bytes));
    return 0;
  }
  if (core->sample_rate_hz == 48000 && core->aec_rate_hz == 24000) {
    if (core->cfg.near_channels != 1) return LIBAEC_ERR_BAD_LAYOUT;
    // Each 10 ms is split, processed as two bands and merged again, with the splitter's memory
    // carried from one round to the next. The input is in local arrays before its output is
    // written, so `near` and `out` may be the same buffer. An error leaves the earlier rounds
    // already written.
    for (int32_t at = 0; at < count; at += 480) {
      int16_t low[240];
      int16_t high[240];
      libaec_split2(&core->near_split2, near + at, low, high, 240);
      int32_t result = libaec_core_queues_drain(core);
      if (result != 0) return result;
      const int16_t* in_bands[2] = {low, high};
      int16_t out_low[240];
      int16_t out_high[240];
      int16_t* out_bands[2] = {out_low, out_high};
      result = libaec_core_run_bands(core, in_bands, out_bands, 240);
      if (result != 0) return result;
      libaec_merge2(&core->near_split2, out_low, out_high, out + at, 240);
    }
    return 0;
  }
  const int32_t result = libaec_core_queues_drain(core);
  if (result != 0) return result;
  return libaec_core_run_interleaved(core, near, out, count);
}

int32_t libaec_core_process_bands(libaec_core* core, const int16_t* const* in_bands,
                                  int16_t* const* out_bands, int32_t count) {
  if (core == nullptr || in_bands == nullptr || out_bands == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  if (core->magic != LIBAEC_CORE_MAGIC) return LIBAEC_ERR_NOT_READY;
  if (core->cfg.aec_enabled == 0) {
    // One buffer per band is expected, for example three at 48000 Hz over a 16000 Hz core.
    const int32_t bands = core->sample_rate_hz / core->aec_rate_hz;
    if (count < 0) return LIBAEC_ERR_UNSPECIFIED;
    for (int32_t b = 0; b < bands; ++b) {
      if (in_bands[b] == nullptr || out_bands[b] == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
      if (out_bands[b] != in_bands[b]) memmove(out_bands[b], in_bands[b], sizeof(int16_t) * count);
    }
    return 0;
  }
  const int32_t result = libaec_core_queues_drain(core);
  if (result != 0) return result;
  return libaec_core_run_bands(core, in_bands, out_bands, count);
}

// Can be called repeatedly: an existing area is kept as it is.
int32_t libaec_core_attach_ai_area(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->ai_scratch != nullptr) return 0;
  core->ai_scratch = static_cast<libaec_ai_scratch*>(calloc(1, sizeof(libaec_ai_scratch)));
  return core->ai_scratch == nullptr ? LIBAEC_ERR_NOT_READY : 0;
}

void libaec_core_release_ai(libaec_core* core) {
  if (core == nullptr) return;
  // The engine can only be released through the factory that goes with it, so this comes before
  // both pointers are cleared. The model pointer is just dropped, not freed.
  if (core->ai_factory != nullptr && core->ai_engine != nullptr &&
      core->ai_factory->release != nullptr) {
    core->ai_factory->release(core->ai_engine);
  }
  free(core->ai_scratch);
  core->ai_scratch = nullptr;
  core->ai_factory = nullptr;
  core->ai_engine = nullptr;
  core->ai_model = nullptr;
  core->ai_model_size = 0;
  core->ai_ready = 0;
}

}  // extern "C"
