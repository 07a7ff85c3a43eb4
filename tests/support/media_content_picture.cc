/*
 * Measures how close a picture is to its reference, and cuts and converts pictures for such
 * measures. Pixels are packed as 0xRRGGBB, row after row without padding. The two PSNR functions
 * answer NaN when there is nothing to compare and infinity when nothing differs, and summarizePsnr
 * is built to take both. meanLuma and cropImage resolve their area through wholeArea and then clip
 * it to the image.
 */
#include "tests/support/media_content_picture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace test_support {
namespace {

// The weights add up to 1, so white gives 255 and black 0.
double lumaOf(uint32_t rgb) {
  return 0.299 * ((rgb >> 16) & 0xff) + 0.587 * ((rgb >> 8) & 0xff) + 0.114 * (rgb & 0xff);
}

}  // namespace

// An area lacking a positive width or height stands for the whole image, so a default of zeros
// needs no special case in the callers. The area is not clipped here.
PictureArea wholeArea(const ScreenImage& image, const PictureArea& area) {
  if (area.width > 0 && area.height > 0) return area;
  return {0, 0, image.width, image.height};
}

double psnr(const ScreenImage& picture, const ScreenImage& reference) {
  if (picture.width != reference.width || picture.height != reference.height || picture.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Squared differences are summed over the three colour bytes; the top byte of a pixel is
  // ignored. If each colour is off by 1, the mean is 1 and the result about 48.1 dB.
  double squared = 0;
  for (size_t i = 0; i < picture.pixels.size(); ++i) {
    for (int shift = 0; shift <= 16; shift += 8) {
      const double d = static_cast<double>((picture.pixels[i] >> shift) & 0xff) -
                       static_cast<double>((reference.pixels[i] >> shift) & 0xff);
      squared += d * d;
    }
  }
  // Equal pictures leave a mean of 0, which must not reach the division below.
  if (squared == 0) return std::numeric_limits<double>::infinity();
  const double mean = squared / (3.0 * static_cast<double>(picture.pixels.size()));
  return 10 * std::log10(255.0 * 255.0 / mean);
}

// Measures only pixels in the middle of a one-coloured square of 2 * margin + 1 a side, judged on
// the reference, so edges and fine detail stay out. With a margin of 2 that square is 5 by 5.
// Splitting the test into a row pass and a column pass reads 5 + 5 pixels for it instead of 25.
double flatAreaPsnr(const ScreenImage& picture, const ScreenImage& reference, int margin) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (picture.width != reference.width || picture.height != reference.height || picture.empty()) return nan;
  const int w = reference.width;
  const int h = reference.height;
  // Pixels whose row neighbours within the margin share their colour, then those whose column
  // neighbours within the margin are such pixels of the same colour.
  std::vector<char> across(reference.pixels.size(), 0);
  // This pass covers the top and bottom margin rows as well, because the column pass looks up to
  // margin rows beyond the pixels it measures.
  for (int y = 0; y < h; ++y) {
    for (int x = margin; x < w - margin; ++x) {
      bool same = true;
      for (int dx = -margin; dx <= margin && same; ++dx) same = reference.at(x + dx, y) == reference.at(x, y);
      across[static_cast<size_t>(y) * w + x] = same;
    }
  }
  double squared = 0;
  size_t counted = 0;
  for (int y = margin; y < h - margin; ++y) {
    for (int x = margin; x < w - margin; ++x) {
      bool flat = true;
      for (int dy = -margin; dy <= margin && flat; ++dy) {
        // A one-coloured row piece at each height, all matching the centre's colour, makes the
        // whole square one colour.
        flat = across[static_cast<size_t>(y + dy) * w + x] && reference.at(x, y + dy) == reference.at(x, y);
      }
      if (!flat) continue;
      ++counted;
      for (int shift = 0; shift <= 16; shift += 8) {
        const double d = static_cast<double>((picture.at(x, y) >> shift) & 0xff) -
                         static_cast<double>((reference.at(x, y) >> shift) & 0xff);
        squared += d * d;
      }
    }
  }
  // Tested before the zero sum: a reference without flat pixels also has a sum of 0 and would
  // otherwise pass as a perfect match.
  if (counted == 0) return nan;
  if (squared == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / (squared / (3.0 * static_cast<double>(counted))));
}

