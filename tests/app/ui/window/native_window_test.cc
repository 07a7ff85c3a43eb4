/*
 * Drives NativeWindow and WindowSystem on real X servers started for the tests. Input, properties
 * and window manager messages are sent over a second connection, as another client would do, and
 * pumpUntil runs the UI loop until the effect shows up in recorded messages or server state.
 * Requests on the two connections have no common order, so the tests sync or wait before one side
 * relies on the other. Windows have to go before the WindowSystem, and that before the loop and
 * the display.
 */
#include "app/ui/window/native_window.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <cairo.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tests/support/x_error_trap.h"
#include "tests/support/x_settings.h"
#include "tests/support/xorg_dummy_display.h"

namespace tvl {
namespace {

using test_support::XvfbDisplay;

// Runs the loop until `done` holds; false after a generous deadline.
bool pumpUntil(UiLoop& loop, const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The condition is tested before the deadline and before the loop runs, so one that already
  // holds returns true at once. The limit is checked between loop runs and can be overrun by one
  // of them.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.runOnce(50);
  }
  return true;
}

// Fixture with one Xvfb display, the window system under test and the separate connection input_.
// Windows from makeWindow share messages_, so a test with several of them can't tell from a
// message which window it came from.
class NativeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(800, 600));
    system_ = WindowSystem::open(loop_, display_.name());
    ASSERT_TRUE(system_);
    input_ = display_.openConnection();
    ASSERT_NE(input_, nullptr);
  }
  // Runs after a skipped or failed SetUp too, hence the check of input_. The windows are cleared
  // by hand because their handlers write to messages_ and use paint_, which are declared after
  // windows_ and would be destroyed before it.
  void TearDown() override {
    windows_.clear();
    system_.reset();
    if (input_) XCloseDisplay(input_);
  }

  // A shown top-level window that records its messages.
  NativeWindow* makeWindow(int x, int y, int width, int height) {
    WindowOptions options;
    options.x = x;
    options.y = y;
    options.width = width;
    options.height = height;
    options.title = "测试";
    // Held by pointer so that the returned address stays valid when the vector grows.
    windows_.push_back(std::make_unique<NativeWindow>(*system_, options));
    NativeWindow* window = windows_.back().get();
    window->setHandler([this](NativeWindow&, const WindowMessage& message) {
      messages_.push_back(message);
      if (message.kind == MessageKind::kPaint && paint_) paint_(message.cr);
      return true;
    });
    window->show();
    // Asks the server over input_ whether the window is viewable. This is an EXPECT, so on a
    // timeout the test goes on with the returned window, and mapState is evaluated just for the
    // failure text.
    EXPECT_TRUE(pumpUntil(loop_, [&] { return viewable(window); }, std::chrono::seconds(5)))
        << mapState(window);
    return window;
  }

  // Failure text for makeWindow. The parent's state is included because a mapped window is still
  // not viewable while an ancestor is unmapped, and a window manager may have put the window into
  // a frame of its own.
  std::string mapState(NativeWindow* window) {
    XWindowAttributes attributes;
    XGetWindowAttributes(input_, window->id(), &attributes);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(input_, window->id(), &root, &parent, &children, &count);
    if (children) XFree(children);
    XWindowAttributes pa;
    XGetWindowAttributes(input_, parent, &pa);
    return "state " + std::to_string(attributes.map_state) + " parent " + std::to_string(parent) +
           " root " + std::to_string(root) + " parent state " + std::to_string(pa.map_state);
  }
  bool viewable(NativeWindow* window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(input_, window->id(), &attributes) &&
           attributes.map_state == IsViewable;
  }

  // Searches from the newest message back and gives nullptr if there is none of that kind. The
  // pointer goes into messages_, so it is good until the next message is added or the list is
  // cleared; fetch it again after running the loop.
  const WindowMessage* lastOf(MessageKind kind) const {
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
      if (it->kind == kind) return &*it;
    }
    return nullptr;
  }
  int countOf(MessageKind kind) const {
    int count = 0;
    for (const auto& message : messages_) count += message.kind == kind;
    return count;
  }

  // The ASSERT leaves this helper, not the calling test, which goes on after a timeout.
  void focus(NativeWindow* window) {
    window->setFocus();
    ASSERT_TRUE(pumpUntil(loop_, [&] { return window->hasFocus(); }));
  }

  unsigned keycodeOf(KeySym keysym) { return XKeysymToKeycode(input_, keysym); }
  void tapKey(unsigned keycode) {
    // Press and release are queued in Xlib's buffer; without the flush the server might not see
    // them while the test waits in the loop.
    XTestFakeKeyEvent(input_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(input_, keycode, False, CurrentTime);
    XFlush(input_);
  }

  // Declared first and so destroyed last, after the loop and the window system that depend on it.
  XvfbDisplay display_;
  UiLoop loop_;
  std::unique_ptr<WindowSystem> system_;
  Display* input_ = nullptr;
  std::vector<std::unique_ptr<NativeWindow>> windows_;
  std::vector<WindowMessage> messages_;
  std::function<void(cairo_t*)> paint_;
};

