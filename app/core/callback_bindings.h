// The process's one transfer service and what its callbacks and the file-transfer window's do.
// Data leaves the machine only to the peer of the current call, and clipboard text only while
// clipboard sync is on and only up to 1 MiB.
//
// The peer copy is written on the UI thread and read by the transfer service's worker through
// its lock; everything else runs on the UI thread.
#ifndef APP_CORE_CALLBACK_BINDINGS_H_
#define APP_CORE_CALLBACK_BINDINGS_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/transfer/file_browser_model.h"
#include "app/transfer/transfer_manager.h"

namespace tvl {

inline constexpr size_t kMaxSyncedClipboardBytes = 1048576;
inline constexpr uint32_t kBindingToastMs = 3000;
// The library's "Not in channel".
inline constexpr int kNotInChannel = 4;

// The session surroundings and the library calls the bindings use. UI-thread hooks unless noted.
// The session window's members are the program's wiring to install.
struct CallbackBindingHooks {
  std::function<bool()> isControllerInCall;  // this end is the controller of a call (default: sessionState())
  std::function<bool()> sessionWindowExists;
  std::function<bool()> sessionWindowForeground;
  std::function<void(const std::string& text, uint32_t ms)> showSessionToast;
  std::function<void(const std::string& text)> setStatusText;
  std::function<void()> chooseReceiveDirectory;  // the folder picker owned by the caller's window
  // Any thread (default: appLog).
  std::function<void(const std::string&)> log;
  // Library calls, any thread (defaults: the C interface).
  std::function<int(uint64_t engine, std::string_view text, const std::string& peer)> sendMessage;
  std::function<int(uint64_t engine, const void* data, size_t size, const std::string& peer)> sendData;
  std::function<int(uint64_t engine, const std::string& peer, const std::string& text)> sendClipboard;
};

CallbackBindingHooks& callbackBindingHooks();
// Back to the defaults, the peer forgotten and clipboard sync on.
void resetCallbackBindings();

// The engine and the current peer as the transfer worker sees them; set on the UI thread when a
// call starts or ends (0 and "" for none).
void setTransferPeer(uint64_t engine, const std::string& peer_id);

// The clipboard-sync switch (on at start; in memory only).
bool clipboardSyncEnabled();
// Stores the switch and shows "已开启剪贴板同步" or "已关闭剪贴板同步" as the session toast.
void setClipboardSyncEnabled(bool enabled);

// The process's one transfer service: made and bound by the first ensureTransferManager (the
// first authorised session), null before that and after destroyTransferManager. UI thread.
TransferManager* transferManager();
void ensureTransferManager(const TransferOptions& options = {});
// At exit, after the service was shut down.
void destroyTransferManager();

// The file-transfer window's four callbacks.
FileBrowserCallbacks fileBrowserCallbacks();

}  // namespace tvl

#endif  // APP_CORE_CALLBACK_BINDINGS_H_
