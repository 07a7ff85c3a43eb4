// The pull player over each path against its real peer, playing a clip of known content (a tone
// with a numbered click a second; pictures of a stamped frame counter with a box that flashes the
// click's number): what it plays on the sound server and the pictures it hands the application are
// measured against the clip from the start call on.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvo/pull_player.h"
#include "streaming/pull/pull_player_impl.h"
#include "tests/src/streaming/whep/whep_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/http_test_server.h"
#include "tests/support/media_content_av_clip.h"
#include "tests/support/media_content_av_sync.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_figures.h"
#include "tests/support/media_content_frame_stamp.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using test_support::AvClipSpec;
using test_support::steadySeconds;

constexpr auto kLong = std::chrono::seconds(90);
// How long a live source is watched after its first picture.
constexpr double kLiveSeconds = 15;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// What a stall of the sound server may cost the sound played through it (the source's underruns
// in the harness's terms): a gap of up to 0.1 s with a click lost in it, and 50 ms more lag, or as
// long as the probe measured the stalls to last when that is longer.
constexpr double kSilencePerStall = 0.1;
constexpr double kLagPerStall = 0.05;

// One picture the application got: when, its counter, how close it is to the clip's drawing of
// that counter, and its flash box.
struct Picture {
  double time = 0;
  std::optional<int> counter;
  double psnr = kNaN;
  test_support::TimedLevel flash;
};

// Takes what the player hands the application: each picture is measured as it comes (a long run
// keeps no pictures), the PCM is kept in the order it came.
class ContentListener : public IPullListener {
 public:
  explicit ContentListener(const AvClipSpec& spec) : spec_(spec) {}

  void onStateChanged(PullState, const std::string&, const std::map<std::string, std::any>&) override {}
  void onError(const StreamingError& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_ += std::to_string(error.code) + " " + error.message + "; ";
  }
  void onPlaybackFinished(int64_t, int64_t, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  void onVideoFrame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                    const uint8_t* v, int strideV, int64_t, int) override {
    Picture picture;
    picture.time = steadySeconds();
    const test_support::ScreenImage image =
        test_support::imageFromI420(width, height, y, strideY, u, strideU, v, strideV);
    // The clip's pictures at the size they arrive in: a peer may scale them.
    AvClipSpec drawn = spec_;
    drawn.width = width;
    drawn.height = height;
    picture.counter = test_support::readFrameStamp(image);
    if (picture.counter) picture.psnr = test_support::psnr(image, renderAvClipPicture(drawn, *picture.counter));
    picture.flash = test_support::flashLevel(picture.time, image, avClipFlashArea(drawn));
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_.push_back(picture);
    changed_.notify_all();
  }
  void onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate,
                    int64_t ptsMs) override {
    if (samples == nullptr || samplesPerChannel <= 0 || channels <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (delivered_.samples.empty()) {
      delivered_.rate = sampleRate;
      delivered_.channels = channels;
    }
    if (channels != delivered_.channels || sampleRate != delivered_.rate) {
      // A new format starts the PCM afresh: only the last one is measured.
      ++formatChanges_;
      delivered_.samples.clear();
      chunkTimes_.clear();
      delivered_.rate = sampleRate;
      delivered_.channels = channels;
    }
    chunkTimes_.emplace_back(delivered_.frames(), ptsMs);
    delivered_.samples.insert(delivered_.samples.end(), samples,
                              samples + static_cast<size_t>(samplesPerChannel) * channels);
  }
  bool wantsVideoFrames() const override { return true; }

  // Waits until a picture came `seconds` after the first one, or, with `untilFinished`, until
  // playback finished.
  bool waitForPlayback(double seconds, bool untilFinished) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLong + std::chrono::seconds(static_cast<int>(seconds)), [&] {
      if (untilFinished) return finished_;
      return !pictures_.empty() && pictures_.back().time - pictures_.front().time >= seconds;
    });
  }
  std::vector<Picture> pictures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
  }
  // The PCM handed over, on a timeline of its own samples.
  test_support::PcmAudio delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  // Each chunk's first frame in delivered() and its media time in ms.
  std::vector<std::pair<size_t, int64_t>> chunkTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunkTimes_;
  }
  int formatChanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return formatChanges_;
  }
  std::string errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  const AvClipSpec spec_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Picture> pictures_;
  test_support::PcmAudio delivered_;
  std::vector<std::pair<size_t, int64_t>> chunkTimes_;
  int formatChanges_ = 0;
  std::string errors_;
  bool finished_ = false;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times between consecutive clicks.
std::vector<double> clickSpacings(const std::vector<double>& clicks) {
  std::vector<double> spacings;
  for (size_t i = 1; i < clicks.size(); ++i) spacings.push_back(clicks[i] - clicks[i - 1]);
  return spacings;
}

// Breaks in the media times of the decoder's PCM: a chunk that does not begin where the one before
// it ended, at `rate` media seconds a second (times come in whole milliseconds).
struct DeliveredTimeline {
  int chunks = 0;
  int breaks = 0;
  double largest = 0;  // seconds of media, missing (positive) or repeated (negative)
  std::string describe() const {
    std::ostringstream out;
    out << chunks << " chunks, " << breaks << " breaks in their media times, the largest " << largest * 1000 << " ms";
    return out.str();
  }
};

DeliveredTimeline deliveredTimeline(const std::vector<std::pair<size_t, int64_t>>& chunks, int sampleRate,
                                    double rate) {
  DeliveredTimeline timeline;
  timeline.chunks = static_cast<int>(chunks.size());
  for (size_t i = 1; i < chunks.size(); ++i) {
    const double expected = chunks[i - 1].second / 1000.0 +
                            static_cast<double>(chunks[i].first - chunks[i - 1].first) / sampleRate * rate;
    const double gap = chunks[i].second / 1000.0 - expected;
    if (std::abs(gap) > 0.0015) {
      ++timeline.breaks;
      if (std::abs(gap) > std::abs(timeline.largest)) timeline.largest = gap;
    }
  }
  return timeline;
}

