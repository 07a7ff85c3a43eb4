#ifndef TOVRELA_SRC_PLATFORM_LINUX_RENDER_PICTURE_PLACEMENT_H_
#define TOVRELA_SRC_PLATFORM_LINUX_RENDER_PICTURE_PLACEMENT_H_

namespace halvo::internal {

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where a picture goes in a window: `shown` is the part of the picture drawn, `target` the part of
// the window it is drawn into. Fit keeps the whole picture with bars; fill crops the picture to the
// window's shape and covers the window. Sizes are at least 1.
struct PicturePlacement {
  PixelRect shown;
  PixelRect target;
};

PicturePlacement placePicture(int picture_width, int picture_height, int window_width, int window_height,
                              bool fill);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_RENDER_PICTURE_PLACEMENT_H_
