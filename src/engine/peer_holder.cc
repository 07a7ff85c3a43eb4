/*
 * Wraps one WebRTC peer connection to a remote peer, with its local senders, two data channels,
 * remote tracks and statistics. Requests go to the stack, whose observers bring the results back
 * into the holder, which updates its state and tells the listener. Remote frames are converted to
 * library frames and handed to the listener and then a renderer. Input waits behind a gate until
 * the control channel opens, and coalesced input gives way to newer text while the channel is
 * busy. Separate mutexes guard connection, channels, sinks and input. initVideoSinks() must run
 * before remote tracks arrive, and disposal shuts everything down once.
 */
#include "engine/peer_holder.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/rtp_parameters.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/transport/bitrate_settings.h"
#include "api/units/time_delta.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "diagnostics/audio_receive_trace.h"
#include "diagnostics/frame_trace.h"
#include "engine/engine_utils.h"
#include "internal/rate_limited_log.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "runtime/internal_config.h"
#include "streaming/video/frame_crypto.h"
#include "streaming/video/rtp_sender_util.h"
#include "streaming/video/video_frame_impl.h"
#include "streaming/video/webrtc_hw_video_decoder.h"

namespace halvo {
namespace {

constexpr char kStreamLocal[] = "stream-local";
constexpr char kStreamScreen[] = "halvo-screen";
// Indexed by the channel index, which createDataChannel also uses as the stream id.
constexpr const char* kChannelLabels[2] = {"remote-control", "bulk-data"};
constexpr int64_t kScreenNoticeIntervalMs = 2000;
// Stands in for a missing minimum in setVideoSendCap and is the minimum of the screen sender, in
// both cases lowered to the maximum when that is smaller.
constexpr int kDefaultMinBps = 30000;
// Frame type code of a library frame that may keep a rotation without conversion.
constexpr int kRotatableNativeFrameType = 9;

const char* signalingStateName(webrtc::PeerConnectionInterface::SignalingState state) {
  using State = webrtc::PeerConnectionInterface::SignalingState;
  switch (state) {
    case State::kStable:
      return "stable";
    case State::kHaveLocalOffer:
      return "have-local-offer";
    case State::kHaveRemoteOffer:
      return "have-remote-offer";
    case State::kClosed:
      return "closed";
    default:
      return "unknown";
  }
}

const char* bulkSuffix(int index) { return index == PeerHolder::kBulkChannel ? "(bulk)" : ""; }

// One line of `text` starting at `from`, without its CR or LF.
std::string lineAt(const std::string& text, size_t from) {
  // `from` must not lie beyond the end of the text, or substr throws; the callers pass positions
  // derived from a successful find. A last line without a line break runs to the end of the text.
  size_t end = text.find_first_of("\r\n", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// What the SDP says about FlexFEC, for the negotiation log; empty when it offers none.
std::string flexfecSummary(const std::string& sdp) {
  static const std::string kRtpmap = "a=rtpmap:";
  size_t pos = 0;
  std::string line;
  for (;;) {
    pos = sdp.find(kRtpmap, pos);
    if (pos == std::string::npos) return "";
    // Only a match at the start of a line counts as an attribute; the same characters further
    // inside a line are stepped over.
    if (pos == 0 || sdp[pos - 1] == '\n' || sdp[pos - 1] == '\r') {
      line = lineAt(sdp, pos);
      if (line.find(" flexfec-03/") != std::string::npos) break;
    }
    pos += kRtpmap.size();
  }
  size_t blank = line.find(' ');
  // In "a=rtpmap:118 flexfec-03/90000" the prefix takes 9 characters and the blank is at 12, so
  // the 3 characters in between, "118", are the payload type. The blank is sure to exist, since
  // the line was accepted for containing " flexfec-03/".
  std::string payloadType = line.substr(kRtpmap.size(), blank - kRtpmap.size());
  std::string summary = "flexfec-03 pt=" + payloadType + " rtcp-fb:";
  // The blank at the end keeps a payload type of 11 from matching the feedback lines of 118.
  const std::string feedback = "a=rtcp-fb:" + payloadType + " ";
  bool any = false;
  for (size_t at = sdp.find(feedback); at != std::string::npos;
       at = sdp.find(feedback, at + feedback.size())) {
    summary += " [" + lineAt(sdp, at + feedback.size()) + "]";
    any = true;
  }
  if (!any) summary += " (none)";
  const bool rtxFec = sdp.find("a=rtcp-fb:" + payloadType + " x-halvo-rtxfec") != std::string::npos;
  summary += std::string(" x-halvo-rtxfec=") + (rtxFec ? "yes" : "no");
  return summary;
}

// The "mac_frame_log" switch of [render]; read once per process.
bool frameTimingLogEnabled() {
  // The static is initialised on the first call, even when several threads arrive together, so a
  // later change of the switch has no effect until the process starts again.
  static const bool enabled =
      InternalConfig::instance().getBool("render", "mac_frame_log").value_or(false);
  return enabled;
}

std::string formatMs(double ms) {
  char text[32];
  snprintf(text, sizeof(text), "%+.1fms", ms);
  return text;
}

std::string formatSeconds(int64_t us) {
  char text[32];
  snprintf(text, sizeof(text), "%.6f", static_cast<double>(us) / 1e6);
  return text;
}

void logFrameTiming(const webrtc::VideoFrame& frame) {
  // The arrival of the last packet is the zero point of the offsets in the line: a decode that
  // starts 2 ms after it is logged as dec_start=+2.0ms. The packets are searched for their
  // earliest and latest times because their order in the list need not be the order of arrival.
  // Without packet infos both times stay 0, the offsets count from the zero of the clock, and
  // pkts=0 marks such a line.
  int64_t firstUs = 0;
  int64_t lastUs = 0;
  const webrtc::RtpPacketInfos& packets = frame.packet_infos();
  for (size_t i = 0; i < packets.size(); ++i) {
    const int64_t us = packets[i].receive_time().us();
    if (i == 0 || us < firstUs) firstUs = us;
    if (i == 0 || us > lastUs) lastUs = us;
  }
  std::string line = "PeerHolder: recv rtp=" + std::to_string(frame.timestamp()) +
                     " pkts=" + std::to_string(packets.size()) + " first_pkt=" +
                     formatSeconds(firstUs) + " last_pkt=" + formatSeconds(lastUs) +
                     " to_renderer=" + formatMs((rtc::TimeMicros() - lastUs) / 1000.0);
  if (absl::optional<webrtc::VideoFrame::ProcessingTime> times = frame.processing_time()) {
    line += " dec_start=" + formatMs((times->start.us() - lastUs) / 1000.0) +
            " dec_end=" + formatMs((times->finish.us() - lastUs) / 1000.0);
  } else {
    line += " dec_start=? dec_end=?";
  }
  RTC_LOG(LS_INFO) << line;
}

// The library frame for a stack frame: a native buffer that carries one passes it on unchanged
// (no copy) unless a rotation needs a conversion; everything else becomes an I420 copy.
std::shared_ptr<IVideoFrame> toLibraryFrame(const webrtc::VideoFrame& frame) {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer) return nullptr;
  // Under a zero playout delay the stack renders at once and leaves the render time at 0; such a
  // frame is stamped with its delivery time.
  const int64_t timestampUs = frame.timestamp_us() != 0 ? frame.timestamp_us() : rtc::TimeMicros();
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNative) {
    // Decoded frames of the library's decoders arrive without a rotation of their own.
    auto* decoded = dynamic_cast<internal::HalvoNativeFrameBuffer*>(buffer.get());
    if (decoded != nullptr && decoded->frame() && frame.rotation() == webrtc::kVideoRotation_0) {
      // Library frames count in nanoseconds, the stack in microseconds.
      return decoded->frameAt(timestampUs * 1000);
    }
    auto* carried = dynamic_cast<internal::D3D11TextureVideoFrameBuffer*>(buffer.get());
    if (carried != nullptr && carried->frame() &&
        (frame.rotation() == webrtc::kVideoRotation_0 ||
         static_cast<int>(carried->frame()->type()) == kRotatableNativeFrameType)) {
      // The carried frame is returned as it is and keeps its own timestamp, unlike the other two
      // paths, which stamp the frame with timestampUs.
      return carried->frame();
    }
  }
  // Reached by plain memory buffers, by unknown native ones and by native ones whose rotation
  // cannot be passed on. The pixels are not turned here: the rotation travels with the new frame
  // as a number of degrees.
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
  if (!i420) return nullptr;
  return VideoFrameImpl::createI420(i420->width(), i420->height(), i420->DataY(), i420->StrideY(),
                                    i420->DataU(), i420->StrideU(), i420->DataV(), i420->StrideV(),
                                    timestampUs * 1000, static_cast<int>(frame.rotation()));
}

// Opens the trace record of a remote camera frame.
void traceRemoteFrame(uint64_t key, const IVideoFrame& libraryFrame, const webrtc::VideoFrame& frame) {
  // Taken before anything else, so that the time spent below on reading pixels or copying a
  // texture does not count as decoding.
  const int64_t decoded = diagnostics::FrameTrace::traceNowFromQpc();
  int64_t firstPacket = -1;
  int64_t lastPacket = -1;
  for (const webrtc::RtpPacketInfo& info : frame.packet_infos()) {
    const int64_t received = info.receive_time().us();
    // -1 stands for no packet yet, so the first one sets the value whatever its time; without
    // packet infos both times stay -1.
    if (firstPacket < 0 || received < firstPacket) firstPacket = received;
    lastPacket = std::max(lastPacket, received);
  }
  const bool lumaInMemory = (libraryFrame.type() == VideoFrameType::I420 || libraryFrame.type() == VideoFrameType::NV12) &&
                            libraryFrame.dataY() != nullptr;
  // The frame id is read from luma in memory alone; a texture frame is recorded with -1.
  const int frameId = lumaInMemory ? diagnostics::FrameTrace::readFrameId(libraryFrame.dataY(), libraryFrame.strideY(),
                                                                          libraryFrame.width(), libraryFrame.height())
                                   : -1;
  // The library's decoders hand over their own frames: their luma is read where it lies, or from
  // a copy of a texture.
  int64_t contentStamp = -1;
  if (lumaInMemory) {
    contentStamp = diagnostics::FrameTrace::readProbeTimestamp(libraryFrame.dataY(), libraryFrame.strideY(),
                                                               libraryFrame.width(), libraryFrame.height());
  } else if (libraryFrame.type() == VideoFrameType::D3D11Texture) {
    // Copying a texture back for each frame is costly. It happens only under tracing, because
    // onRemoteFrame calls this function just for frames that have a trace key.
    const std::shared_ptr<IVideoFrame> copy = libraryFrame.toI420();
    if (copy && copy->dataY() != nullptr) {
      contentStamp = diagnostics::FrameTrace::readProbeTimestamp(copy->dataY(), copy->strideY(), copy->width(),
                                                                 copy->height());
    }
  } else {
    contentStamp = diagnostics::FrameTrace::readProbeTimestamp(frame);
  }
  diagnostics::FrameTrace::beginFrame(key, frameId, frame.timestamp(), libraryFrame.width(), libraryFrame.height(),
                                      firstPacket, lastPacket, decoded, contentStamp);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Observers.

class PeerHolder::PCObserver : public webrtc::PeerConnectionObserver {
 public:
  // Keeps a plain pointer: the holder owns this observer and closes the connection that calls it
  // before its own members are destroyed.
  explicit PCObserver(PeerHolder* holder) : holder_(holder) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
    holder_->onSignalingChange(state);
  }
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    holder_->onRemoteDataChannel(std::move(channel));
  }
  // Logged and nothing more. The state the listener hears about comes through OnConnectionChange.
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    RTC_LOG(LS_INFO) << holder_->prefix() << "]: ICE connection: " << static_cast<int>(state);
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    holder_->onConnectionChange(state);
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    RTC_LOG(LS_INFO) << holder_->prefix() << "]: ICE gathering: " << static_cast<int>(state);
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    holder_->onLocalCandidate(candidate);
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    holder_->onTrack(std::move(transceiver));
  }
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface>) override {
    RTC_LOG(LS_INFO) << holder_->prefix() << "]: Track removed";
  }

 private:
  PeerHolder* const holder_;
};

