#include "platform/xtest_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <errno.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Pointer moves closer than this to the last write share the next one: a burst of moves costs a
// few writes instead of one each, and the flusher thread writes the last of them no later than
// this after the previous write. Events read within it also stand for the layout check.
constexpr Clock::duration kCoalesceWindow = XTestInput::kLayoutReadInterval;
// A move this long after the last write writes itself, so that during a burst the caller writes
// and the flusher, due only later, does not contend with it for the connection.
constexpr Clock::duration kSelfFlushAfter = kCoalesceWindow / 2;

class XTestInputImpl final : public XTestInput {
 public:
  XTestInputImpl(Display* display, int xkb_event_base, int randr_event_base)
      : display_(display), xkb_event_base_(xkb_event_base), randr_event_base_(randr_event_base) {
    const unsigned xkb_events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(display_, XkbUseCoreKbd, xkb_events, xkb_events);
    if (randr_event_base_ >= 0) {
      XRRSelectInput(display_, DefaultRootWindow(display_),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    XFlush(display_);
    flusher_ = std::thread([this] { flushDeferredMoves(); });
  }

  ~XTestInputImpl() override {
    {
      std::lock_guard<std::mutex> lock(display_mutex_);
      stopping_ = true;
      flusher_wake_.notify_one();
    }
    flusher_.join();
    if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
    XCloseDisplay(display_);
  }

  bool key(uint32_t id, uint32_t keysym, const char* xkb_name, bool down) override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    drainEvents();
    KeyCode code = 0;
    if (down) {
      code = resolveKey(keysym, xkb_name);
      if (code == 0) return false;
      pressed_[id] = code;
    } else {
      auto it = pressed_.find(id);
      if (it != pressed_.end()) {
        code = it->second;
        pressed_.erase(it);
      } else {
        code = resolveKey(keysym, xkb_name);
        if (code == 0) return false;
      }
    }
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    flushLocked();
    return true;
  }

  bool typeCodepoint(uint32_t codepoint) override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    drainEvents();
    const uint32_t keysym = keysymForCodepoint(codepoint);
    KeyCode code = keyForKeysym(keysym);
    if (code == 0) code = spareKeyFor(keysym);
    if (code == 0) return false;
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    flushLocked();
    return true;
  }

