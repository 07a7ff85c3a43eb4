/*
 * Checks the process scheduling class, the GPU thread priority and the NVIDIA power profile on a
 * machine that offers none of them, so the captured log shows what was tried. The latch remembers
 * the class it attempted even when the call is unavailable, which keeps repeated calls quiet.
 */
#include "platform/linux/gpu/gpu_priority.h"

#include "gtest/gtest.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/nvidia_power_profile.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

constexpr char kUnavailable[] = "GpuPriority: D3DKMTSetProcessSchedulingPriorityClass not available";

TEST(GpuPriorityLatchTest, NvidiaAdapterLatchesHighOnce) {
  test_support::LogCapture log;
  GpuPriorityLatch latch;
  latch.apply(0x10DE);
  // The first attempt failed, yet the second call logs nothing: the latch counts attempts, not
  // successes.
  latch.apply(0x10DE);
  EXPECT_EQ(latch.lastApplied(), GpuSchedulingClass::kHigh);
  EXPECT_EQ(log.count(kUnavailable), 1u);
}

TEST(GpuPriorityLatchTest, OtherVendorTriesRealtimeOnceUntilHighWasApplied) {
  test_support::LogCapture log;
  GpuPriorityLatch latch;
  latch.apply(0x8086);
  latch.apply(0x1002);
  EXPECT_EQ(latch.lastApplied(), GpuSchedulingClass::kRealtime);
  EXPECT_EQ(log.count(kUnavailable), 1u);

  latch.apply(0x10DE);
  EXPECT_EQ(latch.lastApplied(), GpuSchedulingClass::kHigh);
  // Once HIGH, another vendor's device does not move the process back to REALTIME.
  latch.apply(0x8086);
  EXPECT_EQ(latch.lastApplied(), GpuSchedulingClass::kHigh);
  // One line came from the REALTIME attempt and one from the step to HIGH; the last call adds
  // none.
  EXPECT_EQ(log.count(kUnavailable), 2u);
}

TEST(GpuPriorityTest, EachDeviceLogsItsThreadPriorityAttempt) {
  test_support::LogCapture log;
  // A null device returns before anything is logged.
  raiseGpuPriority(nullptr, "capture");
  EXPECT_TRUE(log.entries().empty());

  rtc::scoped_refptr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(0, nullptr, &device, nullptr), S_OK);
  raiseGpuPriority(device.get(), "encoder");
  raiseGpuPriority(device.get(), nullptr);
  // 0x80004001 is E_NOTIMPL. A null name is logged as "device".
  EXPECT_TRUE(log.contains("GpuPriority: encoder vendor=0x0000 SetGPUThreadPriority(7) hr=0x80004001"));
  EXPECT_TRUE(log.contains("GpuPriority: device vendor=0x0000 SetGPUThreadPriority(7) hr=0x80004001"));
}

TEST(NvidiaPowerProfileTest, MachineWithoutProfilesLogsNothing) {
  test_support::LogCapture log;
  ensureNvidiaPowerProfile();
  ensureNvidiaPowerProfile();
  EXPECT_FALSE(log.contains("NvPowerProfile"));
}

}  // namespace
}  // namespace halvo::internal
