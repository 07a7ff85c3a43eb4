/*
 * Tests pop-up menus and message dialogs, whose calls block and run the event loop until the user
 * answers. Input therefore has to be arranged beforehand: whenShown() sets a polling timer, the
 * test enters the blocking call, and the timer fires inside it and fakes keys or clicks once the
 * pop-up is ready. The value returned by the call is the result under test. Some actions destroy
 * the owner window meanwhile, which must end the call as a cancel.
 */
#include "app/ui/toolkit/popup_menu.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

class PopupMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
    TOVRELA_START_OR_SKIP(display_.start(800, 600));
    system_ = WindowSystem::open(loop_, display_.name());
    ASSERT_TRUE(system_);
    input_ = display_.openConnection();
    WindowOptions options;
    options.width = 300;
    options.height = 200;
    owner_ = std::make_unique<NativeWindow>(*system_, options);
    owner_->show();
    // A menu that never ends would hang the test: end it as -1 after a generous time.
    loop_.setTimer(99, 1, 60000, [this] { loop_.quit(-1); });
  }
  // The owner may already be gone, since some tests destroy it; resetting an empty pointer does
  // nothing.
  void TearDown() override {
    owner_.reset();
    system_.reset();
    if (input_) XCloseDisplay(input_);
  }

  // Runs `action` once a pop-up window of ours is viewable (and, for dialogs, focused).
  void whenShown(std::function<void()> action, bool focused = false) {
    // Must be called before the blocking call. Timer (1, 1) is reused, so one action can be
    // pending at a time. The poll repeats every 20 until the pop-up is visible and can receive
    // keys, because keys sent earlier would go elsewhere.
    loop_.setTimer(1, 1, 20, [this, action, focused] {
      if (!popupShown()) return;
      // A menu takes keys through a keyboard grab, a dialog through the focus, so the two need
      // different signs of readiness.
      if (!focused && !keyboardTaken()) return;
      if (focused) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(input_, &focus, &revert);
        // The server's focus and the client's FocusIn both: keys then reach the dialog.
        NativeWindow* focused_window = system_->find(focus);
        if (!focused_window || focus == owner_->id() || !focused_window->hasFocus()) return;
      }
      // Stopped before the action so that it runs once. The action may also destroy the owner, and
      // another poll would use it in popupShown().
      loop_.killTimer(1, 1);
      action();
    });
  }
  // Whether someone (the menu) holds the keyboard grab: ours would then be refused.
  bool keyboardTaken() {
    // Tests for a grab by trying one. Success means that nobody held the keyboard, so it is
    // released at once, and the XSync makes sure the server has done so before the menu tries its
    // own grab.
    const int result = XGrabKeyboard(input_, DefaultRootWindow(input_), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) {
      XUngrabKeyboard(input_, CurrentTime);
      XSync(input_, False);
    }
    return result == AlreadyGrabbed;
  }
  // Looks through the children of the root window for one that belongs to our window system, is
  // not the owner and is viewable. Windows of other clients are passed over because find() does
  // not know them.
  bool popupShown() {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(input_, DefaultRootWindow(input_), &root, &parent, &children, &count);
    bool shown = false;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (children[i] != owner_->id() && system_->find(children[i]) &&
          XGetWindowAttributes(input_, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        shown = true;
    }
    if (children) XFree(children);
    return shown;
  }
  void keys(std::initializer_list<KeySym> list) {
    for (KeySym keysym : list) {
      const unsigned code = XKeysymToKeycode(input_, keysym);
      XTestFakeKeyEvent(input_, code, True, CurrentTime);
      XTestFakeKeyEvent(input_, code, False, CurrentTime);
    }
    XFlush(input_);
  }

  // Has a row of each kind: normal, disabled, separator, checked and submenu. No id is 0, because
  // 0 is what a cancelled menu returns.
  std::vector<MenuItem> items() {
    std::vector<MenuItem> list(5);
    list[0].id = 10;
    list[0].text = "复制\tCtrl+C";
    list[1].id = 11;
    list[1].text = "不可用";
    list[1].disabled = true;
    list[2] = MenuItem::Separator();
    list[3].id = 12;
    list[3].text = "已选中";
    list[3].checked = true;
    list[4].id = 13;
    list[4].text = "更多";
    list[4].submenu.resize(2);
    list[4].submenu[0].id = 20;
    list[4].submenu[0].text = "子项一";
    list[4].submenu[1].id = 21;
    list[4].submenu[1].text = "子项二";
    return list;
  }

  test_support::XvfbDisplay display_;
  UiLoop loop_;
  std::unique_ptr<WindowSystem> system_;
  Display* input_ = nullptr;
  std::unique_ptr<NativeWindow> owner_;
};

