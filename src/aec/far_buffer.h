#ifndef TOVRELA_SRC_AEC_FAR_BUFFER_H_
#define TOVRELA_SRC_AEC_FAR_BUFFER_H_

// The far-end buffer: the last 512 blocks (2.048 s at any rate) of the reference in the forms the
// core's stages read: spectra of each block's pre-emphasised two-block frame, raw time blocks and
// their energies, the samples whose windowed spectra the non-linear processor reads (made when it
// reads them), two further reference streams and a second far-end channel. Moving the read positions back by n blocks delays the reference
// by 4n ms; the delay alignment of the core's framing does that. Owned by the core (far_buf); used
// on the core's thread only. Everything is allocated at creation; nothing per block.

#include <stdint.h>

#include "aec/real_fft.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_core;

enum { LIBAEC_FARBUF_SLOTS = 512 };

// Indices count blocks since creation; the slot of index i is i mod 512.
typedef struct libaec_farbuf_ring {
  float* re;  // bins x 512
  float* im;
  int64_t write;
  int64_t read;
  int64_t oldest;
} libaec_farbuf_ring;

typedef struct libaec_farbuf {
  // 0: reference spectra; 1, 2: time blocks of rows 1 and 2; 3: first raw sample per reference
  // block; 4: spectra of the second far-end channel.
  libaec_farbuf_ring rings[5];
  float ref_stage[384];
  int32_t ref_fill;
  float ch2_stage[384];
  int32_t ch2_fill;
  int32_t applied_delay_samples;  // Far-end delay applied by read-position moves.
  int64_t moved_blocks;           // Sum of the delay alignment's moves.
  int64_t raw_read;               // Ring-0 read index of the delay finder; ignores alignment.
  int64_t finder_positions[128];
  int32_t finder_pos_head;
  int32_t finder_pos_count;
  float finder_near[64][192];
  int32_t finder_near_head;
  int32_t finder_near_count;
  float prev_ref[192];  // Previous pre-emphasised reference block.
  float prev_ch2[192];
  float ch2_emph_mem;
  float time_blocks[LIBAEC_FARBUF_SLOTS][192];
  float row_stage[2][384];
  int32_t row_fill[2];
  float nlp_window[1024];  // The last nlp_frame reference samples.
  // The reference samples of the last 512 blocks and the frame before them, a ring of a power of
  // two samples: sample s of the stream (s = block index x block_len + i) is at s & mask. The NLP
  // spectrum of a block is made from it when the block is read.
  float* nlp_samples;
  int64_t nlp_samples_mask;
  // Delay line of NLP spectra, a ring: the spectrum of a calls ago is at (nlp_history_head + a)
  // % 32.
  float nlp_history[32][1024];
  int32_t nlp_history_head;
  float energies[LIBAEC_FARBUF_SLOTS];
  libaec_fft_plan* fft;  // frame_len points.
} libaec_farbuf;

int32_t libaec_farbuf_create(struct libaec_core* core);
void libaec_farbuf_free(struct libaec_core* core);

// Insertion of exactly block_len samples.
int32_t libaec_farbuf_put_reference(struct libaec_core* core, const float* block, int32_t count);
int32_t libaec_farbuf_put_second_channel(struct libaec_core* core, const float* block,
                                         int32_t count);
int32_t libaec_farbuf_put_row(struct libaec_core* core, int32_t row, const float* samples,
                              int32_t count);

// Moves ring `ring` (0..3) by `delta` blocks; 12000 and no move when the result leaves
// [write - 512, write]. Ring 4 follows ring 0 where it can.
int32_t libaec_farbuf_move_read(struct libaec_core* core, int32_t ring, int64_t delta);
// Steps toward `target` blocks one at a time (forward: rings 0-2, back: rings 0-3) until ring 0
// refuses; returns the blocks moved.
int64_t libaec_farbuf_step_read(struct libaec_core* core, int64_t target);
void libaec_farbuf_move_raw(struct libaec_core* core, int64_t delta);
// Drops the oldest block of every ring.
void libaec_farbuf_full_step(struct libaec_core* core);
int64_t libaec_farbuf_available(struct libaec_core* core, int32_t ring);

// Copies `len` (<= bins) values of the next block of ring 0..3 and advances the read index;
// 12001 when the ring is empty. Ring 0 also sets the core's far_block_energy.
int32_t libaec_farbuf_read_ring(struct libaec_core* core, int32_t ring, float* re, float* im,
                                int32_t len);
int32_t libaec_farbuf_read_second_channel(struct libaec_core* core, float* re, float* im,
                                          int32_t len);
// Reference time block of ring-0 index `index`; zeros when it is gone or never was.
const float* libaec_farbuf_time_block(struct libaec_core* core, int64_t index);
// Queues `near` (len floats) and pairs queued reference positions with queued near blocks in
// arrival order; returns the number of pairs (at most max).
int32_t libaec_farbuf_finder_pairs(struct libaec_core* core, const float* near, int32_t len,
                                   int64_t* positions, float (*blocks)[192], int32_t max);
// The NLP far spectrum aligned with the adaptive filter's echo peak, nlp_frame/2 + 1 bins.
int32_t libaec_farbuf_nlp_far_spectrum(struct libaec_core* core, float* re, float* im);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_FAR_BUFFER_H_
