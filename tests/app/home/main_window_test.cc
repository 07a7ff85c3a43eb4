// The controller on the real main window: signing in is typed into the page with XTest, the home
// page then lists the fixture's devices, and the window's pixels equal that state's golden.
#include <string>

#include <gtest/gtest.h>

#include "app/home/local_settings.h"
#include "tests/app/home/home_test_support.h"
#include "tests/app/ui/golden_image.h"

// After gtest: Xlib's macros (None, Status) would break its headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cairo.h>

namespace tvl {
namespace {

// Input goes through a second X connection and the server, so the window receives it as it would a
// user's. The page has not reacted until the loop is pumped, which is why the test waits for the
// effect of one step before it takes the next.
class MainWindowTest : public tvl_test::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    input_ = display_.openConnection();
    ASSERT_NE(input_, nullptr);
    window_->setFocus();
    // XTest keys go to whichever window has the focus, so typing must wait for it.
    ASSERT_TRUE(pump([&] { return window_->hasFocus(); }));
  }
  void TearDown() override {
    if (input_) XCloseDisplay(input_);
    HomeTest::TearDown();
  }

  void moveTo(float x, float y) {
    // XTest takes screen coordinates. The window was opened at 0,0, so the scene's rectangles can
    // be used unchanged.
    XTestFakeMotionEvent(input_, 0, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    XFlush(input_);
  }
  void click(const UiRect& rect) {
    moveTo(rect.x + rect.width / 2, rect.y + rect.height / 2);
    XTestFakeButtonEvent(input_, 1, True, CurrentTime);
    XTestFakeButtonEvent(input_, 1, False, CurrentTime);
    XFlush(input_);
  }
  void key(KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(input_, keysym);
    // Shift is needed when the key's unshifted symbol is not the wanted one. On a US layout @
    // shares a key with 2, whose plain symbol is 2, so Shift is held around the press and release.
    const bool shift = XkbKeycodeToKeysym(input_, code, 0, 0) != keysym;
    const KeyCode shift_code = XKeysymToKeycode(input_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(input_, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(input_, code, True, CurrentTime);
    XTestFakeKeyEvent(input_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(input_, shift_code, False, CurrentTime);
    XFlush(input_);
  }
  void type(const std::string& ascii) {
    for (char c : ascii) {
      // XStringToKeysym goes by symbol name, which for letters and digits is the character itself.
      // Punctuation has names of its own, so a further sign in a typed text needs a case here.
      KeySym keysym = c == '@' ? XK_at : c == '.' ? XK_period : c == '-' ? XK_minus : XStringToKeysym(std::string(1, c).c_str());
      key(keysym);
    }
  }
  // The result points into the host's current scene and must not be kept across a pump, which may
  // rebuild it. Null means that the page has no such field.
  const UiRect* fieldRect(const std::string& id) const {
    for (const UiTextField& field : host_->scene().textFields) {
      if (field.id == id) return &field.rect;
    }
    return nullptr;
  }
  const UiRect* buttonRect(const std::string& action) const {
    for (const UiButton& button : host_->scene().buttons) {
      if (button.action == action) return &button.rect;
    }
    return nullptr;
  }
  // The window's pixels as a cairo picture; the caller destroys it.
  cairo_surface_t* capture() {
    // The window paints over the application's connection and the picture is read over the other
    // one, so pending drawing has to reach the server first.
    XSync(system_->display(), False);
    XImage* image = XGetImage(input_, window_->id(), 0, 0, 1120, 760, AllPlanes, ZPixmap);
    if (!image) return nullptr;
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1120, 760);
    cairo_surface_flush(picture);
    unsigned char* data = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    for (int y = 0; y < 760; ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(data + y * stride);
      // The top byte of the server's pixel is not used as alpha; it is replaced by FF so that the
      // picture is opaque.
      for (int x = 0; x < 1120; ++x) row[x] = 0xFF000000u | (XGetPixel(image, x, y) & 0xFFFFFF);
    }
    cairo_surface_mark_dirty(picture);
    XDestroyImage(image);
    return picture;
  }

  Display* input_ = nullptr;
};

TEST_F(MainWindowTest, SignInTypedIntoThePageShowsTheFixturesDevices) {
  // Stored before the controller is built; the name comes back at the end of the goOnline line
  // checked below.
  ASSERT_TRUE(writeSettingString("DeviceName", "书房电脑"));
  scriptOnlineService(R"({"devices":[
    {"id":"dev-a","name":"书房台式机","platform":"Windows","online":true,"connectable":true,"peer_id":7},
    {"id":"dev-b","name":"客厅笔记本","platform":"Windows","online":false,"peer_id":8},
    {"id":"dev-c","name":"办公室","platform":"Windows","online":true,"connectable":true,"peer_id":9}]})");
  service_.script("POST /v1/auth/password", {tvl_test::okAnswer(tvl_test::signInAnswer("access-1"))});
  makeController();
  controller_->start();
  ASSERT_EQ(screen(), "entry");

  ASSERT_NE(buttonRect("authNavigate"), nullptr);
  click(*buttonRect("authNavigate"));
  ASSERT_TRUE(pump([&] { return screen() == "login"; }));
  ASSERT_TRUE(fieldRect("email") && fieldRect("password"));
  click(*fieldRect("email"));
  ASSERT_TRUE(pump([&] { return host_->textFieldControl("email")->hasFocus(); }));
  type("ann@example.com");
  ASSERT_TRUE(pump([&] { return field("email") == "ann@example.com"; }));
  click(*fieldRect("password"));
  ASSERT_TRUE(pump([&] { return host_->textFieldControl("password")->hasFocus(); }));
  type("secret-password");
  ASSERT_TRUE(pump([&] { return field("password").size() == 15; }));
  key(XK_Return);

  ASSERT_TRUE(pump([&] {
    // None of the three ids is kHomeDeviceId, so no row is dropped.
    return screen() == "home" && view().get("devices").size() == 3 && !view().getBool("loading", true);
  }));
  const auto sign_ins = service_.requests("POST /v1/auth/password");
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(Json::parse(sign_ins[0].body).get("email"), Json("ann@example.com"));
  EXPECT_EQ(Json::parse(sign_ins[0].body).get("password"), Json("secret-password"));
  EXPECT_TRUE(core_.called("goOnline " + relay_->localUrl() + " key-access-1 书房电脑"));

  // The pointer leaves the buttons so that no hover shows; then the window is painted.
  moveTo(1110, 750);
  // The motion must have reached the server before the loop looks for it; the passes that follow
  // let the window take it in and repaint.
  XSync(input_, False);
  for (int i = 0; i < 5; ++i) loop_->runOnce(20);
  ASSERT_TRUE(pump([&] { return !window_->needsPaint(); }));
  cairo_surface_t* picture = capture();
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(matchesGolden(picture, "main_window_home_after_sign_in"));
  cairo_surface_destroy(picture);
}

}  // namespace
}  // namespace tvl
