#include "streaming/audio/loopback_audio_device_module.h"

#include <cstring>

#include "api/make_ref_counted.h"
#include "platform/linux/audio/wasapi_endpoints.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "SwitchableADM";
constexpr auto kSwitchSpacing = std::chrono::milliseconds(500);
constexpr auto kChangeQueueInterval = std::chrono::milliseconds(500);

int flag(bool value) { return value ? 1 : 0; }

void copyName(char* out, size_t size, const char* text) {
  std::strncpy(out, text, size - 1);
  out[size - 1] = '\0';
}

}  // namespace

rtc::scoped_refptr<LoopbackAudioDeviceModule> LoopbackAudioDeviceModule::create() {
  return rtc::make_ref_counted<LoopbackAudioDeviceModule>();
}

LoopbackAudioDeviceModule::LoopbackAudioDeviceModule()
    : clock_([] { return std::chrono::steady_clock::now(); }) {
  RTC_LOG(LS_INFO) << kTag << ": Created";
}

LoopbackAudioDeviceModule::~LoopbackAudioDeviceModule() {
  Terminate();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
  playout_ = nullptr;
  webrtc::MutexLock lock(&captureMutex_);
  chain_.reset();
}

void LoopbackAudioDeviceModule::setPlayoutModule(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> playout) {
  playout_ = std::move(playout);
}

// Capture chain

void LoopbackAudioDeviceModule::applyModeVolumesLocked() {
  if (!chain_) return;
  const AudioSourceType type = sourceType_;
  float mic = 1.0f, loop = 1.0f;
  if (type == AUDIO_SOURCE_MICROPHONE) loop = 0.0f;
  if (type == AUDIO_SOURCE_LOOPBACK) mic = 0.0f;
  if (microphoneMuted_) mic = 0.0f;
  chain_->setMicrophoneVolume(mic);
  chain_->setLoopbackVolume(loop);
  RTC_LOG(LS_INFO) << kTag << ": mode volumes applied (" << audioSourceTypeName(type)
                   << ": mic=" << mic << " loop=" << loop << ")";
}

void LoopbackAudioDeviceModule::reapplyModeVolumes() {
  webrtc::MutexLock lock(&captureMutex_);
  applyModeVolumesLocked();
}

bool LoopbackAudioDeviceModule::buildCaptureChainLocked() {
  chain_ = std::make_unique<MixedAudioSource>();
  AudioSourceConfig config;
  config.type = liveMix_ ? AUDIO_SOURCE_MIXED : sourceType_.load();
  config.deviceId = overrideMicrophone_.empty() ? selectedMicrophone_ : overrideMicrophone_;
  config.sampleRate = 48000;
  config.channels = 2;
  config.bitsPerSample = 16;
  config.communicationsMode = echoCancellation_;
  config.playoutDeviceId = playoutDeviceId_;
  chain_->setMicrophoneLostCallback(
      [this](const std::string& reason) { onMicrophoneStreamLost(reason); });
  if (chain_->initialize(config) != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize MixedAudioSource";
    chain_.reset();
    return false;
  }
  sampleRate_ = chain_->sampleRate();
  channels_ = chain_->channels();
  chain_->setAudioFrameCallback([this](const AudioFrame& frame) { onFrame(frame); });
  RTC_LOG(LS_INFO) << kTag << ": MixedAudioSource initialized - " << sampleRate_ << "Hz, "
                   << channels_ << " channels";
  applyModeVolumesLocked();
  return true;
}

void LoopbackAudioDeviceModule::destroyCaptureChainLocked() {
  if (!chain_) return;
  chain_->stop();
  chain_->release();
  chain_.reset();
}

bool LoopbackAudioDeviceModule::captureRunning() const {
  webrtc::MutexLock lock(&captureMutex_);
  return chain_ && chain_->isRunning();
}

