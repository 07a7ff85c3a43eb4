#include "tests/src/engine/capture_texture_frames.h"

#include <cstring>
#include <mutex>

namespace halvo::internal::testing {

CaptureTextureFrames::CaptureTextureFrames() { D3D11CreateDevice(0, nullptr, &device_, &context_); }

CaptureTextureFrames::~CaptureTextureFrames() {
  for (const auto& texture : held_) texture->keyedMutex()->ReleaseSync(0);
}

rtc::scoped_refptr<ID3D11Texture2D> CaptureTextureFrames::texture(int width, int height) {
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = static_cast<uint32_t>(width);
  desc.Height = static_cast<uint32_t>(height);
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
  rtc::scoped_refptr<ID3D11Texture2D> made;
  device_->CreateTexture2D(&desc, nullptr, &made);
  return made;
}

std::shared_ptr<D3D11TextureFrame> CaptureTextureFrames::frame(const rtc::scoped_refptr<ID3D11Texture2D>& texture,
                                                               int width, int height, HANDLE handle,
                                                               uint64_t sequence) {
  auto made = makeD3D11TextureFrame(device_.get(), texture.get(), width, height, 1000000, 0, handle,
                                              DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, nullptr);
  made->setOwner(output_);
  made->setContentSequence(sequence);
  return made;
}

std::shared_ptr<D3D11TextureFrame> CaptureTextureFrames::withPicture(int width, int height, uint32_t leftBgra,
                                                                     uint32_t rightBgra) {
  rtc::scoped_refptr<ID3D11Texture2D> made = texture(width, height);
  uint8_t* base = made->sliceData(0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t bgra = x < width / 2 ? leftBgra : rightBgra;
      std::memcpy(base + static_cast<size_t>(y) * made->rowPitch() + static_cast<size_t>(x) * 4, &bgra, 4);
    }
  }
  return frame(made, width, height, nullptr, 0);
}

std::shared_ptr<D3D11TextureFrame> CaptureTextureFrames::lockNotGranted(int width, int height) {
  rtc::scoped_refptr<ID3D11Texture2D> made = texture(width, height);
  made->keyedMutex()->AcquireSync(0, 0);
  held_.push_back(made);
  return frame(made, width, height, nullptr, 0);
}

std::shared_ptr<D3D11TextureFrame> CaptureTextureFrames::laterImage(int width, int height) {
  rtc::scoped_refptr<ID3D11Texture2D> made = texture(width, height);
  const HANDLE handle = reinterpret_cast<HANDLE>(nextHandle_++);
  {
    std::lock_guard<std::mutex> lock(output_->mutex);
    output_->deliveries[handle] = {made.get(), 2000000, 8};
  }
  return frame(made, width, height, handle, 7);
}

}  // namespace halvo::internal::testing
