/*
 * Runs the WebRTC side of a pull session that only receives: it builds the threads, audio module,
 * factory and peer connection, negotiates SDP, and routes remote tracks to sinks by slot. An offer
 * travels through a chain of callbacks: CreateOffer, then SetLocalDescription, then an HTTP thread
 * that carries the exchange, then the remote description. First connections and renegotiations
 * share this chain, and the renegotiating flag decides whether a failed step fails the session or
 * just ends the wait for the renegotiation. The shuttingDown flag makes the SDP callbacks return
 * early during teardown. Track pointers are changed on the signalling thread, so code that reads
 * or clears them goes there with a blocking call.
 */
#include "streaming/whep/whep_webrtc_session.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/audio/echo_reference_tap.h"
#include "streaming/audio/sdk_audio_device_module.h"
#include "streaming/video/frame_crypto.h"
#include "streaming/video/halvo_video_decoder_factory.h"

#define WHEP_LOG(sev) RTC_LOG(sev) << "WhepPuller: "

namespace halvo::internal {
namespace {

const char* okOrNull(bool ok) { return ok ? "ok" : "null"; }
int flag(bool value) { return value ? 1 : 0; }

}  // namespace

// Second step of the chain. The offer is kept in two forms: its text in localSdp for the HTTP
// exchange, and a copy parsed from that text for SetLocalDescription, so what is sent and what is
// applied come from the same string. On a first offer the text holds no gathered ICE candidates,
// as gathering starts only with SetLocalDescription.
void WhepPuller::WebRTCImpl::CreateSDPObserver::OnSuccess(webrtc::SessionDescriptionInterface* desc) {
  // WebRTC passes ownership with the raw pointer, so it is wrapped before the early returns;
  // otherwise a callback arriving during shutdown would leak the description.
  std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
  if (impl_ == nullptr || impl_->shuttingDown.load()) return;
  std::string text;
  owned->ToString(&text);
  WHEP_LOG(LS_WARNING) << ": CreateOffer succeeded, SDP size=" << text.size();
  {
    std::lock_guard<std::mutex> lock(impl_->sdpMutex);
    impl_->localSdp = text;
  }
  if (!impl_->peerConnection) {
    WHEP_LOG(LS_WARNING) << ": CreateOffer success after peer connection was released";
    return;
  }
  std::unique_ptr<webrtc::SessionDescriptionInterface> copy =
      webrtc::CreateSessionDescription(owned->GetType(), text);
  if (!copy) {
    WHEP_LOG(LS_ERROR) << ": Failed to clone local offer for SetLocalDescription";
    impl_->owner->markSessionFailed("Failed to prepare local description");
    return;
  }
  impl_->setLocalObserver = rtc::make_ref_counted<SetLocalSDPObserver>(impl_);
  // Set before the call, because applying the local description starts ICE gathering, whose
  // callbacks log this flag.
  impl_->localPosted.store(true);
  impl_->peerConnection->SetLocalDescription(std::move(copy), impl_->setLocalObserver);
}

void WhepPuller::WebRTCImpl::CreateSDPObserver::OnFailure(webrtc::RTCError error) {
  if (impl_ == nullptr || impl_->shuttingDown.load()) return;
  WHEP_LOG(LS_ERROR) << ": Create offer failed: " << error.message();
  // A failed renegotiation only wakes its waiter with a negative result and the running session is
  // not marked failed; a failed first offer leaves nothing to play, so the session ends.
  if (impl_->renegotiating.load()) {
    impl_->finishRenegotiation(false);
  } else {
    impl_->owner->markSessionFailed("Create offer failed");
  }
}

// Third step: with the local description applied, the saved offer text goes to an HTTP thread. The
// exchange must not run here, since this callback is on the signalling thread, and blocking it on
// the network would hold up every other callback and each BlockingCall made to it.
void WhepPuller::WebRTCImpl::SetLocalSDPObserver::OnSetLocalDescriptionComplete(webrtc::RTCError error) {
  if (impl_->shuttingDown.load()) return;
  // Read once, so the error path, the thread's name and the choice of request all follow the same
  // answer even if the flag changes meanwhile.
  const bool reneg = impl_->renegotiating.load();
  if (!error.ok()) {
    WHEP_LOG(LS_ERROR) << ": Set local description failed: " << error.message();
    if (reneg) {
      impl_->finishRenegotiation(false);
    } else {
      impl_->owner->markSessionFailed("Set local description failed");
    }
    return;
  }
  WHEP_LOG(LS_INFO) << ": Set local description success";
  std::string offer;
  {
    std::lock_guard<std::mutex> lock(impl_->sdpMutex);
    // Copied out under the lock; the thread then owns its own string, and a later
    // createOfferAndConnect may clear localSdp without touching it.
    offer = impl_->localSdp;
  }
  if (offer.empty()) {
    WHEP_LOG(LS_ERROR) << ": Local SDP missing after SetLocalDescription";
    impl_->owner->markSessionFailed("Missing local description");
    return;
  }
  WhepPuller* owner = impl_->owner;
  WebRTCImpl* impl = impl_;
  // The previous exchange has ended by now (one offer at a time); a renegotiation's caller
  // already joined it before claiming the renegotiation.
  try {
    // The lambda captures the session pointers and a copy of the offer rather than this observer,
    // which can be replaced by the next offer while the request is still running.
    owner->startHttpThread([impl, offer, reneg] {
      setCurrentThreadName(reneg ? "whep_reneg" : "whep_http");
      if (reneg) {
        impl->renegotiateViaPatch(offer);
      } else {
        impl->exchangeOffer(offer);
      }
    });
  } catch (const std::system_error&) {
    // Starting a std::thread throws when the system has no thread to give. Caught here, it becomes
    // an ordinary failure; uncaught, it would unwind into WebRTC's signalling thread.
    WHEP_LOG(LS_ERROR) << ": Failed to start the WHEP HTTP thread";
    if (reneg) {
      impl_->finishRenegotiation(false);
    } else {
      owner->markSessionFailed("Failed to start WHEP exchange");
    }
  }
}

// Last step of the chain, reached by both kinds of exchange. For a renegotiation it only reports
// the result, since the caller that waits for it carries on from there.
void WhepPuller::WebRTCImpl::SetRemoteSDPObserver::OnSetRemoteDescriptionComplete(webrtc::RTCError error) {
  WHEP_LOG(LS_WARNING) << ": OnSetRemoteDescriptionComplete"
                       << ", shuttingDown=" << flag(impl_->shuttingDown.load()) << ", ok=" << flag(error.ok())
                       << ", localPosted=" << flag(impl_->localPosted.load())
                       << ", remotePosted=" << flag(impl_->remotePosted.load());
  if (impl_->shuttingDown.load()) return;
  const bool reneg = impl_->renegotiating.load();
  if (!error.ok()) {
    WHEP_LOG(LS_ERROR) << ": Set remote description failed: " << error.message();
    if (reneg) {
      impl_->finishRenegotiation(false);
    } else {
      impl_->owner->markSessionFailed("Set remote description failed");
    }
    return;
  }
  WHEP_LOG(LS_INFO) << ": Set remote description success";
  if (reneg) {
    impl_->finishRenegotiation(true);
  } else {
    // The new session's answer is in place: the remembered bindings can go to its resource now,
    // and a bind that needs more transceivers can renegotiate. Slot requests block on the
    // network, so they run on the slot queue, neither here nor on the event queue.
    impl_->owner->postSlotReapply();
  }
}

WhepPuller::WebRTCImpl::WebRTCImpl(WhepPuller* owner_) : owner(owner_) {}

WhepPuller::WebRTCImpl::~WebRTCImpl() { release(); }

// Maps an SDP mid to its slot. createPeerConnection adds audio then video for each slot, so mids
// count 0, 1, 2, 3 and two neighbours share a slot: "4" and "5" both give 4 / 2 = 5 / 2 = 2. An
// empty, non-numeric or out-of-range mid falls back to slot 0; with four slots, "8" gives 4, which
// is past the end, and so becomes 0.
int WhepPuller::WebRTCImpl::slotOfMid(const std::string& mid, int slotCount) {
  if (mid.empty()) return 0;
  char* end = nullptr;
  const long value = std::strtol(mid.c_str(), &end, 10);
  // The first test catches text without any digits, the second catches trailing characters, so
  // "3a" is rejected rather than read as 3.
  if (end == mid.c_str() || *end != '\0') return 0;
  const long slot = value / 2;
  if (slot < 0 || slot >= slotCount) return 0;
  return static_cast<int>(slot);
}

// Builds the runtime in dependency order: threads, audio module, factory, observer and sinks, peer
// connection. The audio module is chosen by falling back in steps: the SDK module, then the
// platform one, then a silent one. Calling it on a live runtime releases that runtime first.
bool WhepPuller::WebRTCImpl::initialize() {
  if (pcFactory) {
    WHEP_LOG(LS_WARNING) << ": initialize called with existing runtime, releasing first";
    release();
  }
  // A preceding release leaves shuttingDown set, and while it is set the SDP callbacks return
  // without doing anything, so it has to be cleared before a new session starts.
  shuttingDown.store(false);
  localPosted.store(false);
  remotePosted.store(false);
  workerThread = rtc::Thread::Create();
  signalingThread = rtc::Thread::Create();
  workerThread->SetName("whep_work", nullptr);
  signalingThread->SetName("whep_sig", nullptr);
  if (!workerThread->Start() || !signalingThread->Start()) {
    WHEP_LOG(LS_ERROR) << ": Failed to start worker/signaling threads";
    signalingThread.reset();
    workerThread.reset();
    return false;
  }
  // The name is set by a task because setCurrentThreadName acts on the thread that runs it.
  workerThread->PostTask([] { setCurrentThreadName("whep_work"); });
  signalingThread->PostTask([] { setCurrentThreadName("whep_sig"); });

  const bool conference = owner->config_.conferenceMode;
  int32_t initResult = 0;
  // The module is created and initialised on the worker thread, the same thread that later
  // switches its device and terminates it. The call blocks, so capturing locals by reference is
  // sound.
  workerThread->BlockingCall([&] {
    audioDeviceModule = createSdkAudioDeviceModule(
        conference ? streaming::AudioScene::ConferenceSubscribe : streaming::AudioScene::LivePull, {});
    // Remembers which kind of module ended up in use; the echo tap below is added only when it is
    // not the SDK's own.
    sdkModuleInUse = false;
    if (audioDeviceModule) {
      initResult = audioDeviceModule->Init();
      if (initResult == 0) {
        sdkModuleInUse = true;
        return;
      }
      WHEP_LOG(LS_ERROR) << ": SDK playout ADM Init failed: " << initResult
                         << " — falling back to the platform ADM";
      audioDeviceModule = nullptr;
    }
    // Kept as a member because the module is given only a raw pointer to it; release therefore
    // drops the factory after the module.
    admTaskQueueFactory = webrtc::CreateDefaultTaskQueueFactory();
    audioDeviceModule = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kPlatformDefaultAudio,
                                                          admTaskQueueFactory.get());
    if (audioDeviceModule) initResult = audioDeviceModule->Init();
  });
  // initResult tells the cases apart. A module with a non-zero result was created but did not
  // start, so it is dropped. No module with a zero result means neither kind could be created. No
  // module with a non-zero result means the SDK module failed Init, which was logged above, and no
  // platform module followed.
  if (audioDeviceModule && initResult != 0) {
    WHEP_LOG(LS_ERROR) << ": ADM Init failed: " << initResult << " — falling back to WebRTC's internal ADM";
    workerThread->BlockingCall([this] { audioDeviceModule = nullptr; });
  } else if (!audioDeviceModule && initResult == 0) {
    WHEP_LOG(LS_ERROR) << ": CreateAudioDeviceModule returned null — playback device selection unavailable";
  }
  // Only a conference on the platform module gets the wrapper, which passes what is played to the
  // echo canceller as its reference.
  if (audioDeviceModule && !sdkModuleInUse && conference) {
    audioDeviceModule = createEchoTapAudioDeviceModule(audioDeviceModule);
    WHEP_LOG(LS_INFO) << ": playout feeds the AEC render reference";
  }
  rtc::scoped_refptr<webrtc::AudioDeviceModule> factoryAudio = audioDeviceModule;
  if (!factoryAudio) {
    // The stack would open the platform device itself and abort where there is no sound server;
    // a silent module keeps the session alive instead.
    workerThread->BlockingCall([this, &factoryAudio] {
      if (!admTaskQueueFactory) admTaskQueueFactory = webrtc::CreateDefaultTaskQueueFactory();
      factoryAudio = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio,
                                                       admTaskQueueFactory.get());
      if (factoryAudio) factoryAudio->Init();
    });
    // The silent module is stored like a real one, so release terminates it on the worker thread
    // too.
    audioDeviceModule = factoryAudio;
  }

  // The first null lets WebRTC create its own network thread; the last two select its default
  // audio mixer and audio processing. The worker and signalling threads stay ours, so they must
  // outlive the factory.
  pcFactory = webrtc::CreatePeerConnectionFactory(
      nullptr, workerThread.get(), signalingThread.get(), factoryAudio, webrtc::CreateBuiltinAudioEncoderFactory(),
      webrtc::CreateBuiltinAudioDecoderFactory(), webrtc::CreateBuiltinVideoEncoderFactory(),
      createHalvoVideoDecoderFactory({"H265", "H264"}), nullptr, nullptr);
  if (!pcFactory) {
    WHEP_LOG(LS_ERROR) << ": Failed to create PeerConnectionFactory";
    return false;
  }
  // The observer has to exist before createPeerConnection, which hands its raw pointer to the
  // connection. The sink made here serves slot 0; those of the other slots are made along with the
  // connection.
  observer = std::make_unique<PeerConnectionObserver>(this);
  videoSink = std::make_unique<VideoSinkAdapter>(this, 0);
  audioSink = std::make_unique<AudioSinkAdapter>(this);
  if (!createPeerConnection()) return false;
  // The baselines restart with the new connection, so its counters are not compared with those of
  // the previous one.
  prevFramesDecoded = 0;
  prevFramesDecodedMs = 0;
  prevRenderedFrames = -1;
  prevRenderedMs = 0;
  slotBaselines = {};
  WHEP_LOG(LS_WARNING) << ": WebRTC initialized";
  return true;
}