// Carries the callbacks of one channel to the holder and remembers the last state it heard in an
// atomic, which the sending threads read through seenOpen(). Holder and channel are plain
// pointers, so the observer has to be unregistered before it is destroyed. disposeAndReport does
// that at the end of the holder's life, and the functions that replace a channel do it for the old
// one.
class PeerHolder::DataChannelObserver : public webrtc::DataChannelObserver {
 public:
  // `channel` is the one this observer is registered on; it outlives the registration.
  DataChannelObserver(PeerHolder* holder, int index, webrtc::DataChannelInterface* channel)
      : holder_(holder), index_(index), channel_(channel) {
    RTC_LOG(LS_VERBOSE) << "PeerHolder: DataChannelObserver created this=" << this
                        << " holder=" << holder_;
  }
  ~DataChannelObserver() override {
    RTC_LOG(LS_VERBOSE) << "PeerHolder: DataChannelObserver destroyed this=" << this
                        << " holder=" << holder_;
  }

  void OnStateChange() override {
    // On the signaling thread the state is read without a hop.
    state_.store(static_cast<int>(channel_->state()));
    RTC_LOG(LS_VERBOSE) << "PeerHolder: DataChannelObserver state change this=" << this
                        << " holder=" << holder_ << " disposed="
                        << (holder_ != nullptr ? static_cast<int>(holder_->disposed_.load()) : -1);
    if (holder_ != nullptr) holder_->onChannelStateChange(this, index_);
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    RTC_LOG(LS_VERBOSE) << "PeerHolder: DataChannel message bytes=" << buffer.size()
                        << " holder=" << holder_ << " listener="
                        << (holder_ != nullptr && holder_->listener_ != nullptr ? "yes" : "no");
    if (holder_ != nullptr) holder_->onChannelMessage(index_, buffer);
  }
  void OnBufferedAmountChange(uint64_t) override {
    // Coalesced text waits for the control channel alone, so a draining bulk channel has nothing
    // to flush.
    if (index_ != kControlChannel || holder_ == nullptr || holder_->disposed_) return;
    holder_->flushPendingInput();
  }

  // The state read right after registering, unless a state change has already told a newer one.
  void noteFirstState(webrtc::DataChannelInterface::DataState state) {
    int unknown = kUnknownState;
    state_.compare_exchange_strong(unknown, static_cast<int>(state));
  }
  // Whether the channel was open at its last state change: the send path's hint, which spares it
  // a blocking call to the signaling thread. A stale hint costs only that call: a send the
  // channel refuses is checked against the real state.
  bool seenOpen() const { return state_.load() == webrtc::DataChannelInterface::kOpen; }

 private:
  // No state of the stack is negative, so seenOpen() is false until a state has been noted.
  static constexpr int kUnknownState = -1;

  PeerHolder* const holder_;
  const int index_;
  webrtc::DataChannelInterface* const channel_;
  std::atomic<int> state_{kUnknownState};
};

// Receives the one result of a CreateOffer or CreateAnswer call and remembers which of the two it
// was, since the callbacks do not tell. A success goes on to onSdpCreated; a failure ends in the
// log and the listener hears nothing of it.
class PeerHolder::CreateSDPObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  CreateSDPObserver(std::weak_ptr<PeerHolder> holder, bool offer)
      : holder_(std::move(holder)), offer_(offer) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    // The stack gives the description away with this call. Owning it at once frees it when the
    // holder is already gone; otherwise release() passes the ownership to onSdpCreated, which
    // wraps it again.
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
    if (std::shared_ptr<PeerHolder> holder = holder_.lock()) {
      holder->onSdpCreated(offer_, owned.release());
    }
  }
  void OnFailure(webrtc::RTCError error) override {
    std::shared_ptr<PeerHolder> holder = holder_.lock();
    if (!holder) return;
    RTC_LOG(LS_ERROR) << holder->prefix() << "]: Create " << (offer_ ? "offer" : "answer")
                      << " failed: " << error.message();
  }

 private:
  // Weak: the stack may report after the holder is gone (a closed connection fails what was
  // still pending).
  const std::weak_ptr<PeerHolder> holder_;
  const bool offer_;
};

// Serves both directions, as the two interfaces differ in the name of their callback only; local_
// tells onSdpSet which description was meant. The weak reference lets a completion arrive after
// the holder is gone.
class PeerHolder::SetSDPObserver : public webrtc::SetLocalDescriptionObserverInterface,
                                   public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  SetSDPObserver(std::weak_ptr<PeerHolder> holder, bool local)
      : holder_(std::move(holder)), local_(local) {}

  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { complete(error); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { complete(error); }

 private:
  void complete(const webrtc::RTCError& error) {
    if (std::shared_ptr<PeerHolder> holder = holder_.lock()) holder->onSdpSet(local_, error);
  }

  const std::weak_ptr<PeerHolder> holder_;
  const bool local_;
};

class PeerHolder::StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsObserver(std::weak_ptr<PeerHolder> holder) : holder_(std::move(holder)) {}

  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    if (std::shared_ptr<PeerHolder> holder = holder_.lock()) holder->onStatsReport(report);
  }

 private:
  const std::weak_ptr<PeerHolder> holder_;
};

