#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_ENDPOINTS_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_ENDPOINTS_H_

// The render and capture endpoint lists, backed by PulseAudio: render endpoints are the server's
// sinks, capture endpoints its sources that are not monitors of a sink. An endpoint's id is the
// PulseAudio name, its name the description; the default is the server's default sink/source.

#include <string>
#include <vector>

namespace halvo::internal {

struct WasapiEndpointInfo {
  std::string id;
  std::string name;
  int kind = 0;  // 0 in render lists, 4 in capture lists
  bool isDefault = false;
  bool isCapture = false;
};

// Any thread, no state between calls; an empty list when the server cannot be asked.
std::vector<WasapiEndpointInfo> enumerateWasapiRenderEndpoints();
std::vector<WasapiEndpointInfo> enumerateWasapiCaptureEndpoints();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_WASAPI_ENDPOINTS_H_
