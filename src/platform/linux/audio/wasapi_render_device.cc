/*
 * Control calls set flags and wake the pump thread, which acts on them at the top of its loop;
 * while it runs, it alone picks the sink, builds the stream and writes audio. open checks that an
 * endpoint can be found, start launches or resumes the pump, pause waits until it parks, and stop
 * joins it. A pass of the loop deals with stop and pause, a lost connection, server events, a
 * requested switch and a format change, in that order, before it fills the stream. Failures to
 * connect, select or configure are retried on later passes. open must come before start, which
 * refuses to run without a source.
 */
#include "platform/linux/audio/wasapi_render_device.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "internal/thread_name.h"
#include "platform/linux/audio/pulse_connection.h"
#include "platform/linux/audio/pulse_devices.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "WasapiRenderDevice";
constexpr auto kTimeout = std::chrono::milliseconds(3000);
constexpr int kBufferUs = 50000;

// A rate of 0 makes configure fall back to the source's rate.
struct Endpoint {
  std::string name;
  int rate = 0;
};

// The requested sink, else the default one.
bool selectEndpoint(PulseConnection& connection, const std::string& requested, Endpoint* out) {
  PulseConnection::ServerDefaults defaults;
  std::vector<PulseDeviceInfo> sinks;
  if (!connection.queryDefaults(&defaults, kTimeout) ||
      !listPulseSinks(connection, &sinks, kTimeout)) {
    return false;
  }
  const PulseDeviceInfo* chosen = nullptr;
  if (!requested.empty()) {
    chosen = findPulseDevice(sinks, requested);
    if (!chosen) {
      RTC_LOG(LS_WARNING) << kTag << ": GetDevice(" << requested
                          << ") failed: not present — falling back to the system default";
    }
  }
  // Reached for an empty request and for a requested sink that is absent, so success can mean
  // another sink than the one asked for; the pump detects that by comparing names.
  if (!chosen) chosen = findPulseDevice(sinks, defaults.sink);
  if (!chosen) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to get default render device: no sink";
    return false;
  }
  RTC_LOG(LS_INFO) << kTag << ": Using output device: " << chosen->description;
  out->name = chosen->name;
  out->rate = chosen->rate;
  return true;
}

}  // namespace

WasapiRenderDevice::WasapiRenderDevice() { RTC_LOG(LS_VERBOSE) << kTag << ": Created"; }

WasapiRenderDevice::~WasapiRenderDevice() {
  close();
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
}

std::unique_ptr<IAudioRenderDevice> createWasapiRenderDevice() {
  return std::make_unique<WasapiRenderDevice>();
}

int WasapiRenderDevice::open(AudioRenderSource* source) {
  if (!source) return -1;
  source_ = source;
  std::string requested;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    requested = requestedId_;
  }
  switchRequested_ = false;
  // Only a probe: this connection ends with the call, and the pump opens its own.
  auto connection = PulseConnection::open(kTag, "Tovrela render", kTimeout);
  Endpoint endpoint;
  if (!connection || !selectEndpoint(*connection, requested, &endpoint)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to open render device";
    return -2;
  }
  opened_ = true;
  RTC_LOG(LS_INFO) << kTag << ": opened (audio client deferred until first frame)";
  return 0;
}

// Also resumes after pause: clearing pause_ and waking the pump releases it from its parked wait,
// and a joinable thread is then left running.
int WasapiRenderDevice::start() {
  if (!source_) return -1;
  {
    std::lock_guard<std::mutex> lock(pumpMutex_);
    pause_ = false;
  }
  wakePump();
  if (pump_.joinable()) return 0;
  {
    std::lock_guard<std::mutex> lock(pumpMutex_);
    // stop leaves the flag set, so it has to be cleared before a new pump reads it.
    stop_ = false;
  }
  pump_ = std::thread([this] { pumpMain(); });
  return 0;
}

void WasapiRenderDevice::pause() {
  if (!pump_.joinable()) return;
  std::unique_lock<std::mutex> lock(pumpMutex_);
  pause_ = true;
  if (connection_) connection_->wakeup();
  pumpSignal_.notify_all();
  // The wait gives up pumpMutex_, which the pump needs in order to set parked_. The pump corks its
  // stream before parking, so this can last as long as that server call.
  pumpSignal_.wait(lock, [this] { return parked_ || stop_; });
}

void WasapiRenderDevice::stop() {
  // The lock must be released before join, because the pump takes it to read stop_.
  if (!pump_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(pumpMutex_);
    stop_ = true;
    if (connection_) connection_->wakeup();
  }
  pumpSignal_.notify_all();
  pump_.join();
  std::lock_guard<std::mutex> lock(pumpMutex_);
  pause_ = false;
  parked_ = false;
}

void WasapiRenderDevice::close() {
  // The pump uses source_ without a lock, so it has to be joined before the pointer is cleared.
  stop();
  opened_ = false;
  source_ = nullptr;
}

