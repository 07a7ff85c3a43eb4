// WhipPusher: the control queue, the state machine, preview and the video path into the tracks.
#include "streaming/whip/whip_pusher.h"

#include <utility>

#include "api/task_queue/default_task_queue_factory.h"
#include "platform/desktop/desktop_platform.h"
#include "rtc_base/logging.h"
#include "streaming/audio/audio_source.h"
#include "streaming/whip/whip_pusher_impl.h"

#define WHIP_LOG(sev) RTC_LOG(sev) << "WhipPusher" << ": "

namespace halvo::internal {
namespace {

constexpr char kPreviewSink[] = "preview-renderer";
constexpr char kEncoderSink[] = "webrtc-encoder";

int flag(bool value) { return value ? 1 : 0; }

}  // namespace

std::unique_ptr<IPusher> createWhipPusher() { return std::make_unique<WhipPusher>(); }

// An injected makeCamera is kept and an empty one gets the default, which is why ensureCapturer
// can call it without a check.
WhipPusher::Impl::Impl(WhipPusher* owner, Dependencies dependencies) : self(owner), deps(std::move(dependencies)) {
  if (!deps.makeCamera) deps.makeCamera = [] { return createCameraCapturer(); };
}

// Queues the task and returns without waiting, whereas the public methods use call() and get a
// result back. Once the control queue is gone the task is dropped silently.
void WhipPusher::Impl::post(std::function<void()> task) {
  if (controlQueue) controlQueue->PostTask(std::move(task));
}

// The listener takes precedence: stateCallback is used only without one, so an update is never
// delivered twice. The receiver runs on the thread that called this method.
void WhipPusher::Impl::notifyState(StreamingState state, const std::string& message, const StreamingExtras& extras) {
  if (self->listener != nullptr) {
    self->listener->onStateUpdate(state, message, extras);
  } else if (self->stateCallback) {
    self->stateCallback(state, message, extras);
  }
}

void WhipPusher::Impl::notifyError(int type, const std::string& message, int code, int detail) {
  StreamingError error;
  error.type = type;
  error.message = message;
  error.code = code;
  error.detail = detail;
  if (self->listener != nullptr) {
    self->listener->onError(error);
  } else if (self->errorCallback) {
    self->errorCallback(error);
  }
}

// Maps the source's error to the code reported to the application: 3 and 4 become 202, 6 becomes
// 203, any other value except 0 becomes 900. 0 means no failure and reports nothing.
void WhipPusher::Impl::onMicrophoneFailure(int sourceError, const std::string& message) {
  if (sourceError == 0) return;
  const int code = (sourceError == 3 || sourceError == 4) ? 202 : sourceError == 6 ? 203 : 900;
  notifyError(4, "microphone capture: " + message, code, 0);
}

WhipPusher::WhipPusher() : WhipPusher(Dependencies()) {}

WhipPusher::WhipPusher(Dependencies dependencies) : impl_(std::make_unique<Impl>(this, std::move(dependencies))) {
  // The WebRTC side stores a pointer to the Impl, so the Impl must exist first and webrtc has to
  // be destroyed before it.
  impl_->webrtc = std::make_unique<WebRTCImpl>(impl_.get());
  impl_->queueFactory = webrtc::CreateDefaultTaskQueueFactory();
  impl_->controlQueue =
      impl_->queueFactory->CreateTaskQueue("halvo-whip-control", webrtc::TaskQueueFactory::Priority::NORMAL);
  WHIP_LOG(LS_VERBOSE) << "Created";
}

WhipPusher::~WhipPusher() {
  // Asked before release() because the answer decides how the queue may be taken down afterwards.
  const bool onQueue = impl_->onQueue();
  if (onQueue) WHIP_LOG(LS_ERROR) << "destroyed on its own control queue";
  release();
  if (!onQueue) {
    // release() needed the queue, so it goes only now, but ahead of webrtc: a task still running
    // on it may use webrtc. The factory that made the queue follows it.
    impl_->controlQueue.reset();
    impl_->queueFactory.reset();
  } else {
    // Deleting the queue from its own task would wait for itself; let it end on its own.
    impl_->controlQueue.release();
  }
  impl_->webrtc.reset();
  WHIP_LOG(LS_VERBOSE) << "Destroyed";
}

// Reads the atomic state directly, so it neither waits for the control queue nor depends on the
// calling thread. The answer can be outdated as soon as it is returned.
bool WhipPusher::isPreviewing() { return isPreviewingPusherState(state_.load()); }
bool WhipPusher::isPushing() { return isPushingPusherState(state_.load()); }

int WhipPusher::previewRotation() {
  // previewRotation is changed on the control queue, so it is read there too.
  return impl_->call([&] { return impl_->previewRotation; });
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool WhipPusher::initialize(const StreamingConfig& config) {
  return impl_->call([&] {
    // A second call succeeds but ignores the new config; updateConfig is the way to change it.
    if (state_.load() != UNINITIALIZED) {
      WHIP_LOG(LS_WARNING) << "Already initialized (state=" << state_.load() << ")";
      return true;
    }
    impl_->config = config;
    WHIP_LOG(LS_VERBOSE) << "Platform initialize";
    if (!impl_->webrtc->initializeWebRTC()) {
      WHIP_LOG(LS_ERROR) << "Failed to initialize WebRTC";
      WHIP_LOG(LS_ERROR) << "Platform initialization failed";
      // The state is still UNINITIALIZED here, so initialize can be called again.
      return false;
    }
    WHIP_LOG(LS_INFO) << "Platform initialized with WebRTC (camera deferred until first use)";
    // Set before the notification, so a receiver that queries the pusher already sees it
    // initialized.
    state_.store(INITIALIZED);
    impl_->notifyState(StreamingState::IDLE, "Initialized");
    WHIP_LOG(LS_INFO) << "Initialized " << config.width << "x" << config.height << " @" << config.fps << "fps";
    return true;
  });
}

void WhipPusher::release() {
  impl_->call([&] {
    Impl& d = *impl_;
    WHIP_LOG(LS_INFO) << "release() - current state=" << state_.load();
    // Makes repeated calls harmless, which the destructor relies on when the application has
    // already released the pusher.
    if (state_.load() == UNINITIALIZED) {
      WHIP_LOG(LS_INFO) << "release() - not initialized, returning";
      return;
    }
    // Setup and teardown raise this number as well, so a value remembered from an earlier session
    // no longer matches.
    d.publishGeneration.fetch_add(1);
    WHIP_LOG(LS_INFO) << "release() - clearing callbacks...";
    // Cleared before the teardown, so nothing that happens during it reaches an application that
    // is letting go of the pusher.
    listener = nullptr;
    stateCallback = nullptr;
    errorCallback = nullptr;
    statsCallback = nullptr;
    WHIP_LOG(LS_INFO) << "release() - callbacks cleared";
    WHIP_LOG(LS_INFO) << "release() - stopping external video source...";
    d.stopExternalVideoSourceLocked(true);
    d.bitmapSourceActive = false;
    WHIP_LOG(LS_INFO) << "release() - external video source stopped";
    // One reading serves both tests below. PREVIEWING_AND_PUSHING satisfies each of them, so both
    // halves are taken down.
    const int s = state_.load();
    if (isPushingPusherState(s)) {
      WHIP_LOG(LS_INFO) << "release() - stopping publishing (state requires it)...";
      d.publishTeardown();
      WHIP_LOG(LS_INFO) << "release() - publishing stopped";
    }
    if (isPreviewingPusherState(s)) {
      WHIP_LOG(LS_INFO) << "release() - stopping preview (state requires it)...";
      d.unbindPreview();
      WHIP_LOG(LS_INFO) << "release() - preview stopped";
    }
    WHIP_LOG(LS_INFO) << "release() - calling platformRelease()...";
    d.platformRelease();
    WHIP_LOG(LS_INFO) << "release() - platformRelease() done";
    d.view = 0;
    d.frameInterceptor = nullptr;
    d.externalSource = nullptr;
    // Set last, because the steps above depend on the earlier state; from here on a new initialize
    // is possible.
    state_.store(UNINITIALIZED);
    WHIP_LOG(LS_INFO) << "release() completed successfully";
  });
}

void WhipPusher::Impl::platformRelease() {
  WHIP_LOG(LS_INFO) << "Platform release - start";
  if (capturer) {
    WHIP_LOG(LS_INFO) << "Detaching capturer frame callback...";
    // The frame supply is cut before the sinks are removed and the camera is stopped, so no new
    // frame enters a pipeline that is being dismantled.
    capturer->setFrameCallback(nullptr);
  }
  WHIP_LOG(LS_INFO) << "Clearing frame broadcaster sinks...";
  broadcaster.clearSinks();
  if (capturer) {
    WHIP_LOG(LS_INFO) << "Stopping video capturer...";
    capturer->stop();
    WHIP_LOG(LS_INFO) << "Video capturer stopped";
    WHIP_LOG(LS_INFO) << "Releasing video capturer...";
    // The error callback captures this Impl, so it is removed before the capturer is released.
    capturer->setErrorCallback(nullptr);
    capturer->release();
    capturer.reset();
    WHIP_LOG(LS_INFO) << "Video capturer released";
  }
  if (std::shared_ptr<IVideoRenderer> renderer = rendererLease.renderer()) {
    WHIP_LOG(LS_INFO) << "Dropping video renderer reference...";
    broadcaster.removeSink(renderer.get());
    // Window 0 gives up the lease; the local shared pointer keeps the renderer alive until the end
    // of this block.
    rendererLease.setWindow(0);
    WHIP_LOG(LS_INFO) << "Video renderer reference dropped";
  }
  if (webrtcFrameSink) {
    broadcaster.removeSink(webrtcFrameSink.get());
    webrtcFrameSink.reset();
    WHIP_LOG(LS_INFO) << "WebRTC frame sink removed from broadcaster";
  }
  WHIP_LOG(LS_INFO) << "Releasing WebRTC...";
  // Comes after the camera and the frame sink are gone, because that sink calls into this object
  // through a plain pointer.
  webrtc->releaseWebRTC();
  WHIP_LOG(LS_INFO) << "Platform release - complete";
}

// ---------------------------------------------------------------------------------------------
// Preview

bool WhipPusher::startPreview(uintptr_t view) {
  return impl_->call([&] {
    Impl& d = *impl_;
    if (state_.load() == UNINITIALIZED) {
      WHIP_LOG(LS_ERROR) << "Not initialized (state=UNINITIALIZED)";
      d.notifyError(2, "Not initialized");
      return false;
    }
    if (view == 0) {
      WHIP_LOG(LS_ERROR) << "Invalid platform view";
      d.notifyError(2, "Invalid platform view");
      return false;
    }
    // Succeeds without looking at the new view: to move the preview to another window it has to be
    // stopped first.
    if (isPreviewingPusherState(state_.load())) {
      WHIP_LOG(LS_VERBOSE) << "Already previewing (state=" << state_.load() << ")";
      return true;
    }
    d.view = view;
    if (!d.bindPreview(view)) {
      WHIP_LOG(LS_ERROR) << "Failed to start preview";
      d.notifyState(StreamingState::FAILED, "Failed to start preview");
      d.notifyError(2, "Failed to start camera preview");
      return false;
    }
    // During a push just the state changes. Reporting IDLE then would tell the receiver that the
    // running stream had ended.
    if (state_.load() == PUSHING) {
      state_.store(PREVIEWING_AND_PUSHING);
    } else {
      state_.store(PREVIEWING);
      d.notifyState(StreamingState::IDLE, "Preview started");
    }
    WHIP_LOG(LS_INFO) << "Preview started, state=" << state_.load();
    return true;
  });
}

// Leases a renderer for the window, gives it the stored settings, makes it a frame sink and then
// sees to a picture source. The caller sets the state, so a false return must leave no preview
// behind.
bool WhipPusher::Impl::bindPreview(uintptr_t window) {
  WHIP_LOG(LS_INFO) << "Platform start preview view=" << window << ", renderer=" << flag(rendererLease.renderer() != nullptr)
                    << ", externalActive=" << flag(externalSourceActive.load())
                    << ", externalRunning=" << flag(externalSource != nullptr && externalSource->isRunning());
  // Counting starts anew, so the first external frame after each preview start is logged again.
  externalFrameCount.store(0);
  rendererLease.setWindow(window);
  const std::shared_ptr<IVideoRenderer> renderer = rendererLease.renderer();
  if (!renderer) {
    WHIP_LOG(LS_ERROR) << "Failed to bind renderer to platform view";
    rendererLease.setWindow(0);
    return false;
  }
  // Mirror, scale and rotation may have been set while no renderer existed, so the stored values
  // are applied to every newly bound one.
  renderer->setMirror(previewMirror[0]);
  renderer->setScaleMode(previewScaleMode);
  renderer->setRotation(previewRotation);
  broadcaster.addSink(renderer, kPreviewSink);
  WHIP_LOG(LS_INFO) << "Renderer registered as frame sink, sinks=" << broadcaster.sinkCount()
                    << ", rendererReady=" << flag(renderer->isReady());
  previewActive.store(true);
  if (!externalSourceActive.load()) {
    if (cameraEnabled.load()) ensureCapturer();
    // A missing or disabled camera is no failure: the preview stays bound, succeeds, and shows
    // pictures once a source delivers them.
    if (capturer && cameraEnabled.load()) {
      // A running push may already have opened the camera, and then both share one capture.
      if (capturer->isCapturing()) {
        WHIP_LOG(LS_INFO) << "Preview started - reusing active camera capture";
      } else if (capturer->start() != 0) {
        WHIP_LOG(LS_ERROR) << "Failed to start capture";
        // Undoes the sink, the window and the flag, so a failed start looks like no start at all.
        broadcaster.removeSink(renderer.get());
        rendererLease.setWindow(0);
        previewActive.store(false);
        return false;
      } else {
        WHIP_LOG(LS_INFO) << "Preview started - capturing and rendering";
      }
    } else {
      WHIP_LOG(LS_INFO) << "Preview started - waiting for video source";
    }
    return true;
  }
  // The flag can be set without a source object through setExternalFrameSourceActive, hence the
  // null test. A source that already runs is not started twice.
  if (externalSource != nullptr && !externalSource->isRunning()) externalSource->start();
  WHIP_LOG(LS_INFO) << "Preview started with external video source";
  return true;
}

void WhipPusher::stopPreview() {
  impl_->call([&] {
    const int s = state_.load();
    if (!isPreviewingPusherState(s)) {
      WHIP_LOG(LS_INFO) << "Not previewing, nothing to stop (state=" << s << ")";
      return;
    }
    impl_->unbindPreview();
    // Removes only the preview half: PREVIEWING_AND_PUSHING becomes PUSHING and plain PREVIEWING
    // becomes INITIALIZED.
    state_.store(s == PREVIEWING_AND_PUSHING ? PUSHING : INITIALIZED);
    WHIP_LOG(LS_INFO) << "Preview stopped, state=" << state_.load();
  });
}

void WhipPusher::Impl::unbindPreview() {
  WHIP_LOG(LS_VERBOSE) << "Platform stop preview";
  // This copy keeps the renderer alive through all the steps, including the clearing after it has
  // left the broadcaster.
  const std::shared_ptr<IVideoRenderer> renderer = rendererLease.renderer();
  if (renderer) broadcaster.removeSink(renderer.get());
  // Must precede syncCapture, which reads it to decide whether the camera is still wanted.
  previewActive.store(false);
  // stopPreview changes the state only afterwards, so a push in progress still counts here and
  // keeps the camera open if video is enabled.
  syncCapture();
  // The last picture is wiped after the sink is removed; otherwise a late frame could be drawn
  // over the cleared view.
  if (renderer) renderer->clear();
  if (rendererLease.window() != 0) rendererLease.setWindow(0);
}

// ---------------------------------------------------------------------------------------------
// Publishing

bool WhipPusher::startPush(const std::string& url, const std::string& /*tcUrl*/) {
  // True means that the negotiation has begun, not that media flows. The STREAMING state follows
  // from onPeerConnectionState once the connection stands.
  return impl_->call([&] {
    Impl& d = *impl_;
    if (state_.load() == UNINITIALIZED) {
      WHIP_LOG(LS_ERROR) << "Not initialized (state=UNINITIALIZED)";
      d.notifyError(0, "Not initialized");
      return false;
    }
    if (isPushingPusherState(state_.load())) {
      WHIP_LOG(LS_WARNING) << "Already streaming (state=" << state_.load() << ")";
      return true;
    }
    // Only a warning, because a push can run with sound alone or open the camera itself.
    if (state_.load() != PREVIEWING && !d.externalSourceActive.load()) {
      WHIP_LOG(LS_WARNING) << "No preview and no external source - stream may be audio-only or will auto-start camera";
    }
    d.syncCapture();
    d.notifyState(StreamingState::CONNECTING, "Negotiating WebRTC session");
    if (!d.publishSetup(url)) {
      WHIP_LOG(LS_ERROR) << "Failed to publish";
      d.notifyState(StreamingState::FAILED, "Failed to establish WebRTC connection");
      d.notifyError(0, "WHIP negotiation failed");
      return false;
    }
    // Set only after a successful setup, so a failed start keeps the earlier state and a running
    // preview.
    state_.store(state_.load() == PREVIEWING ? PREVIEWING_AND_PUSHING : PUSHING);
    WHIP_LOG(LS_INFO) << "Publishing to " << maskWhipUrl(url) << ", state=" << state_.load();
    // The same call as before the setup, but the state now counts as pushing. Coming from
    // INITIALIZED with camera and video enabled, this is the one that opens the camera.
    d.syncCapture();
    return true;
  });
}

void WhipPusher::Impl::cancelWaits() { cancel.cancel(); }

// Ends whatever is left of an earlier session and builds a new one up to the request for an offer.
// The rest happens asynchronously, so true means no more than that the peer connection and its
// tracks exist.
bool WhipPusher::Impl::publishSetup(const std::string& url) {
  WHIP_LOG(LS_INFO) << "Platform publish to " << maskWhipUrl(url);
  // Cancel, join and reset must stay in this order: the cancel shortens the join, and a reset
  // before the join would let the old thread go on with its retries.
  cancelWaits();
  if (webrtc->hasHttpThread()) {
    WHIP_LOG(LS_INFO) << "Waiting for previous WHIP HTTP thread before new publish";
    webrtc->joinHttpThread();
  }
  cancel.reset();
  self->lastWhipStatus_.store(0);
  publishGeneration.fetch_add(1);
  publishUrl = url;
  // A failed connection can leave no sink but an open peer connection, or both can remain from
  // before, so each is handled on its own.
  if (webrtcFrameSink) {
    broadcaster.removeSink(webrtcFrameSink.get());
    webrtcFrameSink.reset();
  }
  webrtc->closePeerConnection();
  if (!webrtc->createPeerConnection()) {
    WHIP_LOG(LS_ERROR) << "Failed to create PeerConnection";
    return false;
  }
  if (!webrtc->addMediaTracks()) {
    WHIP_LOG(LS_ERROR) << "Failed to add media tracks";
    // Tracks may have been added in part, so the half-built connection is closed instead of being
    // left for the next attempt.
    webrtc->closePeerConnection();
    return false;
  }
  // The sink captures this plain pointer and not the Impl's unique_ptr, so it must leave the
  // broadcaster before webrtc is destroyed.
  WebRTCImpl* side = webrtc.get();
  webrtcFrameSink = std::make_shared<VideoFrameSinkAdapter>(
      [side](const std::shared_ptr<IVideoFrame>& frame) { side->onPublishFrame(frame); }, "WebRTCFrameSink");
  broadcaster.addSink(webrtcFrameSink, kEncoderSink);
  WHIP_LOG(LS_INFO) << "WebRTC frame sink added to broadcaster";
  // Comes last, so the tracks are in place when the offer is made and the frame path is ready
  // before the session can connect.
  webrtc->createOffer();
  return true;
}

void WhipPusher::stopPush() {
  impl_->call([&] {
    Impl& d = *impl_;
    const int s = state_.load();
    if (isPushingPusherState(s)) {
      // The state leaves pushing before the teardown, so the syncCapture below finds the camera
      // unneeded unless the preview uses it.
      state_.store(s == PUSHING ? INITIALIZED : PREVIEWING);
    } else if (!d.webrtc->peerConnection && !d.webrtc->hasHttpThread()) {
      // Reached only when neither a connection nor an HTTP thread remains. After a failed
      // connection the state no longer says pushing, yet those leftovers still have to go through
      // the teardown.
      WHIP_LOG(LS_INFO) << "No live session, nothing to stop (state=" << s << ")";
      return;
    }
    d.publishTeardown();
    d.notifyState(StreamingState::STOPPED, "Stream stopped");
    d.syncCapture();
    WHIP_LOG(LS_INFO) << "Stream stopped, state=" << state_.load();
  });
}

// Stops the waits, cuts the frame supply, waits for the HTTP thread, deletes the server's resource
// and only then closes the connection. Leaves state_ to the callers and sends no notification.
void WhipPusher::Impl::publishTeardown() {
  WHIP_LOG(LS_INFO) << "Platform stop publishing - start";
  // Without it the join below could last through the remaining attempts and the pauses between
  // them.
  cancelWaits();
  publishGeneration.fetch_add(1);
  if (webrtcFrameSink) {
    broadcaster.removeSink(webrtcFrameSink.get());
    webrtcFrameSink.reset();
    WHIP_LOG(LS_INFO) << "WebRTC frame sink removed from broadcaster";
  }
  if (webrtc->hasHttpThread()) {
    WHIP_LOG(LS_INFO) << "Waiting for WHIP HTTP thread to finish...";
    // After the join no offer request is under way any more, so the DELETE below can't overlap
    // with one.
    webrtc->joinHttpThread();
    WHIP_LOG(LS_INFO) << "WHIP HTTP thread finished";
  }
  if (!whipResourceUrl.empty()) {
    deleteWhipResource(whipResourceUrl);
    // Forgotten after one try, whatever came of it, so a later teardown sends no second DELETE for
    // the same resource.
    whipResourceUrl.clear();
  }
  webrtc->closePeerConnection();
  publishUrl.clear();
  WHIP_LOG(LS_INFO) << "Publishing stopped";
}

bool WhipPusher::hasLiveSession() {
  return impl_->call([&] {
    // Uses the same three signs as stopPush, so it stays true after a failed connection until the
    // leftovers are cleared away.
    return isPushingPusherState(state_.load()) || impl_->webrtc->peerConnection != nullptr ||
           impl_->webrtc->hasHttpThread();
  });
}

// Only stops feeding frames and corrects the state. The peer connection and the HTTP thread stay
// until stopPush or the next publishSetup removes them.
void WhipPusher::Impl::leavePublishingState() {
  if (webrtcFrameSink) {
    broadcaster.removeSink(webrtcFrameSink.get());
    webrtcFrameSink.reset();
  }
  // One reading drives both tests, so the value stored by the first can't trigger the second.
  const int s = self->state_.load();
  if (s == PREVIEWING_AND_PUSHING) self->state_.store(PREVIEWING);
  if (s == PUSHING) self->state_.store(INITIALIZED);
}

void WhipPusher::Impl::onPeerConnectionState(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using State = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case State::kConnected:
      notifyState(StreamingState::STREAMING, "Publishing",
                  StreamingExtras{{"protocol", std::string("whip")}, {"url", publishUrl}});
      break;
    case State::kDisconnected:
      // The pushing state is kept, because a disconnected peer connection can return to connected
      // by itself; the failed case below gives it up.
      notifyState(StreamingState::RECONNECTING, "Connection disconnected");
      break;
    case State::kFailed:
      // Comes before the notifications, so a receiver that reacts by asking isPushing gets false.
      leavePublishingState();
      notifyState(StreamingState::FAILED, "Connection failed");
      notifyError(0, "WebRTC connection failed");
      break;
    // The states that remain, such as connecting or closed, are not passed on.
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Camera and external sources

bool WhipPusher::Impl::cameraShouldCapture() const {
  // Either condition rules the camera out, whatever preview or push would like.
  if (externalSourceActive.load() || !cameraEnabled.load()) return false;
  // A preview needs the camera even with video disabled, while a push alone needs it only with
  // video enabled.
  return previewActive.load() || (isPushingPusherState(self->state_.load()) && videoEnabled.load());
}

// Creates and prepares the camera but doesn't start it. A camera that fails to initialize is
// discarded, so the next call tries again from the beginning.
bool WhipPusher::Impl::ensureCapturer() {
  if (capturer) return true;
  std::unique_ptr<IVideoCapturer> camera = deps.makeCamera();
  if (!camera) {
    WHIP_LOG(LS_WARNING) << "No video capturer available (external source only)";
    return false;
  }
  CameraCaptureConfig format;
  format.width = config.width;
  format.height = config.height;
  format.frameRate = config.fps;
  format.facing = config.cameraFacing;
  if (camera->initialize(format) != 0) {
    WHIP_LOG(LS_WARNING) << "Failed to initialize video capturer (no camera available?)";
    return false;
  }
  // The lambda captures this Impl, so platformRelease detaches it before the capturer goes away.
  camera->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) {
    if (frame) broadcaster.onFrame(frame);
  });
  camera->setErrorCallback([this](int code, const std::string& text) {
    WHIP_LOG(LS_ERROR) << "Capturer error " << code << ": " << text;
    // The capturer's own number travels in the detail field, while the code stays 0.
    notifyError(2, text, 0, code);
  });
  // Stored only when initialized and wired up, so a non-null capturer is ready to start.
  capturer = std::move(camera);
  WHIP_LOG(LS_INFO) << "Video capturer initialized on demand";
  return true;
}

// Brings the camera in line with cameraShouldCapture. Call it after every change to one of the
// flags or the state it reads; when nothing needs to change it returns without effect.
void WhipPusher::Impl::syncCapture() {
  const bool want = cameraShouldCapture();
  if (want) ensureCapturer();
  // Also returns when no camera could be created, so a push without one goes on and no error is
  // reported from here.
  if (!capturer || capturer->isCapturing() == want) return;
  const bool pushing = isPushingPusherState(self->state_.load());
  if (!want) {
    capturer->stop();
    WHIP_LOG(LS_INFO) << "camera closed (enabled=" << flag(cameraEnabled.load()) << " preview=" << flag(previewActive.load())
                      << " pushing=" << flag(pushing) << " videoEnabled=" << flag(videoEnabled.load()) << ")";
    return;
  }
  if (capturer->start() != 0) {
    WHIP_LOG(LS_ERROR) << "syncCapture: startCapture failed";
    // The capturer is kept, so the next call with the same wish tries to start it again.
    notifyError(2, "camera could not be started", 0, capturer->lastErrorKind());
    return;
  }
  WHIP_LOG(LS_INFO) << "camera opened (preview=" << flag(previewActive.load()) << " pushing=" << flag(pushing)
                    << " videoEnabled=" << flag(videoEnabled.load()) << ")";
}

void WhipPusher::Impl::applyMainSourceSettings() {
  if (!webrtc->videoSource) return;
  // Both conditions count: frames pushed without a source object are not treated as a screen.
  webrtc->videoSource->setScreencast(externalSourceActive.load() && externalSource != nullptr &&
                                     externalSource->sourceType() == VideoSourceType::SCREEN);
  webrtc->configureLowStreamSource();
  // A size with a zero in it leaves the earlier target in place.
  if (config.width > 0 && config.height > 0) webrtc->videoSource->setTargetResolution(config.width, config.height);
}

// Detaches the source without stopping it; that remains the business of whoever owns it.
// withCameraRestore changes just the log text, and the callers reopen the camera through
// syncCapture.
void WhipPusher::Impl::stopExternalVideoSourceLocked(bool withCameraRestore) {
  if (!externalSourceActive.load() || externalSource == nullptr) return;
  WHIP_LOG(LS_INFO) << "stopExternalVideoSourceLocked - disconnecting from external source";
  // The callback goes first, while the pointer is still there to reach the source.
  externalSource->setFrameCallback(nullptr);
  externalSource = nullptr;
  // Must be cleared before the next call, which reads it to switch the screen setting off.
  externalSourceActive.store(false);
  applyMainSourceSettings();
  WHIP_LOG(LS_INFO) << "stopExternalVideoSourceLocked - disconnected"
                    << (withCameraRestore ? " with camera restore" : " without camera restore");
}

void WhipPusher::setExternalVideoSource(IVideoSource* source, bool restoreCamera) {
  impl_->call([&] {
    Impl& d = *impl_;
    if (state_.load() == UNINITIALIZED) {
      WHIP_LOG(LS_ERROR) << "Not initialized";
      return;
    }
    if (source != nullptr) {
      // Only the pointer is kept, so the caller must keep the source alive until it is removed or
      // the pusher is released.
      d.externalSource = source;
      d.externalSourceActive.store(true);
      // With the flag just set, this closes the camera before the new source begins to deliver.
      d.syncCapture();
      d.applyMainSourceSettings();
      d.bitmapSourceActive = false;
      source->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { pushExternalFrame(frame); });
      const int s = state_.load();
      // In the INITIALIZED state nobody would use the frames yet; bindPreview starts the source
      // later.
      if (s == PREVIEWING || s == PUSHING || s == PREVIEWING_AND_PUSHING) source->start();
      WHIP_LOG(LS_INFO) << "External video source set (type=" << videoSourceTypeName(source->sourceType()) << ")";
      return;
    }
    if (d.externalSourceActive.load()) d.stopExternalVideoSourceLocked(restoreCamera);
    // Without restoreCamera the camera stays closed for now, until some later call to syncCapture
    // finds it wanted.
    if (restoreCamera) d.syncCapture();
    WHIP_LOG(LS_INFO) << "External source removed" << (restoreCamera ? ", camera restored" : ", camera restore skipped");
  });
}

