#include "tests/support/media_content_figures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/media_content_frame_stamp.h"

namespace test_support {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The first sound: a sample above -26 dBFS (the tone is at -12).
constexpr double kSoundLevel = 0.05;
// Windows that still hold more than a period of every tone the tests play.
constexpr double kFineSilenceWindowSeconds = 0.0025;

double median(std::vector<double> values) {
  if (values.empty()) return kNaN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

double growthPerSecond(const std::vector<std::pair<double, double>>& points) {
  if (points.size() < 3 || points.back().first - points.front().first < 2) return kNaN;
  std::vector<double> slopes;
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t j = i + 1; j < points.size(); ++j) {
      const double apart = points[j].first - points[i].first;
      if (std::abs(apart) >= 1) slopes.push_back((points[j].second - points[i].second) / apart);
    }
  }
  return median(slopes);
}

double growthUncertainty(const std::vector<std::pair<double, double>>& points, double growth_per_second) {
  if (points.size() < 3 || std::isnan(growth_per_second)) return kNaN;
  std::vector<double> intercepts, xs;
  double mean_x = 0;
  for (const auto& [x, y] : points) {
    intercepts.push_back(y - growth_per_second * x);
    mean_x += x / static_cast<double>(points.size());
  }
  const double intercept = median(intercepts);
  std::vector<double> distances;
  double spread_x = 0;
  for (const auto& [x, y] : points) {
    distances.push_back(std::abs(y - intercept - growth_per_second * x));
    spread_x += (x - mean_x) * (x - mean_x);
  }
  // The median distance of normal scatter is 0.6745 of its deviation.
  const double deviation = median(distances) / 0.6745;
  return spread_x > 0 ? 2 * deviation / std::sqrt(spread_x) : kNaN;
}

LineStray farthestFromLine(const std::vector<std::pair<double, double>>& points, double growth_per_second) {
  LineStray farthest;
  if (points.empty() || std::isnan(growth_per_second)) return farthest;
  std::vector<double> intercepts;
  for (const auto& [x, y] : points) intercepts.push_back(y - growth_per_second * x);
  const double intercept = median(intercepts);
  for (size_t i = 0; i < points.size(); ++i) {
    const double stray = std::abs(points[i].second - intercept - growth_per_second * points[i].first);
    if (farthest.index < 0 || stray > farthest.seconds) farthest = {static_cast<int>(i), stray};
  }
  return farthest;
}

std::vector<std::pair<double, double>> runsOfFive(const std::vector<std::pair<double, double>>& points) {
  std::vector<std::pair<double, double>> medians;
  std::vector<double> around;
  for (size_t i = 0; i < points.size(); ++i) {
    around.clear();
    for (size_t j = i >= 2 ? i - 2 : 0; j <= i + 2 && j < points.size(); ++j) around.push_back(points[j].second);
    std::nth_element(around.begin(), around.begin() + static_cast<long>(around.size() / 2), around.end());
    medians.emplace_back(points[i].first, around[around.size() / 2]);
  }
  return medians;
}

double sourcePauseShare(const ContentFigures& figures, double frame_seconds) {
  if (figures.source_intervals.empty() || !(figures.to > figures.from)) return 0;
  std::vector<double> sorted = figures.source_intervals;
  std::sort(sorted.begin(), sorted.end());
  const double beyond = std::max(sorted[sorted.size() / 2], frame_seconds);
  double paused = 0;
  for (double interval : figures.source_intervals) paused += std::max(0.0, interval - beyond);
  return paused / (figures.to - figures.from);
}

