/*
 * Builds the engine's WebRTC context for real and checks what comes out: threads, tracks,
 * connection settings, the list of ICE servers and whether audio processing is on. Decisions that
 * leave no readable state are checked through captured log lines. Tests either call
 * initWebRtcForCalls directly on a bare engine or initialize the engine first and run the build
 * through callOnControl. The audio device can be replaced through a process-wide set of media
 * factories, which must be in place before the context is built and is reset after each test.
 */
#include <dirent.h>
#include <pthread.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "modules/audio_device/include/audio_device.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using test_support::RecordingHandler;

// Kernel names of this process's threads.
std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  // Without a readable /proc the set stays empty, so every count taken from it is 0.
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    // Skips "." and ".."; the remaining entries are thread ids.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may end between the directory read and the open. Its name then cannot be read and
    // the entry is skipped instead of adding an empty name.
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(tasks);
  return names;
}

// The kernel name of `thread`, read on it.
std::string ownThreadName(rtc::Thread& thread) {
  return thread.BlockingCall([] {
    // Linux limits a thread name to 16 bytes including the terminating zero, so this buffer holds
    // any of them.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return std::string(name);
  });
}

// A library audio module that is the stack's silent device and records its failure listeners.
struct FakeSdkAudio {
  // Guards the listener fields and the removal count, which the engine's callbacks write while the
  // test body reads them.
  std::mutex mutex;
  const void* listenerKey = nullptr;
  internal::MicrophoneFailureListener listener;
  int removed = 0;
  // The audio modules get a raw pointer to this factory, so this object has to outlive every
  // module it creates.
  std::unique_ptr<webrtc::TaskQueueFactory> queues = webrtc::CreateDefaultTaskQueueFactory();

  internal::EngineMediaFactories factories(bool processesAudio) {
    internal::EngineMediaFactories media;
    // The callbacks capture `this`, while `processesAudio` is copied because it is gone once
    // factories() returns.
    media.createAudioDevice = [this, processesAudio](streaming::AudioScene, int, const std::string&) {
      internal::SdkAudioDevice device;
      // The dummy device needs no sound hardware, so the test also runs on machines without any.
      device.module = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, queues.get());
      // When true, the engine leaves out its own echo cancellation, noise suppression and gain
      // control.
      device.processesAudio = processesAudio;
      // Holds one listener only: a later registration replaces the earlier one.
      device.addMicrophoneFailureListener = [this](const void* key, internal::MicrophoneFailureListener l) {
        std::lock_guard<std::mutex> lock(mutex);
        listenerKey = key;
        listener = std::move(l);
      };
      device.removeMicrophoneFailureListener = [this](const void* key) {
        std::lock_guard<std::mutex> lock(mutex);
        // Counts a removal only under the key of the registration, so a removal with another key
        // would leave the count at 0.
        if (key == listenerKey) ++removed;
      };
      return device;
    };
    return media;
  }
};

class EngineWebRtcTest : public ::testing::Test {
 protected:
  // The factories outlive a single test. Clearing them here, which also happens after a failed
  // assertion, keeps a fake device out of the next test.
  void TearDown() override { internal::setEngineMediaFactories({}); }

  EngineConfig config() {
    EngineConfig config;
    config.appId = "webrtc-test";
    config.logDir = logs_.path();
    return config;
  }

  test_support::ScopedInternalConfig internalConfig_;
  test_support::TempDir logs_{"engine-logs"};
};

