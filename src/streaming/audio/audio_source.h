#ifndef TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_H_
#define TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_H_

// The audio sources' common interface and types: a source owns its capturer, runs a small life
// cycle and hands every block on as an AudioFrame.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "halvo/audio_device_info.h"
#include "halvo/audio_frame.h"
#include "halvo/engine_types.h"

namespace halvo {

// Log name of an AudioSourceType value ("UNKNOWN" for any other).
const char* audioSourceTypeName(int type);

enum SourceState : int32_t {
  SOURCE_STATE_IDLE = 0,
  SOURCE_STATE_INITIALIZED = 1,
  SOURCE_STATE_RUNNING = 2,
  SOURCE_STATE_PAUSED = 3,
};

enum AudioSourceError : int32_t {
  AUDIO_SOURCE_ERROR_NONE = 0,
  AUDIO_SOURCE_ERROR_CREATE_FAILED = 3,
  AUDIO_SOURCE_ERROR_ACCESS_DENIED = 6,
  AUDIO_SOURCE_ERROR_DEVICE_FAILED = 7,
};

struct AudioSourceConfig {
  int32_t type = AUDIO_SOURCE_MICROPHONE;
  std::string deviceId;  // empty: the default capture device
  int64_t reserved0 = 0;
  int32_t sampleRate = 48000;
  int32_t channels = 2;
  int32_t bitsPerSample = 16;
  bool flags[3] = {false, false, false};
  bool communicationsMode = false;
  std::string playoutDeviceId;
  std::string reserved1;
  int64_t reserved2 = 0;
};

using AudioFrameHandler = std::function<void(const AudioFrame& frame)>;
using AudioSourceErrorHandler = std::function<void(AudioSourceError error, const std::string&)>;
using SourceStateHandler = std::function<void(int32_t state)>;

// Control operations come from one owner thread at a time; frames arrive on capture threads.
class IAudioSource {
 public:
  virtual ~IAudioSource() = default;
  virtual int initialize(const AudioSourceConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  virtual int start() = 0;
  virtual int stop() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual bool isRunning() const = 0;
  virtual AudioSourceType sourceType() const = 0;
  virtual SourceState state() const = 0;
  virtual AudioSourceConfig config() const = 0;
  virtual int updateConfig(const AudioSourceConfig& config) = 0;
  virtual int sampleRate() const = 0;
  virtual int channels() const = 0;
  virtual void setVolume(float volume) = 0;
  virtual float volume() const = 0;
  virtual void setMuted(bool muted) = 0;
  virtual bool isMuted() const = 0;
  virtual void setAudioFrameCallback(AudioFrameHandler callback) = 0;
  virtual void setErrorCallback(AudioSourceErrorHandler callback) = 0;
  virtual void setStateCallback(SourceStateHandler callback) = 0;
};

}  // namespace halvo

namespace halvo::internal {

// The capture and render endpoints as the library lists them.
std::vector<AudioDeviceInfo> enumerateRecordingDevices();
std::vector<AudioDeviceInfo> enumeratePlaybackDevices();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_H_
