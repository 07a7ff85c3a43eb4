#include "app/shell/keep_awake_system.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>

namespace tvl {

namespace {

class X11KeepAwake {
 public:
  explicit X11KeepAwake(std::string display_name) : display_name_(std::move(display_name)) {}
  ~X11KeepAwake() {
    release();
    if (display_) XCloseDisplay(display_);
  }

  bool acquire() {
    bool ok = false;
    if (Display* display = connection()) {
      int event_base = 0;
      int error_base = 0;
      if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
        XScreenSaverSuspend(display, True);
        XFlush(display);
        suspended_ = true;
        ok = true;
      }
    }
    ok = inhibit() && ok;
    return ok;
  }

  void release() {
    if (suspended_ && display_) {
      XScreenSaverSuspend(display_, False);
      XFlush(display_);
    }
    suspended_ = false;
    if (inhibitor_ >= 0) close(inhibitor_);
    inhibitor_ = -1;
  }

  std::optional<uint64_t> idleMs() {
    Display* display = connection();
    int event_base = 0;
    int error_base = 0;
    if (!display || !XScreenSaverQueryExtension(display, &event_base, &error_base)) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    std::optional<uint64_t> idle;
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) idle = info->idle;
    XFree(info);
    return idle;
  }

  void zeroMove() {
    if (Display* display = connection()) {
      XTestFakeRelativeMotionEvent(display, 0, 0, CurrentTime);
      XFlush(display);
    }
  }

 private:
  Display* connection() {
    if (!display_ && !tried_) {
      tried_ = true;
      display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    }
    return display_;
  }

  bool inhibit() {
    if (inhibitor_ >= 0) return true;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep:idle",
                                "Tovrela", "Keeps the host awake for remote sessions", "block");
    sd_bus_error_free(&error);
    if (rc >= 0) {
      int fd = -1;
      if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) inhibitor_ = dup(fd);
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return inhibitor_ >= 0;
  }

  const std::string display_name_;
  Display* display_ = nullptr;
  bool tried_ = false;
  bool suspended_ = false;
  int inhibitor_ = -1;
};

}  // namespace

KeepAwakeSystem x11KeepAwakeSystem(const std::string& display_name) {
  auto state = std::make_shared<X11KeepAwake>(display_name);
  return {[state] { return state->acquire(); }, [state] { state->release(); }, [state] { return state->idleMs(); },
          [state] { state->zeroMove(); }};
}

}  // namespace tvl