namespace {

std::string ms(double seconds) {
  if (std::isnan(seconds)) return "none";
  return std::to_string(std::lround(seconds * 1000)) + " ms";
}

std::vector<NumberedEvent> shifted(std::vector<NumberedEvent> events, double by) {
  for (NumberedEvent& event : events) event.time += by;
  return events;
}

// The time of the last sample of `audio` louder than `level` (full scale 1.0).
std::optional<double> lastSound(const PcmAudio& audio, double level) {
  const int threshold = static_cast<int>(level * 32767);
  for (size_t i = audio.samples.size(); i-- > 0;) {
    if (std::abs(static_cast<int>(audio.samples[i])) > threshold) {
      return audio.start_seconds + static_cast<double>(i / static_cast<size_t>(audio.channels)) / audio.rate;
    }
  }
  return std::nullopt;
}

// The drawing time of each counter the window drew (the latest, should a counter wrap).
std::map<int, double> drawTimes(const std::vector<DrawnFrame>& drawn) {
  std::map<int, double> times;
  for (const DrawnFrame& frame : drawn) times[frame.counter] = frame.time;
  return times;
}

// The pairs of `pairing` whose output came from `from` on.
std::vector<EventPair> pairsAfter(const EventPairing& pairing, double from) {
  std::vector<EventPair> pairs;
  for (const EventPair& pair : pairing.pairs) {
    if (pair.second >= from) pairs.push_back(pair);
  }
  return pairs;
}

// Output seconds per source second from the first pair to the last of those that came out from
// `from` on.
double pace(const EventPairing& pairing, double from = -kInfinity) {
  const std::vector<EventPair> pairs = pairsAfter(pairing, from);
  if (pairs.size() < 2 || pairs.back().first <= pairs.front().first) return kNaN;
  return (pairs.back().second - pairs.front().second) / (pairs.back().first - pairs.front().first);
}

// (pair.second, the delay) of the pairs of `pairing` that came out from `from` on.
std::vector<std::pair<double, double>> delaysAfter(const EventPairing& pairing, double from) {
  std::vector<std::pair<double, double>> delays;
  for (const EventPair& pair : pairsAfter(pairing, from)) delays.emplace_back(pair.second, pair.offset());
  return delays;
}

// The pairs of `sync` whose flash came from `from` on. Clicks before that have no flash in it, so
// none counts as missing one.
AvSyncMeasurement pairsFrom(const AvSyncMeasurement& sync, double from) {
  AvSyncMeasurement settled;
  settled.clicks = sync.clicks;
  settled.missing_clicks = static_cast<int>(std::count_if(sync.pairing.without_second.begin(),
                                                          sync.pairing.without_second.end(),
                                                          [&](const NumberedEvent& flash) { return flash.time >= from; }));
  settled.pairing = sync.pairing;
  std::erase_if(settled.pairing.pairs, [&](const EventPair& pair) { return pair.first < from; });
  std::erase_if(settled.pairing.without_second, [&](const NumberedEvent& flash) { return flash.time < from; });
  settled.pairing.without_first.clear();
  for (const EventPair& pair : settled.pairing.pairs) {
    settled.offsets.push_back(pair.offset());
    settled.numbers.push_back(pair.number);
  }
  settled.flashes = static_cast<int>(settled.offsets.size()) + settled.missing_clicks;
  if (!settled.offsets.empty()) {
    settled.median = median(settled.offsets);
    settled.min = *std::min_element(settled.offsets.begin(), settled.offsets.end());
    settled.max = *std::max_element(settled.offsets.begin(), settled.offsets.end());
    double sum = 0;
    for (double offset : settled.offsets) sum += offset;
    settled.mean = sum / static_cast<double>(settled.offsets.size());
  }
  return settled;
}

// ContentFigures::picture_held: each flash later than the pictures' usual delay, by at most the
// freeze beyond the usual interval that ended no longer before it than the freeze lasted.
std::map<int64_t, double> picturesHeld(const std::vector<StampedFrame>& frames, const EventPairing& picture_path) {
  std::vector<double> news;  // the times of the new pictures
  int newest = -1;
  for (const StampedFrame& frame : frames) {
    if (frame.counter && *frame.counter > newest) {
      newest = *frame.counter;
      news.push_back(frame.time);
    }
  }
  std::map<int64_t, double> held;
  if (news.size() < 3) return held;
  std::vector<double> intervals;
  for (size_t i = 1; i < news.size(); ++i) intervals.push_back(news[i] - news[i - 1]);
  const double usual = median(intervals);
  for (const EventPair& pair : picture_path.pairs) {
    const double late = pair.offset() - picture_path.median_offset;
    if (late <= 0) continue;
    // A flash's time lies halfway between the picture that showed it and the one before.
    const double shown = pair.second + pair.second_span / 2 + 1e-9;
    double freeze = 0;
    for (size_t i = 1; i < news.size() && news[i] <= shown; ++i) {
      const double lasted = news[i] - news[i - 1];
      if (news[i] >= shown - lasted) freeze = std::max(freeze, lasted - usual);
    }
    if (freeze > 0) held[pair.number] = std::min(late, freeze);
  }
  return held;
}

// The numbers of `events` read from their codes more than once.
std::vector<int64_t> repeatedNumbers(const std::vector<NumberedEvent>& events) {
  std::map<int64_t, int> read;
  for (const NumberedEvent& event : events) {
    if (event.number && !event.inferred) ++read[*event.number];
  }
  std::vector<int64_t> repeated;
  for (const auto& [number, copies] : read) {
    if (copies > 1) repeated.push_back(number);
  }
  return repeated;
}

// The source's own pauses in drawing its stamps: the time each drawing came beyond the usual
// interval after the one before, by the drawing's time.
class SourcePauses {
 public:
  explicit SourcePauses(const std::vector<DrawnFrame>& drawn) {
    std::vector<double> intervals;
    for (size_t i = 1; i < drawn.size(); ++i) intervals.push_back(drawn[i].time - drawn[i - 1].time);
    usual_ = intervals.empty() ? 0 : median(intervals);
    for (size_t i = 1; i < drawn.size(); ++i) pauses_.emplace_back(drawn[i].time, std::max(0.0, intervals[i - 1] - usual_));
  }
  // Of the drawings from after `from` up to `to`.
  double between(double from, double to) const {
    double paused = 0;
    for (const auto& [time, pause] : pauses_) {
      if (time > from && time <= to) paused += pause;
    }
    return paused;
  }
  double usual() const { return usual_; }

 private:
  double usual_ = 0;
  std::vector<std::pair<double, double>> pauses_;  // drawing time, its pause
};

}  // namespace

double ContentFigures::holesPerMinute() const {
  const double seconds = silence.windows * kSilenceWindowSeconds;
  return seconds > 0 ? static_cast<double>(holes.size()) * 60 / seconds : 0;
}

