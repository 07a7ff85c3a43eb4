// WhipPusher's WebRTC side: the shared runtime, the send-only peer connection and its tracks,
// the observer chain, encodings and the send gate, the WHIP exchange thread and statistics.
#include <algorithm>
#include <sstream>

#include "api/jsep.h"
#include "api/stats/rtcstats_objects.h"
#include "engine/stats_codec_name.h"
#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "runtime/internal_config.h"
#include "streaming/video/frame_crypto.h"
#include "streaming/video/rtp_sender_util.h"
#include "streaming/whip/whip_pusher_impl.h"

#define WHIP_LOG(sev) RTC_LOG(sev) << "WhipPusher" << ": "

namespace halvo::internal {
namespace {

using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

int flag(bool value) { return value ? 1 : 0; }

// The table follows the numeric order of the library's enum, so an entry must stay at the index of
// its value. Values outside the table give "unknown" instead of reading past its end.
const char* signalingName(webrtc::PeerConnectionInterface::SignalingState s) {
  static const char* const kNames[] = {"stable", "have-local-offer", "have-local-pranswer", "have-remote-offer",
                                       "have-remote-pranswer", "closed"};
  const int i = static_cast<int>(s);
  return i >= 0 && i < 6 ? kNames[i] : "unknown";
}

// Not interchangeable with connectionName: this enum has an extra "completed" state and puts
// "failed" before "disconnected", while the other has them the other way round.
const char* iceName(webrtc::PeerConnectionInterface::IceConnectionState s) {
  static const char* const kNames[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
  const int i = static_cast<int>(s);
  return i >= 0 && i < 7 ? kNames[i] : "unknown";
}

const char* connectionName(PcState s) {
  static const char* const kNames[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  const int i = static_cast<int>(s);
  return i >= 0 && i < 6 ? kNames[i] : "unknown";
}

const char* gatheringName(webrtc::PeerConnectionInterface::IceGatheringState s) {
  static const char* const kNames[] = {"new", "gathering", "complete"};
  const int i = static_cast<int>(s);
  return i >= 0 && i < 3 ? kNames[i] : "unknown";
}

// The cast to unsigned char matters because std::tolower has undefined behaviour for negative
// values, which a plain char above 127 can be.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Counts from an arbitrary start, not from a calendar date, so it serves for differences between
// passes and not as a time of day.
int64_t monotonicMs() { return rtc::TimeMillis(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Observers: each carries the publish generation it was made in; what reaches the pusher goes
// through the control queue and is dropped there once the generation moved on.

class WhipPusher::WebRTCImpl::PeerConnectionObserver : public webrtc::PeerConnectionObserver {
 public:
  // The generation is fixed at construction; a connection made for a later publish attempt needs a
  // new observer.
  PeerConnectionObserver(WebRTCImpl* impl, uint64_t generation) : impl_(impl), generation_(generation) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
    WHIP_LOG(LS_INFO) << "Signaling state changed: " << static_cast<int>(state);
    WHIP_LOG(LS_INFO) << "Signaling state: " << signalingName(state);
  }
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {
    WHIP_LOG(LS_VERBOSE) << "Data channel created (not used)";
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    WHIP_LOG(LS_INFO) << "ICE connection state: " << static_cast<int>(state);
    WHIP_LOG(LS_INFO) << "ICE connection state: " << iceName(state);
  }
  void OnConnectionChange(PcState state) override {
    WHIP_LOG(LS_INFO) << "OnConnectionChange state=" << static_cast<int>(state);
    WHIP_LOG(LS_INFO) << "Connection state: " << connectionName(state);
    // The task captures the owner and a copy of the generation rather than this observer, which
    // closePeerConnection may destroy before the queue gets to the task.
    Impl* owner = impl_->owner;
    const uint64_t generation = generation_;
    owner->post([owner, generation, state] {
      // Compared when the task runs, not when it is posted, so a state change still waiting in the
      // queue when a new attempt begins is dropped.
      if (generation == owner->publishGeneration.load()) owner->onPeerConnectionState(state);
    });
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    WHIP_LOG(LS_INFO) << "ICE gathering state: " << gatheringName(state);
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string sdp;
    candidate->ToString(&sdp);
    WHIP_LOG(LS_VERBOSE) << "ICE candidate: " << sdp;
    WHIP_LOG(LS_VERBOSE) << "ICE candidate: " << sdp << " mid=" << candidate->sdp_mid()
                         << " index=" << candidate->sdp_mline_index();
    // The count is raised in this callback but read on the exchange thread, hence the lock. It
    // feeds a log line; the candidates themselves are not sent from here.
    std::lock_guard<std::mutex> lock(impl_->lock);
    ++impl_->candidateCount;
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface>) override {
    WHIP_LOG(LS_VERBOSE) << "OnTrack (not used for sending)";
  }
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface>) override {
    WHIP_LOG(LS_VERBOSE) << "OnRemoveTrack";
  }

 private:
  WebRTCImpl* const impl_;
  const uint64_t generation_;
};

// Serves both directions. Success with the local description starts the HTTP exchange, and success
// with the remote one completes the negotiation, after which the encodings can be set.
class WhipPusher::WebRTCImpl::SetDescriptionObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  SetDescriptionObserver(WebRTCImpl* impl, bool local, uint64_t generation)
      : impl_(impl), local_(local), generation_(generation) {}

  void OnSuccess() override {
    Impl* owner = impl_->owner;
    const uint64_t generation = generation_;
    if (local_) {
      WHIP_LOG(LS_INFO) << "Set local description success";
      // No generation test is needed here, as startWhipExchange makes it first thing.
      owner->post([owner, generation] { owner->startWhipExchange(generation); });
    } else {
      WHIP_LOG(LS_INFO) << "Set remote description success - WHIP session established";
      owner->post([owner, generation] {
        // The webrtc test covers a task that runs after the WebRTC side has been released.
        if (generation == owner->publishGeneration.load() && owner->webrtc) owner->webrtc->configureEncodings();
      });
    }
  }
  void OnFailure(webrtc::RTCError error) override {
    WHIP_LOG(LS_ERROR) << "Set " << (local_ ? "local" : "remote") << " description failed: " << error.message();
    Impl* owner = impl_->owner;
    const uint64_t generation = generation_;
    owner->post([owner, generation] {
      if (generation == owner->publishGeneration.load()) owner->notifyError(0, "Failed to set SDP");
    });
  }

 private:
  WebRTCImpl* const impl_;
  const bool local_;
  const uint64_t generation_;
};

// Second link of the chain that createOffer starts: it turns the finished offer into the local
// description, and the observer given along with it carries on from there.
class WhipPusher::WebRTCImpl::CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  CreateObserver(WebRTCImpl* impl, uint64_t generation) : impl_(impl), generation_(generation) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    WHIP_LOG(LS_INFO) << "Create offer success";
    // The new observer inherits the generation of the offer, not the current one, so a late offer
    // cannot pass for part of a newer attempt.
    impl_->localObserver = rtc::make_ref_counted<SetDescriptionObserver>(impl_, true, generation_);
    if (impl_->peerConnection) {
      // SetLocalDescription takes ownership of description.
      impl_->peerConnection->SetLocalDescription(impl_->localObserver.get(), description);
    } else {
      // OnSuccess receives ownership of the description, so without a connection to hand it to it
      // has to be freed here.
      delete description;
    }
  }
  void OnFailure(webrtc::RTCError error) override {
    WHIP_LOG(LS_ERROR) << "Create offer failed: " << error.message();
    Impl* owner = impl_->owner;
    const uint64_t generation = generation_;
    owner->post([owner, generation] {
      if (generation == owner->publishGeneration.load()) owner->notifyError(0, "Failed to create SDP offer");
    });
  }

