#ifndef TOVRELA_TESTS_SRC_ENGINE_CAPTURE_TEXTURE_FRAMES_H_
#define TOVRELA_TESTS_SRC_ENGINE_CAPTURE_TEXTURE_FRAMES_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/capture/shared_output_latest.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"

namespace halvo::internal::testing {

// Screen-capture texture frames as an encoder meets them: with their picture, with a texture whose
// keyed mutex someone else holds (for as long as this object lives), or with a texture that the
// capturer has since written a later image into. Any thread may use the frames.
class CaptureTextureFrames {
 public:
  CaptureTextureFrames();
  ~CaptureTextureFrames();

  // The left half of the picture is `leftBgra`, the right half `rightBgra` (0xAARRGGBB).
  std::shared_ptr<D3D11TextureFrame> withPicture(int width, int height, uint32_t leftBgra,
                                                           uint32_t rightBgra);
  std::shared_ptr<D3D11TextureFrame> withPicture(int width, int height, uint32_t bgra) {
    return withPicture(width, height, bgra, bgra);
  }
  std::shared_ptr<D3D11TextureFrame> lockNotGranted(int width, int height);
  std::shared_ptr<D3D11TextureFrame> laterImage(int width, int height);

 private:
  rtc::scoped_refptr<ID3D11Texture2D> texture(int width, int height);
  std::shared_ptr<D3D11TextureFrame> frame(const rtc::scoped_refptr<ID3D11Texture2D>& texture, int width,
                                                     int height, HANDLE handle, uint64_t sequence);

  rtc::scoped_refptr<ID3D11Device> device_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
  std::shared_ptr<SharedOutputLatest> output_ = std::make_shared<SharedOutputLatest>();
  std::vector<rtc::scoped_refptr<ID3D11Texture2D>> held_;
  uintptr_t nextHandle_ = 0x100;
};

}  // namespace halvo::internal::testing

#endif  // TOVRELA_TESTS_SRC_ENGINE_CAPTURE_TEXTURE_FRAMES_H_
