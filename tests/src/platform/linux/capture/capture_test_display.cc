#include "tests/src/platform/linux/capture/capture_test_display.h"

#include <X11/Xlib.h>
#include <stdlib.h>

#include <sstream>

#include "platform/linux/capture/desktop_duplication.h"

namespace capture_test {

void CaptureDisplayTest::SetUp() {
  TOVRELA_START_OR_SKIP(display_.start({{kMonitor0Width, kMonitor0Height},
                                        {kMonitor1Width, kMonitor1Height}}));
  // The code under test opens its own connections to the display named here.
  setenv("DISPLAY", display_.name().c_str(), 1);
  connection_ = display_.openConnection();
  ASSERT_NE(connection_, nullptr);
  // A black desktop, the pointer parked on DUMMY0 away from anything a test draws.
  draw({{0, 0, kMonitor1X + kMonitor1Width, kMonitor0Height, 0x000000}});
  warpPointer(kMonitor0Width - 2, kMonitor0Height - 2);
}

void CaptureDisplayTest::TearDown() {
  halvo::internal::forceShmUnavailableForTesting(false);
  if (connection_ != nullptr) {
    XCloseDisplay(connection_);
    connection_ = nullptr;
  }
  display_.stop();
}

XID CaptureDisplayTest::root() const {
  return DefaultRootWindow(connection_);
}

void CaptureDisplayTest::draw(const std::vector<test_support::ColorRect>& rects) {
  test_support::drawPattern(connection_, root(), rects);
}

test_support::ScreenImage CaptureDisplayTest::grab(int x, int y, int width, int height) {
  return test_support::grabScreenArea(connection_, x, y, width, height);
}

void CaptureDisplayTest::warpPointer(int x, int y) {
  XWarpPointer(connection_, None, root(), 0, 0, 0, 0, x, y);
  XSync(connection_, False);
}

test_support::ScreenImage framePixels(const std::shared_ptr<halvo::IVideoFrame>& frame) {
  test_support::ScreenImage image;
  if (!frame)
    return image;
  std::shared_ptr<halvo::IVideoFrame> packed = frame;
  if (frame->type() == halvo::VideoFrameType::D3D11Texture)
    packed = frame->toRGBA();
  if (!packed || packed->type() != halvo::VideoFrameType::BGRA)
    return image;
  image.width = frame->width();
  image.height = frame->height();
  image.pixels.resize(static_cast<size_t>(image.width) * image.height);
  const int stride = packed->strideY() > 0 ? packed->strideY() : packed->width() * 4;
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = packed->dataY() + static_cast<size_t>(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      image.pixels[static_cast<size_t>(y) * image.width + x] =
          (uint32_t{row[x * 4 + 2]} << 16) | (uint32_t{row[x * 4 + 1]} << 8) | row[x * 4];
    }
  }
  return image;
}

std::string describeDifferences(const test_support::ScreenImage& actual,
                                const test_support::ScreenImage& expected, int limit) {
  std::ostringstream out;
  if (actual.width != expected.width || actual.height != expected.height) {
    out << "size " << actual.width << "x" << actual.height << " vs " << expected.width << "x"
        << expected.height;
    return out.str();
  }
  int shown = 0;
  int total = 0;
  for (int y = 0; y < actual.height; ++y) {
    for (int x = 0; x < actual.width; ++x) {
      if (actual.at(x, y) == expected.at(x, y))
        continue;
      if (shown++ < limit) {
        out << "(" << x << "," << y << ") " << test_support::describeColor(actual.at(x, y))
            << " vs " << test_support::describeColor(expected.at(x, y)) << "; ";
      }
      ++total;
    }
  }
  if (total > 0)
    out << total << " pixels differ";
  return out.str();
}

XID makeTwoColourCursor(Display* display, uint32_t left_rgb, uint32_t right_rgb, int hot_x,
                        int hot_y) {
  const Window root = DefaultRootWindow(display);
  Pixmap source = XCreatePixmap(display, root, 16, 16, 1);
  Pixmap mask = XCreatePixmap(display, root, 16, 16, 1);
  GC gc = XCreateGC(display, source, 0, nullptr);
  XSetForeground(display, gc, 0);
  XFillRectangle(display, source, gc, 0, 0, 16, 16);
  XSetForeground(display, gc, 1);
  XFillRectangle(display, source, gc, 0, 0, 8, 16);
  XFillRectangle(display, mask, gc, 0, 0, 16, 16);
  XFreeGC(display, gc);
  const auto color = [](uint32_t rgb) {
    XColor c{};
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    return c;
  };
  XColor foreground = color(left_rgb);
  XColor background = color(right_rgb);
  Cursor cursor = XCreatePixmapCursor(display, source, mask, &foreground, &background,
                                      static_cast<unsigned>(hot_x), static_cast<unsigned>(hot_y));
  XFreePixmap(display, source);
  XFreePixmap(display, mask);
  XSync(display, False);
  return cursor;
}

}  // namespace capture_test
