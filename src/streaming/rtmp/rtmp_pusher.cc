/*
 * Publishes camera or external video, together with audio that arrives already encoded, to an RTMP
 * server and can preview the same video. Control calls run on one control queue through
 * blockingCall(), and the results of connection attempts are posted to that queue too. Video goes
 * from the source through the frame broadcaster to the renderer and the encoder, then over a send
 * queue to the client; audio reaches the client through a worker thread. mutex_ guards the state
 * these threads share, and connectGeneration_ lets late results of an earlier attempt be
 * recognised and dropped. initialize() has to come before a push or a preview.
 */
#include "streaming/rtmp/rtmp_pusher.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <type_traits>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/units/time_delta.h"
#include "encoder/mf_aac_encoder.h"
#include "encoder/webrtc_encoder_adapter.h"
#include "encoder/webrtc_opus_audio_encoder.h"
#include "internal/thread_name.h"
#include "platform/desktop/desktop_platform.h"
#include "platform/desktop/video_renderer_registry.h"
#include "rtc_base/event.h"
#include "rtc_base/logging.h"
#include "streaming/rtmp/rtmp_audio_encoder_config.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "RtmpPusher";
constexpr char kEncoderSink[] = "rtmp-encoder";
constexpr char kPreviewSink[] = "preview-renderer";
constexpr int kOpusRate = 48000;
constexpr int kOpusPreSkip = 312;

bool isPushingState(int s) { return s == PUSHING || s == PREVIEWING_AND_PUSHING; }
bool isPreviewingState(int s) { return s == PREVIEWING || s == PREVIEWING_AND_PUSHING; }
bool isActiveState(int s) { return s == PREVIEWING || s == PUSHING || s == PREVIEWING_AND_PUSHING; }

std::string withoutQuery(const std::string& url) {
  const size_t q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q);
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

const char* sourceTypeName(VideoSourceType type) {
  switch (type) {
    case VideoSourceType::CAMERA: return "CAMERA";
    case VideoSourceType::SCREEN: return "SCREEN";
    case VideoSourceType::WINDOW: return "WINDOW";
    case VideoSourceType::BITMAP: return "BITMAP";
  }
  return "UNKNOWN";
}

// Shared by all pushers of the process and used for nothing but thinning out the frame log.
std::atomic<uint64_t> capturedFrameCounter{0};

}  // namespace

bool isFatalConnectError(const std::string& message) {
  // Lowercasing first lets one spelling of each part match every capitalisation. A part counts
  // wherever it stands in the text, including the "forbidden" that the client puts in its message
  // when a server refuses the publish.
  const std::string text = lowerAscii(message);
  for (const char* part : {"unsupported protocol", "unresolvedaddress", "unknownhost", "forbidden", "403",
                           "unauthorized", "401", "badname"}) {
    if (contains(text, part)) return true;
  }
  return false;
}

std::string describeConnectError(const std::string& message) {
  // The order of the checks is their precedence: a text holding both "badname" and "403" is
  // reported as a bad stream name. A message that matches nothing is returned in its original
  // spelling, not the lowercased one.
  const std::string text = lowerAscii(message);
  if (contains(text, "unresolvedaddress") || contains(text, "unknownhost"))
    return "Cannot resolve address, check URL or network";
  if (contains(text, "network is unreachable")) return "Network unreachable, check connection";
  if (contains(text, "timeout")) return "Connection timeout";
  if (contains(text, "connection refused")) return "Connection refused, check server";
  if (contains(text, "badname")) return "Invalid stream name or duplicate stream";
  if (contains(text, "forbidden") || contains(text, "403")) return "Access forbidden (403)";
  if (contains(text, "unauthorized") || contains(text, "401")) return "Authentication failed (401)";
  if (contains(text, "broken pipe") || contains(text, "epipe")) return "Connection broken";
  return message;
}

std::vector<uint8_t> makeRtmpAacAudioSpecificConfig(int sampleRate, int channels) {
  std::vector<uint8_t> asc = makeAacAudioSpecificConfig(sampleRate, channels);
  // The 4-bit frequency index straddles two bytes: three low bits of the first and the top bit of
  // the second. For the bytes 12 10 this is (2 << 1) | 0 = 4, the index of 44100 Hz. An index of 4
  // with any other rate means the config does not name the real rate, so it is rebuilt below with
  // the rate written out.
  const int index = ((asc[0] & 0x07) << 1) | (asc[1] >> 7);
  if (index != 4 || sampleRate == 44100) return asc;
  // Object type 2, frequency index 15 with the rate spelled out, channel configuration, and the
  // three zero bits of the GA specific config: 40 bits.
  const uint64_t bits = (uint64_t{2} << 35) | (uint64_t{15} << 31) | (uint64_t(sampleRate & 0xFFFFFF) << 7) |
                        (uint64_t(channels & 0x0F) << 3);
  std::vector<uint8_t> out(5);
  // Writes the 40 bits most significant byte first. A rate of 50000 with 2 channels gives 17 80 61
  // A8 10.
  for (int i = 0; i < 5; ++i) out[i] = static_cast<uint8_t>((bits >> (8 * (4 - i))) & 0xFF);
  return out;
}

std::unique_ptr<IPusher> createRtmpPusher() { return std::make_unique<RtmpPusher>(); }

RtmpPusher::RtmpPusher() : RtmpPusher(Dependencies()) {}

