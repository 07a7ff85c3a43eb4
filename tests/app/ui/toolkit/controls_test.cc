/*
 * Exercises push buttons and static texts as a user would: XTest fakes input on a test X display,
 * the server routes it, and the controls receive it through the normal event loop. The fixture
 * holds one connection for faking input and another owned by the window system under test, and it
 * records button clicks and events that reach the parent window. Input arrives asynchronously, so
 * tests send it and pump the loop until a condition holds; to show that nothing happened they
 * settle first and then look at the records. The last test composes the back buffers into one
 * picture for a golden comparison.
 */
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
#include "tests/app/ui/golden_image.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

class ControlsTest : public ::testing::Test {
 protected:
  // Each step relies on the one before: the display must run before either connection opens, and
  // the handler is in place before the window is shown. Googletest skips the test body after a
  // fatal failure or a skip here but still calls TearDown, which therefore checks the pointers it
  // uses.
  void SetUp() override {
    setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
    TOVRELA_START_OR_SKIP(display_.start(800, 600));
    system_ = WindowSystem::open(loop_, display_.name());
    ASSERT_TRUE(system_);
    // A separate connection makes faked input travel through the server like that of a real
    // device, instead of being queued directly in the client under test.
    input_ = display_.openConnection();
    ASSERT_NE(input_, nullptr);
    WindowOptions options;
    options.x = kLeft;
    options.y = kTop;
    options.width = 400;
    options.height = 300;
    window_ = std::make_unique<NativeWindow>(*system_, options);
    // Painting is answered with true, on plain white, so the golden picture has a known
    // background. Other messages return false after the two recorded kinds have been noted, which
    // leaves them unhandled.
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
    // Focus is requested after the first back buffer exists, which shows that the window has been
    // through the loop. Tests then start with the keyboard focus on the parent and not on a
    // control.
    ASSERT_TRUE(pumpUntil([&] { return window_->backBuffer() != nullptr; }));
    window_->setFocus();
    ASSERT_TRUE(pumpUntil([&] { return window_->hasFocus(); }));
  }
  // Takes things down from the inside out: controls before their parent window, the window before
  // its system. The handler captures this fixture, so it is detached before the window goes. The
  // single loop pass handles what the destruction left queued while the system still exists.
  void TearDown() override {
    texts_.clear();
    buttons_.clear();
    if (window_) window_->setHandler(nullptr);
    window_.reset();
    if (system_) loop_.runOnce(0);
    system_.reset();
    if (input_) XCloseDisplay(input_);
  }

  // The condition is tested before the clock, so one that becomes true during the last pass still
  // counts as success. A pass waits with a limit of 50, so the deadline can be overrun slightly; a
  // false result after about 20 seconds means the event never came.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_.runOnce(50);
    }
    return true;
  }
  // For checks that something did not happen, where there is no condition to wait for. The order
  // matters: the first XSync makes the server process the faked input, and the second, on the
  // system's own connection, brings the resulting events into its queue. The second loop pass
  // picks up work that the first one caused.
  void settle() {
    XSync(input_, False);
    XSync(system_->display(), False);
    loop_.runOnce(0);
    loop_.runOnce(0);
  }
  // Takes coordinates inside the test window and adds its origin, since XTest wants root
  // coordinates: (50, 25) becomes (100, 65).
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(input_, 0, kLeft + x, kTop + y, CurrentTime);
    XFlush(input_);
  }
  // Moves the pointer first for a release as well as for a press, so a release at another point is
  // a drag that ends there.
  void button(int x, int y, bool down) {
    moveTo(x, y);
    XTestFakeButtonEvent(input_, 1, down ? True : False, CurrentTime);
    XFlush(input_);
  }
  void click(int x, int y) {
    button(x, y, true);
    button(x, y, false);
  }
  // The server sends the key to whichever window has the focus, so a test has to wait for its
  // focus change before calling this.
  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(input_, XKeysymToKeycode(input_, keysym), down ? True : False, CurrentTime);
    XFlush(input_);
  }
  void tap(KeySym keysym) {
    key(keysym, true);
    key(keysym, false);
  }

  // The reference stays valid while further buttons are added, because the vector holds pointers,
  // but it dies with buttons_.clear(). The click handler keeps its own copy of the text and logs
  // it, so buttons in one test need different texts to be told apart.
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
  // Focus changes go through the server, so a key sent right after focus() could still reach the
  // previous window. Waiting for hasFocus() closes that gap.
  bool focusOn(PushButton& target) {
    target.focus();
    return pumpUntil([&] { return target.hasFocus(); });
  }

  static constexpr int kLeft = 50;
  static constexpr int kTop = 40;
  // Declared before the loop, the system and the windows, so it is destroyed after them and the
  // server outlives its clients.
  test_support::XvfbDisplay display_;
  UiLoop loop_;
  std::unique_ptr<WindowSystem> system_;
  Display* input_ = nullptr;
  std::unique_ptr<NativeWindow> window_;
  std::vector<std::unique_ptr<StaticText>> texts_;
  std::vector<std::unique_ptr<PushButton>> buttons_;
  std::vector<std::string> clicks_;
  // Holds what the parent window's handler saw, as "key <code>" or "down x,y" in the order of
  // arrival.
  std::vector<std::string> parent_events_;
};

