// The core's per-call framing: 10 ms calls are cut into 5 ms chunks; each chunk first aligns the
// far-end buffer with the current echo delay, then collects 4 ms blocks for the block processing
// and hands back exactly 5 ms of output from the output FIFOs.

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "aec/ai_stage.h"
#include "aec/core_process.h"
#include "aec/diagnostic_print.h"
#include "aec/far_buffer.h"
#include "aec/nlp.h"

namespace {

// Reconciles 5 ms chunks with 4 ms blocks. For each chunk the run functions align the far end, add
// samples to the accumulators, call finishBlock whenever block_len is reached, and let takeChunk
// remove one chunk of output. At 16000 Hz a chunk is 80 samples and a block 64, so four chunks
// complete 1, 1, 1 and 2 blocks. near_fill serves the accumulators of every band and low_fill
// every output FIFO, so bands have to be written and shifted together.
void alignDelay(libaec_core* core) {
  libaec_farbuf* buf = core->far_buf;
  libaec_core_io* io = core->io;
  const int32_t rate = core->aec_rate_hz;
  const int64_t applied = buf->applied_delay_samples;
  const int64_t target = static_cast<int64_t>(core->delay_ms) + core->cfg.extra_delay_ms;
  const int64_t per_ms = std::max(1, rate / 1000);
  // Number of blocks to move, with a 2 ms margin. At 16000 Hz, 1600 samples applied and a 60 ms
  // target give (1600 - 32 - 960) / 64 = 9. The division truncates towards zero, so a remainder
  // smaller than one block moves nothing.
  const int64_t t =
      core->block_len < 1 ? 0 : (applied - rate / 500 - target * per_ms) / core->block_len;

  const int64_t available = libaec_farbuf_available(core, 0);
  // The right side is the number of blocks this chunk will complete: 48 samples waiting plus 80
  // new ones make 2. With fewer far-end blocks on hand, the read position steps back.
  if (core->block_len > 0 && available < (io->near_fill + core->chunk_len) / core->block_len) {
    libaec_print(stderr,
                 "AEC_Buffer, MoveFarReadPtr by -3 block for only (%d) blocks are available in "
                 "far_buf\n",
                 static_cast<int32_t>(available));
    // Goes back one block at a time so that it can stop as soon as ring 0 refuses.
    for (int32_t pass = 0; pass < 3; ++pass) {
      const bool refused = libaec_farbuf_move_read(core, 0, -1) != 0;
      for (int32_t ring = 1; ring < 4; ++ring) libaec_farbuf_move_read(core, ring, -1);
      if (refused) break;
    }
    libaec_farbuf_move_raw(core, -3);
  }

  // The step may differ from the one requested, so both records use the returned count.
  // libaec_core_run_block later subtracts moved_blocks to find the undelayed position.
  const int64_t moved = libaec_farbuf_step_read(core, t);
  buf->moved_blocks += moved;
  buf->applied_delay_samples -= static_cast<int32_t>(moved * core->block_len);
  if (moved != 0) {
    libaec_print(stderr, "%s=%d %s=%d %s=%d\n", "AEC_Delay, PreDelay",
                 static_cast<int32_t>(applied / per_ms), "CurrDelay", static_cast<int32_t>(target),
                 "MovedElements", static_cast<int32_t>(4 * moved));
  }
}

// Runs the block processing on the full accumulator and queues its output (and the upper bands'
// when `bands` > 1). After an error the block is dropped.
int32_t finishBlock(libaec_core* core, int32_t bands) {
  libaec_core_io* io = core->io;
  const int32_t n = core->block_len;
  int16_t low[192];
  int32_t result = libaec_core_run_block(core, io->near_acc, low, n);
  if (result != 0) {
    // Without this reset near_fill would stay at block_len; the next sample would step past the
    // equality test in the run functions and the accumulator would run over its end.
    io->near_fill = 0;
    return result;
  }
  int16_t upper[2 * 192] = {};
  if (bands > 1) {
    // The neural stage handles the upper bands only when it is enabled, ready and ai_flag is 0;
    // otherwise the classic suppression does.
    if (core->cfg.ai_nlp_mode != 0 && core->ai_ready != 0 && core->ai_flag == 0) {
      result = libaec_ai_process_upper_bands(core, io->upper_acc[0],
                                             bands > 2 ? io->upper_acc[1] : nullptr, upper, n);
    } else {
      result = libaec_nlp_high_bands(core, upper, n * (bands - 1));
    }
    if (result != 0) {
      io->near_fill = 0;
      return result;
    }
  }
  if (io->low_fill + n > 768) {
    io->near_fill = 0;
    return LIBAEC_ERR_NOT_READY;
  }
  memcpy(io->low_fifo + io->low_fill, low, sizeof(int16_t) * n);
  // Upper bands lie one after another in `upper`, n samples each, and go to the same offset as the
  // low band. low_fill is therefore advanced only after this loop.
  for (int32_t b = 0; b + 1 < bands && b < 2; ++b) {
    memcpy(io->upper_fifo[b] + io->low_fill, upper + b * n, sizeof(int16_t) * n);
  }
  io->low_fill += n;
  io->near_fill = 0;
  return 0;
}

// Fills a short FIFO from the previous chunk's output, then takes one chunk out of every FIFO.
void takeChunk(libaec_core* core, int32_t bands, int16_t* low, int16_t* upper0, int16_t* upper1) {
  libaec_core_io* io = core->io;
  const int32_t c = core->chunk_len;
  // Happens at the start, until enough output is in stock. At 16000 Hz, from empty buffers, the
  // first three chunks each complete one 64-sample block and lack 16 samples; the fourth completes
  // two, and 48 samples are left over. From then on the stock covers every chunk. The filler is
  // the end of the previous chunk's output and goes in front of the new samples.
  if (io->low_fill < c) {
    const int32_t d = c - io->low_fill;
    memmove(io->low_fifo + d, io->low_fifo, sizeof(int16_t) * io->low_fill);
    memcpy(io->low_fifo, io->low_last + c - d, sizeof(int16_t) * d);
    for (int32_t b = 0; b < 2; ++b) {
      memmove(io->upper_fifo[b] + d, io->upper_fifo[b], sizeof(int16_t) * io->low_fill);
      memcpy(io->upper_fifo[b], io->upper_last[b] + c - d, sizeof(int16_t) * d);
    }
    io->low_fill = c;
  }
  memcpy(low, io->low_fifo, sizeof(int16_t) * c);
  memcpy(io->low_last, io->low_fifo, sizeof(int16_t) * c);
  memmove(io->low_fifo, io->low_fifo + c, sizeof(int16_t) * (io->low_fill - c));
  int16_t* outs[2] = {upper0, upper1};
  for (int32_t b = 0; b < 2; ++b) {
    if (b + 1 < bands && outs[b] != nullptr) memcpy(outs[b], io->upper_fifo[b], sizeof(int16_t) * c);
    memcpy(io->upper_last[b], io->upper_fifo[b], sizeof(int16_t) * c);
    memmove(io->upper_fifo[b], io->upper_fifo[b] + c, sizeof(int16_t) * (io->low_fill - c));
  }
  io->low_fill -= c;
}

// Runs its decision once, as libaec_core_init sets first_call to 1. A delay that has been set and
// is below 60 ms, such as 59, marks the core as short-delay and empties the queues; 60 does not.
void afterFirstChunk(libaec_core* core) {
  if (core->first_call == 0) return;
  if (core->delay_set == 1 && core->delay_ms < 60) {
    core->short_delay = 1;
    libaec_core_queues_clear(core);
  } else {
    core->short_delay = 0;
  }
  core->first_call = 0;
}

// alignDelay and the accumulators use io and far_buf without further tests, so this has to pass
// first.
int32_t checkCore(libaec_core* core) {
  if (core->magic != LIBAEC_CORE_MAGIC || core->io == nullptr || core->far_buf == nullptr) {
    return LIBAEC_ERR_NOT_READY;
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t libaec_core_run_bands(libaec_core* core, const int16_t* const* in, int16_t* const* out,
                              int32_t frames) {
  if (core == nullptr || in == nullptr || out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  int32_t result = checkCore(core);
  if (result != 0) return result;
  const int32_t ten_ms = core->aec_rate_hz / 100;
  if (frames <= 0 || ten_ms <= 0 || frames % ten_ms != 0) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t bands = core->sample_rate_hz / core->aec_rate_hz;
  if (bands != 2 && bands != 3) return LIBAEC_ERR_BAD_LAYOUT;
  for (int32_t b = 0; b < bands; ++b) {
    if (in[b] == nullptr || out[b] == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  }
  libaec_core_io* io = core->io;
  const int32_t c = core->chunk_len;
  // Frames are whole multiples of 10 ms, two chunks, so the loop ends exactly at the last frame. A
  // chunk's input is read completely before its output is written. An error returns at once, with
  // the output of earlier chunks already delivered.
  for (int32_t at = 0; at < frames; at += c) {
    alignDelay(core);
    for (int32_t i = 0; i < c; ++i) {
      io->near_acc[io->near_fill] = in[0][at + i];
      for (int32_t b = 1; b < bands; ++b) io->upper_acc[b - 1][io->near_fill] = in[b][at + i];
      if (++io->near_fill == core->block_len) {
        result = finishBlock(core, bands);
        if (result != 0) return result;
      }
    }
    takeChunk(core, bands, out[0] + at, out[1] + at, bands > 2 ? out[2] + at : nullptr);
    afterFirstChunk(core);
  }
  return 0;
}

int32_t libaec_core_run_interleaved(libaec_core* core, const int16_t* in, int16_t* out,
                                    int32_t frames) {
  if (core == nullptr || in == nullptr || out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  int32_t result = checkCore(core);
  if (result != 0) return result;
  const int32_t ten_ms = core->sample_rate_hz / 100;
  if (frames <= 0 || ten_ms <= 0 || frames % ten_ms != 0) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t ratio = core->sample_rate_hz / core->aec_rate_hz;
  const int32_t channels = core->cfg.near_channels;
  if (ratio < 1 || channels < 1) return LIBAEC_ERR_BAD_LAYOUT;
  libaec_core_io* io = core->io;
  const int32_t c = core->chunk_len;
  // Input samples averaged into one core value, and output slots each result is copied to: 48000
  // Hz stereo over a 16000 Hz core gives 3 * 2 = 6. All near-end channels thus receive the same
  // output.
  const int32_t per_value = ratio * channels;
  int64_t frame = 0;
  for (int32_t at = 0; at * ratio < frames; at += c) {
    alignDelay(core);
    for (int32_t i = 0; i < c; ++i) {
      int64_t sum = 0;
      const int16_t* group = in + (frame + static_cast<int64_t>(i) * ratio) * channels;
      for (int32_t k = 0; k < per_value; ++k) sum += group[k];
      io->near_acc[io->near_fill] = static_cast<float>(sum) / static_cast<float>(per_value);
      if (++io->near_fill == core->block_len) {
        result = finishBlock(core, 1);
        if (result != 0) return result;
      }
    }
    int16_t chunk[240];
    takeChunk(core, 1, chunk, nullptr, nullptr);
    for (int32_t i = 0; i < c; ++i) {
      int16_t* group = out + (frame + static_cast<int64_t>(i) * ratio) * channels;
      for (int32_t k = 0; k < per_value; ++k) group[k] = chunk[i];
    }
    // `frame` counts input frames while `at` counts core samples: an 80-sample chunk at ratio 3
    // advances it by 240.
    frame += static_cast<int64_t>(c) * ratio;
    afterFirstChunk(core);
  }
  return 0;
}

}  // extern "C"
