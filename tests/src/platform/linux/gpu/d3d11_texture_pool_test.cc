/*
 * Checks a fixed-size pool of D3D11 textures and the device layer it stands on. The pool tests
 * follow one path: init creates the textures, acquire hands them out until it returns null, and
 * release takes them back by index. Refused inits are also judged by their log line, so the log
 * capture has to exist before init runs. The device tests leave the pool out and check that a
 * shared handle opens the same memory under a keyed lock, and that a region copy moves both NV12
 * planes.
 */
#include "platform/linux/gpu/d3d11_texture_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

// The creation result is dropped, so a failure reaches the calling test as a null device.
rtc::scoped_refptr<ID3D11Device> makeDevice() {
  rtc::scoped_refptr<ID3D11Device> device;
  D3D11CreateDevice(0, nullptr, &device, nullptr);
  return device;
}

TEST(D3D11NV12TexturePoolTest, InvalidArgumentsLeaveAnEmptyPool) {
  auto device = makeDevice();
  struct Case {
    ID3D11Device* device;
    int width;
    int height;
    int count;
    const char* line;
  };
  // In the second case the logged numbers are all acceptable, so the null device alone is what
  // gets refused.
  const Case cases[] = {
      {device.get(), 64, 64, 0, "D3D11NV12TexturePool: invalid init args 64x64 count=0"},
      {nullptr, 64, 64, 4, "D3D11NV12TexturePool: invalid init args 64x64 count=4"},
      {device.get(), 0, 64, 4, "D3D11NV12TexturePool: invalid init args 0x64 count=4"},
  };
  for (const Case& c : cases) {
    // A new capture and pool for each case keep an earlier case's line from satisfying this one.
    test_support::LogCapture log;
    D3D11NV12TexturePool pool;
    EXPECT_FALSE(pool.init(c.device, c.width, c.height, c.count, DXGI_FORMAT_NV12, false));
    EXPECT_TRUE(log.contains(c.line, rtc::LS_ERROR)) << c.line;
    EXPECT_EQ(pool.acquire(), nullptr);
  }
  // A texture the device refuses (odd NV12 size) fails at index 0 and leaves nothing.
  test_support::LogCapture log;
  D3D11NV12TexturePool pool;
  // 0x80070057 is E_INVALIDARG. NV12 stores one chroma pair for each 2x2 block of luma, so a width
  // of 63 does not divide.
  EXPECT_FALSE(pool.init(device.get(), 63, 64, 4, DXGI_FORMAT_NV12, false));
  EXPECT_TRUE(log.contains("D3D11NV12TexturePool: CreateTexture2D[0] failed: 0x80070057"));
  EXPECT_EQ(pool.acquire(), nullptr);
}

TEST(D3D11NV12TexturePoolTest, HandsOutEveryTextureOnceAndReusesTheLastReleased) {
  auto device = makeDevice();
  D3D11NV12TexturePool pool;
  // With false as the last argument the textures are shareable, hence the mutex and handle
  // expected below; the test that passes true expects neither.
  ASSERT_TRUE(pool.init(device.get(), 64, 32, 40, DXGI_FORMAT_NV12, false));
  std::vector<int> indices;
  for (int i = 0; i < 40; ++i) {
    PooledTexture* texture = pool.acquire();
    ASSERT_NE(texture, nullptr);
    EXPECT_NE(texture->keyed_mutex, nullptr);
    EXPECT_NE(texture->shared_handle, nullptr);
    indices.push_back(texture->index);
  }
  // std::unique only finds equal neighbours, so the indices are sorted first.
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(std::unique(indices.begin(), indices.end()), indices.end());
  EXPECT_EQ(pool.acquire(), nullptr);

  // A second entry for 7 would let two later callers hold the same texture. Valid indices run from
  // 0 to 39, so 40 is the first one past the end.
  pool.release(7);
  pool.release(7);   // twice: still once in the free list
  pool.release(40);  // foreign indices are ignored
  pool.release(-1);
  EXPECT_EQ(pool.freeCount(), 1);
  PooledTexture* again = pool.acquire();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->index, 7);
}

