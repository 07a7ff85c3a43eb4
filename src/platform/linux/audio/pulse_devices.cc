/*
 * Asks the server for its sinks or sources and turns each libpulse record into a PulseDeviceInfo.
 * The libpulse list calls only queue a request; the entries arrive through a callback while
 * PulseConnection::wait runs the mainloop, so they are appended on the calling thread before the
 * list function returns. Lookups by name then work on the finished vector without asking the
 * server again.
 */
#include "platform/linux/audio/pulse_devices.h"

#include <algorithm>

namespace halvo::internal {
namespace {

// Averages all channels: one at 65536 (PA_VOLUME_NORM) and one at 32768 give 49152 / 65536 = 0.75.
// Amplification above the norm is capped at 1.
float volumeOf(const pa_cvolume& volume) {
  if (volume.channels == 0) return 0.0f;
  const double average = static_cast<double>(pa_cvolume_avg(&volume)) / PA_VOLUME_NORM;
  return static_cast<float>(std::min(average, 1.0));
}

// A template because pa_sink_info and pa_source_info are unrelated structs that share these field
// names. Strings are copied, since libpulse keeps the record only for the length of the callback.
template <typename Info>
PulseDeviceInfo describe(const Info& info) {
  PulseDeviceInfo device;
  device.name = info.name ? info.name : "";
  device.description = info.description ? info.description : "";
  device.index = info.index;
  device.rate = static_cast<int>(info.sample_spec.rate);
  device.channels = info.sample_spec.channels;
  device.muted = info.mute != 0;
  device.volume = volumeOf(info.volume);
  // A device without ports has a null active_port and counts as available, as does a port whose
  // state is unknown.
  device.portUnavailable =
      info.active_port && info.active_port->available == PA_PORT_AVAILABLE_NO;
  return device;
}

}  // namespace

bool listPulseSinks(PulseConnection& connection, std::vector<PulseDeviceInfo>* out,
                    std::chrono::milliseconds timeout) {
  out->clear();
  pa_operation* operation = pa_context_get_sink_info_list(
      connection.context(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        // The last call carries no device, only a nonzero eol.
        if (eol || !info) return;
        static_cast<std::vector<PulseDeviceInfo>*>(data)->push_back(describe(*info));
      },
      out);
  return connection.wait(operation, timeout);
}

bool listPulseSources(PulseConnection& connection, std::vector<PulseDeviceInfo>* out,
                      std::chrono::milliseconds timeout) {
  out->clear();
  pa_operation* operation = pa_context_get_source_info_list(
      connection.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        if (eol || !info) return;
        PulseDeviceInfo device = describe(*info);
        device.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        static_cast<std::vector<PulseDeviceInfo>*>(data)->push_back(std::move(device));
      },
      out);
  return connection.wait(operation, timeout);
}

// The pointer refers into `devices` and lasts only as long as that vector is left unchanged.
const PulseDeviceInfo* findPulseDevice(const std::vector<PulseDeviceInfo>& devices,
                                       const std::string& name) {
  for (const PulseDeviceInfo& device : devices) {
    if (device.name == name) return &device;
  }
  return nullptr;
}

}  // namespace halvo::internal
