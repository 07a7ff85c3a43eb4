/*
 * Runs one publishing pipeline: it holds the pusher, the media sources and the audio encoder, and
 * turns pusher reports into listener calls. initialize() comes first; startStreaming() then marks
 * CONNECTING and leaves the slow work to a thread that may swap the pusher, builds the URL,
 * prepares audio and calls startPush(). mutex_ guards the configuration and the pipeline objects,
 * while separately readable flags let reports and stops act without waiting for it. A stop sets a
 * cancel flag that the start thread checks between steps. Listener calls are posted to a queue
 * instead of being made in place.
 */
#include "streaming/manager/streaming_manager_impl.h"

#include <chrono>
#include <cmath>
#include <sstream>
#include <utility>

#include "diagnostics/crash_reporter.h"
#include "engine/engine_utils.h"
#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "streaming/video/frame_crypto.h"
#include "tarvik/tarvik_manager.h"

namespace halvo {

std::unique_ptr<IStreamingManager> IStreamingManager::create() {
  return std::make_unique<internal::StreamingManagerImpl>();
}

// The crash reporter is installed even when the log file could not be opened; the result speaks
// for the log file alone.
bool IStreamingManager::initFileLogging(const std::string& dir, int maxFileSizeMB) {
  const bool opened = LogManager::instance().initFileLogging(dir, maxFileSizeMB);
  diagnostics::CrashReporter::installOnce(dir);
  return opened;
}

std::string IStreamingManager::getCurrentLogFilePath() { return LogManager::instance().currentLogFilePath(); }

void IStreamingManager::stopFileLogging() { LogManager::instance().stopFileLogging(); }

}  // namespace halvo

namespace halvo::internal {
namespace {

constexpr char kTag[] = "StreamingManager";

// For log text only: every value other than 0 reads as WHIP, including one that
// createPusherForProtocol() refuses.
const char* protocolName(int protocol) { return protocol == 0 ? "RTMP" : "WHIP"; }

}  // namespace

// A null result is the caller's signal that the protocol has no pusher; initialize() and both
// protocol switches test for it before they touch the pipeline's current pusher.
std::unique_ptr<IPusher> createPusherForProtocol(int protocol) {
  if (protocol == 0) return createRtmpPusher();
  if (protocol == 1) return createWhipPusher();
  RTC_LOG(LS_ERROR) << kTag << ": Unknown protocol";
  return nullptr;
}

StreamingManagerImpl::StreamingManagerImpl()
    : StreamingManagerImpl(&createPusherForProtocol, TarvikManager::instance()) {}

// The factory, the node lookup and the makers come in from outside, so a caller can replace them;
// the default constructor passes the real pusher factory and the shared TarvikManager.
StreamingManagerImpl::StreamingManagerImpl(PusherFactory pusherFactory, TarvikManager& tarvik, Makers makers)
    : pusherFactory_(std::move(pusherFactory)), tarvik_(tarvik), makers_(std::move(makers)) {
  deviceSinkToken_ = AudioDeviceSelection::instance().registerSink(this);
  RTC_LOG(LS_INFO) << kTag << ": Created";
}

// Leaves the device selection first, so that it no longer holds a manager that is being taken
// apart. release() returns early when the manager is not initialized, so sessions and a video
// source that it did not reach are cleaned up here.
StreamingManagerImpl::~StreamingManagerImpl() {
  AudioDeviceSelection::instance().unregisterSink(deviceSinkToken_);
  deviceSinkToken_ = 0;
  release();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
  std::map<std::string, std::shared_ptr<StreamingSessionImpl>> sessions;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Swapped out under the lock and cleared after it, so that no session destructor started from
    // here runs while sessionsMutex_ is held.
    sessions.swap(sessions_);
  }
  sessions.clear();
  std::unique_ptr<IVideoSource> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = std::move(videoSource_);
    desktopCapturer_.reset();
  }
  // Done without mutex_ for the same reason as in release(): the capture thread may still be
  // inside a callback.
  disposeVideoSource(std::move(source));
}

// The hook runs on the start thread with the checkpoint's name, each time startCancelled() is
// asked.
void StreamingManagerImpl::setStartCheckpointHook(std::function<void(const char*)> hook) {
  std::lock_guard<std::mutex> lock(hookMutex_);
  checkpointHook_ = std::move(hook);
}

// Called with mutex_ held. sampledPusher_ changes first, under sampleMutex_; only then does
// pusher_ let go of the old object. The other way round, checkInvariants() on another thread could
// call into a destroyed pusher.
void StreamingManagerImpl::replacePusher(std::shared_ptr<IPusher> next) {
  {
    std::lock_guard<std::mutex> lock(sampleMutex_);
    sampledPusher_ = next.get();
  }
  pusher_ = std::move(next);
}

// Returns 0, 3 when already initialized, or 900 when the pusher cannot be made or initialized.
// After 900 initialized_ is still false, so the call can be repeated; the listener queue made by
// the first try is found and used again.
int StreamingManagerImpl::initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) {
    RTC_LOG(LS_WARNING) << kTag << ": Already initialized";
    return 3;
  }
  // Types 0 to 2 go through the device mixer: 1 gives true, 3 and -1 give false.
  // updateStreamConfig() repeats this rule, so change both together.
  config_.useDeviceMixer = config_.audioSourceType >= 0 && config_.audioSourceType <= 2;
  protocol_ = config_.protocol;
  cameraFacing_ = config_.cameraFacing;
  // release() switched this off. Without setting it again, a manager initialized a second time
  // would drop every listener event.
  listenerState_->active = true;
  {
    // The order is mutex_ first, queueMutex_ second, as in release(). dispatchToListener() takes
    // queueMutex_ alone, so it can be called with or without mutex_ held.
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    if (!listenerQueue_) {
      listenerQueue_ = Executor::create("halvo-listener-cb", 0);
      if (listenerQueue_) listenerQueue_->start();
    }
  }
  audioSourceType_ = config_.audioSourceType;
  std::unique_ptr<IPusher> made = pusherFactory_ ? pusherFactory_(protocol_) : nullptr;
  if (!made) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create pusher";
    return 900;
  }
  replacePusher(std::move(made));
  // Set before initialize(), so that reports made during it already arrive here; taken back before
  // the pusher is dropped on failure.
  pusher_->listener = this;
  if (!pusher_->initialize(config_)) {
    RTC_LOG(LS_ERROR) << kTag << ": Pusher initialization failed";
    pusher_->listener = nullptr;
    replacePusher(nullptr);
    return 900;
  }
  // Preview settings may have been chosen before there was a pusher. The setters only store them
  // in that case, and they are handed over here and after each protocol switch.
  pusher_->setPreviewScaleMode(previewScaleMode_);
  pusher_->setPreviewRotation(previewRotation_);
  {
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    if (!audioSendQueue_) {
      audioSendTarget_ = nullptr;
      audioSendQueue_ = Executor::create("halvo-encoded-audio-send", 1);
      if (audioSendQueue_) audioSendQueue_->start();
    }
  }
  if (config_.enableTarvik && !tarvik_.hasProxyAddress()) {
    RTC_LOG(LS_WARNING) << kTag << ": enable_tarvik=true but no proxy address set. "
                        << "App must call halvo_set_proxy_address() before streaming.";
  }
  initialized_ = true;
  transitionTo(StreamingState::IDLE, "initialize");
  RTC_LOG(LS_INFO) << kTag << ": Initialized successfully with " << protocolName(protocol_) << " protocol";
  return 0;
}

