// Keys as Windows virtual-key codes with their set-1 scan code and extended flag, keyed by XKB key
// name (the physical position, "AC01" for the key right of Caps Lock), so that a key means the same
// on every layout. The window layer reports key events with it and input injection maps the wire's
// virtual keys back to X key codes with the same table.
#ifndef APP_UI_WINDOW_VIRTUAL_KEYS_H_
#define APP_UI_WINDOW_VIRTUAL_KEYS_H_

#include <stdint.h>

#include <string_view>

namespace tvl {

struct VirtualKey {
  const char* xkbName;  // four characters at most
  uint16_t vk;
  uint16_t scanCode;
  bool extended;
};

// Virtual-key codes the toolkit names in code.
enum : uint16_t {
  kVkBack = 0x08,
  kVkTab = 0x09,
  kVkReturn = 0x0D,
  kVkShift = 0x10,
  kVkControl = 0x11,
  kVkMenu = 0x12,
  kVkEscape = 0x1B,
  kVkSpace = 0x20,
  kVkPrior = 0x21,
  kVkNext = 0x22,
  kVkEnd = 0x23,
  kVkHome = 0x24,
  kVkLeft = 0x25,
  kVkUp = 0x26,
  kVkRight = 0x27,
  kVkDown = 0x28,
  kVkInsert = 0x2D,
  kVkDelete = 0x2E,
  kVkA = 0x41,
  kVkC = 0x43,
  kVkV = 0x56,
  kVkX = 0x58,
  kVkF1 = 0x70,
  kVkF5 = 0x74,
  kVkLShift = 0xA0,
  kVkRShift = 0xA1,
  kVkLControl = 0xA2,
  kVkRControl = 0xA3,
  kVkLMenu = 0xA4,
  kVkRMenu = 0xA5,
};

// The key at XKB position `name`, or nullptr.
const VirtualKey* virtualKeyForXkbName(std::string_view name);
// The first entry with virtual-key code `vk` (left-hand keys before right-hand ones), or nullptr.
const VirtualKey* virtualKeyForCode(uint16_t vk);

}  // namespace tvl

#endif  // APP_UI_WINDOW_VIRTUAL_KEYS_H_
