/*
 * Proves that the WebRTC stack works end to end by connecting two peers inside one process and
 * sending a text over a data channel. The exported function at the end creates a StackSmokeCheck,
 * whose run() starts a factory, creates the peers, negotiates and exchanges the message, stopping
 * at the first step that returns a non-empty failure text. The stack's callbacks store results and
 * set events, while the calling thread blocks on those events under one shared deadline. Two
 * CandidateLink objects carry ICE candidates between the peers and hold them back until the
 * receiver can take them. The destructor tears everything down after success and failure alike.
 */
#include "runtime/stack_smoke_check.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/units/time_delta.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/event.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

namespace halvo::internal {
namespace {

constexpr char kChannelLabel[] = "smoke";
constexpr char kMessage[] = "tovrela stack smoke message";

// One fixed end point shared by all waits, so the steps draw on a single budget: with 5000 ms, if
// the offer takes 1200, later waits have at most 3800 left. The steady clock keeps changes of the
// system time out of it.
class Deadline {
 public:
  // A negative timeout counts as 0, so the deadline has passed at once.
  explicit Deadline(int timeout_ms)
      : end_(std::chrono::steady_clock::now() +
             std::chrono::milliseconds(std::max(0, timeout_ms))) {}
  webrtc::TimeDelta left() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  end_ - std::chrono::steady_clock::now())
                  .count();
    // Past the deadline the difference is negative. Clamped to 0, a wait becomes a poll that still
    // succeeds if its event is already set.
    return webrtc::TimeDelta::Millis(std::max<int64_t>(0, ms));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Result of CreateOffer/CreateAnswer, delivered on the signaling thread.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  // The stack hands over ownership of the raw pointer. The event is set last, so the waiting
  // thread reads the fields only after they are written, without a mutex.
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    description_.reset(description);
    done_.Set();
  }
  void OnFailure(webrtc::RTCError error) override {
    error_ = error.message();
    done_.Set();
  }
  // The description, or null with `error` set (also on timeout).
  std::unique_ptr<webrtc::SessionDescriptionInterface> wait(const Deadline& deadline,
                                                            std::string* error) {
    // After a timeout the fields are left alone, because a late callback may still be writing
    // them.
    if (!done_.Wait(deadline.left())) {
      *error = "timed out";
      return nullptr;
    }
    // A null description alone marks failure, so the caller notices it even when the stack's
    // message is empty.
    if (!description_) *error = error_;
    // Moves the result out, so each observer serves a single wait.
    return std::move(description_);
  }

 private:
  rtc::Event done_;
  std::unique_ptr<webrtc::SessionDescriptionInterface> description_;
  std::string error_;
};

// Result of SetLocalDescription/SetRemoteDescription.
class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { complete(error); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { complete(error); }
  // Empty on success.
  std::string wait(const Deadline& deadline) {
    if (!done_.Wait(deadline.left())) return "timed out";
    return error_;
  }

 private:
  void complete(const webrtc::RTCError& error) {
    // An empty text means success to wait(), so an error that carries no message is turned into
    // "failed".
    if (!error.ok()) error_ = std::string(error.message()).empty() ? "failed" : error.message();
    done_.Set();
  }

  rtc::Event done_;
  std::string error_;
};

