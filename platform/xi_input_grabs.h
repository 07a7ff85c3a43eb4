// XInput2 grabs for the host and the controller:
// - XiKeyboardGrab: an active grab of the master keyboard on a connection of its own, whose key
//   events tell whether an XTEST device sent them; the controller's keyboard grabber uses it.
// - XiSlaveGrab: grabs every slave keyboard and pointer that is not an XTEST device, also those
//   plugged in while it holds the others. A grabbed slave leaves its master, so the master (and
//   XTEST input through it) keeps working; the server drops the grabs when the connection ends,
//   also when the process dies.
//
// Each object is owned by one thread; only fd() and the constructor's result are shared.
#ifndef PLATFORM_XI_INPUT_GRABS_H_
#define PLATFORM_XI_INPUT_GRABS_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class XiKeyboardGrab {
 public:
  struct KeyEvent {
    unsigned keycode = 0;
    bool down = false;
    bool fromXTest = false;
    std::string xkbName;  // the key's XKB position name ("AC01"), empty when unknown
  };

  // nullptr when the display or XInput 2 is unavailable.
  static std::unique_ptr<XiKeyboardGrab> open(const std::string& display_name = "");
  virtual ~XiKeyboardGrab() = default;

  // The connection's descriptor, readable when events may be waiting.
  virtual int fd() const = 0;
  // Takes or drops the grab; true when the grab is in the wanted state.
  virtual bool setGrabbed(bool grabbed) = 0;
  virtual bool grabbed() const = 0;
  // The next key event already received, without blocking.
  virtual std::optional<KeyEvent> nextKeyEvent() = 0;
  // Whether the window with the input focus lies inside `toplevel`'s tree (or is it).
  virtual bool focusInside(unsigned long toplevel) = 0;
  // The child of the root that holds `window`; 0 when it has none.
  virtual unsigned long toplevelOf(unsigned long window) = 0;
  // Gives a key the grab took to the window with the input focus: lets the grab go, sends the key
  // again through XTEST and, with `grab_after`, takes the grab again with no other client's key
  // in between.
  virtual void handBack(unsigned keycode, bool down, bool grab_after) = 0;
  // Lets the grab go with none of its keys left behind: with the server held, every key this
  // connection has received is handed back in order where `hand_back` says so (dropped where not),
  // and only then is the grab let go, so no key typed meanwhile reaches the window before them.
  virtual void letGo(const std::function<bool(const KeyEvent&)>& hand_back) = 0;
};

class XiSlaveGrab {
 public:
  // nullptr when the display or XInput 2 is unavailable.
  static std::unique_ptr<XiSlaveGrab> open(const std::string& display_name = "");
  virtual ~XiSlaveGrab() = default;

  virtual int fd() const = 0;
  // Grabs every non-XTEST slave keyboard and pointer; false (and nothing held) when one fails.
  virtual bool grabAll() = 0;
  virtual void releaseAll() = 0;
  // Reads what arrived and gives the number of device events among it. After grabAll() it also
  // grabs the slaves that appeared since (announced by the server's hierarchy events).
  virtual uint32_t drainEvents() = 0;
  // False while a new slave could not be grabbed yet: call drainEvents() again soon.
  virtual bool allHeld() const = 0;
  // The number of slaves held.
  virtual int grabbedCount() const = 0;
};

}  // namespace platform

#endif  // PLATFORM_XI_INPUT_GRABS_H_