// The clip as its source on the steady clock, played at `rate` so that its picture `counter`
// was due at `time`: every click and flash by its number, every picture's due time, and its sound.
test_support::ContentSource clipSource(const AvClipSpec& spec, double rate, int counter, double time) {
  test_support::ContentSource source;
  const double origin = time - counter / static_cast<double>(spec.fps) / rate;
  for (int64_t number = 0; spec.tone.click_offset + number * spec.tone.click_period < spec.seconds; ++number) {
    const double at = origin + (spec.tone.click_offset + number * spec.tone.click_period) / rate;
    source.clicks.push_back({at, number});
    source.flashes.push_back({at, number});
  }
  for (int c = 0; c < std::lround(spec.seconds * spec.fps); ++c) {
    source.drawn.push_back({c, origin + c / static_cast<double>(spec.fps) / rate});
  }
  // The clip's own sound, for the silence it has itself (none) and its tone's purity; at another
  // rate on the timeline of that rate (its pitch moves with it, which the purity does not see).
  test_support::ToneSpec tone = spec.tone;
  tone.seconds = spec.seconds;
  source.heard = test_support::makeTone(tone);
  source.heard.rate = static_cast<int>(std::lround(tone.rate * rate));
  source.heard.start_seconds = origin;
  source.click_period = spec.tone.click_period / rate;
  source.tone_frequency = spec.tone.frequency;
  return source;
}

// Off rate 1 the tempo stage stretches the code after each click with the rest of the sound, and
// the code is read at its own pace: there the clicks heard are numbered by their place instead,
// the first by its place on the clip's timeline and each next by its distance from the one before
// (the tempo stage loses some), and the sound's figures taken again with those numbers. A sound a
// whole period off its pictures would read as in step; the start tells that case, the first sound
// coming with the first picture.
void numberClicksByPlace(test_support::ContentFigures& figures, const test_support::ContentOutput& output,
                         const test_support::ContentSource& source) {
  std::vector<test_support::NumberedEvent> clicks;
  for (const double time : test_support::findClicks(output.audio)) {
    int64_t number;
    if (clicks.empty()) {
      const auto nearest = std::min_element(source.clicks.begin(), source.clicks.end(), [&](const auto& a, const auto& b) {
        return std::abs(a.time - time) < std::abs(b.time - time);
      });
      if (nearest == source.clicks.end() || std::abs(nearest->time - time) >= source.click_period / 2) continue;
      number = *nearest->number;
    } else {
      number = *clicks.back().number + std::lround((time - clicks.back().time) / source.click_period);
    }
    clicks.push_back({time, number});
  }
  const std::vector<test_support::NumberedEvent> flashes =
      test_support::findNumberedFlashes(output.flash, source.click_period);
  test_support::StreamStart& start = figures.start;
  test_support::EventPairingOptions both;
  both.from = std::max(start.first_picture, start.first_sound) + 0.5;
  both.to = std::min(output.frames.back().time, output.audio.endSeconds()) - 0.5;
  figures.sync = test_support::measureAvSync(flashes, clicks, both);
  figures.sound_path = test_support::pairByNumber(source.clicks, clicks, both);
  start.first_click.reset();
  start.first_click_offset = kNaN;
  if (!clicks.empty()) {
    start.first_click = clicks.front().number;
    start.first_click_time = clicks.front().time;
    for (const test_support::EventPair& pair : figures.sync.pairing.pairs) {
      if (pair.number == *start.first_click) start.first_click_offset = pair.offset();
    }
  }
  figures.silence = test_support::measureAddedSilence(output.audio.slice(start.first_sound, output.audio.endSeconds()),
                                                      source.heard, test_support::clickDelays(clicks, source.clicks));
  // Kept lag is told by the codes' numbers, which do not hold here, except before the first click:
  // the silence the path added between the first sound and it (a stall of the sound server)
  // delays it as much.
  figures.lag_kept.clear();
  if (clicks.empty()) return;
  const test_support::NumberedEvent& first = clicks.front();
  const auto made = std::find_if(source.clicks.begin(), source.clicks.end(),
                                 [&](const test_support::NumberedEvent& click) { return click.number == first.number; });
  if (made == source.clicks.end()) return;
  test_support::SilenceOptions ownLevel, sourceLevel;
  ownLevel.reference_rms = test_support::measureSilence(output.audio).reference_rms;
  sourceLevel.reference_rms = test_support::measureSilence(source.heard).reference_rms;
  figures.lag_kept[*first.number] = test_support::silenceAddedBefore(output.audio, ownLevel, start.first_sound, first.time,
                                                                     source.heard, sourceLevel, made->time);
}

// Output seconds per clip second over the pairs whose output came from `from` on.
double paceFrom(const test_support::EventPairing& path, double from) {
  std::vector<test_support::EventPair> pairs;
  for (const test_support::EventPair& pair : path.pairs) {
    if (pair.second >= from) pairs.push_back(pair);
  }
  if (pairs.size() < 2 || pairs.back().first <= pairs.front().first) return kNaN;
  return (pairs.back().second - pairs.front().second) / (pairs.back().first - pairs.front().first);
}

// What one playback must keep of the clip. The plain goals hold a quiet machine; the allowances
// come from what the run itself showed.
struct PlaybackGoals {
  double fps = 25;
  double rate = 1;
  // The start is measured from the start call; a stretch taken in the middle of a playback has none.
  bool start = true;
  double firstPicture = 1;
  double firstSound = 1;
  // The stream begins with the clip's beginning, sound and pictures together: its first click is
  // the first heard, after the whole of the sound before it (within `openingTolerance`).
  bool fromTheStart = true;
  double openingTolerance = 0.02;
  // Sound against its picture (positive: sound late), from a second after the first picture.
  double early = 0.045;
  double late = 0.125;
  // A receiver that starts its sound before its jitter buffer holds its minimum delay and builds
  // that up while it plays: the first click may lead its flash by as much as the sound's lag grew
  // after it, up to this.
  double startStretch = 0;
  // Clicks the path may lose besides the sound server's stalls.
  int lostClicks = 0;
  double maxShareBelowPsnr = 0;
  double maxFreeze = 0.3;
  double paceTolerance = 0.02;
  // Whether the clip is played at the pace of the player's own clock (a file), not of a sender.
  bool ownPace = true;
  // The tone's purity against the clip's own.
  double purityShare = 0.9;
  // A sender on this machine that codes the clip again in real time: starved on a busy machine, it
  // sends late and in bursts, and the receiver conceals what it lacks. Its real-time figures are
  // held only in a run where the sound server did not stall and the sender was not late.
  bool senderStarves = false;
};

