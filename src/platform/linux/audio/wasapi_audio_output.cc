/*
 * Plays callback audio on a worker thread that alone drives the Stream and its server connection.
 * Control calls put one command into a slot under commandMutex_, wake the worker and block until
 * it answers; start() also blocks until the first open is reported. Each pass of the worker loop
 * sleeps in the mainloop, takes a command, checks whether the stream must be rebuilt and otherwise
 * fills the buffer. Device queries from the owner thread use short-lived connections of their own,
 * because a PulseConnection serves one thread at a time.
 */
#include "platform/linux/audio/wasapi_audio_output.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "internal/thread_name.h"
#include "platform/linux/audio/pulse_connection.h"
#include "platform/linux/audio/pulse_devices.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

// Bounds each request, not a whole call: listSinks on an open connection makes two requests and
// may take up to twice this.
constexpr auto kServerTimeout = std::chrono::milliseconds(3000);
constexpr auto kRetryInterval = std::chrono::milliseconds(500);
constexpr int kTargetBufferUs = 20000;

struct SinkListing {
  std::vector<PulseDeviceInfo> sinks;
  std::string defaultSink;
};

// The default name and the list come from separate requests, so the default may be missing from
// `sinks`; callers look it up and handle null.
bool listSinks(PulseConnection& connection, SinkListing* out) {
  PulseConnection::ServerDefaults defaults;
  if (!connection.queryDefaults(&defaults, kServerTimeout)) return false;
  out->defaultSink = defaults.sink;
  return listPulseSinks(connection, &out->sinks, kServerTimeout);
}

bool listSinks(const char* tag, SinkListing* out) {
  auto connection = PulseConnection::open(tag, "Tovrela output list", kServerTimeout);
  return connection && listSinks(*connection, out);
}

}  // namespace

// The thread's side: the connection, the playback stream and what it was opened for.
class WasapiAudioOutput::Stream {
 public:
  Stream(WasapiAudioOutput& owner, std::string requested)
      : owner_(owner), tag_(owner.tag_), requested_(std::move(requested)) {}
  ~Stream() {
    // The stream lives in the connection's context, so it is released first.
    close();
    setConnection(nullptr);
  }

  bool connect() {
    auto connection = PulseConnection::open(tag_, "Tovrela output", kServerTimeout);
    if (!connection) return false;
    // The callback runs inside the mainloop, where no further request can be waited for, so it
    // only raises a flag. needsRebuild() does the queries later, and several events before that
    // collapse into one check.
    pa_context_set_subscribe_callback(
        connection->context(),
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
          static_cast<Stream*>(self)->eventPending_ = true;
        },
        this);
    pa_operation* subscribe = pa_context_subscribe(
        connection->context(),
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    if (!connection->wait(subscribe, kServerTimeout)) {
      // Not fatal: playback works without notifications, and a broken stream is still noticed by
      // its state.
      RTC_LOG(LS_WARNING) << tag_ << ": device notifications unavailable";
    }
    setConnection(std::move(connection));
    return true;
  }

  bool connected() const { return connection_ && connection_->good(); }
  PulseConnection* connection() const { return connection_.get(); }

