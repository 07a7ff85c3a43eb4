// The core's receiving side for reference samples: six queues, the optional fixed delay lines in
// front of them, and the drain into the far-end buffer at the start of every process call.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aec/core_process.h"
#include "aec/diagnostic_print.h"
#include "aec/far_buffer.h"

extern "C" {

// Does nothing when the record already exists. The record is attached to the core before the
// queues are allocated, so that a failed allocation can hand the half-built set to
// libaec_core_queues_free; calloc has left the remaining pointers null, which free accepts.
int32_t libaec_core_queues_create(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->io != nullptr) return 0;
  libaec_core_io* io = static_cast<libaec_core_io*>(calloc(1, sizeof(libaec_core_io)));
  if (io == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  core->io = io;
  for (libaec_core_queue& queue : io->queues) {
    queue.samples = static_cast<float*>(calloc(LIBAEC_QUEUE_CAPACITY, sizeof(float)));
    if (queue.samples == nullptr) {
      libaec_core_queues_free(core);
      return LIBAEC_ERR_UNSPECIFIED;
    }
  }
  return 0;
}

void libaec_core_queues_free(libaec_core* core) {
  if (core == nullptr || core->io == nullptr) return;
  for (libaec_core_queue& queue : core->io->queues) free(queue.samples);
  for (float* line : core->io->delay_lines) free(line);
  free(core->io);
  core->io = nullptr;
}

// Only the fill counts return to 0; the queue memory stays allocated, and the delay lines keep
// their samples and positions.
void libaec_core_queues_clear(libaec_core* core) {
  if (core == nullptr || core->io == nullptr) return;
  for (libaec_core_queue& queue : core->io->queues) queue.fill = 0;
}

// Delays the samples in place: each comes out as the one that entered `length` samples earlier,
// with zeros until the line has filled. A setting below 1 leaves the samples as they are.
int32_t libaec_core_delay_line(libaec_core* core, int32_t line, float* samples, int64_t count) {
  if (core == nullptr || samples == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_core_io* io = core->io;
  if (io == nullptr || line < 0 || line > 3) return LIBAEC_ERR_UNSPECIFIED;
  if (core->cfg.farend_delay_blocks < 1) return 0;
  // One unit of farend_delay_blocks is 10 ms: 10 units at 16000 Hz give 10 * 16000 / 100 = 1600
  // samples.
  const uint64_t length =
      static_cast<uint64_t>(core->cfg.farend_delay_blocks) * static_cast<uint64_t>(core->aec_rate_hz) / 100;
  if (length > LIBAEC_QUEUE_CAPACITY) return LIBAEC_ERR_UNSPECIFIED;
  // A new length replaces all four lines at once, because they share delay_length. The new lines
  // are allocated before the old ones go, so a failure leaves the old set in use; on success the
  // samples held in the old lines are lost and every line restarts with zeros.
  if (length != io->delay_length) {
    float* fresh[4] = {};
    for (float*& f : fresh) {
      f = static_cast<float*>(calloc(length, sizeof(float)));
      if (f == nullptr) {
        for (float* g : fresh) free(g);
        return LIBAEC_ERR_UNSPECIFIED;
      }
    }
    for (int32_t i = 0; i < 4; ++i) {
      free(io->delay_lines[i]);
      io->delay_lines[i] = fresh[i];
      io->delay_position[i] = 0;
    }
    io->delay_length = length;
  }
  float* delay = io->delay_lines[line];
  uint64_t position = io->delay_position[line];
  for (int64_t i = 0; i < count; ++i) {
    const float held = delay[position];
    delay[position] = samples[i];
    samples[i] = held;
    position = (position + 1) % length;
  }
  io->delay_position[line] = position;
  return 0;
}

int32_t libaec_core_queue_append(libaec_core* core, int32_t row, const void* samples,
                                 int64_t count) {
  if (core == nullptr || samples == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_core_io* io = core->io;
  if (io == nullptr || row < 0 || row > 5) return LIBAEC_ERR_UNSPECIFIED;
  if (count <= 0) return 0;
  libaec_core_queue& queue = io->queues[row];
  uint64_t n = static_cast<uint64_t>(count);
  uint64_t skip = 0;  // Input samples dropped in front.
  // On overflow the oldest samples give way. With 100 places left and 160 samples arriving, 60
  // queued samples are dropped from the front; an input of the full capacity or more empties the
  // queue, and only its newest samples are kept.
  if (LIBAEC_QUEUE_CAPACITY - queue.fill < n) {
    libaec_print(stderr, "%s\n", "[Audio capture thread may be underrun]");
    libaec_farbuf_full_step(core);
    if (n < LIBAEC_QUEUE_CAPACITY) {
      const uint64_t drop = queue.fill + n - LIBAEC_QUEUE_CAPACITY;
      memmove(queue.samples, queue.samples + drop, sizeof(float) * (queue.fill - drop));
      queue.fill -= drop;
    } else {
      queue.fill = 0;
      skip = n - LIBAEC_QUEUE_CAPACITY;
      n = LIBAEC_QUEUE_CAPACITY;
    }
  }
  float* dst = queue.samples + queue.fill;
  if (row == 3) {
    const int16_t* src = static_cast<const int16_t*>(samples) + skip;
    for (uint64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
  } else {
    memcpy(dst, static_cast<const float*>(samples) + skip, sizeof(float) * n);
  }
  queue.fill += n;
  return 0;
}

int32_t libaec_core_queues_drain(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_core_io* io = core->io;
  if (io == nullptr) return LIBAEC_ERR_NOT_READY;
  if (core->cfg.aec_enabled == 0) return 0;
  const uint64_t n = static_cast<uint64_t>(core->block_len);
  for (int32_t row = 0; row < 6; ++row) {
    libaec_core_queue& queue = io->queues[row];
    // Rows 3 and 4 are emptied here without going to the far-end buffer.
    if (row == 3 || row == 4) {
      queue.fill = 0;
      continue;
    }
    uint64_t used = 0;
    // Whole blocks only: with 160 samples queued and a block of 64, two blocks go out and 32
    // samples wait for the next call. The test of n keeps a block length of 0 from looping
    // forever.
    while (n > 0 && queue.fill - used >= n) {
      const float* block = queue.samples + used;
      int32_t result;
      if (row == 0) {
        result = libaec_farbuf_put_reference(core, block, static_cast<int32_t>(n));
      } else if (row == 5) {
        result = libaec_farbuf_put_second_channel(core, block, static_cast<int32_t>(n));
      } else {
        result = libaec_farbuf_put_row(core, row, block, static_cast<int32_t>(n));
      }
      if (result != 0) return result;
      used += n;
    }
    if (used > 0) {
      memmove(queue.samples, queue.samples + used, sizeof(float) * (queue.fill - used));
      queue.fill -= used;
    }
  }
  return 0;
}

}  // extern "C"
