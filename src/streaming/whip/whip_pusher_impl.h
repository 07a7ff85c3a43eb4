/*
 * Splits a WHIP publisher in two: one half holds configuration, flags and the control queue, the
 * other owns the WebRTC objects and the HTTP exchange thread. A connection is built in a fixed
 * order: initializeWebRTC, createPeerConnection, addMediaTracks, createOffer. From there observers
 * carry it on: the local description starts the exchange thread, whose answer comes back through
 * the control queue. Video frames take another path, through onPublishFrame into the track
 * sources. The publish generation ties posted work to the attempt it belongs to, and atomics or
 * mutexes cover what several threads touch.
 */
#ifndef TOVRELA_SRC_STREAMING_WHIP_WHIP_PUSHER_IMPL_H_
#define TOVRELA_SRC_STREAMING_WHIP_WHIP_PUSHER_IMPL_H_

// The inside of WhipPusher, shared by its source files.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/peer_connection_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "platform/desktop/renderer_lease.h"
#include "runtime/rtc_runtime.h"
#include "streaming/audio/loopback_audio_device_module.h"
#include "streaming/video/video_frame_broadcaster.h"
#include "streaming/whip/whip_http.h"
#include "streaming/whip/whip_pusher.h"
#include "streaming/whip/whip_video_track_source.h"

namespace halvo::internal {

// PREVIEWING_AND_PUSHING satisfies this test and the next one, so the two are not exclusive.
inline bool isPushingPusherState(int s) { return s == PUSHING || s == PREVIEWING_AND_PUSHING; }
inline bool isPreviewingPusherState(int s) { return s == PREVIEWING || s == PREVIEWING_AND_PUSHING; }

// Figures one statistics pass keeps for the next one.
struct WhipStatsHistory {
  // The byte, frame and packet figures are running totals, not rates; the next pass subtracts them
  // from its own totals.
  uint64_t videoBytes = 0;
  uint64_t audioBytes = 0;
  uint32_t framesEncoded = 0;
  // 0 means that no pass has run yet, so the first pass has no interval to compute a bitrate from.
  int64_t passMs = 0;
  int64_t packetsSent = 0;
  int64_t packetsLost = 0;
  // Separate from passMs because packetsSent and packetsLost are stored just in passes that had
  // both a remote loss report and sent packets.
  bool lossBaseline = false;
};

// One statistics pass over a publishing report (written into `stats`). `lowSsrc` is 0 when there
// is no low stream; `admPeak` is negative without an audio device module.
void applyWhipStatsReport(const webrtc::RTCStatsReport& report, uint32_t lowSsrc, double admPeak, int64_t nowMs,
                          WhipStatsHistory& history, StreamingStats& stats);

// Control side of the pusher: observers and the exchange thread do not change its publishing state
// directly but post tasks that do.
struct WhipPusher::Impl {
  explicit Impl(WhipPusher* self, Dependencies deps);

  template <typename F>
  auto call(F&& body) -> decltype(body());
  void post(std::function<void()> task);
  bool onQueue() const { return controlQueue && controlQueue->IsCurrent(); }

  void notifyState(StreamingState state, const std::string& message, const StreamingExtras& extras = {});
  void notifyError(int type, const std::string& message, int code = 0, int detail = 0);

  // Preview and capture.
  bool bindPreview(uintptr_t view);
  void unbindPreview();
  void platformRelease();
  bool ensureCapturer();
  bool cameraShouldCapture() const;
  void syncCapture();
  void stopExternalVideoSourceLocked(bool withCameraRestore);
  void applyMainSourceSettings();

  // Publishing.
  bool publishSetup(const std::string& url);
  void publishTeardown();
  void cancelWaits();
  void onPeerConnectionState(webrtc::PeerConnectionInterface::PeerConnectionState state);
  void leavePublishingState();
  void startWhipExchange(uint64_t generation);
  void onWhipAnswer(bool success, const std::string& answer, const std::string& error);
  void applyVideoBitrateKbps(int kbps);
  // The bounds apply to the whole connection, so callers add the low stream's share to the main
  // maximum.
  void applyBweBounds(int maxBps, int minBps);
  void onMicrophoneFailure(int sourceError, const std::string& message);

  WhipPusher* const self;
  Dependencies deps;
  std::unique_ptr<webrtc::TaskQueueFactory> queueFactory;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> controlQueue;
  // Observers and the exchange thread keep a copy of this number, and their posted work gives up
  // when the copy no longer matches.
  std::atomic<uint64_t> publishGeneration{0};
  StreamingConfig config;
  std::string publishUrl;
  bool previewMirror[2] = {false, false};
  bool streamMirror[2] = {false, false};
  int previewScaleMode = 1;
  int previewRotation = 0;
  bool bitmapSourceActive = false;
  std::atomic<bool> externalSourceActive{false};
  IVideoSource* externalSource = nullptr;
  StreamingStats stats;
  // Taken while a report is written into stats, which happens outside the control queue.
  std::mutex statsMutex;
  uintptr_t view = 0;
  void* frameInterceptor = nullptr;
  std::unique_ptr<IVideoCapturer> capturer;
  RendererLease rendererLease;
  VideoFrameBroadcaster broadcaster;
  std::atomic<int> externalFrameCount{0};
  std::shared_ptr<VideoFrameSinkAdapter> webrtcFrameSink;
  std::unique_ptr<WebRTCImpl> webrtc;
  std::atomic<bool> audioEnabled{true};
  std::atomic<bool> videoEnabled{true};
  std::atomic<bool> cameraEnabled{true};
  std::atomic<bool> previewActive{false};
  // Decides whether the video senders have a track attached, while sendGateOpen decides whether
  // encodings are active; the two are applied independently.
  std::atomic<bool> videoSendingEnabled{true};
  std::atomic<bool> sendGateOpen{true};
  std::string whipResourceUrl;  // written by the exchange thread, read once it was joined
  // Polled at several steps of the exchange and handed to sendWhipOffer, so that a shutdown can
  // cut the negotiation short.
  WhipCancel cancel;
};

class WhipPusher::WebRTCImpl {
 public:
  explicit WebRTCImpl(Impl* owner);
  ~WebRTCImpl();

