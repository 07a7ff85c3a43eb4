#include "encoder/webrtc_video_encoder_factory.h"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encoder/video_encoder_fallback_wrapper.h"
#include "gtest/gtest.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/mf/video_encode_transform.h"
#include "streaming/internal_config.h"
#include "tests/src/encoder/encoder_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

class EncoderFactoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    resetEncoderCoreMakersForTest();
    InternalConfig::instance().setPath("");
    setCpuFrameCopyRequired(false);
  }
  void writeConfig(const std::string& json) {
    const std::string path = dir_.path() + "/config.json";
    std::ofstream(path) << json;
    InternalConfig::instance().setPath(path);
  }
  test_support::TempDir dir_{"encoder-factory"};
};

TEST_F(EncoderFactoryTest, EnablesEncodableNamesKeepingTheirCase) {
  test_support::LogCapture logs(rtc::LS_INFO);
  WebRTCVideoEncoderFactory factory({"h264", "H265", "VP8"});
  ASSERT_EQ(factory.enabledCodecs(), std::vector<std::string>({"h264"}));
  EXPECT_TRUE(logs.contains("H265 not encodable on this platform, skipped"));
  EXPECT_TRUE(logs.contains("VP8 not encodable on this platform, skipped"));
  EXPECT_TRUE(logs.contains("Created, codecs=h264"));
  EXPECT_FALSE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("H265"), absl::nullopt).is_supported);
  EXPECT_TRUE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("H264"), absl::nullopt).is_supported);
}

TEST_F(EncoderFactoryTest, OffersTheStacksSixH264Formats) {
  WebRTCVideoEncoderFactory factory({"H264"});
  const std::vector<webrtc::SdpVideoFormat> formats = factory.GetSupportedFormats();
  ASSERT_EQ(formats.size(), 6u);
  // The same list the stack's own encoder advertises (and Chromium sends with).
  const std::vector<webrtc::SdpVideoFormat> stack = webrtc::SupportedH264Codecs();
  ASSERT_EQ(stack.size(), formats.size());
  for (size_t i = 0; i < formats.size(); ++i)
    EXPECT_EQ(formats[i], stack[i]) << formats[i].ToString();
  EXPECT_EQ(factory.GetImplementations(), formats);
  const webrtc::SdpVideoFormat::Parameters& first = formats[0].parameters;
  EXPECT_EQ(first.at("profile-level-id"), "42001f");
  EXPECT_EQ(first.at("packetization-mode"), "1");
  EXPECT_EQ(formats[1].parameters.at("packetization-mode"), "0");
}

TEST_F(EncoderFactoryTest, HardwareProbeSeamAnswersForHevc) {
  mf::setEncodeEntryPointProbeForTest([](bool hevc) { return hevc ? std::string() : "/dev/dri/renderD128"; });
  EXPECT_EQ(mf::enumerateVideoEncoders(true, false).size(), 1u);
  EXPECT_TRUE(mf::enumerateVideoEncoders(true, true).empty());
  mf::setEncodeEntryPointProbeForTest(nullptr);
  if (access("/dev/dri", F_OK) != 0) {  // without render nodes the real probe finds nothing
    EXPECT_TRUE(mf::findEncodeRenderNode(false).empty());
    EXPECT_FALSE(hardwareHevcEncoderAvailable());
  }
}

TEST_F(EncoderFactoryTest, H264ListIsEveryCreatedCoreThenOpenH264) {
  EncoderCoreMakers makers;
  makers.nvenc = [] { return std::make_unique<testing::ScriptedCore>("NVIDIA NVENC"); };
  makers.mf = [] { return std::unique_ptr<IVideoEncoderCore>(); };
  setEncoderCoreMakersForTest(makers);
  WebRTCVideoEncoderFactory factory({"H264"});
  test_support::LogCapture logs(rtc::LS_INFO);
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(factory.GetSupportedFormats()[0]);
  auto* wrapper = dynamic_cast<VideoEncoderFallbackWrapper*>(encoder.get());
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(wrapper->entries().size(), 2u);
  EXPECT_EQ(wrapper->entries()[0].name, "NVIDIA NVENC");
  EXPECT_EQ(wrapper->entries()[1].name, "OpenH264");
  EXPECT_TRUE(logs.contains("Created NvencVideoEncoderCore with VideoEncoderImpl wrapper"));
  EXPECT_TRUE(logs.contains("QSV not available, trying AMF encoder"));
  EXPECT_TRUE(logs.contains("Failed to create MFVideoEncoderCore"));
  EXPECT_TRUE(logs.contains("Created WebRTC built-in H.264 encoder as fallback"));
}

TEST_F(EncoderFactoryTest, DefaultChainIsMediaFoundationCoreThenOpenH264) {
  WebRTCVideoEncoderFactory factory({"H264"});
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  auto* wrapper = dynamic_cast<VideoEncoderFallbackWrapper*>(encoder.get());
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(wrapper->entries().size(), 2u);
  EXPECT_EQ(wrapper->entries()[0].name, "MFVideoEncoderCore");
  EXPECT_FALSE(cpuFrameCopyRequired());
}

TEST_F(EncoderFactoryTest, ForceSoftwareGivesOpenH264AloneAndNoH265) {
  writeConfig(R"({"encoder": {"force_software": true}})");
  EncoderCoreMakers makers;
  makers.nvenc = [] { return std::make_unique<testing::ScriptedCore>("NVIDIA NVENC"); };
  setEncoderCoreMakersForTest(makers);
  WebRTCVideoEncoderFactory factory({"H264"});
  test_support::LogCapture logs(rtc::LS_INFO);
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(dynamic_cast<VideoEncoderFallbackWrapper*>(encoder.get()), nullptr);
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "OpenH264");
  EXPECT_TRUE(cpuFrameCopyRequired());
  EXPECT_TRUE(logs.contains("encoder.force_software=true"));
}

TEST_F(EncoderFactoryTest, FormatNotEnabledGivesNothing) {
  WebRTCVideoEncoderFactory factory({"H264"});
  test_support::LogCapture logs(rtc::LS_WARNING);
  EXPECT_EQ(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")), nullptr);
  EXPECT_TRUE(logs.contains("VP8 not enabled on this factory"));
}

}  // namespace
}  // namespace halvo::internal
