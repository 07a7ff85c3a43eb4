// On the controller: while the session window has the focus, catches every key of the local
// keyboard (Alt+Tab, Super, Alt+F4 included) with an XInput 2 grab of the master keyboard and
// posts it to that window, so the session can forward it to the host. Process-wide.
//
// The grab is held only while grabbing is active, the target's top-level window holds the input
// focus and the predicate agrees; a key that arrives while one of these no longer holds is
// handed back (sent again through XTEST with the grab let go for that moment). Keys from XTEST
// devices count as injected: they are never posted. Caps Lock is never posted; its lock state
// changes in the server all the same.
//
// The hook thread owns the grab's connection and calls the predicate and the poster.
// start(), stop() and isRunning() serialise on one mutex; setActive() may be called from any
// thread. stop() must not be called on the hook thread.
#ifndef APP_HOST_INPUT_CONTROLLER_KEY_GRABBER_H_
#define APP_HOST_INPUT_CONTROLLER_KEY_GRABBER_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>

namespace tvl {

class ControllerKeyGrabber {
 public:
  using Predicate = std::function<bool()>;
  // Delivers `message` to `window` with `value` = virtual-key code | (1 << 16 for a press).
  using Poster = std::function<void(unsigned long window, uint32_t message, intptr_t value)>;

  static bool start(unsigned long target, uint32_t message, Predicate predicate);
  static void stop();
  static bool isRunning();
  static void setActive(bool active);

  // Wiring: how posts reach windows (the core passes WindowSystem::postMessage) and the
  // display to grab on (empty: $DISPLAY). Set before start().
  static void setPoster(Poster poster);
  static void setDisplayName(const std::string& display_name);

  // Tests: XTEST keys stand in for a physical keyboard.
  static void setCountXTestAsPhysical(bool physical);
  // Tests: waits until the grab is held (or not); false on time-out.
  static bool waitForGrab(bool grabbed, std::chrono::milliseconds timeout);
};

}  // namespace tvl

#endif  // APP_HOST_INPUT_CONTROLLER_KEY_GRABBER_H_