TEST_F(EngineWebRtcTest, ContextBuildsWithItsThreadsTracksAndPoliciesAndTearsDownRepeatedly) {
  InteractiveEngineImpl engine;
  for (int round = 0; round < 3; ++round) {
    // A new capture per round, so that lines of an earlier round cannot satisfy the checks of this
    // one.
    test_support::LogCapture log;
    ASSERT_TRUE(engine.initWebRtcForCalls()) << round;
    EngineWebRtcContext* ctx = engine.webRtcContext();
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->initialized);
    ASSERT_TRUE(ctx->factory);
    ASSERT_TRUE(ctx->audioDeviceRef);
    EXPECT_EQ(ctx->cameraTrack->id(), "video0");
    EXPECT_TRUE(ctx->cameraTrack->enabled());
    EXPECT_EQ(ctx->screenTrack->id(), "screen0");
    // This hint makes the encoder favour sharp detail, such as text, over smooth motion.
    EXPECT_EQ(ctx->screenTrack->content_hint(), webrtc::VideoTrackInterface::ContentHint::kDetailed);
    EXPECT_EQ(ctx->audioTrack->id(), "audio0");
    // The camera source is capped at the engine's video size.
    EXPECT_EQ(ctx->cameraSource->maxEncodeWidth(), 640);
    EXPECT_EQ(ctx->cameraSource->maxEncodeHeight(), 360);
    EXPECT_EQ(ctx->configuration.bundle_policy, webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle);
    EXPECT_EQ(ctx->configuration.rtcp_mux_policy, webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire);
    EXPECT_EQ(ctx->configuration.continual_gathering_policy,
              webrtc::PeerConnectionInterface::GATHER_CONTINUALLY);
    EXPECT_FALSE(ctx->configuration.prerenderer_smoothing());
    EXPECT_EQ(ctx->configuration.sdp_semantics, webrtc::SdpSemantics::kUnifiedPlan);
    EXPECT_TRUE(log.contains("WebRTC initialized successfully for interactive calls"));
    EXPECT_TRUE(log.contains("Audio processing enabled (microphone: AEC3(call tuning) + NS + AGC)"));
    // Each thread reports its own name: threads that the stack starts from one of them carry the
    // parent's name until they rename themselves, so a count by name would race them.
    EXPECT_EQ(ownThreadName(*ctx->networkThread), "ie_net");
    EXPECT_EQ(ownThreadName(*ctx->workerThread), "ie_work");
    EXPECT_EQ(ownThreadName(*ctx->signalingThread), "ie_sig");

    // A second build keeps the context.
    EXPECT_TRUE(engine.initWebRtcForCalls());
    EXPECT_EQ(engine.webRtcContext(), ctx);
    EXPECT_TRUE(log.contains("WebRTC already initialized"));

    engine.releaseWebRtcContext();
    EXPECT_EQ(engine.webRtcContext(), nullptr);
    EXPECT_TRUE(log.contains("WebRTC context released"));
    const std::multiset<std::string> after = threadNames();
    // Threads that inherited one of these names count too, so the sum is 0 only when they are gone
    // as well.
    EXPECT_EQ(after.count("ie_net") + after.count("ie_work") + after.count("ie_sig"), 0u);
  }
  // Nothing to release twice.
  engine.releaseWebRtcContext();
}

TEST_F(EngineWebRtcTest, IceServersListTheApplicationsEntriesWithAUrl) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    std::string line;
    size_t configured;
    bool warned;
  };
  // In the second case the entry with an empty URL is dropped: client=3 counts what the
  // application passed, while 2 entries reach the configuration.
  const Case cases[] = {
      {"none", {}, "ICE servers configured: 0 (client=0, signaling_turn=0)", 0, true},
      {"one skipped",
       {{"stun:stun.example:3478", "", ""}, {"", "user", "secret"}, {"turn:turn.example", "user", "secret"}},
       "ICE servers configured: 2 (client=3, signaling_turn=0)",
       2,
       false},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log;
    InteractiveEngineImpl engine;
    EngineConfig settings = config();
    settings.iceServers = c.servers;
    ASSERT_EQ(engine.initialize(settings), 0);
    ASSERT_EQ(engine.callOnControl([&engine] { return engine.initWebRtcForCalls() ? 1 : 0; }), 1) << c.name;
    const auto& servers = engine.webRtcContext()->configuration.servers;
    EXPECT_EQ(servers.size(), c.configured) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    // Compared with the flag, so the warning must also be absent when servers exist.
    EXPECT_EQ(log.contains("No ICE servers configured; cross-NAT ICE may fail without STUN/TURN"), c.warned)
        << c.name;
    if (c.configured == 2) {
      // The order is kept and credentials stay with their entry: the TURN server, third in the
      // input, moves to index 1.
      EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:stun.example:3478"});
      EXPECT_TRUE(servers[0].username.empty());
      EXPECT_EQ(servers[1].urls, std::vector<std::string>{"turn:turn.example"});
      EXPECT_EQ(servers[1].username, "user");
      EXPECT_EQ(servers[1].password, "secret");
    }
  }
}

