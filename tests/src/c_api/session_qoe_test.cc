#include "c_api/session_qoe.h"

#include "gtest/gtest.h"

namespace halvo::capi {
namespace {

EngineQoeReadings readings(bool oneToOne) {
  EngineQoeReadings r;
  r.oneToOne = oneToOne;
  r.local.videoBitrateKbps = 900;
  r.local.audioBitrateKbps = 0;
  r.local.fps = 29.5;
  r.local.width = 1280;
  r.local.height = 0;
  r.local.rttMs = 0;
  r.local.lossRate = 0.05;
  r.local.remoteAddress = "10.0.0.2";
  r.local.remotePort = 0;
  r.downlink.lossRate = 0.02;
  r.downlink.fps = 0.4;
  r.downlink.packetsLost = -1;
  StreamStats remote;
  remote.userId = "u1";
  remote.lossRate = 0.01;
  remote.rttMs = 12.5;
  remote.freezeDurationMs = 30;
  r.remotes.push_back(remote);
  r.publish.known = true;
  r.publish.videoBitrateKbps = 2000;
  r.publish.alone = 1;
  r.usage.processCpuPercent = 12.5;
  r.usage.systemCpuPercent = -1;
  r.usage.workingSetMiB = 0;
  r.sampleIntervalMs = 30000;
  return r;
}

TEST(SessionQoeSamplingTest, CopiesOnlyMeasuredFigures) {
  const qoe::CallQoeSample s = buildCallQoeSample(readings(false));
  EXPECT_EQ(s.sendVideoBitrateKbps, 900);
  EXPECT_FALSE(s.sendAudioBitrateKbps);
  EXPECT_EQ(s.sendVideoFps, 30);
  EXPECT_EQ(s.sendVideoWidth, 1280);
  EXPECT_FALSE(s.sendVideoHeight);
  EXPECT_FALSE(s.rttMs);
  EXPECT_FALSE(s.mediaRemotePort);
  EXPECT_EQ(s.mediaRemoteIp, "10.0.0.2");
  EXPECT_EQ(s.downlinkVideoFps, 0);  // measured (above 0), then rounded
  EXPECT_EQ(s.downlinkPacketsLost, -1);
  EXPECT_EQ(s.targetVideoBitrateKbps, 2000);
  EXPECT_TRUE(s.publish.valid);
  EXPECT_TRUE(s.publish.alone);
  EXPECT_EQ(s.appCpu, 12.5);
  EXPECT_FALSE(s.systemCpu);
  EXPECT_EQ(s.memoryMb, 0.0);
  EXPECT_EQ(s.sampleIntervalMs, 30000);
  ASSERT_EQ(s.remoteStreams.size(), 1u);
  EXPECT_EQ(s.remoteStreams[0].peerId, "u1");
  EXPECT_EQ(s.remoteStreams[0].rttMs, 12.5);
  EXPECT_EQ(s.remoteStreams[0].videoFreezeMs, 30);
}

TEST(SessionQoeSamplingTest, UplinkLossIsInPercentForOneToOneOnly) {
  const qoe::CallQoeSample group = buildCallQoeSample(readings(false));
  EXPECT_DOUBLE_EQ(*group.uplinkLoss, 0.05);
  EXPECT_DOUBLE_EQ(*group.downlinkLoss, 0.02);
  EXPECT_DOUBLE_EQ(*group.remoteStreams[0].loss, 0.01);

  const qoe::CallQoeSample oneToOne = buildCallQoeSample(readings(true));
  EXPECT_DOUBLE_EQ(*oneToOne.uplinkLoss, 5.0);
  EXPECT_FALSE(oneToOne.downlinkLoss);
  EXPECT_FALSE(oneToOne.remoteStreams[0].loss);
}

}  // namespace
}  // namespace halvo::capi