void WhipPusher::restoreCameraSource() {
  impl_->call([&] {
    Impl& d = *impl_;
    // With neither kind of replacement in use the camera was never displaced, so there is nothing
    // to restore.
    if (!d.bitmapSourceActive && !d.externalSourceActive.load()) return;
    d.stopExternalVideoSourceLocked(true);
    d.bitmapSourceActive = false;
    d.syncCapture();
    WHIP_LOG(LS_INFO) << "Camera source restored";
  });
}

// Runs on the thread of whoever delivers the frame and doesn't enter the control queue, so frames
// don't wait behind a slow setup or teardown. True means the frame was broadcast, even if no sink
// was there to take it.
bool WhipPusher::pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame || state_.load() == UNINITIALIZED) return false;
  Impl& d = *impl_;
  // fetch_add returns the value before the addition, so the first frame sees 0 and the 500th sees
  // 499, which is why 1 is added below.
  const int n = d.externalFrameCount.fetch_add(1);
  if (n == 0) {
    WHIP_LOG(LS_INFO) << "pushExternalFrame first frame " << frame->width() << "x" << frame->height()
                      << ", sinks=" << d.broadcaster.sinkCount() << ", pushing=" << flag(isPushing())
                      << ", previewing=" << flag(isPreviewing());
  } else if ((n + 1) % 500 == 0 && d.broadcaster.sinkCount() == 0) {
    WHIP_LOG(LS_WARNING) << (n + 1) << " external frames broadcast but sink list is EMPTY - nothing is rendering/encoding";
  }
  d.broadcaster.onFrame(frame);
  return true;
}

