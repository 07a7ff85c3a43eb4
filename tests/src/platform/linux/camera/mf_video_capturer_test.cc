/*
 * Drives the capturer through initialize, start, frame delivery, camera changes and release,
 * against scripted cameras instead of real devices. Rig joins the fake layer, a camera selection
 * and a clock that reads the current frame's capture time, so pacing results depend on the times
 * fed and not on how fast the test runs. Recorder gathers what the callbacks report. Since
 * callbacks arrive on other threads, tests first wait for an event (a frame, an error, a released
 * buffer or a streaming camera) and then check counts and state.
 */
#include "platform/linux/camera/mf_video_capturer.h"

#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "streaming/video/camera_device_selection.h"
#include "tests/src/platform/linux/camera/fake_camera_layer.h"
#include "tests/support/log_capture.h"

namespace halvo {
namespace {

using internal::ICameraDeviceLayer;
using test::FakeCameraLayer;
using namespace std::chrono_literals;

// An upper bound for waits, not a delay: a wait returns as soon as its condition holds, so only a
// failing test spends the whole time.
constexpr auto kWait = 20s;
// Integer division gives 16666666 ns, so 60 intervals last 999999960 ns, 40 ns short of a second.
// Pacing has to tolerate that shortfall to deliver the exact counts expected below.
constexpr int64_t kSixtyFpsNs = 1000000000 / 60;

// The small default size keeps buffers easy to work out: a 4x2 NV12 image has 8 luma and 4 chroma
// bytes, hence the 12-byte frames fed throughout the tests.
ICameraDeviceLayer::Format format(uint32_t fourcc, int width = 4, int height = 2, int rate = 60) {
  return ICameraDeviceLayer::Format{fourcc, width, height, rate, 1};
}

// Returns a camera that opens and streams without errors. Tests that want a failure set openError,
// streamError or refused on the result before plug, because plug stores a copy and later edits to
// this object have no effect.
FakeCameraLayer::Camera camera(const std::string& id, const std::string& name,
                               std::vector<ICameraDeviceLayer::Format> formats = {format(V4L2_PIX_FMT_NV12)}) {
  FakeCameraLayer::Camera result;
  result.id = id;
  result.name = name;
  result.formats = std::move(formats);
  return result;
}

// Frames and errors the capturer reported, with waits on both.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  // Holding the shared pointers keeps delivered frames alive, and the size of the list is the
  // total since attach, not since the last wait.
  std::vector<std::shared_ptr<IVideoFrame>> frames;
  std::vector<std::pair<int, std::string>> errors;

  // The callbacks run on the capturer's threads, so they take the mutex before touching the lists.
  // Attach before start, or early frames would be missing from the counts.
  void attach(IVideoCapturer& capturer) {
    capturer.setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(frame);
      changed.notify_all();
    });
    capturer.setErrorCallback([this](int kind, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.emplace_back(kind, text);
      changed.notify_all();
    });
  }
  // Waits for a running total. To wait for one more frame, read frameCount() before feeding and
  // pass that value plus one, as the switching test does.
  bool waitFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return frames.size() >= count; });
  }
  bool waitErrors(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return errors.size() >= count; });
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  size_t errorCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
};

// One capturer over a fake camera set and a selection of its own; the clock is the time of the
// frame being delivered.
struct Rig {
  // Declared before selection because the selection's lister calls deps(), which copies this
  // pointer. Tests create the Rig before the capturer, so the selection that the capturer points
  // to is destroyed after it.
  std::shared_ptr<FakeCameraLayer> layer = std::make_shared<FakeCameraLayer>();
  // Each listing builds a short-lived capturer that is never initialized, which works because
  // enumerateDevices needs no open device. The lambda captures this, so a Rig must stay where it
  // was built.
  internal::CameraDeviceSelection selection{[this] {
    MFVideoCapturer lister(deps());
    return lister.enumerateDevices();
  }};
  MFVideoCapturer::Deps deps() {
    // The clock captures its own copy of the shared pointer, so the layer lives as long as the
    // clock does, even when a capture thread finishes after its capturer was destroyed.
    return MFVideoCapturer::Deps{layer, &selection, [layer = layer] { return layer->frameTimeNs(); }};
  }
};

