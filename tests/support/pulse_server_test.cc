#include "tests/support/pulse_server.h"

#include <pulse/pulseaudio.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_numbered_events.h"
#include "tests/support/media_content_pulse_client.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/media_content_tone_analysis.h"

namespace test_support {
namespace {

using std::chrono::seconds;

bool hasName(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct ServerInfo {
  bool connected = false;
  std::string default_sink;
  std::string server_name;
  int default_rate = 0;
};

// What a libpulse client of this process finds when it connects with the default server.
ServerInfo queryServerAsInProcessClient() {
  ServerInfo result;
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "tovrela-support-test");
  bool done = false;
  std::pair<ServerInfo*, bool*> query(&result, &done);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    auto deadline = std::chrono::steady_clock::now() + seconds(20);
    pa_operation* operation = nullptr;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // Blocks for at most one second per round so that the deadline holds.
      if (pa_mainloop_prepare(loop, 1000 * 1000) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0) {
        break;
      }
      pa_context_state_t state = pa_context_get_state(context);
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      if (state == PA_CONTEXT_READY && operation == nullptr) {
        result.connected = true;
        operation = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* data) {
              auto* out = static_cast<std::pair<ServerInfo*, bool*>*>(data);
              if (info != nullptr) {
                out->first->default_sink = info->default_sink_name ? info->default_sink_name : "";
                out->first->default_rate = static_cast<int>(info->sample_spec.rate);
                out->first->server_name = info->server_name ? info->server_name : "";
              }
              *out->second = true;
            },
            &query);
      }
    }
    if (operation != nullptr) {
      pa_operation_cancel(operation);
      pa_operation_unref(operation);
    }
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}

// A click as the player placed it. A stream that runs dry misses what the sink played meanwhile: a
// click that began in the gap is heard from where the stream came back, later than placed, or not
// at all, and the player's placing moves on.
struct PlacedClick {
  int64_t number = 0;
  double time = 0;
  int underruns = 0;  // the player's, at the snapshots that placed it
  bool moved = false;
};

// Click `number` as the player places it now. Its placing moves on at each underrun, and a busy
// machine stamps some snapshots late: the last of five snapshots taken since it last ran dry.
std::optional<PlacedClick> placeClick(PulseTonePlayer& player, int64_t number) {
  std::optional<double> time;
  int underruns = player.underruns();
  for (int snapshot = 0, tries = 0; snapshot < 5 && tries < 50; ++snapshot, ++tries) {
    if (player.underruns() != underruns) {
      underruns = player.underruns();
      snapshot = 0;
    }
    time = player.clickTime(number);
    if (!time) return std::nullopt;
    sleepUntilSteady(steadySeconds() + 0.01);
  }
  return PlacedClick{number, *time, underruns};
}

// Once `click` has played (the server tells of an underrun after it): whether the player ran dry
// since it was placed.
void notePlayed(const PulseTonePlayer& player, PlacedClick& click) {
  click.moved = player.underruns() != click.underruns;
}

// The clicks heard where they were placed, as the source's events.
std::vector<NumberedEvent> unmovedClicks(const std::vector<PlacedClick>& placed) {
  std::vector<std::pair<int64_t, double>> said;
  for (const PlacedClick& click : placed) {
    if (!click.moved) said.emplace_back(click.number, click.time);
  }
  return sourceEvents(said);
}

// The numbers of the clicks the player ran dry after placing.
std::string movedClicks(const std::vector<PlacedClick>& placed) {
  std::string numbers;
  for (const PlacedClick& click : placed) {
    if (click.moved) numbers += (numbers.empty() ? "#" : ", #") + std::to_string(click.number);
  }
  return numbers.empty() ? "none" : numbers;
}

// Holds the clicks `recorder` heard to where the player placed them, within `bound` seconds, but
// those the player ran dry after placing; at most two of the rest may go unheard.
void expectHeardWherePlaced(const PulseRecorder& recorder, const ToneSpec& spec,
                            const std::vector<PlacedClick>& placed, double bound) {
  const std::vector<NumberedEvent> said = unmovedClicks(placed);
  const EventPairing heard = pairByNumber(said, findNumberedClicks(recorder.audio(), spec.click_period));
  const std::string moved = "; the player ran dry after placing " + movedClicks(placed);
  EXPECT_GE(heard.pairs.size() + 2, said.size()) << heard.describe() << moved;
  EXPECT_LT(std::max(std::abs(heard.min_offset), std::abs(heard.max_offset)), bound) << heard.describe() << moved;
}