TEST_F(NativeWindowTest, KeysArriveAsVirtualKeysWithScanCodeAndExtendedFlag) {
  NativeWindow* window = makeWindow(10, 10, 200, 100);
  focus(window);
  // One key and the message expected for it. Return and KP_Enter show why the flag matters: both
  // give key 0x0D and scan code 0x1C, and just extended tells them apart.
  struct Case {
    KeySym keysym;
    uint16_t vk;
    uint16_t scan;
    bool extended;
  };
  const Case cases[] = {
      {XK_a, 0x41, 0x1E, false},       {XK_1, 0x31, 0x02, false},
      {XK_Left, 0x25, 0x4B, true},     {XK_Control_R, 0xA3, 0x1D, true},
      {XK_Return, 0x0D, 0x1C, false},  {XK_KP_Enter, 0x0D, 0x1C, true},
      {XK_Escape, 0x1B, 0x01, false},  {XK_F5, 0x74, 0x3F, false},
      {XK_Delete, 0x2E, 0x53, true},   {XK_semicolon, 0xBA, 0x27, false},
  };
  for (const Case& c : cases) {
    // Without this, the key-up of the previous case would end the wait at once and its key-down
    // would be compared.
    messages_.clear();
    const unsigned keycode = keycodeOf(c.keysym);
    ASSERT_NE(keycode, 0u);
    tapKey(keycode);
    // The release follows the press, so once the key-up is there the key-down has been recorded as
    // well.
    ASSERT_TRUE(pumpUntil(loop_, [&] { return lastOf(MessageKind::kKeyUp) != nullptr; }))
        << "keysym " << c.keysym;
    const WindowMessage* down = lastOf(MessageKind::kKeyDown);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->vk, c.vk) << "keysym " << c.keysym;
    EXPECT_EQ(down->scanCode, c.scan) << "keysym " << c.keysym;
    EXPECT_EQ(down->extended, c.extended) << "keysym " << c.keysym;
    // The way back from virtual key to key code must exist for each of these keys too.
    EXPECT_EQ(system_->keycodeForVirtualKey(c.vk) != 0, true);
  }
}

TEST_F(NativeWindowTest, TextInputDeliversCjkTypedThroughTheInputMethod) {
  NativeWindow* window = makeWindow(10, 10, 200, 100);
  window->enableTextInput(true);
  focus(window);
  // A spare key code types U+4F60 and U+597D, as a CJK layout would.
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(input_, &min_code, &max_code);
  // The code below the highest one, taken as unused by the layout.
  const KeyCode spare = static_cast<KeyCode>(max_code - 1);
  // Keysyms for Unicode characters are 0x1000000 plus the code point, so U+4F60 becomes 0x1004F60.
  // The first entry is the plain key, the second the one with Shift.
  KeySym symbols[2] = {0x1004F60, 0x100597D};
  XChangeKeyboardMapping(input_, spare, 2, symbols, 1);
  XSync(input_, False);
  // The window system's connection keeps its own copy of the keyboard mapping. Keys typed before
  // the loop has handled the change could be translated with the old one.
  ASSERT_TRUE(pumpUntil(loop_, [&] {
    return XkbKeycodeToKeysym(system_->display(), spare, 0, 0) == 0x1004F60;
  }));
  tapKey(spare);
  // With Shift held the same key gives the second symbol, U+597D.
  XTestFakeKeyEvent(input_, keycodeOf(XK_Shift_L), True, CurrentTime);
  tapKey(spare);
  XTestFakeKeyEvent(input_, keycodeOf(XK_Shift_L), False, CurrentTime);
  tapKey(keycodeOf(XK_b));
  XFlush(input_);
  std::string typed;
  ASSERT_TRUE(pumpUntil(loop_, [&] {
    // Rebuilt from all messages at each check, so text from the previous check isn't counted
    // twice.
    typed.clear();
    for (const auto& message : messages_) {
      if (message.kind == MessageKind::kChar) typed += message.text;
    }
    // Two CJK characters of three UTF-8 bytes each and one byte for "b" make 7.
    return typed.size() >= 7;
  })) << typed;
  EXPECT_EQ(typed, "你好b");
}