// Works in a fixed order: cancel and join the start thread, unhook the audio sinks, dismantle the
// pipeline under mutex_, then delete queues and sources without it. The join must come before
// mutex_ is taken, since the start thread needs that lock to finish. A second call gets as far as
// the initialized_ test and returns.
void StreamingManagerImpl::release() {
  RTC_LOG(LS_INFO) << kTag << ": release() called";
  // Stays set until the next startStreaming(), so a late CONNECTING or STREAMING report of the old
  // push is ignored by onStateUpdate().
  startCancelled_ = true;
  streamingStarting_ = false;
  joinAsyncStreamingThreads();

  {
    // These copies keep both objects alive while removeSink() runs without mutex_.
    std::shared_ptr<IAudioFrameSink> previewSink;
    std::shared_ptr<IAudioEncoder> encoder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previewSink = previewSink_;
      encoder = audioEncoder_;
    }
    if (previewSink) {
      RTC_LOG(LS_INFO) << kTag << ": release() removing previewPlayer from broadcaster";
      audioBroadcaster_->removeSink(previewSink.get());
    }
    if (encoder) {
      RTC_LOG(LS_INFO) << kTag << ": release() removing encoder from broadcaster";
      audioBroadcaster_->removeSink(encoder.get());
    }
  }

  std::shared_ptr<IPusher> pusher;
  std::shared_ptr<Executor> listenerQueue;
  std::shared_ptr<Executor> audioSendQueue;
  std::unique_ptr<IVideoSource> videoSource;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
      RTC_LOG(LS_INFO) << kTag << ": release() called but not initialized, skipping";
      return;
    }
    RTC_LOG(LS_INFO) << kTag << ": release() - clearing listener to stop callbacks";
    // Tasks already in the listener queue test this flag just before they call, so events posted
    // earlier are dropped from here on.
    listenerState_->active = false;
    listenerState_->listener = nullptr;
    RTC_LOG(LS_INFO) << kTag << ": release() called - streaming=" << streaming_.load()
                     << ", previewing=" << previewing_.load() << ", captureStarted=" << captureStarted_.load();
    detachVideoSourceCallbacks(videoSource_.get());
    if (pusher_) {
      if (streaming_) {
        RTC_LOG(LS_WARNING) << kTag << ": release() called while streaming - auto-stopping";
      } else {
        RTC_LOG(LS_INFO) << kTag << ": release() - calling stopPush() for cleanup (streaming_=false)";
      }
      // Runs even when streaming_ is false, because a push that was still connecting has not set
      // that flag yet.
      pusher_->stopPush();
      if (previewing_) {
        RTC_LOG(LS_WARNING) << kTag << ": release() called while previewing - auto-stopping";
      } else {
        RTC_LOG(LS_INFO) << kTag << ": release() - calling stopPreview() for cleanup (previewing_=false)";
      }
      pusher_->stopPreview();
      previewing_ = false;
      pusher_->setAudioPreviewCallback({});
      RTC_LOG(LS_INFO) << kTag << ": Disconnecting external video source from pusher";
      pusher_->setExternalVideoSource(nullptr, true);
    }
    if (videoSource_) {
      RTC_LOG(LS_INFO) << kTag << ": Releasing external video source";
      // Stopped below without the lock: its capture thread may be inside a forwarding callback.
      videoSource = std::move(videoSource_);
    }
    videoSourceType_ = VideoSourceType::CAMERA;
    if (audioEncoder_) {
      RTC_LOG(LS_INFO) << kTag << ": Releasing audio encoder";
      audioEncoder_->flush();
      audioEncoder_->release();
      audioEncoder_.reset();
    }
    if (pusher_) pusher_->setAudioPreviewCallback({});
    if (previewPlayer_) {
      RTC_LOG(LS_INFO) << kTag << ": Releasing audio preview player";
      stopAudioPreview();
    }
    if (audioSource_) {
      RTC_LOG(LS_INFO) << kTag << ": Releasing audio source";
      destroyAudioSource();
    }
    if (pusher_) {
      RTC_LOG(LS_INFO) << kTag << ": Releasing pusher";
      pusher_->listener = nullptr;
      // This reference keeps the pusher alive until the audio send queue is gone. That queue works
      // with the raw pointer given to setAudioSendTarget(), and a task may still be running when
      // the queue is deleted below.
      pusher = pusher_;
      replacePusher(nullptr);
    }
    previewView_ = 0;
    listenerState_->listener = nullptr;
    beautyEngine_ = nullptr;
    initialized_ = false;
    captureStarted_ = false;
    // transitionTo() does not call the listener, and the listener is already cleared, so a release
    // ends silently.
    transitionTo(StreamingState::STOPPED, "release");
    // Once moved out, the queues are null for dispatchToListener(), which then drops new events.
    // They are deleted after both locks are released: deletion waits for the running task, and a
    // listener that calls back into the manager from that task needs mutex_.
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    audioSendQueue = std::move(audioSendQueue_);
    listenerQueue = std::move(listenerQueue_);
  }
  disposeVideoSource(std::move(videoSource));
  // Deleting a queue waits for its running task; tasks not yet run are dropped.
  audioSendQueue.reset();
  listenerQueue.reset();
  pusher.reset();
  RTC_LOG(LS_INFO) << kTag << ": release() completed successfully";
}

// Swaps the state in one step and returns the old one, which lets callers recognize a repeated
// transition. IDLE, STOPPED and FAILED clear streaming_, and STREAMING sets it. CONNECTING and
// RECONNECTING leave it alone, so a live stream that reconnects keeps streaming_ true.
StreamingState StreamingManagerImpl::transitionTo(StreamingState state, const char* reason) {
  const auto old = static_cast<StreamingState>(state_.exchange(static_cast<int32_t>(state)));
  if (state == StreamingState::IDLE || state == StreamingState::STOPPED || state == StreamingState::FAILED) {
    streaming_ = false;
  } else if (state == StreamingState::STREAMING) {
    streaming_ = true;
  }
  if (old != state) {
    RTC_LOG(LS_INFO) << kTag << ": transition " << streamingStateName(old) << " -> " << streamingStateName(state)
                     << " (" << (reason ? reason : "") << ")";
  }
  checkInvariants(reason ? reason : "transitionTo");
  return old;
}

// Makes sure that one stop is reported once. If stopStreaming() and the cancelled start thread
// both arrive here, the first gets CONNECTING back and tells the listener; the second gets STOPPED
// back and returns.
void StreamingManagerImpl::enterStoppedByStop(const char* reason) {
  if (transitionTo(StreamingState::STOPPED, reason) == StreamingState::STOPPED) return;
  dispatchToListener([](IStreamingListener& listener) {
    listener.onStateUpdate(StreamingState::STOPPED, "Stream stopped", StreamingExtras());
  });
}

