// The host's injection of the controller's input: keys, buttons, absolute pointer moves, wheel
// turns, typed text and clipboard text, with the held keys and buttons released at the end of
// a session. Process-wide; the window system is reached through an InputBackend (XTEST unless a
// test installs another).
//
// Remote key, button, move and wheel events come on the engine's input-callback thread under
// the core's input lock; text typing on the core's typing worker; clipboard text and release on
// the UI thread. Every function may be called from any thread.
#ifndef APP_HOST_INPUT_INPUT_INJECTOR_H_
#define APP_HOST_INPUT_INPUT_INJECTOR_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/host/input/input_backend.h"

namespace tvl {

// The capture geometry of the engine, laid out as the C interface's HalvoCaptureGeometry.
struct CaptureGeometry {
  int32_t valid = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
};

// tovrela_engine_get_capture_geometry's shape: 0 on success.
using CaptureGeometryQuery = int (*)(uint64_t engine, CaptureGeometry* out);

// Where a move lands, with the steps that led there (for the log and for tests).
struct MouseMapping {
  bool send = false;      // false: the move is dropped
  bool noGeometry = false;  // dropped for want of capture geometry on a multi-monitor desktop
  int videoWidth = 0, videoHeight = 0;
  int targetWidth = 0, targetHeight = 0;
  double offsetX = 0, offsetY = 0;
  double scale = 0;
  double videoX = 0, videoY = 0;
  double displayX = 0, displayY = 0;
  int pixelX = 0, pixelY = 0;
  int absoluteX = 0, absoluteY = 0;
};

// Maps (x, y) in a w by h reference frame showing the captured video onto the desktop.
// `geometry` may be null (no engine, or the query failed).
MouseMapping mapMousePosition(int x, int y, int w, int h, const CaptureGeometry* geometry,
                              const DesktopLayout& desktop);

// The keysym and physical key that a virtual-key code stands for; both empty when unknown.
struct VirtualKeyTarget {
  uint32_t keysym = 0;
  const char* xkbName = nullptr;
};
VirtualKeyTarget virtualKeyTarget(uint16_t vk);

class InputInjector {
 public:
  static void keyEvent(uint16_t vk, bool down);
  // 1 left, 2 middle, 3 right, 4 and 5 the side buttons; others are ignored.
  static void mouseButton(uint8_t button, bool down);
  static void mouseMove(int16_t x, int16_t y, int16_t w, int16_t h);
  // Deltas in 120ths of a notch, positive up and right.
  static void mouseWheel(int16_t horizontal, int16_t vertical);
  // Before each character of a typed text: the lock to type it under, or a lock that owns
  // nothing to stop the text there.
  using TypingGate = std::function<std::unique_lock<std::mutex>()>;
  // UTF-16 text; LF types Enter, TAB types Tab, CR nothing; `pause_ms` after each character.
  // Each character passes `gate` first (none: every one is typed); false when the gate stopped
  // the text.
  static bool typeText(std::u16string_view text, int pause_ms, const TypingGate& gate = nullptr);
  // `owner_window` is unused on X11: the clipboard layer owns the selection with its own window.
  static bool setClipboardText(const std::string& text, uint64_t owner_window);
  static void releaseHeldInput(const char* reason);
  static void setEngine(uint64_t engine);

  // The capture geometry query; the engine's (tovrela_engine_get_capture_geometry) by default and
  // after a null one.
  static void setCaptureGeometryQuery(CaptureGeometryQuery query);
  // Replaces the window-system backend; null goes back to XTEST on $DISPLAY at next use.
  static void setBackend(std::unique_ptr<InputBackend> backend);
  // Waits until the backend has handled everything sent.
  static void sync();

  static void sendEvent(const InputRecord& record);
};

// One line of the input log (UTF-8, no line end).
void injectLog(std::string_view text);
// Tests: every line also goes to `observer` (null removes it).
void setInjectLogObserver(std::function<void(const std::string&)> observer);

}  // namespace tvl

#endif  // APP_HOST_INPUT_INPUT_INJECTOR_H_