TEST_F(NativeWindowTest, MouseButtonsWheelAndCaptureReportClientPositions) {
  NativeWindow* window = makeWindow(100, 50, 300, 200);
  // The pointer is placed in screen coordinates. With the window at (100, 50), the point (130, 70)
  // becomes (30, 20) in the client area.
  XTestFakeMotionEvent(input_, 0, 130, 70, CurrentTime);
  XTestFakeButtonEvent(input_, 1, True, CurrentTime);
  XFlush(input_);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return lastOf(MessageKind::kButtonDown) != nullptr; }));
  const WindowMessage* down = lastOf(MessageKind::kButtonDown);
  EXPECT_EQ(down->button, 1);
  EXPECT_EQ(down->x, 30);
  EXPECT_EQ(down->y, 20);

  // With the capture the release outside the window still comes here.
  window->setCapture();
  ASSERT_TRUE(window->hasCapture());
  XTestFakeMotionEvent(input_, 0, 700, 500, CurrentTime);
  XTestFakeButtonEvent(input_, 1, False, CurrentTime);
  XFlush(input_);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return lastOf(MessageKind::kButtonUp) != nullptr; }));
  // Positions stay relative to the window even outside it: 700 - 100 = 600 and 500 - 50 = 450,
  // beyond its 300 x 200 size.
  EXPECT_EQ(lastOf(MessageKind::kButtonUp)->x, 600);
  EXPECT_EQ(lastOf(MessageKind::kButtonUp)->y, 450);
  window->releaseCapture();

  // Buttons 4 to 7 are wheel notches (6 and 7 sideways), 8 and 9 the extra buttons 4 and 5.
  XTestFakeMotionEvent(input_, 0, 150, 100, CurrentTime);
  for (int button : {4, 5, 5, 6, 7, 8, 9}) {
    XTestFakeButtonEvent(input_, button, True, CurrentTime);
    XTestFakeButtonEvent(input_, button, False, CurrentTime);
  }
  XFlush(input_);
  // Five of the seven clicks are wheel notches. The three button releases are the one under
  // capture and those of buttons 8 and 9.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return countOf(MessageKind::kWheel) == 5 && countOf(MessageKind::kButtonUp) >= 3; }));
  std::vector<std::string> wheel;
  std::vector<std::string> buttons;
  // Turns true at the first wheel message, which leaves the press and release of button 1 from the
  // capture part out of the list.
  bool after_capture = false;
  for (const auto& message : messages_) {
    if (message.kind == MessageKind::kWheel) {
      wheel.push_back((message.horizontal ? "h" : "v") + std::to_string(message.wheelDelta));
      after_capture = true;
    } else if (after_capture && (message.kind == MessageKind::kButtonDown || message.kind == MessageKind::kButtonUp)) {
      buttons.push_back(std::to_string(message.button) + (message.kind == MessageKind::kButtonDown ? " down" : " up"));
    }
  }
  // In the order sent: 4 gives v120, 5 twice v-120, 6 h-120 and 7 h120. Presses of 4 to 7 must not
  // turn up as buttons as well.
  EXPECT_EQ(wheel, (std::vector<std::string>{"v120", "v-120", "v-120", "h-120", "h120"}));
  EXPECT_EQ(buttons, (std::vector<std::string>{"4 down", "4 up", "5 down", "5 up"}));
  // The screen position, not the client one, which would be 150 - 100 = 50.
  EXPECT_EQ(lastOf(MessageKind::kWheel)->screenX, 150);
}