std::string PsnrSummary::describe() const {
  std::ostringstream out;
  out << below << " of " << pictures << " pictures under " << threshold << " dB (" << share_below * 100
      << "%); PSNR median " << median << " dB, lowest " << lowest << " dB";
  return out.str();
}

PsnrSummary summarizePsnr(const std::vector<double>& psnrs, double threshold) {
  PsnrSummary summary;
  summary.threshold = threshold;
  summary.pictures = static_cast<int>(psnrs.size());
  // With no pictures the other fields keep their defaults, and the indexing and division below are
  // not reached.
  if (psnrs.empty()) return summary;
  std::vector<double> sorted;
  for (double value : psnrs) {
    // NaN compares false: a picture that could not be measured counts as short.
    if (!(value >= threshold)) ++summary.below;
    // NaN has no place in an ordering, which std::sort needs, so it is sorted as the lowest value
    // and shows up in lowest.
    sorted.push_back(std::isnan(value) ? -std::numeric_limits<double>::infinity() : value);
  }
  std::sort(sorted.begin(), sorted.end());
  // For an even count this is the upper of the two middle values: of four, the third smallest.
  summary.median = sorted[sorted.size() / 2];
  summary.lowest = sorted.front();
  summary.share_below = static_cast<double>(summary.below) / static_cast<double>(psnrs.size());
  return summary;
}

double meanLuma(const ScreenImage& image, const PictureArea& area) {
  const PictureArea a = wholeArea(image, area);
  const int x0 = std::max(0, a.x), y0 = std::max(0, a.y);
  // The right and bottom edges come from the unclipped corner, so an area partly outside loses
  // that part instead of moving: x -10 with width 30 leaves columns 0 to 19.
  const int x1 = std::min(image.width, a.x + a.width), y1 = std::min(image.height, a.y + a.height);
  // An area wholly outside gives 0, the same value as black.
  if (x1 <= x0 || y1 <= y0) return 0;
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) sum += lumaOf(image.at(x, y));
  }
  return sum / (static_cast<double>(x1 - x0) * (y1 - y0));
}

ScreenImage cropImage(const ScreenImage& image, const PictureArea& area) {
  const PictureArea a = wholeArea(image, area);
  const int x0 = std::max(0, a.x), y0 = std::max(0, a.y);
  const int x1 = std::min(image.width, a.x + a.width), y1 = std::min(image.height, a.y + a.height);
  ScreenImage out;
  // Nothing left after clipping gives an image with no pixels.
  if (x1 <= x0 || y1 <= y0) return out;
  out.width = x1 - x0;
  out.height = y1 - y0;
  out.pixels.reserve(static_cast<size_t>(out.width) * out.height);
  for (int y = y0; y < y1; ++y) {
    const auto row = image.pixels.begin() + static_cast<long>(y) * image.width;
    out.pixels.insert(out.pixels.end(), row + x0, row + x1);
  }
  return out;
}

// Converts limited-range BT.601 video to packed RGB. Strides are the bytes from one row to the
// next and may exceed the row's width.
ScreenImage imageFromI420(int width, int height, const uint8_t* y, int stride_y, const uint8_t* u, int stride_u,
                          const uint8_t* v, int stride_v) {
  ScreenImage out;
  if (width <= 0 || height <= 0) return out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height);
  // Rounded values can leave the byte range, as luma 255 gives about 278, and would spill into the
  // neighbouring colour when packed.
  auto channel = [](double value) { return static_cast<uint32_t>(std::clamp(std::lround(value), 0L, 255L)); };
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      // Luma 16 becomes 0 and luma 235 becomes 255.
      const double luma = 1.164383 * (y[row * stride_y + column] - 16);
      // One chroma sample serves a block of 2 by 2 pixels without interpolation; with an odd width
      // or height the chroma planes need the half rounded up.
      const double cb = u[(row / 2) * stride_u + column / 2] - 128;
      const double cr = v[(row / 2) * stride_v + column / 2] - 128;
      const uint32_t r = channel(luma + 1.596027 * cr);
      const uint32_t g = channel(luma - 0.391762 * cb - 0.812968 * cr);
      const uint32_t b = channel(luma + 2.017232 * cb);
      out.pixels[static_cast<size_t>(row) * width + column] = (r << 16) | (g << 8) | b;
    }
  }
  return out;
}

}  // namespace test_support
