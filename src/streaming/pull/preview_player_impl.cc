#include "streaming/pull/preview_player_impl.h"

#include <algorithm>
#include <utility>

#include "halvo/video_renderer.h"
#include "platform/linux/audio/wasapi_render_device.h"
#include "rtc_base/logging.h"

namespace halvo {

std::unique_ptr<IPreviewPlayer> createPreviewPlayer() {
  return std::make_unique<internal::PreviewPlayerImpl>();
}

namespace internal {
namespace {

constexpr char kTag[] = "PreviewPlayer";

}  // namespace

PreviewPlayerImpl::PreviewPlayerImpl() {
  RTC_LOG(LS_VERBOSE) << kTag << ": Created";
}

PreviewPlayerImpl::~PreviewPlayerImpl() {
  if (state_ != kIdle) release();
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateCallback_ = nullptr;
  secondaryCallback_ = nullptr;
}

std::shared_ptr<IVideoRenderer> PreviewPlayerImpl::renderer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lease_.renderer();
}

std::shared_ptr<AudioRenderPlayer> PreviewPlayerImpl::audio() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_;
}

void PreviewPlayerImpl::setState(int state) {
  if (state_.exchange(state) == state) return;
  std::function<void(int)> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

void PreviewPlayerImpl::applyVolume(AudioRenderPlayer& player) const {
  player.setVolume(muted_ ? 0.0f : volume_.load());
}

int PreviewPlayerImpl::initialize(const PreviewPlayerConfig& config) {
  if (state_ != kIdle) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = config.window;
    videoEnabled_ = config.videoEnabled;
    audioEnabled_ = config.audioEnabled;
    mirror_ = config.mirror;
    scaleMode_ = config.scaleMode;
    deviceId_ = config.audioDeviceId;
    positionOffset_ = 0;
    lastRawPosition_ = 0;
    position_ = -1;
    if (videoEnabled_ && window_ != 0) {
      lease_.setWindow(window_);
      const std::shared_ptr<IVideoRenderer> renderer = lease_.renderer();
      if (!renderer) {
        lease_.setWindow(0);
        RTC_LOG(LS_ERROR) << kTag << ": Failed to bind video renderer to window";
        return -1;
      }
      renderer->setMirror(mirror_);
      renderer->setScaleMode(scaleMode_);
    }
  }
  if (config.audioEnabled) {
    // Opening the device talks to the sound server: done outside the lock.
    auto player = std::make_shared<AudioRenderPlayer>(createWasapiRenderDevice());
    if (!config.audioDeviceId.empty()) player->setRenderDevice(config.audioDeviceId);
    const int code = player->initialize();
    if (code != 0) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize audio player: " << code;
      player.reset();
    } else {
      applyVolume(*player);
    }
    std::shared_ptr<AudioRenderPlayer> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (player) player->setAudibleClockCallback(audibleClock_);
      previous = std::exchange(audio_, std::move(player));
    }
    if (previous) previous->release();
  }
  setState(kReady);
  RTC_LOG(LS_INFO) << kTag << ": Initialized";
  return 0;
}

int PreviewPlayerImpl::play() {
  const int state = state_;
  if (state == kIdle) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return -1;
  }
  if (state == kPlaying) {
    RTC_LOG(LS_WARNING) << kTag << ": Already playing";
    return 0;
  }
  if (const auto player = audio()) {
    const int code = player->start();
    if (code != 0) RTC_LOG(LS_ERROR) << kTag << ": Failed to start audio playback: " << code;
  }
  setState(kPlaying);
  RTC_LOG(LS_INFO) << kTag << ": Started";
  return 0;
}

void PreviewPlayerImpl::pause() {
  if (state_ != kPlaying) return;
  if (const auto player = audio()) player->pause();
  setState(kPaused);
  RTC_LOG(LS_INFO) << kTag << ": Paused";
}

void PreviewPlayerImpl::resume() {
  if (state_ != kPaused) return;
  if (const auto player = audio()) player->start();
  setState(kPlaying);
  RTC_LOG(LS_INFO) << kTag << ": Resumed";
}