namespace {

int64_t steadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Hands each report to the audio receive trace with when it was asked for.
class AudioTraceObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  AudioTraceObserver(diagnostics::AudioReceiveTrace* trace, int64_t askedUs) : trace_(trace), askedUs_(askedUs) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // The time of the request goes along with the time of delivery, so the trace can tell how long
    // the stack took to collect the report.
    if (report) trace_->append(*report, askedUs_, steadyNowUs());
  }

 private:
  diagnostics::AudioReceiveTrace* const trace_;
  const int64_t askedUs_;
};

}  // namespace

// Links one kind of remote track to onRemoteFrame; the flag fixed at construction says whether its
// frames are screen or camera. The track keeps a plain pointer to the adapter, so disposeAndReport
// takes it off the track before the holder's members are destroyed.
class PeerHolder::VideoSinkAdapter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  VideoSinkAdapter(std::weak_ptr<PeerHolder> holder, bool screen)
      : holder_(std::move(holder)), screen_(screen) {}

  void OnFrame(const webrtc::VideoFrame& frame) override {
    // The strong reference lasts one frame; when it is the last one the holder goes here, so
    // nothing of this adapter is touched after the call.
    const bool screen = screen_;
    if (std::shared_ptr<PeerHolder> holder = holder_.lock()) holder->onRemoteFrame(screen, frame);
  }

 private:
  const std::weak_ptr<PeerHolder> holder_;
  const bool screen_;
};

// ---------------------------------------------------------------------------------------------
// Construction and lifetime.

PeerHolder::PeerHolder(const std::string& peerId,
                       rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
                       const webrtc::PeerConnectionInterface::RTCConfiguration& configuration,
                       rtc::scoped_refptr<webrtc::VideoTrackInterface> localVideoTrack,
                       rtc::scoped_refptr<webrtc::AudioTrackInterface> localAudioTrack,
                       Listener* listener, const std::string& xorKey,
                       rtc::scoped_refptr<webrtc::VideoTrackInterface> localScreenTrack)
    : peerId_(peerId),
      xorKey_(xorKey),
      logPrefix_("PeerHolder [" + peerId),
      listener_(listener),
      clock_([] { return rtc::TimeMillis(); }),
      stats_(logPrefix_) {
  // Made before the connection, which is given a plain pointer to it and may call it from its
  // creation on.
  pcObserver_ = std::make_unique<PCObserver>(this);
  if (!factory) {
    RTC_LOG(LS_ERROR) << "PeerHolder" << ": Failed to create PeerConnection for " << peerId
                      << ": no peer connection factory";
    // The holder then exists without a connection: hasPeerConnection() returns false, and the
    // methods that need a connection or one of its senders return without doing anything.
    return;
  }
  webrtc::PeerConnectionDependencies dependencies(pcObserver_.get());
  auto created = factory->CreatePeerConnectionOrError(configuration, std::move(dependencies));
  if (!created.ok()) {
    RTC_LOG(LS_ERROR) << "PeerHolder" << ": Failed to create PeerConnection for " << peerId << ": "
                      << created.error().message();
    return;
  }
  peerConnection_ = created.MoveValue();

  if (localVideoTrack) {
    auto added = peerConnection_->AddTrack(localVideoTrack, {kStreamLocal});
    if (added.ok()) {
      videoSender_ = added.MoveValue();
      localVideoTrack_ = localVideoTrack;
      // A sender is kept and given its encryptor only when its track was added. A null sender is
      // therefore the sign, for the methods further down, that this kind of media is not sent.
      attachFrameEncryptor(videoSender_.get(), xorKey_, "call/video");
    } else {
      RTC_LOG(LS_ERROR) << "PeerHolder" << ": Failed to add video track: "
                        << added.error().message();
    }
  }
  if (localAudioTrack) {
    auto added = peerConnection_->AddTrack(localAudioTrack, {kStreamLocal});
    if (added.ok()) {
      audioSender_ = added.MoveValue();
      localAudioTrack_ = localAudioTrack;
      attachFrameEncryptor(audioSender_.get(), xorKey_, "call/audio");
    } else {
      RTC_LOG(LS_ERROR) << "PeerHolder" << ": Failed to add audio track: "
                        << added.error().message();
    }
  }
  if (localScreenTrack) {
    // Adding the sender now makes it part of the first negotiation, so a screen can start later by
    // a mere change of track. The stream id is what the remote side's onTrack uses to tell the
    // screen from the camera.
    auto added = peerConnection_->AddTrack(localScreenTrack, {kStreamScreen});
    if (added.ok()) {
      screenSender_ = added.MoveValue();
      attachFrameEncryptor(screenSender_.get(), xorKey_, "call/screen");
      // The screen sender exists from the start but carries nothing until setScreenTrack.
      screenSender_->SetTrack(nullptr);
    } else {
      RTC_LOG(LS_ERROR) << "PeerHolder" << ": Failed to add screen track: "
                        << added.error().message();
    }
  }
  // Needs peerConnection_ to be set. Creating the channels before any offer gives the first
  // description its data section, so that they need no negotiation of their own.
  createDataChannel(kControlChannel);
  createDataChannel(kBulkChannel);
  RTC_LOG(LS_INFO) << "PeerHolder" << ": Created PeerHolder for peer: " << peerId;
}

PeerHolder::~PeerHolder() {
  RTC_LOG(LS_INFO) << prefix() << "]: ~PeerHolder destructor called this=" << this
                   << " disposed=" << disposed_.load() << " dcObserver="
                   << channelObservers_[kControlChannel].get()
                   << " dataChannel=" << dataChannels_[kControlChannel].get();
  // Does nothing if dispose() came first. Otherwise the input still waiting is dropped without a
  // call to the listener; the loss appears in the log alone.
  disposeAndReport(false);
  RTC_LOG(LS_INFO) << prefix() << "]: ~PeerHolder releasing dataChannel ref";
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    dataChannels_[kControlChannel] = nullptr;
    dataChannels_[kBulkChannel] = nullptr;
  }
  RTC_LOG(LS_INFO) << prefix() << "]: ~PeerHolder destroying dcObserver";
  // By now the observers are unregistered, as disposeAndReport did that while the channels were
  // still referenced, so no callback can reach them.
  channelObservers_[kControlChannel].reset();
  channelObservers_[kBulkChannel].reset();
  RTC_LOG(LS_INFO) << prefix() << "]: ~PeerHolder done";
}

bool PeerHolder::hasPeerConnection() const { return connection() != nullptr; }

rtc::scoped_refptr<webrtc::PeerConnectionInterface> PeerHolder::connection() const {
  // Hands out a reference of its own, so a caller can go on using the connection without the lock
  // while disposal clears the member. Null after disposal or a failed creation.
  std::lock_guard<std::mutex> lock(stateMutex_);
  return peerConnection_;
}

// The clock is read without a lock when frames and statistics arrive, so it has to be replaced
// before either can come in.
void PeerHolder::setClock(std::function<int64_t()> nowMs) { clock_ = std::move(nowMs); }

int64_t PeerHolder::nowMs() const { return clock_(); }

void PeerHolder::dispose() { disposeAndReport(true); }

void PeerHolder::disposeAndReport(bool tellListener) {
  // The first caller does the work, and later ones return at once, possibly while it is still
  // under way. Because the flag is set before anything is taken down, functions such as
  // requestStats, refreshDataChannels and reopenInputGate start nothing new meanwhile.
  if (disposed_.exchange(true)) return;
  // The gate is closed here by hand, since the channel observers are unregistered before the
  // connection closes and will not report the closing.
  const size_t dropped = closeInputGate();
  if (tellListener) reportDroppedInput(dropped);
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    RTC_LOG(LS_INFO) << prefix() << "]: Disposing, this=" << this
                     << " dcObserver=" << channelObservers_[kControlChannel].get()
                     << " dataChannel=" << dataChannels_[kControlChannel].get()
                     << " peerConnection=" << pc.get();
  }
  {
    // Later frames find no renderer. One that has already copied its pointer in onRemoteFrame
    // still finishes, as the copy keeps the renderer alive.
    std::lock_guard<std::mutex> lock(sinkMutex_);
    videoSink_.reset();
    screenSink_.reset();
  }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remoteVideo, remoteScreen;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> remoteAudio;
  {
    // The tracks are moved out under the lock and detached after it. Calls on a track can wait for
    // a thread of the stack, and a callback such as onTrack takes the same lock.
    std::lock_guard<std::mutex> lock(stateMutex_);
    remoteVideo = std::move(remoteVideoTrack_);
    remoteScreen = std::move(remoteScreenTrack_);
    remoteAudio = std::move(remoteAudioTrack_);
  }
  if (remoteVideo && videoSinkAdapter_) remoteVideo->RemoveSink(videoSinkAdapter_.get());
  if (remoteScreen && screenSinkAdapter_) remoteScreen->RemoveSink(screenSinkAdapter_.get());
  remoteVideo = nullptr;
  remoteScreen = nullptr;
  remoteAudio = nullptr;
  localVideoTrack_ = nullptr;
  localAudioTrack_ = nullptr;
  screenTrack_ = nullptr;

  // Unregistering comes before Close(), so the state changes that closing causes do not run into a
  // holder that is half taken down.
  rtc::scoped_refptr<webrtc::DataChannelInterface> control = channel(kControlChannel);
  rtc::scoped_refptr<webrtc::DataChannelInterface> bulk = channel(kBulkChannel);
  if (control) {
    RTC_LOG(LS_INFO) << prefix() << "]: Calling UnregisterObserver on DataChannel";
    control->UnregisterObserver();
    RTC_LOG(LS_INFO) << prefix() << "]: UnregisterObserver done";
  } else {
    RTC_LOG(LS_WARNING) << prefix() << "]: No DataChannel to unregister";
  }
  if (bulk) bulk->UnregisterObserver();

  if (pc) {
    RTC_LOG(LS_INFO) << prefix() << "]: Calling PeerConnection::Close()";
    // Waits for the signaling thread and can set off callbacks that ask for connection();
    // stateMutex_ is therefore taken only afterwards. The local reference keeps the connection
    // alive until this function returns.
    pc->Close();
    RTC_LOG(LS_INFO) << prefix() << "]: PeerConnection::Close() done";
    std::lock_guard<std::mutex> lock(stateMutex_);
    peerConnection_ = nullptr;
  }
  RTC_LOG(LS_INFO) << prefix() << "]: Disposed";
}

