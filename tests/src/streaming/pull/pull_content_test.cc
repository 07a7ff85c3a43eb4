// The pull player over each path against its real peer, playing a clip of known content (a tone
// with a click a second; pictures of a stamped frame counter with a box that flashes at each
// click): what it plays on the sound server and the pictures it hands the application are
// measured against the clip.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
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
#include "tests/support/media_content_frame_sequence.h"
#include "tests/support/media_content_frame_stamp.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using test_support::AvClipSpec;
using test_support::steadySeconds;

constexpr auto kLong = std::chrono::seconds(90);
// The first seconds of a playback are left out of the measures: the start fills buffers (3 s for
// the picture rate), and the pictures, which start before the sound is heard, are lined up with it
// (by showing them slower or faster, within some 3 s).
constexpr double kWarmupSeconds = 3;
constexpr double kSyncSeconds = 5;
// How long a live source is watched after its first picture.
constexpr double kLiveSeconds = 15;

// One picture the application got: when, its counter, how close it is to the clip's drawing of
// that counter, and the level of the flash box.
struct Picture {
  double time = 0;
  std::optional<int> counter;
  double psnr = std::numeric_limits<double>::quiet_NaN();
  double flashLevel = 0;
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
    picture.flashLevel = test_support::meanLuma(image, avClipFlashArea(drawn));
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

// Median of the slopes between all pairs of points: a line through points of which a few stray.
double robustSlope(const std::vector<std::pair<double, double>>& points) {
  std::vector<double> slopes;
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t j = i + 1; j < points.size(); ++j) {
      const double dx = points[j].first - points[i].first;
      if (dx > 0) slopes.push_back((points[j].second - points[i].second) / dx);
    }
  }
  return median(slopes);
}

// The measures of one stretch of playback: the pictures shown and the sound heard (steady clock).
struct PlaybackMeasures {
  test_support::CounterSequence counters;
  // Media seconds shown per second, by the counters over time.
  double videoPace = 0;
  int belowPsnr = 0;  // readable pictures under 30 dB against their drawing
  double worstPsnr = std::numeric_limits<double>::infinity();
  test_support::ToneMeasurement heardTone;
  test_support::SilenceMeasurement heardSilence;
  test_support::AvSyncMeasurement sync;
  // How much longer the sound takes than the pictures for the same stretch of the clip: the
  // slope of the clicks' lag behind their flashes over time.
  double drift = 0;

  std::string describe() const {
    std::ostringstream out;
    out << "pictures: " << counters.describe() << "; " << videoPace << " s of media a second; PSNR worst "
        << worstPsnr << " dB, " << belowPsnr << " below 30 dB\nheard: " << heardTone.describe() << "; "
        << heardSilence.describe() << "\nsync: " << sync.describe() << "; sound takes " << drift * 100
        << "% longer than the pictures";
    return out.str();
  }
};

// The pictures from `picturesFrom` and, from `syncFrom` on, their pace and how they go with the
// sound, up to `to`.
PlaybackMeasures measurePlayback(const std::vector<Picture>& all, const test_support::PcmAudio& heard,
                                 double picturesFrom, double syncFrom, double to, int fps) {
  PlaybackMeasures measures;
  std::vector<test_support::StampedFrame> frames;
  std::vector<test_support::TimedLevel> levels;
  std::vector<std::pair<double, double>> shown;  // time, media time of the counter
  for (const Picture& picture : all) {
    if (picture.time < picturesFrom || picture.time > to) continue;
    frames.push_back({picture.time, picture.counter});
    if (picture.counter) {
      measures.worstPsnr = std::min(measures.worstPsnr, picture.psnr);
      if (!(picture.psnr >= 30)) ++measures.belowPsnr;
    }
    if (picture.time < syncFrom) continue;
    levels.push_back({picture.time, picture.flashLevel});
    if (picture.counter) shown.emplace_back(picture.time, *picture.counter / static_cast<double>(fps));
  }
  measures.counters = test_support::analyzeCounters(frames);
  measures.videoPace = robustSlope(shown);
  const test_support::PcmAudio sound = heard.slice(syncFrom, to);
  const std::vector<double> clicks = test_support::findClicks(sound);
  const std::vector<double> flashes = test_support::findFlashes(levels);
  measures.sync = test_support::measureAvSync(flashes, clicks);
  std::vector<std::pair<double, double>> lags;  // flash time, click - flash
  for (const double flash : flashes) {
    const auto nearest = std::min_element(clicks.begin(), clicks.end(), [&](double a, double b) {
      return std::abs(a - flash) < std::abs(b - flash);
    });
    if (nearest != clicks.end() && std::abs(*nearest - flash) <= 0.4) lags.emplace_back(flash, *nearest - flash);
  }
  measures.drift = robustSlope(lags);
  if (clicks.size() >= 2) {
    const test_support::PcmAudio toned = sound.slice(clicks.front(), clicks.back());
    measures.heardTone = test_support::measureTone(toned, 100, 900);
    measures.heardSilence = test_support::measureSilence(toned);
  }
  return measures;
}

