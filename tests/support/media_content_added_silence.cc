#include "tests/support/media_content_added_silence.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace test_support {

DelayPoints clickDelays(const std::vector<double>& copy_clicks, const std::vector<double>& source_clicks,
                        double max_delay_seconds) {
  DelayPoints delays;
  for (double heard : copy_clicks) {
    const auto after = std::upper_bound(source_clicks.begin(), source_clicks.end(), heard);
    if (after == source_clicks.begin()) continue;
    const double delay = heard - *(after - 1);
    if (delay <= max_delay_seconds) delays.emplace_back(heard, delay);
  }
  return delays;
}

std::string AddedSilence::describe() const {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << added_windows << " of " << windows << " windows silent where the source was not ("
      << fraction * 100 << "%), " << silent_windows << " silent in all";
  if (!runs.empty()) {
    out << "; added:";
    for (const auto& [from, to] : runs) out << " [" << from << ", " << to << ")";
  }
  return out.str();
}

AddedSilence measureAddedSilence(const PcmAudio& copy, const PcmAudio& source, const DelayPoints& delays,
                                 double tolerance_seconds, const SilenceOptions& options) {
  AddedSilence result;
  if (delays.empty() || copy.rate <= 0) return result;
  // Each side is judged against its own level, as measureSilence does over the whole of it.
  SilenceOptions copy_options = options;
  copy_options.reference_rms = options.reference_rms > 0 ? options.reference_rms : measureSilence(copy, options).reference_rms;
  SilenceOptions source_options = options;
  source_options.reference_rms = measureSilence(source, options).reference_rms;
  const double window = options.window_seconds;
  const auto count = static_cast<int64_t>(copy.durationSeconds() / window);
  bool run_open = false;  // the last window was added and its run is being kept
  for (int64_t w = 0; w < count; ++w) {
    const double from = copy.start_seconds + static_cast<double>(w) * window;
    const double middle = from + window / 2;
    const auto nearest = std::min_element(delays.begin(), delays.end(), [&](const auto& a, const auto& b) {
      return std::abs(a.first - middle) < std::abs(b.first - middle);
    });
    const double place = middle - nearest->second;
    bool added = false;
    if (place >= source.start_seconds && place <= source.endSeconds()) {
      ++result.windows;
      if (measureSilence(copy.slice(from, from + window), copy_options).silent_windows > 0) {
        ++result.silent_windows;
        const PcmAudio around = source.slice(place - tolerance_seconds - window / 2, place + tolerance_seconds + window / 2);
        added = measureSilence(around, source_options).silent_windows == 0;
      }
    }
    if (!added) {
      run_open = false;
      continue;
    }
    ++result.added_windows;
    if (run_open) {
      result.runs.back().second = from + window;
    } else if (result.runs.size() < 10) {
      result.runs.emplace_back(from, from + window);
      run_open = true;
    }
  }
  result.fraction = result.windows > 0 ? static_cast<double>(result.added_windows) / result.windows : 0;
  return result;
}

}  // namespace test_support
