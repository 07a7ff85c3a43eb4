// Whether the console session is locked, and the request to lock it: the role of the WTS session
// state and LockWorkStation. logind answers over sd-bus on the system bus (which honours
// DBUS_SYSTEM_BUS_ADDRESS): the LockedHint of the session this process belongs to, else of the
// active session on seat0, and its Lock method. Without logind the X server's MIT-SCREEN-SAVER
// state stands in for the lock state.
//
// Free of shared state: any thread.
#ifndef PLATFORM_SESSION_LOCK_H_
#define PLATFORM_SESSION_LOCK_H_

#include <string>

namespace platform {

enum class LockState { kUnlocked, kLocked, kUnknown };

// logind's LockedHint of the console session; kUnknown when logind or the session cannot be
// reached.
LockState logindSessionLockState();
// The screen saver of `display_name` (empty: $DISPLAY) is on; kUnknown without a display or the
// extension.
LockState screenSaverLockState(const std::string& display_name = "");
// Asks logind to lock the console session: 0, or an errno value.
int lockLogindSession();

}  // namespace platform

#endif  // PLATFORM_SESSION_LOCK_H_
