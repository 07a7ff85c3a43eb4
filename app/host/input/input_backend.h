// What input injection needs of the window system, so that the injector's rules can be tested
// with a fake. The X11 implementation sends through XTEST (xtest_input_backend.cc).
#ifndef APP_HOST_INPUT_INPUT_BACKEND_H_
#define APP_HOST_INPUT_INPUT_BACKEND_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

namespace tvl {

// One synthetic event.
struct InputRecord {
  enum class Type { kKey, kCodepoint, kButton, kMove };
  Type type = Type::kKey;
  bool down = false;
  uint16_t vk = 0;                  // kKey: the wire's virtual-key code, pairs press and release
  uint32_t keysym = 0;              // kKey: the X keysym the code stands for, 0 when none
  const char* xkbName = nullptr;    // kKey: the physical key, nullptr when none
  uint32_t codepoint = 0;           // kCodepoint: pressed and released at once
  unsigned xButton = 0;             // kButton
  int x = 0;                        // kMove: root coordinates
  int y = 0;
};

// The virtual desktop and how many monitors share it.
struct DesktopLayout {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int monitorCount = 0;
};

// Called from any thread; implementations serialise themselves.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // False when the window system refused it; `error` then holds an errno value.
  virtual bool send(const InputRecord& record, int* error) = 0;
  // Connects again to the current display; a token that differs per connection, or nullopt.
  virtual std::optional<uint64_t> attach() = 0;
  virtual DesktopLayout layout() = 0;
  // Offers `text` as the clipboard's text.
  virtual bool setClipboardText(const std::string& text) = 0;
  // Waits until the window system has handled everything sent.
  virtual void sync() = 0;
};

// XTEST on `display_name` (empty: $DISPLAY); nullptr when unavailable.
std::unique_ptr<InputBackend> createXTestInputBackend(const std::string& display_name = "");

}  // namespace tvl

#endif  // APP_HOST_INPUT_INPUT_BACKEND_H_
