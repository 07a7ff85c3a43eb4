/*
 * Takes a snapshot of the sound server's devices over a connection that lives only for the call.
 * It asks for the defaults, the sinks and the sources in turn, and flattens them into one list
 * that find searches. The list is filled only after the last query has succeeded, so a failure
 * leaves it empty rather than partial.
 */
#include "platform/linux/audio/audio_endpoint_list.h"

#include "platform/linux/audio/pulse_connection.h"
#include "platform/linux/audio/pulse_devices.h"

namespace halvo::internal {
namespace {

// Handed to each step separately, so it does not limit the whole read.
constexpr auto kTimeout = std::chrono::milliseconds(3000);

void add(const std::vector<PulseDeviceInfo>& devices, bool capture, AudioEndpointList* out) {
  for (const PulseDeviceInfo& device : devices) {
    // The name serves as the id, so a device without one could not be looked up.
    if (device.monitor || device.name.empty()) continue;
    AudioEndpointState endpoint;
    endpoint.id = device.name;
    endpoint.name = device.description;
    endpoint.isCapture = capture;
    endpoint.state = device.portUnavailable ? 8 : 1;
    endpoint.muted = device.muted;
    endpoint.volume = device.volume;
    out->endpoints.push_back(std::move(endpoint));
  }
}

}  // namespace

const AudioEndpointState* AudioEndpointList::find(bool capture, const std::string& id) const {
  // An empty id turns into the default of that direction. A default that names a device missing
  // from the list gives null like any unknown id. The result points into `endpoints` and is valid
  // only until that vector changes.
  const std::string& wanted = id.empty() ? (capture ? defaultCapture : defaultRender) : id;
  if (wanted.empty()) return nullptr;
  for (const AudioEndpointState& endpoint : endpoints) {
    if (endpoint.isCapture == capture && endpoint.id == wanted) return &endpoint;
  }
  return nullptr;
}

bool readAudioEndpoints(AudioEndpointList* out) {
  *out = AudioEndpointList();
  auto connection = PulseConnection::open("AudioEndpoints", "Tovrela endpoints", kTimeout);
  if (!connection) return false;
  PulseConnection::ServerDefaults defaults;
  std::vector<PulseDeviceInfo> sinks, sources;
  if (!connection->queryDefaults(&defaults, kTimeout) ||
      !listPulseSinks(*connection, &sinks, kTimeout) ||
      !listPulseSources(*connection, &sources, kTimeout)) {
    return false;
  }
  add(sinks, false, out);
  add(sources, true, out);
  out->defaultRender = defaults.sink;
  // A monitor as default source is no microphone.
  const PulseDeviceInfo* source = findPulseDevice(sources, defaults.source);
  out->defaultCapture = source && !source->monitor ? defaults.source : "";
  return true;
}

}  // namespace halvo::internal