// Each dependency the caller left empty gets its real implementation, so a caller can replace just
// one of them. The control queue is created here rather than in initialize(), because initialize()
// itself already runs through blockingCall().
RtmpPusher::RtmpPusher(Dependencies dependencies) : deps_(std::move(dependencies)) {
  if (!deps_.makeCamera) deps_.makeCamera = [] { return createCameraCapturer(); };
  if (!deps_.makeEncoder) deps_.makeEncoder = []() -> std::shared_ptr<IVideoEncoder> { return createH264EncoderAdapter(); };
  if (!deps_.makeClient) deps_.makeClient = [] { return std::make_shared<FFmpegRtmpClient>(); };
  if (!deps_.steadyNs) {
    deps_.steadyNs = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  controlQueueFactory_ = webrtc::CreateDefaultTaskQueueFactory();
  controlQueue_ = controlQueueFactory_->CreateTaskQueue("halvo-rtmp-control",
                                                        webrtc::TaskQueueFactory::Priority::NORMAL);
  RTC_LOG(LS_VERBOSE) << kTag << ": Created";
}

RtmpPusher::~RtmpPusher() {
  const bool onQueue = controlQueue_ && controlQueue_->IsCurrent();
  if (onQueue) RTC_LOG(LS_ERROR) << kTag << ": destroyed on its own control queue";
  release();
  if (!onQueue) {
    controlQueue_.reset();
    controlQueueFactory_.reset();
  } else {
    // Deleting the queue from its own task would wait for itself; leave it to end on its own.
    controlQueue_.release();
  }
  RTC_LOG(LS_VERBOSE) << kTag << ": Destroyed";
  videoSendQueue_.reset();
  videoSendQueueFactory_.reset();
}

// Runs `body` on the control queue and waits for it, which puts control calls in one order
// whatever thread they come from. Called on the queue itself it runs `body` directly, since
// waiting there for a task behind the current one would never end. The caller must not hold mutex_
// or any other lock that `body` takes.
template <typename F>
auto RtmpPusher::blockingCall(F&& body) -> decltype(body()) {
  using Result = decltype(body());
  if (!controlQueue_ || controlQueue_->IsCurrent()) return body();
  rtc::Event done;
  if constexpr (std::is_void_v<Result>) {
    // Capturing by reference works because this frame stays alive until the event is set, and
    // setting it is the task's last step.
    controlQueue_->PostTask([&] {
      body();
      done.Set();
    });
    done.Wait(rtc::Event::kForever);
  } else {
    // The result needs a default value, as it exists before the task fills it in.
    Result result{};
    controlQueue_->PostTask([&] {
      result = body();
      done.Set();
    });
    done.Wait(rtc::Event::kForever);
    return result;
  }
}

// A listener takes precedence: while one is set, the plain callback is not called. With neither
// set the report is dropped, which is the case during the rest of release() once it has cleared
// them.
void RtmpPusher::notifyState(StreamingState state, const std::string& message, const StreamingExtras& extras) {
  if (listener != nullptr) {
    listener->onStateUpdate(state, message, extras);
  } else if (stateCallback) {
    stateCallback(state, message, extras);
  }
}

// Uses the same precedence as notifyState(). The types passed in are 0 for pushing and connecting,
// 2 for preview and camera, and 3 for the encoder.
void RtmpPusher::notifyError(int type, const std::string& message) {
  StreamingError error;
  error.type = type;
  error.message = message;
  if (listener != nullptr) {
    listener->onError(error);
  } else if (errorCallback) {
    errorCallback(error);
  }
}

// These three read the atomic state without the queue or mutex_, so they answer at once even while
// a control call is blocked. The answer can be out of date by the time the caller uses it.
PusherState RtmpPusher::state() { return static_cast<PusherState>(state_.load()); }
bool RtmpPusher::isPreviewing() { return isPreviewingState(state_.load()); }
bool RtmpPusher::isPushing() { return isPushingState(state_.load()); }

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool RtmpPusher::initialize(const StreamingConfig& config) {
  return blockingCall([&] {
    RTC_LOG(LS_INFO) << kTag << ": initialize() - ENTRY";
    std::lock_guard<std::mutex> lock(mutex_);
    RTC_LOG(LS_INFO) << kTag << ": initialize() - mutex acquired, state=" << state_.load();
    // A repeated call succeeds but leaves the first configuration in place; updateConfig() is the
    // way to change it. After release() the state is UNINITIALIZED again, so the pusher can be
    // initialized anew.
    if (state_.load() != UNINITIALIZED) {
      RTC_LOG(LS_WARNING) << kTag << ": Already initialized (state=" << state_.load() << ")";
      return true;
    }
    config_ = config;
    maxRetries_ = config.retryLimit;
    retryDelayMs_ = config.retryIntervalMs;
    RTC_LOG(LS_INFO) << kTag << ": initialize() - calling platformInitialize()";
    RTC_LOG(LS_INFO) << kTag << ": platformInitialize() - ENTRY";
    RTC_LOG(LS_INFO) << kTag << ": Platform initialized (camera deferred until first use)";
    RTC_LOG(LS_INFO) << kTag << ": initialize() - platformInitialize() done";
    state_.store(INITIALIZED);
    notifyState(StreamingState::IDLE, "Initialized");
    if (!videoSendQueue_) {
      videoSendQueueFactory_ = webrtc::CreateDefaultTaskQueueFactory();
      videoSendQueue_ = videoSendQueueFactory_->CreateTaskQueue("halvo-rtmp-video-send",
                                                                webrtc::TaskQueueFactory::Priority::HIGH);
    }
    RTC_LOG(LS_INFO) << kTag << ": Initialized " << config.width << "x" << config.height << " @" << config.fps << "fps";
    return true;
  });
}

// Ends the audio worker and waits for it. mutex_ must not be held here: the worker takes it in
// onEncodedAudioFrame(), and the join would then wait for a thread that waits for the caller.
void RtmpPusher::stopAudioWorker() {
  if (!audioWorkerRunning_.load() && !audioWorker_.joinable()) return;
  {
    // The flag changes under the queue's mutex so that the worker cannot test it, miss the change
    // and then go to sleep after the notification has passed.
    std::lock_guard<std::mutex> lock(audioQueueMutex_);
    audioWorkerRunning_.store(false);
  }
  audioQueueCv_.notify_all();
  if (audioWorker_.joinable()) audioWorker_.join();
}

// Tears everything down and leaves the pusher uninitialized; a second call returns early. mutex_
// is dropped around the audio join and the stream stop, because both wait for code that may take
// it, and the state is checked again once it is reacquired.
void RtmpPusher::release() {
  blockingCall([&] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_.load() == UNINITIALIZED) {
      RTC_LOG(LS_INFO) << kTag << ": release() - already released, returning";
      return;
    }
    RTC_LOG(LS_INFO) << kTag << ": release() - starting, state=" << state_.load();
    lock.unlock();
    stopAudioWorker();
    lock.lock();
    RTC_LOG(LS_INFO) << kTag << ": release() - mutex acquired, state=" << state_.load();
    if (state_.load() == UNINITIALIZED) {
      RTC_LOG(LS_INFO) << kTag << ": release() - already released by another thread, returning";
      return;
    }
    stopped_.store(true);
    RTC_LOG(LS_INFO) << kTag << ": release() - clearing callbacks...";
    listener = nullptr;
    statsCallback = nullptr;
    errorCallback = nullptr;
    stateCallback = nullptr;
    RTC_LOG(LS_INFO) << kTag << ": release() - callbacks cleared";
    if (isPushingState(state_.load())) {
      RTC_LOG(LS_INFO) << kTag << ": release() - stopping stream (state=" << state_.load() << ")...";
    } else {
      RTC_LOG(LS_INFO) << kTag << ": release() - calling platformStopStream() for cleanup (state=" << state_.load()
                       << ")";
    }
    const bool wasPreviewing = isPreviewingState(state_.load());
    // Taken before the fields are cleared, because the callback is detached further down, after
    // the lock has been dropped.
    IVideoSource* source = isExternalSourceActive_ ? externalVideoSource_ : nullptr;
    acceptExternalFrames_.store(false);
    isExternalSourceActive_ = false;
    pushPending_ = false;
    platformView_ = 0;
    filter_ = nullptr;
    externalVideoSource_ = nullptr;
    // Set before the teardown starts, so encoded frames still in flight fail the pushing check and
    // are dropped.
    state_.store(UNINITIALIZED);
    lock.unlock();
    if (source != nullptr) {
      RTC_LOG(LS_INFO) << kTag << ": release() - detaching external video source callback";
      source->setFrameCallback(nullptr);
    }
    platformStopStream();
    RTC_LOG(LS_INFO) << kTag << ": release() - stream stopped";
    RTC_LOG(LS_INFO) << kTag
                     << (wasPreviewing ? ": release() - stopping preview..."
                                       : ": release() - calling platformStopPreview() for cleanup");
    lock.lock();
    platformStopPreview();
    RTC_LOG(LS_INFO) << kTag << ": release() - preview stopped";
    RTC_LOG(LS_INFO) << kTag << ": release() - calling platformRelease()...";
    platformRelease();
    lock.unlock();
    RTC_LOG(LS_INFO) << kTag << ": release() - platformRelease() done";
    // Goes after the encoder that feeds it has been released, and without mutex_, which the queued
    // video tasks take.
    videoSendQueue_.reset();
    videoSendQueueFactory_.reset();
    RTC_LOG(LS_INFO) << kTag << ": release() completed successfully";
  });
}

// Starts a push and returns once the connection attempt is under way. True therefore does not mean
// that the server accepted the stream: that is reported later as STREAMING, and a failure as
// RECONNECTING or FAILED.
bool RtmpPusher::startPush(const std::string& url, const std::string& tcUrl) {
  return blockingCall([&] {
    RTC_LOG(LS_INFO) << kTag << ": startPush() - attempting to acquire mutex...";
    std::unique_lock<std::mutex> lock(mutex_);
    RTC_LOG(LS_INFO) << kTag << ": startPush() - mutex acquired, state=" << state_.load();
    if (state_.load() == UNINITIALIZED) {
      RTC_LOG(LS_ERROR) << kTag << ": Not initialized (state=UNINITIALIZED)";
      notifyError(0, "Not initialized");
      return false;
    }
    // pushPending_ covers the time between the start of an attempt and its outcome, when the state
    // does not say pushing yet. A second call in that time returns true and its URL is ignored.
    if (isPushingState(state_.load()) || pushPending_) {
      RTC_LOG(LS_WARNING) << kTag << ": Already streaming or connecting (state=" << state_.load() << ")";
      return true;
    }
    const bool previewing = isPreviewingState(state_.load());
    RTC_LOG(LS_INFO) << kTag << ": startPush() - state check: isPreviewing=" << (previewing ? 1 : 0)
                     << ", isExternalSourceActive_=" << isExternalSourceActive_
                     << ", videoCapturer_=" << (videoCapturer_ ? "yes" : "no")
                     << ", isCapturing=" << (videoCapturer_ && videoCapturer_->isCapturing() ? 1 : 0);
    if (!previewing && !isExternalSourceActive_) {
      RTC_LOG(LS_WARNING) << kTag
                          << ": No preview and no external source - stream may be audio-only or will auto-start camera";
      // Without a preview nobody has started the camera yet. A camera that is missing or fails to
      // start is logged and the push goes on, since the stream may still carry audio.
      ensureCameraCapturer();
      if (videoCapturer_ && !videoCapturer_->isCapturing()) {
        RTC_LOG(LS_INFO) << kTag << ": startPush() - starting camera capture (this may be slow)...";
        const int result = videoCapturer_->start();
        if (result != 0) {
          RTC_LOG(LS_ERROR) << kTag << ": Failed to start camera capture for streaming: " << result;
        } else {
          RTC_LOG(LS_INFO) << kTag << ": Camera capture started for streaming (no preview)";
        }
        RTC_LOG(LS_INFO) << kTag << ": startPush() - camera capture started/attempted";
      }
    }
    stopped_.store(false);
    retryCount_.store(0);
    url_ = url;
    tcUrl_ = tcUrl;
    pushPending_ = true;
    lock.unlock();
    RTC_LOG(LS_INFO) << kTag << ": startPush() - dispatching CONNECTING state...";
    notifyState(StreamingState::CONNECTING, "Connecting to server");
    RTC_LOG(LS_INFO) << kTag << ": startPush() - calling platformStartStream()...";
    if (platformStartStream(url)) {
      RTC_LOG(LS_INFO) << kTag << ": Stream connection initiated to " << withoutQuery(url);
      return true;
    }
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start stream";
    lock.lock();
    pushPending_ = false;
    lock.unlock();
    notifyState(StreamingState::FAILED, "Failed to connect");
    notifyError(0, "Failed to start stream");
    return false;
  });
}

// Prepares the encoder and launches the connection thread. The caller must have set url_ and
// pushPending_ and must not hold mutex_. `url` serves for the log; startConnect() reads the
// address from url_.
bool RtmpPusher::platformStartStream(const std::string& url) {
  RTC_LOG(LS_INFO) << kTag << ": Platform start stream to " << withoutQuery(url);
  // Raised before the old thread is joined, so whatever that attempt has posted or still posts is
  // recognised as stale.
  ++connectGeneration_;
  joinConnectThread();
  stopped_.store(false);
  std::unique_lock<std::mutex> lock(mutex_);
  // The lock was free until here, so a stop or release may have withdrawn the push in the
  // meantime.
  if (!pushPending_ || state_.load() == UNINITIALIZED) {
    RTC_LOG(LS_INFO) << kTag << ": platformStartStream() cancelled before encoder init";
    return false;
  }
  resetStreamTiming();
  RTC_LOG(LS_INFO) << kTag << ": platformStartStream() - calling initializeEncoder()...";
  if (!initializeEncoder()) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize encoder for streaming";
    return false;
  }
  if (!videoEncoder_) {
    RTC_LOG(LS_ERROR) << kTag << ": Encoder is null after initialization!";
    return false;
  }
  RTC_LOG(LS_INFO) << kTag << ": Encoder initialized=" << videoEncoder_->isInitialized()
                   << ", ready=" << videoEncoder_->isReady();
  // startConnect() takes mutex_ itself.
  lock.unlock();
  startConnect();
  return true;
}