// Compares the manager's flags with the pusher and logs contradictions; it changes nothing. The
// flags are read one after another without mutex_, so a snapshot taken during a change can show a
// mismatch that is gone a moment later. It takes only sampleMutex_, which is why it can be called
// with mutex_ held or not.
void StreamingManagerImpl::checkInvariants(const std::string& context) {
  const bool previewing = previewing_;
  const bool streaming = streaming_;
  const bool starting = streamingStarting_;
  const auto state = static_cast<StreamingState>(state_.load());
  const int protocol = protocol_;
  // The pusher is sampled under the leaf lock that its replacement waits for, so pusher threads
  // (which report without mutex_) never read a pusher that is being destroyed.
  bool hasPusher;
  bool pushing;
  bool pusherPreviewing;
  {
    std::lock_guard<std::mutex> lock(sampleMutex_);
    hasPusher = sampledPusher_ != nullptr;
    pushing = hasPusher && sampledPusher_->isPushing();
    pusherPreviewing = hasPusher && sampledPusher_->isPreviewing();
  }
  const bool terminal =
      state == StreamingState::IDLE || state == StreamingState::STOPPED || state == StreamingState::FAILED;
  const bool connecting = state == StreamingState::CONNECTING || state == StreamingState::RECONNECTING;
  struct Check {
    bool violated;
    const char* id;
    const char* message;
    bool transient;
  };
  // The last value marks a mismatch that belongs to the current state. With streaming_ true and no
  // push, I1 is logged as verbose during RECONNECTING but as a warning in STREAMING.
  const Check checks[] = {
      {streaming && !pushing, "I1", "streaming_=true but pusher is not pushing", state == StreamingState::RECONNECTING},
      {pushing && !streaming, "I2", "pusher is pushing but streaming_=false", connecting},
      {previewing && !pusherPreviewing, "I3", "previewing_=true but pusher is not previewing",
       state == StreamingState::IDLE},
      {starting && streaming, "I4", "streamingStarting_=true while streaming_=true (overlap)", false},
      {streaming != (state == StreamingState::STREAMING), "I5", "state_=STREAMING / streaming_ flag mismatch",
       connecting},
      {terminal && (streaming || starting), "I6",
       "terminal state (IDLE/STOPPED/FAILED) but streaming_/starting still set", false},
      {!hasPusher && (streaming || previewing || starting), "I7", "pusher_ is null but a flag claims activity", false},
  };
  for (const Check& check : checks) {
    if (!check.violated) continue;
    std::ostringstream line;
    line << "[INVARIANT][" << context << "] " << check.id << (check.transient ? " [transient]" : "") << " — "
         << check.message << " | previewing=" << previewing << " streaming=" << streaming
         << " starting=" << starting << " state=" << streamingStateName(state) << " proto=" << protocolName(protocol)
         << " hasPusher=" << hasPusher << " pusher.pushing=" << pushing
         << " pusher.previewing=" << pusherPreviewing;
    if (check.transient) {
      RTC_LOG(LS_VERBOSE) << line.str();
    } else {
      RTC_LOG(LS_WARNING) << line.str();
    }
  }
}

// The queue pointer is copied under queueMutex_ and used after it, so posting does not hold the
// lock and the queue cannot disappear in between.
void StreamingManagerImpl::dispatchToListener(std::function<void(IStreamingListener&)> call) {
  std::shared_ptr<Executor> queue;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue = listenerQueue_;
  }
  // An event is for the listener set when it happens; one set later does not hear it.
  if (!queue || !listenerState_->active || !listenerState_->listener.load()) return;
  // The task holds the shared listener state, not the manager, and tests active and listener again
  // when it runs. An event posted before release() cleared them therefore reaches nobody.
  queue->post([state = listenerState_, call = std::move(call)]() {
    if (!state->active) return;
    IStreamingListener* listener = state->listener;
    if (listener) call(*listener);
  });
}

void StreamingManagerImpl::dispatchError(int type, const std::string& message, int code) {
  StreamingError error;
  error.type = type;
  error.message = message;
  error.code = code;
  dispatchToListener([error](IStreamingListener& listener) { listener.onError(error); });
}

// Applies at once to tasks that have not run yet. It does not wait for a call in progress, so the
// previous listener must stay alive until that call returns.
void StreamingManagerImpl::setListener(IStreamingListener* listener) { listenerState_->listener = listener; }

StreamingConfig StreamingManagerImpl::getConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

// Asks the pusher while there is one. Without one it returns the last statistics reported through
// onStats(), so the figures of a finished stream remain readable.
StreamingStats StreamingManagerImpl::getStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pusher_) return pusher_->getStats();
  std::lock_guard<std::mutex> statsLock(statsMutex_);
  return lastStats_;
}

// The configuration holds bits per second, the pusher takes kilobits: 2500 is stored as 2500000.
// The value is kept for the next pusher when there is none now.
void StreamingManagerImpl::setVideoBitrateKbps(int kbps) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.videoBitrate = kbps * 1000;
  if (pusher_) pusher_->setVideoBitrateKbps(kbps);
}

// Validation comes before the lock and before any change, so a refused key (result 1) leaves the
// old one in place. Only the length is logged, two characters counting as one byte.
int StreamingManagerImpl::setXorKey(const std::string& key) {
  std::string problem;
  if (!validateXorKey(key, &problem)) {
    RTC_LOG(LS_ERROR) << kTag << ": setXorKey rejected: " << problem;
    return 1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  config_.xorKey = key;
  if (pusher_) pusher_->updateConfig(config_);
  RTC_LOG(LS_WARNING) << kTag << ": xorKey " << (key.empty() ? "cleared" : "set") << ", len=" << key.size() / 2
                      << " bytes" << " (applies when the next session is built)";
  return 0;
}

std::string StreamingManagerImpl::getXorKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.xorKey;
}

void StreamingManagerImpl::onPause() {
  std::lock_guard<std::mutex> lock(mutex_);
  // previewing_ and previewView_ stay as they are; onResume() needs both to start the same preview
  // again. pausePreview() and resumePreview() work the same way.
  if (previewing_ && pusher_) pusher_->stopPreview();
  RTC_LOG(LS_VERBOSE) << kTag << ": onPause";
}

void StreamingManagerImpl::onResume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (previewing_ && pusher_ && previewView_ != 0) pusher_->startPreview(previewView_);
  RTC_LOG(LS_VERBOSE) << kTag << ": onResume";
}

void StreamingManagerImpl::setPreviewScaleMode(int mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  previewScaleMode_ = mode;
  if (pusher_) pusher_->setPreviewScaleMode(mode);
}

// Returns 0, 2 when not initialized, or 200 when there is no pusher or it refuses. The facing is
// flipped only after the pusher has switched, and is copied into config_ so that a pusher
// initialized later starts with the same camera.
int StreamingManagerImpl::switchCamera() {
  std::lock_guard<std::mutex> lock(mutex_);
  RTC_LOG(LS_INFO) << kTag << ": switchCamera called, currentFacing=" << (cameraFacing_ == 1 ? "front" : "back")
                   << ", pusher_=" << (pusher_ ? "yes" : "no");
  if (!initialized_) return 2;
  if (pusher_ && pusher_->switchCamera()) {
    cameraFacing_ = cameraFacing_ == 0 ? 1 : 0;
    config_.cameraFacing = cameraFacing_;
    RTC_LOG(LS_INFO) << kTag << ": Camera switched to " << (cameraFacing_ == 1 ? "front" : "back");
    return 0;
  }
  dispatchError(2, "Failed to switch camera");
  return 200;
}

void StreamingManagerImpl::switchOrientation() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pusher_) pusher_->switchOrientation();
}

// The size is stored before the pusher is asked and stays in config_ when the result is 900. The
// desktop source is adjusted only after the pusher accepted the size.
int StreamingManagerImpl::changeResolution(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return 2;
  config_.width = width;
  config_.height = height;
  if (!pusher_ || !pusher_->changeResolution(width, height)) return 900;
  applyStreamSizeToDesktopSource();
  RTC_LOG(LS_INFO) << kTag << ": Resolution changed to " << width << "x" << height;
  return 0;
}

void StreamingManagerImpl::setPreviewMirror(bool horizontal, bool vertical) {
  std::lock_guard<std::mutex> lock(mutex_);
  previewMirror_[0] = horizontal;
  previewMirror_[1] = vertical;
  if (pusher_) pusher_->setPreviewMirror(horizontal, vertical);
}

void StreamingManagerImpl::setStreamMirror(bool horizontal, bool vertical) {
  std::lock_guard<std::mutex> lock(mutex_);
  streamMirror_[0] = horizontal;
  streamMirror_[1] = vertical;
  if (pusher_) pusher_->setStreamMirror(horizontal, vertical);
}