// An empty list and a failed listing both make initialize return -1, so the log text is what tells
// the two apart.
TEST(MFVideoCapturerTest, WithoutCamerasInitializeFailsAndTheListIsEmpty) {
  test_support::LogCapture log;
  Rig rig;
  MFVideoCapturer capturer(rig.deps());
  EXPECT_EQ(capturer.initialize(CameraCaptureConfig{}), -1);
  EXPECT_TRUE(log.contains("No cameras found"));
  EXPECT_FALSE(capturer.isInitialized());
  EXPECT_TRUE(capturer.enumerateDevices().empty());
  EXPECT_EQ(capturer.start(), -1);

  rig.layer->setListError(-EIO);
  EXPECT_EQ(capturer.initialize(CameraCaptureConfig{}), -1);
  EXPECT_TRUE(log.contains("Failed to enumerate cameras"));
}

// An empty name is replaced by the device id, and the first listed camera is the default. "FRONT
// cam" shows that the facing match ignores case, while the unnamed, "Rear" and "Back" cameras get
// facing 1.
TEST(MFVideoCapturerTest, ListsCamerasWithFacingAndDefault) {
  Rig rig;
  rig.layer->plug(camera("/dev/v4l/by-id/usb-a", "Integrated Webcam"));
  rig.layer->plug(camera("/dev/video2", ""));
  rig.layer->plug(camera("/dev/video4", "FRONT cam"));
  rig.layer->plug(camera("/dev/video6", "Rear Camera"));
  rig.layer->plug(camera("/dev/video8", "Back side"));
  MFVideoCapturer capturer(rig.deps());
  const std::vector<CameraDeviceInfo> list = capturer.enumerateDevices();
  struct Expected {
    const char* id;
    const char* name;
    int facing;
    bool isDefault;
  };
  const Expected expected[] = {{"/dev/v4l/by-id/usb-a", "Integrated Webcam", 0, true},
                               {"/dev/video2", "/dev/video2", 1, false},
                               {"/dev/video4", "FRONT cam", 0, false},
                               {"/dev/video6", "Rear Camera", 1, false},
                               {"/dev/video8", "Back side", 1, false}};
  // Must be an ASSERT: the loop indexes both arrays with the same i, and a longer list would read
  // past the end of expected.
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].id, expected[i].id);
    EXPECT_EQ(list[i].name, expected[i].name);
    EXPECT_EQ(list[i].facing, expected[i].facing);
    EXPECT_EQ(list[i].isDefault, expected[i].isDefault);
  }
}

