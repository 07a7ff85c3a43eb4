#ifndef TOVRELA_TESTS_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_TEST_DISPLAY_H_
#define TOVRELA_TESTS_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_TEST_DISPLAY_H_

// gtest before Xlib, whose macros (None, Bool, Status) clash with its templates.
#include "gtest/gtest.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halvo/video_frame.h"
#include "tests/support/x_pattern.h"
#include "tests/support/xorg_dummy_display.h"

typedef struct _XDisplay Display;
typedef unsigned long XID;

namespace capture_test {

// Geometry of the two outputs every capture test starts with: DUMMY0 at the origin, DUMMY1 to
// its right.
inline constexpr int kMonitor0Width = 800;
inline constexpr int kMonitor0Height = 600;
inline constexpr int kMonitor1X = 800;
inline constexpr int kMonitor1Width = 640;
inline constexpr int kMonitor1Height = 480;

// An Xorg dummy display with two outputs that the code under test reaches through $DISPLAY, and a
// connection of the test's own. Capturers made by a test must be gone before TearDown, since the
// server stops there.
class CaptureDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Display* x() const { return connection_; }
  XID root() const;
  // Fills `rects` on the root window and waits until the server drew them.
  void draw(const std::vector<test_support::ColorRect>& rects);
  test_support::ScreenImage grab(int x, int y, int width, int height);
  void warpPointer(int x, int y);

  test_support::XorgDummyDisplay display_;
  Display* connection_ = nullptr;
};

// 0xRRGGBB pixels of a packed BGRA frame or of a texture frame.
test_support::ScreenImage framePixels(const std::shared_ptr<halvo::IVideoFrame>& frame);

// Positions where two images differ (at most `limit`), for assertion messages; empty when equal.
std::string describeDifferences(const test_support::ScreenImage& actual,
                                const test_support::ScreenImage& expected, int limit = 5);

// A 16 x 16 core cursor: the left half `left_rgb`, the right half `right_rgb`, hot spot as given.
XID makeTwoColourCursor(Display* display, uint32_t left_rgb, uint32_t right_rgb, int hot_x,
                        int hot_y);

}  // namespace capture_test

#endif  // TOVRELA_TESTS_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_TEST_DISPLAY_H_
