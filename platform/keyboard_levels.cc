#include "platform/keyboard_levels.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <string.h>

namespace platform {
namespace {

// The level that the modifiers `mods` select in `type`; 0 when no map entry matches.
int levelFor(XkbKeyTypePtr type, unsigned mods) {
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (entry.active && entry.mods.mask == mods) return entry.level;
  }
  return 0;
}

}  // namespace

std::optional<std::vector<KeyLevels>> currentGroupKeyLevels(const std::string& display_name) {
  int major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
  int event_base = 0, error_base = 0;
  Display* display = XkbOpenDisplay(display_name.empty() ? nullptr : const_cast<char*>(display_name.c_str()),
                                    &event_base, &error_base, &major, &minor, &reason);
  if (!display) return std::nullopt;
  std::optional<std::vector<KeyLevels>> result;
  XkbStateRec state;
  XkbDescPtr keymap = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (keymap && XkbGetNames(display, XkbKeyNamesMask, keymap) == Success &&
      XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
    result.emplace();
    for (int code = keymap->min_key_code; code <= keymap->max_key_code; ++code) {
      const int groups = XkbKeyNumGroups(keymap, code);
      if (groups == 0) continue;
      const int group = state.group < groups ? state.group : state.group % groups;
      XkbKeyTypePtr type = XkbKeyKeyType(keymap, code, group);
      KeyLevels key;
      key.keycode = static_cast<unsigned>(code);
      if (keymap->names && keymap->names->keys) {
        key.xkbName.assign(keymap->names->keys[code].name,
                           strnlen(keymap->names->keys[code].name, XkbKeyNameLength));
      }
      key.plain = static_cast<uint32_t>(XkbKeySymEntry(keymap, code, levelFor(type, 0), group));
      const int shift_level = levelFor(type, ShiftMask);
      if (shift_level > 0 && shift_level < type->num_levels) {
        key.shifted = static_cast<uint32_t>(XkbKeySymEntry(keymap, code, shift_level, group));
      }
      result->push_back(std::move(key));
    }
  }
  if (keymap) XkbFreeKeyboard(keymap, 0, True);
  XCloseDisplay(display);
  return result;
}

}  // namespace platform
