// The wide I420 conversion against libyuv's: the same bytes for every luma and chroma value, and
// for sizes and strides that leave partial steps and odd rows and columns, written through the
// cache or past it.

#include "platform/linux/render/i420_to_bgra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "libyuv/convert_argb.h"

namespace halvo::internal {
namespace {

struct Planes {
  int width;
  int height;
  int strideY;
  int strideUV;
  int strideOut;
  std::vector<uint8_t> y, u, v;

  // `aligned_out`: output rows on 64-byte boundaries, as a shared-memory image has them.
  Planes(int w, int h, int pad, bool aligned_out = false) : width(w), height(h) {
    strideY = w + pad;
    strideUV = (w + 1) / 2 + pad;
    strideOut = aligned_out ? (w * 4 + 63) / 64 * 64 : w * 4 + pad * 4;
    y.resize(static_cast<size_t>(strideY) * h);
    u.resize(static_cast<size_t>(strideUV) * ((h + 1) / 2));
    v.resize(u.size());
  }

  // Whether libyuv and the wide conversion write the same bytes; false also where the CPU has no
  // wide path (checked by the caller first).
  bool sameAsLibyuv(std::string* where, bool bypass_cache = false) const {
    const size_t bytes = static_cast<size_t>(strideOut) * height;
    std::vector<uint8_t> expected(bytes, 0x5A);
    std::unique_ptr<uint8_t, decltype(&std::free)> storage(
        static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)), &std::free);
    uint8_t* actual = storage.get();
    std::fill(actual, actual + bytes, 0x5A);
    libyuv::I420ToARGB(y.data(), strideY, u.data(), strideUV, v.data(), strideUV, expected.data(), strideOut, width,
                       height);
    if (!i420ToBgraWide(y.data(), strideY, u.data(), strideUV, v.data(), strideUV, actual, strideOut, width, height,
                        bypass_cache))
      return false;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (expected[i] != actual[i]) {
        const size_t row = i / strideOut;
        const size_t column = i % strideOut / 4;
        *where = "row " + std::to_string(row) + " column " + std::to_string(column) + " byte " + std::to_string(i % 4) +
                 ": libyuv " + std::to_string(expected[i]) + ", wide " + std::to_string(actual[i]);
        return false;
      }
    }
    return true;
  }
};

bool wideAvailable() {
  uint8_t pixel[4] = {};
  const uint8_t y = 0, u = 0, v = 0;
  return i420ToBgraWide(&y, 1, &u, 1, &v, 1, pixel, 4, 1, 1);
}

TEST(I420ToBgraWideTest, EveryLumaAndChromaValueGivesLibyuvsBytes) {
  if (!wideAvailable())
    GTEST_SKIP() << "no AVX-512BW on this CPU";
  // Each 2x2 block holds one (u, v) pair and four luma values: 64 blocks per pair cover all 256.
  Planes planes(512, 2 * 65536 * 64 / 256, 0);
  for (int pair = 0; pair < 65536; ++pair) {
    for (int block = 0; block < 64; ++block) {
      const int index = pair * 64 + block;
      const int row = index / 256;
      const int column = index % 256;
      planes.u[static_cast<size_t>(row) * planes.strideUV + column] = static_cast<uint8_t>(pair >> 8);
      planes.v[static_cast<size_t>(row) * planes.strideUV + column] = static_cast<uint8_t>(pair & 0xFF);
      for (int k = 0; k < 4; ++k) {
        planes.y[static_cast<size_t>(row * 2 + k / 2) * planes.strideY + column * 2 + k % 2] =
            static_cast<uint8_t>(block * 4 + k);
      }
    }
  }
  std::string where;
  EXPECT_TRUE(planes.sameAsLibyuv(&where)) << where;
  EXPECT_TRUE(planes.sameAsLibyuv(&where, true)) << "past the cache: " << where;
}

TEST(I420ToBgraWideTest, PartialStepsOddSizesAndPaddedRowsGiveLibyuvsBytes) {
  if (!wideAvailable())
    GTEST_SKIP() << "no AVX-512BW on this CPU";
  std::mt19937 random(7);
  for (int width : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 97, 1919, 1920}) {
    for (int height : {1, 2, 3, 8}) {
      for (int pad : {0, 3}) {
        for (bool bypass_cache : {false, true}) {
          Planes planes(width, height, pad, bypass_cache);
          for (std::vector<uint8_t>* plane : {&planes.y, &planes.u, &planes.v}) {
            for (uint8_t& value : *plane)
              value = static_cast<uint8_t>(random());
          }
          std::string where;
          EXPECT_TRUE(planes.sameAsLibyuv(&where, bypass_cache))
              << width << "x" << height << " pad " << pad << (bypass_cache ? " past the cache" : "") << ": " << where;
        }
      }
    }
  }
}

TEST(I420ToBgraWideTest, NoSizeMeansNoConversion) {
  uint8_t out[4] = {1, 2, 3, 4};
  const uint8_t plane[4] = {};
  EXPECT_FALSE(i420ToBgraWide(plane, 2, plane, 1, plane, 1, out, 8, 0, 2));
  EXPECT_FALSE(i420ToBgraWide(plane, 2, plane, 1, plane, 1, out, 8, 2, -1));
  EXPECT_EQ(out[0], 1);
}

}  // namespace
}  // namespace halvo::internal