bool WhipPusher::setBitmapSource(const void* /*bitmap*/, int width, int height) {
  return impl_->call([&] {
    if (state_.load() == UNINITIALIZED) return false;
    if (impl_->bitmapSourceActive) return true;
    impl_->bitmapSourceActive = true;
    WHIP_LOG(LS_INFO) << "Bitmap source set " << width << "x" << height;
    return true;
  });
}

bool WhipPusher::switchCamera() {
  return impl_->call([&] {
    Impl& d = *impl_;
    if (state_.load() == UNINITIALIZED) return false;
    WHIP_LOG(LS_VERBOSE) << "Platform switch camera";
    // Creates the camera if none exists yet but doesn't open it, so a switch is possible before
    // the first preview.
    d.ensureCapturer();
    if (d.capturer && d.capturer->switchCamera() == 0) {
      WHIP_LOG(LS_INFO) << "Camera switched";
      return true;
    }
    d.notifyError(2, "Failed to switch camera");
    return false;
  });
}

// ---------------------------------------------------------------------------------------------
// Setters

void WhipPusher::switchOrientation() {
  impl_->call([&] {
    if (state_.load() == UNINITIALIZED) return;
    WHIP_LOG(LS_VERBOSE) << "Platform switch orientation";
    // Turns the bound renderer on from its own angle, with 270 wrapping round to 0; without a
    // renderer nothing changes.
    if (const std::shared_ptr<IVideoRenderer> renderer = impl_->rendererLease.renderer())
      renderer->setRotation((renderer->rotation() + 90) % 360);
    WHIP_LOG(LS_VERBOSE) << "Orientation switched";
  });
}

