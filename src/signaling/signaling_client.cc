#include "signaling/signaling_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/thread_name.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

using nlohmann::json;

constexpr int64_t kNsPerMs = 1000000;
constexpr int kDefaultRetries = 3;
constexpr char kTimeoutText[] = "signaling timeout: no ACK";

class SteadyClock final : public SignalingClock {
 public:
  int64_t nowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t ns,
            const std::function<bool()>& done) override {
    wake.wait_for(lock, std::chrono::nanoseconds(ns), done);
  }
};

std::function<uint32_t()> defaultRandom() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  auto mutex = std::make_shared<std::mutex>();
  return [engine, mutex] {
    std::lock_guard<std::mutex> lock(*mutex);
    return static_cast<uint32_t>((*engine)());
  };
}

std::set<std::string> payloadKeysOf(const std::string& text) {
  std::set<std::string> keys;
  try {
    const json message = json::parse(text);
    const auto payload = message.find("payload");
    if (payload != message.end() && payload->is_object()) {
      for (auto it = payload->begin(); it != payload->end(); ++it) keys.insert(it.key());
    }
  } catch (const json::exception&) {
  }
  return keys;
}

// Code and text of an ERROR reply's payload for the request it answers.
void mapServerError(const std::string& payloadText, int* code, std::string* message) {
  *code = -1;
  *message = "server error";
  try {
    const json payload = json::parse(payloadText.empty() ? std::string("{}") : payloadText);
    const auto text = payload.find("message");
    if (text != payload.end() && text->is_string()) *message = text->get<std::string>();
    const auto value = payload.find("code");
    if (value == payload.end()) return;
    if (value->is_number_integer()) {
      *code = value->is_number_unsigned() ? static_cast<int>(value->get<uint64_t>())
                                          : static_cast<int>(value->get<int64_t>());
    } else if (value->is_number_float()) {
      *code = static_cast<int>(std::trunc(value->get<double>()));
    } else if (value->is_string()) {
      const std::string name = value->get<std::string>();
      *code = name == "call_full" ? 1001 : name == "publish_full" ? 1002 : 1000;
      *message = name + ": " + *message;
    }
  } catch (const json::exception&) {
  }
}

int triStateOf(const json& state, const char* key) {
  const auto it = state.find(key);
  if (it == state.end() || !it->is_boolean()) return -1;
  return it->get<bool>() ? 1 : 0;
}

}  // namespace

SignalingClient::SignalingClient(std::string url, Dispatcher dispatcher, std::shared_ptr<SignalingClock> clock,
                                 std::function<uint32_t()> random)
    : dispatcher_(dispatcher ? std::move(dispatcher)
                             : throw std::invalid_argument("Signaling callback dispatcher is required")),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      random_(random ? std::move(random) : defaultRandom()),
      generation_(std::make_shared<std::atomic<int64_t>>(0)),
      url_(std::move(url)) {
  SignalingSocket::Handlers handlers;
  handlers.onOpen = [this] { onSocketOpen(); };
  handlers.onClose = [this](int code, const std::string& reason) { onSocketClose(code, reason); };
  handlers.onError = [this](int code, const std::string& message) { onSocketError(code, message); };
  handlers.onMessage = [this](const std::string& text) { onSocketMessage(text); };
  socket_.setHandlers(std::move(handlers));
  RTC_LOG(LS_INFO) << "SignalingClient created with URL: " << maskSecrets(url_);
}

SignalingClient::~SignalingClient() {
  disconnect();
  generation_->fetch_add(1);
}

int64_t SignalingClient::nowNs() const { return clock_->nowNs(); }

void SignalingClient::post(std::function<void()> task) {
  const int64_t generation = generation_->load();
  dispatcher_([current = generation_, generation, task = std::move(task)] {
    if (current->load() == generation) task();
  });
}

SignalingClientInfo SignalingClient::infoCopy() const {
  webrtc::MutexLock lock(&stateMutex_);
  return info_;
}

