/*
 * Works out which part of a picture is shown and where it lands in the window, keeping the aspect
 * ratio either by leaving margins or, with `fill`, by cropping the picture centrally.
 */
#include "platform/linux/render/picture_placement.h"

#include <algorithm>

namespace halvo::internal {

PicturePlacement placePicture(int picture_width, int picture_height, int window_width, int window_height,
                              bool fill) {
  PicturePlacement placement{{0, 0, picture_width, picture_height}, {0, 0, window_width, window_height}};
  PixelRect& shown = placement.shown;
  PixelRect& target = placement.target;
  // An empty picture or window has no shape to keep: both rectangles stay whole.
  const bool shaped = picture_width > 0 && picture_height > 0 && window_width > 0 && window_height > 0;
  const double window_aspect = shaped ? static_cast<double>(window_width) / window_height : 0;
  const double picture_aspect = shaped ? static_cast<double>(picture_width) / picture_height : 0;
  if (shaped && !fill) {
    // A 1280x720 picture in an 800x600 window takes the else branch: height 450, y = 75.
    if (window_aspect > picture_aspect) {
      target.width = static_cast<int>(window_height * picture_aspect + 0.5);
      target.x = (window_width - target.width) / 2;
    } else {
      target.height = static_cast<int>(window_width / picture_aspect + 0.5);
      target.y = (window_height - target.height) / 2;
    }
  } else if (shaped && window_aspect > picture_aspect) {
    // A 1280x720 picture filling 1000x400 shows 1280 / 2.5 = 512 rows, starting at row 104.
    shown.height = static_cast<int>(picture_width / window_aspect + 0.5);
    shown.y = (picture_height - shown.height) / 2;
  } else if (shaped) {
    shown.width = static_cast<int>(window_aspect * picture_height + 0.5);
    shown.x = (picture_width - shown.width) / 2;
  }
  // Rounding can reach zero, as for a 10000x1 picture fitted into 100x100, so sizes are raised to
  // at least 1.
  for (PixelRect* rect : {&shown, &target}) {
    rect->width = std::max(rect->width, 1);
    rect->height = std::max(rect->height, 1);
  }
  return placement;
}

}  // namespace halvo::internal
