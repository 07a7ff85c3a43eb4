/*
 * Wraps one engine's C interface and turns its callbacks into state that a test can wait on. The
 * static callbacks get the link back from the user pointer; most of them change fields under
 * mutex_ and notify changed_, on which the wait methods block. Received texts and payloads go
 * another way, as tasks on the UI loop that hand them to the bound manager. start has to run
 * first, because it creates the engine and registers the callbacks, and a send needs a peer id,
 * learned from those callbacks or set by hand.
 */
#include "tests/app/transfer/engine_link.h"

#include <string.h>

#include <chrono>

#include "app/transfer/transfer_manager.h"
#include "app/ui/window/ui_loop.h"

namespace tvl_test {

EngineLink::EngineLink(std::string name, std::string wanted, tvl::UiLoop* loop)
    : name_(std::move(name)), wanted_(std::move(wanted)), loop_(loop) {}

EngineLink::~EngineLink() {
  if (engine_ != 0) tovrela_engine_destroy(engine_);
}

bool EngineLink::start(const std::string& serverUrl, const std::string& logDir) {
  engine_ = tovrela_engine_create();
  if (engine_ == 0) return false;
  HalvoPeerServerCallbacks peer;
  // Members not assigned below are then null or zero instead of indeterminate.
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
  events.on_user_leave = onUserLeave;
  events.on_message_received = onMessage;
  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "transfer-test";
  config.log_dir = logDir.c_str();
  const std::string deviceId = "transfer-" + name_;
  // The chain stops at the first nonzero result. Callbacks are registered before the connection is
  // made, so an early sign-in or peer list finds its handler. After a failure engine_ stays set
  // and the destructor destroys it.
  return tovrela_engine_set_peer_server_callbacks(engine_, &peer) == 0 &&
         tovrela_engine_set_callbacks(engine_, &events) == 0 &&
         tovrela_engine_set_data_callback(engine_, onData, this) == 0 &&
         tovrela_engine_set_input_event_callback(engine_, onInputEvent, this) == 0 &&
         tovrela_engine_initialize(engine_, &config) == 0 &&
         tovrela_engine_configure_peer_server(engine_, deviceId.c_str()) == 0 &&
         tovrela_engine_connect_peer_server(engine_, serverUrl.c_str(), name_.c_str(), "transfer-key") == 0;
}

void EngineLink::bind(tvl::TransferManager* manager) {
  // Posted tasks read manager_ only when they run, so those still waiting after an unbind drop
  // their content.
  manager_ = manager;
  if (manager == nullptr) return;
  manager->sendMessage = [this](std::string_view text) {
    std::string peer;
    {
      // The key is copied and the lock released before the engine is called, so a callback that
      // takes mutex_ can't deadlock with the send.
      std::lock_guard<std::mutex> lock(mutex_);
      peer = peerKey_;
    }
    if (peer.empty()) return 4;
    // A string_view need not end in a null, so the text is copied into a string first.
    return tovrela_engine_send_message(engine_, peer.c_str(), std::string(text).c_str());
  };
  manager->sendData = [this](const void* data, size_t size) { return sendData(data, size); };
}

int EngineLink::sendData(const void* data, size_t size) {
  std::string peer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    peer = peerKey_;
  }
  if (peer.empty()) return 4;
  return tovrela_engine_send_data(engine_, data, static_cast<int>(size), peer.c_str(), true);
}

int EngineLink::otherPeerId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return otherId_;
}

void EngineLink::setOtherPeerId(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Id and key change under one lock and always match: id 7 goes with key "7".
  otherId_ = id;
  peerKey_ = std::to_string(id);
  changed_.notify_all();
}

