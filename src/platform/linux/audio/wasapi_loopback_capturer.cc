/*
 * Records the sound of the default or a named sink and hands it to a callback in 16-bit stereo at
 * 48 kHz. Initializing only connects and finds the sink; starting opens the streams and then the
 * capture thread, which from there on drives the connection. Its loop dispatches PulseAudio
 * callbacks, which either read audio or leave flags, then handles the flagged work, mixes the
 * per-player queues and fills gaps with silence. Whole-sink audio goes straight from the read
 * callback to the consumer, while per-player audio waits in queues for the mixer. Stopping joins
 * the thread before it touches the streams again.
 */
#include "platform/linux/audio/wasapi_loopback_capturer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "internal/thread_name.h"
#include "platform/linux/audio/capture_conversion.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "WasapiLoopbackCapturer";
constexpr auto kServerTimeout = std::chrono::milliseconds(3000);
// Process loopback that cannot be set up within this time gives way to endpoint loopback.
constexpr auto kProcessLoopbackLimit = std::chrono::milliseconds(1000);
constexpr int64_t kMs = 1000000;
constexpr int64_t kSilenceAfterNs = 100 * kMs;
// Bounds the burst after a late wakeup: one pass sends at most 50 ms of silence.
constexpr int kMaxSilentBlocksPerPass = 5;
// A per-stream FIFO keeps at most this much; a stream that stalls the mix loses its oldest audio.
constexpr size_t kFifoLimitMs = 200;
// Each player's stream comes in its own fragments: a block is mixed once every stream holds one,
// or once one holds this much while another, stalled, holds less; that one then plays no part in
// the block.
constexpr size_t kLaggardLimitMs = 30;

// Gives 0 for a process that is gone or cannot be parsed, which ends the walk in
// isInOwnProcessTree.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name may hold spaces and parentheses; the fields after the last ')' are fixed.
  size_t end = line.rfind(')');
  if (end == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  // For "42 (a (b) c) S 17 ..." the text after the last parenthesis is " S 17 ...", so the state
  // is S and the parent 17.
  if (sscanf(line.c_str() + end + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

}  // namespace

bool isInOwnProcessTree(pid_t pid) {
  const pid_t self = getpid();
  // Pids 0 and 1 end the walk with false, so a process that exits halfway counts as foreign. The
  // cap of 256 steps ends it even if the process table changes meanwhile.
  for (int depth = 0; pid > 1 && depth < 256; ++depth) {
    if (pid == self) return true;
    pid = parentOf(pid);
  }
  return false;
}

std::unique_ptr<WasapiLoopbackCapturer> WasapiLoopbackCapturer::create() {
  RTC_LOG(LS_VERBOSE) << kTag << ": Created";
  return std::unique_ptr<WasapiLoopbackCapturer>(new WasapiLoopbackCapturer());
}

WasapiLoopbackCapturer::WasapiLoopbackCapturer() = default;

// A std::thread destroyed while joinable terminates the program. release() joins it only when the
// capturer is initialized, so the join is repeated here for the other case.
WasapiLoopbackCapturer::~WasapiLoopbackCapturer() {
  release();
  if (thread_.joinable()) thread_.join();
}

// Connects, subscribes to server events and checks that a sink exists, but opens no stream. Each
// failure drops the connection again, so a later call starts afresh.
int WasapiLoopbackCapturer::initialize(const AudioCaptureConfig& config) {
  if (initialized_) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 0;
  }
  config_ = config;
  connection_ = PulseConnection::open(kTag, "Tovrela loopback", kServerTimeout);
  if (!connection_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize COM";
    return -1;
  }
  pa_context_set_subscribe_callback(connection_->context(), &WasapiLoopbackCapturer::onEvent,
                                    this);
  // Server events tell of a changed default, sink events of a removed output, and sink input
  // events of players that come, change or go. onEvent turns them into flags for the loop.
  pa_operation* subscribe = pa_context_subscribe(
      connection_->context(),
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                          PA_SUBSCRIPTION_MASK_SINK |
                                          PA_SUBSCRIPTION_MASK_SINK_INPUT),
      nullptr, nullptr);
  // Dropping the reference does not cancel the request; its result is not waited for.
  if (subscribe) pa_operation_unref(subscribe);

  PulseConnection::ServerDefaults defaults;
  if (renderEndpointId_.empty() &&
      (!connection_->queryDefaults(&defaults, kServerTimeout) || defaults.sink.empty())) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to get default render device";
    connection_.reset();
    return -2;
  }
  if (!findSink()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize audio client";
    connection_.reset();
    return -2;
  }
  rebuildStreams_ = false;
  initialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": Initialized - " << sampleRate_ << "Hz, " << channels_
                   << " channels";
  return 0;
}

