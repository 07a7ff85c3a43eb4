/*
 * Checks the arithmetic that turns captured packets into 16-bit samples, applies a volume and
 * narrows a 32-bit mix. Fixed inputs go in and exact outputs are compared, so rounding direction
 * and limits are pinned, not just approximate levels. No sound server is involved.
 */
#include "platform/linux/audio/capture_conversion.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace halvo::internal {
namespace {

TEST(CaptureConversionTest, ConvertsEachServerFormatToInt16) {
  std::vector<int16_t> out;
  const float floats[] = {1.5f, -1.5f, 0.99999f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
                          -0.00001f};
  // Floats are clamped to -1..1, scaled by 32767 and truncated: 0.5 gives 16383.5, so 16383. NaN
  // becomes 0.
  ASSERT_TRUE(convertCapturedPacket(floats, 3, 2, PA_SAMPLE_FLOAT32NE, false, out));
  EXPECT_EQ(out, (std::vector<int16_t>{32767, -32767, 32766, 16383, 0, 0}));

  // The upper 16 bits are kept with the sign, so -1 stays -1, where a division by 65536 would give
  // 0.
  const int32_t wide[] = {0x7FFF0000, -0x10000, 0x00012345, -1};
  ASSERT_TRUE(convertCapturedPacket(wide, 2, 2, PA_SAMPLE_S32NE, false, out));
  // The buffer still holds six samples from the float packet; this one wrote four.
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 4),
            (std::vector<int16_t>{32767, -1, 1, -1}));

  const int16_t narrow[] = {3, -3, 100, -32768};
  ASSERT_TRUE(convertCapturedPacket(narrow, 2, 2, PA_SAMPLE_S16NE, false, out));
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 4),
            (std::vector<int16_t>{3, -3, 100, -32768}));
}

TEST(CaptureConversionTest, SilentPacketsAndUnsupportedFormatsGiveZeros) {
  std::vector<int16_t> out(8, 7);
  const int16_t loud[] = {1000, 1000, 1000, 1000};
  EXPECT_TRUE(convertCapturedPacket(loud, 2, 2, PA_SAMPLE_S16NE, true, out));
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 4), std::vector<int16_t>(4, 0));
  EXPECT_EQ(out.size(), 8u) << "the buffer only grows";

  const uint8_t bytes[] = {200, 200, 200, 200};
  // Refilled so that zeros left by the silent packet can't pass for this call's result.
  std::fill(out.begin(), out.end(), 7);
  EXPECT_FALSE(convertCapturedPacket(bytes, 2, 2, PA_SAMPLE_U8, false, out));
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 4), std::vector<int16_t>(4, 0));
}

TEST(CaptureConversionTest, VolumeTruncatesTowardZeroAndIsClamped) {
  struct Case {
    float volume;
    std::vector<int16_t> expected;
  };
  // Volume is limited to 0..1: 2.0 acts as 1.0 and -1.0 mutes. At 0.5, -3 becomes -1.5 and then
  // -1.
  for (const Case& c : {Case{0.5f, {1, -1, 50}}, Case{2.0f, {3, -3, 100}},
                        Case{1.0f, {3, -3, 100}}, Case{-1.0f, {0, 0, 0}}}) {
    std::vector<int16_t> samples{3, -3, 100};
    applyCaptureVolume(samples.data(), samples.size(), c.volume);
    EXPECT_EQ(samples, c.expected) << "volume " << c.volume;
  }
}

TEST(CaptureConversionTest, MixSaturatesInsteadOfWrapping) {
  // Wrapping would turn 40000 into -25536, a loud click.
  const int32_t sums[] = {40000, -40000, 32767, -32768, 12};
  int16_t out[5];
  saturateToInt16(sums, out, 5);
  EXPECT_EQ(std::vector<int16_t>(out, out + 5),
            (std::vector<int16_t>{32767, -32768, 32767, -32768, 12}));
}

}  // namespace
}  // namespace halvo::internal
