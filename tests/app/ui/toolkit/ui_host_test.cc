/*
 * Tests the host that turns a scene description into a live window with buttons, scroll areas and
 * text fields. A test builds a scene, hands it to the host, fakes input through a second X
 * connection and waits until the host reports an action or a field changes. Messages are also
 * passed to the host directly where the return value matters or no real event is at hand. Scenes
 * are replaced during tests, because typed text, scroll offsets and focus have to survive when the
 * same ids come back.
 */
#include "app/ui/toolkit/ui_host.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"
#include "platform/clipboard.h"
#include "tests/app/ui/golden_image.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

// Success is looked for before the deadline, so a condition met in the last pass still counts.
// False comes after about 20 seconds without it.
bool pumpUntil(UiLoop& loop, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.runOnce(50);
  }
  return true;
}

class UiHostTest : public ::testing::Test {
 protected:
  // The window's handler reads host_ at the time of each message, so the host is created and
  // attached before the window is shown and the loop first runs.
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
    window_->setHandler([this](NativeWindow& window, const WindowMessage& message) {
      return host_->handleMessage(window, message);
    });
    host_ = std::make_unique<UiHost>();
    host_->setActionCallback([this](const std::string& action, const Json& payload) {
      // Stored as the action's name, a space and the payload as JSON, so a string payload keeps
      // its quotes and an absent one reads null: a "pa" or first null.
      actions_.push_back(action + " " + payload.dump());
    });
    ASSERT_TRUE(host_->attach(window_.get()));
    window_->show();
    ASSERT_TRUE(pumpUntil(loop_, [&] { return window_->backBuffer() != nullptr; }));
    window_->setFocus();
    ASSERT_TRUE(pumpUntil(loop_, [&] { return window_->hasFocus(); }));
  }
  // The handler goes first because it uses host_, then the host, then the window it is attached
  // to. The loop pass clears what is still queued before the system closes.
  void TearDown() override {
    if (window_) window_->setHandler(nullptr);
    host_.reset();
    window_.reset();
    loop_.runOnce(0);
    system_.reset();
    if (input_) XCloseDisplay(input_);
  }

  // Adds the window's origin, as XTest takes root coordinates: (50, 20) is sent as (100, 60).
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(input_, 0, kLeft + x, kTop + y, CurrentTime);
    XFlush(input_);
  }
  void press(int x, int y) {
    moveTo(x, y);
    XTestFakeButtonEvent(input_, 1, True, CurrentTime);
    XFlush(input_);
  }
  void release(int x, int y) {
    moveTo(x, y);
    XTestFakeButtonEvent(input_, 1, False, CurrentTime);
    XFlush(input_);
  }
  void click(int x, int y) {
    press(x, y);
    release(x, y);
  }
  // Waits until the X server has delivered everything sent so far and the loop handled it.
  void settle() {
    XSync(input_, False);
    // A round trip of our own connection after the input's: the events are queued by then.
    XSync(system_->display(), False);
    loop_.runOnce(0);
    loop_.runOnce(0);
  }
  // The modifier goes down before the key and up after it, as in a real shortcut; 0 means no
  // modifier.
  void key(KeySym keysym, unsigned modifier_keysym = 0) {
    if (modifier_keysym)
      XTestFakeKeyEvent(input_, XKeysymToKeycode(input_, modifier_keysym), True, CurrentTime);
    const unsigned code = XKeysymToKeycode(input_, keysym);
    XTestFakeKeyEvent(input_, code, True, CurrentTime);
    XTestFakeKeyEvent(input_, code, False, CurrentTime);
    if (modifier_keysym)
      XTestFakeKeyEvent(input_, XKeysymToKeycode(input_, modifier_keysym), False, CurrentTime);
    XFlush(input_);
  }
  // Fit for lowercase letters and digits, whose keysym names are the characters themselves. Shift
  // is not pressed, so capitals would arrive as lowercase, and characters such as a space have
  // longer names that this lookup does not find.
  void type(const std::string& ascii) {
    for (char c : ascii) {
      const KeySym keysym = XStringToKeysym(std::string(1, c).c_str());
      key(keysym);
    }
  }

  static constexpr int kLeft = 50;
  static constexpr int kTop = 40;
  test_support::XvfbDisplay display_;
  UiLoop loop_;
  std::unique_ptr<WindowSystem> system_;
  Display* input_ = nullptr;
  std::unique_ptr<NativeWindow> window_;
  std::unique_ptr<UiHost> host_;
  std::vector<std::string> actions_;
};

