// The audio side of the streaming manager: the RTMP audio source and its fan-out, the RTMP audio
// encoder and the delivery of its frames to the pusher, the audio preview and the device hooks.
#include <algorithm>
#include <future>
#include <utility>

#include "rtc_base/logging.h"
#include "streaming/audio/audio_source_factory.h"
#include "streaming/audio/audio_source_mixed.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "streaming/rtmp/rtmp_audio_encoder_config.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "StreamingManager";

float clampUnit(float value) { return std::clamp(value, 0.0f, 1.0f); }

// Hands broadcast audio to the preview player while it exists.
class PreviewPlayerSink final : public IAudioFrameSink {
 public:
  explicit PreviewPlayerSink(std::weak_ptr<IPreviewPlayer> player) : player_(std::move(player)) {}
  void onAudioFrame(const AudioFrame& frame) override {
    if (std::shared_ptr<IPreviewPlayer> player = player_.lock()) player->pushAudioFrame(frame);
  }
  std::string sinkName() const override { return "preview-player"; }
  bool isReady() const override {
    const std::shared_ptr<IPreviewPlayer> player = player_.lock();
    return player && player->isInitialized();
  }

 private:
  const std::weak_ptr<IPreviewPlayer> player_;
};

}  // namespace

AudioSourceConfig StreamingManagerImpl::audioSourceConfig() const {
  AudioSourceConfig config;
  config.type = config_.useDeviceMixer ? AUDIO_SOURCE_MIXED : audioSourceType_.load();
  config.deviceId = audioDeviceId_;
  config.sampleRate = 48000;
  config.channels = 2;
  config.bitsPerSample = 16;
  return config;
}

bool StreamingManagerImpl::openAudioSource(bool* initFailed) {
  *initFailed = false;
  const AudioSourceConfig config = audioSourceConfig();
  std::unique_ptr<IAudioSource> source =
      makers_.audioSource ? makers_.audioSource(config) : AudioSourceFactory::create(config);
  if (!source) return false;
  source->setErrorCallback([this](AudioSourceError error, const std::string& text) { onAudioSourceError(error, text); });
  if (source->initialize(config) != 0) {
    *initFailed = true;
    return false;
  }
  std::weak_ptr<AudioFrameBroadcaster> broadcaster = audioBroadcaster_;
  source->setAudioFrameCallback([broadcaster](const AudioFrame& frame) {
    if (std::shared_ptr<AudioFrameBroadcaster> live = broadcaster.lock()) live->deliver(frame);
  });
  audioSource_ = std::move(source);
  applyAudioSourceTypeToMixer();
  audioSource_->setVolume(audioVolume_);
  audioSource_->start();
  return true;
}

void StreamingManagerImpl::destroyAudioSource() {
  if (!audioSource_) return;
  audioSource_->stop();
  audioSource_->release();
  audioSource_.reset();
}

void StreamingManagerImpl::createAudioSource() {
  destroyAudioSource();
  if (!audioEnabled_ || config_.protocol == 1) return;
  bool initFailed = false;
  if (!openAudioSource(&initFailed)) {
    if (initFailed) {
      RTC_LOG(LS_WARNING) << kTag << ": Failed to initialize audio source";
      dispatchError(4, "audio capture could not be initialized", 202);
    } else {
      RTC_LOG(LS_WARNING) << kTag << ": Failed to create audio source";
      dispatchError(4, "no audio source for the selected type", 900);
    }
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": Audio source started (type=" << audioSourceTypeName(audioSourceConfig().type) << ")";
}

bool StreamingManagerImpl::applyAudioSourceTypeToMixer() {
  auto* mixed = dynamic_cast<MixedAudioSource*>(audioSource_.get());
  if (mixed == nullptr) return false;
  const int type = audioSourceType_;
  const bool microphone = type != AUDIO_SOURCE_LOOPBACK;
  const bool loopback = type != AUDIO_SOURCE_MICROPHONE;
  mixed->setMicrophoneVolume(microphone ? 1.0f : 0.0f);
  mixed->setLoopbackVolume(loopback ? 1.0f : 0.0f);
  RTC_LOG(LS_INFO) << kTag << ": Audio source type applied without touching devices (type="
                   << audioSourceTypeName(type) << " mic=" << (microphone ? 1 : 0) << " loopback=" << (loopback ? 1 : 0)
                   << ")";
  return true;
}

void StreamingManagerImpl::onAudioSourceError(AudioSourceError error, const std::string& text) {
  if (error == AUDIO_SOURCE_ERROR_NONE) return;
  const int code = (error == 3 || error == 4) ? 202 : error == 6 ? 203 : 900;
  dispatchError(4, "microphone capture: " + text, code);
}

void StreamingManagerImpl::setAudioSourceType(int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (type == audioSourceType_) return;
  audioSourceType_ = type;
  config_.audioSourceType = type;
  if (audioSource_ && !applyAudioSourceTypeToMixer()) createAudioSource();
  if (pusher_) pusher_->updateConfig(config_);
  RTC_LOG(LS_INFO) << kTag << ": Audio source type set to " << audioSourceTypeName(type);
}

void StreamingManagerImpl::setAudioEnabled(bool enabled) {
  bool restartEncoder = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    audioEnabled_ = enabled;
    if (pusher_) pusher_->setAudioEnabled(enabled);
    if (!enabled) {
      if (audioSource_) audioSource_->stop();
    } else if (protocol_ == 0) {
      // Switching back on resumes RTMP audio: the stopped source runs again, and a stream that
      // started without audio gets its encoder.
      if (audioSource_) {
        if (!audioSource_->isRunning()) audioSource_->start();
      } else if (captureStarted_ || previewing_ || streaming_ || streamingStarting_) {
        createAudioSource();
      }
      restartEncoder = (streaming_ || streamingStarting_) && !audioEncoder_;
    }
  }
  if (!restartEncoder) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (audioEncoder_) return;
    createRtmpAudioEncoder();
  }
  std::shared_ptr<IPusher> pusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pusher = pusher_;
  }
  if (pusher && (streaming_ || pusher->isPushing())) setAudioSendTarget(pusher.get());
}