void LoopbackAudioDeviceModule::onFrame(const AudioFrame& frame) {
  if (terminating_ || !initialized_) return;
  if (!frame.samples || frame.samplesPerChannel <= 0 ||
      (frame.channels != 1 && frame.channels != 2) || frame.sampleRate <= 0) {
    return;
  }
  auto preview = std::atomic_load(&preview_);
  if (preview && *preview) {
    (*preview)(frame.samples, frame.samplesPerChannel, frame.channels, frame.sampleRate);
  }
  WebRtcRecordedAudioSink* sink = sinkForFrames_.load();
  if (recording_ && initialized_ && sink) {
    sink->deliver(frame.samples, frame.samplesPerChannel, frame.channels, frame.sampleRate);
  }
}

// Life cycle

int32_t LoopbackAudioDeviceModule::Init() {
  if (initialized_) return 0;
  terminating_ = false;
  RTC_LOG(LS_INFO) << kTag << ": Init() called, audio source type: "
                   << audioSourceTypeName(sourceType_);
  if (playout_) {
    if (playout_->Init() != 0) {
      RTC_LOG(LS_ERROR) << kTag << ": playout module Init failed";
      return -1;
    }
    webrtc::MutexLock lock(&stateMutex_);
    if (transport_) playout_->RegisterAudioCallback(transport_);
  }
  if (!captureEnabled_) {
    initialized_ = true;
    RTC_LOG(LS_INFO) << kTag << ": Initialized (playout only, capture disabled)";
    return 0;
  }
  bool built;
  {
    webrtc::MutexLock lock(&captureMutex_);
    built = buildCaptureChainLocked();
  }
  RTC_LOG(LS_INFO) << kTag << ": Capturer init - mixed: " << (built ? "OK" : "FAIL")
                   << " (source type " << audioSourceTypeName(sourceType_) << ")";
  if (!built) {
    RTC_LOG(LS_ERROR) << kTag << ": MixedAudioSource failed to initialize";
    return -1;
  }
  if (!sink_) {
    auto sink = std::make_unique<WebRtcRecordedAudioSink>(sampleRate_, channels_);
    {
      webrtc::MutexLock lock(&stateMutex_);
      if (transport_) sink->setTransport(transport_);
      sink_ = std::move(sink);
      sinkForFrames_ = sink_.get();
    }
    RTC_LOG(LS_INFO) << kTag << ": WebRtcRecordedAudioSink ready (" << sampleRate_ << "Hz, "
                     << channels_ << "ch)";
  }
  initialized_ = true;
  installDeviceWatch();
  RTC_LOG(LS_INFO) << kTag << ": Initialized successfully - " << sampleRate_ << "Hz, "
                   << channels_ << " channels, active source: "
                   << audioSourceTypeName(sourceType_);
  return 0;
}

int32_t LoopbackAudioDeviceModule::Terminate() {
  RTC_LOG(LS_INFO) << kTag << ": Terminating...";
  if (terminating_.exchange(true)) {
    RTC_LOG(LS_WARNING) << kTag << ": Double termination detected, ignoring";
    return 0;
  }
  if (!initialized_) {
    terminating_ = false;
    return 0;
  }
  removeDeviceWatch();
  previewRunning_ = false;
  recording_ = false;
  recordingInitialized_ = false;
  {
    webrtc::MutexLock lock(&stateMutex_);
    transport_ = nullptr;
    initialized_ = false;
  }
  {
    webrtc::MutexLock lock(&captureMutex_);
    if (chain_ && chain_->isRunning()) {
      chain_->stop();
      RTC_LOG(LS_INFO) << kTag << ": Stopped MixedAudioSource during termination";
    }
    if (chain_) {
      chain_->release();
      chain_.reset();
      RTC_LOG(LS_INFO) << kTag << ": Released MixedAudioSource";
    }
  }
  if (sink_) {
    sinkForFrames_ = nullptr;
    sink_.reset();
    RTC_LOG(LS_INFO) << kTag << ": Released WebRtcRecordedAudioSink";
  }
  if (playout_) playout_->Terminate();
  RTC_LOG(LS_INFO) << kTag << ": Terminated successfully";
  return 0;
}

