#include "engine/engine_utils.h"

#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "engine/frame_buffer_pool.h"
#include "gtest/gtest.h"
#include "streaming/video/video_frame_impl.h"
#include "tests/src/engine/capture_texture_frames.h"

namespace halvo {
namespace {

struct DecodeCase {
  std::string input;
  std::string expected;
};

TEST(Base64DecodeTest, LenientDecoding) {
  const DecodeCase cases[] = {
      {"", ""},
      {"QQ", "A"},
      {"QQ==", "A"},
      {"=Q=Q=", "A"},
      {"SGVsbG8sIHdvcmxk", "Hello, world"},
      {"SGVs bG8s\r\nIHdv\tcmxk", "Hello, world"},
      {"+/+/", "\xfb\xff\xbf"},
      {"-_-_", "\xfb\xff\xbf"},  // URL-safe alphabet, same bytes
      {"QUJD", "ABC"},
      {"QUJDRA", "ABCD"},  // no padding needed
      {"QUJD*", ""},
      {"*QUJD", ""},
      {"QU.JD", ""},
      {"QUJ\x01", ""},
      {"QUJ\xc3\xa9", ""},  // bytes above 127 end decoding
      {"Q", ""},            // fewer than 8 bits left are dropped
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(base64Decode(c.input), c.expected) << '"' << c.input << '"';
  }
}

TEST(SplitByPipeTest, KeepsEmptyFields) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {""}},
      {"abc", {"abc"}},
      {"a|", {"a", ""}},
      {"|a", {"", "a"}},
      {"|", {"", ""}},
      {"a||b", {"a", "", "b"}},
      {"pair2|hello|42", {"pair2", "hello", "42"}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(splitByPipe(input), expected) << '"' << input << '"';
  }
}

TEST(MonotonicNowUsTest, ReadsTheMonotonicClockInMicroseconds) {
  struct timespec before;
  struct timespec after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  const int64_t now = monotonicNowUs();
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(now, static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_nsec / 1000);
  EXPECT_LE(now, static_cast<int64_t>(after.tv_sec) * 1000000 + after.tv_nsec / 1000);
}

class EncodeStageTraceTest : public ::testing::Test {
 protected:
  static EncodeStageTrace::Entry& entry(int64_t key) { return EncodeStageTrace::instance().entryFor(key); }
  static int64_t stamp(int64_t key, int stage) { return entry(key).stageUs[stage].load(); }
};

TEST_F(EncodeStageTraceTest, StampsTheStageOfTheFrame) {
  const int64_t before = monotonicNowUs();
  stampEncodeStage(1, 3);
  EXPECT_EQ(entry(1).key.load(), 1);
  EXPECT_GE(stamp(1, 3), before);
  EXPECT_LE(stamp(1, 3), monotonicNowUs());
}

TEST_F(EncodeStageTraceTest, FrameSixtyFourKeysLaterTakesOverTheEntry) {
  stampEncodeStage(1, 3);
  entry(1).values[2].store(99);
  stampEncodeStage(1, 5);  // same frame: keeps earlier stamps and values
  EXPECT_NE(stamp(1, 3), 0);
  EXPECT_EQ(entry(1).values[2].load(), 99u);

  stampEncodeStage(65, 0);
  EXPECT_EQ(entry(1).key.load(), 65);
  EXPECT_NE(stamp(65, 0), 0);
  EXPECT_EQ(stamp(65, 3), 0);
  EXPECT_EQ(stamp(65, 5), 0);
  EXPECT_EQ(entry(65).values[2].load(), 0u);
}

TEST_F(EncodeStageTraceTest, IgnoresKeysBelowOneAndStagesOutOfRange) {
  stampEncodeStage(2, 0);
  const int64_t stamped = stamp(2, 0);
  stampEncodeStage(0, 1);
  stampEncodeStage(-62, 1);  // -62 & 63 == 2
  stampEncodeStage(2, 12);
  stampEncodeStage(2, -1);
  EXPECT_EQ(entry(2).key.load(), 2);
  EXPECT_EQ(stamp(2, 0), stamped);
  EXPECT_EQ(stamp(2, 1), 0);
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + 1);
  return bytes;
}

struct SizeCase {
  int overrideWidth;
  int overrideHeight;
  int expectedWidth;
  int expectedHeight;
};

