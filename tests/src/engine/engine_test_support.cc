#include "tests/src/engine/engine_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <future>
#include <utility>

#include "runtime/internal_config.h"

namespace test_support {

std::vector<std::string> RecordingHandler::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingHandler::eventsStartingWith(const std::string& prefix) const {
  std::vector<std::string> matching;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& event : events_) {
    if (event.compare(0, prefix.size(), prefix) == 0) matching.push_back(event);
  }
  return matching;
}

bool RecordingHandler::waitFor(const std::string& prefix, size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const std::string& event : events_) {
      if (event.compare(0, prefix.size(), prefix) == 0) ++seen;
    }
    return seen >= count;
  });
}

void RecordingHandler::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void RecordingHandler::runInNextEvent(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextAction_ = std::move(action);
}

void RecordingHandler::runOnEvent(const std::string& prefix, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  eventActionPrefix_ = prefix;
  eventAction_ = std::move(action);
}

void RecordingHandler::record(std::string line) {
  std::function<void()> action;
  std::function<void()> eventAction;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    action = std::move(nextAction_);
    nextAction_ = nullptr;
    if (eventAction_ && line.rfind(eventActionPrefix_, 0) == 0) {
      eventAction = std::move(eventAction_);
      eventAction_ = nullptr;
    }
  }
  if (action) action();
  if (eventAction) eventAction();
  // Notified under the lock: a waiter that sees the event may destroy the handler at once.
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(line));
  changed_.notify_all();
}

void RecordingHandler::onConnectionStateChanged(halvo::ConnectionState state, int reason,
                                                const std::string& message) {
  record("onConnectionStateChanged " + std::to_string(state) + " " + std::to_string(reason) + " " + message);
}

void RecordingHandler::onLocalConnectionStateChanged(halvo::ConnectionState state) {
  record("onLocalConnectionStateChanged " + std::to_string(state));
}

void RecordingHandler::onPublishStateChanged(halvo::PublishState state, halvo::PublishStateReason reason) {
  record("onPublishStateChanged " + std::to_string(state) + " " + std::to_string(reason));
}

void RecordingHandler::onLocalVideoStateChanged(halvo::LocalVideoState state, halvo::LocalVideoStateReason reason) {
  record("onLocalVideoStateChanged " + std::to_string(state) + " " + std::to_string(reason));
}

void RecordingHandler::onLocalAudioStateChanged(halvo::LocalAudioState state, halvo::LocalAudioStateReason reason) {
  record("onLocalAudioStateChanged " + std::to_string(state) + " " + std::to_string(reason));
}

void RecordingHandler::onError(halvo::ErrorCode code, const std::string& message) {
  record("onError " + std::to_string(code) + " " + message);
}

void RecordingHandler::onPeerServerConnected(int ownPeerId) {
  record("onPeerServerConnected " + std::to_string(ownPeerId));
}

void RecordingHandler::onPeerServerDisconnected() { record("onPeerServerDisconnected"); }

void RecordingHandler::onPeerList(const std::vector<halvo::PeerServerInfo>& peers) {
  std::string line = "onPeerList";
  for (const halvo::PeerServerInfo& peer : peers) {
    line += " " + std::to_string(peer.id) + ":" + peer.name + ":" + (peer.connected ? "1" : "0");
  }
  record(line);
}

void RecordingHandler::onPeerOnline(int peerId, const std::string& name) {
  record("onPeerOnline " + std::to_string(peerId) + " " + name);
}

void RecordingHandler::onPeerOffline(int peerId) { record("onPeerOffline " + std::to_string(peerId)); }

void RecordingHandler::onCameraSwitched(halvo::CameraFacing facing) {
  record("onCameraSwitched " + std::to_string(facing));
}

void RecordingHandler::onDuration(int64_t seconds) { record("onDuration " + std::to_string(seconds)); }

void RecordingHandler::onMessageReceived(const std::string& userId, const std::string& message) {
  record("onMessageReceived " + userId + " " + message);
}

void RecordingHandler::onIncomingCall(int peerId, const std::string& text) {
  record("onIncomingCall " + std::to_string(peerId) + " " + text);
}

void RecordingHandler::onUserLeave(const std::string& userId, int reason) {
  record("onUserLeave " + userId + " " + std::to_string(reason));
}

void RecordingHandler::onScreenShareStarted() { record("onScreenShareStarted"); }

void RecordingHandler::onScreenShareStopped(int reason) { record("onScreenShareStopped " + std::to_string(reason)); }

