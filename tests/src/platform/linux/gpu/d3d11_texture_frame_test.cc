#include "platform/linux/gpu/d3d11_texture_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

class TextureFrameTest : public testing::Test {
 protected:
  void SetUp() override {
    D3D11CreateDevice(0, nullptr, &device_, &context_);
  }

  rtc::scoped_refptr<ID3D11Texture2D> texture(int width, int height, DXGI_FORMAT format,
                                              uint32_t misc = 0) {
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = static_cast<uint32_t>(width);
    desc.Height = static_cast<uint32_t>(height);
    desc.Format = format;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    desc.MiscFlags = misc;
    rtc::scoped_refptr<ID3D11Texture2D> t;
    EXPECT_EQ(device_->CreateTexture2D(&desc, nullptr, &t), S_OK);
    return t;
  }

  std::shared_ptr<D3D11TextureFrame> frame(ID3D11Texture2D* t, int width, int height,
                                           DXGI_FORMAT format, std::function<void()> released = nullptr) {
    return makeD3D11TextureFrame(device_.get(), t, width, height, 42, 0, nullptr, format,
                                 std::move(released), scratch_);
  }

  rtc::scoped_refptr<ID3D11Device> device_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
  std::shared_ptr<D3D11ScratchCache> scratch_ = std::make_shared<D3D11ScratchCache>();
};

TEST_F(TextureFrameTest, CroppedDecoderFrameReadsChromaAfterTheWholeTexture) {
  auto t = texture(64, 48, DXGI_FORMAT_NV12);
  // Luma rows hold their row number; chroma rows hold 200 + row.
  std::vector<uint8_t> rows(static_cast<size_t>(t->rowPitch()) * t->sliceRows());
  for (uint32_t r = 0; r < t->sliceRows(); ++r)
    std::fill_n(rows.begin() + r * t->rowPitch(), 64, static_cast<uint8_t>(r < 48 ? r : 200 + (r - 48)));
  context_->UpdateSubresource(t.get(), 0, rows.data(), t->rowPitch());
  auto f = frame(t.get(), 64, 40, DXGI_FORMAT_NV12);
  f->setCropToFrameSize(true);
  std::shared_ptr<IVideoFrame> i420 = f->toI420();
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->width(), 64);
  EXPECT_EQ(i420->height(), 40);
  EXPECT_EQ(i420->dataY()[39 * i420->strideY()], 39);
  EXPECT_EQ(i420->dataU()[0], 200);
  EXPECT_EQ(i420->dataU()[19 * i420->strideU()], 219);
  EXPECT_EQ(i420->timestampNs(), 42);
}

TEST_F(TextureFrameTest, OddBgraSizeGivesRoundedUpChroma) {
  auto t = texture(1281, 721, DXGI_FORMAT_B8G8R8A8_UNORM);
  std::shared_ptr<IVideoFrame> i420 = frame(t.get(), 1281, 721, DXGI_FORMAT_B8G8R8A8_UNORM)->toI420();
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ((i420->width() + 1) / 2, 641);
  EXPECT_EQ((i420->height() + 1) / 2, 361);
}

