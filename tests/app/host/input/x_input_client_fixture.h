#ifndef TESTS_APP_HOST_INPUT_X_INPUT_CLIENT_FIXTURE_H_
#define TESTS_APP_HOST_INPUT_X_INPUT_CLIENT_FIXTURE_H_

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace tvl {

// A client with one focused window over the whole screen that reports the key and button events
// it gets, with each key's keysym looked up in the server's keymap when the event is read (so a
// key code remapped for one character reads as that character). Owned by the test thread.
class XInputClient {
 public:
  struct Event {
    int type = 0;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    unsigned keycode = 0;
    uint32_t keysym = 0;
    unsigned button = 0;
    unsigned state = 0;
    int rootX = 0;  // buttons: the pointer's root position
    int rootY = 0;
  };

  explicit XInputClient(const std::string& display_name);
  ~XInputClient();
  bool ready() const { return window_ != 0; }
  // The next key or button event, or nullopt after `timeout`.
  std::optional<Event> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Presses only (releases are read and dropped), as keysyms.
  std::optional<uint32_t> nextKeyPress(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<unsigned> nextButtonPress(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The pointer's root position.
  void pointer(int* x, int* y);
  // Reads events until the pointer moves to (x, y); false after `timeout`. Key and button
  // events read meanwhile are dropped.
  bool waitForMotionTo(int x, int y, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Display* display() const { return display_; }

 private:
  Display* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace tvl

#endif  // TESTS_APP_HOST_INPUT_X_INPUT_CLIENT_FIXTURE_H_
