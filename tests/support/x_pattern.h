#ifndef TOVRELA_TESTS_SUPPORT_X_PATTERN_H_
#define TOVRELA_TESTS_SUPPORT_X_PATTERN_H_

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;
typedef unsigned long XID;

namespace test_support {

// A filled rectangle of one colour; colours are 0xRRGGBB.
struct ColorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  uint32_t rgb = 0;
};

// Pixels of a picture (read back with XGetImage, rendered or decoded), row-major, 0xRRGGBB.
struct ScreenImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  bool empty() const { return pixels.empty(); }
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // How many pixels of `rect` (in image coordinates) differ from its colour.
  int mismatches(const ColorRect& rect) const;
};

// Four quadrants of distinct colours over (x, y, width, height): red top-left, green top-right,
// blue bottom-left, white bottom-right. Orientation, offset and channel order errors all show.
std::vector<ColorRect> quadrantPattern(int x, int y, int width, int height);

// The picture drawPattern would leave on a black drawable of width x height at the origin.
ScreenImage renderPattern(const std::vector<ColorRect>& rects, int width, int height);

// Fills the rectangles on `drawable` (a window or the root) and waits until the server did it.
// Needs a 24- or 32-bit TrueColor visual, which both test servers have.
void drawPattern(Display* display, XID drawable, const std::vector<ColorRect>& rects);

// A mapped override-redirect window at (x, y) in root coordinates, so no window manager moves
// it; returned once the server has mapped it. Destroy it with XDestroyWindow.
XID createPatternWindow(Display* display, int x, int y, int width, int height);

// Reads an area of the root window; empty when the area is off the screen.
ScreenImage grabScreenArea(Display* display, int x, int y, int width, int height);

// "rgb(r,g,b)" for assertion messages.
std::string describeColor(uint32_t rgb);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_X_PATTERN_H_