int StreamingManagerImpl::setAudioDevice(const std::string& deviceId) {
  return AudioDeviceSelection::instance().setRecordingDevice(deviceId, false, -1);
}

void StreamingManagerImpl::setAudioVolume(float volume) {
  audioVolume_ = clampUnit(volume);
  std::lock_guard<std::mutex> lock(mutex_);
  if (audioSource_) audioSource_->setVolume(audioVolume_);
}

std::vector<StreamingAudioDevice> StreamingManagerImpl::getAudioDevices(bool input) {
  const std::vector<AudioDeviceInfo> listed = input ? enumerateRecordingDevices() : enumeratePlaybackDevices();
  std::vector<StreamingAudioDevice> devices;
  devices.reserve(listed.size());
  for (const AudioDeviceInfo& info : listed) {
    StreamingAudioDevice device;
    device.deviceId = info.id;
    device.name = info.name;
    device.kind = input ? 4 : 0;
    device.isDefault = info.isDefault;
    device.isInput = input;
    devices.push_back(std::move(device));
  }
  return devices;
}

void StreamingManagerImpl::setAudioPreviewEnabled(bool enabled) {
  audioPreviewEnabled_ = enabled;
  std::shared_ptr<IPreviewPlayer> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player = previewPlayer_;
  }
  if (player) {
    if (enabled) {
      player->play();
    } else {
      player->stop();
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": Audio preview " << (enabled ? "enabled" : "disabled");
}

void StreamingManagerImpl::setAudioPreviewVolume(float volume) {
  audioPreviewVolume_ = clampUnit(volume);
  std::shared_ptr<IPreviewPlayer> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player = previewPlayer_;
  }
  if (player) player->setVolume(audioPreviewVolume_);
}

void StreamingManagerImpl::setAudioPreviewMuted(bool muted) {
  audioPreviewMuted_ = muted;
  std::shared_ptr<IPreviewPlayer> player;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player = previewPlayer_;
  }
  if (player) player->setMuted(muted);
}

void StreamingManagerImpl::startAudioPreview() {
  if (previewPlayer_) {
    RTC_LOG(LS_WARNING) << kTag << ": Replacing live preview player — unregistering the previous one first";
    stopAudioPreview();
  }
  std::unique_ptr<IPreviewPlayer> made = makers_.previewPlayer ? makers_.previewPlayer() : createPreviewPlayer();
  if (!made) return;
  std::shared_ptr<IPreviewPlayer> player = std::move(made);
  PreviewPlayerConfig config;
  config.window = previewView_;
  config.videoEnabled = false;
  config.audioEnabled = true;
  config.mirror = false;
  config.scaleMode = 0;
  config.audioDeviceId = AudioDeviceSelection::instance().playbackDevice();
  if (player->initialize(config) != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to initialize audio preview player";
    return;
  }
  player->setVolume(audioPreviewVolume_);
  player->setMuted(audioPreviewMuted_);
  player->play();
  previewPlayer_ = player;
  if (config_.protocol == 1 && pusher_) {
    std::weak_ptr<IPreviewPlayer> weak = player;
    pusher_->setAudioPreviewCallback([weak](const int16_t* samples, int samplesPerChannel, int channels, int rate) {
      const std::shared_ptr<IPreviewPlayer> live = weak.lock();
      if (!live || !live->isInitialized()) return;
      AudioFrame frame;
      frame.samples = samples;
      frame.samplesPerChannel = samplesPerChannel;
      frame.channels = channels;
      frame.sampleRate = rate;
      frame.timestamp = 0;
      frame.rateFactor = 1.0;
      live->pushAudioFrame(frame);
    });
    RTC_LOG(LS_INFO) << kTag << ": Audio preview using pusher callback (WHIP mode)";
    return;
  }
  if (!audioSource_ && audioEnabled_) {
    bool initFailed = false;
    if (openAudioSource(&initFailed)) {
      RTC_LOG(LS_INFO) << kTag << ": Audio source started for preview (type="
                       << audioSourceTypeName(audioSourceConfig().type) << ")";
    } else if (initFailed) {
      RTC_LOG(LS_WARNING) << kTag << ": Failed to initialize audio source for preview";
      dispatchError(4, "audio capture could not be initialized for preview", 202);
    }
  }
  previewSink_ = std::make_shared<PreviewPlayerSink>(player);
  audioBroadcaster_->addSink(previewSink_, "preview-player");
  RTC_LOG(LS_INFO) << kTag << ": Audio preview player started and registered as sink";
}