// How late a sender on this machine may hand a frame on before the receiver has to conceal it.
constexpr double kSenderStall = 0.1;

// What the run showed of a busy machine: the sound server's stalls beside the player, and how
// late a sender on this machine (the WHEP fixture) handed a frame on after its capture time.
struct Evidence {
  int soundStalls = 0;
  // How long the probe went without samples at those stalls, in all.
  double stalledSeconds = 0;
  double senderLateSeconds = 0;

  // A stall of the sound server starves a sender on this machine as well; its lateness shows the rest.
  bool senderStarved() const { return soundStalls > 0 || senderLateSeconds > kSenderStall; }
  std::string describe() const {
    return "the sound server stalled " + std::to_string(soundStalls) + " times, " +
           std::to_string(std::lround(stalledSeconds * 1000)) + " ms in all; the sender was " +
           std::to_string(std::lround(senderLateSeconds * 1000)) + " ms late at most";
  }
};

// How late the WHEP fixture handed a frame of the clip on after its capture time at most, over
// its sessions and both kinds.
double whepSenderLateness(test_support::WhepServer& whep) {
  double longest = 0;
  for (const nlohmann::json& session : whep.whepSessions()) {
    const nlohmann::json slots = session.value("slots", nlohmann::json::array());
    for (const nlohmann::json& slot : slots) {
      const nlohmann::json late = slot.value("longestLateMs", nlohmann::json::object());
      for (const nlohmann::json& ms : late) longest = std::max(longest, ms.get<double>() / 1000);
    }
  }
  return longest;
}

// What came out and the figures of it.
struct Played {
  test_support::ContentOutput output;
  test_support::ContentFigures figures;
};

// How far the first picture came ahead of the sound of its own time, in seconds: the clip's time
// of the first picture against the clip's time heard then, told by the first click heard.
double firstPictureLead(const test_support::ContentFigures& figures, const AvClipSpec& spec, double rate) {
  const test_support::StreamStart& start = figures.start;
  if (!start.first_click || figures.counters.first_counter < 0) return 0;
  const double heardThen = spec.tone.click_offset + *start.first_click * spec.tone.click_period -
                           (start.first_click_time - start.first_picture) * rate;
  return (figures.counters.first_counter / static_cast<double>(spec.fps) - heardThen) / rate;
}

// How much the sound's lag behind the clip grew after click #`first`: the median lag of the clicks
// heard from `settledFrom` on against its own.
double lagGrowthAfter(const test_support::EventPairing& soundPath, int64_t first, double settledFrom) {
  const auto firstPair = std::find_if(soundPath.pairs.begin(), soundPath.pairs.end(),
                                      [&](const test_support::EventPair& pair) { return pair.number == first; });
  if (firstPair == soundPath.pairs.end()) return 0;
  std::vector<double> settled;
  for (const test_support::EventPair& pair : soundPath.pairs) {
    if (pair.second >= settledFrom) settled.push_back(pair.offset());
  }
  if (settled.empty()) return 0;
  std::nth_element(settled.begin(), settled.begin() + settled.size() / 2, settled.end());
  return settled[settled.size() / 2] - firstPair->offset();
}

// Events of numbers from `first` on.
size_t countFrom(const std::vector<test_support::NumberedEvent>& events, int64_t first) {
  return std::count_if(events.begin(), events.end(), [&](const test_support::NumberedEvent& event) {
    return event.number && *event.number >= first;
  });
}

