#ifndef TOVRELA_SRC_STREAMING_WHEP_WHEP_PULLER_H_
#define TOVRELA_SRC_STREAMING_WHEP_WHEP_PULLER_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/http_request.h"
#include "streaming/puller_interface.h"
#include "streaming/whep/whep_clock.h"

namespace halvo::internal {

class Executor;

// One stream name bound to a receive slot of a WHEP session.
struct SlotBinding {
  std::string source;  // empty: unbound
  std::string query;   // extra query text sent with the bind, kept current by the pause operations
  bool confirm = true;  // run the publisher check after binding
};

// What one bind request gave.
struct BindResult {
  bool queued = false;  // no session existed: the bind was only remembered
  int32_t httpStatus = 0;
  bool sourceLive = true;  // the server reported the source live, or said nothing
};

// Called with (slot, source, bound, httpStatus, reapplied).
using SlotBindResultCallback = std::function<void(int, const std::string&, bool, int, bool)>;

// The puller for protocol 1: a receive-only WebRTC session negotiated with a WHEP server, with up
// to kMaxSlots receive slots (an audio and a video transceiver each) in one peer connection, a
// private WebRTC stack, a session thread that reconnects or gives up, and a callback queue on
// which listener events are delivered.
//
// All operations may be called from any thread except the puller's own; stopPull and release must
// not be called from a listener callback.
class WhepPuller : public IPuller {
 public:
  static constexpr int kMaxSlots = 34;

  struct Options {
    // Times the supervisor and the delayed slot checks; the steady clock when null.
    std::shared_ptr<WhepClock> clock;
    // The STUN server (port 19302) of the peer connection; empty: no ICE server.
    std::string stunHost = defaultStunHost();
  };
  // The build's STUN host (TOVRELA_WHEP_STUN_HOST).
  static std::string defaultStunHost();

  WhepPuller();
  explicit WhepPuller(Options options);
  ~WhepPuller() override;

  bool initialize(const PullConfig& config) override;
  void release() override;
  bool startPull(const std::string& url, const std::string& tcUrl) override;
  void stopPull() override;
  bool isPlaying() const override;
  PullState state() const override;
  void setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) override;
  void setVolume(float volume) override;
  void setMuted(bool muted) override;
  int setPlaybackDevice(const std::string& deviceId) override;
  bool ownsPlaybackDevice() const override { return true; }
  void debugTriggerRebuild() override;
  void setReconnectPolicy(int attempts, int64_t intervalMs) override;
  int reconnectCount() const override;
  int64_t reconnectIntervalMs() const override;
  StreamingStats stats() const override;

  // Slots. A bind before the session exists is remembered (and reported queued) and sent once the
  // session resource exists; every new session re-sends all remembered bindings.
  bool bindSlot(int slot, const std::string& source, const std::string& query, BindResult* out, bool remember);
  bool bindSlotWithPublisherCheck(int slot, const std::string& source, const std::string& query, BindResult* out,
                                  bool confirm);
  bool unbindSlot(int slot);
  // Adds `count` transceiver pairs and renegotiates (PATCH); false when that fails.
  bool growSlots(int count);
  bool setSlotAudioActive(int slot, bool active);
  // `partner` < 0: none; else the partner slot is paused when this one is resumed.
  bool setSlotVideoActive(int slot, bool active, int partner);
  // Local switches: nothing is sent to the server.
  void setSlotReceiveEnabled(int slot, bool audio, bool video);
  void setSlotPreviewPlayer(int slot, std::shared_ptr<IPreviewPlayer> player);
  void setSlotBindResultCallback(SlotBindResultCallback callback);
  std::vector<StreamingStats> slotStats() const;
  // Bytes received on a slot so far; -1 while the slot has no statistics.
  int64_t slotReceivedCounter(int slot) const;
  int slotCount() const { return slotCount_.load(); }
  // The stack's statistics report of the current connection as JSON; empty without a connection or
  // when it does not come within `timeoutMs`.
  std::string statsReportJsonForTest(int timeoutMs);

  // Edits the "paused=1" flag of a slot's binding query in place.
  static void setPausedQuery(std::string& query, bool paused);
  // The size-change test of the video sinks: false for a non-positive size or an unchanged triple,
  // else stores the packed triple in `key` and returns true.
  static bool frameGeometryChanged(uint64_t& key, int width, int height, int rotation);
  // Session-only mode: the stream name and the query of a stream URL, and the session URL
  // (the URL without query and trailing '/', plus "?session=1"). False when no stream name.
  static bool splitSessionUrl(const std::string& url, std::string* sessionUrl, std::string* stream,
                              std::string* query);

 private:
  class WebRTCImpl;
  friend class WebRTCImpl;