  // Chooses a sink by name, connects a corked stream to it and waits until it is ready. A false
  // return leaves no stream behind, so the caller may simply try again.
  bool open() {
    SinkListing listing;
    if (!connected() || !listSinks(*connection_, &listing)) {
      RTC_LOG(LS_ERROR) << tag_ << ": no output device";
      return false;
    }
    const PulseDeviceInfo* chosen = nullptr;
    if (!requested_.empty()) {
      chosen = findPulseDevice(listing.sinks, requested_);
      if (!chosen) {
        RTC_LOG(LS_WARNING) << tag_ << ": selected output device unavailable,"
                            << " falling back to system default";
      }
    }
    // Reached both when following the default and when the requested sink is missing; requested_
    // stays set so that needsRebuild() can return to it.
    if (!chosen) chosen = findPulseDevice(listing.sinks, listing.defaultSink);
    if (!chosen) {
      RTC_LOG(LS_ERROR) << tag_ << ": no output device";
      return false;
    }
    // The format is fixed at the first open so the consumer never sees it change.
    if (rate_ == 0) {
      // A rate must divide by 100, which makes 10 ms a whole number of frames: 44100 is kept,
      // 11025 becomes 48000. A 6-channel sink is fed stereo, and the server converts whatever
      // differs from the sink's own format.
      rate_ = chosen->rate >= 1 && chosen->rate % 100 == 0 ? chosen->rate : 48000;
      channels_ = chosen->channels < 2 ? 1 : 2;
    }
    const pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate_),
                              static_cast<uint8_t>(channels_)};
    pa_channel_map map;
    pa_channel_map_init_auto(&map, channels_, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_->context(), "playout", &format, &map);
    if (!stream_) {
      logInitializeFailure();
      return false;
    }
    // Clears what an earlier stream left behind before the new callback can report anything.
    failed_ = false;
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* stream, void* self) {
          const pa_stream_state_t state = pa_stream_get_state(stream);
          if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            static_cast<Stream*>(self)->failed_ = true;
          }
        },
        this);
    pa_buffer_attr attr;
    // All ones leaves the choice to the server; only the target length is requested.
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    // At 48000 Hz stereo, 20 ms is 960 frames of 4 bytes, or 3840 bytes.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetBufferUs, &format));
    // Corked, the stream stays silent until startStream(). The two timing flags keep latency data
    // current for measureDelay(), and DONT_MOVE keeps the stream on its sink, so openSink_ stays
    // true until a rebuild.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    // Leaving CREATING may also mean failure, hence the separate test for READY.
    const bool ready =
        pa_stream_connect_playback(stream_, chosen->name.c_str(), &attr, flags, nullptr,
                                   nullptr) == 0 &&
        connection_->runUntil([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; },
                              kServerTimeout) &&
        pa_stream_get_state(stream_) == PA_STREAM_READY;
    if (!ready) {
      logInitializeFailure();
      close();
      return false;
    }
    const pa_buffer_attr* actual = pa_stream_get_buffer_attr(stream_);
    // The server may grant a length other than the one asked for, so the granted one is used: 3840
    // bytes / (2 * 2) = 960 frames. The fallback, rate_ / 50, is also 20 ms.
    bufferFrames_ = actual ? static_cast<int>(actual->tlength / (2 * channels_)) : rate_ / 50;
    openSink_ = chosen->name;
    {
      std::lock_guard<std::mutex> lock(owner_.commandMutex_);
      owner_.openDevice_ = openSink_;
    }
    RTC_LOG(LS_INFO) << tag_ << ": output \"" << chosen->description << "\" " << rate_ << "Hz/"
                     << channels_ << "ch, buffer " << bufferFrames_ << " frames"
                     << (requested_.empty() ? " (follows default)" : "");
    return true;
  }

  // May be called with no stream open. The format in rate_ and channels_ is kept for the next
  // open().
  void close() {
    started_ = false;
    if (stream_) {
      // Detached first, so that the disconnect below does not count as a failure.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    bufferFrames_ = 0;
    openSink_.clear();
    std::lock_guard<std::mutex> lock(owner_.commandMutex_);
    owner_.openDevice_.clear();
  }

  // Uncorks the stream; a second call while started does nothing. Resetting fillCount_ makes the
  // next fill() measure the delay at once.
  bool startStream() {
    if (!stream_) return false;
    if (started_) return true;
    if (!connection_->wait(pa_stream_cork(stream_, 0, nullptr, nullptr), kServerTimeout)) {
      RTC_LOG(LS_ERROR) << tag_ << ": IAudioClient::Start failed: "
                        << pa_strerror(pa_context_errno(connection_->context()));
      return false;
    }
    framesWritten_ = 0;
    fillCount_ = 0;
    started_ = true;
    return true;
  }

  void stopStream() {
    // Both requests need a live server; without one only the flag changes.
    if (stream_ && started_ && connected()) {
      connection_->wait(pa_stream_cork(stream_, 1, nullptr, nullptr), kServerTimeout);
      // Drops what is still queued, so that a later start does not begin with old audio.
      connection_->wait(pa_stream_flush(stream_, nullptr, nullptr), kServerTimeout);
    }
    started_ = false;
  }

  bool started() const { return started_; }

  // Writes what the server asks for; false when the stream broke.
  bool fill(const RenderCallback& callback) {
    // Counted in bytes; the all-ones value signals an error.
    const size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<size_t>(-1)) {
      RTC_LOG(LS_ERROR) << tag_ << ": GetCurrentPadding failed: "
                        << pa_strerror(pa_context_errno(connection_->context()));
      return false;
    }
    const int frames = static_cast<int>(writable / (2 * channels_));
    if (frames == 0) return true;
    if (fillCount_ == 0) RTC_LOG(LS_INFO) << tag_ << ": output stream is alive";
    // The first fill and every hundredth after it refresh the reported delay.
    if (fillCount_ % 100 == 0) measureDelay();
    // Zeroed first, so an empty callback, or one that writes too little, yields silence.
    buffer_.assign(static_cast<size_t>(frames) * channels_, 0);
    if (callback) callback(buffer_.data(), frames, channels_);
    // With no free callback given, libpulse copies the data, so buffer_ can be reused on the next
    // fill.
    if (pa_stream_write(stream_, buffer_.data(), buffer_.size() * sizeof(int16_t), nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
      RTC_LOG(LS_ERROR) << tag_ << ": GetBuffer failed: "
                        << pa_strerror(pa_context_errno(connection_->context()));
      return false;
    }
    framesWritten_ += frames;
    ++fillCount_;
    return true;
  }

  // Publishes the delay in whole milliseconds: a latency of 23400 µs gives 23. Until the server
  // has sent timing data the buffer length stands in, 960 frames at 48000 Hz being 20 ms. The cap
  // keeps the value within uint16_t.
  void measureDelay() {
    pa_usec_t latency = 0;
    int negative = 0;
    int64_t delay;
    if (stream_ && pa_stream_get_latency(stream_, &latency, &negative) == 0) {
      delay = negative ? 0 : static_cast<int64_t>(latency / 1000);
    } else {
      delay = rate_ > 0 ? static_cast<int64_t>(bufferFrames_) * 1000 / rate_ : 0;
    }
    owner_.delayMs_ = static_cast<uint16_t>(std::min<int64_t>(delay, 65535));
  }

  // Whether the stream has to be rebuilt after what the server reported.
  bool needsRebuild() {
    if (failed_ || (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))) return true;
    if (!eventPending_) return false;
    // Cleared before the query, since the query runs the mainloop and may deliver a new event that
    // deserves its own check.
    eventPending_ = false;
    // With nothing open, any event may mean that a sink has appeared.
    if (!stream_) return true;
    SinkListing listing;
    // If the query fails but the connection still holds, the current stream is left alone.
    if (!listSinks(*connection_, &listing)) return !connected();
    if (!findPulseDevice(listing.sinks, openSink_)) return true;
    // The chosen device came back while fallen back.
    if (!requested_.empty() && openSink_ != requested_ &&
        findPulseDevice(listing.sinks, requested_)) {
      return true;
    }
    // Default changes count while following the default or while fallen back.
    const bool followsDefault = requested_.empty() || openSink_ != requested_;
    // With B requested but A playing as the fallback, a default change to C triggers a rebuild;
    // with B itself playing it does not.
    return followsDefault && !listing.defaultSink.empty() && listing.defaultSink != openSink_;
  }

  int rate() const { return rate_; }
  int channels() const { return channels_; }

  // wakeTarget_ changes under the lock before the old connection is destroyed. sendCommand() calls
  // wakeup() under the same lock, so it cannot reach a connection that is gone.
  void setConnection(std::unique_ptr<PulseConnection> connection) {
    {
      std::lock_guard<std::mutex> lock(owner_.commandMutex_);
      owner_.wakeTarget_ = connection.get();
    }
    connection_ = std::move(connection);
  }

 private:
  void logInitializeFailure() {
    RTC_LOG(LS_ERROR) << tag_ << ": IAudioClient::Initialize failed for " << rate_ << "Hz/"
                      << channels_ << "ch: "
                      << pa_strerror(pa_context_errno(connection_->context()));
  }

  WasapiAudioOutput& owner_;
  const char* const tag_;
  // Empty means follow the default sink.
  const std::string requested_;
  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  // The worker's own copy, read without the lock; owner_.openDevice_ is the one shared with other
  // threads.
  std::string openSink_;
  bool failed_ = false;
  bool eventPending_ = false;
  bool started_ = false;
  // Zero until the first open fixes the format; not reset by close().
  int rate_ = 0;
  int channels_ = 0;
  int bufferFrames_ = 0;
  int64_t framesWritten_ = 0;
  int64_t fillCount_ = 0;
  std::vector<int16_t> buffer_;
};

