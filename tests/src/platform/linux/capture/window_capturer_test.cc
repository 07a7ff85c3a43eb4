#include "tests/src/platform/linux/capture/capture_test_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/capture/window_capturer_win.h"
#include "tests/support/log_capture.h"

namespace capture_test {
namespace {

using halvo::IVideoFrame;
using halvo::WindowInfo;
using halvo::internal::enumerateCapturableWindows;
using halvo::internal::WindowCapturerWin;
using test_support::ScreenImage;

struct WindowRecipe {
  explicit WindowRecipe(std::string window_title) : title(std::move(window_title)) {}
  WindowRecipe& withClass(std::string name) {
    class_name = std::move(name);
    return *this;
  }
  WindowRecipe& withType(std::string window_type) {
    type = std::move(window_type);
    return *this;
  }
  WindowRecipe& withPid(long process) {
    pid = process;
    return *this;
  }
  WindowRecipe& unmapped(long state = -1) {
    mapped = false;
    wm_state = state;
    return *this;
  }

  std::string title;
  std::string class_name = "TovrelaTest";
  std::string type;  // _NET_WM_WINDOW_TYPE_... or empty
  long pid = 0;      // 0: no _NET_WM_PID
  bool mapped = true;
  long wm_state = -1;  // -1: no WM_STATE
};

class WindowCapturerTest : public CaptureDisplayTest {
 protected:
  void TearDown() override {
    for (Window window : windows_)
      XDestroyWindow(x(), window);
    windows_.clear();
    CaptureDisplayTest::TearDown();
  }

  Atom atom(const char* name) { return XInternAtom(x(), name, False); }

  // A plain top-level window (no window manager runs, so it stays where it is put).
  Window makeWindow(const WindowRecipe& recipe, int left = 50, int top = 50, int width = 200,
                    int height = 150) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(x(), DefaultScreen(x()));
    attributes.event_mask = StructureNotifyMask;
    Window window = XCreateWindow(x(), root(), left, top, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    windows_.push_back(window);
    if (!recipe.title.empty()) {
      XChangeProperty(x(), window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(recipe.title.data()),
                      static_cast<int>(recipe.title.size()));
    }
    XClassHint hint{};
    std::string name = "tovrela";
    hint.res_name = name.data();
    std::string class_name = recipe.class_name;
    hint.res_class = class_name.data();
    XSetClassHint(x(), window, &hint);
    if (!recipe.type.empty()) {
      Atom type = atom(recipe.type.c_str());
      XChangeProperty(x(), window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
    }
    if (recipe.pid != 0) {
      XChangeProperty(x(), window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&recipe.pid), 1);
    }
    if (recipe.wm_state >= 0) {
      long state[2] = {recipe.wm_state, static_cast<long>(None)};
      XChangeProperty(x(), window, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(state), 2);
    }
    if (recipe.mapped) {
      XMapRaised(x(), window);
      XEvent event;
      do {
        XWindowEvent(x(), window, StructureNotifyMask, &event);
      } while (event.type != MapNotify);
    }
    XSync(x(), False);
    return window;
  }

  std::vector<Window> windows_;
};

std::vector<std::string> titles(const std::vector<WindowInfo>& windows) {
  std::vector<std::string> result;
  for (const WindowInfo& window : windows)
    result.push_back(window.title);
  return result;
}

TEST_F(WindowCapturerTest, ListsTitledApplicationWindowsTopmostFirst) {
  const long own_pid = getpid();
  makeWindow(WindowRecipe("bottom").withPid(own_pid));
  makeWindow(WindowRecipe(""));  // no title
  makeWindow(WindowRecipe("panel").withType("_NET_WM_WINDOW_TYPE_DOCK"));
  makeWindow(WindowRecipe("palette").withType("_NET_WM_WINDOW_TYPE_UTILITY"));
  makeWindow(WindowRecipe("taskbar").withClass("Shell_TrayWnd"));
  makeWindow(WindowRecipe("hidden").unmapped());
  makeWindow(WindowRecipe("iconic").unmapped(IconicState));
  // A pid that no process has: listed, with an empty process name.
  makeWindow(WindowRecipe("top").withPid(0x3ffffff0));

  const std::vector<WindowInfo> shown = enumerateCapturableWindows(false);
  EXPECT_EQ(titles(shown), (std::vector<std::string>{"top", "bottom"}));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].processId, own_pid);
  EXPECT_EQ(shown[1].processName, "capture_tests");
  EXPECT_EQ(shown[1].className, "TovrelaTest");
  EXPECT_EQ(shown[1].width, 200);
  EXPECT_EQ(shown[1].height, 150);
  EXPECT_EQ(shown[1].x, 50);
  EXPECT_TRUE(shown[1].isVisible);
  EXPECT_FALSE(shown[1].isMinimized);
  EXPECT_EQ(shown[0].processName, "");

  const std::vector<WindowInfo> all = enumerateCapturableWindows(true);
  EXPECT_EQ(titles(all), (std::vector<std::string>{"top", "iconic", "bottom"}));
  EXPECT_TRUE(all[1].isMinimized);
}

TEST_F(WindowCapturerTest, LongTitlesAreCutWithoutSplittingACharacter) {
  std::string title;
  for (int i = 0; i < 300; ++i)
    title += "\xE7\xAA\x97";  // a three-byte character
  makeWindow(WindowRecipe(title));
  const std::vector<WindowInfo> shown = enumerateCapturableWindows(false);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title.size(), 170u * 3u);
  EXPECT_EQ(shown[0].title, title.substr(0, 170 * 3));
}

