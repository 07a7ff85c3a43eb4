/*
 * Draws pictures that carry a frame counter as pairs of black and white cells, and reads the
 * counter back from a picture of another size. Drawing and reading share one cell geometry, kept
 * in fractions of the picture, so a change to it moves both together. Matching joins the two: it
 * reads the counter, draws that counter's picture afresh at the size found and measures how far
 * the two differ.
 */
#include "tests/support/media_content_frame_stamp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace test_support {
namespace {

constexpr int kBits = 16;
// Columns times rows must stay 2 * kBits (8 * 4 = 32), and the columns even, so that both cells of
// a bit lie side by side in one row.
constexpr int kColumns = 8;
constexpr int kRows = 4;
// A divisor of 65536, so the bar agrees with the 16-bit stamp after a wrap: counter 65539 is
// stamped 3 and has the bar of 3, and a picture redrawn from the counter read matches it.
constexpr int kBarSteps = 64;
constexpr uint32_t kWhite = 0xffffff;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kFieldGrey = 0x808080;
// Below this difference of a pair's means (a quarter of full scale) a bit is not readable.
constexpr double kMinimumContrast = 64;

// The stamp field is the top-left (1/2 x 1/3) of the picture; cells sit on a grid with a margin
// of a quarter cell around them.
constexpr double kFieldWidth = 0.5;
constexpr double kFieldHeight = 1.0 / 3;

double cellWidth() { return kFieldWidth / (kColumns + 0.5); }
double cellHeight() { return kFieldHeight / (kRows + 0.5); }
// Fractions of the picture where cell `index` starts.
double cellX(int index) { return (0.25 + index % kColumns) * cellWidth(); }
// The integer division picks the row before the margin is added: cell 17 is in column 1 of row 2.
double cellY(int index) { return (0.25 + index / kColumns) * cellHeight(); }

// Mean luma of the centre half (in each direction) of cell `index` of the stamp in `area`.
double cellMean(const ScreenImage& image, const PictureArea& area, int index) {
  // Keeping to the centre leaves out edges blurred by scaling. At 320 pixels wide, cell 0 is drawn
  // from 5 to 24 and read from 9 to 19. The minimum of one pixel below keeps the area from being
  // empty in tiny pictures.
  const double x0 = area.x + (cellX(index) + 0.25 * cellWidth()) * area.width;
  const double x1 = area.x + (cellX(index) + 0.75 * cellWidth()) * area.width;
  const double y0 = area.y + (cellY(index) + 0.25 * cellHeight()) * area.height;
  const double y1 = area.y + (cellY(index) + 0.75 * cellHeight()) * area.height;
  const PictureArea centre{static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
                           std::max(1, static_cast<int>(std::ceil(x1)) - static_cast<int>(std::floor(x0))),
                           std::max(1, static_cast<int>(std::ceil(y1)) - static_cast<int>(std::floor(y0)))};
  return meanLuma(image, centre);
}

}  // namespace

std::vector<ColorRect> stampedPictureRects(int counter, int width, int height) {
  std::vector<ColorRect> rects = quadrantPattern(0, 0, width, height);
  // The bar steps across in 64 frames; its place is a fraction of the width like everything else.
  const int bar_width = std::max(2, width / 16);
  const auto bar_x = static_cast<int>(
      std::lround((counter % kBarSteps) * static_cast<double>(width - bar_width) / kBarSteps));
  rects.push_back({bar_x, height / 2, bar_width, height - height / 2, kBlack});
  // The field comes after the quadrants and the cells after the field, since what is drawn later
  // has to cover what lies under it.
  rects.push_back({0, 0, static_cast<int>(std::lround(kFieldWidth * width)),
                   static_cast<int>(std::lround(kFieldHeight * height)), kFieldGrey});
  auto span = [](double from, double length, int size) {
    // Both edges are rounded, not the length, so neighbours meet without a gap or an overlap: at
    // 320 pixels wide cell 0 ends at 24, where cell 1 starts.
    const auto start = static_cast<int>(std::lround(from * size));
    return std::make_pair(start, static_cast<int>(std::lround((from + length) * size)) - start);
  };
  for (int bit = 0; bit < kBits; ++bit) {
    const bool one = ((counter >> bit) & 1) != 0;
    for (int half = 0; half < 2; ++half) {
      const int index = 2 * bit + half;
      const auto [x, w] = span(cellX(index), cellWidth(), width);
      const auto [y, h] = span(cellY(index), cellHeight(), height);
      rects.push_back({x, y, w, h, (half == 0) == one ? kWhite : kBlack});
    }
  }
  return rects;
}

ScreenImage renderStampedPicture(int counter, int width, int height) {
  return renderPattern(stampedPictureRects(counter, width, height), width, height);
}

std::optional<int> readFrameStamp(const ScreenImage& image, const PictureArea& area,
                                  double* weakest_contrast) {
  const PictureArea picture = wholeArea(image, area);
  // Too small for two pixels a cell column and row; weakest_contrast is left untouched here.
  if (image.empty() || picture.width < kColumns * 2 || picture.height < kRows * 2) return std::nullopt;
  int counter = 0;
  double weakest = std::numeric_limits<double>::infinity();
  for (int bit = 0; bit < kBits; ++bit) {
    const double difference = cellMean(image, picture, 2 * bit) - cellMean(image, picture, 2 * bit + 1);
    weakest = std::min(weakest, std::abs(difference));
    if (difference > 0) counter |= 1 << bit;
  }
  // Set before the threshold is applied, so a caller also learns how weak a rejected stamp was.
  if (weakest_contrast != nullptr) *weakest_contrast = weakest;
  // One doubtful bit rejects the whole stamp, as a wrong bit would give a counter that looks
  // valid.
  if (weakest < kMinimumContrast) return std::nullopt;
  return counter;
}

std::vector<StampedFrame> readFrameStamps(const std::vector<TimedPicture>& pictures,
                                          const PictureArea& area) {
  std::vector<StampedFrame> frames;
  frames.reserve(pictures.size());
  // An unreadable picture keeps its place and time as a frame without a counter, which the
  // analysis counts as unreadable.
  for (const TimedPicture& picture : pictures)
    frames.push_back({picture.time, readFrameStamp(picture.image, area)});
  return frames;
}

std::string StampedPictureMatch::describe() const {
  std::ostringstream out;
  if (counter) {
    out << "picture of counter " << *counter << ", PSNR " << psnr << " dB, " << flat_psnr << " dB in its flat areas";
  } else {
    out << "picture without a readable stamp";
  }
  return out.str();
}

StampedPictureMatch matchStampedPicture(const ScreenImage& image, const PictureArea& area) {
  StampedPictureMatch match;
  const PictureArea picture = wholeArea(image, area);
  match.counter = readFrameStamp(image, picture);
  if (match.counter) {
    const ScreenImage shown = cropImage(image, picture);
    // Drawn at the size of the area, not of the source, because psnr() gives NaN for pictures of
    // different sizes.
    const ScreenImage drawn = renderStampedPicture(*match.counter, picture.width, picture.height);
    match.psnr = psnr(shown, drawn);
    match.flat_psnr = flatAreaPsnr(shown, drawn);
  }
  return match;
}

}  // namespace test_support