double ContentFigures::freezesPerMinute() const {
  const double seconds = frames.empty() ? 0 : frames.back().time - frames.front().time;
  return seconds > 0 ? static_cast<double>(freezes.size()) * 60 / seconds : 0;
}

void addPictures(ContentOutput& output, const std::vector<TimedPicture>& pictures, const PictureArea& stamp,
                 const PictureArea& flash) {
  for (const TimedPicture& picture : pictures) {
    const StampedPictureMatch match = matchStampedPicture(picture.image, stamp);
    output.frames.push_back({picture.time, match.counter, picture.read_from});
    output.flash.push_back(flashLevel(picture.time, picture.image, flash));
    output.psnrs.emplace_back(picture.time, match.counter ? match.psnr : kNaN);
  }
}

std::string ContentFigures::describe(const ContentGoals& goals) const {
  std::ostringstream out;
  out << "start:";
  if (std::isfinite(goals.max_picture_after_start)) out << " first picture " << ms(start.pictureAfterStart()) << " after the start;";
  if (std::isfinite(goals.max_sound_after_start)) out << " first sound " << ms(start.soundAfterStart()) << " after the start;";
  if (goals.max_sound_made_after_start && !placed_by_output) {
    out << " the first sound carried what the source made " << ms(start.soundMadeAfterStart()) << " after the "
        << (std::isnan(start.connected) ? "start" : "connection came up, " + ms(start.connected - start.start_call) +
                                                        " after the start")
        << ";";
  }
  out << " first sound " << ms(start.first_sound - start.first_picture) << " after the first picture";
  if (!placed_by_output) out << ", which showed the screen of " << ms(start.first_picture_age) << " before";
  if (goals.max_start_lead > 0) out << " and came " << ms(start.first_picture_lead) << " ahead of its sound";
  out << "; first click heard #" << (start.first_click ? std::to_string(*start.first_click) : std::string("none"));
  if (goals.from_the_start) out << ", " << ms(start.first_click_time - start.first_sound) << " after the first sound";
  if (start.first_shown_click) {
    out << "; the first whose flash the pictures could show #" << *start.first_shown_click << ", its flash "
        << (std::isnan(start.first_shown_click_offset) ? std::string("never came")
                                                       : ms(start.first_shown_click_offset) + " before it");
  }
  out << "; " << ms(start.first_skip_seconds) << " of content skipped after the first picture\n"
      << "  the last new picture " << ms(picture_span_end - last_picture) << " and the last sound " << ms(sound_span_end - last_sound)
      << " before the end of the span the source ran in\n"
      << "  tone " << tone.frequency << " Hz";
  if (goals.pitch_between_splices) out << " (" << continuity.frequency << " Hz between splices)";
  if (goals.purity_share > 0) out << ", purity " << tone.purity << " (the source's " << source_purity << ")";
  out << "; " << continuity.describe();
  if (source_continuity.seconds > 0) out << " (the source's own " << source_continuity.discontinuities << ")";
  int short_holes = 0;
  for (const auto& [from, to] : silence.runs) {
    if (to - from >= 0.01 && to - from <= kHoleSeconds) ++short_holes;
  }
  out << "\n  silence the source did not have: " << silence.describe() << "; " << holes.size() << " holes over "
      << kHoleSeconds * 1000 << " ms, " << holesPerMinute() << " a minute, and " << short_holes << " of 10 ms to "
      << kHoleSeconds * 1000 << " ms";
  if (audio_gaps) out << "; " << *audio_gaps << " holes in the audio timestamps";
  out << "\n  dips: " << sound_dips.describe() << "; with the short silences, " << dips.size();
  if (motion_end) out << "\n  the screen's last image after its motion stopped: " << motion_end->describe();
  out << "\n  pictures: " << counters.pictures << ", " << counters.unreadable << " without a readable stamp, "
      << counters.reversals << " from the past; the longest freeze " << ms(longest_freeze.seconds) << " at "
      << longest_freeze.at << ", " << freezes.size() << " freezes over " << ms(kFreezeSeconds) << ", "
      << freezesPerMinute() << " a minute; the longest content skipped " << ms(longest_gap.seconds) << " at "
      << longest_gap.at << " (each beyond the source's own pauses)";
  if (sampled_screen) {
    out << "; the sampler held off " << sampler_stalls.size() << " times over " << ms(kSamplerStallSeconds)
        << ", the longest " << ms(unseen_longest) << " where the screen changed, " << ms(unseen_seconds)
        << " in all; the display kept a read waiting "
        << ms(display_wait_longest) << " at most; " << unplaced_flashes << " flashes read too late to place";
  }
  out << "\n"
      << "  PSNR: " << psnr.describe() << "\n"
      << "  sync: " << sync.describe() << "\n"
      << "  pictures after the source: " << picture_path.describe() << "\n"
      << "  sound after the source: " << sound_path.describe() << "\n";
  if (!source_heard.pairs.empty()) out << "  the source's clicks as its input heard them: " << source_heard.describe() << "\n";
  auto per_second = [](double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << value * 1000;
    return text.str();
  };
  out << "  from " << settle_seconds << " s after the first picture on: the sound's delay grew "
      << per_second(lag_growth_per_second) << " ms a second (its scatter tells it to " << per_second(lag_growth_scatter)
      << "), the pictures' " << per_second(picture_growth_per_second) << " ms a second (its scatter tells it to "
      << per_second(picture_growth_scatter) << ", " << picture_delays.size() << " pictures each to " << ms(picture_grain)
      << "); " << (sound_stray_click < 0 ? std::string("no click strays")
                                         : "click #" + std::to_string(sound_stray_click) + " strays " + ms(sound_stray))
      << " from the line of the settled clicks' delays, a picture " << ms(picture_stray)
      << " from the pictures'; pace: sound " << settled_sound_pace << ", pictures "
      << settled_picture_pace;
  if (!repeated_clicks.empty() || !repeated_flashes.empty()) {
    out << "\n  came out more than once: " << repeated_clicks.size() << " clicks, " << repeated_flashes.size()
        << " flashes";
  }
  if (delivery && goals.real_time) out << "\n  delivery: " << measureDelivery(*delivery, goals).describe();
  return out.str();
}