// In the window, x 0 to 99 and 200 to 299 at the top are two enabled buttons. Below them lie a
// disabled one on the left and a toggle on the right.
TEST_F(UiHostTest, ClickNeedsPressAndReleaseOnTheSameEnabledButton) {
  UiScene scene;
  scene.addButton({0, 0, 100, 40}, "甲", kStylePrimary, "a", Json("pa"));
  scene.addButton({200, 0, 100, 40}, "乙", kStyleSecondary, "b");
  scene.addButton({0, 100, 100, 40}, "关", kStylePrimary, "off").enabled = false;
  scene.addButton({200, 100, 150, 40}, "", kStyleToggle, "flip").on = false;
  host_->setScene(scene);

  press(50, 20);
  release(250, 20);  // released on another button
  settle();
  EXPECT_TRUE(actions_.empty());

  press(50, 20);
  moveTo(150, 20);  // away and back: still a click
  moveTo(60, 25);
  release(60, 25);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return actions_.size() == 1; }));
  EXPECT_EQ(actions_[0], "a \"pa\"");

  moveTo(50, 120);
  settle();
  EXPECT_EQ(host_->surface().hovered, -1);  // a disabled button shows no hover
  // The disabled button is clicked first. Had it acted, its name would take second place in the
  // log instead of the toggle's.
  click(50, 120);
  click(250, 120);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return actions_.size() == 2; }));
  // The toggle was off, and the payload carries the state after the click.
  EXPECT_EQ(actions_[1], "flip true");
}

TEST_F(UiHostTest, EscTriggersTheFirstEnabledCancelButton) {
  UiScene scene;
  scene.addButton({0, 0, 10, 10}, "", 0, "disabled-cancel").cancel = true;
  // Turns off the button just added, so Esc has to pass over a cancel button that comes earlier in
  // the scene.
  scene.buttons.back().enabled = false;
  scene.addButton({0, 20, 10, 10}, "", 0, "first").cancel = true;
  scene.addButton({0, 40, 10, 10}, "", 0, "second").cancel = true;
  host_->setScene(scene);
  key(XK_Escape);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return actions_.size() == 1; }));
  EXPECT_EQ(actions_[0], "first null");

  host_->setScene(UiScene());
  WindowMessage escape;
  escape.kind = MessageKind::kKeyDown;
  escape.vk = kVkEscape;
  // Without a cancel button the host reports the key as not handled. The message is passed in
  // directly because only then is the return value visible.
  EXPECT_FALSE(host_->handleMessage(*window_, escape));
}