// Numbered clicks every half second, the first a quarter second in.
ToneSpec numberedClicks() {
  ToneSpec spec;
  spec.click_period = 0.5;
  spec.click_offset = 0.25;
  spec.numbered_clicks = true;
  return spec;
}

// Records "speakers.monitor" and then plays `spec` to "speakers".
bool recordClicksOnSpeakers(PulseRecorder& recorder, PulseTonePlayer& player, const ToneSpec& spec,
                            std::string* error) {
  return recorder.start("speakers.monitor", 48000, 1, error) && player.start(spec, "speakers", error);
}

// Plays silence to "speakers" as a call's playout does: a 20 ms buffer written in 10 ms pieces, a
// piece cut where the server has no more room and finished when it has.
class CallPlayout {
 public:
  bool start(int rate, std::string* error) {
    piece_ = static_cast<size_t>(rate / 100 * 4);
    left_ = 0;
    if (!client_.open("call-playout", rate, 2, error)) return false;
    client_.lock();
    pa_stream_set_write_callback(client_.stream(), onWrite, this);
    client_.unlock();
    const auto bytes = static_cast<uint32_t>(2 * piece_);
    const pa_buffer_attr buffer{bytes, bytes, bytes / 2, bytes / 2, static_cast<uint32_t>(-1)};
    return client_.connectPlayback("speakers", buffer, PA_STREAM_ADJUST_LATENCY, error);
  }
  void close() { client_.close(); }

 private:
  static void onWrite(pa_stream* stream, size_t bytes, void* self_pointer) {
    auto* self = static_cast<CallPlayout*>(self_pointer);
    static const std::vector<char> silence(1 << 16);
    while (bytes > 0) {
      if (self->left_ == 0) self->left_ = self->piece_;
      const size_t write = std::min({bytes, self->left_, silence.size()});
      pa_stream_write(stream, silence.data(), write, nullptr, 0, PA_SEEK_RELATIVE);
      self->left_ -= write;
      bytes -= write;
    }
  }

  PulseClient client_;
  size_t piece_ = 0;
  size_t left_ = 0;  // of the piece being written
};

TEST(PulseServerTest, StartsWithTheNullSinksAndTheirMonitors) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}, {"headset", 44100, 1}}));
  std::vector<std::string> sinks = server.sinkNames();
  EXPECT_TRUE(hasName(sinks, "speakers"));
  EXPECT_TRUE(hasName(sinks, "headset"));
  std::vector<std::string> sources = server.sourceNames();
  EXPECT_TRUE(hasName(sources, "speakers.monitor"));
  EXPECT_TRUE(hasName(sources, "headset.monitor"));

  ToolResult info = server.pactl({"info"});
  ASSERT_TRUE(info.ok()) << info.output;
  EXPECT_NE(info.output.find("Default Sink: speakers"), std::string::npos) << info.output;
  ToolResult headset = server.pactl({"list", "short", "sinks"});
  EXPECT_NE(headset.output.find("headset\tmodule-null-sink.c\ts16le 1ch 44100Hz"),
            std::string::npos)
      << headset.output;
}

TEST(PulseServerTest, PointsLibpulseClientsOfThisProcessAtIt) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"tovrela_in_process"}}));
  ASSERT_NE(getenv("PULSE_SERVER"), nullptr);
  EXPECT_EQ(std::string(getenv("PULSE_SERVER")), server.serverAddress());
  ServerInfo info = queryServerAsInProcessClient();
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.default_sink, "tovrela_in_process");
}

// Above the stack's own threads, which run in real time as root too: below them, a player's
// requests for more waited out the programs' work and came once its buffer had run dry.
TEST(PulseServerTest, SinksRenderOnRealtimeThreadsWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "realtime scheduling needs root here";
  PulseServer server;
  ASSERT_TRUE(server.start({{"speakers"}}).ok());
  sched_param main_thread{};
  ASSERT_EQ(sched_getparam(server.pid(), &main_thread), 0);
  EXPECT_EQ(sched_getscheduler(server.pid()), SCHED_RR);
  EXPECT_EQ(main_thread.sched_priority, PulseServer::kRealtimePriority);
  EXPECT_GT(server.logLines("Successfully enabled SCHED_RR scheduling for thread, with priority " +
                             std::to_string(PulseServer::kRealtimePriority) + "."),
            0)
      << server.logTail();
}

