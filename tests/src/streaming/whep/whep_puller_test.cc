#include "streaming/whep/whep_puller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "streaming/pull/pull_player_impl.h"
#include "streaming/whep/whep_webrtc_session.h"
#include "tests/src/streaming/audio/audio_monitor_meter.h"
#include "tests/src/streaming/pull/pull_test_support.h"
#include "tests/src/streaming/whep/whep_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"

namespace halvo {
namespace {

using internal::BindResult;
using internal::WhepPuller;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kLong = seconds(60);

using test_support::CountingPreviewPlayer;

// Records the puller's events in the player listener's form.
class PullerEvents : public internal::IPullerListener {
 public:
  void onStateChanged(PullState state, const std::string& message, const internal::PullExtras&) override {
    add("state", static_cast<int>(state), message);
  }
  void onError(const StreamingError& error) override { add("error", error.code, error.message); }
  void onFirstVideoFrame(int width, int) override { add("firstVideo", width, ""); }
  void onReconnectStateChanged(const ReconnectInfo& info, const std::string& detail) override {
    add(info.active ? "reconnectIn" : "reconnectOut", info.attempt, detail);
  }

  struct Event {
    std::string name;
    int number;
    std::string text;
  };
  bool waitFor(const std::string& name, milliseconds timeout, int number = -1, Event* found = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return find(name, number, found); });
  }
  // Waits in short slices, moving `clock` forward by `stepMs` after each slice without the event.
  bool waitAdvancing(test_support::ManualWhepClock& clock, int64_t stepMs, const std::string& name, int number,
                     Event* found, int maxSteps) {
    for (int step = 0; step < maxSteps; ++step) {
      if (waitFor(name, milliseconds(50), number, found)) return true;
      clock.advance(stepMs);
    }
    return waitFor(name, milliseconds(50), number, found);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<Event> events(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& event : events_) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }

 private:
  void add(const std::string& name, int number, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({name, number, text});
    changed_.notify_all();
  }
  bool find(const std::string& name, int number, Event* found) {
    for (const Event& event : events_) {
      if (event.name == name && (number < 0 || event.number == number)) {
        if (found != nullptr) *found = event;
        return true;
      }
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

TEST(WhepHelpersTest, PausedQueryEdits) {
  struct Case {
    std::string query;
    bool paused;
    std::string expected;
  };
  const Case cases[] = {
      {"a=1&paused=1&b=2", false, "a=1&b=2"},
      {"paused=1", true, "paused=1"},
      {"", true, "paused=1"},
      {"a=1", true, "a=1&paused=1"},
      {"paused=1&a=1", false, "a=1"},
      {"stream_type=low&paused=1", false, "stream_type=low"},
      {"a=1", false, "a=1"},
  };
  for (const Case& c : cases) {
    std::string query = c.query;
    WhepPuller::setPausedQuery(query, c.paused);
    EXPECT_EQ(query, c.expected) << c.query << " paused=" << c.paused;
  }
}

TEST(WhepHelpersTest, SessionUrlSplit) {
  struct Case {
    std::string url;
    bool ok;
    std::string session, stream, query;
  };
  const Case cases[] = {
      {"http://h:1/whep/live/cam1/?token=a", true, "http://h:1/whep/live/cam1?session=1", "cam1", "token=a"},
      {"http://h/whep/cam2", true, "http://h/whep/cam2?session=1", "cam2", ""},
      {"cam3", true, "cam3?session=1", "cam3", ""},
      {"", false, "", "", ""},
      {"http://h/whep///?x=1", true, "http://h/whep?session=1", "whep", "x=1"},
  };
  for (const Case& c : cases) {
    std::string session, stream, query;
    ASSERT_EQ(WhepPuller::splitSessionUrl(c.url, &session, &stream, &query), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(session, c.session) << c.url;
    EXPECT_EQ(stream, c.stream) << c.url;
    EXPECT_EQ(query, c.query) << c.url;
  }
}

TEST(WhepHelpersTest, GeometryChangeReportsOnlyNewTriples) {
  uint64_t key = 0;
  EXPECT_FALSE(WhepPuller::frameGeometryChanged(key, 0, 240, 0));
  EXPECT_TRUE(WhepPuller::frameGeometryChanged(key, 320, 240, 0));
  EXPECT_FALSE(WhepPuller::frameGeometryChanged(key, 320, 240, 0));
  EXPECT_TRUE(WhepPuller::frameGeometryChanged(key, 320, 240, 90));
  EXPECT_TRUE(WhepPuller::frameGeometryChanged(key, 240, 320, 90));
}

TEST(WhepHelpersTest, LogFormsHideSecrets) {
  EXPECT_EQ(internal::whepUrlForLog("http://h/whep/cam?token=s3cret&t=1"), "http://h/whep/cam");
  EXPECT_EQ(internal::whepUrlForLog("http://h/whep/cam"), "http://h/whep/cam");
  const std::string sdp = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:topsecretpassword\r\nm=audio 9\r\n";
  EXPECT_EQ(internal::whepSdpForLog(sdp), "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:***\r\nm=audio 9\r\n");
  EXPECT_EQ(internal::whepSdpForLog("a=ice-pwd:abc"), "a=ice-pwd:***");
}

// Everything here runs without a server: configuration, policy and the slot table before a
// session exists.
TEST(WhepHelpersTest, ConfigurationPolicyAndQueuedBinds) {
  test_support::LogCapture log;
  {
    WhepPuller fresh;
    fresh.stopPull();
    EXPECT_TRUE(log.contains("stopPull noop for idle session"));
    EXPECT_FALSE(fresh.startPull("http://127.0.0.1:9/whep/x", ""));
  }
  struct SlotCase {
    int configured;
    int expected;
  };
  for (const SlotCase& c : {SlotCase{0, 1}, SlotCase{-3, 1}, SlotCase{40, 34}, SlotCase{5, 5}}) {
    WhepPuller puller(WhepPuller::Options{nullptr, ""});
    PullConfig config;
    config.slotCount = c.configured;
    ASSERT_TRUE(puller.initialize(config));
    EXPECT_EQ(puller.slotCount(), c.expected);
    PullConfig other;
    other.slotCount = 2;
    EXPECT_TRUE(puller.initialize(other));
    EXPECT_EQ(puller.slotCount(), c.expected) << "a second initialize keeps the first configuration";
    EXPECT_EQ(puller.slotStats().size(), static_cast<size_t>(c.expected));
    EXPECT_EQ(puller.slotReceivedCounter(0), -1);
    puller.release();
  }

  WhepPuller puller(WhepPuller::Options{nullptr, ""});
  PullConfig config;
  ASSERT_TRUE(puller.initialize(config));
  EXPECT_EQ(puller.reconnectCount(), 6);
  EXPECT_EQ(puller.reconnectIntervalMs(), 4000);
  struct PolicyCase {
    int attempts;
    int64_t interval;
    int expectedAttempts;
    int64_t expectedInterval;
    bool clamped;
  };
  for (const PolicyCase& c : {PolicyCase{50, 100, 30, 3000, true}, PolicyCase{3, 0, 3, 4000, true},
                              PolicyCase{4, 5000, 4, 5000, false}, PolicyCase{-1, 90000, 0, 30000, true}}) {
    log.clear();
    puller.setReconnectPolicy(c.attempts, c.interval);
    EXPECT_EQ(puller.reconnectCount(), c.expectedAttempts);
    EXPECT_EQ(puller.reconnectIntervalMs(), c.expectedInterval);
    EXPECT_EQ(log.contains("(clamped)"), c.clamped) << c.attempts << "/" << c.interval;
  }

  BindResult result;
  EXPECT_TRUE(puller.bindSlot(3, "cam9", "paused=1", &result, true));
  EXPECT_TRUE(result.queued);
  EXPECT_FALSE(puller.bindSlot(34, "cam9", "", &result, true));
  EXPECT_TRUE(log.contains("bindSlot: slot 34 out of range (max 34)"));
  EXPECT_FALSE(puller.setSlotVideoActive(2, true, 2));
  EXPECT_FALSE(puller.setSlotAudioActive(-1, true));
  EXPECT_TRUE(puller.setSlotAudioActive(3, false)) << "only the remembered query changes before a session";
  EXPECT_FALSE(puller.growSlots(1)) << "no session yet";
  log.clear();
  puller.debugTriggerRebuild();
  EXPECT_TRUE(log.contains("debugTriggerRebuild ignored, state=IDLE"));
  puller.release();
}

class WhepSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}}));
    TOVRELA_START_OR_SKIP(server_.start({"cam1", "cam2", "cam3"}));
  }

  // A puller on the fixture without an ICE server, with `clock` when given.
  std::unique_ptr<WhepPuller> makePuller(const PullConfig& config,
                                         std::shared_ptr<internal::WhepClock> clock = nullptr) {
    auto puller = std::make_unique<WhepPuller>(WhepPuller::Options{std::move(clock), ""});
    puller->listenerHolder()->listener.store(&events_);
    if (!puller->initialize(config)) return nullptr;
    return puller;
  }

  std::vector<std::string> slotQueries() {
    std::vector<std::string> out;
    for (const nlohmann::json& request : server_.requests("POST", "/whep/resource/")) {
      out.push_back(request.value("query", ""));
    }
    return out;
  }

  static bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  test_support::PulseServer pulse_;
  test_support::WhepServer server_;
  PullerEvents events_;
};