// Creates the connection and one audio and one video transceiver per slot. It can run again on an
// existing factory, which is how createOfferAndConnect recovers after closePeerConnectionForStop
// dropped only the connection.
bool WhepPuller::WebRTCImpl::createPeerConnection() {
  if (!pcFactory) {
    WHEP_LOG(LS_ERROR) << ": createPeerConnection: pcFactory is null";
    return false;
  }
  const int slots = owner->slotCount_.load();
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // With several slots, all media share one transport, so there is a single ICE and DTLS setup
  // instead of one per media section. A single slot keeps the default policy.
  if (slots > 1) config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.audio_jitter_buffer_max_packets = 200;
  config.audio_jitter_buffer_fast_accelerate = false;
  config.audio_jitter_buffer_min_delay_ms = 0;
  // An empty host (tests, closed networks) leaves the configuration without an ICE server.
  const std::string stun = owner->stunHost_.empty() ? "" : "stun:" + owner->stunHost_ + ":19302";
  const bool withStun = !stun.empty();
  if (withStun) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.uri = stun;
    config.servers.push_back(server);
  }
  WHEP_LOG(LS_WARNING) << ": createPeerConnection config"
                       << ", stunCount=" << config.servers.size() << ", stun0=" << stun
                       << ", semantics=unified-plan"
                       << ", jitterMinMs=" << 0 << ", jitterMaxPackets=" << 200 << ", fastAccelerate=" << 0;
  // The connection keeps this observer as a raw pointer, so release closes the connection before
  // it resets the observer.
  webrtc::PeerConnectionDependencies dependencies(observer.get());
  auto created = pcFactory->CreatePeerConnectionOrError(config, std::move(dependencies));
  if (!created.ok()) {
    WHEP_LOG(LS_ERROR) << ": Failed to create PeerConnection: " << created.error().message();
    return false;
  }
  peerConnection = created.MoveValue();
  // The order, audio first and then video, is what slotOfMid and delaySlotPictures count on. Three
  // slots give mids 0 to 5, with slot 2 at 4 (audio) and 5 (video); swapping the two calls would
  // send delays to the wrong media.
  for (int slot = 0; slot < slots; ++slot) {
    webrtc::RtpTransceiverInit audio;
    // Media that is not wanted is added as inactive instead of being left out, so it still takes
    // up its mid and the numbering stays two per slot.
    audio.direction = owner->config_.receiveAudio ? webrtc::RtpTransceiverDirection::kRecvOnly
                                                  : webrtc::RtpTransceiverDirection::kInactive;
    peerConnection->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, audio);
    webrtc::RtpTransceiverInit video;
    video.direction = owner->config_.receiveVideo ? webrtc::RtpTransceiverDirection::kRecvOnly
                                                  : webrtc::RtpTransceiverDirection::kInactive;
    peerConnection->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, video);
  }
  // Sized for the maximum rather than the current count, so slots added by a later renegotiation
  // find their entries and sinks ready. Entry 0 stays empty in all three, because slot 0 uses
  // videoSink, videoTrack and audioTrack.
  slotVideoSinks.resize(kMaxSlots);
  slotVideoTracks.resize(kMaxSlots);
  slotAudioTracks.resize(kMaxSlots);
  for (int slot = 1; slot < kMaxSlots; ++slot) slotVideoSinks[slot] = std::make_unique<VideoSinkAdapter>(this, slot);
  WHEP_LOG(LS_WARNING) << ": PeerConnection created with " << slots << " recvonly slot(s)";
  return true;
}

