#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CURSOR_SHAPE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CURSOR_SHAPE_H_

// Pointer shapes as two 32-bit images (pixels B8G8R8A8 as little-endian uint32, blue lowest): the
// normal image is drawn with its alpha, a non-zero pixel of the invert image inverts the screen
// beneath it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvo::internal {

struct PointerImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> normal;  // empty when the shape has no normal part
  std::vector<uint32_t> invert;  // empty when the shape has no inverting part

  bool empty() const { return normal.empty() && invert.empty(); }
};

// Converts a duplication pointer shape (type 1 monochrome AND/XOR masks of height 2 x rows, 2
// colour, 4 masked colour) of `size` bytes; false, `out` untouched, for an unsupported type or a
// buffer too small for its size and pitch.
bool convertPointerShape(uint32_t type, uint32_t width, uint32_t height, uint32_t pitch,
                         const uint8_t* bytes, size_t size, PointerImage* out);

// The shape as one image for a viewer that draws it itself: normal pixels where they are not
// transparent, inversion shown as opaque black.
std::vector<uint32_t> separatePointerPixels(const PointerImage& image);

// Draws the pointer into a B8G8R8A8 surface at a viewport given in surface pixels (fractions
// allowed), scaling the image to the viewport's size; pixels outside the surface are clipped.
// Blending: normal with its alpha, then invert; drawn pixels get alpha 0.
void drawPointerImage(const PointerImage& image, float left, float top, float width, float height,
                      uint8_t* surface, int32_t pitch, int32_t surfaceWidth,
                      int32_t surfaceHeight);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CURSOR_SHAPE_H_