void StreamingManagerImpl::stopAudioPreview() {
  if (pusher_) pusher_->setAudioPreviewCallback({});
  if (previewSink_) audioBroadcaster_->removeSink(previewSink_.get());
  previewSink_.reset();
  if (pusher_) pusher_->setAudioPreviewCallback({});
  if (previewPlayer_) {
    previewPlayer_->stop();
    previewPlayer_->release();
    previewPlayer_.reset();
  }
}

int StreamingManagerImpl::applyPlaybackDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (previewPlayer_) return previewPlayer_->setAudioDevice(deviceId);
  RTC_LOG(LS_INFO) << kTag << ": preview playback device = " << (deviceId.empty() ? "<system default>" : deviceId);
  return 0;
}

int StreamingManagerImpl::applyRecordingDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  audioDeviceId_ = deviceId;
  config_.audioDeviceId = deviceId;
  int result = 0;
  if (audioSource_) {
    AudioSourceConfig config = audioSource_->config();
    config.deviceId = deviceId;
    result = audioSource_->updateConfig(config);
  }
  if (pusher_) pusher_->updateConfig(config_);
  return result;
}

uint64_t StreamingManagerImpl::createRtmpAudioEncoder() {
  const AudioEncoderConfig config = rtmpAudioEncoderConfig(config_);
  if (audioEncoder_) {
    RTC_LOG(LS_WARNING) << kTag << ": Replacing live audio encoder — unregistering the previous one first";
    audioBroadcaster_->removeSink(audioEncoder_.get());
    audioEncoder_->flush();
    audioEncoder_->release();
    audioEncoder_.reset();
  }
  std::unique_ptr<IAudioEncoder> made =
      makers_.audioEncoder ? makers_.audioEncoder(config) : AudioEncoderFactory::create(config);
  const uint64_t epoch = ++encoderEpoch_;
  if (!made) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to create audio encoder";
    return epoch;
  }
  if (made->initialize(config) != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to initialize audio encoder";
    return epoch;
  }
  audioEncoder_ = std::move(made);
  std::shared_ptr<Executor> queue;
  {
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    queue = audioSendQueue_;
  }
  std::weak_ptr<Executor> weakQueue = queue;
  audioEncoder_->setEncodedFrameCallback([this, weakQueue](const EncodedAudioFrame& frame) {
    const std::shared_ptr<Executor> live = weakQueue.lock();
    if (!live) return;
    live->post([this, copy = frame]() {
      if (audioSendTarget_) audioSendTarget_->pushEncodedAudioFrame(copy);
    });
  });
  audioBroadcaster_->addSink(audioEncoder_, "rtmp-audio-encoder");
  RTC_LOG(LS_INFO) << kTag << ": Audio encoder initialized for RTMP streaming";
  return epoch;
}

void StreamingManagerImpl::releaseAudioEncoder(uint64_t epoch, const char* reason) {
  std::shared_ptr<IAudioEncoder> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!audioEncoder_) return;
    if (encoderEpoch_ != epoch) {
      RTC_LOG(LS_INFO) << kTag << ": stale audio-encoder teardown (" << reason << ", epoch=" << epoch
                       << ") — a newer encoder is live, skipping";
      return;
    }
    encoder = std::move(audioEncoder_);
    ++encoderEpoch_;
  }
  RTC_LOG(LS_INFO) << kTag << ": releasing audio encoder on " << reason;
  audioBroadcaster_->removeSink(encoder.get());
  encoder->flush();
  encoder->release();
}

void StreamingManagerImpl::setAudioSendTarget(IPusher* target) {
  std::shared_ptr<Executor> queue;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue = audioSendQueue_;
  }
  if (queue) queue->post([this, target]() { audioSendTarget_ = target; });
}

void StreamingManagerImpl::clearAudioSendTarget() {
  std::shared_ptr<Executor> queue;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue = audioSendQueue_;
  }
  if (!queue) return;
  queue->call(
      [this]() {
        audioSendTarget_ = nullptr;
        return 0;
      },
      0);
}

}  // namespace halvo::internal