// ---------------------------------------------------------------------------------------------
// Negotiation.

void PeerHolder::createOffer() { createSdp(true); }

void PeerHolder::createAnswer() { createSdp(false); }

void PeerHolder::createSdp(bool offer) {
  // Returns before there is a description: the result arrives later in onSdpCreated through the
  // observer. The stack holds its own reference to the observer, so the local one may go at the
  // end of this function.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  if (!pc) return;
  RTC_LOG(LS_INFO) << prefix() << "]: " << (offer ? "Creating offer" : "Creating answer");
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options(
      /*offer_to_receive_video=*/1, /*offer_to_receive_audio=*/1,
      /*voice_activity_detection=*/true, /*ice_restart=*/false, /*use_rtp_mux=*/true);
  options.raw_packetization_for_video = false;
  options.num_simulcast_layers = 1;
  options.use_obsolete_sctp_sdp = false;
  auto observer = rtc::make_ref_counted<CreateSDPObserver>(weak_from_this(), offer);
  if (offer) {
    pc->CreateOffer(observer.get(), options);
  } else {
    pc->CreateAnswer(observer.get(), options);
  }
}

void PeerHolder::onSdpCreated(bool offer, webrtc::SessionDescriptionInterface* description) {
  std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
  // Closing the connection completes what was pending; nothing of it is wanted any more.
  if (disposed_) return;
  std::string sdp;
  // Written out before SetLocalDescription takes the description away, because the listener needs
  // the text after that.
  owned->ToString(&sdp);
  const char* kind = offer ? "offer" : "answer";
  RTC_LOG(LS_INFO) << prefix() << "]: Created " << kind << ", SDP length=" << sdp.size();
  std::string fec = flexfecSummary(sdp);
  if (!fec.empty()) RTC_LOG(LS_INFO) << prefix() << "]: local " << kind << " " << fec;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  if (!pc) return;
  // Started before the listener gets the text, so the local description is already under way when
  // a reply of the peer comes back. Its completion is not awaited; success or failure arrives in
  // onSdpSet.
  pc->SetLocalDescription(std::move(owned),
                          rtc::make_ref_counted<SetSDPObserver>(weak_from_this(), true));
  if (listener_ == nullptr) return;
  if (offer) {
    listener_->onOfferCreated(peerId_, sdp);
  } else {
    listener_->onAnswerCreated(peerId_, sdp);
  }
}

void PeerHolder::setRemoteDescription(const std::string& sdp, const std::string& type) {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  if (!pc) return;
  RTC_LOG(LS_INFO) << prefix() << "]: Setting remote " << type << ", SDP length=" << sdp.size();
  std::string fec = flexfecSummary(sdp);
  if (!fec.empty()) RTC_LOG(LS_INFO) << prefix() << "]: remote " << type << " " << fec;
  // Any type other than "offer" is taken as an answer.
  const webrtc::SdpType sdpType = type == "offer" ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer;
  webrtc::SdpParseError error;
  // A text that does not parse gives null and leaves the connection as it was. A parsed
  // description is handed over to the connection.
  std::unique_ptr<webrtc::SessionDescriptionInterface> description =
      webrtc::CreateSessionDescription(sdpType, sdp, &error);
  if (!description) {
    RTC_LOG(LS_ERROR) << prefix() << "]: Failed to parse SDP: " << error.description;
    return;
  }
  pc->SetRemoteDescription(std::move(description),
                           rtc::make_ref_counted<SetSDPObserver>(weak_from_this(), false));
}

void PeerHolder::onSdpSet(bool local, const webrtc::RTCError& error) {
  const char* which = local ? "local" : "remote";
  if (!error.ok()) {
    RTC_LOG(LS_ERROR) << prefix() << "]: Set " << which
                      << " description failed: " << error.message();
    return;
  }
  RTC_LOG(LS_INFO) << prefix() << "]: Set " << which << " description success";
  // A new remote description can leave a channel closed. A local one is no occasion to recreate
  // channels.
  if (!local) refreshDataChannels();
  // Runs after either direction, because a sender may have got its encodings just now and the wish
  // stored by setAudioSendEnabled has to reach them.
  applyAudioSend();
}

// The stack accepts a candidate only once a remote description is set, so the caller has to keep
// that order. AddIceCandidate does not take ownership; the parsed object is freed here.
void PeerHolder::addIceCandidate(const std::string& candidate, const std::string& sdpMid,
                                 int sdpMLineIndex) {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  if (!pc) return;
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> parsed(
      webrtc::CreateIceCandidate(sdpMid, sdpMLineIndex, candidate, &error));
  if (!parsed) {
    RTC_LOG(LS_ERROR) << prefix() << "]: Failed to parse ICE candidate: " << error.description;
    return;
  }
  pc->AddIceCandidate(parsed.get());
}

bool PeerHolder::isIceConnected() const {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  if (!pc) return false;
  auto state = pc->ice_connection_state();
  // ICE goes from connected to completed when it has finished checking, so both states mean that a
  // path works.
  return state == webrtc::PeerConnectionInterface::kIceConnectionConnected ||
         state == webrtc::PeerConnectionInterface::kIceConnectionCompleted;
}

bool PeerHolder::hasLocalOffer() const {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  // True from the moment a local offer has been applied, not from createOffer(), until an answer
  // has been applied.
  return pc && pc->signaling_state() == webrtc::PeerConnectionInterface::kHaveLocalOffer;
}

// ---------------------------------------------------------------------------------------------
// Peer connection events (signaling thread).

void PeerHolder::onSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) {
  RTC_LOG(LS_INFO) << prefix() << "]: Signaling state: " << signalingStateName(state);
}

void PeerHolder::onConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  RTC_LOG(LS_INFO) << prefix() << "]: Connection state: " << static_cast<int>(state);
  // A connection can lose and regain the connected state. The flag keeps a second arrival from
  // starting another chain of polls beside the first.
  if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected && !tracingReceivedAudio_ &&
      diagnostics::AudioReceiveTrace::whenOn() != nullptr) {
    tracingReceivedAudio_ = true;
    // Hands over the queue this callback runs on, so that the later polls run there too.
    traceReceivedAudio(webrtc::TaskQueueBase::Current());
  }
  if (listener_ != nullptr) listener_->onPeerConnectionStateChanged(peerId_, state);
}

void PeerHolder::onLocalCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (listener_ == nullptr || candidate == nullptr) return;
  std::string line;
  candidate->ToString(&line);
  listener_->onIceCandidate(peerId_, line, candidate->sdp_mid(), candidate->sdp_mline_index());
}

