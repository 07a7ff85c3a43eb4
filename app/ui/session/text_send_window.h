// The text-send pop-up of the controller's session: a small tool window in which the user types
// or pastes text that the application core then types into the remote computer. At most one per
// process; it does not send anything itself, the send callback does and reports success.
// UI thread only.
#ifndef APP_UI_SESSION_TEXT_SEND_WINDOW_H_
#define APP_UI_SESSION_TEXT_SEND_WINDOW_H_

#include <functional>
#include <string>

#include "app/ui/window/native_window.h"
#include "app/ui/window/window_system.h"

namespace tvl {

class TextField;

// True when the text (UTF-8, line breaks as CR LF) was sent.
using TextSendCallback = std::function<bool(const std::string& text)>;

inline constexpr int kTextSendMaxLength = 4000;
inline constexpr char kTextSendHint[] =
    "回车发送 · Shift+回车换行 · Esc 关闭。文字进对方当前光标所在的输入框。";

// Opens the pop-up centred on `owner` (or the work area), or, when open, only swaps the callback;
// then shows it and puts the focus into the input.
void showTextSendWindow(WindowSystem& system, NativeWindow* owner, TextSendCallback callback);
// Empties the input and destroys the pop-up when it is open.
void closeTextSendWindow();
// Sends the input's text through the callback and reports the outcome in the status line.
void sendTypedText();
void setTextSendStatus(const std::string& text);

// For the session code and tests: the open pop-up's parts, nullptr when closed.
NativeWindow* textSendWindow();
TextField* textSendInput();
std::string textSendStatus();

}  // namespace tvl

#endif  // APP_UI_SESSION_TEXT_SEND_WINDOW_H_
