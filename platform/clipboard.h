// The system clipboard on X11: the CLIPBOARD selection, owned and read through a connection and
// thread of its own, so that a busy UI thread never stalls another client's paste and the UI
// loop never nests for one. Large transfers use the INCR protocol both ways; owner changes are
// counted through XFixes (the clipboard's sequence number).
//
// Data is offered per target name ("UTF8_STRING", "image/png", ...); text is UTF-8. All methods
// may be called from any thread.
#ifndef PLATFORM_CLIPBOARD_H_
#define PLATFORM_CLIPBOARD_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Clipboard {
 public:
  // Connects to `display_name` (empty: $DISPLAY); nullptr when it cannot.
  static std::unique_ptr<Clipboard> open(const std::string& display_name = "");
  virtual ~Clipboard() = default;

  // Takes the selection and offers `formats` (target name -> bytes) until another client takes
  // it. Text offered as "UTF8_STRING" is also served as STRING, TEXT and text/plain;charset=utf-8.
  virtual bool setFormats(std::map<std::string, std::string> formats) = 0;
  bool setText(const std::string& text) { return setFormats({{"UTF8_STRING", text}}); }

  // Delayed rendering: takes the selection offering `formats` at once and the `deferred` targets
  // without data. A request for a deferred target calls `render` on the clipboard's thread with
  // the target and a reply; the requestor's SelectionRequest stays unanswered until the reply is
  // called (once, from any thread; nullopt refuses), and is refused when no reply came within
  // 8 s. The clipboard's own loop keeps running meanwhile; nothing nests.
  using Reply = std::function<void(std::optional<std::string> data)>;
  using Renderer = std::function<void(const std::string& target, Reply reply)>;
  virtual bool setDeferredFormats(std::map<std::string, std::string> formats,
                                  std::vector<std::string> deferred, Renderer render) = 0;
  // Gives the selection up when this process owns it.
  virtual void release() = 0;
  // `listener` (null: none) runs on the clipboard's thread after every owner change it counts.
  virtual void setChangeListener(std::function<void()> listener) = 0;

  // The owner's data for `target`; nullopt when there is no owner, it refuses, or it does not
  // answer within `timeout`.
  virtual std::optional<std::string> read(const std::string& target,
                                          std::chrono::milliseconds timeout) = 0;
  std::optional<std::string> readText(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    return read("UTF8_STRING", timeout);
  }
  // The targets the owner offers: empty when nobody owns the clipboard, nullopt when the owner
  // refuses the question or does not answer within `timeout` (it may answer a later one).
  virtual std::optional<std::vector<std::string>> ownerTargets(std::chrono::milliseconds timeout) = 0;
  // The same, with no answer counted as no targets.
  std::vector<std::string> targets(std::chrono::milliseconds timeout) {
    return ownerTargets(timeout).value_or(std::vector<std::string>());
  }

  // Counts owner changes of the selection seen since open (ours included; a change made through
  // this object is counted before the setter returns).
  virtual uint32_t sequenceNumber() const = 0;
  // The sequence number right after the last change made through this object, counted on the
  // clipboard's thread: another client's change that comes before the setter's caller asks is not
  // taken for its own.
  virtual uint32_t ownChangeSequence() const = 0;
  // Whether this process owns the selection now.
  virtual bool owned() const = 0;
};

}  // namespace platform

#endif  // PLATFORM_CLIPBOARD_H_