 private:
  WebRTCImpl* const impl_;
  const uint64_t generation_;
};

// Holds the shared target instead of the WebRTCImpl, so that the callback can outlive that object
// without a dangling pointer.
class WhipPusher::WebRTCImpl::StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCallback(std::shared_ptr<StatsTarget> target) : target_(std::move(target)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // The lock spans the whole onStatsDelivered call, so releaseWebRTC cannot clear the target and
    // go on tearing down while a report is being processed.
    std::lock_guard<std::mutex> lock(target_->mutex);
    if (target_->impl != nullptr) target_->impl->onStatsDelivered(report);
  }

 private:
  const std::shared_ptr<StatsTarget> target_;
};

// ---------------------------------------------------------------------------------------------
// Runtime

WhipPusher::WebRTCImpl::WebRTCImpl(Impl* impl) : owner(impl) {}

WhipPusher::WebRTCImpl::~WebRTCImpl() {
  // releaseWebRTC returns early when nothing was initialised and would then not join. A
  // std::thread destroyed while joinable terminates the process, so the join is done here as well.
  if (httpThread.joinable()) httpThread.join();
  releaseWebRTC();
}

// Takes a handle on the shared runtime and borrows its threads, factory and audio module. On
// failure nothing is marked as initialised, so a later releaseWebRTC has nothing to undo.
bool WhipPusher::WebRTCImpl::initializeWebRTC() {
  const StreamingConfig& config = owner->config;
  runtime = streaming::RtcRuntime::acquire(config.audioSourceType, config.audioDeviceId, config.useDeviceMixer,
                                           config.conferencePublish);
  if (!runtime) {
    WHIP_LOG(LS_ERROR) << "shared WebRTC runtime unavailable";
    return false;
  }
  networkThread = runtime->networkThread();
  workerThread = runtime->workerThread();
  signalingThread = runtime->signalingThread();
  factory = runtime->factory();
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module = runtime->audioDevice();
  // The cast gives null when the runtime uses another kind of audio module. That is not an error:
  // device selection and the failure listener are skipped, and statistics get -1 as the peak
  // level.
  adm = rtc::scoped_refptr<LoopbackAudioDeviceModule>(dynamic_cast<LoopbackAudioDeviceModule*>(module.get()));
  if (adm) {
    adm->setPlayoutDevice(config.playbackDeviceId);
    Impl* pusher = owner;
    // Registered under the owner's address, which releaseWebRTC passes again to remove it. The
    // lambda captures the pusher and not this object.
    adm->addMicrophoneFailureListener(reinterpret_cast<uintptr_t>(owner), [pusher](int code, const std::string& text) {
      pusher->onMicrophoneFailure(code, text);
    });
  }
  {
    std::lock_guard<std::mutex> guard(statsTarget->mutex);
    // Makes report delivery possible; releaseWebRTC clears the same field, and a later
    // initialisation fills it again.
    statsTarget->impl = this;
  }
  initialised = true;
  WHIP_LOG(LS_INFO) << "WebRTC initialized (shared runtime), adm=" << (adm ? "set" : "null");
  return true;
}

// Tears down in dependency order: connection, exchange thread, queued tasks, statistics target,
// then the borrowed pointers and last the runtime handle. The steps block, so when it returns none
// of the work started here is still running.
void WhipPusher::WebRTCImpl::releaseWebRTC() {
  if (!initialised) return;
  if (signalingThread != nullptr) {
    // The connection is closed on the signaling thread, and the call waits for it, so the steps
    // below can count on the connection being gone.
    signalingThread->BlockingCall([this] { closePeerConnection(); });
  } else {
    closePeerConnection();
  }
  // Joined on the calling thread and not inside the signaling call above. The exchange thread
  // itself makes a blocking call to the signaling thread to read the offer, and the two would wait
  // for each other forever.
  joinHttpThread();
  // The empty blocking calls act as barriers: each returns once the tasks queued earlier on that
  // thread have run. requestStats posts a task that captures this object, and it must be finished
  // before the members go.
  if (signalingThread != nullptr) signalingThread->BlockingCall([] {});
  if (workerThread != nullptr) workerThread->BlockingCall([] {});
  if (networkThread != nullptr) networkThread->BlockingCall([] {});
  {
    // From here on a report delivered late finds a null target and is ignored.
    std::lock_guard<std::mutex> guard(statsTarget->mutex);
    statsTarget->impl = nullptr;
  }
  if (signalingThread != nullptr) {
    // Dropped on the signaling thread because that is where requestStats assigns it.
    signalingThread->BlockingCall([this] { statsCallback = nullptr; });
  } else {
    statsCallback = nullptr;
  }
  // A request whose report was discarded would otherwise leave the flag set and block statistics
  // after the next initialisation.
  requestInFlight.store(false);
  if (adm) adm->removeMicrophoneFailureListener(reinterpret_cast<uintptr_t>(owner));
  // The factory and audio module references go before runtime.reset(), and so do the thread
  // pointers, which would otherwise point into a runtime that may no longer exist.
  factory = nullptr;
  adm = nullptr;
  networkThread = workerThread = signalingThread = nullptr;
  runtime.reset();
  initialised = false;
  WHIP_LOG(LS_INFO) << "WebRTC released (shared runtime handle dropped)";
}

// ---------------------------------------------------------------------------------------------
// Peer connection and tracks

bool WhipPusher::WebRTCImpl::createPeerConnection() {
  if (!factory) {
    WHIP_LOG(LS_ERROR) << "PeerConnectionFactory not initialized";
    return false;
  }
  // A second call keeps the existing connection and counts as success. That connection also keeps
  // its observer, with the generation it was created in.
  if (peerConnection) {
    WHIP_LOG(LS_WARNING) << "PeerConnection already exists";
    return true;
  }
  // Created first because the dependencies below take its raw pointer.
  connectionObserver = std::make_unique<PeerConnectionObserver>(this, owner->publishGeneration.load());
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyBalanced;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  // With continual gathering there is no final "complete" to wait for, so the exchange starts as
  // soon as the local description is set.
  config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.port_allocator_config.flags = 0x18000;
  webrtc::PeerConnectionDependencies dependencies(connectionObserver.get());
  auto created = factory->CreatePeerConnectionOrError(config, std::move(dependencies));
  if (!created.ok()) {
    WHIP_LOG(LS_ERROR) << "Failed to create PeerConnection: " << created.error().message();
    return false;
  }
  {
    // Locked because statistics copy this reference on other threads.
    std::lock_guard<std::mutex> guard(refsMutex);
    peerConnection = created.MoveValue();
  }
  WHIP_LOG(LS_INFO) << "PeerConnection created";
  return true;
}

