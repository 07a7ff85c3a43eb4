/*
 * Checks a painted cairo picture against a stored PNG by counting the pixels that are clearly
 * different. In update mode it writes the picture as the new golden and compares nothing.
 * Otherwise it loads the golden, rejects a missing one or another size, and then builds a diff
 * image while it counts. Files for inspection are written only on failure, and each path out
 * releases the surfaces made here but leaves the picture to the caller.
 */
#include "tests/app/ui/golden_image.h"

#include <cairo.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace tvl {

::testing::AssertionResult matchesGolden(cairo_surface_t* picture, const std::string& name) {
  // Drawing still pending in cairo must reach the pixel memory before it is read directly below.
  cairo_surface_flush(picture);
  const std::string golden = std::string(TOVRELA_UI_GOLDEN_DIR) + "/" + name + ".png";
  const std::string out_dir = TOVRELA_UI_GOLDEN_OUT;
  const char* update = std::getenv("TOVRELA_UPDATE_GOLDENS");
  if (update && std::strcmp(update, "1") == 0) {
    if (cairo_surface_write_to_png(picture, golden.c_str()) != CAIRO_STATUS_SUCCESS)
      return ::testing::AssertionFailure() << "cannot write " << golden;
    return ::testing::AssertionSuccess();
  }
  // Creates one folder level only; a folder that already exists is fine, so the result is not
  // looked at.
  mkdir(out_dir.c_str(), 0755);
  const std::string actual_path = out_dir + "/" + name + ".actual.png";
  cairo_surface_t* expected = cairo_image_surface_create_from_png(golden.c_str());
  // On failure cairo returns an error surface, not null, so the status tells and the surface is
  // still destroyed.
  if (cairo_surface_status(expected) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(expected);
    cairo_surface_write_to_png(picture, actual_path.c_str());
    return ::testing::AssertionFailure() << "no golden " << golden << "; actual written to "
                                         << actual_path;
  }
  const int width = cairo_image_surface_get_width(picture);
  const int height = cairo_image_surface_get_height(picture);
  if (cairo_image_surface_get_width(expected) != width ||
      cairo_image_surface_get_height(expected) != height) {
    cairo_surface_destroy(expected);
    cairo_surface_write_to_png(picture, actual_path.c_str());
    return ::testing::AssertionFailure() << "size differs from " << golden;
  }
  cairo_surface_t* diff = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  const unsigned char* a = cairo_image_surface_get_data(picture);
  const unsigned char* e = cairo_image_surface_get_data(expected);
  unsigned char* d = cairo_image_surface_get_data(diff);
  const int sa = cairo_image_surface_get_stride(picture);
  const int se = cairo_image_surface_get_stride(expected);
  const int sd = cairo_image_surface_get_stride(diff);
  long differing = 0;
  for (int y = 0; y < height; ++y) {
    // Rows are found by stride, which may exceed width * 4, and each pixel is read as 32 bits.
    const auto* ra = reinterpret_cast<const uint32_t*>(a + y * sa);
    const auto* re = reinterpret_cast<const uint32_t*>(e + y * se);
    auto* rd = reinterpret_cast<uint32_t*>(d + y * sd);
    for (int x = 0; x < width; ++x) {
      int worst = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        worst = std::max(worst, std::abs(static_cast<int>((ra[x] >> shift) & 0xFF) -
                                         static_cast<int>((re[x] >> shift) & 0xFF)));
      }
      // The worst of the four channels, alpha included, decides: a difference of 40 passes, 41
      // counts.
      const bool off = worst > 40;
      differing += off;
      // Matching pixels are dimmed to a quarter so that red stands out; the mask removes bits
      // shifted in from the neighbouring channel.
      rd[x] = off ? 0xFFFF0000 : (0xFF000000 | ((ra[x] >> 2) & 0x3F3F3F));
    }
  }
  cairo_surface_mark_dirty(diff);
  cairo_surface_destroy(expected);
  // For 1120 x 760 this allows 851200 / 200 = 4256 pixels.
  const long allowed = static_cast<long>(width) * height / 200;
  if (differing > allowed) {
    const std::string diff_path = out_dir + "/" + name + ".diff.png";
    cairo_surface_write_to_png(picture, actual_path.c_str());
    cairo_surface_write_to_png(diff, diff_path.c_str());
    cairo_surface_destroy(diff);
    return ::testing::AssertionFailure()
           << differing << " pixels differ from " << golden << " (allowed " << allowed
           << "); see " << actual_path << " and " << diff_path;
  }
  cairo_surface_destroy(diff);
  return ::testing::AssertionSuccess();
}

}  // namespace tvl
