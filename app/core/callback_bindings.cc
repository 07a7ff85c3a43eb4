// The transfer and file-browser callback bindings.
#include "app/core/callback_bindings.h"

#include <limits.h>

#include <memory>
#include <mutex>

#include "app/core/app_log.h"
#include "app/core/session_state.h"
#include "app/transfer/file_browser_window.h"
#include "app/transfer/receive_directory.h"
#include "app/transfer/transfer_manager.h"
#include "tovrela.h"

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

std::unique_ptr<TransferManager>& ownedTransferManager() {
  static std::unique_ptr<TransferManager>* const manager = new std::unique_ptr<TransferManager>();
  return *manager;
}

bool ask(const std::function<bool()>& hook) {
  return hook && hook();
}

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
  hooks.isControllerInCall = [] { return sessionState().inCall && sessionState().isController; };
  hooks.log = [](const std::string& line) { appLog(line); };
  hooks.sendMessage = [](uint64_t engine, std::string_view text, const std::string& peer) {
    return tovrela_engine_send_message(engine, peer.c_str(), std::string(text).c_str());
  };
  hooks.sendData = [](uint64_t engine, const void* data, size_t size, const std::string& peer) {
    if (size > static_cast<size_t>(INT_MAX)) return 1;  // the library's "Invalid argument"
    return tovrela_engine_send_data(engine, data, static_cast<int>(size), peer.c_str(), true);
  };
  hooks.sendClipboard = [](uint64_t engine, const std::string& peer, const std::string& text) {
    return tovrela_engine_send_clipboard(engine, peer.c_str(), text.c_str());
  };
  return hooks;
}

// The transfer service's eight callbacks.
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
    if (ask(hooks.isControllerInCall) && ask(hooks.sessionWindowExists)) {
      if (hooks.showSessionToast) hooks.showSessionToast(text, kBindingToastMs);
    } else if (hooks.setStatusText) {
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
    return g_clipboardSync && ask(hooks.sessionWindowExists) && ask(hooks.sessionWindowForeground);
  };
  manager.log = [](const std::string& line) { callbackBindingHooks().log("[transfer] " + line); };
  manager.onTransfersChanged = [] { refreshTransferList(); };
  manager.onRemoteFsReady = [] { browseRemoteFolderIfEmpty(); };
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
  if (callbackBindingHooks().showSessionToast) {
    callbackBindingHooks().showSessionToast(enabled ? "已开启剪贴板同步" : "已关闭剪贴板同步", kBindingToastMs);
  }
}

TransferManager* transferManager() {
  return ownedTransferManager().get();
}

void ensureTransferManager(const TransferOptions& options) {
  std::unique_ptr<TransferManager>& manager = ownedTransferManager();
  if (manager) return;
  manager = std::make_unique<TransferManager>(options);
  bindTransferManager(*manager);
}

void destroyTransferManager() {
  ownedTransferManager().reset();
}

FileBrowserCallbacks fileBrowserCallbacks() {
  FileBrowserCallbacks callbacks;
  callbacks.clipboardSyncEnabled = [] { return clipboardSyncEnabled(); };
  callbacks.setClipboardSyncEnabled = [](bool enabled) { setClipboardSyncEnabled(enabled); };
  callbacks.receiveDirectoryLabel = [] { return receiveDirectoryLabel(); };
  callbacks.chooseReceiveDirectory = [] {
    if (callbackBindingHooks().chooseReceiveDirectory) callbackBindingHooks().chooseReceiveDirectory();
  };
  return callbacks;
}

}  // namespace tvl
