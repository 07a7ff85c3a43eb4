// The transfer and file-browser callback bindings.
#include "app/core/callback_bindings.h"

#include <mutex>

#include "app/core/app_log.h"
#include "app/transfer/file_browser_window.h"
#include "app/transfer/receive_directory.h"
#include "app/transfer/transfer_manager.h"

namespace tvl {

namespace {

struct TransferPeer {
  std::mutex lock;  // guards engine and peerId
  uint64_t engine = 0;
  std::string peerId;
};

TransferPeer& transferPeer() {
  static TransferPeer* peer = new TransferPeer;  // worker threads may outlive statics
  return *peer;
}

bool g_clipboardSync = true;

// The engine and the peer, or false when there is no call to send to.
bool currentPeer(uint64_t* engine, std::string* peer_id) {
  TransferPeer& peer = transferPeer();
  std::lock_guard<std::mutex> lock(peer.lock);
  *engine = peer.engine;
  *peer_id = peer.peerId;
  return *engine != 0 && !peer_id->empty();
}

CallbackBindingHooks defaultHooks() {
  CallbackBindingHooks hooks;
  hooks.isControllerInCall = [] { return false; };
  hooks.sessionWindowExists = [] { return false; };
  hooks.sessionWindowForeground = [] { return false; };
  hooks.showSessionToast = [](const std::string&, uint32_t) {};
  hooks.setStatusText = [](const std::string& text) { appLog(text); };
  hooks.chooseReceiveDirectory = [] {};
  hooks.log = [](const std::string& line) { appLog(line); };
  return hooks;
}

}  // namespace

CallbackBindingHooks& callbackBindingHooks() {
  static CallbackBindingHooks hooks = defaultHooks();
  return hooks;
}

void resetCallbackBindings() {
  callbackBindingHooks() = defaultHooks();
  setTransferPeer(0, "");
  g_clipboardSync = true;
}

void setTransferPeer(uint64_t engine, const std::string& peer_id) {
  TransferPeer& peer = transferPeer();
  std::lock_guard<std::mutex> lock(peer.lock);
  peer.engine = engine;
  peer.peerId = peer_id;
}

bool clipboardSyncEnabled() {
  return g_clipboardSync;
}

void setClipboardSyncEnabled(bool enabled) {
  g_clipboardSync = enabled;
  callbackBindingHooks().showSessionToast(enabled ? "已开启剪贴板同步" : "已关闭剪贴板同步", kBindingToastMs);
}

void bindTransferManager(TransferManager& manager) {
  manager.sendMessage = [](std::string_view text) {
    uint64_t engine = 0;
    std::string peer;
    auto& send = callbackBindingHooks().sendMessage;
    if (!currentPeer(&engine, &peer) || !send) return kNotInChannel;
    return send(engine, text, peer);
  };
  manager.sendData = [](const void* data, size_t size) {
    uint64_t engine = 0;
    std::string peer;
    auto& send = callbackBindingHooks().sendData;
    if (!currentPeer(&engine, &peer) || !send) return kNotInChannel;
    return send(engine, data, size, peer);
  };
  manager.showStatus = [](const std::string& text) {
    CallbackBindingHooks& hooks = callbackBindingHooks();
    if (hooks.isControllerInCall() && hooks.sessionWindowExists()) {
      hooks.showSessionToast(text, kBindingToastMs);
    } else {
      hooks.setStatusText(text);
    }
  };
  manager.sendClipboardText = [](const std::string& text) {
    uint64_t engine = 0;
    std::string peer;
    auto& send = callbackBindingHooks().sendClipboard;
    if (!currentPeer(&engine, &peer) || !send || !g_clipboardSync || text.size() > kMaxSyncedClipboardBytes) return;
    send(engine, peer, text);
  };
  manager.isSessionForeground = [] {
    CallbackBindingHooks& hooks = callbackBindingHooks();
    return g_clipboardSync && hooks.sessionWindowExists() && hooks.sessionWindowForeground();
  };
  manager.log = [](const std::string& line) { callbackBindingHooks().log("[transfer] " + line); };
  manager.onTransfersChanged = [] { refreshTransferList(); };
  manager.onRemoteFsReady = [] { browseRemoteFolderIfEmpty(); };
}

FileBrowserCallbacks fileBrowserCallbacks() {
  FileBrowserCallbacks callbacks;
  callbacks.clipboardSyncEnabled = [] { return clipboardSyncEnabled(); };
  callbacks.setClipboardSyncEnabled = [](bool enabled) { setClipboardSyncEnabled(enabled); };
  callbacks.receiveDirectoryLabel = [] { return receiveDirectoryLabel(); };
  callbacks.chooseReceiveDirectory = [] { callbackBindingHooks().chooseReceiveDirectory(); };
  return callbacks;
}

}  // namespace tvl
