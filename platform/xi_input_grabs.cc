#include "platform/xi_input_grabs.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <string.h>

#include <deque>
#include <set>
#include <vector>

namespace platform {
namespace {

// Far more keys than a person or an on-screen keyboard sends while a grab is let go.
constexpr int kMaxKeysHandedBackAtLetGo = 1024;

bool isXTestDevice(const XIDeviceInfo& device) {
  return device.name && strstr(device.name, "XTEST") != nullptr;
}

// An input device of the person at the machine: an enabled slave that XTEST does not feed. A
// slave that some client holds in a grab shows as floating while the grab lasts.
bool isPhysicalSlave(const XIDeviceInfo& device) {
  return (device.use == XISlaveKeyboard || device.use == XISlavePointer || device.use == XIFloatingSlave) &&
         device.enabled && !isXTestDevice(device);
}

// Opens `display_name` and checks for XInput 2.2; the extension's opcode in `opcode`.
Display* openWithXi2(const std::string& display_name, int* opcode) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  int event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    return nullptr;
  }
  return display;
}

class X11KeyboardGrab final : public XiKeyboardGrab {
 public:
  X11KeyboardGrab(Display* display, int opcode) : display_(display), opcode_(opcode) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == XIMasterKeyboard && master_ == 0) master_ = devices[i].deviceid;
      if (isXTestDevice(devices[i])) xtest_ids_.insert(devices[i].deviceid);
    }
    XIFreeDeviceInfo(devices);
    XkbDescPtr keymap = XkbGetMap(display_, 0, XkbUseCoreKbd);
    if (keymap && XkbGetNames(display_, XkbKeyNamesMask, keymap) == Success && keymap->names &&
        keymap->names->keys) {
      for (int code = keymap->min_key_code; code <= keymap->max_key_code; ++code) {
        const char* raw = keymap->names->keys[code].name;
        key_names_[code] = std::string(raw, strnlen(raw, XkbKeyNameLength));
      }
    }
    if (keymap) XkbFreeKeyboard(keymap, 0, True);
  }
  ~X11KeyboardGrab() override {
    setGrabbed(false);
    XCloseDisplay(display_);
  }

  int fd() const override { return ConnectionNumber(display_); }

  bool setGrabbed(bool grabbed) override {
    if (grabbed == grabbed_) return true;
    if (master_ == 0) return false;
    if (grabbed) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_KeyPress);
      XISetMask(bits, XI_KeyRelease);
      XIEventMask mask = {master_, sizeof(bits), bits};
      const int status = XIGrabDevice(display_, master_, DefaultRootWindow(display_), CurrentTime,
                                      None, XIGrabModeAsync, XIGrabModeAsync, False, &mask);
      grabbed_ = status == GrabSuccess;
    } else {
      XIUngrabDevice(display_, master_, CurrentTime);
      XSync(display_, False);
      grabbed_ = false;
    }
    return grabbed_ == grabbed;
  }

  bool grabbed() const override { return grabbed_; }

  std::optional<KeyEvent> nextKeyEvent() override {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode_ ||
          !XGetEventData(display_, cookie)) {
        continue;
      }
      std::optional<KeyEvent> key;
      if ((cookie->evtype == XI_KeyPress || cookie->evtype == XI_KeyRelease) && !isOwnSetUpEvent(*cookie)) {
        const auto* device_event = static_cast<const XIDeviceEvent*>(cookie->data);
        key = KeyEvent();
        key->keycode = static_cast<unsigned>(device_event->detail);
        key->down = cookie->evtype == XI_KeyPress;
        key->fromXTest = xtest_ids_.count(device_event->sourceid) > 0;
        if (key->keycode < 256) key->xkbName = key_names_[key->keycode];
      }
      XFreeEventData(display_, cookie);
      if (key) return key;
    }
    return std::nullopt;
  }

  bool focusInside(unsigned long toplevel) override {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    const Window root = DefaultRootWindow(display_);
    for (Window window = focus; window != 0 && window != PointerRoot && window != root;) {
      if (window == toplevel) return true;
      window = parentOf(window);
    }
    return false;
  }

  unsigned long toplevelOf(unsigned long window) override {
    const Window root = DefaultRootWindow(display_);
    Window current = window;
    while (current != 0) {
      const Window parent = parentOf(current);
      if (parent == root) return current;
      current = parent;
    }
    return 0;
  }

  // The server drops a press of a key that is down and a release of one that is up, and a key
  // the grab took has already changed the key's state: a press handed back before its release
  // came, or a release whose press went to the window before the grab, would be lost. So the key
  // first takes the opposite state inside the grab, where only this connection sees it (and drops
  // it), and the server is held throughout so that no other client's key comes in between. A
  // client that asked to ignore server grabs (an injector) still can: no round trip waits while
  // the grab is let go, which keeps that moment as short as the server allows.
  void handBack(unsigned keycode, bool down, bool grab_after) override {
    XGrabServer(display_);
    handBackWithServerHeld(keycode, down);
    if (grab_after) setGrabbed(true);
    XUngrabServer(display_);
    XFlush(display_);
  }

  void letGo(const std::function<bool(const KeyEvent&)>& hand_back) override {
    if (!grabbed_) return;
    XGrabServer(display_);
    // While the server is held no other client's key comes; the round trip brings in every key
    // the grab took before, and a hand-back's own grab again brings in any a device sent since.
    // A bound on the keys handed back, so that the server is let go even if a hand-back's own
    // key ever came back as another's.
    int left = kMaxKeysHandedBackAtLetGo;
    for (bool any = true; any && left > 0;) {
      XSync(display_, False);
      any = false;
      while (left > 0) {
        const std::optional<KeyEvent> key = nextKeyEvent();
        if (!key) break;
        any = true;
        --left;
        if (!hand_back(*key)) continue;
        handBackWithServerHeld(key->keycode, key->down);
        setGrabbed(true);
      }
    }
    XIUngrabDevice(display_, master_, CurrentTime);
    grabbed_ = false;
    XUngrabServer(display_);
    XSync(display_, False);
  }

 private:
  // The key event that the set-up of a hand-back sent to this connection. The server stamps an
  // event with the last request of this connection it has run, so the set-up's event, made while
  // its request runs, is the first of that key and kind with the set-up's number (there is none
  // when the key was in that state already).
  struct OwnSetUp {
    unsigned keycode = 0;
    bool down = false;
    unsigned long serial = 0;
  };

  bool isOwnSetUpEvent(const XGenericEventCookie& cookie) {
    while (!own_set_ups_.empty() && cookie.serial > own_set_ups_.front().serial) own_set_ups_.pop_front();
    if (own_set_ups_.empty()) return false;
    const OwnSetUp& set_up = own_set_ups_.front();
    const auto* device_event = static_cast<const XIDeviceEvent*>(cookie.data);
    if (cookie.serial != set_up.serial || static_cast<unsigned>(device_event->detail) != set_up.keycode ||
        (cookie.evtype == XI_KeyPress) != set_up.down) {
      return false;
    }
    own_set_ups_.pop_front();
    return true;
  }

  // Sends the key again through XTEST to the window with the focus; the caller holds the server.
  void handBackWithServerHeld(unsigned keycode, bool down) {
    if (setGrabbed(true)) {
      XTestFakeKeyEvent(display_, keycode, down ? False : True, CurrentTime);
      // The request just sent (its first use also asked the server about the extension).
      own_set_ups_.push_back(OwnSetUp{keycode, !down, NextRequest(display_) - 1});
      XIUngrabDevice(display_, master_, CurrentTime);
      grabbed_ = false;
    }
    XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
  }

  Window parentOf(Window window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
  }

  Display* display_;
  int opcode_;
  int master_ = 0;
  std::set<int> xtest_ids_;
  std::string key_names_[256];
  bool grabbed_ = false;
  std::deque<OwnSetUp> own_set_ups_;  // in the order sent
};