// Both results are cleared first, so a failed lookup leaves PA_INVALID_INDEX, which matches no
// player's sink. The default is asked for anew on every call, which is how a reopening follows a
// changed output.
bool WasapiLoopbackCapturer::findSink() {
  sinkName_.clear();
  sinkIndex_ = PA_INVALID_INDEX;
  std::string sink = renderEndpointId_;
  if (sink.empty()) {
    PulseConnection::ServerDefaults defaults;
    if (!connection_->queryDefaults(&defaults, kServerTimeout) || defaults.sink.empty()) {
      return false;
    }
    sink = defaults.sink;
  }
  struct SinkQuery {
    uint32_t index = PA_INVALID_INDEX;
    std::string description;
  } query;
  // The name is needed to address the monitor, the index to match sink inputs and events, which
  // carry only numbers. An unknown name leaves the index invalid and is reported as a failure.
  pa_operation* lookup = pa_context_get_sink_info_by_name(
      connection_->context(), sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        if (eol || !info) return;
        auto* q = static_cast<SinkQuery*>(data);
        q->index = info->index;
        q->description = info->description ? info->description : "";
      },
      &query);
  if (!connection_->wait(lookup, kServerTimeout) || query.index == PA_INVALID_INDEX) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to get render device: " << sink;
    return false;
  }
  sinkName_ = sink;
  sinkIndex_ = query.index;
  RTC_LOG(LS_INFO) << kTag << ": Using " << (renderEndpointId_.empty() ? "default " : "")
                   << "device: " << query.description;
  return true;
}

// Closes whatever is open first, so it serves both the first start and a rebuild. Per-player
// recording is tried only for the default sink; if it cannot be set up, or a sink is named, the
// monitor of the whole sink is recorded. After a false result a monitor stream may still be held,
// so the callers run closeStreams.
bool WasapiLoopbackCapturer::openStreams() {
  closeStreams();
  if (!findSink()) return false;
  if (renderEndpointId_.empty()) {
    if (openProcessStreams()) return true;
  } else {
    RTC_LOG(LS_WARNING) << kTag
                        << ": 指定了输出设备,走 endpoint loopback —— 本进程放音会被采回去";
  }
  // Cleared before the monitor opens: with whole-sink recording, onEvent must ignore players, or
  // they would be recorded a second time.
  processLoopback_ = false;
  monitorStream_ = newMonitorStream(PA_INVALID_INDEX, "loopback");
  if (!monitorStream_) return false;
  // The connection has to be dispatched for the stream to leave the creating state, so this loops
  // until it is ready, has failed or the time is up.
  bool ready = connection_->runUntil(
      [&] { return pa_stream_get_state(monitorStream_) != PA_STREAM_CREATING; }, kServerTimeout);
  if (!ready || pa_stream_get_state(monitorStream_) != PA_STREAM_READY) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to open the monitor of " << sinkName_ << ": "
                      << pa_strerror(pa_context_errno(connection_->context()));
    return false;
  }
  return true;
}