// The area shows 100 of 200, so the offset can reach 100. In X, button 4 is a notch up and button
// 5 a notch down.
TEST_F(UiHostTest, WheelScrollsInNotchesWithinTheLimit) {
  UiScene scene;
  scene.beginScrollArea({0, 0, 200, 100}, 200, "list");
  scene.endScrollArea();
  host_->setScene(scene);
  auto wheel = [&](int button, int x) {
    moveTo(x, 50);
    XTestFakeButtonEvent(input_, button, True, CurrentTime);
    XTestFakeButtonEvent(input_, button, False, CurrentTime);
    XFlush(input_);
    settle();
  };
  auto offset = [&] { return host_->surface().scrollOffsets()["list"]; };
  // Already at the top, so scrolling up must leave the offset at 0 and not make it negative.
  wheel(4, 50);
  EXPECT_FLOAT_EQ(offset(), 0);
  // A notch moves by 48; the third would reach 144 and is cut to the limit of 100.
  const float expected[] = {48, 96, 100};
  for (float value : expected) {
    wheel(5, 50);
    ASSERT_TRUE(pumpUntil(loop_, [&] { return offset() == value; })) << offset();
  }
  WindowMessage outside;
  outside.kind = MessageKind::kWheel;
  outside.x = 300;
  outside.y = 50;
  outside.wheelDelta = -120;
  // x 300 is right of the 200-wide area, so the host leaves the wheel message unhandled.
  EXPECT_FALSE(host_->handleMessage(*window_, outside));

  // A new scene with the same id keeps the offset, cut to its new limit.
  UiScene shorter;
  shorter.beginScrollArea({0, 0, 200, 100}, 130, "list");
  shorter.endScrollArea();
  host_->setScene(shorter);
  // The content is now 130 high in a view of 100, which lowers the limit to 30, and the kept
  // offset of 100 is cut to it.
  EXPECT_FLOAT_EQ(offset(), 30);
}

// No loop pass is needed: setScene itself starts the timer when a scene has a spinner and stops it
// when the next one has none.
TEST_F(UiHostTest, SpinnerRunsTheAnimationTimer) {
  UiScene with;
  with.addSpinner({0, 0, 20, 20}, "blue");
  host_->setScene(with);
  EXPECT_TRUE(loop_.hasTimer(window_->id(), kUiAnimationTimerId));
  host_->setScene(UiScene());
  EXPECT_FALSE(loop_.hasTimer(window_->id(), kUiAnimationTimerId));
}

// Makes the same scene with or without the "secret" field, so a test can let that field vanish and
// return. Each field's reference is finished with before the next field is added.
UiScene fieldsScene(bool with_second = true) {
  UiScene scene;
  UiTextField& first = scene.addTextField({10, 10, 300, 44}, "name", "初始", "名字");
  first.submitAction = "submit";
  if (with_second) {
    UiTextField& secret = scene.addTextField({10, 60, 300, 44}, "secret", "", "密码");
    secret.password = true;
    secret.submitAction = "login";
  }
  UiTextField& digits = scene.addTextField({10, 110, 300, 44}, "digits", "", "");
  digits.numeric = true;
  digits.maxLength = 6;
  scene.addButton({10, 200, 80, 30}, "取消", kStyleSecondary, "cancel").cancel = true;
  return scene;
}

TEST_F(UiHostTest, TextFieldsKeepTypedTextAcrossScenesAndSubmitWithEnter) {
  host_->setScene(fieldsScene());
  ASSERT_NE(host_->textFieldControl("name"), nullptr);
  EXPECT_EQ(host_->textFieldValue("name"), "初始");
  host_->focusTextField("name");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("name")->hasFocus(); }));
  type("ab");
  key(XK_BackSpace);
  // The keys add "ab" behind the initial text, which means the caret started at its end, and
  // Backspace takes the b away.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldValue("name") == "初始a"; }))
      << host_->textFieldValue("name");
  key(XK_Return);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return actions_.size() == 1; }));
  EXPECT_EQ(actions_[0], "submit \"初始a\"");

  // Same id: the typed text stays; a vanished field goes; a new one shows its initial text.
  host_->setScene(fieldsScene(false));
  EXPECT_EQ(host_->textFieldValue("name"), "初始a");
  EXPECT_EQ(host_->textFieldControl("secret"), nullptr);
  host_->setScene(fieldsScene());
  EXPECT_EQ(host_->textFieldValue("secret"), "");

  host_->focusTextField("secret");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("secret")->hasFocus(); }));
  type("pw");
  key(XK_Return);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return actions_.size() == 2; }));
  // A password field submits null instead of its text, so the secret does not travel with the
  // action; whoever handles it reads the value from the field, which still holds it.
  EXPECT_EQ(actions_[1], "login null");
  EXPECT_EQ(host_->textFieldValue("secret"), "pw");

  // Digits only, at most six; Enter without a submit action does nothing; Esc cancels.
  host_->focusTextField("digits");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("digits")->hasFocus(); }));
  // The letters are dropped, leaving 12345678, and the limit of six keeps 123456.
  type("1a2b345678");
  key(XK_Return);
  key(XK_Escape);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return actions_.size() == 3; }));
  // Had the Return before it submitted something, that would be the third entry instead of the
  // cancel.
  EXPECT_EQ(actions_[2], "cancel null");
  EXPECT_EQ(host_->textFieldValue("digits"), "123456");
}

