#include "platform/linux/capture/x_connection.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

struct ConnectionState {
  bool trapping = false;
  int firstError = 0;
  bool broken = false;
};

// Xlib has one error handler per process. Ours answers for the connections opened here and hands
// every other connection's errors to whatever handler was installed before it.
class ErrorRouter {
 public:
  static ErrorRouter& instance() {
    static ErrorRouter* router = new ErrorRouter();
    return *router;
  }

  void add(Display* display) {
    std::call_once(installed_, [this] {
      previous_ = XSetErrorHandler(&ErrorRouter::onError);
      previousIo_ = XSetIOErrorHandler(&ErrorRouter::onIoError);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    states_[display] = ConnectionState();
  }

  void remove(Display* display) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.erase(display);
  }

  void beginTrap(Display* display) {
    std::lock_guard<std::mutex> lock(mutex_);
    ConnectionState& state = states_[display];
    state.trapping = true;
    state.firstError = 0;
  }

  int endTrap(Display* display) {
    std::lock_guard<std::mutex> lock(mutex_);
    ConnectionState& state = states_[display];
    state.trapping = false;
    return state.firstError;
  }

  void markBroken(Display* display) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(display);
    if (it != states_.end())
      it->second.broken = true;
  }

  bool broken(Display* display) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(display);
    return it != states_.end() && it->second.broken;
  }

 private:
  static int onError(Display* display, XErrorEvent* event) {
    ErrorRouter& router = instance();
    XErrorHandler previous = nullptr;
    {
      std::lock_guard<std::mutex> lock(router.mutex_);
      auto it = router.states_.find(display);
      if (it != router.states_.end()) {
        if (it->second.trapping && it->second.firstError == 0)
          it->second.firstError = event->error_code;
        return 0;
      }
      previous = router.previous_;
    }
    return previous ? previous(display, event) : 0;
  }

  // Xlib's default handler for a lost server ends the process. Ours marks our connection and
  // returns, so that Xlib goes on to the connection's exit handler (which also returns).
  static int onIoError(Display* display) {
    ErrorRouter& router = instance();
    XIOErrorHandler previous = nullptr;
    {
      std::lock_guard<std::mutex> lock(router.mutex_);
      auto it = router.states_.find(display);
      if (it != router.states_.end()) {
        it->second.broken = true;
        return 0;
      }
      previous = router.previousIo_;
    }
    return previous ? previous(display) : 0;
  }

  std::once_flag installed_;
  std::mutex mutex_;  // guards states_, previous_ and previousIo_
  std::map<Display*, ConnectionState> states_;
  XErrorHandler previous_ = nullptr;
  XIOErrorHandler previousIo_ = nullptr;
};

// Replaces Xlib's exit() when the server goes away: the connection is only marked, so capture
// reports a lost duplication and its owner decides what comes next.
void onConnectionLost(Display* display, void*) {
  ErrorRouter::instance().markBroken(display);
}

// Opening and closing are serialised so that a Display address freed by one close and handed out
// again by another thread's open cannot have its error state dropped by the first close.
std::mutex& lifecycleMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open() {
  // Connections live on different threads; Xlib's own state must be thread-safe before any of
  // them opens (recent Xlib does this by itself, the call is then a no-op).
  static std::once_flag threads_initialised;
  std::call_once(threads_initialised, [] { XInitThreads(); });
  std::lock_guard<std::mutex> lock(lifecycleMutex());
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return nullptr;
  ErrorRouter::instance().add(display);
  XSetIOErrorExitHandler(display, &onConnectionLost, nullptr);
  return std::unique_ptr<XConnection>(new XConnection(display));
}

XConnection::XConnection(Display* display)
    : display_(display), root_(DefaultRootWindow(display)) {}

XConnection::~XConnection() {
  std::lock_guard<std::mutex> lock(lifecycleMutex());
  XCloseDisplay(display_);
  ErrorRouter::instance().remove(display_);
}

bool XConnection::broken() const {
  return ErrorRouter::instance().broken(display_);
}

void XConnection::beginErrorTrap() {
  if (!broken())
    XSync(display_, False);
  ErrorRouter::instance().beginTrap(display_);
}

int XConnection::endErrorTrap() {
  if (!broken())
    XSync(display_, False);
  return ErrorRouter::instance().endTrap(display_);
}

}  // namespace halvo::internal
