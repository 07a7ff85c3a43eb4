#include "app/ui/session/session_paste.h"

#include <algorithm>
#include <memory>

#include "app/core/app_log.h"
#include "app/core/callback_bindings.h"
#include "app/core/controller_replies.h"
#include "app/core/session_state.h"
#include "app/transfer/file_browser_window.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/session/session_library.h"
#include "app/ui/session/session_window.h"
#include "app/ui/window/virtual_keys.h"
#include "platform/clipboard.h"

namespace tvl {

namespace {

constexpr uint16_t kVkCtrl = 0x11;
constexpr uint16_t kVkShiftKey = 0x10;
constexpr uint16_t kVkAlt = 0x12;
constexpr uint16_t kVkWin = 0x5B;

uint32_t g_last_files_sequence = 0;

bool clipboardSyncOn() {
  return clipboardSyncEnabled();
}

int sendKey(uint16_t key, bool down, uint8_t modifiers) {
  const SessionState& state = sessionState();
  const SessionLibrary& calls = sessionLibrary();
  if (state.engineHandle == 0 || state.peerId.empty() || !calls.sendKeyboard) return 1;
  return calls.sendKeyboard(state.engineHandle, state.peerId, key, down, modifiers);
}

bool call(const std::function<bool()>& f) {
  return f && f();
}

std::optional<std::string> readClipboardText() {
  return pasteClipboard().readText ? pasteClipboard().readText() : std::nullopt;
}

uint32_t clipboardSequence() {
  return pasteClipboard().sequenceNumber ? pasteClipboard().sequenceNumber() : 0;
}

// Sends `text` when it may be sent whole; false (with the toast) when it is too long.
bool sendTextForPaste(const std::string& text) {
  if (utf16Length(text) * 3 > kMaxClipboardTextBytes) {
    showToast("文本过长，请分段粘贴");
    return false;
  }
  sendClipboardText(text);
  return true;
}

void sendPasteKeystroke() {
  const bool ok = sendKeyCombination(kVkV, peerIsMac() ? 8 : 2);
  showToast(ok ? "粘贴指令已发送到远程电脑" : "粘贴指令发送失败");
}

}  // namespace

PasteClipboard& pasteClipboard() {
  static PasteClipboard clipboard;
  return clipboard;
}

void bindSystemClipboard(const std::string& display_name) {
  std::shared_ptr<platform::Clipboard> clipboard = platform::Clipboard::open(display_name);
  if (!clipboard) return;
  static constexpr std::chrono::seconds kTimeout{2};
  auto has_target = [clipboard](std::initializer_list<const char*> names) {
    const std::vector<std::string> targets = clipboard->targets(kTimeout);
    return std::any_of(targets.begin(), targets.end(), [&names](const std::string& target) {
      return std::any_of(names.begin(), names.end(), [&target](const char* name) { return target == name; });
    });
  };
  PasteClipboard& c = pasteClipboard();
  c.hasFiles = [has_target] { return has_target({"text/uri-list"}); };
  c.hasText = [has_target] { return has_target({"UTF8_STRING", "text/plain;charset=utf-8"}); };
  c.hasImage = [has_target] { return has_target({"image/png", "image/bmp", "image/jpeg"}); };
  c.readText = [clipboard] { return clipboard->readText(kTimeout); };
  c.fileList = [clipboard] {
    const std::optional<std::string> list = clipboard->read("text/uri-list", kTimeout);
    return list ? parseUriList(*list) : std::vector<std::string>();
  };
  c.sequenceNumber = [clipboard] { return clipboard->sequenceNumber(); };
}

SessionSwitches& sessionSwitches() {
  static SessionSwitches switches;
  return switches;
}

size_t utf16Length(const std::string& text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string peerPlatform() {
  std::string platform = sessionHooks().peerPlatform ? sessionHooks().peerPlatform() : std::string();
  std::transform(platform.begin(), platform.end(), platform.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return platform;
}

bool peerIsMac() {
  const std::string platform = peerPlatform();
  return platform.size() >= 3 && platform.compare(0, 3, "mac") == 0;
}

bool peerIsWindows() {
  return peerPlatform().compare(0, 3, "win") == 0;
}

void sendClipboardText(const std::string& text) {
  if (text.empty() || text.size() > kMaxClipboardTextBytes) return;
  const SessionState& state = sessionState();
  const SessionLibrary& calls = sessionLibrary();
  if (calls.sendClipboard) calls.sendClipboard(state.engineHandle, state.peerId, text);
}

PrepareResult prepareClipboardForPaste(bool has_files, bool has_text) {
  PrepareResult result;
  TransferManager* manager = transferManager();
  if (!manager) return result;
  if (manager->peerFetchesOnPaste()) {
    result.deferred = manager->syncClipboardForPaste();
    if (has_files || !has_text) {
      result.proceed = true;
      return result;
    }
    const std::optional<std::string> text = readClipboardText();
    result.proceed = sendTextForPaste(text.value_or(std::string()));
    return result;
  }
  if (has_files) {
    manager->sendFiles(pasteClipboard().fileList ? pasteClipboard().fileList() : std::vector<std::string>());
    return result;
  }
  if (!has_text) {
    manager->sendClipboardImage();
    return result;
  }
  const std::optional<std::string> text = readClipboardText();
  result.proceed = sendTextForPaste(text.value_or(std::string()));
  return result;
}

void pasteToPeer() {
  if (!clipboardSyncOn() || !sessionSwitches().keyboardControl) {
    showToast("粘贴需要开启剪贴板同步和键盘控制");
    return;
  }
  const PasteClipboard& c = pasteClipboard();
  const bool has_files = call(c.hasFiles);
  const bool has_text = call(c.hasText);
  const bool has_image = call(c.hasImage);
  if (!has_files && !has_text && !has_image) {
    showToast("剪贴板里没有可粘贴的内容");
    return;
  }
  const PrepareResult prepared = prepareClipboardForPaste(has_files, has_text);
  if (!prepared.proceed) return;
  if (!peerIsMac() && !peerIsWindows()) {
    showToast("已发送至远程剪贴板");
    return;
  }
  SessionOverlayState& s = sessionOverlay();
  if (prepared.deferred && s.window) {
    s.window->setTimer(kDeferredPasteTimerId, 300);
    return;
  }
  sendPasteKeystroke();
}

void runDeferredPaste() {
  const SessionState& state = sessionState();
  if (!state.authorised || !state.inCall) return;
  sendPasteKeystroke();
}

bool interceptPasteKey() {
  TransferManager* manager = transferManager();
  if (!manager) return false;
  if (manager->peerFetchesOnPaste()) {
    if (!manager->syncClipboardForPaste()) return false;
    SessionOverlayState& s = sessionOverlay();
    if (!s.window) return false;
    s.window->setTimer(kDeferredPasteTimerId, 300);
    return true;
  }
  const std::vector<std::string> files =
      pasteClipboard().fileList ? pasteClipboard().fileList() : std::vector<std::string>();
  if (!files.empty()) {
    const uint32_t sequence = clipboardSequence();
    if (sequence == g_last_files_sequence) return false;
    g_last_files_sequence = sequence;
    manager->sendFiles(files);
    return true;
  }
  const std::optional<std::string> text = readClipboardText();
  if (text && !text->empty()) {
    sendClipboardText(*text);
    return false;
  }
  if (call(pasteClipboard().hasImage) && clipboardSequence() != manager->lastClipboardImageSequence()) {
    manager->sendClipboardImage();
    return true;
  }
  return false;
}

bool sendKeyCombination(uint16_t key, uint8_t modifiers) {
  if (!sessionSwitches().keyboardControl) return false;
  bool ok = true;
  struct Modifier {
    uint16_t key;
    uint8_t bit;
  };
  static const Modifier kOrder[] = {{kVkCtrl, 2}, {kVkShiftKey, 1}, {kVkAlt, 4}, {kVkWin, 8}};
  std::vector<Modifier> pressed;
  uint8_t held = 0;
  const bool mac = peerIsMac();
  if (!mac) {
    for (const Modifier& m : kOrder) {
      if (!(modifiers & m.bit)) continue;
      held |= m.bit;
      if (sendKey(m.key, true, held) != 0) {
        held &= static_cast<uint8_t>(~m.bit);
        ok = false;
        break;
      }
      pressed.push_back(m);
    }
  }
  if (ok) {
    if (sendKey(key, true, modifiers) != 0) {
      ok = false;
    } else if (sendKey(key, false, modifiers) != 0) {
      ok = false;
    }
  }
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    held &= static_cast<uint8_t>(~it->bit);
    if (sendKey(it->key, false, held) != 0) ok = false;
  }
  return ok;
}

bool typeTextToPeer(const std::string& text) {
  const SessionState& state = sessionState();
  if (!state.isController || !state.authorised || state.peerId.empty()) return false;
  std::string filtered;
  filtered.reserve(text.size());
  for (char c : text) {
    if (c != '\r') filtered.push_back(c);
  }
  if (filtered.empty()) return false;
  sendToHost("kbd:text=" + filtered);
  logAppLine("已把 " + std::to_string(utf16Length(filtered)) + " 个字符打到对方");
  std::fill(filtered.begin(), filtered.end(), '\0');
  return true;
}

void openFileTransferWindow() {
  TransferManager* manager = transferManager();
  SessionOverlayState& s = sessionOverlay();
  NativeWindow* owner = s.window ? s.window.get() : (sessionHooks().mainWindow ? sessionHooks().mainWindow() : nullptr);
  if (!manager || !sessionState().authorised || !owner) {
    showToast("连接就绪后才能传文件");
    return;
  }
  showFileBrowser(owner->system(), owner, manager, fileBrowserCallbacks());
}

}  // namespace tvl