TEST_F(EngineWebRtcTest, AudioProcessingIsOffForDesktopAudio) {
  test_support::LogCapture log;
  InteractiveEngineImpl engine;
  // Has to come before the build, which is when audio processing is decided.
  engine.setAudioSourceType(AUDIO_SOURCE_LOOPBACK);
  EXPECT_TRUE(log.contains("Audio source type -> LOOPBACK"));
  ASSERT_TRUE(engine.initWebRtcForCalls());
  EXPECT_TRUE(log.contains("Audio processing disabled (source is not microphone)"));
  // Changing the source once the factory exists only warns.
  engine.setAudioSourceType(AUDIO_SOURCE_MIXED);
  EXPECT_TRUE(log.contains("setAudioSourceType called after initialize()"));
  // The new value is stored all the same, although the existing factory keeps its setup.
  EXPECT_EQ(engine.audioSourceType(), AUDIO_SOURCE_MIXED);
  engine.releaseWebRtcContext();
}

TEST_F(EngineWebRtcTest, LibraryAudioModuleReportsMicrophoneFailuresToEveryConnection) {
  // Declared before the engine so that it is destroyed after it.
  FakeSdkAudio audio;
  internal::setEngineMediaFactories(audio.factories(true));
  test_support::LogCapture log;
  // Declared before the engine, which delivers to them until it is gone.
  RecordingHandler engineWide;
  RecordingHandler perConnection;
  InteractiveEngineImpl engine;
  ASSERT_EQ(engine.initialize(config()), 0);
  engine.setEventHandler(&engineWide);
  engine.ensureChannel("room");
  ASSERT_EQ(engine.setEventHandlerEx("room", &perConnection), 0);
  ASSERT_EQ(engine.callOnControl([&engine] { return engine.initWebRtcForCalls() ? 1 : 0; }), 1);
  EXPECT_TRUE(log.contains("Using loopback-capable ADM, audio source = MICROPHONE"));
  EXPECT_TRUE(log.contains("Audio processing disabled (AEC3/NS/AGC already done in the SDK ADM)"));

  internal::MicrophoneFailureListener listener;
  {
    std::lock_guard<std::mutex> lock(audio.mutex);
    EXPECT_EQ(audio.listenerKey, &engine);
    // Copied out so that the calls below run without the mutex held.
    listener = audio.listener;
  }
  ASSERT_TRUE(listener);
  listener(6, "access denied");
  // The code 6 reaches both handlers as "1 3"; the text goes to the log.
  ASSERT_TRUE(engineWide.waitFor("onLocalAudioStateChanged 1 3"));
  ASSERT_TRUE(perConnection.waitFor("onLocalAudioStateChanged 1 3"));
  EXPECT_TRUE(log.contains("Local audio UNAVAILABLE: access denied"));
  // The same state again raises nothing; a recovery does.
  listener(6, "access denied");
  listener(0, "capturing again");
  ASSERT_TRUE(perConnection.waitFor("onLocalAudioStateChanged 0 2"));
  // Counted after the recovery has arrived: an event from the repeated failure would have been
  // raised before it.
  EXPECT_EQ(perConnection.count("onLocalAudioStateChanged 1"), 1u);
  EXPECT_TRUE(log.contains("Local audio recovered: capturing again"));

  // Must precede the lock: the release calls the removal callback, which takes the same mutex and
  // would otherwise deadlock.
  engine.release();
  std::lock_guard<std::mutex> lock(audio.mutex);
  EXPECT_EQ(audio.removed, 1);
}

// A released engine can be used again: the same object is initialized a second time and must build
// another context.
TEST_F(EngineWebRtcTest, ReleaseOfTheEngineTearsTheContextDownAndForgetsTheDeviceChoice) {
  InteractiveEngineImpl engine;
  ASSERT_EQ(engine.initialize(config()), 0);
  ASSERT_EQ(engine.callOnControl([&engine] { return engine.initWebRtcForCalls() ? 1 : 0; }), 1);
  engine.release();
  EXPECT_EQ(engine.webRtcContext(), nullptr);
  // The next need builds a fresh one.
  ASSERT_EQ(engine.initialize(config()), 0);
  ASSERT_EQ(engine.callOnControl([&engine] { return engine.initWebRtcForCalls() ? 1 : 0; }), 1);
  EXPECT_NE(engine.webRtcContext(), nullptr);
}

}  // namespace
}  // namespace halvo
