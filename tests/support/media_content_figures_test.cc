#include "tests/support/media_content_figures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "gtest/gtest.h"
#include "tests/support/media_content_check.h"
#include "tests/support/media_content_event_code.h"
#include "tests/support/media_content_frame_stamp.h"
#include "tests/support/media_content_path_goals.h"

namespace test_support {
namespace {

// A screen of 200x120: the stamped picture at the left, the flash area at the top right.
constexpr PictureArea kStamp{0, 0, 160, 120};
constexpr PictureArea kFlash{160, 0, 40, 40};
constexpr double kStart = 1000;       // the start call, on the steady clock
constexpr double kDrawRate = 120;     // the stamped window's pictures a second
constexpr double kFps = 15;           // the path's
constexpr double kPictureDelay = 0.1;
constexpr double kSoundDelay = 0.15;  // 50 ms behind the pictures: within the goals
constexpr double kSeconds = 12;
// Where the path's sound begins, in seconds of the source.
constexpr double kSoundFrom = 0.3;
// A whole number of the tone's periods: sound put in or taken out in such pieces keeps its phase.
constexpr double kTonePeriod = 1.0 / 440;

// A live path's pieces arrive this long after their capture.
constexpr double kDeliveryLatency = 0.04;
constexpr double kSoundPacket = 0.02;

// A clip is taken this long past its own end, as a test of a player takes it.
constexpr double kAfterTheClip = 1.5;

// The source's tone at `rate`: the clicks this much closer, the pitch kept (a tempo stage's).
ToneSpec sourceTone(double rate = 1) {
  ToneSpec spec;
  spec.click_period = 1 / rate;
  spec.click_offset = 1 / rate;
  spec.numbered_clicks = true;
  spec.seconds = kSeconds / rate;
  return spec;
}

// The stamped window's drawing: a counter every 1/120 s of the source's own time from the start
// call (a clip's pictures: one every 1/15 s), the source running at `rate` (a clip played faster or
// slower), but for a pause of `pause` seconds at `pause_at` seconds of the source, after which it
// draws on from where it was.
struct Drawing {
  double rate = 1;
  double pause_at = kSeconds;
  double pause = 0;
  double draw_rate = kDrawRate;
  // The drawing ends here, in seconds of its counters, and its last picture stands still (a motion
  // that stops); by default it draws to the end.
  double stop_at = kSeconds;
  double timeOf(int counter) const {
    const double at = counter / draw_rate;
    return kStart + at / rate + (at >= pause_at ? pause : 0);
  }
  bool stops() const { return stop_at < kSeconds; }
  // The counter of the last picture drawn.
  int lastCounter() const { return static_cast<int>(std::ceil(stop_at * draw_rate)) - 1; }
  int counterAt(double time) const {
    const double since = time - kStart;
    const double paused_from = pause_at / rate;
    if (since >= paused_from && since < paused_from + pause) return static_cast<int>(std::ceil(pause_at * draw_rate)) - 1;
    const int counter = static_cast<int>(std::floor((since >= paused_from ? since - pause : since) * rate * draw_rate + 1e-9));
    return stops() ? std::min(counter, lastCounter()) : counter;
  }
};

// The source: the window drawn from the start call, a click and its flash every second of its own
// time from 1 s. A clip's (`clip`) sound is its own making and the output places it.
ContentSource makeSource(const Drawing& drawing = {}, bool clip = false) {
  ContentSource source;
  for (int counter = 0; drawing.timeOf(counter) < kStart + kSeconds / drawing.rate; ++counter) {
    if (drawing.stops() && counter > drawing.lastCounter()) break;
    source.drawn.push_back({counter, drawing.timeOf(counter)});
  }
  source.motion_stops = drawing.stops();
  for (int64_t number = 0; number < kSeconds - 1; ++number) {
    source.clicks.push_back({kStart + (1 + number) / drawing.rate, number, false, 0});
    source.flashes.push_back({kStart + (1 + number) / drawing.rate, number, false, 0});
  }
  source.heard = makeTone(sourceTone(drawing.rate));
  source.heard.start_seconds = kStart;
  source.click_period = 1 / drawing.rate;
  if (clip) {
    source.sound_start = kStart;
    source.placed_by_output = true;
    source.made_by_test = true;
  }
  return source;
}

ScreenImage screenAt(double source_time, const Drawing& drawing = {}, bool flashes = true) {
  std::vector<ColorRect> rects = stampedPictureRects(drawing.counterAt(source_time), kStamp.width, kStamp.height);
  const double since = (source_time - kStart) * drawing.rate - 1;
  if (flashes && since >= 0 && since - std::floor(since) < 0.2) {
    for (ColorRect rect : flashPictureRects(static_cast<int64_t>(std::floor(since)), kFlash.width, kFlash.height)) {
      rect.x += kFlash.x;
      rects.push_back(rect);
    }
  }
  return renderPattern(rects, kStamp.width + kFlash.width, kStamp.height);
}

// A path: pictures at 15 a second from 0.3 s after the start, each showing the screen as it was
// 0.1 s before, and the sound from 0.3 s of the source on, 0.15 s after it; or a clip's, whose
// pictures and sound come from its beginning. Its sound is edited by the source time of what it
// carries, wherever the edits before have moved it, lengths in seconds of the output.
struct Path {
  Drawing drawing;
  bool clip = false;
  // A clip the test made, played from wherever the path joined it (clip: from its beginning).
  bool made_by_test = false;
  double sound_from = kSoundFrom;  // of the source's own time
  double sound_delay = kSoundDelay;
  std::vector<TimedPicture> pictures;
  std::vector<double> shown;  // the screen's time each picture shows, where show() made it
  PcmAudio audio;
  int audio_gaps = 0;
  // The sound put in (or taken out) so far: where, in source seconds, and how much.
  std::vector<std::pair<double, double>> moved;
  // Where the pictures are the reads of a screen sampler (sampled()), its interval.
  std::optional<double> sampled_every;
  // When each piece of sound and each picture was captured and arrived (faithfulPath()'s: at a
  // constant latency).
  std::optional<Delivery> delivery;