bool WhipPusher::changeResolution(int width, int height) {
  return impl_->call([&] {
    Impl& d = *impl_;
    if (state_.load() == UNINITIALIZED) return false;
    // Kept even when the call returns false, so a camera created later by ensureCapturer starts
    // with this size.
    d.config.width = width;
    d.config.height = height;
    WHIP_LOG(LS_VERBOSE) << "Platform change resolution " << width << "x" << height;
    if (d.capturer) {
      // Starting from the capturer's current settings keeps its frame rate and facing.
      CameraCaptureConfig format = d.capturer->config();
      format.width = width;
      format.height = height;
      if (d.capturer->updateConfig(format) == 0) {
        WHIP_LOG(LS_INFO) << "Resolution changed to " << width << "x" << height;
        return true;
      }
    }
    WHIP_LOG(LS_ERROR) << "Failed to change resolution";
    return false;
  });
}

void WhipPusher::setPreviewMirror(bool first, bool second) {
  impl_->call([&] {
    Impl& d = *impl_;
    // Stored first, so a renderer bound later gets the value from bindPreview. Only the first of
    // the two flags reaches the renderer.
    d.previewMirror[0] = first;
    d.previewMirror[1] = second;
    WHIP_LOG(LS_VERBOSE) << "Platform set mirror preview(" << flag(first) << "," << flag(second) << ") stream("
                         << flag(d.streamMirror[0]) << "," << flag(d.streamMirror[1]) << ")";
    if (const std::shared_ptr<IVideoRenderer> renderer = d.rendererLease.renderer()) renderer->setMirror(first);
  });
}

