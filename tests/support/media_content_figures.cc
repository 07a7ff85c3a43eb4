#include "tests/support/media_content_figures.h"

#include <algorithm>
#include <cmath>
#include <functional>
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
// Delays are taken at the first and the last this many events of a run, and a click's delay is
// held against the median of its own and the clicks this many either side of it: a lag that
// comes and stays for two clicks or more is no jitter.
constexpr size_t kDelayEnds = 3;
constexpr size_t kJitterNeighbours = 1;

}  // namespace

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

double median(std::vector<double> values) {
  if (values.empty()) return kNaN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string ms(double seconds) {
  if (std::isnan(seconds)) return "none";
  return std::to_string(std::lround(seconds * 1000)) + " ms";
}

std::vector<NumberedEvent> shifted(std::vector<NumberedEvent> events, double by) {
  for (NumberedEvent& event : events) event.time += by;
  return events;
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

// The delay at the last kDelayEnds pairs from `from` on less that at the first kDelayEnds.
double delayGrowth(const EventPairing& pairing, double from) {
  const std::vector<EventPair> pairs = pairsAfter(pairing, from);
  if (pairs.size() < 2 * kDelayEnds) return 0;
  std::vector<double> first, last;
  for (size_t i = 0; i < kDelayEnds; ++i) {
    first.push_back(pairs[i].offset());
    last.push_back(pairs[pairs.size() - 1 - i].offset());
  }
  return median(last) - median(first);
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

void addPictures(ContentOutput& output, const std::vector<TimedPicture>& pictures, const PictureArea& stamp,
                 const PictureArea& flash) {
  for (const TimedPicture& picture : pictures) {
    const StampedPictureMatch match = matchStampedPicture(picture.image, stamp);
    output.frames.push_back({picture.time, match.counter});
    output.flash.push_back(flashLevel(picture.time, picture.image, flash));
    output.psnrs.emplace_back(picture.time, match.counter ? match.psnr : kNaN);
  }
}

std::string StreamStart::describe() const {
  std::ostringstream out;
  out << "first picture " << ms(pictureAfterStart()) << " (showing the screen of " << ms(first_picture_age)
      << " before) and first sound " << ms(soundAfterStart()) << " after the start; first click heard";
  if (first_click) {
    out << " #" << *first_click << ", " << ms(first_click_time - start_call) << " after the start, its flash "
        << (std::isnan(first_click_offset) ? std::string("never came") : ms(first_click_offset) + " before it")
        << ", " << ms(silence_before_first_click) << " of silence added before it";
  } else {
    out << ": none";
  }
  out << "; " << ms(first_skip_seconds) << " of content skipped after the first picture; the first picture "
      << ms(first_picture_lead) << " ahead of its sound";
  if (first_shown_click && first_shown_click != first_click) {
    out << "; the first whose flash the pictures could show #" << *first_shown_click << ", "
        << ms(first_shown_click_time - start_call) << " after the start, its flash "
        << (std::isnan(first_shown_click_offset) ? std::string("never came")
                                                 : ms(first_shown_click_offset) + " before it");
  }
  return out.str();
}

std::string ContentFigures::describe() const {
  std::ostringstream out;
  out << "start: " << start.describe() << "\n"
      << "  output from " << from << " to " << to << " (" << to - from << " s); the last picture " << last_picture
      << ", the last sound " << last_sound << ", the source carried to " << span_end << "\n"
      << "  tone: " << tone.describe() << "; the source's purity " << source_purity << "\n"
      << "  silence the source did not have: " << silence.describe() << "; " << audio_gaps
      << " holes in the audio timestamps; the source's own silence: " << source_silence.describe() << "\n"
      << "  between the clicks, the delay grown and the silence added, ms:";
  for (const SoundInterval& interval : sound_intervals) {
    out << " #" << interval.number << ":" << std::lround(interval.growth * 1000) << "/"
        << std::lround(interval.added_silence * 1000);
  }
  out << "\n  flashes held back by a freeze, ms:";
  for (const auto& [number, held] : picture_held) out << " #" << number << ":" << std::lround(held * 1000);
  out << "\n"
      << "  pictures: " << counters.describe() << "; beyond the source's own pauses: the longest freeze "
      << ms(longest_freeze.seconds) << " at " << longest_freeze.at << ", the longest content skipped "
      << ms(longest_gap.seconds) << " at " << longest_gap.at << "; the source's own longest pause "
      << ms(source_freeze_seconds) << "\n"
      << "  PSNR: " << psnr.describe() << "\n"
      << "  sync: " << sync.describe() << "\n"
      << "  pictures after the source: " << picture_path.describe() << "\n"
      << "  sound after the source: " << sound_path.describe() << "\n"
      << "  the source's clicks as its input heard them: " << source_heard.describe() << "\n"
      << "  from " << settle_seconds << " s after the first picture on: the sound's delay grew " << ms(lag_growth)
      << ", the pictures' " << ms(picture_delay_growth) << "; "
      << (sound_jitter_click < 0 ? std::string("no click strays")
                                 : "click #" + std::to_string(sound_jitter_click) + " strays " + ms(sound_jitter))
      << " from the delay of its neighbours; pace: sound " << settled_sound_pace
      << ", pictures " << settled_picture_pace << " (over the whole output " << sound_pace << ", " << picture_pace
      << ")";
  if (!repeated_clicks.empty() || !repeated_flashes.empty()) {
    out << "\n  came out more than once: " << repeated_clicks.size() << " clicks, " << repeated_flashes.size()
        << " flashes";
  }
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
  figures.lag_growth = delayGrowth(figures.sound_path, from);
  figures.picture_delay_growth = delayGrowth(figures.picture_path, from);
  figures.sound_jitter = 0;
  figures.sound_jitter_click = -1;
  const std::vector<EventPair> pairs = pairsAfter(figures.sound_path, from);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i < kJitterNeighbours || i + kJitterNeighbours >= pairs.size()) continue;
    std::vector<double> around;
    for (size_t j = i - kJitterNeighbours; j <= i + kJitterNeighbours; ++j) around.push_back(pairs[j].offset());
    const double strays = std::abs(pairs[i].offset() - median(around));
    if (strays > figures.sound_jitter) {
      figures.sound_jitter = strays;
      figures.sound_jitter_click = pairs[i].number;
    }
  }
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
  const auto first_frame = std::find_if(output.frames.begin(), output.frames.end(),
                                        [](const StampedFrame& frame) { return frame.counter.has_value(); });
  if (first_frame != output.frames.end()) {
    start.first_picture = first_frame->time;
    const auto at = drawn.find(*first_frame->counter);
    if (at != drawn.end()) start.first_picture_age = first_frame->time - (at->second + shift);
  }
  const std::optional<double> sound = firstSound(output.audio, kSoundLevel);
  if (sound) start.first_sound = audio_time(*sound);

  figures.last_picture = output.frames.empty() ? kNaN : output.frames.back().time;
  figures.last_sound = output.audio.samples.empty() ? kNaN : audio_time(output.audio.endSeconds());
  figures.from = std::min(start.first_picture, start.first_sound);
  figures.to = std::max(figures.last_picture, figures.last_sound);

  // Sound against pictures, by number, and each event of the source where it came out; which of
  // those never came is for the checks to tell, over the span the path should have carried.
  figures.sync = measureAvSync(flashes, clicks);
  std::set<int64_t> flashed;
  for (const NumberedEvent& flash : source.flashes) flashed.insert(*flash.number);
  // A click the source played without a flash has none to meet.
  std::erase_if(figures.sync.pairing.without_first,
                [&](const NumberedEvent& click) { return click.number && !flashed.count(*click.number); });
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
  double source_end = -kInfinity;
  if (!source.drawn.empty()) source_end = source.drawn.back().time + shift + figures.picture_path.median_offset;
  if (!source.clicks.empty()) {
    source_end = std::max(source_end, source.clicks.back().time + shift + figures.sound_path.median_offset);
  }
  figures.span_end = std::isnan(span.end) ? figures.to : span.end + shift;
  if (std::isfinite(source_end)) figures.span_end = std::min(figures.span_end, source_end);

  // The first click that came out of those the source flashed with, and the first of those whose
  // flash was drawn after the screen the first picture showed (by its stamp, else by the pictures'
  // usual delay).
  const double shown_from = !std::isnan(start.first_picture_age)
                                ? start.first_picture - start.first_picture_age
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
  if (start.first_click && !std::isnan(start.first_picture_age)) {
    for (const EventPair& pair : figures.sound_path.pairs) {
      if (pair.number == *start.first_click) start.first_picture_lead = pair.offset() - start.first_picture_age;
    }
  }
  figures.sound_pace = pace(figures.sound_path);
  figures.picture_pace = pace(figures.picture_path);
  settleFigures(figures, settle_seconds);

  // The sound: its tone between the clicks, and silence against what the source's input heard.
  const double low_hz = source.tone_frequency / 2, high_hz = std::min(source.tone_frequency * 2, 1000.0);
  const std::vector<double> raw_clicks = findClicks(output.audio);
  if (raw_clicks.size() >= 2) {
    figures.tone = measureTone(output.audio.slice(raw_clicks.front(), raw_clicks.back()), low_hz, high_hz);
  }
  // The source's clicks as its input heard them, each read from its code, against the times the
  // source gave them. Those times place the source's own sound below (its input heard them there).
  if (!source.heard.samples.empty()) {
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
  }
  if (sound && !heard.samples.empty()) {
    figures.silence = measureAddedSilence(output.audio.slice(*sound, output.audio.endSeconds()), heard,
                                          clickDelays(own_clicks, source_clicks));
    if (heard_clicks.size() >= 2) figures.source_silence = measureSilence(heard.slice(heard_clicks.front(), heard_clicks.back()));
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

  // The pictures from the first on.
  std::vector<StampedFrame> frames;
  for (const StampedFrame& frame : output.frames) {
    if (frame.time >= start.first_picture) frames.push_back(frame);
  }
  figures.counters = analyzeCounters(frames);
  figures.frames = frames;
  figures.picture_held = picturesHeld(frames, figures.picture_path);
  // Each step from one new picture to the next: how long it took and how much content it moved
  // on, each beyond what the source itself paused between the two drawings.
  const SourcePauses pauses(source.drawn);
  struct NewPicture {
    double time;
    double drawn;
  };
  std::optional<NewPicture> newest;
  int newest_counter = -1;
  bool first_step_taken = false;
  for (const StampedFrame& frame : frames) {
    if (!frame.counter || *frame.counter <= newest_counter) continue;
    const auto at = drawn.find(*frame.counter);
    if (at == drawn.end()) continue;
    // Counters of one run do not wrap (65536 pictures); a newer one was drawn later.
    if (newest) {
      const double paused = pauses.between(newest->drawn, at->second);
      const double skipped = at->second - newest->drawn - paused;
      const double frozen = frame.time - newest->time - paused;
      if (!first_step_taken) {
        start.first_skip_seconds = skipped;
      } else if (skipped > figures.longest_gap.seconds) {
        figures.longest_gap = {skipped, frame.time};
      }
      if (frozen > figures.longest_freeze.seconds) figures.longest_freeze = {frozen, frame.time};
      first_step_taken = true;
    }
    newest_counter = *frame.counter;
    newest = NewPicture{frame.time, at->second};
  }
  // Nothing new after the last new picture is a freeze too, up to the last picture.
  if (newest && !frames.empty() && frames.back().time - newest->time > figures.longest_freeze.seconds) {
    figures.longest_freeze = {frames.back().time - newest->time, frames.back().time};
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
  for (const auto& [time, value] : output.psnrs) {
    if (time >= start.first_picture) figures.psnrs.push_back(value);
  }
  figures.psnr = summarizePsnr(figures.psnrs);
  return figures;
}

}  // namespace test_support