// The pull player's protocol 1 plays a fixture stream end to end: frames reach the application,
// audio reaches the sound server, statistics fill, and stopping deletes the session resource.
TEST_F(WhepSessionTest, PullPlayerPlaysStream) {
  pull_test::RecordingListener listener;
  listener.hashFrames = false;
  internal::PullPlayerImpl player;
  PullConfig config;
  config.protocol = 1;
  config.fullUrl = server_.url("cam1") + "?token=secret-token";
  ASSERT_EQ(player.initialize(config), ERR_OK);
  player.setListener(&listener);
  test_support::LogCapture log;
  ASSERT_EQ(player.startPull("", nullptr), ERR_OK);
  ASSERT_TRUE(listener.waitForState(PullState::PLAYING, kLong));
  ASSERT_TRUE(listener.waitFor("firstVideo", kLong));

  audio_test::MonitorMeter meter;
  ASSERT_TRUE(meter.start("speakers.monitor"));
  EXPECT_TRUE(meter.waitFor([](auto& levels) { return audio_test::MonitorMeter::loudTail(levels, 1000) >= 10; },
                            kLong))
      << "the stream's tone reaches the sound server";

  StreamingStats stats;
  for (int i = 0; i < 600; ++i) {
    stats = player.getStats();
    if (stats.videoBitrateKbps > 0 && stats.fps > 0 && stats.audioBitrateKbps > 0) break;
    listener.waitFor("never-raised", milliseconds(100));
  }
  EXPECT_GT(stats.videoBitrateKbps, 0);
  EXPECT_GT(stats.audioBitrateKbps, 0);
  EXPECT_GT(stats.fps, 0);
  EXPECT_TRUE(listener.waitForFrames(11, kLong)) << "decoded frames reach the application";
  EXPECT_EQ(stats.width, 320);
  EXPECT_EQ(stats.height, 240);
  EXPECT_GE(stats.rttMs, 0.0);
  EXPECT_FALSE(stats.serverHost.empty()) << "the remote candidate of the selected pair";
  EXPECT_GT(stats.serverPort, 0);
  EXPECT_EQ(stats.transport, "udp");
  EXPECT_EQ(stats.videoCodec, "H264");
  EXPECT_FALSE(stats.audioCodec.empty());
  EXPECT_GE(stats.lossPercent, 0.0) << "loss is measured once two reports arrived";

  player.stopPull();
  const auto posts = server_.requests("POST", "/whep/cam1");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].value("contentType", ""), "application/sdp");
  EXPECT_EQ(posts[0].value("userAgent", ""), "HalvoDozazIRE-WHEP/1.0");
  EXPECT_EQ(server_.requests("DELETE", "/whep/resource/").size(), 1u);
  EXPECT_FALSE(log.contains("secret-token")) << "no URL query reaches the log";
  EXPECT_TRUE(log.contains("a=ice-pwd:***")) << "offers and answers are logged with the ICE password masked";
  player.release();
}

