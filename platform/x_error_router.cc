#include "platform/x_error_router.h"

#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace platform {
namespace {

std::mutex router_mutex;  // guards dropping and previous_handler
std::set<Display*> dropping;
XErrorHandler previous_handler = nullptr;

int routeError(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> lock(router_mutex);
    if (dropping.count(display) > 0) return 0;
    previous = previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

void dropXErrorsOf(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XErrorHandler previous = XSetErrorHandler(&routeError);
    std::lock_guard<std::mutex> lock(router_mutex);
    previous_handler = previous;
  });
  std::lock_guard<std::mutex> lock(router_mutex);
  dropping.insert(display);
}

void forgetXErrorsOf(Display* display) {
  std::lock_guard<std::mutex> lock(router_mutex);
  dropping.erase(display);
}

}  // namespace platform
