/*
 * Turns an X image into BGRA rows: with a memcpy per row when its layout already matches,
 * otherwise by reading each pixel and scaling its channels by the colour masks.
 */
#include "platform/linux/capture/x_image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace halvo::internal {
namespace {

// The mask must be non-zero, or the shift loop would not end; copyXImageToBgra checks that first.
// The channel is stretched to 0..255: mask 0xf800 gives shift 11 and max 31, so a field of 16
// becomes 16 * 255 / 31 = 131.
uint32_t scaleChannel(unsigned long pixel, unsigned long mask) {
  int shift = 0;
  while (((mask >> shift) & 1) == 0)
    ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<uint32_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

bool copyXImageToBgra(XImage* image, int width, int height, uint8_t* out) {
  if (!image || image->width < width || image->height < height)
    return false;
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  if (image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
      image->blue_mask == 0xff && image->byte_order == LSBFirst) {
    for (int row = 0; row < height; ++row) {
      std::memcpy(out + row * row_bytes,
                  image->data + static_cast<size_t>(row) * image->bytes_per_line, row_bytes);
    }
    return true;
  }
  if (image->red_mask == 0 || image->green_mask == 0 || image->blue_mask == 0)
    return false;
  for (int row = 0; row < height; ++row) {
    uint32_t* line = reinterpret_cast<uint32_t*>(out + row * row_bytes);
    for (int column = 0; column < width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      line[column] = (scaleChannel(pixel, image->red_mask) << 16) |
                     (scaleChannel(pixel, image->green_mask) << 8) |
                     scaleChannel(pixel, image->blue_mask);
    }
  }
  return true;
}

}  // namespace halvo::internal