void expectPlayback(const Played& played, const AvClipSpec& spec, const PlaybackGoals& goals,
                    const Evidence& evidence) {
  const test_support::ContentFigures& figures = played.figures;
  const test_support::StreamStart& start = figures.start;
  const int stalls = evidence.soundStalls;
  SCOPED_TRACE(figures.describe() + "\n" + evidence.describe());
  // What the stalls may cost: so much for each, or as long as they were measured to last.
  auto stallCost = [&](double perStall, int count) { return std::max(count * perStall, evidence.stalledSeconds); };
  ASSERT_FALSE(std::isnan(start.first_picture)) << "no picture with a readable stamp";
  ASSERT_FALSE(std::isnan(start.first_sound)) << "nothing heard";
  const double tp = start.first_picture;

  // What holds at any speed: the tone at its pitch, the pictures in order, readable and close to
  // their drawing, and the first click the pictures could show heard with its flash (a stream
  // joined live may sound before its first key picture).
  EXPECT_NEAR(figures.tone.frequency, spec.tone.frequency, 0.01 * spec.tone.frequency);
  EXPECT_EQ(figures.counters.reversals, 0) << "pictures from the past";
  EXPECT_EQ(figures.counters.unreadable, 0);
  EXPECT_LE(figures.psnr.share_below, goals.maxShareBelowPsnr) << figures.psnr.describe();
  ASSERT_GE(figures.counters.first_counter, 0);
  const auto firstClick = static_cast<int64_t>(std::ceil(
      (figures.counters.first_counter / static_cast<double>(spec.fps) - spec.tone.click_offset) /
      spec.tone.click_period));
  // The first click heard of those the pictures could show, and its flash.
  int64_t firstHeard = -1;
  for (const test_support::EventPair& click : figures.sound_path.pairs) {
    if (click.number >= firstClick && (firstHeard < 0 || click.number < firstHeard)) firstHeard = click.number;
  }
  ASSERT_GE(firstHeard, 0) << "no click heard of the pictures shown";
  if (goals.lostClicks == 0) {
    EXPECT_EQ(firstHeard, firstClick) << "the first click of the pictures shown not heard";
  }
  const auto firstPair = std::find_if(figures.sync.pairing.pairs.begin(), figures.sync.pairing.pairs.end(),
                                      [&](const test_support::EventPair& pair) { return pair.number == firstHeard; });
  EXPECT_NE(firstPair, figures.sync.pairing.pairs.end()) << "click #" << firstHeard << " heard without its flash";
  if (goals.start && goals.fromTheStart) {
    EXPECT_EQ(start.first_click.value_or(-1), 0) << "the clip's first click was not the first heard";
  }
  if (!test_support::kRealTimeFigures || (goals.senderStarves && evidence.senderStarved())) return;
  EXPECT_GE(figures.tone.purity, goals.purityShare * figures.source_purity) << "the tone is not clean";

  // The start, and the clip's opening heard whole: its first click comes click_offset into it
  // (the tempo stage may begin its output as far in as its seek window, some 20 ms of the
  // clip), and the first sound with the first picture of its time.
  if (goals.start) {
    EXPECT_LE(start.pictureAfterStart(), goals.firstPicture) << "the first picture, after the start call";
    EXPECT_LE(start.soundAfterStart(), goals.firstSound) << "the first sound, after the start call";
  }
  if (goals.start && goals.fromTheStart) {
    const double seekWindow = goals.rate == 1 ? 0 : 0.02 / goals.rate;
    // Silence the path left before the first click (a stall of the sound server) delays it as much.
    const auto keptBefore = figures.lag_kept.find(start.first_click.value_or(-1));
    const double silenceBefore = keptBefore == figures.lag_kept.end() ? 0 : keptBefore->second;
    EXPECT_NEAR(start.first_click_time - start.first_sound - silenceBefore, spec.tone.click_offset / goals.rate,
                goals.openingTolerance + seekWindow)
        << "sound heard before the clip's first click, " << silenceBefore << " s of silence before it";
    const double due = tp - figures.counters.first_counter / static_cast<double>(spec.fps) / goals.rate;
    EXPECT_NEAR(start.first_sound, due, 0.3) << "the first sound against the first picture";
  }

  // Sound against pictures: the first click of the pictures, and every click from a second after
  // the first picture on, each within half the interval its flash lies in. The early bound is
  // beyond the goal by as much as a freeze held the flash's picture back. The late bound is
  // beyond the goal by what each stall of the sound server may cost, the lag the path's own silence
  // accounts for (its sound played later instead), and a lead the pictures had at their start that
  // has not closed yet: pictures shown ahead of their sound are held back by one picture interval
  // every other picture, so the lead shrinks by half a second a second.
  const double lead = firstPictureLead(figures, spec, goals.rate);
  const double settledFrom = tp + std::max(1.0, 2 * (lead - goals.late));
  auto lateBound = [&](const test_support::EventPair& pair) {
    const auto kept = figures.lag_kept.find(pair.number);
    return goals.late + stallCost(kLagPerStall, stalls) + (kept == figures.lag_kept.end() ? 0 : kept->second) +
           std::max(0.0, lead - (pair.first - tp) / 2);
  };
  const double stretched =
      std::clamp(lagGrowthAfter(figures.sound_path, firstHeard, tp + 1), 0.0, goals.startStretch);
  int settled = 0;
  for (const test_support::EventPair& pair : figures.sync.pairing.pairs) {
    const bool first = pair.number == firstHeard;
    if (!first && pair.first < tp + 1) continue;
    if (!first) ++settled;
    const auto held = figures.picture_held.find(pair.number);
    const double heldBack = held == figures.picture_held.end() ? 0 : held->second;
    const double startLead = first ? stretched : 0;
    EXPECT_GE(pair.offset() + pair.uncertainty(), -goals.early - heldBack - startLead)
        << "#" << pair.number << ": sound before its picture (+- " << pair.uncertainty() << " s), the picture held back "
        << heldBack << " s by a freeze, the sound's lag grown " << startLead << " s after it";
    EXPECT_LE(pair.offset() - pair.uncertainty(), lateBound(pair))
        << "#" << pair.number << ": sound after its picture (+- " << pair.uncertainty() << " s), the pictures "
        << lead << " s ahead at their start";
  }
  EXPECT_GE(settled, 3) << "clicks with their flash from a second after the first picture";

  // Every flash and click from the pictures' first on came out, but for the clicks a stall or the
  // path itself may lose, and each with its partner.
  EXPECT_EQ(countFrom(figures.picture_path.without_second, firstClick), 0u) << "flashes of the clip not shown";
  EXPECT_LE(static_cast<int>(countFrom(figures.sound_path.without_second, firstClick)), stalls + goals.lostClicks)
      << "clicks of the clip not heard";
  EXPECT_LE(static_cast<int>(countFrom(figures.sync.pairing.without_first, firstClick) +
                             countFrom(figures.sync.pairing.without_second, firstClick)),
            stalls + goals.lostClicks)
      << "flashes without their click and clicks without their flash";

  // Silence the clip does not have, and breaks in the decoder's timestamps.
  const double soundSeconds = figures.silence.windows * 0.01;
  EXPECT_GE(figures.silence.windows, 100) << "too little sound to measure";
  EXPECT_LE(figures.silence.seconds, 0.01 * soundSeconds + stallCost(kSilencePerStall, stalls)) << "silence heard";
  // On a machine busy enough to stall the sound server more than once, two stalls may meet.
  EXPECT_LE(figures.silence.longest_seconds, 0.05 + stallCost(kSilencePerStall, std::min(stalls, 2))) << "the longest silence";
  EXPECT_EQ(figures.audio_gaps, 0) << "breaks in the media times of the decoder's sound";

  // Pictures: no long freeze, nothing of the clip skipped; once they have met the sound, new ones
  // at the clip's rate, the pictures and the sound at one pace, and at the clip's for a file (the
  // sound, which the pictures follow, later by what the stalls cost).
  EXPECT_LE(figures.counters.longest_freeze_seconds, goals.maxFreeze) << "the longest freeze";
  EXPECT_LE(figures.longest_gap_seconds, goals.maxFreeze) << "the longest stretch of the clip skipped";
  EXPECT_LE(start.first_skip_seconds, goals.maxFreeze) << "the clip skipped after the first picture";
  const test_support::CounterSequence counters =
      test_support::analyzeCounters(played.output.frames, settledFrom - played.output.frames.front().time);
  // Faster than the clip, pictures that come late are left out for newer ones: the clip's own
  // rate at least. A stall of the sound server holds the sound the pictures follow; the pictures
  // that fell due meanwhile are left out as they catch up, at most as many as the stalls lasted.
  const double shownRate = goals.fps * std::min(goals.rate, 1.0);
  const double countedSpan = std::max(1.0, figures.to - settledFrom);
  EXPECT_GE(counters.distinct_per_second, 0.9 * shownRate - shownRate * std::min(1.0, evidence.stalledSeconds / countedSpan))
      << "new pictures a second from " << settledFrom << ", the sound server stalled for " << evidence.stalledSeconds
      << " s";
  const double picturePace = paceFrom(figures.picture_path, settledFrom);
  const double soundPace = paceFrom(figures.sound_path, settledFrom);
  EXPECT_NEAR(soundPace / picturePace, 1, goals.paceTolerance + stalls * 0.005)
      << "sound at " << soundPace << " and pictures at " << picturePace << " of the clip's pace from " << settledFrom;
  if (goals.ownPace) {
    const double span = std::max(1.0, figures.to - settledFrom);
    EXPECT_NEAR(picturePace, 1, goals.paceTolerance + stallCost(kLagPerStall, stalls) / span)
        << "pictures against the clip at the rate asked";
  }
}

