#include <cerrno>

#include "gtest/gtest.h"
#include "platform/linux/camera/camera_device_layer.h"

namespace halvo::internal {
namespace {

TEST(CameraDeviceLayerTest, ErrnoValuesMapToCameraErrorKinds) {
  const struct {
    int error;
    int kind;
  } cases[] = {{-EBUSY, 2}, {-EACCES, 3}, {-ENODEV, 4}, {-ENOENT, 1}, {-EIO, 1}, {0, 1}};
  for (const auto& c : cases) EXPECT_EQ(cameraErrorKindOf(c.error), c.kind) << c.error;
}

TEST(CameraDeviceLayerTest, KernelLayerRefusesWhatIsNoCamera) {
  std::shared_ptr<ICameraDeviceLayer> layer = createV4l2CameraDeviceLayer();
  std::vector<ICameraDeviceLayer::Device> devices;
  EXPECT_EQ(layer->listDevices(&devices), 0);
  for (const ICameraDeviceLayer::Device& device : devices) EXPECT_FALSE(device.id.empty());

  EXPECT_EQ(layer->open("/dev/no-such-camera"), -ENOENT);
  const int handle = layer->open("/dev/null");
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(layer->formats(handle).empty());
  ICameraDeviceLayer::ActiveFormat active;
  EXPECT_LT(layer->setFormat(handle, ICameraDeviceLayer::Format{}, &active), 0);
  EXPECT_LT(layer->startStreaming(handle), 0);
  layer->wake(handle);
  ICameraDeviceLayer::Frame frame;
  EXPECT_EQ(layer->waitFrame(handle, 1000, &frame), 1);  // woken
  layer->close(handle);
  EXPECT_LT(layer->waitFrame(handle, 0, &frame), 0);     // closed
}

}  // namespace
}  // namespace halvo::internal
