// Pictures made ready on the CPU for the GPU renderer's copy: every layout in its colours (YUV
// limited range unless the planes say full range, packed pixels as they are), rows bottom first,
// and scaling that keeps the picture the right way up.

#include "platform/linux/render/bgra_picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace halvo::internal {
namespace {

// Even, so that the half-size chroma planes come out exact, and small enough that each colour
// fills four rows.
constexpr int kSide = 8;

// The pixel at `x` of memory row `row` as 0xAARRGGBB.
uint32_t pixelAt(const BgraPicture& picture, int row, int x) {
  // Copied byte by byte to avoid an unaligned read. The bytes B, G, R, A read as 0xAARRGGBB on a
  // little-endian machine.
  uint32_t value = 0;
  std::memcpy(&value, picture.data() + static_cast<size_t>(row) * picture.stride() + static_cast<size_t>(x) * 4, 4);
  return value;
}

// Compares the three colour bytes one by one and ignores alpha, so expected values can be written
// as 0xRRGGBB. The tolerance takes up rounding in the YUV conversion.
bool near(uint32_t a, uint32_t b, int tolerance = 2) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int difference = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (difference > tolerance || difference < -tolerance)
      return false;
  }
  return true;
}

// A kSide x kSide picture in `layout` whose top half is `top` and bottom half `bottom`: luma values
// with neutral chroma for the YUV layouts, 0xRRGGBB colours for the packed ones.
struct Source {
  // The planes point into this object's own vectors, so it has to outlive each use of them, and a
  // copy would still point at the original's memory.
  Source(BgraPicture::Layout layout, uint32_t top, uint32_t bottom) {
    planes.layout = layout;
    planes.width = kSide;
    planes.height = kSide;
    const bool packed = layout == BgraPicture::Layout::kBGRA || layout == BgraPicture::Layout::kRGBA;
    if (packed) {
      pixels.resize(kSide * kSide * 4);
      for (int row = 0; row < kSide; ++row) {
        const uint32_t colour = row < kSide / 2 ? top : bottom;
        const uint8_t r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
        for (int x = 0; x < kSide; ++x) {
          uint8_t* p = &pixels[(row * kSide + x) * 4];
          const bool bgra = layout == BgraPicture::Layout::kBGRA;
          // Red and blue trade places between the two packed layouts, so the same 0xRRGGBB input
          // must come out as the same colour from both.
          p[0] = bgra ? b : r;
          p[1] = g;
          p[2] = bgra ? r : b;
          p[3] = 0xFF;
        }
      }
      planes.data[0] = pixels.data();
      planes.stride[0] = kSide * 4;
      return;
    }
    luma.resize(kSide * kSide);
    for (int row = 0; row < kSide; ++row)
      std::memset(&luma[row * kSide], static_cast<int>(row < kSide / 2 ? top : bottom), kSide);
    // 128 is the neutral chroma value, so the result is a pure grey set by luma alone. The 32
    // bytes serve both shapes: four interleaved rows of 8 for NV12 and NV21, or two 4x4 planes for
    // I420.
    chroma.assign(kSide * kSide / 2, 128);
    planes.data[0] = luma.data();
    planes.stride[0] = kSide;
    planes.data[1] = chroma.data();
    planes.stride[1] = layout == BgraPicture::Layout::kI420 ? kSide / 2 : kSide;
    if (layout == BgraPicture::Layout::kI420) {
      // The third plane starts after the 16 bytes of the second, 8 * 8 / 4.
      planes.data[2] = chroma.data() + kSide * kSide / 4;
      planes.stride[2] = kSide / 2;
    }
  }

  BgraPicture::Planes planes;
  std::vector<uint8_t> luma, chroma, pixels;
};

