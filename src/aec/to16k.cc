/*
 * Brings blocks of audio to 16 kHz by plain copy, by FIR decimation from 32 or 48 kHz, or through
 * a resampler fed in 10 ms frames. libaec_to16k_create fixes the mode that libaec_to16k_block
 * follows, while libaec_to16k_10ms uses the resampler whatever the mode. Both resampling paths
 * draw on the same input FIFO, but only the block call queues its output as well. Decimation
 * instead carries the last 60 input samples from one block to the next.
 */
#include "aec/to16k.h"

#include <stdlib.h>
#include <string.h>

#include "aec/tovrela_aec.h"

namespace {

// Symmetric 61-tap low-pass filters with unity DC gain, first and last taps 0: Hann-windowed
// sincs that pass to about 7 kHz, are about 9-10 dB down at 8 kHz and at least 45 dB down from
// 9 kHz on. The 48 kHz filter's outer taps were refitted by least squares around its fixed centre
// for that stopband; design/to16k_decimators.py derives both tables.
constexpr float kDecimate32k[61] = {
    0.0f, 1.84266793e-05f, -9.5706478e-05f, -0.000190790858f, 0.000385783313f, 0.000603097575f,
    -0.000866975755f, -0.00133323341f, 0.00152574674f, 0.00246852007f, -0.00233872321f,
    -0.00411018979f, 0.00327370408f, 0.00638289679f, -0.00429118236f, -0.00945387284f,
    0.00534630268f, 0.0135718342f, -0.00639114918f, -0.0191502672f, 0.00737723732f, 0.0269633258f,
    -0.00825807059f, -0.0386783857f, 0.0089916172f, 0.0586661524f, -0.00953029748f, -0.10305f,
    0.0098842f, 0.31728f, 0.49f, 0.31728f, 0.0098842f, -0.10305f, -0.00953029748f, 0.0586661524f,
    0.0089916172f, -0.0386783857f, -0.00825807059f, 0.0269633258f, 0.00737723732f, -0.0191502672f,
    -0.00639114918f, 0.0135718342f, 0.00534630268f, -0.00945387284f, -0.00429118236f,
    0.00638289679f, 0.00327370408f, -0.00411018979f, -0.00233872321f, 0.00246852007f,
    0.00152574674f, -0.00133323341f, -0.000866975755f, 0.000603097575f, 0.000385783313f,
    -0.000190790858f, -9.5706478e-05f, 1.84266793e-05f, 0.0f,
};

constexpr float kDecimate48k[61] = {
    0.0f, -0.000505001271f, 0.000800767955f, 0.00227774326f, 0.00299051955f, 0.00135991632f,
    -0.00199360779f, -0.00397958334f, -0.00271755125f, 0.00174564416f, 0.00499812732f,
    0.00308951383f, -0.0034006795f, -0.00834615318f, -0.00544433327f, 0.00452815992f, 0.0123125932f,
    0.00831880598f, -0.00693435711f, -0.020036127f, -0.015197944f, 0.00833985783f, 0.0312435472f,
    0.0270195483f, -0.0109422038f, -0.0551789668f, -0.0577712357f, 0.012973f, 0.14243f, 0.26802f,
    0.32f, 0.26802f, 0.14243f, 0.012973f, -0.0577712357f, -0.0551789668f, -0.0109422038f,
    0.0270195483f, 0.0312435472f, 0.00833985783f, -0.015197944f, -0.020036127f, -0.00693435711f,
    0.00831880598f, 0.0123125932f, 0.00452815992f, -0.00544433327f, -0.00834615318f, -0.0034006795f,
    0.00308951383f, 0.00499812732f, 0.00174564416f, -0.00271755125f, -0.00397958334f,
    -0.00199360779f, 0.00135991632f, 0.00299051955f, 0.00227774326f, 0.000800767955f,
    -0.000505001271f, 0.0f,
};

// One less than the 61 taps: the samples before a new block that its first output needs.
constexpr int kHistory = 60;
constexpr int kFifo = 960;

// Converts the 10 ms at the front of in_fifo into 160 samples but leaves them queued; the caller
// drops them. The resampler is made on first use, and if that fails the pointer stays null and the
// next frame tries again.
int32_t resampleFrame(libaec_to16k* r, float* out) {
  if (r->resampler == nullptr) {
    r->resampler = libaec_resampler_create(r->in_rate, 16000);
    if (r->resampler == nullptr) return LIBAEC_ERR_NOT_READY;
  }
  return libaec_resampler_process(r->resampler, r->in_fifo, out) == 0 ? 0 : LIBAEC_ERR_NOT_READY;
}

// The caller must make sure that count does not exceed *fill, since a negative length would turn
// into a huge size. The ranges can overlap, hence memmove.
void dropFront(float* fifo, int32_t* fill, int32_t count) {
  memmove(fifo, fifo + count, sizeof(float) * (*fill - count));
  *fill -= count;
}

}  // namespace