TEST(MFVideoCapturerTest, ChoosesNv12ThenYuyvThenXbgr32ElseTheFirstFormat) {
  const uint32_t mjpg = V4L2_PIX_FMT_MJPEG;
  struct Case {
    const char* name;
    std::vector<uint32_t> offered;
    std::vector<uint32_t> refused;
    uint32_t chosen;
  };
  // Offered order matters only among equal formats or when nothing preferred is present. In the
  // "next nv12" case the first NV12 attempt is refused and uses up the single refusal, so the
  // second NV12 entry is accepted before any fallback is needed.
  const Case cases[] = {
      {"nv12 listed after mjpg", {mjpg, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12}, {}, V4L2_PIX_FMT_NV12},
      {"yuyv over xbgr32", {V4L2_PIX_FMT_XBGR32, V4L2_PIX_FMT_YUYV}, {}, V4L2_PIX_FMT_YUYV},
      {"xbgr32 over mjpg", {mjpg, V4L2_PIX_FMT_XBGR32}, {}, V4L2_PIX_FMT_XBGR32},
      {"refused nv12 falls to the next nv12", {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV12}, {V4L2_PIX_FMT_NV12},
       V4L2_PIX_FMT_NV12},
      {"refused only nv12 falls to yuyv", {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV}, {V4L2_PIX_FMT_NV12},
       V4L2_PIX_FMT_YUYV},
      {"nothing preferred: the first", {mjpg, V4L2_PIX_FMT_RGB24}, {}, mjpg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<ICameraDeviceLayer::Format> formats;
    for (uint32_t fourcc : c.offered) formats.push_back(format(fourcc));
    FakeCameraLayer::Camera cam = camera("/dev/video0", "cam", formats);
    cam.refused = c.refused;
    rig.layer->plug(cam);
    MFVideoCapturer capturer(rig.deps());
    CameraCaptureConfig config;
    config.deviceId = "/dev/video0";
    ASSERT_EQ(capturer.initialize(config), 0);
    // Checks the format the layer accepted, not the one first asked for: a refused setFormat
    // leaves this value unchanged.
    EXPECT_EQ(rig.layer->activeFourcc("/dev/video0"), c.chosen);
  }
}

TEST(MFVideoCapturerTest, ConvertsBuffersHonouringTheRowStrideAndSkipsShortOnes) {
  // 4x2 NV12 with rows of 8 bytes: luma rows then one chroma row.
  std::vector<uint8_t> nv12 = {10, 11, 12, 13, 0, 0, 0, 0, 20, 21, 22, 23, 0, 0, 0, 0, 100, 200, 101, 201, 0, 0, 0, 0};
  std::shared_ptr<IVideoFrame> frame =
      MFVideoCapturer::convertFrame(V4L2_PIX_FMT_NV12, 4, 2, 8, nv12.data(), nv12.size(), 77);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::NV12);
  EXPECT_EQ(frame->width(), 4);
  EXPECT_EQ(frame->height(), 2);
  EXPECT_EQ(frame->timestampNs(), 77);
  // Skips a row by the frame's own stride, which may differ from the source's 8 bytes. Reading 21
  // proves that the four padding bytes after 13 were not taken as pixels.
  EXPECT_EQ(frame->dataY()[frame->strideY() + 1], 21);
  EXPECT_EQ(frame->dataUV()[0], 100);
  EXPECT_EQ(frame->dataUV()[1], 200);
  // Two luma rows and one chroma row of 8 bytes need 24, so 23 is short and yields null, although
  // the missing byte is only padding.
  EXPECT_EQ(MFVideoCapturer::convertFrame(V4L2_PIX_FMT_NV12, 4, 2, 8, nv12.data(), nv12.size() - 1, 0), nullptr);

  // 4x2 YUYV with rows of 12 bytes: Y0 U Y1 V groups; chroma from the even row only.
  std::vector<uint8_t> yuyv = {1, 50, 2, 60, 3, 51, 4, 61, 9, 9, 9, 9, 5, 90, 6, 91, 7, 92, 8, 93, 9, 9, 9, 9};
  frame = MFVideoCapturer::convertFrame(V4L2_PIX_FMT_YUYV, 4, 2, 12, yuyv.data(), yuyv.size(), 0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::NV12);
  const uint8_t expectedLuma[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 4; ++col) EXPECT_EQ(frame->dataY()[row * frame->strideY() + col], expectedLuma[row][col]);
  }
  // Row 0 holds chroma 50, 60, 51, 61 and row 1 holds 90 to 93. Averaging the rows or taking the
  // odd one would give other values.
  const uint8_t expectedChroma[4] = {50, 60, 51, 61};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frame->dataUV()[i], expectedChroma[i]);
  EXPECT_EQ(MFVideoCapturer::convertFrame(V4L2_PIX_FMT_YUYV, 4, 2, 12, yuyv.data(), 23, 0), nullptr);

  // XBGR32 bytes are B, G, R, X: a BGRA frame, rows of 20 bytes.
  std::vector<uint8_t> xbgr(40, 0);
  // Byte 20 starts the second row: each row has 16 pixel bytes and 4 of padding. The stride of 20
  // is expected to carry over to the frame, so the same offset finds the pixel there.
  xbgr[20] = 1, xbgr[21] = 2, xbgr[22] = 3;
  frame = MFVideoCapturer::convertFrame(V4L2_PIX_FMT_XBGR32, 4, 2, 20, xbgr.data(), xbgr.size(), 0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::BGRA);
  EXPECT_EQ(frame->strideY(), 20);
  EXPECT_EQ(frame->dataY()[20], 1);
  EXPECT_EQ(frame->dataY()[22], 3);
  // 36 bytes hold both rows' pixels (20 + 16) but not the last row's padding, and the buffer still
  // counts as short.
  EXPECT_EQ(MFVideoCapturer::convertFrame(V4L2_PIX_FMT_XBGR32, 4, 2, 20, xbgr.data(), 36, 0), nullptr);

  // Formats that make no frames.
  EXPECT_EQ(MFVideoCapturer::convertFrame(V4L2_PIX_FMT_MJPEG, 4, 2, 0, xbgr.data(), xbgr.size(), 0), nullptr);
  EXPECT_EQ(MFVideoCapturer::convertFrame(V4L2_PIX_FMT_NV12, 0, 2, 0, xbgr.data(), xbgr.size(), 0), nullptr);
}