int32_t LoopbackAudioDeviceModule::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  webrtc::MutexLock lock(&stateMutex_);
  transport_ = transport;
  if (sink_) sink_->setTransport(transport);
  if (playout_) playout_->RegisterAudioCallback(transport);
  RTC_LOG(LS_INFO) << kTag << ": AudioCallback registered";
  return 0;
}

int32_t LoopbackAudioDeviceModule::ActiveAudioLayer(AudioLayer* audioLayer) const {
  if (audioLayer) *audioLayer = kPlatformDefaultAudio;
  return 0;
}

// Recording

int16_t LoopbackAudioDeviceModule::RecordingDevices() { return captureEnabled_ ? 2 : 0; }

int32_t LoopbackAudioDeviceModule::RecordingDeviceName(uint16_t index,
                                                       char name[webrtc::kAdmMaxDeviceNameSize],
                                                       char guid[webrtc::kAdmMaxGuidSize]) {
  const char* names[] = {"Desktop Audio (Loopback)", "Microphone"};
  const char* guids[] = {"loopback", "microphone"};
  if (index > 1) return -1;
  if (name) copyName(name, webrtc::kAdmMaxDeviceNameSize, names[index]);
  if (guid) copyName(guid, webrtc::kAdmMaxGuidSize, guids[index]);
  return 0;
}

int32_t LoopbackAudioDeviceModule::RecordingIsAvailable(bool* available) {
  if (available) *available = initialized_ && captureEnabled_;
  return 0;
}

int32_t LoopbackAudioDeviceModule::InitRecording() {
  if (!initialized_ || !captureEnabled_) return -1;
  recordingInitialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": Recording initialized";
  return 0;
}

int32_t LoopbackAudioDeviceModule::StartRecording() {
  if (!captureEnabled_) return -1;
  AudioSourceType type;
  {
    webrtc::MutexLock lock(&stateMutex_);
    RTC_LOG(LS_INFO) << kTag << ": StartRecording() called - initialized="
                     << flag(initialized_) << ", recordingInitialized="
                     << flag(recordingInitialized_) << ", previewCaptureRunning="
                     << flag(previewRunning_)
                     << ", audioSourceType=" << audioSourceTypeName(sourceType_);
    if (!initialized_ || !recordingInitialized_) {
      RTC_LOG(LS_ERROR) << kTag << ": Not initialized (initialized=" << flag(initialized_)
                        << ", recordingInitialized=" << flag(recordingInitialized_) << ")";
      return -1;
    }
    recordingSession_ = true;
    if (recording_) {
      RTC_LOG(LS_INFO) << kTag << ": Already recording, returning 0";
      return 0;
    }
    if (previewRunning_) {
      recording_ = true;
      if (sink_) sink_->startRecording();
      RTC_LOG(LS_INFO) << kTag << ": Preview capture already running, marking as recording";
      return 0;
    }
    type = sourceType_;
    recording_ = true;
    if (sink_) sink_->startRecording();
  }
  int result = 0;
  {
    webrtc::MutexLock lock(&captureMutex_);
    if (!initialized_ || !recording_) {
      RTC_LOG(LS_INFO) << kTag << ": StartRecording() cancelled before capture start";
      return 0;
    }
    const bool mic = microphoneEnabled_, desktop = desktopAudioEnabled_;
    bool mayOpen;
    if (type == AUDIO_SOURCE_MICROPHONE) {
      mayOpen = mic;
    } else if (type == AUDIO_SOURCE_LOOPBACK || !mic) {
      mayOpen = desktop;
    } else {
      mayOpen = true;
    }
    if (!mayOpen) {
      RTC_LOG(LS_INFO) << kTag << ": capture disabled by the app - device left closed"
                       << " (source=" << audioSourceTypeName(type) << " mic=" << flag(mic)
                       << " desktop=" << flag(desktop) << ")";
    } else if (!chain_) {
      RTC_LOG(LS_ERROR) << kTag << ": No audio source available!";
      result = -1;
    } else {
      RTC_LOG(LS_INFO) << kTag << ": Starting capture via MixedAudioSource (type="
                       << audioSourceTypeName(type) << ")...";
      result = chain_->isRunning() ? 0 : chain_->start();
      applyModeVolumesLocked();
      RTC_LOG(LS_INFO) << kTag << ": MixedAudioSource start result: " << result;
    }
  }
  if (result == 0) {
    if (initialized_) {
      RTC_LOG(LS_INFO) << kTag << ": Recording started successfully with "
                       << audioSourceTypeName(type);
      return 0;
    }
    webrtc::MutexLock lock(&stateMutex_);
    recording_ = false;
    return -1;
  }
  {
    webrtc::MutexLock lock(&stateMutex_);
    recording_ = false;
    if (sink_) sink_->stopRecording();
  }
  RTC_LOG(LS_ERROR) << kTag << ": Failed to start capture (result=" << result << ")";
  return -1;
}

