/*
 * Keeps the reference and its companion streams in five rings of 512 slots, addressed by block
 * counters that only grow on writing, so age and distance are plain subtractions. The put
 * functions store blocks at a ring's write index, the read functions copy the block at its read
 * index and step on, and the move functions shift read indices without touching data. Creation
 * comes first; without the buffer the other functions do no work and return an error, zero or a
 * block of zeros where they return anything. An NLP spectrum describes the block just before ring
 * 0's read index, so ring 0 is read before it is requested.
 */
#include "aec/far_buffer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "aec/core.h"
#include "aec/core_signal.h"
#include "aec/diagnostic_print.h"
#include "aec/echo_filter.h"
#include "aec/filter_services.h"
#include "aec/nlp.h"

namespace {

// Returned in place of a block that is not held, so libaec_farbuf_time_block never gives null and
// its callers can read 192 floats in either case.
const float kZeroBlock[192] = {};

// C++ gives a remainder the sign of the dividend, so a negative index needs 512 added: -1 maps to
// slot 511, while 513 maps to slot 1.
int32_t slotOf(int64_t index) {
  const int64_t slot = index % LIBAEC_FARBUF_SLOTS;
  return static_cast<int32_t>(slot < 0 ? slot + LIBAEC_FARBUF_SLOTS : slot);
}

libaec_farbuf* bufferOf(libaec_core* core) { return core == nullptr ? nullptr : core->far_buf; }

// Makes room in `ring` before a write: the buffer-full step when it holds 512 unread blocks.
void makeRoom(libaec_core* core, libaec_farbuf_ring* ring) {
  // With read at 10 and write at 522 the next write would land on slot 10, the very block to be
  // read next. The step moves the other rings too, so a ring that is written but not read for 512
  // blocks also pushes ring 0 forward.
  if (ring->write - ring->read >= LIBAEC_FARBUF_SLOTS) libaec_farbuf_full_step(core);
}

// Makes the block just stored readable. A read index that fell behind is pulled up to oldest,
// because slots of lower indices have been overwritten by newer blocks.
void advanceWrite(libaec_farbuf_ring* ring) {
  ring->write += 1;
  ring->oldest = ring->write - LIBAEC_FARBUF_SLOTS;
  ring->read = std::max(ring->read, ring->oldest);
}

// Pre-emphasises `block` into a [previous | new] frame and transforms it into bins values.
void transformFrame(libaec_core* core, libaec_farbuf* buf, float* emph_mem, float* previous,
                    const float* block, float* re, float* im) {
  // The previous half is already pre-emphasised, so only the new block is filtered, and emph_mem
  // carries the last input sample across calls. Each stream therefore needs its own emph_mem and
  // previous. The frame array holds two blocks of 192, which is why callers check frameValid
  // first.
  const int32_t n = core->block_len;
  float frame[384];
  memcpy(frame, previous, sizeof(float) * n);
  libaec_preemphasis(core, emph_mem, block, frame + n, n);
  memcpy(previous, frame + n, sizeof(float) * n);
  if (buf->fft != nullptr) {
    libaec_fft_plan_forward_split(buf->fft, frame, re, im, 2 * n);
  } else {
    libaec_dft_split(frame, re, im, 2 * n);
  }
}

// Two blocks must make up exactly one frame: a frame_len of 384 needs a block_len of 192, and an
// odd length fails. The upper bound keeps a frame inside the 384-float arrays used here.
bool frameValid(const libaec_core* core) {
  return core->frame_len >= 2 && core->frame_len <= 384 && core->frame_len == 2 * core->block_len;
}

}  // namespace

