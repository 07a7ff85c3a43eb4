#include "platform/linux/capture/cursor_shape.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

namespace halvo::internal {
namespace {

// A monochrome shape of width 8: AND mask rows, then XOR mask rows, one byte per row.
std::vector<uint8_t> monochrome(const std::vector<uint8_t>& and_rows,
                                const std::vector<uint8_t>& xor_rows) {
  std::vector<uint8_t> bytes = and_rows;
  bytes.insert(bytes.end(), xor_rows.begin(), xor_rows.end());
  return bytes;
}

std::vector<uint8_t> pixelBytes(const std::vector<uint32_t>& pixels) {
  std::vector<uint8_t> bytes(pixels.size() * 4);
  std::memcpy(bytes.data(), pixels.data(), bytes.size());
  return bytes;
}

TEST(ConvertPointerShapeTest, MonochromeMasksGiveTheFourPixelKinds) {
  // Columns 0..3 of the one row: AND/XOR = 0/0, 0/1, 1/0, 1/1.
  const std::vector<uint8_t> bytes = monochrome({0b00110000}, {0b01010000});
  PointerImage image;
  ASSERT_TRUE(convertPointerShape(1, 8, 2, 1, bytes.data(), bytes.size(), &image));
  EXPECT_EQ(image.width, 8);
  EXPECT_EQ(image.height, 1);
  ASSERT_EQ(image.normal.size(), 8u);
  EXPECT_EQ(image.normal[0], 0xFF000000u);
  EXPECT_EQ(image.normal[1], 0xFFFFFFFFu);
  EXPECT_EQ(image.normal[2], 0u);
  EXPECT_EQ(image.normal[3], 0u);
  EXPECT_EQ(image.invert[0], 0u);
  EXPECT_EQ(image.invert[1], 0u);
  EXPECT_EQ(image.invert[2], 0u);
  EXPECT_EQ(image.invert[3], 0xFFFFFFFFu);
}

TEST(ConvertPointerShapeTest, MonochromeShapeOfDoubleHeightIsHalfAsTall) {
  std::vector<uint8_t> bytes(64 * 4, 0);
  PointerImage image;
  ASSERT_TRUE(convertPointerShape(1, 32, 64, 4, bytes.data(), bytes.size(), &image));
  EXPECT_EQ(image.width, 32);
  EXPECT_EQ(image.height, 32);
}

TEST(ConvertPointerShapeTest, ColourShapeHasNoInvertImage) {
  const std::vector<uint32_t> pixels = {0x80FF0000u, 0xFF00FF00u, 0x00000000u, 0xFF0000FFu};
  // Pitch wider than the row: the padding is ignored.
  std::vector<uint8_t> bytes(2 * 12, 0xEE);
  std::memcpy(bytes.data(), pixels.data(), 8);
  std::memcpy(bytes.data() + 12, pixels.data() + 2, 8);
  PointerImage image;
  ASSERT_TRUE(convertPointerShape(2, 2, 2, 12, bytes.data(), bytes.size(), &image));
  EXPECT_EQ(image.normal, pixels);
  EXPECT_TRUE(image.invert.empty());
}

TEST(ConvertPointerShapeTest, MaskedColourSplitsIntoNormalAndInvert) {
  const std::vector<uint32_t> pixels = {0x00123456u, 0xFF654321u, 0xFF000000u};
  const std::vector<uint8_t> bytes = pixelBytes(pixels);
  PointerImage image;
  ASSERT_TRUE(convertPointerShape(4, 3, 1, 12, bytes.data(), bytes.size(), &image));
  EXPECT_EQ(image.normal, (std::vector<uint32_t>{0xFF123456u, 0u, 0u}));
  EXPECT_EQ(image.invert, (std::vector<uint32_t>{0u, 0xFF654321u, 0u}));
}

TEST(ConvertPointerShapeTest, RefusesUnknownTypesAndShortBuffers) {
  std::vector<uint8_t> bytes(16 * 16 * 4, 0);
  PointerImage image;
  image.width = 99;
  struct Case {
    uint32_t type, width, height, pitch;
    size_t size;
  };
  const Case cases[] = {
      {3, 16, 16, 64, bytes.size()},   // no such type
      {2, 16, 16, 64, 16 * 64 - 1},    // buffer one byte short
      {2, 16, 16, 60, bytes.size()},   // pitch shorter than a row
      {1, 16, 1, 2, bytes.size()},     // monochrome without a row
      {2, 0, 16, 64, bytes.size()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(convertPointerShape(c.type, c.width, c.height, c.pitch, bytes.data(), c.size, &image))
        << "type " << c.type;
  }
  EXPECT_EQ(image.width, 99);
}

TEST(SeparatePointerPixelsTest, ShowsInversionAsOpaqueBlack) {
  PointerImage image;
  image.width = 3;
  image.height = 1;
  image.normal = {0xFF112233u, 0u, 0u};
  image.invert = {0u, 0xFFFFFFFFu, 0u};
  EXPECT_EQ(separatePointerPixels(image), (std::vector<uint32_t>{0xFF112233u, 0xFF000000u, 0u}));
}

TEST(DrawPointerImageTest, BlendsNormalWithAlphaInvertsAndClipsAtTheEdges) {
  // A 4 x 1 surface of grey 0x404040 with alpha 0xFF.
  std::vector<uint32_t> surface(4, 0xFF404040u);
  PointerImage image;
  image.width = 3;
  image.height = 1;
  image.normal = {0xFFFF0000u, 0x800000FFu, 0u};
  image.invert = {0u, 0u, 0xFFFFFFFFu};
  // Starting one pixel left of the surface: the first pointer pixel is clipped.
  drawPointerImage(image, -1, 0, 3, 1, reinterpret_cast<uint8_t*>(surface.data()), 16, 4, 1);
  // Pixel 0: half-transparent blue over grey; pixel 1: grey inverted; pixel 3 untouched.
  EXPECT_EQ(surface[0], 0x002020A0u);
  EXPECT_EQ(surface[1], 0x00BFBFBFu);
  EXPECT_EQ(surface[2], 0xFF404040u);
  EXPECT_EQ(surface[3], 0xFF404040u);
}

TEST(DrawPointerImageTest, ScalesThePointerToTheViewport) {
  std::vector<uint32_t> surface(8 * 8, 0u);
  PointerImage image;
  image.width = 2;
  image.height = 2;
  image.normal.assign(4, 0xFFFFFFFFu);
  drawPointerImage(image, 2, 2, 4, 4, reinterpret_cast<uint8_t*>(surface.data()), 32, 8, 8);
  // Filtering may take a white a few steps down; what counts is where it lands.
  const auto white = [](uint32_t pixel) {
    return (pixel & 0xFF) >= 0xF0 && ((pixel >> 8) & 0xFF) >= 0xF0 && ((pixel >> 16) & 0xFF) >= 0xF0;
  };
  int drawn = 0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
      EXPECT_EQ(white(surface[y * 8 + x]), inside) << x << "," << y;
      drawn += white(surface[y * 8 + x]);
    }
  }
  EXPECT_EQ(drawn, 16);
}

}  // namespace
}  // namespace halvo::internal
