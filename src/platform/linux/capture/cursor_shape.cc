/*
 * Turns raw pointer shapes into two pixel layers and draws them onto a 4-byte-per-pixel surface.
 * The normal layer is blended by its alpha; the invert layer flips what lies beneath it.
 * convertPointerShape() fills the layers, after which drawPointerImage() combines them with a
 * surface, or separatePointerPixels() flattens them into one image when there is no surface to
 * invert. An empty layer means the shape has no such pixels to process.
 */
#include "platform/linux/capture/cursor_shape.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "libyuv/scale_argb.h"

namespace halvo::internal {
namespace {

// The leftmost pixel is the highest bit: column 10 reads byte 1, shifted right by 5.
bool maskBit(const uint8_t* row, uint32_t column) {
  return (row[column / 8] >> (7 - (column % 8))) & 1;
}

// memcpy allows any row alignment, which a direct 32-bit load would not.
uint32_t readPixel(const uint8_t* row, uint32_t column) {
  uint32_t value;
  std::memcpy(&value, row + column * 4, 4);
  return value;
}

// Scales one image to width x height; the source when the size is unchanged.
const std::vector<uint32_t>& scaled(const std::vector<uint32_t>& source, int32_t sourceWidth,
                                    int32_t sourceHeight, int32_t width, int32_t height,
                                    std::vector<uint32_t>* storage) {
  // An empty layer stays empty, so the caller can still skip it. Otherwise the result may refer to
  // either the source or the storage, and both must outlive its use.
  if (source.empty() || (width == sourceWidth && height == sourceHeight))
    return source;
  storage->assign(static_cast<size_t>(width) * height, 0);
  libyuv::ARGBScale(reinterpret_cast<const uint8_t*>(source.data()), sourceWidth * 4, sourceWidth,
                    sourceHeight, reinterpret_cast<uint8_t*>(storage->data()), width * 4, width,
                    height, libyuv::kFilterBilinear);
  return *storage;
}

}  // namespace

// Builds into a local image and moves it out only on success, so a rejected shape leaves *out
// unchanged.
bool convertPointerShape(uint32_t type, uint32_t width, uint32_t height, uint32_t pitch,
                         const uint8_t* bytes, size_t size, PointerImage* out) {
  if (width == 0 || height == 0 || pitch == 0 || bytes == nullptr)
    return false;
  // The product is taken in 64 bits so that a large height and pitch cannot wrap and pass the
  // check.
  if (static_cast<uint64_t>(height) * pitch > size)
    return false;
  PointerImage image;
  switch (type) {
    case 1: {
      // The given height covers two stacked masks, AND above XOR, so a height of 64 describes a
      // pointer 32 rows high.
      const uint32_t rows = height / 2;
      if (rows == 0 || (width + 7) / 8 > pitch)
        return false;
      image.width = static_cast<int32_t>(width);
      image.height = static_cast<int32_t>(rows);
      image.normal.resize(static_cast<size_t>(width) * rows);
      image.invert.resize(image.normal.size());
      for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* and_row = bytes + static_cast<size_t>(r) * pitch;
        const uint8_t* xor_row = bytes + static_cast<size_t>(rows + r) * pitch;
        for (uint32_t c = 0; c < width; ++c) {
          const bool and_bit = maskBit(and_row, c);
          const bool xor_bit = maskBit(xor_row, c);
          const size_t i = static_cast<size_t>(r) * width + c;
          // AND 0 gives an opaque pixel, black for XOR 0 and white for XOR 1. AND 1 leaves the
          // screen as it is for XOR 0 and inverts it for XOR 1, which goes to the other layer.
          image.normal[i] = and_bit ? 0 : (xor_bit ? 0xFFFFFFFFu : 0xFF000000u);
          image.invert[i] = and_bit && xor_bit ? 0xFFFFFFFFu : 0;
        }
      }
      break;
    }
    case 2:
    case 4: {
      if (pitch < width * 4)
        return false;
      image.width = static_cast<int32_t>(width);
      image.height = static_cast<int32_t>(height);
      image.normal.resize(static_cast<size_t>(width) * height);
      // Type 2 carries its own alpha and never inverts, so its invert layer stays empty.
      if (type == 4)
        image.invert.resize(image.normal.size());
      for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* row = bytes + static_cast<size_t>(r) * pitch;
        for (uint32_t c = 0; c < width; ++c) {
          const size_t i = static_cast<size_t>(r) * width + c;
          const uint32_t v = readPixel(row, c);
          // In type 4 the top byte is a selector, not an opacity: below 0xFF the colour replaces
          // the screen and is made opaque here, while 0xFF combines the colour with the screen.
          if (type == 2) {
            image.normal[i] = v;
          } else if ((v >> 24) < 0xFF) {
            image.normal[i] = v | 0xFF000000u;
            image.invert[i] = 0;
          } else {
            const uint32_t colour = v & 0x00FFFFFFu;
            image.normal[i] = 0;
            // A zero colour would change nothing, so it is stored as 0; separatePointerPixels()
            // relies on non-zero meaning that the pixel inverts.
            image.invert[i] = colour != 0 ? colour | 0xFF000000u : 0;
          }
        }
      }
      break;
    }
    default:
      return false;
  }
  *out = std::move(image);
  return true;
}