  bool button(unsigned x_button, bool down) override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    XTestFakeButtonEvent(display_, x_button, down ? True : False, CurrentTime);
    flushLocked();
    return true;
  }

  bool moveTo(int x, int y) override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    // The clock as the layout check of this move read it: an older time only defers the move,
    // which the flusher then writes within the window.
    const Clock::time_point now = layout_checked_ ? layout_check_time_ : Clock::now();
    layout_checked_ = false;
    if (now - last_flush_ >= kSelfFlushAfter) {
      flushLocked();
    } else if (!flush_deferred_) {
      flush_deferred_ = true;
      if (!flusher_armed_) flusher_wake_.notify_one();
    }
    return true;
  }

  ScreenLayout layout() override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    // Called for every pointer move: a read of the socket at most once per window.
    layout_check_time_ = Clock::now();
    layout_checked_ = true;
    drainEvents(layout_check_time_ - last_read_ >= kCoalesceWindow);
    if (layout_stale_) {
      layout_stale_ = false;
      Window root = DefaultRootWindow(display_);
      Window unused_root = 0;
      int x = 0, y = 0;
      unsigned width = 0, height = 0, border = 0, depth = 0;
      XGetGeometry(display_, root, &unused_root, &x, &y, &width, &height, &border, &depth);
      layout_.x = 0;
      layout_.y = 0;
      layout_.width = static_cast<int>(width);
      layout_.height = static_cast<int>(height);
      int count = 1;
      if (randr_event_base_ >= 0) {
        XRRMonitorInfo* monitors = XRRGetMonitors(display_, root, True, &count);
        if (monitors) XRRFreeMonitors(monitors);
        if (count < 1) count = 1;
      }
      layout_.monitorCount = count;
    }
    return layout_;
  }

  void sync() override {
    std::lock_guard<std::mutex> lock(display_mutex_);
    XSync(display_, False);
    last_flush_ = last_read_ = Clock::now();
    flush_deferred_ = false;
  }

 private:
  // Sends what is buffered; Xlib also reads what the server has sent so far.
  void flushLocked() {
    XFlush(display_);
    last_flush_ = last_read_ = Clock::now();
    flush_deferred_ = false;
  }

  // The flusher thread: writes a deferred move once its window has passed.
  void flushDeferredMoves() {
    std::unique_lock<std::mutex> lock(display_mutex_);
    while (!stopping_) {
      if (!flush_deferred_) {
        flusher_armed_ = false;
        flusher_wake_.wait(lock);
        continue;
      }
      const Clock::time_point due = last_flush_ + kCoalesceWindow;
      if (Clock::now() < due) {
        // A move deferred meanwhile needs no wake-up: the flusher is back by `due` at the latest.
        flusher_armed_ = true;
        flusher_wake_.wait_until(lock, due);
        continue;
      }
      flushLocked();
    }
  }

  // Takes in the events read so far (and, with `read`, what the socket holds, without a round
  // trip) and notes keymap and layout changes.
  void drainEvents(bool read = true) {
    // Only this object uses the connection, under display_mutex_: the queue length needs no lock.
    if (!read && XQLength(display_) == 0) return;
    if (read) last_read_ = Clock::now();
    while (XEventsQueued(display_, read ? QueuedAfterReading : QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == xkb_event_base_) {
        keymap_stale_ = true;
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        keymap_stale_ = true;
      } else if (randr_event_base_ >= 0 && (event.type == randr_event_base_ + RRScreenChangeNotify ||
                                            event.type == randr_event_base_ + RRNotify)) {
        XRRUpdateConfiguration(&event);
        layout_stale_ = true;
      }
    }
  }

  bool loadKeymap() {
    if (keymap_ && !keymap_stale_) return true;
    if (keymap_) XkbFreeKeyboard(keymap_, 0, True);
    keymap_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!keymap_) return false;
    if (XkbGetNames(display_, XkbKeyNamesMask, keymap_) != Success) {
      XkbFreeKeyboard(keymap_, 0, True);
      keymap_ = nullptr;
      return false;
    }
    keymap_stale_ = false;
    spares_.clear();
    for (int code = keymap_->min_key_code; code <= keymap_->max_key_code; ++code) {
      const int count = XkbKeyNumSyms(keymap_, code);
      bool empty = true;
      for (int i = 0; i < count; ++i) {
        if (XkbKeySymsPtr(keymap_, code)[i] != NoSymbol) empty = false;
      }
      auto ours = spare_syms_.find(code);
      const bool still_ours = ours != spare_syms_.end() && count > 0 &&
                              XkbKeySymsPtr(keymap_, code)[0] == ours->second;
      if (!still_ours && ours != spare_syms_.end()) spare_syms_.erase(ours);
      if (empty || still_ours) spares_.push_back(static_cast<KeyCode>(code));
    }
    return true;
  }

  int currentGroup() {
    XkbStateRec state;
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return 0;
    return state.group;
  }

  // The key giving `keysym` at the first level of the current group, or 0.
  KeyCode keyForKeysym(uint32_t keysym) {
    if (keysym == 0 || !loadKeymap()) return 0;
    const int group = currentGroup();
    for (int code = keymap_->min_key_code; code <= keymap_->max_key_code; ++code) {
      const int groups = XkbKeyNumGroups(keymap_, code);
      if (groups == 0) continue;
      const int key_group = group < groups ? group : group % groups;
      if (XkbKeySymEntry(keymap_, code, 0, key_group) == keysym) return static_cast<KeyCode>(code);
    }
    return 0;
  }

  KeyCode keyForName(const char* name) {
    if (!name || !*name || !loadKeymap() || !keymap_->names || !keymap_->names->keys) return 0;
    for (int code = keymap_->min_key_code; code <= keymap_->max_key_code; ++code) {
      if (strncmp(keymap_->names->keys[code].name, name, XkbKeyNameLength) == 0) {
        return static_cast<KeyCode>(code);
      }
    }
    return 0;
  }

  KeyCode resolveKey(uint32_t keysym, const char* xkb_name) {
    if (KeyCode code = keyForKeysym(keysym)) return code;
    if (KeyCode code = keyForName(xkb_name)) return code;
    return keysym ? spareKeyFor(keysym) : 0;
  }

  // Maps a spare key code to `keysym` in every group and level. The spares are taken in turn so
  // that a client still reading the previous events finds their key codes unchanged.
  KeyCode spareKeyFor(uint32_t keysym) {
    if (!loadKeymap()) return 0;
    for (const auto& [code, sym] : spare_syms_) {
      if (sym == keysym) return code;
    }
    std::vector<KeyCode> free_codes;
    for (KeyCode code : spares_) {
      bool held = false;
      for (const auto& [id, pressed] : pressed_) held = held || pressed == code;
      if (!held) free_codes.push_back(code);
    }
    if (free_codes.empty()) return 0;
    const KeyCode code = free_codes[next_spare_++ % free_codes.size()];
    int per_code = 0;
    KeySym* current = XGetKeyboardMapping(display_, code, 1, &per_code);
    if (current) XFree(current);
    if (per_code < 1) per_code = 1;
    std::vector<KeySym> syms(static_cast<size_t>(per_code), keysym);
    XChangeKeyboardMapping(display_, code, per_code, syms.data(), 1);
    XSync(display_, False);
    spare_syms_[code] = keysym;
    // The server's answer to our own change would otherwise drop the spare list on the next call.
    drainEvents();
    loadKeymap();
    return code;
  }

  std::mutex display_mutex_;
  Display* display_;
  int xkb_event_base_;
  int randr_event_base_;
  XkbDescPtr keymap_ = nullptr;
  bool keymap_stale_ = true;
  std::vector<KeyCode> spares_;
  std::map<KeyCode, uint32_t> spare_syms_;
  size_t next_spare_ = 0;
  std::map<uint32_t, KeyCode> pressed_;
  bool layout_stale_ = true;
  ScreenLayout layout_;
  Clock::time_point last_flush_;  // the last write to the server
  Clock::time_point last_read_;   // the last read of the socket
  bool flush_deferred_ = false;   // a move waits in Xlib's buffer
  Clock::time_point layout_check_time_;  // when layout() last ran, for the move that follows it
  bool layout_checked_ = false;
  bool flusher_armed_ = false;    // the flusher waits for a deadline, not for a wake-up
  bool stopping_ = false;
  std::condition_variable flusher_wake_;  // with display_mutex_
  std::thread flusher_;  // started at the end of the constructor
};

}  // namespace

uint32_t keysymForCodepoint(uint32_t codepoint) {
  if ((codepoint >= 0x20 && codepoint <= 0x7E) || (codepoint >= 0xA0 && codepoint <= 0xFF)) {
    return codepoint;
  }
  return 0x01000000u | codepoint;
}

std::unique_ptr<XTestInput> XTestInput::open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) {
    errno = EACCES;
    return nullptr;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    errno = ENODEV;
    return nullptr;
  }
  int opcode = 0, xkb_event_base = 0, xkb_error_base = 0;
  int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &xkb_event_base, &xkb_error_base, &xkb_major,
                         &xkb_minor)) {
    XCloseDisplay(display);
    errno = ENODEV;
    return nullptr;
  }
  // Input keeps flowing while another client grabs the server (a locker, a menu).
  XTestGrabControl(display, True);
  int randr_event_base = -1, randr_error_base = 0;
  if (!XRRQueryExtension(display, &randr_event_base, &randr_error_base)) randr_event_base = -1;
  return std::make_unique<XTestInputImpl>(display, xkb_event_base, randr_event_base);
}

}  // namespace platform
