#include "signaling/pc_server_client.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "api/sequence_checker.h"
#include "api/units/time_delta.h"
#include "internal/thread_name.h"
#include "rtc_base/helpers.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace halvo {
namespace {

constexpr char kThreadName[] = "pc_signaling";
constexpr size_t kHeadBufferBytes = 1024;
constexpr size_t kReadChunk = 65535;
constexpr char kDeviceIdCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

// The name is a bare query key: nothing in it may end the key or the request line.
std::string sanitizeName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || c == '#' || c == '&' || c == '?') c = '_';
  }
  return out;
}

bool isBlockingError(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == EINPROGRESS;
}

// Value of header `name` inside `head` (exact, case-sensitive "\r\n" + name + ": "), up to the
// next CRLF.
bool findHeader(const std::string& head, const char* name, std::string* value) {
  const std::string key = std::string("\r\n") + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return false;
  at += key.size();
  size_t end = head.find("\r\n", at);
  *value = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return true;
}

}  // namespace

bool parsePeerLine(const std::string& line, PeerInfo* peer) {
  size_t comma = line.find(',');
  if (comma == std::string::npos || comma == 0) return false;
  peer->name = line.substr(0, comma);
  peer->id = atoi(line.c_str() + comma + 1);
  size_t second = line.find(',', comma + 1);
  peer->connected = second != std::string::npos && atoi(line.c_str() + second + 1) != 0;
  return true;
}

PeerServerReplyRead readPeerServerReply(const std::string& buffer, PeerServerReply* reply) {
  const size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos) return PeerServerReplyRead::kIncomplete;
  std::string head = buffer.substr(0, headEnd);
  std::string value;
  if (!findHeader(head, "Content-Length", &value)) return PeerServerReplyRead::kNoLength;
  const unsigned long long length = strtoull(value.c_str(), nullptr, 10);
  if (length > PcServerClient::kMaxBodyBytes) return PeerServerReplyRead::kTooLong;
  if (buffer.size() < headEnd + 4 + length) return PeerServerReplyRead::kIncomplete;

  reply->closeConnection = findHeader(head, "Connection", &value) && value == "close";
  size_t space = head.find(' ');
  reply->status = space == std::string::npos ? -1 : atoi(head.c_str() + space + 1);
  if (findHeader(head, "Pragma", &value)) reply->pragma = atoi(value.c_str());
  reply->hasSessionToken = findHeader(head, "X-Session-Token", &reply->sessionToken);
  reply->body = buffer.substr(headEnd + 4, static_cast<size_t>(length));
  reply->head = std::move(head);
  return PeerServerReplyRead::kComplete;
}

std::vector<PeerInfo> parsePeerList(const std::string& body, int ownId) {
  std::vector<PeerInfo> peers;
  size_t start = 0;
  for (size_t end = body.find('\n'); end != std::string::npos; start = end + 1, end = body.find('\n', start)) {
    std::string line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    PeerInfo peer;
    if (parsePeerLine(line, &peer) && peer.id != ownId) peers.push_back(peer);
  }
  return peers;
}

class PcServerClient::StackClock : public PcServerClient::Clock {
 public:
  int64_t nowMs() override { return rtc::TimeMillis(); }
  void postDelayed(rtc::Thread* thread, absl::AnyInvocable<void() &&> task,
                   int64_t delayMs) override {
    thread->PostDelayedTask(std::move(task), webrtc::TimeDelta::Millis(delayMs));
  }
};

PcServerClient::PcServerClient() : PcServerClient(std::make_unique<StackClock>()) {}

PcServerClient::PcServerClient(std::unique_ptr<Clock> clock)
    : thread_(rtc::Thread::CreateWithSocketServer()), clock_(std::move(clock)) {
  thread_->SetName(kThreadName, nullptr);
  thread_->Start();
  thread_->BlockingCall([this] {
    internal::setCurrentThreadName(kThreadName);
    safety_ = webrtc::PendingTaskSafetyFlag::Create();
  });
}

PcServerClient::~PcServerClient() {
  thread_->BlockingCall([this] {
    reconnectEnabled_ = false;
    ++generation_;
    reset();
    safety_->SetNotAlive();
    control_.reset();
    longPoll_.reset();
  });
  thread_->Stop();
  thread_.reset();
}

void PcServerClient::setCallbacks(SignedInCallback onSignedIn, DisconnectedCallback onDisconnected,
                                  PeerListCallback onPeerList, MessageCallback onMessageFromPeer,
                                  PeerChangedCallback onPeerChanged,
                                  ServerErrorCallback onServerError) {
  thread_->BlockingCall([&] {
    onSignedIn_ = std::move(onSignedIn);
    onDisconnected_ = std::move(onDisconnected);
    onPeerList_ = std::move(onPeerList);
    onMessageFromPeer_ = std::move(onMessageFromPeer);
    onPeerChanged_ = std::move(onPeerChanged);
    onServerError_ = std::move(onServerError);
  });
}

