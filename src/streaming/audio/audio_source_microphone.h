/*
 * Adapts one WasapiMicrophoneCapturer to the hooks that CapturerAudioSource declares and remembers
 * why the last attempt failed. createCapturer and onStart clear lastError_, onCapturerFailure sets
 * it, and lastError hands it out.
 */
#ifndef TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_MICROPHONE_H_
#define TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_MICROPHONE_H_

#include <memory>

#include "platform/linux/audio/wasapi_microphone_capturer.h"
#include "streaming/audio/capturer_audio_source.h"

namespace halvo::internal {

// One microphone as an audio source. Owner thread as CapturerAudioSource.
class MicrophoneAudioSource final : public CapturerAudioSource {
 public:
  MicrophoneAudioSource();
  ~MicrophoneAudioSource() override;
  AudioSourceType sourceType() const override { return AUDIO_SOURCE_MICROPHONE; }
  // 6 when the last open or start was refused access, 7 for any other failure, else 0.
  AudioSourceError lastError() const { return lastError_; }

 private:
  int createCapturer() override;
  int initializeCapturer(const AudioCaptureConfig& config, AudioCaptureCallback callback) override;
  // Needs a live capturer_, like the stop and format hooks below: the pointer is not checked here.
  int startCapturer() override { return capturer_->startCapture(); }
  void stopCapturer() override { capturer_->stopCapture(); }
  void destroyCapturer() override;
  bool hasCapturer() const override { return capturer_ != nullptr; }
  int capturerSampleRate() const override { return capturer_->sampleRate(); }
  int capturerChannels() const override { return capturer_->channels(); }
  void onCapturerFailure() override;
  // Clears a failure left from an earlier attempt, so that after this start lastError does not
  // tell of an old one.
  void onStart() override { lastError_ = AUDIO_SOURCE_ERROR_NONE; }
  void logInitialized() override;

  std::unique_ptr<WasapiMicrophoneCapturer> capturer_;
  AudioSourceError lastError_ = AUDIO_SOURCE_ERROR_NONE;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_MICROPHONE_H_
