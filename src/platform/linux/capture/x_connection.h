#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_X_CONNECTION_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_X_CONNECTION_H_

// A private Xlib connection of one capture object, with X errors and a lost server turned into
// results instead of Xlib's default of ending the process.

#include <memory>

typedef struct _XDisplay Display;
typedef unsigned long XID;

namespace halvo::internal {

// Owned by one object and used under that object's lock, so one thread at a time.
class XConnection {
 public:
  // Opens the display named by $DISPLAY; null when there is none or it cannot be opened.
  static std::unique_ptr<XConnection> open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }
  XID root() const { return root_; }
  // The server went away (or the socket broke); every later request fails.
  bool broken() const;

  // Collects the errors of the requests made between begin and end on this connection. end()
  // waits for the server to have handled them and returns the first error code (0 for none).
  // Errors outside a trap are counted and dropped.
  void beginErrorTrap();
  int endErrorTrap();

 private:
  explicit XConnection(Display* display);

  Display* display_;
  XID root_;
};

// beginErrorTrap/endErrorTrap as a scope; finish() ends it early and gives the first error.
class XErrorScope {
 public:
  explicit XErrorScope(XConnection& connection) : connection_(connection) {
    connection_.beginErrorTrap();
  }
  ~XErrorScope() { finish(); }
  XErrorScope(const XErrorScope&) = delete;
  XErrorScope& operator=(const XErrorScope&) = delete;

  int finish() {
    if (active_) {
      error_ = connection_.endErrorTrap();
      active_ = false;
    }
    return error_;
  }

 private:
  XConnection& connection_;
  bool active_ = true;
  int error_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_X_CONNECTION_H_