// Starts a first connection and returns at once; the outcome arrives through the observers or
// markSessionFailed. It rebuilds whatever is gone: after a full release everything, after a stop
// only the connection. When initialize runs it also makes the connection, so the second check then
// finds one.
void WhepPuller::WebRTCImpl::createOfferAndConnect() {
  WHEP_LOG(LS_WARNING) << ": createOfferAndConnect start, pc=" << okOrNull(peerConnection != nullptr);
  if (!pcFactory) {
    WHEP_LOG(LS_WARNING) << ": WebRTC runtime is null, recreating";
    if (!initialize()) {
      owner->markSessionFailed("Failed to recreate WebRTC runtime");
      return;
    }
  }
  if (!peerConnection) {
    WHEP_LOG(LS_WARNING) << ": peerConnection is null, recreating";
    if (!createPeerConnection()) {
      owner->markSessionFailed("Failed to recreate PeerConnection");
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(sdpMutex);
    localSdp.clear();
    remoteSdp.clear();
  }
  // These resets come before CreateOffer because its callback may run on the signalling thread
  // before this method returns, and would give up if shuttingDown were still set.
  shuttingDown.store(false);
  localPosted.store(false);
  remotePosted.store(false);
  // Lets the new connection post its own "Connected" event; the ICE callback posts it once per
  // reset.
  owner->connectedReported_.store(false);
  WHEP_LOG(LS_WARNING) << ": calling CreateOffer";
  createObserver = rtc::make_ref_counted<CreateSDPObserver>(this);
  peerConnection->CreateOffer(createObserver.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  WHEP_LOG(LS_WARNING) << ": CreateOffer posted";
}

// Sends a live session through the same chain without resetting its state, so no second
// "Connected" is posted. The caller must have set renegotiating first, since the callbacks read it
// to tell the two kinds apart, and peerConnection must exist, as it is not checked here.
void WhepPuller::WebRTCImpl::createRenegotiationOffer() {
  createObserver = rtc::make_ref_counted<CreateSDPObserver>(this);
  peerConnection->CreateOffer(createObserver.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
}

// Closes the connection but keeps the factory, threads and sinks, so a later createOfferAndConnect
// needs only a new connection. Calling it again does no harm: tracks and connection are null by
// then and are skipped.
void WhepPuller::WebRTCImpl::closePeerConnectionForStop() {
  WHEP_LOG(LS_WARNING) << ": closePeerConnectionForStop start";
  // Set before anything is torn down, so SDP callbacks that arrive meanwhile do not start another
  // step.
  shuttingDown.store(true);
  // A slot growth waiting for its answer ends now instead of at its time limit.
  if (renegotiating.load()) finishRenegotiation(false);
  WHEP_LOG(LS_WARNING) << ": closePeerConnectionForStop direct close"
                       << ", pc=" << okOrNull(peerConnection != nullptr)
                       << ", videoTrack=" << okOrNull(videoTrack != nullptr)
                       << ", audioTrack=" << okOrNull(audioTrack != nullptr);
  // Sinks are removed before the track references go, because a track holds only a raw pointer to
  // its sink and may outlive our reference to it.
  auto detach = [this] {
    if (videoTrack && videoSink) videoTrack->RemoveSink(videoSink.get());
    if (audioTrack && audioSink) audioTrack->RemoveSink(audioSink.get());
    videoTrack = nullptr;
    for (size_t i = 0; i < slotVideoTracks.size(); ++i) {
      if (slotVideoTracks[i] && i < slotVideoSinks.size() && slotVideoSinks[i]) {
        slotVideoTracks[i]->RemoveSink(slotVideoSinks[i].get());
      }
      slotVideoTracks[i] = nullptr;
    }
    for (auto& track : slotAudioTracks) track = nullptr;
    audioTrack = nullptr;
  };
  // Tracks are touched by OnTrack on the signalling thread: detach there.
  if (signalingThread) {
    signalingThread->BlockingCall(detach);
  } else {
    detach();
  }
  if (peerConnection) {
    peerConnection->Close();
    if (signalingThread) {
      // The reference is dropped on the signalling thread because callbacks there, such as
      // OnRemoveTrack, read peerConnection.
      signalingThread->BlockingCall([this] { peerConnection = nullptr; });
    } else {
      peerConnection = nullptr;
    }
  }
  WHEP_LOG(LS_WARNING) << ": closePeerConnectionForStop done";
}

// Full teardown, also run by the destructor; it returns at once when nothing is left. The order
// matters: close the connection, drop the factory, free the observer and sinks they pointed to,
// terminate the audio module, and only then stop the threads, since a BlockingCall needs its
// thread running.
void WhepPuller::WebRTCImpl::release() {
  if (!pcFactory && !workerThread && !signalingThread && !peerConnection) return;
  WHEP_LOG(LS_WARNING) << ": WebRTCImpl::release start";
  shuttingDown.store(true);
  closePeerConnectionForStop();
  if (signalingThread) {
    signalingThread->BlockingCall([this] {
      statsCallback = nullptr;
      pcFactory = nullptr;
    });
  }
  pcFactory = nullptr;
  observer.reset();
  videoSink.reset();
  audioSink.reset();
  if (audioDeviceModule && workerThread) {
    workerThread->BlockingCall([this] {
      audioDeviceModule->Terminate();
      audioDeviceModule = nullptr;
    });
  }
  audioDeviceModule = nullptr;
  if (signalingThread) signalingThread->Stop();
  if (workerThread) workerThread->Stop();
  signalingThread.reset();
  workerThread.reset();
  // Dropped only after the audio module that was created with it.
  admTaskQueueFactory.reset();
  createObserver = nullptr;
  setLocalObserver = nullptr;
  setRemoteObserver = nullptr;
  localPosted.store(false);
  remotePosted.store(false);
  statsInFlight.store(false);
  WHEP_LOG(LS_WARNING) << ": WebRTCImpl::release done";
}

// Records the outcome and wakes waitRenegotiation. The flags are written under the mutex, so a
// waiter cannot check them and fall asleep just as they change; a waiter that comes late finds
// renegDone set and returns at once.
void WhepPuller::WebRTCImpl::finishRenegotiation(bool ok) {
  {
    std::lock_guard<std::mutex> lock(renegMutex);
    renegDone = true;
    renegOk = ok;
  }
  renegCondition.notify_all();
}

// Waits up to the given seconds and tells whether the renegotiation has ended, not whether it
// succeeded; that is in renegOk. Zero or less only checks the current state. The predicate keeps a
// spurious wake-up from ending the wait early.
bool WhepPuller::WebRTCImpl::waitRenegotiation(int seconds) {
  std::unique_lock<std::mutex> lock(renegMutex);
  if (seconds > 0) {
    renegCondition.wait_for(lock, std::chrono::seconds(seconds), [this] { return renegDone; });
  }
  return renegDone;
}

// A slot is heard only if the whole session is not muted and the slot itself is not switched off.
// When its track has not arrived yet this does nothing, as OnTrack applies the same condition on
// arrival.
void WhepPuller::WebRTCImpl::applySlotAudioEnabled(int slot) {
  if (!signalingThread) return;
  signalingThread->BlockingCall([this, slot] {
    if (slot < 0 || slot >= kMaxSlots) return;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> track =
        slot == 0 ? audioTrack : (static_cast<size_t>(slot) < slotAudioTracks.size() ? slotAudioTracks[slot] : nullptr);
    if (!track) return;
    track->set_enabled(!owner->muted_.load() && !owner->slotAudioOff_[slot].load());
  });
}

// One volume applies to all slots. Empty entries are skipped, and a track that arrives later takes
// the stored volume in OnTrack.
void WhepPuller::WebRTCImpl::applyVolume() {
  if (!signalingThread) return;
  signalingThread->BlockingCall([this] {
    const double volume = owner->volume_.load();
    auto apply = [volume](const rtc::scoped_refptr<webrtc::AudioTrackInterface>& track) {
      if (track && track->GetSource()) track->GetSource()->SetVolume(volume);
    };
    apply(audioTrack);
    for (const auto& track : slotAudioTracks) apply(track);
  });
}

// Moves playback to the chosen device, an empty id meaning the system default. Returns 0 when
// switched, already in place or no module exists yet, and -1 when the device is unknown or the
// switch fails.
int WhepPuller::WebRTCImpl::applyPlaybackDevice() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(owner->deviceMutex_);
    id = owner->playbackDeviceId_;
  }
  // Returns without marking the device as applied, so a call made once the module exists still
  // performs the switch.
  if (!audioDeviceModule || !workerThread) return 0;
  {
    std::lock_guard<std::mutex> lock(owner->deviceMutex_);
    // The separate flag is needed because an empty id is a valid choice: without it, a default
    // that was never applied would look the same as one that was.
    if (owner->playbackDeviceApplied_ && owner->appliedPlaybackDeviceId_ == id) return 0;
  }
  int index = -1;
  const bool useDefault = id.empty();
  if (!useDefault) {
    index = workerThread->BlockingCall([this, &id] { return findAdmPlayoutDeviceIndex(audioDeviceModule.get(), id); });
    if (index < 0) {
      WHEP_LOG(LS_ERROR) << ": setPlaybackDevice: ADM 不认识 \"" << id << "\"";
      return -1;
    }
  }
  const int32_t result = workerThread->BlockingCall(
      [this, index, useDefault] { return switchAdmPlayoutDevice(audioDeviceModule.get(), index, useDefault); });
  if (result != 0) {
    WHEP_LOG(LS_ERROR) << ": setPlaybackDevice: ADM switch failed, rc=" << result;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(owner->deviceMutex_);
    // Stores the id that was actually switched to, not the current setting. deviceMutex_ is not
    // held during the switch, so the setting may have changed by now; the next call then sees a
    // difference and switches again.
    owner->appliedPlaybackDeviceId_ = id;
    owner->playbackDeviceApplied_ = true;
  }
  WHEP_LOG(LS_INFO) << ": Playout device switched to index " << index << (useDefault ? " (system default)" : "");
  return 0;
}

void WhepPuller::WebRTCImpl::PeerConnectionObserver::OnSignalingChange(
    webrtc::PeerConnectionInterface::SignalingState state) {
  WHEP_LOG(LS_VERBOSE) << ": SignalingChange: " << static_cast<int>(state);
}

void WhepPuller::WebRTCImpl::PeerConnectionObserver::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState state) {
  WHEP_LOG(LS_WARNING) << ": ICE gathering: " << static_cast<int>(state)
                       << ", localPosted=" << flag(impl_->localPosted.load())
                       << ", remotePosted=" << flag(impl_->remotePosted.load())
                       << ", shuttingDown=" << flag(impl_->shuttingDown.load());
}

