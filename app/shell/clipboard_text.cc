#include "app/shell/clipboard_text.h"

#include <memory>
#include <mutex>

#include "platform/clipboard.h"

namespace tvl {

namespace {

std::mutex clipboard_mutex;
platform::Clipboard* chosen = nullptr;           // guarded by clipboard_mutex
std::unique_ptr<platform::Clipboard> own;         // guarded by clipboard_mutex

}  // namespace

void setTextClipboard(platform::Clipboard* clipboard) {
  std::lock_guard<std::mutex> lock(clipboard_mutex);
  chosen = clipboard;
}

void setClipboardText(const std::string& text) {
  std::lock_guard<std::mutex> lock(clipboard_mutex);
  platform::Clipboard* clipboard = chosen;
  if (!clipboard) {
    if (!own) own = platform::Clipboard::open();
    clipboard = own.get();
  }
  if (clipboard) clipboard->setText(text);
}

}  // namespace tvl
