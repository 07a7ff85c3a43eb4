#include "tests/src/engine/channels/channel_test_support.h"

#include "tests/support/log_capture.h"

namespace channel_test {

std::vector<std::string> RoomHandler::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t RoomHandler::count(const std::string& line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const std::string& event : events_) n += event == line;
  return n;
}

bool RoomHandler::waitFor(const std::string& line, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const std::string& event : events_) n += event == line;
    return n >= count;
  });
}

void RoomHandler::record(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(line));
  changed_.notify_all();
}

void RoomHandler::onJoinChannelSuccess(const std::string& channelId, const std::string& userId, int elapsed) {
  record("joined " + channelId + " " + userId + " " + std::to_string(elapsed));
}
void RoomHandler::onLeaveChannel(int) { record("left"); }
void RoomHandler::onConnectionStateChanged(halvo::ConnectionState state, int reason, const std::string&) {
  record("state " + std::to_string(state) + " " + std::to_string(reason));
}
void RoomHandler::onUserJoined(const std::string& userId, int) { record("userJoined " + userId); }
void RoomHandler::onUserLeave(const std::string& userId, int reason) {
  record("userLeave " + userId + " " + std::to_string(reason));
}
void RoomHandler::onError(halvo::ErrorCode code, const std::string& message) {
  record("error " + std::to_string(code) + " " + message);
}
void RoomHandler::onMessageReceived(const std::string& userId, const std::string& message) {
  record("message " + userId + " " + message);
}
void RoomHandler::onTokenWillExpire(int seconds) { record("tokenWillExpire " + std::to_string(seconds)); }
void RoomHandler::onTokenExpired() { record("tokenExpired"); }
void RoomHandler::onPublishStateChanged(halvo::PublishState state, halvo::PublishStateReason reason) {
  record("publish " + std::to_string(state) + " " + std::to_string(reason));
}
void RoomHandler::onLocalPublishPermissionChanged(bool audioAllowed, bool videoAllowed, const std::string& reason) {
  record("permission " + std::to_string(audioAllowed) + " " + std::to_string(videoAllowed) + " " + reason);
}
void RoomHandler::onKicked(const std::string& reason, int code, const std::string& ruleId) {
  record("kicked " + reason + " " + std::to_string(code) + " " + ruleId);
}
void RoomHandler::onLocalConnectionStateChanged(halvo::ConnectionState state) {
  record("uplink " + std::to_string(state));
}

RoomEngine::RoomEngine(const std::string& engineName, const std::string& signalingUrl) : name(engineName) {
  engine.setEventHandler(&handler);
  engine.setInputEventCallback([this](const std::string& peer, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_.emplace_back(peer, payload);
    received_.notify_all();
  });
  engine.setDataCallback([this](const std::string& peer, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.emplace_back(peer, bytes);
    received_.notify_all();
  });
  halvo::EngineConfig config;
  config.appId = "room-test";
  config.signalingUrl = signalingUrl;
  config.logDir = logs_.path();
  initialized_ = engine.initialize(config) == 0;
}

RoomEngine::~RoomEngine() { engine.release(); }

bool RoomEngine::join(const std::string& room, int callType, const halvo::ChannelMediaOptions& options) {
  if (engine.joinChannel("", room, name, callType, options) != 0) return false;
  return handler.waitFor("joined " + room + " " + name + " 0");
}

bool RoomEngine::waitForOpenChannel(const std::string& peer) {
  // Each holder logs its channels opening; any engine's line wakes this wait, so the channel is
  // looked at again after every such line.
  test_support::LogCapture log;
  const auto deadline = std::chrono::steady_clock::now() + kRoomWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (engine.dataBufferedAmount(peer, "") >= 0) return true;
    log.waitFor("]: DataChannel(bulk) state: open", std::chrono::milliseconds(100));
    log.clear();
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> RoomEngine::inputs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputs_;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> RoomEngine::data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

bool RoomEngine::waitForInputs(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return received_.wait_for(lock, kRoomWait, [&] { return inputs_.size() >= count; });
}

bool RoomEngine::waitForData(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return received_.wait_for(lock, kRoomWait, [&] { return data_.size() >= count; });
}

}  // namespace channel_test