// The figures a reader of a run looks at first.
std::string summary(const Played& played, const Evidence& evidence) {
  const test_support::ContentFigures& figures = played.figures;
  const double tp = figures.start.first_picture;
  double earliest = std::numeric_limits<double>::infinity(), latest = -earliest;
  for (const test_support::EventPair& pair : figures.sync.pairing.pairs) {
    if (pair.first < tp + 1) continue;
    earliest = std::min(earliest, pair.offset());
    latest = std::max(latest, pair.offset());
  }
  std::ostringstream out;
  out << "first picture " << std::lround(figures.start.pictureAfterStart() * 1000) << " ms, first sound "
      << std::lround(figures.start.soundAfterStart() * 1000) << " ms after the start; sound minus picture from 1 s on "
      << std::lround(earliest * 1000) << ".." << std::lround(latest * 1000) << " ms; silence "
      << std::lround(figures.silence.seconds * 1000) << " ms, longest " << std::lround(figures.silence.longest_seconds * 1000)
      << " ms; longest freeze " << std::lround(figures.counters.longest_freeze_seconds * 1000) << " ms; "
      << evidence.describe();
  return out.str();
}

// The PCM handed to the application: the tone without gaps, its clicks a period of media apart at
// the rate asked (within `tolerance`), and its media times without breaks. A receiver whose sender
// was `starved` conceals what came late: only the tone is held then.
void expectDeliveredSound(const ContentListener& listener, double rate, double tolerance, bool stamped,
                          bool starved = false) {
  const test_support::PcmAudio delivered = listener.delivered();
  const std::vector<double> clicks = test_support::findClicks(delivered);
  ASSERT_GE(clicks.size(), 3u) << delivered.durationSeconds() << " s delivered";
  const test_support::PcmAudio toned = delivered.slice(clicks.front(), clicks.back());
  const test_support::ToneMeasurement tone = test_support::measureTone(toned, 100, 900);
  const test_support::SilenceMeasurement silence = test_support::measureSilence(toned);
  const DeliveredTimeline timeline = deliveredTimeline(listener.chunkTimes(), delivered.rate, rate);
  SCOPED_TRACE("delivered: " + tone.describe() + "; " + silence.describe() + "; " + timeline.describe());
  EXPECT_NEAR(tone.frequency, 440, 4.4);
  EXPECT_LE(listener.formatChanges(), 1);
  if (starved) return;
  EXPECT_LT(silence.fraction, 0.01);
  EXPECT_EQ(silence.longest_seconds, 0) << "a gap in the decoder's sound";
  EXPECT_NEAR(median(clickSpacings(clicks)), 1.0 / rate, tolerance);
  if (stamped) {
    EXPECT_EQ(timeline.breaks, 0);
  }
}

