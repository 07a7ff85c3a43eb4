// Fit and fill placement of a picture in a window, as both renderers use it.

#include "platform/linux/render/picture_placement.h"

#include <gtest/gtest.h>

namespace halvo::internal {
namespace {

struct PlacementCase {
  const char* name;
  int picture_width, picture_height, window_width, window_height;
  bool fill;
  PixelRect shown, target;
};

void expectRect(const PixelRect& actual, const PixelRect& expected, const char* what, const char* name) {
  EXPECT_EQ(actual.x, expected.x) << name << " " << what;
  EXPECT_EQ(actual.y, expected.y) << name << " " << what;
  EXPECT_EQ(actual.width, expected.width) << name << " " << what;
  EXPECT_EQ(actual.height, expected.height) << name << " " << what;
}

TEST(PicturePlacementTest, FitKeepsThePictureWholeAndFillCoversTheWindow) {
  const PlacementCase cases[] = {
      {"same shape", 1280, 720, 640, 360, false, {0, 0, 1280, 720}, {0, 0, 640, 360}},
      {"same shape, fill", 1280, 720, 640, 360, true, {0, 0, 1280, 720}, {0, 0, 640, 360}},
      // A wider window: bars left and right, or the picture's top and bottom cut off.
      {"wide window", 1280, 720, 800, 300, false, {0, 0, 1280, 720}, {133, 0, 533, 300}},
      {"wide window, fill", 1280, 720, 800, 300, true, {0, 120, 1280, 480}, {0, 0, 800, 300}},
      // A taller window: bars above and below, or the picture's sides cut off.
      {"tall window", 1280, 720, 400, 600, false, {0, 0, 1280, 720}, {0, 187, 400, 225}},
      {"tall window, fill", 1280, 720, 400, 600, true, {400, 0, 480, 720}, {0, 0, 400, 600}},
      // Odd leftovers go to the far bar.
      {"odd bar", 100, 100, 101, 50, false, {0, 0, 100, 100}, {25, 0, 50, 50}},
      // Extreme shapes never give an empty rectangle.
      {"sliver window", 4000, 2, 1, 1000, false, {0, 0, 4000, 2}, {0, 500, 1, 1}},
      {"sliver window, fill", 1920, 1080, 1000, 1, true, {0, 539, 1920, 2}, {0, 0, 1000, 1}},
      {"sliver picture, fill", 2, 4000, 1000, 1000, true, {0, 1999, 2, 2}, {0, 0, 1000, 1000}},
      {"one pixel", 1, 1, 1, 1, false, {0, 0, 1, 1}, {0, 0, 1, 1}},
      // An empty picture (a blank before the first frame) or window: no bars, nothing out of range.
      {"empty picture", 0, 0, 800, 300, false, {0, 0, 1, 1}, {0, 0, 800, 300}},
      {"empty picture, fill", 0, 0, 800, 300, true, {0, 0, 1, 1}, {0, 0, 800, 300}},
      {"flat picture", 640, 0, 800, 300, false, {0, 0, 640, 1}, {0, 0, 800, 300}},
      {"empty window", 1280, 720, 0, 0, false, {0, 0, 1280, 720}, {0, 0, 1, 1}},
  };
  for (const PlacementCase& c : cases) {
    const PicturePlacement placed =
        placePicture(c.picture_width, c.picture_height, c.window_width, c.window_height, c.fill);
    expectRect(placed.shown, c.shown, "shown", c.name);
    expectRect(placed.target, c.target, "target", c.name);
  }
}

}  // namespace
}  // namespace halvo::internal
