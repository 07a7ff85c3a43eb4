/*
 * Supplies the WASAPI microphone capturer behind CapturerAudioSource and turns its failures into
 * an AudioSourceError.
 */
#include "streaming/audio/audio_source_microphone.h"

#include "rtc_base/logging.h"

namespace halvo::internal {

MicrophoneAudioSource::MicrophoneAudioSource() : CapturerAudioSource("MicrophoneAudioSource") {}

MicrophoneAudioSource::~MicrophoneAudioSource() { release(); }

int MicrophoneAudioSource::createCapturer() {
  lastError_ = AUDIO_SOURCE_ERROR_NONE;
  capturer_ = WasapiMicrophoneCapturer::create();
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << tag() << ": Failed to create WASAPI microphone capturer";
    return -1;
  }
  return 0;
}

int MicrophoneAudioSource::initializeCapturer(const AudioCaptureConfig& config,
                                              AudioCaptureCallback callback) {
  AudioCaptureConfig capture = config;
  // The device id comes from the source's own config_, whatever the passed capture config holds;
  // the other fields go through unchanged.
  capture.deviceId = config_.deviceId;
  const int result = capturer_->initialize(capture);
  if (result == 0) capturer_->setAudioCallback(std::move(callback));
  return result;
}

void MicrophoneAudioSource::destroyCapturer() {
  if (!capturer_) return;
  capturer_->release();
  capturer_.reset();
}

void MicrophoneAudioSource::onCapturerFailure() {
  // Reads the capturer's own error, so it has to run before destroyCapturer: with capturer_ null,
  // a refused access would be reported as DEVICE_FAILED.
  lastError_ = capturer_ && capturer_->lastError() == E_ACCESSDENIED
                   ? AUDIO_SOURCE_ERROR_ACCESS_DENIED
                   : AUDIO_SOURCE_ERROR_DEVICE_FAILED;
}

void MicrophoneAudioSource::logInitialized() {
  RTC_LOG(LS_INFO) << tag() << ": Initialized (sampleRate=" << sampleRate()
                   << ", channels=" << channels() << ")";
}

}  // namespace halvo::internal
