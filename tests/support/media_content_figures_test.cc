#include "tests/support/media_content_figures.h"

#include <algorithm>
#include <cmath>

#include "gtest/gtest.h"
#include "tests/support/media_content_event_code.h"
#include "tests/support/media_content_frame_stamp.h"

namespace test_support {
namespace {

// A screen of 200x120: the stamped picture at the left, the flash area at the top right.
constexpr PictureArea kStamp{0, 0, 160, 120};
constexpr PictureArea kFlash{160, 0, 40, 40};
constexpr double kStart = 1000;       // the start call, on the steady clock
constexpr double kDrawRate = 30;      // the stamped window's pictures a second
constexpr double kFps = 15;           // the path's
constexpr double kPictureDelay = 0.1;
constexpr double kSoundDelay = 0.15;  // 50 ms behind the pictures: within the goals
constexpr double kSeconds = 12;

ToneSpec sourceTone() {
  ToneSpec spec;
  spec.click_period = 1;
  spec.click_offset = 1;
  spec.numbered_clicks = true;
  spec.seconds = kSeconds;
  return spec;
}

// The source: the window drawn from the start call, a click and its flash every second from 1 s.
ContentSource makeSource() {
  ContentSource source;
  for (int counter = 0; counter < kSeconds * kDrawRate; ++counter) {
    source.drawn.push_back({counter, kStart + counter / kDrawRate});
  }
  for (int64_t number = 0; number < kSeconds - 1; ++number) {
    source.clicks.push_back({kStart + 1 + number, number, false, 0});
    source.flashes.push_back({kStart + 1 + number, number, false, 0});
  }
  source.heard = makeTone(sourceTone());
  source.heard.start_seconds = kStart;
  return source;
}

ScreenImage screenAt(double source_time, bool flashes = true) {
  const int counter = static_cast<int>(std::floor((source_time - kStart) * kDrawRate));
  std::vector<ColorRect> rects = stampedPictureRects(counter, kStamp.width, kStamp.height);
  const double since = source_time - kStart - 1;
  if (flashes && since >= 0 && since - std::floor(since) < 0.2) {
    for (ColorRect rect : flashPictureRects(static_cast<int64_t>(std::floor(since)), kFlash.width, kFlash.height)) {
      rect.x += kFlash.x;
      rects.push_back(rect);
    }
  }
  return renderPattern(rects, kStamp.width + kFlash.width, kStamp.height);
}

// A faithful path: pictures at 15 a second from 0.3 s after the start, each showing the screen as
// it was 0.1 s before, and the sound 0.15 s after the source.
struct Path {
  std::vector<TimedPicture> pictures;
  PcmAudio audio;
};

Path faithfulPath() {
  Path path;
  for (double time = kStart + 0.3; time < kStart + kSeconds; time += 1 / kFps) {
    path.pictures.push_back({time, screenAt(time - kPictureDelay)});
  }
  path.audio = makeTone(sourceTone()).slice(0.3, kSeconds);
  path.audio.start_seconds += kStart + kSoundDelay;
  return path;
}

// The pictures from 0.9 s on, the first of them `age` older than the rest.
void oldFirstPicture(Path& path, double age) {
  std::erase_if(path.pictures, [](const TimedPicture& picture) { return picture.time < kStart + 0.9; });
  path.pictures.front().image = screenAt(path.pictures.front().time - kPictureDelay - age);
}

ContentFigures measure(const Path& path) {
  ContentOutput output;
  addPictures(output, path.pictures, kStamp, kFlash);
  output.audio = path.audio;
  return measureContent(output, makeSource(), kStart);
}

ContentGoals goals() {
  ContentGoals goals;
  goals.fps = kFps;
  goals.real_time = true;
  return goals;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

TEST(ContentFiguresTest, AFaithfulPathMeetsEveryGoal) {
  const ContentFigures figures = measure(faithfulPath());
  SCOPED_TRACE(figures.describe());
  EXPECT_EQ(joined(checkContent(figures, goals())), "");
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
}

// Each fault a check is for, planted in the faithful path: the check that is for it fails, with
// the figure measured whole.
TEST(ContentFiguresTest, EachPlantedFaultIsCaught) {
  struct Case {
    const char* name;
    std::function<void(Path&)> plant;
    const char* caught_by;  // a part of the goal's message
    std::function<void(const ContentFigures&)> figure;
  };
  const Case cases[] = {
      {"sound 0.3 s late", [](Path& path) { path.audio.start_seconds += 0.3; }, "after its picture",
       [](const ContentFigures& f) { EXPECT_NEAR(f.settled_sync.max, 0.35, 1 / kFps); }},
      // A whole period: pairing by nearness read it as 50 ms.
      {"sound 1 s late", [](Path& path) { path.audio.start_seconds += 1; }, "after its picture",
       [](const ContentFigures& f) { EXPECT_NEAR(f.settled_sync.median, 1.05, 1 / kFps); }},
      {"sound 1 s early", [](Path& path) { path.audio.start_seconds -= 1; }, "after its picture",
       [](const ContentFigures& f) { EXPECT_NEAR(f.settled_sync.median, -0.95, 1 / kFps); }},
      {"a freeze of 1.5 s",
       [](Path& path) {
         const ScreenImage* held = nullptr;
         for (TimedPicture& picture : path.pictures) {
           if (picture.time < kStart + 5 || picture.time >= kStart + 6.5) continue;
           if (held == nullptr) held = &picture.image;
           else picture.image = *held;
         }
       },
       "a freeze of",
       [](const ContentFigures& f) { EXPECT_NEAR(f.counters.longest_freeze_seconds, 1.5, 1 / kFps); }},
      {"0.5 s of the pictures skipped",
       [](Path& path) {
         std::erase_if(path.pictures, [](const TimedPicture& picture) {
           return picture.time >= kStart + 5 && picture.time < kStart + 5.5;
         });
         for (TimedPicture& picture : path.pictures) {
           if (picture.time >= kStart + 5.5 && picture.time < kStart + 5.6) picture.image = screenAt(picture.time - kPictureDelay);
         }
       },
       "of content skipped at",
       [](const ContentFigures& f) { EXPECT_NEAR(f.longest_gap_seconds, 0.5, 2 / kFps); }},
      {"an old first picture, then 0.5 s skipped",
       [](Path& path) { oldFirstPicture(path, 0.5); },
       "of content skipped after the first picture",
       [](const ContentFigures& f) {
         EXPECT_NEAR(f.start.first_skip_seconds, 0.5 + 1 / kFps, 1 / kDrawRate);
         EXPECT_LT(f.longest_gap_seconds, 0.1);
       }},
      {"a hole of 0.5 s in the sound",
       [](Path& path) {
         const auto from = static_cast<size_t>(6.0 * path.audio.rate);  // 6.3 s of the source
         for (size_t i = from * path.audio.channels; i < (from + path.audio.rate / 2) * path.audio.channels; ++i)
           path.audio.samples[i] = 0;
       },
       "the longest silence",
       [](const ContentFigures& f) { EXPECT_NEAR(f.silence.longest_seconds, 0.5, 0.011); }},
      // Sound from the start, pictures only from 2.5 s on: the clicks before them are heard alone,
      // which is the start of the pictures, not sound without its pictures.
      {"pictures 2 s after the sound",
       [](Path& path) {
         std::erase_if(path.pictures, [](const TimedPicture& picture) { return picture.time < kStart + 2.5; });
       },
       "the first picture came 2500 ms after the start",
       [](const ContentFigures& f) {
         EXPECT_EQ(f.start.first_click, 0);
         EXPECT_EQ(f.start.first_shown_click, 2);
         EXPECT_NEAR(f.start.first_shown_click_offset, kSoundDelay - kPictureDelay, 1 / kFps);
       }},
      // The pictures show the screen without flash #0, which the first of them could have shown.
      {"the first flash that never came",
       [](Path& path) {
         for (TimedPicture& picture : path.pictures) picture.image = screenAt(picture.time - kPictureDelay, picture.time > kStart + 2);
       },
       "#0, came without its flash",
       [](const ContentFigures& f) { EXPECT_EQ(f.start.first_shown_click, 0); }},
      {"a wrong colour in a quarter of the pictures",
       [](Path& path) {
         for (size_t i = 0; i < path.pictures.size(); i += 4) {
           for (uint32_t& pixel : path.pictures[i].image.pixels) {
             if (pixel == 0xff0000) pixel = 0xc00040;
           }
         }
       },
       "under 30 dB",
       [](const ContentFigures& f) { EXPECT_NEAR(f.psnr.share_below, 0.25, 0.01); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path path = faithfulPath();
    c.plant(path);
    const ContentFigures figures = measure(path);
    const std::vector<std::string> missed = checkContent(figures, goals());
    const bool caught = std::any_of(missed.begin(), missed.end(),
                                    [&](const std::string& line) { return line.find(c.caught_by) != std::string::npos; });
    EXPECT_TRUE(caught) << "missed goals:" << joined(missed) << "\n" << figures.describe();
    c.figure(figures);
  }
}

// A path that stalls keeps the samples it missed as lag and leaves that much silence: the lag is
// allowed as far as that silence goes, and the silence itself only where the run shows the sound
// server starved (the source's own input lost as long a stretch itself).
TEST(ContentFiguresTest, AllowancesComeFromTheRunsEvidence) {
  Path path = faithfulPath();
  // 80 ms of silence at 6.2 s of the source, kept as lag from then on.
  const auto at = static_cast<size_t>(5.9 * path.audio.rate);
  path.audio.samples.insert(path.audio.samples.begin() + static_cast<long>(at * path.audio.channels),
                            static_cast<size_t>(0.08 * path.audio.rate) * path.audio.channels, 0);
  // The sound now 130 ms behind its pictures after the stall.
  ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe());
  EXPECT_NEAR(figures.lag_growth, 0.08, 0.002);
  EXPECT_NEAR(figures.lag_kept.rbegin()->second, 0.08, 0.021);
  const std::string quiet = joined(checkContent(figures, goals()));
  EXPECT_NE(quiet.find("the longest silence the source did not have: 80 ms"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("after its picture"), std::string::npos) << quiet;
  // A run whose sound server stalled may show one silence as long as a stall leaves.
  RunEvidence stalled;
  stalled.sound_stalls = 1;
  EXPECT_EQ(joined(checkContent(figures, goals(), stalled)), "");

  // The same where the source's input itself lost 100 ms at 3.3 s (which the path carried over).
  ContentSource source = makeSource();
  auto silence = [](PcmAudio& audio, double from, double to) {
    for (auto i = static_cast<size_t>(from * audio.rate) * audio.channels; i < static_cast<size_t>(to * audio.rate) * audio.channels; ++i)
      audio.samples[i] = 0;
  };
  silence(source.heard, 3.3, 3.4);
  silence(path.audio, 3.0, 3.1);
  ContentOutput output;
  addPictures(output, path.pictures, kStamp, kFlash);
  output.audio = path.audio;
  figures = measureContent(output, source, kStart);
  EXPECT_EQ(joined(checkContent(figures, goals())), "") << figures.describe();

  // Lag with no silence to show for it is the path's own: 170 ms, beyond the goal by more than the
  // flashes' own uncertainty at 15 pictures a second.
  Path lagging = faithfulPath();
  lagging.audio.start_seconds += 0.12;
  const ContentFigures lagged = measure(lagging);
  const std::string lag = joined(checkContent(lagged, goals()));
  EXPECT_NE(lag.find("after its picture"), std::string::npos) << lag;
  // Unless the receiver's playback raised its buffer by 20 ms each of the four times it ran dry;
  // a playback whose buffer stays as it was keeps no lag beyond its silence.
  RunEvidence raised;
  raised.playout_underruns = 4;
  EXPECT_NE(joined(checkContent(lagged, goals(), raised)).find("after its picture"), std::string::npos);
  raised.playout_lag_per_underrun_seconds = 0.02;
  EXPECT_EQ(joined(checkContent(lagged, goals(), raised)).find("after its picture"), std::string::npos);
}

// A receiver whose playback ran dry leaves short silences that its source never had: beyond the
// plain share they fail unless the run counted that many underruns of the receiver's playback; the
// source's own stalls do not allow them, the source's input having shown what those cost.
TEST(ContentFiguresTest, SilenceAtTheReceiverIsAllowedOnlyByItsOwnUnderruns) {
  Path path = faithfulPath();
  // 25 ms silences at 0.5 s and 0.75 s past each click of the source from 1 s to 8 s, between the
  // clicks and their codes: at least 16 whole windows of 10 ms, 0.16 s of about 11.5 s.
  for (int second = 1; second <= 8; ++second) {
    for (double into : {0.5, 0.75}) {
      const auto from = static_cast<size_t>((second + into - 0.3) * path.audio.rate) * path.audio.channels;
      std::fill_n(path.audio.samples.begin() + static_cast<long>(from),
                  static_cast<size_t>(0.025 * path.audio.rate) * path.audio.channels, 0);
    }
  }
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe());
  struct Case {
    const char* run;
    int source_stalls;
    int playout_underruns;
    bool passes;
  };
  for (const Case& run : {Case{"a quiet run", 0, 0, false}, Case{"the source stalled 16 times", 16, 0, false},
                          Case{"the receiver's playback ran dry 16 times", 0, 16, true}}) {
    RunEvidence evidence;
    evidence.sound_stalls = run.source_stalls;
    evidence.playout_underruns = run.playout_underruns;
    const std::string missed = joined(checkContent(figures, goals(), evidence));
    EXPECT_EQ(missed.find("silence the source did not have:") == std::string::npos, run.passes) << run.run << missed;
    if (run.passes) {
      EXPECT_EQ(missed, "") << run.run;
    }
  }
}

// A receiver whose playback runs dry again and again leaves many silences shorter than a window,
// each kept as lag: the lag they keep is allowed as far as they go, measured to their edges.
TEST(ContentFiguresTest, ShortSilencesKeptAsLagAreAllowedAsFarAsTheyGo) {
  Path path = faithfulPath();
  // 8 ms inserted ten times a second between the clicks of the source's fifth to seventh seconds,
  // away from the clicks and their codes: 160 ms, the sound 210 ms behind its pictures from then on.
  std::vector<double> holes;
  for (int second = 5; second <= 6; ++second) {
    for (int hole = 0; hole < 10; ++hole) holes.push_back(second + 0.45 + 0.045 * hole - 0.3);
  }
  for (auto at = holes.rbegin(); at != holes.rend(); ++at) {
    const auto from = static_cast<size_t>(*at * path.audio.rate) * path.audio.channels;
    path.audio.samples.insert(path.audio.samples.begin() + static_cast<long>(from),
                              static_cast<size_t>(0.008 * path.audio.rate) * path.audio.channels, 0);
  }
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe());
  EXPECT_NEAR(figures.lag_growth, 0.16, 0.003);
  // Each hole less up to a fine window at each edge, and 20 ms a click for the edges.
  EXPECT_GE(figures.lag_kept.rbegin()->second, 0.16 - 20 * 0.005 + 2 * 0.02);
  RunEvidence evidence;
  evidence.playout_underruns = static_cast<int>(holes.size());
  // So many holes are heard in the tone's purity; its lag is allowed.
  const std::string missed = joined(checkContent(figures, goals(), evidence));
  EXPECT_EQ(missed.find("after its picture"), std::string::npos) << missed;
  EXPECT_EQ(missed.find("silence the source did not have"), std::string::npos) << missed;
}

// A silence long enough to swallow a click keeps its lag too: the lag is followed from the click
// before it to the click after it.
TEST(ContentFiguresTest, ASilenceThatSwallowedAClickKeepsItsLag) {
  Path path = faithfulPath();
  // Half a second of the source's sixth second silenced, its click and code with it, and 150 ms of
  // silence more inserted there: the sound 200 ms behind its pictures from then on.
  const auto from = static_cast<size_t>((6 - 0.3 - 0.05) * path.audio.rate) * path.audio.channels;
  std::fill_n(path.audio.samples.begin() + static_cast<long>(from), static_cast<size_t>(path.audio.rate / 2) * path.audio.channels, 0);
  path.audio.samples.insert(path.audio.samples.begin() + static_cast<long>(from),
                            static_cast<size_t>(0.15 * path.audio.rate) * path.audio.channels, 0);
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe());
  ASSERT_EQ(figures.sound_path.without_second.size(), 1u) << "the silence swallowed one click";
  EXPECT_NEAR(figures.lag_kept.rbegin()->second, 0.15, 0.021);
  // The receiver's playback ran dry for the whole silence.
  RunEvidence evidence;
  evidence.playout_underruns = 7;
  evidence.longest_stall_seconds = 0.7;
  EXPECT_EQ(joined(checkContent(figures, goals(), evidence)), "");
}

// A freeze that ends just before a flash leaves its picture late, not yet caught up: the sound
// comes that much early against it. Allowed as far as the freeze beyond the usual interval goes;
// pictures that fall behind as much without a freeze are the path's own fault.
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

TEST(ContentFiguresTest, AFlashAFreezeHeldBackMayComeAfterItsSoundByTheFreeze) {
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
  SCOPED_TRACE(figures.describe());
  const EventPair& flash = figures.sync.pairing.pairs[5];
  EXPECT_LT(flash.offset() + flash.uncertainty(), -0.045);
  EXPECT_NEAR(figures.picture_held.at(5), 0.2, 0.01);
  EXPECT_EQ(figures.picture_held.size(), 1u);
  EXPECT_EQ(joined(checkContent(figures, goals())), "");

  // The same lateness built up by pictures slowed from 5 s on, each new.
  Path slowed = faithfulPath();
  for (TimedPicture& picture : slowed.pictures) {
    const double at = picture.time - kStart;
    if (at >= 5 && at < 6.35) picture.image = screenAt(kStart + 5 - kPictureDelay + (at - 5) * (1 - 0.2 / 1.35));
  }
  const ContentFigures slow = measure(slowed);
  EXPECT_TRUE(slow.picture_held.empty()) << slow.describe();
  const std::string missed = joined(checkContent(slow, goals()));
  EXPECT_NE(missed.find("#5: sound"), std::string::npos) << missed;
}

// The first picture shows flash #0 lit already: no picture shows it light, so the first click held
// with its flash is #1.
TEST(ContentFiguresTest, AFlashLitInTheFirstPictureIsNotHeldAgainstItsClick) {
  Path path = faithfulPath();
  std::erase_if(path.pictures, [](const TimedPicture& picture) { return picture.time < kStart + 1.15; });
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe());
  EXPECT_EQ(figures.start.first_click, 0);
  EXPECT_TRUE(std::isnan(figures.start.first_click_offset));
  EXPECT_EQ(figures.start.first_shown_click, 1);
  EXPECT_EQ(joined(checkContent(figures, goals())), "");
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
  SCOPED_TRACE(figures.describe());
  EXPECT_NEAR(figures.start.first_picture_age, 0.9, 1 / kDrawRate);
  EXPECT_EQ(figures.start.first_shown_click, 0);
  EXPECT_NEAR(figures.start.first_shown_click_offset, -0.324, 1 / kFps);
  EXPECT_LT(figures.picture_pace, 0.98);
  EXPECT_NEAR(figures.settled_picture_pace, 1, 0.005);