void RtmpPusher::stopPush() {
  blockingCall([&] {
    // Comes before mutex_ is taken, as the worker may need that lock to finish its current frame.
    stopAudioWorker();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!isPushingState(state_.load()) && !pushPending_) {
      RTC_LOG(LS_INFO) << kTag << ": Not pushing, nothing to stop (state=" << state_.load() << ")";
      return;
    }
    stopped_.store(true);
    pushPending_ = false;
    const bool wasPreviewing = isPreviewingState(state_.load());
    lock.unlock();
    // Runs unlocked because it takes mutex_ itself and waits for threads that do. A release may
    // have come in between, which is why the state is tested again before it is overwritten.
    platformStopStream();
    lock.lock();
    if (state_.load() != UNINITIALIZED) state_.store(wasPreviewing ? PREVIEWING : INITIALIZED);
    const int now = state_.load();
    lock.unlock();
    notifyState(StreamingState::STOPPED, "Stream stopped");
    RTC_LOG(LS_INFO) << kTag << ": Stream stopped, state=" << now;
  });
}

void RtmpPusher::joinConnectThread() {
  // A connect that is still in its handshake is told to give up, so stopping never waits for a
  // server that does not answer.
  if (connectingClient_) connectingClient_->abort();
  // The thread object has to be joined before startConnect() assigns a new one, since assigning to
  // a joinable std::thread terminates the process.
  if (connectThread_.joinable()) connectThread_.join();
  connectingClient_.reset();
}

// Takes the stream apart from source to network. The encoder and the client are moved out of their
// members under the lock, so the frame paths find no client and return; the slow calls on them
// then run without mutex_, which the encoder's output path takes.
void RtmpPusher::platformStopStream() {
  RTC_LOG(LS_INFO) << kTag << ": Platform stop stream";
  stopped_.store(true);
  // Makes pending results, errors and delayed retries of the current attempt stale.
  ++connectGeneration_;
  std::shared_ptr<IVideoEncoder> encoder;
  std::shared_ptr<FFmpegRtmpClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder = std::move(videoEncoder_);
    client = std::move(rtmpClient_);
    encoderInitialized_ = false;
    audioConfigSent_ = false;
  }
  // The encoder leaves the broadcaster before it is flushed and released, so no new frame is
  // handed to it from there during its shutdown.
  if (encoder) frameBroadcaster_.removeSink(encoder.get());
  encoderSinkRegistered_ = false;
  if (client) client->disconnect();
  if (encoder) {
    encoder->flush();
    encoder->release();
  }
  // Takes back the target size that initializeEncoder() set.
  frameBroadcaster_.setTargetSize(0, 0);
  // Has to follow the disconnect above. connectingClient_ can still be the very client that was
  // publishing, and its abort() would cut off the queued packets and the trailer.
  joinConnectThread();
}

// ---------------------------------------------------------------------------------------------
// Connection and retries

void RtmpPusher::startConnect() {
  joinConnectThread();
  // Copied into each posted callback. If the member has moved on by the time the task runs, the
  // task belongs to an earlier attempt.
  const uint64_t generation = connectGeneration_;
  std::string url, tcUrl, xorKey;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url = url_;
    tcUrl = tcUrl_;
    xorKey = config_.xorKey;
  }
  std::shared_ptr<FFmpegRtmpClient> client = deps_.makeClient();
  if (!xorKey.empty()) {
    // The streaming manager refuses such a key before it reaches a publisher; one made directly
    // with it publishes unscrambled.
    if (!client->setXorKey(xorKey)) RTC_LOG(LS_ERROR) << kTag << ": failed to apply xorKey to the RTMP client";
  } else {
    RTC_LOG(LS_WARNING) << kTag << ": session encryption = OFF (no xorKey)";
  }
  // Only a failure is handled here; success is taken from the return value of connect(). The
  // callback can run on a client or connection thread, so it hops to the control queue before it
  // touches the pusher.
  client->setStateCallback([this, generation](RtmpConnectionState state, const std::string& message) {
    if (state != RtmpConnectionState::Failed) return;
    controlQueue_->PostTask([this, generation, message] { onClientFailure(generation, message); });
  });
  client->setErrorCallback([this, generation](int code, const std::string& message) {
    controlQueue_->PostTask([this, generation, code, message] { onClientError(generation, code, message); });
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client->setVideoFps(config_.fps);
    // Dropping to whole kilobits turns 2500000 into 2500. A configured rate below 1000 gives 0,
    // which switches throttling and recovery off for this connection.
    nominalBitrateKbps_ = config_.videoBitrate / 1000;
    currentBitrateKbps_ = nominalBitrateKbps_;
    nominalFps_ = config_.fps;
    currentFps_ = config_.fps;
    softCeilingKbps_ = 0;
    lastThrottleMs_ = lastRecoverMs_ = lastCongestionMs_ = lastCeilingRaiseMs_ = 0;
    // A reconnect keeps the encoder, still at the rates the last connection throttled it to; the
    // first frame sent on this one gives it the nominal rates again. Recovery would not, since the
    // state it reads has nothing left to raise.
    encoderRatesApplied_ = false;
  }
  client->setKeyframeRequestCallback([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (videoEncoder_) videoEncoder_->requestKeyFrame();
  });
  client->setCongestionCallback([this](int ms, bool isWriteLatency) { onCongestion(ms, isWriteLatency); });
  // Cleared before the thread exists, so a mark left by the previous attempt cannot hide a failure
  // of this one.
  connectFailureReported_ = false;
  connectingClient_ = client;
  connectThread_ = std::thread([this, client, url, tcUrl, generation] {
    setCurrentThreadName("halvo-push-connect");
    RTC_LOG(LS_INFO) << kTag << ": RTMP connection thread - connect() to " << withoutQuery(url)
                     << " tcUrl=" << (tcUrl.empty() ? std::string("(default)") : withoutQuery(tcUrl));
    const bool connected = client->connect(url, tcUrl);
    // Posted after connect() has returned, so a failure reported from within connect() is already
    // ahead of it in the queue. onConnectResult() relies on that order when it looks at
    // connectFailureReported_.
    controlQueue_->PostTask([this, client, generation, connected] { onConnectResult(generation, client, connected); });
  });
}

// Marks the failure as handled before acting on it, so the connect result that follows does not
// report it a second time.
void RtmpPusher::onClientFailure(uint64_t generation, const std::string& message) {
  if (generation != connectGeneration_ || stopped_.load()) return;
  connectFailureReported_ = true;
  onConnectionFailed(message);
}

void RtmpPusher::onClientError(uint64_t generation, int code, const std::string& message) {
  if (generation != connectGeneration_ || stopped_.load()) return;
  RTC_LOG(LS_ERROR) << kTag << ": RTMP error " << code << ": " << message;
  // Code -2 is the client's word that the video size no longer fits the stream it opened, which
  // calls for a new connection but is not a failure.
  if (code == -2) {
    onResolutionChangedMidStream();
  } else {
    // Every other error of the client is a failed write: the connection carries nothing more.
    onConnectionLost(message);
  }
}

// Turns a broken publish into a failed connection attempt. Dropping back to the state without
// pushing makes both frame paths discard their input, while pushPending_ keeps the push alive for
// stopPush() and startPush(). The encoder stays registered for the next connection.
void RtmpPusher::onConnectionLost(const std::string& message) {
  std::shared_ptr<FFmpegRtmpClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isPushingState(state_.load())) return;
    client = std::move(rtmpClient_);
    state_.store(state_.load() == PREVIEWING_AND_PUSHING ? PREVIEWING : INITIALIZED);
    pushPending_ = true;
    resetStreamTiming();
  }
  RTC_LOG(LS_WARNING) << kTag << ": Connection lost while publishing: " << message;
  // Raised before disconnect(), so errors the dying client still reports are ignored.
  ++connectGeneration_;
  if (client) client->disconnect();
  // From here on it is a failed connection attempt: a refusal ends the push, anything else
  // goes through the retry budget.
  onConnectionFailed(message);
}

void RtmpPusher::onConnectResult(uint64_t generation, std::shared_ptr<FFmpegRtmpClient> client, bool connected) {
  if (generation != connectGeneration_ || stopped_.load()) {
    RTC_LOG(LS_INFO) << kTag << ": stale RTMP connect result (stopped or superseded), dropping";
    // Nobody else will take this client any more, so it is closed here, even if its connection
    // succeeded.
    client->disconnect();
    return;
  }
  if (connected) {
    RTC_LOG(LS_INFO) << kTag << ": RTMP connected, storing client";
    // The client is stored and told its audio parameters before onConnected() switches the state
    // to pushing; from that moment frames are sent to it.
    onRtmpConnectedMedia(client);
    onConnected();
    return;
  }
  client->disconnect();
  // The reported failure has already led to a retry or ended the push. What remains is a connect()
  // that returned false without reporting anything; that ends the push with no retry.
  if (connectFailureReported_) return;
  leaveStreamingState();
  notifyState(StreamingState::FAILED, "Failed to connect to RTMP server");
  notifyError(0, "Failed to connect to RTMP server");
}

void RtmpPusher::onConnected() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_.load() == UNINITIALIZED || stopped_.load()) {
    RTC_LOG(LS_INFO) << kTag << ": Ignoring connection success after stop/release";
    return;
  }
  // A connection that got this far restores the full retry budget for the next loss.
  retryCount_.store(0);
  pushPending_ = false;
  if (state_.load() == INITIALIZED) state_.store(PUSHING);
  if (state_.load() == PREVIEWING) state_.store(PREVIEWING_AND_PUSHING);
  // A worker survives a lost connection and is reused after the reconnect. One that has ended must
  // be joined before its thread object can be assigned again.
  if (!audioWorkerRunning_.load()) {
    if (audioWorker_.joinable()) audioWorker_.join();
    audioWorkerRunning_.store(true);
    audioWorker_ = std::thread([this] { audioWorkerMain(); });
    RTC_LOG(LS_INFO) << kTag << ": Audio worker thread started";
  }
  const std::string url = url_;
  lock.unlock();
  notifyState(StreamingState::STREAMING, "Publishing",
              StreamingExtras{{"protocol", std::string("rtmp")}, {"url", url}});
  RTC_LOG(LS_INFO) << kTag << ": Connection successful, state=" << state_.load();
}

