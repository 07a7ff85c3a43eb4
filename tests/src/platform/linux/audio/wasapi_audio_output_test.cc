/*
 * Plays through real output streams on a private sound server with null sinks and checks format
 * choice, the start, play, pause and stop sequence, and recovery when the sink vanishes. The
 * render callback writes silence and counts its calls, so a rising count is the proof that audio
 * is being pulled. State changes that happen in the background are awaited through log lines,
 * which makes the wording of those messages part of what is tested.
 */
#include "platform/linux/audio/wasapi_audio_output.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"

namespace halvo::internal {
namespace {

using test_support::NullSinkSpec;
using test_support::PulseServer;

// Counts the callback's buffer fills; the test thread waits for them.
struct FillCounter {
  // Guards fills, which the callback changes while the test thread waits.
  std::mutex mutex;
  std::condition_variable changed;
  int fills = 0;
  AudioOutputDevice::RenderCallback callback() {
    return [this](int16_t* buffer, int frames, int channels) {
      std::fill(buffer, buffer + frames * channels, 0);
      std::lock_guard<std::mutex> lock(mutex);
      ++fills;
      changed.notify_all();
    };
  }
  bool waitFills(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before sleeping, so fills that came earlier count too. False means
    // 20 seconds passed without reaching the count.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return fills >= count; });
  }
};

TEST(WasapiAudioOutputTest, StreamFormatFollowsTheFirstSink) {
  struct Case {
    NullSinkSpec sink;
    int rate, channels;
  };
  // 44100 Hz and mono are taken over from the sink, while the unusual 44056 Hz falls back to
  // 48000.
  for (const Case& c : {Case{{"cd", 44100, 2}, 44100, 2}, Case{{"odd", 44056, 2}, 48000, 2},
                        Case{{"mono", 48000, 1}, 48000, 1}}) {
    SCOPED_TRACE(c.sink.name);
    PulseServer server;
    TOVRELA_START_OR_SKIP(server.start({c.sink}));
    WasapiAudioOutput output("OutputTest");
    EXPECT_FALSE(output.play()) << "before start";
    EXPECT_EQ(output.deviceChannels(-1), c.sink.channels);
    FillCounter counter;
    ASSERT_TRUE(output.start(-1, counter.callback()));
    EXPECT_EQ(output.sampleRate(), c.rate);
    EXPECT_EQ(output.channels(), c.channels);
    EXPECT_TRUE(output.play());
    EXPECT_TRUE(counter.waitFills(5));
    EXPECT_TRUE(output.pause());
    output.stop();
    EXPECT_FALSE(output.pause()) << "after stop";
  }
}

TEST(WasapiAudioOutputTest, RetriesWhileNoSinkExistsAndStartsWhenOneComes) {
  PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}}));
  test_support::LogCapture log;
  WasapiAudioOutput output("OutputTest");
  // A failed start leaves the object usable: the same output starts below with -1, the default
  // device.
  EXPECT_FALSE(output.start(3, nullptr));
  EXPECT_TRUE(log.contains("OutputTest: no output device for index 3"));
  FillCounter counter;
  ASSERT_TRUE(output.start(-1, counter.callback()));
  ASSERT_TRUE(log.contains("(follows default)"));
  ASSERT_TRUE(server.pactl({"unload-module", "module-null-sink"}).ok());
  // The loss must be noticed before the new sink is added, or the retry path would not be
  // exercised.
  ASSERT_TRUE(log.waitFor("OutputTest: output device lost, retrying every 500ms",
                          std::chrono::seconds(10)));
  EXPECT_TRUE(output.play()) << "acknowledged while lost";
  ASSERT_TRUE(server.addNullSink({"late", 44100, 2}));
  ASSERT_TRUE(log.waitFor("OutputTest: output rebuilt on device change", std::chrono::seconds(10)));
  EXPECT_EQ(output.openDevice(), "late");
  EXPECT_EQ(output.sampleRate(), 48000) << "the first open's format stays";
  int before;
  {
    // Fills from before the loss count as well, so only five beyond this snapshot show that the
    // rebuilt stream plays.
    std::lock_guard<std::mutex> lock(counter.mutex);
    before = counter.fills;
  }
  EXPECT_TRUE(counter.waitFills(before + 5));
}

}  // namespace
}  // namespace halvo::internal