// Feeds `count` NV12 4x2 frames at 60 fps starting at frame `first` and waits until the capturer
// handed every one of them back.
void feedSixtyFps(Rig& rig, const std::string& id, int first, int count) {
  // Read before feeding. Buffers may come back while the loop still runs, and a later reading
  // would include them and set a target that is never reached. With 60 already released, feeding
  // 60 waits for 120.
  const int target = rig.layer->released() + count;
  for (int i = first; i < first + count; ++i) rig.layer->feed(id, 12, 0x80, int64_t{i} * kSixtyFpsNs);
  // Dropped frames are released too, so this wait works at any pacing rate. A failing ASSERT here
  // leaves only this helper, not the calling test.
  ASSERT_TRUE(rig.layer->waitReleased(target, kWait));
}

TEST(MFVideoCapturerTest, PacesToTheConfiguredRateByDropping) {
  struct Case {
    const char* name;
    int rate;
    size_t delivered;  // of 60 frames at 60 fps
  };
  // Frames 0 to 59 cover about one second, so the delivered count equals the rate: every second
  // frame at 30, every fourth at 15, all of them at 60.
  const Case cases[] = {{"60 to 30", 30, 30}, {"rate 0 paces at 30", 0, 30}, {"60 to 15", 15, 15}, {"60 to 60", 60, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.layer->plug(camera("/dev/video0", "cam"));
    MFVideoCapturer capturer(rig.deps());
    Recorder recorder;
    recorder.attach(capturer);
    CameraCaptureConfig config;
    config.frameRate = c.rate;
    ASSERT_EQ(capturer.initialize(config), 0);
    ASSERT_EQ(capturer.start(), 0);
    feedSixtyFps(rig, "/dev/video0", 0, 60);
    // Read right after the last buffer came back, so the count is exact only if the capturer calls
    // the frame callback before it releases the buffer.
    EXPECT_EQ(recorder.frameCount(), c.delivered);
    capturer.release();
  }
}

// Frames are numbered on across the phases (0, 60, 120) so that capture time never runs backwards.
// The second of frames after the change to 10 fps adds 10, taking the total from 30 to 40.
TEST(MFVideoCapturerTest, ARateChangeRestartsPacingAtTheNextFrame) {
  Rig rig;
  rig.layer->plug(camera("/dev/video0", "cam"));
  MFVideoCapturer capturer(rig.deps());
  Recorder recorder;
  recorder.attach(capturer);
  CameraCaptureConfig config;
  config.frameRate = 30;
  ASSERT_EQ(capturer.initialize(config), 0);
  ASSERT_EQ(capturer.start(), 0);
  feedSixtyFps(rig, "/dev/video0", 0, 60);
  EXPECT_EQ(recorder.frameCount(), 30u);
  config.frameRate = 10;
  EXPECT_EQ(capturer.updateConfig(config), 0);
  EXPECT_EQ(capturer.config().frameRate, 10);
  feedSixtyFps(rig, "/dev/video0", 60, 60);
  EXPECT_EQ(recorder.frameCount(), 40u);
  // Pacing survives stop and start.
  EXPECT_EQ(capturer.stop(), 0);
  EXPECT_FALSE(capturer.isCapturing());
  ASSERT_EQ(capturer.start(), 0);
  // Six frames span a tenth of a second, so one is due at 10 fps. A return to the earlier 30 fps
  // would deliver more.
  feedSixtyFps(rig, "/dev/video0", 120, 6);
  EXPECT_EQ(recorder.frameCount(), 41u);
}

// Repeated calls return 0 and not an error, and stop is accepted even before initialize. The log
// lines show that the second initialize and start took the early way out.
TEST(MFVideoCapturerTest, StartTwiceAndStopWhenStoppedAreHarmless) {
  test_support::LogCapture log(rtc::LS_VERBOSE);
  Rig rig;
  rig.layer->plug(camera("/dev/video0", "cam"));
  MFVideoCapturer capturer(rig.deps());
  EXPECT_EQ(capturer.stop(), 0);
  ASSERT_EQ(capturer.initialize(CameraCaptureConfig{}), 0);
  EXPECT_EQ(capturer.initialize(CameraCaptureConfig{}), 0);
  EXPECT_TRUE(log.contains("MFVideoCapturer already initialized"));
  ASSERT_EQ(capturer.start(), 0);
  EXPECT_EQ(capturer.start(), 0);
  EXPECT_TRUE(log.contains("Already capturing"));
  EXPECT_TRUE(capturer.isCapturing());
  EXPECT_EQ(capturer.stop(), 0);
  EXPECT_EQ(capturer.stop(), 0);
  capturer.release();
  EXPECT_FALSE(capturer.isInitialized());
  // It can be initialised again after a release.
  ASSERT_EQ(capturer.initialize(CameraCaptureConfig{}), 0);
  EXPECT_EQ(capturer.start(), 0);
}

// Starting from the first camera, three switches visit the second, the third and then the first
// again, which covers the wrap at the end of the list. Capture must continue across each switch
// without another start.
TEST(MFVideoCapturerTest, SwitchCameraCyclesTheListAndStoresEachFacing) {
  Rig rig;
  rig.layer->plug(camera("/dev/video0", "Front"));
  rig.layer->plug(camera("/dev/video2", "USB"));
  rig.layer->plug(camera("/dev/video4", "Front Two"));
  MFVideoCapturer capturer(rig.deps());
  Recorder recorder;
  recorder.attach(capturer);
  EXPECT_EQ(capturer.switchCamera(), -1);  // not initialised
  CameraCaptureConfig config;
  config.frameRate = 60;
  ASSERT_EQ(capturer.initialize(config), 0);
  ASSERT_EQ(capturer.start(), 0);
  const struct {
    const char* id;
    CameraFacing facing;
  } order[] = {{"/dev/video2", CAMERA_FACING_BACK}, {"/dev/video4", CAMERA_FACING_FRONT}, {"/dev/video0", CAMERA_FACING_FRONT}};
  int64_t frame = 0;
  for (const auto& step : order) {
    SCOPED_TRACE(step.id);
    ASSERT_EQ(capturer.switchCamera(), 0);
    EXPECT_EQ(capturer.facing(), step.facing);
    EXPECT_TRUE(capturer.isCapturing());
    ASSERT_TRUE(rig.layer->waitStreaming(step.id, kWait));
    const size_t before = recorder.frameCount();
    // Steps of 1000 frame intervals put the frames over 16 seconds apart, so pacing cannot drop
    // one and each switch must yield exactly one delivery.
    rig.layer->feed(step.id, 12, 1, (frame += 1000) * kSixtyFpsNs);
    ASSERT_TRUE(recorder.waitFrames(before + 1));
  }
}

TEST(MFVideoCapturerTest, SwitchCameraWithOneCameraFails) {
  Rig rig;
  rig.layer->plug(camera("/dev/video0", "cam"));
  MFVideoCapturer capturer(rig.deps());
  ASSERT_EQ(capturer.initialize(CameraCaptureConfig{}), 0);
  EXPECT_EQ(capturer.switchCamera(), -1);
}

TEST(MFVideoCapturerTest, DeviceFailuresBecomeErrorKinds) {
  struct Case {
    int error;
    int kind;
  };
  // Busy, no permission and no device have kinds of their own; other errors, such as EIO and
  // EINVAL, share kind 1. Kind 0 means no error.
  const Case cases[] = {{-EBUSY, 2}, {-EACCES, 3}, {-ENODEV, 4}, {-EIO, 1}, {-EINVAL, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    {
      Rig rig;
      FakeCameraLayer::Camera cam = camera("/dev/video0", "cam");
      cam.openError = c.error;
      rig.layer->plug(cam);
      MFVideoCapturer capturer(rig.deps());
      // An open error already shows in initialize, which opens the device, while the stream error
      // in the next block appears only at start.
      EXPECT_EQ(capturer.initialize(CameraCaptureConfig{}), -1);
      EXPECT_EQ(capturer.lastErrorKind(), c.kind);
    }
    {
      test_support::LogCapture log;
      Rig rig;
      FakeCameraLayer::Camera cam = camera("/dev/video0", "cam");
      cam.streamError = c.error;
      rig.layer->plug(cam);
      MFVideoCapturer capturer(rig.deps());
      ASSERT_EQ(capturer.initialize(CameraCaptureConfig{}), 0);
      EXPECT_EQ(capturer.lastErrorKind(), 0);
      EXPECT_EQ(capturer.start(), -1);
      EXPECT_EQ(capturer.lastErrorKind(), c.kind);
      EXPECT_FALSE(capturer.isCapturing());
      EXPECT_TRUE(log.contains(std::string("\"cam\" could not start: ") + cameraErrorText(c.kind)));
    }
  }
  // A kind outside the known ones gets the general text.
  EXPECT_STREQ(cameraErrorText(7), "camera capture failed");
}

// With no deviceId set, the capturer follows the selection, so losing the camera moves it to the
// next one. The error callback must stay silent, and the selection must name the new camera too.
TEST(MFVideoCapturerTest, UnpluggedCameraWhileFollowingMovesToTheNextCameraWithoutAnError) {
  test_support::LogCapture log;
  Rig rig;
  rig.layer->plug(camera("/dev/video0", "first"));
  rig.layer->plug(camera("/dev/video2", "second"));
  MFVideoCapturer capturer(rig.deps());
  Recorder recorder;
  recorder.attach(capturer);
  CameraCaptureConfig config;
  config.frameRate = 60;
  ASSERT_EQ(capturer.initialize(config), 0);
  ASSERT_EQ(capturer.start(), 0);
  rig.layer->feed("/dev/video0", 12, 1, 0);
  ASSERT_TRUE(recorder.waitFrames(1));

  rig.layer->unplug("/dev/video0");
  ASSERT_TRUE(rig.layer->waitStreaming("/dev/video2", kWait));
  // Stamped 1000 intervals after the first frame, so that pacing at 60 fps cannot be the reason
  // for a missing second frame.
  rig.layer->feed("/dev/video2", 12, 2, 1000 * kSixtyFpsNs);
  ASSERT_TRUE(recorder.waitFrames(2));
  EXPECT_EQ(recorder.errorCount(), 0u);
  EXPECT_EQ(rig.selection.selectedCamera(), "/dev/video2");
  EXPECT_TRUE(capturer.isCapturing());
  EXPECT_TRUE(log.contains("camera \"/dev/video0\" lost -> /dev/video2"));
}

TEST(MFVideoCapturerTest, UnpluggedOnlyCameraReportsDisconnectedAndALaterStartReopensByName) {
  Rig rig;
  rig.layer->plug(camera("/dev/v4l/by-id/usb-cam", "Webcam"));
  MFVideoCapturer capturer(rig.deps());
  Recorder recorder;
  recorder.attach(capturer);
  ASSERT_EQ(capturer.initialize(CameraCaptureConfig{}), 0);
  ASSERT_EQ(capturer.start(), 0);
  rig.layer->unplug("/dev/v4l/by-id/usb-cam");
  ASSERT_TRUE(recorder.waitErrors(1));
  {
    // The error callback writes this list from another thread, so direct access to it takes the
    // recorder's mutex.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.errors[0].first, 4);
    EXPECT_EQ(recorder.errors[0].second, "\"Webcam\": camera disconnected or invalidated (ENODEV)");
  }
  EXPECT_FALSE(capturer.isCapturing());
  EXPECT_EQ(capturer.lastErrorKind(), 4);
  EXPECT_EQ(capturer.start(), -1);  // nothing to reopen yet

  // Plugged back under another node: found by its name.
  rig.layer->plug(camera("/dev/video7", "Webcam"));
  ASSERT_EQ(capturer.start(), 0);
  // A successful start clears the kind left by the disconnect.
  EXPECT_EQ(capturer.lastErrorKind(), 0);
  rig.layer->feed("/dev/video7", 12, 3, 0);
  ASSERT_TRUE(recorder.waitFrames(1));
  // Still one: the start that failed above reported through its return value and did not call the
  // error callback.
  EXPECT_EQ(recorder.errorCount(), 1u);
}

// A deviceId pins the capturer to one camera. Even with another camera available, the loss is
// reported, and the zero open count proves that the other one was not tried.
TEST(MFVideoCapturerTest, UnpluggedFixedCameraReportsAtOnce) {
  Rig rig;
  rig.layer->plug(camera("/dev/video0", "first"));
  rig.layer->plug(camera("/dev/video2", "second"));
  MFVideoCapturer capturer(rig.deps());
  Recorder recorder;
  recorder.attach(capturer);
  CameraCaptureConfig config;
  config.deviceId = "/dev/video2";
  ASSERT_EQ(capturer.initialize(config), 0);
  ASSERT_EQ(capturer.start(), 0);
  rig.layer->unplug("/dev/video2");
  ASSERT_TRUE(recorder.waitErrors(1));
  EXPECT_EQ(recorder.errors[0].first, 4);
  EXPECT_EQ(rig.layer->opens("/dev/video0"), 0);
}

TEST(MFVideoCapturerTest, FollowsTheSelectedCameraWhileCapturing) {
  Rig rig;
  rig.layer->plug(camera("/dev/video0", "first"));
  rig.layer->plug(camera("/dev/video2", "second"));
  ASSERT_EQ(rig.selection.selectCamera("/dev/video2"), 0);
  MFVideoCapturer capturer(rig.deps());
  Recorder recorder;
  recorder.attach(capturer);
  ASSERT_EQ(capturer.initialize(CameraCaptureConfig{}), 0);
  EXPECT_EQ(rig.layer->opens("/dev/video2"), 1);  // the selection is read at open
  ASSERT_EQ(capturer.start(), 0);

  ASSERT_EQ(rig.selection.selectCamera("/dev/video0"), 0);
  ASSERT_TRUE(rig.layer->waitStreaming("/dev/video0", kWait));
  rig.layer->feed("/dev/video0", 12, 1, 0);
  ASSERT_TRUE(recorder.waitFrames(1));
  EXPECT_EQ(recorder.errorCount(), 0u);
  // An id that is not in the list returns 1 and leaves the selection as it was.
  EXPECT_EQ(rig.selection.selectCamera("/dev/video9"), 1);
  EXPECT_EQ(rig.selection.selectedCamera(), "/dev/video0");

  // A released capturer is no longer told.
  capturer.release();
  ASSERT_EQ(rig.selection.selectCamera("/dev/video2"), 0);
  // Still the one open from initialize: after release, a new selection must not make the capturer
  // open a device.
  EXPECT_EQ(rig.layer->opens("/dev/video2"), 1);
}

// An owner may destroy the capturer from any of its callbacks: the thread that runs the callback
// is let go (a join would wait for itself) and finishes on its own, closing the device it read.
TEST(MFVideoCapturerTest, OwnerCanDestroyTheCapturerFromItsOwnCallbacks) {
  enum class From { kFrame, kCaptureError, kWorkerError };
  const struct {
    const char* name;
    From from;
  } cases[] = {{"frame callback", From::kFrame},
               {"error callback on the capture thread", From::kCaptureError},
               {"error callback on the selection worker", From::kWorkerError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first in the loop body so that it is destroyed last and still captures lines logged
    // while the other objects go away.
    test_support::LogCapture log;
    Rig rig;
    rig.layer->plug(camera("/dev/video0", "cam"));
    auto owner = std::make_unique<MFVideoCapturer>(rig.deps());
    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;
    auto destroy = [&] {
      // Runs the whole destructor on the callback's thread before the flag is set, so a destructor
      // that joined this thread would never return and the wait below would time out.
      owner.reset();
      std::lock_guard<std::mutex> lock(mutex);
      destroyed = true;
      // Notifies with the lock held, so the test cannot wake, leave the scope and destroy the
      // condition variable while this call is still using it.
      changed.notify_all();
    };
    CameraCaptureConfig config;
    // The worker reports a lost camera only for a capturer that follows the selection.
    if (c.from != From::kWorkerError) config.deviceId = "/dev/video0";
    ASSERT_EQ(owner->initialize(config), 0);
    if (c.from == From::kFrame) {
      owner->setFrameCallback([&](const std::shared_ptr<IVideoFrame>&) { destroy(); });
    } else {
      owner->setErrorCallback([&](int, const std::string&) { destroy(); });
    }
    ASSERT_EQ(owner->start(), 0);
    // The device must be streaming before the unplug; otherwise start itself could fail and the
    // callback under test would not run.
    ASSERT_TRUE(rig.layer->waitStreaming("/dev/video0", kWait));
    if (c.from == From::kFrame) {
      rig.layer->feed("/dev/video0", 12, 1, 0);
    } else {
      rig.layer->unplug("/dev/video0");
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return destroyed; }));
    }
    // The same line is expected in all three cases, including the frame callback, despite its
    // wording.
    EXPECT_TRUE(log.contains("released from its own error callback - must be posted"));
    EXPECT_TRUE(log.contains("MFVideoCapturer released"));
    // The thread that was let go closes its handle after the destructor has returned, so the test
    // waits for the close instead of checking once.
    EXPECT_TRUE(rig.layer->waitAllClosed(kWait));
  }
}

}  // namespace
}  // namespace halvo