// Ends a push that will not be retried and keeps a running preview. The encoder is detached from
// the frames but not released, so encoderInitialized_ stays set and a later startPush() uses it
// again.
void RtmpPusher::leaveStreamingState() {
  std::shared_ptr<IVideoEncoder> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder = videoEncoder_;
  }
  if (encoder) frameBroadcaster_.removeSink(encoder.get());
  encoderSinkRegistered_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load() == PREVIEWING_AND_PUSHING) state_.store(PREVIEWING);
  if (state_.load() == PUSHING) state_.store(INITIALIZED);
  pushPending_ = false;
}

// Decides between giving up and retrying. The fatal check reads the raw message while the owner
// gets the described text: a message with "403" in it ends the push at once as "Access forbidden
// (403)", whereas a timeout uses up one retry.
void RtmpPusher::onConnectionFailed(const std::string& message) {
  if (stopped_.load()) {
    RTC_LOG(LS_INFO) << kTag << ": Ignoring connection failure after stop/release";
    return;
  }
  const std::string text = describeConnectError(message);
  RTC_LOG(LS_ERROR) << kTag << ": Connection failed: " << text;
  if (isFatalConnectError(message)) {
    RTC_LOG(LS_WARNING) << kTag << ": fatal error, not retrying: " << message;
    leaveStreamingState();
    notifyState(StreamingState::FAILED, text);
    notifyError(0, text);
    return;
  }
  if (!scheduleRetry(text)) {
    leaveStreamingState();
    notifyState(StreamingState::FAILED, "Max retries reached: " + text);
    notifyError(0, "Max retries reached");
  }
}

// Queues one more attempt, or returns false when the budget is spent. With a limit of 3, the first
// three failures schedule retries 1/3 to 3/3 and the fourth returns false; a limit of 0 allows
// none.
bool RtmpPusher::scheduleRetry(const std::string& text) {
  int maxRetries;
  int64_t delayMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    maxRetries = maxRetries_;
    delayMs = retryDelayMs_;
  }
  if (retryCount_.load() >= maxRetries) {
    RTC_LOG(LS_WARNING) << kTag << ": Max retries (" << maxRetries << ") reached";
    return false;
  }
  const int n = ++retryCount_;
  notifyState(StreamingState::RECONNECTING,
              "Retry " + std::to_string(n) + "/" + std::to_string(maxRetries) + ": " + text);
  RTC_LOG(LS_INFO) << kTag << ": Scheduling retry " << n << "/" << maxRetries << " in " << delayMs << "ms";
  // The wait does not block the queue, so a stop or a new start can come first. Both raise the
  // generation, and the delayed task then does nothing.
  const uint64_t generation = connectGeneration_;
  controlQueue_->PostDelayedTask(
      [this, generation, maxRetries] {
        if (generation != connectGeneration_ || stopped_.load()) return;
        RTC_LOG(LS_INFO) << kTag << ": retrying connection " << retryCount_.load() << "/" << maxRetries;
        startConnect();
      },
      webrtc::TimeDelta::Millis(std::max<int64_t>(0, delayMs)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sources and preview

bool RtmpPusher::ensureCameraCapturer() {
  if (videoCapturer_) return true;
  std::unique_ptr<IVideoCapturer> capturer = deps_.makeCamera();
  if (!capturer) {
    RTC_LOG(LS_WARNING) << kTag << ": No video capturer available (external source only)";
    return false;
  }
  CameraCaptureConfig camera;
  camera.width = config_.width;
  camera.height = config_.height;
  camera.frameRate = config_.fps;
  camera.facing = config_.cameraFacing;
  if (capturer->initialize(camera) != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": Failed to initialize video capturer (no camera available?)";
    return false;
  }
  // Installed after initialize() has succeeded, so a discarded camera never holds a callback into
  // the pusher.
  capturer->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onCapturedFrame(frame); });
  capturer->setErrorCallback([this](int code, const std::string& message) {
    RTC_LOG(LS_ERROR) << kTag << ": Capturer error " << code << ": " << message;
    notifyError(2, message);
  });
  videoCapturer_ = std::move(capturer);
  RTC_LOG(LS_INFO) << kTag << ": Video capturer initialized on demand";
  return true;
}

void RtmpPusher::onCapturedFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return;
  // Logs one frame in thirty, beginning with the first.
  if (capturedFrameCounter.fetch_add(1) % 30 == 0)
    RTC_LOG(LS_VERBOSE) << kTag << ": onCapturedFrame: type=" << static_cast<int>(frame->type());
  frameBroadcaster_.onFrame(frame);
}

// Attaches a view and starts whichever source is active. If a preview is already running it
// returns true and keeps the old view.
bool RtmpPusher::startPreview(uintptr_t view) {
  return blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() == UNINITIALIZED) {
      RTC_LOG(LS_ERROR) << kTag << ": Not initialized (state=UNINITIALIZED)";
      notifyError(2, "Not initialized");
      return false;
    }
    if (view == 0) {
      RTC_LOG(LS_ERROR) << kTag << ": Invalid platform view";
      notifyError(2, "Invalid platform view");
      return false;
    }
    if (isPreviewingState(state_.load())) {
      RTC_LOG(LS_VERBOSE) << kTag << ": Already previewing (state=" << state_.load() << ")";
      return true;
    }
    platformView_ = view;
    if (!platformStartPreview(view)) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to start preview";
      notifyState(StreamingState::FAILED, "Failed to start preview");
      notifyError(2, "Failed to start camera preview");
      return false;
    }
    // A preview added to a running push is a change of state without a report; a preview on its
    // own is reported as IDLE.
    if (state_.load() == PUSHING) {
      state_.store(PREVIEWING_AND_PUSHING);
    } else {
      state_.store(PREVIEWING);
      notifyState(StreamingState::IDLE, "Preview started");
    }
    RTC_LOG(LS_INFO) << kTag << ": Preview started, state=" << state_.load();
    return true;
  });
}

// Binds the renderer and starts the external source if one is set, otherwise the camera. Expects
// mutex_ to be held. When no source starts, the renderer is unregistered and unbound again, so a
// failed call leaves no preview half set up.
bool RtmpPusher::platformStartPreview(uintptr_t view) {
  RTC_LOG(LS_VERBOSE) << kTag << ": Platform start preview";
  rendererLease_.setWindow(view);
  const std::shared_ptr<IVideoRenderer> renderer = rendererLease_.renderer();
  if (!renderer) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to bind renderer to platform view";
    rendererLease_.setWindow(0);
    return false;
  }
  // A newly bound renderer does not know the settings made earlier, so the stored ones are applied
  // before frames can reach it. Of the two mirror flags the first is the one that counts for the
  // preview.
  renderer->setMirror(previewMirror_[0]);
  renderer->setScaleMode(previewScaleMode_);
  renderer->setRotation(previewRotation_);
  frameBroadcaster_.addSink(renderer, kPreviewSink);
  RTC_LOG(LS_VERBOSE) << kTag << ": Renderer registered as frame sink";
  if (isExternalSourceActive_ && externalVideoSource_ != nullptr) {
    acceptExternalFrames_.store(true);
    // The frame callback was emptied when the preview stopped; a restarted preview needs it back.
    externalVideoSource_->setFrameCallback(
        [this](const std::shared_ptr<IVideoFrame>& frame) { pushExternalFrame(frame); });
    externalVideoSource_->start();
    RTC_LOG(LS_INFO) << kTag << ": Preview started with external video source";
    return true;
  }
  ensureCameraCapturer();
  if (!videoCapturer_) {
    RTC_LOG(LS_ERROR) << kTag << ": Capturer not initialized";
  } else if (videoCapturer_->start() != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start capture";
  } else {
    RTC_LOG(LS_INFO) << kTag << ": Preview started - capturing and rendering";
    return true;
  }
  frameBroadcaster_.removeSink(renderer.get());
  rendererLease_.setWindow(0);
  return false;
}

void RtmpPusher::stopPreview() {
  blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isPreviewingState(state_.load())) {
      RTC_LOG(LS_INFO) << kTag << ": Not previewing, nothing to stop (state=" << state_.load() << ")";
      return;
    }
    platformStopPreview();
    // The state changes after platformStopPreview(), which reads the old one to see whether a push
    // still needs the source.
    state_.store(state_.load() == PREVIEWING_AND_PUSHING ? PUSHING : INITIALIZED);
    RTC_LOG(LS_INFO) << kTag << ": Preview stopped, state=" << state_.load();
  });
}

void RtmpPusher::platformStopPreview() {
  RTC_LOG(LS_VERBOSE) << kTag << ": Platform stop preview";
  // While a push is running, the camera or external source goes on delivering for the encoder, and
  // just the renderer is taken away. release() has already set UNINITIALIZED by the time it gets
  // here, so the sources are stopped as well.
  const bool streaming = isPushingState(state_.load());
  if (!streaming && isExternalSourceActive_ && externalVideoSource_ != nullptr) {
    acceptExternalFrames_.store(false);
    externalVideoSource_->setFrameCallback(nullptr);
  }
  const std::shared_ptr<IVideoRenderer> renderer = rendererLease_.renderer();
  if (renderer) frameBroadcaster_.removeSink(renderer.get());
  if (!streaming && videoCapturer_) videoCapturer_->stop();
  if (renderer) {
    renderer->clear();
    rendererLease_.setWindow(0);
  }
}