void PreviewPlayerImpl::stop() {
  const int state = state_;
  if (state != kPlaying && state != kPaused) return;
  if (const auto player = audio()) player->stop();
  if (const auto video = renderer()) video->clear();
  setState(kReady);
  RTC_LOG(LS_INFO) << kTag << ": Stopped";
}

void PreviewPlayerImpl::release() {
  if (state_ == kIdle) return;
  stop();
  std::shared_ptr<AudioRenderPlayer> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player = std::move(audio_);
    lease_.setWindow(0);
  }
  if (player) {
    player->setAudibleClockCallback(nullptr);
    player->release();
  }
  setState(kIdle);
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

void PreviewPlayerImpl::renderVideoFrame(const std::shared_ptr<IVideoFrame>& frame) {
  const int state = state_;
  if (!frame || (state != kPlaying && state != kPaused)) return;
  const auto video = renderer();
  if (!video) return;
  video->renderFrame(frame);
  const int64_t raw = video->reservedValue();
  if (raw < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The renderer's count restarts with it; keep the position growing across restarts.
  if (raw < lastRawPosition_) positionOffset_ += lastRawPosition_;
  lastRawPosition_ = raw;
  position_ = raw + positionOffset_;
}

void PreviewPlayerImpl::setRotation(int degrees) {
  if (const auto video = renderer()) video->setRotation(degrees);
}

void PreviewPlayerImpl::setMirror(bool mirror) {
  std::shared_ptr<IVideoRenderer> video;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mirror_ = mirror;
    video = lease_.renderer();
  }
  if (video) video->setMirror(mirror);
}

bool PreviewPlayerImpl::mirror() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto video = lease_.renderer();
  return video ? video->mirror() : mirror_;
}

void PreviewPlayerImpl::setScaleMode(int mode) {
  std::shared_ptr<IVideoRenderer> video;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scaleMode_ = mode;
    video = lease_.renderer();
  }
  if (video) video->setScaleMode(mode);
}

int PreviewPlayerImpl::scaleMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto video = lease_.renderer();
  return video ? video->scaleMode() : scaleMode_;
}

void PreviewPlayerImpl::clearVideo() {
  if (const auto video = renderer()) video->clear();
}

RendererDeviceInfo* PreviewPlayerImpl::sharedDevice() {
  const auto video = renderer();
  return video ? video->sharedDevice() : nullptr;
}

void PreviewPlayerImpl::pushAudioFrame(const AudioFrame& frame) {
  const int state = state_;
  if (state != kPlaying && state != kPaused) return;
  const auto player = audio();
  if (!player || !frame.samples) return;
  player->push(frame.samples, frame.samplesPerChannel, frame.channels, frame.sampleRate,
               frame.timestamp, frame.rateFactor);
}

void PreviewPlayerImpl::setAudibleClockCallback(std::function<void(double seconds)> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  audibleClock_ = std::move(callback);
  if (audio_) audio_->setAudibleClockCallback(audibleClock_);
}

void PreviewPlayerImpl::flushAudio() {
  if (const auto player = audio()) player->flush();
}

void PreviewPlayerImpl::setPlaybackRate(double rate) {
  if (const auto player = audio()) player->setPlaybackRate(rate);
}

int PreviewPlayerImpl::setAudioDevice(const std::string& id) {
  std::shared_ptr<AudioRenderPlayer> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceId_ = id;
    player = audio_;
  }
  return player ? player->setRenderDevice(id) : 0;
}

void PreviewPlayerImpl::setVolume(float volume) {
  volume_ = std::clamp(volume, 0.0f, 1.0f);
  if (const auto player = audio()) applyVolume(*player);
}

void PreviewPlayerImpl::setMuted(bool muted) {
  muted_ = muted;
  if (const auto player = audio()) applyVolume(*player);
}

void PreviewPlayerImpl::setStateCallback(std::function<void(int state)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateCallback_ = std::move(callback);
}

void PreviewPlayerImpl::setSecondaryCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  secondaryCallback_ = std::move(callback);
}

uintptr_t PreviewPlayerImpl::window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_;
}

}  // namespace internal
}  // namespace halvo
