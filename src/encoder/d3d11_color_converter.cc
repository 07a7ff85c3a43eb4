#include "encoder/d3d11_color_converter.h"

#include <algorithm>
#include <cstdio>

#include "libyuv/convert_from_argb.h"
#include "libyuv/scale_argb.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr const char* kTag = "D3D11ColorConverter";

std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

bool rgbFormat(DXGI_FORMAT format) {
  return format == DXGI_FORMAT_B8G8R8A8_UNORM || format == DXGI_FORMAT_R8G8B8A8_UNORM;
}

// BT.601 limited range, the weights the shaders use; rgb in bytes.
uint8_t lumaOf(int r, int g, int b) {
  const double y = (0.257 * r + 0.504 * g + 0.098 * b) / 255.0 + 16.0 / 255.0;
  return static_cast<uint8_t>(std::clamp(y, 0.0, 1.0) * 255.0 + 0.5);
}

uint8_t chromaOf(double wr, double wg, double wb, double r, double g, double b) {
  const double c = (wr * r + wg * g + wb * b) / 255.0 + 128.0 / 255.0;
  return static_cast<uint8_t>(std::clamp(c, 0.0, 1.0) * 255.0 + 0.5);
}

}  // namespace

int D3D11ColorConverter::initialize(ID3D11Device* device, int width, int height) {
  if (!device || width <= 0 || height <= 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Invalid parameters";
    return -1;
  }
  release();
  device_ = rtc::scoped_refptr<ID3D11Device>(device);
  device_->GetImmediateContext(&context_);
  width_ = width;
  height_ = height;
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = static_cast<uint32_t>(width);
  desc.Height = static_cast<uint32_t>(height);
  desc.Format = DXGI_FORMAT_NV12;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  const HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &output_);
  if (FAILED(hr) || !output_) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create NV12 texture: 0x" << hex8(static_cast<uint32_t>(hr));
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create NV12 resources";
    release();
    return -3;
  }
  initialized_ = true;
  RTC_LOG(LS_INFO) << kTag << ": Initialized " << width << "x" << height << " GPU BGRA->NV12 converter";
  return 0;
}

void D3D11ColorConverter::release() {
  output_ = nullptr;
  renderTargets_.clear();
  unorderedTargets_.clear();
  context_ = nullptr;
  device_ = nullptr;
  initialized_ = false;
  computeReady_ = false;
}

bool D3D11ColorConverter::draw(ID3D11ShaderResourceView* source, ID3D11Texture2D* target) {
  ID3D11Texture2D* texture = source->texture();
  if (!texture)
    return false;
  D3D11_TEXTURE2D_DESC sourceDesc;
  texture->GetDesc(&sourceDesc);
  D3D11_TEXTURE2D_DESC targetDesc;
  target->GetDesc(&targetDesc);
  if (!rgbFormat(sourceDesc.Format))
    return false;
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  const uint8_t* pixels = texture->sliceData(0);
  int pitch = static_cast<int>(texture->rowPitch());
  // The whole picture, scaled (bilinear) when the sizes differ.
  if (static_cast<int>(sourceDesc.Width) != width_ || static_cast<int>(sourceDesc.Height) != height_) {
    scaled_.resize(static_cast<size_t>(width_) * height_ * 4);
    libyuv::ARGBScale(pixels, pitch, static_cast<int>(sourceDesc.Width), static_cast<int>(sourceDesc.Height),
                      scaled_.data(), width_ * 4, width_, height_, libyuv::kFilterBilinear);
    pixels = scaled_.data();
    pitch = width_ * 4;
  }
  uint8_t* y = target->sliceData(0);
  const int targetPitch = static_cast<int>(target->rowPitch());
  uint8_t* uv = y + static_cast<size_t>(targetPitch) * targetDesc.Height;
  if (sourceDesc.Format == DXGI_FORMAT_B8G8R8A8_UNORM)
    libyuv::ARGBToNV12(pixels, pitch, y, targetPitch, uv, targetPitch, width_, height_);
  else
    libyuv::ABGRToNV12(pixels, pitch, y, targetPitch, uv, targetPitch, width_, height_);
  return true;
}

ID3D11Texture2D* D3D11ColorConverter::convert(ID3D11ShaderResourceView* source) {
  if (!initialized_ || !source)
    return nullptr;
  return draw(source, output_.get()) ? output_.get() : nullptr;
}

bool D3D11ColorConverter::convertInto(ID3D11ShaderResourceView* source, ID3D11Texture2D* target) {
  if (!initialized_ || !source || !target)
    return false;
  const bool cached = std::any_of(renderTargets_.begin(), renderTargets_.end(),
                                  [target](const auto& entry) { return entry.get() == target; });
  if (!cached) {
    D3D11_TEXTURE2D_DESC desc;
    target->GetDesc(&desc);
    if (desc.Format != DXGI_FORMAT_NV12 || !(desc.BindFlags & D3D11_BIND_RENDER_TARGET) ||
        static_cast<int>(desc.Width) < width_ || static_cast<int>(desc.Height) < height_) {
      RTC_LOG(LS_ERROR) << kTag << ": convertInto target unusable: format=" << static_cast<int>(desc.Format)
                        << " bind=0x" << hex8(desc.BindFlags) << " size=" << desc.Width << "x" << desc.Height;
      return false;
    }
    if (renderTargets_.size() >= kCacheSize)
      renderTargets_.clear();
    renderTargets_.push_back(rtc::scoped_refptr<ID3D11Texture2D>(target));
  }
  return draw(source, target);
}