int32_t LoopbackAudioDeviceModule::StopRecording() {
  recordingSession_ = false;
  {
    webrtc::MutexLock lock(&stateMutex_);
    RTC_LOG(LS_INFO) << kTag << ": StopRecording() - start";
    if (!recording_) {
      RTC_LOG(LS_INFO) << kTag << ": StopRecording() - not recording, returning";
      return 0;
    }
    recording_ = false;
    if (sink_) sink_->stopRecording();
    auto preview = std::atomic_load(&preview_);
    if (preview && *preview) {
      RTC_LOG(LS_INFO) << kTag << ": Recording stopped, but keeping capture for preview";
      previewRunning_ = true;
      return 0;
    }
    previewRunning_ = false;
  }
  RTC_LOG(LS_INFO) << kTag << ": StopRecording() - stopping capturers";
  {
    webrtc::MutexLock lock(&captureMutex_);
    if (chain_ && chain_->isRunning()) chain_->stop();
  }
  RTC_LOG(LS_INFO) << kTag << ": Recording stopped, capture stopped";
  return 0;
}

// Library operations

void LoopbackAudioDeviceModule::setAudioSourceType(AudioSourceType type) {
  if (liveMix_) {
    webrtc::MutexLock lock(&captureMutex_);
    sourceType_ = type;
    applyModeVolumesLocked();
    RTC_LOG(LS_INFO) << kTag << ": live audio mix changed without restarting capture: "
                     << audioSourceTypeName(type);
    return;
  }
  if (switching_.exchange(true)) {
    RTC_LOG(LS_WARNING) << kTag << ": Already switching audio source, ignoring request";
    return;
  }
  const auto now = clock_();
  if (lastSwitch_ != std::chrono::steady_clock::time_point{} && now - lastSwitch_ < kSwitchSpacing) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(kSwitchSpacing - (now - lastSwitch_));
    RTC_LOG(LS_WARNING) << kTag << ": Audio switch too frequent (need to wait " << wait.count()
                        << "ms), ignoring request";
    switching_ = false;
    return;
  }
  const AudioSourceType current = sourceType_;
  RTC_LOG(LS_INFO) << kTag << ": setAudioSourceType() called - type="
                   << audioSourceTypeName(type) << ", current=" << audioSourceTypeName(current)
                   << ", initialized=" << flag(initialized_) << ", recording=" << flag(recording_);
  if (type == current) {
    RTC_LOG(LS_INFO) << kTag
                     << ": Audio source type already set to requested value, no change needed";
    switching_ = false;
    return;
  }
  bool active;
  {
    webrtc::MutexLock lock(&stateMutex_);
    sourceType_ = type;
    RTC_LOG(LS_INFO) << kTag << ": Changed audio source from " << audioSourceTypeName(current)
                     << " to " << audioSourceTypeName(type);
    active = recording_ || previewRunning_;
  }
  if (active) {
    RTC_LOG(LS_INFO) << kTag << ": Capture is active (recording=" << flag(recording_)
                     << ", previewCaptureRunning=" << flag(previewRunning_)
                     << "), switching capturers...";
    webrtc::MutexLock lock(&captureMutex_);
    const bool wasRunning = chain_ && chain_->isRunning();
    destroyCaptureChainLocked();
    if (!buildCaptureChainLocked()) {
      RTC_LOG(LS_ERROR) << kTag << ": failed to rebuild capture for "
                        << audioSourceTypeName(type);
    } else if ((wasRunning || recording_ || previewRunning_) && chain_->start() != 0) {
      RTC_LOG(LS_ERROR) << kTag << ": failed to start capture after switching to "
                        << audioSourceTypeName(type);
    }
    applyModeVolumesLocked();
  } else {
    RTC_LOG(LS_INFO) << kTag << ": Not recording and no preview capture, capturer will be "
                                "started with new type when recording starts";
  }
  lastSwitch_ = clock_();
  switching_ = false;
}

