/*
 * Drives one audio capturer through the idle, initialized, running and paused states and hands
 * each captured block to the registered frame handler, scaled by the current volume. The capturer
 * is reached only through virtual hooks, so the state checks here decide when a hook runs. A
 * successful initialize() must come before start(), and release() returns the object to idle.
 * Captured blocks enter through the lambda given to initializeCapturer and continue in onPcm,
 * which shares gain, mute and the handler with the control methods.
 */
#include "streaming/audio/capturer_audio_source.h"

#include <algorithm>

#include "rtc_base/logging.h"

namespace halvo::internal {

CapturerAudioSource::CapturerAudioSource(const char* tag) : tag_(tag) {
  RTC_LOG(LS_VERBOSE) << tag_ << ": Created";
}

CapturerAudioSource::~CapturerAudioSource() {
  // The concrete source releases its capturer in its own destructor, while its hooks still exist.
  RTC_LOG(LS_VERBOSE) << tag_ << ": Destroyed";
}

// Setting the current state again notifies nobody. The handler is copied under the lock and called
// after it is released, because webrtc::Mutex is not recursive and a handler that replaced a
// callback would otherwise deadlock.
void CapturerAudioSource::setState(SourceState state) {
  if (state_ == state) return;
  state_ = state;
  SourceStateHandler callback;
  {
    webrtc::MutexLock lock(&callbackMutex_);
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

// Outside the idle state this returns 0 and ignores the new config, which is why updateConfig()
// releases first.
int CapturerAudioSource::initialize(const AudioSourceConfig& config) {
  if (state_ != SOURCE_STATE_IDLE) {
    RTC_LOG(LS_WARNING) << tag_ << ": Already initialized";
    return 0;
  }
  config_ = config;
  if (createCapturer() != 0) return -1;
  AudioCaptureConfig capture;
  capture.sampleRate = config.sampleRate;
  capture.channels = config.channels;
  capture.bitsPerSample = config.bitsPerSample;
  std::copy(std::begin(config.flags), std::end(config.flags), capture.sourceFlags);
  const int result = initializeCapturer(
      capture, [this](const int16_t* samples, int frames, int channels, int rate, int64_t ts) {
        onPcm(samples, frames, channels, rate, ts);
      });
  if (result != 0) {
    RTC_LOG(LS_ERROR) << tag_ << ": Failed to initialize capturer: " << result;
    // The failure hook runs before the capturer is destroyed. The state is still idle here, so
    // initialize() can be tried again.
    onCapturerFailure();
    destroyCapturer();
    return result;
  }
  setState(SOURCE_STATE_INITIALIZED);
  logInitialized();
  return 0;
}

// A running source reports two changes on the way down: stop() moves it to initialized, then this
// method moves it to idle.
void CapturerAudioSource::release() {
  if (state_ == SOURCE_STATE_IDLE) return;
  stop();
  destroyCapturer();
  setState(SOURCE_STATE_IDLE);
  RTC_LOG(LS_INFO) << tag_ << ": Released";
}

int CapturerAudioSource::start() {
  // This hook runs before the state checks, so it also runs for calls that are then refused or
  // find the source already running.
  onStart();
  if (state_ == SOURCE_STATE_IDLE) {
    RTC_LOG(LS_ERROR) << tag_ << ": Not initialized";
    return -1;
  }
  if (state_ == SOURCE_STATE_RUNNING) {
    RTC_LOG(LS_WARNING) << tag_ << ": Already running";
    return 0;
  }
  // A paused source gets here too, so start() also works as a resume. On failure the state stays
  // as it was.
  const int result = startCapturer();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << tag_ << ": Failed to start capture: " << result;
    onCapturerFailure();
    return result;
  }
  setState(SOURCE_STATE_RUNNING);
  RTC_LOG(LS_INFO) << tag_ << ": Started";
  return 0;
}

int CapturerAudioSource::stop() {
  if (state_ != SOURCE_STATE_RUNNING && state_ != SOURCE_STATE_PAUSED) return 0;
  stopCapturer();
  setState(SOURCE_STATE_INITIALIZED);
  RTC_LOG(LS_INFO) << tag_ << ": Stopped";
  return 0;
}

int CapturerAudioSource::pause() {
  if (state_ != SOURCE_STATE_RUNNING) return 0;
  // The capturer is stopped just as in stop(); only the recorded state differs, and resume()
  // accepts no other.
  stopCapturer();
  setState(SOURCE_STATE_PAUSED);
  RTC_LOG(LS_INFO) << tag_ << ": Paused";
  return 0;
}

int CapturerAudioSource::resume() {
  if (state_ != SOURCE_STATE_PAUSED) return 0;
  const int result = startCapturer();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << tag_ << ": Failed to resume capture: " << result;
    return result;
  }
  setState(SOURCE_STATE_RUNNING);
  RTC_LOG(LS_INFO) << tag_ << ": Resumed";
  return 0;
}

int CapturerAudioSource::updateConfig(const AudioSourceConfig& config) {
  // Must be read before release() resets the state. Only a running source is restarted; a paused
  // one ends up initialized.
  const bool wasRunning = state_ == SOURCE_STATE_RUNNING;
  if (wasRunning) stop();
  release();
  const int result = initialize(config);
  if (result != 0 || !wasRunning) return result;
  start();
  return 0;
}

int CapturerAudioSource::sampleRate() const {
  // The capturer's own rate wins over the requested one while a capturer exists.
  return hasCapturer() ? capturerSampleRate() : config_.sampleRate;
}

int CapturerAudioSource::channels() const {
  return hasCapturer() ? capturerChannels() : config_.channels;
}

void CapturerAudioSource::setVolume(float volume) { gain_ = std::clamp(volume, 0.0f, 1.0f); }

void CapturerAudioSource::setAudioFrameCallback(AudioFrameHandler callback) {
  webrtc::MutexLock lock(&callbackMutex_);
  frameCallback_ = std::move(callback);
}

void CapturerAudioSource::setErrorCallback(AudioSourceErrorHandler callback) {
  webrtc::MutexLock lock(&callbackMutex_);
  errorCallback_ = std::move(callback);
}

void CapturerAudioSource::setStateCallback(SourceStateHandler callback) {
  webrtc::MutexLock lock(&callbackMutex_);
  stateCallback_ = std::move(callback);
}

void CapturerAudioSource::onPcm(const int16_t* samples, int frames, int channels, int rate,
                                int64_t ts) {
  AudioFrameHandler callback;
  {
    webrtc::MutexLock lock(&callbackMutex_);
    callback = frameCallback_;
  }
  if (!callback) return;
  const float gain = muted_ ? 0.0f : gain_.load();
  const int16_t* out = samples;
  // At nearly full gain the capturer's buffer is passed on without a copy. Muting uses gain 0, so
  // the handler keeps receiving blocks, filled with zeros. At gain 0.5 a sample of -3001 becomes
  // -1500.5 and is truncated to -1500.
  if (gain < 0.999f) {
    const size_t count = static_cast<size_t>(frames) * channels;
    // The buffer only grows: 480 stereo frames need 960 entries, and a later, smaller block reuses
    // them.
    if (scratch_.size() < count) scratch_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      scratch_[i] = static_cast<int16_t>(
          std::clamp(static_cast<float>(samples[i]) * gain, -32768.0f, 32767.0f));
    }
    out = scratch_.data();
  }
  AudioFrame frame;
  frame.samples = out;
  frame.samplesPerChannel = frames;
  frame.channels = channels;
  frame.sampleRate = rate;
  frame.timestamp = ts;
  // The samples pointer refers to the capturer's buffer or to scratch_, which the next scaled
  // block overwrites, so a handler that keeps audio must copy it.
  callback(frame);
}

}  // namespace halvo::internal