TEST(D3D11TextureVideoFrameBufferTest, IsNativeWithOptionalSizeOverride) {
  const std::vector<uint8_t> pixels = pattern(32 * 16, 1);
  std::shared_ptr<IVideoFrame> frame = VideoFrameImpl::createBGRA(pixels.data(), 8, 16, 32, 0, 0, 0);
  const SizeCase cases[] = {
      {0, 0, 8, 16},
      {4, 6, 4, 6},
      {4, 0, 4, 16},
      {-1, -1, 8, 16},
  };
  for (const SizeCase& c : cases) {
    auto buffer = rtc::make_ref_counted<internal::D3D11TextureVideoFrameBuffer>(frame, c.overrideWidth,
                                                                                c.overrideHeight);
    EXPECT_EQ(buffer->type(), webrtc::VideoFrameBuffer::Type::kNative);
    EXPECT_EQ(buffer->width(), c.expectedWidth);
    EXPECT_EQ(buffer->height(), c.expectedHeight);
    EXPECT_EQ(buffer->frame(), frame);
  }
}

TEST(D3D11TextureVideoFrameBufferTest, WithoutFrameHasNoSizeAndNoPixels) {
  auto buffer = rtc::make_ref_counted<internal::D3D11TextureVideoFrameBuffer>(nullptr);
  EXPECT_EQ(buffer->width(), 0);
  EXPECT_EQ(buffer->height(), 0);
  EXPECT_EQ(buffer->ToI420(), nullptr);
}

TEST(D3D11TextureVideoFrameBufferTest, FrameWithoutI420FormGivesNone) {
  const std::vector<uint8_t> pixels = pattern(64, 2);
  auto buffer = rtc::make_ref_counted<internal::D3D11TextureVideoFrameBuffer>(
      VideoFrameImpl::createNV12(4, 4, pixels.data(), 4, pixels.data() + 16, 4, 0, 0));
  EXPECT_EQ(buffer->ToI420(), nullptr);
}

TEST(D3D11TextureVideoFrameBufferTest, ToI420CopiesVisiblePixelsAcrossStrides) {
  // Odd size and padded source strides: only w x h and cw x ch bytes are pixels.
  constexpr int kW = 5, kH = 3, kStrideY = 9, kStrideC = 7;
  const std::vector<uint8_t> y = pattern(kStrideY * kH, 3);
  const std::vector<uint8_t> u = pattern(kStrideC * 2, 4);
  const std::vector<uint8_t> v = pattern(kStrideC * 2, 5);
  auto frame = VideoFrameImpl::createI420(kW, kH, y.data(), kStrideY, u.data(), kStrideC, v.data(), kStrideC, 0, 0);
  auto buffer = rtc::make_ref_counted<internal::D3D11TextureVideoFrameBuffer>(frame, 640, 480);

  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->width(), kW);  // the pixels that exist, not the override
  EXPECT_EQ(i420->height(), kH);
  for (int row = 0; row < kH; ++row) {
    for (int col = 0; col < kW; ++col) {
      EXPECT_EQ(i420->DataY()[row * i420->StrideY() + col], y[row * kStrideY + col]);
    }
  }
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 3; ++col) {
      EXPECT_EQ(i420->DataU()[row * i420->StrideU() + col], u[row * kStrideC + col]);
      EXPECT_EQ(i420->DataV()[row * i420->StrideV() + col], v[row * kStrideC + col]);
    }
  }
}


// BGRA colours and the luma the conversion gives them.
constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kGrey = 0xFF808080;
constexpr uint8_t kBlackY = 16;
constexpr uint8_t kWhiteY = 235;

