/*
 * Exercises the desktop audio device, camera capturer and renderer through the interfaces their
 * factories return. The audio tests expect fixed defaults and device entries, while the camera
 * test adapts to what the machine lists. Calls report success as 0 and the failures tested here as
 * -1.
 */
#include "platform/desktop/desktop_platform.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace halvo {
namespace {


TEST(DesktopAudioDeviceTest, FreshDeviceHasTheDefaults) {
  std::unique_ptr<IAudioDevice> device = createDesktopAudioDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->isInitialized());
  EXPECT_FALSE(device->isCapturing());
  EXPECT_FALSE(device->isPlaying());
  EXPECT_FALSE(device->isMuted());
  EXPECT_FLOAT_EQ(device->captureVolume(), 1.0f);
  EXPECT_FLOAT_EQ(device->playoutVolume(), 1.0f);
  EXPECT_TRUE(device->isAudioRouteToSpeaker());
}

TEST(DesktopAudioDeviceTest, KeepsSettingsAndReleaseStopsBothDirections) {
  // The capture has to exist before initialize() runs, or the line checked below would be missed.
  test_support::LogCapture log;
  std::unique_ptr<IAudioDevice> device = createDesktopAudioDevice();
  EXPECT_EQ(device->initialize(AudioDeviceConfig{}), 0);
  EXPECT_TRUE(log.contains("DesktopAudioDevice initialized"));
  EXPECT_EQ(device->startCapture(), 0);
  EXPECT_EQ(device->startPlayout(), 0);
  // The two volumes differ from each other and from the default 1.0, so an ignored or swapped
  // setter would show.
  EXPECT_EQ(device->setCaptureVolume(0.25f), 0);
  EXPECT_EQ(device->setPlayoutVolume(0.5f), 0);
  EXPECT_EQ(device->setMuted(true), 0);
  // The call returns 0 although the route stays on the speaker, so a caller must read the route
  // back to learn whether it changed.
  EXPECT_EQ(device->setAudioRouteToSpeaker(false), 0);
  EXPECT_TRUE(device->isAudioRouteToSpeaker());
  EXPECT_FLOAT_EQ(device->captureVolume(), 0.25f);
  EXPECT_FLOAT_EQ(device->playoutVolume(), 0.5f);
  EXPECT_TRUE(device->isMuted());

  // Capture and playout are both still running here, so release() itself has to end them.
  EXPECT_EQ(device->release(), 0);
  EXPECT_FALSE(device->isCapturing());
  EXPECT_FALSE(device->isPlaying());
  EXPECT_FALSE(device->isInitialized());
}

TEST(DesktopAudioDeviceTest, EnumeratesOneDefaultDevicePerDirection) {
  std::unique_ptr<IAudioDevice> device = createDesktopAudioDevice();
  // The argument selects the direction: true lists capture devices, false playout devices, and
  // isCapture in each entry agrees with it.
  const std::vector<AudioDeviceInfo> microphones = device->enumerateDevices(true);
  ASSERT_EQ(microphones.size(), 1u);
  EXPECT_EQ(microphones[0].id, "mic0");
  EXPECT_EQ(microphones[0].name, "Default Microphone");
  EXPECT_EQ(microphones[0].kind, 4);
  EXPECT_TRUE(microphones[0].isDefault);
  EXPECT_TRUE(microphones[0].isCapture);

  const std::vector<AudioDeviceInfo> speakers = device->enumerateDevices(false);
  ASSERT_EQ(speakers.size(), 1u);
  EXPECT_EQ(speakers[0].id, "speaker0");
  EXPECT_EQ(speakers[0].name, "Default Speaker");
  EXPECT_EQ(speakers[0].kind, 0);
  EXPECT_TRUE(speakers[0].isDefault);
  EXPECT_FALSE(speakers[0].isCapture);
}

TEST(DesktopPlatformTest, CameraCapturerListsTheMachinesCamerasAndTheRendererIsTheGpuOne) {
  std::unique_ptr<IVideoCapturer> camera = createCameraCapturer();
  ASSERT_NE(camera, nullptr);
  EXPECT_FALSE(camera->isInitialized());
  // Whatever cameras the machine has, each has an id and a name, and only the first is the default.
  const std::vector<CameraDeviceInfo> cameras = camera->enumerateDevices();
  for (size_t i = 0; i < cameras.size(); ++i) {
    EXPECT_FALSE(cameras[i].id.empty());
    EXPECT_FALSE(cameras[i].name.empty());
    EXPECT_EQ(cameras[i].isDefault, i == 0);
  }
  // Runs only where no camera is listed, so the test opens no real one. A start() after the failed
  // initialize() must fail too.
  if (cameras.empty()) {
    CameraCaptureConfig config;
    config.deviceId = "/dev/video-none";
    EXPECT_EQ(camera->initialize(config), -1);
    EXPECT_EQ(camera->start(), -1);
  }
  std::unique_ptr<IVideoRenderer> renderer = createD3D11VideoRenderer();
  ASSERT_NE(renderer, nullptr);
  EXPECT_FALSE(renderer->isInitialized());
  // The factory returns a renderer even though initializing it fails here, so a non-null pointer
  // alone does not mean that it can be used.
  EXPECT_EQ(renderer->initialize(0), -1);
}

}  // namespace
}  // namespace halvo
