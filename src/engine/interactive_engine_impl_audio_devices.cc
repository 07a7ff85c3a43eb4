// The engine's part in the library's audio device selection, its device listing and the speaker
// volume indication switch.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"
#include "runtime/rtc_runtime.h"

namespace halvo {
namespace {

using Module = webrtc::AudioDeviceModule;

// The module's index of the device whose id (its guid, else its name) is `id`; -1 when none.
int deviceIndex(Module* module, bool recording, const std::string& id) {
  // A negative count, the module's sign of failure, skips the loop and ends in -1 like an unknown
  // id.
  const int16_t count = recording ? module->RecordingDevices() : module->PlayoutDevices();
  for (int16_t i = 0; i < count; ++i) {
    // Zero-filled buffers make a guid the module leaves unset read as empty, which the name
    // comparison below depends on.
    char name[webrtc::kAdmMaxDeviceNameSize] = {};
    char guid[webrtc::kAdmMaxGuidSize] = {};
    const int32_t result = recording ? module->RecordingDeviceName(i, name, guid) : module->PlayoutDeviceName(i, name, guid);
    if (result != 0) continue;
    // The name counts only for a device without a guid. This is the same choice getAudioDevices
    // makes for the id it lists, so a listed id leads back to its device.
    if (id == guid || (guid[0] == '\0' && id == name)) return i;
  }
  return -1;
}

// Stops the side, selects the device and starts it again when it ran; 0 or the failing code.
int32_t switchDevice(Module* module, bool recording, int index) {
  // WebRTC's device modules refuse a new device while the side is initialised, hence stop, select,
  // initialise, start. Whether it ran has to be read before the stop, and a side that was idle
  // stays idle.
  if (recording) {
    const bool running = module->Recording();
    if (running && module->StopRecording() != 0) return -1;
    if (const int32_t result = module->SetRecordingDevice(static_cast<uint16_t>(index)); result != 0) return result;
    if (running) {
      // Stopping also undoes the initialisation, so a start without this call would fail.
      if (const int32_t result = module->InitRecording(); result != 0) return result;
      return module->StartRecording();
    }
    return 0;
  }
  const bool running = module->Playing();
  if (running && module->StopPlayout() != 0) return -1;
  if (const int32_t result = module->SetPlayoutDevice(static_cast<uint16_t>(index)); result != 0) return result;
  if (running) {
    if (const int32_t result = module->InitPlayout(); result != 0) return result;
    return module->StartPlayout();
  }
  return 0;
}

}  // namespace

// Gives the device to the group controllers first and then to the engine's own audio module. A
// controller that fails does not hold up the others; its ERR_INTERNAL is kept in `result` and
// returned even if the module switches well.
int InteractiveEngineImpl::applyPlaybackDevice(const std::string& deviceId) {
  RTC_LOG(LS_INFO) << "applyPlaybackDevice: " << (deviceId.empty() ? "<system default>" : deviceId);
  int result = ERR_OK;
  for (const ConnectionRef& connection : channelSessions()) {
    if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
      if (controller->setPlaybackDevice(deviceId) != 0) result = ERR_INTERNAL;
    }
  }
  // Without a module or a running worker there is nothing to switch. The id is not remembered
  // either, so the same request later still reaches the module.
  if (!webrtc_ || !webrtc_->audioDeviceRef || !webrtc_->workerStarted) return result;
  {
    std::lock_guard<std::mutex> lock(playbackSelectionMutex_);
    // The explicit flag separates a chosen system default, whose id is empty, from no choice at
    // all. Without it the first request for the default would be skipped as already applied.
    if (playbackDeviceExplicit_ && playbackDeviceId_ == deviceId) return result;
  }
  Module* module = webrtc_->audioDeviceRef.get();
  rtc::Thread* worker = webrtc_->workerThread.get();
  // An empty id keeps index 0, the entry that stands for the system default.
  int index = 0;
  if (!deviceId.empty()) {
    // The module is used on its worker thread. BlockingCall returns after the lambda has finished,
    // which is what permits capturing locals by reference.
    index = worker->BlockingCall([&] { return deviceIndex(module, false, deviceId); });
    if (index < 0) {
      RTC_LOG(LS_ERROR) << "setPlaybackDevice: unknown device id \"" << deviceId << "\"";
      return ERR_INVALID_ARGUMENT;
    }
  }
  const int32_t code = worker->BlockingCall([&] { return switchDevice(module, false, index); });
  if (code != 0) {
    RTC_LOG(LS_ERROR) << "setPlaybackDevice: ADM switch failed, rc=" << code;
    return ERR_INTERNAL;
  }
  {
    // Remembered only after a successful switch, so a failed request can be repeated with the same
    // id instead of ending at the early return above.
    std::lock_guard<std::mutex> lock(playbackSelectionMutex_);
    playbackDeviceId_ = deviceId;
    playbackDeviceExplicit_ = true;
  }
  RTC_LOG(LS_INFO) << "Playout device switched to index " << index << (deviceId.empty() ? " (system default)" : "");
  return result;
}

