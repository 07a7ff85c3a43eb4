#include "streaming/audio/sdk_playout_audio_device_module.h"

#include <cstring>
#include <string>

#include "api/make_ref_counted.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "SdkPlayoutADM";

}  // namespace

rtc::scoped_refptr<SdkPlayoutAudioDeviceModule> SdkPlayoutAudioDeviceModule::create(
    std::unique_ptr<AudioOutputDevice> output) {
  if (!output) return nullptr;
  return rtc::make_ref_counted<SdkPlayoutAudioDeviceModule>(std::move(output));
}

rtc::scoped_refptr<webrtc::AudioDeviceModule> createSdkPlayoutAudioDeviceModule() {
  return SdkPlayoutAudioDeviceModule::create(createWasapiAudioOutput(kTag));
}

SdkPlayoutAudioDeviceModule::SdkPlayoutAudioDeviceModule(
    std::unique_ptr<AudioOutputDevice> output)
    : output_(std::move(output)) {
  RTC_LOG(LS_INFO) << kTag << ": created";
}

SdkPlayoutAudioDeviceModule::~SdkPlayoutAudioDeviceModule() {
  {
    webrtc::MutexLock lock(&lock_);
    terminateLocked();
  }
  RTC_LOG(LS_INFO) << kTag << ": destroyed";
}

int32_t SdkPlayoutAudioDeviceModule::ActiveAudioLayer(AudioLayer* audioLayer) const {
  if (audioLayer) *audioLayer = kPlatformDefaultAudio;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  webrtc::MutexLock lock(&lock_);
  if (!deviceBuffer_) return -1;
  return deviceBuffer_->RegisterAudioCallback(transport);
}