bool WasapiLoopbackCapturer::openProcessStreams() {
  // Collected first and opened after the listing, outside its callback.
  struct Input {
    uint32_t index;
    uint32_t sink;
    std::string pid;
  };
  std::vector<Input> inputs;
  pa_operation* list = pa_context_get_sink_input_info_list(
      connection_->context(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        if (eol || !info) return;
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        static_cast<std::vector<Input>*>(data)->push_back(
            Input{info->index, info->sink, pid ? pid : ""});
      },
      &inputs);
  // A late listing is no hard error: false makes openStreams fall back to the monitor of the whole
  // sink.
  if (!connection_->wait(list, kProcessLoopbackLimit)) {
    RTC_LOG(LS_WARNING) << kTag << ": Process loopback: activation timed out (1s)";
    return false;
  }
  // From here on onEvent queues new and changed sink inputs, so players that start later are
  // picked up as well.
  processLoopback_ = true;
  for (const Input& input : inputs) {
    if (input.sink != sinkIndex_) continue;
    // A player without a process id cannot be tied to this process and is recorded. An id that is
    // not a number becomes 0, which is outside the tree, so that player is recorded too.
    if (!input.pid.empty() && isInOwnProcessTree(static_cast<pid_t>(atoi(input.pid.c_str())))) {
      continue;
    }
    // Readiness is not awaited per player. A stream that fails later is marked dead by
    // onStreamState, and one that cannot be created is skipped without ending the capture.
    pa_stream* stream = newMonitorStream(input.index, "process loopback");
    if (stream) inputs_[input.index].stream = stream;
  }
  RTC_LOG(LS_WARNING) << kTag << ": Using process loopback (excluding own process tree, pid="
                      << getpid() << ")";
  // True even when nothing is playing: the map is then empty, the loop sends silence, and the
  // first player arrives through an event.
  return true;
}

