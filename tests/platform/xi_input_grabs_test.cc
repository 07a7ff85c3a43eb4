// The master keyboard grab on Xvfb, whose keyboard the test plays through XTEST.
#include "platform/xi_input_grabs.h"

#include <memory>

#include <gtest/gtest.h>

#include "tests/support/test_display.h"

// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform {
namespace {

class XiKeyboardGrabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(320, 240));
    grab_ = XiKeyboardGrab::open(display_.name());
    ASSERT_TRUE(grab_);
  }
  void TearDown() override { grab_.reset(); }

  test_support::XvfbDisplay display_;
  std::unique_ptr<XiKeyboardGrab> grab_;
};

// Letting go hands back the keys the grab took, with the server held so that none typed
// meanwhile overtakes them. A client that ignores server grabs (an injector) can go on sending
// keys all the while; the hand-back stops after 1024 of them, and the grab and the server are
// let go all the same.
TEST_F(XiKeyboardGrabTest, LettingGoStopsAfter1024KeysWhileKeysKeepComing) {
  ASSERT_TRUE(grab_->setGrabbed(true));
  Display* typist = display_.openConnection();
  ASSERT_NE(typist, nullptr);
  XTestGrabControl(typist, True);
  const KeyCode key = XKeysymToKeycode(typist, XK_a);
  bool down = false;
  // Once the server has taken the key, it is on its way to the grab.
  auto type = [&] {
    down = !down;
    XTestFakeKeyEvent(typist, key, down ? True : False, CurrentTime);
    XSync(typist, False);
  };
  type();

  // Many more than the bound, so that a hand-back without one still ends.
  constexpr int kKeysOffered = 4096;
  int offered = 0;
  grab_->letGo([&](const XiKeyboardGrab::KeyEvent& event) {
    EXPECT_EQ(event.keycode, key);
    if (++offered < kKeysOffered) type();
    return false;
  });
  EXPECT_EQ(offered, 1024);
  EXPECT_FALSE(grab_->grabbed());
  // The server is no longer held: a client that waits out server grabs gets its answer.
  XSync(display_.connection(), False);
  if (down) type();
  XCloseDisplay(typist);
}

}  // namespace
}  // namespace platform