int32_t SdkPlayoutAudioDeviceModule::Init() {
  webrtc::MutexLock lock(&lock_);
  if (initialized_) return 0;
  taskQueueFactory_ = webrtc::CreateDefaultTaskQueueFactory();
  deviceBuffer_ = std::make_unique<webrtc::AudioDeviceBuffer>(taskQueueFactory_.get());
  initialized_ = true;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::Terminate() {
  webrtc::MutexLock lock(&lock_);
  terminateLocked();
  return 0;
}

void SdkPlayoutAudioDeviceModule::terminateLocked() {
  if (!initialized_) return;
  stopPlayoutLocked();
  deviceBuffer_->RegisterAudioCallback(nullptr);
  fineBuffer_.reset();
  deviceBuffer_.reset();
  taskQueueFactory_.reset();
  initialized_ = false;
}

bool SdkPlayoutAudioDeviceModule::Initialized() const {
  webrtc::MutexLock lock(&lock_);
  return initialized_;
}

int16_t SdkPlayoutAudioDeviceModule::PlayoutDevices() {
  return static_cast<int16_t>(output_->deviceCount());
}

int32_t SdkPlayoutAudioDeviceModule::PlayoutDeviceName(uint16_t index,
                                                       char name[webrtc::kAdmMaxDeviceNameSize],
                                                       char guid[webrtc::kAdmMaxGuidSize]) {
  std::string friendly, id;
  if (!name || !output_->deviceInfo(index, &friendly, &id, nullptr)) return -1;
  std::memset(name, 0, webrtc::kAdmMaxDeviceNameSize);
  std::memcpy(name, friendly.data(),
              std::min<size_t>(friendly.size(), webrtc::kAdmMaxDeviceNameSize - 1));
  if (guid) {
    std::memset(guid, 0, webrtc::kAdmMaxGuidSize);
    std::memcpy(guid, id.data(), std::min<size_t>(id.size(), webrtc::kAdmMaxGuidSize - 1));
  }
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::SetPlayoutDevice(uint16_t index) {
  webrtc::MutexLock lock(&lock_);
  if (playoutInitialized_) return -1;
  if (!output_->deviceInfo(index, nullptr, nullptr, nullptr)) {
    RTC_LOG(LS_ERROR) << kTag << ": SetPlayoutDevice: index " << index << " out of range";
    return -1;
  }
  deviceIndex_ = static_cast<int16_t>(index);
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::SetPlayoutDevice(WindowsDeviceType) {
  webrtc::MutexLock lock(&lock_);
  if (playoutInitialized_) return -1;
  deviceIndex_ = -1;
  return 0;
}

int16_t SdkPlayoutAudioDeviceModule::playoutDeviceIndex() const {
  webrtc::MutexLock lock(&lock_);
  return deviceIndex_;
}

int32_t SdkPlayoutAudioDeviceModule::PlayoutIsAvailable(bool* available) {
  if (available) *available = output_->deviceCount() > 0;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::InitPlayout() {
  webrtc::MutexLock lock(&lock_);
  return initPlayoutLocked();
}

int32_t SdkPlayoutAudioDeviceModule::initPlayoutLocked() {
  if (!initialized_) return -1;
  if (playoutInitialized_) return 0;
  // The output thread is not running here, so the fine buffer can be replaced before it starts.
  fineBuffer_.reset();
  if (!output_->start(deviceIndex_, [this](int16_t* buffer, int frames, int channels) {
        render(buffer, frames, channels);
      })) {
    return -1;
  }
  deviceBuffer_->SetPlayoutSampleRate(output_->sampleRate());
  deviceBuffer_->SetPlayoutChannels(output_->channels());
  fineBuffer_ = std::make_unique<webrtc::FineAudioBuffer>(deviceBuffer_.get());
  playoutInitialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": playout initialized - device index " << deviceIndex_ << ", "
                   << output_->sampleRate() << "Hz/" << output_->channels() << "ch";
  return 0;
}

bool SdkPlayoutAudioDeviceModule::PlayoutIsInitialized() const {
  webrtc::MutexLock lock(&lock_);
  return playoutInitialized_;
}

void SdkPlayoutAudioDeviceModule::render(int16_t* buffer, int frames, int channels) {
  // The output starts filling only after play, which follows the fine buffer's creation.
  webrtc::FineAudioBuffer* fine = fineBuffer_.get();
  const size_t samples = frames > 0 && channels > 0 ? static_cast<size_t>(frames) * channels : 0;
  if (!fine) {
    std::fill(buffer, buffer + samples, 0);
    return;
  }
  fine->GetPlayoutData(rtc::ArrayView<int16_t>(samples ? buffer : nullptr, samples),
                       output_->playoutDelayMs());
}

int32_t SdkPlayoutAudioDeviceModule::StartPlayout() {
  webrtc::MutexLock lock(&lock_);
  if (playing_) return 0;
  if (!playoutInitialized_ && initPlayoutLocked() != 0) return -1;
  fineBuffer_->ResetPlayout();
  deviceBuffer_->StartPlayout();
  playing_ = true;
  if (!output_->play()) {
    playing_ = false;
    deviceBuffer_->StopPlayout();
    return -1;
  }
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::StopPlayout() {
  webrtc::MutexLock lock(&lock_);
  stopPlayoutLocked();
  return 0;
}

void SdkPlayoutAudioDeviceModule::stopPlayoutLocked() {
  output_->pause();
  if (playing_.exchange(false) && deviceBuffer_) deviceBuffer_->StopPlayout();
  output_->stop();
  playoutInitialized_ = false;
}

int32_t SdkPlayoutAudioDeviceModule::RecordingIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::SpeakerVolumeIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::MicrophoneVolumeIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::SpeakerMuteIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::MicrophoneMuteIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::StereoPlayoutIsAvailable(bool* available) const {
  webrtc::MutexLock lock(&lock_);
  if (available) *available = output_->deviceChannels(deviceIndex_) > 1;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::SetStereoPlayout(bool enable) {
  webrtc::MutexLock lock(&lock_);
  if (playoutInitialized_) return -1;
  stereoPreference_ = enable ? 2 : 1;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::StereoPlayout(bool* enabled) const {
  webrtc::MutexLock lock(&lock_);
  if (enabled) *enabled = stereoPreference_ == 2;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::StereoRecordingIsAvailable(bool* available) const {
  if (available) *available = false;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::StereoRecording(bool* enabled) const {
  if (enabled) *enabled = false;
  return 0;
}

int32_t SdkPlayoutAudioDeviceModule::PlayoutDelay(uint16_t* delayMS) const {
  if (delayMS) *delayMS = output_->playoutDelayMs();
  return 0;
}

}  // namespace halvo::internal