// Hands candidates of one side to the other. Candidates that come before the other side has its
// remote description wait here, since the stack refuses them until then.
// Called on the signaling thread (deliver) and on the checking thread (open).
class CandidateLink {
 public:
  // Set before negotiation starts. Passing null at tear-down releases the link's reference and
  // makes add() drop candidates that still arrive.
  void setTarget(rtc::scoped_refptr<webrtc::PeerConnectionInterface> target) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = std::move(target);
  }

  // The candidate goes through its text form, as it would over a signaling channel.
  void deliver(const webrtc::IceCandidateInterface& candidate) {
    std::string text;
    candidate.ToString(&text);
    webrtc::SdpParseError parse_error;
    std::unique_ptr<webrtc::IceCandidateInterface> copy(webrtc::CreateIceCandidate(
        candidate.sdp_mid(), candidate.sdp_mline_index(), text, &parse_error));
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> target;
    if (!copy) {
      // A bad candidate does not stop the check, as another one may connect the peers; the text
      // surfaces through why() if a later wait fails.
      error_->set("cannot parse a candidate: " + parse_error.description);
      return;
    }
    {
      // Testing open_ and queueing happen under one lock, so a candidate is either in pending_
      // before open() swaps it out or sees open_ as true; none is left behind in between.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_) {
        pending_.push_back(std::move(copy));
        return;
      }
      target = target_;
    }
    add(target, std::move(copy));
  }

  // The target has its remote description: hand over what waited and pass the rest directly.
  void open() {
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
      pending.swap(pending_);
      target = target_;
    }
    // Called with the mutex released. AddIceCandidate may have to wait for the signaling thread,
    // which could itself be waiting for this mutex in deliver(). A candidate arriving now can
    // overtake those being handed over here, so their order is not kept.
    for (auto& candidate : pending) add(target, std::move(candidate));
  }

  std::string error() const { return error_->get(); }

 private:
  // The first error; shared with the stack's callbacks, which may outlive a check that gave up.
  struct ErrorSlot {
    std::mutex mutex;  // guards text
    std::string text;
    void set(const std::string& error) {
      std::lock_guard<std::mutex> lock(mutex);
      if (text.empty()) text = error;
    }
    std::string get() {
      std::lock_guard<std::mutex> lock(mutex);
      return text;
    }
  };

  void add(const rtc::scoped_refptr<webrtc::PeerConnectionInterface>& target,
           std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
    if (!target) return;
    // The outcome arrives later, on a stack thread. The callback owns a share of the slot and does
    // not touch the link itself, which may be gone by then.
    target->AddIceCandidate(std::move(candidate), [slot = error_](webrtc::RTCError error) {
      if (!error.ok()) slot->set(std::string("AddIceCandidate: ") + error.message());
    });
  }

  // The pointer never changes after construction, so it is read without mutex_; the slot has its
  // own lock.
  const std::shared_ptr<ErrorSlot> error_ = std::make_shared<ErrorSlot>();
  std::mutex mutex_;  // guards open_, target_, pending_
  bool open_ = false;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> target_;
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending_;
};

// One side of the check: its peer connection's observer and the observer of its one data
// channel. Callbacks come on the stack's signaling thread; the checking thread waits on the
// events. Nothing calls into the stack while holding the mutex.
class Peer : public webrtc::PeerConnectionObserver, public webrtc::DataChannelObserver {
 public:
  explicit Peer(CandidateLink* outgoing) : outgoing_(outgoing) {}
  // Does nothing when tearDown() has already detached the channel.
  ~Peer() override { detachChannel(); }

  // PeerConnectionObserver.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  // Reports a channel opened by the other side, so here it serves the callee; the caller's own
  // channel is passed to watchChannel() by createPeers().
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    watchChannel(channel);
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    outgoing_->deliver(*candidate);
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    // Only remembered for the failure text: a failed connection does not cut a wait short, so the
    // check still runs until its deadline.
    if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kFailed) {
      std::lock_guard<std::mutex> lock(mutex_);
      connection_failed_ = true;
    }
  }

  // DataChannelObserver.
  void OnStateChange() override {
    // channel() returns a counted copy and releases the mutex, so state() is called without it.
    rtc::scoped_refptr<webrtc::DataChannelInterface> watched = channel();
    if (watched && watched->state() == webrtc::DataChannelInterface::kOpen) opened_.Set();
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.assign(buffer.data.cdata<char>(), buffer.data.size());
    }
    // Set after the text is stored, so a thread woken by waitMessage() finds it complete in
    // received().
    message_.Set();
  }

  void watchChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored before registering, because OnStateChange() ignores the event while channel_ is
      // null and a callback may come as soon as the observer is in place.
      channel_ = channel;
    }
    channel->RegisterObserver(this);
    // It may have opened before the observer was in place.
    OnStateChange();
  }
  void detachChannel() {
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping under the lock makes a second call harmless. Unregistering happens outside it,
      // since that may wait for the signaling thread while a callback there wants this mutex.
      channel.swap(channel_);
    }
    if (channel) channel->UnregisterObserver();
  }
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_;
  }
  bool waitOpened(webrtc::TimeDelta timeout) { return opened_.Wait(timeout); }
  bool waitMessage(webrtc::TimeDelta timeout) { return message_.Wait(timeout); }
  bool connectionFailed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_failed_;
  }
  std::string received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  // Set and cleared by the checking thread while no callbacks can use it.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;

 private:
  CandidateLink* const outgoing_;
  rtc::Event opened_;
  rtc::Event message_;
  mutable std::mutex mutex_;  // guards channel_, received_, connection_failed_
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  std::string received_;
  bool connection_failed_ = false;
};

// The whole check. Used by one thread, which blocks in run() while the stack's threads work;
// run() returns an empty string on success, else what went wrong.
class StackSmokeCheck {
 public:
  // The clock starts here, so starting the threads and the factory also uses up the budget.
  explicit StackSmokeCheck(int timeout_ms) : deadline_(timeout_ms) {}
  ~StackSmokeCheck() { tearDown(); }

