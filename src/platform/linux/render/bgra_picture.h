#ifndef TOVRELA_SRC_PLATFORM_LINUX_RENDER_BGRA_PICTURE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_RENDER_BGRA_PICTURE_H_

#include <cstdint>
#include <vector>

namespace halvo::internal {

// A picture converted and scaled on the CPU into BGRA rows kept bottom row first, the order in
// which OpenGL reads a texture, so that the GPU renderer puts it into the window with a plain copy.
// On llvmpipe that copy and the conversion cost a fraction of the per-pixel YUV shader. YUV
// pictures convert as BT.601 with the CPU renderer's arithmetic, limited range unless the planes
// say full range, as the shader converts them. Owned by one thread.
class BgraPicture {
 public:
  enum class Layout { kI420, kNV12, kNV21, kBGRA, kRGBA };
  // Plane 0 luma or the packed pixels, plane 1 U or the interleaved chroma, plane 2 V.
  struct Planes {
    Layout layout = Layout::kI420;
    const uint8_t* data[3] = {};
    int stride[3] = {};
    int width = 0;
    int height = 0;
    bool full_range = false;  // YUV samples over 0-255 rather than 16-235 (luma) and 16-240 (chroma)
  };

  // Converts the whole of `planes` and scales it to `width` x `height` (bilinear). False, with the
  // previous picture kept, when a size is not positive or a plane is missing.
  bool prepare(const Planes& planes, int width, int height);

  const uint8_t* data() const { return picture_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }

 private:
  std::vector<uint8_t> converted_;
  std::vector<uint8_t> scaled_;
  const uint8_t* picture_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_RENDER_BGRA_PICTURE_H_
