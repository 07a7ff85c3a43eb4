// The fixture of the static text and push button tests: a window on Xvfb with the controls as
// its children, XTest input and the parent's own key and press messages recorded.
#ifndef TESTS_APP_UI_TOOLKIT_CONTROLS_FIXTURE_H_
#define TESTS_APP_UI_TOOLKIT_CONTROLS_FIXTURE_H_

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/toolkit/push_button.h"
#include "app/ui/toolkit/static_text.h"
#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/virtual_keys.h"
#include "app/ui/window/window_system.h"
#include "tests/support/test_display.h"

namespace tvl {

// SetUp leaves a test with a shown, painted and focused parent window. Tests then add controls,
// feed input through the server, pump the loop, and read clicks_ and parent_events_ in the order
// things happened.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
    TOVRELA_START_OR_SKIP(display_.start(800, 600));
    system_ = WindowSystem::open(loop_, display_.name());
    ASSERT_TRUE(system_);
    input_ = display_.openConnection();
    ASSERT_NE(input_, nullptr);
    WindowOptions options;
    options.x = kLeft;
    options.y = kTop;
    options.width = 400;
    options.height = 300;
    window_ = std::make_unique<NativeWindow>(*system_, options);
    // Painting is reported as handled. Keys and presses are recorded but return false, so
    // recording them does not claim the message.
    window_->setHandler([this](NativeWindow&, const WindowMessage& message) {
      if (message.kind == MessageKind::kPaint) {
        cairo_set_source_rgb(message.cr, 1, 1, 1);
        cairo_paint(message.cr);
        return true;
      }
      if (message.kind == MessageKind::kKeyDown)
        parent_events_.push_back("key " + std::to_string(message.vk));
      if (message.kind == MessageKind::kButtonDown)
        parent_events_.push_back("down " + std::to_string(message.x) + "," +
                                 std::to_string(message.y));
      return false;
    });
    window_->show();
    // Waits until there is a back buffer, so the window has a surface before a test starts. The
    // focus is asked for after that and waited for in turn.
    ASSERT_TRUE(pumpUntil([&] { return window_->backBuffer() != nullptr; }));
    window_->setFocus();
    ASSERT_TRUE(pumpUntil([&] { return window_->hasFocus(); }));
  }
  // The controls were built on *window_, so they go before it. The handler captures this and is
  // removed before the window is destroyed, and the loop gets one more turn while the system still
  // exists.
  void TearDown() override {
    texts_.clear();
    buttons_.clear();
    if (window_) window_->setHandler(nullptr);
    window_.reset();
    if (system_) loop_.runOnce(0);
    system_.reset();
    if (input_) XCloseDisplay(input_);
  }

  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_.runOnce(50);
    }
    return true;
  }
  // Lets input already sent take full effect: the server processes it, the events reach the
  // system's connection, and the loop runs twice without waiting.
  void settle() {
    XSync(input_, False);
    XSync(system_->display(), False);
    loop_.runOnce(0);
    loop_.runOnce(0);
  }
  // Takes coordinates inside the window and adds its position, because XTest moves the pointer in
  // root coordinates: (10, 20) becomes (60, 60).
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(input_, 0, kLeft + x, kTop + y, CurrentTime);
    XFlush(input_);
  }
  // Moves the pointer first, since a faked button event carries no position and lands wherever the
  // pointer is.
  void button(int x, int y, bool down) {
    moveTo(x, y);
    XTestFakeButtonEvent(input_, 1, down ? True : False, CurrentTime);
    XFlush(input_);
  }
  void click(int x, int y) {
    button(x, y, true);
    button(x, y, false);
  }
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(input_, XKeysymToKeycode(input_, keysym), down ? True : False, CurrentTime);
    XFlush(input_);
  }
  void tap(KeySym keysym) {
    key(keysym, true);
    key(keysym, false);
  }

  // The reference stays valid when more buttons are added, as the vector holds pointers and the
  // button itself does not move. A click is recorded by the button's text, so tests need different
  // texts to tell buttons apart.
  PushButton& addButton(const std::string& text, int x, int y, int width, int height,
                        bool is_default = false) {
    buttons_.push_back(std::make_unique<PushButton>(*window_, text, is_default));
    PushButton& added = *buttons_.back();
    added.window().setGeometry(x, y, width, height);
    added.window().show(false);
    added.setOnClick([this, text](PushButton&) { clicks_.push_back(text); });
    return added;
  }
  StaticText& addText(const std::string& text, const StaticTextStyle& style, int x, int y,
                      int width, int height) {
    texts_.push_back(std::make_unique<StaticText>(*window_, text, style));
    StaticText& added = *texts_.back();
    added.window().setGeometry(x, y, width, height);
    added.window().show(false);
    return added;
  }
  // Returns false if the focus has not arrived when pumpUntil gives up, so the caller should check
  // the result before sending keys.
  bool focusOn(PushButton& target) {
    target.focus();
    return pumpUntil([&] { return target.hasFocus(); });
  }

  // Used both to place the window and to convert pointer positions, which keeps the two in step.
  static constexpr int kLeft = 50;
  static constexpr int kTop = 40;
  test_support::XvfbDisplay display_;
  UiLoop loop_;
  std::unique_ptr<WindowSystem> system_;
  Display* input_ = nullptr;
  std::unique_ptr<NativeWindow> window_;
  std::vector<std::unique_ptr<StaticText>> texts_;
  std::vector<std::unique_ptr<PushButton>> buttons_;
  std::vector<std::string> clicks_;
  std::vector<std::string> parent_events_;
};

}  // namespace tvl

#endif  // TESTS_APP_UI_TOOLKIT_CONTROLS_FIXTURE_H_
