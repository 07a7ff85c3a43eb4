/*
 * Puts a block of X requests between two syncs: the first leaves errors of earlier requests to the
 * previous handler, the second brings in the block's own errors before that handler returns.
 */
#include "tests/support/x_error_trap.h"

#include <X11/Xlib.h>

#include <atomic>

namespace test_support {
namespace {

std::atomic<int> g_first_error{0};

int recordError(Display*, XErrorEvent* event) {
  int none = 0;
  // The swap succeeds only from 0, so later errors leave the first code in place.
  g_first_error.compare_exchange_strong(none, event->error_code);
  return 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  XSync(display_, False);
  g_first_error = 0;
  previous_ = reinterpret_cast<int (*)(Display*, void*)>(XSetErrorHandler(recordError));
}

XErrorTrap::~XErrorTrap() { finish(); }

int XErrorTrap::finish() {
  // The destructor calls this again after an explicit finish(); the flag keeps it from restoring
  // the handler twice.
  if (active_) {
    XSync(display_, False);
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
    active_ = false;
  }
  return g_first_error;
}

}  // namespace test_support
