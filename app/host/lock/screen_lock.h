// The host's screen lock: whether the console session is locked, the request to lock it, and
// whether this process can type on the lock screen. The window system is reached through a
// LockScreenSystem (logind and X unless a test installs another).
//
// Every function may be called from any thread.
#ifndef APP_HOST_LOCK_SCREEN_LOCK_H_
#define APP_HOST_LOCK_SCREEN_LOCK_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/keyboard_levels.h"

namespace tvl {

// What the lock functions and the unlock worker need of the system. Any thread.
class LockScreenSystem {
 public:
  virtual ~LockScreenSystem() = default;
  // A state that cannot be read counts as locked.
  virtual bool sessionLocked() = 0;
  virtual bool lockSession() = 0;
  // The keys of the current keyboard layout; empty when it cannot be read.
  virtual std::vector<platform::KeyLevels> keyLevels() = 0;
};

// logind's lock state (MIT-SCREEN-SAVER on `display_name` without it), logind's lock, XKB's keys.
std::unique_ptr<LockScreenSystem> createLockScreenSystem(const std::string& display_name = "");
// Replaces the system used (null: logind and $DISPLAY at next use).
void setLockScreenSystem(std::unique_ptr<LockScreenSystem> system);
std::shared_ptr<LockScreenSystem> lockScreenSystem();

bool isSessionLocked();
// True when the lock was requested.
bool lockWorkstation();
// Only the host started by the host service (root, in LocalSystem's place) types on the lock
// screen.
bool canTypeOnLockScreen();

}  // namespace tvl

#endif  // APP_HOST_LOCK_SCREEN_LOCK_H_
