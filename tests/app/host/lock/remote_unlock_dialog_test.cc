/*
 * Tests the remote-unlock dialog at three levels: the scene it draws, the running dialog on a
 * virtual X display, and the account password check through PAM. In the dialog tests, then()
 * queues steps and show() blocks inside the dialog while a timer on the shared loop calls step(),
 * which runs the next step once the expected window has the focus. So steps must be queued before
 * show() is called. Typed keys take the real path through the X server, whereas clicks are sent
 * straight to the window. The PAM test starts this same binary again as a child in a prepared
 * environment.
 */
#include "app/host/lock/remote_unlock_dialog.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdlib.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/host/lock/remote_unlock.h"
#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"
#include "platform/account_password.h"
#include "tests/app/host/lock/lock_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_known_folders.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

std::vector<std::string> buttonLabels(const UiScene& scene) {
  std::vector<std::string> labels;
  for (const UiButton& button : scene.buttons) labels.push_back(button.label);
  return labels;
}

TEST(RemoteUnlockDialogSceneTest, OffersTurningOffOnlyWhileOn) {
  const UiScene off = remoteUnlockDialogScene(false);
  EXPECT_EQ(buttonLabels(off), (std::vector<std::string>{"保存", "取消"}));
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(off.ops.front().text.text.rfind("开启后，", 0), 0u);
  const UiScene on = remoteUnlockDialogScene(true);
  EXPECT_EQ(buttonLabels(on), (std::vector<std::string>{"保存", "取消", "关闭此功能"}));
  EXPECT_EQ(on.ops.front().text.text.rfind("已开启：", 0), 0u);
  ASSERT_EQ(on.textFields.size(), 1u);
  EXPECT_TRUE(on.textFields[0].password);
}