int PcServerClient::connect(const std::string& url, const std::string& clientName,
                            const std::string& apiKey, const std::string& deviceId) {
  if (apiKey.empty() || apiKey.find_first_of("\r\n") != std::string::npos) return -1;
  if (deviceId.empty() || deviceId.find_first_not_of(kDeviceIdCharacters) != std::string::npos) {
    return -1;
  }
  std::string text = url;
  if (text.find("://") != std::string::npos && text.rfind("http://", 0) != 0) return -1;
  if (!text.empty() && text.back() == '/') text.pop_back();
  size_t scheme = text.find("://");
  if (scheme != std::string::npos) text = text.substr(scheme + 3);
  std::string host = text;
  int port = kDefaultPort;
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = atoi(text.c_str() + colon + 1);
  }

  rtc::SocketAddress address;
  rtc::IPAddress ip;
  if (rtc::IPFromString(host, &ip)) {
    address = rtc::SocketAddress(ip, port);
  } else {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
      if (found != nullptr) freeaddrinfo(found);
      ServerErrorCallback report;
      thread_->BlockingCall([&] { report = onServerError_; });
      if (report) report(-1, "DNS resolution failed for " + host);
      return -1;
    }
    const auto* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    address = rtc::SocketAddress(rtc::IPAddress(first->sin_addr), port);
    freeaddrinfo(found);
  }

  return thread_->BlockingCall([&] {
    if (state_ != 0) return -1;
    serverAddress_ = address;
    clientName_ = clientName;
    apiKey_ = apiKey;
    deviceId_ = deviceId;
    reconnectEnabled_ = true;
    startSignIn();
    return state_ == 1 || reconnectEnabled_ ? 0 : -1;
  });
}

void PcServerClient::disconnect() {
  thread_->BlockingCall([this] {
    reconnectEnabled_ = false;
    ++generation_;
    safety_->SetNotAlive();
    reset();
  });
}

bool PcServerClient::isSignedIn() const { return ownId_.load() != -1; }