// The enabled button covers x 10 to 105 and the disabled one 120 to 215, both at y 10 to 41. So
// (50, 25) and (60, 30) hit the first, (160, 25) the second, and (300, 200) bare window.
TEST_F(ControlsTest, ButtonClicksOnlyWhenPressedAndReleasedOverItWhileEnabled) {
  PushButton& save = addButton("保存", 10, 10, 96, 32);
  PushButton& off = addButton("关闭", 120, 10, 96, 32);
  off.setEnabled(false);
  settle();

  button(50, 25, true);
  ASSERT_TRUE(pumpUntil([&] { return save.pressed(); }));
  moveTo(300, 200);  // dragged away: shown released, no click on release
  ASSERT_TRUE(pumpUntil([&] { return !save.pressed(); }));
  button(300, 200, false);
  settle();
  EXPECT_TRUE(clicks_.empty());

  button(50, 25, true);
  moveTo(300, 200);
  moveTo(60, 30);  // away and back: still a click
  button(60, 30, false);
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 1; }));
  EXPECT_EQ(clicks_[0], "保存");
  EXPECT_FALSE(save.pressed());

  moveTo(50, 25);  // hover shows on an enabled button only
  ASSERT_TRUE(pumpUntil([&] { return save.hovered(); }));
  moveTo(160, 25);
  ASSERT_TRUE(pumpUntil([&] { return !save.hovered(); }));
  settle();
  EXPECT_FALSE(off.hovered());
  // Neither of these two clicks may be logged. The following click on the enabled button marks the
  // end: had one of them counted, the second entry would be the disabled button's text.
  click(160, 25);
  off.click();  // also not from code
  click(50, 25);
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 2; }));
  EXPECT_EQ(clicks_[1], "保存");
}

TEST_F(ControlsTest, KeysOfAFocusedButton) {
  PushButton& save = addButton("保存", 10, 10, 96, 32, true);
  PushButton& cancel = addButton("取消", 120, 10, 96, 32);
  settle();
  // The focus is put on the button that is not the default, so the log tells which of the two a
  // key has clicked.
  ASSERT_TRUE(focusOn(cancel));

  key(XK_space, true);  // pressed on the key's press, clicked on its release
  ASSERT_TRUE(pumpUntil([&] { return cancel.pressed(); }));
  EXPECT_TRUE(clicks_.empty());
  key(XK_space, false);
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 1; }));
  EXPECT_FALSE(cancel.pressed());

  tap(XK_Return);  // Enter clicks the focused button, not the default one
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 2; }));
  EXPECT_EQ(clicks_, (std::vector<std::string>{"取消", "取消"}));

  tap(XK_Tab);  // Tab and Esc are the window's
  tap(XK_Escape);
  ASSERT_TRUE(pumpUntil([&] { return parent_events_.size() == 2; }));
  // The exact match also shows that the earlier Space and Return were used up by the button and
  // never reached the parent as key presses.
  EXPECT_EQ(parent_events_, (std::vector<std::string>{"key " + std::to_string(kVkTab),
                                                       "key " + std::to_string(kVkEscape)}));

  // Disabling the focused button hands the focus to the window; keys then never click it.
  cancel.setEnabled(false);
  ASSERT_TRUE(pumpUntil([&] { return window_->hasFocus(); }));
  EXPECT_FALSE(cancel.hasFocus());
  EXPECT_FALSE(save.hasFocus());
  cancel.focus();
  settle();
  EXPECT_FALSE(cancel.hasFocus());
  EXPECT_EQ(clicks_.size(), 2u);
}