int WasapiRenderDevice::setDevice(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    requestedId_ = id;
  }
  // With a pump running, 0 only means the request was passed on. The id is stored before the flag
  // is raised, so the pump finds the new id when it sees the flag.
  if (pump_.joinable()) {
    switchRequested_ = true;
    wakePump();
    return 0;
  }
  if (!opened_) return 0;
  auto connection = PulseConnection::open(kTag, "Tovrela render", kTimeout);
  Endpoint endpoint;
  // An id that is not present still gives 0 when the default sink exists, since selectEndpoint
  // falls back to it.
  return connection && selectEndpoint(*connection, id, &endpoint) ? 0 : -1;
}

std::string WasapiRenderDevice::endpointInUse() const {
  std::lock_guard<std::mutex> lock(deviceMutex_);
  return inUse_;
}

void WasapiRenderDevice::wakePump() {
  std::lock_guard<std::mutex> lock(pumpMutex_);
  if (connection_) connection_->wakeup();
  pumpSignal_.notify_all();
}

bool WasapiRenderDevice::pumpWait() {
  std::unique_lock<std::mutex> lock(pumpMutex_);
  // A device switch is not part of the condition, so it may wait out the 100 ms; this also paces
  // the pump's retries.
  pumpSignal_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_ || pause_; });
  return !stop_;
}

