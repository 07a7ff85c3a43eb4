#ifndef TOVRELA_SRC_ENGINE_PEER_HOLDER_H_
#define TOVRELA_SRC_ENGINE_PEER_HOLDER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/data_channel_interface.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_base.h"
#include "engine/peer_stats.h"
#include "halvo/stream_stats.h"
#include "halvo/video_frame.h"
#include "halvo/video_renderer.h"

namespace halvo {

// One WebRTC peer connection to one remote peer, with its local senders, the remote tracks and
// their renderers, the "remote-control" and "bulk-data" data channels and the statistics. The
// engine creates one per remote peer and learns everything through `Listener`.
//
// Always owned through a shared pointer; the owner calls dispose() before it lets go, so that the
// last release, wherever it happens, no longer closes the connection from inside a stack
// callback. The engine's control queue constructs it and calls the
// negotiation, sink, cap, statistics and dispose operations; the data-channel sends and the two
// channel queries may come from any engine thread. The stack's observers run on the signaling
// thread of the factory, the video sinks on the stack's video delivery threads; they reach the
// holder through weak references or are unregistered in dispose(). No listener call is made with a
// holder lock held.
class PeerHolder : public std::enable_shared_from_this<PeerHolder> {
 public:
  // The engine's side of a holder. Every call carries the peer id first. Calls come on the
  // signaling thread, except the frame calls (video delivery threads).
  class Listener {
   public:
    virtual ~Listener() = default;
    // The description is already being set as the local one.
    virtual void onOfferCreated(const std::string& peerId, const std::string& sdp) = 0;
    virtual void onAnswerCreated(const std::string& peerId, const std::string& sdp) = 0;
    virtual void onIceCandidate(const std::string& peerId, const std::string& candidate,
                                const std::string& sdpMid, int sdpMLineIndex) = 0;
    virtual void onRemoteVideoTrack(const std::string& peerId) = 0;
    virtual void onRemoteAudioTrack(const std::string& peerId) = 0;
    virtual void onRemoteScreenTrack(const std::string& peerId) = 0;
    // At most one notice per 2000 ms.
    virtual void onRemoteScreenFrame(const std::string& peerId, int width, int height) = 0;
    // False keeps the camera frame from its renderer.
    virtual bool onRemoteVideoFrame(const std::string& peerId,
                                    const std::shared_ptr<IVideoFrame>& frame) = 0;
    virtual void onPeerConnectionStateChanged(
        const std::string& peerId,
        webrtc::PeerConnectionInterface::PeerConnectionState state) = 0;
    virtual void onDataChannelMessage(const std::string& peerId, const std::string& text) = 0;
    // `data` is valid only during the call.
    virtual void onDataChannelBinary(const std::string& peerId, const uint8_t* data,
                                     size_t size) = 0;
    virtual void onPeerStats(const std::string& peerId, const StreamStats& receiveStats,
                             const StreamStats& sendStats) = 0;
    // `count` (at least 1) input events that waited for "remote-control" to open were dropped:
    // the channel closed, or the holder was disposed, before it opened. Their sends had
    // returned kSendOk. On the signaling thread, or on the thread that called dispose().
    virtual void onInputDropped(const std::string& peerId, size_t count) = 0;
  };

  // Data-channel send results (`HalvoErrorCode` values).
  static constexpr int kSendOk = 0;
  static constexpr int kSendNotOpen = 4;
  static constexpr int kSendBufferFull = 105;

  static constexpr size_t kMaxQueuedInput = 1024;

  static constexpr int kControlChannel = 0;
  static constexpr int kBulkChannel = 1;

  // Any track may be null. The factory and configuration come ready from the creator and are not
  // changed. An empty `xorKey` sends and receives media in the clear. Success shows as a peer
  // connection (hasPeerConnection()); on failure the creator drops the holder.
  PeerHolder(const std::string& peerId,
             rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory,
             const webrtc::PeerConnectionInterface::RTCConfiguration& configuration,
             rtc::scoped_refptr<webrtc::VideoTrackInterface> localVideoTrack,
             rtc::scoped_refptr<webrtc::AudioTrackInterface> localAudioTrack, Listener* listener,
             const std::string& xorKey,
             rtc::scoped_refptr<webrtc::VideoTrackInterface> localScreenTrack);
  ~PeerHolder();
  PeerHolder(const PeerHolder&) = delete;
  PeerHolder& operator=(const PeerHolder&) = delete;

