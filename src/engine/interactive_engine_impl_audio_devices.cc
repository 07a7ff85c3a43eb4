// The engine's part in the library's audio device selection, its device listing and the speaker
// volume indication switch.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"
#include "runtime/rtc_runtime.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/audio/audio_source.h"

namespace halvo {
namespace {

using Module = webrtc::AudioDeviceModule;

// The module's index of the endpoint `id` of the library's device list: the device whose guid is
// the id, or, for a module that names its devices without a guid (the stack's platform module),
// the one whose name is the endpoint's display name. -1 when none.
int moduleDeviceIndex(Module* module, bool recording, const std::string& id) {
  const int index = recording ? internal::findAdmRecordingDeviceIndex(module, id)
                              : internal::findAdmPlayoutDeviceIndex(module, id);
  if (index >= 0) return index;
  std::string display;
  for (const AudioDeviceInfo& device :
       recording ? internal::enumerateRecordingDevices() : internal::enumeratePlaybackDevices()) {
    if (device.id == id) display = device.name;
  }
  if (display.empty()) return -1;
  const int16_t count = recording ? module->RecordingDevices() : module->PlayoutDevices();
  for (int16_t i = 0; i < count; ++i) {
    char name[webrtc::kAdmMaxDeviceNameSize] = {};
    char guid[webrtc::kAdmMaxGuidSize] = {};
    const int32_t result = recording ? module->RecordingDeviceName(i, name, guid) : module->PlayoutDeviceName(i, name, guid);
    if (result == 0 && guid[0] == '\0' && display == name) return i;
  }
  return -1;
}

}  // namespace

// The context belongs to the control queue: the selection, which may come from any thread, runs
// there, so a release cannot take the module away while it is switched. A released engine has
// nothing left to switch.
int InteractiveEngineImpl::applyPlaybackDevice(const std::string& deviceId) {
  return callOnControl([this, deviceId] {
    RTC_LOG(LS_INFO) << "applyPlaybackDevice: " << (deviceId.empty() ? "<system default>" : deviceId);
    int result = ERR_OK;
    for (const ConnectionRef& connection : channelSessions()) {
      if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
        if (controller->setPlaybackDevice(deviceId) != 0) result = ERR_INTERNAL;
      }
    }
    if (!webrtc_ || !webrtc_->audioDeviceRef || !webrtc_->workerStarted) return result;
    const rtc::scoped_refptr<internal::LoopbackAudioDeviceModule> library = webrtc_->libraryAudioDevice;
    if (library && !library->hasPlayoutModule()) {
      RTC_LOG(LS_WARNING) << "setPlaybackDevice ignored: this audio source has no playout";
      return result;
    }
    {
      std::lock_guard<std::mutex> lock(playbackSelectionMutex_);
      if (playbackDeviceExplicit_ && playbackDeviceId_ == deviceId) return result;
    }
    Module* module = webrtc_->audioDeviceRef.get();
    rtc::Thread* worker = webrtc_->workerThread.get();
    int index = 0;
    if (!deviceId.empty()) {
      index = worker->BlockingCall([&] { return moduleDeviceIndex(module, false, deviceId); });
      if (index < 0) {
        RTC_LOG(LS_ERROR) << "setPlaybackDevice: unknown device id \"" << deviceId << "\"";
        return static_cast<int>(ERR_INVALID_ARGUMENT);
      }
    }
    // The library's module plays to the system default on its own; the platform module's first
    // device is the default.
    const bool systemDefault = deviceId.empty() && library;
    const int32_t code =
        worker->BlockingCall([&] { return internal::switchAdmPlayoutDevice(module, index, systemDefault); });
    if (code != 0) {
      RTC_LOG(LS_ERROR) << "setPlaybackDevice: ADM switch failed, rc=" << code;
      return static_cast<int>(ERR_INTERNAL);
    }
    {
      std::lock_guard<std::mutex> lock(playbackSelectionMutex_);
      playbackDeviceId_ = deviceId;
      playbackDeviceExplicit_ = true;
    }
    if (library) library->setPlayoutDevice(deviceId);
    RTC_LOG(LS_INFO) << "Playout device switched to index " << index << (deviceId.empty() ? " (system default)" : "");
    return result;
  }, ERR_OK);
}

int InteractiveEngineImpl::applyRecordingDevice(const std::string& deviceId) {
  RTC_LOG(LS_INFO) << "applyRecordingDevice: " << (deviceId.empty() ? "<system default>" : deviceId);
  streaming::RtcRuntime::applyMicrophoneSelection(deviceId);
  return callOnControl([this, deviceId] {
    if (!webrtc_ || !webrtc_->audioDeviceRef || !webrtc_->workerStarted) return 0;
    {
      std::lock_guard<std::mutex> lock(recordingSelectionMutex_);
      if (recordingDeviceExplicit_ && recordingDeviceId_ == deviceId) return 0;
    }
    if (const rtc::scoped_refptr<internal::LoopbackAudioDeviceModule> library = webrtc_->libraryAudioDevice) {
      // The library's module follows the endpoint itself, also across a running capture.
      library->setRecordingDevice(deviceId);
      std::lock_guard<std::mutex> lock(recordingSelectionMutex_);
      recordingDeviceId_ = deviceId;
      recordingDeviceExplicit_ = true;
      return 0;
    }
    Module* module = webrtc_->audioDeviceRef.get();
    rtc::Thread* worker = webrtc_->workerThread.get();
    int index = 0;
    if (!deviceId.empty()) {
      index = worker->BlockingCall([&] { return moduleDeviceIndex(module, true, deviceId); });
      if (index < 0) {
        RTC_LOG(LS_ERROR) << "applyRecordingDevice: ADM 不认识 \"" << deviceId << "\"";
        return -1;
      }
    }
    const int32_t code = worker->BlockingCall([&] { return internal::switchAdmRecordingDevice(module, index, false); });
    if (code != 0) {
      RTC_LOG(LS_ERROR) << "applyRecordingDevice: ADM switch failed, rc=" << code;
      return -1;
    }
    {
      std::lock_guard<std::mutex> lock(recordingSelectionMutex_);
      recordingDeviceId_ = deviceId;
      recordingDeviceExplicit_ = true;
    }
    RTC_LOG(LS_INFO) << "Recording device switched to index " << index << (deviceId.empty() ? " (system default)" : "");
    return 0;
  }, 0);
}

// The sound server's endpoints, whether or not a call has built an audio module: the list and the
// ids that the library's device selection and the C interface's device exports use.
std::vector<AudioDeviceInfo> InteractiveEngineImpl::getAudioDevices(bool recording) {
  return recording ? internal::enumerateRecordingDevices() : internal::enumeratePlaybackDevices();
}

int InteractiveEngineImpl::enableAudioVolumeIndication(int intervalMs) {
  if (intervalMs <= 0) {
    volumeIndicationIntervalMs_.store(0);
    RTC_LOG(LS_INFO) << "[Volume] speaker volume indication off";
    return ERR_OK;
  }
  const int stored = std::max(intervalMs, 100);
  volumeIndicationIntervalMs_.store(stored);
  {
    const std::vector<ConnectionRef> connections = channelSessions();
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const ConnectionRef& connection : connections) connection->nextVolumeMs = 0;
  }
  RTC_LOG(LS_INFO) << "[Volume] speaker volume indication on, interval=" << stored << "ms"
                   << (intervalMs < 100 ? " (clamped from " + std::to_string(intervalMs) + ")" : "");
  return ERR_OK;
}

}  // namespace halvo