TEST_F(ControlsTest, EnterElsewhereClicksTheEnabledShownDefaultButton) {
  PushButton& save = addButton("保存", 10, 10, 96, 32, true);
  addButton("取消", 120, 10, 96, 32);
  // A second top-level window with a default button of its own. If the search were not limited to
  // the window passed in, this button's text could turn up in the log. Both are locals, so they
  // are gone before TearDown closes the system.
  NativeWindow other(*system_, WindowOptions());
  PushButton foreign(other, "别处", true);
  foreign.setOnClick([this](PushButton&) { clicks_.push_back("别处"); });
  settle();

  EXPECT_TRUE(clickDefaultButton(*window_));
  // Checked without pumping the loop: the click handler has already run when clickDefaultButton
  // returns.
  EXPECT_EQ(clicks_, std::vector<std::string>{"保存"});

  save.setEnabled(false);  // a disabled default does nothing ("OK" before six digits)
  EXPECT_FALSE(clickDefaultButton(*window_));
  // Each refusal is undone before the next one is set up, so disabled, hidden and no longer
  // default are tested one at a time.
  save.setEnabled(true);
  save.window().hide();
  EXPECT_FALSE(clickDefaultButton(*window_));
  save.window().show(false);
  save.setDefault(false);
  EXPECT_FALSE(clickDefaultButton(*window_));
  EXPECT_EQ(clicks_.size(), 1u);
}

TEST_F(ControlsTest, ButtonMayDeleteItselfWhenClicked) {
  PushButton& close = addButton("关闭", 10, 10, 96, 32);
  // Replaces the logging handler from addButton. The clear destroys the button whose handler is
  // running, and the line after it still uses the captured fixture pointer, so the callable has to
  // stay alive until it returns.
  close.setOnClick([this](PushButton&) {
    buttons_.clear();
    clicks_.push_back("closed");
  });
  settle();
  click(50, 25);
  ASSERT_TRUE(pumpUntil([&] { return clicks_.size() == 1; }));
  EXPECT_TRUE(buttons_.empty());

  PushButton& by_key = addButton("完成", 10, 10, 96, 32);
  by_key.setOnClick([this](PushButton&) { buttons_.clear(); });
  ASSERT_TRUE(focusOn(by_key));
  tap(XK_space);
  ASSERT_TRUE(pumpUntil([&] { return buttons_.empty(); }));
  // Lets events still queued for the destroyed button's window be handled, so that a late access
  // to it would show up here.
  settle();
}

TEST_F(ControlsTest, PathEllipsisKeepsTheLastElement) {
  StaticTextStyle style;
  style.ellipsis = TextEllipsis::kPath;
  StaticText& folder =
      addText("/home/用户/Documents/very/long/folder/name/接收文件夹", style, 10, 10, 200, 24);
  EXPECT_EQ(folder.pathEllipsized(2000), folder.text());  // fits: unchanged

  const std::string cut = folder.pathEllipsized(200);
  EXPECT_NE(cut.find("\u2026"), std::string::npos) << cut;
  const std::string tail = "/接收文件夹";
  // Guards the substr below: with a result shorter than the 16-byte tail the unsigned subtraction
  // would wrap and substr would throw.
  ASSERT_GE(cut.size(), tail.size());
  EXPECT_EQ(cut.substr(cut.size() - tail.size()), tail) << cut;
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(cut.rfind("/home", 0), 0u) << cut;  // as much of the start as fits

  // Too narrow even for the last element: its start, with ellipses at both ends.
  const std::string narrow = folder.pathEllipsized(40);
  EXPECT_EQ(narrow.rfind("\u2026/", 0), 0u) << narrow;

  // Without any separator it is cut at the end.
  folder.setText("没有分隔符的一段很长很长很长很长很长很长很长的文字");
  const std::string plain = folder.pathEllipsized(120);
  EXPECT_EQ(plain.rfind("没有", 0), 0u) << plain;
  // The ellipsis U+2026 takes three bytes in UTF-8, hence the last three bytes.
  EXPECT_EQ(plain.substr(plain.size() - 3), "\u2026") << plain;
}