TEST(BgraPictureTest, EveryLayoutConvertsInItsRangeWithTheBottomRowFirst) {
  struct Case {
    const char* name;
    BgraPicture::Layout layout;
    bool full_range;
    uint32_t top, bottom;                  // source values
    uint32_t shownTop, shownBottom;        // 0xRRGGBB expected
  };
  // Limited range stretches 16..235 to 0..255: (235 - 16) * 255 / 219 = 255 and 16 becomes 0. Full
  // range keeps luma as it is, so 235 shows as 0xEB and 200 as 0xC8. The packed colours have three
  // different channels, which would reveal a swap.
  const Case cases[] = {
      {"i420 limited range", BgraPicture::Layout::kI420, false, 235, 16, 0xFFFFFF, 0x000000},
      {"nv12 limited range", BgraPicture::Layout::kNV12, false, 235, 16, 0xFFFFFF, 0x000000},
      {"nv21 limited range", BgraPicture::Layout::kNV21, false, 235, 16, 0xFFFFFF, 0x000000},
      {"i420 full range", BgraPicture::Layout::kI420, true, 235, 16, 0xEBEBEB, 0x101010},
      {"nv12 full range", BgraPicture::Layout::kNV12, true, 235, 16, 0xEBEBEB, 0x101010},
      {"nv21 full range", BgraPicture::Layout::kNV21, true, 200, 40, 0xC8C8C8, 0x282828},
      {"bgra as it is", BgraPicture::Layout::kBGRA, false, 0x3366CC, 0xCC6633, 0x3366CC, 0xCC6633},
      {"rgba swapped", BgraPicture::Layout::kRGBA, false, 0x3366CC, 0xCC6633, 0x3366CC, 0xCC6633},
  };
  for (const Case& c : cases) {
    Source source(c.layout, c.top, c.bottom);
    source.planes.full_range = c.full_range;
    BgraPicture picture;
    ASSERT_TRUE(picture.prepare(source.planes, kSide, kSide)) << c.name;
    EXPECT_EQ(picture.width(), kSide) << c.name;
    EXPECT_EQ(picture.height(), kSide) << c.name;
    // Memory row 0 must show the source's bottom half and the last row its top half.
    EXPECT_TRUE(near(pixelAt(picture, 0, 3), c.shownBottom)) << c.name << std::hex << ": " << pixelAt(picture, 0, 3);
    EXPECT_TRUE(near(pixelAt(picture, kSide - 1, 3), c.shownTop))
        << c.name << std::hex << ": " << pixelAt(picture, kSide - 1, 3);
  }
}

TEST(BgraPictureTest, ScalingKeepsThePictureTheRightWayUp) {
  const Source source(BgraPicture::Layout::kI420, 235, 16);
  BgraPicture picture;
  // One size shrinks and one enlarges, both with another aspect ratio than the source. At a height
  // of 2 each output row stands for exactly one half, so neither may take on the other's colour.
  for (const auto& [width, height] : {std::pair{4, 2}, std::pair{32, 24}}) {
    ASSERT_TRUE(picture.prepare(source.planes, width, height));
    EXPECT_EQ(picture.width(), width);
    EXPECT_EQ(picture.height(), height);
    EXPECT_TRUE(near(pixelAt(picture, 0, width / 2), 0x000000)) << width << std::hex << ": " << pixelAt(picture, 0, 1);
    EXPECT_TRUE(near(pixelAt(picture, height - 1, width / 2), 0xFFFFFF))
        << width << std::hex << ": " << pixelAt(picture, height - 1, 1);
  }
}

TEST(BgraPictureTest, NothingToConvertKeepsThePreviousPicture) {
  const Source source(BgraPicture::Layout::kI420, 235, 16);
  BgraPicture picture;
  ASSERT_TRUE(picture.prepare(source.planes, kSide, kSide));
  // Copies the pointers, not the pixels; `source` still owns the memory.
  BgraPicture::Planes missing = source.planes;
  // I420 needs its third plane, so a null pointer there makes the picture incomplete.
  missing.data[2] = nullptr;
  BgraPicture::Planes empty = source.planes;
  empty.width = 0;
  EXPECT_FALSE(picture.prepare(missing, kSide, kSide));
  EXPECT_FALSE(picture.prepare(empty, kSide, kSide));
  // A target without width is refused just like a source without one.
  EXPECT_FALSE(picture.prepare(source.planes, 0, kSide));
  // After three refusals the size and the white top row of the first conversion must still be
  // there, so a caller can go on showing the last good picture.
  EXPECT_EQ(picture.width(), kSide);
  EXPECT_TRUE(near(pixelAt(picture, kSide - 1, 0), 0xFFFFFF));
}

}  // namespace
}  // namespace halvo::internal
