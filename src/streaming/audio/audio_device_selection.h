#ifndef TOVRELA_SRC_STREAMING_AUDIO_AUDIO_DEVICE_SELECTION_H_
#define TOVRELA_SRC_STREAMING_AUDIO_AUDIO_DEVICE_SELECTION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "modules/audio_device/include/audio_device.h"

namespace halvo::internal {

// Something that plays or records audio and follows the library's device choice.
class IAudioDeviceSink {
 public:
  virtual ~IAudioDeviceSink() = default;
  // An empty id means the system default. 0 when the device is in use; other values are the
  // sink's own failure codes.
  virtual int applyPlaybackDevice(const std::string& deviceId) = 0;
  virtual int applyRecordingDevice(const std::string& deviceId) = 0;
};

// The process-wide choice of playback and recording device, pushed to every registered sink on
// the caller's thread. Concurrent choices of one kind are ordered by generation: a sink that
// has been offered a newer choice ignores an older one. Any thread may call every method; no
// lock is held while a sink runs except that sink's own slot lock.
class AudioDeviceSelection {
 public:
  enum Kind { kPlayback = 0, kRecording = 1 };
  enum Status { kApplied = 0, kUnknownDevice = 1, kMuted = 2, kSinkFailed = 3 };
  // Whether the device exists, and whether it is muted in the system. Tests inject their own.
  struct DeviceQueries {
    std::function<bool(const std::string& id, bool recording)> exists;
    std::function<bool(const std::string& id, Kind kind)> muted;
  };

  // Created on first use, never destroyed.
  static AudioDeviceSelection& instance();

  explicit AudioDeviceSelection(DeviceQueries queries = {});
  AudioDeviceSelection(const AudioDeviceSelection&) = delete;
  AudioDeviceSelection& operator=(const AudioDeviceSelection&) = delete;

  // `expectedGeneration` -1 is a new choice; any other value re-applies only while that
  // generation is current and the choice is explicit.
  Status setPlaybackDevice(const std::string& id, bool explicitChoice,
                           int64_t expectedGeneration = -1);
  Status setRecordingDevice(const std::string& id, bool explicitChoice,
                            int64_t expectedGeneration = -1);
  // Applies `id` again when the kind's choice is explicit (pinned).
  void reapplySelection(Kind kind, const std::string& id);

  // A sink registered after a non-empty choice receives it at once. Token 0 for null.
  uint64_t registerSink(IAudioDeviceSink* sink);
  // Once it returns, the sink is not called any more. Token 0 and unknown tokens are ignored.
  void unregisterSink(uint64_t token);
  size_t sinkCount();

  // Whether the kind's choice is explicit; copies the chosen id when `id` is given.
  bool selection(Kind kind, std::string* id);
  std::string playbackDevice();
  std::string recordingDevice();

 private:
  struct Side {
    std::string id;
    int64_t generation = 0;
    bool explicitChoice = false;
  };
  struct Slot {
    std::mutex mutex;  // held while the sink runs; guards the fields below
    IAudioDeviceSink* sink = nullptr;
    int64_t seen[2] = {0, 0};
    std::string applied[2];
    bool hasApplied[2] = {false, false};
  };

  Status setDevice(Kind kind, const std::string& id, bool explicitChoice,
                   int64_t expectedGeneration);
  // Offers generation `generation` of `id` to one slot; false when the sink failed.
  static bool offer(Slot& slot, Kind kind, const std::string& id, int64_t generation, int* code);

  const DeviceQueries queries_;
  std::mutex mutex_;  // guards everything below
  Side sides_[2];
  uint64_t nextToken_ = 1;
  std::map<uint64_t, std::shared_ptr<Slot>> sinks_;
};

// True for the empty id; else whether the id is among the active devices of that kind.
bool audioDeviceExists(const std::string& id, bool recording);
// True when the endpoint (the default for an empty id) is muted in the sound server.
bool isAudioEndpointMuted(const std::string& id, AudioDeviceSelection::Kind kind);

// Device lookups and switches on a stack audio device module, by endpoint id.
int findAdmPlayoutDeviceIndex(webrtc::AudioDeviceModule* module, const std::string& id);
int findAdmRecordingDeviceIndex(webrtc::AudioDeviceModule* module, const std::string& id);
int32_t switchAdmPlayoutDevice(webrtc::AudioDeviceModule* module, int index, bool useDefault);
int32_t switchAdmRecordingDevice(webrtc::AudioDeviceModule* module, int index, bool useDefault);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_AUDIO_DEVICE_SELECTION_H_
