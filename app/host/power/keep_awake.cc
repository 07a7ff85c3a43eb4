// Keep-awake over logind (sd-bus on the system bus) and X11 (MIT-SCREEN-SAVER, XTEST).
#include "app/host/power/keep_awake.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <mutex>

namespace tvl {

namespace {

struct KeepAwakeState {
  std::mutex mutex;  // guards the fields below
  std::string displayName;
  Display* display = nullptr;
  bool displayTried = false;
  bool saverSuspended = false;
  int inhibitor = -1;
};

KeepAwakeState& state() {
  static KeepAwakeState* keep = new KeepAwakeState;
  return *keep;
}

Display* displayLocked(KeepAwakeState& keep) {
  if (!keep.display && !keep.displayTried) {
    keep.displayTried = true;
    keep.display = XOpenDisplay(keep.displayName.empty() ? nullptr : keep.displayName.c_str());
  }
  return keep.display;
}

int takeSleepInhibitor() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int held = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep:idle",
                         "Tovrela", "Waiting for remote sessions", "block") >= 0) {
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) held = dup(fd);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return held;
}

}  // namespace

void setKeepAwakeDisplay(const std::string& display_name) {
  KeepAwakeState& keep = state();
  std::lock_guard<std::mutex> lock(keep.mutex);
  keep.displayName = display_name;
  keep.displayTried = false;
}

bool requestKeepAwake() {
  KeepAwakeState& keep = state();
  std::lock_guard<std::mutex> lock(keep.mutex);
  if (keep.inhibitor < 0) keep.inhibitor = takeSleepInhibitor();
  if (!keep.saverSuspended) {
    Display* display = displayLocked(keep);
    int event_base = 0, error_base = 0;
    if (display && XScreenSaverQueryExtension(display, &event_base, &error_base)) {
      XScreenSaverSuspend(display, True);
      XSync(display, False);
      keep.saverSuspended = true;
    }
  }
  return keep.inhibitor >= 0 && keep.saverSuspended;
}

void releaseKeepAwake() {
  KeepAwakeState& keep = state();
  std::lock_guard<std::mutex> lock(keep.mutex);
  if (keep.inhibitor >= 0) close(keep.inhibitor);
  keep.inhibitor = -1;
  if (keep.saverSuspended && keep.display) XScreenSaverSuspend(keep.display, False);
  keep.saverSuspended = false;
  // The connection goes too; the idle query and the nudge open a new one when asked.
  if (keep.display) XCloseDisplay(keep.display);
  keep.display = nullptr;
  keep.displayTried = false;
}

std::optional<uint32_t> userIdleMs() {
  KeepAwakeState& keep = state();
  std::lock_guard<std::mutex> lock(keep.mutex);
  Display* display = displayLocked(keep);
  int event_base = 0, error_base = 0;
  if (!display || !XScreenSaverQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<uint32_t> idle;
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) idle = static_cast<uint32_t>(info->idle);
  XFree(info);
  return idle;
}

bool injectZeroMouseMove() {
  KeepAwakeState& keep = state();
  std::lock_guard<std::mutex> lock(keep.mutex);
  Display* display = displayLocked(keep);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!display || !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) return false;
  XTestFakeRelativeMotionEvent(display, 0, 0, CurrentTime);
  XSync(display, False);
  return true;
}

}  // namespace tvl
