/*
 * Tests the text popup with real key and mouse input made through XTest on a second X connection.
 * The input travels from the X server to the window system's connection, and the loop hands it to
 * the popup, which calls the callback given to showTextSendWindow. The tests therefore pump the
 * loop until the expected state appears rather than checking right after a key. The popup is
 * reached through textSendInput(), textSendWindow() and textSendStatus(), not through a member of
 * the fixture.
 */
#include "app/ui/session/text_send_window.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/toolkit/text_field.h"
#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/window/ui_loop.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

class TextSendWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
    TOVRELA_START_OR_SKIP(display_.start(1000, 700));
    system_ = WindowSystem::open(loop_, display_.name());
    ASSERT_TRUE(system_);
    input_ = display_.openConnection();
    WindowOptions options;
    options.width = 800;
    options.height = 600;
    owner_ = std::make_unique<NativeWindow>(*system_, options);
    owner_->show();
  }
  // The popup goes first because it hangs on the owner, and both windows need the system's
  // connection. TearDown also runs when SetUp stops at an assertion, so input_ may still be null.
  void TearDown() override {
    closeTextSendWindow();
    loop_.runOnce(0);
    owner_.reset();
    system_.reset();
    if (input_) XCloseDisplay(input_);
  }

  // The condition is tested before the deadline, so one that already holds returns at once. A
  // timeout gives false after 20 seconds.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_.runOnce(20);
    }
    return true;
  }
  // Waits for the focus as well as the window, since the server sends key input to whichever
  // window has it.
  void open(TextSendCallback callback) {
    showTextSendWindow(*system_, owner_.get(), std::move(callback));
    ASSERT_TRUE(pumpUntil([] { return textSendInput() && textSendInput()->hasFocus(); }));
  }
  // The modifier is held down around the key, as on a keyboard; 0 means none. XFlush is needed
  // because Xlib would otherwise keep the requests in its buffer.
  void key(KeySym keysym, KeySym modifier = 0) {
    if (modifier) XTestFakeKeyEvent(input_, XKeysymToKeycode(input_, modifier), True, CurrentTime);
    const unsigned code = XKeysymToKeycode(input_, keysym);
    XTestFakeKeyEvent(input_, code, True, CurrentTime);
    XTestFakeKeyEvent(input_, code, False, CurrentTime);
    if (modifier) XTestFakeKeyEvent(input_, XKeysymToKeycode(input_, modifier), False, CurrentTime);
    XFlush(input_);
  }
  // For checks that nothing happened, where there is no condition to wait for. The first XSync
  // makes the server process the faked input, the second fetches the resulting events, and the
  // loop then handles them.
  void settle() {
    XSync(input_, False);
    XSync(system_->display(), False);
    loop_.runOnce(0);
    loop_.runOnce(0);
  }

  test_support::XvfbDisplay display_;
  UiLoop loop_;
  std::unique_ptr<WindowSystem> system_;
  Display* input_ = nullptr;
  std::unique_ptr<NativeWindow> owner_;
};

// A line break counts as two characters, so a, b, CR, LF and c make 5. Sending empties the input,
// while Return on an empty input neither calls the callback nor changes the hint.
TEST_F(TextSendWindowTest, EnterSendsShiftEnterBreaksTheLineAndTheCountHasCrLf) {
  std::vector<std::string> sent;
  open([&](const std::string& text) {
    sent.push_back(text);
    return true;
  });
  EXPECT_EQ(textSendStatus(), kTextSendHint);
  key(XK_Return);  // empty: nothing happens
  settle();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(textSendStatus(), kTextSendHint);

  key(XK_a);
  key(XK_b);
  key(XK_Return, XK_Shift_L);
  key(XK_c);
  ASSERT_TRUE(pumpUntil([] { return textSendInput()->text() == "ab\r\nc"; }))
      << textSendInput()->text();
  key(XK_Return);
  ASSERT_TRUE(pumpUntil([&] { return sent.size() == 1; }));
  EXPECT_EQ(sent[0], "ab\r\nc");
  EXPECT_EQ(textSendStatus(), "已发送 5 个字符。回车发送 · Shift+回车换行 · Esc 关闭。");
  EXPECT_EQ(textSendInput()->text(), "");
}

TEST_F(TextSendWindowTest, TheSendButtonSendsAndTheFocusGoesBackToTheInput) {
  std::vector<std::string> sent;
  open([&](const std::string& text) {
    sent.push_back(text);
    return true;
  });
  key(XK_h);
  key(XK_i);
  ASSERT_TRUE(pumpUntil([] { return textSendInput()->text() == "hi"; }));
  int x = 0;
  int y = 0;
  textSendWindow()->clientToScreen(368 + 40, 138 + 15, &x, &y);  // the button's middle at 96 DPI
  XTestFakeMotionEvent(input_, 0, x, y, CurrentTime);
  XTestFakeButtonEvent(input_, 1, True, CurrentTime);
  XTestFakeButtonEvent(input_, 1, False, CurrentTime);
  XFlush(input_);
  ASSERT_TRUE(pumpUntil([&] { return sent.size() == 1; }));
  EXPECT_EQ(sent[0], "hi");
  EXPECT_EQ(textSendStatus(), "已发送 2 个字符。回车发送 · Shift+回车换行 · Esc 关闭。");
  ASSERT_TRUE(pumpUntil([] { return textSendInput()->hasFocus(); }));
}

// A callback returning false leaves the text in place for another try. Opening again while the
// popup exists keeps the window and its text, so the second callback receives the x typed before.
TEST_F(TextSendWindowTest, FailedSendKeepsTheTextAndReopeningOnlySwapsTheCallback) {
  bool second_called = false;
  open([](const std::string&) { return false; });
  key(XK_x);
  key(XK_Return);
  ASSERT_TRUE(pumpUntil([] { return textSendStatus() == "没发出去:还没连上对方。"; }));
  EXPECT_EQ(textSendInput()->text(), "x");

  NativeWindow* window = textSendWindow();
  open([&](const std::string& text) {
    second_called = text == "x";
    return true;
  });
  EXPECT_EQ(textSendWindow(), window);
  EXPECT_EQ(textSendInput()->text(), "x");
  key(XK_Return);
  ASSERT_TRUE(pumpUntil([&] { return second_called; }));
}

TEST_F(TextSendWindowTest, EscClearsAndClosesSoAReopenedPopupStartsEmpty) {
  open([](const std::string&) { return true; });
  key(XK_q);
  ASSERT_TRUE(pumpUntil([] { return textSendInput()->text() == "q"; }));
  key(XK_Escape);
  ASSERT_TRUE(pumpUntil([] { return textSendWindow() == nullptr; }));
  open([](const std::string&) { return true; });
  EXPECT_EQ(textSendInput()->text(), "");
  EXPECT_EQ(textSendStatus(), kTextSendHint);
}

// Text over the limit is cut, not refused: 4100 characters leave 4000. Destroying the owner
// destroys the popup too.
TEST_F(TextSendWindowTest, LimitIsFourThousandUnitsAndTheOwnerTakesThePopupAlong) {
  open([](const std::string&) { return true; });
  TextField* input = textSendInput();
  WindowMessage paste;
  paste.kind = MessageKind::kChar;
  paste.text = std::string(4100, 'z');
  input->window().send(paste);
  EXPECT_EQ(input->text().size(), 4000u);
  owner_.reset();
  EXPECT_EQ(textSendWindow(), nullptr);
}

}  // namespace
}  // namespace tvl