  // Each step relies on what the one before it built; after an early return, tearDown() copes with
  // the parts that exist.
  std::string run() {
    if (std::string error = startFactory(); !error.empty()) return error;
    if (std::string error = createPeers(); !error.empty()) return error;
    if (std::string error = negotiate(); !error.empty()) return error;
    return exchangeMessage();
  }

 private:
  std::string startFactory() {
    network_thread_ = rtc::Thread::CreateWithSocketServer();
    worker_thread_ = rtc::Thread::Create();
    signaling_thread_ = rtc::Thread::Create();
    network_thread_->SetName("smoke_network", nullptr);
    worker_thread_->SetName("smoke_worker", nullptr);
    signaling_thread_->SetName("smoke_signaling", nullptr);
    // When a thread does not start, audio_device_ is still null, so tearDown() makes no blocking
    // call to a worker that is not running.
    if (!network_thread_->Start() || !worker_thread_->Start() || !signaling_thread_->Start()) {
      return "cannot start the stack's threads";
    }
    // The stack's dummy device: the platform default would need a PulseAudio server to answer.
    task_queue_factory_ = webrtc::CreateDefaultTaskQueueFactory();
    // Created on the worker thread, and released there as well in tearDown().
    worker_thread_->BlockingCall([this] {
      audio_device_ = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio,
                                                        task_queue_factory_.get());
    });
    if (!audio_device_) return "cannot create the dummy audio device";
    factory_ = webrtc::CreatePeerConnectionFactory(
        network_thread_.get(), worker_thread_.get(), signaling_thread_.get(), audio_device_,
        webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
        webrtc::CreateBuiltinVideoEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(),
        nullptr, nullptr);
    if (!factory_) return "CreatePeerConnectionFactory failed";
    // Loopback must count: a test machine may have no other interface.
    webrtc::PeerConnectionFactoryInterface::Options options;
    // The mask names adapter types to leave out, and by default that includes loopback; 0 leaves
    // out none. Options apply to peer connections created afterwards, so this has to come before
    // createPeers().
    options.network_ignore_mask = 0;
    factory_->SetOptions(options);
    return "";
  }

  std::string createPeers() {
    // No ICE servers are configured, so the peers gather local host candidates only and need no
    // outside service.
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (Peer* peer : {&caller_, &callee_}) {
      // The stack keeps a plain pointer to the observer, so each Peer has to outlive its
      // connection; tearDown() closes and releases both connections while the peers still exist.
      webrtc::PeerConnectionDependencies dependencies(peer);
      auto result = factory_->CreatePeerConnectionOrError(config, std::move(dependencies));
      if (!result.ok()) {
        return std::string("CreatePeerConnection failed: ") + result.error().message();
      }
      peer->pc = result.MoveValue();
    }
    // Each link is named after its receiver: to_callee_ carries what caller_ gathers. The targets
    // are in place before any description is set, which is when gathering starts.
    to_callee_.setTarget(callee_.pc);
    to_caller_.setTarget(caller_.pc);

    webrtc::DataChannelInit init;
    // Must precede the offer: without tracks, the channel is what gives the offer a section to
    // negotiate a transport for.
    auto channel = caller_.pc->CreateDataChannelOrError(kChannelLabel, &init);
    if (!channel.ok()) {
      return std::string("CreateDataChannel failed: ") + channel.error().message();
    }
    caller_.watchChannel(channel.MoveValue());
    return "";
  }

  // Offer from the caller, answer from the callee; both travel as SDP text.
  std::string negotiate() {
    std::string offer;
    // The caller starts gathering once its local description is set, so its candidates may already
    // be waiting in to_callee_ while the callee is still parsing the offer.
    if (std::string error = createAndSetLocal(caller_, true, &offer); !error.empty()) {
      return "offer: " + error;
    }
    if (std::string error = setRemote(callee_, webrtc::SdpType::kOffer, offer); !error.empty()) {
      return "setting the offer: " + error;
    }
    to_callee_.open();
    std::string answer;
    if (std::string error = createAndSetLocal(callee_, false, &answer); !error.empty()) {
      return "answer: " + error;
    }
    if (std::string error = setRemote(caller_, webrtc::SdpType::kAnswer, answer); !error.empty()) {
      return "setting the answer: " + error;
    }
    // The callee's candidates have been held since its answer was set locally; the caller can take
    // them only now that it has that answer.
    to_caller_.open();
    return "";
  }

  std::string createAndSetLocal(Peer& peer, bool offer, std::string* sdp) {
    // Reference counted, so a callback that comes after wait() has timed out still finds a live
    // object.
    auto created = rtc::make_ref_counted<CreateObserver>();
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    if (offer) {
      peer.pc->CreateOffer(created.get(), options);
    } else {
      peer.pc->CreateAnswer(created.get(), options);
    }
    std::string error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> description =
        created->wait(deadline_, &error);
    if (!description) return "create: " + error;
    // Written out before the description is moved away below. Gathering has not begun, so the text
    // holds no new candidates; they travel through the links.
    description->ToString(sdp);
    auto set = rtc::make_ref_counted<SetObserver>();
    peer.pc->SetLocalDescription(std::move(description), set);
    if (std::string set_error = set->wait(deadline_); !set_error.empty()) {
      return "set local: " + set_error;
    }
    return "";
  }

  std::string setRemote(Peer& peer, webrtc::SdpType type, const std::string& sdp) {
    webrtc::SdpParseError parse_error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> description =
        webrtc::CreateSessionDescription(type, sdp, &parse_error);
    if (!description) return "parse: " + parse_error.description;
    auto set = rtc::make_ref_counted<SetObserver>();
    peer.pc->SetRemoteDescription(std::move(description), set);
    // The empty text for success is passed straight on, while a timeout reaches the caller of
    // run() as, for example, "setting the offer: timed out".
    return set->wait(deadline_);
  }

  std::string exchangeMessage() {
    if (!caller_.waitOpened(deadline_.left())) return "the data channel did not open" + why();
    // Not null here: opened_ is set only while a channel is stored, and nothing detaches it before
    // tearDown().
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel = caller_.channel();
    // The literal becomes a std::string without its terminating zero, so the received bytes
    // compare equal in length as well as content.
    if (!channel->Send(webrtc::DataBuffer(kMessage))) return "the data channel refused the message";
    if (!callee_.waitMessage(deadline_.left())) return "the message did not arrive" + why();
    if (callee_.received() != kMessage) return "the message arrived changed: " + callee_.received();
    return "";
  }

  // What the peers saw, for a failure text.
  std::string why() const {
    std::string details;
    if (caller_.connectionFailed() || callee_.connectionFailed())
      details += "; the connection failed";
    for (const CandidateLink* link : {&to_callee_, &to_caller_}) {
      if (std::string error = link->error(); !error.empty()) details += "; " + error;
    }
    return details;
  }

  // Runs from the outside in: observers are detached so that no channel callback reaches a peer,
  // connections are closed and released, and then the factory goes. Each part is checked or may be
  // null, since run() can stop at any step.
  void tearDown() {
    caller_.detachChannel();
    callee_.detachChannel();
    for (Peer* peer : {&caller_, &callee_}) {
      if (peer->pc) peer->pc->Close();
    }
    to_callee_.setTarget(nullptr);
    to_caller_.setTarget(nullptr);
    caller_.pc = nullptr;
    callee_.pc = nullptr;
    factory_ = nullptr;
    if (audio_device_) {
      worker_thread_->BlockingCall([this] { audio_device_ = nullptr; });
    }
    // The threads go last: the factory's objects are released on them.
    signaling_thread_.reset();
    worker_thread_.reset();
    network_thread_.reset();
  }

  Deadline deadline_;
  // The links are declared before the peers because each peer keeps a plain pointer to its
  // outgoing link; members are destroyed in reverse order, so the links last longer.
  CandidateLink to_callee_;
  CandidateLink to_caller_;
  Peer caller_{&to_callee_};
  Peer callee_{&to_caller_};
  std::unique_ptr<rtc::Thread> network_thread_;
  std::unique_ptr<rtc::Thread> worker_thread_;
  std::unique_ptr<rtc::Thread> signaling_thread_;
  std::unique_ptr<webrtc::TaskQueueFactory> task_queue_factory_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audio_device_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace
}  // namespace halvo::internal

// Returns 1 on success and 0 on failure, and blocks the calling thread meanwhile. The failure
// buffer is optional: with a null pointer or size 0 the text goes to the log only. On success it
// receives an empty string.
extern "C" int tovrela_stack_smoke_check(int timeout_ms, char* failure, size_t failure_size) {
  std::string error;
  {
    // The inner scope ends the check, with its threads, before the result is logged or returned.
    halvo::internal::StackSmokeCheck check(timeout_ms);
    error = check.run();
  }
  if (error.empty()) {
    RTC_LOG(LS_INFO) << "StackSmokeCheck: data channel message delivered over loopback";
    if (failure != nullptr && failure_size > 0) failure[0] = '\0';
    return 1;
  }
  RTC_LOG(LS_ERROR) << "StackSmokeCheck: " << error;
  if (failure != nullptr && failure_size > 0) {
    // One byte is kept for the terminator: with a size of 16, a 40-byte text is cut to 15 bytes
    // and the zero goes to index 15. The test above rules out size 0, where the subtraction would
    // wrap around.
    size_t length = std::min(error.size(), failure_size - 1);
    std::memcpy(failure, error.data(), length);
    failure[length] = '\0';
  }
  return 0;
}
