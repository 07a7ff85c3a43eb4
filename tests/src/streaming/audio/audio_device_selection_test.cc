/*
 * Checks how a choice of playback or recording device travels from AudioDeviceSelection to the
 * sinks registered with it. The device queries are faked with a fixed set of ids, and recording
 * sinks keep each id they were handed, so a test can compare the returned status, the remembered
 * choice and what reached each sink. The fake devices are declared before the selection because
 * its queries refer back to them. Later tests cover failing and throwing sinks, re-applied choices
 * and choices made from several threads at once.
 */
#include "streaming/audio/audio_device_selection.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

using Selection = AudioDeviceSelection;

// Remembers what it was asked to use; fails on request.
class RecordingSink : public IAudioDeviceSink {
 public:
  int applyPlaybackDevice(const std::string& id) override { return apply(playback, id); }
  int applyRecordingDevice(const std::string& id) override { return apply(recording, id); }

  std::vector<std::string> playbackCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return playback;
  }
  std::vector<std::string> recordingCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return recording;
  }
  std::atomic<int> failWith{0};

 private:
  // Notes the id before returning the result, so a failed attempt counts as a call as well. Any
  // value of failWith other than 0 is a failure.
  int apply(std::vector<std::string>& calls, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(id);
    return failWith;
  }
  std::mutex mutex;
  std::vector<std::string> playback, recording;
};

// Devices "speaker", "hdmi" and "mic" exist; those in `muted` are muted.
struct FakeDevices {
  std::set<std::string> muted;
  // The second query keeps a pointer to this object, so it has to outlive the selection, and later
  // changes to `muted` take effect. The empty id, which stands for the system default, exists in
  // both directions, while "mic" exists only for recording.
  Selection::DeviceQueries queries() {
    return {[](const std::string& id, bool recording) {
              return id.empty() || (recording ? id == "mic" : id == "speaker" || id == "hdmi");
            },
            [this](const std::string& id, Selection::Kind) { return muted.count(id) > 0; }};
  }
};

TEST(AudioDeviceSelectionTest, StatusesOfAChoice) {
  FakeDevices devices;
  devices.muted = {"hdmi"};
  Selection selection(devices.queries());
  test_support::LogCapture log;
  struct Case {
    const char* id;
    bool recording;
    Selection::Status status;
    const char* chosenAfter;
  };
  // The cases build on each other, as they share one selection. "gone" is refused and leaves
  // "speaker" in place, whereas the muted "hdmi" is chosen despite its status. "speaker" is
  // unknown as a recording device, so the recording choice stays empty.
  for (const Case& c : {Case{"speaker", false, Selection::kApplied, "speaker"},
                        Case{"gone", false, Selection::kUnknownDevice, "speaker"},
                        Case{"hdmi", false, Selection::kMuted, "hdmi"},
                        Case{"", false, Selection::kApplied, ""},
                        Case{"speaker", true, Selection::kUnknownDevice, ""},
                        Case{"mic", true, Selection::kApplied, "mic"}}) {
    SCOPED_TRACE(c.id);
    const Selection::Status status = c.recording ? selection.setRecordingDevice(c.id, false)
                                                 : selection.setPlaybackDevice(c.id, false);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(c.recording ? selection.recordingDevice() : selection.playbackDevice(),
              c.chosenAfter);
  }
  EXPECT_TRUE(log.contains("AudioDeviceSelection: unknown playback device \"gone\" — 什么都没改"));
  EXPECT_TRUE(log.contains("AudioDeviceSelection: playback -> <system default> (0 条链路)"));
  EXPECT_TRUE(log.contains("这个放音设备在系统里是**静音**的"));
}

TEST(AudioDeviceSelectionTest, SinksGetTheChoiceOnceAndNewSinksTheCurrentOne) {
  FakeDevices devices;
  Selection selection(devices.queries());
  RecordingSink first, second, late, afterDefault;
  // 0 is the answer for a null sink and never a valid token: the first real sink gets 1.
  EXPECT_EQ(selection.registerSink(nullptr), 0u);
  EXPECT_EQ(selection.registerSink(&first), 1u);
  const uint64_t token = selection.registerSink(&second);
  EXPECT_EQ(selection.setPlaybackDevice("speaker", false), Selection::kApplied);
  // Repeating the current choice still reports kApplied, but the sinks are not called again.
  EXPECT_EQ(selection.setPlaybackDevice("speaker", false), Selection::kApplied);
  EXPECT_EQ(first.playbackCalls(), std::vector<std::string>{"speaker"}) << "applied once";
  selection.setRecordingDevice("mic", false);
  selection.registerSink(&late);
  EXPECT_EQ(late.playbackCalls(), std::vector<std::string>{"speaker"});
  EXPECT_EQ(late.recordingCalls(), std::vector<std::string>{"mic"});

  // Unregistering 0, or the same token a second time, has no effect and leaves the other sinks
  // registered.
  selection.unregisterSink(0);
  selection.unregisterSink(token);
  selection.unregisterSink(token);
  selection.setPlaybackDevice("hdmi", false);
  EXPECT_EQ(second.playbackCalls(), std::vector<std::string>{"speaker"}) << "unregistered";

  selection.setPlaybackDevice("", false);
  selection.setRecordingDevice("", false);
  selection.registerSink(&afterDefault);
  EXPECT_TRUE(afterDefault.playbackCalls().empty()) << "the empty id is not applied to new sinks";
  // Four sinks were registered and `second` was removed, which leaves `first`, `late` and
  // `afterDefault`.
  EXPECT_EQ(selection.sinkCount(), 3u);
}