void PeerHolder::onTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver = transceiver->receiver();
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver->track();
  if (!track) return;
  const std::string kind = track->kind();
  const bool video = kind == webrtc::MediaStreamTrackInterface::kVideoKind;
  // Set before a sink is attached, so that the receiver has its decryptor by the time frames can
  // reach the renderer.
  attachFrameDecryptor(receiver.get(), xorKey_, video ? "call/video" : "call/audio");
  std::vector<std::string> streams = receiver->stream_ids();
  // The id is the one the sending holder gives its screen track in the constructor. A video track
  // without it is taken for the camera.
  const bool screen = std::find(streams.begin(), streams.end(), kStreamScreen) != streams.end();

  if (video) {
    rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack(
        static_cast<webrtc::VideoTrackInterface*>(track.get()));
    VideoSinkAdapter* adapter = nullptr;
    {
      // The member is set and the adapter chosen under the lock, while the sink is added after it,
      // since that call may wait for another thread of the stack.
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (screen) {
        remoteScreenTrack_ = videoTrack;
        adapter = screenSinkAdapter_.get();
      } else {
        remoteVideoTrack_ = videoTrack;
        adapter = videoSinkAdapter_.get();
      }
    }
    // The adapter is null when initVideoSinks() has not run, and the track then stays without a
    // sink, as nothing attaches it later.
    if (adapter != nullptr) videoTrack->AddOrUpdateSink(adapter, rtc::VideoSinkWants());
    if (screen) {
      RTC_LOG(LS_INFO) << prefix() << "]: Remote screen track received";
      if (listener_ != nullptr) listener_->onRemoteScreenTrack(peerId_);
    } else {
      RTC_LOG(LS_INFO) << prefix() << "]: Remote video track received";
      if (listener_ != nullptr) listener_->onRemoteVideoTrack(peerId_);
    }
  } else if (kind == webrtc::MediaStreamTrackInterface::kAudioKind) {
    rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack(
        static_cast<webrtc::AudioTrackInterface*>(track.get()));
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      remoteAudioTrack_ = audioTrack;
    }
    // The switch may have been set before this track existed. setRemoteAudioEnabled stores it
    // before it walks the receivers, so a track that is not among them yet picks up the value
    // here.
    audioTrack->set_enabled(remoteAudioEnabled_.load());
    RTC_LOG(LS_INFO) << prefix() << "]: Remote audio track received";
    if (listener_ != nullptr) listener_->onRemoteAudioTrack(peerId_);
  }
}

// ---------------------------------------------------------------------------------------------
// Data channels.

rtc::scoped_refptr<webrtc::DataChannelInterface> PeerHolder::channel(int index) const {
  // The reference returned keeps the channel alive even if another thread puts a new one in its
  // place; a missing channel gives null.
  std::lock_guard<std::mutex> lock(channelMutex_);
  return dataChannels_[index];
}

rtc::scoped_refptr<webrtc::DataChannelInterface> PeerHolder::channel(int index, bool* seenOpen) const {
  // Channel and hint are read under one lock, so the hint belongs to the channel returned and not
  // to one that has just replaced it. *seenOpen is set in every case, to false when the channel or
  // its observer is missing.
  std::lock_guard<std::mutex> lock(channelMutex_);
  // Observers are unregistered by dispose(), so from then on only the channel itself can tell.
  *seenOpen = dataChannels_[index] && channelObservers_[index] && !disposed_ && channelObservers_[index]->seenOpen();
  return dataChannels_[index];
}

void PeerHolder::createDataChannel(int index) {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  if (!pc) return;
  // Both peers create both channels with fixed stream ids, so no in-band open handshake runs.
  webrtc::DataChannelInit init;
  // Nothing limits retransmission, so the channel is reliable as well as ordered. Input events
  // depend on that, since each has to arrive after the one before.
  init.ordered = true;
  init.negotiated = true;
  init.id = index;
  // Both channels share one transport, so the priorities put control ahead of bulk data when both
  // have something to send.
  init.priority = index == kControlChannel ? webrtc::Priority::kHigh : webrtc::Priority::kLow;
  auto created = pc->CreateDataChannelOrError(kChannelLabels[index], &init);
  if (!created.ok()) {
    RTC_LOG(LS_WARNING) << prefix() << "]: Failed to create "
                        << (index == kBulkChannel ? "bulk " : "")
                        << "DataChannel: " << created.error().message();
    return;
  }
  rtc::scoped_refptr<webrtc::DataChannelInterface> fresh = created.MoveValue();
  auto observer = std::make_unique<DataChannelObserver>(this, index, fresh.get());
  // Registered before the state is read: in the other order, a change between the two steps would
  // be missed. A change reported first wins over the state read here, as noteFirstState explains.
  fresh->RegisterObserver(observer.get());
  const webrtc::DataChannelInterface::DataState firstState = fresh->state();
  observer->noteFirstState(firstState);
  rtc::scoped_refptr<webrtc::DataChannelInterface> old;
  std::unique_ptr<DataChannelObserver> oldObserver;
  {
    // Channel and observer are exchanged in one step, so that no reader sees the new channel with
    // the old observer.
    std::lock_guard<std::mutex> lock(channelMutex_);
    old = std::move(dataChannels_[index]);
    oldObserver = std::move(channelObservers_[index]);
    dataChannels_[index] = fresh;
    channelObservers_[index] = std::move(observer);
  }
  // Done without the lock, because unregistering waits for the signaling thread, where a callback
  // may want channelMutex_ for channel(). The old observer lives until the end of this function
  // and thus outlasts its registration.
  if (old) old->UnregisterObserver();
  RTC_LOG(LS_INFO) << prefix() << "]: DataChannel" << bulkSuffix(index) << " created";
  if (index == kControlChannel) {
    // The gate goes back to waiting before the state is looked at. A channel that opened earlier
    // has given its notice in vain, so the check after this starts the draining itself; if the
    // channel opens later, onChannelStateChange does it.
    reopenInputGate();
    if (fresh->state() == webrtc::DataChannelInterface::kOpen) drainQueuedInput();
  }
}

void PeerHolder::onRemoteDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> fresh) {
  // Covers a channel the peer opened in-band, as the agreed ones of createDataChannel are not
  // announced. Whatever its label, it takes the control slot, and input goes out through it from
  // then on.
  RTC_LOG(LS_INFO) << prefix() << "]: Remote DataChannel received: " << fresh->label();
  auto observer = std::make_unique<DataChannelObserver>(this, kControlChannel, fresh.get());
  fresh->RegisterObserver(observer.get());
  observer->noteFirstState(fresh->state());
  rtc::scoped_refptr<webrtc::DataChannelInterface> old;
  std::unique_ptr<DataChannelObserver> oldObserver;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    old = std::move(dataChannels_[kControlChannel]);
    oldObserver = std::move(channelObservers_[kControlChannel]);
    dataChannels_[kControlChannel] = fresh;
    channelObservers_[kControlChannel] = std::move(observer);
  }
  // Same order as in createDataChannel: exchange under the lock, unregister outside it, then
  // reopen the gate and drain at once if the channel is already open.
  if (old) {
    RTC_LOG(LS_INFO) << prefix() << "]: Unregistering observer from old DataChannel";
    old->UnregisterObserver();
  }
  reopenInputGate();
  if (fresh->state() == webrtc::DataChannelInterface::kOpen) drainQueuedInput();
}

void PeerHolder::refreshDataChannels() {
  if (disposed_ || !hasPeerConnection()) return;
  for (int index : {kControlChannel, kBulkChannel}) {
    rtc::scoped_refptr<webrtc::DataChannelInterface> current = channel(index);
    // A missing channel, for instance after a failed creation, is made anew like a closed one. One
    // that is connecting, open or still closing is left alone.
    if (current && current->state() != webrtc::DataChannelInterface::kClosed) continue;
    RTC_LOG(LS_WARNING) << prefix() << "]: DataChannel" << bulkSuffix(index)
                        << " is closed after renegotiation, recreating";
    createDataChannel(index);
  }
}

int PeerHolder::sendOnChannel(webrtc::DataChannelInterface* channel,
                              const webrtc::DataBuffer& buffer, const std::string& logPrefix) {
  // Without a hint, the state is asked for before the send.
  return sendOnChannel(channel, buffer, logPrefix, false);
}

// Each state() and Send() of a stack channel waits for the signaling thread. A channel its
// observer saw open goes straight to Send(), which refuses a channel that is no longer open; the
// refusal then reads the state and reports it as the check before the send would have.
int PeerHolder::sendOnChannel(webrtc::DataChannelInterface* channel, const webrtc::DataBuffer& buffer,
                              const std::string& logPrefix, bool seenOpen) {
  if (channel == nullptr) return kSendNotOpen;
  if (!seenOpen) {
    const webrtc::DataChannelInterface::DataState state = channel->state();
    if (state != webrtc::DataChannelInterface::kOpen) {
      RTC_LOG(LS_WARNING) << logPrefix << "]: DataChannel not open, state="
                          << webrtc::DataChannelInterface::DataStateString(state);
      return kSendNotOpen;
    }
  }
  if (channel->Send(buffer)) return kSendOk;
  // Send() refuses both a full buffer and a channel that is not open, and the state tells them
  // apart: still open means kSendBufferFull, where a later try can succeed, and anything else
  // means kSendNotOpen.
  const webrtc::DataChannelInterface::DataState state = channel->state();
  if (state == webrtc::DataChannelInterface::kOpen) {
    RTC_LOG(LS_WARNING) << logPrefix << "]: DataChannel send buffer full, buffered="
                        << channel->buffered_amount() << " size=" << buffer.size();
    return kSendBufferFull;
  }
  if (seenOpen) {
    RTC_LOG(LS_WARNING) << logPrefix << "]: DataChannel not open, state="
                        << webrtc::DataChannelInterface::DataStateString(state);
  }
  return kSendNotOpen;
}

