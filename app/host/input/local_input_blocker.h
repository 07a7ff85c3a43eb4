// While the privacy screen is on: takes every physical keyboard and pointer of the host away
// from the desktop (XInput 2 grabs of each non-XTEST slave device, also of one plugged in while
// it runs) and counts their events, so the person at the host cannot type or click into the
// session while injected input, which comes through the XTEST devices, still works. If this
// process dies the server drops the grabs.
// Process-wide.
//
// The blocking thread owns the grabs' connection. start() and stop() serialise on one mutex and
// must not be called on the blocking thread.
#ifndef APP_HOST_INPUT_LOCAL_INPUT_BLOCKER_H_
#define APP_HOST_INPUT_LOCAL_INPUT_BLOCKER_H_

#include <stdint.h>

#include <string>

namespace tvl {

class LocalInputBlocker {
 public:
  // True when every device is held.
  static bool start();
  // Events swallowed since the last start; 0 when not running.
  static uint32_t stop();
  // The display to block on (empty: $DISPLAY). Set before start().
  static void setDisplayName(const std::string& display_name);
};

}  // namespace tvl

#endif  // APP_HOST_INPUT_LOCAL_INPUT_BLOCKER_H_
