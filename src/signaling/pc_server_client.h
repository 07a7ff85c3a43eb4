#ifndef TOVRELA_SRC_SIGNALING_PC_SERVER_CLIENT_H_
#define TOVRELA_SRC_SIGNALING_PC_SERVER_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/pending_task_safety_flag.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"

namespace halvo {

// One entry of the peer server's presence list.
struct PeerInfo {
  int id = -1;
  std::string name;
  bool connected = false;
};

// One reply of the peer server as read from its connection.
struct PeerServerReply {
  int status = -1;
  std::string head;
  std::string body;
  int pragma = -1;  // the "Pragma" header: the peer id the reply is about
  bool hasSessionToken = false;
  std::string sessionToken;
  bool closeConnection = false;  // "Connection: close"
};

// Client of the peer server, the rendezvous through which two devices exchange the offer, answer
// and ICE texts of a call. Speaks HTTP/1.0 over plain TCP, one request per connection: /sign_in
// once, a long-poll /wait that is always kept open, and /message for each text to a peer, one at a
// time and in order. Reconnects by itself after failures with exponential back-off, and treats 45
// seconds without a good reply as a lost link.
//
// All protocol work, timers and callbacks run on the client's own thread "pc_signaling";
// callbacks must not block it. connect(), disconnect(), setCallbacks() and the destructor wait for
// that thread and must not be called from it (or from a callback); sendToPeer() only posts;
// isSignedIn() may be called from any thread. One object serves one series of connections: after
// disconnect() its timers are dead, and the owner makes a new client for the next connect().
// The API key and session token never reach a log line.
class PcServerClient : public sigslot::has_slots<> {
 public:
  // The time source of the liveness check and back-off timers. The default is the stack's
  // monotonic clock with the signaling thread's delayed tasks.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual int64_t nowMs() = 0;
    // Runs `task` on `thread` once `delayMs` have passed on this clock.
    virtual void postDelayed(rtc::Thread* thread, absl::AnyInvocable<void() &&> task,
                             int64_t delayMs) = 0;
  };

  using SignedInCallback = std::function<void(int ownId)>;
  using DisconnectedCallback = std::function<void()>;
  using PeerListCallback = std::function<void(const std::vector<PeerInfo>& peers)>;
  using MessageCallback = std::function<void(int fromPeerId, const std::string& message)>;
  using PeerChangedCallback =
      std::function<void(int peerId, const std::string& name, bool connected)>;
  using ServerErrorCallback = std::function<void(int code, const std::string& text)>;

  // Limits of one reply and of the send queue.
  static constexpr size_t kMaxBodyBytes = 0x100000;
  static constexpr size_t kMaxReplyBytes = 0x104000;
  static constexpr size_t kMaxQueuedMessages = 256;
  static constexpr int64_t kLivenessCheckMs = 5000;
  static constexpr int64_t kLivenessLimitMs = 45000;
  static constexpr int kDefaultPort = 8888;

  PcServerClient();
  explicit PcServerClient(std::unique_ptr<Clock> clock);
  virtual ~PcServerClient();
  PcServerClient(const PcServerClient&) = delete;
  PcServerClient& operator=(const PcServerClient&) = delete;

  // Each replaces the previous one; set them before connect().
  void setCallbacks(SignedInCallback onSignedIn, DisconnectedCallback onDisconnected,
                    PeerListCallback onPeerList, MessageCallback onMessageFromPeer,
                    PeerChangedCallback onPeerChanged, ServerErrorCallback onServerError);

  // "http://host[:port]" or "host[:port]" (port 8888 when none). 0 when signing in has started
  // or a retry is scheduled; -1 for a refused argument (empty or multi-line API key, device id
  // outside [A-Za-z0-9_-], another scheme), a failed name lookup (reported through onServerError
  // on this thread) or a client that is already connected.
  int connect(const std::string& url, const std::string& clientName, const std::string& apiKey,
              const std::string& deviceId);
  // Closes both connections and stops every timer for good. No callback is raised.
  void disconnect();
  bool isSignedIn() const;
  // Queues `message` for `peerId` and returns 0 at once; dropped unless signed in.
  int sendToPeer(int peerId, const std::string& message);

 private:
  class StackClock;

  // Everything below runs on the signaling thread.
  void startSignIn();
  void startLivenessCheck(uint64_t generation);
  void livenessCheck(uint64_t generation);
  void fail(bool reconnect);
  void reset();
  void postTimer(absl::AnyInvocable<void() &&> task, int64_t delayMs);

  void onControlWritable(rtc::Socket* socket);
  void onLongPollConnected(rtc::Socket* socket);
  void onControlRead(rtc::Socket* socket);
  void onLongPollRead(rtc::Socket* socket);
  void onClose(rtc::Socket* socket, int error);

  // Reads what the socket holds into `buffer`. False when the reply outgrew its limit (handled).
  bool readInto(rtc::Socket* socket, std::string* buffer);
  using Reply = PeerServerReply;
  // Whether `buffer` holds a whole reply; fills `reply` then. False also after a failure.
  bool completeReply(rtc::Socket* socket, const std::string& buffer, Reply* reply);
  // Status handling; true when the reply is a 200 to be processed.
  bool acceptStatus(const Reply& reply, bool* keepConnection);
  void handleSignInReply(const Reply& reply);
  void deliverWaitReply(const Reply& reply);
  void sendMessageNow(int peerId, const std::string& body);
  void sendNextQueued();
  void connectLongPoll();

  std::unique_ptr<rtc::Thread> thread_;
  const std::unique_ptr<Clock> clock_;
  std::unique_ptr<rtc::Socket> control_;
  std::unique_ptr<rtc::Socket> longPoll_;
  std::string requestToSend_;
  std::string controlBuffer_;
  std::string longPollBuffer_;
  std::deque<std::string> pending_;
  int state_ = 0;  // 0 not connected, 1 signing in, 2 connected
  std::atomic<int> ownId_{-1};
  std::string clientName_;
  std::string apiKey_;
  std::string deviceId_;
  std::string sessionToken_;
  bool reconnectEnabled_ = false;
  uint64_t generation_ = 0;
  int reconnectAttempts_ = 0;
  int64_t lastGoodReplyMs_ = 0;
  rtc::SocketAddress serverAddress_;
  rtc::scoped_refptr<webrtc::PendingTaskSafetyFlag> safety_;

  SignedInCallback onSignedIn_;
  DisconnectedCallback onDisconnected_;
  PeerListCallback onPeerList_;
  MessageCallback onMessageFromPeer_;
  PeerChangedCallback onPeerChanged_;
  ServerErrorCallback onServerError_;
};

// Parses one presence line "name,id,connected" (connected optional, any non-zero number is true).
// False for a line without a comma or with an empty name.
bool parsePeerLine(const std::string& line, PeerInfo* peer);

// What the start of a connection's received bytes holds: a whole reply (head up to a blank line,
// a Content-Length header and that many body bytes), not yet, a head without a length, or a body
// longer than PcServerClient::kMaxBodyBytes. Headers are matched by exact name.
enum class PeerServerReplyRead { kIncomplete, kComplete, kNoLength, kTooLong };
PeerServerReplyRead readPeerServerReply(const std::string& buffer, PeerServerReply* reply);

// The presence lines of a sign-in reply's body (each ended by "\n", an "\r" before it dropped),
// without the entry of `ownId`.
std::vector<PeerInfo> parsePeerList(const std::string& body, int ownId);

}  // namespace halvo

#endif  // TOVRELA_SRC_SIGNALING_PC_SERVER_CLIENT_H_
