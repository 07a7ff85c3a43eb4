#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PICTURE_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PICTURE_H_

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/x_pattern.h"

namespace test_support {

// A picture and its time: the presentation time of a decoded picture, steadySeconds() of a
// sampled screen area.
struct TimedPicture {
  double time = 0;
  ScreenImage image;
  // A sampled screen area: when the read that took it began (its time is the read's middle); NaN
  // for a decoded picture.
  double read_from = std::numeric_limits<double>::quiet_NaN();
};

// Where a picture lies inside a larger image (a letterboxed view, a window on a screen grab);
// a width of 0 means the whole image.
struct PictureArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// `area`, or the whole of `image` when the area is empty.
PictureArea wholeArea(const ScreenImage& image, const PictureArea& area);

// PSNR in dB of `picture` against `reference` over the RGB channels; +infinity when identical,
// NaN when the sizes differ.
double psnr(const ScreenImage& picture, const ScreenImage& reference);

// PSNR in dB of `picture` against `reference` over the pixels at least `margin` pixels inside an
// area of one colour of the reference (every pixel within `margin` of them, across and down, has
// their colour): the colours and tones of a picture that was scaled, without the edges the scaling
// blended. +infinity when they agree there, NaN when the sizes differ or no pixel is that far
// inside an area.
double flatAreaPsnr(const ScreenImage& picture, const ScreenImage& reference, int margin = 2);

// PSNRs of a run of pictures against their drawings: how many fell short of a threshold, not only
// the median, so a fault in a share of the pictures shows.
struct PsnrSummary {
  int pictures = 0;
  double threshold = 30;
  int below = 0;  // under the threshold, or not measured (NaN: no counter to draw)
  double share_below = 0;
  double median = 0;
  double lowest = 0;
  std::string describe() const;
};
PsnrSummary summarizePsnr(const std::vector<double>& psnrs, double threshold = 30);

// The mean BT.601 luma (0..255) of `area` of `image`.
double meanLuma(const ScreenImage& image, const PictureArea& area = {});

// A picture taken out of `area` of `image` (clamped to the image).
ScreenImage cropImage(const ScreenImage& image, const PictureArea& area);

// The RGB picture of an I420 frame (BT.601, limited range, as FFmpeg converts it by default), for
// the pictures a player hands its application.
ScreenImage imageFromI420(int width, int height, const uint8_t* y, int stride_y, const uint8_t* u, int stride_u,
                          const uint8_t* v, int stride_v);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_PICTURE_H_