void WhipPusher::setStreamMirror(bool first, bool second) {
  impl_->call([&] {
    Impl& d = *impl_;
    d.streamMirror[0] = first;
    d.streamMirror[1] = second;
    WHIP_LOG(LS_VERBOSE) << "Platform set mirror preview(" << flag(d.previewMirror[0]) << "," << flag(d.previewMirror[1])
                         << ") stream(" << flag(first) << "," << flag(second) << ")";
    // The renderer follows the preview setting, so it is given that value again and not the
    // stream's.
    if (const std::shared_ptr<IVideoRenderer> renderer = d.rendererLease.renderer()) renderer->setMirror(d.previewMirror[0]);
  });
}

void WhipPusher::setPreviewScaleMode(int mode) {
  impl_->call([&] {
    impl_->previewScaleMode = mode;
    if (const std::shared_ptr<IVideoRenderer> renderer = impl_->rendererLease.renderer()) renderer->setScaleMode(mode);
  });
}

void WhipPusher::setPreviewRotation(int degrees) {
  impl_->call([&] {
    // The remainder keeps the sign of its operand in C++, so negative angles are lifted back into
    // 0 to 359: -90 becomes 270, and 450 becomes 90.
    int value = degrees % 360;
    if (value < 0) value += 360;
    impl_->previewRotation = value;
    if (const std::shared_ptr<IVideoRenderer> renderer = impl_->rendererLease.renderer()) renderer->setRotation(value);
  });
}

