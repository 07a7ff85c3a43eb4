#include "platform/keyboard_groups.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>

namespace platform {
namespace {

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

class X11KeyboardGroups final : public KeyboardGroups {
 public:
  explicit X11KeyboardGroups(Display* display) : display_(display) {}
  ~X11KeyboardGroups() override { XCloseDisplay(display_); }

  std::vector<XkbLayout> layouts() override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    // rules, model, layout, variant, options: NUL-separated strings.
    std::vector<std::string> fields;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom names = XInternAtom(display_, "_XKB_RULES_NAMES", False);
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), names, 0, 1024, False,
                           XA_STRING, &type, &format, &count, &after, &data) == Success &&
        data && format == 8) {
      std::string text(reinterpret_cast<char*>(data), count);
      size_t start = 0;
      while (start <= text.size()) {
        const size_t end = text.find('\0', start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    if (data) XFree(data);
    std::vector<XkbLayout> result;
    if (fields.size() < 3 || fields[2].empty()) {
      // No rules names: as many unnamed layouts as the keyboard has groups.
      XkbDescPtr keyboard = XkbGetKeyboard(display_, XkbControlsMask, XkbUseCoreKbd);
      const int groups = keyboard && keyboard->ctrls ? keyboard->ctrls->num_groups : 1;
      if (keyboard) XkbFreeKeyboard(keyboard, 0, True);
      result.resize(static_cast<size_t>(std::max(groups, 1)));
      return result;
    }
    const std::vector<std::string> layout_names = splitCommas(fields[2]);
    const std::vector<std::string> variants =
        fields.size() > 3 ? splitCommas(fields[3]) : std::vector<std::string>();
    for (size_t i = 0; i < layout_names.size() && i < XkbNumKbdGroups; ++i) {
      result.push_back({layout_names[i], i < variants.size() ? variants[i] : std::string()});
    }
    return result;
  }

  int lockedGroup() override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    XkbStateRec state;
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return 0;
    return state.locked_group;
  }

  bool lockGroup(int group) override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    const bool sent = XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
    XSync(display_, False);
    return sent;
  }

  bool capsLockOn() override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    XkbStateRec state;
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
    return (state.locked_mods & LockMask) != 0;
  }

 private:
  std::mutex display_mutex_;  // guards display_
  Display* display_;
};

}  // namespace

std::unique_ptr<KeyboardGroups> KeyboardGroups::open(const std::string& display_name) {
  int major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
  Display* display = XkbOpenDisplay(display_name.empty() ? nullptr : const_cast<char*>(display_name.c_str()),
                                    nullptr, nullptr, &major, &minor, &reason);
  if (!display) return nullptr;
  return std::make_unique<X11KeyboardGroups>(display);
}

}  // namespace platform
