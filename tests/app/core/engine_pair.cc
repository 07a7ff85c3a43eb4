/*
 * Brings up the servers that real engines need, then drives two engines through the C interface
 * until a call between them carries input. Control runs on the test thread, which issues a request
 * and then blocks; the library's callbacks record the outcome under mutex_ and notify changed_,
 * which wakes the waiting predicate. The order is fixed: servers, engines, sign-in, call,
 * connection, control channel, as each step uses what the one before it produced.
 */
#include "tests/app/core/engine_pair.h"

#include <string.h>

#include <chrono>

namespace tvl_test {

EngineEnvironment::EngineEnvironment() : temp_("tovrela-engine-env") {}

EngineEnvironment::~EngineEnvironment() {
  // Runs before the members are destroyed, so the display, sound server and temporary directory
  // still exist while the server stops. Also reached when start() returned early.
  server_.stop();
}

test_support::StartStatus EngineEnvironment::start() {
  test_support::StartStatus shown = display_.start(320, 240);
  if (!shown.ok()) return shown;
  displayEnv_.set("DISPLAY", display_.name());
  test_support::StartStatus sound = pulse_.start();
  if (!sound.ok()) return sound;
  std::string error;
  if (!server_.start(&error)) return test_support::StartStatus::Failed(error);
  logDir_ = temp_.makeSubdir("logs");
  return test_support::StartStatus::Ok();
}

RawEngine::RawEngine(std::string name, std::string wanted) : name_(std::move(name)), wanted_(std::move(wanted)) {}

RawEngine::~RawEngine() {
  // Members are destroyed after this body, so a callback that arrives during the destroy call
  // still finds mutex_ and changed_ alive.
  if (engine_ != 0) tovrela_engine_destroy(engine_);
}

// True means that every request was accepted, not that sign-in finished; waitSignedIn() covers
// that. After a failed step engine_ stays set, and the destructor releases it.
bool RawEngine::start(const EngineEnvironment& environment) {
  engine_ = tovrela_engine_create();
  if (engine_ == 0) return false;
  HalvoPeerServerCallbacks peer;
  memset(&peer, 0, sizeof(peer));
  peer.user_data = this;
  peer.on_peer_server_connected = onSignedIn;
  peer.on_peer_list = onPeerList;
  peer.on_peer_online = onPeerOnline;
  peer.on_incoming_call = onIncomingCall;
  HalvoEngineEventCallbacks events;
  memset(&events, 0, sizeof(events));
  events.user_data = this;
  events.on_connection_state_changed = onConnectionState;
  events.on_message_received = onMessage;
  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "app-core-test";
  config.log_dir = environment.logDir().c_str();
  const std::string deviceId = "core-" + name_;
  // Callbacks are registered before connecting, so an early sign-in or peer list is not missed.
  // The chain stops at the first nonzero result.
  return tovrela_engine_set_peer_server_callbacks(engine_, &peer) == 0 &&
         tovrela_engine_set_callbacks(engine_, &events) == 0 &&
         tovrela_engine_set_input_event_callback(engine_, onInputEvent, this) == 0 &&
         tovrela_engine_initialize(engine_, &config) == 0 &&
         tovrela_engine_configure_peer_server(engine_, deviceId.c_str()) == 0 &&
         tovrela_engine_connect_peer_server(engine_, environment.serverUrl().c_str(), name_.c_str(), "core-key") ==
             0;
}

int RawEngine::otherPeerId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return otherId_;
}

int RawEngine::ownPeerId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ownId_;
}

// `done` runs with mutex_ held, so it must read the fields directly: otherPeerId() or seen() would
// lock the same mutex again. An event that came before the wait counts at once; false means the
// timeout passed.
bool RawEngine::waitFor(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(kEngineTimeoutMs), done);
}

bool RawEngine::waitSignedIn() { return waitFor([this] { return ownId_ != 0; }); }
bool RawEngine::waitOtherSeen() { return waitFor([this] { return otherId_ != 0; }); }
bool RawEngine::waitConnected(int generation) {
  return waitFor([this, generation] { return connected_ >= generation; });
}

bool RawEngine::waitControlChannelFrom(SessionHandle sender, const std::string& peer_id) {
  int before = 0;
  {
    // The count is taken before sending, so a quick arrival still counts: with 3 events before,
    // the wait ends at 4. The block releases mutex_, which waitFor() takes again.
    std::lock_guard<std::mutex> lock(mutex_);
    before = inputEvents_;
  }
  const HalvoMouseMoveEvent move{1, 1, 2, 2};
  if (tovrela_engine_send_mouse_move(sender, peer_id.c_str(), &move) != 0) return false;
  return waitFor([this, before] { return inputEvents_ > before; });
}