bool EngineLink::waitFor(const std::function<bool()>& done, int timeoutMs) {
  // done runs with mutex_ held, so it reads the fields directly and must not call a locking
  // accessor such as connectedCount(). A condition that already holds returns at once.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

bool EngineLink::waitSignedIn(int timeoutMs) { return waitFor([this] { return signedIn_; }, timeoutMs); }
bool EngineLink::waitOtherSeen(int timeoutMs) { return waitFor([this] { return otherId_ != 0; }, timeoutMs); }
bool EngineLink::waitConnected(int generation, int timeoutMs) {
  // The count never goes back, so an earlier call can't satisfy the wait for a later one: with
  // connected_ at 1, generation 2 still blocks.
  return waitFor([this, generation] { return connected_ >= generation; }, timeoutMs);
}
bool EngineLink::waitLeft(int generation, int timeoutMs) {
  return waitFor([this, generation] { return left_ >= generation; }, timeoutMs);
}
bool EngineLink::waitControlChannelFrom(EngineLink& sender, int timeoutMs) {
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read before the move is sent; an event arriving before a later read would be missed and the
    // wait would time out.
    before = inputEvents_;
  }
  const HalvoMouseMoveEvent move{1, 1, 2, 2};
  // This is our own id as the sender knows it, so the sender must have seen this side already.
  const std::string receiver = std::to_string(sender.otherPeerId());
  if (tovrela_engine_send_mouse_move(sender.engine(), receiver.c_str(), &move) != 0) return false;
  return waitFor([this, before] { return inputEvents_ > before; }, timeoutMs);
}
int EngineLink::connectedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}
int EngineLink::leftCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return left_;
}

void EngineLink::onSignedIn(void* user, int) {
  auto* self = static_cast<EngineLink*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->signedIn_ = true;
  self->changed_.notify_all();
}

void EngineLink::notePeer(int peerId, const char* name) {
  // The list may hold other peers; only the wanted name sets the id.
  if (name == nullptr || wanted_ != name) return;
  setOtherPeerId(peerId);
}

void EngineLink::onPeerList(void* user, const HalvoPeerServerInfo* peers, int count) {
  for (int i = 0; i < count; ++i) static_cast<EngineLink*>(user)->notePeer(peers[i].peer_id, peers[i].name);
}

void EngineLink::onPeerOnline(void* user, int peerId, const char* name) {
  static_cast<EngineLink*>(user)->notePeer(peerId, name);
}

void EngineLink::onIncomingCall(void* user, int peerId, const char*) {
  auto* self = static_cast<EngineLink*>(user);
  // Stored before answering, so a send made once the call is up finds its receiver.
  self->setOtherPeerId(peerId);
  tovrela_engine_answer_peer_call(self->engine_, peerId, true);
}

void EngineLink::onConnectionState(void* user, int state, int) {
  if (state != 2) return;
  auto* self = static_cast<EngineLink*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  ++self->connected_;
  self->changed_.notify_all();
}

void EngineLink::onUserLeave(void* user, const char*, int) {
  auto* self = static_cast<EngineLink*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  ++self->left_;
  self->changed_.notify_all();
}

void EngineLink::onMessage(void* user, const char*, const char* message) {
  auto* self = static_cast<EngineLink*>(user);
  std::string text = message != nullptr ? message : "";
  // The task owns its copy of the text, and manager_ is read on the UI thread it belongs to.
  self->loop_->post([self, text = std::move(text)] {
    if (self->manager_ != nullptr) self->manager_->handleMessage(text);
  });
}

void EngineLink::onData(void* user, const char*, const void* data, uint32_t length) {
  auto* self = static_cast<EngineLink*>(user);
  // Raw counting returns before the copy and the post, so a payload costs neither a string nor a
  // loop task.
  if (self->rawBytes != nullptr) {
    *self->rawBytes += length;
    return;
  }
  std::string bytes(static_cast<const char*>(data), data != nullptr ? length : 0);
  self->loop_->post([self, bytes = std::move(bytes)] {
    if (self->manager_ != nullptr) self->manager_->onFileData(bytes.data(), bytes.size());
  });
}

void EngineLink::onInputEvent(void* user, const char*, int, const void*) {
  auto* self = static_cast<EngineLink*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  ++self->inputEvents_;
  self->changed_.notify_all();
}

}  // namespace tvl_test