// Adds the tracks before any offer exists, so that the offer describes them. Audio is optional and
// video is required: false means that the video part failed or that there is no connection or
// factory.
bool WhipPusher::WebRTCImpl::addMediaTracks() {
  if (!peerConnection || !factory) return false;
  const StreamingConfig& config = owner->config;
  const bool audioOn = owner->audioEnabled.load();
  WHIP_LOG(LS_INFO) << "Adding media tracks";
  WHIP_LOG(LS_INFO) << "addMediaTracks audioEnabled=" << flag(audioOn) << " customAdm=" << (adm ? "set" : "null");

  // Audio: a failure leaves audio out.
  do {
    // The do/while(false) block gives break a target: any audio failure jumps past the rest of the
    // audio setup and on to video.
    cricket::AudioOptions options;
    options.echo_cancellation = false;
    options.auto_gain_control = false;
    options.noise_suppression = false;
    options.highpass_filter = false;
    audioSource = factory->CreateAudioSource(options);
    if (!audioSource) {
      WHIP_LOG(LS_WARNING) << "Failed to create audio source - audio may not be available";
      break;
    }
    WHIP_LOG(LS_INFO) << "Audio source created";
    audioTrack = factory->CreateAudioTrack("audio_0", audioSource.get());
    if (!audioTrack) {
      WHIP_LOG(LS_WARNING) << "Failed to create audio track";
      break;
    }
    WHIP_LOG(LS_INFO) << "Audio track created, enabling=" << flag(audioOn);
    // A disabled audio track stays negotiated and sends silence, so sound can be switched on later
    // without a new offer.
    audioTrack->set_enabled(audioOn);
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {"audio_0"};
    webrtc::RtpEncodingParameters encoding;
    // In bits per second, so the ceiling is about 131 kbps and the floor about 1 kbps.
    encoding.max_bitrate_bps = 131072;
    encoding.min_bitrate_bps = 1024;
    encoding.max_framerate = 200;
    init.send_encodings = {encoding};
    auto added = peerConnection->AddTransceiver(audioTrack, init);
    if (!added.ok()) {
      WHIP_LOG(LS_WARNING) << "Failed to add audio track: " << added.error().message();
      // audioSender is still null at this point, and the gate and track helpers skip a null
      // sender, so the connection goes on with video alone.
      audioTrack = nullptr;
      audioSource = nullptr;
      break;
    }
    rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver = added.MoveValue();
    audioSender = transceiver->sender();
    WHIP_LOG(LS_INFO) << "Audio sender added";
    attachFrameEncryptor(audioSender.get(), config.xorKey, "WHIP/audio");
    if (config.xorKey.empty()) {
      WHIP_LOG(LS_WARNING) << "session encryption = OFF (no xorKey)";
    } else {
      // The size is halved because the key text is counted as two characters per byte: 32
      // characters are logged as 16 bytes.
      WHIP_LOG(LS_WARNING) << "session encryption = ON, key " << config.xorKey.size() / 2 << " bytes";
    }
    transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
    // Has to happen before createOffer, as the codec order is written into the offer.
    applyAudioCodecPreference(transceiver.get());
    WHIP_LOG(LS_INFO) << "Audio track added (sendonly)";
  } while (false);

  // Video: every failure ends the operation.
  videoSource = rtc::make_ref_counted<HalvoVideoTrackSource>();
  videoSource->setTargetResolution(config.width, config.height);
  // The flag is tested before the pointer and the pointer before its type, so an inactive or
  // missing external source leaves the track in its ordinary, non-screencast mode.
  if (owner->externalSourceActive.load() && owner->externalSource != nullptr &&
      owner->externalSource->sourceType() == VideoSourceType::SCREEN) {
    videoSource->setScreencast(true);
  }
  videoTrack = factory->CreateVideoTrack("video_0", videoSource.get());
  if (!videoTrack) {
    WHIP_LOG(LS_ERROR) << "Failed to create video track";
    return false;
  }
  videoTrack->set_enabled(owner->videoEnabled.load());
  // videoBitrate is in bits per second and wins when positive; the fallback is in kbps. With
  // videoBitrate 0 and a configured maximum of 2500 the result is 2,500,000.
  const int mainMax = config.videoBitrate > 0 ? config.videoBitrate : config.maxVideoBitrateKbps * 1000;
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {"video_0"};
  webrtc::RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = mainMax;
  // The minimum may not exceed the maximum. With a maximum of 500,000 and a configured minimum of
  // 800 kbps, both end up at 500,000.
  encoding.min_bitrate_bps = std::min(mainMax, config.minVideoBitrateKbps * 1000);
  encoding.max_framerate = config.fps;
  init.send_encodings = {encoding};
  auto added = peerConnection->AddTransceiver(videoTrack, init);
  if (!added.ok()) {
    WHIP_LOG(LS_ERROR) << "Failed to add video track: " << added.error().message();
    return false;
  }
  videoSender = added.value()->sender();
  attachFrameEncryptor(videoSender.get(), config.xorKey, "WHIP/video");
  // lowStreamNegotiate alone also adds the track, but idle, so that configureLowStreamEncodings
  // can switch it on later without a new offer. The result is ignored: without a low stream the
  // main one still works.
  if (config.lowStreamEnabled || config.lowStreamNegotiate) addLowStreamTrack();
  for (const auto& transceiver : peerConnection->GetTransceivers()) {
    if (transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO) {
      transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
    }
  }
  WHIP_LOG(LS_INFO) << "Video track added with custom source (sendonly)" << (lowSender ? " + low stream" : "");
  // Tracks come before the gate, because applyPublishGate asks for a key frame only from a sender
  // that has a track.
  applyVideoSenderTracks();
  applyPublishGate();
  WHIP_LOG(LS_INFO) << "Media tracks added successfully";
  return true;
}

// Relies on the main video source being set already, since the low source copies its screencast
// flag. On failure it clears its own source and track, so that onPublishFrame finds no low source
// to feed.
bool WhipPusher::WebRTCImpl::addLowStreamTrack() {
  const StreamingConfig& config = owner->config;
  lowSource = rtc::make_ref_counted<HalvoVideoTrackSource>();
  configureLowStreamSource();
  lowTrack = factory->CreateVideoTrack("video_1", lowSource.get());
  if (!lowTrack) {
    WHIP_LOG(LS_ERROR) << "Failed to create low video track";
    lowSource = nullptr;
    return false;
  }
  lowTrack->set_enabled(owner->videoEnabled.load());
  // Being negotiated is not enough to send: the low stream must also be enabled and the send gate
  // open.
  const bool active = config.lowStreamEnabled && owner->sendGateOpen.load();
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {"video_1"};
  webrtc::RtpEncodingParameters encoding;
  // lowStreamBitrate is already in bits per second, while the minimum on the next line is in kbps
  // and is capped at this value.
  encoding.max_bitrate_bps = config.lowStreamBitrate;
  encoding.min_bitrate_bps = std::min(config.lowStreamBitrate, config.lowStreamMinBitrateKbps * 1000);
  encoding.max_framerate = config.lowStreamFps;
  encoding.active = active;
  init.send_encodings = {encoding};
  auto added = peerConnection->AddTransceiver(lowTrack, init);
  if (!added.ok()) {
    WHIP_LOG(LS_ERROR) << "Failed to add low video track: " << added.error().message();
    lowTrack = nullptr;
    lowSource = nullptr;
    return false;
  }
  {
    // Needs the lock for the same reason as peerConnection: onStatsDelivered copies the sender
    // from another thread.
    std::lock_guard<std::mutex> guard(refsMutex);
    lowSender = added.value()->sender();
  }
  // Set after the transceiver was accepted, so frames are not directed to a low stream that failed
  // to be added.
  lowActive.store(active);
  lowFps.store(config.lowStreamFps);
  attachFrameEncryptor(lowSender.get(), config.xorKey, "WHIP/video_low");
  WHIP_LOG(LS_INFO) << "Low stream track added (" << (config.lowStreamEnabled ? "sending" : "negotiated, idle") << "), "
                    << config.lowStreamFps << " fps, " << config.lowStreamBitrate / 1000 << " kbps";
  return true;
}