void WhipPusher::setAudioEnabled(bool enabled) {
  impl_->call([&] {
    WHIP_LOG(LS_INFO) << "Platform set audio enabled=" << flag(enabled);
    // Remembered even without a track; the track below exists only while the WebRTC side holds
    // one.
    impl_->audioEnabled.store(enabled);
    if (impl_->webrtc->audioTrack) impl_->webrtc->audioTrack->set_enabled(enabled);
    WHIP_LOG(LS_VERBOSE) << "Audio enabled=" << flag(enabled);
  });
}

void WhipPusher::setAudioPreviewCallback(AudioPreviewCallback callback) {
  impl_->call([&] {
    // The audio module has to exist already: a callback that arrives too early is refused with a
    // warning and not kept for later.
    if (impl_->webrtc->adm) {
      impl_->webrtc->adm->setPreviewCallback(std::move(callback));
      WHIP_LOG(LS_INFO) << "Audio preview callback set";
    } else {
      WHIP_LOG(LS_WARNING) << "Cannot set audio preview callback - WebRTC not initialized";
    }
  });
}

void WhipPusher::setVideoBitrateKbps(int kbps) {
  impl_->call([&] {
    if (kbps < 1) return;
    // The config holds bits per second, so 2500 kbps is stored as 2500000.
    impl_->config.videoBitrate = kbps * 1000;
    impl_->applyVideoBitrateKbps(kbps);
    WHIP_LOG(LS_INFO) << "Video bitrate setting -> " << kbps << "kbps"
                      << (isPushing() ? " (applied)" : " (stored; applied on publish)");
  });
}

