/*
 * Keeps one chosen device id each for playback and recording and brings registered sinks in line
 * with it. setDevice checks the id, stores it under mutex_ with a raised generation and then calls
 * the sinks outside that lock, each under its slot's own mutex. registerSink hands the stored
 * choices to a newcomer, and the generation lets a slot drop a choice older than one it has seen.
 * The functions at the end find an id's index in a WebRTC audio device module and switch a module
 * to it, restarting a running stream.
 */
#include "streaming/audio/audio_device_selection.h"

#include <cstring>
#include <vector>

#include "platform/linux/audio/audio_endpoint_list.h"
#include "rtc_base/logging.h"
#include "streaming/audio/audio_source.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "AudioDeviceSelection";

const char* kindText(AudioDeviceSelection::Kind kind) {
  return kind == AudioDeviceSelection::kPlayback ? "playback" : "recording";
}

std::string shown(const std::string& id) { return id.empty() ? "<system default>" : id; }

int applyTo(IAudioDeviceSink& sink, AudioDeviceSelection::Kind kind, const std::string& id) {
  return kind == AudioDeviceSelection::kPlayback ? sink.applyPlaybackDevice(id)
                                                 : sink.applyRecordingDevice(id);
}

}  // namespace

AudioDeviceSelection& AudioDeviceSelection::instance() {
  // Never destroyed, so sinks can still unregister while other statics are torn down at exit.
  static AudioDeviceSelection* selection = new AudioDeviceSelection();
  return *selection;
}

// Each query falls back to the real system lookup on its own when it is empty.
AudioDeviceSelection::AudioDeviceSelection(DeviceQueries queries)
    : queries_{queries.exists ? queries.exists : &audioDeviceExists,
               queries.muted ? queries.muted : &isAudioEndpointMuted} {}

AudioDeviceSelection::Status AudioDeviceSelection::setPlaybackDevice(const std::string& id,
                                                                     bool explicitChoice,
                                                                     int64_t expected) {
  return setDevice(kPlayback, id, explicitChoice, expected);
}

AudioDeviceSelection::Status AudioDeviceSelection::setRecordingDevice(const std::string& id,
                                                                      bool explicitChoice,
                                                                      int64_t expected) {
  return setDevice(kRecording, id, explicitChoice, expected);
}

// False only when the sink refused or threw; `code` then holds its answer, or -1 for an exception.
// A skipped call counts as success.
bool AudioDeviceSelection::offer(Slot& slot, Kind kind, const std::string& id,
                                 int64_t generation, int* code) {
  *code = 0;
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Calls can arrive out of order: if generation 6 got here before 5, then 5 is dropped and the
  // newer device stays.
  if (!slot.sink || generation < slot.seen[kind]) return true;
  slot.seen[kind] = generation;
  if (slot.hasApplied[kind] && slot.applied[kind] == id) return true;
  // Cleared before the call: after a failure the sink's device is unknown, so choosing the same id
  // again must reach the sink and not be skipped above.
  slot.hasApplied[kind] = false;
  try {
    *code = applyTo(*slot.sink, kind, id);
  } catch (...) {
    *code = -1;
  }
  if (*code != 0) return false;
  slot.applied[kind] = id;
  slot.hasApplied[kind] = true;
  return true;
}