TEST(AudioDeviceSelectionTest, ReappliesReachFailedSinksAndYieldToNewerChoices) {
  FakeDevices devices;
  Selection selection(devices.queries());
  RecordingSink good, flaky;
  selection.registerSink(&good);
  selection.registerSink(&flaky);
  flaky.failWith = 5;
  test_support::LogCapture log;
  // One failing sink makes the whole status kSinkFailed, yet the choice is kept and the other sink
  // does use it. That is what lets a re-apply finish the job later.
  EXPECT_EQ(selection.setPlaybackDevice("speaker", true), Selection::kSinkFailed);
  EXPECT_TRUE(log.contains("AudioDeviceSelection: 一条链路没换成 (rc=5)"));
  std::string chosen;
  EXPECT_TRUE(selection.selection(Selection::kPlayback, &chosen));
  EXPECT_EQ(chosen, "speaker");

  flaky.failWith = 0;
  selection.reapplySelection(Selection::kPlayback, "speaker");
  EXPECT_EQ(good.playbackCalls().size(), 1u) << "already in use there";
  EXPECT_EQ(flaky.playbackCalls().size(), 2u) << "retried";

  // A re-apply that raced with a newer choice does nothing.
  EXPECT_EQ(selection.setPlaybackDevice("hdmi", true, /*expectedGeneration=*/1),
            Selection::kApplied);
  EXPECT_EQ(selection.playbackDevice(), "speaker");
  // Nor does one of a choice that is not pinned.
  selection.setPlaybackDevice("", false);
  selection.reapplySelection(Selection::kPlayback, "hdmi");
  EXPECT_EQ(selection.playbackDevice(), "");
  // The output pointer may be null here, where no pinned choice exists to be written.
  EXPECT_FALSE(selection.selection(Selection::kPlayback, nullptr));
}

TEST(AudioDeviceSelectionTest, TheNewestOfConcurrentChoicesWinsOnEverySink) {
  FakeDevices devices;
  Selection selection(devices.queries());
  RecordingSink sinks[3];
  for (auto& sink : sinks) selection.registerSink(&sink);
  std::vector<std::thread> choosers;
  for (int t = 0; t < 4; ++t) {
    choosers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads with even t end on "speaker" (199 + 0 is odd) and those with odd t on "hdmi".
        // Which one finishes last is open, so the test compares each sink's last call with the
        // selection's own answer, not with a fixed id.
        selection.setPlaybackDevice((i + t) % 2 ? "speaker" : "hdmi", false);
      }
    });
  }
  for (auto& chooser : choosers) chooser.join();
  const std::string last = selection.playbackDevice();
  for (auto& sink : sinks) EXPECT_EQ(sink.playbackCalls().back(), last);
}

struct ThrowingSink : IAudioDeviceSink {
  int applyPlaybackDevice(const std::string&) override { throw std::runtime_error("boom"); }
  int applyRecordingDevice(const std::string&) override { return 0; }
};

TEST(AudioDeviceSelectionTest, ASinkThatThrowsCountsAsFailedOrUndoesItsRegistration) {
  FakeDevices devices;
  Selection selection(devices.queries());
  ThrowingSink sink;
  // Succeeds because nothing has been chosen yet, so the sink is not called during registration.
  selection.registerSink(&sink);
  EXPECT_EQ(selection.setPlaybackDevice("speaker", false), Selection::kSinkFailed);
  // Now "speaker" is chosen and is applied while registering, so the exception reaches the caller.
  // The count below stays at 1: the failed registration was undone and the first one kept.
  EXPECT_THROW(selection.registerSink(&sink), std::runtime_error);
  EXPECT_EQ(selection.sinkCount(), 1u);
}

}  // namespace
}  // namespace halvo::internal
