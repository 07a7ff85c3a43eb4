// The remote-unlock settings dialog: the host's user turns remote unlock on by entering the
// account password (checked with PAM; a PIN-style password that PAM refuses may still be saved
// after a question), changes it, or turns the feature off. Modal: it runs a nested UI loop until
// it closes.
//
// UI thread only.
#ifndef APP_HOST_LOCK_REMOTE_UNLOCK_DIALOG_H_
#define APP_HOST_LOCK_REMOTE_UNLOCK_DIALOG_H_

#include <functional>
#include <string>

#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/window_system.h"

namespace tvl {

inline constexpr char kRemoteUnlockDialogClass[] = "TovrelaUnlockDialog";
inline constexpr char kRemoteUnlockDialogTitle[] = "远程锁屏解锁";
// PAM service that checks the password (/etc/pam.d/tovrela, else "other").
inline constexpr char kRemoteUnlockPamService[] = "tovrela";

// Opens the dialog centred on `parent` (or the work area without one). True when a password
// was stored or the feature was turned off.
bool showRemoteUnlockDialog(WindowSystem& system, NativeWindow* parent);

// The dialog's content for the feature on or off, in DIPs of its 440 x 250 client area.
UiScene remoteUnlockDialogScene(bool feature_on);

// True when `password` (UTF-8) is the password of the account this process runs as.
bool isAccountPassword(const std::string& password);
// Tests: replaces the account check (null: PAM).
void setAccountPasswordCheck(std::function<bool(const std::string& password)> check);

}  // namespace tvl

#endif  // APP_HOST_LOCK_REMOTE_UNLOCK_DIALOG_H_