namespace {

// The silence `output` has from `from` to `to` beyond what `heard` has from `made_from` to `made_to`,
// measured close to its edges: the usual windows leave out up to a window at each end of every
// silence, and a playback that runs dry again and again leaves many shorter than a window.
double silenceAdded(const PcmAudio& output, const SilenceOptions& output_level, double from, double to,
                    const PcmAudio& heard, const SilenceOptions& heard_level, double made_from, double made_to) {
  SilenceOptions own_level = output_level, source_level = heard_level;
  own_level.window_seconds = source_level.window_seconds = kFineSilenceWindowSeconds;
  const auto seconds = [](const SilenceMeasurement& silence, int rate) {
    return silence.silent_windows * static_cast<double>(std::lround(kFineSilenceWindowSeconds * rate)) / rate;
  };
  const double own = seconds(measureSilence(output.slice(from, to), own_level), output.rate);
  const double had = seconds(measureSilence(heard.slice(made_from, made_to), source_level), heard.rate);
  return std::max(own - had, 0.0);
}

}  // namespace

double silenceAddedBefore(const PcmAudio& output, const SilenceOptions& output_level, double sound_from, double click,
                          const PcmAudio& heard, const SilenceOptions& heard_level, double made) {
  // No later click bounds what is kept here.
  return silenceAdded(output, output_level, sound_from, click, heard, heard_level, made - (click - sound_from), made);
}

void settleFigures(ContentFigures& figures, double settle_seconds) {
  const double from = figures.start.first_picture + settle_seconds;
  figures.settle_seconds = settle_seconds;
  figures.settled_sync = pairsFrom(figures.sync, from);
  figures.settled_sound_pace = pace(figures.sound_path, from);
  figures.settled_picture_pace = pace(figures.picture_path, from);
  const std::vector<std::pair<double, double>> sound = delaysAfter(figures.sound_path, from);
  figures.lag_growth_per_second = growthPerSecond(sound);
  figures.lag_growth_scatter = growthUncertainty(sound, figures.lag_growth_per_second);
  std::vector<std::pair<double, double>> pictures;
  for (const auto& point : figures.picture_delays) {
    if (point.first >= from) pictures.push_back(point);
  }
  figures.picture_growth_per_second = growthPerSecond(pictures);
  figures.picture_growth_scatter = growthUncertainty(pictures, figures.picture_growth_per_second);
  const LineStray stray = farthestFromLine(sound, figures.lag_growth_per_second);
  const std::vector<EventPair> pairs = pairsAfter(figures.sound_path, from);
  figures.sound_stray = stray.index < 0 ? 0 : stray.seconds;
  figures.sound_stray_click = stray.index < 0 ? -1 : pairs[static_cast<size_t>(stray.index)].number;
  const LineStray picture_stray = farthestFromLine(runsOfFive(pictures), figures.picture_growth_per_second);
  figures.picture_stray = picture_stray.index < 0 ? 0 : picture_stray.seconds;
}

std::string ToneSpan::describe() const {
  std::ostringstream out;
  out << tone.describe() << "; " << continuity.describe();
  if (source_continuity.seconds > 0) out << " (the source's own " << source_continuity.discontinuities << ")";
  out << "; silence the source did not have: " << silence.describe() << "; " << holes.size() << " holes over "
      << kHoleSeconds * 1000 << " ms; " << sound_dips.describe();
  return out.str();
}

namespace {

// Where a span of `audio` taken from `from` on can begin: past the click and its code that `from`
// falls in, if it does. The click lies before the span, where the span's own measures cannot find
// it, and its code's tail would be read as the tone.
double pastClickAt(const PcmAudio& audio, double from) {
  const double reach = kNumberedClickSeconds + kAfterCodeSeconds;
  double begin = from;
  for (double click : findClicks(audio.slice(from - reach - 0.01, from))) {
    if (click < from && click + reach > begin) begin = click + reach;
  }
  return begin;
}

}  // namespace