class X11SlaveGrab final : public XiSlaveGrab {
 public:
  X11SlaveGrab(Display* display, int opcode) : display_(display), opcode_(opcode) {}
  ~X11SlaveGrab() override {
    releaseAll();
    XCloseDisplay(display_);
  }

  int fd() const override { return ConnectionNumber(display_); }

  bool grabAll() override {
    if (holding_) return true;
    // Devices plugged in later announce themselves through hierarchy events on the root.
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask root_mask = {XIAllDevices, sizeof(hierarchy), hierarchy};
    XISelectEvents(display_, DefaultRootWindow(display_), &root_mask, 1);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      if (isPhysicalSlave(devices[i])) ok = grab(devices[i].deviceid);
    }
    XIFreeDeviceInfo(devices);
    if (!ok) releaseAll();
    holding_ = ok;
    return ok;
  }

  void releaseAll() override {
    for (int id : grabbed_) XIUngrabDevice(display_, id, CurrentTime);
    grabbed_.clear();
    waiting_.clear();
    holding_ = false;
    XSync(display_, False);
  }

  uint32_t drainEvents() override {
    uint32_t count = 0;
    bool hierarchy_changed = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.xcookie.type != GenericEvent || event.xcookie.extension != opcode_) continue;
      switch (event.xcookie.evtype) {
        case XI_HierarchyChanged:
          hierarchy_changed = true;
          // A removed device's grab went with it; its id may come back for a new device.
          if (XGetEventData(display_, &event.xcookie)) {
            const auto* change = static_cast<const XIHierarchyEvent*>(event.xcookie.data);
            for (int i = 0; i < change->num_info; ++i) {
              if (change->info[i].flags & XISlaveRemoved) grabbed_.erase(change->info[i].deviceid);
            }
            XFreeEventData(display_, &event.xcookie);
          }
          break;
        case XI_KeyPress:
        case XI_KeyRelease:
        case XI_ButtonPress:
        case XI_ButtonRelease:
        case XI_Motion:
          ++count;
          break;
        default:
          break;
      }
    }
    if (holding_ && (hierarchy_changed || !waiting_.empty())) grabNewDevices();
    return count;
  }

  bool allHeld() const override { return waiting_.empty(); }

  int grabbedCount() const override { return static_cast<int>(grabbed_.size()); }

 private:
  bool grab(int device) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XISetMask(bits, XI_Motion);
    XIEventMask mask = {device, sizeof(bits), bits};
    const int status = XIGrabDevice(display_, device, DefaultRootWindow(display_), CurrentTime, None,
                                    XIGrabModeAsync, XIGrabModeAsync, False, &mask);
    if (status != GrabSuccess) return false;
    grabbed_.insert(device);
    return true;
  }

  // Takes every physical slave that is not held yet: a device plugged in or enabled since. One
  // that cannot be grabbed now waits for the next call.
  void grabNewDevices() {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    waiting_.clear();
    for (int i = 0; i < count; ++i) {
      if (!isPhysicalSlave(devices[i]) || grabbed_.count(devices[i].deviceid) > 0) continue;
      if (!grab(devices[i].deviceid)) waiting_.insert(devices[i].deviceid);
    }
    XIFreeDeviceInfo(devices);
  }

  Display* display_;
  int opcode_;
  std::set<int> grabbed_;
  std::set<int> waiting_;  // physical slaves whose grab failed; tried again
  bool holding_ = false;   // between a successful grabAll() and releaseAll()
};

}  // namespace

std::unique_ptr<XiKeyboardGrab> XiKeyboardGrab::open(const std::string& display_name) {
  int opcode = 0;
  Display* display = openWithXi2(display_name, &opcode);
  if (!display) return nullptr;
  return std::make_unique<X11KeyboardGrab>(display, opcode);
}

std::unique_ptr<XiSlaveGrab> XiSlaveGrab::open(const std::string& display_name) {
  int opcode = 0;
  Display* display = openWithXi2(display_name, &opcode);
  if (!display) return nullptr;
  return std::make_unique<X11SlaveGrab>(display, opcode);
}

}  // namespace platform