TEST_F(UiHostTest, TabCyclesThroughEnabledFields) {
  UiScene scene;
  scene.addTextField({10, 10, 200, 44}, "a", "1", "");
  scene.addTextField({10, 60, 200, 44}, "b", "22", "").enabled = false;
  scene.addTextField({10, 110, 200, 44}, "c", "333", "");
  host_->setScene(scene);
  host_->focusTextField("c");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("c")->hasFocus(); }));
  // Tab on the last field wraps to the first, and Shift+Tab below wraps back again. Arriving by
  // Tab puts the caret at the end of the text, here 1.
  key(XK_Tab);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("a")->hasFocus(); }));
  EXPECT_EQ(host_->textFieldControl("a")->caret(), 1);
  key(XK_Tab, XK_Shift_L);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("c")->hasFocus(); }));

  UiScene single;
  single.addTextField({10, 10, 200, 44}, "only", "abc", "");
  host_->setScene(single);
  host_->focusTextField("only");
  // Moves the caret to 0 beforehand, so that the jump to 3 shows Tab was handled although there is
  // no other field to go to.
  host_->textFieldControl("only")->setSelection(0, 0);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("only")->hasFocus(); }));
  key(XK_Tab);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("only")->caret() == 3; }));
  EXPECT_TRUE(host_->textFieldControl("only")->hasFocus());

  // A click on empty space takes the focus back to the window.
  click(350, 280);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return window_->hasFocus(); }));
}

TEST_F(UiHostTest, AutofocusOnlyWhenTheControlIsCreated) {
  UiScene scene;
  scene.addTextField({10, 10, 200, 44}, "pin", "", "").autofocus = true;
  scene.addTextField({10, 60, 200, 44}, "other", "", "");
  host_->setScene(scene);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("pin")->hasFocus(); }));
  host_->focusTextField("other");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("other")->hasFocus(); }));
  // The controls for these ids already exist, so nothing is created and autofocus must not pull
  // the focus back to "pin". settle() gives a wrong focus change time to arrive.
  host_->setScene(scene);
  settle();
  EXPECT_TRUE(host_->textFieldControl("other")->hasFocus());
}