// Slots on one session: binds, a bind beyond the offered transceivers grows the session by PATCH,
// frames reach each slot's player, and the pause, audio and partner requests reach the server.
TEST_F(WhepSessionTest, SlotsBindGrowAndPause) {
  PullConfig config;
  config.slotCount = 2;
  config.vhost = "edge.example";
  auto puller = makePuller(config);
  ASSERT_NE(puller, nullptr);
  auto main = std::make_shared<CountingPreviewPlayer>();
  auto second = std::make_shared<CountingPreviewPlayer>();
  auto third = std::make_shared<CountingPreviewPlayer>();
  puller->setPreviewPlayer(main);
  puller->setSlotPreviewPlayer(1, second);
  puller->setSlotPreviewPlayer(2, third);
  std::atomic<int> callbackFrames{0};
  puller->setVideoFrameCallback([&](const std::shared_ptr<IVideoFrame>&, int) { callbackFrames.fetch_add(1); });
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
  ASSERT_TRUE(main->waitForFrames(5, kLong));
  EXPECT_GE(callbackFrames.load(), 5);

  BindResult result;
  ASSERT_TRUE(puller->bindSlotWithPublisherCheck(1, "cam2", "", &result, true));
  EXPECT_EQ(result.httpStatus, 200);
  EXPECT_TRUE(result.sourceLive);
  ASSERT_TRUE(puller->bindSlotWithPublisherCheck(2, "cam3", "", &result, true));
  EXPECT_EQ(result.httpStatus, 200) << "slot 2 is past the offered transceivers: bound after renegotiation";
  EXPECT_EQ(puller->slotCount(), 3);
  EXPECT_EQ(server_.requests("PATCH").size(), 1u);
  EXPECT_TRUE(second->waitForFrames(5, kLong));
  EXPECT_TRUE(third->waitForFrames(5, kLong));

  EXPECT_TRUE(puller->setSlotAudioActive(1, false));
  EXPECT_TRUE(puller->setSlotVideoActive(2, true, 1));
  EXPECT_TRUE(puller->setSlotVideoActive(1, false, -1));
  const auto queries = slotQueries();
  EXPECT_TRUE(contains(queries, "slot=1&stream=cam2"));
  EXPECT_TRUE(contains(queries, "slot=1&audio=0"));
  EXPECT_TRUE(contains(queries, "slot=2&active=1&partner=1"));
  EXPECT_TRUE(contains(queries, "slot=1&active=0"));

  std::vector<StreamingStats> perSlot;
  for (int i = 0; i < 600; ++i) {
    perSlot = puller->slotStats();
    if (perSlot.size() == 3 && perSlot[2].videoBytesReceived > 0 && perSlot[2].videoBitrateKbps > 0) break;
    events_.waitFor("never", milliseconds(100));
  }
  ASSERT_EQ(perSlot.size(), 3u);
  EXPECT_GT(perSlot[0].videoBytesReceived, 0u);
  EXPECT_GT(perSlot[2].videoBytesReceived, 0u);
  EXPECT_GT(puller->slotReceivedCounter(2), 0);

  for (const char* method : {"POST", "PATCH"}) {
    for (const nlohmann::json& request : server_.requests(method)) {
      EXPECT_EQ(request.value("host", ""), "edge.example") << method << " " << request.value("path", "");
    }
  }

  ASSERT_TRUE(puller->unbindSlot(2));
  EXPECT_TRUE(contains(slotQueries(), "slot=2"));
  EXPECT_FALSE(puller->growSlots(32)) << "35 slots exceed the limit";
  puller->stopPull();
  EXPECT_EQ(puller->state(), PullState::STOPPED);
  puller->release();
}

// A slot remembered before the session exists and lying beyond its transceivers: the first
// session binds it once the answer is in place (202, PATCH, bound) instead of renegotiating from
// inside the offer exchange.
TEST_F(WhepSessionTest, QueuedSlotBeyondTransceiversBindsOnFirstSession) {
  PullConfig config;
  auto puller = makePuller(config);
  ASSERT_NE(puller, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::tuple<int, std::string, bool, int, bool>> results;
  puller->setSlotBindResultCallback([&](int slot, const std::string& source, bool bound, int status, bool reapplied) {
    std::lock_guard<std::mutex> lock(mutex);
    results.emplace_back(slot, source, bound, status, reapplied);
    changed.notify_all();
  });
  auto player = std::make_shared<CountingPreviewPlayer>();
  puller->setSlotPreviewPlayer(2, player);
  BindResult queued;
  ASSERT_TRUE(puller->bindSlotWithPublisherCheck(2, "cam2", "", &queued, true));
  EXPECT_TRUE(queued.queued);
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kLong, [&] { return !results.empty(); }));
    EXPECT_EQ(results[0], std::make_tuple(2, std::string("cam2"), true, 200, true));
  }
  EXPECT_EQ(puller->slotCount(), 3);
  EXPECT_EQ(server_.requests("PATCH").size(), 1u);
  EXPECT_TRUE(player->waitForFrames(5, kLong));
  puller->release();
}

