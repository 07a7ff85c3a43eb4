/*
 * Draws coloured rectangles through Xlib, reads screen areas back as 0xRRGGBB pixels and compares
 * the two. The list of rectangles is what the functions share: quadrantPattern makes one,
 * drawPattern puts it on a drawable, renderPattern paints it into memory, and mismatches checks
 * one rectangle against an image. Both painters follow the list order, so a later rectangle covers
 * an earlier one where they overlap.
 */
#include "tests/support/x_pattern.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/x_error_trap.h"

namespace test_support {

int ScreenImage::mismatches(const ColorRect& rect) const {
  int count = 0;
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    for (int x = rect.x; x < rect.x + rect.width; ++x) {
      // A pixel outside the image counts as a mismatch, so a rectangle that hangs over the edge
      // cannot pass: 10 x 10 at x = -2 gives at least 20. The range tests come first because at()
      // has none of its own.
      if (x < 0 || y < 0 || x >= width || y >= height || at(x, y) != rect.rgb) ++count;
    }
  }
  return count;
}

std::vector<ColorRect> quadrantPattern(int x, int y, int width, int height) {
  // The right and lower quadrants get the odd pixel: a width of 101 splits into 50 and 51. The
  // four therefore cover the area without a gap or an overlap.
  const int half_width = width / 2;
  const int half_height = height / 2;
  return {
      {x, y, half_width, half_height, 0xff0000},
      {x + half_width, y, width - half_width, half_height, 0x00ff00},
      {x, y + half_height, half_width, height - half_height, 0x0000ff},
      {x + half_width, y + half_height, width - half_width, height - half_height, 0xffffff},
  };
}

ScreenImage renderPattern(const std::vector<ColorRect>& rects, int width, int height) {
  ScreenImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height, 0);
  for (const ColorRect& rect : rects) {
    // Clipped to the image, as the server clips drawing to the drawable; without it the index
    // would leave the pixel array.
    for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.height, height); ++y) {
      for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.width, width); ++x) {
        image.pixels[static_cast<size_t>(y) * width + x] = rect.rgb;
      }
    }
  }
  return image;
}

void drawPattern(Display* display, XID drawable, const std::vector<ColorRect>& rects) {
  GC gc = XCreateGC(display, drawable, 0, nullptr);
  for (const ColorRect& rect : rects) {
    // With a TrueColor 8-8-8 visual the pixel value is the colour itself.
    XSetForeground(display, gc, rect.rgb);
    XFillRectangle(display, drawable, gc, rect.x, rect.y, static_cast<unsigned>(rect.width),
                   static_cast<unsigned>(rect.height));
  }
  XFreeGC(display, gc);
  XSync(display, False);
}

XID createPatternWindow(Display* display, int x, int y, int width, int height) {
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  attributes.event_mask = StructureNotifyMask;
  Window window =
      XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display, window);
  XEvent event;
  // The event mask was set when the window was created, before the map request, so MapNotify
  // cannot be missed. Other structure events of this window are dropped on the way; events of
  // other windows stay queued.
  do {
    XWindowEvent(display, window, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  return window;
}

ScreenImage grabScreenArea(Display* display, int x, int y, int width, int height) {
  ScreenImage image;
  XErrorTrap trap(display);
  XImage* ximage =
      XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // XGetImage fails with an X error when the area leaves the root window. The trap turns that into
  // an empty image, and finish() restores the handler before either return.
  if (trap.finish() != 0 || ximage == nullptr) {
    if (ximage != nullptr) XDestroyImage(ximage);
    return image;
  }
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height);
  // Copying whole rows needs each pixel to be a little-endian 32-bit word with red, green and blue
  // where 0xRRGGBB has them. A server with another layout goes through XGetPixel below.
  const bool packed_rgb = ximage->bits_per_pixel == 32 && ximage->byte_order == LSBFirst &&
                          ximage->red_mask == 0xff0000 && ximage->green_mask == 0xff00 &&
                          ximage->blue_mask == 0xff;
  for (int row = 0; row < height; ++row) {
    if (packed_rgb) {
      // The common TrueColor layout: whole rows at once (XGetPixel is slow on large areas).
      const auto* source = reinterpret_cast<const uint32_t*>(ximage->data + static_cast<size_t>(row) * ximage->bytes_per_line);
      uint32_t* target = &image.pixels[static_cast<size_t>(row) * width];
      // The top byte carries no colour and may hold anything, which would upset the comparison
      // with 0xRRGGBB values.
      for (int column = 0; column < width; ++column) target[column] = source[column] & 0xffffff;
      continue;
    }
    for (int column = 0; column < width; ++column) {
      image.pixels[static_cast<size_t>(row) * width + column] =
          static_cast<uint32_t>(XGetPixel(ximage, column, row)) & 0xffffff;
    }
  }
  XDestroyImage(ximage);
  return image;
}

std::string describeColor(uint32_t rgb) {
  char text[32];
  // 0xff8000 gives "rgb(255,128,0)". The longest result, "rgb(255,255,255)", has 16 characters and
  // fits the buffer.
  snprintf(text, sizeof(text), "rgb(%u,%u,%u)", (rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  return text;
}

}  // namespace test_support
