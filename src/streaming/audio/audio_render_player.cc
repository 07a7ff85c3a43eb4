/*
 * Feeds pushed PCM through a paced queue into a render device and keeps the two in step.
 * initialize opens the device on the queue, start runs the queue and then the device, and pause,
 * stop and release wind both down. Pushed blocks reach the queue while the player is playing or
 * paused; before the first start and after stop they are dropped. The state flags are atomics that
 * the owner's thread sets and producers read without a lock.
 */
#include "streaming/audio/audio_render_player.h"

#include <algorithm>

#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "AudioRenderPlayer";

}  // namespace

AudioRenderPlayer::AudioRenderPlayer(std::unique_ptr<IAudioRenderDevice> device)
    : device_(std::move(device)) {}

AudioRenderPlayer::~AudioRenderPlayer() {
  if (initialized_) release();
}

int AudioRenderPlayer::initialize() {
  if (initialized_) {
    RTC_LOG(LS_WARNING) << kTag << ": already initialized";
    return 0;
  }
  if (!device_) {
    RTC_LOG(LS_ERROR) << kTag << ": no device backend";
    return -1;
  }
  std::string id;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    id = deviceId_;
  }
  if (!id.empty()) device_->setDevice(id);
  // The device gets a pointer to queue_, which is declared before device_ and so is destroyed
  // after it.
  const int code = device_->open(&queue_);
  if (code != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": openDevice failed: " << code;
    device_->close();
    return code;
  }
  initialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": initialized";
  return 0;
}

int AudioRenderPlayer::start() {
  if (!initialized_) {
    RTC_LOG(LS_ERROR) << kTag << ": not initialized";
    return -1;
  }
  if (playing_) return 0;
  queue_.start();
  // Set before the device starts, so blocks pushed meanwhile are let through; a failed start takes
  // it back and leaves paused_ as it was.
  playing_ = true;
  const int code = device_ ? device_->start() : -1;
  if (code == 0) {
    RTC_LOG(LS_INFO) << kTag << ": playback started";
    paused_ = false;
    return 0;
  }
  RTC_LOG(LS_ERROR) << kTag << ": startDevice failed: " << code;
  playing_ = false;
  queue_.stop();
  return code;
}

void AudioRenderPlayer::pause() {
  if (!playing_) return;
  // Raised before playing_ falls: push reads playing_ first, so it does not find both false during
  // a pause.
  paused_ = true;
  playing_ = false;
  device_->pause();
  queue_.stop();
  RTC_LOG(LS_INFO) << kTag << ": playback paused";
}

void AudioRenderPlayer::stop() {
  if (!initialized_) return;
  playing_ = false;
  paused_ = false;
  queue_.stop();
  device_->stop();
  // A stopped device rebuilds its client on the next start; what is pushed until then is that
  // playback's opening.
  queue_.releaseOutput();
  RTC_LOG(LS_INFO) << kTag << ": playback stopped";
}

void AudioRenderPlayer::release() {
  if (!initialized_) return;
  stop();
  device_->close();
  queue_.flush();
  initialized_ = false;
  RTC_LOG(LS_INFO) << kTag << ": released";
}

void AudioRenderPlayer::push(const int16_t* samples, int frames, int channels, int sampleRate,
                             int64_t ptsNs, double rateFactor) {
  if (!initialized_ || !(playing_ || paused_)) return;
  queue_.push(samples, frames, channels, sampleRate, ptsNs, rateFactor);
}

int AudioRenderPlayer::setRenderDevice(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    // Remembered even if there is no device or the switch fails; the next initialize applies it
    // before opening.
    deviceId_ = id;
  }
  if (!device_) return 0;
  const int code = device_->setDevice(id);
  if (code != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": setRenderDevice(\"" << id << "\") returned " << code;
  } else {
    RTC_LOG(LS_INFO) << kTag << ": playback device = " << (id.empty() ? "<system default>" : id);
  }
  return code;
}

void AudioRenderPlayer::setVolume(float volume) {
  volume = std::clamp(volume, 0.0f, 1.0f);
  volume_ = volume;
  queue_.setGain(volume);
}

void AudioRenderPlayer::setAudibleClockCallback(
    PacedAudioRenderQueue::AudibleClockCallback callback) {
  queue_.setAudibleClockCallback(std::move(callback));
}

}  // namespace halvo::internal
