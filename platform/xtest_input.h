// Synthetic input through the XTEST extension: keys by keysym or XKB key name, Unicode
// characters on spare key codes, pointer buttons and absolute pointer motion. The screen layout
// (root size and RandR monitor count) is cached and refreshed only when RandR reports a change,
// so a pointer move costs no round trip. Keys and buttons are written at once; a pointer move less
// than 0.25 ms after the previous write waits for a later one, at most 0.5 ms after it, which a
// thread of the object makes when nothing else writes first.
//
// Any thread: one mutex serialises the connection.
#ifndef PLATFORM_XTEST_INPUT_H_
#define PLATFORM_XTEST_INPUT_H_

#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>

namespace platform {

struct ScreenLayout {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int monitorCount = 0;
};

class XTestInput {
 public:
  // Connects to `display_name` (empty: $DISPLAY); nullptr when it cannot or the server lacks
  // XTEST or XKB. errno is EACCES when the server refused the connection.
  static std::unique_ptr<XTestInput> open(const std::string& display_name = "");
  virtual ~XTestInput() = default;

  // Presses or releases the key for `id`. A press resolves, in order: the key that gives
  // `keysym` at the first level of the current XKB group, the key at XKB position `xkb_name`,
  // a spare key code mapped to `keysym`. A release uses the key code of the matching press.
  virtual bool key(uint32_t id, uint32_t keysym, const char* xkb_name, bool down) = 0;
  // Presses and releases a key that gives `codepoint` (a Unicode scalar value).
  virtual bool typeCodepoint(uint32_t codepoint) = 0;
  // X button number (1..9).
  virtual bool button(unsigned x_button, bool down) = 0;
  // Root coordinates.
  virtual bool moveTo(int x, int y) = 0;
  // The cached layout. The socket is read for RandR changes at most once per
  // kLayoutReadInterval: a change that arrives within that time of the last read is taken in by
  // the first call after it.
  virtual ScreenLayout layout() = 0;
  static constexpr std::chrono::microseconds kLayoutReadInterval{500};
  // Waits until the server has handled every request sent so far.
  virtual void sync() = 0;
};

// The keysym X gives a Unicode scalar value: Latin-1 values as themselves, others in the
// Unicode keysym range.
uint32_t keysymForCodepoint(uint32_t codepoint);

}  // namespace platform

#endif  // PLATFORM_XTEST_INPUT_H_