// ---- Configuration. ----

void SignalingClient::setUrl(const std::string& url) {
  webrtc::MutexLock lock(&stateMutex_);
  url_ = url;
}

std::string SignalingClient::url() const {
  webrtc::MutexLock lock(&stateMutex_);
  return url_;
}

void SignalingClient::setToken(const std::string& token) {
  webrtc::MutexLock lock(&stateMutex_);
  token_ = token;
}

void SignalingClient::setClientInfo(const SignalingClientInfo& info) {
  webrtc::MutexLock lock(&stateMutex_);
  info_ = info;
}

void SignalingClient::setCallbacks(ConnectedCallback connected, DisconnectedCallback disconnected,
                                   ErrorCallback error) {
  webrtc::MutexLock lock(&stateMutex_);
  connectedCallback_ = std::move(connected);
  disconnectedCallback_ = std::move(disconnected);
  errorCallback_ = std::move(error);
}

void SignalingClient::setMessageCallback(MessageCallback callback) {
  webrtc::MutexLock lock(&stateMutex_);
  messageCallback_ = std::move(callback);
}

void SignalingClient::setStateCallback(StateCallback callback) {
  webrtc::MutexLock lock(&stateMutex_);
  stateCallback_ = std::move(callback);
}

void SignalingClient::setReconnectPolicy(bool enabled, int limit) {
  webrtc::MutexLock lock(&stateMutex_);
  reconnectEnabled_ = enabled;
  reconnectLimit_ = limit;
}

void SignalingClient::setReconnectWindowMs(uint64_t windowMs) {
  webrtc::MutexLock lock(&stateMutex_);
  reconnectWindowMs_ = windowMs;
}

uint64_t SignalingClient::reconnectWindowMs() const {
  webrtc::MutexLock lock(&stateMutex_);
  return reconnectWindowMs_;
}

// ---- Connection. ----

int SignalingClient::connect() {
  std::lock_guard<std::mutex> api(apiMutex_);
  if (connected_.load()) {
    RTC_LOG(LS_WARNING) << "Already connected";
    return 0;
  }
  std::string url;
  std::string token;
  {
    webrtc::MutexLock lock(&stateMutex_);
    url = url_;
    token = token_;
  }
  RTC_LOG(LS_INFO) << "Connecting to signaling server: " << maskSecrets(url);
  generation_->fetch_add(1);
  stopped_.store(false);
  attempts_.store(0);
  connectedAtMs_.store(0);
  {
    webrtc::MutexLock lock(&stateMutex_);
    windowStartMs_ = 0;
  }
  setState(CONNECTION_STATE_CONNECTING);
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (!running_) {
      running_ = true;
      nextPingNs_ = nowNs() + kPingIntervalMs * kNsPerMs;
      worker_ = std::thread([this] { workerLoop(); });
    }
  }
  const int result = socket_.connect(url, token);
  if (result != 0) RTC_LOG(LS_ERROR) << "Failed to initiate WebSocket connection";
  return result;
}

void SignalingClient::disconnect() {
  std::lock_guard<std::mutex> api(apiMutex_);
  stopped_.store(true);
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    running_ = false;
  }
  workerWake_.notify_all();
  if (worker_.joinable()) worker_.join();
  socket_.close();
  generation_->fetch_add(1);
  connected_.store(false);
  joined_.store(false);
  std::map<int64_t, PendingRequest> dropped;
  {
    webrtc::MutexLock lock(&stateMutex_);
    dropped.swap(pending_);
    reconnectScheduled_ = false;
  }
  dropped.clear();
  setState(CONNECTION_STATE_DISCONNECTED);
  RTC_LOG(LS_INFO) << "Disconnected from signaling server";
}