ToneSpan measureToneSpan(const PcmAudio& output, double from, double to, const PcmAudio& heard, const DelayPoints& delays,
                         double frequency) {
  ToneSpan span;
  from = pastClickAt(output, from);
  span.from = from;
  span.to = to;
  span.frequency = frequency;
  const PcmAudio played = output.slice(from, to);
  span.tone = measureTone(played, frequency * 0.9, frequency * 1.1);
  span.continuity = measureToneContinuity(played, frequency);
  if (!delays.empty()) {
    // Where the source had what the span carried, by the delay in the middle of the span.
    const auto middle = std::min_element(delays.begin(), delays.end(), [&](const auto& a, const auto& b) {
      return std::abs(a.first - (from + to) / 2) < std::abs(b.first - (from + to) / 2);
    });
    span.source_continuity = measureToneContinuity(
        heard.slice(pastClickAt(heard, from - middle->second), to - middle->second), frequency);
  }
  SilenceOptions windows;
  windows.window_seconds = kSilenceWindowSeconds;
  span.silence = measureAddedSilence(played, heard, delays, 0.1, windows);
  span.silences = span.silence.runs;
  for (const auto& run : span.silences) {
    if (run.second - run.first > kHoleSeconds) span.holes.push_back(run);
  }
  span.sound_dips = measureDips(played, heard, delays);
  span.dips = dipsAndShortSilences(span.sound_dips.runs, span.silences, kHoleSeconds);
  return span;
}