// Works like applyPlaybackDevice for the microphone, but returns plain 0 or -1. The streaming
// runtime is told first and in every case, even when the module already has this device or does
// not exist.
int InteractiveEngineImpl::applyRecordingDevice(const std::string& deviceId) {
  RTC_LOG(LS_INFO) << "applyRecordingDevice: " << (deviceId.empty() ? "<system default>" : deviceId);
  streaming::RtcRuntime::applyMicrophoneSelection(deviceId);
  if (!webrtc_ || !webrtc_->audioDeviceRef || !webrtc_->workerStarted) return 0;
  {
    std::lock_guard<std::mutex> lock(recordingSelectionMutex_);
    if (recordingDeviceExplicit_ && recordingDeviceId_ == deviceId) return 0;
  }
  Module* module = webrtc_->audioDeviceRef.get();
  rtc::Thread* worker = webrtc_->workerThread.get();
  int index = 0;
  if (!deviceId.empty()) {
    index = worker->BlockingCall([&] { return deviceIndex(module, true, deviceId); });
    if (index < 0) {
      RTC_LOG(LS_ERROR) << "applyRecordingDevice: ADM 不认识 \"" << deviceId << "\"";
      return -1;
    }
  }
  const int32_t code = worker->BlockingCall([&] { return switchDevice(module, true, index); });
  if (code != 0) {
    RTC_LOG(LS_ERROR) << "applyRecordingDevice: ADM switch failed, rc=" << code;
    return -1;
  }
  {
    // As with playback, the choice is recorded after the switch has succeeded, under a mutex of
    // its own and not during the blocking worker calls.
    std::lock_guard<std::mutex> lock(recordingSelectionMutex_);
    recordingDeviceId_ = deviceId;
    recordingDeviceExplicit_ = true;
  }
  RTC_LOG(LS_INFO) << "Recording device switched to index " << index << (deviceId.empty() ? " (system default)" : "");
  return 0;
}

// Returns an empty list while there is no audio module or its worker has not started. The locals
// are filled by reference from two nested lambdas, so callOnControl must not return before its
// task has run.
std::vector<AudioDeviceInfo> InteractiveEngineImpl::getAudioDevices(bool recording) {
  std::vector<AudioDeviceInfo> devices;
  rtc::scoped_refptr<Module> module;
  rtc::Thread* worker = nullptr;
  // The context belongs to the control queue, which also keeps it from being released meanwhile.
  callOnControl([&] {
    if (webrtc_ && webrtc_->audioDeviceRef && webrtc_->workerStarted) {
      module = webrtc_->audioDeviceRef;
      worker = webrtc_->workerThread.get();
      devices = worker->BlockingCall([&] {
        std::vector<AudioDeviceInfo> list;
        const int16_t count = recording ? module->RecordingDevices() : module->PlayoutDevices();
        for (int16_t i = 0; i < count; ++i) {
          char name[webrtc::kAdmMaxDeviceNameSize] = {};
          char guid[webrtc::kAdmMaxGuidSize] = {};
          const int32_t result =
              recording ? module->RecordingDeviceName(i, name, guid) : module->PlayoutDeviceName(i, name, guid);
          // A device whose name cannot be read is left out. If that is index 0, no entry in the
          // list carries the default mark.
          if (result != 0) continue;
          // The sound server's own default comes first.
          list.push_back(AudioDeviceInfo{guid[0] != '\0' ? guid : name, name, recording ? 4 : 0, i == 0, recording});
        }
        return list;
      });
    }
    return 0;
  });
  return devices;
}

// Zero or a negative interval switches the indication off; a positive one is raised to at least
// 100 ms, so 40 is stored as 100 and 250 stays 250.
int InteractiveEngineImpl::enableAudioVolumeIndication(int intervalMs) {
  if (intervalMs <= 0) {
    volumeIndicationIntervalMs_.store(0);
    RTC_LOG(LS_INFO) << "[Volume] speaker volume indication off";
    return ERR_OK;
  }
  const int stored = std::max(intervalMs, 100);
  volumeIndicationIntervalMs_.store(stored);
  {
    // The sessions are collected before stateMutex_ is taken. Clearing nextVolumeMs keeps a time
    // set under the former interval from delaying the new one.
    const std::vector<ConnectionRef> connections = channelSessions();
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const ConnectionRef& connection : connections) connection->nextVolumeMs = 0;
  }
  RTC_LOG(LS_INFO) << "[Volume] speaker volume indication on, interval=" << stored << "ms"
                   << (intervalMs < 100 ? " (clamped from " + std::to_string(intervalMs) + ")" : "");
  return ERR_OK;
}

}  // namespace halvo
