// What one member of a GROUP call shows and says, as the server receives it and as the other
// member sees and hears it: anna, an engine in a process of her own, shares a screen that shows a
// stamped frame counter and a numbered flash once a second, and her microphone hears a tone that
// clicks in step with the flash; she publishes through the WHIP side of the WHIP/WHEP fixture, which
// records what it decodes, and ben receives her through its WHEP side. Ben's pictures are taken as
// his engine hands them to the application; his sound is recorded off the sink he plays to, from
// before he joins, so his start is measured like the rest.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "tests/src/engine/channels/channel_test_support.h"
#include "tests/src/engine/group/processed_microphone.h"
#include "tests/src/engine/group/receiver_stretch_probe.h"
#include "tests/src/streaming/whep/whep_test_support.h"
#include "tests/src/streaming/whip/received_content.h"
#include "tests/support/child_process.h"
#include "tests/support/media_content_av_sync_source.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_decoder.h"
#include "tests/support/media_content_figures.h"
#include "tests/support/media_content_path_goals.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_stamped_window.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/media_content_verdict.h"
#include "tests/support/pulse_server.h"
#include "tests/support/room_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"

// Last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace group_test {
namespace {

using halvo::CALL_TYPE_GROUP;

constexpr int kScreenWidth = 384;
constexpr int kScreenHeight = 256;
constexpr test_support::PictureArea kStamp{0, 0, 320, 240};
constexpr test_support::PictureArea kFlash{320, 0, 64, 64};
constexpr int kFps = 15;
// Of ben's call, from his first picture on.
constexpr double kMediaSeconds = 25;

// The pictures of one remote user as the engine handed them over, each timed as it came.
class RemotePictures {
 public:
  explicit RemotePictures(std::string user) : user_(std::move(user)) {}

  void attach(halvo::InteractiveEngineImpl& engine) {
    engine.setRemoteVideoFrameCallback([this](const std::shared_ptr<halvo::IVideoFrame>& frame, const std::string& user) {
      const double time = test_support::steadySeconds();
      if (user != user_ || !frame) return true;
      test_support::ScreenImage image = whip_test::frameToImage(frame);
      std::lock_guard<std::mutex> lock(mutex_);
      if (pictures_.empty()) first_ = time;
      if (keeping_ && !image.empty()) pictures_.push_back({time, std::move(image)});
      changed_.notify_all();
      return true;
    });
  }
  // When the first picture came; none within 90 s.
  std::optional<double> waitForFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(90), [&] { return first_.has_value(); })) return std::nullopt;
    return first_;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    keeping_ = false;
  }
  std::vector<test_support::TimedPicture> pictures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
  }

 private:
  const std::string user_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<double> first_;
  bool keeping_ = true;
  std::vector<test_support::TimedPicture> pictures_;
};

