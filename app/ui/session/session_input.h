// Mouse and keyboard input on the controller's video surface turned into the library's input
// calls: the coordinate mapping, button and wheel codes, key codes and modifier bits, the held-key
// bookkeeping that keeps nothing pressed on the remote computer, the system-wide keyboard grab and
// Caps Lock synchronisation. UI thread only.
#ifndef APP_UI_SESSION_SESSION_INPUT_H_
#define APP_UI_SESSION_SESSION_INPUT_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/ui/window/native_window.h"

namespace tvl {

// Posted by the keyboard grabber: value = virtual key | 1 << 16 for a press.
inline constexpr uint32_t kGrabMessage = 52039;

struct RemotePoint {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A client point of the W x H surface on a remote picture of vw x vh (each replaced by the client
// size below 1); nullopt in the letterbox margins.
std::optional<RemotePoint> mapVideoPoint(double x, double y, int client_w, int client_h, int remote_w,
                                         int remote_h);

// Modifier bits of a set of held keys: 1 Shift, 2 Ctrl, 4 Alt, 8 Win.
uint8_t modifierBits(const std::set<uint16_t>& pressed);

struct SessionInputState {
  std::set<uint16_t> pressed;
  std::set<uint16_t> sent;
  bool subclassed = false;
};
SessionInputState& sessionInput();

// The local Caps Lock state; tests replace it.
std::function<bool()>& capsLockReader();
// The keyboard grabber, behind a seam for tests.
struct KeyGrabberCalls {
  std::function<bool(unsigned long target, uint32_t message, std::function<bool()> predicate)> start;
  std::function<void()> stop;
  std::function<bool()> running;
  std::function<void(bool active)> setActive;
};
KeyGrabberCalls& keyGrabber();
// The calls of the process's ControllerKeyGrabber.
KeyGrabberCalls systemKeyGrabber();

// The video surface's message handling; true when handled.
bool videoSurfaceProc(NativeWindow& surface, const WindowMessage& message);
void sendKeyToPeer(uint16_t key, bool down);
void releaseStuckKeys(const std::string& reason);
void startKeyGrab();
void endSessionInput();
void syncCapsLock();

// Shows the remote cursor (or none) while the pointer is over the video surface.
void updateRemoteCursor();

}  // namespace tvl

#endif  // APP_UI_SESSION_SESSION_INPUT_H_