bool StreamingManagerImpl::setBitmapSource(const void* pixels, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  return pusher_ && pusher_->setBitmapSource(pixels, width, height);
}

void StreamingManagerImpl::setPreviewRotation(int degrees) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Brings any angle into 0 to 359. The extra 360 is needed because % keeps the sign in C++: -90
  // becomes 270, and 450 becomes 90.
  previewRotation_ = ((degrees % 360) + 360) % 360;
  if (pusher_) pusher_->setPreviewRotation(previewRotation_);
}

// Pusher reports.

void StreamingManagerImpl::onStateUpdate(StreamingState state, const std::string& message,
                                         const StreamingExtras& extras) {
  RTC_LOG(LS_INFO) << "[STREAMING-DEBUG] onStateUpdate() state=" << static_cast<int>(state)
                   << ", message=" << message;
  // Reports come from pusher threads that do not hold mutex_, so this method keeps to flags and to
  // the short queueMutex_.
  const bool stopRequested = startCancelled_.load();
  if (stopRequested && (state == StreamingState::CONNECTING || state == StreamingState::RECONNECTING ||
                        state == StreamingState::STREAMING)) {
    // A push that a stop is ending (a start cancelled while its startPush ran): nothing goes live
    // after the stop, and the stop's STOPPED stays the last state the listener hears.
    RTC_LOG(LS_INFO) << kTag << ": ignoring " << streamingStateName(state) << " of a push that a stop ends";
    return;
  }
  const StreamingState old = transitionTo(state, "onStateUpdate");
  // CONNECTING and RECONNECTING do not end the start phase; the other reported outcomes do, which
  // also permits a new startStreaming() after a failure.
  if (state == StreamingState::STREAMING || state == StreamingState::STOPPED || state == StreamingState::FAILED) {
    streamingStarting_ = false;
  }
  if (state == StreamingState::STOPPED || state == StreamingState::FAILED) {
    std::shared_ptr<Executor> queue;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      queue = listenerQueue_;
    }
    if (queue && listenerState_->active) {
      const char* reason = state == StreamingState::STOPPED ? "STOPPED" : "FAILED";
      // Queued, so the pusher's thread does not do the release itself. The epoch is read now, not
      // when the task runs, so the task still carries the number current at this report even if a
      // newer start comes first. Using this in the task relies on release(), which clears active
      // and then waits for the running task when it deletes the queue.
      queue->post([this, listenerState = listenerState_, epoch = encoderEpoch_.load(), reason]() {
        if (listenerState->active) releaseAudioEncoder(epoch, reason);
      });
    }
  }
  // The stop already reported STOPPED for a push it ended before the pusher did.
  if (state == StreamingState::STOPPED && old == StreamingState::STOPPED) return;
  dispatchToListener([state, message, extras](IStreamingListener& listener) {
    RTC_LOG(LS_INFO) << "[STREAMING-DEBUG] onStateUpdate() forwarding to listener=" << &listener;
    listener.onStateUpdate(state, message, extras);
  });
}

void StreamingManagerImpl::onError(const StreamingError& error) {
  dispatchToListener([error](IStreamingListener& listener) { listener.onError(error); });
}

void StreamingManagerImpl::onStats(const StreamingStats& stats) {
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    lastStats_ = stats;
  }
  // Checked before the statistics are forwarded, so a stall error is posted ahead of the figures
  // that revealed it.
  checkAudioUplink(stats);
  dispatchToListener([stats](IStreamingListener& listener) { listener.onStats(stats); });
}

void StreamingManagerImpl::setUplinkClock(std::function<int64_t()> nowMs) { uplinkClock_ = std::move(nowMs); }

// Runs on each statistics report and watches two clocks: how long the sent audio bytes have not
// grown, and how long the captured level has been zero. If bytes last grew at 10000 ms, a report
// at 13000 is still within the limit, one at 13500 raises error 202, and growth at 14000 logs the
// recovery.
void StreamingManagerImpl::checkAudioUplink(const StreamingStats& stats) {
  const int64_t now = uplinkClock_ ? uplinkClock_()
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count();
  // While no audio is expected, every mark moves along with the clock, so idle time before a start
  // or a muted stretch is not counted as a stall.
  if (!streaming_ || !audioEnabled_) {
    lastAudioBytes_ = stats.audioBytesSent;
    lastAudioProgressMs_ = now;
    lastNonSilentMs_ = now;
    uplinkStalled_ = false;
    return;
  }
  // A zero mark means that nothing has been recorded yet; the first report starts the clock
  // instead of being compared with time zero.
  if (lastAudioProgressMs_ == 0 || stats.audioBytesSent > lastAudioBytes_) {
    lastAudioBytes_ = stats.audioBytesSent;
    lastAudioProgressMs_ = now;
  }
  // NaN and negative levels count as "not known to be silent", so only a level from 0 to 0.000001
  // lets the silence clock run.
  if (std::isnan(stats.audioLevel) || stats.audioLevel < 0 || stats.audioLevel > 0.000001 || lastNonSilentMs_ == 0) {
    lastNonSilentMs_ = now;
  }
  // The second condition spaces the warnings: during long silence one appears at most every six
  // seconds.
  if (now - lastNonSilentMs_ > 6000 && now - lastSilenceWarnMs_ > 6000) {
    lastSilenceWarnMs_ = now;
    RTC_LOG(LS_WARNING) << kTag << ": captured signal all 0s for " << (now - lastNonSilentMs_)
                        << "ms (still sending packets — warning, not a fault)";
  }
  if (now - lastAudioProgressMs_ > 3000) {
    // One error per stall. The flag stays set until bytes grow again or streaming or audio is
    // switched off.
    if (uplinkStalled_) return;
    uplinkStalled_ = true;
    RTC_LOG(LS_WARNING) << kTag << ": no audio packets going out for " << (now - lastAudioProgressMs_) << "ms";
    dispatchError(4, "no audio packets are going out", 202);
    return;
  }
  if (uplinkStalled_) {
    uplinkStalled_ = false;
    RTC_LOG(LS_WARNING) << kTag << ": audio uplink recovered";
  }
}

// Preview and capture.

int StreamingManagerImpl::startPreview(uintptr_t view) {
  std::lock_guard<std::mutex> lock(mutex_);
  checkInvariants("startPreview.enter");
  const int result = startPreviewInternal(view);
  checkInvariants("startPreview.exit");
  return result;
}

// The caller holds mutex_. Returns 0, also when a preview already runs, 2 when not initialized, 1
// for a zero view and 201 when the pusher cannot start. The public method and
// switchProtocolInternal() share this path.
int StreamingManagerImpl::startPreviewInternal(uintptr_t view) {
  if (!initialized_) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return 2;
  }
  if (view == 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Invalid platform view";
    return 1;
  }
  // Stored before the test for a running preview: a second call with another view does not move
  // the picture, but resumePreview() and a protocol switch will use the newer view.
  previewView_ = view;
  RTC_LOG(LS_INFO) << kTag << ": startPreviewInternal view=" << view
                   << " sourceType=" << static_cast<int>(videoSourceType_);
  if (previewing_) {
    RTC_LOG(LS_VERBOSE) << kTag << ": Already previewing";
    return 0;
  }
  const bool external = videoSourceType_ == VideoSourceType::SCREEN || videoSourceType_ == VideoSourceType::WINDOW;
  if (external && videoSource_ && pusher_) {
    // Connected before startPreview(), so that the pusher shows the desktop source from the
    // beginning and not a camera of its own.
    pusher_->setExternalVideoSource(videoSource_.get(), true);
    RTC_LOG(LS_INFO) << kTag << ": External video source connected to pusher for unified preview";
  }
  if (!pusher_ || !pusher_->startPreview(view)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to start video preview";
    dispatchError(2, "Failed to start preview");
    return 201;
  }
  previewing_ = true;
  if (audioPreviewEnabled_) startAudioPreview();
  RTC_LOG(LS_INFO) << kTag << ": Preview started (previewing_=1, videoSourceType="
                   << videoSourceTypeName(videoSourceType_) << ")";
  return 0;
}

