#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_GEOMETRY_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_GEOMETRY_H_

// Geometry rules shared by the screen capturers: regions, output sizes and letterboxing.

#include <cstdint>

namespace halvo::internal {

// Left, top, right, bottom; right and bottom exclusive.
struct CaptureRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  bool empty() const { return left >= right || top >= bottom; }
  int64_t area() const { return empty() ? 0 : int64_t{right - left} * (bottom - top); }
  bool operator==(const CaptureRect&) const = default;
};

// A capture region moved into monitor coordinates and clamped to the monitor.
struct LocalRegion {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Converts a virtual-desktop region to monitor-local coordinates and clamps it: x and y to at
// least 0, then to at most the last column and row, then width and height to what remains of the
// monitor. A region that starts past an edge keeps one column or row there.
LocalRegion clampRegionToMonitor(int32_t regionX, int32_t regionY, int32_t regionWidth,
                                 int32_t regionHeight, int32_t monitorX, int32_t monitorY,
                                 int32_t monitorWidth, int32_t monitorHeight);

// Size of composed frames for a captured area of width x height and a requested box (either side
// below 1 counts as the captured one): scaled down to fit the box keeping the aspect, never
// enlarged, both sides even (a side that would become 0 keeps the captured one made even).
void computeOutputSize(int32_t width, int32_t height, int32_t requestedWidth,
                       int32_t requestedHeight, int32_t* outputWidth, int32_t* outputHeight);

// Where a width x height image lands inside an outputWidth x outputHeight surface when scaled
// with its aspect kept and centred: scale and the viewport's position and size.
struct Letterbox {
  float scale = 1.0f;
  float left = 0.0f;
  float top = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};
Letterbox letterbox(int32_t width, int32_t height, int32_t outputWidth, int32_t outputHeight);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_GEOMETRY_H_
