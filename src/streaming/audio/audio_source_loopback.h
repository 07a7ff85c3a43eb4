/*
 * Adapts one WasapiLoopbackCapturer, owned through a unique_ptr, to the hooks that
 * CapturerAudioSource declares for its capturers.
 */
#ifndef TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_LOOPBACK_H_
#define TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_LOOPBACK_H_

#include <memory>

#include "platform/linux/audio/wasapi_loopback_capturer.h"
#include "streaming/audio/capturer_audio_source.h"

namespace halvo::internal {

// What the default output plays, as an audio source. Owner thread as CapturerAudioSource.
class LoopbackAudioSource final : public CapturerAudioSource {
 public:
  LoopbackAudioSource();
  ~LoopbackAudioSource() override;
  AudioSourceType sourceType() const override { return AUDIO_SOURCE_LOOPBACK; }

 private:
  int createCapturer() override;
  int initializeCapturer(const AudioCaptureConfig& config, AudioCaptureCallback callback) override;
  // Dereferences capturer_ unchecked, as do stopCapturer and the two format getters: they need a
  // createCapturer that succeeded and no destroyCapturer since, which hasCapturer tells.
  int startCapturer() override { return capturer_->startCapture(); }
  void stopCapturer() override { capturer_->stopCapture(); }
  void destroyCapturer() override;
  bool hasCapturer() const override { return capturer_ != nullptr; }
  int capturerSampleRate() const override { return capturer_->sampleRate(); }
  int capturerChannels() const override { return capturer_->channels(); }
  void logInitialized() override;

  // Null until createCapturer succeeds and again after destroyCapturer, which may be called twice.
  std::unique_ptr<WasapiLoopbackCapturer> capturer_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_LOOPBACK_H_