AudioDeviceSelection::Status AudioDeviceSelection::setDevice(Kind kind, const std::string& id,
                                                             bool explicitChoice,
                                                             int64_t expected) {
  // Checked before anything is stored, so an unknown id leaves the selection and the sinks as they
  // were.
  if (!queries_.exists(id, kind == kRecording)) {
    RTC_LOG(LS_ERROR) << kTag << ": unknown " << kindText(kind) << " device \"" << id
                      << "\" — 什么都没改";
    return kUnknownDevice;
  }
  const bool muted = queries_.muted(id, kind);
  int64_t generation;
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Side& side = sides_[kind];
    // -1 marks a direct choice. Any other value is the generation reapplySelection read: if it
    // read 4 and the side is now at 5, a newer choice won and this one ends without touching a
    // sink.
    if (expected != -1 && (expected != side.generation || !side.explicitChoice)) {
      return kApplied;
    }
    side.explicitChoice = explicitChoice;
    side.id = id;
    generation = ++side.generation;
    // Copied so that the sinks are called without mutex_; the shared pointers keep a slot alive if
    // it is unregistered meanwhile.
    for (const auto& [token, slot] : sinks_) slots.push_back(slot);
  }
  if (expected == -1) {
    RTC_LOG(LS_INFO) << kTag << ": " << kindText(kind) << " -> " << shown(id) << " ("
                     << slots.size() << " 条链路)";
  }
  bool failed = false;
  // One failing sink doesn't stop the others, and the stored choice is not rolled back. A failure
  // also takes precedence over the muted result.
  for (const auto& slot : slots) {
    int code = 0;
    if (!offer(*slot, kind, id, generation, &code)) {
      failed = true;
      RTC_LOG(LS_WARNING) << kTag << ": 一条链路没换成 (rc=" << code << ")";
    }
  }
  if (failed) return kSinkFailed;
  if (!muted) return kApplied;
  if (expected == -1) {
    RTC_LOG(LS_WARNING) << kTag
                        << (kind == kPlayback
                                ? ": 这个放音设备在系统里是**静音**的 —— 设备已生效,但你听不到声音"
                                : ": 这个采集设备在系统里是**静音**的 —— 设备已生效,但对方听不到你");
  }
  return kMuted;
}

void AudioDeviceSelection::reapplySelection(Kind kind, const std::string& id) {
  if (id.empty()) return;
  int64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sides_[kind].explicitChoice) return;
    generation = sides_[kind].generation;
  }
  // Called after mutex_ is released, since setDevice locks it itself. The generation passed along
  // catches a choice made in between.
  setDevice(kind, id, true, generation);
}

uint64_t AudioDeviceSelection::registerSink(IAudioDeviceSink* sink) {
  if (!sink) return 0;
  auto slot = std::make_shared<Slot>();
  slot->sink = sink;
  uint64_t token;
  Side copies[2];
  {
    // Adding the slot and copying the choices under one lock leaves no gap: a concurrent setDevice
    // is either in the copies or finds the slot in sinks_.
    std::lock_guard<std::mutex> lock(mutex_);
    token = nextToken_++;
    sinks_[token] = slot;
    copies[0] = sides_[0];
    copies[1] = sides_[1];
  }
  try {
    for (Kind kind : {kPlayback, kRecording}) {
      // An empty id leaves the sink on the device it already has.
      if (copies[kind].id.empty()) continue;
      std::lock_guard<std::mutex> lock(slot->mutex);
      if (!slot->sink || copies[kind].generation < slot->seen[kind]) continue;
      slot->seen[kind] = copies[kind].generation;
      // A refusal is not reported: the sink stays registered and gets later choices.
      if (applyTo(*slot->sink, kind, copies[kind].id) == 0) {
        slot->applied[kind] = copies[kind].id;
        slot->hasApplied[kind] = true;
      }
    }
  } catch (...) {
    // Unwinding has already released the slot's mutex, which unregisterSink takes. The caller gets
    // the exception and no token, so the entry must go here.
    unregisterSink(token);
    throw;
  }
  return token;
}

void AudioDeviceSelection::unregisterSink(uint64_t token) {
  if (token == 0) return;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sinks_.find(token);
    if (it == sinks_.end()) return;
    slot = it->second;
    sinks_.erase(it);
  }
  // Waits for a call into the sink that is still running; afterwards offer() sees null, so the
  // owner may destroy the sink. A sink must not unregister itself from inside its apply call,
  // which holds this mutex.
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->sink = nullptr;
}

size_t AudioDeviceSelection::sinkCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.size();
}

bool AudioDeviceSelection::selection(Kind kind, std::string* id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // `id` may be null when only the explicit flag is wanted.
  if (id) *id = sides_[kind].id;
  return sides_[kind].explicitChoice;
}

std::string AudioDeviceSelection::playbackDevice() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sides_[kPlayback].id;
}

std::string AudioDeviceSelection::recordingDevice() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sides_[kRecording].id;
}