void SignalingClient::setState(ConnectionState state) {
  StateCallback callback;
  CloseInfo info;
  {
    webrtc::MutexLock lock(&stateMutex_);
    if (state_ == state) return;
    state_ = state;
    callback = stateCallback_;
    info = closeInfo_;
  }
  RTC_LOG(LS_INFO) << "Signaling room state -> " << static_cast<int>(state);
  if (callback) post([callback, state, info] { callback(state, info); });
}

void SignalingClient::onSocketOpen() {
  connected_.store(true);
  connectedAtMs_.store(nowMs());
  {
    webrtc::MutexLock lock(&stateMutex_);
    closeInfo_ = CloseInfo();
  }
  setState(CONNECTION_STATE_CONNECTED);
  ConnectedCallback callback;
  {
    webrtc::MutexLock lock(&stateMutex_);
    callback = connectedCallback_;
  }
  if (callback) post(callback);
}

void SignalingClient::onSocketError(int code, const std::string& message) {
  ErrorCallback callback;
  {
    webrtc::MutexLock lock(&stateMutex_);
    callback = errorCallback_;
  }
  if (callback) post([callback, code, message] { callback(code, message); });
}

int64_t SignalingClient::reconnectDelayMs(int attempt, uint32_t r) {
  const int exponent = std::min(std::max(attempt - 1, 0), 15);
  const int64_t baseMs = std::min<int64_t>(4000, 2000 + (int64_t{1} << exponent) * 100);
  const int64_t jitterMs = (static_cast<int64_t>(r % 201) - 100) * 2;
  return std::max<int64_t>(1000, baseMs + jitterMs);
}

void SignalingClient::onSocketClose(int code, const std::string& reason) {
  const int64_t now = nowMs();
  const int64_t connectedAt = connectedAtMs_.exchange(0);
  const bool wasConnected = connected_.load();
  const bool wasJoined = joined_.load();
  bool reset = false;
  if (wasConnected && connectedAt > 0) {
    const int64_t uptime = now - connectedAt;
    if (uptime >= 20000 || (wasJoined && uptime >= 5000)) {
      attempts_.store(0);
      reset = true;
    }
  }
  connected_.store(false);
  joined_.store(false);

  const bool fatal = code >= 4401 && code <= 4410 && code != 4406;
  const int attempt = attempts_.load() + 1;
  const int64_t delay = reconnectDelayMs(attempt, random_());
  const bool stopped = stopped_.load();
  bool reconnect;
  int64_t intoWindow;
  uint64_t window;
  {
    webrtc::MutexLock lock(&stateMutex_);
    if (reset || windowStartMs_ == 0) windowStartMs_ = now;
    window = reconnectWindowMs_;
    const bool enabled = reconnectEnabled_ && reconnectLimit_ > 0;
    reconnect = !stopped && !fatal && enabled && delay + now - windowStartMs_ <= static_cast<int64_t>(window);
    if (!stopped) closeInfo_ = CloseInfo{code, fatal, !fatal && !reconnect && enabled};
    intoWindow = now - windowStartMs_;
  }
  if (reconnect) {
    setState(CONNECTION_STATE_RECONNECTING);
    attempts_.store(attempt);
    {
      webrtc::MutexLock lock(&stateMutex_);
      reconnectDueNs_ = nowNs() + delay * kNsPerMs;
      reconnectScheduled_ = true;
    }
    RTC_LOG(LS_INFO) << "Signaling reconnect #" << attempt << " in " << delay << "ms (" << reason << ", "
                     << intoWindow << "ms into a " << window << "ms window)";
  } else if (!stopped) {
    setState(CONNECTION_STATE_FAILED);
  }
  if (stopped) return;
  DisconnectedCallback callback;
  {
    webrtc::MutexLock lock(&stateMutex_);
    callback = disconnectedCallback_;
  }
  if (callback) post([callback, code, reason, terminal = !reconnect] { callback(code, reason, terminal); });
}

