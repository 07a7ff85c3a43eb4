/*
 * Records one PulseAudio source in 16-bit stereo at 48 kHz and hands it out in paced packets.
 * Initializing connects and settles on a source, starting opens the stream and the capture thread,
 * and stopping joins that thread before closing the stream. The read callback only converts audio
 * and pushes it into the pacer; the loop sleeps until the next packet is due and then delivers it.
 * A lost stream or server is reported once through a separate callback and not repaired here, so
 * the owner has to rebind the device.
 */
#include "platform/linux/audio/wasapi_microphone_capturer.h"

#include <errno.h>

#include <algorithm>

#include "internal/thread_name.h"
#include "platform/linux/audio/capture_conversion.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "WasapiMicCapturer";
constexpr auto kServerTimeout = std::chrono::milliseconds(3000);
// Longer than the lumps of the slowest sources (module-sine-source posts two seconds at once).
constexpr int kPacerHoldSeconds = 3;

// Own copies of the strings, as PulseAudio's info is valid only during the list callback.
struct SourceEntry {
  std::string name;
  std::string description;
  std::string driver;
  bool monitor = false;
};

// Keeps a refused permission apart from other failures, so the owner can tell the two by
// lastError_.
HRESULT resultOf(int paError) {
  return paError == PA_ERR_ACCESS ? E_ACCESSDENIED : E_FAIL;
}

}  // namespace

std::unique_ptr<WasapiMicrophoneCapturer> WasapiMicrophoneCapturer::create() {
  RTC_LOG(LS_INFO) << kTag << ": Created";
  return std::unique_ptr<WasapiMicrophoneCapturer>(new WasapiMicrophoneCapturer());
}

WasapiMicrophoneCapturer::~WasapiMicrophoneCapturer() {
  release();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

// Chooses the source in three steps: the configured device, the server's default, then the first
// source that is not a monitor. No stream is opened yet, so a device that cannot be recorded shows
// up only in startCapture.
int WasapiMicrophoneCapturer::initialize(const AudioCaptureConfig& config) {
  lastError_ = 0;
  if (initialized_) return 0;
  RTC_LOG(LS_INFO) << kTag << ": Initializing microphone capturer"
                   << (config.communicationsMode ? " (communications mode)" : "");
  communicationsMode_ = config.communicationsMode;
  // Raw mode counts only together with communications mode; alone it is ignored.
  rawMode_ = config.communicationsMode && config.rawMode;
  driverAecActive_ = false;
  {
    webrtc::MutexLock lock(&echoMutex_);
    echoReferenceId_ = config.echoReferenceDeviceId;
  }
  int error = PA_OK;
  connection_ = PulseConnection::open(kTag, "Tovrela microphone", kServerTimeout, &error);
  if (!connection_) {
    lastError_ = resultOf(error);
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize COM";
    return -1;
  }

  PulseConnection::ServerDefaults defaults;
  connection_->queryDefaults(&defaults, kServerTimeout);
  std::vector<SourceEntry> sources;
  pa_operation* list = pa_context_get_source_info_list(
      connection_->context(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        if (eol || !info) return;
        static_cast<std::vector<SourceEntry>*>(data)->push_back(
            SourceEntry{info->name ? info->name : "", info->description ? info->description : "",
                        info->driver ? info->driver : "",
                        info->monitor_of_sink != PA_INVALID_INDEX});
      },
      &sources);
  connection_->wait(list, kServerTimeout);
  // Monitors never match, so a configured monitor name also falls back to the default. The result
  // points into sources, which must not change while it is in use.
  auto find = [&](const std::string& name) -> const SourceEntry* {
    for (const SourceEntry& entry : sources) {
      if (!entry.monitor && entry.name == name) return &entry;
    }
    return nullptr;
  };
  const SourceEntry* chosen = nullptr;
  if (!config.deviceId.empty()) {
    chosen = find(config.deviceId);
    if (!chosen) {
      RTC_LOG(LS_WARNING) << kTag << ": GetDevice(\"" << config.deviceId
                          << "\") failed: 0x" << formatHresultHex(AUDCLNT_E_DEVICE_INVALIDATED)
                          << " — falling back to default capture device";
    }
  }
  if (!chosen) chosen = find(defaults.source);
  if (!chosen) {
    // The default source may be a sink's monitor, which is not a microphone.
    auto it = std::find_if(sources.begin(), sources.end(),
                           [](const SourceEntry& e) { return !e.monitor; });
    if (it != sources.end()) chosen = &*it;
  }
  if (!chosen) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to get capture device";
    connection_.reset();
    return -1;
  }
  // Copied, because the entry goes away with the local list while startCapture needs the name
  // later.
  sourceName_ = chosen->name;
  RTC_LOG(LS_INFO) << kTag << ": Using capture device: " << chosen->description;

  if (communicationsMode_) {
    RTC_LOG(LS_INFO) << kTag << ": "
                     << (rawMode_ ? "plain stream (raw unsupported)"
                                  : "plain stream (raw off; [audio].mic_raw=true enables it)");
    // Only a source made by module-echo-cancel runs the server's canceller, and it cannot be
    // switched off from a client.
    const bool echoSource = chosen->driver.find("echo-cancel") != std::string::npos;
    driverAecActive_ = echoSource;
    if (echoSource) {
      RTC_LOG(LS_WARNING) << kTag << ": driver echo cancellation is on and cannot be turned off"
                          << " - it will run in front of software AEC3";
    }
    RTC_LOG(LS_INFO) << kTag << ": OS echo cancellation: " << (echoSource ? "on" : "absent")
                     << ", reference control=no";
  }

  initialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": Initialized - " << sampleRate_ << "Hz, " << channels_
                   << " channels";
  return 0;
}