void WhipPusher::setVideoFps(int fps) {
  impl_->call([&] {
    Impl& d = *impl_;
    // Without a capturer the new rate is not stored either, unlike the size in changeResolution.
    if (fps < 1 || !d.capturer) return;
    CameraCaptureConfig format = d.capturer->config();
    if (format.frameRate == fps) return;
    WHIP_LOG(LS_INFO) << "setVideoFps " << format.frameRate << " -> " << fps;
    format.frameRate = fps;
    d.capturer->updateConfig(format);
    d.config.fps = fps;
  });
}

void WhipPusher::setVideoFrameInterceptor(void* processor) {
  impl_->call([&] {
    impl_->frameInterceptor = processor;
    WHIP_LOG(LS_VERBOSE) << "Platform set video frame interceptor";
  });
}

void WhipPusher::clearVideoFrameInterceptor() {
  impl_->call([&] {
    impl_->frameInterceptor = nullptr;
    WHIP_LOG(LS_VERBOSE) << "Platform set video frame interceptor";
  });
}

void WhipPusher::updateConfig(const StreamingConfig& next) {
  impl_->call([&] {
    Impl& d = *impl_;
    // A reference and not a copy: all comparisons have to be made before d.config is overwritten,
    // because afterwards cur and next hold equal values.
    const StreamingConfig& cur = d.config;
    const bool sourceChanged = cur.audioSourceType != next.audioSourceType;
    const bool micChanged = cur.audioDeviceId != next.audioDeviceId;
    const bool playbackChanged = cur.playbackDeviceId != next.playbackDeviceId;
    const bool bitrateChanged =
        cur.videoBitrate != next.videoBitrate || cur.minVideoBitrateKbps != next.minVideoBitrateKbps;
    const bool lowChanged = cur.lowStreamEnabled != next.lowStreamEnabled || cur.lowStreamFps != next.lowStreamFps ||
                            cur.lowStreamBitrate != next.lowStreamBitrate ||
                            cur.lowStreamMinBitrateKbps != next.lowStreamMinBitrateKbps;
    WHIP_LOG(LS_INFO) << "updateConfig() called - current audioSourceType="
                      << (cur.audioSourceType == 1 ? "LOOPBACK" : "MICROPHONE")
                      << ", new audioSourceType=" << audioSourceTypeName(next.audioSourceType)
                      << ", changed=" << flag(sourceChanged) << ", state=" << state_.load()
                      << ", webrtc=" << (d.webrtc ? "valid" : "null") << ", adm=" << (d.webrtc->adm ? "valid" : "null");
    d.config = next;
    if (bitrateChanged && next.videoBitrate > 0) {
      // Converted back from bits to kilobits: 2500000 is passed on as 2500.
      d.applyVideoBitrateKbps(next.videoBitrate / 1000);
    } else if (lowChanged && d.webrtc->lowSender) {
      d.webrtc->configureLowStreamEncodings();
      const int b = next.videoBitrate;
      if (b > 0) {
        // The upper bound covers both streams and the lower one never exceeds the main bitrate.
        // With 1000000 for the main stream, 300000 for the low one and a minimum of 1500 kbps, the
        // bounds are 1300000 and 1000000.
        d.applyBweBounds(b + (next.lowStreamEnabled ? next.lowStreamBitrate : 0),
                         std::min(b, next.minVideoBitrateKbps * 1000));
      }
    }
    // Both sides must be positive or both zero; a half-filled size such as 640x0 leaves the source
    // as it is.
    if (d.webrtc->videoSource && ((next.width > 0 && next.height > 0) || (next.width == 0 && next.height == 0))) {
      d.webrtc->videoSource->setTargetResolution(next.width, next.height);
    }
    d.webrtc->configureLowStreamSource();
    // A frame rate of 0 skips this whole block, so the camera keeps its size as well.
    if (d.capturer && next.fps > 0) {
      CameraCaptureConfig format = d.capturer->config();
      format.frameRate = next.fps;
      if (next.width > 0) format.width = next.width;
      if (next.height > 0) format.height = next.height;
      d.capturer->updateConfig(format);
    }
    if (sourceChanged) {
      // The new type is already in the config at this point, even if there is no audio module to
      // receive it.
      if (state_.load() != UNINITIALIZED && d.webrtc->adm) {
        WHIP_LOG(LS_INFO) << "Audio source type changed, calling ADM.setAudioSourceType("
                          << audioSourceTypeName(next.audioSourceType) << ")";
        d.webrtc->adm->setAudioSourceType(static_cast<AudioSourceType>(next.audioSourceType));
      } else {
        WHIP_LOG(LS_WARNING) << "Audio source type changed but cannot update ADM - conditions not met";
      }
    }
    if (micChanged && d.webrtc->adm) {
      WHIP_LOG(LS_INFO) << "Microphone device changed, updating ADM (id="
                        << (next.audioDeviceId.empty() ? "<default>" : next.audioDeviceId) << ")";
      d.webrtc->adm->setRecordingDevice(next.audioDeviceId);
    }
    if (playbackChanged && d.webrtc->adm) d.webrtc->adm->setPlayoutDevice(next.playbackDeviceId);
  });
}

