/*
 * Supplies the WASAPI loopback capturer that CapturerAudioSource works through, from creation to
 * release.
 */
#include "streaming/audio/audio_source_loopback.h"

#include "rtc_base/logging.h"

namespace halvo::internal {

LoopbackAudioSource::LoopbackAudioSource() : CapturerAudioSource("LoopbackAudioSource") {}

// Released here because by the time the base destructor runs, capturer_ is gone and virtual calls
// no longer reach this class's overrides.
LoopbackAudioSource::~LoopbackAudioSource() { release(); }

int LoopbackAudioSource::createCapturer() {
  capturer_ = WasapiLoopbackCapturer::create();
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << tag() << ": Failed to create WASAPI loopback capturer";
    return -1;
  }
  return 0;
}

int LoopbackAudioSource::initializeCapturer(const AudioCaptureConfig& config,
                                            AudioCaptureCallback callback) {
  const int result = capturer_->initialize(config);
  // The callback is moved into the capturer after a successful initialize; on failure it is simply
  // dropped.
  if (result == 0) capturer_->setAudioCallback(std::move(callback));
  return result;
}

void LoopbackAudioSource::destroyCapturer() {
  if (!capturer_) return;
  capturer_->release();
  capturer_.reset();
}

void LoopbackAudioSource::logInitialized() { RTC_LOG(LS_INFO) << tag() << ": Initialized"; }

}  // namespace halvo::internal