std::vector<ReceivedMessage> RawEngine::waitMessages(size_t count) {
  // The result is ignored, so after a timeout the caller gets fewer than `count` messages and has
  // to check the size.
  waitFor([this, count] { return messages_.size() >= count; });
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::string RawEngine::seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_ + ": own id " + std::to_string(ownId_) + ", " + wanted_ + " seen as " + std::to_string(otherId_) +
         ", connected " + std::to_string(connected_) + " time(s), " + std::to_string(inputEvents_) + " input event(s), " +
         std::to_string(messages_.size()) + " message(s)";
}

void RawEngine::clearMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

void RawEngine::onSignedIn(void* user, int ownId) {
  auto* self = static_cast<RawEngine*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->ownId_ = ownId;
  self->changed_.notify_all();
}

void RawEngine::notePeer(int peerId, const char* name) {
  // The null test must come first, as comparing a std::string with a null pointer is undefined. A
  // later match replaces the earlier id.
  if (name == nullptr || wanted_ != name) return;
  std::lock_guard<std::mutex> lock(mutex_);
  otherId_ = peerId;
  changed_.notify_all();
}

void RawEngine::onPeerList(void* user, const HalvoPeerServerInfo* peers, int count) {
  for (int i = 0; i < count; ++i) static_cast<RawEngine*>(user)->notePeer(peers[i].peer_id, peers[i].name);
}

void RawEngine::onPeerOnline(void* user, int peerId, const char* name) {
  static_cast<RawEngine*>(user)->notePeer(peerId, name);
}

void RawEngine::onIncomingCall(void* user, int peerId, const char*) {
  auto* self = static_cast<RawEngine*>(user);
  {
    // The caller's id is taken without comparing its name to wanted_. The lock ends before
    // answering, so a callback raised from within that call can take mutex_.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->otherId_ = peerId;
    self->changed_.notify_all();
  }
  tovrela_engine_answer_peer_call(self->engine_, peerId, true);
}

void RawEngine::onConnectionState(void* user, int state, int) {
  // Other states leave the count alone, so it never drops: waitConnected(1) stays true after a
  // call ends, and a second connection needs waitConnected(2).
  if (state != 2) return;
  auto* self = static_cast<RawEngine*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  ++self->connected_;
  self->changed_.notify_all();
}

void RawEngine::onInputEvent(void* user, const char*, int, const void*) {
  auto* self = static_cast<RawEngine*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  ++self->inputEvents_;
  self->changed_.notify_all();
}

void RawEngine::onMessage(void* user, const char* userId, const char* message) {
  auto* self = static_cast<RawEngine*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->messages_.push_back({userId != nullptr ? userId : "", message != nullptr ? message : ""});
  self->changed_.notify_all();
}

test_support::StartStatus EngineCall::start() {
  test_support::StartStatus status = environment_.start();
  if (!status.ok()) return status;
  if (!host_.start(environment_) || !controller_.start(environment_)) {
    return test_support::StartStatus::Failed("engine start failed");
  }
  const auto saw = [this] { return ", saw " + host_.seen() + "; " + controller_.seen(); };
  // Only the controller must see its peer here, as it places the call; the host can learn the
  // controller's id from the incoming call.
  if (!host_.waitSignedIn() || !controller_.waitSignedIn() || !controller_.waitOtherSeen()) {
    return test_support::StartStatus::Failed("awaited both engines signed in and the host seen by the controller" +
                                             saw());
  }
  if (const int refused = tovrela_engine_call_peer(controller_.engine(), controller_.otherPeerId()); refused != 0) {
    return test_support::StartStatus::Failed("call_peer returned " + std::to_string(refused) + saw());
  }
  if (!controller_.waitConnected(1) || !host_.waitConnected(1)) {
    return test_support::StartStatus::Failed("awaited the call connected on both sides" + saw());
  }
  if (!controller_.waitControlChannelFrom(host_.engine(), std::to_string(host_.otherPeerId()))) {
    return test_support::StartStatus::Failed("awaited the host's pointer move over the call's control channel" + saw());
  }
  return test_support::StartStatus::Ok();
}

}  // namespace tvl_test
