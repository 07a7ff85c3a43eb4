#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_PULSE_DEVICES_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_PULSE_DEVICES_H_

// The server's sinks and sources as the audio layers need them: identity, format, volume, mute
// and whether the active port is plugged.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/audio/pulse_connection.h"

namespace halvo::internal {

struct PulseDeviceInfo {
  std::string name;         // the endpoint id
  std::string description;  // the friendly name
  uint32_t index = 0;
  int rate = 0;
  int channels = 0;
  bool muted = false;
  float volume = 0.0f;  // channel average / PA_VOLUME_NORM, at most 1
  bool portUnavailable = false;
  bool monitor = false;  // a source that monitors a sink
};

// Owner thread of `connection`; false when the server does not answer within `timeout`.
bool listPulseSinks(PulseConnection& connection, std::vector<PulseDeviceInfo>* out,
                    std::chrono::milliseconds timeout);
bool listPulseSources(PulseConnection& connection, std::vector<PulseDeviceInfo>* out,
                      std::chrono::milliseconds timeout);

const PulseDeviceInfo* findPulseDevice(const std::vector<PulseDeviceInfo>& devices,
                                       const std::string& name);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_PULSE_DEVICES_H_