void WhipPusher::WebRTCImpl::configureLowStreamSource() {
  if (!lowSource) return;
  const StreamingConfig& config = owner->config;
  // Both dimensions must be positive to count as an explicit size; a width of 640 with a height of
  // 0 falls through to the long-side limit of 320. Each branch resets the other's setting, so
  // switching modes leaves nothing behind.
  if (config.lowStreamWidth > 0 && config.lowStreamHeight > 0) {
    lowSource->setTargetResolution(config.lowStreamWidth, config.lowStreamHeight);
    lowSource->setMaxLongSide(0);
  } else {
    lowSource->setTargetResolution(0, 0);
    lowSource->setMaxLongSide(320);
  }
  // Both sources carry the same pictures, so the low one follows the main one's screencast mode.
  if (videoSource) lowSource->setScreencast(videoSource->is_screencast());
}

// Reorders the sender's codecs so that the configured one is offered first, while the others stay
// available as alternatives. When nothing matches, the default order is left untouched.
void WhipPusher::WebRTCImpl::applyAudioCodecPreference(webrtc::RtpTransceiverInterface* transceiver) {
  if (!factory || transceiver == nullptr) return;
  // Without a configured value Opus is preferred. Lower-casing here and below makes the comparison
  // independent of case.
  const std::string value =
      lower(InternalConfig::instance().getString("audio", "preferred_codec").value_or("opus"));
  if (value.empty() || value == "default") return;
  std::vector<std::string> matches = {value};
  // AAC appears under several names, so one setting has to match any of them.
  if (value == "aac") matches = {"aac", "mp4a", "mpeg4-generic", "mpeg4"};
  const webrtc::RtpCapabilities caps = factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO);
  std::vector<webrtc::RtpCodecCapability> preferred;
  std::vector<webrtc::RtpCodecCapability> others;
  for (const webrtc::RtpCodecCapability& codec : caps.codecs) {
    const std::string name = lower(codec.name);
    const std::string mime = "audio/" + name;
    bool hit = false;
    // A substring match against both forms: the value "audio/opus" is not contained in the name
    // "opus", but it is in the MIME form "audio/opus". A short value can therefore match more than
    // one codec.
    for (const std::string& m : matches) hit = hit || name.find(m) != std::string::npos || mime.find(m) != std::string::npos;
    // This stack gives the redundancy codec a payload type that collides with Opus once the list
    // goes through SetCodecPreferences, and the local description then fails: leave it out.
    if (!hit && name == "red") continue;
    (hit ? preferred : others).push_back(codec);
  }
  if (preferred.empty()) {
    WHIP_LOG(LS_WARNING) << "preferred audio codec '" << value << "' not in sender caps, keeping default codec order";
    return;
  }
  // Relative order is kept within both groups. With "pcmu" configured and opus, red, G722, PCMU
  // available, the result is PCMU, opus, G722.
  std::vector<webrtc::RtpCodecCapability> order = preferred;
  order.insert(order.end(), others.begin(), others.end());
  const webrtc::RTCError error = transceiver->SetCodecPreferences(order);
  if (!error.ok()) {
    WHIP_LOG(LS_WARNING) << "SetCodecPreferences('" << value << "'-first) failed: " << error.message();
    return;
  }
  std::ostringstream list;
  for (const webrtc::RtpCodecCapability& codec : order) list << codec.name << "/" << codec.clock_rate.value_or(0) << " ";
  WHIP_LOG(LS_WARNING) << "audio codec '" << value << "' moved to front; order = " << list.str() << "("
                       << preferred.size() << " preferred, " << others.size() << " others)";
}

void WhipPusher::WebRTCImpl::createOffer() {
  if (!peerConnection) {
    WHIP_LOG(LS_ERROR) << "No PeerConnection";
    // During a shutdown a missing connection is expected, so no error is reported then.
    if (!owner->cancel.cancelled()) owner->notifyError(0, "PeerConnection not created");
    return;
  }
  WHIP_LOG(LS_INFO) << "Creating SDP offer";
  {
    // Restarts the count for this offer, so the exchange logs just the candidates gathered since.
    std::lock_guard<std::mutex> guard(lock);
    candidateCount = 0;
  }
  offerObserver = rtc::make_ref_counted<CreateObserver>(this, owner->publishGeneration.load());
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  // This side only sends, so the offer asks for no incoming audio or video.
  options.offer_to_receive_audio = 0;
  options.offer_to_receive_video = 0;
  options.voice_activity_detection = true;
  options.ice_restart = false;
  options.use_rtp_mux = true;
  options.num_simulcast_layers = 1;
  // Asynchronous: the outcome arrives at offerObserver, whose success sets the local description
  // and so leads to the HTTP exchange.
  peerConnection->CreateOffer(offerObserver.get(), options);
  WHIP_LOG(LS_INFO) << "CreateOffer posted";
}

// Can be called repeatedly, as a missing connection ends it at once. It runs from the users of the
// media down to its origin: connection, senders, tracks, sources.
void WhipPusher::WebRTCImpl::closePeerConnection() {
  if (!peerConnection) {
    WHIP_LOG(LS_INFO) << "closePeerConnection - no peer connection";
    return;
  }
  WHIP_LOG(LS_INFO) << "Closing PeerConnection...";
  WHIP_LOG(LS_INFO) << "Calling peerConnection->Close()...";
  // Comes first so that media has stopped before the objects that feed it are released.
  peerConnection->Close();
  WHIP_LOG(LS_INFO) << "peerConnection->Close() returned";
  videoSender = nullptr;
  audioSender = nullptr;
  {
    std::lock_guard<std::mutex> guard(refsMutex);
    lowSender = nullptr;
  }
  WHIP_LOG(LS_INFO) << "Senders released";
  videoTrack = nullptr;
  audioTrack = nullptr;
  lowTrack = nullptr;
  WHIP_LOG(LS_INFO) << "Tracks released";
  videoSource = nullptr;
  lowSource = nullptr;
  audioSource = nullptr;
  WHIP_LOG(LS_INFO) << "Sources released";
  {
    std::lock_guard<std::mutex> guard(refsMutex);
    peerConnection = nullptr;
  }
  WHIP_LOG(LS_INFO) << "PeerConnection released";
  // Once Close() has returned, the connection no longer uses its observer. The observer can go
  // even if the exchange thread still holds its own reference to the connection.
  connectionObserver.reset();
  WHIP_LOG(LS_INFO) << "PeerConnection closed successfully";
}

void WhipPusher::WebRTCImpl::onPublishFrame(const std::shared_ptr<IVideoFrame>& frame) {
  // Runs under the broadcaster's lock, which the control queue also takes before the sources go.
  rtc::scoped_refptr<HalvoVideoTrackSource> main = videoSource;
  // Without a source there is no publishing, so frames are dropped and no statistics are requested
  // either.
  if (!main) return;
  main->convertAndDeliver(frame);
  rtc::scoped_refptr<HalvoVideoTrackSource> low = lowSource;
  // Evaluated left to right, so the throttle is consulted only while the low stream is active, and
  // idle periods do not touch its state.
  if (low && lowActive.load() && lowThrottle.pass(lowFps.load(), rtc::TimeMicros())) low->convertAndDeliver(frame);
  // Frames are what drives statistics: there is no timer here, and requestStats itself limits how
  // often a request really goes out.
  requestStats();
}

// ---------------------------------------------------------------------------------------------
// Encodings, bitrate and the send gate

