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
// Events this near either end of the output are not counted missing: their partner may lie past it.
constexpr double kEdgeSeconds = 0.5;
// The first sound: a sample above -26 dBFS (the tone is at -12).
constexpr double kSoundLevel = 0.05;
// The longest silence a stall of the sound server leaves in a stream it plays or records: a
// player's small buffer run dry, beyond the source's own.
constexpr double kSilencePerSoundStall = 0.1;
// What each stall of the sound server may cost the pace of the sound against the source.
constexpr double kPacePerSoundStall = 0.005;
// Windows that still hold more than a period of every tone the tests play.
constexpr double kFineSilenceWindowSeconds = 0.0025;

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

// Output seconds per source second from the first pair to the last of those that came out from
// `from` on.
double pace(const EventPairing& pairing, double from = -std::numeric_limits<double>::infinity()) {
  const auto first = std::find_if(pairing.pairs.begin(), pairing.pairs.end(),
                                  [&](const EventPair& pair) { return pair.second >= from; });
  if (first == pairing.pairs.end() || std::next(first) == pairing.pairs.end()) return kNaN;
  const EventPair& last = pairing.pairs.back();
  return last.first > first->first ? (last.second - first->second) / (last.first - first->first) : kNaN;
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

// The figures that hold from `settle_seconds` after the first picture on.
void settle(ContentFigures& figures, double settle_seconds) {
  const double from = figures.start.first_picture + settle_seconds;
  figures.settle_seconds = settle_seconds;
  figures.settled_sync = pairsFrom(figures.sync, from);
  figures.settled_sound_pace = pace(figures.sound_path, from);
  figures.settled_picture_pace = pace(figures.picture_path, from);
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
        << (std::isnan(first_click_offset) ? std::string("never came") : ms(first_click_offset) + " before it");
  } else {
    out << ": none";
  }
  out << "; " << ms(first_skip_seconds) << " of content skipped after the first picture";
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
      << "  output from " << from << " to " << to << " (" << to - from << " s)\n"
      << "  tone: " << tone.describe() << "; the source's purity " << source_purity << "\n"
      << "  silence the source did not have: " << silence.describe() << "; " << audio_gaps
      << " holes in the audio timestamps; the source's own silence: " << source_silence.describe() << "\n"
      << "  lag kept with the path's silence, ms:";
  for (const auto& [number, kept] : lag_kept) out << " #" << number << ":" << std::lround(kept * 1000);
  out << "\n  flashes held back by a freeze, ms:";
  for (const auto& [number, held] : picture_held) out << " #" << number << ":" << std::lround(held * 1000);
  out << "\n"
      << "  pictures: " << counters.describe() << "; longest content skipped " << ms(longest_gap_seconds)
      << " from " << longest_gap_from << "; the source's own longest pause " << ms(source_freeze_seconds)
      << ", its pauses " << source_pause_share * 100 << "% of the run\n"
      << "  PSNR: " << psnr.describe() << "\n"
      << "  sync: " << sync.describe() << "\n"
      << "  pictures after the source: " << picture_path.describe() << "\n"
      << "  sound after the source: " << sound_path.describe() << "\n"
      << "  the source's clicks as its input heard them: " << source_heard.describe() << "\n"
      << "  the sound's lag grew " << ms(lag_growth) << "; pace: sound " << sound_pace << ", pictures "
      << picture_pace << "; from " << settle_seconds << " s after the first picture on: sound " << settled_sound_pace
      << ", pictures " << settled_picture_pace;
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

ContentFigures measureContent(const ContentOutput& output, const ContentSource& source, double start_call,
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
  auto audio_time = [&](double time) { return output.audio_time ? output.audio_time(time) : time; };

  // Only the source's own numbers are read as numbers (keepNumbersMade()).
  std::set<int64_t> clicks_made, flashes_made;
  for (const NumberedEvent& click : source.clicks) clicks_made.insert(*click.number);
  for (const NumberedEvent& flash : source.flashes) flashes_made.insert(*flash.number);
  // On the audio's own timeline, and on the output's.
  const std::vector<NumberedEvent> own_clicks =
      keepNumbersMade(findNumberedClicks(output.audio, source.click_period), clicks_made, source.click_period);
  std::vector<NumberedEvent> clicks = own_clicks;
  for (NumberedEvent& click : clicks) click.time = audio_time(click.time);
  const std::vector<NumberedEvent> flashes =
      keepNumbersMade(findNumberedFlashes(output.flash, source.click_period), flashes_made, source.click_period);

  StreamStart& start = figures.start;
  start.start_call = start_call + shift;
  const auto first_frame = std::find_if(output.frames.begin(), output.frames.end(),
                                        [](const StampedFrame& frame) { return frame.counter.has_value(); });
  if (first_frame != output.frames.end()) {
    start.first_picture = first_frame->time;
    const auto at = drawn.find(*first_frame->counter);
    if (at != drawn.end()) start.first_picture_age = first_frame->time - (at->second + shift);
  }
  if (const std::optional<double> sound = firstSound(output.audio, kSoundLevel)) start.first_sound = audio_time(*sound);

  const double picture_end = output.frames.empty() ? kNaN : output.frames.back().time;
  const double sound_end = output.audio.samples.empty() ? kNaN : audio_time(output.audio.endSeconds());
  figures.from = std::min(start.first_picture, start.first_sound);
  figures.to = std::max(picture_end, sound_end);
  // Where both pictures and sound came out.
  EventPairingOptions both;
  both.from = std::max(start.first_picture, start.first_sound) + kEdgeSeconds;
  both.to = std::min(picture_end, sound_end) - kEdgeSeconds;

  // Sound against pictures, by number. A click the source played without a flash has none to meet.
  figures.sync = measureAvSync(flashes, clicks, both);
  std::set<int64_t> flashed;
  for (const NumberedEvent& flash : source.flashes) flashed.insert(*flash.number);
  std::vector<NumberedEvent>& alone = figures.sync.pairing.without_first;
  alone.erase(std::remove_if(alone.begin(), alone.end(),
                             [&](const NumberedEvent& click) { return click.number && !flashed.count(*click.number); }),
              alone.end());
  figures.sync.missing_flashes = static_cast<int>(alone.size());

  // Each event of the source where it came out.
  figures.picture_path = pairByNumber(shifted(source.flashes, shift), flashes, both);
  figures.sound_path = pairByNumber(shifted(source.clicks, shift), clicks, both);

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
          counts(*click.number) &&
          (first == nullptr || click.time < first->time)) {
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
  const std::vector<double> delays = figures.sound_path.offsets();
  if (delays.size() >= 6) {
    figures.lag_growth = median(std::vector<double>(delays.end() - 3, delays.end())) -
                         median(std::vector<double>(delays.begin(), delays.begin() + 3));
  }
  figures.sound_pace = pace(figures.sound_path);
  figures.picture_pace = pace(figures.picture_path);
  settle(figures, settle_seconds);

  // The sound: its tone between the clicks, and silence against what the source's input heard.
  const double low_hz = source.tone_frequency / 2, high_hz = std::min(source.tone_frequency * 2, 1000.0);
  const std::vector<double> raw_clicks = findClicks(output.audio);
  if (raw_clicks.size() >= 2) {
    figures.tone = measureTone(output.audio.slice(raw_clicks.front(), raw_clicks.back()), low_hz, high_hz);
  }
  // The source's clicks as its input heard them, on the steady clock and on the output's timeline.
  const std::vector<NumberedEvent> heard_numbered = findNumberedClicks(source.heard, source.click_period);
  if (!source.heard.samples.empty()) figures.source_heard = pairByNumber(source.clicks, heard_numbered);
  std::vector<NumberedEvent> source_clicks = heard_numbered;
  for (NumberedEvent& click : source_clicks) click.time += shift;
  PcmAudio heard = source.heard;
  heard.start_seconds += shift;
  const std::vector<double> heard_clicks = findClicks(heard);
  if (heard_clicks.size() >= 2) {
    figures.source_purity = measureTone(heard.slice(heard_clicks.front(), heard_clicks.back()), low_hz, high_hz).purity;
  }
  if (const std::optional<double> sound = firstSound(output.audio, kSoundLevel); sound && !heard.samples.empty()) {
    figures.silence = measureAddedSilence(output.audio.slice(*sound, output.audio.endSeconds()), heard,
                                          clickDelays(own_clicks, source_clicks));
    if (heard_clicks.size() >= 2) figures.source_silence = measureSilence(heard.slice(heard_clicks.front(), heard_clicks.back()));
    // Between each two clicks, the growth of the lag that the path's extra silence accounts for.
    SilenceOptions own_level, source_level;
    own_level.reference_rms = measureSilence(output.audio).reference_rms;
    source_level.reference_rms = measureSilence(heard).reference_rms;
    const EventPairing pairs = pairByNumber(source_clicks, own_clicks);
    // Before the first click the growth cannot be told; the silence the path added there can.
    double kept = 0;
    if (!pairs.pairs.empty()) {
      const EventPair& first = pairs.pairs.front();
      kept = silenceAddedBefore(output.audio, own_level, *sound, first.second, heard, source_level, first.first);
    }
    for (size_t i = 0; i < pairs.pairs.size(); ++i) {
      const EventPair& pair = pairs.pairs[i];
      // From the click before, even where a silence swallowed the clicks between.
      if (i > 0) {
        const EventPair& before = pairs.pairs[i - 1];
        const double growth = pair.offset() - before.offset();
        const double added =
            silenceAdded(output.audio, own_level, before.second, pair.second, heard, source_level, before.first, pair.first);
        // The silences' edges, and what the two sides' levels tell apart.
        kept += std::min(std::max(growth, 0.0), added + 0.02);
      }
      figures.lag_kept[pair.number] = kept;
    }
  }
  figures.audio_gaps = output.audio_gaps;

  // The pictures from the first on.
  std::vector<StampedFrame> frames;
  for (const StampedFrame& frame : output.frames) {
    if (frame.time >= start.first_picture) frames.push_back(frame);
  }
  figures.counters = analyzeCounters(frames);
  figures.picture_held = picturesHeld(frames, figures.picture_path);
  std::optional<double> newest_drawn;
  int newest = -1;
  bool first_step_taken = false;
  for (const StampedFrame& frame : frames) {
    if (!frame.counter) continue;
    const auto at = drawn.find(*frame.counter);
    if (at == drawn.end()) continue;
    // Counters of one run do not wrap (65536 pictures); a newer one was drawn later.
    if (newest_drawn && *frame.counter > newest) {
      const double skipped = at->second - *newest_drawn;
      if (!first_step_taken) {
        start.first_skip_seconds = skipped;
      } else if (skipped > figures.longest_gap_seconds) {
        figures.longest_gap_seconds = skipped;
        figures.longest_gap_from = frame.time;
      }
      first_step_taken = true;
    }
    if (*frame.counter > newest) {
      newest = *frame.counter;
      newest_drawn = at->second;
    }
  }
  std::vector<double> intervals;
  for (size_t i = 1; i < source.drawn.size(); ++i) {
    const double at = source.drawn[i].time + shift;
    if (at >= figures.from && at <= figures.to) intervals.push_back(source.drawn[i].time - source.drawn[i - 1].time);
  }
  if (!intervals.empty()) {
    const double usual = median(intervals);
    figures.source_freeze_seconds = *std::max_element(intervals.begin(), intervals.end()) - usual;
    double paused = 0;
    for (double interval : intervals) paused += std::max(0.0, interval - usual);
    figures.source_pause_share = figures.to > figures.from ? paused / (figures.to - figures.from) : 0;
  }
  std::vector<double> psnrs;
  for (const auto& [time, value] : output.psnrs) {
    if (time >= start.first_picture) psnrs.push_back(value);
  }
  figures.psnr = summarizePsnr(psnrs);
  return figures;
}

std::vector<std::string> checkContent(const ContentFigures& measured, const ContentGoals& goals,
                                      const RunEvidence& evidence) {
  ContentFigures figures = measured;
  if (figures.settle_seconds != goals.settle_seconds) settle(figures, goals.settle_seconds);
  std::vector<std::string> missed;
  auto fail = [&](const std::string& what) { missed.push_back(what); };
  auto str = [](double value) {
    std::ostringstream out;
    out << value;
    return out.str();
  };
  const int stalls = evidence.sound_stalls + evidence.playout_underruns;
  const StreamStart& start = figures.start;

  if (std::isnan(start.first_picture)) fail("no picture with a readable stamp came out");
  if (std::isnan(start.first_sound)) fail("no sound came out");
  if (!missed.empty()) return missed;

  // Pitch and purity of the tone; pictures in order, readable and close to their drawing. These
  // hold at any speed.
  if (!(std::abs(figures.tone.frequency - figures.tone_frequency) <= goals.pitch_tolerance * figures.tone_frequency)) {
    fail("the tone at " + str(figures.tone.frequency) + " Hz, not " + str(figures.tone_frequency) + " Hz");
  }
  if (figures.source_purity > 0 && figures.tone.purity < goals.purity_share * figures.source_purity) {
    fail("the tone's purity " + str(figures.tone.purity) + " is under " + str(goals.purity_share) + " of the source's " +
         str(figures.source_purity));
  }
  if (figures.counters.reversals > 0) fail(std::to_string(figures.counters.reversals) + " pictures from the past");
  if (figures.counters.pictures == 0 ||
      figures.counters.unreadable > goals.max_unreadable_share * figures.counters.pictures) {
    fail(std::to_string(figures.counters.unreadable) + " of " + std::to_string(figures.counters.pictures) +
         " pictures without a readable stamp");
  }
  if (figures.psnr.pictures == 0 || figures.psnr.share_below > goals.max_share_below_psnr) {
    fail(figures.psnr.describe() + ": more than " + str(goals.max_share_below_psnr * 100) + "% under");
  }
  if (!start.first_click) fail("no numbered click came out");
  if (!goals.real_time) return missed;

  // The start.
  if (std::isnan(start.start_call)) fail("the time of the start call was not given: the start is not measured");
  if (!start.first_shown_click) {
    fail("no numbered click came out whose flash the pictures could show");
  } else if (std::isnan(start.first_shown_click_offset)) {
    fail("the first click heard whose flash the pictures could show, #" + std::to_string(*start.first_shown_click) +
         ", came without its flash");
  }
  if (!(start.pictureAfterStart() <= goals.max_picture_after_start)) {
    fail("the first picture came " + ms(start.pictureAfterStart()) + " after the start (at most " +
         ms(goals.max_picture_after_start) + ")");
  }
  if (!(start.soundAfterStart() <= goals.max_sound_after_start)) {
    fail("the first sound came " + ms(start.soundAfterStart()) + " after the start (at most " +
         ms(goals.max_sound_after_start) + ")");
  }
  // Sound against pictures: each pair, the sound late by at most the goal, what the sound server's
  // stalls cost and the silence the path left before it (a stall kept as lag), and what a receiver's
  // playback that raises its buffer when it runs dry queued up.
  auto late_bound = [&](int64_t number, double late) {
    const auto kept = figures.lag_kept.find(number);
    return late + (kept == figures.lag_kept.end() ? 0 : kept->second) +
           evidence.playout_underruns * evidence.playout_lag_per_underrun_seconds;
  };
  // Early likewise by as much as a freeze held its picture back.
  auto early_bound = [&](int64_t number, double early) {
    const auto held = figures.picture_held.find(number);
    return early + (held == figures.picture_held.end() ? 0 : held->second);
  };
  // A flash is known to lie between two pictures: each pair holds within half that interval.
  auto outside = [&](const EventPair& pair, double early, double late) {
    return pair.offset() + pair.uncertainty() < -early_bound(pair.number, early) ||
           pair.offset() - pair.uncertainty() > late_bound(pair.number, late);
  };
  auto pair_text = [&](const EventPair& pair, double early, double late) {
    return "#" + std::to_string(pair.number) + ": sound " + ms(pair.offset()) + " +- " + ms(pair.uncertainty()) +
           " after its picture (" + ms(-early_bound(pair.number, early)) + ".." + ms(late_bound(pair.number, late)) + ")";
  };
  if (start.first_shown_click && !std::isnan(start.first_shown_click_offset)) {
    const double early = goals.first_click_early.value_or(goals.av_early);
    const double late = goals.first_click_late.value_or(goals.av_late);
    for (const EventPair& pair : figures.sync.pairing.pairs) {
      if (pair.number == *start.first_shown_click && outside(pair, early, late)) {
        fail("the first click heard with its flash, " + pair_text(pair, early, late));
      }
    }
  }
  const std::string settled_span = "from " + str(goals.settle_seconds) + " s after the first picture on";
  if (figures.settled_sync.offsets.empty()) fail("no click came with its flash " + settled_span);
  std::vector<std::string> off;
  for (const EventPair& pair : figures.settled_sync.pairing.pairs) {
    if (outside(pair, goals.av_early, goals.av_late)) off.push_back(pair_text(pair, goals.av_early, goals.av_late));
  }
  if (!off.empty()) {
    std::string text = std::to_string(off.size()) + " of " + std::to_string(figures.settled_sync.offsets.size()) +
                       " clicks " + settled_span + " off their picture, the first " + off.front();
    if (off.size() > 1) text += ", the last " + off.back();
    fail(text);
  }
  // Every event came out, and each click with its flash.
  if (!figures.picture_path.without_second.empty()) {
    fail(std::to_string(figures.picture_path.without_second.size()) + " flashes of the source did not come out");
  }
  if (static_cast<int>(figures.sound_path.without_second.size()) > stalls) {
    fail(std::to_string(figures.sound_path.without_second.size()) + " clicks of the source did not come out");
  }
  if (figures.sync.missing_clicks + figures.sync.missing_flashes > stalls) {
    fail(std::to_string(figures.sync.missing_clicks) + " flashes without their click and " +
         std::to_string(figures.sync.missing_flashes) + " clicks without their flash");
  }
  // Silence where the source had sound, and holes in the timestamps.
  const double sound_seconds = figures.silence.windows * 0.01;
  const double source_silence = figures.source_silence.silent_windows * 0.01;
  // The source's stalls are in what its input heard; the receiver's are not.
  const double allowed_silence = goals.max_silence_share * sound_seconds + source_silence +
                                 evidence.playout_underruns * kSilencePerSoundStall;
  if (figures.silence.windows < 100) fail("too little sound to measure silence in: " + figures.silence.describe());
  if (figures.silence.seconds > allowed_silence) {
    fail("silence the source did not have: " + ms(figures.silence.seconds) + " (at most " + ms(allowed_silence) + ")");
  }
  const double longest_allowed = goals.max_silence_seconds + figures.source_silence.longest_seconds +
                                 (stalls > 0 ? std::max(kSilencePerSoundStall, evidence.longest_stall_seconds) : 0);
  if (figures.silence.longest_seconds > longest_allowed) {
    fail("the longest silence the source did not have: " + ms(figures.silence.longest_seconds) + " (at most " +
         ms(longest_allowed) + ")");
  }
  if (figures.audio_gaps > stalls) fail(std::to_string(figures.audio_gaps) + " holes in the audio timestamps");
  // Pictures: the rate, freezes and content skipped beyond the source's own pauses.
  const double min_rate = goals.min_rate_share * goals.fps * (1 - figures.source_pause_share);
  if (figures.counters.distinct_per_second < min_rate) {
    fail(str(figures.counters.distinct_per_second) + " new pictures a second (at least " + str(min_rate) + ")");
  }
  const double own_pause = figures.source_freeze_seconds;
  if (figures.counters.longest_freeze_seconds > goals.max_freeze_seconds + own_pause) {
    fail("a freeze of " + ms(figures.counters.longest_freeze_seconds) + " from " +
         str(figures.counters.longest_freeze_from) + " (at most " + ms(goals.max_freeze_seconds) +
         " beyond the source's own pause of " + ms(own_pause) + ")");
  }
  const double first_skip_allowed = goals.max_first_skip_seconds.value_or(goals.max_gap_seconds) + own_pause;
  if (start.first_skip_seconds > first_skip_allowed) {
    fail(ms(start.first_skip_seconds) + " of content skipped after the first picture (at most " +
         ms(first_skip_allowed) + ")");
  }
  if (figures.longest_gap_seconds > goals.max_gap_seconds + own_pause) {
    fail(ms(figures.longest_gap_seconds) + " of content skipped at " + str(figures.longest_gap_from) + " (at most " +
         ms(goals.max_gap_seconds) + " beyond the source's own pause of " + ms(own_pause) + ")");
  }
  // Sound and pictures at one pace once settled.
  const double tolerance = goals.pace_tolerance + stalls * kPacePerSoundStall;
  if (!(std::abs(figures.settled_sound_pace / figures.settled_picture_pace - 1) <= tolerance)) {
    fail("the sound goes at " + str(figures.settled_sound_pace) + " and the pictures at " +
         str(figures.settled_picture_pace) + " of the source's pace " + settled_span);
  }
  return missed;
}

}  // namespace test_support