// A disabled window and its children get no pointer, wheel or key input and no close from the
// window manager; its timers still fire, and once enabled again the input comes through.
TEST_F(NativeWindowTest, DisabledWindowAndItsChildrenGetNoInput) {
  // Disables a window, sends each sort of input at it and its child, then enables it and sends
  // input again. messages_ holds what the top window gets, child_messages what the child gets.
  NativeWindow* top = makeWindow(0, 0, 300, 200);
  WindowOptions child_options;
  child_options.parent = top;
  child_options.width = 100;
  child_options.height = 100;
  // Declared first: the child's handler still runs while the child is destroyed.
  std::vector<MessageKind> child_messages;
  NativeWindow child(*system_, child_options);
  child.setHandler([&](NativeWindow&, const WindowMessage& message) {
    child_messages.push_back(message.kind);
    return true;
  });
  child.show(false);
  // Input ends up here once the events before it were handled (the server keeps their order).
  NativeWindow* marker = makeWindow(500, 0, 100, 100);
  int marker_clicks = 0;
  // Replaces the recording handler of makeWindow, so the marker's own clicks stay out of messages_
  // and can't be taken for input to the disabled window.
  marker->setHandler([&](NativeWindow&, const WindowMessage& message) {
    marker_clicks += message.kind == MessageKind::kButtonDown;
    return true;
  });
  focus(top);
  auto is_input = [](MessageKind kind) {
    return kind == MessageKind::kButtonDown || kind == MessageKind::kButtonUp || kind == MessageKind::kMouseMove ||
           kind == MessageKind::kWheel || kind == MessageKind::kKeyDown || kind == MessageKind::kKeyUp ||
           kind == MessageKind::kChar || kind == MessageKind::kClose;
  };
  auto click = [&](int x, int y, unsigned button) {
    XTestFakeMotionEvent(input_, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(input_, button, True, CurrentTime);
    XTestFakeButtonEvent(input_, button, False, CurrentTime);
  };
  // Sends the close request a window manager would send. With an empty event mask the server
  // delivers it to the client that created the window. It goes over input_ like the fake input, so
  // it keeps its place in the sequence.
  auto close_from_window_manager = [&] {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = top->id();
    event.xclient.message_type = XInternAtom(input_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(input_, "WM_DELETE_WINDOW", False));
    XSendEvent(input_, top->id(), False, NoEventMask, &event);
  };

  top->setEnabled(false);
  // Being disabled is inherited for input but not as a state: the child accepts none, yet its own
  // enabled() stays true.
  EXPECT_FALSE(top->acceptsInput());
  EXPECT_FALSE(child.acceptsInput());
  EXPECT_TRUE(child.enabled());
  // Drops what arrived while the windows were shown and focused, such as pointer moves, before the
  // check for input.
  messages_.clear();
  child_messages.clear();
  top->setTimer(20562, 10);
  click(50, 50, 1);    // on the child
  click(200, 150, 3);  // on the window itself
  click(200, 150, 4);  // a wheel notch
  tapKey(keycodeOf(XK_a));
  close_from_window_manager();
  // Lands on the marker at x 500 to 600, outside the top window's 300 x 200.
  click(550, 50, 1);
  XFlush(input_);
  // The marker's click was sent last, so when it arrives the earlier input has been handled and
  // the lists can be checked for what must not be there. The timer is waited for because it has to
  // fire while the window is disabled.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return marker_clicks == 1 && countOf(MessageKind::kTimer) >= 1; }));
  top->killTimer(20562);
  for (const WindowMessage& message : messages_) EXPECT_FALSE(is_input(message.kind)) << static_cast<int>(message.kind);
  for (MessageKind kind : child_messages) EXPECT_FALSE(is_input(kind)) << static_cast<int>(kind);

  top->setEnabled(true);
  click(50, 50, 1);
  click(200, 150, 1);
  tapKey(keycodeOf(XK_a));
  close_from_window_manager();
  XFlush(input_);
  // The lists were not cleared on enabling, so a count of exactly one also rules out input held
  // back from the disabled phase. The click on the child counts for the child alone, the one at
  // (200, 150) for the top window.
  ASSERT_TRUE(pumpUntil(loop_, [&] {
    return std::count(child_messages.begin(), child_messages.end(), MessageKind::kButtonDown) == 1 &&
           countOf(MessageKind::kButtonDown) == 1 && countOf(MessageKind::kKeyDown) == 1 &&
           countOf(MessageKind::kClose) == 1;
  }));
}

// The focus goes only to a viewable window: asking for it on a child of a hidden window makes
// no request (the server would answer BadMatch); once the window shows, the child gets it.
TEST_F(NativeWindowTest, FocusIsOnlyAskedForAViewableWindow) {
  NativeWindow* top = makeWindow(0, 0, 300, 200);
  WindowOptions child_options;
  child_options.parent = top;
  NativeWindow child(*system_, child_options);
  child.show(false);
  // The child stays mapped but is no longer viewable, as its parent is unmapped.
  top->hide();
  ASSERT_TRUE(pumpUntil(loop_, [&] { return !viewable(top); }));
  // X errors go to the connection that made the request, so the trap is set on the window system's
  // own display. A result of 0 means that no error came.
  test_support::XErrorTrap trap(system_->display());
  child.setFocus();
  EXPECT_EQ(trap.finish(), 0);
  top->show();
  // Waits for the child itself, since this is the window that must be viewable when the focus is
  // requested.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return viewable(&child); }));
  child.setFocus();
  EXPECT_TRUE(pumpUntil(loop_, [&] { return child.hasFocus(); }));
}

TEST_F(NativeWindowTest, CloseRequestTimerAndPostedMessageReachTheHandler) {
  NativeWindow* window = makeWindow(0, 0, 100, 100);
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window->id();
  event.xclient.message_type = XInternAtom(input_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(input_, "WM_DELETE_WINDOW", False));
  XSendEvent(input_, window->id(), False, NoEventMask, &event);
  XFlush(input_);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return lastOf(MessageKind::kClose) != nullptr; }));

  window->setTimer(20561, 10);
  // Waiting for two messages shows that the timer repeats.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return countOf(MessageKind::kTimer) >= 2; }));
  EXPECT_EQ(lastOf(MessageKind::kTimer)->timerId, 20561u);
  window->killTimer(20561);

  // Posted from another thread while the loop isn't running, and joined before it runs again: the
  // message has to wait in a queue and is then handled on the loop's thread.
  std::thread poster([&] { system_->postMessage(window->id(), 52039, 77); });
  poster.join();
  ASSERT_TRUE(pumpUntil(loop_, [&] { return lastOf(MessageKind::kUser) != nullptr; }));
  EXPECT_EQ(lastOf(MessageKind::kUser)->userId, 52039u);
  EXPECT_EQ(lastOf(MessageKind::kUser)->userValue, 77);

  // A message posted to a window that is gone by then is dropped.
  const unsigned long id = window->id();
  system_->postMessage(id, 1, 1);
  windows_.clear();
  loop_.runOnce(0);
  // The destroy message still went through the handler while the window was being destroyed.
  EXPECT_EQ(lastOf(MessageKind::kDestroy) != nullptr, true);
}