bool D3D11ColorConverter::setUpCompute() {
  // Memory surfaces have no feature levels: the region path is always available.
  if (!computeReady_) {
    computeReady_ = true;
    RTC_LOG(LS_INFO) << kTag << ": NV12 compute converter ready (" << width_ << "x" << height_ << ")";
  }
  return true;
}

bool D3D11ColorConverter::convertRegions(ID3D11ShaderResourceView* source, ID3D11Texture2D* target,
                                         const ConvertRegion* regions, int count) {
  if (!initialized_ || !source || !target)
    return false;
  if (!setUpCompute())
    return false;
  const bool cached = std::any_of(unorderedTargets_.begin(), unorderedTargets_.end(),
                                  [target](const auto& entry) { return entry.get() == target; });
  if (!cached) {
    D3D11_TEXTURE2D_DESC desc;
    target->GetDesc(&desc);
    if (desc.Format != DXGI_FORMAT_NV12 || !(desc.BindFlags & D3D11_BIND_UNORDERED_ACCESS) ||
        static_cast<int>(desc.Width) < width_ || static_cast<int>(desc.Height) < height_) {
      RTC_LOG(LS_WARNING) << kTag << ": compute target unusable: format=" << static_cast<int>(desc.Format)
                          << " bind=0x" << hex8(desc.BindFlags) << " size=" << desc.Width << "x" << desc.Height;
      return false;
    }
    if (unorderedTargets_.size() >= kCacheSize)
      unorderedTargets_.clear();
    unorderedTargets_.push_back(rtc::scoped_refptr<ID3D11Texture2D>(target));
  }
  if (count <= 0 || !regions)
    return true;
  ID3D11Texture2D* texture = source->texture();
  if (!texture)
    return false;
  D3D11_TEXTURE2D_DESC sourceDesc, targetDesc;
  texture->GetDesc(&sourceDesc);
  target->GetDesc(&targetDesc);
  if (!rgbFormat(sourceDesc.Format))
    return false;
  const bool bgra = sourceDesc.Format == DXGI_FORMAT_B8G8R8A8_UNORM;
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  const uint8_t* pixels = texture->sliceData(0);
  const size_t pitch = texture->rowPitch();
  const int sourceWidth = static_cast<int>(sourceDesc.Width), sourceHeight = static_cast<int>(sourceDesc.Height);
  uint8_t* y = target->sliceData(0);
  const size_t targetPitch = target->rowPitch();
  uint8_t* uv = y + targetPitch * targetDesc.Height;
  auto texel = [&](int px, int py, int* r, int* g, int* b) {
    // Loads outside the source read as black, as out-of-range texture loads do.
    if (px >= sourceWidth || py >= sourceHeight) {
      *r = *g = *b = 0;
      return;
    }
    const uint8_t* p = pixels + static_cast<size_t>(py) * pitch + static_cast<size_t>(px) * 4;
    *r = bgra ? p[2] : p[0];
    *g = p[1];
    *b = bgra ? p[0] : p[2];
  };
  for (int i = 0; i < count; ++i) {
    const ConvertRegion& region = regions[i];
    const int x0 = std::max(region.left, 0) & ~1;
    const int x1 = (std::min(width_, region.right) + 1) & ~1;
    const int y0 = std::max(region.top, 0) & ~1;
    const int y1 = (std::min(height_, region.bottom) + 1) & ~1;
    if (x0 >= x1 || y0 >= y1)
      continue;
    const int endX = std::min(width_, x1), endY = std::min(height_, y1);
    for (int py = y0; py < endY; py += 2) {
      for (int px = x0; px < endX; px += 2) {
        int r[4], g[4], b[4];
        texel(px, py, &r[0], &g[0], &b[0]);
        texel(px + 1, py, &r[1], &g[1], &b[1]);
        texel(px, py + 1, &r[2], &g[2], &b[2]);
        texel(px + 1, py + 1, &r[3], &g[3], &b[3]);
        const int offsets[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (int k = 0; k < 4; ++k) {
          const int tx = px + offsets[k][0], ty = py + offsets[k][1];
          if (tx < width_ && ty < height_)
            y[static_cast<size_t>(ty) * targetPitch + tx] = lumaOf(r[k], g[k], b[k]);
        }
        const double ar = (r[0] + r[1] + r[2] + r[3]) / 4.0, ag = (g[0] + g[1] + g[2] + g[3]) / 4.0,
                     ab = (b[0] + b[1] + b[2] + b[3]) / 4.0;
        uint8_t* c = uv + static_cast<size_t>(py / 2) * targetPitch + static_cast<size_t>(px / 2) * 2;
        c[0] = chromaOf(-0.148, -0.291, 0.439, ar, ag, ab);
        c[1] = chromaOf(0.439, -0.368, -0.071, ar, ag, ab);
      }
    }
  }
  return true;
}

}  // namespace halvo::internal
