/*
 * Turns the brightness of a picture area over time into flashes, and pairs those with clicks to
 * tell how far sound and picture are apart. Pictures become timed levels, a threshold search finds
 * where each flash begins, and the numbers read during its lit span name it. Pairing then goes by
 * number, or by nearest time for events that have none. Both ways fill the same AvSyncMeasurement
 * and share the statistics.
 */
#include "tests/support/media_content_av_sync.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "tests/support/media_content_event_code.h"

namespace test_support {
namespace {

// The onsets of flashes (findFlashes' rule), each with the index range of its lit span.
struct Onset {
  double time = 0;
  // Time between the dark sample and the lit one around the onset; the true onset lies within half
  // of it either side of `time`.
  double span = 0;
  size_t lit_from = 0;
  size_t lit_to = 0;  // one past the last lit sample
};

// Walks the samples once with two thresholds, taken from the recording's own lowest and highest
// level. The samples must be in time order.
std::vector<Onset> findOnsets(const std::vector<TimedLevel>& levels, double min_range) {
  std::vector<Onset> onsets;
  // The minimum and maximum below are dereferenced, which needs at least one sample.
  if (levels.empty()) return onsets;
  const auto [low, high] =
      std::minmax_element(levels.begin(), levels.end(),
                          [](const TimedLevel& a, const TimedLevel& b) { return a.level < b.level; });
  const double range = high->level - low->level;
  if (range < min_range) return onsets;
  // Two thresholds keep a wavering level from counting twice: for levels from 0 to 200 a flash
  // begins above 100 and ends below 50, so a dip to 70 stays within it.
  const double on = low->level + range / 2, off = low->level + range / 4;
  // A recording that starts inside a flash does not count that flash.
  bool lit = levels.front().level > off;
  for (size_t i = 1; i < levels.size(); ++i) {
    const TimedLevel& sample = levels[i];
    if (!lit && sample.level > on) {
      // A dark picture at 0.48 s and a lit one at 0.52 s give time 0.50 and span 0.04. The lit
      // span runs to the end of the samples until a dark one closes it, so a flash cut off by the
      // end of the recording keeps its pictures.
      onsets.push_back({(levels[i - 1].time + sample.time) / 2, sample.time - levels[i - 1].time, i, levels.size()});
      lit = true;
    } else if (lit && sample.level < off) {
      // There is no onset to close when the recording began lit and this is its first fall.
      if (!onsets.empty() && onsets.back().lit_to == levels.size()) onsets.back().lit_to = i;
      lit = false;
    }
  }
  return onsets;
}

}  // namespace

TimedLevel flashLevel(double time, const ScreenImage& image, const PictureArea& area) {
  return {time, meanLuma(image, area), readFlashNumber(image, area)};
}

std::vector<TimedLevel> lumaLevels(const std::vector<TimedPicture>& pictures, const PictureArea& area) {
  std::vector<TimedLevel> levels;
  levels.reserve(pictures.size());
  for (const TimedPicture& picture : pictures) levels.push_back(flashLevel(picture.time, picture.image, area));
  return levels;
}

std::vector<NumberedEvent> findNumberedFlashes(const std::vector<TimedLevel>& levels, double period_seconds,
                                               double min_range) {
  std::vector<double> times, spans;
  std::vector<std::optional<int>> codes;
  // The three lists stay parallel: each onset adds one entry to each, with an empty code when no
  // picture gave a number.
  for (const Onset& onset : findOnsets(levels, min_range)) {
    times.push_back(onset.time);
    spans.push_back(onset.span);
    std::map<int, int> votes;
    for (size_t i = onset.lit_from; i < onset.lit_to; ++i) {
      if (levels[i].code) ++votes[*levels[i].code];
    }
    std::optional<int> code;
    int most = 0;
    // The map runs in ascending order and only a higher count replaces the choice, so the smaller
    // number wins a tie.
    for (const auto& [value, count] : votes) {
      if (count > most) {
        most = count;
        code = value;
      }
    }
    codes.push_back(code);
  }
  return numberEvents(times, codes, period_seconds, spans);
}

std::vector<double> findFlashes(const std::vector<TimedLevel>& levels, double min_range,
                                std::vector<double>* spans) {
  std::vector<double> flashes;
  // Cleared first, so the caller's list matches the result even when no flash is found.
  if (spans != nullptr) spans->clear();
  for (const Onset& onset : findOnsets(levels, min_range)) {
    flashes.push_back(onset.time);
    if (spans != nullptr) spans->push_back(onset.span);
  }
  return flashes;
}

std::string AvSyncMeasurement::describe() const {
  std::ostringstream out;
  out << offsets.size() << " pairs of " << flashes << " flashes and " << clicks
      << " clicks; sound minus picture ms:";
  for (size_t i = 0; i < offsets.size(); ++i) {
    out << " ";
    if (i < numbers.size()) out << "#" << numbers[i] << ":";
    out << std::lround(offsets[i] * 1000);
  }
  out << " (median " << median * 1000 << ", mean " << mean * 1000 << ")";
  // Pairing by time leaves the numbers and these counts empty, so the tail is left out for it. It
  // still appears when numbered events produced no pair at all.
  if (!numbers.empty() || missing_clicks + missing_flashes + unnumbered > 0) {
    out << "; " << missing_clicks << " flashes without their click, " << missing_flashes
        << " clicks without their flash, " << unnumbered << " unnumbered";
    if (pairing.duplicates + pairing.beyond_reach > 0) out << "; " << pairing.describe();
  }
  return out.str();
}

namespace {

void summarize(AvSyncMeasurement& result) {
  // Without pairs the statistics stay 0, which looks like perfect sync; callers have to look at
  // the number of offsets as well.
  if (result.offsets.empty()) return;
  // Sorts a copy, because `offsets` has to keep the order of `numbers`.
  std::vector<double> sorted = result.offsets;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // An even count takes the mean of the middle two: offsets of -2, 1, 4 and 9 ms give 2.5 ms.
  result.median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  result.min = sorted.front();
  result.max = sorted.back();
  double sum = 0;
  for (double offset : sorted) sum += offset;
  result.mean = sum / static_cast<double>(n);
}

}  // namespace

AvSyncMeasurement measureAvSync(const std::vector<NumberedEvent>& flashes, const std::vector<NumberedEvent>& clicks,
                                const EventPairingOptions& options) {
  AvSyncMeasurement result;
  result.flashes = static_cast<int>(flashes.size());
  result.clicks = static_cast<int>(clicks.size());
  // Flashes go in first and clicks second. The counts below depend on that order: a pair without
  // its second is a flash whose click is missing.
  result.pairing = pairByNumber(flashes, clicks, options);
  for (const EventPair& pair : result.pairing.pairs) {
    result.offsets.push_back(pair.offset());
    result.numbers.push_back(pair.number);
  }
  result.missing_clicks = static_cast<int>(result.pairing.without_second.size());
  result.missing_flashes = static_cast<int>(result.pairing.without_first.size());
  result.unnumbered = result.pairing.unnumbered_first + result.pairing.unnumbered_second;
  summarize(result);
  return result;
}

AvSyncMeasurement measureAvSync(const std::vector<double>& flash_times,
                                const std::vector<double>& click_times, double max_distance_seconds) {
  AvSyncMeasurement result;
  result.flashes = static_cast<int>(flash_times.size());
  result.clicks = static_cast<int>(click_times.size());
  // Each flash searches all clicks and none is used up, so two flashes may take the same click.
  // The lists need no order.
  for (double flash : flash_times) {
    const double* nearest = nullptr;
    // Taken by reference, since `nearest` keeps the address of the list's element beyond this
    // iteration.
    for (const double& click : click_times) {
      if (nearest == nullptr || std::abs(click - flash) < std::abs(*nearest - flash)) nearest = &click;
    }
    // For a flash at 1.0 s and clicks at 0.9 and 1.3 s the offset is -0.1 s, the sound being
    // early. With no click in reach the flash adds no offset and shows only in the totals.
    if (nearest != nullptr && std::abs(*nearest - flash) <= max_distance_seconds) {
      result.offsets.push_back(*nearest - flash);
    }
  }
  summarize(result);
  return result;
}

}  // namespace test_support
