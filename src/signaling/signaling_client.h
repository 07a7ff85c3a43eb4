#ifndef TOVRELA_SRC_SIGNALING_SIGNALING_CLIENT_H_
#define TOVRELA_SRC_SIGNALING_SIGNALING_CLIENT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "halvo/engine_types.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"
#include "signaling/message_codec.h"
#include "signaling/signaling_socket.h"

namespace halvo {

// Time of a SignalingClient: the monotonic clock of its deadlines and the worker's wait. Tests
// install one they drive.
class SignalingClock {
 public:
  virtual ~SignalingClock() = default;
  virtual int64_t nowNs() = 0;
  // Waits on `wake` (whose mutex `lock` holds) until `ns` passed on this clock or `done()`.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t ns,
                    const std::function<bool()>& done) = 0;
};

// The outcome of a request: 0 and an empty text for a reply, -1 "signaling timeout: no ACK"
// when the resends ran out, or the code and text of an ERROR reply.
using SignalingCompletion = std::function<void(int code, const std::string& message)>;

// The WebSocket client of one channel's room signaling: connection, reconnects within a time
// window, keep-alive, the send gate that holds everything but JOIN and AUTH until JOIN_OK,
// resends until a reply carries the same sequence number, and routing of received messages.
//
// Threads: every public method may be called from any thread, but connect, disconnect and the
// destructor not from the socket's io thread "halvo-sig-io" or the worker "halvo-sig-worker"
// (they join both). Every callback reaches the owner as a task handed to the dispatcher, tagged
// with the connection generation and dropped once it moved on; only a LEAVE completion runs at
// once on the io thread, so it must only signal.
class SignalingClient {
 public:
  // Runs one callback of the client on the owner's side (the engine posts it to its control
  // queue).
  using Dispatcher = std::function<void(std::function<void()> task)>;
  using CallbackDispatcher = Dispatcher;

  struct CloseInfo {
    int code = 0;
    bool fatal = false;            // 4401-4410 except 4406: never reconnect
    bool windowExhausted = false;  // a reconnect would have ended outside the window
  };

  using ConnectedCallback = std::function<void()>;
  using DisconnectedCallback = std::function<void(int code, const std::string& reason, bool terminal)>;
  using ErrorCallback = std::function<void(int code, const std::string& message)>;
  using MessageCallback = std::function<void(const std::string& type, const std::string& text)>;
  using StateCallback = std::function<void(ConnectionState state, const CloseInfo& info)>;

  static constexpr int64_t kResendIntervalMs = 3000;
  static constexpr int64_t kPingIntervalMs = 6000;
  static constexpr int64_t kWorkerTickMs = 250;
  static constexpr uint64_t kDefaultReconnectWindowMs = 30000;

  // Throws std::invalid_argument without a dispatcher. `clock` and `random` default to the
  // steady clock and a random device.
  SignalingClient(std::string url, Dispatcher dispatcher, std::shared_ptr<SignalingClock> clock = nullptr,
                  std::function<uint32_t()> random = nullptr);
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // 0 when an attempt started or already connected; -1 when the socket refused to start one.
  int connect();
  // Closes, stops the worker, cancels reconnecting and drops pending requests unrun.
  void disconnect();

  void setUrl(const std::string& url);
  std::string url() const;
  void setToken(const std::string& token);
  void setClientInfo(const SignalingClientInfo& info);
  void setCallbacks(ConnectedCallback connected, DisconnectedCallback disconnected, ErrorCallback error);
  void setMessageCallback(MessageCallback callback);
  void setStateCallback(StateCallback callback);
  void setReconnectPolicy(bool enabled, int limit);
  void setReconnectWindowMs(uint64_t windowMs);
  uint64_t reconnectWindowMs() const;

  bool connected() const { return connected_.load(); }
  // JOIN_OK arrived on the current connection.
  bool joined() const { return joined_.load(); }

