#include "platform/session_lock.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <errno.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSeat[] = "org.freedesktop.login1.Seat";
constexpr char kSession[] = "org.freedesktop.login1.Session";

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

// The object path of the console session: ours when the process belongs to one (a host started
// by the service does not), else the active session of seat0. 0 or a negative errno.
int consoleSessionPath(sd_bus* bus, std::string* path) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call_method(bus, kLogin, kManagerPath, kManager, "GetSessionByPID", &error, &reply, "u",
                              static_cast<uint32_t>(getpid()));
  sd_bus_error_free(&error);
  const char* found = nullptr;
  if (rc >= 0 && sd_bus_message_read(reply, "o", &found) >= 0 && found) {
    *path = found;
    sd_bus_message_unref(reply);
    return 0;
  }
  sd_bus_message_unref(reply);
  reply = nullptr;
  rc = sd_bus_call_method(bus, kLogin, kManagerPath, kManager, "GetSeat", &error, &reply, "s", "seat0");
  sd_bus_error_free(&error);
  if (rc < 0) return rc;
  std::string seat;
  if (sd_bus_message_read(reply, "o", &found) >= 0 && found) seat = found;
  sd_bus_message_unref(reply);
  if (seat.empty()) return -ENOENT;
  reply = nullptr;
  rc = sd_bus_get_property(bus, kLogin, seat.c_str(), kSeat, "ActiveSession", &error, &reply, "(so)");
  sd_bus_error_free(&error);
  if (rc < 0) return rc;
  const char* id = nullptr;
  rc = sd_bus_message_read(reply, "(so)", &id, &found);
  if (rc >= 0 && found && std::string(found) != "/") {
    *path = found;
    rc = 0;
  } else if (rc >= 0) {
    rc = -ENOENT;  // nobody is at the seat
  }
  sd_bus_message_unref(reply);
  return rc;
}

}  // namespace

LockState logindSessionLockState() {
  Bus bus;
  if (sd_bus_open_system(&bus.bus) < 0) return LockState::kUnknown;
  std::string path;
  if (consoleSessionPath(bus.bus, &path) != 0) return LockState::kUnknown;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_get_property(bus.bus, kLogin, path.c_str(), kSession, "LockedHint", &error, &reply, "b");
  sd_bus_error_free(&error);
  int locked = 0;
  if (rc >= 0) rc = sd_bus_message_read(reply, "b", &locked);
  sd_bus_message_unref(reply);
  if (rc < 0) return LockState::kUnknown;
  return locked ? LockState::kLocked : LockState::kUnlocked;
}

LockState screenSaverLockState(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return LockState::kUnknown;
  LockState state = LockState::kUnknown;
  int event_base = 0, error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info && XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) {
      state = info->state == ScreenSaverOn ? LockState::kLocked : LockState::kUnlocked;
    }
    if (info) XFree(info);
  }
  XCloseDisplay(display);
  return state;
}

int lockLogindSession() {
  Bus bus;
  int rc = sd_bus_open_system(&bus.bus);
  if (rc < 0) return -rc;
  std::string path;
  rc = consoleSessionPath(bus.bus, &path);
  if (rc != 0) return -rc;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  rc = sd_bus_call_method(bus.bus, kLogin, path.c_str(), kSession, "Lock", &error, nullptr, "");
  sd_bus_error_free(&error);
  return rc < 0 ? -rc : 0;
}

}  // namespace platform