void WhipPusher::WebRTCImpl::configureEncodings() {
  // Reached after the remote description was accepted; a publish without a video sender has
  // nothing to configure.
  if (!videoSender) return;
  if (owner->cancel.cancelled()) {
    WHIP_LOG(LS_WARNING) << "Skipping encoding configuration - owner is being released";
    return;
  }
  const StreamingConfig& config = owner->config;
  const int mainMax = config.videoBitrate > 0 ? config.videoBitrate : config.maxVideoBitrateKbps * 1000;
  const int mainMin = std::min(mainMax, config.minVideoBitrateKbps * 1000);
  // Parameters have to be read, changed and written back as one round, because WebRTC rejects a
  // SetParameters whose values do not stem from the latest GetParameters.
  webrtc::RtpParameters parameters = videoSender->GetParameters();
  if (!parameters.encodings.empty()) {
    for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
      encoding.max_bitrate_bps = mainMax;
      encoding.min_bitrate_bps = mainMin;
      encoding.max_framerate = config.fps;
    }
    // A rejection is only logged; the low stream and the connection's bounds are still configured
    // below.
    const webrtc::RTCError error = videoSender->SetParameters(parameters);
    if (!error.ok()) {
      WHIP_LOG(LS_WARNING) << "[VideoBitrateApplyFailed] " << error.message();
    } else {
      RTC_LOG(LS_INFO) << "[VideoBitrateApplied] max_bps=" << mainMax << " min_bps=" << mainMin;
    }
  }
  configureLowStreamEncodings();
  // The connection's ceiling must hold both streams: a main maximum of 2,000,000 and an enabled
  // low stream of 200,000 give 2,200,000. A low stream that is negotiated but disabled adds
  // nothing.
  const int lowShare = (lowSender && config.lowStreamEnabled) ? config.lowStreamBitrate : 0;
  owner->applyBweBounds(mainMax + lowShare, mainMin);
  WHIP_LOG(LS_INFO) << "Encoding parameters configured: " << mainMin / 1000 << "-" << mainMax / 1000
                    << " kbps (应用请求 " << config.videoBitrate / 1000 << "k"
                    << (config.videoBitrate < 1 ? " 未设,用默认" : "") << "), " << config.fps << " fps";
}

// Applies the current low stream settings to a sender that already exists, which turns the stream
// on or off without a new offer.
void WhipPusher::WebRTCImpl::configureLowStreamEncodings() {
  if (!lowSender) return;
  const StreamingConfig& config = owner->config;
  // The same condition as in addLowStreamTrack and applyPublishGate; the three must agree, or one
  // would undo the other's choice.
  const bool active = config.lowStreamEnabled && owner->sendGateOpen.load();
  const int lowMax = config.lowStreamBitrate;
  const int lowMin = std::min(lowMax, config.lowStreamMinBitrateKbps * 1000);
  webrtc::RtpParameters parameters = lowSender->GetParameters();
  if (parameters.encodings.empty()) return;
  for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
    encoding.active = active;
    encoding.max_bitrate_bps = lowMax;
    encoding.min_bitrate_bps = lowMin;
    encoding.max_framerate = config.lowStreamFps;
  }
  const webrtc::RTCError error = lowSender->SetParameters(parameters);
  if (!error.ok()) {
    WHIP_LOG(LS_WARNING) << "low stream SetParameters failed: " << error.message();
    return;
  }
  // Updated only after the sender took the parameters, so a rejected change leaves the frame path
  // in its former mode.
  lowActive.store(active);
  lowFps.store(config.lowStreamFps);
  WHIP_LOG(LS_INFO) << "Low stream " << (active ? "on" : "off") << ", " << lowMin / 1000 << "-" << lowMax / 1000
                    << " kbps, " << config.lowStreamFps << " fps";
}

// Sets the limits of bandwidth estimation for the connection as a whole, in contrast to the
// per-sender limits in the encodings.
void WhipPusher::Impl::applyBweBounds(int maxBps, int minBps) {
  if (!webrtc || !webrtc->peerConnection || maxBps <= 0) return;
  if (webrtc->peerConnection->signaling_state() == webrtc::PeerConnectionInterface::kClosed) return;
  // Keeps the pair valid: a maximum of 300,000 with a minimum of 500,000 becomes 300,000 for both.
  const int minUsed = std::min(maxBps, minBps);
  webrtc::BitrateSettings settings;
  settings.min_bitrate_bps = minUsed;
  // No start bitrate is set, so WebRTC picks its own starting point within the bounds.
  settings.max_bitrate_bps = maxBps;
  const webrtc::RTCError error = webrtc->peerConnection->SetBitrate(settings);
  if (!error.ok()) {
    WHIP_LOG(LS_WARNING) << "SetBitrate(" << maxBps / 1000 << "kbps) failed: " << error.message();
    return;
  }
  WHIP_LOG(LS_INFO) << "BWE bounds " << minUsed / 1000 << "-" << maxBps / 1000 << "kbps (start left to WebRTC)";
}

// Changes the main stream's bitrate while publishing. The value is not stored in config, which is
// where configureEncodings takes its rate from.
void WhipPusher::Impl::applyVideoBitrateKbps(int kbps) {
  WHIP_LOG(LS_INFO) << "Platform set video bitrate " << kbps << "kbps";
  if (!webrtc) return;
  webrtc->configureLowStreamEncodings();
  // Encodings and bounds count in bits per second, so 1500 kbps becomes 1,500,000.
  const int bps = kbps * 1000;
  const int minBps = std::min(bps, config.minVideoBitrateKbps * 1000);
  const int lowShare = (webrtc->lowSender && config.lowStreamEnabled) ? config.lowStreamBitrate : 0;
  // Done before the sender test, so the connection's bounds follow the new rate even when there is
  // no video sender to adjust.
  applyBweBounds(bps + lowShare, minBps);
  if (!webrtc->videoSender) return;
  webrtc::RtpParameters parameters = webrtc->videoSender->GetParameters();
  if (parameters.encodings.empty()) return;
  for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
    encoding.max_bitrate_bps = bps;
    encoding.min_bitrate_bps = minBps;
  }
  const webrtc::RTCError error = webrtc->videoSender->SetParameters(parameters);
  if (!error.ok()) {
    WHIP_LOG(LS_WARNING) << "SetParameters(" << kbps << "kbps) failed: " << error.message();
    WHIP_LOG(LS_WARNING) << "[VideoBitrateApplyFailed] " << error.message();
    return;
  }
  RTC_LOG(LS_INFO) << "[VideoBitrateApplied] max_bps=" << bps << " min_bps=" << minBps;
}

namespace {

// True when encodings were switched on.
bool setEncodingsActive(webrtc::RtpSenderInterface* sender, bool active, const char* label) {
  if (sender == nullptr) return false;
  webrtc::RtpParameters parameters = sender->GetParameters();
  if (parameters.encodings.empty()) return false;
  bool changed = false;
  for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
    // Remembers whether any encoding differs from the wanted state; without a difference the
    // SetParameters call is skipped.
    changed = changed || encoding.active != active;
    encoding.active = active;
  }
  if (!changed) return false;
  const webrtc::RTCError error = sender->SetParameters(parameters);
  if (!error.ok()) {
    WHIP_LOG(LS_WARNING) << label << " SetParameters(active=" << flag(active) << ") failed: " << error.message();
    return false;
  }
  // Reports only the step from off to on. A successful switch-off gives false too, since callers
  // use the result to decide on a key frame.
  return active;
}

// True when a track was attached.
bool setSenderTrack(webrtc::RtpSenderInterface* sender, bool attach, webrtc::MediaStreamTrackInterface* track,
                    const char* label) {
  if (sender == nullptr) return false;
  // A null track silences the sender but keeps it negotiated, so video can be detached and
  // attached again without a new offer.
  webrtc::MediaStreamTrackInterface* wanted = attach ? track : nullptr;
  // A sender that already has the wanted track reports false, so repeated calls cause no needless
  // key frames.
  if (sender->track().get() == wanted) return false;
  if (!sender->SetTrack(wanted)) {
    WHIP_LOG(LS_WARNING) << label << " SetTrack(" << (wanted ? "track" : "null") << ") failed";
    return false;
  }
  return wanted != nullptr;
}

}  // namespace