extern "C" {

int32_t libaec_to16k_create(int32_t in_rate, int32_t out_rate, libaec_to16k** out) {
  if (out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  *out = nullptr;
  if (in_rate <= 0 || out_rate <= 0) return LIBAEC_ERR_UNSPECIFIED;
  int32_t mode;
  // Tested first, so any positive rate is accepted when both sides agree, even if it is not 16000.
  if (in_rate == out_rate) {
    mode = LIBAEC_TO16K_SAME_RATE;
  } else if (out_rate != 16000) {
    return LIBAEC_ERR_BAD_RATE;
  } else if (in_rate == 32000) {
    mode = LIBAEC_TO16K_FROM_32K;
  } else if (in_rate == 48000) {
    mode = LIBAEC_TO16K_FROM_48K;
  } else if (in_rate == 24000) {
    // 24 kHz to 16 kHz is a 3:2 ratio, which keeping every second or third sample cannot give.
    mode = LIBAEC_TO16K_RESAMPLED;
  } else {
    return LIBAEC_ERR_BAD_RATE;
  }
  libaec_to16k* record = static_cast<libaec_to16k*>(calloc(1, sizeof(libaec_to16k)));
  if (record == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  record->in_rate = in_rate;
  record->out_rate = out_rate;
  record->mode = mode;
  *out = record;
  return 0;
}

void libaec_to16k_free(libaec_to16k* record) {
  if (record == nullptr) return;
  libaec_resampler_free(record->resampler);
  free(record);
}

int32_t libaec_to16k_block(libaec_to16k* record, const float* in, int32_t n, float* out,
                           int32_t capacity, int32_t* out_count) {
  // Cleared before the checks, so a failed call reports no samples.
  if (out_count != nullptr) *out_count = 0;
  if (record == nullptr || in == nullptr || out == nullptr || out_count == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  // The limit of 480 is also the room for new samples in the stack buffer s.
  if (n < 0 || n > 480 || capacity < 0) return LIBAEC_ERR_UNSPECIFIED;
  switch (record->mode) {
    case LIBAEC_TO16K_SAME_RATE:
      if (capacity < n) return LIBAEC_ERR_UNSPECIFIED;
      memcpy(out, in, sizeof(float) * n);
      *out_count = n;
      return 0;
    case LIBAEC_TO16K_FROM_32K:
    case LIBAEC_TO16K_FROM_48K: {
      const int32_t ratio = record->mode == LIBAEC_TO16K_FROM_32K ? 2 : 3;
      const float* h = ratio == 2 ? kDecimate32k : kDecimate48k;
      // Whole multiples of the ratio keep the sampling phase the same from block to block: 480
      // samples at 48 kHz give exactly 160.
      if (n % ratio != 0 || capacity < n / ratio) return LIBAEC_ERR_UNSPECIFIED;
      float s[kHistory + 480];
      memcpy(s, record->history, sizeof(record->history));
      memcpy(s + kHistory, in, sizeof(float) * n);
      for (int32_t i = 0; i < n / ratio; ++i) {
        float sum = 0.0f;
        // Output i is centred on s[i * ratio + 30], which is 30 input samples behind in[i *
        // ratio]. The last output reads no further than s[n - ratio + 60], inside the filled part.
        for (int k = 0; k <= kHistory; ++k) sum += h[k] * s[i * ratio + k];
        out[i] = sum;
      }
      // Takes the final 60 of the 60 + n samples, so a block shorter than 60 still keeps part of
      // the older history.
      memcpy(record->history, s + n, sizeof(record->history));
      *out_count = n / ratio;
      return 0;
    }
    default: {
      // Blocks shorter than 10 ms may yield nothing at first. With n = 120, the first call returns
      // 0 with a count of 0, the second converts 240 samples and delivers 80, and the third
      // delivers the 80 left over.
      const int32_t wanted = 2 * n / 3;
      if (n % 3 != 0 || capacity < wanted) return LIBAEC_ERR_UNSPECIFIED;
      if (record->in_fill + n > kFifo) return LIBAEC_ERR_UNSPECIFIED;
      memcpy(record->in_fifo + record->in_fill, in, sizeof(float) * n);
      record->in_fill += n;
      // Every complete 10 ms is converted, so a caller with blocks above 240 samples cannot
      // overrun the input FIFO.
      while (record->in_fill >= 240) {
        if (record->out_fill + 160 > kFifo) return LIBAEC_ERR_NOT_READY;
        const int32_t result = resampleFrame(record, record->out_fifo + record->out_fill);
        // The frame is dropped only after it has been converted, so after an error it stays in the
        // FIFO for the next call.
        if (result != 0) return result;
        record->out_fill += 160;
        dropFront(record->in_fifo, &record->in_fill, 240);
      }
      // Delivers the full share for this block or nothing, never a partial count.
      if (record->out_fill >= wanted) {
        memcpy(out, record->out_fifo, sizeof(float) * wanted);
        dropFront(record->out_fifo, &record->out_fill, wanted);
        *out_count = wanted;
      }
      return 0;
    }
  }
}

int32_t libaec_to16k_10ms(libaec_to16k* record, const float* in, int32_t n, float* out,
                          int32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (record == nullptr || in == nullptr || out == nullptr || out_count == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  if (n < 0 || record->in_fill + n > kFifo) return LIBAEC_ERR_UNSPECIFIED;
  memcpy(record->in_fifo + record->in_fill, in, sizeof(float) * n);
  record->in_fill += n;
  const int32_t frame = record->in_rate / 100;
  // At most one frame is converted per call, so input that keeps arriving in larger pieces piles
  // up until the FIFO check above refuses it. The caller must provide room for 160 samples in out.
  if (record->in_fill >= frame) {
    const int32_t result = resampleFrame(record, out);
    if (result != 0) return result;
    dropFront(record->in_fifo, &record->in_fill, frame);
    *out_count = 160;
  }
  return 0;
}

}  // extern "C"