// Connects to the chosen source and waits until the stream is ready. On failure lastError_ holds
// the cause and no stream is left behind.
bool WasapiMicrophoneCapturer::openStream() {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_proplist* props = pa_proplist_new();
  if (communicationsMode_) {
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
    // Asks the server not to put its own echo canceller in front of this stream.
    pa_proplist_sets(props, PA_PROP_FILTER_SUPPRESS, "echo-cancel");
  }
  stream_ = pa_stream_new_with_proplist(connection_->context(), "microphone", &spec, nullptr,
                                        props);
  // The stream holds its own copy of the properties.
  pa_proplist_free(props);
  if (!stream_) {
    lastError_ = E_FAIL;
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start audio client: " << formatHresultHex(lastError_);
    return false;
  }
  pa_stream_set_read_callback(stream_, &WasapiMicrophoneCapturer::onRead, this);
  pa_stream_set_state_callback(stream_, &WasapiMicrophoneCapturer::onStreamState, this);
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_AUTO_TIMING_UPDATE |
                                              PA_STREAM_INTERPOLATE_TIMING);
  // Stops at the first failed step: the wait is skipped if the connect call fails, and leaving the
  // creating state is not enough, since the stream may have failed.
  const bool ready =
      pa_stream_connect_record(stream_, sourceName_.c_str(), &attr, flags) == 0 &&
      connection_->runUntil([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                            kServerTimeout) &&
      pa_stream_get_state(stream_) == PA_STREAM_READY;
  if (!ready) {
    // Read before closeStream, whose own calls could replace the error. A source that no longer
    // exists is reported as an invalidated device.
    const int code = pa_context_errno(connection_->context());
    lastError_ = code == PA_ERR_NOENTITY ? AUDCLNT_E_DEVICE_INVALIDATED : resultOf(code);
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start audio client: " << formatHresultHex(lastError_)
                      << " (" << pa_strerror(code) << ")";
    closeStream();
    return false;
  }
  return true;
}

// Callbacks are removed first, so the disconnect is not reported as a lost stream. Without an open
// stream it does nothing, which lets release call it after stopCapture.
void WasapiMicrophoneCapturer::closeStream() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  // Only a live stream is disconnected, and only then is the server waited for below; a stream
  // that already failed costs no waiting time.
  const bool connected = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_disconnect(stream_) == 0;
  pa_stream_unref(stream_);
  stream_ = nullptr;
  // Nothing iterates the connection between captures: the disconnect reaches the server now, or
  // the stream would stay listed as recording until the next start.
  if (connected) connection_->sync(kServerTimeout);
}

// Delivery holds this same lock during the call, so once this returns the old callback is neither
// running nor called again. The callback itself must not call this, as the lock would wait for
// itself.
void WasapiMicrophoneCapturer::setAudioCallback(AudioCaptureCallback callback) {
  webrtc::MutexLock lock(&callbackMutex_);
  callback_ = std::move(callback);
}

void WasapiMicrophoneCapturer::setStreamLostCallback(StreamLostCallback callback) {
  webrtc::MutexLock lock(&lostMutex_);
  lostCallback_ = std::move(callback);
}

void WasapiMicrophoneCapturer::setEchoReferenceDevice(const std::string& id) {
  webrtc::MutexLock lock(&echoMutex_);
  echoReferenceId_ = id;
}

int WasapiMicrophoneCapturer::startCapture() {
  lastError_ = 0;
  if (!initialized_) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return -1;
  }
  if (capturing_) return 0;
  if (thread_.joinable()) {
    RTC_LOG(LS_INFO) << kTag << ": Joining previous capture thread before starting new one";
    thread_.join();
  }
  // Reset before openStream, which already dispatches read callbacks: a leftover streamLost_ would
  // make them drop the first sound.
  streamLost_ = false;
  stopRequested_ = false;
  // Also before openStream, because the read callback may push at once. At 48000 Hz the packet is
  // 480 frames and the hold 144000.
  pacer_.configure(sampleRate_, channels_, sampleRate_ / 100, sampleRate_ * kPacerHoldSeconds);
  // A dead connection is not reopened here, and initialize returns early while initialized_ is
  // set; release followed by initialize makes a new one.
  if (!connection_->good()) {
    lastError_ = AUDCLNT_E_DEVICE_INVALIDATED;
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start audio client: "
                      << formatHresultHex(lastError_);
    return -1;
  }
  if (!openStream()) return -1;
  RTC_LOG(LS_INFO) << kTag << ": Audio client buffer reset";
  // Set only after the stream is ready, so a failure while opening is returned to the caller and
  // not also reported by onStreamState.
  capturing_ = true;
  thread_ = std::thread([this] { captureThread(); });
  RTC_LOG(LS_INFO) << kTag << ": Capture started";
  return 0;
}