TEST_F(NativeWindowTest, WindowShowsExactlyTheOffscreenPaint) {
  // Set before makeWindow, whose wait already runs the loop and may paint. The translucent circle
  // adds blended and antialiased pixels to the flat background, so a difference in rounding or in
  // colour channels would show.
  paint_ = [](cairo_t* cr) {
    cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
    cairo_paint(cr);
    cairo_set_source_rgba(cr, 1, 0.5, 0, 0.6);
    cairo_arc(cr, 60, 40, 30, 0, 6.283);
    cairo_fill(cr);
  };
  NativeWindow* window = makeWindow(20, 20, 160, 90);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return window->backBuffer() != nullptr; }));
  // Has the server finish the drawing requests of the window system's connection; otherwise input_
  // could read the window before they are carried out.
  XSync(system_->display(), False);
  XImage* image = XGetImage(input_, window->id(), 0, 0, 160, 90, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  cairo_surface_t* back = window->backBuffer();
  const unsigned char* data = cairo_image_surface_get_data(back);
  const int stride = cairo_image_surface_get_stride(back);
  int differing = 0;
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 160; ++x) {
      // The stride is in bytes, so the row offset is added before the cast to 32-bit pixels. The
      // top byte is masked off on both sides, since just the lower 24 bits are colour.
      const uint32_t expected =
          reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
      const uint32_t actual = XGetPixel(image, x, y) & 0xFFFFFF;
      // Counted instead of expected one by one, which gives a single failure with a number instead
      // of up to 14400 of them.
      differing += expected != actual;
    }
  }
  XDestroyImage(image);
  EXPECT_EQ(differing, 0);
}

