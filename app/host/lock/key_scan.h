// VkKeyScanW on X11: the virtual-key code and Shift state that type a UTF-16 unit on the current
// keyboard layout, chosen so that InputInjector::keyEvent lands on the same key. Levels beyond
// Shift (AltGr) are not offered: the unlock worker presses only Shift.
//
// Pure; any thread.
#ifndef APP_HOST_LOCK_KEY_SCAN_H_
#define APP_HOST_LOCK_KEY_SCAN_H_

#include <stdint.h>

#include <vector>

#include "platform/keyboard_levels.h"

namespace tvl {

inline constexpr int16_t kKeyScanShift = 0x100;

// The virtual-key code in the low byte, kKeyScanShift when Shift is needed; -1 when no key of
// `keys` gives the unit.
int16_t scanCharacter(char16_t unit, const std::vector<platform::KeyLevels>& keys);

}  // namespace tvl

#endif  // APP_HOST_LOCK_KEY_SCAN_H_