TEST(D3D11NV12TexturePoolTest, UnsharedTexturesHaveNoMutexOrHandle) {
  auto device = makeDevice();
  D3D11NV12TexturePool pool;
  ASSERT_TRUE(pool.init(device.get(), 64, 32, 2, DXGI_FORMAT_NV12, true));
  PooledTexture* texture = pool.acquire();
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->keyed_mutex, nullptr);
  EXPECT_EQ(texture->shared_handle, nullptr);
}

TEST(D3D11DeviceTest, SharedTextureOpensOnAnotherDeviceUnderItsKeyedMutex) {
  auto producer = makeDevice();
  auto consumer = makeDevice();
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = 8;
  desc.Height = 2;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
  rtc::scoped_refptr<ID3D11Texture2D> texture;
  ASSERT_EQ(producer->CreateTexture2D(&desc, nullptr, &texture), S_OK);
  HANDLE handle = nullptr;
  ASSERT_EQ(texture->GetSharedHandle(&handle), S_OK);
  rtc::scoped_refptr<ID3D11Texture2D> opened;
  ASSERT_EQ(consumer->OpenSharedResource(handle, &opened), S_OK);
  // This compares addresses, not contents: both textures must look at one block of memory.
  EXPECT_EQ(opened->sliceData(0), texture->sliceData(0));

  rtc::scoped_refptr<IDXGIKeyedMutex> mutex = texture->keyedMutex();
  // The second argument is a timeout of 0, so a lock that cannot be had answers WAIT_TIMEOUT at
  // once instead of blocking the test.
  EXPECT_EQ(mutex->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(opened->keyedMutex()->AcquireSync(0, 0), WAIT_TIMEOUT);
  EXPECT_EQ(mutex->ReleaseSync(1), S_OK);
  EXPECT_EQ(opened->keyedMutex()->AcquireSync(0, 0), WAIT_TIMEOUT);  // released with key 1
  EXPECT_EQ(opened->keyedMutex()->AcquireSync(1, 0), S_OK);
  EXPECT_EQ(opened->keyedMutex()->ReleaseSync(0), S_OK);
  EXPECT_EQ(mutex->ReleaseSync(0), DXGI_ERROR_INVALID_CALL);  // not held

  // The handle names the memory only while it lives.
  texture = nullptr;
  // Both textures have to go, since either reference would keep the memory alive.
  opened = nullptr;
  rtc::scoped_refptr<ID3D11Texture2D> gone;
  EXPECT_EQ(consumer->OpenSharedResource(handle, &gone), E_INVALIDARG);
}

TEST(D3D11DeviceTest, CopyRegionCarriesLumaAndChromaOfNv12) {
  auto device = makeDevice();
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = 4;
  desc.Height = 4;
  desc.ArraySize = 2;
  desc.Format = DXGI_FORMAT_NV12;
  rtc::scoped_refptr<ID3D11Texture2D> array;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &array), S_OK);
  // Four rows of luma, then two rows of interleaved chroma, with a pitch of 4 bytes.
  const uint8_t slice1[6][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16},
                                {100, 101, 102, 103}, {104, 105, 106, 107}};
  context->UpdateSubresource(array.get(), 1, slice1, 4);
  desc.ArraySize = 1;
  desc.Width = 2;
  desc.Height = 2;
  rtc::scoped_refptr<ID3D11Texture2D> small;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &small), S_OK);
  // The box spans columns and rows 2 to 3, the lower right quarter: luma 11, 12, 15, 16. Chroma
  // has half the rows, so luma row 2 maps to chroma row 1.
  const D3D11_BOX box{2, 2, 0, 4, 4, 1};
  context->CopySubresourceRegion(small.get(), 0, 0, 0, 0, array.get(), 1, &box);
  const uint8_t* out = small->sliceData(0);
  const uint32_t pitch = small->rowPitch();
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[1], 12);
  EXPECT_EQ(out[pitch], 15);
  EXPECT_EQ(out[pitch + 1], 16);
  // Chroma row 1 (of the 4-row picture), columns 2 and 3.
  EXPECT_EQ(out[2 * pitch], 106);
  EXPECT_EQ(out[2 * pitch + 1], 107);
}

}  // namespace
}  // namespace halvo::internal