// Returns a stream that is still connecting, with one reference owned by the caller and given back
// through closeStream, or null on failure. With PA_INVALID_INDEX it records all that the sink
// plays, otherwise just the one sink input.
pa_stream* WasapiLoopbackCapturer::newMonitorStream(uint32_t sinkInput, const char* name) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_stream* stream = pa_stream_new(connection_->context(), name, &spec, nullptr);
  if (!stream) return nullptr;
  // The sink input can be selected only before the stream is connected.
  if (sinkInput != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, sinkInput) < 0) {
    pa_stream_unref(stream);
    return nullptr;
  }
  pa_stream_set_read_callback(stream, &WasapiLoopbackCapturer::onRead, this);
  pa_stream_set_state_callback(stream, &WasapiLoopbackCapturer::onStreamState, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // Asks for fragments of 10 ms: 480 frames of 4 bytes, or 1920 bytes. The fields set to -1 are
  // left to the server.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
  // The timing flags keep the latency that drain subtracts up to date. PA_STREAM_DONT_MOVE ties
  // the stream to this monitor, so a change of output is followed by reopening and not by the
  // server moving the stream.
  auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
      PA_STREAM_DONT_MOVE);
  const std::string monitor = sinkName_ + ".monitor";
  if (pa_stream_connect_record(stream, monitor.c_str(), &attr, flags) < 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to record " << monitor << ": "
                      << pa_strerror(pa_context_errno(connection_->context()));
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

namespace {
// The callbacks go first: the disconnect ends in the terminated state, which onStreamState would
// otherwise take for a failure and answer with a rebuild. A stream that has already failed is only
// released. Null is accepted.
void closeStream(pa_stream* stream) {
  if (!stream) return;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}
}  // namespace

// Leaves a null monitor and an empty map, so repeated calls do nothing. It does not wait for the
// server to see the disconnects; the callers that stop dispatching afterwards sync for that.
void WasapiLoopbackCapturer::closeStreams() {
  closeStream(monitorStream_);
  monitorStream_ = nullptr;
  for (auto& [index, input] : inputs_) closeStream(input.stream);
  inputs_.clear();
}

// Receives the answer to the query that handlePendingWork sends for a queued index. It runs inside
// dispatch, so a stream that no longer belongs is only marked dead here and closed later by the
// loop.
void WasapiLoopbackCapturer::addSinkInput(const pa_sink_input_info& info) {
  if (!processLoopback_ || info.sink != sinkIndex_) {
    auto it = inputs_.find(info.index);
    if (it != inputs_.end()) it->second.dead = true;  // moved to another sink
    return;
  }
  // Changes such as a new volume also lead here; a player that is already recorded must not get a
  // second stream, which would double its sound.
  if (inputs_.count(info.index)) return;
  const char* pid = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  if (pid && isInOwnProcessTree(static_cast<pid_t>(atoi(pid)))) return;
  pa_stream* stream = newMonitorStream(info.index, "process loopback");
  if (stream) inputs_[info.index].stream = stream;
}

void WasapiLoopbackCapturer::setAudioCallback(AudioCaptureCallback callback) {
  webrtc::MutexLock lock(&callbackMutex_);
  callback_ = std::move(callback);
}

void WasapiLoopbackCapturer::setVolume(float volume) {
  volume_ = std::clamp(volume, 0.0f, 1.0f);
}

int WasapiLoopbackCapturer::startCapture() {
  if (!initialized_) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return -1;
  }
  if (capturing_) {
    RTC_LOG(LS_WARNING) << kTag << ": Already capturing";
    return 0;
  }
  // Assigning to a joinable std::thread terminates the program, so an earlier thread is joined
  // first.
  if (thread_.joinable()) {
    RTC_LOG(LS_INFO) << kTag << ": Joining previous capture thread before starting new one";
    thread_.join();
  }
  if (!connection_->good()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start audio client: sound server connection lost";
    return -2;
  }
  // Work noted during an earlier capture is dropped, since openStreams looks up the sink and the
  // players anew.
  rebuildStreams_ = false;
  checkInputs_.clear();
  if (!openStreams()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start audio client: no stream on " << sinkName_;
    closeStreams();
    connection_->sync(kServerTimeout);
    return -2;
  }
  if (processLoopback_) {
    RTC_LOG(LS_INFO) << kTag << ": Audio client reset skipped (process loopback)";
  } else {
    RTC_LOG(LS_INFO) << kTag << ": Audio client buffer reset";
  }
  // Both flags are set before the thread exists, as its loop ends on stopRequested_ and drain
  // throws audio away while capturing_ is false. Sound that arrived while the streams were opening
  // is thus dropped.
  stopRequested_ = false;
  capturing_ = true;
  thread_ = std::thread([this] { captureThread(); });
  RTC_LOG(LS_INFO) << kTag << ": Capture started";
  return 0;
}

