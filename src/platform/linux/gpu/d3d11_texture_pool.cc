/*
 * Creates a fixed number of textures up front and lends them out through a stack of free indices.
 * init fills the entries and lists each index as free; acquire pops one and hands out a pointer to
 * its entry, and release pushes the index back. The public methods take the pool mutex themselves,
 * so calls may come from different threads.
 */
#include "platform/linux/gpu/d3d11_texture_pool.h"

#include <algorithm>

#include "rtc_base/logging.h"

namespace halvo::internal {

// The caller holds the mutex. Both lists go together, since an index left free would point past
// the emptied entries.
void D3D11NV12TexturePool::clearLocked() {
  entries_.clear();
  free_list_.clear();
}

bool D3D11NV12TexturePool::init(ID3D11Device* device, int width, int height, int count,
                                DXGI_FORMAT format, bool not_shared) {
  {
    // The old contents go before the arguments are checked, so a call with bad arguments leaves an
    // empty 0x0 pool whose acquire returns null.
    std::lock_guard<std::mutex> lock(mutex_);
    clearLocked();
    width_ = 0;
    height_ = 0;
  }
  if (!device || width < 1 || height < 1 || count < 1) {
    RTC_LOG(LS_ERROR) << "D3D11NV12TexturePool" << ": invalid init args " << width << "x" << height
                      << " count=" << count;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  width_ = width;
  height_ = height;
  format_ = format;
  entries_.assign(count, PooledTexture());
  free_list_.clear();
  free_list_.reserve(count);

  D3D11_TEXTURE2D_DESC desc;
  desc.Width = static_cast<uint32_t>(width);
  desc.Height = static_cast<uint32_t>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = 0;
  desc.MiscFlags = not_shared ? 0 : D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
  for (int i = 0; i < count; ++i) {
    PooledTexture& entry = entries_[i];
    HRESULT hr = device->CreateTexture2D(&desc, nullptr, &entry.texture);
    if (FAILED(hr)) {
      RTC_LOG(LS_ERROR) << "D3D11NV12TexturePool" << ": CreateTexture2D[" << i
                        << "] failed: 0x" << formatHresultHex(hr);
      // One failure also drops the textures made so far: the pool holds either all `count`
      // textures or none.
      clearLocked();
      return false;
    }
    if (!not_shared) {
      entry.keyed_mutex = entry.texture->keyedMutex();
      if (!entry.keyed_mutex) {
        RTC_LOG(LS_ERROR) << "D3D11NV12TexturePool" << ": get IDXGIKeyedMutex[" << i
                          << "] failed: 0x" << formatHresultHex(E_NOINTERFACE);
        clearLocked();
        return false;
      }
      hr = entry.texture->GetSharedHandle(&entry.shared_handle);
      if (FAILED(hr) || !entry.shared_handle) {
        RTC_LOG(LS_ERROR) << "D3D11NV12TexturePool" << ": GetSharedHandle[" << i
                          << "] failed: 0x" << formatHresultHex(hr);
        clearLocked();
        return false;
      }
    }
    entry.index = i;
    // Indices go in ascending and acquire takes from the back: with count 3 the list is 0, 1, 2
    // and texture 2 goes out first.
    free_list_.push_back(i);
  }
  RTC_LOG(LS_INFO) << "D3D11NV12TexturePool" << ": pool ready " << count << " textures " << width
                   << "x" << height;
  return true;
}

PooledTexture* D3D11NV12TexturePool::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (free_list_.empty())
    return nullptr;
  const int32_t index = free_list_.back();
  free_list_.pop_back();
  return &entries_[index];
}

void D3D11NV12TexturePool::release(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || index >= static_cast<int>(entries_.size()))
    return;
  // A second release of one index would otherwise list it twice, and two acquire calls could then
  // hand out the same texture.
  if (std::find(free_list_.begin(), free_list_.end(), index) != free_list_.end())
    return;
  free_list_.push_back(index);
}

int D3D11NV12TexturePool::width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}

int D3D11NV12TexturePool::height() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}

DXGI_FORMAT D3D11NV12TexturePool::format() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return format_;
}

int D3D11NV12TexturePool::freeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(free_list_.size());
}

}  // namespace halvo::internal
