#include "encoder/webrtc_video_encoder_factory.h"

#include <mfx/mfxdefs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "encoder/amf_video_encoder_core.h"
#include "encoder/video_encoder_fallback_wrapper.h"
#include "engine/engine_utils.h"
#include "gtest/gtest.h"
#include "h264_test_streams.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/mf/video_encode_transform.h"
#include "runtime/internal_config.h"
#include "tests/src/encoder/encoder_test_support.h"
#include "tests/src/encoder/fake_runtimes/fake_vendor_journal.h"
#include "tests/src/encoder/vendor_runtime_support.h"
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
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: no AMD GPU / AMF runtime"));
  EXPECT_TRUE(logs.contains("AMF not available, trying MF encoder"));
  EXPECT_TRUE(logs.contains("Failed to create MFVideoEncoderCore"));
  EXPECT_TRUE(logs.contains("Created WebRTC built-in H.264 encoder as fallback"));
}

TEST_F(EncoderFactoryTest, AnAmdGpuWithItsRuntimePutsTheAmfCoreInTheChain) {
  std::vector<testing::FakePciGpu> amdOnly = testing::threeVendorGpus();
  amdOnly.erase(amdOnly.begin(), amdOnly.begin() + 2);
  testing::FakeVendorRuntimes fakes(amdOnly);
  AmfVideoEncoderCore::forgetRuntimeForTesting();
  EncoderCoreMakers makers;  // the Quick Sync and AMF cores decide themselves
  makers.nvenc = [] { return std::unique_ptr<IVideoEncoderCore>(); };
  makers.mf = [] { return std::unique_ptr<IVideoEncoderCore>(); };
  setEncoderCoreMakersForTest(makers);
  WebRTCVideoEncoderFactory factory({"H264"});
  test_support::LogCapture logs(rtc::LS_INFO);
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  auto* wrapper = dynamic_cast<VideoEncoderFallbackWrapper*>(encoder.get());
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(wrapper->entries().size(), 2u);
  EXPECT_EQ(wrapper->entries()[0].name, "AMD AMF");
  EXPECT_EQ(wrapper->entries()[1].name, "OpenH264");
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: no Intel GPU"));
  EXPECT_TRUE(logs.contains("Created AmfVideoEncoderCore with VideoEncoderImpl wrapper"));
  encoder.reset();
  AmfVideoEncoderCore::forgetRuntimeForTesting();
}

// The Quick Sync core on the fake Intel runtime encodes until the runtime fails every frame; after
// the third failure OpenH264 takes over and encodes that same frame as a key frame.
TEST_F(EncoderFactoryTest, AVendorCoreFailingAtRunTimeHandsTheFrameToOpenH264AsAKeyFrame) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed (scripts/setup installs it)";
  std::vector<testing::FakePciGpu> intelOnly = testing::threeVendorGpus();
  intelOnly.resize(1);
  testing::FakeVendorRuntimes fakes(intelOnly);
  EncoderCoreMakers makers;  // the Quick Sync core decides itself
  makers.nvenc = [] { return std::unique_ptr<IVideoEncoderCore>(); };
  makers.amf = [] { return std::unique_ptr<IVideoEncoderCore>(); };
  makers.mf = [] { return std::unique_ptr<IVideoEncoderCore>(); };
  setEncoderCoreMakersForTest(makers);
  WebRTCVideoEncoderFactory factory({"H264"});
  test_support::LogCapture logs(rtc::LS_INFO);
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_NE(encoder, nullptr);
  testing::CollectingCallback callback;
  encoder->RegisterEncodeCompleteCallback(&callback);
  const webrtc::VideoCodec settings = testing::h264Settings(320, 240);
  ASSERT_EQ(encoder->InitEncode(&settings, testing::encoderSettings()), 0);
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "INTEL QSV");

  std::vector<int32_t> results;
  for (int i = 0; i < 6; ++i) {
    if (i == 2)
      fakeVendorFailOn("MFXVideoENCODE_EncodeFrameAsync", MFX_ERR_DEVICE_FAILED, -1);
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(320, 240);
    webrtc::I420Buffer::SetBlack(buffer.get());
    std::memset(buffer->MutableDataY(), 40 + i * 20, static_cast<size_t>(buffer->StrideY()) * 240);
    const std::vector<webrtc::VideoFrameType> types = {i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                              : webrtc::VideoFrameType::kVideoFrameDelta};
    results.push_back(encoder->Encode(
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(i * 3000).build(), &types));
  }
  EXPECT_EQ(results, (std::vector<int32_t>{WEBRTC_VIDEO_CODEC_OK, WEBRTC_VIDEO_CODEC_OK,
                                           WEBRTC_VIDEO_CODEC_NO_OUTPUT, WEBRTC_VIDEO_CODEC_NO_OUTPUT,
                                           WEBRTC_VIDEO_CODEC_OK, WEBRTC_VIDEO_CODEC_OK}));
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: EncodeFrameAsync failed: -17", rtc::LS_ERROR));
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "OpenH264");
  // Two pictures from the Quick Sync core, then OpenH264 from the failing frame on, key first.
  ASSERT_EQ(callback.images.size(), 4u);
  EXPECT_EQ(callback.images[1].rtpTimestamp, 3000u);
  EXPECT_TRUE(callback.images[2].key);
  EXPECT_EQ(callback.images[2].rtpTimestamp, 12000u);
  h264_test::Bytes stream;
  for (size_t i = 2; i < callback.images.size(); ++i)
    stream.insert(stream.end(), callback.images[i].data.begin(), callback.images[i].data.end());
  const std::string path = dir_.path() + "/after.h264";
  ASSERT_TRUE(h264_test::writeFile(path, stream));
  EXPECT_EQ(h264_test::ffmpegFrameMd5(path).size(), 2u);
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