// Joins the capture thread, which also runs the audio callback, so it must not be called from that
// callback.
int WasapiLoopbackCapturer::stopCapture() {
  if (!capturing_) {
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  // Set before the wakeup, so the woken loop sees it and leaves without waiting for its next
  // timeout.
  stopRequested_ = true;
  capturing_ = false;
  connection_->wakeup();
  // After the join this thread owns the PulseAudio objects again; closing the streams earlier
  // would race with the loop.
  thread_.join();
  closeStreams();
  // Nothing iterates the connection between captures: the disconnects reach the server now, or
  // the streams would stay listed as recording until the next start.
  connection_->sync(kServerTimeout);
  RTC_LOG(LS_INFO) << kTag << ": Capture stopped";
  return 0;
}

// The streams belong to the connection's context, so they are closed before the connection goes.
void WasapiLoopbackCapturer::release() {
  if (!initialized_) return;
  stopCapture();
  closeStreams();
  connection_.reset();
  initialized_ = false;
  RTC_LOG(LS_INFO) << kTag << ": Released";
}

void WasapiLoopbackCapturer::onRead(pa_stream* stream, size_t, void* self) {
  static_cast<WasapiLoopbackCapturer*>(self)->drain(stream);
}

// Runs inside dispatch and so only leaves marks. A lost monitor means the whole capture must be
// reopened, while a lost player stream drops out alone and the others play on.
void WasapiLoopbackCapturer::onStreamState(pa_stream* stream, void* data) {
  auto* self = static_cast<WasapiLoopbackCapturer*>(data);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  if (stream == self->monitorStream_) {
    self->rebuildStreams_ = true;
    return;
  }
  for (auto& [index, input] : self->inputs_) {
    if (input.stream == stream) input.dead = true;
  }
}

void WasapiLoopbackCapturer::onEvent(pa_context*, pa_subscription_event_type_t type,
                                     uint32_t index, void* data) {
  auto* self = static_cast<WasapiLoopbackCapturer*>(data);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    self->checkDefaults_ = true;
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    // Only the loss of the recorded sink matters; other sinks may come and go.
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE && index == self->sinkIndex_) {
      self->rebuildStreams_ = true;
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && self->processLoopback_) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      auto it = self->inputs_.find(index);
      if (it != self->inputs_.end()) it->second.dead = true;
    } else {
      // The event carries just an index, neither sink nor process, so the details are asked for
      // later. The set folds several events for one player into one query.
      self->checkInputs_.insert(index);
    }
  }
}

// Reads everything a stream has ready. Audio of a player goes into its queue for mixInputs, audio
// of the whole sink is delivered at once.
void WasapiLoopbackCapturer::drain(pa_stream* stream) {
  InputStream* input = nullptr;
  if (stream != monitorStream_) {
    for (auto& [index, candidate] : inputs_) {
      if (candidate.stream == stream) input = &candidate;
    }
    if (!input) return;
  }
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    // A frame is two 16-bit samples, 4 bytes, so a fragment of 1920 bytes gives 480 frames.
    const int frames = static_cast<int>(bytes / (sizeof(int16_t) * channels_));
    if (capturing_ && frames > 0) {
      // A hole (data == null) is captured silence.
      convertCapturedPacket(data, frames, channels_, PA_SAMPLE_S16LE, data == nullptr,
                            conversion_);
      // The conversion buffer is shared and may be longer than this packet, so only the first
      // count samples are valid.
      const size_t count = static_cast<size_t>(frames) * channels_;
      if (input) {
        input->fifo.insert(input->fifo.end(), conversion_.begin(), conversion_.begin() + count);
        input->heard = true;
        // 200 ms at 48000 Hz in stereo are 19200 samples. Anything beyond is cut from the front,
        // which keeps the newest sound.
        const size_t limit = kFifoLimitMs * sampleRate_ / 1000 * channels_;
        if (input->fifo.size() > limit) {
          input->fifo.erase(input->fifo.begin(), input->fifo.end() - limit);
        }
      } else {
        pa_usec_t latency = 0;
        int negative = 0;
        int64_t timestamp = monotonicNowNs();
        // The sound was played before it arrived here, so the latency is taken off: 20000 µs moves
        // the time back by 20000000 ns. Without a usable latency the arrival time stands.
        if (pa_stream_get_latency(stream, &latency, &negative) == 0 && !negative) {
          timestamp -= static_cast<int64_t>(latency) * 1000;
        }
        applyCaptureVolume(conversion_.data(), count, volume_);
        deliver(conversion_.data(), frames, timestamp);
      }
    }
    // Needed for discarded fragments too, or the next peek would return the same one again.
    pa_stream_drop(stream);
  }
}

// The callback is copied under the lock and called outside it, so it may itself call
// setAudioCallback. The delivery counts even with no callback set, which holds back the silent
// blocks.
void WasapiLoopbackCapturer::deliver(const int16_t* samples, int frames, int64_t timestampNs) {
  AudioCaptureCallback callback;
  {
    webrtc::MutexLock lock(&callbackMutex_);
    callback = callback_;
  }
  if (callback) callback(samples, frames, channels_, sampleRate_, timestampNs);
  delivered_ = true;
}

