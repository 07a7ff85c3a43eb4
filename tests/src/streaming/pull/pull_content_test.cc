// The pull player over each path against its real peer, playing a clip of known content (a tone
// with a numbered click a second; pictures of a stamped frame counter with a box that flashes the
// click's number): what it plays on the sound server and the pictures it hands the application are
// measured against the clip from the start call on.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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
#include "tests/support/media_content_check.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_figures.h"
#include "tests/support/media_content_frame_stamp.h"
#include "tests/support/media_content_path_goals.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/media_content_verdict.h"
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
// From the moment the player hands a chunk of sound over to the moment the sound server plays it:
// its output's queue and the sink's latency, well under the clicks' spacing at any rate tested.
constexpr double kMaxPlayoutLatency = 0.4;
// A clip is taken this long past its own end: beyond the sound's latency and the end bound.
constexpr double kAfterTheClip = 1.5;

// One picture the application got: when, its counter, how close it is to the clip's drawing of
// that counter, and its flash box.
struct Picture {
  double time = 0;
  std::optional<int> counter;
  double psnr = kNaN;
  test_support::TimedLevel flash;
};


// A chunk of PCM the player handed the application: where it begins in what was handed over,
// its media time, and when (steady seconds).
struct DeliveredChunk {
  size_t frame = 0;
  int64_t pts_ms = 0;
  double delivered_at = 0;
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
    chunkTimes_.push_back({delivered_.frames(), ptsMs, steadySeconds()});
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
  // Each chunk's first frame in delivered(), its media time and when it was handed over.
  std::vector<DeliveredChunk> chunkTimes() const {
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
  std::vector<DeliveredChunk> chunkTimes_;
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

DeliveredTimeline deliveredTimeline(const std::vector<DeliveredChunk>& chunks, int sampleRate, double rate) {
  DeliveredTimeline timeline;
  timeline.chunks = static_cast<int>(chunks.size());
  for (size_t i = 1; i < chunks.size(); ++i) {
    const double expected = chunks[i - 1].pts_ms / 1000.0 +
                            static_cast<double>(chunks[i].frame - chunks[i - 1].frame) / sampleRate * rate;
    const double gap = chunks[i].pts_ms / 1000.0 - expected;
    if (std::abs(gap) > 0.0015) {
      ++timeline.breaks;
      if (std::abs(gap) > std::abs(timeline.largest)) timeline.largest = gap;
    }
  }
  return timeline;
}

// The clip as its source on the steady clock, played at `rate` from `origin`: every click and flash
// by its number, every picture's due time, and its sound as the clip has it. Placed by the
// output's first picture, where the test does not know when the clip began.
test_support::ContentSource clipSource(const AvClipSpec& spec, double rate, double origin, bool placed_by_output) {
  test_support::ContentSource source;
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
  source.rate = rate;
  source.tone_frequency = spec.tone.frequency;
  source.sound_start = origin;
  source.placed_by_output = placed_by_output;
  source.made_by_test = true;
  return source;
}


// A click of the PCM the player handed the application: its number by the media time of the chunk
// it lies in, and when it was handed over.
struct DeliveredClick {
  int64_t number = 0;
  double delivered_at = 0;
  double time = 0;  // in the PCM handed over
};

std::vector<DeliveredClick> deliveredClicks(const test_support::PcmAudio& delivered,
                                            const std::vector<DeliveredChunk>& chunks, const AvClipSpec& spec,
                                            double rate) {
  std::vector<DeliveredClick> clicks;
  for (const double click : test_support::findClicks(delivered)) {
    const auto frame = static_cast<size_t>(std::llround((click - delivered.start_seconds) * delivered.rate));
    const auto chunk = std::upper_bound(chunks.begin(), chunks.end(), frame,
                                        [](size_t at, const DeliveredChunk& c) { return at < c.frame; });
    if (chunk == chunks.begin()) continue;
    const DeliveredChunk& in = *std::prev(chunk);
    const double into = static_cast<double>(frame - in.frame) / delivered.rate;
    // Within a chunk the media goes on at the rate asked.
    const double media = in.pts_ms / 1000.0 + into * rate;
    clicks.push_back({std::lround((media - spec.tone.click_offset) / spec.tone.click_period), in.delivered_at + into, click});
  }
  return clicks;
}

// Off rate 1 the tempo stage stretches the code after each click with the rest of the sound, and
// the code cannot be read: each click heard takes the number of the click the player handed over
// last before it, no longer before than the player's output takes to play it. Its number comes
// from the media time of the PCM it came in, so a sound a whole period off its pictures reads as
// that.
std::vector<test_support::NumberedEvent> numberByDelivery(const test_support::PcmAudio& heard,
                                                          const std::vector<DeliveredClick>& delivered) {
  std::vector<test_support::NumberedEvent> clicks;
  for (const double time : test_support::findClicks(heard)) {
    test_support::NumberedEvent click{time, std::nullopt, false, 0};
    const DeliveredClick* handed = nullptr;
    for (const DeliveredClick& candidate : delivered) {
      if (candidate.delivered_at <= time && candidate.delivered_at >= time - kMaxPlayoutLatency &&
          (handed == nullptr || candidate.delivered_at > handed->delivered_at)) {
        handed = &candidate;
      }
    }
    if (handed != nullptr) click.number = handed->number;
    clicks.push_back(click);
  }
  return clicks;
}

// How late the WHEP fixture handed frames of the clip on after their capture time, over its
// sessions and both kinds: at most, and each stretch it was late.
void addWhepSenderLateness(test_support::WhepServer& whep, test_support::RunEvidence& evidence) {
  double longest = 0;
  for (const nlohmann::json& session : whep.whepSessions()) {
    const nlohmann::json slots = session.value("slots", nlohmann::json::array());
    for (const nlohmann::json& slot : slots) {
      for (const nlohmann::json& ms : slot.value("longestLateMs", nlohmann::json::object())) {
        longest = std::max(longest, ms.get<double>() / 1000);
      }
      for (const nlohmann::json& stretches : slot.value("lateStretches", nlohmann::json::object())) {
        for (const nlohmann::json& stretch : stretches) {
          evidence.sender_stalls.push_back({stretch.at(0).get<double>(), stretch.at(1).get<double>()});
        }
      }
    }
  }
  evidence.sender_late_seconds = longest;
}

// What came out and the figures of it.
struct Played {
  test_support::ContentOutput output;
  test_support::ContentFigures figures;
};

// The figures a reader of a run looks at first.
std::string summary(const Played& played, const test_support::ContentVerdict& verdict) {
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
      << " ms; longest freeze " << std::lround(figures.longest_freeze.seconds * 1000) << " ms; "
      << (verdict.judged ? "judged" : "not judged") << "; " << verdict.evidence;
  return out.str();
}

// The PCM handed to the application: the tone without gaps, its clicks a period of media apart at
// the rate asked (within `tolerance` seconds), and its media times without breaks. A receiver
// conceals what a sender outside the path sent late: silence handed over near such a stretch
// (`evidence`, beyond the goals' bound) is left out, and nothing else.
void expectDeliveredSound(const ContentListener& listener, double rate, double tolerance, bool stamped,
                          const test_support::RunEvidence& evidence = {},
                          const test_support::ContentGoals& goals = {}) {
  const test_support::PcmAudio delivered = listener.delivered();
  const std::vector<double> clicks = test_support::findClicks(delivered);
  ASSERT_GE(clicks.size(), 3u) << delivered.durationSeconds() << " s delivered";
  const test_support::PcmAudio toned = delivered.slice(clicks.front(), clicks.back());
  const test_support::ToneMeasurement tone = test_support::measureTone(toned, 100, 900);
  const test_support::SilenceMeasurement silence = test_support::measureSilence(toned);
  const DeliveredTimeline timeline = deliveredTimeline(listener.chunkTimes(), delivered.rate, rate);
  // When each silence was handed over, and whether a late sender starved the receiver then.
  const std::vector<DeliveredChunk> chunks = listener.chunkTimes();
  auto starved = [&](double time) {
    const auto frame = static_cast<size_t>(std::max(0.0, (time - delivered.start_seconds) * delivered.rate));
    const auto chunk = std::upper_bound(chunks.begin(), chunks.end(), frame,
                                        [](size_t at, const DeliveredChunk& c) { return at < c.frame; });
    if (chunk == chunks.begin()) return false;
    const double handed = std::prev(chunk)->delivered_at;
    return std::any_of(evidence.sender_stalls.begin(), evidence.sender_stalls.end(), [&](const test_support::SoundStall& stall) {
      return stall.seconds() > goals.sender_starved_seconds && stall.from - goals.stall_reach_before <= handed &&
             stall.to + goals.stall_reach_after >= handed;
    });
  };
  double excused = 0, longest = 0, listed = 0;
  for (const auto& [from, to] : silence.runs) {
    listed += to - from;
    if (starved(from)) excused += to - from;
    else longest = std::max(longest, to - from);
  }
  // Only the first few runs are listed: any beyond them are not excused.
  const double unlisted = silence.silent_windows * test_support::SilenceOptions{}.window_seconds - listed;
  if (unlisted > 1e-9) longest = std::max(longest, silence.longest_seconds);
  SCOPED_TRACE("delivered: " + tone.describe() + "; " + silence.describe() + "; " + timeline.describe() + "; " +
               std::to_string(std::lround(excused * 1000)) + " ms of it near the sender's late stretches");
  EXPECT_NEAR(tone.frequency, 440, 4.4);
  EXPECT_LE(listener.formatChanges(), 1);
  EXPECT_LT(silence.fraction - excused / toned.durationSeconds(), 0.01);
  EXPECT_EQ(longest, 0) << "a gap in the decoder's sound";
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

using test_support::PullPath;

struct PathCase {
  const char* name;
  PullPath path;
};



// A sound server and what the player plays to it, a player and its listener, and a clip to play.
class PullContentBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.valid());
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}}));
    // Digital silence played beside the player to the same sink with as short a buffer: its
    // stalls are the sound server's in this run (the sink, or a client, held back on a busy
    // machine), which the player's sound suffers as well.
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
    startCall_ = steadySeconds();
    ASSERT_EQ(player_.startPull(url, nullptr), ERR_OK);
  }

  void stop() {
    if (senderLateness_) senderLateness_(evidence_);
    stopCall_ = steadySeconds();
    recorder_.stop();
    player_.stopPull();
    player_.release();
    evidence_.receiver_stalls = probe_.stalls();
  }

  // Plays a live source until kLiveSeconds after the first picture, a clip until its own end and
  // the path's end bound after it, whenever the player says it finished: what it left out of the
  // clip's end counts.
  void play(const PullConfig& config, const std::string& url, bool live) {
    start(config, url);
    ASSERT_TRUE(listener_.waitForPlayback(kLiveSeconds, !live)) << listener_.errors();
    if (!live) {
      const std::optional<double> end = clipEnd();
      ASSERT_TRUE(end) << "no picture of the clip with a readable stamp came";
      const double until = *end + kAfterTheClip;
      if (until > steadySeconds()) std::this_thread::sleep_for(std::chrono::duration<double>(until - steadySeconds()));
    }
    stop();
  }

  // When the clip's end was due by its first picture with a readable stamp, at rate_.
  std::optional<double> clipEnd() const {
    for (const Picture& picture : listener_.pictures()) {
      if (picture.counter) return picture.time + (spec_.seconds - *picture.counter / static_cast<double>(spec_.fps)) / rate_;
    }
    return std::nullopt;
  }

  // What the player showed and played from `from` to `to` (from the start call to its stop when
  // not given), against the clip at `rate`.
  Played measure(bool stamped, double rate, double from = kNaN, double to = kNaN) {
    const double start = std::isnan(from) ? startCall_ : from;
    const double end = std::isnan(to) ? stopCall_ : to;
    Played played;
    test_support::ContentOutput& output = played.output;
    std::optional<Picture> first;
    for (const Picture& picture : listener_.pictures()) {
      if (picture.time < start || picture.time > end) continue;
      if (!first && picture.counter) first = picture;
      output.frames.push_back({picture.time, picture.counter});
      output.flash.push_back(picture.flash);
      output.psnrs.emplace_back(picture.time, picture.psnr);
    }
    const test_support::PcmAudio heard = recorder_.audio();
    output.audio = heard.slice(std::max(start, heard.start_seconds), std::min(end, heard.endSeconds()));
    if (stamped) output.audio_gaps = deliveredTimeline(listener_.chunkTimes(), listener_.delivered().rate, rate).breaks;
    if (rate != 1.0) {
      output.clicks = numberByDelivery(output.audio, deliveredClicks(listener_.delivered(), listener_.chunkTimes(), spec_, rate));
    }
    if (!first) {
      played.figures = test_support::measureContent(output, {}, {start, end});
      return played;
    }
    const bool placed = std::isnan(clipOrigin_);
    const double origin = placed ? first->time - *first->counter / static_cast<double>(spec_.fps) / rate : clipOrigin_;
    const test_support::ContentSource source = clipSource(spec_, rate, origin, placed);
    played.figures = test_support::measureContent(output, source, {start, end});
    return played;
  }

  // Holds what was played to `goals` with this run's evidence (test_support::holdContent): false
  // where the run was too busy to be judged.
  bool hold(const std::string& what, const Played& played, const test_support::ContentGoals& goals) {
    const test_support::ContentVerdict verdict = test_support::checkContent(played.figures, goals, evidence_);
    SCOPED_TRACE(played.figures.describe(goals));
    RecordProperty(what + " summary", summary(played, verdict));
    RecordProperty(what, played.figures.describe(goals));
    std::cout << "[ measured ] " << what << ": " << played.figures.describe(goals) << "\n";
    return test_support::holdContent(what, verdict);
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
  // When the clip began on the steady clock, where a publisher the test started plays it live;
  // NaN: placed by the first picture.
  double clipOrigin_ = kNaN;
  double startCall_ = 0;
  double stopCall_ = 0;
  // How late the sender handed frames on, asked before the player ends its session.
  std::function<void(test_support::RunEvidence&)> senderLateness_;
  test_support::RunEvidence evidence_;
};