void LoopbackAudioDeviceModule::setPlayoutDevice(const std::string& deviceId) {
  webrtc::MutexLock lock(&captureMutex_);
  playoutDeviceId_ = deviceId;
  if (chain_) chain_->setPlayoutDevice(deviceId);
}

void LoopbackAudioDeviceModule::setPreviewCallback(PreviewCallback callback) {
  const bool set = static_cast<bool>(callback);
  std::shared_ptr<const PreviewCallback> next =
      set ? std::make_shared<const PreviewCallback>(std::move(callback)) : nullptr;
  std::atomic_store(&preview_, next);
  RTC_LOG(LS_INFO) << kTag << ": Preview callback " << (set ? "set" : "cleared")
                   << ", recording=" << flag(recording_);
  if (recording_) return;
  webrtc::MutexLock lock(&captureMutex_);
  if (set) {
    startPreviewCaptureLocked();
  } else if (previewRunning_) {
    RTC_LOG(LS_INFO) << kTag << ": Stopping capture for preview";
    if (chain_ && chain_->isRunning()) chain_->stop();
    previewRunning_ = false;
    RTC_LOG(LS_INFO) << kTag << ": Preview capture stopped (sync)";
  }
}

void LoopbackAudioDeviceModule::startPreviewCaptureLocked() {
  if (previewRunning_) {
    RTC_LOG(LS_INFO) << kTag << ": Preview capture already running";
    return;
  }
  if (!initialized_) {
    RTC_LOG(LS_WARNING) << kTag << ": Cannot start preview capture - not initialized";
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": Starting capture for preview (audioSourceType="
                   << audioSourceTypeName(sourceType_) << ")";
  if (!chain_) {
    RTC_LOG(LS_ERROR) << kTag << ": No audio source available!";
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start preview capture";
    return;
  }
  const int result = chain_->isRunning() ? 0 : chain_->start();
  applyModeVolumesLocked();
  RTC_LOG(LS_INFO) << kTag << ": MixedAudioSource preview start result: " << result;
  if (result == 0) {
    previewRunning_ = true;
    RTC_LOG(LS_INFO) << kTag << ": Preview capture started successfully";
  } else {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start preview capture";
  }
}

// Playout: forwarded to the inner module.

int16_t LoopbackAudioDeviceModule::PlayoutDevices() {
  return playout_ ? playout_->PlayoutDevices() : 0;
}

int32_t LoopbackAudioDeviceModule::PlayoutDeviceName(uint16_t index,
                                                     char name[webrtc::kAdmMaxDeviceNameSize],
                                                     char guid[webrtc::kAdmMaxGuidSize]) {
  return playout_ ? playout_->PlayoutDeviceName(index, name, guid) : -1;
}

int32_t LoopbackAudioDeviceModule::SetPlayoutDevice(uint16_t index) {
  return playout_ ? playout_->SetPlayoutDevice(index) : -1;
}

int32_t LoopbackAudioDeviceModule::SetPlayoutDevice(WindowsDeviceType device) {
  return playout_ ? playout_->SetPlayoutDevice(device) : -1;
}

int32_t LoopbackAudioDeviceModule::PlayoutIsAvailable(bool* available) {
  if (playout_) return playout_->PlayoutIsAvailable(available);
  if (available) *available = false;
  return 0;
}

int32_t LoopbackAudioDeviceModule::InitPlayout() {
  return playout_ ? playout_->InitPlayout() : -1;
}

bool LoopbackAudioDeviceModule::PlayoutIsInitialized() const {
  return playout_ && playout_->PlayoutIsInitialized();
}

int32_t LoopbackAudioDeviceModule::StartPlayout() {
  return playout_ ? playout_->StartPlayout() : -1;
}

int32_t LoopbackAudioDeviceModule::StopPlayout() { return playout_ ? playout_->StopPlayout() : 0; }

bool LoopbackAudioDeviceModule::Playing() const { return playout_ && playout_->Playing(); }

int32_t LoopbackAudioDeviceModule::InitSpeaker() { return playout_ ? playout_->InitSpeaker() : 0; }

bool LoopbackAudioDeviceModule::SpeakerIsInitialized() const {
  return playout_ && playout_->SpeakerIsInitialized();
}

int32_t LoopbackAudioDeviceModule::StereoPlayoutIsAvailable(bool* available) const {
  if (playout_) return playout_->StereoPlayoutIsAvailable(available);
  if (available) *available = false;
  return 0;
}

int32_t LoopbackAudioDeviceModule::SetStereoPlayout(bool enable) {
  return playout_ ? playout_->SetStereoPlayout(enable) : -1;
}

int32_t LoopbackAudioDeviceModule::StereoPlayout(bool* enabled) const {
  if (playout_) return playout_->StereoPlayout(enabled);
  if (enabled) *enabled = false;
  return 0;
}

int32_t LoopbackAudioDeviceModule::PlayoutDelay(uint16_t* delayMS) const {
  if (playout_) return playout_->PlayoutDelay(delayMS);
  if (delayMS) *delayMS = 0;
  return 0;
}

// Fixed answers.

int32_t LoopbackAudioDeviceModule::SpeakerVolumeIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}

