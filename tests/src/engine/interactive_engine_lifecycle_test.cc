/*
 * Drives InteractiveEngineImpl from creation through initialize, peer-server sign-in and release,
 * and checks what it reports through return codes, handler events and log lines. Peer servers and
 * routing proxies run inside the test process, so signaling address, pull edge and sign-in are
 * resolved against answers the tests choose. Configuration has to be in place before initialize,
 * because the tests read the resolved addresses straight after it. The proxy address, log manager
 * and audio sink register are shared by the whole process, so tests restore them or compare with a
 * starting value. Sign-in results arrive later than the call that asks for them, so tests wait for
 * an event or flush the queues before checking.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "tarvik/tarvik_manager.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/peer_server/peer_server.h"
#include "tools/routing_proxy/routing_proxy.h"

namespace halvo {
namespace {

using nlohmann::json;
using test_support::RecordingHandler;

// A path that does not exist makes stat fail and counts as no directory, so callers need no
// separate existence check.
bool isDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Position of the first log line containing `text`; -1 when none does.
int lineIndex(const test_support::LogCapture& log, const std::string& text) {
  // The entries are held in a local vector, so the positions stay fixed while engine threads go on
  // logging.
  const std::vector<test_support::LogCapture::Entry> entries = log.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].text.find(text) != std::string::npos) return static_cast<int>(i);
  }
  // An ordering check that starts from an index of 0 or more also proves the later lines exist,
  // because a missing line gives -1 and breaks the less-than chain.
  return -1;
}

// Engines are locals of the test bodies, so they are destroyed before TearDown runs and before the
// peer server, the log folder and the internal configuration go away.
class EngineLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(peerServer_.start(&error)) << error;
  }
  // TarvikManager is one instance for the process, while the proxies are locals of single tests.
  // Without this reset the next test would look up addresses at a proxy that has stopped.
  void TearDown() override { internal::TarvikManager::instance().setProxyAddress(""); }

  // Sets just the application id and the log folder. Tests add the signaling, routing or log
  // settings they are about, so what they leave out keeps its EngineConfig default.
  EngineConfig config() {
    EngineConfig config;
    config.appId = "tovrela-windows";
    config.logDir = logs_.path();
    return config;
  }

  test_support::ScopedInternalConfig internalConfig_;
  test_support::TempDir logs_{"engine-logs"};
  peer_server::PeerServer peerServer_;
};

TEST_F(EngineLifecycleTest, NewEngineHasOnlyTheDefaultConnectionAndIsNotInitialized) {
  // The register of sinks belongs to the process and may already hold entries, so the test
  // compares with this count instead of with a fixed number.
  const size_t sinksBefore = internal::AudioDeviceSelection::instance().sinkCount();
  {
    std::unique_ptr<IInteractiveEngine> created = createInteractiveEngine();
    auto& engine = static_cast<InteractiveEngineImpl&>(*created);
    EXPECT_FALSE(engine.isInitialized());
    ASSERT_EQ(engine.channelSessions().size(), 1u);
    EXPECT_EQ(engine.channelSessions()[0]->connectionId, "default");
    // An empty connection id stands for the default connection, while an unknown id gives null and
    // creates nothing.
    EXPECT_EQ(engine.findChannel(""), engine.defaultChannel());
    EXPECT_EQ(engine.findChannel("other"), nullptr);
    EXPECT_EQ(internal::AudioDeviceSelection::instance().sinkCount(), sinksBefore + 1);
    const InteractiveEngineImpl::VideoSettings video = engine.videoSettings();
    EXPECT_EQ(video.width, 640);
    EXPECT_EQ(video.height, 360);
    EXPECT_EQ(video.frameRate, 20);
    EXPECT_EQ(video.bitrate, 1200000);
    // Without a control thread a setting runs on the caller, which must not wait for itself.
    std::future<int> set = std::async(std::launch::async, [&engine] { return engine.setCameraEnabled(true); });
    // A future from std::async joins its thread in its destructor, so leaving the test with the
    // call still blocked would hang the run. The wait is bounded to 60 seconds and then ends the
    // process.
    if (set.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "setCameraEnabled on an engine that is not initialised never returned";
      std::abort();  // the blocked call cannot be joined
    }
    EXPECT_EQ(set.get(), ERR_OK);
  }
  // The engine went out of scope without ever being initialised, and its audio sink must be gone
  // all the same.
  EXPECT_EQ(internal::AudioDeviceSelection::instance().sinkCount(), sinksBefore);
  EXPECT_STREQ(getSdkVersion(), "1.0.0");
  // rfind with position 0 can match just at the start, so this tests a prefix. What follows the
  // bracket may differ between builds.
  EXPECT_EQ(std::string(getSdkBuildInfo()).rfind("Halvo Interactive SDK 1.0.0 (", 0), 0u);
}

// The whole life of an engine on the peer server: initialised with the signaling address from the
// routing proxy, signed in, told of a peer that arrives and leaves, released, then initialised and
// signed in again.
TEST_F(EngineLifecycleTest, InitializesSignsInReportsPeersAndReleasesInOrder) {
  // Both routes share one path and are told apart by their headers. The signaling lookup matches
  // on the route name room-1 set below, the media lookup on the vhost, which is the pull domain
  // written to the internal configuration.
  tovrela_tools::RoutingProxy proxy(json{
      {"routes",
       json::array({
           {{"path", "/live/sdk/node-ip"},
            {"headers", {{"media_type", "SIGNALING"}, {"rs_name", "room-1"}}},
            {"body", {{"ip", "127.0.0.1:9000"}}}},
           {{"path", "/live/sdk/node-ip"},
            {"headers", {{"media_type", "RTC"}, {"vhost", "live.example"}}},
            {"body", {{"ip", "10.0.0.6:7000"}}}},
       })}});
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  // The proxy address and the pull domain must be set before initialize, since both addresses are
  // checked right after it returns.
  internal::TarvikManager::instance().setProxyAddress(proxy.baseUrl());
  internalConfig_.write(R"({"pull": {"domain": "live.example"}})");

  test_support::LogCapture log;
  // The handler is declared before the engine, so it is destroyed after it and the engine never
  // holds a dangling pointer to it.
  RecordingHandler handler;
  InteractiveEngineImpl engine;
  EngineConfig settings = config();
  settings.signalingUrl = "ws://configured.example/ws/signaling";
  settings.tarvikEnabled = 1;
  settings.tarvikRsName = "room-1";
  ASSERT_EQ(engine.initialize(settings), 0);
  EXPECT_TRUE(engine.isInitialized());
  EXPECT_EQ(engine.resolvedSignalingUrl(), "ws://127.0.0.1:9000/ws/signaling");
  // A node answer that carries its own port is used unchanged.
  EXPECT_EQ(engine.pullEdge(), "10.0.0.6:7000");
  EXPECT_EQ(LogManager::instance().logDirectory(), logs_.path());
  // Getting 7 back proves that the control queue runs the step and hands its result to the caller.
  // The same call after release returns 2 instead.
  EXPECT_EQ(engine.callOnControl([] { return 7; }), 7);
  EXPECT_TRUE(log.contains("Initializing engine with appId: tovrela-windows"));
  EXPECT_TRUE(log.contains("Engine initialized successfully"));

  // A device that is there before the engine signs in is in its peer list.
  test_support::ManualPeer early;
  ASSERT_TRUE(test_support::manualSignIn(peerServer_.port(), "ctrl-b", "device-b", "key", &early));
  // The handler goes in before the connect call, because events raised while none is set are not
  // kept for a later one.
  engine.setEventHandler(&handler);
  ASSERT_EQ(engine.configurePeerServer("device-a"), 0);
  ASSERT_EQ(engine.connectPeerServer(peerServer_.url(), "host-a", "key"), 0);
  ASSERT_TRUE(handler.waitFor("onPeerServerConnected"));
  ASSERT_TRUE(handler.waitFor("onPeerList"));
  // The event name has 21 characters and a space follows it, so cutting at 22 leaves the id the
  // server gave this engine. It is kept to compare with the id of the second sign-in.
  const std::string ownId = handler.eventsStartingWith("onPeerServerConnected")[0].substr(22);
  EXPECT_NE(ownId, std::to_string(early.id));
  // The whole event text is compared, so the list must hold the early device and nothing else; the
  // engine's own entry would make it differ.
  EXPECT_EQ(handler.eventsStartingWith("onPeerList")[0], "onPeerList " + std::to_string(early.id) + ":ctrl-b:1");

  // Devices that arrive and leave later are reported as they come.
  test_support::ManualPeer other;
  ASSERT_TRUE(test_support::manualSignIn(peerServer_.port(), "ctrl-c", "device-c", "key", &other));
  ASSERT_TRUE(handler.waitFor("onPeerOnline"));
  EXPECT_EQ(handler.eventsStartingWith("onPeerOnline")[0], "onPeerOnline " + std::to_string(other.id) + " ctrl-c");
  ASSERT_TRUE(test_support::manualSignOut(peerServer_.port(), other));
  ASSERT_TRUE(handler.waitFor("onPeerOffline"));
  EXPECT_EQ(handler.eventsStartingWith("onPeerOffline")[0], "onPeerOffline " + std::to_string(other.id));
  EXPECT_TRUE(log.contains("Peer state: id=" + std::to_string(other.id) + " name=ctrl-c connected=0"));

  // Signed in already: the second connect only warns.
  ASSERT_EQ(engine.connectPeerServer(peerServer_.url(), "host-a", "key"), 0);
  // The connect call returned 0 just like the first one, so the difference shows in the log alone.
  // The flush makes sure the queued step has run before the log is read.
  test_support::flushControl(engine);
  EXPECT_TRUE(log.contains("Already connected to PeerServer"));

  // A context of the one-to-one calls, so that release tears one down too.
  ASSERT_EQ(engine.callOnControl([&engine] { return engine.initWebRtcForCalls() ? 1 : 0; }), 1);

  engine.release();
  EXPECT_FALSE(engine.isInitialized());
  const int releasing = lineIndex(log, "Releasing engine");
  const int contextGoing = lineIndex(log, "Releasing WebRTC context");
  const int contextGone = lineIndex(log, "WebRTC context released");
  const int released = lineIndex(log, "Engine released");
  // Checking the first position for 0 or more anchors the three comparisons below. If any later
  // line were missing its -1 would not be greater than the position before it.
  ASSERT_GE(releasing, 0);
  EXPECT_LT(releasing, contextGoing);
  EXPECT_LT(contextGoing, contextGone);
  EXPECT_LT(contextGone, released);
  EXPECT_EQ(engine.webRtcContext(), nullptr);
  // Handlers are detached, the control queue is stopped and the peer-server client is gone.
  EXPECT_EQ(engine.callOnControl([] { return 7; }), 2);
  EXPECT_EQ(engine.connectPeerServer(peerServer_.url(), "host-a", "key"), 2);
  // A packet count of -1 marks statistics that are not available, which keeps them apart from a
  // real count of 0.
  EXPECT_EQ(engine.getLocalStats("").packets, -1);

  // A second release does nothing.
  log.clear();
  engine.release();
  EXPECT_FALSE(log.contains("Releasing engine"));

  // And the engine starts again from the top.
  handler.clear();
  ASSERT_EQ(engine.initialize(settings), 0);
  EXPECT_EQ(engine.callOnControl([] { return 8; }), 8);
  // Release detached the handler, so it has to be set again. The device id is not configured a
  // second time, and the sign-in works without that.
  engine.setEventHandler(&handler);
  ASSERT_EQ(engine.connectPeerServer(peerServer_.url(), "host-a", "key"), 0);
  ASSERT_TRUE(handler.waitFor("onPeerServerConnected"));
  // The server hands out a new id for each sign-in, so an id remembered from before the release
  // must not be used again.
  EXPECT_NE(handler.eventsStartingWith("onPeerServerConnected")[0], "onPeerServerConnected " + ownId);

  // Signing out releases the call context and raises no disconnect event.
  ASSERT_EQ(engine.disconnectPeerServer(), 0);
  // The control queue is flushed first because its steps raise the events, then the callbacks that
  // deliver them. Only after both does a count of 0 mean that no event was raised.
  test_support::flushControl(engine);
  test_support::flushCallbacks(engine);
  EXPECT_EQ(handler.count("onPeerServerDisconnected"), 0u);
}

TEST_F(EngineLifecycleTest, SecondInitializeIsRefusedAndReleaseBeforeInitializeLogsNothing) {
  test_support::LogCapture log;
  InteractiveEngineImpl engine;
  // Releasing an engine that was never initialised returns before either log line is written, and
  // the engine can still be initialised afterwards.
  engine.release();
  EXPECT_FALSE(log.contains("Releasing engine"));
  EXPECT_FALSE(log.contains("Engine released"));
  ASSERT_EQ(engine.initialize(config()), 0);
  // The second call is refused with 3 and leaves the running engine as it was, which the last
  // check confirms.
  EXPECT_EQ(engine.initialize(config()), 3);
  EXPECT_TRUE(log.contains("Engine already initialized"));
  EXPECT_TRUE(engine.isInitialized());
}

TEST_F(EngineLifecycleTest, EmptyLogDirectoryMeansLogsBesideTheProgram) {
  char path[4096];
  // readlink does not write a terminating zero, so the string below is built from the returned
  // length. A result of 0 or less would make that length meaningless.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  ASSERT_GT(length, 0);
  const std::string program(path, static_cast<size_t>(length));
  // The path is cut at its last slash, so a program at /x/bin/test expects its logs in
  // /x/bin/logs.
  const std::string expected = program.substr(0, program.rfind('/')) + "/logs";
  InteractiveEngineImpl engine;
  EngineConfig settings = config();
  // The fixture's config fills in a temporary folder, which has to be emptied again for the
  // default to apply.
  settings.logDir.clear();
  settings.logMaxSizeMb = 0;
  test_support::LogCapture log;
  ASSERT_EQ(engine.initialize(settings), 0);
  EXPECT_TRUE(isDirectory(expected));
  EXPECT_EQ(LogManager::instance().logDirectory(), expected);
  // A size limit below 1 means 5 MB.
  EXPECT_TRUE(log.contains("File logging enabled: directory=" + expected + ", maxSize=5MB"));
}

TEST_F(EngineLifecycleTest, LibraryLogGoesIntoTheLogFolderWhenLocalLoggingIsOn) {
  // Encryption is off so that the log file can be read back as plain text below.
  internalConfig_.write(R"({"log": {"enabled": true, "level": "info", "encrypt": false}})");
  {
    InteractiveEngineImpl engine;
    ASSERT_EQ(engine.initialize(config()), 0);
    const std::string path = LogManager::instance().currentLogFilePath();
    // The path is matched as a prefix, since the rest of the file name is not fixed here.
    ASSERT_EQ(path.rfind(logs_.path() + "/tovrela_", 0), 0u) << path;
    // Lines may still wait in the log manager, so they are flushed before the file is read.
    LogManager::instance().flush();
    const std::string text = test_support::readFile(path);
    EXPECT_NE(text.find("HalvoSDK Log File"), std::string::npos);
    EXPECT_NE(text.find("] [INFO] "), std::string::npos);
    EXPECT_NE(text.find("Engine initialized successfully"), std::string::npos);
  }
  // Local logging off again for the tests that follow: the log manager is the process's.
  internalConfig_.write(R"({"log": {"enabled": false}})");
  // File logging is set up anew after the configuration was switched off and then stopped. The
  // empty path below confirms that no file stays open for later tests.
  LogManager::instance().initFileLogging(logs_.path(), 5);
  LogManager::instance().stopFileLogging();
  EXPECT_TRUE(LogManager::instance().currentLogFilePath().empty());
}

// A failed or skipped lookup must not stop the engine: initialize returns 0 and the configured URL
// is used in all four cases. The cases differ in whether the fallback is logged as a failure.
TEST_F(EngineLifecycleTest, SignalingUrlFallsBackWhenTheRoutingProxyCannotAnswer) {
  struct Case {
    const char* name;
    bool proxy;  // a proxy that answers 404
    int tarvikEnabled;
    std::string rsName;
    // True when a lookup was wanted and failed. With the switch off or the route name empty no
    // lookup is wanted, so the configured URL is used without the failure line.
    bool failedFlagLogged;
  };
  const Case cases[] = {
      {"no proxy address", false, 1, "room-1", true},
      {"lookup refused", true, 1, "room-1", true},
      {"switch off", true, 0, "room-1", false},
      {"no route name", true, 1, "", false},
  };
  tovrela_tools::RoutingProxy proxy(json{{"routes", json::array()}});
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  for (const Case& c : cases) {
    // The manager keeps the address of the previous case, so it is set in each round; an empty
    // string removes it.
    internal::TarvikManager::instance().setProxyAddress(c.proxy ? proxy.baseUrl() : "");
    test_support::LogCapture log;
    InteractiveEngineImpl engine;
    EngineConfig settings = config();
    settings.signalingUrl = "ws://configured.example/ws/signaling";
    settings.tarvikEnabled = c.tarvikEnabled;
    settings.tarvikRsName = c.rsName;
    ASSERT_EQ(engine.initialize(settings), 0) << c.name;
    EXPECT_EQ(engine.resolvedSignalingUrl(), "ws://configured.example/ws/signaling") << c.name;
    // Comparing the two bools also fails when the line appears in a case that should not log it.
    EXPECT_EQ(log.contains("Tarvik signaling resolution failed, falling back to configured URL: "
                           "ws://configured.example/ws/signaling (will retry on next join)"),
              c.failedFlagLogged)
        << c.name;
    // This holds for the first case alone, the one without a proxy address. The others have an
    // address, so the line must be absent.
    EXPECT_EQ(log.contains("Tarvik proxy address not set"), !c.proxy && c.failedFlagLogged) << c.name;
  }
}

TEST_F(EngineLifecycleTest, PullEdgeComesFromTheConfigurationOrTheRoutingProxy) {
  // The route asks for the RTC media type and no particular vhost. Its answer has no port, so the
  // engine has to add one.
  tovrela_tools::RoutingProxy proxy(json{{"routes", json::array({
                                                        {{"path", "/live/sdk/node-ip"},
                                                         {"headers", {{"media_type", "RTC"}}},
                                                         {"body", {{"ip", "10.0.0.7"}}}},
                                                    })}});
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  struct Case {
    const char* name;
    std::string internalConfig;
    bool proxyAddress;
    std::string rsName;
    std::string pullEdge;
    std::string log;
  };
  const Case cases[] = {
      {"host without port", R"({"pull": {"host": "10.0.0.5"}})", false, "room", "10.0.0.5:3100",
       "internal config pull.host override = 10.0.0.5:3100"},
      {"host with port setting", R"({"pull": {"host": "10.0.0.5", "http_port": "8080"}})", false, "room",
       "10.0.0.5:8080", "pull.host override = 10.0.0.5:8080"},
      {"node answer without port", R"({"pull": {"domain": "live.example"}})", true, "room", "10.0.0.7:3100",
       "拉流边缘 node-ip 解析: vhost=live.example -> 10.0.0.7:3100"},
      {"no route name", R"({"pull": {"domain": "live.example"}})", true, "", "", "EngineConfig.tarvikRsName 是空的"},
      {"no proxy", R"({"pull": {"domain": "live.example"}})", false, "room", "", "没设 proxy 地址"},
      {"no domain", "{}", true, "room", "", "pull 段没有 domain"},
  };
  for (const Case& c : cases) {
    internalConfig_.write(c.internalConfig);
    internal::TarvikManager::instance().setProxyAddress(c.proxyAddress ? proxy.baseUrl() : "");
    test_support::LogCapture log;
    InteractiveEngineImpl engine;
    EngineConfig settings = config();
    settings.tarvikRsName = c.rsName;
    // An edge that cannot be resolved is no reason to refuse: initialize returns 0 in the cases
    // with an empty edge too, and the log names what was lacking.
    ASSERT_EQ(engine.initialize(settings), 0) << c.name;
    EXPECT_EQ(engine.pullEdge(), c.pullEdge) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
  }
}

TEST_F(EngineLifecycleTest, AudioSourceOverrideFromTheInternalConfiguration) {
  struct Case {
    std::string sources;
    AudioSourceType type;
    bool warned;
  };
  // The engine starts from the microphone, so naming the microphone alone changes nothing and logs
  // no override. Microphone and desktop together give the mixed source, desktop alone the
  // loopback.
  const Case cases[] = {
      {R"(["microphone", "desktop"])", AUDIO_SOURCE_MIXED, true},
      {R"(["desktop"])", AUDIO_SOURCE_LOOPBACK, true},
      {R"(["microphone"])", AUDIO_SOURCE_MICROPHONE, false},
  };
  for (const Case& c : cases) {
    internalConfig_.write(R"({"audio": {"sources": )" + c.sources + "}}");
    test_support::LogCapture log;
    InteractiveEngineImpl engine;
    ASSERT_EQ(engine.initialize(config()), 0);
    EXPECT_EQ(engine.audioSourceType(), c.type) << c.sources;
    EXPECT_EQ(log.contains("internal config [audio].sources override: MICROPHONE -> "), c.warned) << c.sources;
  }
}

TEST_F(EngineLifecycleTest, PeerServerDeviceIdRules) {
  InteractiveEngineImpl engine;
  struct Case {
    std::string id;
    int result;
  };
  // An id may have 1 to 128 characters, so 128 pass and 129 fail. Letters, digits, hyphen and
  // underscore are accepted; a dot, a space and an accented letter are refused with 1.
  const Case cases[] = {
      {std::string(128, 'a'), 0}, {"Ab-_09", 0},      {std::string(129, 'a'), 1},
      {"", 1},                    {"dev.ice", 1},     {"dev ice", 1},
      {"dévice", 1},
  };
  // The engine is not initialised here, so the id can be configured before initialize, while
  // connecting below is refused with 2.
  for (const Case& c : cases) EXPECT_EQ(engine.configurePeerServer(c.id), c.result) << c.id;
  test_support::LogCapture log;
  EXPECT_EQ(engine.connectPeerServer(peerServer_.url(), "host", "key"), 2);
  EXPECT_TRUE(log.contains("Engine not initialized"));
}

TEST_F(EngineLifecycleTest, PeerServerRefusalsAndFailuresBecomeErrorsOnTheDefaultConnection) {
  // The fixture's server accepts the key used elsewhere, so a second server that demands right-key
  // is needed to provoke a refusal.
  peer_server::PeerServer strict(peer_server::PeerServerOptions{0, "right-key", 30000});
  std::string error;
  ASSERT_TRUE(strict.start(&error)) << error;
  RecordingHandler handler;
  InteractiveEngineImpl engine;
  ASSERT_EQ(engine.initialize(config()), 0);
  engine.setEventHandler(&handler);
  ASSERT_EQ(engine.configurePeerServer("device-a"), 0);

  // The server refuses the key with 403.
  ASSERT_EQ(engine.connectPeerServer(strict.url(), "host", "wrong-key"), 0);
  ASSERT_TRUE(handler.waitFor("onError 104 AUTH_REJECTED: "));

  // A URL the client refuses outright: no client is left and the error is reported.
  handler.clear();
  ASSERT_EQ(engine.connectPeerServer("ftp://127.0.0.1:1", "host", "key"), 0);
  ASSERT_TRUE(handler.waitFor("onError 104 Failed to sign in to PeerServer"));

  // After a failure a new attempt signs in.
  ASSERT_EQ(engine.connectPeerServer(strict.url(), "host", "right-key"), 0);
  ASSERT_TRUE(handler.waitFor("onPeerServerConnected"));
}

}  // namespace
}  // namespace halvo