  const std::string& peerId() const { return peerId_; }
  bool hasPeerConnection() const;
  // The stack's peer connection (null after dispose), for diagnostics and tests that look at
  // what the holder configured.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection() const { return connection(); }

  // Monotonic milliseconds for statistics and the screen-notice throttle; tests install their
  // own before the holder is used. Defaults to the stack's clock.
  void setClock(std::function<int64_t()> nowMs);

  // Remote video and local senders.
  void initVideoSinks();
  void setVideoSink(std::shared_ptr<IVideoRenderer> renderer);
  void setScreenSink(std::shared_ptr<IVideoRenderer> renderer);
  void setRemoteVideoEnabled(bool enabled);
  void setRemoteAudioEnabled(bool enabled);
  void setVideoSendEnabled(bool enabled);
  // Off stops the audio sender's stream: nothing is encoded or sent, and the audio device is not
  // asked to record for it. A disabled track would go on sending encoded silence. Kept and applied
  // again whenever a description is set, so it holds from the sender's first stream on.
  void setAudioSendEnabled(bool enabled);
  void setScreenTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface> track);
  void setVideoSendCap(int maxBps, int minBps, int maxFps, bool screenContent, double scaleDownBy);
  void setScreenSendCap(int maxBps, int maxFps);

  // Negotiation. A type text other than exactly "offer" is applied as an answer. Candidates that
  // the stack refuses (no remote description yet) are lost: callers hold them back.
  void createOffer();
  void createAnswer();
  void setRemoteDescription(const std::string& sdp, const std::string& type);
  void addIceCandidate(const std::string& candidate, const std::string& sdpMid, int sdpMLineIndex);
  bool isIceConnected() const;
  // The stack holds an offer of ours as the local description (have-local-offer). An offer that
  // is still being made does not count: an offer crossing it wins, and the engine drops what a
  // replaced holder makes afterwards.
  bool hasLocalOffer() const;

  // Data channels: results kSendOk, kSendNotOpen or kSendBufferFull; nothing is retried.
  int sendControlText(const std::string& text);
  // Input sent before "remote-control" first opens waits in order (at most kMaxQueuedInput texts,
  // then kSendBufferFull) and goes out before anything else when it opens; a channel that closes
  // drops what waits (told through Listener::onInputDropped) and refuses later input with
  // kSendNotOpen until a new channel is made. Without any control channel (its creation failed)
  // nothing waits: kSendNotOpen. Sends the pending coalesced message first, then `text`.
  int sendInput(const std::string& text);
  // While "remote-control" has unsent bytes the text waits (replacing any waiting one) and 0 is
  // returned; it goes out when the channel drains or before the next sendInput. Before the channel
  // opens it replaces a coalesced text that waits last in the queue (the same rules as sendInput).
  int sendCoalescedInput(const std::string& text);
  int sendBulkData(const uint8_t* data, size_t size);
  bool isControlChannelOpen() const;
  // Bytes queued on "bulk-data" or "remote-control"; -1 when it is missing or not open.
  int64_t bulkChannelBufferedAmount() const;
  int64_t controlChannelBufferedAmount() const;

  // Starts an asynchronous statistics report; the result reaches Listener::onPeerStats.
  void requestStats();

  // Closes everything; later calls do nothing. The destructor calls it too.
  void dispose();

  // The common send step on one channel, with the holder's log prefix; exposed for tests of the
  // stack's refusal path, which a live channel does not produce on demand.
  static int sendOnChannel(webrtc::DataChannelInterface* channel, const webrtc::DataBuffer& buffer,
                           const std::string& logPrefix);

 private:
  class PCObserver;
  class DataChannelObserver;
  class CreateSDPObserver;
  class SetSDPObserver;
  class StatsObserver;
  class VideoSinkAdapter;

  // "PeerHolder [" + peer id; log texts follow it with "]: ...".
  const std::string& prefix() const { return logPrefix_; }
  int64_t nowMs() const;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection() const;