// Whether every luma sample of the picture's rectangle is `luma`, give or take the conversion's
// rounding.
::testing::AssertionResult lumaIs(const webrtc::I420BufferInterface& picture, int left, int top, int right,
                                  int bottom, int luma) {
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const int sample = picture.DataY()[y * picture.StrideY() + x];
      if (std::abs(sample - luma) > 2) {
        return ::testing::AssertionFailure() << "luma " << sample << " at " << x << "," << y << ", not " << luma;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(D3D11TextureVideoFrameBufferTest, TextureFrameWithoutPictureGivesNoneThroughEveryConversion) {
  internal::testing::CaptureTextureFrames frames;
  struct NoPictureCase {
    const char* name;
    std::shared_ptr<IVideoFrame> frame;
  };
  const NoPictureCase cases[] = {
      {"lock not granted", frames.lockNotGranted(64, 48)},
      {"texture took a later image", frames.laterImage(64, 48)},
  };
  for (const NoPictureCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto pool : {std::shared_ptr<internal::FrameBufferPool>(), std::make_shared<internal::FrameBufferPool>()}) {
      auto buffer = rtc::make_ref_counted<internal::D3D11TextureVideoFrameBuffer>(c.frame, 0, 0, pool);
      EXPECT_EQ(buffer->ToI420(), nullptr);
      // A scaled-down layer (the stream encoder's Scale) and a small crop for an encoder's alignment.
      EXPECT_EQ(buffer->Scale(32, 24), nullptr);
      EXPECT_EQ(buffer->CropAndScale(1, 1, 62, 46, 62, 46), nullptr);
    }
  }
}

TEST(D3D11TextureVideoFrameBufferTest, CropAndScaleTakesTheCropInTheBuffersSizeFromThePicture) {
  internal::testing::CaptureTextureFrames frames;
  // 64 x 48: black left half, white right half.
  std::shared_ptr<IVideoFrame> frame = frames.withPicture(64, 48, kBlack, kWhite);
  struct CropCase {
    int overrideWidth, overrideHeight;
    int left, top, width, height;  // in the buffer's size
    uint8_t leftLuma, rightLuma;   // of the scaled picture's halves
  };
  const CropCase cases[] = {
      {0, 0, 0, 0, 64, 48, kBlackY, kWhiteY},     // whole picture
      {0, 0, 32, 0, 32, 48, kWhiteY, kWhiteY},    // right half
      {32, 24, 0, 0, 16, 24, kBlackY, kBlackY},   // left half, in an override half the size
      {32, 24, 16, 12, 16, 12, kWhiteY, kWhiteY}, // bottom right quarter, likewise
  };
  for (const CropCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << "," << c.top << " " << c.width << "x" << c.height << " of "
                                      << c.overrideWidth << "x" << c.overrideHeight);
    auto buffer = rtc::make_ref_counted<internal::D3D11TextureVideoFrameBuffer>(frame, c.overrideWidth,
                                                                                c.overrideHeight);
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> scaled =
        buffer->CropAndScale(c.left, c.top, c.width, c.height, 20, 10);
    ASSERT_NE(scaled, nullptr);
    ASSERT_EQ(scaled->width(), 20);
    ASSERT_EQ(scaled->height(), 10);
    rtc::scoped_refptr<webrtc::I420BufferInterface> picture = scaled->ToI420();
    // The middle columns blend both halves; the outer ones show each half's colour.
    EXPECT_TRUE(lumaIs(*picture, 0, 0, 8, 10, c.leftLuma));
    EXPECT_TRUE(lumaIs(*picture, 12, 0, 20, 10, c.rightLuma));
  }
}

TEST(D3D11TextureVideoFrameBufferTest, PooledCopiesOfFramesInFlightKeepTheirOwnPictures) {
  internal::testing::CaptureTextureFrames frames;
  auto pool = std::make_shared<internal::FrameBufferPool>();
  auto copyOf = [&](uint32_t bgra) {
    auto buffer =
        rtc::make_ref_counted<internal::D3D11TextureVideoFrameBuffer>(frames.withPicture(64, 48, bgra), 0, 0, pool);
    return buffer->ToI420();
  };
  rtc::scoped_refptr<webrtc::I420BufferInterface> black = copyOf(kBlack);
  rtc::scoped_refptr<webrtc::I420BufferInterface> white = copyOf(kWhite);
  ASSERT_TRUE(black && white);
  EXPECT_NE(black->DataY(), white->DataY());
  EXPECT_TRUE(lumaIs(*black, 0, 0, 64, 48, kBlackY));
  EXPECT_TRUE(lumaIs(*white, 0, 0, 64, 48, kWhiteY));

  // The black copy is done with: the next frame takes its memory, the white one stays untouched.
  const uint8_t* blackMemory = black->DataY();
  black = nullptr;
  rtc::scoped_refptr<webrtc::I420BufferInterface> grey = copyOf(kGrey);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->DataY(), blackMemory);
  EXPECT_TRUE(lumaIs(*grey, 0, 0, 64, 48, 126));
  EXPECT_TRUE(lumaIs(*white, 0, 0, 64, 48, kWhiteY));
}

}  // namespace
}  // namespace halvo