TEST_F(PopupMenuTest, KeysSkipDisabledItemsAndSeparatorsAndOpenSubmenus) {
  // The first Down lands on 10; the second passes the disabled 11 and the separator and lands on
  // 12.
  whenShown([this] { keys({XK_Down, XK_Down, XK_Return}); });
  EXPECT_EQ(trackPopupMenu(*owner_, items(), 100, 100), 12);
  // Up on a fresh menu goes to the last row. Right opens its submenu on 20, Down moves to 21.
  whenShown([this] { keys({XK_Up, XK_Right, XK_Down, XK_Return}); });
  EXPECT_EQ(trackPopupMenu(*owner_, items(), 100, 100), 21);
  whenShown([this] { keys({XK_Up, XK_Right, XK_Left, XK_Escape}); });
  EXPECT_EQ(trackPopupMenu(*owner_, items(), 100, 100), 0);
}

TEST_F(PopupMenuTest, MouseChoosesAndAClickElsewhereCancels) {
  whenShown([this] {
    // The menu opens at (100, 100), so (150, 119) falls in its first row, whose id is 10.
    XTestFakeMotionEvent(input_, 0, 150, 100 + 4 + 15, CurrentTime);
    XTestFakeButtonEvent(input_, 1, True, CurrentTime);
    XTestFakeButtonEvent(input_, 1, False, CurrentTime);
    XFlush(input_);
  });
  EXPECT_EQ(trackPopupMenu(*owner_, items(), 100, 100), 10);
  whenShown([this] {
    XTestFakeMotionEvent(input_, 0, 700, 500, CurrentTime);
    XTestFakeButtonEvent(input_, 1, True, CurrentTime);
    XTestFakeButtonEvent(input_, 1, False, CurrentTime);
    XFlush(input_);
  });
  EXPECT_EQ(trackPopupMenu(*owner_, items(), 100, 100), 0);
}

TEST_F(PopupMenuTest, OpenMenuKeepsTimersAndPostsRunningAndCancelsWhenItsOwnerGoes) {
  int ticks = 0;
  bool posted = false;
  loop_.setTimer(2, 1, 10, [&] { ++ticks; });
  whenShown([&] {
    loop_.post([&] { posted = true; });
    // Started from inside the open menu. The owner is destroyed only after three ticks and the
    // posted call, so the menu cannot end before both have run.
    loop_.setTimer(3, 1, 10, [&] {
      if (ticks < 3 || !posted) return;
      loop_.killTimer(3, 1);
      owner_.reset();
    });
  });
  // Taken beforehand because owner_ becomes null during the call. It must not be used afterwards.
  NativeWindow* owner = owner_.get();
  EXPECT_EQ(trackPopupMenu(*owner, items(), 100, 100), 0);
  EXPECT_EQ(owner_, nullptr);
  EXPECT_GE(ticks, 3);
  EXPECT_TRUE(posted);
  // This timer writes to the local counter, so it is removed before that goes out of scope.
  loop_.killTimer(2, 1);
}

TEST_F(PopupMenuTest, MessageBoxAnswersAndEndsAsCancelWhenItsOwnerGoes) {
  whenShown([this] { keys({XK_Return}); }, true);
  EXPECT_EQ(messageBox(owner_.get(), *system_, "确定要断开吗？", "Tovrela", MessageBoxButtons::kOkCancel),
            kIdOk);
  whenShown([this] { keys({XK_Escape}); }, true);
  EXPECT_EQ(messageBox(owner_.get(), *system_, "继续？", "Tovrela", MessageBoxButtons::kYesNo), kIdNo);
  // Comes last because no owner is left afterwards. The result is kIdCancel although the dialog
  // offers just the buttons 100 and 101.
  whenShown([this] { owner_.reset(); }, true);
  EXPECT_EQ(taskDialog(owner_.get(), *system_, "Tovrela", "标题", "正文", {{100, "好"}, {101, "不"}}),
            kIdCancel);
}

}  // namespace
}  // namespace tvl