bool audioDeviceExists(const std::string& id, bool recording) {
  // The empty id stands for the system default and is accepted without a lookup.
  if (id.empty()) return true;
  for (const AudioDeviceInfo& device :
       recording ? enumerateRecordingDevices() : enumeratePlaybackDevices()) {
    if (device.id == id) return true;
  }
  return false;
}

bool isAudioEndpointMuted(const std::string& id, AudioDeviceSelection::Kind kind) {
  AudioEndpointList list;
  // An unreadable list, like an endpoint that is not in it, counts as not muted.
  if (!readAudioEndpoints(&list)) return false;
  const AudioEndpointState* endpoint = list.find(kind == AudioDeviceSelection::kRecording, id);
  return endpoint && endpoint->muted;
}

namespace {

template <typename NameQuery>
int findIndex(int16_t count, const std::string& id, NameQuery query) {
  // A negative count, WebRTC's error answer, skips the loop and gives -1 like an id not found.
  for (int i = 0; i < count; ++i) {
    char name[webrtc::kAdmMaxDeviceNameSize] = {};
    char guid[webrtc::kAdmMaxGuidSize] = {};
    // An entry whose name can't be read is passed over, so the ones after it can still match.
    if (query(static_cast<uint16_t>(i), name, guid) != 0) continue;
    if (id == guid) return i;
  }
  return -1;
}

}  // namespace

int findAdmPlayoutDeviceIndex(webrtc::AudioDeviceModule* module, const std::string& id) {
  if (!module) return -1;
  return findIndex(module->PlayoutDevices(), id, [&](uint16_t i, char* name, char* guid) {
    return module->PlayoutDeviceName(i, name, guid);
  });
}

int findAdmRecordingDeviceIndex(webrtc::AudioDeviceModule* module, const std::string& id) {
  if (!module) return -1;
  return findIndex(module->RecordingDevices(), id, [&](uint16_t i, char* name, char* guid) {
    return module->RecordingDeviceName(i, name, guid);
  });
}

// Unless useDefault is set, index must be a found one: the -1 of a failed search would be cast to
// 65535.
int32_t switchAdmPlayoutDevice(webrtc::AudioDeviceModule* module, int index, bool useDefault) {
  if (!module) return -1;
  const bool playing = module->Playing();
  // WebRTC's modules refuse a new device while playout is initialised, so a running stream stops
  // first.
  if (playing && module->StopPlayout() != 0) return -1;
  const int32_t result =
      useDefault ? module->SetPlayoutDevice(webrtc::AudioDeviceModule::kDefaultDevice)
                 : module->SetPlayoutDevice(static_cast<uint16_t>(index));
  module->InitSpeaker();
  bool stereo = false;
  // Stereo support belongs to the device, so it is asked again after the switch, and set before
  // InitPlayout while it can still change.
  if (module->StereoPlayoutIsAvailable(&stereo) == 0) module->SetStereoPlayout(stereo);
  if (!playing) return result;
  // Playout is restarted even if the switch was refused; `result` then still tells the caller of
  // the refusal.
  if (module->InitPlayout() != 0 || module->StartPlayout() != 0) return -1;
  return result;
}

int32_t switchAdmRecordingDevice(webrtc::AudioDeviceModule* module, int index, bool useDefault) {
  if (!module) return -1;
  const bool recording = module->Recording();
  // The same order as for playout: stop, choose, set up the microphone and stereo, then restart.
  if (recording && module->StopRecording() != 0) return -1;
  const int32_t result =
      useDefault ? module->SetRecordingDevice(webrtc::AudioDeviceModule::kDefaultDevice)
                 : module->SetRecordingDevice(static_cast<uint16_t>(index));
  module->InitMicrophone();
  bool stereo = false;
  if (module->StereoRecordingIsAvailable(&stereo) == 0) module->SetStereoRecording(stereo);
  // A module that was not recording is left stopped, with the device chosen for its next start.
  if (!recording) return result;
  if (module->InitRecording() != 0 || module->StartRecording() != 0) return -1;
  return result;
}

}  // namespace halvo::internal