  void createDataChannel(int index);
  void refreshDataChannels();
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel(int index) const;
  // The same, with whether its observer last saw it open (never after dispose()).
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel(int index, bool* seenOpen) const;
  // The common send step; `seenOpen` skips the state read before the send.
  static int sendOnChannel(webrtc::DataChannelInterface* channel, const webrtc::DataBuffer& buffer,
                           const std::string& logPrefix, bool seenOpen);
  void flushPendingInput();
  // After a text was stored as pending: sends it when a drain notice came while the pending lock
  // was held (flushPendingInput could not take it then), once the channel has drained.
  void flushAfterMissedDrain(webrtc::DataChannelInterface* control, bool seenOpen);
  // True when the input gate took `text` (queued, or refused with *result set).
  bool queueInputUntilOpen(const std::string& text, bool coalesced, int* result);
  void drainQueuedInput();
  // Closes the gate; returns how many waiting events it dropped.
  size_t closeInputGate();
  void reportDroppedInput(size_t count);
  void reopenInputGate();
  // dispose(); the destructor's call tells the listener nothing (its owner may be gone).
  void disposeAndReport(bool tellListener);

  // Signaling-thread handlers.
  void onSignalingChange(webrtc::PeerConnectionInterface::SignalingState state);
  void onRemoteDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  void onConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state);
  void onLocalCandidate(const webrtc::IceCandidateInterface* candidate);
  void onTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver);
  void onSdpCreated(bool offer, webrtc::SessionDescriptionInterface* description);
  void onSdpSet(bool local, const webrtc::RTCError& error);
  void onChannelMessage(int index, const webrtc::DataBuffer& buffer);
  void onChannelStateChange(const DataChannelObserver* observer, int index);
  void onStatsReport(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report);
  // While the audio receive trace is on: reads the statistics for it now and again every
  // AudioReceiveTrace::kPollMs on `queue` (the signaling thread) until the holder is disposed.
  void traceReceivedAudio(webrtc::TaskQueueBase* queue);

  // Video delivery threads.
  void onRemoteFrame(bool screen, const webrtc::VideoFrame& frame);

  void applyBitrateBounds();
  void applyAudioSend();
  void createSdp(bool offer);

  // pendingMutex_ guards pendingInput_.
  std::mutex pendingMutex_;
  std::string pendingInput_;
  // Set by each drain notice before it tries the pending lock; whoever held the lock then
  // checks the channel again after unlocking, so that the notice is not lost.
  std::atomic<bool> drainNoticeMissed_{false};
  // Input before the control channel opens. inputGateMutex_ guards the three members below and is
  // never held across a channel call (those wait for the signaling thread).
  enum class InputGate { kWaiting, kFlowing, kClosed };
  struct QueuedInput {
    std::string text;
    bool coalesced;
  };
  std::mutex inputGateMutex_;
  InputGate inputGate_ = InputGate::kWaiting;
  std::deque<QueuedInput> queuedInput_;
  bool drainingInput_ = false;
  std::atomic<bool> remoteVideoEnabled_{true};
  std::atomic<bool> remoteAudioEnabled_{true};
  const std::string peerId_;
  const std::string xorKey_;
  const std::string logPrefix_;
  // Guarded by stateMutex_: dispose() releases it on the control queue while the signaling
  // thread may still be answering an earlier request.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> screenSender_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audioSender_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> localVideoTrack_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> localAudioTrack_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> screenTrack_;
  int videoSendEnabled_ = 1;
  std::atomic<bool> audioSendEnabled_{true};
  std::atomic<int64_t> lastScreenNoticeMs_{0};
  int videoMaxBps_ = 0;
  int videoMinBps_ = 0;
  int screenMaxBps_ = 0;
  // channelMutex_ guards dataChannels_ and channelObservers_.
  mutable std::mutex channelMutex_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> dataChannels_[2];
  // stateMutex_ guards peerConnection_, the three remote tracks and the two sink adapters: the
  // signaling thread sets the tracks while the control queue makes adapters and disposes.
  mutable std::mutex stateMutex_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remoteScreenTrack_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remoteVideoTrack_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> remoteAudioTrack_;
  std::unique_ptr<PCObserver> pcObserver_;
  std::unique_ptr<VideoSinkAdapter> videoSinkAdapter_;
  std::unique_ptr<VideoSinkAdapter> screenSinkAdapter_;
  std::unique_ptr<DataChannelObserver> channelObservers_[2];
  // sinkMutex_ guards videoSink_ and screenSink_; renderers are called after copying them out.
  mutable std::mutex sinkMutex_;
  std::shared_ptr<IVideoRenderer> videoSink_;
  std::shared_ptr<IVideoRenderer> screenSink_;
  Listener* const listener_;
  std::atomic<bool> disposed_{false};
  bool tracingReceivedAudio_ = false;  // signaling thread
  std::function<int64_t()> clock_;
  PeerStatsCollector stats_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_PEER_HOLDER_H_