TEST_F(WindowCapturerTest, CapturesTheWindowEvenWhenCoveredAndFollowsItsSize) {
  Window target = makeWindow(WindowRecipe("target"), 100, 100, 240, 160);
  test_support::drawPattern(x(), target, test_support::quadrantPattern(0, 0, 240, 160));
  // Another window over half of it.
  makeWindow(WindowRecipe("cover"), 200, 100, 300, 300);

  WindowCapturerWin capturer;
  ASSERT_EQ(capturer.initialize(target), 0);
  EXPECT_TRUE(capturer.isValid());
  EXPECT_FALSE(capturer.isMinimized());
  // Contents drawn before the redirection are gone from its pixmap; draw them again.
  test_support::drawPattern(x(), target, test_support::quadrantPattern(0, 0, 240, 160));
  std::shared_ptr<IVideoFrame> frame = capturer.capture();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 240);
  EXPECT_EQ(frame->height(), 160);
  EXPECT_EQ(frame->timestampNs(), 0);
  ScreenImage image = framePixels(frame);
  for (const test_support::ColorRect& rect : test_support::quadrantPattern(0, 0, 240, 160))
    EXPECT_EQ(image.mismatches(rect), 0) << test_support::describeColor(rect.rgb);

  XResizeWindow(x(), target, 320, 100);
  XSync(x(), False);
  test_support::drawPattern(x(), target, test_support::quadrantPattern(0, 0, 320, 100));
  frame = capturer.capture();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 320);
  EXPECT_EQ(frame->height(), 100);
  EXPECT_EQ(capturer.clientWidth(), 320);
  image = framePixels(frame);
  for (const test_support::ColorRect& rect : test_support::quadrantPattern(0, 0, 320, 100))
    EXPECT_EQ(image.mismatches(rect), 0) << test_support::describeColor(rect.rgb);
}

TEST_F(WindowCapturerTest, MinimisedWindowGivesNoFrameButStaysValid) {
  Window target = makeWindow(WindowRecipe("target"));
  WindowCapturerWin capturer;
  ASSERT_EQ(capturer.initialize(target), 0);
  ASSERT_NE(capturer.capture(), nullptr);
  // What a window manager does on iconify: unmap and mark the state.
  XUnmapWindow(x(), target);
  long state[2] = {IconicState, static_cast<long>(None)};
  XChangeProperty(x(), target, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state), 2);
  XSync(x(), False);
  EXPECT_TRUE(capturer.isValid());
  EXPECT_TRUE(capturer.isMinimized());
  EXPECT_EQ(capturer.capture(), nullptr);
}

// A window manager that switches workspaces unmaps the windows of the old one and keeps them in
// the normal state (as every window manager does for a moment between its two steps): such a
// window is hidden, not closed, and gives no frame until it is shown again. Withdrawn, it is gone.
TEST_F(WindowCapturerTest, WindowOnAnotherWorkspaceStaysValidUntilWithdrawn) {
  Window target = makeWindow(WindowRecipe("target"));
  long normal[2] = {NormalState, static_cast<long>(None)};
  XChangeProperty(x(), target, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(normal), 2);
  XSync(x(), False);
  WindowCapturerWin capturer;
  ASSERT_EQ(capturer.initialize(target), 0);
  ASSERT_NE(capturer.capture(), nullptr);
  EXPECT_FALSE(capturer.isMinimized());

  XUnmapWindow(x(), target);
  XSync(x(), False);
  EXPECT_TRUE(capturer.isValid());
  EXPECT_TRUE(capturer.isMinimized());
  EXPECT_EQ(capturer.capture(), nullptr);
  EXPECT_EQ(titles(enumerateCapturableWindows(false)), std::vector<std::string>{});
  EXPECT_EQ(titles(enumerateCapturableWindows(true)), std::vector<std::string>{"target"});

  XMapWindow(x(), target);
  XSync(x(), False);
  EXPECT_TRUE(capturer.isValid());
  EXPECT_FALSE(capturer.isMinimized());

  // The application hides it: the window manager withdraws it.
  XUnmapWindow(x(), target);
  XDeleteProperty(x(), target, atom("WM_STATE"));
  XSync(x(), False);
  EXPECT_FALSE(capturer.isValid());
}

TEST_F(WindowCapturerTest, HiddenOrDestroyedWindowIsNoLongerValid) {
  Window hidden = makeWindow(WindowRecipe("hidden"));
  WindowCapturerWin hidden_capturer;
  ASSERT_EQ(hidden_capturer.initialize(hidden), 0);
  XUnmapWindow(x(), hidden);
  XSync(x(), False);
  EXPECT_FALSE(hidden_capturer.isValid());

  Window gone = makeWindow(WindowRecipe("gone"));
  WindowCapturerWin capturer;
  ASSERT_EQ(capturer.initialize(gone), 0);
  XDestroyWindow(x(), gone);
  windows_.erase(std::find(windows_.begin(), windows_.end(), gone));
  XSync(x(), False);
  test_support::LogCapture logs;
  EXPECT_FALSE(capturer.isValid());
  EXPECT_EQ(capturer.capture(), nullptr);
  EXPECT_TRUE(logs.contains("Target window no longer exists"));
}

TEST_F(WindowCapturerTest, InitialiseRefusesWindowsThatDoNotExist) {
  WindowCapturerWin capturer;
  EXPECT_EQ(capturer.initialize(0), -1);
  EXPECT_EQ(capturer.initialize(0x7fffff0), -1);
  EXPECT_FALSE(halvo::internal::isExistingWindow(0x7fffff0));
}

}  // namespace
}  // namespace capture_test
