/*
 * Asks the PulseAudio server for its sinks or its real sources and returns them as a plain list
 * with the default marked. A call opens its own connection, asks for the default names, then runs
 * one list operation whose callback appends an entry per device. The default is marked afterwards
 * by comparing names, and the connection ends with the call.
 */
#include "platform/linux/audio/wasapi_endpoints.h"

#include "platform/linux/audio/pulse_connection.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr auto kQueryTimeout = std::chrono::milliseconds(3000);

struct Listing {
  std::vector<WasapiEndpointInfo>* out;
  bool capture;
};

void addSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  // The list ends with a call that has eol set and no info, so that call adds no entry.
  if (eol != 0 || !info) return;
  WasapiEndpointInfo endpoint;
  endpoint.id = info->name ? info->name : "";
  endpoint.name = info->description ? info->description : "";
  static_cast<Listing*>(data)->out->push_back(std::move(endpoint));
}

void addSource(pa_context*, const pa_source_info* info, int eol, void* data) {
  // A source with a valid monitor_of_sink records what that sink plays and is no microphone, so it
  // is left out.
  if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
  WasapiEndpointInfo endpoint;
  endpoint.id = info->name ? info->name : "";
  endpoint.name = info->description ? info->description : "";
  // Capture names were bounded to 255 bytes where they came from a fixed buffer; keep the bound.
  if (endpoint.name.size() > 255) endpoint.name.resize(255);
  endpoint.kind = 4;
  endpoint.isCapture = true;
  static_cast<Listing*>(data)->out->push_back(std::move(endpoint));
}

std::vector<WasapiEndpointInfo> enumerate(bool capture) {
  const char* tag = capture ? "WasapiMicCapturer" : "WasapiLoopbackCapturer";
  std::vector<WasapiEndpointInfo> endpoints;
  auto connection = PulseConnection::open(tag, "Tovrela endpoint list", kQueryTimeout);
  if (!connection) {
    RTC_LOG(LS_ERROR) << tag << ": Failed to create device enumerator";
    return endpoints;
  }
  PulseConnection::ServerDefaults defaults;
  // The list does not depend on this answer: if the names stay empty, the devices are still
  // returned, none marked as default.
  connection->queryDefaults(&defaults, kQueryTimeout);
  Listing listing{&endpoints, capture};
  pa_operation* operation =
      capture ? pa_context_get_source_info_list(connection->context(), addSource, &listing)
              : pa_context_get_sink_info_list(connection->context(), addSink, &listing);
  // The callbacks write through a pointer to the local listing, so the operation is waited for
  // here. On failure an empty list is returned even if some entries had already arrived.
  if (!connection->wait(operation, kQueryTimeout)) {
    RTC_LOG(LS_ERROR) << tag
                      << (capture ? ": Failed to enumerate capture endpoints: "
                                  : ": Failed to enumerate audio endpoints: ")
                      << pa_strerror(pa_context_errno(connection->context()));
    return {};
  }
  RTC_LOG(LS_INFO) << tag << ": Found " << endpoints.size()
                   << (capture ? " audio capture devices" : " audio render devices");
  const std::string& defaultId = capture ? defaults.source : defaults.sink;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    // The empty check keeps a device without a name from matching an unknown default.
    endpoints[i].isDefault = !defaultId.empty() && endpoints[i].id == defaultId;
    if (!capture) {
      RTC_LOG(LS_INFO) << tag << ": Device[" << i << "]: " << endpoints[i].name
                       << " (default=" << (endpoints[i].isDefault ? 1 : 0) << ")";
    }
  }
  return endpoints;
}

}  // namespace

std::vector<WasapiEndpointInfo> enumerateWasapiRenderEndpoints() { return enumerate(false); }

std::vector<WasapiEndpointInfo> enumerateWasapiCaptureEndpoints() { return enumerate(true); }

}  // namespace halvo::internal