void SignalingClient::workerLoop() {
  internal::setCurrentThreadName("halvo-sig-worker");
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(workerMutex_);
      clock_->wait(lock, workerWake_, kWorkerTickMs * kNsPerMs, [this] { return !running_; });
      if (!running_) return;
    }
    bool reconnectNow = false;
    std::string url;
    std::string token;
    {
      webrtc::MutexLock lock(&stateMutex_);
      if (reconnectScheduled_ && nowNs() >= reconnectDueNs_) {
        reconnectScheduled_ = false;
        if (!stopped_.load()) {
          reconnectNow = true;
          url = url_;
          token = token_;
        }
      }
    }
    if (reconnectNow) {
      RTC_LOG(LS_INFO) << "Signaling reconnect attempt " << attempts_.load();
      setState(CONNECTION_STATE_CONNECTING);
      socket_.connect(url, token);
      continue;
    }
    if (!connected_.load()) continue;
    bool ping = false;
    {
      std::lock_guard<std::mutex> lock(workerMutex_);
      const int64_t now = nowNs();
      if (now >= nextPingNs_) {
        nextPingNs_ = now + kPingIntervalMs * kNsPerMs;
        ping = true;
      }
    }
    if (ping) {
      const std::string text = MessageCodec::encodePing(infoCopy(), ++sequence_);
      if (!text.empty()) sendRaw(text);
    }
    scanDeadlines();
  }
}

// ---- Sending. ----

int SignalingClient::sendRaw(const std::string& text) {
  if (!connected_.load()) {
    RTC_LOG(LS_WARNING) << "Cannot send: not connected";
    return -1;
  }
  return socket_.send(text);
}

