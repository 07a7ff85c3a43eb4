/*
 * Runs the microphone capturer against a private sound server whose sine sources stand in for
 * microphones. Each test loads its sources, initializes a capturer, starts it and judges it from
 * two sides: the blocks its callback delivers and the record streams the server lists. Together
 * they cover device choice, pacing, device removal, stream lifetime and the tags put on a call's
 * stream. Initialize must succeed before startCapture, and a stopped capturer can be started again
 * without a new initialize.
 */
#include "platform/linux/audio/wasapi_microphone_capturer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gtest/gtest.h"
#include "tests/src/platform/linux/audio/audio_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"

namespace halvo::internal {
namespace {

using audio_test::Block;
using audio_test::BlockCollector;
using test_support::PulseServer;

class MicrophoneCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override { TOVRELA_START_OR_SKIP(server_.start({{"speakers"}})); }

  // Loads a sine microphone; returns its module index.
  std::string loadMicrophone(const std::string& name, int frequency) {
    // Loading a module prints its index, which unload-module needs later to remove this one
    // source.
    auto loaded = server_.pactl({"load-module", "module-sine-source", "source_name=" + name,
                                 "frequency=" + std::to_string(frequency)});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns a string.
    EXPECT_TRUE(loaded.ok()) << loaded.output;
    // Cuts off the line ending, which would otherwise become part of the argument to
    // unload-module. Without one, find_first_of gives npos and the whole text is kept.
    return loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  }

  PulseServer server_;
};

TEST_F(MicrophoneCapturerTest, CapturesTheNamedOrDefaultMicrophoneAsStereo48k) {
  loadMicrophone("mic_a", 440);
  loadMicrophone("mic_b", 880);
  ASSERT_TRUE(server_.pactl({"set-default-source", "mic_b"}).ok());
  struct Case {
    std::string deviceId;
    std::string expected;
  };
  // mic_b is the default, so naming mic_a shows that the id wins over it, and the unknown id
  // "gone" shows the fallback to the default.
  for (const Case& c : {Case{"", "mic_b"}, Case{"mic_a", "mic_a"}, Case{"gone", "mic_b"}}) {
    SCOPED_TRACE(c.deviceId);
    auto capturer = WasapiMicrophoneCapturer::create();
    BlockCollector collector;
    capturer->setAudioCallback(collector.callback());
    AudioCaptureConfig config;
    config.deviceId = c.deviceId;
    ASSERT_EQ(capturer->initialize(config), 0);
    EXPECT_EQ(capturer->deviceName(), c.expected);
    ASSERT_EQ(capturer->startCapture(), 0);
    // Starting while already capturing counts as success.
    EXPECT_EQ(capturer->startCapture(), 0);
    // The sine must be heard: a block count alone would also accept silent blocks.
    ASSERT_TRUE(collector.waitFor([](auto& blocks) {
      return audio_test::trailing(blocks, [](const Block& b) { return b.peak > 1000; }) >= 5;
    }));
    for (const Block& block : collector.blocks()) {
      EXPECT_EQ(block.channels, 2);
      EXPECT_EQ(block.sampleRate, 48000);
      EXPECT_GT(block.timestampNs, 0);
    }
    EXPECT_EQ(capturer->stopCapture(), 0);
  }
}

// The sine source posts two seconds of audio at once. The capturer hands it on as WASAPI does its
// device periods: 10 ms packets, never much ahead of the time that passed since the first.
TEST_F(MicrophoneCapturerTest, AudioComesInTenMillisecondPacketsAtItsOwnPace) {
  loadMicrophone("mic_a", 440);
  struct Arrival {
    int frames;
    std::chrono::steady_clock::time_point at;
  };
  // Guards arrivals and framesArrived, which the capture callback fills while the test waits.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Arrival> arrivals;
  int64_t framesArrived = 0;
  auto capturer = WasapiMicrophoneCapturer::create();
  capturer->setAudioCallback([&](const int16_t*, int frames, int, int, int64_t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The time is taken inside the callback, since the test reads the list only after capture
      // has ended.
      arrivals.push_back({frames, std::chrono::steady_clock::now()});
      framesArrived += frames;
    }
    changed.notify_all();
  });
  AudioCaptureConfig config;
  config.deviceId = "mic_a";
  ASSERT_EQ(capturer->initialize(config), 0);
  ASSERT_EQ(capturer->startCapture(), 0);
  {
    // Into the second lump, so that a lump boundary is among the packets.
    std::unique_lock<std::mutex> lock(mutex);
    // 48000 * 5 / 2 is 120000 frames, or 2.5 seconds, past the end of the first two-second lump.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return framesArrived >= 48000 * 5 / 2; }));
  }
  EXPECT_EQ(capturer->stopCapture(), 0);
  std::lock_guard<std::mutex> lock(mutex);
  int64_t framesSoFar = 0;
  int64_t mostAhead = 0;
  int otherSizes = 0;
  for (const Arrival& arrival : arrivals) {
    otherSizes += arrival.frames != 480;
    framesSoFar += arrival.frames;
    const int64_t audioMs = framesSoFar * 1000 / 48000;
    // Time runs from the first packet, whose own 10 ms already count as audio. With perfect pacing
    // the third packet gives 1440 frames, 30 ms of audio at 20 ms elapsed, so 10 ms ahead is the
    // normal value.
    const int64_t elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(arrival.at - arrivals.front().at).count();
    mostAhead = std::max(mostAhead, audioMs - elapsedMs);
  }
  EXPECT_EQ(otherSizes, 0) << "packets of another size than 480 frames, of " << arrivals.size();
  // A load-tolerant bound, far below the two seconds a lump would put ahead.
  EXPECT_LT(mostAhead, 250) << "ms of audio ahead of the time since the first packet";
}

