#include "tests/app/host/lock/lock_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

namespace tvl {

std::vector<platform::KeyLevels> usKeyLevels() {
  struct Row {
    const char* name;
    uint32_t plain;
    uint32_t shifted;
  };
  static const Row kRows[] = {
      {"AE01", '1', '!'}, {"AE02", '2', '@'}, {"AE03", '3', '#'}, {"AE04", '4', '$'},
      {"AE05", '5', '%'}, {"AE06", '6', '^'}, {"AE07", '7', '&'}, {"AE08", '8', '*'},
      {"AE09", '9', '('}, {"AE10", '0', ')'}, {"AE11", '-', '_'}, {"AE12", '=', '+'},
      {"AD01", 'q', 'Q'}, {"AD02", 'w', 'W'}, {"AD03", 'e', 'E'}, {"AD04", 'r', 'R'},
      {"AD05", 't', 'T'}, {"AD06", 'y', 'Y'}, {"AD07", 'u', 'U'}, {"AD08", 'i', 'I'},
      {"AD09", 'o', 'O'}, {"AD10", 'p', 'P'}, {"AC01", 'a', 'A'}, {"AC02", 's', 'S'},
      {"AC03", 'd', 'D'}, {"AC04", 'f', 'F'}, {"AC05", 'g', 'G'}, {"AC06", 'h', 'H'},
      {"AC07", 'j', 'J'}, {"AC08", 'k', 'K'}, {"AC09", 'l', 'L'}, {"AC10", ';', ':'},
      {"AB01", 'z', 'Z'}, {"AB02", 'x', 'X'}, {"AB03", 'c', 'C'}, {"AB04", 'v', 'V'},
      {"AB05", 'b', 'B'}, {"AB06", 'n', 'N'}, {"AB07", 'm', 'M'}, {"AB10", '/', '?'},
      {"SPCE", ' ', 0},
  };
  std::vector<platform::KeyLevels> keys;
  unsigned code = 10;
  for (const Row& row : kRows) {
    platform::KeyLevels key;
    key.keycode = code++;
    key.xkbName = row.name;
    key.plain = row.plain;
    key.shifted = row.shifted;
    keys.push_back(key);
  }
  return keys;
}

namespace {

std::string utf8Of(uint32_t codepoint) {
  std::string out;
  if (codepoint < 0x80) {
    out += static_cast<char>(codepoint);
  } else if (codepoint < 0x800) {
    out += static_cast<char>(0xC0 | (codepoint >> 6));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  } else if (codepoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codepoint >> 12));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codepoint >> 18));
    out += static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  }
  return out;
}

}  // namespace

UnlockKeyFunction UnlockRecorder::keyFunction(UnlockKeyFunction forward) {
  return [this, forward](uint16_t vk, bool down) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keys_.emplace_back(vk, down);
    }
    return forward ? forward(vk, down) : true;
  };
}

UnlockEraseFunction UnlockRecorder::eraseFunction(UnlockEraseFunction forward) {
  return [this, forward](uint16_t vk, size_t count, const std::function<bool()>& check) {
    if (!(forward ? forward(vk, count, check) : check())) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    erases_.emplace_back(vk, count);
    return true;
  };
}

UnlockOutcomeFunction UnlockRecorder::outcomeFunction() {
  return [this](bool ok, const std::string& word) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = std::make_pair(ok, word);
    changed_.notify_all();
  };
}

std::optional<std::pair<bool, std::string>> UnlockRecorder::waitOutcome(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return outcome_.has_value(); });
  return outcome_;
}

std::vector<std::pair<uint16_t, bool>> UnlockRecorder::keys() {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_;
}

std::vector<std::pair<uint16_t, size_t>> UnlockRecorder::erases() {
  std::lock_guard<std::mutex> lock(mutex_);
  return erases_;
}

std::vector<uint16_t> UnlockRecorder::presses() {
  std::vector<uint16_t> pressed;
  for (const auto& [vk, down] : keys()) {
    if (down) pressed.push_back(vk);
  }
  return pressed;
}

TestLocker::TestLocker(const std::string& display_name, std::string password, std::function<void()> unlock)
    : password_(std::move(password)), unlock_(std::move(unlock)) {
  display_ = XOpenDisplay(display_name.c_str());
  if (!display_) return;
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes;
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, DisplayWidth(display_, screen),
                          DisplayHeight(display_, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display_, window_);
  XSync(display_, False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool mapped = false;
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    XEvent event;
    if (XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) {
      mapped = true;
      break;
    }
    pollfd watch = {ConnectionNumber(display_), POLLIN, 0};
    poll(&watch, 1, 100);
  }
  // The grab is refused while another client still holds one: retry until the deadline.
  while (mapped && !ready_ && std::chrono::steady_clock::now() < deadline) {
    ready_ = XGrabKeyboard(display_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    if (!ready_) poll(nullptr, 0, 50);
  }
  XSync(display_, False);
}

TestLocker::~TestLocker() {
  if (display_) XCloseDisplay(display_);
}

void TestLocker::setPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  password_ = password;
}

void TestLocker::drain() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!display_) return;
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type != KeyPress) continue;
    char text[16] = {};
    KeySym keysym = NoSymbol;
    XLookupString(&event.xkey, text, sizeof(text) - 1, &keysym, nullptr);
    uint32_t codepoint = 0;
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) codepoint = keysym;
    if ((keysym & 0xFF000000) == 0x01000000) codepoint = keysym & 0x00FFFFFF;
    if (keysym == XK_Return) {
      ++enters_;
      typed_ += '\n';
      if (line_ == password_) {
        XUngrabKeyboard(display_, CurrentTime);
        XUnmapWindow(display_, window_);
        XSync(display_, False);
        if (unlock_) unlock_();
      }
      line_.clear();
    } else if (keysym == XK_BackSpace) {
      typed_ += '\b';
      // One character back: the last lead byte and its continuation bytes.
      while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xC0) == 0x80) line_.pop_back();
      if (!line_.empty()) line_.pop_back();
    } else if (codepoint != 0) {
      const std::string utf8 = utf8Of(codepoint);
      line_ += utf8;
      typed_ += utf8;
    }
  }
}

int TestLocker::enterCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enters_;
}

std::string TestLocker::typed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return typed_;
}

std::string TestLocker::field() {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_;
}

}  // namespace tvl