// How many lines of a process's log hold `text`.
int linesWith(const std::string& log_path, const std::string& text) {
  std::ifstream log(log_path);
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// The tone's purity over the same source clicks in what was sent and in what was received.
struct SameClicksPurity {
  int64_t from = 0;
  int64_t to = -1;
  double sent = 0;
  double received = 0;
  bool measured() const { return to > from; }
  std::string describe() const {
    if (!measured()) return "no two clicks both in what anna sent and in what ben heard";
    return "the tone's purity from click #" + std::to_string(from) + " to #" + std::to_string(to) + ": " +
           std::to_string(sent) + " as anna sent it, " + std::to_string(received) + " at ben";
  }
};

SameClicksPurity sameClicksPurity(const test_support::PcmAudio& sent, const test_support::PcmAudio& received,
                                  const test_support::ContentSource& source) {
  auto clickTimes = [&](const test_support::PcmAudio& audio) {
    std::map<int64_t, double> times;
    for (const test_support::NumberedEvent& click : test_support::findNumberedClicks(audio, source.click_period)) {
      if (click.number && !click.inferred) times.emplace(*click.number, click.time);
    }
    return times;
  };
  const std::map<int64_t, double> sentClicks = clickTimes(sent);
  const std::map<int64_t, double> receivedClicks = clickTimes(received);
  SameClicksPurity purity;
  for (const auto& [number, time] : receivedClicks) {
    if (!sentClicks.count(number)) continue;
    if (purity.to < purity.from) purity.from = number;
    purity.to = number;
  }
  if (!purity.measured()) return purity;
  const double low = source.tone_frequency / 2, high = std::min(source.tone_frequency * 2, 1000.0);
  auto over = [&](const test_support::PcmAudio& audio, const std::map<int64_t, double>& clicks) {
    return test_support::measureTone(audio.slice(clicks.at(purity.from), clicks.at(purity.to)), low, high).purity;
  };
  purity.sent = over(sent, sentClicks);
  purity.received = over(received, receivedClicks);
  return purity;
}

// Ben's start in a line, for the record: his first picture and sound after his join call, his
// first click against its flash, and from when on every click kept within the goals of its flash.
std::string benStart(const test_support::ContentFigures& figures, const test_support::ContentGoals& goals) {
  const auto ms = [](double seconds) { return std::to_string(std::lround(seconds * 1000)) + " ms"; };
  const std::vector<test_support::EventPair>& pairs = figures.sync.pairing.pairs;
  size_t kept = pairs.size();
  while (kept > 0 && pairs[kept - 1].offset() >= -goals.av_early && pairs[kept - 1].offset() <= goals.av_late) --kept;
  std::vector<double> after;
  for (size_t i = kept; i < pairs.size(); ++i) after.push_back(pairs[i].offset());
  std::sort(after.begin(), after.end());
  std::string line = "first picture " + ms(figures.start.pictureAfterStart()) + " and first sound " +
                     ms(figures.start.soundAfterStart()) + " after the join";
  if (!pairs.empty()) {
    line += "; click #" + std::to_string(pairs.front().number) + " first with its flash, " +
            ms(pairs.front().offset()) + " after it";
  }
  if (!after.empty()) {
    line += "; within the goals from " + ms(pairs[kept].first - figures.start.first_picture) +
            " after the first picture on: " + ms(after.front()) + ".." + ms(after.back()) + ", median " +
            ms(after[after.size() / 2]);
  }
  return line;
}

class GroupContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ben plays to the default sink, "speakers"; the tone plays to "room", which anna's microphone
    // (a source of its own: the library takes no monitor for one) hears.
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}, {"room"}}));
    ASSERT_TRUE(pulse_.pactl({"load-module", "module-remap-source", "source_name=mic", "master=room.monitor"}).ok());
    ASSERT_TRUE(pulse_.pactl({"set-default-source", "mic"}).ok());
    TOVRELA_START_OR_SKIP(display_.start(kScreenWidth, kScreenHeight));
    env_.set("DISPLAY", display_.name());
    // The pointer, which the capture draws in, stays off the measured areas.
    Display* x = display_.connection();
    XWarpPointer(x, 0, DefaultRootWindow(x), 0, 0, 0, 0, kScreenWidth - 2, kScreenHeight - 2);
    XSync(x, False);
    TOVRELA_START_OR_SKIP(whep_.start({}));
    test_support::RoomServer::Options options;
    options.script = TOVRELA_ROOM_SERVER_SCRIPT;
    TOVRELA_START_OR_SKIP(room_.start(options));
    test_support::ToneSpec nothing;
    nothing.amplitude = 0;
    std::string error;
    ASSERT_TRUE(probe_.start(nothing, "speakers", &error)) << error;
  }
  void TearDown() override {
    ben_.reset();
    stretches_.stop();
    halvo::internal::setEngineMediaFactories({});
    anna_.stop();
    speakers_.stop();
    probe_.stop();
    microphone_.stop();
    source_.stop();
    window_.stop();
  }

  test_support::PulseServer pulse_;
  test_support::XvfbDisplay display_;
  test_support::ScopedEnv env_;
  test_support::WhepServer whep_;
  test_support::RoomServer room_;
  test_support::StampedWindow window_;
  test_support::AvSyncSource source_;
  test_support::PulseRecorder microphone_;
  test_support::PulseRecorder speakers_;
  // Digital silence played to ben's speakers beside his playback, with a short buffer: its stalls
  // are the sound server's on his side, which his playback met as well.
  test_support::PulseTonePlayer probe_;
  // Where the stack of ben's receiver stretched his sound, by its own counters.
  ReceiverStretchProbe stretches_;
  test_support::TempDir folder_{"group-content"};
  test_support::ChildProcess anna_;
  // What ben's engine hands over; it outlives ben's engine, whose threads call into it until release.
  RemotePictures seen_{"anna"};
  std::unique_ptr<channel_test::RoomEngine> ben_;
};