  double rate() const { return drawing.rate; }
  // A picture at `time` of the screen as it was at `content`.
  void show(double time, double content) {
    pictures.push_back({time, screenAt(content, drawing)});
    shown.push_back(content);
  }
  // The pictures of the source from `source_at` on `seconds` later: a player that shows its
  // pictures by its sound's clock held them while its sound kept that lag.
  void lagPictures(double source_at, double seconds) {
    const double from = kStart + source_at / rate();
    for (size_t i = 0; i < pictures.size() && i < shown.size(); ++i) {
      if (shown[i] >= from) pictures[i].time += seconds;
    }
  }
  size_t frameAt(double source_seconds) const {
    double seconds = (source_seconds - sound_from) / rate();
    for (const auto& [at, by] : moved) {
      if (at < source_seconds) seconds += by;
    }
    return static_cast<size_t>(std::lround(seconds * audio.rate)) * static_cast<size_t>(audio.channels);
  }
  size_t frames(double seconds) const {
    return static_cast<size_t>(std::lround(seconds * audio.rate)) * static_cast<size_t>(audio.channels);
  }
  void silence(double from, double to) {
    std::fill(audio.samples.begin() + static_cast<long>(frameAt(from)), audio.samples.begin() + static_cast<long>(frameAt(to)), 0);
  }
  void insertSilence(double at, double seconds) {
    audio.samples.insert(audio.samples.begin() + static_cast<long>(frameAt(at)), frames(seconds), 0);
    moved.emplace_back(at, seconds);
  }
  // The sound from `at` on played again from `at` after `seconds` of it.
  void repeat(double at, double seconds) {
    const auto from = audio.samples.begin() + static_cast<long>(frameAt(at));
    const std::vector<int16_t> copy(from, from + static_cast<long>(frames(seconds)));
    audio.samples.insert(from + static_cast<long>(frames(seconds)), copy.begin(), copy.end());
    moved.emplace_back(at, seconds);
  }
  void cut(double at, double seconds) {
    const auto from = audio.samples.begin() + static_cast<long>(frameAt(at));
    audio.samples.erase(from, from + static_cast<long>(frames(seconds)));
    moved.emplace_back(at, -seconds);
  }
  // The sound from `at` on played again from `at` after `seconds` of it, the two joined by a
  // crossfade of `fade` from where the first ends, as an overlap-add splice joins them.
  void repeatCrossfaded(double at, double seconds, double fade) {
    const std::vector<int16_t> before = audio.samples;
    const size_t from = frameAt(at) + frames(seconds), back = frames(seconds), fading = frames(fade);
    audio.samples.resize(before.size() + back);
    for (size_t i = from; i < audio.samples.size(); ++i) {
      const double share = i - from < fading ? static_cast<double>(i - from) / static_cast<double>(fading) : 1;
      const double ran_on = i < before.size() && share < 1 ? before[i] : 0;
      audio.samples[i] = static_cast<int16_t>(std::lround(ran_on * (1 - share) + before[i - back] * share));
    }
    moved.emplace_back(at, seconds);
  }
  // Every picture later by `per_second` a second since the start: the pictures' delay grows.
  void driftPictures(double per_second) {
    for (TimedPicture& picture : pictures) {
      const double later = per_second * (picture.time - kStart);
      picture.time += later;
      picture.read_from += later;
    }
  }
  // No new picture from `from` to `to` seconds after the start: the last one before stays.
  void freeze(double from, double to) {
    const ScreenImage* held = nullptr;
    for (TimedPicture& picture : pictures) {
      if (picture.time < kStart + from || picture.time >= kStart + to) continue;
      if (held == nullptr) held = &picture.image;
      else picture.image = *held;
    }
  }
  // The screen the path shows read by a sampler every `every` seconds, each read taking a
  // millisecond: the path's pictures as a sampler of its display finds them.
  void sampled(double every) {
    const std::vector<TimedPicture> shown_pictures = pictures;
    pictures.clear();
    shown.clear();
    size_t showing = 0;
    for (double time = shown_pictures.front().time + every / 2; time < shown_pictures.back().time + 1 / kFps; time += every) {
      while (showing + 1 < shown_pictures.size() && shown_pictures[showing + 1].time <= time) ++showing;
      pictures.push_back({time, shown_pictures[showing].image, time - 0.0005});
    }
    sampled_every = every;
  }
  // The sampler held off from `from` to `to` seconds after the start: no read began meanwhile.
  void holdSampler(double from, double to) {
    std::erase_if(pictures, [&](const TimedPicture& read) {
      return read.read_from >= kStart + from && read.read_from < kStart + to;
    });
  }
  // The display kept each read that began from `from` to `to` seconds after the start waiting
  // until `to`, showing what it showed at `from` until then: one read, as long.
  void holdDisplay(double from, double to) {
    const auto first = std::find_if(pictures.begin(), pictures.end(),
                                    [&](const TimedPicture& read) { return read.read_from >= kStart + from; });
    if (first == pictures.end()) return;
    TimedPicture held = *first;
    held.time = (held.read_from + kStart + to) / 2;
    std::erase_if(pictures, [&](const TimedPicture& read) {
      return read.read_from >= kStart + from && read.read_from < kStart + to;
    });
    pictures.insert(std::lower_bound(pictures.begin(), pictures.end(), held,
                                     [](const TimedPicture& a, const TimedPicture& b) { return a.time < b.time; }),
                    held);
  }
  // The source's last drawing (a motion that stopped) comes `seconds` later than the path's first
  // picture of it: a sender that holds the screen's last image back. A sender's picture comes that
  // much later where the next one is later still; otherwise, and on a sampled screen, the pictures
  // until then show the drawing before it.
  void holdLastImage(double seconds) {
    const int last = drawing.lastCounter();
    const auto first = std::find_if(pictures.begin(), pictures.end(), [&](const TimedPicture& picture) {
      return matchStampedPicture(picture.image, kStamp).counter == last;
    });
    if (first == pictures.end()) return;
    const double until = first->time + seconds;
    if (!sampled_every && (std::next(first) == pictures.end() || std::next(first)->time > until)) {
      first->time = until;
      return;
    }
    for (auto picture = first; picture != pictures.end() && picture->time < until; ++picture) {
      picture->image = screenAt(drawing.timeOf(last - 1), drawing);
    }
  }
  // Every picture from the one of the source's drawing at `source_at` seconds to the one of that at
  // `source_until` shown `seconds` later: a display whose latency steps up and back. A sampled
  // screen's reads meanwhile find what it showed that much earlier; where the latency falls back,
  // pictures it overtakes are not shown.
  void laterBetween(double source_at, double source_until, double seconds) {
    auto firstShowing = [&](double source_time) {
      const int counter = drawing.counterAt(kStart + source_time / rate());
      const auto found = std::find_if(pictures.begin(), pictures.end(), [&](const TimedPicture& picture) {
        return matchStampedPicture(picture.image, kStamp).counter >= counter;
      });
      return found == pictures.end() ? std::numeric_limits<double>::infinity() : found->time;
    };
    const double from = firstShowing(source_at), until = firstShowing(source_until);
    if (!sampled_every) {
      double last = -std::numeric_limits<double>::infinity();
      for (TimedPicture& picture : pictures) {
        if (picture.time < from || picture.time >= until) continue;
        picture.time += seconds, picture.read_from += seconds;
        last = picture.time;
      }
      std::erase_if(pictures, [&](const TimedPicture& picture) { return picture.time >= until && picture.time <= last; });
      return;
    }
    const std::vector<TimedPicture> before = pictures;
    size_t showing = 0;
    for (TimedPicture& picture : pictures) {
      if (picture.time < from || picture.time >= until) continue;
      while (showing + 1 < before.size() && before[showing + 1].time <= picture.time - seconds) ++showing;
      picture.image = before[showing].image;
    }
  }
  // A share `gain` of the sound from `at` on, in source seconds: as a mixer ducks it, down over
  // `down`, at zero for `zero` and up over `up`, lengths in seconds of the output.
  // The sound's first `seconds` rising from nothing to its level.
  void fadeIn(double seconds) {
    const size_t channels = static_cast<size_t>(audio.channels);
    for (size_t i = 0; i < frames(seconds) / channels && i * channels < audio.samples.size(); ++i) {
      for (size_t c = 0; c < channels; ++c) {
        int16_t& sample = audio.samples[i * channels + c];
        sample = static_cast<int16_t>(std::lround(sample * static_cast<double>(i) / (seconds * audio.rate)));
      }
    }
  }
  void duck(double at, double down, double zero, double up) {
    const size_t from = frameAt(at), channels = static_cast<size_t>(audio.channels);
    const double total = down + zero + up;
    for (size_t i = 0; from + i * channels < audio.samples.size() && i < frames(total) / channels; ++i) {
      const double t = static_cast<double>(i) / audio.rate;
      const double gain = t < down ? 1 - t / down : t < down + zero ? 0 : (t - down - zero) / up;
      for (size_t c = 0; c < channels; ++c) {
        int16_t& sample = audio.samples[from + i * channels + c];
        sample = static_cast<int16_t>(std::lround(sample * gain));
      }
    }
  }
  // The sender held what it captured of `track` from `from` to `from + seconds` after the start until
  // then, its timestamps right: each piece as late as it was held.
  void holdDelivery(DeliveryTrack Delivery::*track, double from, double seconds) {
    for (DeliveryPoint& point : ((*delivery).*track).points) {
      if (point.captured >= kStart + from && point.captured < kStart + from + seconds) {
        point.arrived += kStart + from + seconds - point.captured;
      }
    }
  }
  // Every piece later by `per_second` a second since the start: a send queue that grows.
  void growDelivery(double per_second) {
    for (DeliveryTrack* track : {&delivery->sound, &delivery->pictures}) {
      for (DeliveryPoint& point : track->points) point.arrived += per_second * (point.captured - kStart);
    }
  }
  // Nothing after `seconds` after the start.
  void endAt(double seconds) {
    std::erase_if(pictures, [&](const TimedPicture& picture) { return picture.time > kStart + seconds; });
    audio = audio.slice(audio.start_seconds, kStart + seconds);
  }
  // The sound played `factor` times as long: its delay grows by factor - 1 a second. The last edit.
  void stretch(double factor) {
    const PcmAudio before = audio;
    const size_t n = static_cast<size_t>(static_cast<double>(before.frames()) * factor);
    audio.samples.assign(n * static_cast<size_t>(audio.channels), 0);
    for (size_t i = 0; i + 1 < n; ++i) {
      const double at = static_cast<double>(i) / factor;
      const auto low = static_cast<size_t>(at);
      if (low + 1 >= before.frames()) break;
      const double high_share = at - static_cast<double>(low);
      for (int c = 0; c < audio.channels; ++c) {
        const double value = before.samples[low * audio.channels + c] * (1 - high_share) +
                             before.samples[(low + 1) * audio.channels + c] * high_share;
        audio.samples[i * audio.channels + c] = static_cast<int16_t>(std::lround(value));
      }
    }
  }
  // The sound played `factor` times as fast, and the delay held by whole periods of the sharper
  // tone put back mid-way between the clicks, as a receiver's jitter buffer keeps it. The last edit.
  void sharpen(double factor) {
    stretch(1 / factor);
    const double period = 1 / (440 * factor);
    const auto periods_owed = [&](double at) {
      return std::lround((at - sound_from) / rate() * (1 - 1 / factor) / period);
    };
    const size_t channels = static_cast<size_t>(audio.channels);
    for (int second = static_cast<int>(kSeconds) - 1; second >= 1; --second) {
      const double at = second + 0.5;
      const long put = periods_owed(at) - periods_owed(at - 1);
      const size_t where = static_cast<size_t>(std::lround(static_cast<double>(frameAt(at) / channels) / factor)) * channels;
      const size_t length = static_cast<size_t>(std::lround(put * period * audio.rate)) * channels;
      if (put <= 0 || where < length || where > audio.samples.size()) continue;
      const std::vector<int16_t> copy(audio.samples.begin() + static_cast<long>(where - length),
                                      audio.samples.begin() + static_cast<long>(where));
      audio.samples.insert(audio.samples.begin() + static_cast<long>(where), copy.begin(), copy.end());
    }
  }
  // Where the source ended as the test knows it, and the span it is measured over.
  double sourceEnd() const { return kStart + kSeconds / rate(); }
  ContentSpan span() const { return {kStart, sourceEnd() + (clip ? kAfterTheClip : 0)}; }
};

Path faithfulPath(const Drawing& drawing = {}, double sound_from = kSoundFrom) {
  Path path;
  path.drawing = drawing;
  path.sound_from = sound_from;
  for (double time = kStart + 0.3; time < path.sourceEnd(); time += 1 / kFps) path.show(time, time - kPictureDelay);
  path.audio = makeTone(sourceTone(drawing.rate)).slice(path.sound_from / drawing.rate, kSeconds / drawing.rate);
  path.audio.start_seconds += kStart + path.sound_delay;
  path.delivery.emplace();
  path.delivery->sound.grain = kSoundPacket;
  for (double at = kStart + path.sound_from; at < path.sourceEnd(); at += kSoundPacket) {
    path.delivery->sound.points.push_back({at, at + kDeliveryLatency});
  }
  path.delivery->pictures.grain = 1 / kFps;
  for (double content : path.shown) path.delivery->pictures.points.push_back({content, content + kDeliveryLatency});
  return path;
}

// A clip's pictures, each its own drawing, without a pause.
Drawing clipDrawing(Drawing drawing = {}) {
  drawing.draw_rate = kFps;
  drawing.pause = 0;
  return drawing;
}

// A clip played from its beginning at `drawing.rate`, each of its pictures 0.1 s after it was due:
// its first, of the clip's first drawing, 0.1 s after the start, its sound from the clip's
// beginning 0.15 s after it.
Path clipPath(const Drawing& drawing = clipDrawing()) {
  Path path;
  path.drawing = drawing;
  path.clip = true;
  path.sound_from = 0;
  for (int counter = 0; drawing.timeOf(counter) < path.sourceEnd(); ++counter) {
    path.show(drawing.timeOf(counter) + kPictureDelay, drawing.timeOf(counter));
  }
  path.audio = makeTone(sourceTone(drawing.rate));
  path.audio.start_seconds += kStart + path.sound_delay;
  return path;
}

// A viewer joining a live stream: the sound from what the source made 0.2 s after the start, 1.2 s
// after it was made; the first picture, 1.3 s after the start, of a key picture 0.25 s old, which
// leads its sound by 0.95 s; the pictures held back, at half their pace, until their delay is the
// sound's.
Path joinedPath(const Drawing& drawing = clipDrawing(), double lead = 0.95) {
  Path path;
  path.drawing = drawing;
  path.made_by_test = true;
  path.sound_delay = 1.2;
  path.sound_from = 0.2;
  const double first = kStart + 1.3, age = path.sound_delay - lead;
  // Each picture of the clip from the key picture on: at first shown at half its pace, then at its
  // sound's delay.
  for (int counter = 0; drawing.timeOf(counter) < path.sourceEnd(); ++counter) {
    const double drawn = drawing.timeOf(counter);
    if (drawn < first - age - 1e-9) continue;
    path.show(std::min(2 * (drawn + age) - first, drawn + path.sound_delay), drawn);
  }
  path.audio = makeTone(sourceTone()).slice(path.sound_from, kSeconds);
  path.audio.start_seconds += kStart + path.sound_delay;
  return path;
}

// The pictures from 0.9 s on, the first of them `age` older than the rest.
void oldFirstPicture(Path& path, double age) {
  std::erase_if(path.pictures, [](const TimedPicture& picture) { return picture.time < kStart + 0.9; });
  path.pictures.front().image = screenAt(path.pictures.front().time - kPictureDelay - age);
}

ContentFigures measure(const Path& path, const ContentSource& source) {
  ContentOutput output;
  addPictures(output, path.pictures, kStamp, kFlash);
  output.audio = path.audio;
  output.audio_gaps = path.audio_gaps;
  output.sampled_every = path.sampled_every;
  output.delivery = path.delivery;
  return measureContent(output, source, path.span());
}

ContentFigures measure(const Path& path) {
  ContentSource source = makeSource(path.drawing, path.clip);
  source.made_by_test = source.made_by_test || path.made_by_test;
  return measure(path, source);
}

ContentGoals goals() {
  ContentGoals goals;
  goals.fps = kFps;
  goals.real_time = true;
  return goals;
}

// Every goal a verdict missed, at any load or not.
std::string missedBy(const ContentVerdict& verdict) {
  std::string text;
  for (const std::string& line : verdict.missed_at_any_load) text += "\n  " + line;
  for (const std::string& line : verdict.missed) text += "\n  " + line;
  return text;
}

std::string missed(const ContentFigures& figures, const RunEvidence& evidence = {}) {
  return missedBy(checkContent(figures, goals(), evidence));
}

// Stalls of the source's player of `seconds` each, at the source times given.
RunEvidence sourceStalls(const std::vector<double>& at, double seconds = 0.1) {
  RunEvidence evidence;
  for (double time : at) evidence.source_stalls.push_back({kStart + time, kStart + time + seconds});
  return evidence;
}

// A busy run at the edge of every cap: the most evidence a run may show and still be judged, and
// as much as that evidence excuses, each near its stall: the caps' number of stalls, each as long
// as the cap; a click lost near two of them, silence and kept lag near the others, holes in the
// timestamps, and the stamped window's longest pause. A live path's stalls are the source's
// player's; a player's, of the probe beside it, where the stalls of the source would have come out.
struct CappedRun {
  Path path;
  RunEvidence evidence;
};

// The stamped window with its longest pause within the cap, at 8 s of the source.
Drawing cappedDrawing(double rate = 1) {
  Drawing drawing;
  drawing.rate = rate;
  drawing.pause_at = 8;
  drawing.pause = goals().max_source_pause_seconds - 0.01;
  return drawing;
}

// A live source's drawing ends with a motion that stops: its last picture, drawn 0.4 s after a
// flash has gone dark, stands still for 1.4 s, and the path's next picture shows it.
Drawing motionEnding(Drawing drawing) {
  const double last_drawn = kStart + 0.3 + 156 / kFps - kPictureDelay - 0.001;
  int counter = 0;
  while (drawing.timeOf(counter + 1) <= last_drawn) ++counter;
  drawing.stop_at = (counter + 0.5) / drawing.draw_rate;
  return drawing;
}

// `base` drawn by cappedDrawing().
CappedRun cappedRun(const Path& base, const ContentGoals& caps = goals()) {
  CappedRun run{base, {}};
  Path& path = run.path;
  const std::vector<double> stalls = {3.45, 5.45, 7.45, 9.45};
  EXPECT_EQ(static_cast<int>(stalls.size()), caps.max_stalls);
  for (double at : stalls) {
    if (path.clip || path.sound_delay != kSoundDelay) {
      // As far before the edit it excuses on the output as a live source's stall comes out.
      const double there = kStart + (at + 0.55) / path.rate() - 0.55 + path.sound_delay;
      run.evidence.receiver_stalls.push_back({there, there + caps.max_stall_seconds});
    } else {
      run.evidence.source_stalls.push_back({kStart + at, kStart + at + caps.max_stall_seconds});
    }
    // What was captured in the stall arrives at its end.
    if (path.delivery) {
      path.holdDelivery(&Delivery::sound, at, caps.max_stall_seconds);
      path.holdDelivery(&Delivery::pictures, at, caps.max_stall_seconds);
    }
  }
  path.silence(9.6, 9.7);
  path.silence(7.995, 8.015);  // click #7
  path.insertSilence(5.6, caps.max_kept_lag);
  if (caps.pictures_follow_sound) path.lagPictures(5.6, caps.max_kept_lag);
  path.silence(3.995, 4.015);  // click #3
  path.audio_gaps = caps.max_excused_audio_gaps;
  // A freeze of the path's own as long as a short run allows (it counts none over kFreezeSeconds),
  // away from the window's pause.
  const double freeze_at = 10.3 / path.rate();
  const double interval = path.clip ? path.pictures[1].time - path.pictures[0].time : 1 / kFps;
  path.freeze(freeze_at, freeze_at + kFreezeSeconds - interval - 0.01);
  // The screen's last image as late as a sender's capturer's idle replay may bring it.
  if (path.drawing.stops()) path.holdLastImage(caps.max_last_image_wait);
  return run;
}

CappedRun cappedRun() { return cappedRun(faithfulPath(cappedDrawing())); }

// A tone that starts during the session beside the clicking one, as the late tone plays: its span
// of sound taken from a moment that falls in a click's code, the tone run on whole but for a piece
// `cut_at` seconds in (none: whole).
int lateToneJumps(double from, std::optional<double> cut_at) {
  ToneSpec clicking = sourceTone();
  clicking.channels = 1;
  ToneSpec late;
  late.frequency = 880;
  late.amplitude = 0.1;
  late.channels = 1;
  late.seconds = clicking.seconds;
  PcmAudio heard = makeTone(clicking);
  const PcmAudio tone = makeTone(late);
  for (size_t i = 0; i < heard.samples.size(); ++i) heard.samples[i] = static_cast<int16_t>(heard.samples[i] + tone.samples[i]);
  PcmAudio output = heard;
  if (cut_at) {
    // Six samples left out: a seventh of the tone's period.
    const auto at = static_cast<long>(*cut_at * output.rate);
    output.samples.erase(output.samples.begin() + at, output.samples.begin() + at + 6);
  }
  const ToneSpan span = measureToneSpan(output, from, from + 3.5, heard, {{0, 0}, {kSeconds, 0}}, 880);
  EXPECT_EQ(span.source_continuity.discontinuities, 0) << span.source_continuity.describe();
  return span.continuity.discontinuities;
}

TEST(ContentFiguresTest, AToneSpanBeginsPastTheClickItsStartFallsIn) {
  // From inside the code of the click at 2 s, and from between two clicks.
  for (const double from : {2.06, 2.1, 2.4}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(lateToneJumps(from, std::nullopt), 0) << "the code's tail was read as the tone";
    EXPECT_EQ(lateToneJumps(from, from + 1.7), 1) << "a piece left out later on";
  }
}

TEST(ContentFiguresTest, AFaithfulPathMeetsEveryGoal) {
  const ContentFigures figures = measure(faithfulPath());
  SCOPED_TRACE(figures.describe(goals()));
  const ContentVerdict verdict = checkContent(figures, goals());
  EXPECT_TRUE(verdict.judged);
  EXPECT_EQ(missedBy(verdict), "");
  EXPECT_NEAR(figures.start.pictureAfterStart(), 0.3, 1e-9);
  EXPECT_NEAR(figures.start.soundAfterStart(), 0.45, 0.001);
  EXPECT_EQ(figures.start.first_click, 0);
  EXPECT_NEAR(figures.sync.median, kSoundDelay - kPictureDelay, 1 / kFps);
  EXPECT_EQ(figures.sync.offsets.size(), static_cast<size_t>(kSeconds - 1));
  EXPECT_NEAR(figures.sound_path.median_offset, kSoundDelay, 0.001);
  EXPECT_NEAR(figures.picture_path.median_offset, kPictureDelay, 1 / kFps);
  EXPECT_NEAR(figures.counters.distinct_per_second, kFps, 0.1);
  EXPECT_EQ(figures.silence.added_windows, 0);
  EXPECT_EQ(figures.psnr.below, 0);
  EXPECT_NEAR(figures.lag_growth_per_second, 0, 0.0001);
  EXPECT_LT(figures.sound_stray, 0.001);
  EXPECT_TRUE(figures.repeated_clicks.empty());
}

// The busy run at every cap is judged and passes: each allowance earns what its evidence says.
TEST(ContentFiguresTest, ARunAtEveryCapIsJudgedAndMeetsEveryGoal) {
  const CappedRun run = cappedRun();
  const ContentFigures figures = measure(run.path);
  SCOPED_TRACE(figures.describe(goals()));
  const ContentVerdict verdict = checkContent(figures, goals(), run.evidence);
  EXPECT_TRUE(verdict.judged) << verdict.describe();
  EXPECT_EQ(missedBy(verdict), "") << verdict.describe();
  // What it took: the two clicks lost, the kept lag at its cap, the window's pause.
  EXPECT_EQ(figures.sound_path.without_second.size(), 2u);
  const std::map<int64_t, double> kept = keptLag(figures, goals(), run.evidence);
  EXPECT_NEAR(kept.rbegin()->second, goals().max_kept_lag, 0.001);
  EXPECT_NEAR(figures.source_freeze_seconds, goals().max_source_pause_seconds - 0.01, 0.002);
  // Without the evidence the same run fails.
  EXPECT_FALSE(checkContent(figures, goals()).passed());
}

// Each fault a check is for, planted in the run at every cap: it still fails, caught by the check
// that is for it, with the figure measured whole.
TEST(ContentFiguresTest, EachPlantedFaultFailsAtTheCaps) {
  struct Case {
    const char* name;
    std::function<void(Path&)> plant;
    const char* caught_by;  // a part of the goal's message
    std::function<void(const ContentFigures&)> figure;
  };
  const Case cases[] = {
      {"sound 0.3 s late", [](Path& path) { path.audio.start_seconds += 0.3; }, "after its picture",
       [](const ContentFigures& f) { EXPECT_NEAR(f.settled_sync.min, 0.35, 1 / kFps); }},
      // A whole period: pairing by nearness read it as 50 ms.
      {"sound 1 s late", [](Path& path) { path.audio.start_seconds += 1; }, "after its picture",
       [](const ContentFigures& f) { EXPECT_NEAR(f.settled_sync.min, 1.05, 1 / kFps); }},
      {"sound 1 s early", [](Path& path) { path.audio.start_seconds -= 1; }, "after its picture",
       [](const ContentFigures& f) { EXPECT_NEAR(f.settled_sync.min, -0.95, 1 / kFps); }},
      // Seven of the tone's periods put in the middle of each second: the sound falls behind by
      // 1.6 % without a gap or a change of pitch.
      {"a drift of 1.6 % with no gap",
       [](Path& path) {
         for (int second = 10; second >= 1; --second) path.repeat(second + 0.5, 7 * kTonePeriod);
       },
       "the sound's delay grew", [](const ContentFigures& f) { EXPECT_GT(f.lag_growth_per_second, 0.012); }},
      // The delay 80 ms more at every other click, without a gap: 35 periods of the tone put in
      // before one click and taken out before the next.
      {"a delay that jitters +-40 ms",
       [](Path& path) {
         for (int second = 10; second >= 1; --second) {
           if (second % 2 == 1) path.repeat(second + 0.5, 35 * kTonePeriod);
           else path.cut(second + 0.5, 35 * kTonePeriod);
         }
       },
       "from the line of the settled clicks' delays", [](const ContentFigures& f) { EXPECT_GT(f.sound_stray, 0.078); }},
      {"a freeze of 1.5 s", [](Path& path) { path.freeze(5, 6.5); }, "a freeze of",
       [](const ContentFigures& f) { EXPECT_NEAR(f.longest_freeze.seconds, 1.5, 1 / kFps); }},
      {"0.5 s of the pictures skipped",
       [](Path& path) {
         std::erase_if(path.pictures, [](const TimedPicture& picture) {
           return picture.time >= kStart + 5 && picture.time < kStart + 5.5;
         });
       },
       "of content skipped up to", [](const ContentFigures& f) { EXPECT_NEAR(f.longest_gap.seconds, 0.5, 2 / kFps); }},
      {"a hole of 0.5 s in the sound", [](Path& path) { path.silence(6.3, 6.8); }, "the longest silence",
       [](const ContentFigures& f) { EXPECT_NEAR(f.silence.longest_seconds, 0.5, 0.011); }},
      {"the first second of sound missing", [](Path& path) { path.silence(kSoundFrom, kSoundFrom + 1); },
       "after the first picture (at most",
       [](const ContentFigures& f) { EXPECT_NEAR(f.start.first_sound - f.start.first_picture, 1.15, 0.01); }},
      {"pictures stopping after 5 s",
       [](Path& path) { std::erase_if(path.pictures, [](const TimedPicture& picture) { return picture.time > kStart + 5; }); },
       "flashes of the source did not come out", [](const ContentFigures& f) { EXPECT_LT(f.last_picture, kStart + 5); }},
      {"a wrong colour in a quarter of the pictures",
       [](Path& path) {
         for (size_t i = 0; i < path.pictures.size(); i += 4) {
           for (uint32_t& pixel : path.pictures[i].image.pixels) {
             if (pixel == 0xff0000) pixel = 0xc00040;
           }
         }
       },
       "under 30 dB", [](const ContentFigures& f) { EXPECT_NEAR(f.psnr.share_below, 0.25, 0.01); }},
      {"a click played twice", [](Path& path) { path.repeat(5.95, 0.5); }, "clicks came out more than once: #5",
       [](const ContentFigures& f) { EXPECT_EQ(f.repeated_clicks, std::vector<int64_t>{5}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CappedRun run = cappedRun();
    c.plant(run.path);
    const ContentFigures figures = measure(run.path);
    const ContentVerdict verdict = checkContent(figures, goals(), run.evidence);
    EXPECT_TRUE(verdict.judged) << verdict.describe();
    const bool caught = missedBy(verdict).find(c.caught_by) != std::string::npos;
    EXPECT_TRUE(caught) << verdict.describe() << "\n" << figures.describe(goals());
    c.figure(figures);
  }
}

// A path's rows (media_content_path_goals.h) and the run that stands for it, drawn by
// cappedDrawing(), with its evidence at every cap (cappedRun()).
struct PathRows {
  const char* name;
  ContentGoals goals;
  std::function<Path()> base;
  bool live = true;  // a live source, or a clip played from its beginning
  // A sender outside the path, late once for as long as its cap.
  bool late_sender = false;
};

// A screen the controller shows, read off its display 120 times a second.
constexpr double kSampledEvery = 1.0 / 120;

ContentGoals inRealTime(ContentGoals goals) {
  goals.real_time = true;
  return goals;
}

std::vector<PathRows> everyPath() {
  const auto live = [] { return faithfulPath(motionEnding(cappedDrawing()), 0.1); };
  const auto sampled = [] {
    Path path = faithfulPath(motionEnding(cappedDrawing()), 0.1);
    path.sampled(kSampledEvery);
    return path;
  };
  const auto clip = [](double rate) { return [rate] { return clipPath(clipDrawing(cappedDrawing(rate))); }; };
  return {
      {"RTMP publish", inRealTime(rtmpPublishGoals(kFps)), live},
      {"WHIP publish", inRealTime(whipPublishGoals(kFps)), live},
      {"group, at the server", inRealTime(groupPublishedGoals(kFps)), live},
      {"group, at a member", inRealTime(groupMemberGoals(kFps)), live},
      {"one-to-one", inRealTime(oneToOneGoals(kFps)), sampled},
      {"pull, file", inRealTime(pullGoals(PullPath::kFile, kFps)), clip(1), false},
      {"pull, HLS", inRealTime(pullGoals(PullPath::kHls, kFps)), clip(1), false},
      {"pull, HTTP-FLV", inRealTime(pullGoals(PullPath::kHttpFlv, kFps)), clip(1), false},
      {"pull, WHEP", inRealTime(pullGoals(PullPath::kWhep, kFps)), clip(1), false, true},
      {"pull, RTMP", inRealTime(pullGoals(PullPath::kRtmp, kFps)), [] { return joinedPath(clipDrawing(cappedDrawing())); }, false},
      {"pull, at 0.75", inRealTime(pullRateGoals(kFps, 0.75)), clip(0.75), false},
      {"pull, at 1.5", inRealTime(pullRateGoals(kFps, 1.5)), clip(1.5), false},
  };
}

// Where a capped run's start leaves its dips, in seconds of the source: those of a receiver's
// stretch first, then those of its concealment.
double startConcealmentAt(const PathRows& rows, int dip) { return 0.35 + 0.1 * (rows.goals.start_stretch_dips + dip); }

CappedRun cappedRun(const PathRows& rows, const Path& base) {
  CappedRun run = cappedRun(base, rows.goals);
  if (rows.late_sender) {
    run.evidence.sender_late_seconds = rows.goals.max_sender_late_seconds;
    run.evidence.sender_stalls.push_back({kStart + 1.5, kStart + 1.5 + rows.goals.max_sender_late_seconds});
  }
  // A sampler held off as often as the cap, each time nearly as long as its cap.
  if (run.path.sampled_every) {
    for (double at : {2.45, 4.45, 6.45, 9.45}) run.path.holdSampler(at, at + rows.goals.max_unseen_seconds - 0.05);
  }
  // A receiver's start fading its sound as often as it may, before the settled run.
  for (int dip = 0; dip < rows.goals.start_stretch_dips; ++dip) {
    const double at = 0.35 + 0.1 * dip;
    run.path.duck(at, 0.005, 0.01, 0.005);
  }
  // A mix's fade-in from the first sound on, as long as it may be.
  if (rows.goals.opening_fade_seconds > 0) run.path.fadeIn(rows.goals.opening_fade_seconds);
  // And gapping it where its stack made up 20 ms of sound, about as long as that may leave.
  for (int dip = 0; dip < rows.goals.start_concealment_dips; ++dip) {
    const double at = startConcealmentAt(rows, dip);
    run.path.duck(at, 0.003, 0.026, 0.003);
    const double out = run.path.audio.start_seconds + (at - run.path.sound_from) / run.path.rate();
    ReceiverStretch concealed{out - 0.04, out + 0.01};
    concealed.concealed_samples = 960;
    concealed.concealment_events = 1;
    run.evidence.receiver_stretches.push_back(concealed);
  }
  return run;
}

// Where the second click of the settled run comes out, in seconds of the source.
double secondSettledClick(const Path& path, const ContentGoals& goals) {
  const ContentFigures figures = measure(path);
  const double from = figures.start.first_picture + settleSecondsFor(figures, goals);
  int seen = 0;
  for (const EventPair& pair : figures.sound_path.pairs) {
    if (pair.second >= from && ++seen == 2) return (pair.first - kStart) * path.rate();
  }
  ADD_FAILURE() << "no second settled click";
  return 0;
}

// Each path's run at every cap is judged and meets every goal of its rows.
TEST(ContentPathGoalsTest, EachPathsRunAtItsCapsMeetsItsGoals) {
  for (const PathRows& rows : everyPath()) {
    SCOPED_TRACE(rows.name);
    const CappedRun run = cappedRun(rows, rows.base());
    const ContentFigures figures = measure(run.path);
    const ContentVerdict verdict = checkContent(figures, rows.goals, run.evidence);
    EXPECT_TRUE(verdict.judged) << verdict.describe();
    EXPECT_EQ(missedBy(verdict), "") << verdict.describe() << "\n" << figures.describe(rows.goals);
  }
}

// Each fault planted in a path's run at every cap, under the rows of that path: it fails, caught by
// the check that is for it.
TEST(ContentPathGoalsTest, EachFaultFailsUnderTheRowsOfItsPath) {
  struct Plant {
    const char* name;
    std::function<bool(const PathRows&)> on;  // the paths it stands for
    std::function<void(CappedRun&, const PathRows&)> plant;
    const char* caught_by;
    // The path's run made otherwise; none: its own.
    std::function<Path()> base = {};
  };
  const auto live = [](const PathRows& rows) { return rows.live; };
  const auto every = [](const PathRows&) { return true; };
  const auto named = [](const char* name) { return [name](const PathRows& rows) { return std::string(rows.name) == name; }; };
  const auto any_of = [](std::vector<std::string> names) {
    return [names](const PathRows& rows) { return std::find(names.begin(), names.end(), rows.name) != names.end(); };
  };
  // The delay stepping up 100 ms without a gap: whole periods of the tone put in before a click.
  const auto step_before = [](CappedRun& run, double at) { run.path.repeat(at, 44 * kTonePeriod); };
  const Plant plants[] = {
      {"a drift of 2 ms a second", live, [](CappedRun& run, const PathRows&) { run.path.stretch(1.002); }, "the sound's delay grew"},
      {"pictures drifting 3 ms a second", every, [](CappedRun& run, const PathRows&) { run.path.driftPictures(0.003); },
       "the pictures' delay grew"},
      // The clicks' delays 10 ms either side of their line, which a receiver's scatter could be.
      {"a drift of 2.5 ms a second with 10 ms of scatter", any_of({"group, at a member", "pull, WHEP", "one-to-one"}),
       [](CappedRun& run, const PathRows&) {
         for (int second = 1; second <= 10; ++second) {
           if (second % 2 == 1) run.path.repeat(second + 0.5, (second == 1 ? 4 : 9) * kTonePeriod);
           else run.path.cut(second + 0.5, 9 * kTonePeriod);
         }
         run.path.stretch(1.0025);
       },
       "the sound's delay grew"},
      {"a 100 ms step of the delay at the second settled click", every,
       [&](CappedRun& run, const PathRows& rows) { step_before(run, secondSettledClick(run.path, rows.goals) - 0.5); },
       "from the line of the settled clicks' delays"},
      {"a 100 ms step of the delay in the last third", every, [&](CappedRun& run, const PathRows&) { step_before(run, 8.5); },
       "from the line of the settled clicks' delays"},
      {"a 20 ms piece repeated once a second with a 10 ms crossfade", every,
       [](CappedRun& run, const PathRows&) {
         for (int second = 1; second <= 10; ++second) {
           run.path.repeatCrossfaded(second + 0.4, 0.02, 0.01);
           run.path.cut(second + 0.8, 9 * kTonePeriod);
         }
       },
       "discontinuities of the tone"},
      {"a tenth of a period cut once a second",
       [](const PathRows& rows) { return rows.goals.tone_jump_periods < 0.1; },
       [](CappedRun& run, const PathRows&) {
         for (int second = 1; second <= 10; ++second) run.path.cut(second + 0.4, 0.1 * kTonePeriod);
       },
       "discontinuities of the tone"},
      {"10 ms of silence every 0.5 s", every,
       [](CappedRun& run, const PathRows&) {
         for (double at = 1.25; at < 11; at += 0.5) run.path.silence(at, at + 0.01 * run.path.rate());
       },
       "silence the source did not have"},
      {"a 22 ms hole every 3 s", every,
       [](CappedRun& run, const PathRows&) {
         for (double at : {1.3, 4.3, 7.3, 10.3}) run.path.silence(at, at + 0.022 * run.path.rate());
       },
       "holes over 17.5 ms"},
      {"a clip 0.4 s short", [](const PathRows& rows) { return rows.goals.to_the_end; },
       [](CappedRun& run, const PathRows&) { run.path.endAt(kSeconds / run.path.rate() + kPictureDelay - 0.4); },
       "the last new picture came"},
      {"pictures dropped evenly, 40 % of them, with the sender late at its cap four times", named("pull, WHEP"),
       [](CappedRun& run, const PathRows& rows) {
         for (double at : {4.5, 7.5, 10.5}) {
           run.evidence.sender_stalls.push_back({kStart + at, kStart + at + rows.goals.max_sender_late_seconds});
         }
         size_t i = 0;
         std::erase_if(run.path.pictures, [&](const TimedPicture&) { return i++ % 5 < 2; });
       },
       "new pictures a second"},
      {"a sampled screen late at every new picture", [](const PathRows& rows) { return std::string(rows.name) == "one-to-one"; },
       [](CappedRun& run, const PathRows&) {
         // Each read that would find the path's next picture waits 60 ms on the display.
         for (double at = 0.3 + 1 / kFps; at < kSeconds; at += 1 / kFps) run.path.holdDisplay(at, at + 0.06);
       },
       "clicks came with their flash"},
      {"a sampled screen held 250 ms every 3 s", [](const PathRows& rows) { return std::string(rows.name) == "one-to-one"; },
       [](CappedRun& run, const PathRows&) {
         for (double at : {1.35, 4.35, 7.35, 10.6}) run.path.holdDisplay(at, at + 0.25);
       },
       "freezes over 150 ms"},
      // Played twice and the delay caught up again in whole periods, as a receiver does.
      {"a 20 ms piece repeated once a second", live,
       [](CappedRun& run, const PathRows&) {
         for (int second = 1; second <= 10; ++second) {
           run.path.repeat(second + 0.4, 0.02);
           run.path.cut(second + 0.8, 9 * kTonePeriod);
         }
       },
       "discontinuities of the tone"},
      {"a 45 ms hole every 5 s", live,
       [](CappedRun& run, const PathRows&) {
         for (double at : {1.3, 6.3, 11.3}) run.path.silence(at, at + 0.045);
       },
       "holes over 17.5 ms"},
      {"the screen's last image held back until the next change", live,
       [](CappedRun& run, const PathRows&) { run.path.holdLastImage(kSeconds); }, "the screen's last image never came: the last picture shows #"},
      {"the screen's last image 0.3 s late", live, [](CappedRun& run, const PathRows&) { run.path.holdLastImage(0.3); },
       "the screen's last image #"},
      {"a 250 ms hold every 3 s", live,
       [](CappedRun& run, const PathRows&) {
         for (double at : {1.3, 4.3, 7.3}) run.path.freeze(at, at + 0.25);
       },
       "freezes over 150 ms"},
      {"a constant 0.2 s extra lag with one start-up stall", live,
       [](CappedRun& run, const PathRows&) {
         run.path.audio.start_seconds += 0.2;
         run.evidence.source_stalls.front() = {kStart + 0.5, kStart + 0.75};
       },
       "after its picture"},
      {"the first 0.45 s of sound missing, where sound leads",
       [](const PathRows& rows) { return rows.live && rows.goals.max_sound_made_after_start.has_value(); },
       [](CappedRun& run, const PathRows&) { run.path.silence(0.1, 0.55); }, "the opening was left out"},
      {"the first picture 0.7 s old", live,
       [](CappedRun& run, const PathRows&) {
         std::erase_if(run.path.pictures, [](const TimedPicture& picture) { return picture.time < kStart + 0.9; });
         run.path.pictures.front().image = screenAt(run.path.pictures.front().time - kPictureDelay - 0.7, run.path.drawing);
       },
       "the first picture showed the screen of"},
      {"a clip's last 3 s missing", [](const PathRows& rows) { return rows.goals.to_the_end; },
       [](CappedRun& run, const PathRows&) { run.path.endAt(kSeconds / run.path.rate() + kPictureDelay - 3); }, "the last new picture came"},
      {"a 1 s freeze away from the late sender", named("pull, WHEP"), [](CappedRun& run, const PathRows&) { run.path.freeze(6, 7); },
       "a freeze of"},
      {"more clicks lost than the tempo stage loses", named("pull, at 1.5"),
       [](CappedRun& run, const PathRows&) {
         for (double at : {2.0, 3.0, 5.0, 6.0, 7.0, 9.0}) run.path.silence(at - 0.005, at + 0.015);
       },
       "clicks of the source did not come out"},
      {"the first picture 1.3 s ahead of its sound", named("pull, RTMP"), [](CappedRun&, const PathRows&) {}, "ahead of its sound",
       [] { return joinedPath(clipDrawing(cappedDrawing()), 1.3); }},
      {"the joined stream's first 0.45 s of sound missing", named("pull, RTMP"),
       [](CappedRun& run, const PathRows&) { run.path.silence(0.2, 0.65); }, "the opening was left out"},
      // The pictures all there: the sound is held to its own end.
      {"a clip's last 0.12 s of sound missing", [](const PathRows& rows) { return rows.goals.to_the_end; },
       [](CappedRun& run, const PathRows&) {
         run.path.audio = run.path.audio.slice(run.path.audio.start_seconds, run.path.audio.endSeconds() - 0.12);
       },
       "the last sound came"},
      {"one dip more at the start than a receiver's start leaves", [](const PathRows& rows) { return rows.live; },
       [](CappedRun& run, const PathRows& rows) {
         run.path.duck(startConcealmentAt(rows, rows.goals.start_concealment_dips), 0.005, 0.01, 0.005);
       },
       "dips in the sound"},
      // Low for its first 20 ms from the first sound, to 40 ms from where the output begins.
      {"a fade-in four times as long as the mix's", [](const PathRows& rows) { return rows.goals.opening_fade_seconds > 0; },
       [](CappedRun& run, const PathRows& rows) { run.path.fadeIn(4 * rows.goals.opening_fade_seconds); }, "dips in the sound"},
      {"a dip just past the mix's fade-in", [](const PathRows& rows) { return rows.goals.opening_fade_seconds > 0; },
       [](CappedRun& run, const PathRows& rows) {
         run.path.duck(run.path.sound_from + rows.goals.opening_fade_seconds + 0.01, 0.003, 0.01, 0.003);
       },
       "dips in the sound"},
      {"a dip at the start longer than the sound its receiver's stack made up there",
       [](const PathRows& rows) { return rows.goals.start_concealment_dips > 0; },
       [](CappedRun& run, const PathRows& rows) { run.path.duck(startConcealmentAt(rows, 0) + 0.025, 0.003, 0.02, 0.003); },
       "dips in the sound"},
      {"a dip at the start where its receiver's stack made up no sound",
       [](const PathRows& rows) { return rows.goals.start_concealment_dips > 0; },
       [](CappedRun& run, const PathRows&) {
         for (ReceiverStretch& stretch : run.evidence.receiver_stretches) stretch.silent_concealed_samples = stretch.concealed_samples;
       },
       "dips in the sound"},
      // A mixer's own ramp: 20 ms down, 10 at zero, 20 up, every 2.5 s.
      {"a 50 ms duck every 2.5 s", every,
       [](CappedRun& run, const PathRows&) {
         for (double at = 1.3; at < 11; at += 2.5) run.path.duck(at, 0.02, 0.01, 0.02);
       },
       "dips in the sound"},
      {"15 ms of silence every 2 s", every,
       [](CappedRun& run, const PathRows&) {
         for (double at = 1.45; at < 11; at += 2) run.path.silence(at, at + 0.015 * run.path.rate());
       },
       "dips in the sound"},
      {"the sound 0.5 % sharp", every,
       [](CappedRun& run, const PathRows&) { run.path.sharpen(1.005); }, "the tone at"},
      // Up for the middle third, away from the capped run's stalls, which may leave the pictures
      // later: the run's growth stays where it was.
      {"the pictures' latency 70 ms up from 4.6 s to 8.6 s", every,
       [](CappedRun& run, const PathRows&) { run.path.laterBetween(4.6, 8.6, 0.07); },
       "pictures' delay"},
      // The timestamps right: a recording placed by them shows nothing, a viewer a gap or a stretch.
      {"the sound held 250 ms every 3 s at the sender", any_of({"RTMP publish", "WHIP publish", "group, at the server"}),
       [](CappedRun& run, const PathRows&) {
         for (double at : {1.3, 4.3, 7.3, 10.3}) run.path.holdDelivery(&Delivery::sound, at, 0.25);
       },
       "stretches of the sound arrived late of its latency line"},
      {"the pictures held 250 ms every 3 s at the sender", any_of({"RTMP publish", "WHIP publish", "group, at the server"}),
       [](CappedRun& run, const PathRows&) {
         for (double at : {1.3, 4.3, 7.3, 10.3}) run.path.holdDelivery(&Delivery::pictures, at, 0.25);
       },
       "stretches of the pictures arrived late of its latency line"},
      {"a send queue growing 3 ms a second", any_of({"RTMP publish", "WHIP publish", "group, at the server"}),
       [](CappedRun& run, const PathRows&) { run.path.growDelivery(0.003); }, "arrival latency grew"},
      // A block of the sound played again, one jump in the run, with stretches counted by the
      // receiver's stack as often as its cap, each of the block's own step: none near it, or one near
      // it whose length leaves another step.
      {"a 10 ms block replayed once every 12 s", named("group, at a member"),
       [](CappedRun& run, const PathRows& rows) {
         run.evidence.receiver_polls = 120;
         const int cap = static_cast<int>(rows.goals.max_receiver_stretches_per_minute * 9 / 60);
         for (int i = 0; i < cap; ++i) {
           const double at = i == 0 ? kStart + 6.35 : kStart + 2.5 + 0.5 * i + (i >= 7 ? 1 : 0);
           // 480 samples leave 0.4 of a period, as the block does; 240 leave 0.2.
           run.evidence.receiver_stretches.push_back({at, at + 0.1, i == 0 ? 240 : 480, 0, 0});
         }
         run.path.repeat(6.4, 0.01);
       },
       "discontinuities of the tone"},
      // As a clock correction at the click would: the tone runs on 11 samples ahead across it.
      {"11 samples cut once a second at the click", live,
       [](CappedRun& run, const PathRows&) {
         for (int second = 1; second <= 10; ++second) run.path.cut(second - 0.005, 11.0 / 48000);
       },
       "discontinuities of the tone"},
  };
  for (const Plant& plant : plants) {
    for (const PathRows& rows : everyPath()) {
      if (!plant.on(rows)) continue;
      SCOPED_TRACE(std::string(plant.name) + ", " + rows.name);
      CappedRun run = cappedRun(rows, plant.base ? plant.base() : rows.base());
      plant.plant(run, rows);
      const ContentFigures figures = measure(run.path);
      const ContentVerdict verdict = checkContent(figures, rows.goals, run.evidence);
      EXPECT_TRUE(verdict.judged) << verdict.describe();
      EXPECT_NE(missedBy(verdict).find(plant.caught_by), std::string::npos)
          << verdict.describe() << "\n" << figures.describe(rows.goals);
    }
  }
}

// A run whose evidence goes past a cap is not judged, whatever its figures: the verdict names the
// evidence and the cap, and a test skips on it.
TEST(ContentFiguresTest, EvidencePastACapLeavesTheRunNotJudged) {
  const ContentGoals caps = goals();
  struct Case {
    const char* name;
    std::function<void(Path&, RunEvidence&)> busy;
    const char* named;
  };
  const Case cases[] = {
      {"one stall more than the cap",
       [&](Path&, RunEvidence& evidence) {
         evidence = sourceStalls({2, 4, 6, 8, 10});
       },
       "5 sound stalls in the span measured (cap 4)"},
      {"a stall longer than the cap", [&](Path&, RunEvidence& evidence) { evidence = sourceStalls({6}, 0.4); },
       "a sound stall of 400 ms (cap 250 ms)"},
      {"stalls beside the receiver count too",
       [&](Path&, RunEvidence& evidence) {
         evidence = sourceStalls({2, 4});
         for (double at : {6.2, 8.2, 10.2}) evidence.receiver_stalls.push_back({kStart + at, kStart + at + 0.05});
       },
       "5 sound stalls"},
      {"the window paused longer than the cap",
       [&](Path& path, RunEvidence&) {
         Drawing drawing;
         drawing.pause_at = 6;
         drawing.pause = 0.5;
         path = faithfulPath(drawing);
       },
       "the stamped window paused 500 ms beyond its interval (cap 300 ms)"},
      {"a sender outside the path far too late",
       [&](Path&, RunEvidence& evidence) { evidence.sender_late_seconds = caps.max_sender_late_seconds + 0.5; },
       "the sender outside the path 750 ms late (cap 250 ms)"},
      // Stretches as long as the sound stall cap allows a sound stall, no longer: those of 0.9 s
      // reach over most of a run.
      {"a sender outside the path late for 0.9 s four times",
       [&](Path&, RunEvidence& evidence) {
         for (double at : {1.5, 4.5, 7.5, 10.5}) evidence.sender_stalls.push_back({kStart + at, kStart + at + 0.9});
       },
       "the sender outside the path late for 900 ms on end (cap 250 ms)"},
      {"a sampler held off too often",
       [&](Path& path, RunEvidence&) {
         path.sampled(1.0 / 120);
         for (double at : {1.45, 3.45, 5.45, 7.45, 9.45}) path.holdSampler(at, at + 0.2);
       },
       "the screen's sampler held off 5 times over 100 ms in the span (cap 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path path = faithfulPath();
    RunEvidence evidence;
    c.busy(path, evidence);
    const ContentVerdict verdict = checkContent(measure(path), caps, evidence);
    EXPECT_FALSE(verdict.judged) << verdict.describe();
    EXPECT_NE(verdict.describe().find(c.named), std::string::npos) << verdict.describe();
  }
  // Stalls before or after the span measured are no evidence of it.
  RunEvidence outside = sourceStalls({-30, -20, -10, -5, 40, 50});
  EXPECT_TRUE(checkContent(measure(faithfulPath()), caps, outside).judged);
}

// The pictures' delay wanders by a picture's interval or two from one flash to the next (a busy
// two-core machine's decoding and drawing): a figure for its growth is only as close as that scatter
// lets it be, and a drift beyond both still fails. (The wander is a two-core run's, whose growth
// read 2.4 ms a second.)
TEST(ContentFiguresTest, TheDelaysGrowthIsHeldWithinWhatItsScatterTells) {
  const std::vector<double> wander = {37, 31, 41, 32, 17, 26, 52, 19, 25, 65, 58, 38, 37};
  // Sampled 100 times a second, as a screen sampler places each flash to its read.
  auto wandering = [&](double drift) {
    Path path = faithfulPath();
    path.pictures.clear();
    for (double time = kStart + 0.3; time < kStart + kSeconds; time += 0.01) {
      // From one second's wander to the next's, so that no picture goes back in time.
      const double since = time - kStart;
      const size_t second = std::min(wander.size() - 2, static_cast<size_t>(since));
      const double part = std::min(1.0, since - static_cast<double>(second));
      const double wandered = (wander[second] + (wander[second + 1] - wander[second]) * part - 37) / 1000;
      path.pictures.push_back({time, screenAt(time - kPictureDelay - wandered - drift * since)});
    }
    return path;
  };
  const ContentFigures figures = measure(wandering(0));
  EXPECT_GT(figures.picture_growth_per_second, goals().max_delay_growth_per_second) << figures.describe(goals());
  EXPECT_EQ(missed(figures), "") << figures.describe(goals());
  EXPECT_NE(missed(measure(wandering(0.008))).find("the pictures' delay grew"), std::string::npos);
}

// A run past a cap is not judged, but what no load excuses still fails it: the tone's pitch, the
// pictures' colours, an event that came twice.
TEST(ContentFiguresTest, ARunNotJudgedStillFailsOnWhatNoLoadExcuses) {
  Path path = faithfulPath();
  path.repeat(5.95, 0.5);  // click #5 twice
  for (size_t i = 0; i < path.pictures.size(); i += 4) {
    for (uint32_t& pixel : path.pictures[i].image.pixels) {
      if (pixel == 0xff0000) pixel = 0xc00040;
    }
  }
  path.stretch(1.02);  // 431 Hz
  const ContentVerdict verdict = checkContent(measure(path), goals(), sourceStalls({2, 4, 6, 8, 10}));
  EXPECT_FALSE(verdict.judged) << verdict.describe();
  const std::string text = missedBy(verdict);
  for (const char* what : {"the tone at 431", "under 30 dB", "clicks came out more than once: #5"}) {
    EXPECT_NE(text.find(what), std::string::npos) << what << "\n" << verdict.describe();
  }
  EXPECT_FALSE(verdict.passed());
}

// The delay's growth is held over three clicks two seconds apart once settled: a span too short
// for them is not judged, one whose clicks did not come out fails.
TEST(ContentFiguresTest, TheDelaysGrowthIsJudgedWhereThereAreClicksToJudgeItBy) {
  ContentOutput output;
  Path path = faithfulPath();
  path.endAt(3.5);
  addPictures(output, path.pictures, kStamp, kFlash);
  output.audio = path.audio;
  const ContentVerdict short_span = checkContent(measureContent(output, makeSource(), {kStart, kStart + 3.5}), goals());
  EXPECT_FALSE(short_span.judged) << short_span.describe();
  EXPECT_NE(short_span.describe().find("too few to hold the delay's growth"), std::string::npos) << short_span.describe();

  Path quiet = faithfulPath();
  quiet.silence(2, kSeconds - 0.01);
  const ContentVerdict lost = checkContent(measure(quiet), goals());
  EXPECT_TRUE(lost.judged) << lost.describe();
  EXPECT_NE(missedBy(lost).find("too few to hold the delay's growth"), std::string::npos) << lost.describe();
}

// Evidence excuses only what lies near it: a stall a few seconds away from a lost click, a
// silence or a lag allows none of them.
TEST(ContentFiguresTest, EvidenceExcusesOnlyWhatLiesNearIt) {
  struct Case {
    const char* name;
    std::function<void(Path&)> damage;
    double excused_by;  // a stall there (source seconds) excuses it
    const char* caught_by;
  };
  const Case cases[] = {
      {"a click lost", [](Path& path) { path.silence(5.995, 6.015); }, 5.8, "clicks of the source did not come out"},
      {"a silence of 120 ms", [](Path& path) { path.silence(6.3, 6.42); }, 6.2, "the longest silence"},
      // 100 ms more lag from 6.5 s on, kept with the silence that made it.
      {"lag kept with its silence", [](Path& path) { path.insertSilence(6.5, 0.1); }, 6.4, "the sound's delay grew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path path = faithfulPath();
    c.damage(path);
    const ContentFigures figures = measure(path);
    EXPECT_NE(missed(figures).find(c.caught_by), std::string::npos) << figures.describe(goals());
    EXPECT_NE(missed(figures, sourceStalls({c.excused_by - 3})).find(c.caught_by), std::string::npos)
        << "a stall 3 s before it";
    EXPECT_NE(missed(figures, sourceStalls({c.excused_by + 2})).find(c.caught_by), std::string::npos)
        << "a stall 2 s after it";
    EXPECT_EQ(missed(figures, sourceStalls({c.excused_by})), "") << "a stall by it\n" << figures.describe(goals());
  }
}

// A jump of the tone is the receiver's own only where its stack counted a stretch between two polls
// near it, one jump each: one away from every stretch counted, or more than the cap, is the path's.
TEST(ContentFiguresTest, AToneJumpIsExcusedOnlyNearAStretchTheReceiversStackCounted) {
  struct Case {
    const char* name;
    // Source seconds at which 10 ms of the sound play twice, then are left out, in turn: the
    // delay keeps its line.
    std::vector<double> jumps;
    // Where each poll window in which the counters grew ends, from the first jump as measured.
    std::vector<double> stretches_after_jump;
    bool passes;
  };
  const Case cases[] = {
      {"a stretch counted just before the jump", {6.4}, {-0.05}, true},
      {"a stretch counted as the sound of the jump played", {6.4}, {0.02}, true},
      {"no stretch counted", {6.4}, {}, false},
      {"a stretch counted a second before", {6.4}, {-1}, false},
      {"a stretch counted after the jump came out", {6.4}, {0.2}, false},
      {"one stretch near two jumps", {6.4, 6.5}, {-0.05}, false},
      {"two jumps, each near a stretch", {3.4, 6.4}, {-0.05, 2.95}, true},
      {"three jumps, each near a stretch", {3.4, 6.4, 9.4}, {-0.05, 2.95, 5.95}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path path = faithfulPath();
    for (size_t i = c.jumps.size(); i-- > 0;) {
      if (i % 2 == 0) path.repeat(c.jumps[i], 0.01);
      else path.cut(c.jumps[i], 0.01);
    }
    const ContentFigures figures = measure(path);
    const std::vector<double> jumps = figures.continuity.above(goals().tone_jump_periods).at();
    ASSERT_EQ(jumps.size(), c.jumps.size()) << figures.continuity.describe();
    RunEvidence evidence;
    evidence.receiver_polls = 120;
    // Each counted as what its jump did to the sound: 10 ms put in, or taken out.
    for (size_t k = 0; k < c.stretches_after_jump.size(); ++k) {
      const double after = c.stretches_after_jump[k];
      const bool put_in = k % 2 == 0;
      evidence.receiver_stretches.push_back(
          {jumps.front() + after - 0.1, jumps.front() + after, put_in ? 480 : 0, put_in ? 0 : 480, 0});
    }
    const ContentVerdict verdict = checkContent(figures, goals(), evidence);
    if (c.passes) {
      EXPECT_EQ(missedBy(verdict), "") << verdict.describe();
      EXPECT_NE(verdict.describe().find(std::to_string(c.jumps.size()) +
                                        " the steps of stretches the receiver's stack counted at"),
                std::string::npos)
          << verdict.describe();
    } else {
      EXPECT_NE(missedBy(verdict).find("discontinuities of the tone"), std::string::npos) << verdict.describe();
    }
    // A stretch whose length leaves another step than the jump's (240 samples: 0.2 of a period,
    // the jump 0.4) excuses none.
    if (c.passes) {
      for (ReceiverStretch& stretch : evidence.receiver_stretches) {
        stretch.inserted_samples = 0;
        stretch.removed_samples = 240;
      }
      EXPECT_NE(missedBy(checkContent(figures, goals(), evidence)).find("discontinuities of the tone"), std::string::npos);
    }
  }
  // A receiver that stretched its sound more often than the cap leaves the run not judged.
  const ContentFigures figures = measure(faithfulPath());
  RunEvidence busy;
  busy.receiver_polls = 120;
  for (double at = 2.5; at < 11; at += 0.3) busy.receiver_stretches.push_back({kStart + at, kStart + at + 0.1, 0, 480, 0});
  const ContentVerdict verdict = checkContent(figures, goals(), busy);
  EXPECT_FALSE(verdict.judged);
  EXPECT_NE(verdict.describe().find("the receiver's stack stretched its sound"), std::string::npos) << verdict.describe();
}

// Lag is kept only as far as silence added near a stall explains it, and net: a decrease since
// takes it back, and jitter raises no bound. A lag with no silence to show for it is the path's own.
// A member's jitter buffer that puts 59 ms of the sound in at once, by whole periods of the tone,
// as his stack does when its packets come unevenly: every later click comes that much later. The
// clicks' delays are held net of what his stack's counters show it put in there, and only that:
// uncounted, or counted a third, the step shows in their growth or their line.
TEST(ContentFiguresTest, AClickDelayStepIsTheReceiversOnlyAsFarAsItsCountersShow) {
  const double put_in = 26 / 440.0;
  Path path = faithfulPath(motionEnding(cappedDrawing()), 0.1);
  path.repeat(6.3, put_in);
  const double out = path.audio.start_seconds + (6.3 - path.sound_from);
  const ContentFigures figures = measure(path);
  const ContentGoals goals = inRealTime(groupMemberGoals(kFps));
  struct Case {
    const char* counted;
    std::optional<int64_t> inserted;
    bool meets;
  };
  for (const Case& c : {Case{"none", std::nullopt, false}, Case{"as much", std::lround(put_in * 48000), true},
                        Case{"a third", std::lround(put_in * 48000 / 3), false}}) {
    SCOPED_TRACE(c.counted);
    RunEvidence evidence;
    evidence.receiver_polls = 100;
    if (c.inserted) {
      ReceiverStretch stretch{out - 0.08, out + 0.02};
      stretch.inserted_samples = *c.inserted;
      evidence.receiver_stretches.push_back(stretch);
    }
    const ContentVerdict verdict = checkContent(figures, goals, evidence);
    EXPECT_TRUE(verdict.judged) << verdict.describe();
    if (c.meets) {
      EXPECT_EQ(missedBy(verdict), "") << verdict.describe();
    } else {
      const std::string missed = missedBy(verdict);
      EXPECT_TRUE(missed.find("strays") != std::string::npos || missed.find("sound's delay grew") != std::string::npos)
          << verdict.describe();
    }
  }
}

TEST(ContentFiguresTest, KeptLagIsNetAndNeedsSilenceNearAStall) {
  const RunEvidence stall = sourceStalls({6.4});
  // 100 ms of silence kept as lag at 6.5 s, then taken back at 8.5 s.
  Path back = faithfulPath();
  back.cut(8.5, 0.1);
  back.insertSilence(6.5, 0.1);
  ContentFigures figures = measure(back);
  std::map<int64_t, double> kept = keptLag(figures, goals(), stall);
  EXPECT_NEAR(kept.at(6), 0.1, 0.01) << figures.describe(goals());
  EXPECT_NEAR(kept.at(9), 0, 0.005) << figures.describe(goals());
  EXPECT_EQ(missed(figures, stall), "");

  // The sound 120 ms behind from the start (170 ms behind its pictures), a stall by a click, no
  // silence: nothing is kept.
  Path lagging = faithfulPath();
  lagging.audio.start_seconds += 0.12;
  figures = measure(lagging);
  kept = keptLag(figures, goals(), stall);
  EXPECT_NEAR(kept.rbegin()->second, 0, 1e-9);
  EXPECT_NE(missed(figures, stall).find("after its picture"), std::string::npos);

  // Silence a stall left without delaying anything (it stood in for the sound) earns nothing: a
  // lag of another cause later is the path's own.
  Path replaced = faithfulPath();
  replaced.repeat(8.5, 55 * kTonePeriod);
  replaced.silence(6.5, 6.62);
  figures = measure(replaced);
  kept = keptLag(figures, goals(), stall);
  EXPECT_NEAR(kept.rbegin()->second, 0, 1e-9) << figures.describe(goals());
  EXPECT_NE(missed(figures, stall).find("after its picture"), std::string::npos) << figures.describe(goals());

  // Silence before the first click far from a stall that came near the first sound: the first
  // click's lag is the path's own.
  Path opening = faithfulPath();
  opening.insertSilence(0.9, 0.1);
  figures = measure(opening);
  const RunEvidence at_the_start = sourceStalls({0.1});
  kept = keptLag(figures, goals(), at_the_start);
  EXPECT_NEAR(kept.at(0), 0, 1e-9) << figures.describe(goals());
  EXPECT_NE(missed(figures, at_the_start).find("after its picture"), std::string::npos) << figures.describe(goals());
  // A stall by it keeps it.
  kept = keptLag(figures, goals(), sourceStalls({0.8}));
  EXPECT_NEAR(kept.at(0), 0.1, 0.005) << figures.describe(goals());

  // A delay that jitters by 10 ms at each click and a stall beside every other one: the jitter
  // is heard as no silence and keeps nothing.
  Path jittery = faithfulPath();
  for (int second = 10; second >= 1; --second) {
    if (second % 2 == 1) jittery.repeat(second + 0.5, 4 * kTonePeriod);
    else jittery.cut(second + 0.5, 4 * kTonePeriod);
  }
  figures = measure(jittery);
  kept = keptLag(figures, goals(), sourceStalls({2.3, 4.3, 6.3, 8.3}));
  for (const auto& [number, lag] : kept) EXPECT_LT(lag, 0.001) << "#" << number;
}

// Silence near a stall is allowed up to what the stall leaves and the cap in all; the stalls of a
// receiver's own playback are no evidence (the harness takes none), a probe beside it is.
TEST(ContentFiguresTest, SilenceNearAStallIsAllowedUpToItsCap) {
  Path path = faithfulPath();
  // 80 ms at 6.3 s: one stall beside the receiver excuses it, as long as the stall leaves at least.
  path.silence(6.3, 6.38);
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe(goals()));
  RunEvidence probe;
  probe.receiver_stalls.push_back({kStart + 6.3 + kSoundDelay, kStart + 6.35 + kSoundDelay});
  EXPECT_NE(missed(figures).find("the longest silence"), std::string::npos);
  EXPECT_EQ(missed(figures, probe), "");

  // Six silences of 80 ms, each beside a stall: at most four stalls are judged, and their silence
  // is allowed up to the cap in all.
  Path many = faithfulPath();
  for (double at : {9.3, 8.3, 7.3, 6.3}) many.silence(at, at + 0.08);
  const ContentFigures busy = measure(many);
  RunEvidence four;
  for (double at : {6.3, 7.3, 8.3, 9.3}) four.receiver_stalls.push_back({kStart + at + kSoundDelay, kStart + at + 0.1 + kSoundDelay});
  EXPECT_EQ(missed(busy, four), "");
  ContentGoals tight = goals();
  tight.max_excused_silence = 0.15;
  EXPECT_NE(missedBy(checkContent(busy, tight, four)).find("silence the source did not have"), std::string::npos);
}

// A stall excuses the silence that lies near it and no more: four stalls at the cap that left a
// window of silence each excuse none of the silence elsewhere, in short silences or in holes just
// under 20 ms.
TEST(ContentFiguresTest, AStallExcusesOnlyTheSilenceNearIt) {
  RunEvidence four;
  const std::vector<double> stalls = {2.45, 4.45, 6.45, 8.45};
  for (double at : stalls) four.source_stalls.push_back({kStart + at, kStart + at + goals().max_stall_seconds});
  auto near_each = [&](Path& path) {
    for (double at : stalls) path.silence(at + 0.1, at + 0.1 + kSilenceWindowSeconds);
  };
  Path near = faithfulPath();
  near_each(near);
  const ContentFigures only_near = measure(near);
  EXPECT_EQ(missed(only_near, four), "") << only_near.describe(goals());

  struct Case {
    const char* name;
    double seconds;  // each silence away from the stalls
    const char* caught_by;
  };
  const Case cases[] = {
      {"nine silences of 15 ms", 0.015, "silence the source did not have"},
      {"six holes of 19 ms", 0.019, "holes over 17.5 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path path = faithfulPath();
    near_each(path);
    const int count = c.seconds < 0.017 ? 9 : 6;
    for (int i = 0; i < count; ++i) {
      const double at = 1.3 + (i % 2 == 0 ? 0 : 0.4) + std::floor(i / 2.0) * 2;
      path.silence(at, at + c.seconds);
    }
    const ContentFigures figures = measure(path);
    const ContentVerdict verdict = checkContent(figures, goals(), four);
    EXPECT_TRUE(verdict.judged) << verdict.describe();
    EXPECT_NE(missedBy(verdict).find(c.caught_by), std::string::npos) << verdict.describe() << figures.describe(goals());
  }
}

// Missing events are counted over the span the source ran in, from when the path had to begin to
// the end of the span measured, not within the output's own first and last event.
TEST(ContentFiguresTest, MissingEventsAreCountedOverTheSpanTheSourceRanIn) {
  Path ended = faithfulPath();
  std::erase_if(ended.pictures, [](const TimedPicture& picture) { return picture.time > kStart + 9; });
  ended.audio = ended.audio.slice(ended.audio.start_seconds, kStart + 9);
  const ContentFigures figures = measure(ended);
  const std::string text = missed(figures);
  EXPECT_NE(text.find("flashes of the source did not come out"), std::string::npos) << text;
  EXPECT_NE(text.find("clicks of the source did not come out"), std::string::npos) << text;
  EXPECT_NE(text.find("the last new picture came"), std::string::npos) << text;
  EXPECT_NE(text.find("the last sound came"), std::string::npos) << text;
  // A recording stopped at 9 s is carried to its end.
  ContentOutput output;
  addPictures(output, ended.pictures, kStamp, kFlash);
  output.audio = ended.audio;
  EXPECT_EQ(missedBy(checkContent(measureContent(output, makeSource(), {kStart, kStart + 9}), goals())), "");
}

// The source made its clicks when it says, by its input's recording, but for those a stall moved
// after they were placed.
TEST(ContentFiguresTest, TheSourcesClicksAreHeldToWhereItsInputHeardThem) {
  ContentSource source = makeSource();
  source.clicks[4].time += 0.02;
  const ContentFigures figures = measure(faithfulPath(), source);
  EXPECT_NE(missed(figures).find("the source's click #4 was heard -20 ms after its time"), std::string::npos)
      << figures.source_heard.describe();
  source.moved_clicks = {4};
  EXPECT_EQ(missed(measure(faithfulPath(), source)).find("the source's click"), std::string::npos);
}

// Before the first click no later click bounds the lag a silence keeps, so the silence itself is
// measured to its edges, not only in the whole windows it covers.
TEST(ContentFiguresTest, TheSilenceBeforeTheFirstClickCountsToItsEdges) {
  ToneSpec spec;
  spec.channels = 1;
  spec.seconds = 1;
  const PcmAudio heard = makeTone(spec);
  PcmAudio output = heard;
  // 48 ms of silence that cuts a window at each end.
  std::fill(output.samples.begin() + static_cast<long>(0.101 * spec.rate),
            output.samples.begin() + static_cast<long>(0.149 * spec.rate), 0);
  SilenceOptions level;
  level.reference_rms = 0.25 / std::sqrt(2.0);
  EXPECT_NEAR(silenceAddedBefore(output, level, 0, 0.5, heard, level, 0.5), 0.048, 0.005);
  // Silence the source had in the same place is none the path added.
  EXPECT_NEAR(silenceAddedBefore(output, level, 0, 0.5, output, level, 0.5), 0, 0.0001);
}

// A freeze that ends just before a flash leaves its picture late, not yet caught up: the sound
// comes that much early against it. Allowed as far as the freeze beyond the usual interval goes;
// pictures that fall behind as much without a freeze are the path's own fault. The freeze is a
// player's whose pictures follow its sound, which a held sound server held.
TEST(ContentFiguresTest, AFlashAFreezeHeldBackMayComeAfterItsSoundByTheFreeze) {
  ContentGoals following = goals();
  following.pictures_follow_sound = true;
  RunEvidence probe;
  probe.receiver_stalls.push_back({kStart + 6.0, kStart + 6.1});
  // Flash #5 is lit from 6.0 s; the picture at 6.3 s shows it, 0.2 s later than the usual delay.
  Path held = faithfulPath();
  const ScreenImage* last = nullptr;
  for (TimedPicture& picture : held.pictures) {
    const double at = picture.time - kStart;
    if (at < 6.0) {
      last = &picture.image;
    } else if (at < 6.2) {
      picture.image = *last;  // the freeze
    } else if (at < 6.35) {
      picture.image = screenAt(picture.time - kPictureDelay - 0.2);
    }
  }
  const ContentFigures figures = measure(held);
  SCOPED_TRACE(figures.describe(goals()));
  const EventPair& flash = figures.sync.pairing.pairs[5];
  EXPECT_LT(flash.offset() + flash.uncertainty(), -0.045);
  EXPECT_NEAR(figures.picture_held.at(5), 0.2, 0.01);
  EXPECT_EQ(figures.picture_held.size(), 1u);
  EXPECT_EQ(missedBy(checkContent(figures, following, probe)), "");
  // Without the stall, the freeze is the path's own.
  EXPECT_NE(missedBy(checkContent(figures, following)).find("1 freezes over 150 ms"), std::string::npos);

  // The same lateness built up by pictures slowed from 5 s on, each new.
  Path slowed = faithfulPath();
  for (TimedPicture& picture : slowed.pictures) {
    const double at = picture.time - kStart;
    if (at >= 5 && at < 6.35) picture.image = screenAt(kStart + 5 - kPictureDelay + (at - 5) * (1 - 0.2 / 1.35));
  }
  const ContentFigures slow = measure(slowed);
  EXPECT_TRUE(slow.picture_held.empty()) << slow.describe(goals());
  EXPECT_NE(missedBy(checkContent(slow, following, probe)).find("#5: sound"), std::string::npos);
}

// The stamped window's own pause is no freeze of the path's and skips no content: its pictures
// stand still for as long as the window drew none.
TEST(ContentFiguresTest, TheWindowsOwnPauseIsNoFreezeOfThePath) {
  Drawing drawing;
  drawing.pause_at = 6;
  drawing.pause = 0.25;
  Path path = faithfulPath(drawing);
  path.freeze(8, 8.14);
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe(goals()));
  // The path's own freeze at 8 s, two pictures' time, which skips what was drawn meanwhile;
  // nothing at the pause.
  EXPECT_NEAR(figures.longest_freeze.seconds, 2 / kFps, 0.01);
  EXPECT_NEAR(figures.longest_gap.seconds, 2 / kFps, 1 / kDrawRate);
  EXPECT_GT(figures.longest_gap.at, kStart + 8);
  EXPECT_EQ(missed(figures), "");
}

// A screen read by a sampler shows a freeze only as long as it was looked at: a spell the sampler
// itself was held off is no freeze of the path's and skips no content; the path's own hold still
// fails, read throughout or by a sampler that keeps coming late; a sampler held off past its cap
// leaves the run not judged.
TEST(ContentFiguresTest, ASpellTheSamplerWasHeldOffIsNoFreezeOfThePath) {
  constexpr double kEvery = 1.0 / 120;
  struct Sampled {
    double held_from = 0, held_to = 0;      // the path shows one picture throughout
    double unseen_from = 0, unseen_to = 0;  // the sampler reads nothing
    double step = kEvery;                   // how often it reads in fact
  };
  auto measureSampled = [&](const Sampled& sampled) {
    Path path = faithfulPath();
    path.pictures.clear();
    for (double time = kStart + 0.3; time < kStart + kSeconds; time += sampled.step) {
      const double at = time - kStart;
      if (at >= sampled.unseen_from && at < sampled.unseen_to) continue;
      const double shown = at >= sampled.held_from && at < sampled.held_to ? kStart + sampled.held_from : time;
      path.pictures.push_back({time, screenAt(shown - kPictureDelay)});
    }
    for (TimedPicture& read : path.pictures) read.read_from = read.time - 0.0005;
    ContentOutput output;
    addPictures(output, path.pictures, kStamp, kFlash);
    output.audio = path.audio;
    output.sampled_every = kEvery;
    return measureContent(output, makeSource(), path.span());
  };

  const ContentFigures unseen = measureSampled({.unseen_from = 6, .unseen_to = 6.2});
  SCOPED_TRACE(unseen.describe(goals()));
  EXPECT_NEAR(unseen.unseen_longest, 0.2 - kEvery, 2 * kEvery);
  EXPECT_LT(unseen.longest_freeze.seconds, 0.1);
  EXPECT_LT(unseen.longest_gap.seconds, 0.1);
  const ContentVerdict seen = checkContent(unseen, goals());
  EXPECT_TRUE(seen.judged) << seen.describe();
  EXPECT_EQ(missedBy(seen), "");

  for (const double step : {kEvery, 0.025}) {
    SCOPED_TRACE("read every " + std::to_string(step) + " s");
    const ContentFigures held = measureSampled({.held_from = 6, .held_to = 6.25, .step = step});
    EXPECT_NEAR(held.longest_freeze.seconds, 0.25, 1 / kFps) << held.describe(goals());
    EXPECT_NE(missed(held).find("1 freezes over 150 ms"), std::string::npos) << held.describe(goals());
  }

  const ContentVerdict blind = checkContent(measureSampled({.unseen_from = 6, .unseen_to = 6.4}), goals());
  EXPECT_FALSE(blind.judged) << blind.describe();
  EXPECT_NE(blind.describe().find("the screen unseen by its sampler for"), std::string::npos) << blind.describe();

  // A display that kept the sampler's read waiting showed nothing new meanwhile: its hold is the
  // path's freeze, once or every 3 s.
  auto held_display = [](const std::vector<double>& at) {
    Path path = faithfulPath();
    path.sampled(kEvery);
    for (double from : at) path.holdDisplay(from, from + 0.25);
    return measure(path);
  };
  const ContentFigures once = held_display({6});
  EXPECT_NEAR(once.display_wait_longest, 0.25, kEvery) << once.describe(goals());
  EXPECT_LT(once.unseen_longest, 0.01) << once.describe(goals());
  EXPECT_GT(once.longest_freeze.seconds, 0.25) << once.describe(goals());
  EXPECT_NE(missed(once).find("1 freezes over 150 ms"), std::string::npos) << once.describe(goals());
  EXPECT_NE(missed(held_display({1.35, 4.35, 7.35, 10.35})).find("4 freezes over 150 ms"), std::string::npos);
}

// The first picture shows flash #0 lit already: no picture shows it light, so the first click held
// with its flash is #1.
TEST(ContentFiguresTest, AFlashLitInTheFirstPictureIsNotHeldAgainstItsClick) {
  Path path = faithfulPath();
  std::erase_if(path.pictures, [](const TimedPicture& picture) { return picture.time < kStart + 1.15; });
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe(goals()));
  EXPECT_EQ(figures.start.first_click, 0);
  EXPECT_TRUE(std::isnan(figures.start.first_click_offset));
  EXPECT_EQ(figures.start.first_shown_click, 1);
  ContentGoals later = goals();
  later.max_start_spread = 1;
  EXPECT_EQ(missedBy(checkContent(figures, later)), "");
}

// A path that starts behind and catches up: its first picture shows the screen of 0.9 s before,
// and the delay shrinks by 0.9 s a second to its usual 0.1 s. The sound leads the first click's
// picture by far more than the goal, and the pictures go faster than the source until they have
// caught up; from then on the path is faithful.
TEST(ContentFiguresTest, AStartThatCatchesUpIsHeldByItsOwnBounds) {
  Path path;
  for (double time = kStart + 1; time < kStart + kSeconds; time += 1 / kFps) {
    const double delay = std::max(kPictureDelay, 0.9 - 0.9 * (time - kStart - 1));
    path.pictures.push_back({time, screenAt(time - delay)});
  }
  path.audio = makeTone(sourceTone()).slice(0.3, kSeconds);
  path.audio.start_seconds += kStart + kSoundDelay;
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe(goals()));
  EXPECT_NEAR(figures.start.first_picture_age, 0.9, 1 / kDrawRate);
  EXPECT_EQ(figures.start.first_shown_click, 0);
  EXPECT_NEAR(figures.start.first_shown_click_offset, -0.324, 1 / kFps);
  EXPECT_LT(figures.picture_pace, 0.98);
  EXPECT_NEAR(figures.settled_picture_pace, 1, 0.005);

  // Held as settled, the first click is off its picture and the first picture too old.
  ContentGoals late_start = goals();
  late_start.max_start_spread = 1;
  const std::string plain = missedBy(checkContent(figures, late_start));
  EXPECT_NE(plain.find("the first click heard with its flash, #0"), std::string::npos) << plain;
  EXPECT_NE(plain.find("the first picture showed the screen of 900 ms before (at most 500 ms)"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("pace"), std::string::npos) << plain;
  // A path known to start late: its first picture may be a second old, and its first click lead
  // its picture by as much beyond the usual delay.
  late_start.max_first_picture_age = 1;
  late_start.first_click_early = late_start.av_early + late_start.max_first_picture_age - kPictureDelay;
  EXPECT_EQ(missedBy(checkContent(figures, late_start)), "");
  // Settled sooner, the catch-up counts against the settled pairs.
  ContentGoals early_settled = late_start;
  early_settled.settle_seconds = 0.4;
  const std::string early = missedBy(checkContent(figures, early_settled));
  EXPECT_NE(early.find("from 0.4 s after the first picture on off their picture, the first #0"), std::string::npos)
      << early;
}

// A path whose first picture came old skips as it catches up: held by the start's own bound where
// the test gives one, and a skip later on still by the settled one.
TEST(ContentFiguresTest, AnOldFirstPictureSkipsByTheStartsOwnBound) {
  Path path = faithfulPath();
  oldFirstPicture(path, 0.5);
  const ContentFigures figures = measure(path);
  EXPECT_NEAR(figures.start.first_skip_seconds, 0.5 + 1 / kFps, 1 / kDrawRate);
  EXPECT_NE(missed(figures).find("of content skipped after the first picture"), std::string::npos);
  ContentGoals start_allowed = goals();
  start_allowed.max_first_skip_seconds = 0.6;
  start_allowed.max_first_picture_age = 0.7;
  start_allowed.max_start_spread = 1;
  EXPECT_EQ(missedBy(checkContent(figures, start_allowed)), "");
  std::erase_if(path.pictures, [](const TimedPicture& picture) {
    return picture.time >= kStart + 5 && picture.time < kStart + 5.5;
  });
  const std::string later = missedBy(checkContent(measure(path), start_allowed));
  EXPECT_NE(later.find("of content skipped up to"), std::string::npos) << later;
}

// The first picture shows the screen of 0.8 s and the next that of 1.37 s: flash #0, lit from
// 1.0 s to 1.2 s, fell in the skip the start's bound allows. Its click is no start without its
// flash; the first whose flash the pictures could show is #1.
TEST(ContentFiguresTest, AFlashTheStartsSkipLeftOutIsNotHeldAgainstItsClick) {
  Path path = faithfulPath();
  std::erase_if(path.pictures, [](const TimedPicture& picture) { return picture.time < kStart + 1.4; });
  path.pictures.front().image = screenAt(path.pictures.front().time - kPictureDelay - 0.5);
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe(goals()));
  EXPECT_EQ(figures.start.first_shown_click, 1);
  ContentGoals start_allowed = goals();
  start_allowed.max_first_skip_seconds = 0.6;
  start_allowed.max_first_picture_age = 0.7;
  start_allowed.max_start_spread = 1.2;
  EXPECT_EQ(missedBy(checkContent(figures, start_allowed)), "");
}

// A code that a damage turned into another number which still passed its check (a stall of the
// sound server moved its last symbols): a number the source never made, or one it made for a click
// far from there, is no number, and the click takes its number from its place, as one whose code
// could not be read. (The group call once heard click #16 read as #0, and #0 twice.)
TEST(ContentFiguresTest, AClickReadAsAnotherNumberIsNumberedByItsPlace) {
  for (const int64_t read_as : {88, 0, 8}) {
    SCOPED_TRACE("click #9 read as #" + std::to_string(read_as));
    Path path = faithfulPath();
    const double click_time = kStart + 1 + 9 + kSoundDelay;
    const int rate = path.audio.rate;
    const int64_t click = std::llround((click_time - path.audio.start_seconds) * rate);
    for (int64_t into = 0; into < std::llround(kNumberedClickSeconds * rate); ++into) {
      const std::optional<double> sample = clickCodeSample(read_as, into, rate);
      if (!sample) continue;
      for (int channel = 0; channel < path.audio.channels; ++channel) {
        path.audio.samples[static_cast<size_t>((click + into) * path.audio.channels + channel)] =
            static_cast<int16_t>(std::lround(*sample * 32767));
      }
    }
    ASSERT_EQ(readClickNumber(path.audio, click_time), read_as);
    const ContentFigures figures = measure(path);
    SCOPED_TRACE(figures.describe(goals()));
    EXPECT_EQ(missed(figures), "");
    EXPECT_TRUE(figures.sound_path.without_second.empty());
    EXPECT_TRUE(figures.repeated_clicks.empty());
    EXPECT_EQ(figures.sync.offsets.size(), static_cast<size_t>(kSeconds - 1));
  }
}

// Where a server outside the path says when the path's connection with it came up, the opening is
// held from then: nothing could come out from before, and what the path leaves out after it still
// fails.
TEST(ContentFiguresTest, TheOpeningIsHeldFromWhenThePathsConnectionCameUp) {
  const ContentGoals live = rtmpPublishGoals(kFps);
  auto opening = [&](double lost_until, double connected) {
    Path path = faithfulPath();
    path.silence(kSoundFrom, lost_until);
    ContentOutput output;
    addPictures(output, path.pictures, kStamp, kFlash);
    output.audio = path.audio;
    ContentSpan span = path.span();
    span.connected = kStart + connected;
    return measureContent(output, makeSource(), span);
  };
  // Connected 0.4 s after the start, the sound from what was made 0.1 s later.
  const ContentFigures soon = opening(0.5, 0.4);
  EXPECT_NEAR(soon.start.soundMadeAfterStart(), 0.1, 0.002) << soon.describe(live);
  EXPECT_EQ(missedBy(checkContent(soon, inRealTime(live))), "") << soon.describe(live);
  // The first 0.45 s after it left out.
  const ContentFigures late = opening(0.85, 0.4);
  EXPECT_NE(missedBy(checkContent(late, inRealTime(live))).find("after the connection came up: the opening was left out"),
            std::string::npos)
      << late.describe(live);
}

TEST(ContentFiguresTest, ARecordingOnItsOwnTimestampsStartsByItsContent) {
  Path path = faithfulPath();
  // The same pictures and sound on a timeline that starts at 0 with the first picture.
  const double shift = path.pictures.front().time;
  for (TimedPicture& picture : path.pictures) picture.time -= shift;
  path.audio.start_seconds -= shift;
  ContentOutput output;
  addPictures(output, path.pictures, kStamp, kFlash);
  output.audio = path.audio;
  output.steady_timeline = false;
  const ContentFigures figures = measureContent(output, makeSource(), {kStart, kStart + kSeconds});
  SCOPED_TRACE(figures.describe(goals()));
  EXPECT_EQ(missed(figures), "");
  // The first picture showed the screen as it was 0.2 s after the start.
  EXPECT_NEAR(figures.start.pictureAfterStart(), 0.2, 1 / kDrawRate);
  EXPECT_NEAR(figures.sync.median, kSoundDelay - kPictureDelay, 1 / kFps);
}

}  // namespace
}  // namespace test_support