void WasapiRenderDevice::pumpMain() {
  setCurrentThreadName("halvo-wasapi-pump");
  RTC_LOG(LS_INFO) << kTag << ": pump thread started";
  // The pump refills a 50 ms endpoint buffer, so it runs in the audio threads' class; it joins no
  // multimedia class, so a refusal has nothing to report.
  raiseAudioThreadPriority(kTag);
  std::unique_ptr<PulseConnection> connection;
  pa_stream* stream = nullptr;
  bool eventPending = false, failed = false, noEndpointLogged = false;
  int configuredRate = 0, configuredChannels = 0, deviceRate = 0;
  std::string sink;
  std::vector<int16_t> buffer;

  // connection_ is replaced under the lock before the old connection is destroyed, so a thread
  // calling wakeup under the same lock cannot reach a dead object.
  auto setConnection = [&](std::unique_ptr<PulseConnection> next) {
    {
      std::lock_guard<std::mutex> lock(pumpMutex_);
      connection_ = next.get();
    }
    connection = std::move(next);
  };
  auto closeStream = [&] {
    if (stream) {
      // Detached first, so that the deliberate disconnect does not set the failed flag and cause
      // another rebuild.
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    configuredRate = configuredChannels = 0;
  };
  auto connect = [&] {
    auto next = PulseConnection::open(kTag, "Tovrela render pump", kTimeout);
    if (!next) return false;
    pa_context_set_subscribe_callback(
        next->context(),
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* pending) {
          *static_cast<bool*>(pending) = true;
        },
        &eventPending);
    next->wait(pa_context_subscribe(next->context(),
                                    static_cast<pa_subscription_mask_t>(
                                        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                                    nullptr, nullptr),
               kTimeout);
    setConnection(std::move(next));
    return true;
  };
  auto selectNow = [&] {
    std::string requested;
    {
      std::lock_guard<std::mutex> lock(deviceMutex_);
      requested = requestedId_;
    }
    Endpoint endpoint;
    if (!connection || !connection->good() || !selectEndpoint(*connection, requested, &endpoint)) {
      return false;
    }
    sink = endpoint.name;
    deviceRate = endpoint.rate;
    // Taken only now, since selectEndpoint can wait on the server and would hold up setDevice and
    // endpointInUse.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    inUse_ = sink;
    return true;
  };
  auto configure = [&](int rate, int channels) {
    closeStream();
    // The stream runs at the sink's rate and configureOutput passes that rate to the source: 44100
    // Hz PCM on a 48000 Hz sink gives a 48000 Hz stream.
    const int device = deviceRate > 0 ? deviceRate : rate;
    const pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(device),
                              static_cast<uint8_t>(channels)};
    pa_channel_map map;
    pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    stream = pa_stream_new(connection->context(), "render", &format, &map);
    if (!stream) return false;
    failed = false;
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void* flag) {
          const pa_stream_state_t state = pa_stream_get_state(s);
          if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            *static_cast<bool*>(flag) = true;
          }
        },
        &failed);
    pa_buffer_attr attr;
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    // At 48000 Hz stereo, 50000 us is 2400 frames of 4 bytes, so 9600 bytes. The fields set to -1
    // are left to the server.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kBufferUs, &format));
    const bool ready =
        pa_stream_connect_playback(stream, sink.c_str(), &attr,
                                   static_cast<pa_stream_flags_t>(
                                       PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE),
                                   nullptr, nullptr) == 0 &&
        connection->runUntil([&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; },
                             kTimeout) &&
        pa_stream_get_state(stream) == PA_STREAM_READY;
    if (!ready) {
      RTC_LOG(LS_ERROR) << kTag << ": Initialize(AUTOCONVERTPCM) failed for " << rate << "Hz/"
                        << channels << "ch: "
                        << pa_strerror(pa_context_errno(connection->context()));
      closeStream();
      return false;
    }
    const pa_buffer_attr* actual = pa_stream_get_buffer_attr(stream);
    // The server may grant another length than requested, so the source is told the actual one;
    // 9600 bytes in stereo give 2400 frames, or 0.05 s. Without attributes, device / 20 is the
    // same 50 ms.
    const int frames = actual ? static_cast<int>(actual->tlength / (2 * channels)) : device / 20;
    source_->configureOutput(device, channels, static_cast<double>(frames) / device);
    // Keeps the source's rate, not the stream's, because the loop compares it with sourceRate to
    // detect a format change.
    configuredRate = rate;
    configuredChannels = channels;
    RTC_LOG(LS_INFO) << kTag << ": Audio client configured - source " << rate << "Hz -> device "
                     << device << "Hz/" << channels << "ch (swr resample), buffer " << frames
                     << " frames";
    return true;
  };

  if (connect()) selectNow();
  bool corked = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(pumpMutex_);
      if (stop_) break;
      if (pause_) {
        lock.unlock();
        // Done without the lock, as corking waits for the server and wakePump needs the mutex. A
        // stream still corked from an earlier pause is not corked again.
        if (stream && !corked && connection && connection->good()) {
          connection->wait(pa_stream_cork(stream, 1, nullptr, nullptr), kTimeout);
          corked = true;
        }
        lock.lock();
        parked_ = true;
        pumpSignal_.notify_all();
        pumpSignal_.wait(lock, [this] { return !pause_ || stop_; });
        parked_ = false;
        continue;
      }
    }
    if (!connection || !connection->good()) {
      // The stream belongs to the old connection's context, so it goes before connect replaces
      // that connection.
      closeStream();
      if (!connect()) {
        pumpWait();
        continue;
      }
      switchRequested_ = true;
    }
    if (eventPending) {
      // Cleared before the queries, so an event that arrives during them triggers another check.
      // Several events before this point cost one check.
      eventPending = false;
      std::string requested;
      {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        requested = requestedId_;
      }
      PulseConnection::ServerDefaults defaults;
      std::vector<PulseDeviceInfo> sinks;
      if (connection->queryDefaults(&defaults, kTimeout) &&
          listPulseSinks(*connection, &sinks, kTimeout)) {
        const bool gone = !findPulseDevice(sinks, sink);
        // If A was requested but B is playing as the fallback, the return of A triggers a rebuild.
        const bool back = !requested.empty() && sink != requested &&
                          findPulseDevice(sinks, requested);
        // A fallback follows the default too: with A absent and B playing, a default change to C
        // moves playback to C. While A itself plays, default changes are ignored.
        const bool followsDefault = requested.empty() || sink != requested;
        if (gone || back || (followsDefault && defaults.sink != sink)) {
          RTC_LOG(LS_INFO) << kTag << ": output endpoint changed — rebuilding client";
          switchRequested_ = true;
        }
      }
    }
    if (failed) switchRequested_ = true;
    // Taking the flag before selecting keeps a setDevice call that lands during the switch for the
    // next pass.
    if (switchRequested_.exchange(false)) {
      closeStream();
      if (selectNow()) {
        noEndpointLogged = false;
      } else {
        if (!noEndpointLogged) {
          RTC_LOG(LS_ERROR) << kTag << ": device switch failed; no endpoint — retrying";
          noEndpointLogged = true;
        }
        switchRequested_ = true;
        pumpWait();
        continue;
      }
    }
    const int rate = source_->sourceRate(), channels = source_->sourceChannels();
    if (rate < 1 || channels < 1) {
      pumpWait();
      continue;
    }
    if (!stream || rate != configuredRate || channels != configuredChannels) {
      if (!configure(rate, channels)) {
        pumpWait();
        continue;
      }
      // A new stream starts uncorked, whatever state the previous one was left in.
      corked = false;
    }
    if (corked) {
      connection->wait(pa_stream_cork(stream, 0, nullptr, nullptr), kTimeout);
      corked = false;
    }
    connection->iterate(std::chrono::milliseconds(100));
    // Iterating can run the state callback, so failure is checked again before the stream is used;
    // the next pass then rebuilds it.
    if (!stream || failed) continue;
    const size_t writable = pa_stream_writable_size(stream);
    if (writable == static_cast<size_t>(-1) || writable == 0) continue;
    // Bytes to whole frames of 16-bit samples: 1920 writable bytes in stereo are 480 frames.
    const int frames = static_cast<int>(writable / (2 * configuredChannels));
    if (frames == 0) continue;
    buffer.assign(static_cast<size_t>(frames) * configuredChannels, 0);
    const int written = source_->fill(buffer.data(), frames, false);
    if (written <= 0) continue;  // nothing queued: let the server play out what it has
    // Only the frames fill reported are sent. With no free callback PulseAudio copies the data, so
    // the buffer can be reused on the next pass.
    pa_stream_write(stream, buffer.data(), static_cast<size_t>(written) * configuredChannels * 2,
                    nullptr, 0, PA_SEEK_RELATIVE);
  }
  closeStream();
  // Also clears connection_, so later control calls find nothing to wake, and ends the
  // subscription while eventPending still exists.
  setConnection(nullptr);
  RTC_LOG(LS_INFO) << kTag << ": pump thread stopped";
}

}  // namespace halvo::internal