// Whether a socket listens on 127.0.0.1:`port` by the kernel's table, without connecting to it (a
// server that takes one client would take the probe for it).
bool listensOn(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

bool waitUntilListening(uint16_t port, double seconds) {
  const double until = steadySeconds() + seconds;
  while (steadySeconds() < until) {
    if (listensOn(port)) return true;
    // Polling: ffmpeg gives no other sign that it listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

enum class Path { kFile, kHttpFlv, kHls, kRtmp, kWhep };

struct PathCase {
  const char* name;
  Path path;
};

// A sound server and what the player plays to it, a player and its listener, and a clip to play.
class PullContentBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.valid());
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}}));
    // Digital silence played beside the player to the same sink with as short a buffer: its
    // underruns are the sound server's stalls in this run (the sink, or a client, held back on a
    // busy machine), which the player's sound suffers as well.
    test_support::ToneSpec nothing;
    nothing.amplitude = 0;
    std::string error;
    ASSERT_TRUE(probe_.start(nothing, "speakers", &error)) << error;
  }

  // ffmpeg sending `file` in real time to `output` (FLV).
  void publish(const std::string& file, const std::vector<std::string>& output) {
    test_support::ChildOptions options;
    options.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", file, "-c", "copy",
                    "-f", "flv"};
    options.argv.insert(options.argv.end(), output.begin(), output.end());
    options.log_path = dir_.file("publisher.log");
    std::string error;
    ASSERT_TRUE(publisher_.start(options, &error)) << error;
  }

  // Starts `url` (the configuration's address when empty) at rate_ and records the speakers.
  void start(const PullConfig& config, const std::string& url) {
    std::string error;
    ASSERT_TRUE(recorder_.start("speakers.monitor", 48000, 1, &error)) << error;
    player_.setListener(&listener_);
    player_.setReconnectPolicy(10, 3000);
    ASSERT_EQ(player_.initialize(config), ERR_OK);
    if (rate_ != 1.0) player_.setPlaybackRate(rate_);
    stallsBefore_ = probe_.underruns();
    stalledBefore_ = probe_.stalledSeconds();
    startCall_ = steadySeconds();
    ASSERT_EQ(player_.startPull(url, nullptr), ERR_OK);
  }

  void stop() {
    if (senderLateness_) evidence_.senderLateSeconds = senderLateness_();
    recorder_.stop();
    player_.stopPull();
    player_.release();
    evidence_.soundStalls = probe_.underruns() - stallsBefore_;
    evidence_.stalledSeconds = probe_.stalledSeconds() - stalledBefore_;
  }

  // Plays until playback finished or, for a live source, kLiveSeconds after the first picture.
  void play(const PullConfig& config, const std::string& url, bool live) {
    start(config, url);
    ASSERT_TRUE(listener_.waitForPlayback(kLiveSeconds, !live)) << listener_.errors();
    stop();
  }

  // What the player showed and played from `from` to `to`, against the clip at `rate`.
  Played measure(bool stamped, double rate, double from = -std::numeric_limits<double>::infinity(),
                 double to = std::numeric_limits<double>::infinity()) {
    Played played;
    test_support::ContentOutput& output = played.output;
    std::optional<Picture> first;
    for (const Picture& picture : listener_.pictures()) {
      if (picture.time < from || picture.time > to) continue;
      if (!first && picture.counter) first = picture;
      output.frames.push_back({picture.time, picture.counter});
      output.flash.push_back(picture.flash);
      output.psnrs.emplace_back(picture.time, picture.psnr);
    }
    const test_support::PcmAudio heard = recorder_.audio();
    output.audio = heard.slice(std::max(from, heard.start_seconds), std::min(to, heard.endSeconds()));
    if (stamped) output.audio_gaps = deliveredTimeline(listener_.chunkTimes(), listener_.delivered().rate, rate).breaks;
    if (!first) {
      played.figures = test_support::measureContent(output, {}, startCall_);
      return played;
    }
    const test_support::ContentSource source = clipSource(spec_, rate, *first->counter, first->time);
    played.figures = test_support::measureContent(output, source, startCall_);
    if (rate != 1.0) numberClicksByPlace(played.figures, output, source);
    return played;
  }

  test_support::TempDir dir_{"tovrela-pullcontent"};
  test_support::PulseServer pulse_;
  test_support::PulseTonePlayer probe_;
  test_support::PulseRecorder recorder_;
  test_support::ChildProcess publisher_;
  AvClipSpec spec_;
  ContentListener listener_{spec_};
  internal::PullPlayerImpl player_;
  double rate_ = 1.0;
  double startCall_ = 0;
  int stallsBefore_ = 0;
  double stalledBefore_ = 0;
  // How late the sender handed a frame on at most, asked before the player ends its session.
  std::function<double()> senderLateness_;
  Evidence evidence_;
};