int32_t LoopbackAudioDeviceModule::MicrophoneVolumeIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}

int32_t LoopbackAudioDeviceModule::SpeakerMuteIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}

int32_t LoopbackAudioDeviceModule::MicrophoneMuteIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}

int32_t LoopbackAudioDeviceModule::MicrophoneMute(bool* enabled) const {
  if (enabled) *enabled = false;
  return 0;
}

int32_t LoopbackAudioDeviceModule::MicrophoneVolume(uint32_t* volume) const {
  if (volume) *volume = 0;
  return 0;
}

int32_t LoopbackAudioDeviceModule::MaxMicrophoneVolume(uint32_t* volume) const {
  if (volume) *volume = 0;
  return 0;
}

int32_t LoopbackAudioDeviceModule::MinMicrophoneVolume(uint32_t* volume) const {
  if (volume) *volume = 0;
  return 0;
}

int32_t LoopbackAudioDeviceModule::StereoRecordingIsAvailable(bool* available) const {
  if (available) *available = true;
  return 0;
}

int32_t LoopbackAudioDeviceModule::StereoRecording(bool* enabled) const {
  if (enabled) *enabled = channels_ == 2;
  return 0;
}

// Microphone following

std::shared_ptr<AudioDeviceChangeQueue> LoopbackAudioDeviceModule::changeQueue() {
  webrtc::MutexLock lock(&watcherMutex_);
  return queue_;
}

std::string LoopbackAudioDeviceModule::currentMicrophoneId() const {
  webrtc::MutexLock lock(&captureMutex_);
  return currentMicrophone_;
}