ContentFigures measureContent(const ContentOutput& output, const ContentSource& source, const ContentSpan& span,
                              double settle_seconds) {
  ContentFigures figures;
  figures.tone_frequency = source.tone_frequency;
  const std::map<int, double> drawn = drawTimes(source.drawn);
  // The output's timeline against the steady clock: none, or the median delay of the pictures
  // after their drawing (a recording on its own timestamps).
  double shift = 0;
  if (!output.steady_timeline) {
    std::vector<double> delays;
    for (const StampedFrame& frame : output.frames) {
      if (!frame.counter) continue;
      const auto at = drawn.find(*frame.counter);
      if (at != drawn.end()) delays.push_back(frame.time - at->second);
    }
    shift = delays.empty() ? 0 : median(delays);
  }
  figures.shift = shift;
  auto audio_time = [&](double time) { return output.audio_time ? output.audio_time(time) : time; };

  // Only the source's own numbers are read as numbers (keepNumbersMade()).
  std::set<int64_t> clicks_made, flashes_made;
  for (const NumberedEvent& click : source.clicks) clicks_made.insert(*click.number);
  for (const NumberedEvent& flash : source.flashes) flashes_made.insert(*flash.number);
  // On the audio's own timeline, and on the output's.
  const std::vector<NumberedEvent> own_clicks =
      output.clicks ? *output.clicks
                    : keepNumbersMade(findNumberedClicks(output.audio, source.click_period), clicks_made,
                                      source.click_period);
  std::vector<NumberedEvent> clicks = own_clicks;
  for (NumberedEvent& click : clicks) click.time = audio_time(click.time);
  const std::vector<NumberedEvent> flashes =
      keepNumbersMade(findNumberedFlashes(output.flash, source.click_period), flashes_made, source.click_period);
  figures.repeated_clicks = repeatedNumbers(clicks);
  figures.repeated_flashes = repeatedNumbers(flashes);

  StreamStart& start = figures.start;
  start.start_call = span.start_call + shift;
  start.connected = span.connected + shift;
  const auto first_frame = std::find_if(output.frames.begin(), output.frames.end(),
                                        [](const StampedFrame& frame) { return frame.counter.has_value(); });
  // A source placed by the output's first picture makes that picture's age nought by its making.
  figures.placed_by_output = source.placed_by_output;
  figures.made_by_test = source.made_by_test;
  double first_picture_age = kNaN;
  if (first_frame != output.frames.end()) {
    start.first_picture = first_frame->time;
    const auto at = drawn.find(*first_frame->counter);
    if (at != drawn.end()) first_picture_age = first_frame->time - (at->second + shift);
  }
  if (!source.placed_by_output) start.first_picture_age = first_picture_age;
  const std::optional<double> sound = firstSound(output.audio, kSoundLevel);
  if (sound) start.first_sound = audio_time(*sound);
  if (!output.audio.samples.empty()) start.sound_begins = audio_time(output.audio.start_seconds);

  // The last new picture, and the last sound: a recording or a sampler that goes on after the
  // path ended ends later than either.
  {
    int newest = -1;
    for (const StampedFrame& frame : output.frames) {
      if (frame.counter && *frame.counter > newest) {
        newest = *frame.counter;
        figures.last_picture = frame.time;
      }
    }
  }
  if (const std::optional<double> last = lastSound(output.audio, kSoundLevel)) figures.last_sound = audio_time(*last);
  figures.from = std::min(start.first_picture, start.first_sound);
  figures.to = std::max(figures.last_picture, figures.last_sound);

  // Sound against pictures, by number, and each event of the source where it came out; which of
  // those never came is for the checks to tell, over the span the path should have carried.
  // A flash a sampler read too long after its read before cannot be placed: it is left out of the
  // pairs, and its click is left without one to meet.
  std::vector<NumberedEvent> placed = flashes;
  std::set<int64_t> unplaced;
  if (const std::optional<double> every = output.flash_sampled_every ? output.flash_sampled_every : output.sampled_every) {
    std::erase_if(placed, [&](const NumberedEvent& flash) {
      if (flash.span <= kPlacedWithinIntervals * *every) return false;
      if (flash.number) unplaced.insert(*flash.number);
      return true;
    });
  }
  figures.unplaced_flashes = static_cast<int>(flashes.size() - placed.size());
  figures.sync = measureAvSync(placed, clicks);
  std::set<int64_t> flashed;
  for (const NumberedEvent& flash : source.flashes) flashed.insert(*flash.number);
  // A click the source played without a flash has none to meet.
  std::erase_if(figures.sync.pairing.without_first, [&](const NumberedEvent& click) {
    return click.number && (!flashed.count(*click.number) || unplaced.count(*click.number));
  });
  figures.sync.missing_flashes = static_cast<int>(figures.sync.pairing.without_first.size());
  figures.picture_path = pairByNumber(shifted(source.flashes, shift), flashes);
  figures.sound_path = pairByNumber(shifted(source.clicks, shift), clicks);

  if (!std::isnan(source.sound_start)) {
    figures.source_sound_start = source.sound_start + shift;
    for (const NumberedEvent& click : source.clicks) {
      if (click.number == 0) figures.source_opening = click.time - source.sound_start;
    }
  }
  // The end of the span: where the test stopped taking the output, or where the source ended as
  // it would have come out, whichever was first.
  // Each kind ends where its own source ended: the pictures with the last drawing, the sound with
  // the last click, or a clip's with the clip's own sound, which runs on after its last click and
  // its last picture.
  double drawing_end = kInfinity, sound_end = kInfinity;
  if (!source.drawn.empty()) drawing_end = source.drawn.back().time + shift + figures.picture_path.median_offset;
  if (!source.clicks.empty()) {
    sound_end = source.clicks.back().time + shift + figures.sound_path.median_offset;
    if (source.made_by_test && !source.heard.samples.empty()) {
      sound_end = std::max(sound_end, source.heard.endSeconds() + shift + figures.sound_path.median_offset);
    }
  }
  const double output_end = std::isnan(span.end) ? figures.to : span.end + shift;
  figures.picture_span_end = std::min(output_end, drawing_end);
  figures.sound_span_end = std::min(output_end, sound_end);
  figures.span_end = std::isfinite(drawing_end) || std::isfinite(sound_end)
                         ? std::max(figures.picture_span_end, figures.sound_span_end)
                         : output_end;

  // The first click that came out of those the source flashed with, and the first of those whose
  // flash was drawn after the screen the first picture showed (by its stamp, else by the pictures'
  // usual delay).
  const double shown_from = !std::isnan(first_picture_age) ? start.first_picture - first_picture_age
                                                             : start.first_picture - figures.picture_path.median_offset;
  std::map<int64_t, double> flash_drawn;
  for (const NumberedEvent& flash : source.flashes) flash_drawn[*flash.number] = flash.time + shift;
  // The pictures' first step may skip what the path fell behind at its start (the start's own
  // bound holds that skip): a flash drawn inside it and never shown could not have been.
  double first_step_drawn = kNaN;
  if (first_frame != output.frames.end()) {
    for (auto frame = first_frame; frame != output.frames.end(); ++frame) {
      if (!frame->counter || *frame->counter <= *first_frame->counter) continue;
      if (const auto at = drawn.find(*frame->counter); at != drawn.end()) first_step_drawn = at->second + shift;
      break;
    }
  }
  std::set<int64_t> flashes_seen;
  for (const NumberedEvent& flash : flashes) {
    if (flash.number) flashes_seen.insert(*flash.number);
  }
  auto skipped_at_start = [&](double drawn_at, int64_t number) {
    return !std::isnan(first_step_drawn) && drawn_at < first_step_drawn && !flashes_seen.count(number);
  };
  // A copy of a number left out of the pairs is no click of the stream's own.
  std::set<double> stray;
  for (const EventPairing* pairing : {&figures.sync.pairing, &figures.sound_path}) {
    for (const NumberedEvent& copy : pairing->extra_second) stray.insert(copy.time);
  }
  auto firstClick = [&](const std::function<bool(int64_t)>& counts) -> const NumberedEvent* {
    const NumberedEvent* first = nullptr;
    for (const NumberedEvent& click : clicks) {
      if (click.number && !stray.count(click.time) && (flashed.empty() || flashed.count(*click.number) > 0) &&
          counts(*click.number) && (first == nullptr || click.time < first->time)) {
        first = &click;
      }
    }
    return first;
  };
  auto flashOffset = [&](int64_t number) {
    for (const EventPair& pair : figures.sync.pairing.pairs) {
      if (pair.number == number) return pair.offset();
    }
    return kNaN;
  };
  if (const NumberedEvent* click = firstClick([](int64_t) { return true; })) {
    start.first_click = click->number;
    start.first_click_time = click->time;
    start.first_click_offset = flashOffset(*click->number);
  }
  if (const NumberedEvent* click = firstClick([&](int64_t number) {
        const auto drawn_at = flash_drawn.find(number);
        if (drawn_at == flash_drawn.end()) return true;
        return (std::isnan(shown_from) || drawn_at->second > shown_from) && !skipped_at_start(drawn_at->second, number);
      })) {
    start.first_shown_click = click->number;
    start.first_shown_click_time = click->time;
    start.first_shown_click_offset = flashOffset(*click->number);
  }
  if (start.first_click) {
    for (const EventPair& pair : figures.sound_path.pairs) {
      if (pair.number != *start.first_click) continue;
      if (!std::isnan(first_picture_age)) start.first_picture_lead = pair.offset() - first_picture_age;
      start.first_sound_made = start.first_sound - pair.offset();
    }
  }
  figures.sound_pace = pace(figures.sound_path);
  figures.picture_pace = pace(figures.picture_path);

  // The sound: its tone between the clicks, and silence against what the source's input heard.
  const double low_hz = source.tone_frequency / 2, high_hz = std::min(source.tone_frequency * 2, 1000.0);
  const std::vector<double> raw_clicks = findClicks(output.audio);
  if (raw_clicks.size() >= 2) {
    figures.tone = measureTone(output.audio.slice(raw_clicks.front(), raw_clicks.back()), low_hz, high_hz);
  }
  // The source's clicks as its input heard them, each read from its code, against the times the
  // source gave them. Those times place the source's own sound below (its input heard them there).
  if (!source.heard.samples.empty() && !source.made_by_test) {
    std::vector<NumberedEvent> placed, read;
    for (const NumberedEvent& click : source.clicks) {
      if (!source.moved_clicks.count(*click.number)) placed.push_back(click);
    }
    for (const NumberedEvent& click : findNumberedClicks(source.heard, source.click_period)) {
      if (click.number && !click.inferred) read.push_back(click);
    }
    figures.source_heard = pairByNumber(placed, read);
  }
  const std::vector<NumberedEvent> source_clicks = shifted(source.clicks, shift);
  PcmAudio heard = source.heard;
  heard.start_seconds += shift;
  const std::vector<double> heard_clicks = findClicks(heard);
  if (heard_clicks.size() >= 2) {
    figures.source_purity = measureTone(heard.slice(heard_clicks.front(), heard_clicks.back()), low_hz, high_hz).purity;
    if (!source.made_by_test) {
      figures.source_continuity = measureToneContinuity(heard.slice(heard_clicks.front(), heard_clicks.back()),
                                                        source.tone_frequency);
    }
  }
  if (raw_clicks.size() >= 2) {
    const double frequency = figures.tone.frequency > 0 ? figures.tone.frequency : source.tone_frequency;
    figures.continuity = measureToneContinuity(output.audio.slice(raw_clicks.front(), raw_clicks.back()), frequency,
                                               kToneJumpPeriods, kNumberedClickSeconds / source.rate);
    for (ToneJump& jump : figures.continuity.jumps) jump.at = audio_time(jump.at);
  }
  if (sound && !heard.samples.empty()) {
    SilenceOptions windows;
    windows.window_seconds = kSilenceWindowSeconds;
    figures.silence = measureAddedSilence(output.audio.slice(*sound, output.audio.endSeconds()), heard,
                                          clickDelays(own_clicks, source_clicks), 0.1, windows);
    figures.sound_dips =
        measureDips(output.audio.slice(*sound, output.audio.endSeconds()), heard, clickDelays(own_clicks, source_clicks));
    // Between each two clicks, how much the delay grew and the silence the path added there.
    SilenceOptions own_level, source_level;
    own_level.reference_rms = measureSilence(output.audio).reference_rms;
    source_level.reference_rms = measureSilence(heard).reference_rms;
    const EventPairing pairs = pairByNumber(source_clicks, own_clicks);
    if (!pairs.pairs.empty()) {
      const EventPair& first = pairs.pairs.front();
      start.silence_before_first_click =
          silenceAddedBefore(output.audio, own_level, *sound, first.second, heard, source_level, first.first);
    }
    // From the click before, even where a silence swallowed the clicks between.
    for (size_t i = 1; i < pairs.pairs.size(); ++i) {
      const EventPair& before = pairs.pairs[i - 1];
      const EventPair& pair = pairs.pairs[i];
      figures.sound_intervals.push_back(
          {pair.number, audio_time(before.second), audio_time(pair.second), pair.offset() - before.offset(),
           silenceAdded(output.audio, own_level, before.second, pair.second, heard, source_level, before.first,
                        pair.first)});
    }
  }
  figures.audio_gaps = output.audio_gaps;
  figures.delivery = output.delivery;
  if (figures.delivery && !output.steady_timeline) {
    for (DeliveryTrack* track : {&figures.delivery->sound, &figures.delivery->pictures}) {
      for (DeliveryPoint& point : track->points) point.captured -= shift;
    }
  }
  for (const auto& [from, to] : figures.silence.runs) {
    figures.silences.emplace_back(audio_time(from), audio_time(to));
    if (to - from > kHoleSeconds) figures.holes.push_back(figures.silences.back());
  }
  {
    std::vector<std::pair<double, double>> dips;
    for (const auto& [from, to] : figures.sound_dips.runs) dips.emplace_back(audio_time(from), audio_time(to));
    figures.dips = dipsAndShortSilences(dips, figures.silences, kHoleSeconds);
  }

  // The pictures from the first on.
  std::vector<StampedFrame> frames;
  for (const StampedFrame& frame : output.frames) {
    if (frame.time >= start.first_picture) frames.push_back(frame);
  }
  figures.counters = analyzeCounters(frames);
  figures.frames = frames;
  figures.picture_held = picturesHeld(frames, figures.picture_path);
  // Each step from one new picture to the next: how long it took and how much content it moved
  // on, each beyond what the source itself paused between the two drawings; and each new picture's
  // delay after its drawing.
  const SourcePauses pauses(source.drawn);
  figures.drawing_interval = pauses.usual();
  // A picture of a drawn screen shows a drawing from up to an interval before it was taken; a clip's
  // pictures are its drawings.
  figures.picture_grain = (source.made_by_test ? 0 : pauses.usual()) + output.sampled_every.value_or(0);
  // A sampled screen shows each picture held for as long as its reads found it there: where the
  // sampler began the read that found the next one late, the change lies somewhere in the time it
  // was away, of which only one interval counts as the picture's. A spell the sampler itself was
  // held off is no freeze nor content skipped; a picture found again after such a spell was held
  // through it. A read that waited on the display found the display holding its picture meanwhile.
  figures.sampled_screen = output.sampled_every.has_value();
  auto awayBefore = [&](size_t i) {
    if (!output.sampled_every || i == 0) return 0.0;
    const StampedFrame& last = frames[i - 1];
    const StampedFrame& read = frames[i];
    if (std::isnan(read.read_from) || std::isnan(last.read_from)) {
      return std::max(0.0, read.time - last.time - *output.sampled_every);
    }
    const double last_ended = 2 * last.time - last.read_from;
    return std::max(0.0, read.read_from - std::max(last_ended, last.read_from + *output.sampled_every));
  };
  for (const StampedFrame& read : frames) {
    if (!std::isnan(read.read_from)) {
      figures.display_wait_longest = std::max(figures.display_wait_longest, 2 * (read.time - read.read_from));
    }
  }
  struct NewPicture {
    double time;
    double drawn;
  };
  std::optional<NewPicture> newest;
  int newest_counter = -1;
  bool first_step_taken = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    const StampedFrame& frame = frames[i];
    const double away = awayBefore(i);
    if (!frame.counter || *frame.counter <= newest_counter) continue;
    const auto at = drawn.find(*frame.counter);
    if (at == drawn.end()) continue;
    figures.new_pictures.push_back(frame.time);
    // A picture read too long after the read before is not placed to its grain. The last picture
    // of a motion that stops is measured on its own (MotionEnd).
    const bool motion_end = source.motion_stops && *frame.counter == source.drawn.back().counter;
    if (!motion_end &&
        (!output.sampled_every || i == 0 || frame.time - frames[i - 1].time <= kPlacedWithinIntervals * *output.sampled_every)) {
      figures.picture_delays.emplace_back(frame.time, frame.time - (at->second + shift));
    }
    // Counters of one run do not wrap (65536 pictures); a newer one was drawn later.
    if (newest) {
      const double paused = pauses.between(newest->drawn, at->second);
      figures.unseen_longest = std::max(figures.unseen_longest, away);
      figures.unseen_seconds += away;
      if (away > kSamplerStallSeconds) figures.sampler_stalls.emplace_back(frame.time - away, frame.time);
      const double skipped = std::max(0.0, at->second - newest->drawn - paused - away);
      const double frozen = frame.time - newest->time - paused - away;
      if (!first_step_taken) {
        start.first_skip_seconds = skipped;
      } else if (skipped > figures.longest_gap.seconds) {
        figures.longest_gap = {skipped, frame.time};
      }
      if (frozen > figures.longest_freeze.seconds) figures.longest_freeze = {frozen, frame.time};
      if (frozen > kFreezeSeconds) figures.freezes.push_back({frozen, frame.time});
      first_step_taken = true;
    }
    newest_counter = *frame.counter;
    newest = NewPicture{frame.time, at->second};
  }
  // Nothing new after the last new picture is a freeze too, up to the last picture, unless that
  // picture is the source's last: the source drew nothing after it.
  if (newest && !frames.empty() && (source.drawn.empty() || newest_counter != source.drawn.back().counter)) {
    const PictureBreak last{frames.back().time - newest->time, frames.back().time};
    if (last.seconds > figures.longest_freeze.seconds) figures.longest_freeze = last;
    if (last.seconds > kFreezeSeconds) figures.freezes.push_back(last);
  }
  std::vector<double> intervals;
  for (size_t i = 1; i < source.drawn.size(); ++i) {
    const double at = source.drawn[i].time + shift;
    if (at >= figures.from && at <= figures.to) intervals.push_back(source.drawn[i].time - source.drawn[i - 1].time);
  }
  if (!intervals.empty()) {
    figures.source_freeze_seconds = *std::max_element(intervals.begin(), intervals.end()) - median(intervals);
  }
  figures.source_intervals = intervals;
  if (source.motion_stops) figures.motion_end = measureMotionEnd(frames, source.drawn, shift);
  for (const auto& [time, value] : output.psnrs) {
    if (time >= start.first_picture) figures.psnrs.push_back(value);
  }
  figures.psnr = summarizePsnr(figures.psnrs);
  settleFigures(figures, settle_seconds);
  return figures;
}

}  // namespace test_support