// Candidates are only logged here, not sent on. A null candidate is logged with an empty mid and
// index -1.
void WhepPuller::WebRTCImpl::PeerConnectionObserver::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  std::string text;
  if (candidate != nullptr) candidate->ToString(&text);
  WHEP_LOG(LS_WARNING) << ": ICE candidate"
                       << ", localPosted=" << flag(impl_->localPosted.load())
                       << ", remotePosted=" << flag(impl_->remotePosted.load())
                       << ", sdpMid=" << (candidate != nullptr ? candidate->sdp_mid() : "")
                       << ", sdpMLineIndex=" << (candidate != nullptr ? candidate->sdp_mline_index() : -1)
                       << ", candidate=" << text;
}

void WhepPuller::WebRTCImpl::PeerConnectionObserver::OnIceCandidateError(const std::string& address, int port,
                                                                         const std::string& url, int code,
                                                                         const std::string& text) {
  WHEP_LOG(LS_ERROR) << ": ICE candidate error"
                     << ", address=" << address << ", port=" << port << ", url=" << url << ", code=" << code
                     << ", text=" << text << ", localPosted=" << flag(impl_->localPosted.load())
                     << ", remotePosted=" << flag(impl_->remotePosted.load())
                     << ", shuttingDown=" << flag(impl_->shuttingDown.load());
}