WasapiAudioOutput::WasapiAudioOutput(const char* tag) : tag_(tag) {}

// The worker must be joined before worker_ is destroyed, as destroying a joinable std::thread ends
// the process.
WasapiAudioOutput::~WasapiAudioOutput() { stop(); }

std::unique_ptr<AudioOutputDevice> createWasapiAudioOutput(const char* tag) {
  return std::make_unique<WasapiAudioOutput>(tag);
}

uint16_t WasapiAudioOutput::deviceCount() {
  SinkListing listing;
  if (!listSinks(tag_, &listing)) return 0;
  return static_cast<uint16_t>(listing.sinks.size());
}

// `index` is a position in a list fetched anew on each call, so it may point to another sink once
// devices come or go.
bool WasapiAudioOutput::deviceInfo(uint16_t index, std::string* name, std::string* id,
                                   bool* isDefault) {
  SinkListing listing;
  if (!listSinks(tag_, &listing) || index >= listing.sinks.size()) return false;
  if (name) *name = listing.sinks[index].description;
  if (id) *id = listing.sinks[index].name;
  if (isDefault) *isDefault = false;
  return true;
}

int WasapiAudioOutput::deviceChannels(int index) {
  SinkListing listing;
  if (!listSinks(tag_, &listing)) return 0;
  const PulseDeviceInfo* sink = nullptr;
  // Only -1 selects the default; other negative values and those past the end give 0.
  if (index == -1) {
    sink = findPulseDevice(listing.sinks, listing.defaultSink);
  } else if (index >= 0 && static_cast<size_t>(index) < listing.sinks.size()) {
    sink = &listing.sinks[index];
  }
  return sink ? sink->channels : 0;
}