  // Held as settled, the first click is off its picture; the pace is held from the settled span.
  const std::string plain = joined(checkContent(figures, goals()));
  EXPECT_NE(plain.find("the first click heard with its flash, #0"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("pace"), std::string::npos) << plain;
  // The first click may lead its picture by as much as the first picture was late beyond the
  // path's usual delay.
  ContentGoals start_allowed = goals();
  start_allowed.first_click_early =
      start_allowed.av_early + figures.start.first_picture_age - figures.picture_path.median_offset;
  EXPECT_EQ(joined(checkContent(figures, start_allowed)), "");
  // Settled sooner, the catch-up counts against the settled pairs.
  ContentGoals early_settled = start_allowed;
  early_settled.settle_seconds = 0.4;
  const std::string early = joined(checkContent(figures, early_settled));
  EXPECT_NE(early.find("from 0.4 s after the first picture on off their picture, the first #0"), std::string::npos)
      << early;
}

// A path whose first picture came old skips as it catches up: held by the start's own bound where
// the test gives one, and a skip later on still by the settled one.
TEST(ContentFiguresTest, AnOldFirstPictureSkipsByTheStartsOwnBound) {
  Path path = faithfulPath();
  oldFirstPicture(path, 0.5);
  ContentGoals start_allowed = goals();
  start_allowed.max_first_skip_seconds = 0.6;
  EXPECT_EQ(joined(checkContent(measure(path), start_allowed)), "");
  std::erase_if(path.pictures, [](const TimedPicture& picture) {
    return picture.time >= kStart + 5 && picture.time < kStart + 5.5;
  });
  const std::string later = joined(checkContent(measure(path), start_allowed));
  EXPECT_NE(later.find("of content skipped at"), std::string::npos) << later;
}

// The first picture shows the screen of 0.8 s and the next that of 1.37 s: flash #0, lit from
// 1.0 s to 1.2 s, fell in the skip the start's bound allows. Its click is no start without its
// flash; the first whose flash the pictures could show is #1.
TEST(ContentFiguresTest, AFlashTheStartsSkipLeftOutIsNotHeldAgainstItsClick) {
  Path path = faithfulPath();
  std::erase_if(path.pictures, [](const TimedPicture& picture) { return picture.time < kStart + 1.4; });
  path.pictures.front().image = screenAt(path.pictures.front().time - kPictureDelay - 0.5);
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe());
  EXPECT_EQ(figures.start.first_shown_click, 1);
  ContentGoals start_allowed = goals();
  start_allowed.max_first_skip_seconds = 0.6;
  EXPECT_EQ(joined(checkContent(figures, start_allowed)), "");
}

// A code that a damage turned into another number which still passed its check (a hole in the
// sound moves its last symbols): a number the source never made is no number, and the click takes
// its number from its place, as one whose code could not be read.
TEST(ContentFiguresTest, AClickReadAsANumberTheSourceNeverMadeIsNumberedByItsPlace) {
  Path path = faithfulPath();
  const double click_time = kStart + 1 + 9 + kSoundDelay;
  const int rate = path.audio.rate;
  const int64_t click = std::llround((click_time - path.audio.start_seconds) * rate);
  for (int64_t into = 0; into < std::llround(kNumberedClickSeconds * rate); ++into) {
    const std::optional<double> sample = clickCodeSample(88, into, rate);
    if (!sample) continue;
    for (int channel = 0; channel < path.audio.channels; ++channel) {
      path.audio.samples[static_cast<size_t>((click + into) * path.audio.channels + channel)] =
          static_cast<int16_t>(std::lround(*sample * 32767));
    }
  }
  ASSERT_EQ(readClickNumber(path.audio, click_time), 88);
  const ContentFigures figures = measure(path);
  SCOPED_TRACE(figures.describe());
  EXPECT_EQ(joined(checkContent(figures, goals())), "");
  EXPECT_TRUE(figures.sound_path.without_second.empty());
  EXPECT_EQ(figures.sync.offsets.size(), static_cast<size_t>(kSeconds - 1));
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
  const ContentFigures figures = measureContent(output, makeSource(), kStart);
  SCOPED_TRACE(figures.describe());
  EXPECT_EQ(joined(checkContent(figures, goals())), "");
  // The first picture showed the screen as it was 0.2 s after the start.
  EXPECT_NEAR(figures.start.pictureAfterStart(), 0.2, 1 / kDrawRate);
  EXPECT_NEAR(figures.sync.median, kSoundDelay - kPictureDelay, 1 / kFps);
}

}  // namespace
}  // namespace test_support
