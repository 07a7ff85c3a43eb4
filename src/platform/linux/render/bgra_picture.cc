/*
 * Turns one picture of planes or packed pixels into BGRA rows of the requested size, bottom row
 * first. prepare() checks the input, converts at the picture's own size and then scales only if
 * the sizes differ; the accessors describe the result of the last call that returned true.
 */
#include "platform/linux/render/bgra_picture.h"

#include <cstddef>

#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale_argb.h"
#include "platform/linux/render/i420_to_bgra.h"

namespace halvo::internal {

bool BgraPicture::prepare(const Planes& planes, int width, int height) {
  const int w = planes.width;
  const int h = planes.height;
  const bool chroma = planes.layout != Layout::kBGRA && planes.layout != Layout::kRGBA;
  const bool thirdPlane = planes.layout == Layout::kI420;
  if (w < 1 || h < 1 || width < 1 || height < 1 || !planes.data[0] || (chroma && !planes.data[1]) ||
      (thirdPlane && !planes.data[2]))
    return false;
  const bool scaling = width != w || height != h;
  // Without scaling the conversion writes straight into scaled_, the buffer that data() points to,
  // which saves a second pass over the pixels.
  std::vector<uint8_t>& converted = scaling ? converted_ : scaled_;
  converted.resize(static_cast<size_t>(w) * 4 * h);
  // Written from the last row up: the first row in memory is the bottom one.
  uint8_t* const bottom = converted.data() + static_cast<ptrdiff_t>(h - 1) * w * 4;
  // The negative stride flips the picture. For 4 x 3 pixels `bottom` is at byte 32 and each row
  // steps back 16, so the rows land at 32, 16 and 0.
  const int up = -w * 4;
  const libyuv::YuvConstants* matrix = planes.full_range ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
  int result = 0;
  switch (planes.layout) {
    case Layout::kI420:
      if (planes.full_range) {
        result = libyuv::I420ToARGBMatrix(planes.data[0], planes.stride[0], planes.data[1], planes.stride[1],
                                          planes.data[2], planes.stride[2], bottom, up, matrix, w, h);
      } else if (!i420ToBgraWide(planes.data[0], planes.stride[0], planes.data[1], planes.stride[1],
                                 planes.data[2], planes.stride[2], bottom, up, w, h)) {
        // Reached when i420ToBgraWide() returned false; this call takes no matrix because libyuv's
        // default is limited-range BT.601.
        result = libyuv::I420ToARGB(planes.data[0], planes.stride[0], planes.data[1], planes.stride[1],
                                    planes.data[2], planes.stride[2], bottom, up, w, h);
      }
      break;
    case Layout::kNV12:
      result = libyuv::NV12ToARGBMatrix(planes.data[0], planes.stride[0], planes.data[1], planes.stride[1], bottom,
                                        up, matrix, w, h);
      break;
    case Layout::kNV21:
      result = libyuv::NV21ToARGBMatrix(planes.data[0], planes.stride[0], planes.data[1], planes.stride[1], bottom,
                                        up, matrix, w, h);
      break;
    case Layout::kBGRA:
      result = libyuv::ARGBCopy(planes.data[0], planes.stride[0], bottom, up, w, h);
      break;
    case Layout::kRGBA:
      // libyuv names formats by the little-endian word: its ABGR is R, G, B, A in memory, and its
      // ARGB is B, G, R, A.
      result = libyuv::ABGRToARGB(planes.data[0], planes.stride[0], bottom, up, w, h);
      break;
  }
  if (result != 0)
    return false;
  if (scaling) {
    // Both pictures are stored bottom row first, so the scale keeps their order.
    scaled_.resize(static_cast<size_t>(width) * 4 * height);
    if (libyuv::ARGBScale(converted_.data(), w * 4, w, h, scaled_.data(), width * 4, width, height,
                          libyuv::kFilterBilinear) != 0)
      return false;
  }
  // Points into scaled_, so a caller must be done with data() before the next prepare().
  picture_ = scaled_.data();
  width_ = width;
  height_ = height;
  return true;
}

}  // namespace halvo::internal
