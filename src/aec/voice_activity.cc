#include "aec/voice_activity.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "aec/frame_resampler.h"
#include "common_audio/vad/include/webrtc_vad.h"
#include "modules/audio_processing/vad/common.h"
#include "modules/audio_processing/vad/pitch_based_vad.h"
#include "modules/audio_processing/vad/vad_audio_proc.h"

namespace {

constexpr size_t kBlock = 160;      // 10 ms at 16 kHz.
constexpr size_t kMaxBuffered = 480;
constexpr int kAggressiveMode = 3;
constexpr double kNeutralProbability = 0.5;
constexpr double kLowProbability = 0.01;

}  // namespace

// One zero-filled allocation; the stack's feature extractor and pitch-based detector live inside.
struct libaec_vad {
  float speech_probability;  // Must stay the first field.
  VadInst* gmm;
  libaec_resampler* to8k;  // Null when it could not be made: the GMM detector then runs at 16 kHz.
  int16_t buffer[kMaxBuffered];
  int16_t buffer8k[kMaxBuffered / 2];
  size_t buffered;
  AudioFeatures features;
  alignas(webrtc::VadAudioProc) unsigned char proc_storage[sizeof(webrtc::VadAudioProc)];
  alignas(webrtc::PitchBasedVad) unsigned char pitch_storage[sizeof(webrtc::PitchBasedVad)];
  bool proc_made;
  bool pitch_made;
  int32_t fail_countdown;  // Tests only: the call that brings it from 1 to 0 fails.

  webrtc::VadAudioProc* proc() { return reinterpret_cast<webrtc::VadAudioProc*>(proc_storage); }
  webrtc::PitchBasedVad* pitch() {
    return reinterpret_cast<webrtc::PitchBasedVad*>(pitch_storage);
  }
};

extern "C" {

libaec_vad* libaec_vad_create(void) {
  libaec_vad* vad = static_cast<libaec_vad*>(calloc(1, sizeof(libaec_vad)));
  if (vad == nullptr) return nullptr;
  vad->gmm = WebRtcVad_Create();
  if (vad->gmm == nullptr || WebRtcVad_Init(vad->gmm) != 0 ||
      WebRtcVad_set_mode(vad->gmm, kAggressiveMode) != 0) {
    libaec_vad_free(vad);
    return nullptr;
  }
  vad->to8k = libaec_resampler_create(16000, 8000);
  new (vad->proc_storage) webrtc::VadAudioProc();
  vad->proc_made = true;
  new (vad->pitch_storage) webrtc::PitchBasedVad();
  vad->pitch_made = true;
  return vad;
}

void libaec_vad_fail_for_tests(libaec_vad* vad, int32_t calls) {
  if (vad != nullptr) vad->fail_countdown = calls > 0 ? calls : 0;
}

void libaec_vad_free(libaec_vad* vad) {
  if (vad == nullptr) return;
  if (vad->pitch_made) vad->pitch()->~PitchBasedVad();
  if (vad->proc_made) vad->proc()->~VadAudioProc();
  libaec_resampler_free(vad->to8k);
  if (vad->gmm != nullptr) WebRtcVad_Free(vad->gmm);
  free(vad);
}

int32_t libaec_vad_process(libaec_vad* vad, const int16_t* samples) {
  if (vad == nullptr || samples == nullptr) return -1;
  if (vad->fail_countdown > 0 && --vad->fail_countdown == 0) return -1;
  if (vad->buffered + kBlock > kMaxBuffered) vad->buffered = 0;
  memcpy(vad->buffer + vad->buffered, samples, sizeof(int16_t) * kBlock);
  if (vad->to8k != nullptr &&
      libaec_resampler_process_s16(vad->to8k, samples, vad->buffer8k + vad->buffered / 2) < 0) {
    return -1;
  }
  vad->buffered += kBlock;

  if (vad->proc()->ExtractFeatures(samples, kBlock, &vad->features) < 0) return -1;
  const size_t frames = vad->features.num_frames;
  if (frames == 0) return 0;

  double probabilities[kMaxNumFrames];
  if (vad->features.silence) {
    std::fill(probabilities, probabilities + frames, kLowProbability);
  } else {
    std::fill(probabilities, probabilities + frames, kNeutralProbability);
    const size_t blocks = vad->buffered / kBlock;
    if (blocks == 0 || blocks > frames) return -1;
    const int activity =
        vad->to8k != nullptr
            ? WebRtcVad_Process(vad->gmm, 8000, vad->buffer8k, vad->buffered / 2)
            : WebRtcVad_Process(vad->gmm, 16000, vad->buffer, vad->buffered);
    if (activity < 0) return -1;
    std::fill(probabilities, probabilities + blocks,
              activity == 0 ? kLowProbability : kNeutralProbability);
    vad->buffered = 0;
    if (vad->pitch()->VoicingProbability(vad->features, probabilities) < 0) return -1;
  }
  vad->speech_probability = static_cast<float>(*std::max_element(probabilities, probabilities + frames));
  return 0;
}

}  // extern "C"