StreamingStats WhipPusher::getStats() {
  // Uses its own mutex and not the control queue, so reading the numbers doesn't wait for a
  // running setup or teardown. The caller gets a copy.
  std::lock_guard<std::mutex> lock(impl_->statsMutex);
  return impl_->stats;
}

void WhipPusher::requestStats() { impl_->webrtc->requestStats(); }

void WhipPusher::setCameraEnabled(bool enabled) {
  impl_->call([&] {
    if (impl_->cameraEnabled.load() == enabled) return;
    WHIP_LOG(LS_INFO) << "setCameraEnabled " << flag(enabled);
    // Stored before syncCapture, whose decision depends on it.
    impl_->cameraEnabled.store(enabled);
    impl_->syncCapture();
  });
}

// For applications that deliver frames through pushExternalFrame without registering a source
// object. The flag alone closes the camera, so externalSource may be null while it is set.
void WhipPusher::setExternalFrameSourceActive(bool active) {
  impl_->call([&] {
    if (impl_->externalSourceActive.load() == active) return;
    WHIP_LOG(LS_INFO) << "setExternalFrameSourceActive " << flag(active);
    impl_->externalSourceActive.store(active);
    impl_->syncCapture();
  });
}

void WhipPusher::setMicrophoneEnabled(bool enabled) {
  impl_->call([&] {
    WHIP_LOG(LS_INFO) << "setMicrophoneEnabled " << flag(enabled);
    // Without an audio module the wish is only logged and not remembered, so it takes effect only
    // after initialize.
    if (impl_->webrtc->adm) impl_->webrtc->adm->setMicrophoneEnabled(enabled);
  });
}

void WhipPusher::setMicrophoneMuted(bool muted) {
  impl_->call([&] {
    WHIP_LOG(LS_INFO) << "setMicrophoneMuted " << flag(muted);
    if (impl_->webrtc->adm) impl_->webrtc->adm->setMicrophoneMuted(muted);
  });
}

void WhipPusher::setSendGateOpen(bool open) {
  impl_->call([&] {
    // Repeated calls with the same value end here, so the gate is applied only on a real change.
    if (impl_->sendGateOpen.load() == open) return;
    WHIP_LOG(LS_WARNING) << "setSendGateOpen " << flag(open);
    impl_->sendGateOpen.store(open);
    impl_->webrtc->applyPublishGate();
  });
}

void WhipPusher::setVideoSendingEnabled(bool enabled) {
  impl_->call([&] {
    if (impl_->videoSendingEnabled.load() == enabled) return;
    WHIP_LOG(LS_INFO) << "setVideoSendingEnabled " << flag(enabled);
    // Separate from videoEnabled: this switch acts on the sender tracks and doesn't take part in
    // the decision to open the camera.
    impl_->videoSendingEnabled.store(enabled);
    impl_->webrtc->applyVideoSenderTracks();
  });
}

void WhipPusher::setScreenCaptureAudio(bool active, void* /*source*/) {
  impl_->call([&] { WHIP_LOG(LS_INFO) << "setScreenCaptureAudio active=" << flag(active); });
}

}  // namespace halvo::internal