// Screen frames arrive as textures, which the Media Foundation core refuses: after its third
// failure OpenH264 takes over with a key frame, and the stream goes on.
TEST_F(EncoderFactoryTest, TextureFramesFallBackToOpenH264AndTheStreamGoesOn) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed (scripts/setup installs it)";
  WebRTCVideoEncoderFactory factory({"H264"});
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_NE(encoder, nullptr);
  testing::CollectingCallback callback;
  encoder->RegisterEncodeCompleteCallback(&callback);
  const webrtc::VideoCodec settings = testing::h264Settings(320, 240);
  ASSERT_EQ(encoder->InitEncode(&settings, testing::encoderSettings()), 0);

  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  D3D11CreateDevice(0, nullptr, &device, &context);
  std::vector<int32_t> results;
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> pixels(320 * 240 * 4);
    for (size_t p = 0; p < pixels.size(); ++p)
      pixels[p] = static_cast<uint8_t>((p / 4 % 320 + i * 8) & 0xFF);
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = 320;
    desc.Height = 240;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    D3D11_SUBRESOURCE_DATA data{pixels.data(), 320 * 4, 0};
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    ASSERT_EQ(device->CreateTexture2D(&desc, &data, &texture), S_OK);
    auto frame = makeD3D11TextureFrame(device.get(), texture.get(), 320, 240, 1000000 + i, 0, nullptr,
                                       DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, nullptr);
    const std::vector<webrtc::VideoFrameType> types = {i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                              : webrtc::VideoFrameType::kVideoFrameDelta};
    results.push_back(encoder->Encode(webrtc::VideoFrame::Builder()
                                          .set_video_frame_buffer(
                                              rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(frame))
                                          .set_timestamp_rtp(static_cast<uint32_t>(i * 3000))
                                          .build(),
                                      &types));
  }
  EXPECT_EQ(results[0], WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  EXPECT_EQ(results[1], WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  for (size_t i = 2; i < results.size(); ++i)
    EXPECT_EQ(results[i], WEBRTC_VIDEO_CODEC_OK) << i;
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "OpenH264");
  ASSERT_EQ(callback.images.size(), 10u);
  EXPECT_TRUE(callback.images[0].key);
  EXPECT_EQ(callback.images[0].rtpTimestamp, 6000u);  // the third frame, re-encoded as a key frame
  h264_test::Bytes stream;
  for (const auto& image : callback.images)
    stream.insert(stream.end(), image.data.begin(), image.data.end());
  const std::string path = dir_.path() + "/fallback.h264";
  ASSERT_TRUE(h264_test::writeFile(path, stream));
  EXPECT_EQ(h264_test::ffmpegFrameMd5(path).size(), 10u);
}

TEST_F(EncoderFactoryTest, ForceSoftwareGivesOpenH264AloneAndAsksForCpuFrames) {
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
