// What the window layer tells a window's handler: one record for every kind, Windows-message
// shaped, so that the toolkit's handlers read like the window procedures they stand in for.
#ifndef APP_UI_WINDOW_WINDOW_MESSAGE_H_
#define APP_UI_WINDOW_WINDOW_MESSAGE_H_

#include <stdint.h>

#include <string>

typedef struct _cairo cairo_t;

namespace tvl {

enum class MessageKind {
  kPaint,          // cr: the back buffer, pixels of the client area; width, height
  kSize,           // width, height in pixels
  kMouseMove,      // x, y client pixels
  kMouseLeave,
  kButtonDown,     // button 1 left, 2 middle, 3 right, 4 and 5 the extra ones (back, forward); x, y
  kButtonUp,
  kWheel,          // wheelDelta: +120 per notch away from the user, or to the right when
                   // horizontal; x, y and screenX, screenY
  kKeyDown,        // vk, scanCode, extended, repeat
  kKeyUp,
  kChar,           // text: UTF-8 from the input method (control characters included)
  kSetFocus,
  kKillFocus,
  kActivate,       // active
  kClose,          // the window manager's close request
  kDestroy,
  kTimer,          // timerId
  kDpiChanged,     // dpi
  kDisplayChange,  // monitors or work areas changed
  kCaptureLost,
  kUser,           // userId, userValue: posted with WindowSystem::postMessage
};

enum : uint32_t {
  kModShift = 1,
  kModControl = 2,
  kModAlt = 4,
};

struct WindowMessage {
  MessageKind kind = MessageKind::kUser;
  int x = 0;
  int y = 0;
  int screenX = 0;
  int screenY = 0;
  int width = 0;
  int height = 0;
  int button = 0;
  int wheelDelta = 0;
  bool horizontal = false;  // kWheel: the sideways wheel
  uint32_t modifiers = 0;
  uint16_t vk = 0;
  uint16_t scanCode = 0;
  bool extended = false;
  bool repeat = false;
  bool active = false;
  std::string text;
  uint32_t timerId = 0;
  float dpi = 96;
  cairo_t* cr = nullptr;
  uint32_t userId = 0;
  intptr_t userValue = 0;
};

}  // namespace tvl

#endif  // APP_UI_WINDOW_WINDOW_MESSAGE_H_
