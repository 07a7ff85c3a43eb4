/*
 * Tests that a camera choice is checked against the enumerated devices and then passed to the
 * registered capturers. Each test builds a selection over an editable device list, registers sinks
 * that record or throw, and reads the outcome from return values, recorded ids and log lines. The
 * enumerator locks the list's mutex, so a test must not hold it during a call that may enumerate.
 */
#include "streaming/video/camera_device_selection.h"

#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

class RecordingSink : public ICameraDeviceSink {
 public:
  int applyCameraDevice(const std::string& cameraId) override {
    applied.push_back(cameraId);
    return 0;
  }
  std::vector<std::string> applied;
};

// Throws an int rather than a std::exception, so a handler for std::exception alone would not stop
// it.
class ThrowingSink : public ICameraDeviceSink {
 public:
  int applyCameraDevice(const std::string&) override { throw 1; }
};

struct Cameras {
  std::mutex mutex;
  std::vector<CameraDeviceInfo> list;
  CameraDeviceSelection::Enumerator enumerator() {
    // Returns a copy of the list. The lambda keeps a pointer to this object, which therefore has
    // to outlive the selection.
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return list;
    };
  }
};

TEST(CameraDeviceSelectionTest, SelectsKnownCamerasAndTellsEveryRegisteredCapturer) {
  test_support::LogCapture log;
  Cameras cameras;
  cameras.list = {{"/dev/video0", "a", 0, true}, {"/dev/video2", "b", 1, false}};
  CameraDeviceSelection selection(cameras.enumerator());
  RecordingSink first;
  RecordingSink second;
  ThrowingSink throwing;
  EXPECT_EQ(selection.registerCapturer(nullptr), 0u);
  EXPECT_EQ(selection.registerCapturer(&first), 1u);
  // Registered between the two recording sinks, so the second one shows whether a throw ends the
  // round early.
  const uint64_t throwingToken = selection.registerCapturer(&throwing);
  const uint64_t secondToken = selection.registerCapturer(&second);
  EXPECT_TRUE(first.applied.empty());  // registration applies nothing

  EXPECT_EQ(selection.selectCamera("/dev/video2"), 0);
  EXPECT_EQ(selection.selectCamera("/dev/video2"), 0);  // the same camera is applied again
  EXPECT_EQ(selection.selectCamera(""), 0);              // the default needs no lookup
  EXPECT_EQ(first.applied, (std::vector<std::string>{"/dev/video2", "/dev/video2", ""}));
  EXPECT_EQ(second.applied, first.applied);
  EXPECT_TRUE(log.contains("CameraDeviceSelection: camera -> <system default> (3 个采集器在用)"));

  EXPECT_EQ(selection.selectCamera("/dev/video9"), 1);
  EXPECT_TRUE(log.contains("CameraDeviceSelection: unknown camera \"/dev/video9\" — 什么都没改"));
  // The refused id leaves the earlier choice as it was and reaches no sink, so the count stays at
  // three.
  EXPECT_EQ(selection.selectedCamera(), "");
  EXPECT_EQ(first.applied.size(), 3u);

  selection.unregisterCapturer(secondToken);
  selection.unregisterCapturer(throwingToken);
  selection.unregisterCapturer(0);
  selection.unregisterCapturer(99);
  EXPECT_EQ(selection.selectCamera("/dev/video0"), 0);
  EXPECT_EQ(first.applied.back(), "/dev/video0");
  EXPECT_EQ(second.applied.size(), 3u);
}

TEST(CameraDeviceSelectionTest, LosingACameraSelectsAnotherOrKeepsTheChoice) {
  test_support::LogCapture log;
  Cameras cameras;
  cameras.list = {{"/dev/video0", "a", 0, true}, {"/dev/video2", "b", 1, false}};
  CameraDeviceSelection selection(cameras.enumerator());
  RecordingSink sink;
  selection.registerCapturer(&sink);
  ASSERT_EQ(selection.selectCamera("/dev/video0"), 0);

  {
    // The lock ends with this block, before the loss is reported, since the enumerator locks the
    // same non-recursive mutex.
    std::lock_guard<std::mutex> lock(cameras.mutex);
    cameras.list.erase(cameras.list.begin());
  }
  EXPECT_TRUE(selection.onCameraLost("/dev/video0"));
  EXPECT_EQ(selection.selectedCamera(), "/dev/video2");
  EXPECT_EQ(sink.applied.back(), "/dev/video2");
  EXPECT_TRUE(log.contains("CameraDeviceSelection: camera \"/dev/video0\" lost -> /dev/video2"));

  // The lost camera is still listed but does not count as its own replacement, so the call fails
  // and the choice stays.
  EXPECT_FALSE(selection.onCameraLost("/dev/video2"));
  EXPECT_EQ(selection.selectedCamera(), "/dev/video2");
  EXPECT_TRUE(log.contains("CameraDeviceSelection: camera \"/dev/video2\" lost, no other camera to switch to"));
}

}  // namespace
}  // namespace halvo::internal