// A new session re-applies its bindings while its events go out: a server slow to answer slot
// requests (here slower than the client waits) holds up neither the state nor the first frame.
TEST_F(WhepSessionTest, SlowSlotRepliesDoNotHoldUpTheSessionEvents) {
  PullConfig config;
  config.slotCount = 2;
  auto puller = makePuller(config);
  ASSERT_NE(puller, nullptr);
  BindResult queued;
  ASSERT_TRUE(puller->bindSlotWithPublisherCheck(1, "cam2", "", &queued, true));
  ASSERT_TRUE(queued.queued);
  ASSERT_TRUE(server_.script({{"slowSlotReplyMs", 60000}}));
  test_support::LogCapture log;
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
  ASSERT_TRUE(events_.waitFor("firstVideo", kLong));
  EXPECT_FALSE(log.contains("bindSlot HTTP failed")) << "the events waited until the bind gave up";
  EXPECT_EQ(server_.requests("POST", "/whep/resource/").size(), 1u) << "the re-applied bind is under way";
  puller->release();
}

// A server that refuses the renegotiation leaves the slot unbound and the session as it was.
TEST_F(WhepSessionTest, RefusedRenegotiationKeepsTheSession) {
  auto puller = makePuller(PullConfig());
  ASSERT_NE(puller, nullptr);
  auto main = std::make_shared<CountingPreviewPlayer>();
  puller->setPreviewPlayer(main);
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
  ASSERT_TRUE(server_.script({{"patchStatus", 405}}));
  test_support::LogCapture log;
  BindResult result;
  EXPECT_FALSE(puller->bindSlotWithPublisherCheck(1, "cam2", "", &result, true));
  EXPECT_TRUE(log.contains("(server has no renegotiation support)"));
  EXPECT_TRUE(log.contains("growSlots failed, slots stay at 1"));
  EXPECT_EQ(puller->slotCount(), 1);
  const int before = main->frames();
  EXPECT_TRUE(main->waitForFrames(before + 10, kLong)) << "slot 0 keeps playing";
  EXPECT_EQ(puller->state(), PullState::PLAYING);
  EXPECT_TRUE(events_.events("reconnectIn").empty());
  puller->release();
}

// A source that is not live gets a second look 10 s after the bind and a report 5 s later.
TEST_F(WhepSessionTest, PublisherCheckFiresAfterTenAndFiveSeconds) {
  auto clock = std::make_shared<test_support::ManualWhepClock>();
  PullConfig config;
  config.slotCount = 2;
  auto puller = makePuller(config, clock);
  ASSERT_NE(puller, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::tuple<int, std::string, bool, int, bool>> results;
  puller->setSlotBindResultCallback([&](int slot, const std::string& source, bool bound, int status, bool reapplied) {
    std::lock_guard<std::mutex> lock(mutex);
    results.emplace_back(slot, source, bound, status, reapplied);
    changed.notify_all();
  });
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
  BindResult result;
  ASSERT_TRUE(puller->bindSlotWithPublisherCheck(1, "ghost", "", &result, true));
  EXPECT_FALSE(result.sourceLive);
  EXPECT_EQ(clock->pendingTasks(), 1u);
  clock->advance(9999);
  EXPECT_EQ(clock->pendingTasks(), 1u) << "nothing before 10 s";
  clock->advance(1);
  ASSERT_TRUE(clock->waitForPending(1, kLong)) << "the second look is scheduled once the first ran";
  // A session rebuilt meanwhile (a busy machine) re-applies the binding with a bind of its own and
  // reports it as re-applied; the check's own report is the one that is not.
  const size_t bindsBefore = slotQueries().size();
  clock->advance(5000);
  std::unique_lock<std::mutex> lock(mutex);
  auto checked = results.end();
  ASSERT_TRUE(changed.wait_for(lock, kLong, [&] {
    checked = std::find_if(results.begin(), results.end(), [](const auto& r) { return !std::get<4>(r); });
    return checked != results.end();
  }));
  EXPECT_EQ(*checked, std::make_tuple(1, std::string("ghost"), true, 200, false));
  const bool reapplied = results.size() > 1;
  lock.unlock();
  if (!reapplied) {
    EXPECT_EQ(slotQueries().size(), bindsBefore + 1) << "the check binds again once";
  }
  puller->release();
}

TEST_F(WhepSessionTest, RefusedOfferFailsWithoutRetry) {
  ASSERT_TRUE(server_.script({{"offerStatus", 404}}));
  PullConfig config;
  auto puller = makePuller(config);
  ASSERT_NE(puller, nullptr);
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  PullerEvents::Event error;
  ASSERT_TRUE(events_.waitFor("error", kLong, 9009, &error));
  EXPECT_EQ(error.text, "WHEP rejected by server (HTTP 404)");
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::FAILED)));
  EXPECT_TRUE(events_.events("reconnectIn").empty());
  EXPECT_EQ(server_.requests("POST", "/whep/cam1").size(), 1u);
  puller->release();
}