void StreamingManagerImpl::stopPreview() {
  std::lock_guard<std::mutex> lock(mutex_);
  checkInvariants("stopPreview.enter");
  stopPreviewInternal();
  checkInvariants("stopPreview.exit");
}

// The caller holds mutex_. Does nothing without a preview, so it can be called freely during a
// switch.
void StreamingManagerImpl::stopPreviewInternal() {
  if (!previewing_) return;
  stopAudioPreview();
  // The audio source is shared with capture and streaming; it goes with the preview only when
  // neither of them is active.
  if (audioSource_ && !captureStarted_ && !streaming_) destroyAudioSource();
  if (pusher_) pusher_->stopPreview();
  previewing_ = false;
  // A zero view also tells asyncStreamThread() that there is no preview to restore on the new
  // pusher.
  previewView_ = 0;
  RTC_LOG(LS_INFO) << kTag << ": Preview stopped";
}

void StreamingManagerImpl::pausePreview() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (previewing_ && pusher_) pusher_->stopPreview();
  RTC_LOG(LS_VERBOSE) << kTag << ": Preview paused";
}

void StreamingManagerImpl::resumePreview() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (previewing_ && pusher_ && previewView_ != 0) pusher_->startPreview(previewView_);
  RTC_LOG(LS_VERBOSE) << kTag << ": Preview resumed";
}

int StreamingManagerImpl::startCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  return startCaptureInternal();
}

// The caller holds mutex_. Repeated calls return 0 without effect, which lets startStreaming()
// call it whether or not the application started capture itself. The video part concerns desktop
// sources only; no camera is started here.
int StreamingManagerImpl::startCaptureInternal() {
  if (!initialized_) {
    RTC_LOG(LS_ERROR) << kTag << ": startCapture - Not initialized";
    return 2;
  }
  if (captureStarted_) return 0;
  if (!audioSource_) createAudioSource();
  const bool external = videoSourceType_ == VideoSourceType::SCREEN || videoSourceType_ == VideoSourceType::WINDOW;
  if (external && videoSource_ && !videoSource_->isRunning()) {
    videoSource_->start();
    RTC_LOG(LS_INFO) << kTag << ": External video source started for capture";
  }
  captureStarted_ = true;
  return 0;
}

// Refused with 6 while a preview or stream runs, because both use the sources that this method
// stops.
int StreamingManagerImpl::stopCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (previewing_ || streaming_) {
    RTC_LOG(LS_WARNING) << kTag << ": stopCapture - preview/streaming active";
    return 6;
  }
  if (captureStarted_) {
    const bool external = videoSourceType_ == VideoSourceType::SCREEN || videoSourceType_ == VideoSourceType::WINDOW;
    if (external && videoSource_) {
      // The pusher and the callbacks let go of the source before it stops.
      if (pusher_) pusher_->setExternalVideoSource(nullptr, true);
      detachVideoSourceCallbacks(videoSource_.get());
      videoSource_->stop();
    }
    destroyAudioSource();
    captureStarted_ = false;
  }
  return 0;
}

// Start and stop.

void StreamingManagerImpl::joinAsyncStreamingThreads() {
  // Must be called without mutex_: the start thread takes that lock in several steps, and joining
  // it with the lock held would never end. The handles are moved out first, so threadMutex_ is not
  // held during the wait either.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    threads = std::move(retiredThreads_);
    retiredThreads_.clear();
    if (asyncThread_.joinable()) threads.push_back(std::move(asyncThread_));
  }
  for (std::thread& thread : threads) {
    // A thread cannot join itself. This covers a call made from the start thread; the handle is
    // detached because destroying a joinable std::thread terminates the process.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      continue;
    }
    RTC_LOG(LS_INFO) << kTag << ": joining previous async streaming thread";
    thread.join();
  }
}

// Returns once the start thread is launched, so 0 means "accepted"; the outcome arrives through
// the listener. Other results are 2 when not initialized and 5 when a stream runs or is starting.
// The previous start thread is joined before mutex_ is taken, since it may need that lock to
// finish.
int StreamingManagerImpl::startStreaming() {
  RTC_LOG(LS_INFO) << "[SDK-DEBUG] startStreaming() ENTRY";
  joinAsyncStreamingThreads();
  std::lock_guard<std::mutex> lock(mutex_);
  checkInvariants("startStreaming.enter");
  RTC_LOG(LS_INFO) << kTag << ": startStreaming called - currentProtocol=" << protocolName(protocol_)
                   << ", config.protocol=" << protocolName(config_.protocol) << ", previewing=" << previewing_.load();
  if (!initialized_) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return 2;
  }
  const int captured = startCaptureInternal();
  if (captured != 0) return captured;
  if (streaming_ || streamingStarting_) {
    RTC_LOG(LS_WARNING) << kTag << ": Already streaming or connecting";
    dispatchError(0, "Already streaming");
    return 5;
  }
  transitionTo(StreamingState::CONNECTING, "startStreaming");
  // Both flags are set before the thread exists. Otherwise its first checkpoint could still see
  // the cancel of an earlier stop and give up at once.
  startCancelled_ = false;
  streamingStarting_ = true;
  listenerState_->active = true;
  // Copied by value, so later changes do not alter the plan of this start. The protocols differ
  // when updateStreamConfig() stored a new one without switching; the thread then makes the
  // switch.
  const StartRequest request{config_.protocol, audioEnabled_.load(), protocol_ != config_.protocol};
  RTC_LOG(LS_INFO) << kTag << ": About to start async streaming thread, needProtocolSwitch="
                   << request.needProtocolSwitch << ", pusher_=" << (pusher_ ? "valid" : "NULL");
  {
    std::lock_guard<std::mutex> threads(threadMutex_);
    // Assigning to a std::thread that is still joinable terminates the process. Another start may
    // have put one here between the join above and the lock, so it is moved aside and joined
    // later.
    if (asyncThread_.joinable()) retiredThreads_.push_back(std::move(asyncThread_));
    asyncThread_ = std::thread([this, request] { asyncStreamThread(request); });
  }
  RTC_LOG(LS_INFO) << kTag << ": startStreaming returned immediately (async)";
  checkInvariants("startStreaming.exit");
  return 0;
}

// Ends a start that cannot go on: FAILED with an error, or STOPPED without one if a stop came
// first. It takes no mutex_ itself, because the protocol switch calls it with that lock held and
// the later steps call it without.
void StreamingManagerImpl::failStart(const char* reason, const std::string& message) {
  if (startCancelled_) {
    // The stop already ended the stream: a start it cancelled ends stopped, not failed.
    streamingStarting_ = false;
    enterStoppedByStop(reason);
    return;
  }
  transitionTo(StreamingState::FAILED, reason);
  streamingStarting_ = false;
  dispatchError(0, message);
}

bool StreamingManagerImpl::startCancelled(const char* checkpoint) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook = checkpointHook_;
  }
  // Called on a copy, outside hookMutex_, so the hook itself may install another hook.
  if (hook) hook(checkpoint);
  // Either sign is enough. stopStreaming() and release() change both flags, but streamingStarting_
  // is also cleared when the pusher reports an end state.
  return !streamingStarting_ || startCancelled_;
}

