// The host's keyboard layouts for the controller: list them, switch to one or to the next, and
// read Caps Lock. A layout is an XKB group; its handle is (group << 16) | the Windows language id
// of its layout, and its wire id the handle as eight upper-case hexadecimal digits, so that
// "00000804" still names a Chinese layout in the first group.
//
// Called on the UI thread or a core worker.
#ifndef APP_HOST_INPUT_KEYBOARD_LAYOUTS_H_
#define APP_HOST_INPUT_KEYBOARD_LAYOUTS_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace tvl {

// What the layout functions need of the window system.
class KeyboardLayoutSystem {
 public:
  struct Layout {
    std::string layout;
    std::string variant;
  };
  virtual ~KeyboardLayoutSystem() = default;
  // One per group, in group order.
  virtual std::vector<Layout> layouts() = 0;
  virtual int currentGroup() = 0;
  virtual bool switchToGroup(int group) = 0;
  virtual bool capsLockOn() = 0;
};

// XKB on `display_name` (empty: $DISPLAY); nullptr when unavailable.
std::unique_ptr<KeyboardLayoutSystem> createXkbLayoutSystem(const std::string& display_name = "");
// Replaces the system used (null: XKB on $DISPLAY at next use).
void setKeyboardLayoutSystem(std::unique_ptr<KeyboardLayoutSystem> system);

std::vector<uint64_t> listInstalledKeyboardLayouts();
// Simplified Chinese name of the layout; "输入法 " and the language number when there is none.
std::string keyboardLayoutDisplayName(uint64_t layout);
// [{"id": "00000409", "name": "英语（美国）", "cur": true}, ...]
Json listKeyboardLayouts();
// True when the layout whose id is exactly `id` was switched to.
bool switchKeyboardLayout(const std::string& id);
void switchToNextKeyboardLayout();
bool isCapsLockOn();

// "%08X" of the handle's low 32 bits.
std::string keyboardLayoutId(uint64_t layout);

}  // namespace tvl

#endif  // APP_HOST_INPUT_KEYBOARD_LAYOUTS_H_
