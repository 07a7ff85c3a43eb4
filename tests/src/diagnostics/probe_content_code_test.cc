#include "diagnostics/probe_content_code.h"

#include <vector>

#include "diagnostics/ts_probe.h"
#include "gtest/gtest.h"

namespace halvo::diagnostics {
namespace {

// A BGRA strip as the probe draws it, inside a wider row so the pitch matters.
class Strip {
 public:
  static constexpr int kPitch = (kProbeCodeWidth + 13) * 4;

  Strip() : pixels_(static_cast<size_t>(kPitch) * kProbeCodeHeight, 0x5A) {}

  static Strip encoding(uint32_t value) {
    Strip strip;
    strip.fillCell(0, 255);
    strip.fillCell(1, 0);
    for (int bit = 0; bit < 32; ++bit) strip.fillCell(2 + bit, (value >> (31 - bit)) & 1 ? 255 : 0);
    const uint32_t check = ((value >> 24) + (value >> 16) + (value >> 8) + value) & 0xFF;
    for (int bit = 0; bit < 8; ++bit) strip.fillCell(34 + bit, (check >> (7 - bit)) & 1 ? 255 : 0);
    return strip;
  }

  void fillCell(int cell, uint8_t level) {
    for (int row = 0; row < kProbeCodeCellSize; ++row) {
      for (int col = 0; col < kProbeCodeCellSize; ++col) setPixel(cell, row, col, level, level, level);
    }
  }

  // Changes only the pixel the decoder samples.
  void setSample(int cell, uint8_t b, uint8_t g, uint8_t r) { setPixel(cell, 4, 4, b, g, r); }

  bool decode(uint32_t* value) const { return decodeProbeContentCode(pixels_.data(), kPitch, value); }
  bool decodeAsCapture(uint32_t* value) const { return readCaptureStrip(pixels_.data(), kPitch, value); }

 private:
  void setPixel(int cell, int row, int col, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = pixels_.data() + row * kPitch + (cell * kProbeCodeCellSize + col) * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  }

  std::vector<uint8_t> pixels_;
};

TEST(ProbeContentCodeTest, DecodesDrawnValues) {
  for (uint32_t value : {0x01020304u, 0u, 0xFFFFFFFFu, 0x80000001u, 0xDEADBEEFu}) {
    uint32_t decoded = 0x12345678;
    EXPECT_TRUE(Strip::encoding(value).decode(&decoded)) << std::hex << value;
    EXPECT_EQ(decoded, value);
  }
}

TEST(ProbeContentCodeTest, CheckByteIsTheSumOfTheValueBytes) {
  // 1 + 2 + 3 + 4 = 10 = 0b00001010: cells 38 and 40 are the white ones.
  Strip strip = Strip::encoding(0x01020304);
  for (int cell = 34; cell < 42; ++cell) strip.fillCell(cell, cell == 38 || cell == 40 ? 255 : 0);
  uint32_t decoded = 0;
  EXPECT_TRUE(strip.decode(&decoded));
  EXPECT_EQ(decoded, 0x01020304u);
}

struct DamageCase {
  const char* name;
  int cell;
  uint8_t level;
};

TEST(ProbeContentCodeTest, RejectsDamagedStripsAndKeepsTheOutput) {
  const DamageCase cases[] = {
      {"start cell black", 0, 0},
      {"second start cell white", 1, 255},
      {"data bit flipped", 33, 255},  // lowest bit of 0x01020304 is 0
      {"data bit cleared", 31, 0},    // 0x04 sets cell 31
      {"check bit flipped", 41, 255},
  };
  for (const DamageCase& c : cases) {
    Strip strip = Strip::encoding(0x01020304);
    strip.fillCell(c.cell, c.level);
    uint32_t decoded = 7;
    EXPECT_FALSE(strip.decode(&decoded)) << c.name;
    EXPECT_EQ(decoded, 7u) << c.name;
  }

  Strip black;
  for (int cell = 0; cell < kProbeCodeCells; ++cell) black.fillCell(cell, 0);
  uint32_t decoded = 7;
  EXPECT_FALSE(black.decode(&decoded));
  EXPECT_EQ(decoded, 7u);
}

TEST(ProbeContentCodeTest, WhiteNeedsMoreThan384AtTheSamplePixel) {
  struct {
    uint8_t b, g, r;
    bool decodes;
  } const cases[] = {
      {128, 128, 129, true},   // 385
      {128, 128, 128, false},  // 384
      {255, 129, 1, true},     // 385 from uneven channels
      {255, 0, 129, false},    // 384
  };
  for (const auto& c : cases) {
    // Cell 0 must read white for the code to decode.
    Strip strip = Strip::encoding(0x01020304);
    strip.setSample(0, c.b, c.g, c.r);
    uint32_t decoded = 0;
    EXPECT_EQ(strip.decode(&decoded), c.decodes) << int(c.b) << "," << int(c.g) << "," << int(c.r);
  }
}

TEST(ProbeContentCodeTest, ReadsOnlyTheSamplePixelOfEachCell) {
  // Every cell painted the opposite way except at row 4, column 4.
  const uint32_t value = 0xA5C3F00F;
  Strip strip;
  for (int cell = 0; cell < kProbeCodeCells; ++cell) {
    uint32_t bit = 0;
    if (cell == 0) {
      bit = 1;
    } else if (cell >= 2 && cell < 34) {
      bit = (value >> (33 - cell)) & 1;
    } else if (cell >= 34) {
      const uint32_t check = ((value >> 24) + (value >> 16) + (value >> 8) + value) & 0xFF;
      bit = (check >> (41 - cell)) & 1;
    }
    strip.fillCell(cell, bit ? 0 : 255);
    const uint8_t level = bit ? 255 : 0;
    strip.setSample(cell, level, level, level);
  }
  uint32_t decoded = 0;
  EXPECT_TRUE(strip.decode(&decoded));
  EXPECT_EQ(decoded, value);
}

// The capturer reads the strip from its copy with the same decoder as the content code.
TEST(TimestampProbeEnabledTest, TheCaptureCopyIsReadAsTheContentCode) {
  for (uint32_t value : {0x01020304u, 0xDEADBEEFu}) {
    Strip strip = Strip::encoding(value);
    uint32_t fromCode = 0;
    uint32_t fromCapture = 1;
    ASSERT_TRUE(strip.decode(&fromCode));
    ASSERT_TRUE(strip.decodeAsCapture(&fromCapture));
    EXPECT_EQ(fromCapture, fromCode);
  }
  // Grey at the threshold reads the same through both: 384 is black, 385 white.
  Strip strip = Strip::encoding(0x01020304);
  strip.setSample(0, 128, 128, 128);
  uint32_t value = 0;
  EXPECT_FALSE(strip.decodeAsCapture(&value));
  strip.setSample(0, 129, 128, 128);
  EXPECT_TRUE(strip.decodeAsCapture(&value));
}

}  // namespace
}  // namespace halvo::diagnostics
