#include "tests/support/media_content_av_sync.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace test_support {

std::vector<TimedLevel> lumaLevels(const std::vector<TimedPicture>& pictures, const PictureArea& area) {
  std::vector<TimedLevel> levels;
  levels.reserve(pictures.size());
  for (const TimedPicture& picture : pictures)
    levels.push_back({picture.time, meanLuma(picture.image, area)});
  return levels;
}

std::vector<double> findFlashes(const std::vector<TimedLevel>& levels, double min_range,
                                std::vector<double>* spans) {
  std::vector<double> flashes;
  if (spans != nullptr) spans->clear();
  if (levels.empty()) return flashes;
  const auto [low, high] =
      std::minmax_element(levels.begin(), levels.end(),
                          [](const TimedLevel& a, const TimedLevel& b) { return a.level < b.level; });
  const double range = high->level - low->level;
  if (range < min_range) return flashes;
  const double on = low->level + range / 2, off = low->level + range / 4;
  // A recording that starts inside a flash does not count that flash.
  bool lit = levels.front().level > off;
  for (size_t i = 1; i < levels.size(); ++i) {
    const TimedLevel& sample = levels[i];
    if (!lit && sample.level > on) {
      flashes.push_back((levels[i - 1].time + sample.time) / 2);
      if (spans != nullptr) spans->push_back(sample.time - levels[i - 1].time);
      lit = true;
    } else if (lit && sample.level < off) {
      lit = false;
    }
  }
  return flashes;
}

std::string AvSyncMeasurement::describe() const {
  std::ostringstream out;
  out << offsets.size() << " pairs of " << flashes << " flashes and " << clicks
      << " clicks; sound minus picture ms:";
  for (double offset : offsets) out << " " << std::lround(offset * 1000);
  out << " (median " << median * 1000 << ", mean " << mean * 1000 << ")";
  return out.str();
}

AvSyncMeasurement measureAvSync(const std::vector<double>& flash_times,
                                const std::vector<double>& click_times, double max_distance_seconds) {
  AvSyncMeasurement result;
  result.flashes = static_cast<int>(flash_times.size());
  result.clicks = static_cast<int>(click_times.size());
  for (double flash : flash_times) {
    const double* nearest = nullptr;
    for (const double& click : click_times) {
      if (nearest == nullptr || std::abs(click - flash) < std::abs(*nearest - flash)) nearest = &click;
    }
    if (nearest != nullptr && std::abs(*nearest - flash) <= max_distance_seconds) {
      result.offsets.push_back(*nearest - flash);
    }
  }
  if (result.offsets.empty()) return result;
  std::vector<double> sorted = result.offsets;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  result.median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  result.min = sorted.front();
  result.max = sorted.back();
  double sum = 0;
  for (double offset : sorted) sum += offset;
  result.mean = sum / static_cast<double>(n);
  return result;
}

}  // namespace test_support
