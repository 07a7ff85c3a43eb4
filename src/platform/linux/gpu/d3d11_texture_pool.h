#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_TEXTURE_POOL_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_TEXTURE_POOL_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "api/scoped_refptr.h"
#include "platform/linux/gpu/d3d11_device.h"

namespace halvo::internal {

struct PooledTexture {
  rtc::scoped_refptr<ID3D11Texture2D> texture;
  rtc::scoped_refptr<IDXGIKeyedMutex> keyed_mutex;  // shared textures only
  HANDLE shared_handle = nullptr;                   // shared textures only; never closed
  int32_t index = -1;
};

// A fixed set of equally sized shader-readable textures on one device, handed out by index. Any
// format works despite the name. `acquire` runs on the producer's thread, `release` wherever a
// frame made from a texture dies; one mutex guards everything. A pool is never rebuilt while its
// textures are out: producers make a new pool instead.
class D3D11NV12TexturePool {
 public:
  D3D11NV12TexturePool() = default;
  D3D11NV12TexturePool(const D3D11NV12TexturePool&) = delete;
  D3D11NV12TexturePool& operator=(const D3D11NV12TexturePool&) = delete;

  // (Re)builds the pool; earlier textures are dropped. Shared textures (not_shared false) carry a
  // keyed mutex and a legacy shared handle so another device can open them.
  bool init(ID3D11Device* device, int width, int height, int count, DXGI_FORMAT format,
            bool not_shared);
  // The most recently freed texture, or null when all are out. Valid until the next init or
  // the pool's destruction.
  PooledTexture* acquire();
  // Ignores indices outside the pool and indices already free.
  void release(int index);

  int width() const;
  int height() const;
  DXGI_FORMAT format() const;
  int freeCount() const;

 private:
  void clearLocked();

  mutable std::mutex mutex_;  // guards everything below
  std::vector<PooledTexture> entries_;
  std::vector<int32_t> free_list_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  DXGI_FORMAT format_ = DXGI_FORMAT_NV12;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_TEXTURE_POOL_H_