extern "C" {

// Calling this again on a core that already has its buffer returns 0 and changes nothing. A failed
// creation leaves far_buf null, so it can be tried again.
int32_t libaec_farbuf_create(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  // The per-block arrays of the buffer are 192 floats wide.
  if (core->block_len < 1 || core->block_len > 192) return LIBAEC_ERR_UNSPECIFIED;
  if (core->far_buf != nullptr) return 0;
  libaec_farbuf* buf = static_cast<libaec_farbuf*>(calloc(1, sizeof(libaec_farbuf)));
  if (buf == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  // Attached to the core before the other allocations so that libaec_farbuf_free can undo a
  // creation that stops half way. The calloc left the ring and sample pointers null, which free
  // accepts.
  core->far_buf = buf;
  buf->fft = libaec_fft_plan_create_checked(core->frame_len);
  if (buf->fft == nullptr) {
    libaec_farbuf_free(core);
    return LIBAEC_ERR_NOT_READY;
  }
  buf->ref_fill = core->block_len;
  buf->ch2_fill = core->block_len;
  // Room for every block a read position can reach and the frame that ends at the oldest.
  int64_t samples = 1;
  // A power of two lets a mask replace the modulo. With a block_len of 192 the need is 513 * 192 +
  // 1024 = 99520 samples, which becomes 131072.
  while (samples < static_cast<int64_t>(LIBAEC_FARBUF_SLOTS + 1) * core->block_len + 1024) {
    samples *= 2;
  }
  buf->nlp_samples = static_cast<float*>(calloc(static_cast<size_t>(samples), sizeof(float)));
  if (buf->nlp_samples == nullptr) {
    libaec_farbuf_free(core);
    return LIBAEC_ERR_UNSPECIFIED;
  }
  buf->nlp_samples_mask = samples - 1;
  const size_t values = static_cast<size_t>(core->bins) * LIBAEC_FARBUF_SLOTS;
  for (libaec_farbuf_ring& ring : buf->rings) {
    ring.re = static_cast<float*>(calloc(values, sizeof(float)));
    ring.im = static_cast<float*>(calloc(values, sizeof(float)));
    if (ring.re == nullptr || ring.im == nullptr) {
      libaec_farbuf_free(core);
      return LIBAEC_ERR_UNSPECIFIED;
    }
    // Makes oldest equal write - 512 from the start, with write at 0. It stays negative until 512
    // blocks are in, so lookups by index test for negative indices as well.
    ring.oldest = -LIBAEC_FARBUF_SLOTS;
  }
  return 0;
}

void libaec_farbuf_free(libaec_core* core) {
  libaec_farbuf* buf = bufferOf(core);
  if (buf == nullptr) return;
  for (libaec_farbuf_ring& ring : buf->rings) {
    free(ring.re);
    free(ring.im);
  }
  libaec_fft_plan_free(buf->fft);
  free(buf->nlp_samples);
  free(buf);
  core->far_buf = nullptr;
}

// Stores one reference block in every form that is read later: spectrum, first sample, raw
// samples, time block and energy. Ring 0 advances last of the ring work, once all the data under
// its write index is in place.
int32_t libaec_farbuf_put_reference(libaec_core* core, const float* block, int32_t count) {
  if (core == nullptr || block == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_farbuf* buf = core->far_buf;
  if (buf == nullptr || count != core->block_len) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t n = core->block_len;
  float raw[384];
  // Joins the block to the one before it, without pre-emphasis, for the energy taken below. The
  // stage then keeps this block for the next call.
  memcpy(raw, buf->ref_stage, sizeof(float) * n);
  memcpy(raw + n, block, sizeof(float) * n);
  memcpy(buf->ref_stage, block, sizeof(float) * n);
  buf->ref_fill = n;
  if (!frameValid(core)) return LIBAEC_ERR_UNSPECIFIED;

  float re[193];
  float im[193];
  transformFrame(core, buf, &core->far_emph_mem, buf->prev_ref, block, re, im);

  libaec_farbuf_ring* ring3 = &buf->rings[3];
  makeRoom(core, ring3);
  // Ring 3 uses only the first of the slot's bins; the others stay zero from the allocation.
  ring3->re[static_cast<size_t>(slotOf(ring3->write)) * core->bins] = block[0];
  ring3->write += 1;
  ring3->oldest = ring3->write - LIBAEC_FARBUF_SLOTS;

  libaec_farbuf_ring* ring0 = &buf->rings[0];
  // Read after room was made in ring 3, because that step raises ring 0's write index when ring 0
  // is empty. Sample positions follow from the block index: with 192 samples per block, block 3
  // starts at sample 576.
  const int64_t first_sample = ring0->write * n;
  for (int32_t i = 0; i < n; ++i) buf->nlp_samples[(first_sample + i) & buf->nlp_samples_mask] = block[i];
  const int32_t slot = slotOf(ring0->write);
  buf->energies[slot] = static_cast<float>(libaec_energy(raw, 2 * n));
  memcpy(buf->time_blocks[slot], block, sizeof(float) * n);
  // The slot chosen above stays valid: the step raises the write index of empty rings only, and it
  // runs here only when ring 0 is full.
  makeRoom(core, ring0);
  memcpy(ring0->re + static_cast<size_t>(slot) * core->bins, re, sizeof(float) * core->bins);
  memcpy(ring0->im + static_cast<size_t>(slot) * core->bins, im, sizeof(float) * core->bins);
  advanceWrite(ring0);

  int32_t length = core->nlp_frame;
  if (length < 2 || length > 1024) length = core->frame_len;
  // Slides the window by the new samples. With a length of 512 and a block of 192, the last 320
  // samples move to the front and the block fills the tail; with a length below the block size,
  // only the end of the block is kept.
  const int32_t fresh = std::min(n, length);
  if (fresh < length) {
    memmove(buf->nlp_window, buf->nlp_window + fresh, sizeof(float) * (length - fresh));
  }
  memcpy(buf->nlp_window + length - fresh, block + n - fresh, sizeof(float) * fresh);
  return 0;
}

// Follows the path of the reference for ring 4, with its own emphasis memory and previous block so
// that the two channels do not mix. No energy or time block is kept for this channel.
int32_t libaec_farbuf_put_second_channel(libaec_core* core, const float* block, int32_t count) {
  if (core == nullptr || block == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_farbuf* buf = core->far_buf;
  if (buf == nullptr || count != core->block_len || core->frame_len > 384) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  const int32_t n = core->block_len;
  memcpy(buf->ch2_stage, block, sizeof(float) * n);
  buf->ch2_fill = n;
  if (!frameValid(core)) return LIBAEC_ERR_UNSPECIFIED;
  float re[193];
  float im[193];
  transformFrame(core, buf, &buf->ch2_emph_mem, buf->prev_ch2, block, re, im);
  libaec_farbuf_ring* ring4 = &buf->rings[4];
  makeRoom(core, ring4);
  const int32_t slot = slotOf(ring4->write);
  memcpy(ring4->re + static_cast<size_t>(slot) * core->bins, re, sizeof(float) * core->bins);
  memcpy(ring4->im + static_cast<size_t>(slot) * core->bins, im, sizeof(float) * core->bins);
  advanceWrite(ring4);
  return 0;
}

// Takes a count of samples that need not match the block length; what does not complete a block
// waits in the row's stage for the next call.
int32_t libaec_farbuf_put_row(libaec_core* core, int32_t row, const float* samples,
                              int32_t count) {
  if (core == nullptr || samples == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_farbuf* buf = core->far_buf;
  if (buf == nullptr || (row != 1 && row != 2) || count < 0 || !frameValid(core)) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  const int32_t n = core->block_len;
  float* stage = buf->row_stage[row - 1];
  int32_t& fill = buf->row_fill[row - 1];
  libaec_farbuf_ring* ring = &buf->rings[row];
  for (int32_t i = 0; i < count; ++i) {
    stage[fill++] = samples[i];
    // A block leaves the stage only when a whole frame is there, and it is the older half. With
    // blocks of 192, the first 384 samples yield block 0 from samples 0 to 191; after that every
    // 192 samples yield one more, so the newest 192 are held back.
    if (fill < core->frame_len) continue;
    makeRoom(core, ring);
    const size_t at = static_cast<size_t>(slotOf(ring->write)) * core->bins;
    // The slot may still hold a block from 512 writes ago. Clearing it leaves zeros in im and in
    // any bins of re beyond the n samples.
    memset(ring->re + at, 0, sizeof(float) * core->bins);
    memset(ring->im + at, 0, sizeof(float) * core->bins);
    memcpy(ring->re + at, stage, sizeof(float) * n);
    advanceWrite(ring);
    memmove(stage, stage + n, sizeof(float) * n);
    fill = n;
  }
  return 0;
}

// Moving back makes blocks readable again as long as they are among the last 512; moving forward
// skips unread ones. The move is made in full or not at all.
int32_t libaec_farbuf_move_read(libaec_core* core, int32_t ring_index, int64_t delta) {
  libaec_farbuf* buf = bufferOf(core);
  if (buf == nullptr || ring_index < 0 || ring_index > 3) return LIBAEC_ERR_UNSPECIFIED;
  libaec_farbuf_ring* ring = &buf->rings[ring_index];
  const int64_t next = ring->read + delta;
  if (next < ring->write - LIBAEC_FARBUF_SLOTS || next > ring->write) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  ring->read = next;
  if (ring_index == 0) {
    libaec_farbuf_ring* ring4 = &buf->rings[4];
    // Ring 4 has its own fill level, so it may be unable to follow. It then stays where it is and
    // the call still succeeds, with the distance between the two rings changed.
    const int64_t next4 = ring4->read + delta;
    if (next4 >= ring4->write - LIBAEC_FARBUF_SLOTS && next4 <= ring4->write) ring4->read = next4;
  }
  return 0;
}

// Single steps allow a partial move: with a target of 5 and 3 unread blocks in ring 0, the result
// is 3. Only ring 0 decides when to stop; a refusal by another ring is ignored and leaves that
// ring behind.
int64_t libaec_farbuf_step_read(libaec_core* core, int64_t target) {
  if (bufferOf(core) == nullptr) return 0;
  int64_t moved = 0;
  while (moved != target) {
    const int64_t step = target > moved ? 1 : -1;
    if (libaec_farbuf_move_read(core, 0, step) != 0) break;
    const int32_t last = step > 0 ? 2 : 3;
    for (int32_t ring = 1; ring <= last; ++ring) libaec_farbuf_move_read(core, ring, step);
    moved += step;
  }
  return moved;
}

// Clamps instead of refusing, unlike libaec_farbuf_move_read, so a large delta ends at the oldest
// held block or at the write index.
void libaec_farbuf_move_raw(libaec_core* core, int64_t delta) {
  libaec_farbuf* buf = bufferOf(core);
  if (buf == nullptr) return;
  const int64_t write = buf->rings[0].write;
  buf->raw_read = std::clamp(buf->raw_read + delta, write - LIBAEC_FARBUF_SLOTS, write);
}

void libaec_farbuf_full_step(libaec_core* core) {
  libaec_farbuf* buf = bufferOf(core);
  if (buf == nullptr) return;
  libaec_farbuf_move_raw(core, 1);
  for (libaec_farbuf_ring& ring : buf->rings) {
    // An empty ring gets its write index raised along with the read index, from 7 and 7 to 8 and
    // 8, so that read never passes write.
    if (ring.read == ring.write) ring.write += 1;
    ring.read += 1;
  }
  libaec_print(stderr, "%s\n", "AEC_Buffer, MoveFarReadPtr by 1 block since far buffers are full");
}

int64_t libaec_farbuf_available(libaec_core* core, int32_t ring) {
  libaec_farbuf* buf = bufferOf(core);
  if (buf == nullptr || ring < 0 || ring > 3) return 0;
  return buf->rings[ring].write - buf->rings[ring].read;
}

// Consumes the block, so a repeat needs a move back by one. A null im is allowed and skips the
// imaginary part.
int32_t libaec_farbuf_read_ring(libaec_core* core, int32_t ring_index, float* re, float* im,
                                int32_t len) {
  if (core == nullptr || re == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_farbuf* buf = core->far_buf;
  if (buf == nullptr || ring_index < 0 || ring_index > 3 || len < 0 || len > core->bins) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  libaec_farbuf_ring* ring = &buf->rings[ring_index];
  if (ring->read >= ring->write) return LIBAEC_ERR_NOT_READY;
  const int32_t slot = slotOf(ring->read);
  const size_t at = static_cast<size_t>(slot) * core->bins;
  memcpy(re, ring->re + at, sizeof(float) * len);
  if (im != nullptr) memcpy(im, ring->im + at, sizeof(float) * len);
  ring->read += 1;
  if (ring_index == 0) {
    // The energy belongs to the block just copied, so it is taken by the slot computed before the
    // read index moved.
    core->far_block_energy = buf->energies[slot];
    // Ring 3 is carried along with ring 0 here, so reading both rings separately would advance
    // ring 3 twice per block.
    if (buf->rings[3].read < buf->rings[3].write) buf->rings[3].read += 1;
  }
  return 0;
}

int32_t libaec_farbuf_read_second_channel(libaec_core* core, float* re, float* im, int32_t len) {
  if (core == nullptr || re == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_farbuf* buf = core->far_buf;
  if (buf == nullptr || len < 0 || len > core->bins) return LIBAEC_ERR_UNSPECIFIED;
  libaec_farbuf_ring* ring = &buf->rings[4];
  if (ring->read >= ring->write) return LIBAEC_ERR_NOT_READY;
  const size_t at = static_cast<size_t>(slotOf(ring->read)) * core->bins;
  memcpy(re, ring->re + at, sizeof(float) * len);
  if (im != nullptr) memcpy(im, ring->im + at, sizeof(float) * len);
  ring->read += 1;
  return 0;
}

// The pointer leads into the buffer itself, and the contents change when the slot is reused 512
// blocks later.
const float* libaec_farbuf_time_block(libaec_core* core, int64_t index) {
  libaec_farbuf* buf = bufferOf(core);
  if (buf == nullptr || index < 0 || index < buf->rings[0].oldest || index >= buf->rings[0].write) {
    return kZeroBlock;
  }
  return buf->time_blocks[slotOf(index)];
}

int32_t libaec_farbuf_finder_pairs(libaec_core* core, const float* near, int32_t len,
                                   int64_t* positions, float (*blocks)[192], int32_t max) {
  libaec_farbuf* buf = bufferOf(core);
  if (buf == nullptr || near == nullptr || positions == nullptr || blocks == nullptr) return 0;
  // A long queue is dropped whole by clearing its count, and the call ends before `near` is
  // queued. The head can stay where it is, since head plus count finds the next free entry. The
  // raw read index is not moved back, so dropped positions do not return.
  if (buf->finder_pos_count > 100) {
    buf->finder_pos_count = 0;
    return 0;
  }
  if (buf->finder_near_count > 50) {
    buf->finder_near_count = 0;
    return 0;
  }
  const int64_t write = buf->rings[0].write;
  // Positions whose blocks have been overwritten are skipped. The loop below stops at 128 queued
  // entries and leaves the rest for later calls.
  buf->raw_read = std::max(buf->raw_read, write - LIBAEC_FARBUF_SLOTS);
  while (buf->raw_read < write && buf->finder_pos_count < 128) {
    buf->finder_positions[(buf->finder_pos_head + buf->finder_pos_count) % 128] = buf->raw_read;
    ++buf->finder_pos_count;
    ++buf->raw_read;
  }
  len = std::clamp(len, 0, 192);
  if (buf->finder_near_count < 64) {
    float* slot = buf->finder_near[(buf->finder_near_head + buf->finder_near_count) % 64];
    memcpy(slot, near, sizeof(float) * len);
    ++buf->finder_near_count;
  }
  int32_t pairs = 0;
  // Takes the front of both queues together, so the n-th queued position meets the n-th queued
  // near block. The shorter queue or max ends the loop, and the surplus stays queued.
  while (buf->finder_pos_count > 0 && buf->finder_near_count > 0 && pairs < max) {
    positions[pairs] = buf->finder_positions[buf->finder_pos_head];
    buf->finder_pos_head = (buf->finder_pos_head + 1) % 128;
    --buf->finder_pos_count;
    memcpy(blocks[pairs], buf->finder_near[buf->finder_near_head], sizeof(float) * 192);
    buf->finder_near_head = (buf->finder_near_head + 1) % 64;
    --buf->finder_near_count;
    ++pairs;
  }
  return pairs;
}

int32_t libaec_farbuf_nlp_far_spectrum(libaec_core* core, float* re, float* im) {
  if (core == nullptr || re == nullptr || im == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_farbuf* buf = core->far_buf;
  if (buf == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  // The read index already points past the block last read from ring 0, hence the step back by
  // one.
  const int64_t index = buf->rings[0].read - 1;
  // The ring steps back one entry per call, so the one written now is age 0 and every earlier
  // one has aged by a call. Ages up to the partition count are read.
  buf->nlp_history_head = (buf->nlp_history_head + 31) % 32;
  // Filled on every call, with zeros if need be, because an entry's age is counted in calls. A
  // skipped entry would shift all later lookups by one.
  float* current = buf->nlp_history[buf->nlp_history_head];
  int32_t length = core->nlp_frame;
  if (length < 2 || length > 1024) length = core->frame_len;
  int32_t result = 0;
  if (index < 0 || index < buf->rings[0].oldest) {
    memset(current, 0, sizeof(buf->nlp_history[0]));
  } else {
    // The windowed frame of the last `length` samples up to the end of that block, zeros before
    // the stream began.
    float windowed[1024];
    const float* table = libaec_sine_window_table(length);
    // The frame ends with the last sample of the block. For block 0 with 192 samples and a length
    // of 384, start is -192, so the first half of the window lies before the stream and is filled
    // with zeros.
    const int64_t start = (index + 1) * core->block_len - length;
    int32_t i = 0;
    for (; i < length && start + i < 0; ++i) {
      windowed[i] = 0.0f * (table != nullptr ? table[i] : libaec_sine_window(i, length));
    }
    // The rest in runs that do not wrap around the ring.
    while (i < length) {
      // The mask wraps the stream position into the ring, and the run ends at the ring's last
      // sample, so a frame that crosses the end is handled in two passes.
      const int64_t at = (start + i) & buf->nlp_samples_mask;
      const int32_t run = static_cast<int32_t>(
          std::min<int64_t>(length - i, buf->nlp_samples_mask + 1 - at));
      const float* samples = buf->nlp_samples + at;
      int32_t j = 0;
#if defined(__SSE2__)
      if (table != nullptr) {
        for (; j + 4 <= run; j += 4) {
          _mm_storeu_ps(windowed + i + j,
                        _mm_mul_ps(_mm_loadu_ps(samples + j), _mm_loadu_ps(table + i + j)));
        }
      }
#endif
      for (; j < run; ++j) {
        windowed[i + j] =
            samples[j] * (table != nullptr ? table[i + j] : libaec_sine_window(i + j, length));
      }
      i += run;
    }
    result = libaec_fft_packed_or_dft(core, windowed, current, length);
  }
  // The age is limited to the last partition, and to the 32 entries kept. A peak at partition 3 of
  // 12 picks the spectrum made three calls ago, while a negative peak picks the current one.
  const int32_t p = std::max(0, libaec_filter_peak_partition(core));
  const int32_t c = std::clamp(libaec_filter_partitions(core), 1, 32);
  const float* out = buf->nlp_history[(buf->nlp_history_head + std::min(p, c - 1)) % 32];
  libaec_unpack_spectrum(out, re, im, length);
  return result;
}

}  // extern "C"