// Ends any running playback first, even if the new start then fails. The index is resolved to a
// name here, because the worker must find the same sink again in later lists whose order may
// differ.
bool WasapiAudioOutput::start(int index, RenderCallback callback) {
  stop();
  std::string requested;
  if (index != -1) {
    SinkListing listing;
    // An empty name is refused because the worker would take it as a request to follow the
    // default.
    if (index < 0 || !listSinks(tag_, &listing) ||
        static_cast<size_t>(index) >= listing.sinks.size() ||
        listing.sinks[index].name.empty()) {
      RTC_LOG(LS_ERROR) << tag_ << ": no output device for index " << index;
      return false;
    }
    requested = listing.sinks[index].name;
  }
  // Set before the thread exists, since the worker reads callback_ without a lock.
  callback_ = std::move(callback);
  sampleRate_ = 0;
  channels_ = 0;
  delayMs_ = 0;
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    command_ = kNone;
    // True means that no command is pending; the worker acts only while this is false.
    done_ = true;
    opened_ = false;
    openResult_ = false;
  }
  worker_ = std::thread([this, requested] { threadMain(requested); });
  bool opened;
  {
    std::unique_lock<std::mutex> lock(commandMutex_);
    commandDone_.wait(lock, [this] { return opened_; });
    opened = openResult_;
  }
  if (!opened) {
    // After a failed open the worker exits without reading commands, so it is joined directly; a
    // kQuit would wait for an answer that never comes. The stop() that follows then only clears
    // the callback.
    worker_.join();
    stop();
    return false;
  }
  return true;
}

bool WasapiAudioOutput::play() {
  // Without a worker nobody would answer, and sendCommand() would block forever.
  if (!worker_.joinable()) return false;
  return sendCommand(kPlay);
}

bool WasapiAudioOutput::pause() {
  if (!worker_.joinable()) return false;
  return sendCommand(kPause);
}

void WasapiAudioOutput::stop() {
  if (worker_.joinable()) {
    sendCommand(kQuit);
    worker_.join();
  }
  // Cleared after the join, when the worker can no longer call it.
  callback_ = nullptr;
}

std::string WasapiAudioOutput::openDevice() const {
  std::lock_guard<std::mutex> lock(commandMutex_);
  return openDevice_;
}