// Stopping the server: RECONNECTING, then 9008 once the budget or the 20-minute window is spent.
TEST_F(WhepSessionTest, LostServerExhaustsReconnectPolicy) {
  struct Case {
    bool windowMode;
    int64_t stepMs;
    std::string message;
  };
  for (const Case& c : {Case{false, 1000, "Max retries exceeded (2 attempts)"},
                        Case{true, 30000, "Reconnect window exceeded (20 min)"}}) {
    SCOPED_TRACE(c.message);
    events_.clear();
    // A server of its own for each case, on a port picked afresh: one started again keeps its
    // port, which another program may have taken while it was down.
    test_support::WhepServer server;
    TOVRELA_START_OR_SKIP(server.start({"cam1"}));
    auto clock = std::make_shared<test_support::ManualWhepClock>();
    PullConfig config;
    config.reconnectWindowMode = c.windowMode;
    auto puller = makePuller(config, clock);
    ASSERT_NE(puller, nullptr);
    puller->setReconnectPolicy(2, 4000);
    ASSERT_TRUE(puller->startPull(server.url("cam1"), ""));
    ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
    server.stop();
    PullerEvents::Event error;
    ASSERT_TRUE(events_.waitAdvancing(*clock, c.stepMs, "error", 9008, &error, 2000));
    EXPECT_EQ(error.text, c.message);
    EXPECT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::RECONNECTING)));
    EXPECT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::FAILED)));
    EXPECT_FALSE(events_.events("reconnectIn").empty());
    EXPECT_EQ(puller->state(), PullState::FAILED);
    puller->release();
  }
}

// A session whose media never comes ends after 10 s without media; one whose ICE stays
// disconnected ends after 5 s; both reconnect.
TEST_F(WhepSessionTest, SessionHealthEndsSilentAndDisconnectedSessions) {
  {
    ASSERT_TRUE(server_.script({{"noMedia", true}}));
    auto clock = std::make_shared<test_support::ManualWhepClock>();
    // The playout pulls silence from a received audio track even without packets, so only a
    // session that receives no audio can fall silent.
    PullConfig config;
    config.receiveAudio = false;
    auto puller = makePuller(config, clock);
    ASSERT_NE(puller, nullptr);
    ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
    ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
    clock->advance(9000);
    EXPECT_FALSE(events_.waitFor("reconnectIn", milliseconds(300)));
    PullerEvents::Event reconnect;
    ASSERT_TRUE(events_.waitAdvancing(*clock, 1000, "reconnectIn", 1, &reconnect, 100));
    EXPECT_EQ(reconnect.text, "no media for 10000ms");
    puller->release();
  }
  events_.clear();
  ASSERT_TRUE(server_.script(nlohmann::json::object()));
  test_support::LogCapture log;
  auto clock = std::make_shared<test_support::ManualWhepClock>();
  auto puller = makePuller(PullConfig(), clock);
  ASSERT_NE(puller, nullptr);
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
  ASSERT_TRUE(server_.dropSessions());
  ASSERT_TRUE(log.waitFor(": ICE disconnected", kLong));
  PullerEvents::Event reconnect;
  ASSERT_TRUE(events_.waitAdvancing(*clock, 1000, "reconnectIn", 1, &reconnect, 100));
  EXPECT_EQ(reconnect.text, "ICE disconnected for 5000ms");
  puller->release();
}

// The volume acts on what the session plays: 0 silences the sound server, 1 brings the tone back.
TEST_F(WhepSessionTest, VolumeActsOnPlayout) {
  auto puller = makePuller(PullConfig());
  ASSERT_NE(puller, nullptr);
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
  audio_test::MonitorMeter meter;
  ASSERT_TRUE(meter.start("speakers.monitor"));
  auto loud = [](auto& levels) { return audio_test::MonitorMeter::loudTail(levels, 1000) >= 10; };
  auto quiet = [](auto& levels) {
    size_t count = 0;
    for (auto it = levels.rbegin(); it != levels.rend() && it->peak < 50; ++it) ++count;
    return count >= 50;
  };
  ASSERT_TRUE(meter.waitFor(loud, kLong));
  puller->setVolume(0.0f);
  EXPECT_TRUE(meter.waitFor(quiet, kLong)) << "volume 0 silences the playout";
  meter.clear();
  puller->setVolume(1.5f);
  EXPECT_TRUE(meter.waitFor(loud, kLong)) << "a volume above 1 plays at full volume";
  puller->setMuted(true);
  meter.clear();
  EXPECT_TRUE(meter.waitFor(quiet, kLong)) << "muting disables the audio track";
  puller->release();
}

