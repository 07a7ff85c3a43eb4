#include "diagnostics/frame_dump.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(FrameDumpTest, PicturesCarryTheBandAndStopAfter200) {
  FrameDump::resetForTesting();
  test_support::TempDir dir("frame-dump");
  FrameDump::setDirectory(0, dir.path());
  const int width = 320;
  const int height = 100;
  const int stride = width * 4 + 16;  // padded rows are packed in the file
  std::vector<uint8_t> picture(static_cast<size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &picture[static_cast<size_t>(y) * stride + x * 4];
      p[0] = 200;  // blue
      p[1] = static_cast<uint8_t>(y);
      p[2] = 10;
      p[3] = 255;
    }
  }
  test_support::LogCapture log;
  FrameDump::dumpPixels(0, picture.data(), width, height, stride, 123456, nullptr);
  const std::string path = dir.file("cap_000000_c123456.bmp");
  const std::string file = test_support::readFile(path);
  ASSERT_EQ(file.size(), 54u + width * height * 4) << path;
  EXPECT_EQ(file.substr(0, 2), "BM");
  int32_t storedHeight = 0;
  std::memcpy(&storedHeight, file.data() + 22, 4);
  EXPECT_EQ(storedHeight, -height);
  EXPECT_TRUE(log.contains("FrameDump[cap]: first frame saved OK (320x100)"));
  auto pixel = [&](int x, int y) { return reinterpret_cast<const uint8_t*>(file.data() + 54 + (y * width + x) * 4); };
  // The band: black with green text; below it the picture's own pixels.
  int green = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = pixel(x, y);
      EXPECT_EQ(p[0], 0) << x << "," << y;
      if (p[1] == 255 && p[2] == 0) ++green;
      ASSERT_TRUE(p[1] == 0 || p[1] == 255) << "antialiased at " << x << "," << y;
    }
  }
  EXPECT_GT(green, 50);
  for (int y = 44; y < height; ++y) {
    EXPECT_EQ(pixel(5, y)[0], 200);
    EXPECT_EQ(pixel(5, y)[1], y);
  }
  for (int i = 1; i < 230; ++i) FrameDump::dumpPixels(0, picture.data(), width, height, stride, i, "label");
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.path().extension() == ".bmp";
  // 200 pictures unless the 2-second window closed first on a slow machine.
  EXPECT_LE(files, 200u);
  EXPECT_EQ(log.count("FrameDump[cap]: done, dumped "), 1u);
  FrameDump::resetForTesting();
  FrameDump::setDirectory(0, "");
}

}  // namespace
}  // namespace halvo::diagnostics