TEST_F(UiHostTest, FieldsFollowScrollingAndDpi) {
  UiScene scene;
  scene.beginScrollArea({0, 0, 400, 100}, 400, "page");
  scene.addTextField({0, 10, 300, 44}, "top", "", "");
  scene.endScrollArea();
  host_->setScene(scene);
  TextField* field = host_->textFieldControl("top");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->window().visible());
  // The field covers y 10 to 54 of the content; at offset 40 it lies at -30 to 14 and still
  // overlaps the view. At 60 it lies at -50 to -6 and has to be hidden. The scene is set again
  // each time so that the field is placed by the new offset.
  host_->surface().scrollOffsets()["page"] = 40;  // half out: stays shown whole
  host_->setScene(scene);
  EXPECT_TRUE(field->window().visible());
  host_->surface().scrollOffsets()["page"] = 60;  // wholly out
  host_->setScene(scene);
  EXPECT_FALSE(field->window().visible());

  UiScene plain;
  plain.addTextField({100, 50, 300, 44}, "f", "", "");
  host_->setScene(plain);
  WindowMessage dpi;
  dpi.kind = MessageKind::kDpiChanged;
  dpi.dpi = 144;
  host_->handleMessage(*window_, dpi);
  TextField* control = host_->textFieldControl("f");
  XSync(system_->display(), False);
  Window root;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  XGetGeometry(system_->display(), control->window().id(), &root, &x, &y, &width, &height, &border,
               &depth);
  // At 144 dpi the scale is 1.5, so the field's box is (150, 75) with 450 by 66 pixels. The
  // control inside it is inset by 21 on the left and right, giving x 171 and width 408, and its
  // 32-pixel height is centred: 75 + (66 - 32) / 2 = 92.
  EXPECT_EQ(x, 171);
  EXPECT_EQ(y, 92);
  EXPECT_EQ(width, 408u);
  EXPECT_EQ(height, 32u);
}

TEST_F(UiHostTest, CjkTypedIntoAFieldAndCopiedToAnother) {
  UiScene scene;
  scene.addTextField({10, 10, 300, 44}, "from", "", "");
  scene.addTextField({10, 60, 300, 44}, "to", "x", "");
  host_->setScene(scene);
  host_->focusTextField("from");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("from")->hasFocus(); }));
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(input_, &min_code, &max_code);
  // Borrows a keycode near the top of the range and gives it a new symbol, since a normal layout
  // has no key for this character.
  const KeyCode spare = static_cast<KeyCode>(max_code - 2);
  // Unicode keysyms are 0x1000000 plus the code point, here U+4E2D.
  KeySym symbols[1] = {0x1004E2D};  // 中
  XChangeKeyboardMapping(input_, spare, 1, symbols, 1);
  XSync(input_, False);
  // The client has to hear of the changed mapping before the key arrives, or it would look the
  // keycode up in the old one.
  settle();
  XTestFakeKeyEvent(input_, spare, True, CurrentTime);
  XTestFakeKeyEvent(input_, spare, False, CurrentTime);
  type("a");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldValue("from") == "中a"; }))
      << host_->textFieldValue("from");
  // Selects the whole text, copies it, moves to the next field by Tab and pastes there. The "x"
  // already in that field shows that pasting inserts at the caret and does not replace the text.
  key(XK_a, XK_Control_L);
  key(XK_c, XK_Control_L);
  key(XK_Tab);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("to")->hasFocus(); }));
  key(XK_v, XK_Control_L);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldValue("to") == "x中a"; }))
      << host_->textFieldValue("to");
}

TEST_F(UiHostTest, WindowShowsTheScenePaintedOffscreen) {
  UiScene scene;
  scene.background = "surface";
  scene.fillRect({20, 20, 200, 80}, "bluesoft", 12, true);
  scene.drawText({30, 40, 180, 21}, "窗口像素", 14, true, "blue", 1, 1);
  scene.addButton({240, 20, 120, 36}, "确定", kStylePrimary, "ok");
  host_->setScene(scene);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return !window_->needsPaint(); }));
  // The image is read over the other connection, so the painting requests sent on this one must
  // reach the server first.
  XSync(system_->display(), False);
  XImage* image = XGetImage(input_, window_->id(), 0, 0, 400, 300, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  cairo_surface_t* offscreen = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 300);
  cairo_t* cr = cairo_create(offscreen);
  UiSurface painter;
  ASSERT_TRUE(painter.paint(cr, scene, 96));
  cairo_destroy(cr);
  // cairo requires a flush before the pixels are read directly, as drawing may still be pending.
  cairo_surface_flush(offscreen);
  const unsigned char* data = cairo_image_surface_get_data(offscreen);
  int differing = 0;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      // Rows are found by the stride, which may exceed the width in bytes. The mask drops the top
      // byte, as alpha has no counterpart in the window's pixels.
      const uint32_t expected = reinterpret_cast<const uint32_t*>(
                                    data + y * cairo_image_surface_get_stride(offscreen))[x] &
                                0xFFFFFF;
      differing += (XGetPixel(image, x, y) & 0xFFFFFF) != expected;
    }
  }
  XDestroyImage(image);
  cairo_surface_destroy(offscreen);
  EXPECT_EQ(differing, 0);
}

