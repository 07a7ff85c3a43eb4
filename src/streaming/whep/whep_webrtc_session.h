/*
 * Turns libwebrtc's asynchronous callbacks into calls on one object that also carries the HTTP
 * signalling and the statistics of a pull session. The observer, sink and callback classes hold
 * just a plain pointer back to that object, so it has to outlive every callback they can still
 * receive. Pictures and sound go from a track to a sink adapter and on to onVideoFrame or
 * onAudioData; a statistics report comes back through StatsCollectorCallback. The end of a
 * renegotiation is handed to a waiting thread through a mutex, a condition and two flags.
 */
#ifndef TOVRELA_SRC_STREAMING_WHEP_WHEP_WEBRTC_SESSION_H_
#define TOVRELA_SRC_STREAMING_WHEP_WHEP_WEBRTC_SESSION_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"
#include "streaming/whep/whep_puller.h"

namespace platform {
class HttpTransfer;
}

namespace halvo::internal {

// The WebRTC half of the WHEP puller: a private stack instance (threads "whep_work" and
// "whep_sig", an audio device module, a factory) and one receive-only peer connection with an
// audio and a video transceiver per slot. Reports session progress to the puller's supervisor
// through markSessionFailed and the puller's session members; never decides about reconnecting.
class WhepPuller::WebRTCImpl {
 public:
  // The owner is kept as a plain pointer that is never reassigned, so the puller must live longer
  // than this object.
  explicit WebRTCImpl(WhepPuller* owner);
  ~WebRTCImpl();
  // Observers and sinks store the address of this object, so a copy would leave them pointing at
  // the wrong one. Deleting the copy operations also keeps the compiler from generating moves.
  WebRTCImpl(const WebRTCImpl&) = delete;
  WebRTCImpl& operator=(const WebRTCImpl&) = delete;

  bool initialize();
  // Needs the factory, as libwebrtc creates peer connections from it; an offer in turn needs the
  // peer connection.
  bool createPeerConnection();
  void createOfferAndConnect();
  // The offer of a slot growth; its end is signalled through finishRenegotiation.
  void createRenegotiationOffer();
  void closePeerConnectionForStop();
  void release();
  void finishRenegotiation(bool ok);
  bool waitRenegotiation(int seconds);
  void applySlotAudioEnabled(int slot);
  // Gives the pictures of `slot` the minimum jitter-buffer delay of its sound (0 once it has none).
  // Signalling thread.
  void delaySlotPictures(int slot, int minimumMs);
  void applyVolume();
  int applyPlaybackDevice();

  // Signalling over HTTP.
  void exchangeOffer(const std::string& offer);
  bool postWhepOffer(const std::string& offer, std::string* answer);
  void renegotiateViaPatch(const std::string& offer);
  bool deleteWhepResource(const std::string& url);
  void notifySessionFailure(const std::string& reason);
  // Ends a POST or DELETE that is still waiting for the server.
  void abortHttp();

  // Media and statistics.
  void onVideoFrame(int slot, uint64_t& lastSizeKey, const webrtc::VideoFrame& frame);
  void onAudioData(const void* audio, int bitsPerSample, int sampleRate, size_t channels, size_t frames);
  void requestStats();
  void onStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report);
  void collectSlotStats(const webrtc::RTCStatsReport& report, int64_t interval);

  // The slot a transceiver's media identifier maps to (0 when absent or out of range).
  static int slotOfMid(const std::string& mid, int slotCount);

  // Declared ahead so that the members below can hold pointers to these classes. Their definitions
  // follow the outer class, and they must be complete wherever the destructor is defined because
  // std::unique_ptr deletes them there.
  class PeerConnectionObserver;
  class CreateSDPObserver;
  class SetLocalSDPObserver;
  class SetRemoteSDPObserver;
  class StatsCollectorCallback;
  class VideoSinkAdapter;
  class AudioSinkAdapter;

  // The counters of one slot at an earlier sample. valid starts false, which tells a baseline that
  // was never filled from one whose counters really were zero.
  struct SlotBaseline {
    uint64_t videoBytes = 0;
    uint64_t audioBytes = 0;
    uint64_t framesDecoded = 0;
    bool valid = false;
  };