// Inversion needs the screen beneath, which a standalone image lacks, so inverting pixels become
// opaque black. A normal pixel with non-zero alpha takes precedence.
std::vector<uint32_t> separatePointerPixels(const PointerImage& image) {
  std::vector<uint32_t> pixels(static_cast<size_t>(image.width) * image.height, 0);
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (!image.normal.empty() && (image.normal[i] >> 24) != 0)
      pixels[i] = image.normal[i];
    else if (!image.invert.empty())
      pixels[i] = image.invert[i] != 0 ? 0xFF000000u : 0;
  }
  return pixels;
}

void drawPointerImage(const PointerImage& image, float left, float top, float width, float height,
                      uint8_t* surface, int32_t pitch, int32_t surfaceWidth,
                      int32_t surfaceHeight) {
  if (image.empty() || image.width < 1 || image.height < 1)
    return;
  const int32_t x0 = static_cast<int32_t>(std::lround(left));
  const int32_t y0 = static_cast<int32_t>(std::lround(top));
  // Rounding could shrink a tiny pointer to nothing; at least one pixel is kept each way.
  const int32_t draw_width = std::max<int32_t>(1, static_cast<int32_t>(std::lround(width)));
  const int32_t draw_height = std::max<int32_t>(1, static_cast<int32_t>(std::lround(height)));
  std::vector<uint32_t> normal_storage;
  std::vector<uint32_t> invert_storage;
  const std::vector<uint32_t>& normal =
      scaled(image.normal, image.width, image.height, draw_width, draw_height, &normal_storage);
  const std::vector<uint32_t>& invert =
      scaled(image.invert, image.width, image.height, draw_width, draw_height, &invert_storage);

  // Clips in pointer coordinates. With x0 at -5 the columns start at 5; with x0 at 1910 on a
  // 1920-wide surface they end at 10. A pointer wholly outside gives an empty range and draws
  // nothing.
  const int32_t col_begin = std::max(0, -x0);
  const int32_t col_end = std::min(draw_width, surfaceWidth - x0);
  const int32_t row_begin = std::max(0, -y0);
  const int32_t row_end = std::min(draw_height, surfaceHeight - y0);
  for (int32_t r = row_begin; r < row_end; ++r) {
    uint8_t* out = surface + static_cast<size_t>(y0 + r) * pitch + static_cast<size_t>(x0) * 4;
    for (int32_t c = col_begin; c < col_end; ++c) {
      uint8_t* px = out + static_cast<size_t>(c) * 4;
      const size_t i = static_cast<size_t>(r) * draw_width + c;
      if (!normal.empty()) {
        const uint32_t s = normal[i];
        const uint32_t a = s >> 24;
        for (int ch = 0; ch < 3; ++ch) {
          const uint32_t sv = (s >> (8 * ch)) & 0xFF;
          // Straight-alpha blend, with 127 added to round to nearest: source 255 at alpha 128 over
          // 0 gives 128. Alpha 0 keeps the surface value and 255 replaces it.
          px[ch] = static_cast<uint8_t>((sv * a + px[ch] * (255 - a) + 127) / 255);
        }
      }
      // Runs after the normal layer and reads its result from px, so the order matters where both
      // layers touch a pixel.
      if (!invert.empty()) {
        const uint32_t s = invert[i];
        for (int ch = 0; ch < 3; ++ch) {
          const uint32_t sv = (s >> (8 * ch)) & 0xFF;
          const uint32_t dv = px[ch];
          // Source 255 turns 200 into 55 and source 0 keeps 200. Values between, as bilinear
          // scaling makes at edges, invert partly.
          px[ch] = static_cast<uint8_t>((sv * (255 - dv) + dv * (255 - sv) + 127) / 255);
        }
      }
      // The blend writes no alpha: zero source and destination factors.
      px[3] = 0;
    }
  }
}

}  // namespace halvo::internal