// A sound card takes a new stream within the stream's own latency. A null sink that nothing plays to
// renders far ahead in one block, and a stream that starts meanwhile would wait out the rest of
// that block: players that start on a fresh server, or beside a recording of the sink's monitor
// that was there first, must be heard as soon as on a real device.
TEST(PulseServerTest, ANewStreamIsHeardWithinItsOwnLatencyOnAFreshNullSink) {
  enum class Before { kNothing, kMonitorRecorded, kDefaultSourceChanged };
  for (const Before before : {Before::kNothing, Before::kMonitorRecorded, Before::kDefaultSourceChanged}) {
    const bool recorded_before = before == Before::kMonitorRecorded;
    SCOPED_TRACE(before == Before::kNothing           ? "nothing else on the sink"
                 : recorded_before                    ? "the sink's monitor recorded from before"
                                                      : "the default source changed from the sink's monitor");
    PulseServer server;
    TOVRELA_START_OR_SKIP(server.start({{"speakers"}, {"room"}}));
    std::string error;
    if (before == Before::kDefaultSourceChanged) {
      // A microphone made of another sink's monitor, as the call tests set it up: the server moves
      // the recordings that may move to the new default, and a sink that lost its keeper goes back
      // to long blocks, the first of which a stream starting now waits out.
      ASSERT_TRUE(server.pactl({"load-module", "module-remap-source", "source_name=mic", "master=room.monitor"}).ok());
      ASSERT_TRUE(server.pactl({"set-default-source", "mic"}).ok());
    }
    PulseRecorder recorder;
    if (recorded_before) {
      ASSERT_TRUE(recorder.start("speakers.monitor", 48000, 1, &error)) << error;
    }
    ToneSpec spec;
    spec.click_period = 1;
    spec.click_offset = 0.1;
    PulseTonePlayer player;
    const double started = steadySeconds();
    ASSERT_TRUE(player.start(spec, "speakers", &error)) << error;
    const std::optional<double> first = player.sampleTime(0);
    ASSERT_TRUE(first);
    // The player's own buffer is 50 ms.
    EXPECT_LT(*first - started, 0.15) << "the stream's first sample was heard " << *first - started
                                      << " s after it started";
    if (!recorded_before) continue;
    const std::optional<double> click = player.clickTime(0);
    ASSERT_TRUE(click);
    ASSERT_TRUE(recorder.waitUntil(*click + 0.5, 10))
        << "awaited the monitor's recording up to half a second after the first click, due "
        << *click - started << " s after the stream started";
    const PcmAudio heard = recorder.audio();
    const std::vector<double> clicks = findClicks(heard);
    ASSERT_FALSE(clicks.empty()) << "no click on the monitor, its recording " << heard.start_seconds - started
                                 << " to " << heard.endSeconds() - started << " s after the stream started, "
                                 << measureSilence(heard).describe() << "; the player ran dry " << player.underruns()
                                 << " times, longest " << player.longestStallSeconds() << " s";
    EXPECT_LT(clicks.front() - spec.click_offset - started, 0.15)
        << "the stream's first click came out " << clicks.front() - spec.click_offset - started
        << " s after it started";
    EXPECT_NEAR(clicks.front(), *click, 0.01) << "the monitor and the player's timing disagree";
    RecordProperty("first_click_after_start_ms", std::to_string(std::lround((clicks.front() - spec.click_offset - started) * 1000)));
  }
}

// A stream that ran dry and came back is played at once where the sink can take back what it
// rendered ahead; its monitor then told a timing ahead of what it played until the sink rendered
// again, and the recording, placed by its earliest timing, heard every later click some 9 ms early.
TEST(PulseServerTest, AMonitorIsPlacedWhereItsSinkPlaysAfterAStreamRanDry) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}}));
  std::string error;
  PulseRecorder recorder;
  PulseTonePlayer player;
  const ToneSpec spec = numberedClicks();
  ASSERT_TRUE(recordClicksOnSpeakers(recorder, player, spec, &error)) << error;
  // Runs dry for 80-120 ms after each click and its code.
  std::vector<PlacedClick> placed;
  for (int64_t number = 0; number < 16; ++number) {
    const std::optional<PlacedClick> click = placeClick(player, number);
    ASSERT_TRUE(click);
    placed.push_back(*click);
    sleepUntilSteady(click->time + 0.15);
    notePlayed(player, placed.back());
    player.holdWrites(0.08 + 0.01 * static_cast<double>(number % 5));
    sleepUntilSteady(steadySeconds() + 0.1);
  }
  ASSERT_GE(player.underruns(), 10) << "the holds did not run the stream dry";
  expectHeardWherePlaced(recorder, spec, placed, 0.002);
}

