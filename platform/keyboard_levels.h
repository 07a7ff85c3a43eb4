// The keys of the keyboard's current XKB group with the keysyms of their first two levels: what
// a character-to-key lookup (VkKeyScan's role) reads of the layout in force.
//
// Any thread: each call uses a connection of its own.
#ifndef PLATFORM_KEYBOARD_LEVELS_H_
#define PLATFORM_KEYBOARD_LEVELS_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct KeyLevels {
  unsigned keycode = 0;
  std::string xkbName;       // the key's position, "AC01"
  uint32_t plain = 0;        // keysym without modifiers, 0 when none
  uint32_t shifted = 0;      // keysym with Shift alone, 0 when Shift gives no other level
};

// In key code order; nullopt when the display or XKB cannot be reached.
std::optional<std::vector<KeyLevels>> currentGroupKeyLevels(const std::string& display_name = "");

}  // namespace platform

#endif  // PLATFORM_KEYBOARD_LEVELS_H_