int WasapiMicrophoneCapturer::stopCapture() {
  if (!capturing_) {
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  // The flag comes before the wakeup so the loop sees it, and the stream is closed only after the
  // join, when no other thread uses it.
  stopRequested_ = true;
  connection_->wakeup();
  thread_.join();
  closeStream();
  capturing_ = false;
  RTC_LOG(LS_INFO) << kTag << ": Capture stopped";
  return 0;
}

void WasapiMicrophoneCapturer::release() {
  if (capturing_) {
    stopCapture();
  } else if (thread_.joinable()) {
    thread_.join();
  }
  closeStream();
  connection_.reset();
  initialized_ = false;
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

// The exchange lets one report through per start, though a dying server can trigger it both from
// the stream state and from the loop. The callback runs on the capture thread without a lock; it
// must not call stopCapture, which would join the thread it runs on.
void WasapiMicrophoneCapturer::reportStreamLost(const std::string& reason) {
  if (streamLost_.exchange(true)) return;
  RTC_LOG(LS_WARNING) << kTag << ": capture stream lost (" << reason
                      << ") — waiting for the device to be rebound";
  StreamLostCallback callback;
  {
    webrtc::MutexLock lock(&lostMutex_);
    callback = lostCallback_;
  }
  if (callback) callback(reason);
}

void WasapiMicrophoneCapturer::onStreamState(pa_stream* stream, void* data) {
  auto* self = static_cast<WasapiMicrophoneCapturer*>(data);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (self->capturing_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
    self->reportStreamLost("session disconnected: device removed");
  }
}

// Empties the stream into the pacer. After a loss the fragments are still taken and dropped, just
// not pushed. A hole, where the data pointer is null, is converted as silence.
void WasapiMicrophoneCapturer::onRead(pa_stream* stream, size_t, void* data) {
  auto* self = static_cast<WasapiMicrophoneCapturer*>(data);
  const void* samples = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) break;
    const int frames = static_cast<int>(bytes / (sizeof(int16_t) * self->channels_));
    if (frames > 0 && !self->streamLost_) {
      convertCapturedPacket(samples, frames, self->channels_, PA_SAMPLE_S16LE, samples == nullptr,
                            self->conversion_);
      self->pacer_.push(self->conversion_.data(), frames, monotonicNowNs());
    }
    pa_stream_drop(stream);
  }
}

// Packets that fall due in the same pass share one timestamp. The loss is checked for each packet,
// so nothing is delivered once it has been reported.
void WasapiMicrophoneCapturer::deliverDuePackets() {
  const int64_t now = monotonicNowNs();
  pacer_.deliverDue(now, [&](const int16_t* samples, int frames) {
    if (streamLost_) return;
    webrtc::MutexLock lock(&callbackMutex_);
    if (callback_) callback_(samples, frames, channels_, sampleRate_, now);
  });
}

void WasapiMicrophoneCapturer::captureThread() {
  setCurrentThreadName("halvo-mic");
  RTC_LOG(LS_INFO) << kTag << ": Capture thread started";
  if (!raiseAudioThreadPriority(kTag)) {
    RTC_LOG(LS_WARNING) << kTag << ": AvSetMmThreadCharacteristics failed: " << errno;
  }
  while (!stopRequested_) {
    std::chrono::microseconds wait = std::chrono::milliseconds(100);
    const int64_t due = pacer_.nextDueNs();
    if (due >= 0) {
      // A packet due in 4.5 ms gives a wait of 4500 µs, an overdue one a wait of 0. With nothing
      // due, nextDueNs is negative and the 100 ms stay.
      wait = std::min(wait, std::chrono::microseconds(std::max<int64_t>(0, (due - monotonicNowNs()) / 1000)));
    }
    connection_->iterate(wait);
    if (stopRequested_) break;
    // Delivery comes after dispatch, so sound read in this pass can go out in it, and before the
    // connection check, so due packets still leave ahead of the loss report.
    deliverDuePackets();
    if (!connection_->good()) {
      reportStreamLost("session disconnected: audio service shut down");
      // Nothing more to read; wait for stop.
      while (!stopRequested_) connection_->iterate(std::chrono::milliseconds(100));
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": Capture thread stopped";
}

}  // namespace halvo::internal