// Takes 10 ms blocks from the player queues until they no longer allow one, so a pass may deliver
// several or none. A block is 960 samples, the laggard limit 2880.
bool WasapiLoopbackCapturer::mixInputs() {
  const size_t block = static_cast<size_t>(sampleRate_ / 100) * channels_;
  const size_t laggardLimit = kLaggardLimitMs * sampleRate_ / 1000 * channels_;
  bool mixed = false;
  for (;;) {
    size_t fullest = 0;
    bool allFull = true;
    // A stream that has not played yet holds nobody back: the capture learns of it before its
    // monitor's first fragment, which may come a fragment after the others' of that moment, and
    // waiting for it left their sound a block late for as long as it played.
    for (auto& [index, input] : inputs_) {
      if (!input.heard) continue;
      fullest = std::max(fullest, input.fifo.size());
      allFull = allFull && input.fifo.size() >= block;
    }
    // With queues of 2000 and 500 samples the mixer waits for the shorter one; once the longer
    // holds 2880, it is mixed without the other.
    if (fullest < block || (!allFull && fullest < laggardLimit)) return mixed;
    // Sums are held in 32 bits, as two samples of 30000 already give 60000, too much for 16.
    mix_.assign(block, 0);
    for (auto& [index, input] : inputs_) {
      // A part of a block stays for the next: mixed now, the rest of this block would be silence
      // in the middle of that player's sound.
      if (input.fifo.size() < block) continue;
      for (size_t i = 0; i < block; ++i) mix_[i] += input.fifo[i];
      input.fifo.erase(input.fifo.begin(), input.fifo.begin() + block);
    }
    conversion_.resize(std::max(conversion_.size(), block));
    saturateToInt16(mix_.data(), conversion_.data(), block);
    applyCaptureVolume(conversion_.data(), block, volume_);
    // The queues keep no capture times, so a mixed block is stamped with the moment of mixing.
    deliver(conversion_.data(), sampleRate_ / 100, monotonicNowNs());
    mixed = true;
  }
}

// Runs on the capture thread between dispatches, where waiting for the server and freeing streams
// is allowed. The order matters: a new connection and a changed default both ask for a rebuild,
// which the later step then carries out in the same pass.
void WasapiLoopbackCapturer::handlePendingWork() {
  if (!connection_->good()) {
    if (!reportedLostServer_) {
      RTC_LOG(LS_ERROR) << kTag << ": sound server connection lost, reconnecting";
      reportedLostServer_ = true;
    }
    const int64_t now = monotonicNowNs();
    // At most one attempt a second; the passes between return here, and the loop goes on sending
    // silence.
    if (now < nextReconnectNs_) return;
    nextReconnectNs_ = now + 1000 * kMs;
    // The old streams hang on the old context, so they are closed before the connection is
    // replaced.
    closeStreams();
    // The loop stands still during this wait, so the limit is far below the one used by
    // initialize.
    auto fresh = PulseConnection::open(kTag, "Tovrela loopback", std::chrono::milliseconds(200));
    if (!fresh) return;
    connection_ = std::move(fresh);
    // The new context knows neither callback nor subscription; without them, changes of output and
    // new players would go unnoticed.
    pa_context_set_subscribe_callback(connection_->context(), &WasapiLoopbackCapturer::onEvent,
                                      this);
    pa_operation* subscribe = pa_context_subscribe(
        connection_->context(),
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                            PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SINK_INPUT),
        nullptr, nullptr);
    if (subscribe) pa_operation_unref(subscribe);
    reportedLostServer_ = false;
    rebuildStreams_ = true;
  }
  if (checkDefaults_) {
    // Cleared before the query, so an event that arrives while it waits is kept for the next pass.
    checkDefaults_ = false;
    PulseConnection::ServerDefaults defaults;
    if (renderEndpointId_.empty() && connection_->queryDefaults(&defaults, kServerTimeout) &&
        !defaults.sink.empty() && defaults.sink != sinkName_) {
      RTC_LOG(LS_INFO) << kTag << ": default output changed to " << defaults.sink
                       << ", following it";
      rebuildStreams_ = true;
    }
  }
  if (rebuildStreams_) {
    rebuildStreams_ = false;
    // The reopening lists all players itself, so the queued ones need no query of their own.
    checkInputs_.clear();
    RTC_LOG(LS_WARNING) << kTag << ": capture stream ended, reopening on the current output";
    if (!openStreams()) {
      closeStreams();
      // Tried again at the next sink or server change; silence flows meanwhile.
    }
  }
  if (!checkInputs_.empty()) {
    std::set<uint32_t> pending;
    // Emptied by a swap, so events that come in later gather in a fresh set. The answers are not
    // awaited; they reach addSinkInput during a later dispatch.
    pending.swap(checkInputs_);
    for (uint32_t index : pending) {
      pa_operation* op = pa_context_get_sink_input_info(
          connection_->context(), index,
          [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            if (!eol && info) static_cast<WasapiLoopbackCapturer*>(data)->addSinkInput(*info);
          },
          this);
      if (op) pa_operation_unref(op);
    }
  }
  // Streams marked dead inside callbacks are closed here, outside dispatch, and whatever their
  // queue still held is dropped.
  for (auto it = inputs_.begin(); it != inputs_.end();) {
    if (it->second.dead) {
      closeStream(it->second.stream);
      it = inputs_.erase(it);
    } else {
      ++it;
    }
  }
}