class PullContentTest : public PullContentBase, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PullContentTest, PlaysTheClipAsItWasMade) {
  PullConfig config;
  std::string url;
  bool live = true;
  const test_support::ContentGoals goals = test_support::pullGoals(GetParam().path, spec_.fps);
  test_support::NginxRtmpServer nginx;
  std::atomic<double> published{kNaN};
  test_support::HttpTestServer http;
  test_support::WhepServer whep;
  switch (GetParam().path) {
    case PullPath::kFile: {
      spec_.seconds = 15;
      url = dir_.file("clip.mp4");
      ASSERT_EQ(makeAvClip(url, spec_), "");
      live = false;
      break;
    }
    case PullPath::kHls: {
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
    case PullPath::kHttpFlv: {
      spec_.seconds = 24;
      const std::string file = dir_.file("clip.flv");
      ASSERT_EQ(makeAvClip(file, spec_), "");
      const uint16_t port = test_support::pickFreePort();
      url = "http://127.0.0.1:" + std::to_string(port) + "/live/clip.flv";
      // ffmpeg listens and sends the clip in real time to the first client, from its start.
      publish(file, {"-listen", "1", url});
      ASSERT_TRUE(waitUntilListening(port, 20)) << "ffmpeg does not listen on " << url;
      break;
    }
    case PullPath::kRtmp: {
      spec_.seconds = 24;
      // The player joins the stream once it is published, as a viewer of a live stream does:
      // the sound from where it joined, the pictures from the key picture before.
      ASSERT_TRUE(http.start().ok());
      // The server asks before it takes the publisher's first packet: the clip begins then, as
      // the publisher's real-time pacing plays it.
      http.handle("/on_publish", [&published](const test_support::HttpRequest&) {
        published = steadySeconds();
        return test_support::HttpResponse();
      });
      test_support::NginxRtmpServer::Options options;
      options.onPublishUrl = http.url("/on_publish");
      TOVRELA_START_OR_SKIP(nginx.start(options));
      const std::string file = dir_.file("clip.flv");
      ASSERT_EQ(makeAvClip(file, spec_), "");
      publish(file, {nginx.url("clip")});
      ASSERT_TRUE(http.waitForRequest("/on_publish", std::chrono::seconds(20))) << nginx.logTail();
      clipOrigin_ = published;
      config.host = "127.0.0.1";
      config.port = nginx.port();
      config.app = "live";
      config.stream = "clip";
      config.useLocalServer = true;
      break;
    }
    case PullPath::kWhep: {
      spec_.seconds = 24;
      // The fixture plays the file to each session (re-encoding it) from its start.
      AvClipSpec webrtc = spec_;
      webrtc.output_args = {"-c:v", "libx264", "-profile:v", "baseline", "-preset", "veryfast", "-crf", "20",
                            "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "libopus", "-b:a", "128k"};
      ASSERT_EQ(makeAvClip(whep.mediaPath("clip"), webrtc), "");
      TOVRELA_START_OR_SKIP(whep.start({"clip"}));
      config.protocol = 1;
      config.fullUrl = whep.url("clip");
      senderLateness_ = [&whep](test_support::RunEvidence& evidence) { addWhepSenderLateness(whep, evidence); };
      break;
    }
  }
  play(config, url, live);
  const bool webrtc = GetParam().path == PullPath::kWhep;
  const bool judged = hold(GetParam().name, measure(!webrtc, 1.0), goals);
  // A WebRTC receiver stretches or compresses what it plays by some percent to keep its jitter
  // buffer at its target; its PCM carries no media times.
  expectDeliveredSound(listener_, 1.0, webrtc ? 0.02 : 0.01, !webrtc, evidence_, goals);
  if (!judged) GTEST_SKIP() << "too busy a run to judge: " << evidence_.describe();
}

INSTANTIATE_TEST_SUITE_P(Paths, PullContentTest,
                         ::testing::Values(PathCase{"File", PullPath::kFile}, PathCase{"HttpFlv", PullPath::kHttpFlv},
                                           PathCase{"Hls", PullPath::kHls}, PathCase{"Rtmp", PullPath::kRtmp},
                                           PathCase{"Whep", PullPath::kWhep}),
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
  const bool judged = hold("at the rate asked", measure(true, rate_), test_support::pullRateGoals(spec_.fps, rate_));
  expectDeliveredSound(listener_, rate_, 0.01, true);
  if (!judged) GTEST_SKIP() << "too busy a run to judge: " << evidence_.describe();
}

INSTANTIATE_TEST_SUITE_P(Rates, PullContentRateTest, ::testing::Values(0.75, 1.5),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param < 1 ? std::string("ThreeQuarters") : std::string("OneAndAHalf");
                         });

// Off rate 1 each click heard takes the number of the click the player handed over just before
// it, by that click's media time: a sound a whole period off its pictures in the media it was
// handed over in reads as that, and a click heard with none handed over shortly before it has no
// number.
TEST(PullContentHarnessTest, ClicksOffRateOneAreNumberedByTheMediaTheyCameIn) {
  const std::vector<DeliveredClick> delivered = {{0, 100.0, 0}, {1, 100.667, 0}, {2, 101.333, 0}, {3, 102.0, 0}};
  test_support::ToneSpec played;
  played.channels = 1;
  played.click_period = 2.0 / 3;
  played.click_offset = 0.2;  // heard 200 ms after each was handed over
  played.seconds = 2.8;
  test_support::PcmAudio heard = test_support::makeTone(played);
  heard.start_seconds = 100;
  std::vector<int64_t> numbers;
  for (const test_support::NumberedEvent& click : numberByDelivery(heard, delivered)) numbers.push_back(click.number.value_or(-1));
  EXPECT_EQ(numbers, (std::vector<int64_t>{0, 1, 2, 3}));
  // The same sound half a second after each click was handed over, longer than the player's output
  // takes to play one: no click of it has a number.
  heard.start_seconds += 0.3;
  numbers.clear();
  for (const test_support::NumberedEvent& click : numberByDelivery(heard, delivered)) numbers.push_back(click.number.value_or(-1));
  EXPECT_EQ(numbers, (std::vector<int64_t>{-1, -1, -1, -1}));

  // The chunks' media times give the number, however far into the PCM a click lies: the clip's
  // clicks played at 1.5, the PCM from 1.75 s of the clip's media on.
  AvClipSpec spec;
  test_support::ToneSpec fast;
  fast.channels = 1;
  fast.click_period = spec.tone.click_period / 1.5;
  fast.click_offset = 0.5;
  fast.seconds = 3;
  const test_support::PcmAudio pcm = test_support::makeTone(fast);
  std::vector<DeliveredChunk> chunks;
  for (size_t frame = 0; frame < pcm.frames(); frame += 960) {
    chunks.push_back({frame, std::llround(1750 + frame / 48.0 * 1.5), 50.0 + frame / 48000.0});
  }
  std::vector<int64_t> found;
  for (const DeliveredClick& click : deliveredClicks(pcm, chunks, spec, 1.5)) found.push_back(click.number);
  // 0.5 s into the PCM is 2.5 s of the clip's media: click #2.
  EXPECT_EQ(found, (std::vector<int64_t>{2, 3, 4, 5}));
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
  // is measured from 2 s after its change to half a second before the next, as a stream that
  // plays on from the window's first moment. The decoder's media times are checked for breaks
  // where one rate holds throughout (the starts at a rate): here their pace changes with it.
  const bool fast = hold("at 1.5", measure(false, 1.5, fastFrom + 2, slowFrom - 0.5),
                         test_support::pullRateWindowGoals(spec_.fps, 1.5));
  const bool slow = hold("at 0.75", measure(false, 0.75, slowFrom + 2, slowTo),
                         test_support::pullRateWindowGoals(spec_.fps, 0.75));

  // The tempo stage's output: the pitch kept throughout, and the clicks that far apart in its
  // samples for the media time between them. Stretching moves a click by some milliseconds or
  // leaves one out, so each rate is taken over its longest run of clicks.
  const test_support::PcmAudio delivered = listener_.delivered();
  const std::vector<double> clicks = test_support::findClicks(delivered);
  ASSERT_GE(clicks.size(), 3u);
  const test_support::PcmAudio toned = delivered.slice(clicks.front(), clicks.back());
  const test_support::ToneMeasurement tone = test_support::measureTone(toned, 100, 900);
  const test_support::SilenceMeasurement silence = test_support::measureSilence(toned);
  EXPECT_NEAR(tone.frequency, 440, 4.4) << tone.describe();
  EXPECT_LT(silence.fraction, 0.01) << silence.describe();
  EXPECT_EQ(silence.longest_seconds, 0) << silence.describe();
  // Each click by the media time it came in, against where it lies in the samples; within a chunk
  // of some milliseconds the rate makes no difference to its number.
  std::vector<std::pair<double, int64_t>> numbered;  // time in the samples, click number
  for (const DeliveredClick& click : deliveredClicks(delivered, listener_.chunkTimes(), spec_, 1.0)) {
    numbered.emplace_back(click.time, click.number);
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
  if (!fast || !slow) GTEST_SKIP() << "too busy a run to judge: " << evidence_.describe();
}

}  // namespace
}  // namespace halvo