TEST_F(NativeWindowTest, DpiFollowsXftDpiAndItsChangesReachTopLevelWindows) {
  // The value without an Xft.dpi resource.
  EXPECT_FLOAT_EQ(system_->dpi(), 96);
  NativeWindow* window = makeWindow(0, 0, 100, 100);
  // The entry isn't the first line, so the text has to be searched. A dpi of 144 is one and a half
  // times the starting 96.
  const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
  // Written to the root window by another client, as a settings tool would do. The length leaves
  // out the terminating zero.
  XChangeProperty(input_, DefaultRootWindow(input_), XA_RESOURCE_MANAGER, XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XFlush(input_);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return lastOf(MessageKind::kDpiChanged) != nullptr; }));
  EXPECT_FLOAT_EQ(lastOf(MessageKind::kDpiChanged)->dpi, 144);
  EXPECT_FLOAT_EQ(window->dpi(), 144);
}

TEST(WindowSystemParseTest, XftDpiFromResourceText) {
  EXPECT_FLOAT_EQ(WindowSystem::dpiFromResources("Xft.dpi:\t120\n"), 120);
  // The last line may lack its newline, and the blank after the colon may be a space.
  EXPECT_FLOAT_EQ(WindowSystem::dpiFromResources("a:b\nXft.dpi: 144.5"), 144.5f);
  // A value that isn't a number, a longer name that merely starts with Xft.dpi and empty text all
  // give 0.
  EXPECT_FLOAT_EQ(WindowSystem::dpiFromResources("Xft.dpi:\tlots\n"), 0);
  EXPECT_FLOAT_EQ(WindowSystem::dpiFromResources("Xft.dpiX:\t120\n"), 0);
  EXPECT_FLOAT_EQ(WindowSystem::dpiFromResources(""), 0);
}

using test_support::xsettingsBlob;

TEST(WindowSystemParseTest, EnableAnimationsFromXSettings) {
  // Three results have to stay apart: 0 for switched off, 1 for switched on and -1 for a setting
  // that is absent or can't be read.
  EXPECT_EQ(WindowSystem::enableAnimationsFromXSettings(xsettingsBlob("Gtk/EnableAnimations", 0)), 0);
  EXPECT_EQ(WindowSystem::enableAnimationsFromXSettings(xsettingsBlob("Gtk/EnableAnimations", 1)), 1);
  EXPECT_EQ(WindowSystem::enableAnimationsFromXSettings(xsettingsBlob("Net/Other", 0)), -1);
  std::string cut = xsettingsBlob("Gtk/EnableAnimations", 0);
  // An integer setting ends with its four value bytes. Cutting two leaves half a value, which must
  // not be read as 0, that is, as animations off.
  cut.resize(cut.size() - 2);
  EXPECT_EQ(WindowSystem::enableAnimationsFromXSettings(cut), -1);
  EXPECT_EQ(WindowSystem::enableAnimationsFromXSettings(""), -1);
  EXPECT_EQ(WindowSystem::integerFromXSettings(xsettingsBlob("Net/DoubleClickTime", 250), "Net/DoubleClickTime"),
            250);
  // The general lookup reports a missing name as nullopt, because -1 could be a real value here.
  EXPECT_EQ(WindowSystem::integerFromXSettings(xsettingsBlob("Net/DoubleClickTime", 250), "Net/Other"), std::nullopt);
}