TEST_F(ControlsTest, StaticTextPassesClicksToTheWindow) {
  addText("标签", {}, 100, 50, 120, 24);
  settle();
  click(110, 60);
  ASSERT_TRUE(pumpUntil([&] { return !parent_events_.empty(); }));
  // The click is 10 by 10 inside the text, which sits at (100, 50). The parent sees it in its own
  // coordinates, not relative to the text.
  EXPECT_EQ(parent_events_[0], "down 110,60");
}

TEST_F(ControlsTest, ControlsMatchGolden) {
  StaticTextStyle wrapped;
  addText("开启后，控制本机的人可以在「更多操作」里锁定 / 解锁本机屏幕。\n填入你在锁屏界面输入的密码。",
          wrapped, 10, 10, 300, 60);
  StaticTextStyle centred;
  centred.align = 1;
  centred.centerVertically = true;
  StaticText& code = addText("123  456", centred, 10, 76, 300, 40);
  code.setFont(20, true, 96);
  StaticTextStyle ending;
  ending.ellipsis = TextEllipsis::kEnd;
  StaticText& status = addText(
      "回车发送 · Shift+回车换行 · Esc 关闭。文字进对方当前光标所在的输入框。", ending, 10, 122,
      300, 18);
  status.setFont(12, false, 96);
  status.setColors("muted", "surface");
  StaticTextStyle path;
  path.align = 2;
  path.centerVertically = true;
  path.ellipsis = TextEllipsis::kPath;
  addText("/home/user/Downloads/Tovrela/一个很深的文件夹/接收的文件", path, 10, 144, 300, 24);
  addText("不可用的说明", {}, 10, 172, 300, 20).setEnabled(false);

  addButton("保存", 10, 200, 96, 32, true);
  addButton("取消", 114, 200, 96, 32);
  addButton("关闭此功能", 218, 200, 120, 32).setEnabled(false);
  PushButton& focused = addButton("完成", 10, 240, 96, 32);
  PushButton& pressed = addButton("发送到对方  →", 114, 240, 130, 32);
  // The button is held first and the focus moved by code afterwards, so one picture shows the
  // pressed look and the focus ring on two different buttons.
  button(150, 255, true);  // held down: the pressed look
  ASSERT_TRUE(pumpUntil([&] { return pressed.pressed(); }));
  ASSERT_TRUE(focusOn(focused));  // the focus ring, apart from the pressed look
  // Waits for the controls and the parent to have nothing left to paint; otherwise the sheet could
  // be composed from missing or outdated pixels.
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& text : texts_)
      if (!text->window().backBuffer() || text->window().needsPaint()) return false;
    for (auto& control : buttons_)
      if (!control->window().backBuffer() || control->window().needsPaint()) return false;
    return !window_->needsPaint();
  }));

  // Large enough for the rightmost control, ending at 218 + 120 = 338, and the lowest, ending at
  // 240 + 32 = 272.
  cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 350, 280);
  cairo_t* cr = cairo_create(sheet);
  cairo_set_source_surface(cr, window_->backBuffer(), 0, 0);
  cairo_paint(cr);
  // Controls are child windows with back buffers of their own, so the parent's buffer lacks them.
  // XGetGeometry gives positions relative to the parent, which are the sheet's coordinates too,
  // and painting a surface source changes just the area that the source covers.
  auto place = [&](NativeWindow& child) {
    Window root;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(system_->display(), child.id(), &root, &x, &y, &width, &height, &border, &depth);
    cairo_set_source_surface(cr, child.backBuffer(), x, y);
    cairo_paint(cr);
  };
  for (auto& text : texts_) place(text->window());
  for (auto& control : buttons_) place(control->window());
  cairo_destroy(cr);
  EXPECT_TRUE(matchesGolden(sheet, "controls"));
  cairo_surface_destroy(sheet);
  // Ends the press that was held for the picture, so no mouse button is still down when the
  // windows are destroyed.
  button(150, 255, false);
  settle();
}

}  // namespace
}  // namespace tvl