// Cuts the camera off from the broadcaster and empties the sinks before stopping it, so frames
// that arrive during the shutdown have nowhere to go. Expects mutex_ to be held.
void RtmpPusher::platformRelease() {
  RTC_LOG(LS_VERBOSE) << kTag << ": Platform release";
  if (videoCapturer_) videoCapturer_->setFrameCallback(nullptr);
  frameBroadcaster_.clearSinks();
  if (videoCapturer_) {
    videoCapturer_->stop();
    videoCapturer_->release();
    videoCapturer_.reset();
  }
  if (rendererLease_.renderer()) rendererLease_.setWindow(0);
}

// Replaces the camera by `source`, or with null removes the current source and, if asked, goes
// back to the camera. The pointer is kept but not owned, so the source must outlive its use here.
// Calls on sources and on the camera's start and stop are made after mutex_ has been dropped.
void RtmpPusher::setExternalVideoSource(IVideoSource* source, bool restoreCamera) {
  blockingCall([&] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_.load() == UNINITIALIZED) {
      RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
      return;
    }
    IVideoSource* detached = nullptr;
    if (isExternalSourceActive_ && externalVideoSource_ != nullptr && externalVideoSource_ != source) {
      detached = externalVideoSource_;
      // The gate closes before the callback is removed, so frames the old source delivers in
      // between are refused.
      acceptExternalFrames_.store(false);
      externalVideoSource_ = nullptr;
      isExternalSourceActive_ = false;
    }
    if (source != nullptr) {
      IVideoCapturer* camera = videoCapturer_.get();
      lock.unlock();
      if (detached) detached->setFrameCallback(nullptr);
      if (camera) camera->stop();
      lock.lock();
      // The lock was open while the old source and the camera were stopped, so the pusher may have
      // been released.
      if (state_.load() == UNINITIALIZED) return;
      externalVideoSource_ = source;
      isExternalSourceActive_ = true;
      // Opened before the callback is installed, otherwise the first frames of the new source
      // could be refused.
      acceptExternalFrames_.store(true);
      isBitmapSourceActive_ = false;
      const bool active = isActiveState(state_.load());
      lock.unlock();
      source->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { pushExternalFrame(frame); });
      // An idle pusher leaves the source unstarted; starting the preview later does it.
      if (active) source->start();
      RTC_LOG(LS_INFO) << kTag << ": External video source set (type=" << sourceTypeName(source->sourceType()) << ")";
      return;
    }
    if (!detached && isExternalSourceActive_ && externalVideoSource_ != nullptr) {
      detached = externalVideoSource_;
      acceptExternalFrames_.store(false);
      externalVideoSource_ = nullptr;
      isExternalSourceActive_ = false;
    }
    if (!detached && !restoreCamera) return;
    bool startCamera = false;
    // The camera is needed again only when a preview or push is there to use its frames. When idle
    // it stays off, and the next start brings it up.
    if (restoreCamera && isActiveState(state_.load())) {
      ensureCameraCapturer();
      startCamera = videoCapturer_ && !videoCapturer_->isCapturing();
    }
    IVideoCapturer* camera = videoCapturer_.get();
    lock.unlock();
    if (detached) detached->setFrameCallback(nullptr);
    if (startCamera && camera) camera->start();
    if (detached) {
      RTC_LOG(LS_INFO) << kTag << ": External source removed"
                       << (restoreCamera ? ", camera restored" : ", camera restore skipped");
    } else if (startCamera) {
      RTC_LOG(LS_INFO) << kTag << ": No external source attached, camera started";
    }
  });
}

// Drops whatever has replaced the camera, and does nothing when nothing has. As in
// setExternalVideoSource(), the fields change under the lock and the source is detached after it.
void RtmpPusher::restoreCameraSource() {
  blockingCall([&] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!isBitmapSourceActive_ && !isExternalSourceActive_) return;
    IVideoSource* detached = isExternalSourceActive_ ? externalVideoSource_ : nullptr;
    acceptExternalFrames_.store(false);
    externalVideoSource_ = nullptr;
    isExternalSourceActive_ = false;
    isBitmapSourceActive_ = false;
    bool startCamera = false;
    if (isActiveState(state_.load())) {
      ensureCameraCapturer();
      startCamera = videoCapturer_ && !videoCapturer_->isCapturing();
    }
    IVideoCapturer* camera = videoCapturer_.get();
    lock.unlock();
    if (detached) detached->setFrameCallback(nullptr);
    if (startCamera && camera) camera->start();
    RTC_LOG(LS_INFO) << kTag << ": Camera source restored";
  });
}

// Runs on the thread of the source and takes no lock; the atomic gate alone decides. True means
// that the frame went to the broadcaster, not that it was shown or sent.
bool RtmpPusher::pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame || !acceptExternalFrames_.load()) return false;
  frameBroadcaster_.onFrame(frame);
  return true;
}

bool RtmpPusher::setBitmapSource(const void* /*bitmap*/, int width, int height) {
  return blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() == UNINITIALIZED) return false;
    if (isBitmapSourceActive_) {
      RTC_LOG(LS_VERBOSE) << kTag << ": Already using bitmap source";
    } else {
      isBitmapSourceActive_ = true;
      RTC_LOG(LS_INFO) << kTag << ": Bitmap source set " << width << "x" << height;
    }
    return true;
  });
}

bool RtmpPusher::switchCamera() {
  return blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() == UNINITIALIZED) return false;
    RTC_LOG(LS_VERBOSE) << kTag << ": Platform switch camera";
    // The camera is created on first use, so a switch before any preview or push has needed it
    // fails with an error.
    if (!videoCapturer_ || videoCapturer_->switchCamera() != 0) {
      notifyError(2, "Failed to switch camera");
      return false;
    }
    RTC_LOG(LS_INFO) << kTag << ": Camera switched";
    return true;
  });
}

void RtmpPusher::switchOrientation() {
  blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() == UNINITIALIZED) return;
    RTC_LOG(LS_VERBOSE) << kTag << ": Platform switch orientation";
    // Turns the bound renderer a quarter further, 270 becoming 0. The stored preview rotation is
    // untouched, so a restarted preview begins from that one.
    if (const std::shared_ptr<IVideoRenderer> renderer = rendererLease_.renderer())
      renderer->setRotation((renderer->rotation() + 90) % 360);
    RTC_LOG(LS_VERBOSE) << kTag << ": Orientation switched";
  });
}

// Stores the flags even with no preview running; platformStartPreview() applies them when one
// starts.
void RtmpPusher::setPreviewMirror(bool first, bool second) {
  blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    previewMirror_[0] = first;
    previewMirror_[1] = second;
    RTC_LOG(LS_VERBOSE) << kTag << ": Platform set mirror preview(" << first << "," << second << ") stream("
                        << streamMirror_[0] << "," << streamMirror_[1] << ")";
    if (const std::shared_ptr<IVideoRenderer> renderer = rendererLease_.renderer()) renderer->setMirror(first);
  });
}

void RtmpPusher::setStreamMirror(bool first, bool second) {
  blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    streamMirror_[0] = first;
    streamMirror_[1] = second;
    RTC_LOG(LS_VERBOSE) << kTag << ": Platform set mirror preview(" << previewMirror_[0] << "," << previewMirror_[1]
                        << ") stream(" << first << "," << second << ")";
    if (const std::shared_ptr<IVideoRenderer> renderer = rendererLease_.renderer())
      renderer->setMirror(previewMirror_[0]);
  });
}

void RtmpPusher::setPreviewScaleMode(int mode) {
  blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    previewScaleMode_ = mode;
    if (const std::shared_ptr<IVideoRenderer> renderer = rendererLease_.renderer()) renderer->setScaleMode(mode);
  });
}

void RtmpPusher::setPreviewRotation(int degrees) {
  blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    // C++ keeps the sign in a remainder, so negative angles are shifted up: -90 is stored as 270,
    // and 450 as 90.
    int stored = degrees % 360;
    if (stored < 0) stored += 360;
    previewRotation_ = stored;
    if (const std::shared_ptr<IVideoRenderer> renderer = rendererLease_.renderer()) renderer->setRotation(stored);
  });
}

void RtmpPusher::setVideoFrameInterceptor(void* processor) {
  blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = processor;
    if (!isBitmapSourceActive_) RTC_LOG(LS_VERBOSE) << kTag << ": Platform set filter";
  });
}

void RtmpPusher::clearVideoFrameInterceptor() {
  blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = nullptr;
    RTC_LOG(LS_VERBOSE) << kTag << ": Platform remove filter";
  });
}

void RtmpPusher::setAudioEnabled(bool enabled) {
  blockingCall([&] {
    RTC_LOG(LS_VERBOSE) << kTag << ": Platform set audio enabled=" << enabled;
    RTC_LOG(LS_VERBOSE) << kTag << ": Audio enabled=" << enabled;
  });
}