TEST_F(TextureFrameTest, AttachedCpuCopyIsUsedAndAShortOneFails) {
  auto t = texture(4, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
  auto f = frame(t.get(), 4, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
  // White in the copy; the texture itself is black.
  f->setCpuBgraCopy(std::vector<uint8_t>(4 * 4 * 2, 0xFF), 0, 4, 2);
  std::shared_ptr<IVideoFrame> i420 = f->toI420();
  ASSERT_NE(i420, nullptr);
  EXPECT_GT(i420->dataY()[0], 200);

  test_support::LogCapture log;
  auto short_copy = frame(t.get(), 4, 2, DXGI_FORMAT_B8G8R8A8_UNORM);
  short_copy->setCpuBgraCopy(std::vector<uint8_t>(10, 0xFF), 16, 4, 2);
  EXPECT_EQ(short_copy->toI420(), nullptr);
  EXPECT_TRUE(log.contains("D3D11TextureFrame::buildI420FromCpuBgra() - attached CPU BGRA is 4x2 stride=16 but only 10 bytes"));
}

TEST_F(TextureFrameTest, UnsupportedFormatLogsBothLines) {
  test_support::LogCapture log;
  auto t = texture(64, 64, DXGI_FORMAT_P016);
  EXPECT_EQ(frame(t.get(), 64, 64, DXGI_FORMAT_P016)->toI420(), nullptr);
  EXPECT_TRUE(log.contains("D3D11TextureFrame::toI420() - unsupported texture format: 105", rtc::LS_ERROR));
  EXPECT_TRUE(log.contains("D3D11TextureFrame::toI420() - libyuv conversion failed: -100", rtc::LS_ERROR));
}

TEST_F(TextureFrameTest, SharedCacheRemakesStagingWhenSizeOrFormatChanges) {
  test_support::LogCapture log;
  auto a = texture(64, 64, DXGI_FORMAT_NV12);
  auto b = texture(32, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
  ASSERT_NE(frame(a.get(), 64, 64, DXGI_FORMAT_NV12)->toI420(), nullptr);
  ASSERT_NE(frame(b.get(), 32, 32, DXGI_FORMAT_B8G8R8A8_UNORM)->toI420(), nullptr);
  ASSERT_NE(frame(a.get(), 64, 64, DXGI_FORMAT_NV12)->toI420(), nullptr);
  ASSERT_NE(frame(a.get(), 64, 64, DXGI_FORMAT_NV12)->toI420(), nullptr);
  EXPECT_EQ(log.count("D3D11TextureFrame::toI420() - created new staging texture"), 3u);
}

TEST_F(TextureFrameTest, PackedConversionOnlyForPackedTextures) {
  auto nv12 = texture(64, 64, DXGI_FORMAT_NV12);
  EXPECT_EQ(frame(nv12.get(), 64, 64, DXGI_FORMAT_NV12)->toRGBA(), nullptr);
  auto bgra = texture(30, 20, DXGI_FORMAT_B8G8R8A8_UNORM);
  std::shared_ptr<IVideoFrame> packed = frame(bgra.get(), 16, 16, DXGI_FORMAT_B8G8R8A8_UNORM)->toRGBA();
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->type(), VideoFrameType::BGRA);
  EXPECT_EQ(packed->width(), 30);
  EXPECT_EQ(packed->height(), 20);
}

TEST_F(TextureFrameTest, ReadBackSkipsTheFrameWhileAnotherDeviceHoldsTheMutex) {
  auto t = texture(8, 8, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
  ASSERT_EQ(t->keyedMutex()->AcquireSync(0, 0), S_OK);
  test_support::LogCapture log;
  std::vector<uint8_t> bytes;
  int pitch = 0, width = 0, height = 0;
  auto f = frame(t.get(), 8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_FALSE(f->readBackBGRA(bytes, pitch, width, height));
  EXPECT_TRUE(log.contains("D3D11TextureFrame::readBackBGRA() - AcquireSync not granted: 0x00000102 (frame skipped)",
                           rtc::LS_INFO));
  t->keyedMutex()->ReleaseSync(0);
  ASSERT_TRUE(f->readBackBGRA(bytes, pitch, width, height));
  EXPECT_EQ(width, 8);
  EXPECT_EQ(bytes.size(), static_cast<size_t>(pitch) * 8);
}

// The frame's device cannot copy from a texture of another device: the copy is dropped, as the
// platform drops invalid copies, and reading the staging texture as it was gave a black picture
// reported as success.
TEST_F(TextureFrameTest, ATextureOfAnotherDeviceGivesNoPicture) {
  rtc::scoped_refptr<ID3D11Device> other;
  ASSERT_EQ(D3D11CreateDevice(0, nullptr, &other, nullptr), S_OK);
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = 8;
  desc.Height = 8;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  const std::vector<uint8_t> white(8 * 8 * 4, 0xFF);
  D3D11_SUBRESOURCE_DATA data;
  data.pSysMem = white.data();
  data.SysMemPitch = 8 * 4;
  rtc::scoped_refptr<ID3D11Texture2D> t;
  ASSERT_EQ(other->CreateTexture2D(&desc, &data, &t), S_OK);
  auto f = frame(t.get(), 8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  test_support::LogCapture log;
  EXPECT_EQ(f->toI420(), nullptr);
  EXPECT_EQ(f->toRGBA(), nullptr);
  std::vector<uint8_t> bytes;
  int pitch = 0, width = 0, height = 0;
  EXPECT_FALSE(f->readBackBGRA(bytes, pitch, width, height));
  EXPECT_TRUE(log.contains("D3D11TextureFrame::toI420() - the texture is not on the frame's device (frame skipped)",
                           rtc::LS_ERROR));
  EXPECT_TRUE(log.contains("D3D11TextureFrame::readBackBGRA() - the texture is not on the frame's device (frame skipped)",
                           rtc::LS_ERROR));
}

TEST_F(TextureFrameTest, ReleaseCallbackRunsOnceAfterTheLastHolder) {
  auto t = texture(8, 8, DXGI_FORMAT_NV12);
  std::atomic<int> released{0};
  std::shared_ptr<D3D11TextureFrame> f = frame(t.get(), 8, 8, DXGI_FORMAT_NV12, [&] { ++released; });
  std::shared_ptr<IVideoFrame> copy = f;
  std::thread other([copy = std::move(copy)]() mutable { copy.reset(); });
  other.join();
  EXPECT_EQ(released, 0);
  f.reset();
  EXPECT_EQ(released, 1);
}

TEST(CpuFrameCopyFlagTest, IsProcessWide) {
  EXPECT_FALSE(cpuFrameCopyRequired());
  setCpuFrameCopyRequired(true);
  EXPECT_TRUE(cpuFrameCopyRequired());
  setCpuFrameCopyRequired(false);
  EXPECT_FALSE(cpuFrameCopyRequired());
}

}  // namespace
}  // namespace halvo::internal