int SignalingClient::sendTracked(const std::string& text, const std::string& type, int64_t seq, int retries,
                                 SignalingCompletion completion) {
  if (text.empty()) return -1;
  const bool joinOrAuth = type == "JOIN" || type == "AUTH";
  const bool control = type == "CONTROL";
  std::set<std::string> keys;
  if (control) keys = payloadKeysOf(text);
  const bool connected = connected_.load();
  const bool joined = joined_.load();
  const bool gateOpen = connected && (joined || joinOrAuth);
  const bool stored = retries > 0 || completion != nullptr;
  std::vector<PendingRequest> superseded;
  {
    webrtc::MutexLock lock(&stateMutex_);
    if (control) {
      for (auto it = pending_.begin(); it != pending_.end();) {
        const std::set<std::string>& old = it->second.payloadKeys;
        const bool overlaps = it->second.type == "CONTROL" &&
                              std::any_of(keys.begin(), keys.end(), [&old](const std::string& key) {
                                return old.count(key) > 0;
                              });
        if (overlaps) {
          superseded.push_back(std::move(it->second));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (stored) {
      PendingRequest& request = pending_[seq];
      request.text = text;
      request.type = type;
      request.payloadKeys = std::move(keys);
      request.retriesLeft = retries;
      request.deadlineNs = nowNs() + kResendIntervalMs * kNsPerMs;
      request.sent = gateOpen;
      request.completion = std::move(completion);
    }
  }
  superseded.clear();
  if (gateOpen) return sendRaw(text);
  RTC_LOG(LS_INFO) << "Signaling gate closed (connected=" << (connected ? 1 : 0) << " joined=" << (joined ? 1 : 0)
                   << "), queued " << type << " seq=" << seq;
  // What is not kept is never sent later: an unreliable message is lost here.
  return stored ? 0 : -1;
}

void SignalingClient::flushGate() {
  std::vector<std::string> texts;
  {
    webrtc::MutexLock lock(&stateMutex_);
    const int64_t deadline = nowNs() + kResendIntervalMs * kNsPerMs;
    for (auto& [seq, request] : pending_) {
      if (request.sent) continue;
      texts.push_back(request.text);
      request.sent = true;
      request.deadlineNs = deadline;
    }
  }
  for (const std::string& text : texts) sendRaw(text);
}

void SignalingClient::scanDeadlines() {
  std::vector<std::string> resend;
  std::vector<SignalingCompletion> expired;
  {
    webrtc::MutexLock lock(&stateMutex_);
    const int64_t now = nowNs();
    for (auto it = pending_.begin(); it != pending_.end();) {
      PendingRequest& request = it->second;
      if (!request.sent || now < request.deadlineNs) {
        ++it;
        continue;
      }
      if (request.retriesLeft <= 0) {
        if (request.completion) expired.push_back(std::move(request.completion));
        it = pending_.erase(it);
        continue;
      }
      --request.retriesLeft;
      request.deadlineNs = now + kResendIntervalMs * kNsPerMs;
      resend.push_back(request.text);
      ++it;
    }
  }
  for (const std::string& text : resend) sendRaw(text);
  for (SignalingCompletion& completion : expired) {
    post([completion = std::move(completion)] { completion(-1, kTimeoutText); });
  }
}

bool SignalingClient::completePending(int64_t seq, const SignalingMessage& message) {
  if (seq == 0) return false;
  SignalingCompletion completion;
  bool leave;
  {
    webrtc::MutexLock lock(&stateMutex_);
    const auto it = pending_.find(seq);
    if (it == pending_.end()) return false;
    leave = it->second.type == "LEAVE";
    completion = std::move(it->second.completion);
    pending_.erase(it);
  }
  if (!completion) return false;
  int code = 0;
  std::string text;
  if (message.type == "ERROR") mapServerError(message.payload, &code, &text);
  if (leave) {
    completion(code, text);
  } else {
    post([completion = std::move(completion), code, text] { completion(code, text); });
  }
  return true;
}

void SignalingClient::onSocketMessage(const std::string& text) {
  RTC_LOG(LS_VERBOSE) << "Received message: " << maskSecrets(text);
  const SignalingMessage message = MessageCodec::decode(text);
  if (message.type.empty()) {
    RTC_LOG(LS_WARNING) << "Failed to decode message";
    return;
  }
  if (message.type == "PONG") {
    completePending(message.seq, message);
    if (message.payload.size() >= 9 && message.payload.find("\"roomVer\"") != std::string::npos) {
      MessageCallback callback;
      {
        webrtc::MutexLock lock(&stateMutex_);
        callback = messageCallback_;
      }
      if (callback) post([callback, text] { callback("PONG", text); });
    }
    return;
  }
  if (message.type == "JOIN_OK") {
    joined_.store(true);
    flushGate();
  }
  const bool handled = completePending(message.seq, message);
  if (message.type == "MESSAGE_ACK") return;
  if (message.type == "ERROR" && handled) {
    RTC_LOG(LS_INFO) << "Signaling ERROR seq=" << message.seq << " handled by its request's completion";
    return;
  }
  RTC_LOG(LS_INFO) << "Signaling received: type=" << message.type << " from=" << message.from;
  MessageCallback callback;
  {
    webrtc::MutexLock lock(&stateMutex_);
    callback = messageCallback_;
  }
  if (callback) post([callback, type = message.type, text] { callback(type, text); });
}

// ---- Send operations. ----

int SignalingClient::sendAuth(const std::string& token) {
  const int64_t seq = ++sequence_;
  return sendTracked(MessageCodec::encodeAuth(infoCopy(), seq, token), "AUTH", seq, kDefaultRetries, nullptr);
}

int SignalingClient::sendJoin(bool reconnect, int lowStream, int publishing, SignalingCompletion completion) {
  const int64_t seq = ++sequence_;
  return sendTracked(MessageCodec::encodeJoin(infoCopy(), seq, reconnect, lowStream, publishing), "JOIN", seq,
                     kDefaultRetries, std::move(completion));
}

int SignalingClient::sendLeave(const std::string& reason, SignalingCompletion completion) {
  const int64_t seq = ++sequence_;
  return sendTracked(MessageCodec::encodeLeave(infoCopy(), seq, reason), "LEAVE", seq, 0, std::move(completion));
}

int SignalingClient::sendOffer(const std::string& to, const std::string& sdp, const std::string& mid) {
  const int64_t seq = ++sequence_;
  return sendTracked(MessageCodec::encodeOffer(infoCopy(), seq, to, sdp, mid), "OFFER", seq, kDefaultRetries,
                     nullptr);
}

int SignalingClient::sendAnswer(const std::string& to, const std::string& sdp, const std::string& mid) {
  const int64_t seq = ++sequence_;
  return sendTracked(MessageCodec::encodeAnswer(infoCopy(), seq, to, sdp, mid), "ANSWER", seq, kDefaultRetries,
                     nullptr);
}

int SignalingClient::sendIce(const std::string& to, const std::string& candidate, const std::string& sdpMid,
                             int sdpMLineIndex) {
  const int64_t seq = ++sequence_;
  return sendTracked(MessageCodec::encodeIce(infoCopy(), seq, to, candidate, sdpMid, sdpMLineIndex), "ICE", seq,
                     kDefaultRetries, nullptr);
}

int SignalingClient::sendAudioControl(bool audio) {
  const int64_t seq = ++sequence_;
  return sendTracked(MessageCodec::encodeAudioControl(infoCopy(), seq, audio), "CONTROL", seq, kDefaultRetries,
                     nullptr);
}

int SignalingClient::sendMediaControl(bool audio, bool video, const std::string& videoSource,
                                      const std::string& videoOffReason, int lowStream, int publishing,
                                      SignalingCompletion completion) {
  const int64_t seq = ++sequence_;
  return sendTracked(
      MessageCodec::encodeControl(infoCopy(), seq, audio, video, videoSource, videoOffReason, lowStream, publishing),
      "CONTROL", seq, kDefaultRetries, std::move(completion));
}

int SignalingClient::sendMediaControl(const std::string& state, SignalingCompletion completion) {
  json parsed;
  try {
    parsed = json::parse(state);
  } catch (const json::exception& e) {
    RTC_LOG(LS_ERROR) << "SignalingClient: unreadable media state: " << e.what();
    return -1;
  }
  if (!parsed.is_object()) return -1;
  const auto flag = [&parsed](const char* key) {
    const auto it = parsed.find(key);
    return it != parsed.end() && it->is_boolean() && it->get<bool>();
  };
  const auto text = [&parsed](const char* key) {
    const auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return sendMediaControl(flag("audio"), flag("video"), text("videoSource"), text("videoOffReason"),
                          triStateOf(parsed, "lowStream"), triStateOf(parsed, "publishing"), std::move(completion));
}

int SignalingClient::sendMessage(const std::string& message, const std::string& to, SignalingCompletion completion,
                                 const std::string& ch, bool reliable) {
  const int64_t seq = ++sequence_;
  return sendTracked(MessageCodec::encodeMessage(infoCopy(), seq, message, to, ch), "MESSAGE", seq,
                     reliable ? kDefaultRetries : 0, reliable ? std::move(completion) : nullptr);
}

int SignalingClient::sendAdminAck(const std::string& commandId, bool publishAudioAllowed, bool publishVideoAllowed,
                                  const std::string& result) {
  const int64_t seq = ++sequence_;
  return sendTracked(
      MessageCodec::encodeAdminAck(infoCopy(), seq, commandId, publishAudioAllowed, publishVideoAllowed, result),
      "ADMIN_ACK", seq, kDefaultRetries, nullptr);
}

int SignalingClient::sendRoomSync(const std::string& roomEpoch, int64_t needVer, bool fresh,
                                  SignalingCompletion completion) {
  const int64_t seq = ++sequence_;
  return sendTracked(MessageCodec::encodeRoomSync(infoCopy(), seq, roomEpoch, needVer, fresh), "ROOM_SYNC", seq, 0,
                     std::move(completion));
}

}  // namespace halvo