TEST_F(GroupContentTest, TheOtherMemberSeesAndHearsTheSharedScreenAndMicrophoneAsTheyWere) {
  std::string error;
  ASSERT_TRUE(window_.start(display_.name(), kStamp.x, kStamp.y, kStamp.width, kStamp.height,
                            test_support::kStampedWindowFps, &error))
      << error;
  test_support::AvSyncSourceOptions sourceOptions;
  sourceOptions.display = display_.name();
  sourceOptions.flash_area = kFlash;
  sourceOptions.sink = "room";
  ASSERT_TRUE(source_.start(sourceOptions, &error)) << error;
  ASSERT_TRUE(microphone_.start("mic", 48000, 1, &error)) << error;

  // Only anna publishes; she shares the screen before she joins, so the conference's publisher
  // takes it from its start.
  ASSERT_EQ(room_.command({{"cmd", "config_room"},
                           {"room", "show"},
                           {"joinOkFor", {{"anna", {{"publishUrl", whep_.whipUrl("anna")}}}}},
                           {"memberFields", {{"anna", {{"playUrl", whep_.url("anna")}, {"publishing", true}}}}}})["ok"],
            true);
  ASSERT_TRUE(whep_.record("anna"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  test_support::ChildOptions host;
  host.argv = {GROUP_MEMBER_HOST, room_.url(), "show", "anna", std::to_string(kScreenWidth),
               std::to_string(kScreenHeight), std::to_string(kFps), std::to_string(ready[1]), folder_.file("anna")};
  host.inherit_fds = {ready[1]};
  host.log_path = folder_.file("anna.log");
  // Her library writes only errors to the console by default: her warnings go to her log too, for
  // the record of a run.
  const std::string programData = folder_.makeSubdir("programdata");
  ASSERT_FALSE(folder_.makeSubdir("programdata/TovrelaSDK").empty());
  ASSERT_TRUE(folder_.writeFile("programdata/TovrelaSDK/halvo_sdk_internal.json", R"({"log": {"console": true}})"));
  host.env["TOVRELA_PROGRAMDATA"] = programData;
  const bool started = anna_.start(host, &error);
  close(ready[1]);
  const std::optional<std::string> annaJoined =
      started ? test_support::readFirstLine(ready[0], anna_.exitFd(), std::chrono::seconds(90)) : std::nullopt;
  // Her conference publisher starts once she has joined: her start, as far as this test sees it.
  const double annaJoinedAt = test_support::steadySeconds();
  close(ready[0]);
  ASSERT_TRUE(started) << error;
  ASSERT_EQ(annaJoined.value_or(""), "joined") << "anna did not join: " << test_support::fileTail(folder_.file("anna.log"));

  const double recordStart = test_support::steadySeconds();
  ASSERT_TRUE(speakers_.start("speakers.monitor", 48000, 1, &error)) << error;
  halvo::internal::EngineMediaFactories media;
  media.createGroupSubscriber = stretches_.watching([] { return halvo::createWhepGroupSubscriber(); });
  halvo::internal::setEngineMediaFactories(std::move(media));
  ben_ = std::make_unique<channel_test::RoomEngine>("ben", room_.url());
  ASSERT_TRUE(ben_->initialized());
  seen_.attach(ben_->engine);
  stretches_.start();
  const double joinCall = test_support::steadySeconds();
  ASSERT_TRUE(ben_->join("show", CALL_TYPE_GROUP));
  const std::optional<double> firstPicture = seen_.waitForFirst();
  ASSERT_TRUE(firstPicture) << "ben never saw anna; the fixture had " << nlohmann::json(whep_.whipSessions()).dump()
                            << " and " << nlohmann::json(whep_.whepSessions()).dump();
  // When each connection with the fixture came up, by its own report: nothing of anna could reach
  // the server, or ben, from before.
  const double annaConnected = test_support::WhepServer::firstConnectedAt(whep_.whipSessions(), "anna");
  const double benConnected = test_support::WhepServer::firstConnectedAt(whep_.whepSessions());
  const double recorded = *firstPicture + kMediaSeconds - recordStart;
  ASSERT_TRUE(speakers_.waitForSeconds(recorded, kMediaSeconds + 60))
      << "ben's speakers played less than " << recorded << " s";
  // The stamped window's motion stops, and the screen stays still to the end.
  ASSERT_TRUE(source_.waitForFlashEnd());
  window_.hold();
  const double still = test_support::steadySeconds() + test_support::kStillAfterMotionSeconds - recordStart;
  ASSERT_TRUE(speakers_.waitForSeconds(still, 60)) << "ben's speakers played less than " << still << " s";
  // Everything stops before the fixture writes its recording, which holds up its forwarding.
  seen_.stop();
  const double benEnd = test_support::steadySeconds();
  stretches_.stop();
  speakers_.stop();
  microphone_.stop();
  source_.stop();
  window_.stop();
  const std::string published = folder_.file("published.nut");
  const double saved = test_support::steadySeconds();
  const nlohmann::json placed = whep_.saveRecording("anna", published);

  test_support::ContentSource source;
  source.clicks = source_.clickEvents();
  source.flashes = source_.flashEvents();
  source.drawn = window_.drawnFrames();
  source.motion_stops = true;
  source.moved_clicks = source_.movedClicks();
  source.heard = microphone_.audio();
  source.tone_frequency = sourceOptions.tone.frequency;
  // A sound server starved on a busy machine leaves the source's tone dry and every stream it plays
  // or records: the stalls of the source's player are the evidence at the server, those of the
  // probe beside ben's playback besides at ben.
  test_support::RunEvidence evidence;
  evidence.source_stalls = source_.stalls();
  // What anna's library said of her microphone, for the record; no evidence (the path's own lines).
  std::string evidenceText = evidence.describe() + "; anna's mixer logged that it went on without her microphone " +
                             std::to_string(linesWith(folder_.file("anna.log"), "MixedAudioSource: no microphone data for")) +
                             " times; the source left out the flashes of clicks";
  for (int64_t number : source_.leftOutFlashes()) evidenceText += " #" + std::to_string(number);
  SCOPED_TRACE(evidenceText);
  RecordProperty("evidence", evidenceText);

  // What anna's publisher sent, as the server decoded it, each frame placed at its capture time.
  test_support::PcmAudio sent;
  bool atServer = false;
  {
    ASSERT_TRUE(placed.is_object()) << "the fixture wrote no recording";
    const test_support::DecodedMedia decoded = test_support::decodeMedia(published);
    ASSERT_TRUE(decoded.ok()) << decoded.describe();
    nlohmann::json placedShown = placed;
    for (const char* kind : {"video", "audio"}) {
      if (placedShown.contains(kind)) placedShown[kind].erase("delivery");
    }
    SCOPED_TRACE("at the server, placed by the fixture: " + placedShown.dump());
    ASSERT_EQ(placed["video"].value("placedBy", ""), "senderReports");
    ASSERT_EQ(placed["audio"].value("placedBy", ""), "senderReports");
    test_support::ContentOutput output;
    test_support::addPictures(output, decoded.pictures, kStamp, kFlash);
    output.audio = decoded.audio;
    output.audio_time = [&decoded](double time) { return decoded.audioTimeOf(time); };
    output.audio_gaps = decoded.audio_gaps;
    // When the server decoded each frame, beside its capture: a publisher that holds its frames with
    // their timestamps right plays right placed by them, and only the arrivals show it. An Opus
    // packet holds 20 ms.
    auto delivered = [&placed](const char* kind, double grain) {
      test_support::DeliveryTrack track;
      track.grain = grain;
      for (const nlohmann::json& point : placed[kind].value("delivery", nlohmann::json::array())) {
        track.points.push_back({point[0].get<double>(), point[1].get<double>()});
      }
      return track;
    };
    output.delivery = test_support::Delivery{delivered("audio", 0.02), delivered("video", 1.0 / kFps)};
    // What the server can receive is her microphone as her path's processing made it: its noise
    // suppressor takes the steady tone for noise and lets it through only while a click's code
    // sounds, and its gain control starts high, so the tone drops some 11 dB as the first code ends
    // (the same drop, to a tenth of a dB, in the recording and in the processing run over the tone
    // alone). Run from her publisher's first block, as hers ran.
    test_support::ContentSource processedSource = source;
    processedSource.heard = processedMicrophone(source.heard, decoded.audio.start_seconds);
    const test_support::ContentFigures figures =
        test_support::measureContent(output, processedSource, {annaJoinedAt, saved, annaConnected});
    const test_support::ContentGoals publishedGoals = test_support::groupPublishedGoals(kFps);
    RecordProperty("published", figures.describe(publishedGoals));
    std::cout << "[ measured ] at the server: " << figures.describe(publishedGoals) << "\n";
    SCOPED_TRACE(figures.describe(publishedGoals));
    sent = decoded.audio;
    atServer = test_support::holdContent("at the server", test_support::checkContent(figures, publishedGoals, evidence));
  }

  // What ben saw and heard, from his join call on.
  test_support::ContentOutput output;
  test_support::addPictures(output, seen_.pictures(), kStamp, kFlash);
  output.audio = speakers_.audio();
  const test_support::ContentFigures figures = test_support::measureContent(output, source, {joinCall, benEnd, benConnected});
  const test_support::ContentGoals benGoals = test_support::groupMemberGoals(kFps);
  RecordProperty("received", figures.describe(benGoals));
  std::cout << "[ measured ] at ben: " << figures.describe(benGoals) << "\n";
  RecordProperty("ben", benStart(figures, benGoals));
  SCOPED_TRACE(figures.describe(benGoals));
  test_support::RunEvidence benEvidence = evidence;
  benEvidence.receiver_stalls = probe_.stalls();
  benEvidence.receiver_stretches = stretches_.stretches();
  benEvidence.receiver_polls = stretches_.polls();
  std::cout << "[ measured ] ben's evidence: " << benEvidence.describe() << "\n";
  RecordProperty("ben's evidence", benEvidence.describe());
  ASSERT_GT(stretches_.polls(), 0) << "the stack of ben's receiver gave no statistics";
  const bool atBen = test_support::holdContent("at ben", test_support::checkContent(figures, benGoals, benEvidence));

  // Ben's tone against what anna sent over the same clicks (her publisher's processing changes the
  // tone as it goes). A playback that ran dry leaves a silence and a jump in the tone, and his jitter
  // buffer then catches up on what piled up meanwhile: the purity holds on a run without.
  const SameClicksPurity purity = sameClicksPurity(sent, output.audio, source);
  RecordProperty("purity", purity.describe());
  ASSERT_TRUE(purity.measured()) << purity.describe();
  const bool benStalled = std::any_of(benEvidence.receiver_stalls.begin(), benEvidence.receiver_stalls.end(),
                                      [&](const test_support::SoundStall& stall) { return stall.to >= joinCall; });
  if (!benStalled) {
    EXPECT_GE(purity.received, 0.9 * purity.sent) << purity.describe();
  }
  if (!atServer || !atBen) GTEST_SKIP() << "too busy a run to judge: " << benEvidence.describe();
}

}  // namespace
}  // namespace group_test
