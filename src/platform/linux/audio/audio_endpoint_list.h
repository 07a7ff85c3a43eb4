#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_ENDPOINT_LIST_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_ENDPOINT_LIST_H_

// Every render and capture endpoint with its state, volume and mute, and the defaults, backed by
// one look at the PulseAudio server: render endpoints are sinks, capture endpoints the sources
// that do not monitor a sink. The server has one default per direction; it stands for both the
// console and the communications role.

#include <string>
#include <vector>

namespace halvo::internal {

struct AudioEndpointState {
  std::string id;
  std::string name;
  bool isCapture = false;
  int state = 1;  // 1 active, 8 when the active port is unplugged
  bool muted = false;
  float volume = 0.0f;  // 0..1
};

struct AudioEndpointList {
  std::vector<AudioEndpointState> endpoints;
  std::string defaultRender;
  std::string defaultCapture;

  // The endpoint of that kind with that id; the kind's default for an empty id. Null when none.
  const AudioEndpointState* find(bool capture, const std::string& id) const;
};

// Any thread. False when the server cannot be asked.
bool readAudioEndpoints(AudioEndpointList* out);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_ENDPOINT_LIST_H_