TEST_F(NativeWindowTest, ActivationFocusesDirectlyWithoutAWindowManager) {
  // Checks the precondition of this test: activation can't be handed to a window manager, as none
  // runs on the bare display.
  EXPECT_FALSE(system_->windowManagerRunning());
  EXPECT_TRUE(system_->animationsEnabled());
  NativeWindow* first = makeWindow(0, 0, 100, 100);
  NativeWindow* second = makeWindow(200, 0, 100, 100);
  first->activate();
  ASSERT_TRUE(pumpUntil(loop_, [&] { return first->holdsFocusNow(); }));
  second->activate();
  // Asks for both sides, so the focus must have moved and not merely be claimed by the second
  // window.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return second->holdsFocusNow() && !first->holdsFocusNow(); }));
}

TEST_F(NativeWindowTest, ActivationAndFullScreenGoThroughAnEwmhWindowManager) {
  const std::string openbox = test_support::findProgram("openbox");
  if (openbox.empty()) GTEST_SKIP() << "openbox is not installed";
  test_support::ChildProcess wm;
  test_support::ChildOptions options;
  // Openbox claims the screen before it manages new windows; --startup runs once it does.
  test_support::TempDir temp("ui-openbox");
  const std::string ready = temp.path() + "/ready";
  options.argv = {openbox, "--sm-disable", "--startup", "touch " + ready};
  options.env = display_.clientEnv();
  std::string error;
  ASSERT_TRUE(wm.start(options, &error)) << error;
  // Waits for the ready file before any window is made and before the window manager is looked
  // for; earlier, the result would depend on how fast openbox starts.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return access(ready.c_str(), F_OK) == 0; }));
  EXPECT_TRUE(system_->windowManagerRunning());

  NativeWindow* first = makeWindow(0, 0, 200, 150);
  NativeWindow* second = makeWindow(300, 0, 200, 150);
  const Atom active_atom = XInternAtom(input_, "_NET_ACTIVE_WINDOW", False);
  // Reads the active window from the root window, giving 0 while the property is missing or empty.
  // XGetWindowProperty returns Success for a missing property too, hence the check of items.
  auto activeWindow = [&]() -> unsigned long {
    Atom type;
    int format;
    unsigned long items, rest;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(input_, DefaultRootWindow(input_), active_atom, 0, 1, False, XA_WINDOW,
                           &type, &format, &items, &rest, &data) == Success && data && items) {
      // Xlib hands out 32-bit property items as longs, whatever the size of a long.
      value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return value;
  };
  first->activate();
  // Both must hold: the window manager names the window as active and the window has the focus.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return activeWindow() == first->id() && first->holdsFocusNow(); }));
  second->activate();
  ASSERT_TRUE(pumpUntil(loop_, [&] { return activeWindow() == second->id() && second->holdsFocusNow(); }));

  second->setFullscreen(true);
  // Full screen is the whole 800 x 600 display from SetUp. Leaving it must bring back the earlier
  // width of 200.
  ASSERT_TRUE(pumpUntil(loop_, [&] { return second->width() == 800 && second->height() == 600; }));
  second->setFullscreen(false);
  ASSERT_TRUE(pumpUntil(loop_, [&] { return second->width() == 200; }));
  windows_.clear();
  wm.stop();
}