// Opens or closes sending by switching encodings on and off, while tracks and negotiation stay as
// they are. Safe to repeat, as setEncodingsActive ignores a state that is already set.
void WhipPusher::WebRTCImpl::applyPublishGate() {
  const bool gate = owner->sendGateOpen.load();
  const bool lowEnabled = owner->config.lowStreamEnabled;
  setEncodingsActive(audioSender.get(), gate, "audio");
  const bool videoResumed = setEncodingsActive(videoSender.get(), gate, "video");
  // An open gate does not by itself start the low stream; it must be enabled in config as well.
  const bool lowResumed = setEncodingsActive(lowSender.get(), gate && lowEnabled, "low video");
  if (lowSender) lowActive.store(gate && lowEnabled);
  WHIP_LOG(LS_WARNING) << "publish gate " << (gate ? "open" : "closed");
  // After a pause the receiver lacks the pictures that later frames refer to, so a fresh key frame
  // is needed for it to resume decoding. A sender without a track has no picture to encode.
  if (videoResumed && videoSender && videoSender->track()) requestSenderKeyFrame(videoSender.get(), "WhipPusher/video");
  if (lowResumed && lowSender && lowSender->track()) requestSenderKeyFrame(lowSender.get(), "WhipPusher/low");
}

void WhipPusher::WebRTCImpl::applyVideoSenderTracks() {
  if (!audioSender && !videoSender && !lowSender) return;
  const bool attach = owner->videoSendingEnabled.load();
  // Audio gets true instead of the flag: switching video sending off must not detach the sound.
  setSenderTrack(audioSender.get(), true, audioTrack.get(), "audio");
  const bool videoReattached = setSenderTrack(videoSender.get(), attach, videoTrack.get(), "video");
  const bool lowReattached = setSenderTrack(lowSender.get(), attach, lowTrack.get(), "low video");
  WHIP_LOG(LS_INFO) << "video sender tracks " << (attach ? "attached" : "detached");
  // A newly attached track needs a key frame for the same reason as a reopened gate.
  if (videoReattached) requestSenderKeyFrame(videoSender.get(), "WhipPusher/video");
  if (lowReattached) requestSenderKeyFrame(lowSender.get(), "WhipPusher/low");
}

// ---------------------------------------------------------------------------------------------
// The WHIP exchange

void WhipPusher::WebRTCImpl::joinHttpThread() {
  // join() on a thread object that is not running anything throws, hence the test. The exchange
  // thread must not call this itself.
  if (httpThread.joinable()) httpThread.join();
}

// Runs as a task that the local description observer posts, so the attempt may have ended
// meanwhile; an outdated generation is dropped without a log entry.
void WhipPusher::Impl::startWhipExchange(uint64_t generation) {
  if (generation != publishGeneration.load()) return;
  if (cancel.cancelled() || !webrtc) {
    WHIP_LOG(LS_WARNING) << "Skipping WHIP offer exchange during shutdown";
    return;
  }
  // An earlier exchange may still occupy httpThread. Waiting for it here can block the control
  // queue until that exchange returns.
  webrtc->joinHttpThread();
  webrtc->startHttpThread(publishGeneration.load(), publishUrl, config.vhost);
}

void WhipPusher::WebRTCImpl::startHttpThread(uint64_t generation, std::string url, std::string vhost) {
  // The thread gets its own reference: the control queue may close the connection meanwhile.
  httpThread = std::thread([this, generation, pc = peerConnection, url = std::move(url), vhost = std::move(vhost)] {
    setCurrentThreadName("whip_http");
    runWhipExchange(generation, pc, url, vhost);
  });
}

// The returned copy holds its own reference, so the connection stays alive for the caller even if
// it is closed and released meanwhile.
rtc::scoped_refptr<webrtc::PeerConnectionInterface> WhipPusher::WebRTCImpl::currentPeerConnection() {
  std::lock_guard<std::mutex> guard(refsMutex);
  return peerConnection;
}

rtc::scoped_refptr<webrtc::RtpSenderInterface> WhipPusher::WebRTCImpl::currentLowSender() {
  std::lock_guard<std::mutex> guard(refsMutex);
  return lowSender;
}

// Body of the exchange thread: it reads the offer, sends it and posts the outcome. Apart from
// storing the resource URL it leaves the pusher's state to onWhipAnswer on the control queue.
void WhipPusher::WebRTCImpl::runWhipExchange(uint64_t generation, rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
                                             const std::string& url, const std::string& vhost) {
  Impl* pusher = owner;
  if (pusher->cancel.cancelled()) {
    WHIP_LOG(LS_WARNING) << "Skipping WHIP offer exchange during shutdown";
    return;
  }
  // Hands the result to the control queue. The strings are moved along because this thread's
  // locals are gone when the task runs.
  auto complete = [pusher, generation](bool success, std::string answer, std::string error) {
    pusher->post([pusher, generation, success, answer = std::move(answer), error = std::move(error)] {
      if (generation == pusher->publishGeneration.load()) pusher->onWhipAnswer(success, answer, error);
    });
  };
  std::string offer;
  // The description belongs to the signaling thread, so it is read and turned into text there;
  // this thread waits and keeps just the string.
  const bool haveOffer = pc && signalingThread != nullptr && signalingThread->BlockingCall([&] {
    const webrtc::SessionDescriptionInterface* local = pc->local_description();
    return local != nullptr && local->ToString(&offer);
  });
  if (!haveOffer) {
    WHIP_LOG(LS_ERROR) << "No local description available";
    complete(false, "", "No local description");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    WHIP_LOG(LS_INFO) << "Proceeding with " << candidateCount << " ICE candidates, offer bytes=" << offer.size();
  }
  logIceSummary("local-offer", offer);
  std::string answer;
  std::string resource;
  if (!sendWhipOffer({url, vhost, offer}, pusher->cancel, pusher->self->lastWhipStatus_, &resource, &answer)) {
    WHIP_LOG(LS_ERROR) << "Failed to send WHIP offer";
    // Even a failed exchange may have created a session on the server. WHIP ends a session through
    // its resource URL, so the URL is kept in this case too.
    if (!resource.empty()) pusher->whipResourceUrl = resource;
    complete(false, "", "WHIP negotiation failed");
    return;
  }
  if (!resource.empty()) pusher->whipResourceUrl = resource;
  // Checked after the URL was stored, so a cancelled exchange still leaves it behind. No
  // completion is posted, as onWhipAnswer would ignore it.
  if (pusher->cancel.cancelled()) {
    WHIP_LOG(LS_WARNING) << "Ignoring WHIP answer during shutdown";
    return;
  }
  complete(true, answer, "");
}