int PeerHolder::sendControlText(const std::string& text) {
  bool open = false;
  rtc::scoped_refptr<webrtc::DataChannelInterface> control = channel(kControlChannel, &open);
  // A DataBuffer made from a string is marked as text, which the receiving onChannelMessage uses
  // to choose the callback.
  return sendOnChannel(control.get(), webrtc::DataBuffer(text), prefix(), open);
}

int PeerHolder::sendBulkData(const uint8_t* data, size_t size) {
  bool open = false;
  rtc::scoped_refptr<webrtc::DataChannelInterface> bulk = channel(kBulkChannel, &open);
  // Copies the bytes, so the caller may reuse its memory as soon as this returns.
  webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(data, size), /*binary=*/true);
  return sendOnChannel(bulk.get(), buffer, prefix(), open);
}

// Returns true when the text has been dealt with here, queued or refused, and *result then holds
// the answer for the caller. False means that the gate is open and the caller has to send the text
// itself; *result is left untouched in that case.
bool PeerHolder::queueInputUntilOpen(const std::string& text, bool coalesced, int* result) {
  static internal::RateLimitedLog overflowLog;
  // Read before the gate's lock: the holder never holds the channel lock with another one.
  const bool channelExists = channel(kControlChannel) != nullptr;
  std::lock_guard<std::mutex> lock(inputGateMutex_);
  if (inputGate_ == InputGate::kFlowing) return false;
  // No channel to open (its creation failed): nothing would ever send what waits.
  if (inputGate_ == InputGate::kClosed || !channelExists) {
    *result = kSendNotOpen;
    return true;
  }
  // A coalesced text replaces the last waiting one if that is coalesced too: key, move1 followed
  // by move2 becomes key, move2. If an ordinary event is last, the text is appended so that it
  // does not jump ahead. The test stands before the size check, so a replacement works even with a
  // full queue.
  if (coalesced && !queuedInput_.empty() && queuedInput_.back().coalesced) {
    queuedInput_.back().text = text;
  } else if (queuedInput_.size() >= kMaxQueuedInput) {
    // The limiter is static and therefore shared by the holders of the process; the logged count
    // can include refusals of other peers.
    const internal::RateLimitedLog::Verdict verdict = overflowLog.next();
    if (verdict.shouldLog) {
      RTC_LOG(LS_WARNING) << prefix() << "]: Input refused: " << queuedInput_.size()
                          << " events already wait for the DataChannel to open (count=" << verdict.count
                          << ")";
    }
    *result = kSendBufferFull;
    return true;
  } else {
    queuedInput_.push_back(QueuedInput{text, coalesced});
  }
  *result = kSendOk;
  return true;
}

// One drainer at a time sends what waits, in order; input sent meanwhile joins the queue, and the
// gate opens only once the queue is empty, so nothing overtakes a waiting event.
void PeerHolder::drainQueuedInput() {
  bool open = false;
  rtc::scoped_refptr<webrtc::DataChannelInterface> control = channel(kControlChannel, &open);
  {
    std::lock_guard<std::mutex> lock(inputGateMutex_);
    // Leaves the work to a drainer already running, and does nothing if the gate is open or
    // closed.
    if (drainingInput_ || inputGate_ != InputGate::kWaiting) return;
    drainingInput_ = true;
  }
  size_t sent = 0;
  for (;;) {
    QueuedInput next;
    {
      std::lock_guard<std::mutex> lock(inputGateMutex_);
      // Finding the queue empty and opening the gate happen under one lock. If they were apart, an
      // event could be queued in between and stay there with nobody left to send it. A gate closed
      // in the meantime stays closed.
      if (inputGate_ == InputGate::kClosed || queuedInput_.empty()) {
        if (inputGate_ == InputGate::kWaiting) inputGate_ = InputGate::kFlowing;
        drainingInput_ = false;
        break;
      }
      next = std::move(queuedInput_.front());
      queuedInput_.pop_front();
    }
    // Sent without the lock, as a send can wait for the signaling thread and the callbacks there
    // take inputGateMutex_ themselves.
    sendOnChannel(control.get(), webrtc::DataBuffer(next.text), prefix(), open);
    ++sent;
  }
  if (sent > 0) RTC_LOG(LS_INFO) << prefix() << "]: Sent " << sent << " input events that waited for the DataChannel";
}

size_t PeerHolder::closeInputGate() {
  size_t dropped = 0;
  {
    // From here on new input is refused with kSendNotOpen until reopenInputGate() runs. The number
    // of lost events is returned instead of reported, because the destructor must not tell the
    // listener.
    std::lock_guard<std::mutex> lock(inputGateMutex_);
    dropped = queuedInput_.size();
    queuedInput_.clear();
    inputGate_ = InputGate::kClosed;
  }
  if (dropped > 0) {
    RTC_LOG(LS_WARNING) << prefix() << "]: DataChannel closed; " << dropped << " waiting input events dropped";
  }
  return dropped;
}

// Their sends had reported success: the caller learns of the loss here.
void PeerHolder::reportDroppedInput(size_t count) {
  if (count > 0 && listener_ != nullptr) listener_->onInputDropped(peerId_, count);
}

void PeerHolder::reopenInputGate() {
  // A disposed holder keeps its gate closed. Otherwise input would queue up for a channel that is
  // not coming back.
  if (disposed_) return;
  std::lock_guard<std::mutex> lock(inputGateMutex_);
  // The queue is left as it is, so events that still wait for a replaced channel go out through
  // the new one.
  inputGate_ = InputGate::kWaiting;
}

int PeerHolder::sendInput(const std::string& text) {
  int queued = kSendOk;
  if (queueInputUntilOpen(text, false, &queued)) return queued;
  bool open = false;
  rtc::scoped_refptr<webrtc::DataChannelInterface> control = channel(kControlChannel, &open);
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // A coalesced text still pending is older than this one, so it is taken out and sent first; a
    // click, say, then does not overtake the pointer position before it. Swapping under the lock
    // makes sure that just one thread sends it.
    pending.swap(pendingInput_);
  }
  if (!pending.empty()) sendOnChannel(control.get(), webrtc::DataBuffer(pending), prefix(), open);
  // The caller gets the result for its own text, not the one for the pending text sent before it.
  return sendOnChannel(control.get(), webrtc::DataBuffer(text), prefix(), open);
}

int PeerHolder::sendCoalescedInput(const std::string& text) {
  int queued = kSendOk;
  if (queueInputUntilOpen(text, true, &queued)) return queued;
  bool open = false;
  rtc::scoped_refptr<webrtc::DataChannelInterface> control = channel(kControlChannel, &open);
  if (!control) return kSendNotOpen;
  bool stored = false;
  {
    // The buffered amount is read inside the lock so that a text is either kept or sent, never
    // both. That read waits for the signaling thread; flushPendingInput() on that thread
    // therefore never blocks on this lock.
    std::lock_guard<std::mutex> lock(pendingMutex_);
    stored = control->buffered_amount() != 0;
    if (stored) {
      // Overwrites the previous pending text: if A, B and C arrive while the channel still has
      // bytes buffered, C alone is sent once it drains.
      pendingInput_ = text;
    } else {
      // An older pending text is superseded by the one about to go out; sent after it, it would
      // take the receiver back to an outdated value.
      pendingInput_.clear();
    }
  }
  // The send happens after the unlock, so a blocking call does not hold up other senders for its
  // whole length.
  if (!stored) return sendOnChannel(control.get(), webrtc::DataBuffer(text), prefix(), open);
  flushAfterMissedDrain(control.get(), open);
  return kSendOk;
}

// The channel may drain between the read of its buffered amount and the unlock: its notice then
// finds the lock taken and leaves, and the text would wait for the next input.
void PeerHolder::flushAfterMissedDrain(webrtc::DataChannelInterface* control, bool seenOpen) {
  // Taking the flag down before looking means that a notice arriving during the look raises it
  // again and causes another round. Every `continue` comes back to this test, so the loop ends
  // when no notice was missed since the last look.
  while (drainNoticeMissed_.exchange(false)) {
    std::string pending;
    {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      // With bytes still buffered the text can stay, as the channel will give another notice when
      // they drain.
      if (pendingInput_.empty() || control->buffered_amount() != 0) continue;
      pending.swap(pendingInput_);
    }
    sendOnChannel(control, webrtc::DataBuffer(pending), prefix(), seenOpen);
  }
}

