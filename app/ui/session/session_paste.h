// Pasting to the peer, key combinations, typing a text on the remote computer, and the
// file-transfer window of the session. The transfer service and the clipboard-sync switch are the
// process's own (callback_bindings.h). UI thread only.
#ifndef APP_UI_SESSION_SESSION_PASTE_H_
#define APP_UI_SESSION_SESSION_PASTE_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvl {

inline constexpr size_t kMaxClipboardTextBytes = 1048576;

// The local clipboard as the paste sees it; tests replace it.
struct PasteClipboard {
  std::function<bool()> hasFiles;
  std::function<bool()> hasText;
  std::function<bool()> hasImage;
  std::function<std::optional<std::string>()> readText;  // UTF-8
  std::function<std::vector<std::string>()> fileList;
  std::function<uint32_t()> sequenceNumber;
};
PasteClipboard& pasteClipboard();
// Binds pasteClipboard() to the system clipboard of `display_name`.
void bindSystemClipboard(const std::string& display_name);

// The switches of the controller's input; on from program start.
struct SessionSwitches {
  bool keyboardControl = true;
  bool mouseControl = true;
};
SessionSwitches& sessionSwitches();

void pasteToPeer();
struct PrepareResult {
  bool proceed = false;
  bool deferred = false;
};
PrepareResult prepareClipboardForPaste(bool has_files, bool has_text);
bool interceptPasteKey();
// Runs when the deferred-paste timer fires.
void runDeferredPaste();
void sendClipboardText(const std::string& text);
bool sendKeyCombination(uint16_t key, uint8_t modifiers);
bool typeTextToPeer(const std::string& text);
std::string peerPlatform();
bool peerIsMac();
bool peerIsWindows();

// The file-transfer window for the process's transfer service (callback_bindings.h).
void openFileTransferWindow();

// Number of UTF-16 units of a UTF-8 text.
size_t utf16Length(const std::string& text);

}  // namespace tvl

#endif  // APP_UI_SESSION_SESSION_PASTE_H_