std::string LoopbackAudioDeviceModule::pickMicrophone(const std::string& selected,
                                                      const std::string& excluded) const {
  std::string defaultId, firstId;
  bool haveDefault = false, haveFirst = false;
  for (const WasapiEndpointInfo& endpoint : enumerateWasapiCaptureEndpoints()) {
    if (!excluded.empty() && endpoint.id == excluded) continue;
    if (!selected.empty() && endpoint.id == selected) return endpoint.id;
    if (endpoint.isDefault && !haveDefault) {
      defaultId = endpoint.id;
      haveDefault = true;
    }
    if (!haveFirst) {
      firstId = endpoint.id;
      haveFirst = true;
    }
  }
  return haveDefault ? defaultId : firstId;
}

void LoopbackAudioDeviceModule::installDeviceWatch() {
  if (watcher_) return;
  {
    std::string selected, excluded;
    {
      webrtc::MutexLock lock(&captureMutex_);
      selected = selectedMicrophone_;
      excluded = excludedMicrophone_;
    }
    std::string picked = pickMicrophone(selected, excluded);
    webrtc::MutexLock lock(&captureMutex_);
    currentMicrophone_ = picked;
  }
  auto queue = std::make_shared<AudioDeviceChangeQueue>([this] { return reconcileMicrophone(); },
                                                        kChangeQueueInterval);
  {
    webrtc::MutexLock lock(&watcherMutex_);
    queue_ = queue;
  }
  auto watcher = std::make_unique<AudioEndpointWatcher>();
  std::weak_ptr<AudioDeviceChangeQueue> weakQueue = queue;
  if (watcher->start(kTag, [weakQueue] {
        if (auto q = weakQueue.lock()) q->notify();
      })) {
    watcher_ = std::move(watcher);
    queue->notify();
    RTC_LOG(LS_INFO) << kTag << ": endpoint notifications installed";
  }
}

void LoopbackAudioDeviceModule::removeDeviceWatch() {
  std::shared_ptr<AudioDeviceChangeQueue> queue;
  {
    webrtc::MutexLock lock(&watcherMutex_);
    queue = std::move(queue_);
  }
  if (queue) queue->stop();
  if (watcher_) {
    watcher_->stop();
    watcher_.reset();
    RTC_LOG(LS_INFO) << kTag << ": endpoint notifications removed";
  }
}

void LoopbackAudioDeviceModule::setRecordingDevice(const std::string& deviceId) {
  {
    webrtc::MutexLock lock(&captureMutex_);
    if (deviceId == selectedMicrophone_) return;
    selectedMicrophone_ = deviceId;
    selectionChanged_ = true;
  }
  auto queue = changeQueue();
  RTC_LOG(LS_WARNING) << kTag << ": microphone selection -> "
                      << (deviceId.empty() ? "<system default>" : deviceId);
  if (queue) queue->notify();
}

void LoopbackAudioDeviceModule::onMicrophoneStreamLost(const std::string& reason) {
  lostMicrophoneStream_ = microphoneStream_.load();
  microphoneStreamLost_ = true;
  auto queue = changeQueue();
  RTC_LOG(LS_WARNING) << kTag << ": microphone stream lost (" << reason
                      << ") - switching the microphone only, capture chain stays up";
  if (queue) queue->notify();
}

