/*
 * Checks the pattern helpers by arithmetic first, then on running X servers. The display tests
 * draw over a client connection and grab over the display's own one; that works because
 * drawPattern syncs before it returns, so the server has the pixels by the time the other
 * connection asks.
 */
#include "tests/support/x_pattern.h"

// gtest before Xlib, whose macros (None, Bool) clash with its templates.
#include "gtest/gtest.h"

#include <X11/Xlib.h>

#include "tests/support/test_display.h"
#include "tests/support/xorg_dummy_display.h"

namespace test_support {
namespace {

// Expects every rectangle of `pattern` at its place in `image`, whose origin is (x0, y0) on the
// screen.
void expectPattern(const ScreenImage& image, const std::vector<ColorRect>& pattern, int x0,
                   int y0) {
  // This ends only the helper, not the calling test. It also keeps at() below from reading an
  // image without pixels.
  ASSERT_FALSE(image.empty());
  // A copy, because the rectangle is moved from screen to image coordinates: one at (400, 250) in
  // an area grabbed from (300, 200) is checked at (100, 50).
  for (ColorRect rect : pattern) {
    rect.x -= x0;
    rect.y -= y0;
    EXPECT_EQ(image.mismatches(rect), 0)
        << "expected " << describeColor(rect.rgb) << " at " << rect.x << "," << rect.y << ", found "
        << describeColor(image.at(rect.x, rect.y));
  }
}

TEST(QuadrantPatternTest, CoversTheAreaWithFourDistinctColours) {
  // Odd sizes make the halves unequal, 50 + 51 and 25 + 26, so a pixel lost in rounding shows in
  // the area.
  std::vector<ColorRect> pattern = quadrantPattern(10, 20, 101, 51);
  ASSERT_EQ(pattern.size(), 4u);
  int area = 0;
  for (const ColorRect& rect : pattern) area += rect.width * rect.height;
  EXPECT_EQ(area, 101 * 51);
  EXPECT_EQ(pattern[0].x, 10);
  // The last quadrant has to end where the whole area does: 10 + 101 = 111 and 20 + 51 = 71.
  EXPECT_EQ(pattern[3].x + pattern[3].width, 111);
  EXPECT_EQ(pattern[3].y + pattern[3].height, 71);
  for (size_t i = 0; i < pattern.size(); ++i) {
    for (size_t j = i + 1; j < pattern.size(); ++j) EXPECT_NE(pattern[i].rgb, pattern[j].rgb);
  }
}

// Gives each test a 640 x 480 Xvfb of its own and one client connection to draw with.
class XPatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(640, 480));
    client_ = display_.openConnection();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    // client_ is still null when SetUp ended before it connected.
    if (client_ != nullptr) XCloseDisplay(client_);
  }

  XvfbDisplay display_;
  Display* client_ = nullptr;
};

TEST_F(XPatternTest, PatternOnTheRootReadsBackPixelExact) {
  std::vector<ColorRect> pattern = quadrantPattern(40, 30, 200, 120);
  drawPattern(client_, DefaultRootWindow(client_), pattern);
  // Grabbed over the control connection, not the one that drew.
  expectPattern(grabScreenArea(display_.connection(), 40, 30, 200, 120), pattern, 40, 30);
  // A larger area shows where the pattern sits.
  ScreenImage wide = grabScreenArea(display_.connection(), 0, 0, 640, 480);
  ASSERT_FALSE(wide.empty());
  // (40, 30) is the first red pixel and (39, 30) lies just outside. The last white one is at 40 +
  // 200 - 1 = 239 and 30 + 120 - 1 = 149.
  EXPECT_EQ(wide.at(40, 30), 0xff0000u);
  EXPECT_NE(wide.at(39, 30), 0xff0000u);
  EXPECT_EQ(wide.at(239, 149), 0xffffffu);
}

TEST_F(XPatternTest, PatternInAWindowShowsAtTheWindowPosition) {
  XID window = createPatternWindow(client_, 300, 200, 160, 100);
  // Drawing uses the window's own coordinates and the grab those of the root, so the same picture
  // is described once for each.
  std::vector<ColorRect> in_window = quadrantPattern(0, 0, 160, 100);
  drawPattern(client_, window, in_window);
  std::vector<ColorRect> on_screen = quadrantPattern(300, 200, 160, 100);
  expectPattern(grabScreenArea(display_.connection(), 300, 200, 160, 100), on_screen, 300, 200);
  XDestroyWindow(client_, window);
  XSync(client_, False);
}

TEST_F(XPatternTest, GrabOutsideTheScreenIsEmptyRatherThanFatal) {
  // The area starts on the screen but ends at 700 x 500, beyond 640 x 480; being partly outside is
  // enough.
  EXPECT_TRUE(grabScreenArea(display_.connection(), 600, 400, 100, 100).empty());
  // The connection still works afterwards.
  EXPECT_FALSE(grabScreenArea(display_.connection(), 0, 0, 10, 10).empty());
}

TEST(XPatternOnMonitorsTest, PatternOnTheSecondMonitorReadsBack) {
  XorgDummyDisplay display;
  TOVRELA_START_OR_SKIP(display.start({{640, 480}, {800, 600}}));
  Display* client = display.openConnection();
  ASSERT_NE(client, nullptr);
  // start() places the outputs from left to right, so the second monitor begins where the first
  // ends, at x = 640.
  std::vector<ColorRect> pattern = quadrantPattern(640, 0, 800, 600);
  drawPattern(client, DefaultRootWindow(client), pattern);
  expectPattern(grabScreenArea(display.connection(), 640, 0, 800, 600), pattern, 640, 0);
  // Closed while the server still runs; display stops it only when the test returns.
  XCloseDisplay(client);
}

}  // namespace
}  // namespace test_support