TEST_F(NativeWindowTest, WorkAreaAnimationSettingCursorsAndShapes) {
  const Window root = DefaultRootWindow(input_);
  // The order is x, y, width, height: a strip of 30 at the top and one of 600 - 570 = 30 at the
  // bottom are taken. Xlib expects longs for format 32, so an array of 32-bit integers would be
  // misread.
  const long area[4] = {0, 30, 800, 540};
  XChangeProperty(input_, root, XInternAtom(input_, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
  // A settings manager that turns animations off.
  const Window manager = test_support::publishXSettings(input_, xsettingsBlob("Gtk/EnableAnimations", 0));

  // The loop doesn't run between the property changes and these checks, so the calls must give the
  // new values without any message having been handled.
  const ScreenRect work = system_->workArea();
  EXPECT_EQ(work.y, 30);
  EXPECT_EQ(work.height, 540);
  const auto monitors = system_->monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0].bounds.width, 800);
  EXPECT_EQ(monitors[0].workArea.y, 30);
  EXPECT_FALSE(system_->animationsEnabled());

  NativeWindow* window = makeWindow(0, 0, 100, 100);
  cairo_surface_t* arrow = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(arrow);
  cairo_set_source_rgba(cr, 0, 0, 0.5, 0.5);
  cairo_paint(cr);
  cairo_destroy(cr);
  EXPECT_TRUE(window->setCursorImage(arrow, 1, 1));
  // Nothing is compared here; each kind is just set once, after a cursor made from an image.
  for (CursorKind kind : {CursorKind::kHand, CursorKind::kNone, CursorKind::kArrow})
    window->setCursor(kind);

  // The shape of a picture's opaque half: a 60 x 40 rectangle at (10, 20).
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
  cr = cairo_create(mask);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.2);  // below 50 %: cut away
  cairo_paint(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_rectangle(cr, 10, 20, 60, 40);
  cairo_fill(cr);
  cairo_destroy(cr);
  window->setShapeFromAlpha(mask);
  // The shape is set on the window system's connection and read over input_, so it has to reach
  // the server first.
  XSync(system_->display(), False);
  int count = 0;
  int ordering = 0;
  XRectangle* rects = XShapeGetRectangles(input_, window->id(), ShapeBounding, &count, &ordering);
  // The server may describe one region by several rectangles. They don't overlap, so the sum of
  // their areas together with the smallest x and y is compared, not their number.
  int area_sum = 0;
  // Starts beyond the 100 x 100 mask, so an empty shape fails the checks below.
  int min_x = 1000, min_y = 1000;
  for (int i = 0; i < count; ++i) {
    area_sum += rects[i].width * rects[i].height;
    min_x = std::min<int>(min_x, rects[i].x);
    min_y = std::min<int>(min_y, rects[i].y);
  }
  if (rects) XFree(rects);
  EXPECT_EQ(area_sum, 60 * 40);
  EXPECT_EQ(min_x, 10);
  EXPECT_EQ(min_y, 20);
  cairo_surface_destroy(mask);
  cairo_surface_destroy(arrow);
  XDestroyWindow(input_, manager);
}

// Uses its own display with two outputs instead of the fixture, because the test needs a monitor
// to change its mode while a window is open.
TEST(DisplayChangeTest, MonitorsComeFromRandRAndChangesReachTopLevelWindows) {
  test_support::XorgDummyDisplay display;
  TOVRELA_START_OR_SKIP(display.start({{1024, 768}, {800, 600}}));
  UiLoop loop;
  auto system = WindowSystem::open(loop, display.name());
  ASSERT_TRUE(system);
  int changes = 0;
  {
    // The inner block destroys the window before system.reset() below.
    WindowOptions options;
    NativeWindow window(*system, options);
    window.setHandler([&](NativeWindow&, const WindowMessage& message) {
      changes += message.kind == MessageKind::kDisplayChange;
      return true;
    });
    const auto before = system->monitors();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_TRUE(before[0].primary || before[1].primary);
    // Sets the second output to 640 x 480 at x 1024, directly to the right of the first one, which
    // is 1024 wide.
    ASSERT_TRUE(display.setOutputMode(test_support::XorgDummyDisplay::outputName(1), 640, 480, 1024, 0));
    ASSERT_TRUE(pumpUntil(loop, [&] { return changes > 0; }));
    bool found = false;
    // The list is asked for again, as the one in before is from the time before the change.
    // Monitors are matched by position and width, since their order isn't relied on.
    for (const MonitorInfo& monitor : system->monitors())
      found = found || (monitor.bounds.x == 1024 && monitor.bounds.width == 640);
    EXPECT_TRUE(found);
    window.setHandler(nullptr);
  }
  system.reset();
}

}  // namespace
}  // namespace tvl
