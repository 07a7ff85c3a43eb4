#include "tests/app/e2e/scripted_controller.h"

#include <string.h>

#include <utility>

namespace e2e {

namespace {

constexpr int kConnected = 2;

}  // namespace

ScriptedController::ScriptedController(std::string device_id, std::string log_dir)
    : device_id_(std::move(device_id)),
      log_dir_(std::move(log_dir)),
      pairing_(
          device_id_, [this](const std::string& text) { tovrela_engine_send_message(engine_, peer_.c_str(), text.c_str()); },
          [this](std::chrono::milliseconds wait, std::deque<std::string>* texts) {
            return receivePairingTexts(wait, texts);
          }) {}

ScriptedController::~ScriptedController() {
  if (engine_ != 0) {
    tovrela_engine_disconnect_peer_server(engine_);
    tovrela_engine_destroy(engine_);
  }
}

bool ScriptedController::signIn(const std::string& url, const std::string& api_key) {
  engine_ = tovrela_engine_create();
  if (engine_ == 0) return false;
  HalvoPeerServerCallbacks peer;
  memset(&peer, 0, sizeof(peer));
  peer.user_data = this;
  peer.on_peer_server_connected = onSignedIn;
  HalvoEngineEventCallbacks events;
  memset(&events, 0, sizeof(events));
  events.user_data = this;
  events.on_connection_state_changed = onConnectionState;
  events.on_message_received = onMessage;
  events.on_user_leave = onUserLeave;
  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "scripted-controller";
  config.log_dir = log_dir_.c_str();
  if (tovrela_engine_set_peer_server_callbacks(engine_, &peer) != 0 ||
      tovrela_engine_set_callbacks(engine_, &events) != 0 || tovrela_engine_initialize(engine_, &config) != 0 ||
      tovrela_engine_configure_peer_server(engine_, device_id_.c_str()) != 0 ||
      tovrela_engine_connect_peer_server(engine_, url.c_str(), device_id_.c_str(), api_key.c_str()) != 0) {
    return false;
  }
  return waitFor([this] { return own_id_ != 0; }, std::chrono::seconds(60));
}

bool ScriptedController::call(int peer) {
  uint32_t before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = connected_count_;
    pairing_texts_.clear();
  }
  peer_ = std::to_string(peer);
  if (tovrela_engine_call_peer(engine_, peer) != 0) return false;
  return waitFor([this, before] { return connected_count_ > before; }, std::chrono::seconds(60));
}

void ScriptedController::hangUp() {
  tovrela_engine_hangup_peer(engine_);
}

void ScriptedController::forgetTrust() {
  pairing_.forgetTrust();
}

bool ScriptedController::pairWith(const std::string& pin) {
  pairing_.begin();
  return pairing_.untilPaired(pin);
}

bool ScriptedController::receivePairingTexts(std::chrono::milliseconds wait, std::deque<std::string>* texts) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, wait, [this] { return !pairing_texts_.empty(); });
  texts->swap(pairing_texts_);
  return connection_state_ == kConnected;
}

void ScriptedController::moveTo(int x, int y, int width, int height) {
  const HalvoMouseMoveEvent move{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(width),
                                 static_cast<int16_t>(height)};
  tovrela_engine_send_mouse_move(engine_, peer_.c_str(), &move);
}

void ScriptedController::tapKey(uint16_t virtual_key) {
  const HalvoKeyboardEvent down{virtual_key, 1, 0};
  const HalvoKeyboardEvent up{virtual_key, 0, 0};
  tovrela_engine_send_keyboard(engine_, peer_.c_str(), &down);
  tovrela_engine_send_keyboard(engine_, peer_.c_str(), &up);
}

void ScriptedController::onConnectionState(void* user, int state, int) {
  auto* self = static_cast<ScriptedController*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->connection_state_ = state;
  if (state == kConnected) ++self->connected_count_;
  self->changed_.notify_all();
}

void ScriptedController::onUserLeave(void* user, const char*, int) {
  auto* self = static_cast<ScriptedController*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->connection_state_ = 0;
  self->changed_.notify_all();
}

void ScriptedController::onMessage(void* user, const char*, const char* message) {
  if (message == nullptr || strncmp(message, "pair2|", 6) != 0) return;
  auto* self = static_cast<ScriptedController*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->pairing_texts_.emplace_back(message);
  self->changed_.notify_all();
}

void ScriptedController::onSignedIn(void* user, int own_id) {
  auto* self = static_cast<ScriptedController*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->own_id_ = own_id;
  self->changed_.notify_all();
}

bool ScriptedController::waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, done);
}

}  // namespace e2e
