#ifndef TOVRELA_SRC_ENCODER_D3D11_COLOR_CONVERTER_H_
#define TOVRELA_SRC_ENCODER_D3D11_COLOR_CONVERTER_H_

#include <cstdint>
#include <vector>

#include "api/scoped_refptr.h"
#include "platform/linux/gpu/d3d11_device.h"

namespace halvo::internal {

// A region of a picture in pixels: left and top inclusive, right and bottom exclusive.
struct ConvertRegion {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// RGB texture (BGRA or RGBA) to NV12, BT.601 limited range, on the encoder's device. The
// surfaces of this layer live in memory, so the "draws" are libyuv conversions with bilinear
// scaling, and the region path converts rectangles in place with the same arithmetic. Owned by
// one encoder core and used on its encoding thread only.
class D3D11ColorConverter {
 public:
  static constexpr size_t kCacheSize = 16;

  D3D11ColorConverter() = default;
  ~D3D11ColorConverter() { release(); }

  // 0; -1 invalid parameters; -3 the NV12 output could not be made.
  int initialize(ID3D11Device* device, int width, int height);
  void release();
  bool initialized() const { return initialized_; }

  // The converter's own NV12 texture, overwritten by the next call; null on failure.
  ID3D11Texture2D* convert(ID3D11ShaderResourceView* source);
  bool convertInto(ID3D11ShaderResourceView* source, ID3D11Texture2D* target);
  bool convertRegions(ID3D11ShaderResourceView* source, ID3D11Texture2D* target, const ConvertRegion* regions,
                      int count);

  // For tests: targets whose views are cached.
  size_t renderTargetCacheSize() const { return renderTargets_.size(); }
  size_t unorderedAccessCacheSize() const { return unorderedTargets_.size(); }

 private:
  bool draw(ID3D11ShaderResourceView* source, ID3D11Texture2D* target);
  bool setUpCompute();

  rtc::scoped_refptr<ID3D11Device> device_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
  int width_ = 0;
  int height_ = 0;
  bool initialized_ = false;
  rtc::scoped_refptr<ID3D11Texture2D> output_;
  std::vector<rtc::scoped_refptr<ID3D11Texture2D>> renderTargets_;
  std::vector<rtc::scoped_refptr<ID3D11Texture2D>> unorderedTargets_;
  bool computeReady_ = false;
  std::vector<uint8_t> scaled_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_D3D11_COLOR_CONVERTER_H_