class RemoteUnlockDialogTest : public test_support::TempKnownFolders {
 protected:
  // The order matters: the window system needs the display's name, and the owner window needs the
  // window system. The two timers come last, so step() never runs before input_ and owner_ exist.
  void SetUp() override {
    TempKnownFolders::SetUp();
    platform::setUserContext(&context_);
    setResourceDirectory(TOVRELA_UI_RESOURCES_DIR);
    TOVRELA_START_OR_SKIP(display_.start(1024, 768));
    system_ = WindowSystem::open(loop_, display_.name());
    ASSERT_TRUE(system_);
    input_ = display_.openConnection();
    ASSERT_TRUE(input_);
    // Bell events are selected on the test's own connection, so bells() can count beeps without
    // taking events from the window system's queue.
    XkbSelectEvents(input_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(input_, &opcode, &xkb_event_base_, &error, &major, &minor);
    // Makes the server process the selection before any dialog can ring; a bell rung earlier would
    // go uncounted.
    XSync(input_, False);
    WindowOptions options;
    options.width = 600;
    options.height = 400;
    owner_ = std::make_unique<NativeWindow>(*system_, options);
    owner_->show();
    setAccountPasswordCheck([this](const std::string& password) {
      ++checks_;
      return password == account_password_;
    });
    // A dialog that never closes would hang the test: quit its loop after a generous time.
    loop_.setTimer(99, 1, 60000, [this] {
      timed_out_ = true;
      loop_.quit(-1);
    });
    // show() does not return until the dialog closes, so the steps have to be driven from inside
    // the loop. Every 20 ms step() looks whether the next one is due.
    loop_.setTimer(1, 1, 20, [this] { step(); });
  }
  void TearDown() override {
    EXPECT_FALSE(timed_out_) << "a dialog did not close";
    // The installed check captures this fixture, so it must be gone before the fixture is
    // destroyed.
    setAccountPasswordCheck(nullptr);
    owner_.reset();
    system_.reset();
    // TearDown also runs when SetUp stopped early, by a skip or a failed assertion, so the
    // connection may never have been opened.
    if (input_) XCloseDisplay(input_);
    platform::setUserContext(nullptr);
    TempKnownFolders::TearDown();
  }

  // Steps run in order, each once its window has the focus.
  void then(const std::string& window_class, std::function<void(NativeWindow&)> action) {
    steps_.push_back({window_class, std::move(action)});
  }
  // Runs at most one step per tick. If the focus is not yet where the front step wants it, it
  // returns and leaves the queue as it is, and the next tick tries again.
  void step() {
    if (steps_.empty()) return;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(input_, &focus, &revert);
    NativeWindow* focused = system_->find(focus);
    if (!focused || !focused->hasFocus()) return;
    NativeWindow* top = focused;
    while (top->parent()) top = top->parent();
    XClassHint hint{};
    if (!XGetClassHint(input_, top->id(), &hint)) return;
    const std::string klass = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    // The owner is ruled out by identity as well as by class, so a step never acts on it while the
    // dialog or message box is still coming up.
    if (klass != steps_.front().window_class || top == owner_.get()) return;
    // The step leaves the queue before it runs. If its action runs the loop again, a nested step()
    // goes on with the next entry instead of repeating this one.
    auto action = std::move(steps_.front().action);
    steps_.pop_front();
    action(*top);
  }
  // A keycode names a key, not a character: 'R' and 'r' give the same code, so "Right1" needs
  // Shift held around its first letter. Shift is added only for upper-case letters and '!'.
  void type(const std::string& text) {
    for (char c : text) {
      const KeySym keysym = c == '\n' ? XK_Return : c == '\x1b' ? XK_Escape : static_cast<KeySym>(c);
      const unsigned code = XKeysymToKeycode(input_, keysym);
      const bool shift = isupper(static_cast<unsigned char>(c)) || c == '!';
      const unsigned shift_code = XKeysymToKeycode(input_, XK_Shift_L);
      if (shift) XTestFakeKeyEvent(input_, shift_code, True, CurrentTime);
      XTestFakeKeyEvent(input_, code, True, CurrentTime);
      XTestFakeKeyEvent(input_, code, False, CurrentTime);
      if (shift) XTestFakeKeyEvent(input_, shift_code, False, CurrentTime);
    }
    // Fake key events wait in Xlib's output buffer and no reply is read here, so without the flush
    // they might not be sent.
    XFlush(input_);
  }
  // A click at client DIPs of `window` (96 DPI here).
  static void click(NativeWindow& window, int x, int y) {
    WindowMessage down;
    down.kind = MessageKind::kButtonDown;
    down.button = 1;
    down.x = x;
    down.y = y;
    WindowMessage move = down;
    move.kind = MessageKind::kMouseMove;
    window.send(move);
    window.send(down);
    WindowMessage up = down;
    up.kind = MessageKind::kButtonUp;
    window.send(up);
  }
  // Returns the running total since SetUp, not the bells since the last call. The XSync first
  // brings in the events the server has already produced.
  int bells() {
    XSync(input_, False);
    while (XPending(input_) > 0) {
      XEvent event;
      XNextEvent(input_, &event);
      if (event.type == xkb_event_base_) bells_ += reinterpret_cast<XkbEvent&>(event).any.xkb_type == XkbBellNotify;
    }
    return bells_;
  }
  bool show() { return showRemoteUnlockDialog(*system_, owner_.get()); }

  struct Step {
    std::string window_class;
    std::function<void(NativeWindow&)> action;
  };
  FakeUserContext context_;
  test_support::XvfbDisplay display_;
  UiLoop loop_;
  std::unique_ptr<WindowSystem> system_;
  std::unique_ptr<NativeWindow> owner_;
  Display* input_ = nullptr;
  int xkb_event_base_ = 0;
  int bells_ = 0;
  std::deque<Step> steps_;
  std::string account_password_ = "Right1";
  int checks_ = 0;
  bool timed_out_ = false;
};

TEST_F(RemoteUnlockDialogTest, TheAccountPasswordIsStored) {
  // The parent takes no input while the dialog is open, and takes it again afterwards.
  bool parent_took_input = true;
  then(kRemoteUnlockDialogClass, [this, &parent_took_input](NativeWindow&) {
    parent_took_input = owner_->acceptsInput();
    type("Right1\n");
  });
  EXPECT_TRUE(show());
  EXPECT_FALSE(parent_took_input);
  EXPECT_TRUE(owner_->acceptsInput());
  EXPECT_EQ(loadRemoteUnlockPassword(), u"Right1");
  EXPECT_EQ(checks_, 1);
  EXPECT_TRUE(steps_.empty());
}

TEST_F(RemoteUnlockDialogTest, EmptyBeepsAndEscapeLeavesWithoutStoring) {
  then(kRemoteUnlockDialogClass, [this](NativeWindow&) {
    type("\n");
    // The bell is the sign that the empty field was refused; the dialog then takes Esc.
    loop_.setTimer(2, 1, 20, [this] {
      if (bells() == 0) return;
      // Stops the polling before typing, so that Esc is sent once.
      loop_.killTimer(2, 1);
      type("\x1b");
    });
  });
  EXPECT_FALSE(show());
  EXPECT_FALSE(hasRemoteUnlockSecret());
  EXPECT_EQ(checks_, 0);
}

TEST_F(RemoteUnlockDialogTest, AnotherPasswordNeedsAYes) {
  // No (the default, by Enter) keeps the dialog open with its text; Yes then stores it.
  then(kRemoteUnlockDialogClass, [this](NativeWindow&) { type("1234\n"); });
  then("Tovrela", [this](NativeWindow&) { type("\n"); });
  then(kRemoteUnlockDialogClass, [this](NativeWindow&) { type("\n"); });
  then("Tovrela", [](NativeWindow& box) {
    // "是" is the right-hand button: 88 wide, 24 from the right, 20 from the bottom.
    click(box, box.width() - 24 - 44, box.height() - 20 - 17);
  });
  EXPECT_TRUE(show());
  // "1234" differs from the account password, so each of the two Enters in the dialog costs one
  // check: the first ends in No, the second in Yes.
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(loadRemoteUnlockPassword(), u"1234");
}

TEST_F(RemoteUnlockDialogTest, ClosesWhenItsParentGoesDuringTheQuestion) {
  then(kRemoteUnlockDialogClass, [this](NativeWindow&) { type("1234\n"); });
  then("Tovrela", [this](NativeWindow&) { owner_.reset(); });
  // The pointer is read before the dialog starts, and the second step destroys that window while
  // this call is still running. The call must still return, with false and nothing stored.
  EXPECT_FALSE(showRemoteUnlockDialog(*system_, owner_.get()));
  EXPECT_FALSE(hasRemoteUnlockSecret());
}

TEST_F(RemoteUnlockDialogTest, TurningOffDeletesTheStoredPassword) {
  // The button that turns the feature off is offered only while a password is stored.
  ASSERT_TRUE(storeRemoteUnlockPassword(u"old"));
  then(kRemoteUnlockDialogClass, [](NativeWindow& dialog) { click(dialog, 80, 212); });
  EXPECT_TRUE(show());
  EXPECT_FALSE(hasRemoteUnlockSecret());
}

TEST_F(RemoteUnlockDialogTest, AFailedStoreKeepsTheDialogOpen) {
  // Nobody at the console: the host running as root has no settings to write to.
  context_.system = true;
  then(kRemoteUnlockDialogClass, [this](NativeWindow&) { type("Right1\n"); });
  then("Tovrela", [this](NativeWindow&) { type("\n"); });  // "保存失败。"
  // The field kept its text: saving again checks it again (an empty field would only beep).
  then(kRemoteUnlockDialogClass, [this](NativeWindow&) { type("\n"); });
  then("Tovrela", [this](NativeWindow&) { type("\n"); });
  then(kRemoteUnlockDialogClass, [this](NativeWindow&) { type("\x1b"); });
  EXPECT_FALSE(show());
  EXPECT_TRUE(steps_.empty());
  EXPECT_EQ(checks_, 2);
}

// Runs only in a child under pam_wrapper (see the test below).
TEST(PamWrappedTest, DISABLED_ChecksThePasswordOfThisAccountWithPam) {
  if (!getenv("PAM_WRAPPER")) GTEST_SKIP() << "runs only under pam_wrapper";
  std::optional<std::string> user = platform::currentUserName();
  ASSERT_TRUE(user);
  EXPECT_TRUE(isAccountPassword("Geheim 1!"));
  EXPECT_FALSE(isAccountPassword("Geheim 1"));
  EXPECT_FALSE(isAccountPassword(""));
  // The password has 9 characters; with the NUL and the 'x' the string has 11. Code that cut it at
  // the NUL would see the right password and accept it.
  EXPECT_FALSE(isAccountPassword(std::string("Geheim 1!\0x", 11)));
  EXPECT_FALSE(platform::checkAccountPassword(kRemoteUnlockPamService, "nosuchuser", "Geheim 1!"));
  // The account line admits the user for this service only.
  EXPECT_FALSE(platform::checkAccountPassword("sshd", *user, "Geheim 1!"));
}

TEST(AccountPasswordTest, ChecksThroughPamUnderPamWrapper) {
  const std::string wrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
  const std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
  if (access(wrapper.c_str(), R_OK) != 0 || access(matrix.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "pam_wrapper is not installed";
  }
  std::optional<std::string> user = platform::currentUserName();
  ASSERT_TRUE(user);
  test_support::TempDir dir("pam");
  const std::string passdb = dir.path() + "/passdb";
  // The stream is a temporary, closed at the end of this statement, so the line is on disk before
  // the child reads it.
  std::ofstream(passdb) << *user << ":Geheim 1!:" << kRemoteUnlockPamService << "\n";
  // "sshd" gets the same working configuration, so its refusal comes from the service named in the
  // passdb line and not from a lacking service file.
  for (const std::string& service : {std::string(kRemoteUnlockPamService), std::string("sshd")}) {
    std::ofstream(dir.path() + "/" + service) << "auth required " << matrix << " passdb=" << passdb << "\n"
                                              << "account required " << matrix << " passdb=" << passdb << "\n";
  }
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  std::map<std::string, std::optional<std::string>> env = {
      {"LD_PRELOAD", wrapper}, {"PAM_WRAPPER", "1"}, {"PAM_WRAPPER_SERVICE_DIR", dir.path()}};
#ifdef TOVRELA_SANITIZE_BUILD
  // pam_wrapper opens the real libpam with RTLD_DEEPBIND, which AddressSanitizer refuses; it leaves
  // that flag off only when libasan is preloaded or this variable (which it reads under
  // uid_wrapper's name) is set, and here libasan is linked in.
  env["UID_WRAPPER_DISABLE_DEEPBIND"] = "1";
#endif
  const test_support::ToolResult result = test_support::runTool(
      {self, "--gtest_filter=PamWrappedTest.*", "--gtest_also_run_disabled_tests"}, env,
      std::chrono::seconds(120));
  EXPECT_TRUE(result.ok()) << result.output;
  // A successful exit is not enough, because a skipped test also exits with success. The output
  // must show that one test really passed.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("SKIPPED"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tvl