// The video inbound-rtp record of the puller's connection once its pictures are decoded, of the
// m-line `mid` when given; null when there is none.
nlohmann::json videoInboundStats(WhepPuller& puller, const std::string& mid = "") {
  const nlohmann::json report = nlohmann::json::parse(puller.statsReportJsonForTest(10000), nullptr, false);
  if (!report.is_array()) return nullptr;
  for (const nlohmann::json& stats : report) {
    if (stats.value("type", "") == "inbound-rtp" && stats.value("kind", "") == "video" &&
        (mid.empty() || stats.value("mid", "") == mid)) {
      return stats;
    }
  }
  return nullptr;
}

// Pictures wait the sound's minimum jitter-buffer delay only where the slot receives sound: a
// stream without sound, or a pull that takes none, shows its pictures as soon as they are due.
TEST_F(WhepSessionTest, PicturesWaitTheSoundsMinimumDelayOnlyWithSound) {
  ASSERT_TRUE(server_.makeStream("pictures", false).ok());
  struct Case {
    const char* stream;
    bool receiveAudio;
    bool delayed;
  };
  for (const Case& c : {Case{"pictures", true, false}, Case{"cam1", false, false}, Case{"cam1", true, true}}) {
    SCOPED_TRACE(std::string(c.stream) + (c.receiveAudio ? ", sound taken" : ", sound not taken"));
    PullConfig config;
    config.receiveAudio = c.receiveAudio;
    ASSERT_EQ(config.audioJitterMinDelayMs, 150);
    auto puller = makePuller(config);
    ASSERT_NE(puller, nullptr);
    auto player = std::make_shared<CountingPreviewPlayer>();
    puller->setPreviewPlayer(player);
    ASSERT_TRUE(puller->startPull(server_.url(c.stream), ""));
    ASSERT_TRUE(player->waitForFrames(10, kLong));
    const nlohmann::json video = videoInboundStats(*puller);
    ASSERT_TRUE(video.is_object()) << "no video inbound-rtp statistics";
    ASSERT_TRUE(video.contains("minPlayoutDelay")) << video.dump();
    const double minimum = video["minPlayoutDelay"].get<double>();
    if (c.delayed) {
      EXPECT_GE(minimum, 0.15) << "the pictures of a stream with sound wait the sound's minimum";
    } else {
      EXPECT_EQ(minimum, 0) << "pictures without sound held back for it";
    }
    puller->release();
  }
}

// A slot re-bound to a stream without sound stops holding its pictures back for it once the
// server's answer takes the slot's sound away, and holds them again once it is bound to sound
// again. A bind reaches the connection with the next renegotiation: here the growth to one more
// slot, whose pictures wait for its own sound.
TEST_F(WhepSessionTest, PicturesStopWaitingForSoundTheSlotNoLongerReceives) {
  ASSERT_TRUE(server_.makeStream("pictures", false).ok());
  auto puller = makePuller(PullConfig());
  ASSERT_NE(puller, nullptr);
  auto player = std::make_shared<CountingPreviewPlayer>();
  puller->setPreviewPlayer(player);
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  ASSERT_TRUE(player->waitForFrames(10, kLong));
  // -1 while the slot's pictures have no statistics.
  auto minimumDelay = [&](int slot) {
    const nlohmann::json video = videoInboundStats(*puller, std::to_string(2 * slot + 1));
    return video.is_object() ? video.value("minPlayoutDelay", -1.0) : -1.0;
  };
  ASSERT_GE(minimumDelay(0), 0.15) << "cam1 has sound";
  struct Step {
    const char* slotZero;
    int grown;
    const char* grownStream;
    bool slotZeroDelayed;
  };
  for (const Step& step : {Step{"pictures", 1, "cam2", false}, Step{"cam1", 2, "cam3", true}}) {
    SCOPED_TRACE(std::string("slot 0 re-bound to ") + step.slotZero);
    BindResult result;
    ASSERT_TRUE(puller->bindSlotWithPublisherCheck(0, step.slotZero, "", &result, false));
    auto grownPlayer = std::make_shared<CountingPreviewPlayer>();
    puller->setSlotPreviewPlayer(step.grown, grownPlayer);
    ASSERT_TRUE(puller->bindSlotWithPublisherCheck(step.grown, step.grownStream, "", &result, false));
    ASSERT_EQ(puller->slotCount(), step.grown + 1) << "the bind renegotiated";
    ASSERT_TRUE(grownPlayer->waitForFrames(10, kLong));
    // The statistics give the delay of the last picture decoded: they are read once slot 0 has
    // shown pictures since the renegotiation.
    const int shown = player->frames();
    ASSERT_TRUE(player->waitForFrames(shown + 10, kLong)) << "slot 0's pictures go on";
    EXPECT_GE(minimumDelay(step.grown), 0.15) << "the grown slot's pictures wait for its sound";
    if (step.slotZeroDelayed) {
      EXPECT_GE(minimumDelay(0), 0.15) << "slot 0's pictures wait for its sound again";
    } else {
      EXPECT_EQ(minimumDelay(0), 0) << "slot 0's pictures still wait for the sound it no longer receives";
    }
  }
  puller->release();
}

