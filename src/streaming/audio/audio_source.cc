/*
 * Names audio source types for the log and lists capture and render endpoints in the library's own
 * form. The two enumerate functions query the platform layer at every call and share toDeviceList
 * for the conversion; nothing is cached here.
 */
#include "streaming/audio/audio_source.h"

#include "platform/linux/audio/wasapi_endpoints.h"

namespace halvo {

const char* audioSourceTypeName(int type) {
  switch (type) {
    case AUDIO_SOURCE_MICROPHONE:
      return "MICROPHONE";
    case AUDIO_SOURCE_LOOPBACK:
      return "LOOPBACK";
    case AUDIO_SOURCE_MIXED:
      return "MIXED";
    case AUDIO_SOURCE_SCREEN_CAPTURE:
      return "SCREEN_CAPTURE";
    case AUDIO_SOURCE_FILE:
      return "FILE";
    case AUDIO_SOURCE_CUSTOM:
      return "CUSTOM";
    // The parameter is a plain int, so values outside the enum land here too; the returned
    // literals live for the whole program.
    default:
      return "UNKNOWN";
  }
}

}  // namespace halvo

namespace halvo::internal {
namespace {

std::vector<AudioDeviceInfo> toDeviceList(const std::vector<WasapiEndpointInfo>& endpoints) {
  std::vector<AudioDeviceInfo> devices;
  devices.reserve(endpoints.size());
  for (const WasapiEndpointInfo& endpoint : endpoints) {
    AudioDeviceInfo device;
    device.id = endpoint.id;
    device.name = endpoint.name;
    device.kind = endpoint.kind;
    device.isDefault = endpoint.isDefault;
    device.isCapture = endpoint.isCapture;
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace

std::vector<AudioDeviceInfo> enumerateRecordingDevices() {
  return toDeviceList(enumerateWasapiCaptureEndpoints());
}

std::vector<AudioDeviceInfo> enumeratePlaybackDevices() {
  return toDeviceList(enumerateWasapiRenderEndpoints());
}

}  // namespace halvo::internal