TEST_F(UiHostTest, CopyAndPasteGoThroughTheSystemClipboard) {
  // Two clipboards on separate opens: one plays another application, the other serves the text
  // fields, so the text really passes between X clients in both directions.
  auto other_client = platform::Clipboard::open(display_.name());
  auto ours = platform::Clipboard::open(display_.name());
  ASSERT_TRUE(other_client && ours);
  useSystemClipboardForTextFields(*ours);
  ASSERT_TRUE(other_client->setText("来自别处"));
  UiScene scene;
  scene.addTextField({10, 10, 300, 44}, "f", "abc", "");
  host_->setScene(scene);
  host_->focusTextField("f");
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldControl("f")->hasFocus(); }));
  key(XK_v, XK_Control_L);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return host_->textFieldValue("f") == "abc来自别处"; }));
  key(XK_a, XK_Control_L);
  key(XK_c, XK_Control_L);
  // The copy takes effect when the loop handles the key, so the other client must not read before
  // ours owns the clipboard.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return ours->owned(); }));
  EXPECT_EQ(other_client->readText(), std::string("abc来自别处"));
  // The fields were tied to a local clipboard object, so the tie is undone before that object is
  // destroyed.
  setTextFieldClipboard({});
}

// No field is given the focus, so the picture shows their resting looks: plain, password, centred
// monospace, placeholder and disabled.
TEST_F(UiHostTest, TextFieldLooksMatchGolden) {
  UiScene scene;
  scene.background = "surface";
  scene.addTextField({10, 10, 300, 44}, "plain", "普通文字 text", "");
  UiTextField& secret = scene.addTextField({10, 60, 300, 44}, "secret", "hunter2", "");
  secret.password = true;
  UiTextField& code = scene.addTextField({10, 110, 300, 44}, "code", "123456", "");
  code.centered = true;
  code.mono = true;
  code.fontSize = 20;
  scene.addTextField({10, 160, 300, 44}, "empty", "", "请输入设备名称");
  scene.addTextField({10, 210, 300, 44}, "off", "不可编辑", "").enabled = false;
  host_->setScene(scene);
  const char* ids[] = {"plain", "secret", "code", "empty", "off"};
  // A field's control paints into a buffer of its own, so each must exist and be up to date along
  // with the window's before they are put together.
  ASSERT_TRUE(pumpUntil(loop_, [&] {
    for (const char* id : ids) {
      NativeWindow& window = host_->textFieldControl(id)->window();
      if (!window.backBuffer() || window.needsPaint()) return false;
    }
    return !window_->needsPaint();
  }));
  // The window with each field's own pixels placed over it.
  cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 264);
  // The sheet of 320 by 264 holds the fields, which end at 310 across and 254 down. The window is
  // painted first and the controls over it.
  cairo_t* cr = cairo_create(sheet);
  cairo_set_source_surface(cr, window_->backBuffer(), 0, 0);
  cairo_paint(cr);
  for (const char* id : ids) {
    NativeWindow& window = host_->textFieldControl(id)->window();
    Window root;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(system_->display(), window.id(), &root, &x, &y, &width, &height, &border, &depth);
    cairo_set_source_surface(cr, window.backBuffer(), x, y);
    cairo_paint(cr);
  }
  cairo_destroy(cr);
  EXPECT_TRUE(matchesGolden(sheet, "text_fields"));
  cairo_surface_destroy(sheet);
}

}  // namespace
}  // namespace tvl