  WhepPuller* const owner;
  // Members die in reverse order of declaration, so implicit destruction reaches the two threads
  // before the factory and the peer connection. Both references therefore have to be dropped
  // explicitly while the threads still run.
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> pcFactory;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection;
  std::unique_ptr<rtc::Thread> workerThread;
  std::unique_ptr<rtc::Thread> signalingThread;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDeviceModule;
  std::unique_ptr<webrtc::TaskQueueFactory> admTaskQueueFactory;
  std::string localSdp;
  std::string remoteSdp;
  std::mutex sdpMutex;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> localPosted{false};
  std::atomic<bool> remotePosted{false};
  rtc::scoped_refptr<CreateSDPObserver> createObserver;
  rtc::scoped_refptr<SetLocalSDPObserver> setLocalObserver;
  rtc::scoped_refptr<SetRemoteSDPObserver> setRemoteObserver;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack;
  std::vector<rtc::scoped_refptr<webrtc::VideoTrackInterface>> slotVideoTracks;
  std::vector<rtc::scoped_refptr<webrtc::AudioTrackInterface>> slotAudioTracks;
  std::atomic<bool> renegotiating{false};
  std::mutex renegMutex;
  std::condition_variable renegCondition;
  // Neither flag is atomic, so both are to be read and written under renegMutex. Two are needed
  // because renegOk alone would read false both for a failed renegotiation and for one that has
  // not ended.
  bool renegDone = false;
  bool renegOk = false;
  std::unique_ptr<VideoSinkAdapter> videoSink;
  std::vector<std::unique_ptr<VideoSinkAdapter>> slotVideoSinks;
  std::unique_ptr<AudioSinkAdapter> audioSink;
  std::atomic<int64_t> lastStatsRequestMs{0};
  std::atomic<bool> statsInFlight{false};
  rtc::scoped_refptr<StatsCollectorCallback> statsCallback;
  double prevAudioEnergy = 0;
  double prevAudioDuration = 0;
  int64_t prevVideoPacketsLost = 0;
  int64_t prevVideoPacketsReceived = 0;
  // WebRTC's lost-packet count is signed and can go below zero when duplicates arrive, so no
  // number is free to mean "no sample yet"; this flag says it instead.
  bool lossBaselineValid = false;
  uint64_t prevVideoBytes = 0;
  uint64_t prevAudioBytes = 0;
  int64_t lastStatsMs = 0;
  uint32_t prevFramesDecoded = 0;
  int64_t prevFramesDecodedMs = 0;
  // -1 can't be a frame count, so it marks the time before the first sample, while 0 stays a real
  // value.
  int64_t prevRenderedFrames = -1;
  int64_t prevRenderedMs = 0;
  std::array<SlotBaseline, kMaxSlots> slotBaselines;
  // libwebrtc keeps a plain pointer to its observer, so this must stay alive until the peer
  // connection is closed.
  std::unique_ptr<PeerConnectionObserver> observer;
  bool sdkModuleInUse = false;

  std::mutex transferMutex;  // guards activeTransfer
  // Borrowed, not owned: whoever sets it has to clear it under the mutex before the transfer is
  // destroyed.
  platform::HttpTransfer* activeTransfer = nullptr;
};

// Inside the outer class the bare name means this class, so the libwebrtc base has to be written
// with its namespace. Events without interest here have empty bodies; OnDataChannel is pure in the
// base and could not be left out.
class WhepPuller::WebRTCImpl::PeerConnectionObserver : public webrtc::PeerConnectionObserver {
 public:
  explicit PeerConnectionObserver(WebRTCImpl* impl) : impl_(impl) {}
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override;
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface>) override {}
  void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface>) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceCandidateError(const std::string& address, int port, const std::string& url, int code,
                           const std::string& text) override;
  void OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface>,
                  const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>&) override {}
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;

 private:
  WebRTCImpl* const impl_;
};

class WhepPuller::WebRTCImpl::CreateSDPObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateSDPObserver(WebRTCImpl* impl) : impl_(impl) {}
  // libwebrtc passes ownership of desc to the observer, so it must be handed on or deleted.
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override;
  void OnFailure(webrtc::RTCError error) override;

 private:
  WebRTCImpl* const impl_;
};

// Success and failure arrive through the same method, so error.ok() has to be tested before the
// description counts as applied.
class WhepPuller::WebRTCImpl::SetLocalSDPObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalSDPObserver(WebRTCImpl* impl) : impl_(impl) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override;

 private:
  WebRTCImpl* const impl_;
};

class WhepPuller::WebRTCImpl::SetRemoteSDPObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteSDPObserver(WebRTCImpl* impl) : impl_(impl) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override;

 private:
  WebRTCImpl* const impl_;
};

// Reference counted by its base, so a pending request can keep the callback alive, but impl_ adds
// no such protection to the session object.
class WhepPuller::WebRTCImpl::StatsCollectorCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCollectorCallback(WebRTCImpl* impl) : impl_(impl) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override;

 private:
  WebRTCImpl* const impl_;
};

// The slot is fixed at construction, so the frame itself needn't say where it belongs.
class WhepPuller::WebRTCImpl::VideoSinkAdapter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  VideoSinkAdapter(WebRTCImpl* impl, int slot) : impl_(impl), slot_(slot) {}
  void OnFrame(const webrtc::VideoFrame& frame) override { impl_->onVideoFrame(slot_, lastSizeKey_, frame); }

 private:
  WebRTCImpl* const impl_;
  const int slot_;
  uint64_t lastSizeKey_ = 0;  // touched only by the decoding thread
};

class WhepPuller::WebRTCImpl::AudioSinkAdapter : public webrtc::AudioTrackSinkInterface {
 public:
  explicit AudioSinkAdapter(WebRTCImpl* impl) : impl_(impl) {}
  void OnData(const void* audio, int bitsPerSample, int sampleRate, size_t channels, size_t frames) override {
    if (impl_ != nullptr) impl_->onAudioData(audio, bitsPerSample, sampleRate, channels, frames);
  }
  // Drops the optional last argument and forwards, so both forms of the libwebrtc call end in the
  // same onAudioData.
  void OnData(const void* audio, int bitsPerSample, int sampleRate, size_t channels, size_t frames,
              absl::optional<int64_t>) override {
    OnData(audio, bitsPerSample, sampleRate, channels, frames);
  }

 private:
  WebRTCImpl* const impl_;
};

// Log forms: a URL without its query, an SDP with its ICE password masked.
std::string whepUrlForLog(const std::string& url);
std::string whepSdpForLog(const std::string& sdp);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_WHEP_WHEP_WEBRTC_SESSION_H_