// What the pictures shown and the sound heard must keep of the clip at `rate`. On a loaded
// machine the sound server runs dry now and then (its buffer is 50 ms, and the queue in front of
// it drops what waited longer than 200 ms): silence and the click times heard are only loosely
// bounded here; the PCM the player hands over is checked for gaps and pace on its own.
// Where the sound may lie against the pictures: up to 45 ms early or 125 ms late, and keeping
// its place (taking as long as the pictures for the same stretch of the clip).
struct SyncBounds {
  double early = 0.045;
  double late = 0.125;
  bool steady = true;
};

void expectPlayback(const PlaybackMeasures& measures, double rate, int fps, const SyncBounds& bounds = {}) {
  SCOPED_TRACE(measures.describe());
  // Pictures: new counters at least at 0.9 of the clip's rate (of the rate asked, below 1), none
  // from the past, each close to its drawing, the clip's time going at the rate asked. Sound is
  // the master clock: while the sound server runs dry the pictures wait for it.
  EXPECT_EQ(measures.counters.reversals, 0);
  EXPECT_EQ(measures.counters.unreadable, 0);
  EXPECT_EQ(measures.belowPsnr, 0);
  // Sound: the tone at its pitch, not much of it missing.
  EXPECT_NEAR(measures.heardTone.frequency, 440, 4.4);
  if (!test_support::kRealTimeFigures) return;
  EXPECT_GE(measures.counters.distinct_per_second, 0.9 * fps * std::min(rate, 1.0));
  EXPECT_GE(measures.videoPace, rate * (0.97 - measures.heardSilence.fraction));
  EXPECT_LE(measures.videoPace, rate * 1.03);
  EXPECT_LT(measures.heardSilence.fraction, 0.1);
  // Together: each flash with its click, the two taking the same time over the same stretch of
  // the clip.
  ASSERT_GE(measures.sync.offsets.size(), 3u);
  EXPECT_GE(measures.sync.median, -bounds.early);
  EXPECT_LE(measures.sync.median, bounds.late);
  if (bounds.steady) EXPECT_LT(std::abs(measures.drift), 0.02);
}

// The PCM handed to the application: the tone without gaps, its clicks a second of media apart
// (within `tolerance`).
void expectDeliveredSound(const test_support::PcmAudio& delivered, int formatChanges, double tolerance) {
  const std::vector<double> clicks = test_support::findClicks(delivered);
  ASSERT_GE(clicks.size(), 3u) << delivered.durationSeconds() << " s delivered";
  const test_support::PcmAudio toned = delivered.slice(clicks.front(), clicks.back());
  const test_support::ToneMeasurement tone = test_support::measureTone(toned, 100, 900);
  const test_support::SilenceMeasurement silence = test_support::measureSilence(toned);
  SCOPED_TRACE("delivered: " + tone.describe() + "; " + silence.describe());
  EXPECT_NEAR(tone.frequency, 440, 4.4);
  EXPECT_LT(silence.fraction, 0.01);
  EXPECT_NEAR(median(clickSpacings(clicks)), 1.0, tolerance);
  EXPECT_LE(formatChanges, 1);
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

  // Starts `url` (the configuration's address when empty) and records the speakers.
  void start(const PullConfig& config, const std::string& url) {
    std::string error;
    ASSERT_TRUE(recorder_.start("speakers.monitor", 48000, 1, &error)) << error;
    player_.setListener(&listener_);
    player_.setReconnectPolicy(10, 3000);
    ASSERT_EQ(player_.initialize(config), ERR_OK);
    ASSERT_EQ(player_.startPull(url, nullptr), ERR_OK);
  }

  void stop() {
    recorder_.stop();
    player_.stopPull();
    player_.release();
  }

  // Plays until playback finished or, for a live source, kLiveSeconds after the first picture.
  void play(const PullConfig& config, const std::string& url, bool live) {
    start(config, url);
    ASSERT_TRUE(listener_.waitForPlayback(kLiveSeconds, !live)) << listener_.errors();
    stop();
  }

  // The measures after the warm-up (kWarmupSeconds, and `syncSeconds` for sync and pace) to the
  // last picture.
  PlaybackMeasures measureAfterWarmup(double syncSeconds) {
    const std::vector<Picture> pictures = listener_.pictures();
    if (pictures.empty()) return {};
    const double first = pictures.front().time;
    return measurePlayback(pictures, recorder_.audio(), first + kWarmupSeconds, first + syncSeconds,
                           pictures.back().time, spec_.fps);
  }

  test_support::TempDir dir_{"tovrela-pullcontent"};
  test_support::PulseServer pulse_;
  test_support::PulseRecorder recorder_;
  test_support::ChildProcess publisher_;
  AvClipSpec spec_;
  ContentListener listener_{spec_};
  internal::PullPlayerImpl player_;
};