// The fixture plays its 6 s file over and over as one live stream: the pictures go on past the
// end of the file.
TEST_F(WhepSessionTest, FixtureStreamGoesOnPastTheEndOfItsFile) {
  auto puller = makePuller(PullConfig());
  ASSERT_NE(puller, nullptr);
  auto player = std::make_shared<CountingPreviewPlayer>();
  puller->setPreviewPlayer(player);
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  // 25 pictures a second: 200 are two seconds into the second time through.
  ASSERT_TRUE(player->waitForFrames(200, kLong)) << player->frames() << " pictures";
  const nlohmann::json video = videoInboundStats(*puller);
  ASSERT_TRUE(video.is_object()) << "no video inbound-rtp statistics";
  // A stream that starts its pictures over stops them for seconds; a busy machine holds one for a
  // few hundred milliseconds at most.
  EXPECT_LT(video.value("totalFreezesDuration", 0.0), 1.0) << video.dump();
  puller->release();
}

// Session-only mode: the URL names the stream, the session is opened with "?session=1" and the
// stream is bound to slot 0 once the session exists.
TEST_F(WhepSessionTest, SessionOnlyBindsTheStreamToSlotZero) {
  PullConfig config;
  config.sessionOnly = true;
  auto puller = makePuller(config);
  ASSERT_NE(puller, nullptr);
  auto player = std::make_shared<CountingPreviewPlayer>();
  puller->setPreviewPlayer(player);
  ASSERT_TRUE(puller->startPull(server_.url("cam2") + "/?token=abc", ""));
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
  EXPECT_TRUE(player->waitForFrames(5, kLong));
  const auto offers = server_.requests("POST", "/whep/cam2");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].value("query", ""), "session=1");
  EXPECT_TRUE(contains(slotQueries(), "slot=0&stream=cam2&token=abc"));
  puller->release();
}

// A debug rebuild reconnects at once without spending the budget; a stop during a reconnect delay
// ends the wait at once.
TEST_F(WhepSessionTest, RebuildAndStopDuringReconnectDelay) {
  auto clock = std::make_shared<test_support::ManualWhepClock>();
  auto puller = makePuller(PullConfig(), clock);
  ASSERT_NE(puller, nullptr);
  ASSERT_TRUE(puller->startPull(server_.url("cam1"), ""));
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
  events_.clear();
  puller->debugTriggerRebuild();
  PullerEvents::Event connecting;
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::CONNECTING), &connecting));
  EXPECT_EQ(connecting.text, "Reconnecting");
  ASSERT_TRUE(events_.waitFor("state", kLong, static_cast<int>(PullState::PLAYING)));
  EXPECT_TRUE(events_.events("reconnectIn").empty()) << "a rebuild spends no reconnect attempt";
  EXPECT_EQ(server_.requests("POST", "/whep/cam1").size(), 2u);
  EXPECT_EQ(server_.requests("DELETE", "/whep/resource/").size(), 1u) << "the old session resource is deleted";

  test_support::LogCapture log;
  server_.stop();
  ASSERT_TRUE(events_.waitAdvancing(*clock, 1000, "reconnectIn", 2, nullptr, 200))
      << "attempt 2 waits for the reconnect interval";
  ASSERT_TRUE(log.waitFor("session ended", kLong));
  puller->stopPull();
  EXPECT_EQ(puller->state(), PullState::STOPPED);
  EXPECT_TRUE(log.contains(": session supervisor exited"));
  puller->release();
}

}  // namespace
}  // namespace halvo
