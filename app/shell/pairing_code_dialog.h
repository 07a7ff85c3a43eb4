// The dialog of the host's fixed pairing code: shows the six-digit code, or sets or changes it.
// Modal on the main window: it runs a nested UI loop until it closes.
//
// UI thread only.
#ifndef APP_SHELL_PAIRING_CODE_DIALOG_H_
#define APP_SHELL_PAIRING_CODE_DIALOG_H_

#include <string>

#include "app/ui/toolkit/ui_scene.h"

namespace tvl {

class NativeWindow;
class WindowSystem;

inline constexpr char kPairingCodeDialogClass[] = "TovrelaPairingCode";
inline constexpr char kPairingCodeFieldId[] = "pairing-code";

// "设置配对码", "修改配对码" or "本机配对码".
std::string pairingCodeDialogTitle(bool edit_mode, const std::string& code);
// The shown code: its first three characters, two spaces, the rest.
std::string pairingCodeShownText(const std::string& code);
// The dialog's content in DIPs; `ok_enabled` is the save button's state in edit mode.
UiScene pairingCodeDialogScene(bool edit_mode, const std::string& code, bool ok_enabled);

// Runs the dialog. Edit mode is forced when `code` is empty. Returns 1 (OK; in edit mode `code`
// then holds the new six digits) or 2 (cancelled, closed, or the owner went away).
int showPairingCodeDialog(WindowSystem& system, NativeWindow* owner, bool edit_mode, std::string* code);

}  // namespace tvl

#endif  // APP_SHELL_PAIRING_CODE_DIALOG_H_