void PeerHolder::flushPendingInput() {
  bool open = false;
  rtc::scoped_refptr<webrtc::DataChannelInterface> control = channel(kControlChannel, &open);
  if (!control) return;
  std::string pending;
  {
    // A holder of the lock may be waiting for this thread to report the buffered amount, so it
    // is only tried. Whoever holds it sends what is pending itself (sendInput) or looks at the
    // channel again once it lets go (flushAfterMissedDrain), as the flag below tells it to.
    drainNoticeMissed_.store(true);
    // The flag has to be up before the attempt. Raised only after a failed one, it could come too
    // late for a lock holder that has already looked at it and gone.
    std::unique_lock<std::mutex> lock(pendingMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // With the lock in hand, this call looks at the pending text itself, and no one else has to.
    drainNoticeMissed_.store(false);
    if (pendingInput_.empty() || control->buffered_amount() != 0) return;
    pending.swap(pendingInput_);
  }
  sendOnChannel(control.get(), webrtc::DataBuffer(pending), prefix(), open);
}

bool PeerHolder::isControlChannelOpen() const {
  bool open = false;
  rtc::scoped_refptr<webrtc::DataChannelInterface> control = channel(kControlChannel, &open);
  // The hint answers without a hop to the signaling thread; the channel itself is asked only when
  // the hint says no.
  return control && (open || control->state() == webrtc::DataChannelInterface::kOpen);
}

namespace {
int64_t openChannelBufferedAmount(const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel, bool seenOpen) {
  // -1 means that there is no open channel, as distinct from 0, an open channel with nothing
  // waiting. A caller that paces its sending by this amount has to tell the two apart.
  if (!channel || (!seenOpen && channel->state() != webrtc::DataChannelInterface::kOpen)) return -1;
  return static_cast<int64_t>(channel->buffered_amount());
}
}  // namespace

int64_t PeerHolder::bulkChannelBufferedAmount() const {
  bool open = false;
  rtc::scoped_refptr<webrtc::DataChannelInterface> bulk = channel(kBulkChannel, &open);
  return openChannelBufferedAmount(bulk, open);
}

int64_t PeerHolder::controlChannelBufferedAmount() const {
  bool open = false;
  rtc::scoped_refptr<webrtc::DataChannelInterface> control = channel(kControlChannel, &open);
  return openChannelBufferedAmount(control, open);
}

// The channel does not matter here: messages of both are told apart by their binary mark alone.
// The binary callback gets a pointer into the buffer, which belongs to the stack's message, while
// text is passed as a string of its own.
void PeerHolder::onChannelMessage(int /*index*/, const webrtc::DataBuffer& buffer) {
  if (listener_ == nullptr) return;
  if (buffer.binary) {
    listener_->onDataChannelBinary(peerId_, buffer.data.cdata(), buffer.data.size());
  } else {
    listener_->onDataChannelMessage(peerId_,
                                    std::string(buffer.data.cdata<char>(), buffer.data.size()));
  }
}

void PeerHolder::onChannelStateChange(const DataChannelObserver* /*observer*/, int index) {
  rtc::scoped_refptr<webrtc::DataChannelInterface> current = channel(index);
  // A change can be reported between RegisterObserver and the moment the new channel is stored.
  // Skipping it loses nothing, since the function that creates the channel checks for the open
  // state itself after storing it.
  if (!current) {
    RTC_LOG(LS_WARNING) << prefix() << "]: DataChannel" << bulkSuffix(index)
                        << " state change without a channel; skipped";
    return;
  }
  const webrtc::DataChannelInterface::DataState state = current->state();
  RTC_LOG(LS_INFO) << prefix() << "]: DataChannel" << bulkSuffix(index) << " state: "
                   << webrtc::DataChannelInterface::DataStateString(state);
  if (index != kControlChannel) return;
  if (state == webrtc::DataChannelInterface::kOpen) {
    drainQueuedInput();
  } else if (state == webrtc::DataChannelInterface::kClosing || state == webrtc::DataChannelInterface::kClosed) {
    // Closing already counts as closed for input, because a channel in that state takes no more
    // sends. When closed follows, the queue is empty and nothing is reported a second time.
    reportDroppedInput(closeInputGate());
  }
}

// ---------------------------------------------------------------------------------------------
// Remote media.

void PeerHolder::initVideoSinks() {
  // Kept apart from the constructor because weak_from_this() gives an empty reference until a
  // shared_ptr owns the holder. Existing adapters are kept on a repeated call, since tracks may
  // hold pointers to them.
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!screenSinkAdapter_) {
    screenSinkAdapter_ = std::make_unique<VideoSinkAdapter>(weak_from_this(), true);
  }
  if (!videoSinkAdapter_) {
    videoSinkAdapter_ = std::make_unique<VideoSinkAdapter>(weak_from_this(), false);
    RTC_LOG(LS_INFO) << prefix() << "]: VideoSink initialized with weak_ptr";
  }
}

void PeerHolder::setVideoSink(std::shared_ptr<IVideoRenderer> renderer) {
  // Waits at most for a pointer copy, as onRemoteFrame does not render under this lock. A null
  // renderer stops the display, while frames still reach the listener.
  std::lock_guard<std::mutex> lock(sinkMutex_);
  videoSink_ = std::move(renderer);
}

void PeerHolder::setScreenSink(std::shared_ptr<IVideoRenderer> renderer) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  screenSink_ = std::move(renderer);
}

// Holds for camera and screen alike. The frames are dropped on arrival in onRemoteFrame; the
// tracks are not switched off, so the stack goes on receiving them.
void PeerHolder::setRemoteVideoEnabled(bool enabled) { remoteVideoEnabled_ = enabled; }

void PeerHolder::setRemoteAudioEnabled(bool enabled) {
  // Stored first, for the sake of a track that arrives while the receivers are being walked;
  // onTrack reads it.
  remoteAudioEnabled_ = enabled;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  if (!pc) return;
  for (const rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver : pc->GetReceivers()) {
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver->track();
    if (track && track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
      track->set_enabled(enabled);
    }
  }
}

void PeerHolder::onRemoteFrame(bool screen, const webrtc::VideoFrame& frame) {
  if (!remoteVideoEnabled_) return;
  std::shared_ptr<IVideoFrame> libraryFrame = toLibraryFrame(frame);
  if (!libraryFrame) return;
  // The camera's frames are traced from here to the renderer, keyed by the library frame.
  const uint64_t traceKey =
      !screen && diagnostics::FrameTrace::enabled() ? reinterpret_cast<uintptr_t>(libraryFrame.get()) : 0;
  // The address of the library frame serves as the key, which works while the frame is alive; 0
  // marks a frame that is not traced.
  if (traceKey != 0) traceRemoteFrame(traceKey, *libraryFrame, frame);
  if (!screen && frameTimingLogEnabled()) logFrameTiming(frame);

  bool render = true;
  if (!screen) {
    // The listener sees a camera frame before the renderer and can keep it from being shown by
    // returning false.
    if (listener_ != nullptr) render = listener_->onRemoteVideoFrame(peerId_, libraryFrame);
  } else if (listener_ != nullptr) {
    const int64_t now = nowMs();
    // The stamp moves on with every screen frame, so the difference is the gap between two frames.
    // The listener is told of the first frame and of one that follows a pause of more than 2000
    // ms.
    const int64_t previous = lastScreenNoticeMs_.exchange(now);
    if (previous == 0 || now - previous > kScreenNoticeIntervalMs) {
      listener_->onRemoteScreenFrame(peerId_, libraryFrame->width(), libraryFrame->height());
    }
  }
  std::shared_ptr<IVideoRenderer> renderer;
  {
    // Only the pointer is copied under the lock. Rendering outside it lets another thread change
    // the sink meanwhile, and the copy keeps the renderer alive until the frame is done.
    std::lock_guard<std::mutex> lock(sinkMutex_);
    renderer = screen ? screenSink_ : videoSink_;
  }
  if (renderer && render) {
    renderer->renderFrame(libraryFrame);
  } else if (traceKey != 0) {
    // A frame that no renderer takes would leave its trace record open, so it is finished here.
    diagnostics::FrameTrace::finishFrame(traceKey, "not_rendered");
  }
}

// ---------------------------------------------------------------------------------------------
// Local senders.