bool LoopbackAudioDeviceModule::reconcileMicrophone() {
  if (terminating_) return true;
  if (switching_) return false;
  std::string selected, excluded, current, lostId;
  bool lost, changed;
  {
    webrtc::MutexLock lock(&captureMutex_);
    if (terminating_) return true;
    lost = microphoneStreamLost_.exchange(false) &&
           lostMicrophoneStream_.load() == microphoneStream_.load();
    changed = selectionChanged_.exchange(false);
    if (changed) {
      excludedMicrophone_.clear();
      overrideMicrophone_.clear();
    }
    if (lost && !currentMicrophone_.empty()) {
      excludedMicrophone_ = currentMicrophone_;
      lostId = currentMicrophone_;
    }
    selected = selectedMicrophone_;
    excluded = excludedMicrophone_;
    current = currentMicrophone_;
  }
  // The endpoint list is read without the capture lock: it asks the sound server.
  const auto endpoints = enumerateWasapiCaptureEndpoints();
  const auto listed = [&](const std::string& id) {
    return std::any_of(endpoints.begin(), endpoints.end(),
                       [&](const WasapiEndpointInfo& e) { return e.id == id; });
  };
  // The removal notice can come before the stream's own loss report: a microphone gone from the
  // list is lost already (an empty list may be a failed query and proves nothing).
  if (!lost && !current.empty() && !endpoints.empty() && !listed(current)) {
    lost = true;
    lostId = current;
  }
  if (!excluded.empty() && !listed(excluded)) {
    excluded.clear();
  }
  const std::string wanted = pickMicrophone(selected, excluded);
  {
    webrtc::MutexLock lock(&captureMutex_);
    excludedMicrophone_ = excluded;
    if (!liveMix_ && sourceType_ == AUDIO_SOURCE_LOOPBACK) {
      currentMicrophone_ = wanted;
      return true;
    }
    if (!changed && !lost && !pendingRetry_ && !lastSwitchFailed_ && wanted == current) {
      return true;
    }
  }
  if (lost) {
    RTC_LOG(LS_WARNING) << kTag << ": microphone " << lostId << " stream lost - switching to "
                        << (wanted.empty() ? "<none available>" : wanted)
                        << " (microphone only, capture chain left running)";
    reportMicrophoneFailure(3, "microphone lost (device removed or invalidated)");
  }
  switch (switchMicrophone(wanted)) {
    case 0: {
      pendingRetry_ = false;
      lastSwitchFailed_ = false;
      webrtc::MutexLock lock(&captureMutex_);
      currentMicrophone_ = wanted;
      return true;
    }
    case 1:
      pendingRetry_ = true;
      if (changed) selectionChanged_ = true;
      return false;
    default: {
      lastSwitchFailed_ = true;
      pendingRetry_ = false;
      webrtc::MutexLock lock(&captureMutex_);
      currentMicrophone_ = wanted;
      return true;
    }
  }
}

int LoopbackAudioDeviceModule::switchMicrophone(const std::string& id) {
  if (switching_.exchange(true)) return 1;
  int code = 0;
  std::string message;
  int result = 0;
  {
    webrtc::MutexLock lock(&captureMutex_);
    if (terminating_ || (!liveMix_ && sourceType_ == AUDIO_SOURCE_LOOPBACK)) {
      switching_ = false;
      return 0;
    }
    const bool mustRun = (chain_ && chain_->isRunning()) || previewRunning_ ||
                         (microphoneEnabled_ && recordingSession_ && initialized_);
    overrideMicrophone_ = id == selectedMicrophone_ ? std::string() : id;
    bool success;
    if (!chain_) {
      RTC_LOG(LS_WARNING) << kTag << ": no capture source yet - building one for the microphone";
      success = buildCaptureChainLocked() && (!mustRun || chain_->start() == 0) &&
                chain_->microphoneError() == AUDIO_SOURCE_ERROR_NONE;
    } else {
      success = chain_->rebindMicrophone(id) == 0 &&
                (!mustRun || chain_->isRunning() || chain_->start() == 0);
    }
    ++microphoneStream_;
    if (success) {
      message = "microphone switched to " + (id.empty() ? std::string("<default>") : id);
    } else if (id.empty()) {
      code = 3;
      message = "no microphone available; continuing without it";
      result = 2;
    } else {
      const int chainError = chain_ ? static_cast<int>(chain_->microphoneError()) : 0;
      code = chainError != 0 ? chainError : 7;
      message = "microphone could not be opened; continuing without it";
      result = 2;
    }
    RTC_LOG(LS_WARNING) << kTag << ": " << message;
  }
  reportMicrophoneFailure(code, message);
  switching_ = false;
  return result;
}

}  // namespace halvo::internal