// Body of the start thread. It takes mutex_ for single steps and releases it for the URL lookup
// and startPush(), which can block; that is how stopStreaming() gets in. Checkpoints between the
// steps notice the stop, and they return without a state change because the stop has already
// reported, or will report, STOPPED.
void StreamingManagerImpl::asyncStreamThread(StartRequest request) {
  setCurrentThreadName("halvo-sm-start");
  RTC_LOG(LS_INFO) << "[SDK-DEBUG] Async thread STARTED";
  RTC_LOG(LS_INFO) << kTag << ": Async streaming task started";
  const char* target = protocolName(request.targetProtocol);

  if (request.needProtocolSwitch) {
    std::lock_guard<std::mutex> lock(mutex_);
    RTC_LOG(LS_INFO) << kTag << ": Protocol switch needed: " << protocolName(protocol_) << " -> " << target;
    if (streaming_) {
      RTC_LOG(LS_ERROR) << kTag << ": Cannot switch protocol while streaming";
      failStart("async.cannotSwitchWhileStreaming", "Cannot switch protocol while streaming");
      return;
    }
    // The new pusher is made before the old one goes, so a protocol without pusher keeps the old.
    RTC_LOG(LS_INFO) << kTag << ": Creating new " << target << " pusher";
    std::unique_ptr<IPusher> made = pusherFactory_ ? pusherFactory_(request.targetProtocol) : nullptr;
    if (!made) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to create pusher for " << target;
      failStart("async.createPusherFailed", "Failed to create pusher");
      return;
    }
    // A camera preview ends with the old pusher; a desktop source and its preview move to the new one.
    const bool desktop = videoSourceType_ == VideoSourceType::SCREEN || videoSourceType_ == VideoSourceType::WINDOW;
    if (previewing_ && !desktop) {
      RTC_LOG(LS_INFO) << kTag << ": Stopping camera preview before protocol switch";
      stopPreviewInternal();
    }
    if (desktop && videoSource_) {
      RTC_LOG(LS_INFO) << kTag << ": Detaching external source callbacks during protocol switch";
      detachVideoSourceCallbacks(videoSource_.get());
    }
    if (pusher_) {
      RTC_LOG(LS_INFO) << kTag << ": Releasing old " << protocolName(protocol_) << " pusher";
      // The order matters: first no more reports, then no more audio through the raw send target,
      // then the reference is dropped. The target must be gone before the pusher it points to.
      pusher_->listener = nullptr;
      clearAudioSendTarget();
      replacePusher(nullptr);
      RTC_LOG(LS_INFO) << kTag << ": Old pusher released";
    }
    protocol_ = request.targetProtocol;
    config_.protocol = request.targetProtocol;
    RTC_LOG(LS_INFO) << kTag << ": Protocol updated to " << target;
    replacePusher(std::move(made));
    pusher_->listener = this;
    RTC_LOG(LS_INFO) << kTag << ": Initializing new " << target << " pusher";
    if (!pusher_->initialize(config_)) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize new " << target << " pusher";
      pusher_->listener = nullptr;
      replacePusher(nullptr);
      failStart("async.initPusherFailed", "Failed to initialize pusher");
      return;
    }
    pusher_->setPreviewScaleMode(previewScaleMode_);
    pusher_->setPreviewRotation(previewRotation_);
    RTC_LOG(LS_INFO) << kTag << ": New " << target << " pusher initialized successfully";
    if (videoSource_ && (videoSourceType_ == VideoSourceType::SCREEN || videoSourceType_ == VideoSourceType::WINDOW)) {
      RTC_LOG(LS_INFO) << kTag << ": Restoring external video source to new pusher";
      pusher_->setExternalVideoSource(videoSource_.get(), true);
      attachScreenFrameForwarding();
    }
    // For a camera preview stopped above, previewView_ is already 0, so this branch brings back
    // the preview of a desktop source.
    if (previewView_ != 0) {
      RTC_LOG(LS_INFO) << kTag << ": Restoring preview to new pusher";
      if (pusher_->startPreview(previewView_)) {
        previewing_ = true;
        RTC_LOG(LS_INFO) << kTag << ": Preview restored successfully";
      } else {
        RTC_LOG(LS_WARNING) << kTag << ": Failed to restore preview";
      }
    }
    RTC_LOG(LS_INFO) << kTag << ": Protocol switch completed";
  }
  if (startCancelled("afterSwitch")) {
    RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled after protocol switch";
    return;
  }

  StreamingConfig config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so the URL is built from one consistent configuration while other
    // calls can go on changing config_.
    config = config_;
  }
  RTC_LOG(LS_INFO) << "[SDK-DEBUG] Async thread: building streaming URL...";
  const StreamUrlResult built = buildStreamUrl(config, request.targetProtocol, tarvik_);
  RTC_LOG(LS_INFO) << kTag << ": Built streaming URL: " << maskUrlSecrets(built.url) << " (protocol=" << target
                   << ", nodeSource=" << (built.nodeSource.empty() ? "(ZLM)" : built.nodeSource)
                   << ", tcUrl=" << (built.tcUrl.empty() ? "(default)" : maskUrlSecrets(built.tcUrl)) << ")";
  if (startCancelled("afterUrl")) {
    RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled during URL building";
    return;
  }
  if (built.url.empty()) {
    RTC_LOG(LS_ERROR) << kTag << ": Invalid streaming URL";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pusher_ && previewing_) {
        RTC_LOG(LS_INFO) << kTag << ": URL build failed but preview is active — keeping pusher alive for local preview";
      } else if (pusher_) {
        RTC_LOG(LS_INFO) << kTag << ": Cleaning up pusher after URL build failure";
        pusher_->listener = nullptr;
        replacePusher(nullptr);
        previewing_ = false;
      }
    }
    failStart("async.invalidUrl", "Invalid streaming URL");
    return;
  }
  if (startCancelled("beforeAudio")) {
    RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled before audio init";
    return;
  }
  // 0 stands for a start that made no encoder, as with WHIP or with audio switched off.
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // WHIP streams without this source, while RTMP needs both the source and the encoder.
    // startCaptureInternal() runs before the protocol is switched, so the source that exists here
    // may belong to the old protocol.
    if (request.targetProtocol == 1 && audioSource_) {
      destroyAudioSource();
      RTC_LOG(LS_INFO) << kTag << ": Removed RTMP audio source on switch to WHIP";
    }
    if (request.targetProtocol == 0 && request.audioEnabled) {
      if (!audioSource_) {
        bool initFailed = false;
        if (openAudioSource(&initFailed)) {
          RTC_LOG(LS_INFO) << kTag << ": Created RTMP audio source on protocol switch";
        } else if (initFailed) {
          RTC_LOG(LS_WARNING) << kTag << ": Failed to create RTMP audio source on switch";
          dispatchError(4, "audio capture could not be initialized after the protocol switch", 202);
        }
      }
      epoch = createRtmpAudioEncoder();
    }
  }
  if (startCancelled("beforeStartPush")) {
    RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled before startPush";
    releaseAudioEncoder(epoch, "async.cancelBeforeStartPush");
    return;
  }

  std::shared_ptr<IPusher> pusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This reference keeps the pusher alive through startPush() even if release() or a switch
    // drops pusher_ meanwhile. Holding mutex_ instead would block every stop until the connection
    // is up.
    pusher = pusher_;
  }
  RTC_LOG(LS_INFO) << kTag << ": Calling pusher_->startPush() in background";
  // A missing pusher is treated like a refused push and takes the same cleanup.
  const bool pushed = pusher && pusher->startPush(built.url, built.tcUrl);
  if (!pushed) {
    RTC_LOG(LS_ERROR) << kTag << ": pusher_->startPush() failed";
    RTC_LOG(LS_INFO) << "[SDK-DEBUG] Async thread: startPush FAILED";
    releaseAudioEncoder(epoch, "async.startPushFailed");
    failStart("async.startPushFailed", "Failed to start streaming");
    return;
  }
  // A stop that ran while startPush was connecting must not let the stream go live afterwards.
  if (startCancelled_) {
    RTC_LOG(LS_INFO) << kTag << ": Streaming cancelled during startPush, stopping the push";
    // stopStreaming() may have found no live session yet and skipped stopPush(), so the push is
    // ended here. enterStoppedByStop() then tells the listener only if the stop has not done so.
    pusher->stopPush();
    releaseAudioEncoder(epoch, "async.cancelBeforeStartPush");
    streamingStarting_ = false;
    enterStoppedByStop("async.cancelledDuringStartPush");
    return;
  }
  // Encoded audio gets its destination only after startPush() succeeded and no stop came in
  // between.
  setAudioSendTarget(pusher.get());
  streamingStarting_ = false;
  RTC_LOG(LS_INFO) << kTag << ": startPush() initiated for " << maskUrlSecrets(built.url);
  checkInvariants("asyncStreamThread.endOfBody");
}

