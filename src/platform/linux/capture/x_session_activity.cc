/*
 * Keeps an X display awake over a private connection, and raises the priority of the process's
 * threads. holdDisplay records in held_ whether the server accepted the suspension, and release
 * lifts only a suspension recorded there. With a missing or broken connection the display calls
 * return false or send nothing.
 */
#include "platform/linux/capture/x_session_activity.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>

#include <cstdlib>

#include "platform/linux/capture/x_connection.h"

namespace halvo::internal {
namespace {

// Above normal, below the real-time-like values that would starve the rest of the desktop.
constexpr int kHighPriorityNice = -10;

}  // namespace

DisplayKeepAwake::DisplayKeepAwake() : connection_(XConnection::open()) {}

DisplayKeepAwake::~DisplayKeepAwake() {
  release();
}

bool DisplayKeepAwake::declareActivity() {
  if (!connection_ || connection_->broken())
    return false;
  Display* display = connection_->display();
  XResetScreenSaver(display);
  int event_base = 0;
  int error_base = 0;
  if (DPMSQueryExtension(display, &event_base, &error_base) && DPMSCapable(display))
    DPMSForceLevel(display, DPMSModeOn);
  XSync(display, False);
  return !connection_->broken();
}

bool DisplayKeepAwake::holdDisplay() {
  if (!connection_ || connection_->broken())
    return false;
  Display* display = connection_->display();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Suspension needs version 1.1 of the screen saver extension, so a server with 1.0 is turned
  // away.
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base) ||
      !XScreenSaverQueryVersion(display, &major, &minor) || (major == 1 && minor < 1)) {
    return false;
  }
  XErrorScope trap(*connection_);
  XScreenSaverSuspend(display, True);
  // finish() syncs with the server, so an error from the suspend request is known before held_ is
  // set.
  held_ = trap.finish() == 0;
  return held_;
}

void DisplayKeepAwake::release() {
  if (held_ && connection_ && !connection_->broken()) {
    XScreenSaverSuspend(connection_->display(), False);
    XSync(connection_->display(), False);
  }
  held_ = false;
}

int raiseProcessPriority() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return errno;
  int error = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    const id_t tid = static_cast<id_t>(std::strtol(entry->d_name, nullptr, 10));
    // On Linux a nice value belongs to one thread, so each task id is set by itself. The first
    // errno is kept and the remaining threads are still tried.
    if (setpriority(PRIO_PROCESS, tid, kHighPriorityNice) != 0 && error == 0)
      error = errno;
  }
  closedir(tasks);
  return error;
}

}  // namespace halvo::internal