// A stream runs dry when its player's thread is held up or the sound server itself is, as on a
// busy machine. The server counts each time, for streams whose client counts nothing; the player
// tells how long a hold of the server was, which is what the content checks allow for the silence
// it leaves.
TEST(PulseServerTest, AStreamRunDryIsCountedByTheServerAndTimedByThePlayer) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}}));
  std::string error;
  PulseTonePlayer player;
  ASSERT_TRUE(player.start(ToneSpec{}, "speakers", &error)) << error;
  sleepUntilSteady(steadySeconds() + 0.3);

  const int counted_before = server.playbackUnderruns("tovrela-test-tone");
  for (int hold = 0; hold < 3; ++hold) {
    player.holdWrites(0.15);
    sleepUntilSteady(steadySeconds() + 0.4);
  }
  const int counted = server.playbackUnderruns("tovrela-test-tone") - counted_before;
  EXPECT_GE(counted, 3) << "three holds of the player's writes for 150 ms; the player saw " << player.underruns();
  EXPECT_GE(counted + counted_before, player.underruns());
  EXPECT_EQ(server.playbackUnderruns("playout"), 0) << "no stream of that name played";

  const int before = player.underruns();
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  sleepUntilSteady(steadySeconds() + 0.3);
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  // The stall is measured at the write after it.
  sleepUntilSteady(steadySeconds() + 0.3);
  EXPECT_GE(player.underruns(), before + 1) << "the hold did not run the stream dry";
  // At least the hold; a busy machine may add to it.
  EXPECT_GE(player.longestStallSeconds(), 0.25) << "the longest stall measured, after the server was held for 0.3 s";
  EXPECT_LT(player.longestStallSeconds(), 2);
  EXPECT_GE(player.stalledSeconds(), player.longestStallSeconds());
}

// A program that asks the server for its default rate and plays a call's 20 ms buffer there,
// beside the test's own tone, as the stack's sound module does where the library's output cannot
// open. A null sink moves its clock on by each piece it renders, rounded down to the microsecond:
// resampled, the pieces come out of odd lengths, and at the short blocks such a buffer asks of the
// sink it ran 0.14 % fast, which a recording that counts its samples reads as a delay growing
// 1.4 ms a second.
TEST(PulseServerTest, ASinkKeepsTimeWhileAStreamAtTheServersDefaultRatePlays) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}}));
  const ServerInfo info = queryServerAsInProcessClient();
  ASSERT_TRUE(info.connected);
  const int default_rate = info.default_rate;

  std::string error;
  PulseTonePlayer tone;
  ASSERT_TRUE(tone.start(ToneSpec{}, "speakers", &error)) << error;
  CallPlayout call;
  ASSERT_TRUE(call.start(default_rate, &error)) << error;

  PulseRecorder recorder;
  ASSERT_TRUE(recorder.start("speakers.monitor", 48000, 1, &error)) << error;
  ASSERT_TRUE(recorder.waitForSeconds(20, 60));
  const std::optional<double> pace = recorder.pace();
  ASSERT_TRUE(pace);
  // A fifth of the delay growth the content checks allow.
  EXPECT_NEAR(*pace, 1, 0.0002) << "the sink's pace with a stream at the server's default rate of " << default_rate
                                << " Hz";
  RecordProperty("sink_pace_ppm", std::to_string(std::lround((*pace - 1) * 1e6)));
  call.close();
}