// Cancels first and locks second. Setting startCancelled_ before waiting for mutex_ lets the start
// thread give up at its next checkpoint, and makes onStateUpdate() ignore a STREAMING report that
// arrives late.
void StreamingManagerImpl::stopStreaming() {
  RTC_LOG(LS_INFO) << "[STREAMING-DEBUG] stopStreaming() ENTRY, streaming_=" << streaming_.load()
                   << ", streamingStarting_=" << streamingStarting_.load();
  RTC_LOG(LS_INFO) << "[stopStreaming] " << kTag << ": stopStreaming called";
  checkInvariants("stopStreaming.enter");
  startCancelled_ = true;
  // Reads and clears the flag in one step, so the method still knows below that a start was in
  // flight.
  const bool wasStarting = streamingStarting_.exchange(false);
  {
    std::shared_ptr<IAudioEncoder> encoder;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The copy keeps the encoder alive while it is removed from the broadcaster without mutex_.
      encoder = audioEncoder_;
    }
    if (encoder) {
      RTC_LOG(LS_INFO) << kTag << ": Removing audio encoder from broadcaster";
      audioBroadcaster_->removeSink(encoder.get());
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  RTC_LOG(LS_INFO) << "[STREAMING-DEBUG] stopStreaming() after lock, streaming_=" << streaming_.load();
  const bool live = pusher_ && pusher_->hasLiveSession();
  const auto state = static_cast<StreamingState>(state_.load());
  // A start still in flight (the state says CONNECTING) ends stopped as well.
  const bool starting = wasStarting || state == StreamingState::CONNECTING;
  // Three signs of work are checked because each can stand alone. A start that has not reached
  // startPush() has neither streaming_ nor a session, yet it must still end with STOPPED for the
  // listener.
  if (!streaming_ && !live && !starting) {
    RTC_LOG(LS_INFO) << kTag << ": Not streaming, nothing to stop";
    checkInvariants("stopStreaming.earlyReturn");
    return;
  }
  if (live && !streaming_) {
    RTC_LOG(LS_WARNING) << kTag << ": streaming_=false but pusher still holds a live session"
                        << " (state=" << state_.load() << ") - tearing it down anyway";
  }
  // Skipped for a start without a session; the start thread then ends its own push after it sees
  // the cancel flag.
  if (pusher_ && (streaming_ || live)) {
    RTC_LOG(LS_INFO) << kTag << ": Calling pusher_->stopPush()";
    pusher_->stopPush();
    RTC_LOG(LS_INFO) << kTag << ": stopPush() completed";
  }
  if (audioEncoder_) {
    audioEncoder_->flush();
    audioEncoder_->release();
    audioEncoder_.reset();
    RTC_LOG(LS_INFO) << kTag << ": Audio encoder released";
  }
  enterStoppedByStop("stopStreaming");
  const bool desktop = videoSourceType_ == VideoSourceType::SCREEN || videoSourceType_ == VideoSourceType::WINDOW;
  // The preview still needs the desktop source, so it is started again if it no longer runs after
  // the push ended.
  if (previewing_ && desktop && videoSource_ && !videoSource_->isRunning()) {
    videoSource_->start();
    RTC_LOG(LS_INFO) << kTag << ": External video source restarted after stopping streaming";
  }
  RTC_LOG(LS_INFO) << kTag << ": Streaming stopped";
  checkInvariants("stopStreaming.exit");
}

// Protocol switch and configuration.

bool StreamingManagerImpl::switchProtocol(int protocol) { return switchProtocolInternal(protocol, false); }

// Replaces the pusher outside a start. It takes mutex_ itself, so the caller must not hold it.
// switchProtocol() passes false and the preview ends; updateStreamConfig() passes true and the
// preview continues on the new pusher. A switch to the protocol already in use succeeds without
// effect.
bool StreamingManagerImpl::switchProtocolInternal(int protocol, bool resumePreview) {
  checkInvariants("switchProtocolInternal.enter");
  std::lock_guard<std::mutex> lock(mutex_);
  const char* target = protocolName(protocol);
  RTC_LOG(LS_INFO) << kTag << ": switchProtocolInternal - current=" << protocolName(protocol_) << ", target=" << target
                   << ", resumePreview=" << resumePreview;
  if (streaming_) {
    RTC_LOG(LS_ERROR) << kTag << ": Cannot switch protocol while streaming";
    dispatchError(0, "Cannot switch protocol while streaming");
    return false;
  }
  if (protocol == protocol_) {
    RTC_LOG(LS_INFO) << kTag << ": Protocol already set to " << target << ", no switch needed";
    return true;
  }
  // Remembered now because stopPreviewInternal() clears both values for a camera preview.
  const bool wasPreviewing = previewing_;
  const uintptr_t prevView = previewView_;
  const bool hasExternalSource =
      videoSourceType_ == VideoSourceType::SCREEN || videoSourceType_ == VideoSourceType::WINDOW;
  RTC_LOG(LS_INFO) << kTag << ": wasPreviewing=" << wasPreviewing << ", prevView=" << prevView
                   << ", hasExternalSource=" << hasExternalSource;
  // Made first: when the protocol has no pusher, the old pusher, protocol and preview stay.
  RTC_LOG(LS_INFO) << kTag << ": Creating new " << target << " pusher";
  std::unique_ptr<IPusher> made = pusherFactory_ ? pusherFactory_(protocol) : nullptr;
  if (!made) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create pusher for " << target;
    return false;
  }
  // A camera preview ends with the old pusher; a desktop source keeps running and moves with its
  // preview to the new one.
  if (previewing_ && !hasExternalSource) {
    RTC_LOG(LS_INFO) << kTag << ": Stopping camera preview before protocol switch";
    stopPreviewInternal();
  }
  if (hasExternalSource && videoSource_) {
    RTC_LOG(LS_INFO) << kTag << ": Detaching external source callbacks during protocol switch";
    detachVideoSourceCallbacks(videoSource_.get());
  }
  if (pusher_) {
    RTC_LOG(LS_INFO) << kTag << ": Releasing old " << protocolName(protocol_) << " pusher";
    // Same order as in the start thread: reports off, send target cleared, pusher dropped last.
    pusher_->listener = nullptr;
    clearAudioSendTarget();
    replacePusher(nullptr);
    RTC_LOG(LS_INFO) << kTag << ": Old pusher released";
  }
  protocol_ = protocol;
  config_.protocol = protocol;
  RTC_LOG(LS_INFO) << kTag << ": Protocol updated to " << target;
  replacePusher(std::move(made));
  pusher_->listener = this;
  RTC_LOG(LS_INFO) << kTag << ": Initializing new " << target << " pusher";
  if (!pusher_->initialize(config_)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize new " << target << " pusher";
    pusher_->listener = nullptr;
    replacePusher(nullptr);
    return false;
  }
  pusher_->setPreviewScaleMode(previewScaleMode_);
  pusher_->setPreviewRotation(previewRotation_);
  RTC_LOG(LS_INFO) << kTag << ": New " << target << " pusher initialized successfully";
  // The desktop source feeds the new pusher whether or not its preview resumes: a later start
  // publishes it instead of the new pusher's camera.
  if (hasExternalSource && videoSource_) {
    RTC_LOG(LS_INFO) << kTag << ": Restoring external video source to new pusher";
    pusher_->setExternalVideoSource(videoSource_.get(), true);
    attachScreenFrameForwarding();
  }
  if (resumePreview && wasPreviewing && prevView != 0 && hasExternalSource) {
    RTC_LOG(LS_INFO) << kTag << ": Re-attaching external source preview to new " << target << " pusher";
    previewView_ = prevView;
    // The pusher is asked directly because previewing_ is still true for a desktop preview;
    // startPreviewInternal() would take it as already running and return without starting
    // anything.
    if (pusher_->startPreview(prevView)) {
      RTC_LOG(LS_INFO) << kTag << ": External-source preview resumed on " << target << " pusher";
    } else {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to start external-source preview on new pusher";
      stopPreviewInternal();
    }
  } else if (resumePreview && wasPreviewing && prevView != 0) {
    RTC_LOG(LS_INFO) << kTag << ": Resuming camera preview on new " << target << " pusher";
    previewView_ = prevView;
    // The camera preview was fully stopped above, so the normal path applies and also restarts the
    // audio preview when that is enabled.
    const int result = startPreviewInternal(prevView);
    if (result != 0) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to resume preview after protocol switch, error=" << result;
    } else {
      RTC_LOG(LS_INFO) << kTag << ": Camera preview resumed successfully on " << target << " pusher";
    }
  } else {
    RTC_LOG(LS_INFO) << kTag << ": Not resuming preview (resumePreview=" << resumePreview
                     << ", wasPreviewing=" << wasPreviewing << ", prevView=" << prevView << ")";
    previewView_ = 0;
    // A desktop preview that is not resumed ended with the old pusher.
    if (previewing_) stopPreviewInternal();
  }
  RTC_LOG(LS_INFO) << kTag << ": Protocol switch to " << target << " completed successfully";
  checkInvariants("switchProtocolInternal.exit");
  return true;
}