void RtmpPusher::setAudioPreviewCallback(AudioPreviewCallback callback) {
  RTC_LOG(LS_VERBOSE) << kTag << ": setAudioPreviewCallback ignored (RTMP uses separate audio source)";
  callback = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Encoding and the audio path

void RtmpPusher::resetStreamTiming() {
  streamStarted_.store(false);
  lastVideoPtsMs_ = 0;
  lastVideoWallMs_ = 0;
  statsWindowOpen_ = false;
  stats_.serverHost.clear();
  audioConfigSent_ = false;
  audioAnchored_ = false;
  audioAnchorMs_ = 0;
  lastAudioPtsMs_ = -1;
}

// Builds and opens the encoder, or returns at once when one is already open. Expects mutex_ to be
// held. The encoder becomes a member only after it has opened, so a failure leaves videoEncoder_
// empty.
bool RtmpPusher::initializeEncoder() {
  RTC_LOG(LS_INFO) << kTag << ": initializeEncoder() - start";
  if (encoderInitialized_) {
    RTC_LOG(LS_INFO) << kTag << ": initializeEncoder() - already initialized";
    return true;
  }
  VideoEncoderConfig encoderConfig;
  encoderConfig.width = config_.width;
  encoderConfig.height = config_.height;
  encoderConfig.frameRate = config_.fps;
  encoderConfig.bitrate = config_.videoBitrate;
  // Without a configured rate the upper limit serves as the maximum: 0 with a limit of 4000 kbps
  // gives 4000000. The minimum is then held to that maximum, so the range cannot turn upside down.
  encoderConfig.maxBitrate = config_.videoBitrate > 0 ? config_.videoBitrate : config_.maxVideoBitrateKbps * 1000;
  encoderConfig.minBitrate = std::min(encoderConfig.maxBitrate, config_.minVideoBitrateKbps * 1000);
  encoderConfig.reserved9 = config_.hardwareEncoderPreferred ? 1 : 0;
  // The key frame distance is counted in frames: 30 fps and 2 seconds make 60. An interval of 0 or
  // less falls back to one second's worth.
  const int gop = config_.keyFrameIntervalSeconds > 0 ? config_.fps * config_.keyFrameIntervalSeconds : config_.fps;
  encoderConfig.keyFrameInterval = gop;
  RTC_LOG(LS_INFO) << kTag << ": Encoder config (deferred init): @" << config_.fps << "fps, bitrate="
                   << encoderConfig.bitrate << ", GOP=" << gop << " frames (iFrameInterval="
                   << config_.keyFrameIntervalSeconds << "s) (resolution will be determined from first frame)";
  if (videoEncoder_) {
    frameBroadcaster_.removeSink(videoEncoder_.get());
    videoEncoder_->flush();
    videoEncoder_->release();
    videoEncoder_.reset();
  }
  encoderSinkRegistered_ = false;
  RTC_LOG(LS_INFO) << kTag << ": initializeEncoder() - creating WebRTC encoder adapter...";
  std::shared_ptr<IVideoEncoder> encoder = deps_.makeEncoder();
  if (!encoder) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create WebRTC encoder adapter";
    return false;
  }
  RTC_LOG(LS_INFO) << kTag << ": initializeEncoder() - encoder adapter created";
  // Encoded frames move to the send queue, so the encoder's own thread does not wait for mutex_ or
  // for the client. The frame is copied into the task because the reference need not outlive the
  // callback.
  encoder->setEncodedFrameCallback([this](const EncodedVideoFrame& frame) {
    if (videoSendQueue_) {
      videoSendQueue_->PostTask([this, frame] { onEncodedVideoFrame(frame); });
    } else {
      onEncodedVideoFrame(frame);
    }
  });
  encoder->setErrorCallback([this](int code, const std::string& message) { onEncoderError(code, message); });
  RTC_LOG(LS_INFO) << kTag << ": initializeEncoder() - calling initializeDeferred()...";
  // The WebRTC adapter can put off opening until its first frame shows the real size; any other
  // encoder is opened right away with the configured one.
  auto* adapter = dynamic_cast<WebRTCEncoderAdapter*>(encoder.get());
  const int result = adapter ? adapter->initializeDeferred(encoderConfig) : encoder->initialize(encoderConfig);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize encoder";
    return false;
  }
  videoEncoder_ = std::move(encoder);
  encoderInitialized_ = true;
  encoderRatesApplied_ = false;
  if (config_.width > 0 && config_.height > 0) {
    frameBroadcaster_.setTargetSize(config_.width, config_.height);
    RTC_LOG(LS_INFO) << kTag << ": Frame broadcaster target resolution set to " << config_.width << "x"
                     << config_.height;
  }
  RTC_LOG(LS_INFO) << kTag << ": initializeEncoder() - completed successfully";
  return true;
}

void RtmpPusher::onEncoderError(int code, const std::string& message) {
  RTC_LOG(LS_ERROR) << kTag << ": Encoder error " << code << ": " << message;
  notifyError(3, "Encoder error: " + message);
}

// Prepares a connected client for media and then lets frames into the encoder. The client hears
// about expected video and the audio format first, before either can be sent to it. Its methods
// are called without mutex_ held.
void RtmpPusher::onRtmpConnectedMedia(const std::shared_ptr<FFmpegRtmpClient>& client) {
  std::shared_ptr<IVideoEncoder> encoder;
  StreamingConfig config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rtmpClient_ = client;
    encoder = videoEncoder_;
    config = config_;
  }
  client->setExpectVideo(encoder != nullptr);
  // The stream is declared as the owner's encoder produces it, not as the configuration's audio
  // rate reads: a header of another rate makes every player play the audio at the wrong speed.
  const AudioEncoderConfig audio = rtmpAudioEncoderConfig(config);
  const int channels = audio.channels;
  if (audio.codec == static_cast<int32_t>(AudioCodecType::Opus)) {
    client->setAudioParams(RtmpAudioCodec::Opus, buildOpusHead(channels, kOpusRate, kOpusPreSkip), kOpusRate, channels);
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps onEncodedAudioFrame() from declaring the format a second time from the first audio
    // frame.
    audioConfigSent_ = true;
    RTC_LOG(LS_INFO) << kTag << ": Pre-configured audio params: Opus 48000Hz, " << (channels == 2 ? "stereo" : "mono");
  } else {
    client->setAudioParams(makeRtmpAacAudioSpecificConfig(audio.sampleRate, channels), audio.sampleRate, channels);
    std::lock_guard<std::mutex> lock(mutex_);
    audioConfigSent_ = true;
    RTC_LOG(LS_INFO) << kTag << ": Pre-configured audio params: " << audio.sampleRate << "Hz, "
                     << (channels == 2 ? "stereo" : "mono");
  }
  if (encoder) {
    // After a reconnect the encoder is still running in mid-sequence, and a player joining the new
    // stream can decode nothing until a key frame comes, so one is requested.
    if (encoderSinkRegistered_) {
      encoder->requestKeyFrame();
    } else {
      frameBroadcaster_.addSink(encoder, kEncoderSink);
      encoderSinkRegistered_ = true;
      RTC_LOG(LS_INFO) << kTag << ": Encoder registered as frame sink. Total sinks: " << frameBroadcaster_.sinkCount();
    }
  }
}

// Gives an encoded frame its stream time and passes it on. The time is taken from the clock on
// arrival here, while the encoder's own pts goes no further than the log. Frames that come while
// there is no pushing state or no client are dropped.
void RtmpPusher::onEncodedVideoFrame(const EncodedVideoFrame& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!isPushingState(state_.load()) || !rtmpClient_) return;
  stats_.width = frame.width;
  stats_.height = frame.height;
  stats_.videoCodec = frame.codec == 1 ? "H.265" : "H.264";
  // The adapter's generic name is not accepted, so the question is asked again with later frames
  // until a real encoder name comes back.
  if (stats_.encoderName.empty() && videoEncoder_) {
    const std::string name = videoEncoder_->encoderName();
    if (!name.empty() && name != "WebRTCEncoderAdapter") stats_.encoderName = name;
  }
  bool send = false;
  int64_t pts = 0;
  std::shared_ptr<FFmpegRtmpClient> client;
  if (rtmpClient_->isConnected()) {
    const int64_t now = nowNs();
    // Whichever of audio and video comes first sets the zero point, and both then count from it.
    if (!streamStarted_.exchange(true)) {
      streamStartNs_ = now;
      lastVideoPtsMs_ = 0;
      lastVideoWallMs_ = 0;
      RTC_LOG(LS_INFO) << kTag << ": Stream started (video first), using shared wall clock timing";
    }
    const int64_t t = (now - streamStartNs_) / 1000000;
    if (lastVideoWallMs_ > 0 && t - lastVideoWallMs_ > 1000)
      RTC_LOG(LS_INFO) << kTag << ": video still " << (t - lastVideoWallMs_)
                       << "ms with no new frame (keeping real timeline)";
    lastVideoWallMs_ = t;
    // Timestamps must rise strictly: if two frames fall into millisecond 40, the second gets 41.
    pts = t > lastVideoPtsMs_ ? t : lastVideoPtsMs_ + 1;
    lastVideoPtsMs_ = pts;
    if (!encoderRatesApplied_) {
      // The encoder opens on its first frame and takes rates only from then on. With the frame
      // rate set it admits no more frames than the stream carries, however many the source
      // delivers (a screen source repeats its last frame while the screen is still, and delivers
      // bursts while it changes fast).
      encoderRatesApplied_ = true;
      applyEncoderRates(currentBitrateKbps_, currentFps_ > 0 ? currentFps_ : config_.fps);
    }
    // Recovery has no timer of its own on this path. Each frame gives it a chance, and recoverUp()
    // limits its own pace.
    recoverUp();
    updateSenderStats(now, frame.data.size());
    client = rtmpClient_;
    send = true;
  }
  // The client's keyframe and congestion callbacks take mutex_, so holding it during the calls
  // below could lock it twice on one thread.
  lock.unlock();
  if (send) {
    if (frame.keyFrame && !frame.sps.empty() && !frame.pps.empty()) {
      // The parameter sets go ahead of the key frame they describe, so the client has them when
      // that frame arrives. An empty VPS is allowed, since H.264 has none.
      client->setVideoParams(frame.codec == 1 ? RtmpVideoCodec::HEVC : RtmpVideoCodec::H264, frame.vps, frame.sps,
                             frame.pps, frame.width, frame.height);
    }
    // The same value serves as pts and dts, which fits a stream whose frames leave in display
    // order.
    client->sendVideo(frame.data.data(), frame.data.size(), pts, pts, frame.keyFrame);
  }
  RTC_LOG(LS_VERBOSE) << kTag << ": Encoded frame: keyframe=" << frame.keyFrame << ", size=" << frame.data.size()
                      << ", pts=" << frame.pts;
}