void WhepPuller::WebRTCImpl::PeerConnectionObserver::OnIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState state) {
  WHEP_LOG(LS_INFO) << ": ICE connection: " << static_cast<int>(state);
  WhepPuller* owner = impl_->owner;
  switch (state) {
    case webrtc::PeerConnectionInterface::kIceConnectionConnected:
    // Connected and Completed may both arrive for one connection, and Connected again after a
    // drop. Each clears the disconnect mark, but the exchange on connectedReported_ lets only the
    // first post the event.
    case webrtc::PeerConnectionInterface::kIceConnectionCompleted: {
      {
        std::lock_guard<std::mutex> lock(owner->sessionMutex_);
        owner->iceDisconnected_ = false;
      }
      owner->state_.store(static_cast<int32_t>(PullState::PLAYING));
      if (!owner->connectedReported_.exchange(true)) owner->postState(PullState::PLAYING, "Connected");
      {
        std::lock_guard<std::mutex> lock(owner->sessionMutex_);
        // Written after state_, so a thread woken by sessionCv_ that sees iceConnected_ also finds
        // the state already PLAYING.
        owner->iceConnected_ = true;
      }
      owner->sessionCv_.notify_all();
      break;
    }
    case webrtc::PeerConnectionInterface::kIceConnectionFailed:
      WHEP_LOG(LS_ERROR) << ": ICE connection failed on observer thread"
                         << ", shuttingDown=" << flag(impl_->shuttingDown.load())
                         << ", shouldStop=" << flag(owner->shouldStop_.load());
      owner->markSessionFailed("ICE connection failed");
      break;
    case webrtc::PeerConnectionInterface::kIceConnectionDisconnected:
      WHEP_LOG(LS_WARNING) << ": ICE disconnected";
      {
        std::lock_guard<std::mutex> lock(owner->sessionMutex_);
        // A disconnect can heal by itself, so it is only noted and waiters are woken; a return to
        // Connected clears the mark. Failed, by contrast, ends the session directly.
        owner->iceDisconnected_ = true;
      }
      owner->sessionCv_.notify_all();
      break;
    default:
      break;
  }
}