void RecordingHandler::onRemoteVideoEnabled(const std::string& userId, bool enabled) {
  record("onRemoteVideoEnabled " + userId + " " + (enabled ? "1" : "0"));
}

void RecordingHandler::onRemoteAudioEnabled(const std::string& userId, bool enabled) {
  record("onRemoteAudioEnabled " + userId + " " + (enabled ? "1" : "0"));
}

void RecordingHandler::onRemoteVideoStateChanged(const std::string& userId, halvo::RemoteVideoState state,
                                                 halvo::RemoteMediaStateReason reason) {
  record("onRemoteVideoStateChanged " + userId + " " + std::to_string(state) + " " + std::to_string(reason));
}

void RecordingHandler::onRemoteAudioStateChanged(const std::string& userId, halvo::RemoteAudioState state,
                                                 halvo::RemoteMediaStateReason reason) {
  record("onRemoteAudioStateChanged " + userId + " " + std::to_string(state) + " " + std::to_string(reason));
}

void RecordingHandler::onFirstRemoteVideoFrameArrived(const std::string& userId, int /*elapsedMs*/) {
  record("onFirstRemoteVideoFrameArrived " + userId);
}

void RecordingHandler::onFirstRemoteAudioFrame(const std::string& userId, int /*elapsedMs*/) {
  record("onFirstRemoteAudioFrame " + userId);
}

void RecordingHandler::onRemoteVideoSizeChanged(const std::string& userId, int width, int height) {
  record("onRemoteVideoSizeChanged " + userId + " " + std::to_string(width) + "x" + std::to_string(height));
}

void RecordingHandler::onQoeLocalReceiveChanged(const std::string& userId, bool video, bool receiving) {
  record("onQoeLocalReceiveChanged " + userId + " " + (video ? "video" : "audio") + " " + (receiving ? "1" : "0"));
}

void RecordingHandler::onRemoteScreenShareStateChanged(const std::string& userId, halvo::ScreenShareState state) {
  record("onRemoteScreenShareStateChanged " + userId + " " + std::to_string(state));
}

ScopedInternalConfig::ScopedInternalConfig(const std::string& json) { write(json); }

ScopedInternalConfig::~ScopedInternalConfig() { halvo::InternalConfig::instance().setPath(""); }

void ScopedInternalConfig::write(const std::string& json) {
  folder_.writeFile("halvo_sdk_internal.json", json);
  halvo::InternalConfig::instance().setPath(folder_.file("halvo_sdk_internal.json"));
}

void flushCallbacks(halvo::InteractiveEngineImpl& engine) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  engine.postToCallbackQueue([done] { done->set_value(); });
  ran.wait_for(kEngineWait);
}

void flushControl(halvo::InteractiveEngineImpl& engine) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  engine.postToControlQueue([done] { done->set_value(); });
  ran.wait_for(kEngineWait);
}

CallbackGate::CallbackGate(halvo::InteractiveEngineImpl& engine) {
  engine.postToCallbackQueue([state = state_] {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->opened.wait(lock, [&state] { return state->open; });
  });
}

CallbackGate::~CallbackGate() { open(); }

void CallbackGate::open() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = true;
  }
  state_->opened.notify_all();
}

namespace {

// One request on its own connection; the whole reply, or empty on failure.
std::string httpExchange(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

std::string headerValue(const std::string& reply, const std::string& name) {
  std::string lower = reply;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  size_t begin = at + 2 + name.size() + 1;
  while (begin < reply.size() && reply[begin] == ' ') ++begin;
  return reply.substr(begin, reply.find("\r\n", begin) - begin);
}

}  // namespace

bool manualSignIn(uint16_t port, const std::string& name, const std::string& deviceId,
                  const std::string& apiKey, ManualPeer* peer) {
  const std::string reply = httpExchange(
      port, "GET /sign_in?" + name + "&device_id=" + deviceId + " HTTP/1.0\r\nX-Api-Key: " + apiKey + "\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.0 200") != 0 && reply.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  const std::string id = headerValue(reply, "pragma");
  peer->token = headerValue(reply, "x-session-token");
  if (id.empty() || peer->token.empty()) return false;
  peer->id = std::stoi(id);
  return true;
}

bool manualSignOut(uint16_t port, const ManualPeer& peer) {
  const std::string reply = httpExchange(port, "GET /sign_out?peer_id=" + std::to_string(peer.id) +
                                                   " HTTP/1.0\r\nAuthorization: Bearer " + peer.token +
                                                   "\r\n\r\n");
  return reply.find(" 200 ") != std::string::npos;
}

}  // namespace test_support