// There is a single command slot, which is why control calls must come from one thread at a time.
// The wait has no timeout and relies on the worker answering each command it takes.
bool WasapiAudioOutput::sendCommand(Command command) {
  std::unique_lock<std::mutex> lock(commandMutex_);
  command_ = command;
  done_ = false;
  // The worker sleeps either in the mainloop or, without a server, on commandDone_, so both are
  // woken.
  if (wakeTarget_) wakeTarget_->wakeup();
  commandDone_.notify_all();
  commandDone_.wait(lock, [this] { return done_; });
  return result_;
}

void WasapiAudioOutput::threadMain(std::string requestedId) {
  setCurrentThreadName("halvo-wasapi-out");
  if (!raiseAudioThreadPriority(tag_)) {
    RTC_LOG(LS_WARNING) << tag_ << ": AvSetMmThreadCharacteristics failed: " << errno;
  }
  auto stream = std::make_unique<Stream>(*this, requestedId);
  const bool opened = stream->connect() && stream->open();
  if (opened) {
    // Published before opened_, so the format can be read as soon as start() returns true.
    sampleRate_ = stream->rate();
    channels_ = stream->channels();
    stream->measureDelay();
  }
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    opened_ = true;
    openResult_ = opened;
  }
  commandDone_.notify_all();
  if (!opened) return;

  bool playing = false;
  bool lost = false;
  auto nextRetry = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Up to one second normally, or the time left until the next retry, clamped to zero once that
    // has passed.
    const auto wait = lost ? std::max(std::chrono::duration_cast<std::chrono::microseconds>(
                                          nextRetry - now),
                                      std::chrono::microseconds(0))
                           : std::chrono::microseconds(std::chrono::seconds(1));
    if (stream->connected()) {
      stream->connection()->iterate(wait);
    } else {
      // Without a server there is no main loop to sleep in; commands wake this wait.
      std::unique_lock<std::mutex> lock(commandMutex_);
      commandDone_.wait_for(lock, wait, [this] { return !done_; });
    }

    // The command is copied out and run without the lock, so openDevice() on another thread is not
    // held up by server round trips.
    int command = kNone;
    {
      std::lock_guard<std::mutex> lock(commandMutex_);
      if (!done_) command = command_;
    }
    if (command != kNone) {
      bool result = true;
      // Not answered here; the answer follows once the stream is torn down.
      if (command == kQuit) break;
      if (command == kPlay) {
        // Remembers the wish across rebuilds. While the device is lost, play succeeds at once and
        // the stream starts when a rebuild works.
        playing = true;
        result = lost ? true : stream->startStream();
      } else if (command == kPause) {
        playing = false;
        stream->stopStream();
      }
      {
        std::lock_guard<std::mutex> lock(commandMutex_);
        result_ = result;
        done_ = true;
      }
      commandDone_.notify_all();
    }

    // While lost, a server event can bring the next attempt forward.
    bool rebuild = lost ? std::chrono::steady_clock::now() >= nextRetry || stream->needsRebuild()
                        : stream->needsRebuild();
    // A paused stream is not filled, so the callback is not called either. A failed fill leads
    // straight into a rebuild.
    if (!rebuild && !lost && stream->started() && !stream->fill(callback_)) rebuild = true;
    if (!rebuild) continue;

    stream->stopStream();
    stream->close();
    // The old stream is already closed, so replacing the connection is possible here. If
    // connecting fails, open() sees that and returns false.
    if (!stream->connected()) stream->connect();
    lost = !stream->open();
    if (!lost && playing) lost = !stream->startStream();
    if (lost) {
      nextRetry = std::chrono::steady_clock::now() + kRetryInterval;
      RTC_LOG(LS_WARNING) << tag_ << ": output device lost, retrying every "
                          << kRetryInterval.count() << "ms";
    } else {
      RTC_LOG(LS_INFO) << tag_ << ": output rebuilt on device change";
    }
  }
  stream->stopStream();
  // The Stream destructor takes commandMutex_ itself, so it has to finish before the lock below;
  // it also clears wakeTarget_ and openDevice_ before stop() gets its answer.
  stream.reset();
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    result_ = true;
    done_ = true;
  }
  commandDone_.notify_all();
}

}  // namespace halvo::internal