void WhepPuller::WebRTCImpl::PeerConnectionObserver::OnConnectionChange(
    webrtc::PeerConnectionInterface::PeerConnectionState state) {
  WHEP_LOG(LS_WARNING) << ": Connection state: " << static_cast<int>(state)
                       << ", localPosted=" << flag(impl_->localPosted.load())
                       << ", remotePosted=" << flag(impl_->remotePosted.load())
                       << ", shuttingDown=" << flag(impl_->shuttingDown.load());
  // This state also covers DTLS, so a failed handshake shows up here even when ICE is fine. An ICE
  // failure can reach markSessionFailed from both callbacks.
  if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kFailed) {
    impl_->owner->markSessionFailed("PeerConnection failed");
  }
}

void WhepPuller::WebRTCImpl::PeerConnectionObserver::OnRemoveTrack(
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  WHEP_LOG(LS_INFO) << ": Track removed";
  // A slot that no longer receives sound (re-bound to a stream without it) has nothing left for
  // its pictures to wait for; its sound's return raises their delay again.
  if (!receiver || receiver->media_type() != cricket::MEDIA_TYPE_AUDIO || !impl_->peerConnection) return;
  // The receiver does not carry its mid, so its transceiver is looked up by identity. Mid "4", for
  // example, gives slot 2, whose pictures go back to a minimum delay of 0.
  for (const rtc::scoped_refptr<webrtc::RtpTransceiverInterface>& transceiver :
       impl_->peerConnection->GetTransceivers()) {
    if (transceiver->receiver() == receiver) {
      impl_->delaySlotPictures(slotOfMid(transceiver->mid().value_or(""), impl_->owner->slotCount_.load()), 0);
      return;
    }
  }
}