  // Callback queue.
  void postListenerEvent(std::function<void()> event);
  void postState(PullState state, const std::string& message);
  void postError(const StreamingError& error);
  void markSessionFailed(const std::string& reason);
  void endStall(const std::string& why);

  // Supervisor.
  void sessionThreadMain();
  void runSession();
  bool waitForNegotiation();
  std::string mediaHealthWatch();
  bool waitSlotLive(int slot, int timeoutMs);
  void teardownSession();
  bool waitMs(int64_t ms);
  bool waitReconnectInterval();
  void raiseReconnect(bool active, int attempt, int maxAttempts, const std::string& text);

  // Slots.
  void reapplySlots();
  bool sendSlotRequest(const std::string& resource, const std::string& params, unsigned* status,
                       std::string* body, HttpHeaderList* headers, std::string* error);
  void runPublisherCheck(int slot, const std::string& source, int64_t baseline);
  std::string vhost();

  std::shared_ptr<IPreviewPlayer> slotPlayer(int slot) const;
  // Re-sends the remembered bindings on the slot queue once a new session's answer is applied.
  void postSlotReapply();

  const std::shared_ptr<WhepClock> clock_;
  const std::string stunHost_;
  std::atomic<int32_t> lastHttpStatus_{0};
  std::unique_ptr<WebRTCImpl> impl_;
  // Serialises what changes the peer connection's transceivers (slot growth) with closing it.
  std::mutex rtcMutex_;
  mutable std::mutex mutex_;  // config_, url_, resourceUrl_, impl_, bindings_, slotBindResultCallback_
  PullConfig config_;
  std::string url_;
  std::string resourceUrl_;
  std::atomic<int32_t> state_{static_cast<int32_t>(PullState::IDLE)};
  std::atomic<bool> shouldStop_{false};
  std::atomic<bool> initialized_{false};
  std::shared_ptr<IPreviewPlayer> previewPlayer_;  // atomic access only
  std::array<std::shared_ptr<IPreviewPlayer>, kMaxSlots> slotPlayers_;  // atomic access only
  std::atomic<int32_t> slotCount_{1};
  std::array<std::atomic<bool>, kMaxSlots> slotAudioOff_{};
  std::array<std::atomic<bool>, kMaxSlots> slotVideoOff_{};
  std::vector<SlotBinding> bindings_;
  SlotBindResultCallback slotBindResultCallback_;
  std::string sessionStream_;
  std::string sessionQuery_;
  std::array<std::atomic<bool>, kMaxSlots> slotLive_{};
  std::atomic<bool> slotControlUnsupported_{false};
  std::recursive_mutex slotMutex_;
  std::atomic<float> volume_{1.0f};
  std::atomic<bool> muted_{false};
  std::mutex deviceMutex_;
  std::string playbackDeviceId_;
  bool playbackDeviceApplied_ = false;
  std::string appliedPlaybackDeviceId_;
  bool httpThreadRunning();
  // Joins the HTTP exchange thread, unless it is the calling thread.
  void joinHttpThread();
  // Starts `work` as the HTTP exchange thread once the previous one has ended.
  void startHttpThread(std::function<void()> work);
  std::thread sessionThread_;
  // The HTTP exchange: started on the stack's signaling thread, joined by stop and by the next
  // exchange.
  std::mutex httpThreadMutex_;  // guards httpThread_
  std::thread httpThread_;
  int32_t reconnectAttemptsOverride_ = -1;
  int64_t reconnectIntervalOverrideMs_ = -1;
  std::mutex sessionMutex_;
  std::condition_variable sessionCv_;
  bool iceConnected_ = false;
  bool sessionFailed_ = false;
  std::string failureReason_;
  bool iceDisconnected_ = false;
  std::atomic<int64_t> videoFramesReceived_{0};
  std::atomic<int64_t> audioFramesReceived_{0};
  std::atomic<bool> videoAvailable_{true};
  std::atomic<bool> rebuildRequested_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> connectedReported_{false};
  std::atomic<bool> callbacksActive_{false};
  std::shared_ptr<Executor> callbackQueue_;
  // Re-applies the bindings of each new session. Its slot requests block on the network (10 s a
  // request, 8 s more to grow the session), which must not hold up the events on callbackQueue_.
  std::shared_ptr<Executor> slotQueue_;
  mutable std::mutex statsMutex_;
  StreamingStats sessionStats_;
  std::array<StreamingStats, kMaxSlots> perSlotStats_;
  std::atomic<bool> firstVideoReported_{false};
  std::atomic<bool> firstAudioReported_{false};
};

// The puller for protocol 1, not yet initialised.
std::unique_ptr<IPuller> createWhepPuller();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_WHEP_WHEP_PULLER_H_
