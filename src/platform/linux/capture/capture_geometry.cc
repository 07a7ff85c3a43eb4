/*
 * Does plain arithmetic on sizes and positions, with no shared state. One step cuts a desktop
 * region to a monitor, one picks an even output size, and one centres an image in a surface,
 * enlarging it where there is room. Results depend on the arguments alone, so the steps need no
 * fixed order.
 */
#include "platform/linux/capture/capture_geometry.h"

#include <algorithm>
#include <cmath>

namespace halvo::internal {

LocalRegion clampRegionToMonitor(int32_t regionX, int32_t regionY, int32_t regionWidth,
                                 int32_t regionHeight, int32_t monitorX, int32_t monitorY,
                                 int32_t monitorWidth, int32_t monitorHeight) {
  LocalRegion local{regionX - monitorX, regionY - monitorY, regionWidth, regionHeight};
  // The origin is settled before the size, because the size limit depends on it. On a 1920-wide
  // monitor, local x 1800 with width 400 gets width 120, and x 2500 becomes 1919 with width 1.
  local.x = std::max(local.x, 0);
  local.y = std::max(local.y, 0);
  local.x = std::min(local.x, monitorWidth - 1);
  local.y = std::min(local.y, monitorHeight - 1);
  local.width = std::min(local.width, monitorWidth - local.x);
  local.height = std::min(local.height, monitorHeight - local.y);
  return local;
}

void computeOutputSize(int32_t width, int32_t height, int32_t requestedWidth,
                       int32_t requestedHeight, int32_t* outputWidth, int32_t* outputHeight) {
  if (requestedWidth < 1)
    requestedWidth = width;
  if (requestedHeight < 1)
    requestedHeight = height;
  int32_t out_width = width;
  int32_t out_height = height;
  if (width > 0 && height > 0 && requestedWidth > 0 && requestedHeight > 0) {
    // The tighter side sets the scale: 1920x1080 into 1280x1280 gives 2/3, so 1280x720.
    const float scale = std::min(static_cast<float>(requestedWidth) / static_cast<float>(width),
                                 static_cast<float>(requestedHeight) / static_cast<float>(height));
    if (scale < 1.0f) {
      out_width = static_cast<int32_t>(std::lround(static_cast<float>(width) * scale));
      out_height = static_cast<int32_t>(std::lround(static_cast<float>(height) * scale));
    }
  }
  out_width &= ~1;
  out_height &= ~1;
  // A 4000x10 area in a 100-wide box rounds its height to 0, so the height returns to 10.
  if (out_width <= 0)
    out_width = width & ~1;
  if (out_height <= 0)
    out_height = height & ~1;
  *outputWidth = out_width;
  *outputHeight = out_height;
}

Letterbox letterbox(int32_t width, int32_t height, int32_t outputWidth, int32_t outputHeight) {
  Letterbox box;
  // An image without pixels gets the default box, which avoids dividing by zero.
  if (width < 1 || height < 1)
    return box;
  // 640x480 in 1920x1080 takes scale 2.25, giving 1440x1080 with left at 240.
  box.scale = std::min(static_cast<float>(outputHeight) / static_cast<float>(height),
                       static_cast<float>(outputWidth) / static_cast<float>(width));
  box.width = static_cast<float>(width) * box.scale;
  box.height = static_cast<float>(height) * box.scale;
  box.left = (static_cast<float>(outputWidth) - box.width) / 2.0f;
  box.top = (static_cast<float>(outputHeight) - box.height) / 2.0f;
  return box;
}

}  // namespace halvo::internal