// Last step of the exchange on the control queue: a usable answer becomes the remote description,
// anything else ends the publish with a FAILED state and an error.
void WhipPusher::Impl::onWhipAnswer(bool success, const std::string& answer, const std::string& error) {
  if (cancel.cancelled()) return;
  if (!success) {
    // The publishing state is left before the listeners are told, so a listener that asks for the
    // state from its callback does not find it still publishing.
    leavePublishingState();
    notifyState(StreamingState::FAILED, error);
    notifyError(0, error);
    return;
  }
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, answer, &parseError);
  if (!description) {
    WHIP_LOG(LS_ERROR) << "Failed to parse SDP answer: " << parseError.description;
    // An answer that cannot be parsed is handled like a failed request, with the same three steps
    // in the same order.
    leavePublishingState();
    notifyState(StreamingState::FAILED, "Invalid SDP answer from server");
    notifyError(0, "Invalid SDP answer from server");
    return;
  }
  logIceSummary("remote-answer", answer);
  std::string mline;
  std::string rtpmap;
  audioLinesOfSdp(answer, &mline, &rtpmap);
  WHIP_LOG(LS_WARNING) << "WHIP answer audio negotiated -> " << mline << " | " << rtpmap;
  if (!webrtc || !webrtc->peerConnection) {
    WHIP_LOG(LS_WARNING) << "PeerConnection released before SetRemoteDescription";
    return;
  }
  // The false marks the remote direction, so success leads to configureEncodings.
  webrtc->remoteObserver =
      rtc::make_ref_counted<WebRTCImpl::SetDescriptionObserver>(webrtc.get(), false, publishGeneration.load());
  // release() passes ownership on, as SetRemoteDescription takes over the raw pointer.
  webrtc->peerConnection->SetRemoteDescription(webrtc->remoteObserver.get(), description.release());
  WHIP_LOG(LS_INFO) << "WHIP answer applied, waiting for ICE connection...";
}

// ---------------------------------------------------------------------------------------------
// Statistics

void WhipPusher::WebRTCImpl::requestStats() {
  // Called for every published frame, so the usual path has to be cheap: it copies a reference,
  // looks at the clock and returns.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = currentPeerConnection();
  if (!pc) return;
  const int64_t now = monotonicMs();
  const int64_t last = lastRequestMs.load();
  // At most one request every two seconds; 0 means none was made yet. After a request at 10,000
  // ms, a frame at 11,500 is turned away and one at 12,000 passes.
  if (last != 0 && now - last < 2000) return;
  // The exchange tests and sets in one step, so of two threads arriving together only one goes on.
  // Every exit below that makes no request has to clear the flag again.
  if (requestInFlight.exchange(true)) return;
  lastRequestMs.store(now);
  if (signalingThread == nullptr) {
    requestInFlight.store(false);
    return;
  }
  signalingThread->PostTask([this] {
    // Fetched again because the connection may have been closed between posting the task and
    // running it.
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = currentPeerConnection();
    if (!pc) {
      requestInFlight.store(false);
      return;
    }
    statsCallback = rtc::make_ref_counted<StatsCallback>(statsTarget);
    pc->GetStats(statsCallback.get());
  });
}

void WhipPusher::WebRTCImpl::onStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
  uint32_t lowSsrc = 0;
  // The low stream's SSRC is what tells the two video streams apart in the report. It is optional
  // in the parameters, and without it lowSsrc stays 0, which means no low stream.
  if (rtc::scoped_refptr<webrtc::RtpSenderInterface> low = currentLowSender()) {
    for (const webrtc::RtpEncodingParameters& encoding : low->GetParameters().encodings) {
      if (encoding.ssrc) {
        lowSsrc = *encoding.ssrc;
        break;
      }
    }
  }
  const double peak = adm ? adm->recordedPeakLevel() : -1.0;
  {
    // Anything that touches the pusher's statistics outside this pass has to take the same mutex.
    std::lock_guard<std::mutex> guard(owner->statsMutex);
    applyWhipStatsReport(*report, lowSsrc, peak, monotonicMs(), history, owner->stats);
  }
  // Cleared after history has been updated, so that the next pass starts from complete figures.
  requestInFlight.store(false);
  statsCallback = nullptr;
}