class PullContentTest : public PullContentBase, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PullContentTest, PlaysTheClipAsItWasMade) {
  PullConfig config;
  std::string url;
  bool live = true;
  PlaybackGoals goals;
  goals.fps = spec_.fps;
  test_support::NginxRtmpServer nginx;
  test_support::HttpTestServer http;
  test_support::WhepServer whep;
  switch (GetParam().path) {
    case Path::kFile: {
      spec_.seconds = 15;
      url = dir_.file("clip.mp4");
      ASSERT_EQ(makeAvClip(url, spec_), "");
      live = false;
      // Opening a local file and decoding its first picture; the sound once the device has built
      // its output for the first PCM.
      goals.firstPicture = 1;
      goals.firstSound = 1;
      break;
    }
    case Path::kHls: {
      spec_.seconds = 15;
      const std::string hls = dir_.makeSubdir("hls");
      AvClipSpec segmented = spec_;
      segmented.output_args.insert(segmented.output_args.end(), {"-f", "hls", "-hls_time", "2",
                                                                  "-hls_playlist_type", "vod"});
      ASSERT_EQ(makeAvClip(hls + "/index.m3u8", segmented), "");
      ASSERT_TRUE(http.start().ok());
      for (const auto& entry : std::filesystem::directory_iterator(hls)) {
        const std::string name = entry.path().filename().string();
        http.serveFile("/hls/" + name, test_support::readFile(entry.path().string()),
                       name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
      }
      url = http.url("/hls/index.m3u8");
      live = false;
      // The playlist and the first segment fetched and analysed besides.
      goals.firstPicture = 1.5;
      goals.firstSound = 1.5;
      break;
    }
    case Path::kHttpFlv: {
      spec_.seconds = 24;
      const std::string file = dir_.file("clip.flv");
      ASSERT_EQ(makeAvClip(file, spec_), "");
      const uint16_t port = test_support::pickFreePort();
      url = "http://127.0.0.1:" + std::to_string(port) + "/live/clip.flv";
      // ffmpeg listens and sends the clip in real time to the first client, from its start.
      publish(file, {"-listen", "1", url});
      ASSERT_TRUE(waitUntilListening(port, 20)) << "ffmpeg does not listen on " << url;
      // A stream that is not RTMP is analysed until every stream has its parameters and a
      // picture rate, which a sender in real time gives in some 1.5 s; the sender sets the pace.
      goals.firstPicture = 3;
      goals.firstSound = 3;
      goals.ownPace = false;
      break;
    }
    case Path::kRtmp: {
      spec_.seconds = 24;
      // The player joins the stream once it is published, as a viewer of a live stream does:
      // the sound from where it joined, the pictures from the next key picture.
      ASSERT_TRUE(http.start().ok());
      http.handle("/on_publish", [](const test_support::HttpRequest&) { return test_support::HttpResponse(); });
      test_support::NginxRtmpServer::Options options;
      options.onPublishUrl = http.url("/on_publish");
      TOVRELA_START_OR_SKIP(nginx.start(options));
      const std::string file = dir_.file("clip.flv");
      ASSERT_EQ(makeAvClip(file, spec_), "");
      publish(file, {nginx.url("clip")});
      ASSERT_TRUE(http.waitForRequest("/on_publish", std::chrono::seconds(20))) << nginx.logTail();
      config.host = "127.0.0.1";
      config.port = nginx.port();
      config.app = "live";
      config.stream = "clip";
      config.useLocalServer = true;
      goals.fromTheStart = false;
      // The connection, at most a second of analysis, and up to a key-picture interval of the clip
      // (a second) before the first picture; the sender sets the pace.
      goals.firstPicture = 3;
      goals.firstSound = 2.5;
      goals.ownPace = false;
      break;
    }
    case Path::kWhep: {
      spec_.seconds = 24;
      // The fixture plays the file to each session (re-encoding it) from its start.
      AvClipSpec webrtc = spec_;
      webrtc.output_args = {"-c:v", "libx264", "-profile:v", "baseline", "-preset", "veryfast", "-crf", "20",
                            "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "libopus", "-b:a", "128k"};
      ASSERT_EQ(makeAvClip(whep.mediaPath("clip"), webrtc), "");
      TOVRELA_START_OR_SKIP(whep.start({"clip"}));
      config.protocol = 1;
      config.fullUrl = whep.url("clip");
      // The offer and answer, ICE and DTLS, and the first key picture of the fixture's encoder; the
      // fixture encodes again in real time, sets the pace, and may spend fewer bits on a busy
      // machine.
      goals.firstPicture = 3;
      goals.firstSound = 3;
      goals.ownPace = false;
      goals.maxShareBelowPsnr = 0.05;
      // A WebRTC receiver stretches what it plays while it fills its jitter buffer at the start: up
      // to the player's minimum delay (150 ms) and the packets in flight (20 ms each). On a busy
      // machine it stretched 172 ms and played the next clicks that much later for some seconds.
      goals.openingTolerance = 0.15 + 2 * 0.02;
      goals.startStretch = goals.openingTolerance;
      goals.senderStarves = true;
      senderLateness_ = [&whep] { return whepSenderLateness(whep); };
      break;
    }
  }
  play(config, url, live);
  const bool webrtc = GetParam().path == Path::kWhep;
  const Played played = measure(!webrtc, 1.0);
  const test_support::ContentFigures& figures = played.figures;
  expectPlayback(played, spec_, goals, evidence_);
  // A WebRTC receiver stretches or compresses what it plays by some percent to keep its jitter
  // buffer at its target; its PCM carries no media times.
  expectDeliveredSound(listener_, 1.0, webrtc ? 0.1 : 0.01, !webrtc, goals.senderStarves && evidence_.senderStarved());
  RecordProperty("playback", figures.describe());
  RecordProperty("summary", summary(played, evidence_));
}

INSTANTIATE_TEST_SUITE_P(Paths, PullContentTest,
                         ::testing::Values(PathCase{"File", Path::kFile}, PathCase{"HttpFlv", Path::kHttpFlv},
                                           PathCase{"Hls", Path::kHls}, PathCase{"Rtmp", Path::kRtmp},
                                           PathCase{"Whep", Path::kWhep}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

class PullContentRateTest : public PullContentBase, public ::testing::WithParamInterface<double> {};

// A file started at another rate plays from its start through the tempo stage: the pitch kept,
// the clicks and the pictures at the rate asked, together.
TEST_P(PullContentRateTest, StartsAtTheRateAsked) {
  rate_ = GetParam();
  spec_.seconds = 12;
  const std::string url = dir_.file("clip.mp4");
  ASSERT_EQ(makeAvClip(url, spec_), "");
  play(PullConfig(), url, false);
  PlaybackGoals goals;
  goals.fps = spec_.fps;
  goals.rate = rate_;
  goals.firstPicture = 1;
  goals.firstSound = 1;
  // The tempo stage splices the tone every few tens of milliseconds, each splice spreading a
  // little of its energy.
  goals.purityShare = 0.85;
  if (rate_ < 1) {
    // The display corrects the pictures only once they are off the sound by a picture's interval
    // of the clip (53 ms at 0.75, the larger of 40 ms and the interval, at most 100 ms), which is
    // 71 ms of time at 0.75: up to that much the pictures may come late, the sound early.
    goals.early = std::max(0.04, std::min(0.1, 1.0 / spec_.fps / rate_)) / rate_;
  } else {
    // Faster than the clip the tempo stage drops a third of the sound in pieces of some 25 ms, each
    // 70 ms of the clip: a 10 ms click falls whole into one about a fifth of the time. Half of them
    // at most.
    goals.lostClicks = static_cast<int>(spec_.seconds / spec_.tone.click_period / 2);
  }
  const Played played = measure(true, rate_);
  const test_support::ContentFigures& figures = played.figures;
  expectPlayback(played, spec_, goals, evidence_);
  expectDeliveredSound(listener_, rate_, 0.01, true);
  RecordProperty("playback", figures.describe());
  RecordProperty("summary", summary(played, evidence_));
}

INSTANTIATE_TEST_SUITE_P(Rates, PullContentRateTest, ::testing::Values(0.75, 1.5),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param < 1 ? std::string("ThreeQuarters") : std::string("OneAndAHalf");
                         });

// Off rate 1 the clicks carry no readable numbers, yet a stall of the sound server before the first
// click still shows as the silence it left there, and delays that click as much: the opening is
// held net of it, as at rate 1.
TEST(PullContentHarnessTest, SilenceBeforeTheFirstClickCountsOffRateOne) {
  const double rate = 0.75;
  const double origin = 100;
  AvClipSpec spec;
  const test_support::ContentSource source = clipSource(spec, rate, 0, origin);
  test_support::ToneSpec played = spec.tone;
  played.click_period = spec.tone.click_period / rate;
  played.click_offset = spec.tone.click_offset / rate;
  played.numbered_clicks = false;
  played.seconds = spec.seconds / rate;
  test_support::ContentOutput output;
  output.audio = test_support::makeTone(played);
  output.audio.start_seconds = origin;
  // 100 ms of silence 150 ms into the sound.
  const size_t frame = static_cast<size_t>(output.audio.channels);
  output.audio.samples.insert(output.audio.samples.begin() + static_cast<std::ptrdiff_t>(0.15 * played.rate) * frame,
                              static_cast<size_t>(0.1 * played.rate) * frame, 0);
  output.frames = {{origin, 0}, {origin + played.seconds, static_cast<int>(spec.fps * spec.seconds) - 1}};
  test_support::ContentFigures figures;
  figures.start.first_sound = origin;
  figures.start.first_picture = origin;

  numberClicksByPlace(figures, output, source);
  ASSERT_EQ(figures.start.first_click.value_or(-1), 0);
  EXPECT_NEAR(figures.lag_kept[0], 0.1, 0.02);
  EXPECT_NEAR(figures.start.first_click_time - figures.start.first_sound - figures.lag_kept[0],
              spec.tone.click_offset / rate, 0.02);
}

// Rate changes on the way go through the tempo stage: the pitch stays, the clicks and the pictures
// come faster, then slower, and stay together.
TEST_F(PullContentBase, ARateChangeKeepsThePitchAndChangesThePace) {
  spec_.seconds = 30;
  const std::string url = dir_.file("clip.mp4");
  ASSERT_EQ(makeAvClip(url, spec_), "");
  start(PullConfig(), url);
  ASSERT_TRUE(listener_.waitForPlayback(2, false)) << listener_.errors();
  const double fastFrom = steadySeconds();
  player_.setPlaybackRate(1.5);
  ASSERT_TRUE(listener_.waitForPlayback(12, false)) << listener_.errors();
  const double slowFrom = steadySeconds();
  player_.setPlaybackRate(0.75);
  ASSERT_TRUE(listener_.waitForPlayback(24, false)) << listener_.errors();
  const double slowTo = steadySeconds();
  stop();
  // What was played ahead at the old rate is heard within about a second of a change: each rate
  // is measured from 2 s after its change to half a second before the next, as the start at that
  // rate is. The decoder's media times are checked for breaks where one rate holds throughout
  // (the starts at a rate): here their pace changes with it.
  PlaybackGoals fastGoals;
  fastGoals.fps = spec_.fps;
  fastGoals.rate = 1.5;
  fastGoals.start = false;
  // As at the start at 1.5: the tempo stage may drop a click whole, half of them at most.
  fastGoals.lostClicks = static_cast<int>((slowFrom - fastFrom) * 1.5 / spec_.tone.click_period / 2);
  fastGoals.purityShare = 0.85;
  PlaybackGoals slowGoals = fastGoals;
  slowGoals.rate = 0.75;
  slowGoals.lostClicks = 0;
  slowGoals.early = std::max(0.04, std::min(0.1, 1.0 / spec_.fps / 0.75)) / 0.75;
  {
    SCOPED_TRACE("at 1.5");
    const Played fast = measure(false, 1.5, fastFrom + 2, slowFrom - 0.5);
    expectPlayback(fast, spec_, fastGoals, evidence_);
    RecordProperty("fast", fast.figures.describe());
    RecordProperty("fast_summary", summary(fast, evidence_));
  }
  {
    SCOPED_TRACE("at 0.75");
    const Played slow = measure(false, 0.75, slowFrom + 2, slowTo);
    expectPlayback(slow, spec_, slowGoals, evidence_);
    RecordProperty("slow", slow.figures.describe());
    RecordProperty("slow_summary", summary(slow, evidence_));
  }

  // The tempo stage's output: the pitch kept throughout, and the clicks that far apart in its
  // samples for the media time between them. Stretching moves a click by some milliseconds or
  // leaves one out, so each rate is taken over its longest run of clicks.
  const test_support::PcmAudio delivered = listener_.delivered();
  const std::vector<std::pair<size_t, int64_t>> chunks = listener_.chunkTimes();
  const std::vector<double> clicks = test_support::findClicks(delivered);
  ASSERT_GE(clicks.size(), 3u);
  const test_support::PcmAudio toned = delivered.slice(clicks.front(), clicks.back());
  const test_support::ToneMeasurement tone = test_support::measureTone(toned, 100, 900);
  const test_support::SilenceMeasurement silence = test_support::measureSilence(toned);
  EXPECT_NEAR(tone.frequency, 440, 4.4) << tone.describe();
  EXPECT_LT(silence.fraction, 0.01) << silence.describe();
  EXPECT_EQ(silence.longest_seconds, 0) << silence.describe();
  // Click number by the media time of the chunk it lies in.
  std::vector<std::pair<double, int>> numbered;  // time in the samples, click number
  for (const double click : clicks) {
    const auto frame = static_cast<size_t>(click * delivered.rate);
    const auto chunk = std::upper_bound(chunks.begin(), chunks.end(), std::make_pair(frame, INT64_MAX));
    if (chunk == chunks.begin()) continue;
    const double media = std::prev(chunk)->second / 1000.0;
    numbered.emplace_back(click, static_cast<int>(std::lround((media - spec_.tone.click_offset) /
                                                              spec_.tone.click_period)));
  }
  for (const double rate : {1.5, 0.75}) {
    // The longest run of consecutive clicks whose spacing fits the rate within 5%.
    size_t bestFrom = 0, bestTo = 0;
    for (size_t from = 0; from + 1 < numbered.size(); ++from) {
      size_t to = from;
      while (to + 1 < numbered.size()) {
        const double pace = (numbered[to + 1].second - numbered[to].second) /
                            (numbered[to + 1].first - numbered[to].first);
        if (std::abs(pace - rate) > 0.05 * rate) break;
        ++to;
      }
      if (to - from > bestTo - bestFrom) {
        bestFrom = from;
        bestTo = to;
      }
    }
    SCOPED_TRACE("delivered at " + std::to_string(rate));
    ASSERT_GE(bestTo - bestFrom, 4u);
    const double pace = (numbered[bestTo].second - numbered[bestFrom].second) /
                        (numbered[bestTo].first - numbered[bestFrom].first);
    EXPECT_NEAR(pace, rate, 0.01 * rate);
  }
}

}  // namespace
}  // namespace halvo