int PcServerClient::sendToPeer(int peerId, const std::string& message) {
  thread_->PostTask(webrtc::SafeTask(
      safety_, [this, peerId, message] { sendMessageNow(peerId, message); }));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Connection life (signaling thread).

void PcServerClient::postTimer(absl::AnyInvocable<void() &&> task, int64_t delayMs) {
  clock_->postDelayed(thread_.get(), webrtc::SafeTask(safety_, std::move(task)), delayMs);
}

void PcServerClient::startSignIn() {
  RTC_DCHECK_RUN_ON(thread_.get());
  rtc::SocketServer* server = thread_->socketserver();
  control_.reset(server->CreateSocket(serverAddress_.family(), SOCK_STREAM));
  longPoll_.reset(server->CreateSocket(serverAddress_.family(), SOCK_STREAM));
  if (!control_ || !longPoll_) {
    RTC_LOG(LS_ERROR) << "PcServerClient: cannot create sockets";
    fail(true);
    return;
  }
  control_->SignalCloseEvent.connect(this, &PcServerClient::onClose);
  longPoll_->SignalCloseEvent.connect(this, &PcServerClient::onClose);
  control_->SignalConnectEvent.connect(this, &PcServerClient::onControlWritable);
  control_->SignalWriteEvent.connect(this, &PcServerClient::onControlWritable);
  longPoll_->SignalConnectEvent.connect(this, &PcServerClient::onLongPollConnected);
  control_->SignalReadEvent.connect(this, &PcServerClient::onControlRead);
  longPoll_->SignalReadEvent.connect(this, &PcServerClient::onLongPollRead);

  requestToSend_ = "GET /sign_in?" + sanitizeName(clientName_) + "&device_id=" + deviceId_ +
                   " HTTP/1.0\r\nX-Api-Key: " + apiKey_ + "\r\n\r\n";
  controlBuffer_.clear();
  longPollBuffer_.clear();
  state_ = 1;
  lastGoodReplyMs_ = clock_->nowMs();
  ++generation_;
  if (control_->Connect(serverAddress_) != 0) {
    fail(true);
    return;
  }
  startLivenessCheck(generation_);
}

void PcServerClient::startLivenessCheck(uint64_t generation) {
  postTimer([this, generation] { livenessCheck(generation); }, kLivenessCheckMs);
}

void PcServerClient::livenessCheck(uint64_t generation) {
  if (generation != generation_ || !reconnectEnabled_) return;
  if (clock_->nowMs() - lastGoodReplyMs_ > kLivenessLimitMs) {
    fail(true);
    return;
  }
  startLivenessCheck(generation);
}

void PcServerClient::reset() {
  state_ = 0;
  if (control_) control_->Close();
  if (longPoll_) longPoll_->Close();
  requestToSend_.clear();
  controlBuffer_.clear();
  longPollBuffer_.clear();
  pending_.clear();
  ownId_ = -1;
  sessionToken_.clear();
}

void PcServerClient::fail(bool reconnect) {
  RTC_DCHECK_RUN_ON(thread_.get());
  const int previous = state_;
  reset();
  ++generation_;
  if (previous != 0 && onDisconnected_) onDisconnected_();
  if (!reconnect) reconnectEnabled_ = false;
  if (!reconnectEnabled_) return;
  const int n = reconnectAttempts_++;
  const int64_t seconds = std::min<int64_t>(int64_t{1} << std::min(n, 6), 60);
  const int64_t delayMs = seconds * 1000 + rtc::CreateRandomId() % 1000;
  const uint64_t generation = generation_;
  postTimer(
      [this, generation] {
        if (reconnectEnabled_ && generation == generation_) startSignIn();
      },
      delayMs);
}

// ---------------------------------------------------------------------------------------------
// Socket events (signaling thread).

void PcServerClient::onControlWritable(rtc::Socket* socket) {
  if (socket != control_.get() || requestToSend_.empty()) return;
  int sent = control_->Send(requestToSend_.data(), requestToSend_.size());
  if (sent > 0) {
    requestToSend_.erase(0, static_cast<size_t>(sent));
    return;
  }
  if (!isBlockingError(control_->GetError())) fail(true);
}

void PcServerClient::onLongPollConnected(rtc::Socket* socket) {
  if (socket != longPoll_.get()) return;
  char head[kHeadBufferBytes];
  int length = snprintf(head, sizeof(head), "GET /wait?peer_id=%i HTTP/1.0\r\nAuthorization: Bearer %s\r\n\r\n",
                        ownId_.load(), sessionToken_.c_str());
  if (length < 0 || static_cast<size_t>(length) >= sizeof(head)) {
    // A token that leaves no room would cut the request; it will not fit on a retry either.
    RTC_LOG(LS_ERROR) << "PcServerClient: session token too long for a request";
    fail(false);
    return;
  }
  if (longPoll_->Send(head, static_cast<size_t>(length)) < length) fail(true);
}

bool PcServerClient::readInto(rtc::Socket* socket, std::string* buffer) {
  char chunk[kReadChunk];
  for (;;) {
    int received = socket->Recv(chunk, sizeof(chunk), nullptr);
    if (received <= 0) break;
    buffer->append(chunk, static_cast<size_t>(received));
    if (buffer->size() > kMaxReplyBytes) {
      RTC_LOG(LS_ERROR) << "PcServerClient: reply too long";
      fail(false);
      return false;
    }
  }
  return true;
}

bool PcServerClient::completeReply(rtc::Socket* socket, const std::string& buffer, Reply* reply) {
  switch (readPeerServerReply(buffer, reply)) {
    case PeerServerReplyRead::kIncomplete:
      return false;
    case PeerServerReplyRead::kNoLength:
      RTC_LOG(LS_ERROR) << "PcServerClient: no Content-Length in response";
      return false;
    case PeerServerReplyRead::kTooLong:
      RTC_LOG(LS_ERROR) << "PcServerClient: reply body too long";
      fail(false);
      return false;
    case PeerServerReplyRead::kComplete:
      break;
  }
  if (reply->closeConnection) socket->Close();
  return true;
}

bool PcServerClient::acceptStatus(const Reply& reply, bool* keepConnection) {
  *keepConnection = false;
  if (reply.status == 200) {
    lastGoodReplyMs_ = clock_->nowMs();
    return true;
  }
  RTC_LOG(LS_ERROR) << "PcServerClient: server returned status " << reply.status;
  const bool connected = state_ == 2;
  switch (reply.status) {
    case 401:
      if (connected) {
        fail(true);
        break;
      }
      [[fallthrough]];
    case 400:
    case 403:
      fail(false);
      if (onServerError_) onServerError_(reply.status, "Peer server request rejected");
      break;
    case 404:
      if (connected) {
        if (onServerError_) onServerError_(404, "Peer unavailable");
        *keepConnection = true;
      } else {
        fail(true);
      }
      break;
    default:
      fail(true);
      break;
  }
  return false;
}

void PcServerClient::handleSignInReply(const Reply& reply) {
  reconnectAttempts_ = 0;
  ownId_ = reply.pragma;
  sessionToken_ = reply.sessionToken;
  RTC_LOG(LS_INFO) << "PcServerClient: signed in, my_id=" << reply.pragma;
  if (!reply.body.empty() && onPeerList_) onPeerList_(parsePeerList(reply.body, reply.pragma));
  if (onSignedIn_) onSignedIn_(reply.pragma);
}

void PcServerClient::onControlRead(rtc::Socket* socket) {
  if (socket != control_.get()) return;
  if (!readInto(socket, &controlBuffer_)) return;
  Reply reply;
  if (!completeReply(socket, controlBuffer_, &reply)) return;
  bool keep = false;
  if (!acceptStatus(reply, &keep)) {
    if (keep) {
      controlBuffer_.clear();
      if (control_->GetState() == rtc::Socket::CS_CLOSED) sendNextQueued();
    }
    return;
  }
  if (ownId_.load() == -1) {
    if (!reply.hasSessionToken || reply.sessionToken.empty()) {
      fail(false);
      if (onServerError_) onServerError_(400, "Server requires protocol v2");
      return;
    }
    handleSignInReply(reply);
    if (state_ == 0) return;  // a callback disconnected
  }
  controlBuffer_.clear();
  if (state_ == 1) {
    state_ = 2;
    connectLongPoll();
  } else if (state_ == 2) {
    sendNextQueued();
  }
}

void PcServerClient::deliverWaitReply(const Reply& reply) {
  if (reply.pragma == ownId_.load()) {
    PeerInfo peer;
    if (parsePeerLine(reply.body.substr(0, reply.body.find('\n')), &peer) && onPeerChanged_) {
      onPeerChanged_(peer.id, peer.name, peer.connected);
    }
  } else if (!reply.body.empty() && onMessageFromPeer_) {
    onMessageFromPeer_(reply.pragma, reply.body);
  }
}

void PcServerClient::onLongPollRead(rtc::Socket* socket) {
  if (socket != longPoll_.get()) return;
  if (!readInto(socket, &longPollBuffer_)) return;
  Reply reply;
  if (!completeReply(socket, longPollBuffer_, &reply)) return;
  bool keep = false;
  if (acceptStatus(reply, &keep)) {
    deliverWaitReply(reply);
  } else if (!keep) {
    return;
  }
  longPollBuffer_.clear();
  if (state_ == 2 && longPoll_->GetState() == rtc::Socket::CS_CLOSED) connectLongPoll();
}

void PcServerClient::onClose(rtc::Socket* socket, int error) {
  RTC_DCHECK_RUN_ON(thread_.get());
  socket->Close();
  if (state_ == 0) return;
  if (error != 0) {
    fail(true);
    return;
  }
  if (socket == longPoll_.get()) {
    if (state_ == 2) connectLongPoll();
  } else if (socket == control_.get()) {
    if (state_ == 1) {
      fail(true);  // closed before answering the sign-in
    } else {
      sendNextQueued();
    }
  }
}

void PcServerClient::connectLongPoll() {
  longPollBuffer_.clear();
  if (longPoll_->Connect(serverAddress_) != 0) fail(true);
}

// ---------------------------------------------------------------------------------------------
// Messages (signaling thread).

void PcServerClient::sendMessageNow(int peerId, const std::string& body) {
  RTC_DCHECK_RUN_ON(thread_.get());
  if (state_ != 2 || ownId_.load() == -1) return;
  char head[kHeadBufferBytes];
  int length = snprintf(head, sizeof(head),
                        "POST /message?peer_id=%i&to=%i HTTP/1.0\r\nAuthorization: Bearer "
                        "%s\r\nContent-Length: %zu\r\nContent-Type: text/plain\r\n\r\n",
                        ownId_.load(), peerId, sessionToken_.c_str(), body.size());
  if (length < 0 || static_cast<size_t>(length) >= sizeof(head)) {
    RTC_LOG(LS_ERROR) << "PcServerClient: session token too long for a request";
    fail(false);
    return;
  }
  std::string request(head, static_cast<size_t>(length));
  request += body;
  if (control_ && control_->GetState() == rtc::Socket::CS_CLOSED) {
    requestToSend_ = std::move(request);
    controlBuffer_.clear();
    if (control_->Connect(serverAddress_) != 0) fail(true);
    return;
  }
  if (pending_.size() >= kMaxQueuedMessages) {
    RTC_LOG(LS_ERROR) << "PcServerClient: message queue full";
    fail(true);
    return;
  }
  pending_.push_back(std::move(request));
}

void PcServerClient::sendNextQueued() {
  if (pending_.empty()) return;
  requestToSend_ = std::move(pending_.front());
  pending_.pop_front();
  // Bytes of the previous exchange belong to a closed connection.
  controlBuffer_.clear();
  if (control_->Connect(serverAddress_) != 0) fail(true);
}

}  // namespace halvo