// Adds a frame to the current window and publishes the averages once it is at least a second long.
// Video frames are what closes a window, so without video the audio rate is not refreshed either.
// Expects mutex_ to be held.
void RtmpPusher::updateSenderStats(int64_t now, size_t bytes) {
  if (!statsWindowOpen_) {
    statsWindowOpen_ = true;
    statsWindowStartNs_ = now;
    statsWindowFrames_ = 0;
    statsWindowVideoBytes_ = 0;
    statsWindowAudioBytes_ = 0;
    closedStatsWindows_ = 0;
  }
  ++statsWindowFrames_;
  statsWindowVideoBytes_ += static_cast<int64_t>(bytes);
  const int64_t elapsed = (now - statsWindowStartNs_) / 1000000;
  if (elapsed < 1000) return;
  // Adding half the divisor rounds to the nearest whole: 30 frames in 1016 ms give 30, where plain
  // division would give 29. Below, bytes times 8 over milliseconds is already kbps, so 312500
  // bytes in 1000 ms are 2500.
  const int fps = static_cast<int>((statsWindowFrames_ * 1000 + elapsed / 2) / elapsed);
  const int videoKbps = static_cast<int>(statsWindowVideoBytes_ * 8 / elapsed);
  stats_.bitrateBps = int64_t{videoKbps} * 1000;
  stats_.videoBitrateKbps = videoKbps;
  stats_.fps = fps;
  if (rtmpClient_) {
    const int rtt = rtmpClient_->getRttMs();
    // A negative value means no measurement, so the last known one is kept.
    if (rtt >= 0) stats_.rttMs = rtt;
  }
  if (stats_.serverHost.empty() && url_.size() > 2) {
    const size_t scheme = url_.find("://");
    if (scheme != std::string::npos) {
      std::string authority = url_.substr(scheme + 3);
      authority = authority.substr(0, authority.find('/'));
      const size_t at = authority.rfind('@');
      if (at != std::string::npos) authority = authority.substr(at + 1);
      const size_t colon = authority.find(':');
      const std::string host = authority.substr(0, colon);
      int port = colon == std::string::npos ? 0 : atoi(authority.c_str() + colon + 1);
      // atoi() returns 0 for text that is not a number, so a missing and an unreadable port both
      // become 1935, the RTMP default.
      if (port < 1) port = 1935;
      if (!host.empty()) {
        stats_.serverHost = host;
        stats_.serverPort = port;
        stats_.transport = "tcp";
      }
    }
  }
  stats_.audioBitrateKbps = static_cast<int>(statsWindowAudioBytes_ * 8 / elapsed);
  if (++closedStatsWindows_ >= 2) {
    closedStatsWindows_ = 0;
    RTC_LOG(LS_INFO) << kTag << ": [sender-stats] videoKbps=" << videoKbps << " audioKbps=" << stats_.audioBitrateKbps
                     << " fps=" << fps << " size=" << stats_.width << "x" << stats_.height;
  }
  statsWindowStartNs_ = now;
  statsWindowFrames_ = 0;
  statsWindowVideoBytes_ = 0;
  statsWindowAudioBytes_ = 0;
}

// Queues a copy and returns, so the caller does not wait for mutex_ or the client. Frames offered
// before the stream is up or after it has stopped are dropped, which keeps old audio from piling
// up for a later connection.
void RtmpPusher::pushEncodedAudioFrame(const EncodedAudioFrame& frame) {
  if (!isPushingState(state_.load()) || !audioWorkerRunning_.load()) return;
  {
    std::lock_guard<std::mutex> lock(audioQueueMutex_);
    audioQueue_.push_back(frame);
  }
  audioQueueCv_.notify_one();
}

void RtmpPusher::audioWorkerMain() {
  setCurrentThreadName("halvo-push-audio");
  RTC_LOG(LS_INFO) << kTag << ": Audio worker thread started";
  for (;;) {
    EncodedAudioFrame frame;
    {
      std::unique_lock<std::mutex> lock(audioQueueMutex_);
      // The predicate is tested before sleeping and after each wake-up, so a frame queued just
      // before the wait is not missed. After a timeout with nothing to do the loop simply starts
      // over.
      audioQueueCv_.wait_for(lock, std::chrono::milliseconds(100),
                             [this] { return !audioQueue_.empty() || !audioWorkerRunning_.load(); });
      if (!audioWorkerRunning_.load()) {
        // Frames left at a stop are thrown away, so a worker started later does not begin with
        // audio of the previous stream.
        audioQueue_.clear();
        break;
      }
      if (audioQueue_.empty()) continue;
      // The frame is moved out so that it can be processed without the queue's lock, which
      // pushEncodedAudioFrame() needs in the meantime.
      frame = std::move(audioQueue_.front());
      audioQueue_.pop_front();
    }
    if (isPushingState(state_.load())) onEncodedAudioFrame(frame);
  }
  RTC_LOG(LS_INFO) << kTag << ": Audio worker thread stopped";
}

// Gives an audio frame its place on the shared timeline and sends it. Unlike video it follows the
// frame's own clock, so uneven arrival does not disturb the spacing of the audio.
void RtmpPusher::onEncodedAudioFrame(const EncodedAudioFrame& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!isPushingState(state_.load()) || !rtmpClient_) return;
  bool configure = false;
  RtmpAudioCodec codec = RtmpAudioCodec::AAC;
  std::vector<uint8_t> config;
  int rate = 0, channels = 0;
  // A fallback for a connection whose format has not been declared yet. A config carried by the
  // frame is preferred; without one it is built from the frame's rate and channels. If those are
  // missing too, the next frame gets another try.
  if (!audioConfigSent_) {
    if (frame.codec == 1) {
      codec = RtmpAudioCodec::Opus;
      rate = kOpusRate;
      channels = frame.channels;
      config = !frame.codecConfig.empty() ? frame.codecConfig : buildOpusHead(frame.channels, kOpusRate, kOpusPreSkip);
      configure = true;
    } else if (!frame.codecConfig.empty()) {
      config = frame.codecConfig;
      rate = frame.sampleRate;
      channels = frame.channels;
      configure = true;
      RTC_LOG(LS_INFO) << kTag << ": Audio codec params set with codecConfig, sampleRate=" << rate
                       << ", channels=" << channels;
    } else if (frame.sampleRate >= 1 && frame.channels >= 1) {
      config = makeRtmpAacAudioSpecificConfig(frame.sampleRate, frame.channels);
      rate = frame.sampleRate;
      channels = frame.channels;
      configure = true;
      RTC_LOG(LS_INFO) << kTag << ": Audio codec params set with generated ASC, sampleRate=" << rate
                       << ", channels=" << channels;
    }
    if (configure) audioConfigSent_ = true;
  }
  stats_.audioCodec = frame.codec == 1 ? "Opus" : "AAC";
  bool send = false;
  int64_t pts = 0;
  const std::shared_ptr<FFmpegRtmpClient> client = rtmpClient_;
  if (client->isConnected()) {
    const int64_t now = nowNs();
    if (!streamStarted_.exchange(true)) {
      streamStartNs_ = now;
      RTC_LOG(LS_INFO) << kTag << ": Stream started (audio first), using shared wall clock timing";
    }
    const int64_t s = frame.pts / 1000000;
    if (!audioAnchored_) {
      // The offset is fixed once per stream. If the first frame reads 5000 ms when the stream is
      // 200 ms old, the offset is -4800, and a frame at 5021 ms later goes out as 221.
      audioAnchorMs_ = (now - streamStartNs_) / 1000000 - s;
      audioAnchored_ = true;
      RTC_LOG(LS_INFO) << kTag << ": Audio pts anchored: sample-clock " << s << "ms -> timeline "
                       << (s + audioAnchorMs_) << "ms";
    }
    pts = s + audioAnchorMs_;
    // A repeated or backward source time is moved just past the previous one, so the order stays
    // strict.
    if (pts <= lastAudioPtsMs_) pts = lastAudioPtsMs_ + 1;
    lastAudioPtsMs_ = pts;
    statsWindowAudioBytes_ += static_cast<int64_t>(frame.data.size());
    send = true;
  }
  lock.unlock();
  // As with video, the client is called without mutex_, and the format goes ahead of the first
  // frame that needs it.
  if (configure) client->setAudioParams(codec, config, rate, channels);
  if (send) client->sendAudio(frame.data.data(), frame.data.size(), pts);
}

StreamingStats RtmpPusher::getStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// ---------------------------------------------------------------------------------------------
// Dynamic bitrate and resolution change

void RtmpPusher::onCongestion(int milliseconds, bool isWriteLatency) {
  std::lock_guard<std::mutex> lock(mutex_);
  throttleDown(milliseconds, isWriteLatency);
}

void RtmpPusher::runRecoveryStep() {
  std::lock_guard<std::mutex> lock(mutex_);
  recoverUp();
}

// Puts the controller's figures back to the configured rates and forgets its history. It sends
// nothing to the encoder, which keeps its present rates until the next change.
void RtmpPusher::resetDynamicBitrate() {
  std::lock_guard<std::mutex> lock(mutex_);
  nominalBitrateKbps_ = currentBitrateKbps_ = config_.videoBitrate / 1000;
  nominalFps_ = currentFps_ = config_.fps;
  softCeilingKbps_ = 0;
  lastThrottleMs_ = lastRecoverMs_ = lastCongestionMs_ = lastCeilingRaiseMs_ = 0;
}