class PullContentTest : public PullContentBase, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PullContentTest, PlaysTheClipAsItWasMade) {
  PullConfig config;
  std::string url;
  bool live = true;
  test_support::NginxRtmpServer nginx;
  test_support::HttpTestServer http;
  test_support::WhepServer whep;
  switch (GetParam().path) {
    case Path::kFile: {
      spec_.seconds = 15;
      url = dir_.file("clip.mp4");
      ASSERT_EQ(makeAvClip(url, spec_), "");
      live = false;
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
      break;
    }
    case Path::kHttpFlv: {
      spec_.seconds = 24;
      const std::string file = dir_.file("clip.flv");
      ASSERT_EQ(makeAvClip(file, spec_), "");
      url = "http://127.0.0.1:" + std::to_string(test_support::pickFreePort()) + "/live/clip.flv";
      // ffmpeg listens and sends the clip in real time to the first client.
      publish(file, {"-listen", "1", url});
      break;
    }
    case Path::kRtmp: {
      spec_.seconds = 24;
      TOVRELA_START_OR_SKIP(nginx.start());
      const std::string file = dir_.file("clip.flv");
      ASSERT_EQ(makeAvClip(file, spec_), "");
      publish(file, {nginx.url("clip")});
      config.host = "127.0.0.1";
      config.port = nginx.port();
      config.app = "live";
      config.stream = "clip";
      config.useLocalServer = true;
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
      break;
    }
  }
  play(config, url, live);
  const bool webrtc = GetParam().path == Path::kWhep;
  const PlaybackMeasures measures = measureAfterWarmup(kSyncSeconds);
  SyncBounds sync;
  if (webrtc) {
    // WebRTC lines the pictures up with the sound by its own delay estimates and moves them by at
    // most 80 ms a second: from some 300 ms (sound late) at the start it settled at +70 ms on an
    // idle machine, passed zero and settled near -120 ms on a loaded one, still moving after
    // 10 s. The bounds here only catch pictures and sound that do not go together at all.
    sync.early = 0.4;
    sync.late = 0.4;
    sync.steady = false;
  }
  expectPlayback(measures, 1.0, spec_.fps, sync);
  // A WebRTC receiver stretches or compresses what it plays by some percent to keep its jitter
  // buffer at its target (compressing while it drains what a busy machine let pile up).
  expectDeliveredSound(listener_.delivered(), listener_.formatChanges(), webrtc ? 0.1 : 0.01);
  RecordProperty("playback", measures.describe());
}

INSTANTIATE_TEST_SUITE_P(Paths, PullContentTest,
                         ::testing::Values(PathCase{"File", Path::kFile}, PathCase{"HttpFlv", Path::kHttpFlv},
                                           PathCase{"Hls", Path::kHls}, PathCase{"Rtmp", Path::kRtmp},
                                           PathCase{"Whep", Path::kWhep}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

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
  // is measured from 2 s after its change to half a second before the next.
  const std::vector<Picture> pictures = listener_.pictures();
  const test_support::PcmAudio heard = recorder_.audio();
  const PlaybackMeasures fast =
      measurePlayback(pictures, heard, fastFrom + 2, fastFrom + 2, slowFrom - 0.5, spec_.fps);
  const PlaybackMeasures slow = measurePlayback(pictures, heard, slowFrom + 2, slowFrom + 2, slowTo, spec_.fps);
  {
    SCOPED_TRACE("at 1.5");
    expectPlayback(fast, 1.5, spec_.fps);
  }
  {
    // Below rate 1 the display corrects the pictures only once they are a picture's interval of
    // media off the sound (71 ms of time at 0.75), and the stretcher places its output some 20 ms
    // off the times it is stamped with: the sound may come up to 100 ms early.
    SCOPED_TRACE("at 0.75");
    SyncBounds sync;
    sync.early = 0.1;
    expectPlayback(slow, 0.75, spec_.fps, sync);
  }
  RecordProperty("fast", fast.describe());
  RecordProperty("slow", slow.describe());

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
