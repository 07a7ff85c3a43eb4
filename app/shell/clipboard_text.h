// Copying a text to the system clipboard for the home page's copy actions. A clipboard that
// cannot be reached makes the copy a no-op; the caller is not told.
#ifndef APP_SHELL_CLIPBOARD_TEXT_H_
#define APP_SHELL_CLIPBOARD_TEXT_H_

#include <string>

namespace platform {
class Clipboard;
}

namespace tvl {

// Any thread: offers `text` (UTF-8) as the clipboard's text.
void setClipboardText(const std::string& text);

// The clipboard to use (not owned; null: one opened on $DISPLAY at the first copy).
void setTextClipboard(platform::Clipboard* clipboard);

}  // namespace tvl

#endif  // APP_SHELL_CLIPBOARD_TEXT_H_