// Pictures wait as long as their sound at least. The stack lines a slot's pictures up with its
// sound by moving their delay a little each second; pictures that started without the sound's
// minimum ran ahead of it by that much for the first ten seconds or so. Without sound on the slot
// there is nothing to wait for, so only the sound's arrival raises it and its removal lowers it.
void WhepPuller::WebRTCImpl::delaySlotPictures(int slot, int minimumMs) {
  if (!peerConnection) return;
  // The inverse of slotOfMid for video: slot 2 gives mid "5".
  const std::string videoMid = std::to_string(2 * slot + 1);
  for (const rtc::scoped_refptr<webrtc::RtpTransceiverInterface>& transceiver : peerConnection->GetTransceivers()) {
    if (transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO && transceiver->mid() == videoMid) {
      // WebRTC expects seconds, so 200 ms becomes 0.2; dividing by 1000 as an integer would turn
      // it into 0.
      transceiver->receiver()->SetJitterBufferMinimumDelay(minimumMs / 1000.0);
      return;
    }
  }
}

// Sorts each arriving track by slot and kind, stores it, attaches its sink and applies the current
// sound settings. Slot 0 uses the single fields, higher slots the vectors. Runs on the signalling
// thread, which is why the other methods go there to touch the tracks.
void WhepPuller::WebRTCImpl::PeerConnectionObserver::OnTrack(
    rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver = transceiver->receiver();
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver ? receiver->track() : nullptr;
  if (!track) {
    WHEP_LOG(LS_WARNING) << ": OnTrack: null track";
    return;
  }
  WhepPuller* owner = impl_->owner;
  const absl::optional<std::string> mid = transceiver->mid();
  const int slot = slotOfMid(mid.value_or(""), owner->slotCount_.load());
  const bool video = track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind;
  WHEP_LOG(LS_WARNING) << ": OnTrack: kind=" << track->kind() << " enabled=" << flag(track->enabled())
                       << " mid=" << mid.value_or("?") << " slot=" << slot;
  // The configuration is written only by initialize, before the connection exists.
  const std::string key = owner->config_.xorKey;
  const int jitterMs = owner->config_.audioJitterMinDelayMs;
  // Done before a sink is attached, so the decryptor is in place by the time frames are passed on.
  attachFrameDecryptor(receiver.get(), key, video ? "WHEP/video" : "WHEP/audio");
  // Shared by slot 0 and the higher slots. Mute, slot switch and volume may have been set before
  // the track existed, so they are applied now.
  auto setupAudio = [&](const rtc::scoped_refptr<webrtc::AudioTrackInterface>& audio) {
    audio->set_enabled(!owner->muted_.load() && !owner->slotAudioOff_[slot].load());
    if (audio->GetSource()) audio->GetSource()->SetVolume(owner->volume_.load());
    // Zero leaves the delays to WebRTC. Otherwise sound and pictures of the slot get the same
    // minimum; the video transceiver exists even if its track has not been reported yet, so the
    // order in which the two arrive does not matter.
    if (jitterMs > 0) {
      receiver->SetJitterBufferMinimumDelay(jitterMs / 1000.0);
      if (slot == 0) WHEP_LOG(LS_WARNING) << ": set audio jitterBufferMinimumDelay=" << jitterMs << "ms";
      impl_->delaySlotPictures(slot, jitterMs);
    }
  };
  if (slot > 0) {
    if (video) {
      // The cast relies on the kind check above; the new scoped_refptr takes its own reference, so
      // the track stays alive after this callback.
      impl_->slotVideoTracks[slot] = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
          static_cast<webrtc::VideoTrackInterface*>(track.get()));
      if (impl_->slotVideoSinks[slot]) {
        impl_->slotVideoTracks[slot]->AddOrUpdateSink(impl_->slotVideoSinks[slot].get(), rtc::VideoSinkWants());
      }
    } else {
      impl_->slotAudioTracks[slot] = rtc::scoped_refptr<webrtc::AudioTrackInterface>(
          static_cast<webrtc::AudioTrackInterface*>(track.get()));
      setupAudio(impl_->slotAudioTracks[slot]);
    }
    return;
  }
  if (video) {
    impl_->videoTrack =
        rtc::scoped_refptr<webrtc::VideoTrackInterface>(static_cast<webrtc::VideoTrackInterface*>(track.get()));
    if (impl_->videoSink) {
      impl_->videoTrack->AddOrUpdateSink(impl_->videoSink.get(), rtc::VideoSinkWants());
      WHEP_LOG(LS_WARNING) << ": Remote video track received, sink attached";
    } else {
      WHEP_LOG(LS_ERROR) << ": Remote video track received but videoSink is null!";
    }
    return;
  }
  impl_->audioTrack =
      rtc::scoped_refptr<webrtc::AudioTrackInterface>(static_cast<webrtc::AudioTrackInterface*>(track.get()));
  setupAudio(impl_->audioTrack);
  // Only slot 0 feeds audioSink; sound of the other slots is set up without a sink, as playback
  // goes through the audio module.
  if (impl_->audioSink) impl_->audioTrack->AddSink(impl_->audioSink.get());
  WHEP_LOG(LS_INFO) << ": Remote audio track received, sink attached";
  // The exchange lets only the first caller post the event. The listener is looked up when the
  // event runs, not now, so one that has been removed in the meantime is skipped.
  if (!owner->firstAudioReported_.exchange(true)) {
    owner->postListenerEvent([owner] {
      if (IPullerListener* listener = owner->activeListener()) listener->onFirstAudioFrame(48000, 2);
    });
  }
}

}  // namespace halvo::internal