// Takes over a new configuration but keeps what the manager itself owns: the XOR key and the
// chosen recording device. Virtual host and application are settled in rising order of strength:
// the caller's values, the token's first two fields, then for the virtual host the internal domain
// override.
void StreamingManagerImpl::updateStreamConfig(const StreamingConfig& config) {
  bool switchNow = false;
  int newProtocol = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RTC_LOG(LS_INFO) << kTag << ": updateStreamConfig called - old protocol=" << protocolName(config_.protocol)
                     << ", new protocol=" << protocolName(config.protocol);
    const std::string xorKey = config_.xorKey;
    const int oldBitrate = config_.videoBitrate;
    config_ = config;
    config_.useDeviceMixer = config_.audioSourceType >= 0 && config_.audioSourceType <= 2;
    config_.xorKey = xorKey;
    const bool desktop =
        videoSource_ && (videoSourceType_ == VideoSourceType::SCREEN || videoSourceType_ == VideoSourceType::WINDOW);
    if (config_.fps > 0) {
      // A desktop source sets its own pace, so the rate goes to the source; otherwise the pusher
      // gets it. A rate of 0 or less leaves both unchanged.
      if (desktop) {
        VideoSourceConfig source = videoSource_->config();
        if (source.fps != config_.fps) {
          RTC_LOG(LS_INFO) << kTag << ": Re-syncing desktop source fps " << source.fps << " -> " << config_.fps
                           << " (config update)";
          source.fps = config_.fps;
          videoSource_->updateConfig(source);
        }
      } else if (pusher_) {
        pusher_->setVideoFps(config_.fps);
      }
    }
    // The recording device chosen through the manager wins over the configuration's.
    config_.audioDeviceId = audioDeviceId_;

    if (!config_.token.empty()) {
      const std::vector<std::string> fields = splitByPipe(base64Decode(config_.token));
      // A token that decodes to "v1|live|..." sets the virtual host to "v1" and the application to
      // "live". If either field is empty, both of the caller's values stay.
      if (fields.size() >= 2 && !fields[0].empty() && !fields[1].empty()) {
        config_.vhost = fields[0];
        config_.appName = fields[1];
        RTC_LOG(LS_INFO) << kTag << ": Token decoded — vhost=" << config_.vhost << " app=" << config_.appName;
      } else {
        RTC_LOG(LS_WARNING) << kTag << ": Token present but not parseable as base64(vhost|app|...) —"
                            << " keeping caller-supplied appName/vhost";
      }
    }
    const std::string domain = InternalConfig::instance().getDomain("push");
    if (!domain.empty()) {
      RTC_LOG(LS_WARNING) << kTag << ": internal config server.domain override = " << domain << " (was "
                          << config_.vhost << ")";
      config_.vhost = domain;
    }
    // Kept for the two comparisons below, which need the type from before this update.
    const int oldAudioSourceType = audioSourceType_;
    audioSourceType_ = config_.audioSourceType;
    if (config_.enableTarvik && !tarvik_.hasProxyAddress()) {
      RTC_LOG(LS_WARNING) << kTag << ": enable_tarvik=true but no proxy address set. "
                          << "App must call halvo_set_proxy_address() before streaming.";
    }
    if (pusher_) {
      if (protocol_ == config_.protocol) {
        if (streaming_ && config_.videoBitrate != oldBitrate && config_.videoBitrate > 0) {
          // A bitrate change reaches a running stream at once: 2500000 in the configuration is
          // passed as 2500.
          pusher_->setVideoBitrateKbps(config_.videoBitrate / 1000);
        }
        // A running stream whose audio source type is unchanged does not get the full
        // configuration; when idle, or when the type changed, the pusher receives it.
        if (!(streaming_ && config_.audioSourceType == oldAudioSourceType)) pusher_->updateConfig(config_);
      } else {
        // Switching right away is worthwhile only for an idle manager with a preview. Without a
        // preview the old pusher stays: with protocol_ 0 and a new configuration for 1,
        // startStreaming() sees the difference and lets its thread switch.
        switchNow = !streaming_ && previewing_ && !streamingStarting_;
      }
    }
    // The order of the tests matters, because the last one acts: the mixer is asked to change only
    // when the type differs, a source exists and no switch follows. Only if it cannot does the
    // source get rebuilt.
    if (audioSourceType_ != oldAudioSourceType && audioSource_ && !switchNow && !applyAudioSourceTypeToMixer()) {
      RTC_LOG(LS_INFO) << kTag << ": Audio source type changed at runtime, rebuilding audioSource_ (type="
                       << audioSourceTypeName(audioSourceType_) << ")";
      createAudioSource();
    }
    newProtocol = config_.protocol;
    RTC_LOG(LS_INFO) << kTag << ": Config saved - " << config_.width << "x" << config_.height << " @" << config_.fps
                     << "fps, protocol=" << protocolName(config_.protocol);
    applyStreamSizeToDesktopSource();
  }
  // Outside the block above because switchProtocolInternal() locks mutex_ itself, and a std::mutex
  // cannot be locked twice by one thread.
  if (switchNow) {
    RTC_LOG(LS_INFO) << kTag << ": Switching protocol immediately while previewing to avoid startStreaming flash";
    switchProtocolInternal(newProtocol, true);
  }
}

}  // namespace halvo::internal