  // Sends: 0 sent or held by the gate, -1 not sent. Tri-states: negative absent.
  int sendAuth(const std::string& token);
  int sendJoin(bool reconnect, int lowStream, int publishing, SignalingCompletion completion);
  int sendLeave(const std::string& reason, SignalingCompletion completion);
  int sendOffer(const std::string& to, const std::string& sdp, const std::string& mid = std::string());
  int sendAnswer(const std::string& to, const std::string& sdp, const std::string& mid = std::string());
  int sendIce(const std::string& to, const std::string& candidate, const std::string& sdpMid, int sdpMLineIndex);
  int sendAudioControl(bool audio);
  int sendMediaControl(bool audio, bool video, const std::string& videoSource, const std::string& videoOffReason,
                       int lowStream, int publishing, SignalingCompletion completion);
  // The engine's media state as a JSON object ("audio", "video", "videoSource",
  // "videoOffReason", "lowStream", "publishing"); -1 when it cannot be read.
  int sendMediaControl(const std::string& state, SignalingCompletion completion);
  // An unreliable message held by the gate is never sent and gives -1.
  int sendMessage(const std::string& message, const std::string& to, SignalingCompletion completion,
                  const std::string& ch, bool reliable);
  int sendAdminAck(const std::string& commandId, bool publishAudioAllowed, bool publishVideoAllowed,
                   const std::string& result);
  int sendRoomSync(const std::string& roomEpoch, int64_t needVer, bool fresh, SignalingCompletion completion);

  // The delay before reconnect attempt `attempt` (1 for the first) for the random draw `r`:
  // max(1, min(4, 2 + 2^(attempt-1)/10) + jitter) seconds, jitter -0.2..0.2 s.
  static int64_t reconnectDelayMs(int attempt, uint32_t r);

 private:
  struct PendingRequest {
    std::string text;
    std::string type;
    std::set<std::string> payloadKeys;
    int retriesLeft = 0;
    int64_t deadlineNs = 0;
    bool sent = false;
    SignalingCompletion completion;
  };

  void onSocketOpen();
  void onSocketClose(int code, const std::string& reason);
  void onSocketError(int code, const std::string& message);
  void onSocketMessage(const std::string& text);

  void workerLoop();
  void setState(ConnectionState state);
  void post(std::function<void()> task);
  int64_t nowNs() const;
  int64_t nowMs() const { return nowNs() / 1000000; }
  SignalingClientInfo infoCopy() const;

  int sendTracked(const std::string& text, const std::string& type, int64_t seq, int retries,
                  SignalingCompletion completion);
  int sendRaw(const std::string& text);
  void flushGate();
  void scanDeadlines();
  bool completePending(int64_t seq, const SignalingMessage& message);

  const Dispatcher dispatcher_;
  const std::shared_ptr<SignalingClock> clock_;
  const std::function<uint32_t()> random_;
  const std::shared_ptr<std::atomic<int64_t>> generation_;

  std::mutex apiMutex_;  // serialises connect, disconnect and the destructor

  mutable webrtc::Mutex stateMutex_;
  std::string url_ RTC_GUARDED_BY(stateMutex_);
  std::string token_ RTC_GUARDED_BY(stateMutex_);
  SignalingClientInfo info_ RTC_GUARDED_BY(stateMutex_);
  bool reconnectEnabled_ RTC_GUARDED_BY(stateMutex_) = true;
  int reconnectLimit_ RTC_GUARDED_BY(stateMutex_) = 5;
  uint64_t reconnectWindowMs_ RTC_GUARDED_BY(stateMutex_) = kDefaultReconnectWindowMs;
  int64_t windowStartMs_ RTC_GUARDED_BY(stateMutex_) = 0;
  int64_t reconnectDueNs_ RTC_GUARDED_BY(stateMutex_) = 0;
  bool reconnectScheduled_ RTC_GUARDED_BY(stateMutex_) = false;
  ConnectionState state_ RTC_GUARDED_BY(stateMutex_) = CONNECTION_STATE_DISCONNECTED;
  CloseInfo closeInfo_ RTC_GUARDED_BY(stateMutex_);
  ConnectedCallback connectedCallback_ RTC_GUARDED_BY(stateMutex_);
  DisconnectedCallback disconnectedCallback_ RTC_GUARDED_BY(stateMutex_);
  ErrorCallback errorCallback_ RTC_GUARDED_BY(stateMutex_);
  MessageCallback messageCallback_ RTC_GUARDED_BY(stateMutex_);
  StateCallback stateCallback_ RTC_GUARDED_BY(stateMutex_);
  std::map<int64_t, PendingRequest> pending_ RTC_GUARDED_BY(stateMutex_);

  std::atomic<bool> connected_{false};
  std::atomic<bool> joined_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> attempts_{0};
  std::atomic<int64_t> connectedAtMs_{0};
  std::atomic<int64_t> sequence_{0};

  std::mutex workerMutex_;  // guards running_, nextPingNs_ and the worker's wait
  std::condition_variable workerWake_;
  bool running_ = false;
  int64_t nextPingNs_ = 0;
  std::thread worker_;

  SignalingSocket socket_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_SIGNALING_SIGNALING_CLIENT_H_