// A sink that runs fast hands its monitor more samples than the clock's seconds hold; the recording
// takes its timeline from the server's stamps, so what it heard stays where the sink played it.
// Counted at its nominal rate, the sink here (a stream it resamples, cut in short blocks) placed
// the clicks of 20 s from 26 ms early at the first to 1 ms early at the last.
TEST(PulseServerTest, AMonitorsRecordingKeepsTheClockWhileItsSinkRunsFast) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}}));
  std::string error;
  PulseRecorder recorder;
  PulseTonePlayer player;
  const ToneSpec spec = numberedClicks();
  ASSERT_TRUE(recordClicksOnSpeakers(recorder, player, spec, &error)) << error;
  CallPlayout resampled;
  ASSERT_TRUE(resampled.start(44100, &error)) << error;
  // Each click placed a quarter second before it plays; after placing one, the player's writes are
  // held until just past its start, so that the stream runs dry over its first milliseconds.
  constexpr int64_t kMovedClick = 20;
  std::vector<PlacedClick> placed;
  for (int64_t number = 0; number < 40; ++number) {
    const std::optional<double> due = player.clickTime(number);
    ASSERT_TRUE(due);
    sleepUntilSteady(*due - 0.25);
    if (!placed.empty()) notePlayed(player, placed.back());
    const std::optional<PlacedClick> click = placeClick(player, number);
    ASSERT_TRUE(click);
    placed.push_back(*click);
    if (number == kMovedClick) player.holdWrites(std::max(0.1, click->time + 0.005 - steadySeconds()));
  }
  ASSERT_TRUE(recorder.waitUntil(placed.back().time + 0.5, 10));
  notePlayed(player, placed.back());
  ASSERT_TRUE(placed[kMovedClick].moved) << "the hold did not run the stream dry";
  if (unmovedClicks(placed).size() < 20) {
    GTEST_SKIP() << "too busy a run to place the clicks; the player ran dry after placing " << movedClicks(placed);
  }
  expectHeardWherePlaced(recorder, spec, placed, 0.003);
  const std::optional<double> pace = recorder.pace();
  ASSERT_TRUE(pace);
  RecordProperty("sink_pace_ppm", std::to_string(std::lround((*pace - 1) * 1e6)));
  resampled.close();
}

TEST(PulseServerTest, LoadsMoreSinksWhileRunning) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start());
  EXPECT_TRUE(server.addNullSink({"added_later"}));
  EXPECT_TRUE(hasName(server.sinkNames(), "added_later"));
  EXPECT_TRUE(hasName(server.sourceNames(), "added_later.monitor"));
  EXPECT_FALSE(server.addNullSink({"bad name"}));
}

TEST(PulseServerTest, ListsTheRecordingStreamsWithTheirSourceAndProcess) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}}));
  EXPECT_TRUE(server.sourceOutputs().empty());
  ChildOptions options;
  options.argv = {"parec", "--device=speakers.monitor"};
  ChildProcess recorder;
  std::string error;
  ASSERT_TRUE(recorder.start(options, &error)) << error;
  // The server lists a client's stream a moment after the client asked for it.
  std::vector<SourceOutput> outputs;
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while ((outputs = server.sourceOutputs()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_GE(outputs[0].index, 0);
  EXPECT_EQ(outputs[0].source, "speakers.monitor");
  EXPECT_EQ(outputs[0].pid, recorder.pid());
  EXPECT_FALSE(outputs[0].corked);
  recorder.stop();
}

TEST(PulseServerTest, RejectsSinkNamesThatWouldChangeTheModuleArguments) {
  PulseServer server;
  StartStatus status = server.start({{"ok_sink rate=8000"}});
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(server.running());
}

TEST(PulseServerTest, StopRestoresTheEnvironmentAndLeavesNothing) {
  setenv("PULSE_SERVER", "unix:/nonexistent/tovrela-before", 1);
  unsetenv("PULSE_CLIENTCONFIG");
  std::string socket;
  pid_t pid = -1;
  {
    PulseServer server;
    TOVRELA_START_OR_SKIP(server.start());
    socket = server.socketPath();
    pid = server.pid();
    EXPECT_TRUE(processGroupAlive(pid));
    ASSERT_NE(getenv("PULSE_CLIENTCONFIG"), nullptr);
  }
  EXPECT_FALSE(processGroupAlive(pid));
  struct stat info;
  EXPECT_NE(stat(socket.c_str(), &info), 0);
  ASSERT_NE(getenv("PULSE_SERVER"), nullptr);
  EXPECT_EQ(std::string(getenv("PULSE_SERVER")), "unix:/nonexistent/tovrela-before");
  EXPECT_EQ(getenv("PULSE_CLIENTCONFIG"), nullptr);
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace test_support