RtmpPusher::RateState RtmpPusher::rateState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {currentBitrateKbps_, currentFps_, softCeilingKbps_, nominalBitrateKbps_};
}

// Hands rates to an open encoder, converting kilobits to bits. A value of 0 or less leaves that
// setting alone, and without an open encoder the call does nothing. Expects mutex_ to be held.
void RtmpPusher::applyEncoderRates(int kbps, int fps) {
  if (!videoEncoder_ || !encoderInitialized_) return;
  if (kbps > 0) videoEncoder_->setBitrate(kbps * 1000);
  if (fps > 0) videoEncoder_->setFrameRate(fps);
}

// Lowers the rates on a congestion report, by at most one step in two seconds. Write latency costs
// bitrate alone, while a backlog cuts bitrate harder and the frame rate too. Expects mutex_ to be
// held.
void RtmpPusher::throttleDown(int ms, bool isWriteLatency) {
  if (nominalBitrateKbps_ < 1) return;
  const int64_t now = nowMs();
  // Noted even when the step below is held back, so continuing congestion keeps putting off
  // recovery.
  lastCongestionMs_ = now;
  if (now - lastThrottleMs_ < 2000) return;
  // A fifth of the nominal rate but at least 200 kbps, and not above the nominal rate itself: 2500
  // gives 500, while 150 gives 150.
  const int floor = std::min(std::max(nominalBitrateKbps_ / 5, 200), nominalBitrateKbps_);
  const int fpsFloor = std::min(nominalFps_, 12);
  int kbps, fps;
  if (isWriteLatency) {
    kbps = std::max(floor, currentBitrateKbps_ * 17 / 20);
    fps = currentFps_;
  } else {
    // From 2500 kbps at 30 fps this step leads to 1500 at 25; the latency branch above would give
    // 2125 and leave the frame rate alone.
    kbps = std::max(floor, currentBitrateKbps_ * 6 / 10);
    fps = std::max(fpsFloor, currentFps_ - std::max(nominalFps_ / 6, 1));
  }
  if (kbps >= currentBitrateKbps_ && fps >= currentFps_) return;
  lastThrottleMs_ = now;
  // Computed before the current rate is overwritten, since it marks a point just under the rate
  // that proved too much: 2500 gives 2375. Further congestion can lower the ceiling but not raise
  // it.
  const int candidate = std::max(floor, currentBitrateKbps_ * 19 / 20);
  currentBitrateKbps_ = kbps;
  currentFps_ = fps;
  softCeilingKbps_ = softCeilingKbps_ <= 0 ? candidate : std::min(softCeilingKbps_, candidate);
  RTC_LOG(LS_WARNING) << kTag << ": DBR throttle DOWN (" << (isWriteLatency ? "soft/write-latency " : "hard/backlog ")
                      << ms << "ms) -> " << kbps << "kbps @" << fps << "fps";
  applyEncoderRates(kbps, fps);
}

// Climbs back one step at a time, once five seconds have passed without congestion and three since
// the last step. Continuing the example of 1500 kbps at 25 fps, the next step is 1750 at 30.
// Expects mutex_ to be held.
void RtmpPusher::recoverUp() {
  if (nominalBitrateKbps_ < 1) return;
  const int64_t now = nowMs();
  if (now - lastCongestionMs_ < 5000 || now - lastRecoverMs_ < 3000) return;
  int cap = nominalBitrateKbps_;
  if (softCeilingKbps_ > 0) {
    cap = std::min(softCeilingKbps_, nominalBitrateKbps_);
    // The ceiling is not permanent. After more than 20 quiet seconds it rises by a twentieth of
    // the nominal rate, at least 100 kbps: 2375 becomes 2500. Its own 20-second spacing keeps it
    // from rising with every frame.
    if (cap < nominalBitrateKbps_ && now - lastCongestionMs_ > 20000 && now - lastCeilingRaiseMs_ > 20000) {
      lastCeilingRaiseMs_ = now;
      softCeilingKbps_ = std::min(cap + std::max(nominalBitrateKbps_ / 20, 100), nominalBitrateKbps_);
      cap = std::min(softCeilingKbps_, nominalBitrateKbps_);
    }
  }
  if (currentBitrateKbps_ >= cap && currentFps_ >= nominalFps_) return;
  const int kbps = std::min(currentBitrateKbps_ + std::max(nominalBitrateKbps_ / 10, 100), cap);
  const int fps = std::min(currentFps_ + std::max(nominalFps_ / 6, 1), nominalFps_);
  if (kbps == currentBitrateKbps_ && fps == currentFps_) return;
  lastRecoverMs_ = now;
  currentBitrateKbps_ = kbps;
  currentFps_ = fps;
  RTC_LOG(LS_INFO) << kTag << ": DBR recover UP -> " << kbps << "kbps @" << fps << "fps (soft ceiling " << cap << ")";
  applyEncoderRates(kbps, fps);
}

void RtmpPusher::setVideoBitrate(int kbps) {
  // A throttled stream does not jump to the new rate. With 1500 in use out of 2500, setting 3000
  // keeps 1500 and leaves the climb to recoverUp(), while setting 1000 applies at once. Callers
  // hold mutex_.
  const int current = currentBitrateKbps_ > 0 && currentBitrateKbps_ < nominalBitrateKbps_
                          ? std::min(kbps, currentBitrateKbps_)
                          : kbps;
  nominalBitrateKbps_ = kbps;
  config_.videoBitrate = kbps * 1000;
  currentBitrateKbps_ = current;
  RTC_LOG(LS_VERBOSE) << kTag << ": Platform set video bitrate " << current << "kbps";
  if (videoEncoder_ && encoderInitialized_) videoEncoder_->setBitrate(current * 1000);
}

void RtmpPusher::setVideoBitrateKbps(int kbps) {
  blockingCall([&] {
    if (kbps <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    setVideoBitrate(kbps);
  });
}

void RtmpPusher::updateConfig(const StreamingConfig& config) {
  blockingCall([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    const int previous = config_.videoBitrate;
    config_ = config;
    // A rate below 1000 bits would come out as 0 kbps, so it is not passed on.
    if (config.videoBitrate != previous && config.videoBitrate >= 1000) {
      setVideoBitrate(config.videoBitrate / 1000);
      // setVideoBitrate() stores whole kilobits; this puts the exact figure back, so 2500500 does
      // not become 2500000.
      config_.videoBitrate = config.videoBitrate;
    }
    maxRetries_ = config.retryLimit;
    retryDelayMs_ = config.retryIntervalMs;
  });
}

// Stops what is running, reconfigures the camera and starts the same things again. The URL, the
// view and the two activity flags are read first, because the stop changes the state they come
// from. The stop also releases the encoder, so the restart opens a new one at the new size.
bool RtmpPusher::changeResolution(int width, int height) {
  return blockingCall([&] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_.load() == UNINITIALIZED) return false;
    const std::string url = url_;
    const uintptr_t view = platformView_;
    const bool streaming = isPushingState(state_.load());
    const bool previewing = isPreviewingState(state_.load());
    if (streaming) {
      pushPending_ = false;
      lock.unlock();
      platformStopStream();
      lock.lock();
    }
    // Called before the state is overwritten, since it consults the state.
    if (previewing) platformStopPreview();
    state_.store(INITIALIZED);
    config_.width = width;
    config_.height = height;
    RTC_LOG(LS_VERBOSE) << kTag << ": Platform change resolution " << width << "x" << height;
    // A failure from here on leaves the stream stopped: the owner hears of it, since it would
    // otherwise believe the stream runs.
    auto fail = [&](const char* log) {
      RTC_LOG(LS_ERROR) << kTag << log;
      lock.unlock();
      if (streaming) {
        notifyState(StreamingState::FAILED, "Failed to change resolution");
        notifyError(0, "Failed to change resolution");
      }
      return false;
    };
    if (!videoCapturer_) return fail(": Failed to change resolution");
    // Starts from the camera's present settings, so its frame rate and facing survive the change.
    CameraCaptureConfig camera = videoCapturer_->config();
    camera.width = width;
    camera.height = height;
    if (videoCapturer_->updateConfig(camera) != 0) return fail(": Failed to change resolution");
    if (previewing && view != 0) {
      if (!platformStartPreview(view)) return fail(": Failed to restart preview after resolution change");
      state_.store(PREVIEWING);
    }
    if (streaming && !url.empty()) {
      // platformStartStream() treats a cleared flag as a cancelled push, so it has to be set for
      // the restart.
      pushPending_ = true;
      lock.unlock();
      const bool started = platformStartStream(url);
      lock.lock();
      pushPending_ = false;
      if (!started) return fail(": Failed to restart stream after resolution change");
      state_.store(previewing ? PREVIEWING_AND_PUSHING : PUSHING);
    }
    RTC_LOG(LS_INFO) << kTag << ": Resolution changed to " << width << "x" << height << ", state=" << state_.load();
    return true;
  });
}

// Swaps the connection and keeps the push. The state stays at pushing, but with no client stored
// the frame paths drop their input until the new connection is up. The encoder keeps running and
// is asked for a key frame then.
void RtmpPusher::onResolutionChangedMidStream() {
  std::shared_ptr<FFmpegRtmpClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isPushingState(state_.load())) return;
    client = std::move(rtmpClient_);
    resetStreamTiming();
  }
  RTC_LOG(LS_WARNING) << kTag << ": Video resolution changed mid-stream. "
                      << "Reconnecting RTMP so the new resolution gets a fresh FLV header.";
  // Stale from here on are the old client's errors, among them any that its own disconnect()
  // brings about.
  ++connectGeneration_;
  if (client) client->disconnect();
  notifyState(StreamingState::RECONNECTING, "Resolution changed, reconnecting...");
  // This reconnect is not a failure, so it starts with the full retry budget.
  retryCount_.store(0);
  startConnect();
}

}  // namespace halvo::internal