void applyWhipStatsReport(const webrtc::RTCStatsReport& report, uint32_t lowSsrc, double admPeak, int64_t nowMs,
                          WhipStatsHistory& history, StreamingStats& stats) {
  // The counters in a report are totals since the stream began. Those collected here are compared
  // with history further down to get rates.
  uint64_t videoBytes = 0;
  uint64_t audioBytes = 0;
  int64_t videoPacketsSent = 0;
  uint64_t nackTotal = 0;
  uint64_t retransmittedTotal = 0;
  uint32_t mainSsrc = 0;
  uint32_t framesEncoded = 0;
  uint32_t framesSent = 0;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;
  double framesPerSecond = 0;
  double targetBitrate = 0;
  std::string encoderName;
  std::string qualityReason;
  std::string videoCodec;
  std::string audioCodec;
  for (const webrtc::RTCOutboundRTPStreamStats* out : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    if (!out->kind.is_defined()) continue;
    if (*out->kind == "video") {
      // Bytes, packets and retransmission counters are added up over the main and low video
      // streams.
      if (out->bytes_sent.is_defined()) videoBytes += *out->bytes_sent;
      if (out->packets_sent.is_defined()) videoPacketsSent += *out->packets_sent;
      if (out->nack_count.is_defined()) nackTotal += *out->nack_count;
      if (out->retransmitted_packets_sent.is_defined()) retransmittedTotal += *out->retransmitted_packets_sent;
      // Placed after the sums on purpose: the low stream counts towards the traffic, but size,
      // frame rate, encoder and codec below describe the main stream alone.
      if (lowSsrc != 0 && out->ssrc.is_defined() && *out->ssrc == lowSsrc) continue;
      if (out->ssrc.is_defined()) mainSsrc = *out->ssrc;
      if (out->frames_encoded.is_defined()) framesEncoded = *out->frames_encoded;
      if (out->frames_sent.is_defined()) framesSent = *out->frames_sent;
      if (out->frame_width.is_defined()) frameWidth = *out->frame_width;
      if (out->frame_height.is_defined()) frameHeight = *out->frame_height;
      if (out->frames_per_second.is_defined()) framesPerSecond = *out->frames_per_second;
      if (out->target_bitrate.is_defined()) targetBitrate = *out->target_bitrate;
      if (out->encoder_implementation.is_defined()) encoderName = *out->encoder_implementation;
      if (out->quality_limitation_reason.is_defined()) qualityReason = *out->quality_limitation_reason;
      // A codec is reported only once packets have gone out with it, not merely because it was
      // negotiated.
      if (out->packets_sent.is_defined() && *out->packets_sent > 0) {
        const std::string name = codecNameFromStats(report, *out);
        if (!name.empty()) videoCodec = name;
      }
    } else if (*out->kind == "audio") {
      if (out->bytes_sent.is_defined()) audioBytes = *out->bytes_sent;
      if (out->packets_sent.is_defined() && *out->packets_sent > 0) {
        const std::string name = codecNameFromStats(report, *out);
        if (!name.empty()) audioCodec = name;
      }
    }
  }
  double level = 0;
  for (const webrtc::RTCAudioSourceStats* source : report.GetStatsOfType<webrtc::RTCAudioSourceStats>()) {
    if (source->audio_level.is_defined()) level = std::max(level, *source->audio_level);
  }
  // The module's peak can raise the level but not lower it; a negative value means there is no
  // module and is left out.
  if (admPeak >= 0) level = std::max(level, admPeak);
  stats.audioLevel = level;

  int videoKbps = 0;
  int audioKbps = 0;
  bool haveFps = false;
  int measuredFps = 0;
  // On the first pass passMs is 0, so both bitrates stay 0 and the frame rate comes from the
  // report. The second condition rules out an interval of zero.
  if (history.passMs > 0 && history.passMs < nowMs) {
    const double elapsed = static_cast<double>(nowMs - history.passMs) / 1000.0;
    if (elapsed > 0) {
      // A total below the previous one means that the counter started again, as with a new
      // connection; the unsigned subtraction would wrap, so the rate is 0. Otherwise 500,000 bytes
      // in 2 seconds give 500,000 * 8 / 2 / 1000 = 2000 kbps.
      videoKbps = videoBytes >= history.videoBytes
                      ? static_cast<int>(static_cast<double>(videoBytes - history.videoBytes) * 8 / elapsed / 1000)
                      : 0;
      audioKbps = audioBytes >= history.audioBytes
                      ? static_cast<int>(static_cast<double>(audioBytes - history.audioBytes) * 8 / elapsed / 1000)
                      : 0;
      if (framesEncoded >= history.framesEncoded) {
        haveFps = true;
        // Adding 0.5 rounds to the nearest whole number: 59 frames in 2 seconds are 29.5, reported
        // as 30.
        measuredFps = static_cast<int>((framesEncoded - history.framesEncoded) / elapsed + 0.5);
      }
    }
  }
  // Overwritten only after the differences were taken, ready for the next pass.
  history.videoBytes = videoBytes;
  history.audioBytes = audioBytes;
  history.framesEncoded = framesEncoded;
  history.passMs = nowMs;

  stats.videoBitrateKbps = videoKbps;
  stats.audioBitrateKbps = audioKbps;
  // Built from the truncated kbps figures, so it always equals the sum of the two: 2000 and 64
  // give 2,064,000.
  stats.bitrateBps = static_cast<int64_t>(videoKbps + audioKbps) * 1000;
  stats.fps = haveFps ? measuredFps : static_cast<int>(framesPerSecond + 0.5);
  // Here and below a figure absent from this report leaves the earlier value standing instead of
  // resetting it.
  if (frameWidth != 0) stats.width = static_cast<int>(frameWidth);
  if (frameHeight != 0) stats.height = static_cast<int>(frameHeight);
  if (targetBitrate > 0) stats.targetBitrateKbps = static_cast<int>(targetBitrate / 1000);
  stats.videoBytesSent = videoBytes;
  stats.audioBytesSent = audioBytes;
  if (!encoderName.empty()) stats.encoderName = encoderName;
  if (!audioCodec.empty()) stats.audioCodec = audioCodec;
  if (!videoCodec.empty()) stats.videoCodec = videoCodec;
  if (!qualityReason.empty()) stats.qualityLimitationReason = qualityReason;

  // -1 stands for no measurement; a real round trip of 0 is still accepted.
  double rtt = -1;
  const webrtc::RTCIceCandidatePairStats* selected = nullptr;
  const std::vector<const webrtc::RTCIceCandidatePairStats*> pairs =
      report.GetStatsOfType<webrtc::RTCIceCandidatePairStats>();
  bool found = false;
  for (const webrtc::RTCIceCandidatePairStats* pair : pairs) {
    const bool nominated = pair->nominated.is_defined() && *pair->nominated;
    if (nominated) selected = pair;
    double time = -1;
    if (pair->current_round_trip_time.is_defined()) {
      // Reports give seconds: 0.045 becomes 45 ms.
      time = *pair->current_round_trip_time * 1000;
    } else if (pair->total_round_trip_time.is_defined() && pair->responses_received.is_defined() &&
               *pair->responses_received > 0) {
      // Without a current value the average is used: 0.6 seconds over 12 responses give 50 ms.
      time = *pair->total_round_trip_time / static_cast<double>(*pair->responses_received) * 1000;
    }
    // The first pair with a measurement serves as a stand-by; after that only a nominated pair,
    // the one chosen for use, may replace it.
    if (time >= 0 && (nominated || !found)) {
      rtt = time;
      found = true;
    }
  }
  // Without a nominated pair the first one listed supplies the server's address.
  if (selected == nullptr && !pairs.empty()) selected = pairs.front();
  if (selected != nullptr && selected->remote_candidate_id.is_defined()) {
    const webrtc::RTCStats* candidate = report.Get(*selected->remote_candidate_id);
    // The type is checked before the cast, because the id could lead to an entry of another kind.
    if (candidate != nullptr && candidate->type() == webrtc::RTCRemoteIceCandidateStats::kType) {
      const auto& remote = candidate->cast_to<webrtc::RTCRemoteIceCandidateStats>();
      if (remote.address.is_defined()) stats.serverHost = *remote.address;
      if (remote.port.is_defined()) stats.serverPort = *remote.port;
      if (remote.protocol.is_defined()) stats.transport = *remote.protocol;
    }
  }
  const std::vector<const webrtc::RTCRemoteInboundRtpStreamStats*> remotes =
      report.GetStatsOfType<webrtc::RTCRemoteInboundRtpStreamStats>();
  bool haveLost = false;
  int64_t videoLost = 0;
  for (const webrtc::RTCRemoteInboundRtpStreamStats* remote : remotes) {
    if (remote->round_trip_time.is_defined()) {
      // A round trip from the receiver's reports replaces the one from the candidate pairs; with
      // several remote streams the last one measured counts.
      rtt = *remote->round_trip_time * 1000;
    } else if (remote->total_round_trip_time.is_defined() && remote->round_trip_time_measurements.is_defined() &&
               *remote->round_trip_time_measurements > 0) {
      rtt = *remote->total_round_trip_time / *remote->round_trip_time_measurements * 1000;
    }
    // Loss belongs to the main stream when its SSRC is known. Otherwise any video entry is
    // accepted.
    const bool isVideo = mainSsrc != 0 ? (remote->ssrc.is_defined() && *remote->ssrc == mainSsrc)
                                       : (remote->kind.is_defined() && *remote->kind == "video");
    if (isVideo && remote->packets_lost.is_defined()) {
      videoLost = *remote->packets_lost;
      haveLost = true;
    }
    // Keeps the newest report time and converts microseconds to milliseconds; it never moves
    // backwards.
    stats.remoteReportTimeMs = std::max(stats.remoteReportTimeMs, remote->timestamp_us() / 1000.0);
  }
  if (rtt >= 0) stats.rttMs = rtt;
  RTC_LOG(LS_INFO) << "WhipPusher: [uplink-loss-diag] videoSsrc=" << mainSsrc << " remoteInbound=" << remotes.size()
                   << " videoLost=" << (haveLost ? videoLost : 0) << " sent=" << videoPacketsSent;
  if (haveLost) {
    if (videoPacketsSent > 0) {
      // Loss covers the interval between two passes, so it needs a baseline and newly sent
      // packets. From 1000 sent and 10 lost to 1500 sent and 20 lost makes 10 * 100 / 500 = 2
      // percent.
      if (history.lossBaseline && videoPacketsSent - history.packetsSent > 0) {
        const double loss = static_cast<double>(videoLost - history.packetsLost) * 100.0 /
                            static_cast<double>(videoPacketsSent - history.packetsSent);
        // The lost count can fall, for example when late or duplicate packets arrive, which would
        // make the share negative; hence the limits.
        stats.lossPercent = std::clamp(loss, 0.0, 100.0);
      }
      history.packetsSent = videoPacketsSent;
      history.packetsLost = videoLost;
      history.lossBaseline = true;
    }
    // The cumulative lost count in RTCP can itself be negative, and is shown as 0 then.
    stats.videoPacketsLost = std::max<int64_t>(0, videoLost);
  }
  stats.videoPackets = videoPacketsSent;
  RTC_LOG(LS_INFO) << "WhipPusher: [sender-stats] videoKbps=" << videoKbps << " audioKbps=" << audioKbps
                   << " audioLevel=" << level << " fps=" << framesPerSecond << " framesEncoded=" << framesEncoded
                   << " framesSent=" << framesSent << " size=" << frameWidth << "x" << frameHeight
                   << " target=" << static_cast<int64_t>(targetBitrate / 1000) << "kbps"
                   << " encoder=" << (encoderName.empty() ? "-" : encoderName)
                   << " quality=" << (qualityReason.empty() ? "-" : qualityReason) << " nack=" << nackTotal
                   << " retransmitted=" << retransmittedTotal;
}

}  // namespace halvo::internal