TEST_F(MicrophoneCapturerTest, RemovedDeviceIsReportedOnceAndNotFollowed) {
  const std::string module = loadMicrophone("usb_mic", 440);
  // A second microphone gives the server somewhere to move the stream, so staying put is a real
  // result.
  loadMicrophone("other_mic", 880);
  auto capturer = WasapiMicrophoneCapturer::create();
  BlockCollector collector;
  std::atomic<int> losses{0};
  std::string reason;
  std::mutex reasonMutex;
  capturer->setAudioCallback(collector.callback());
  capturer->setStreamLostCallback([&](const std::string& why) {
    std::lock_guard<std::mutex> lock(reasonMutex);
    // The reason is stored before the counter rises, so a test thread that sees a loss finds the
    // text filled in.
    reason = why;
    ++losses;
  });
  AudioCaptureConfig config;
  config.deviceId = "usb_mic";
  ASSERT_EQ(capturer->initialize(config), 0);
  ASSERT_EQ(capturer->startCapture(), 0);
  ASSERT_TRUE(collector.waitFor([](auto& blocks) { return blocks.size() >= 5; }));

  ASSERT_TRUE(server_.pactl({"unload-module", module}).ok());
  // The blocks are ignored here; the condition is the loss count, as a removed source delivers no
  // more audio.
  ASSERT_TRUE(collector.waitFor([&](auto&) { return losses.load() > 0; }));
  {
    std::lock_guard<std::mutex> lock(reasonMutex);
    EXPECT_EQ(reason, "session disconnected: device removed");
  }
  // The stream did not move to the other microphone, and nothing more is reported.
  const size_t seen = collector.blocks().size();
  // Stopping after a loss still succeeds and must neither deliver another block nor report the
  // loss again.
  EXPECT_EQ(capturer->stopCapture(), 0);
  EXPECT_EQ(collector.blocks().size(), seen);
  EXPECT_EQ(losses.load(), 1);
}

// A record stream is a recording to the sound server and the desktop, corked or not: there is one
// only while the capturer captures.
TEST_F(MicrophoneCapturerTest, RecordsOnTheServerOnlyWhileCapturing) {
  loadMicrophone("mic_a", 440);
  auto capturer = WasapiMicrophoneCapturer::create();
  auto streams = [&] { return server_.sourceOutputs(); };
  AudioCaptureConfig config;
  // No device id is set, so the default source is used; mic_a is the only one that is not a
  // monitor.
  config.communicationsMode = true;
  ASSERT_EQ(capturer->initialize(config), 0);
  EXPECT_EQ(streams().size(), 0u) << "a stream before the capture started";
  // The second run shows that a restart opens one new stream and that stopping closes that one
  // too.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(capturer->startCapture(), 0);
    // Read right after startCapture without waiting, so the stream must exist on the server by the
    // time that call returns.
    const std::vector<test_support::SourceOutput> open = streams();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].source, "mic_a");
    EXPECT_EQ(open[0].pid, getpid());
    EXPECT_FALSE(open[0].corked);
    ASSERT_EQ(capturer->stopCapture(), 0);
    EXPECT_EQ(streams().size(), 0u) << "the stream outlived the capture";
  }
  // Released while still capturing, without a stop first, so release has to close the stream
  // itself.
  ASSERT_EQ(capturer->startCapture(), 0);
  capturer->release();
  EXPECT_EQ(streams().size(), 0u) << "the stream outlived release";
}

TEST_F(MicrophoneCapturerTest, NoMicrophoneFailsInitializeAndStart) {
  auto capturer = WasapiMicrophoneCapturer::create();
  // Without a successful initialize there is no device to open.
  EXPECT_EQ(capturer->startCapture(), -1);
  // The null sink's monitor is a source on the server, yet it must not be picked as the default
  // microphone.
  EXPECT_EQ(capturer->initialize(AudioCaptureConfig()), -1) << "monitors are not microphones";
}

TEST_F(MicrophoneCapturerTest, CommunicationsModeTagsTheStreamForCalls) {
  loadMicrophone("mic_a", 440);
  test_support::LogCapture log;
  auto capturer = WasapiMicrophoneCapturer::create();
  AudioCaptureConfig config;
  config.communicationsMode = true;
  // Raw mode is asked for but not available: initialize still succeeds and the log records the
  // plain stream.
  config.rawMode = true;
  ASSERT_EQ(capturer->initialize(config), 0);
  EXPECT_FALSE(capturer->driverAecActive());
  ASSERT_EQ(capturer->startCapture(), 0);
  // The properties belong to the record stream, so they can be listed only while capture runs.
  auto outputs = server_.pactl({"list", "source-outputs"});
  ASSERT_TRUE(outputs.ok());
  EXPECT_NE(outputs.output.find("media.role = \"phone\""), std::string::npos) << outputs.output;
  EXPECT_NE(outputs.output.find("filter.suppress = \"echo-cancel\""), std::string::npos);
  EXPECT_TRUE(log.contains("WasapiMicCapturer: plain stream (raw unsupported)"));
  EXPECT_TRUE(log.contains("WasapiMicCapturer: OS echo cancellation: absent, reference control=no"));
}

}  // namespace
}  // namespace halvo::internal