void PeerHolder::setVideoSendEnabled(bool enabled) {
  if (disposed_) return;
  // Remembered for setScreenTrack, so that a screen track set while sending is off does not start
  // to send.
  videoSendEnabled_ = enabled ? 1 : 0;
  struct Target {
    webrtc::RtpSenderInterface* sender;
    webrtc::MediaStreamTrackInterface* track;
    const char* name;
    const char* tag;
  };
  // Switching off puts a null track into the sender, which stops the media without a new
  // negotiation. Switching on puts back the stored tracks; screenTrack_ is null until
  // setScreenTrack has supplied one, so the screen sender then stays idle.
  const Target targets[] = {
      {videoSender_.get(), enabled ? localVideoTrack_.get() : nullptr, "video", "PeerHolder/video"},
      {screenSender_.get(), enabled ? screenTrack_.get() : nullptr, "screen", "PeerHolder/screen"},
  };
  for (const Target& target : targets) {
    // A track already in place is skipped, so repeating a call does not cost another key frame.
    if (target.sender == nullptr || target.sender->track().get() == target.track) continue;
    if (!target.sender->SetTrack(target.track)) {
      RTC_LOG(LS_WARNING) << prefix() << "]: " << target.name << " SetTrack failed";
      continue;
    }
    // The receiver has seen nothing since the pause began, and a key frame lets it decode without
    // the pictures it missed.
    if (target.track != nullptr) requestSenderKeyFrame(target.sender, target.tag);
  }
  RTC_LOG(LS_INFO) << prefix() << "]: local video send " << (enabled ? "on" : "off");
}

void PeerHolder::setAudioSendEnabled(bool enabled) {
  if (disposed_) return;
  audioSendEnabled_ = enabled;
  applyAudioSend();
}

void PeerHolder::applyAudioSend() {
  // The track stays on the sender and the encodings are switched instead, so turning audio on
  // again needs no new track.
  if (disposed_ || !audioSender_) return;
  const bool enabled = audioSendEnabled_.load();
  // SetParameters accepts only what the latest GetParameters returned, with changes; the set is
  // therefore fetched anew on each call and not kept.
  webrtc::RtpParameters parameters = audioSender_->GetParameters();
  // Before a description gives the sender its stream it has no encoding to switch: the switch is
  // applied again when one is set, which comes before the transport can carry anything.
  bool changed = false;
  for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
    changed = changed || encoding.active != enabled;
    encoding.active = enabled;
  }
  // Also the way out when there are no encodings yet, as the loop then has nothing to change.
  if (!changed) return;
  const webrtc::RTCError result = audioSender_->SetParameters(parameters);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << prefix() << "]: audio SetParameters failed: " << result.message();
    return;
  }
  RTC_LOG(LS_INFO) << prefix() << "]: local audio send " << (enabled ? "on" : "off");
}

void PeerHolder::setScreenTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface> track) {
  if (disposed_ || !screenSender_) return;
  // Kept even while video sending is off, so that setVideoSendEnabled(true) can put it in place
  // later. A null track ends the screen.
  screenTrack_ = std::move(track);
  if (!screenSender_->SetTrack(videoSendEnabled_ ? screenTrack_.get() : nullptr)) {
    RTC_LOG(LS_WARNING) << prefix() << "]: screen SetTrack failed";
  }
}

void PeerHolder::setVideoSendCap(int maxBps, int minBps, int maxFps, bool screenContent,
                                 double scaleDownBy) {
  if (!videoSender_ || maxBps <= 0) return;
  // The minimum must not exceed the maximum: with minBps 0 and maxBps 20000 the default of 30000
  // is cut to 20000.
  const int minimum = std::min(minBps > 0 ? minBps : kDefaultMinBps, maxBps);
  webrtc::RtpParameters parameters = videoSender_->GetParameters();
  for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
    encoding.max_bitrate_bps = maxBps;
    encoding.min_bitrate_bps = minimum;
    // Without a positive rate the earlier limit stays in force; it is not removed.
    if (maxFps > 0) encoding.max_framerate = maxFps;
    // The stack rejects a factor below 1, which would mean enlarging the picture.
    encoding.scale_resolution_down_by = std::max(scaleDownBy, 1.0);
  }
  if (screenContent) {
    // Keeps the stack from lowering resolution or frame rate under load, either of which can make
    // text on a screen hard to read. For other content the preference is cleared and the stack
    // makes its own choice.
    parameters.degradation_preference = webrtc::DegradationPreference::DISABLED;
  } else {
    parameters.degradation_preference.reset();
  }
  webrtc::RTCError result = videoSender_->SetParameters(parameters);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << prefix() << "]: SetParameters failed: " << result.message();
    return;
  }
  // Stored only after the sender has accepted the values, so that the bounds of the connection
  // follow what is really set.
  videoMaxBps_ = maxBps;
  videoMinBps_ = minimum;
  applyBitrateBounds();
  RTC_LOG(LS_INFO) << prefix() << "]: video send cap " << maxBps / 1000 << "kbps"
                   << (maxFps > 0 ? " @" + std::to_string(maxFps) + "fps" : "")
                   << (screenContent ? " screen(no degradation)" : "")
                   << " (BWE bounded, start left to WebRTC)";
}

void PeerHolder::setScreenSendCap(int maxBps, int maxFps) {
  if (disposed_ || !screenSender_) return;
  // 0 means no cap. The encodings then keep their last values, while the screen's share disappears
  // from the connection's maximum below.
  screenMaxBps_ = maxBps < 1 ? 0 : maxBps;
  webrtc::RtpParameters parameters = screenSender_->GetParameters();
  if (!parameters.encodings.empty() && screenMaxBps_ > 0) {
    for (webrtc::RtpEncodingParameters& encoding : parameters.encodings) {
      encoding.max_bitrate_bps = screenMaxBps_;
      encoding.min_bitrate_bps = std::min(screenMaxBps_, kDefaultMinBps);
      if (maxFps > 0) encoding.max_framerate = maxFps;
    }
    parameters.degradation_preference = webrtc::DegradationPreference::DISABLED;
    webrtc::RTCError result = screenSender_->SetParameters(parameters);
    if (!result.ok()) {
      RTC_LOG(LS_WARNING) << prefix() << "]: screen SetParameters failed: " << result.message();
    }
  }
  applyBitrateBounds();
  RTC_LOG(LS_INFO) << prefix() << "]: screen send cap " << screenMaxBps_ / 1000 << "kbps"
                   << (maxFps > 0 ? " @" + std::to_string(maxFps) + "fps" : "");
}

void PeerHolder::applyBitrateBounds() {
  // Until a video cap is set the connection keeps its own bounds; a screen cap set earlier is
  // counted as soon as the video cap comes.
  if (videoMaxBps_ <= 0) return;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  if (!pc || pc->signaling_state() == webrtc::PeerConnectionInterface::kClosed) return;
  webrtc::BitrateSettings bounds;
  bounds.min_bitrate_bps = videoMinBps_;
  // One estimate covers the whole connection, so its ceiling has to hold both videos: 2000 kbps
  // for the camera and 1500 kbps for the screen allow 3500 kbps.
  bounds.max_bitrate_bps = videoMaxBps_ + screenMaxBps_;
  webrtc::RTCError result = pc->SetBitrate(bounds);
  if (!result.ok()) {
    RTC_LOG(LS_WARNING) << prefix() << "]: SetBitrate failed: " << result.message();
  }
}

// ---------------------------------------------------------------------------------------------
// Statistics.

void PeerHolder::requestStats() {
  if (disposed_) return;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection();
  if (!pc) return;
  // The report comes back later in onStatsReport, or is dropped if the holder is gone by then.
  auto observer = rtc::make_ref_counted<StatsObserver>(weak_from_this());
  pc->GetStats(observer.get());
}

void PeerHolder::traceReceivedAudio(webrtc::TaskQueueBase* queue) {
  // Ends the chain of polls: once the holder is disposed, the next run returns here and posts
  // nothing further.
  if (disposed_ || queue == nullptr) return;
  if (rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = connection()) {
    pc->GetStats(
        rtc::make_ref_counted<AudioTraceObserver>(diagnostics::AudioReceiveTrace::whenOn(), steadyNowUs()).get());
  }
  queue->PostDelayedTask(
      [weak = weak_from_this(), queue] {
        // The weak reference keeps a waiting poll from prolonging the holder's life; if the holder
        // is gone, the poll does nothing and the chain stops.
        if (std::shared_ptr<PeerHolder> holder = weak.lock()) holder->traceReceivedAudio(queue);
      },
      webrtc::TimeDelta::Millis(diagnostics::AudioReceiveTrace::kPollMs));
}

void PeerHolder::onStatsReport(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
  if (disposed_ || !report) return;
  std::shared_ptr<IVideoRenderer> renderer;
  {
    // Copied so that the conversion can use the renderer without holding the lock.
    std::lock_guard<std::mutex> lock(sinkMutex_);
    renderer = videoSink_;
  }
  StreamStats receive;
  StreamStats send;
  stats_.convert(*report, nowMs(), peerId_, renderer, &receive, &send);
  // Asked a second time because disposal may have begun on another thread during the conversion.
  if (listener_ != nullptr && !disposed_) listener_->onPeerStats(peerId_, receive, send);
}

}  // namespace halvo
