// The X server's keyboard layouts as XKB groups: the layout and variant of each group (from the
// root window's _XKB_RULES_NAMES, as setxkbmap leaves it), the locked group and Caps Lock.
//
// Any thread: one mutex serialises the connection.
#ifndef PLATFORM_KEYBOARD_GROUPS_H_
#define PLATFORM_KEYBOARD_GROUPS_H_

#include <memory>
#include <string>
#include <vector>

namespace platform {

struct XkbLayout {
  std::string layout;   // "us", "de", "cn"
  std::string variant;  // "" or "intl", ...
};

class KeyboardGroups {
 public:
  // Connects to `display_name` (empty: $DISPLAY); nullptr when it cannot or XKB is missing.
  static std::unique_ptr<KeyboardGroups> open(const std::string& display_name = "");
  virtual ~KeyboardGroups() = default;

  // One entry per group, in group order.
  virtual std::vector<XkbLayout> layouts() = 0;
  virtual int lockedGroup() = 0;
  virtual bool lockGroup(int group) = 0;
  virtual bool capsLockOn() = 0;
};

}  // namespace platform

#endif  // PLATFORM_KEYBOARD_GROUPS_H_