  bool initializeWebRTC();
  void releaseWebRTC();
  void closePeerConnection();
  bool createPeerConnection();
  bool addMediaTracks();
  void createOffer();
  void configureLowStreamSource();
  bool addLowStreamTrack();
  void applyAudioCodecPreference(webrtc::RtpTransceiverInterface* transceiver);

  void onPublishFrame(const std::shared_ptr<IVideoFrame>& frame);

  void configureEncodings();
  void configureLowStreamEncodings();
  void applyPublishGate();
  void applyVideoSenderTracks();

  void requestStats();
  void onStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report);

  bool hasHttpThread() const { return httpThread.joinable(); }
  void joinHttpThread();
  void startHttpThread(uint64_t generation, std::string url, std::string vhost);
  void runWhipExchange(uint64_t generation, rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc,
                       const std::string& url, const std::string& vhost);
  // Copies for threads other than the control queue (statistics).
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> currentPeerConnection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> currentLowSender();
  void applyRemoteAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer);

  class PeerConnectionObserver;
  class CreateObserver;
  class SetDescriptionObserver;
  class StatsCallback;

  // Not owned. Its address also serves as the key under which the microphone failure listener is
  // added and removed.
  Impl* const owner;
  // Handle on the shared runtime. The three thread pointers below are borrowed from it and are
  // nulled before the handle is dropped.
  std::shared_ptr<streaming::RtcRuntime> runtime;
  rtc::Thread* networkThread = nullptr;
  rtc::Thread* workerThread = nullptr;
  rtc::Thread* signalingThread = nullptr;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  rtc::scoped_refptr<LoopbackAudioDeviceModule> adm;
  // Lets releaseWebRTC run twice, by an explicit call and again from the destructor, with the
  // second run doing nothing.
  bool initialised = false;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection;
  // The connection receives this as a raw pointer, so it has to exist before the connection and is
  // reset after Close().
  std::unique_ptr<PeerConnectionObserver> connectionObserver;
  rtc::scoped_refptr<CreateObserver> offerObserver;
  rtc::scoped_refptr<SetDescriptionObserver> localObserver;
  rtc::scoped_refptr<SetDescriptionObserver> remoteObserver;
  rtc::scoped_refptr<webrtc::AudioSourceInterface> audioSource;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audioSender;
  rtc::scoped_refptr<HalvoVideoTrackSource> videoSource;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> videoSender;
  rtc::scoped_refptr<HalvoVideoTrackSource> lowSource;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> lowTrack;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> lowSender;
  // Tells the frame path whether to feed the low stream; atomic because frames arrive on another
  // thread than the one that switches it.
  std::atomic<bool> lowActive{false};
  std::atomic<int> lowFps{10};
  FrameRateThrottle lowThrottle;
  std::mutex lock;  // guards candidateCount
  int candidateCount = 0;
  // Guards the writes of peerConnection and lowSender (control queue) against the copies that
  // statistics take on other threads; the control queue reads them without it.
  std::mutex refsMutex;
  // Must be joined before a new thread is assigned to it, since assigning over a joinable
  // std::thread terminates the process.
  std::thread httpThread;
  // Statistics.
  std::atomic<int64_t> lastRequestMs{0};
  // Set from the request until the report is processed, so that passes do not overlap and history
  // needs no lock of its own.
  std::atomic<bool> requestInFlight{false};
  rtc::scoped_refptr<StatsCallback> statsCallback;
  WhipStatsHistory history;
  // What a statistics callback reaches: cleared at release, so that a report the stack delivers
  // late finds nobody instead of a released object.
  struct StatsTarget {
    // Held during a whole delivery, so clearing impl waits for a report that is being processed.
    std::mutex mutex;
    WebRTCImpl* impl = nullptr;
  };
  std::shared_ptr<StatsTarget> statsTarget = std::make_shared<StatsTarget>();
};

// Runs body on the control queue and blocks until it has finished, returning its result. Because
// the caller waits, body may capture the caller's locals by reference.
template <typename F>
auto WhipPusher::Impl::call(F&& body) -> decltype(body()) {
  using Result = decltype(body());
  // On the queue itself body must run inline: a posted task could not start before the current one
  // ends, and the wait would never finish.
  if (!controlQueue || controlQueue->IsCurrent()) return body();
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  auto finish = [&] {
    // Notifying under the lock keeps the waiter from returning, and destroying doneCv on its
    // stack, before notify_all is through.
    std::lock_guard<std::mutex> lock(doneMutex);
    done = true;
    doneCv.notify_all();
  };
  if constexpr (std::is_void_v<Result>) {
    controlQueue->PostTask([&] {
      body();
      finish();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
  } else {
    // Result must be default constructible and assignable, because the task fills it in later.
    Result result{};
    controlQueue->PostTask([&] {
      result = body();
      finish();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
    return result;
  }
}

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_WHIP_WHIP_PUSHER_IMPL_H_