void WasapiLoopbackCapturer::captureThread() {
  setCurrentThreadName("halvo-loopback");
  RTC_LOG(LS_INFO) << kTag << ": Capture thread started";
  if (raiseAudioThreadPriority(kTag)) {
    RTC_LOG(LS_INFO) << kTag << ": MMCSS 'Pro Audio' registered for capture thread";
  } else {
    RTC_LOG(LS_WARNING) << kTag << ": AvSetMmThreadCharacteristics failed: " << errno
                        << " (continuing with TIME_CRITICAL only)";
  }
  const int framesPer10ms = std::max(1, sampleRate_ / 100);
  const std::vector<int16_t> silence(static_cast<size_t>(framesPer10ms) * channels_, 0);
  int64_t silenceDeadline = monotonicNowNs() + kSilenceAfterNs;
  while (!stopRequested_) {
    // Reset before dispatching, because whole-sink audio is delivered from within iterate and
    // mixed audio only afterwards in mixInputs.
    delivered_ = false;
    connection_->iterate(std::chrono::milliseconds(10));
    if (stopRequested_) break;
    handlePendingWork();
    mixInputs();
    const int64_t now = monotonicNowNs();
    if (delivered_) {
      silenceDeadline = now + kSilenceAfterNs;
    } else {
      AudioCaptureCallback callback;
      {
        webrtc::MutexLock lock(&callbackMutex_);
        callback = callback_;
      }
      // The deadline moves 10 ms per block, so silence keeps pace with the clock: a pass 20 ms
      // past the deadline sends three blocks, for 0, 10 and 20 ms.
      for (int sent = 0; callback && now >= silenceDeadline && !stopRequested_ &&
                         sent < kMaxSilentBlocksPerPass;
           ++sent) {
        callback(silence.data(), framesPer10ms, channels_, sampleRate_, now);
        silenceDeadline += 10 * kMs;
      }
      // A backlog still above 100 ms after the burst is given up, not sent later. This also keeps
      // the deadline near the present while no callback is set.
      if (now - silenceDeadline > kSilenceAfterNs) silenceDeadline = now;
    }
  }
  RTC_LOG(LS_INFO) << kTag << ": Capture thread stopped";
}

}  // namespace halvo::internal
