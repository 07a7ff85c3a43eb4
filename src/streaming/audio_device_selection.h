#ifndef TOVRELA_SRC_STREAMING_AUDIO_DEVICE_SELECTION_H_
#define TOVRELA_SRC_STREAMING_AUDIO_DEVICE_SELECTION_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace halvo::internal {

// Something that plays or records audio and follows the library's device choice.
class IAudioDeviceSink {
 public:
  virtual ~IAudioDeviceSink() = default;
  // An empty id means the system default. Results are the sink's own codes.
  virtual int applyPlaybackDevice(const std::string& deviceId) = 0;
  virtual int applyRecordingDevice(const std::string& deviceId) = 0;
};

// The process-wide choice of playback and recording device, and the sinks that follow it.
// Choosing devices arrives with the audio device layer; so far the choice stays the system
// default and the registrations are kept. Any thread may call every method.
class AudioDeviceSelection {
 public:
  // Created on first use, never destroyed.
  static AudioDeviceSelection& instance();

  AudioDeviceSelection() = default;
  AudioDeviceSelection(const AudioDeviceSelection&) = delete;
  AudioDeviceSelection& operator=(const AudioDeviceSelection&) = delete;

  // The token unregisters the sink; tokens are never reused.
  uint64_t registerSink(IAudioDeviceSink* sink);
  // Once it returns, the sink is not called any more.
  void unregisterSink(uint64_t token);
  size_t sinkCount();

  // Empty while none is chosen.
  std::string playbackDevice();
  std::string recordingDevice();

 private:
  std::mutex mutex_;  // guards everything below
  uint64_t nextToken_ = 1;
  std::map<uint64_t, IAudioDeviceSink*> sinks_;
  std::string playbackDevice_;
  std::string recordingDevice_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_DEVICE_SELECTION_H_
