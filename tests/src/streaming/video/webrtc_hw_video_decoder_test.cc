// The WebRTC decoder adapter over a scripted platform decoder and a simulated clock, and the
// library's WebRTC decoder factory.

#include "streaming/video/webrtc_hw_video_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "streaming/video/halvo_video_decoder_factory.h"
#include "streaming/video/video_frame_impl.h"
#include "system_wrappers/include/clock.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

// A platform decoder whose decode results are scripted and whose frames the test emits.
class ScriptedDecoder : public IVideoDecoder {
 public:
  struct Script {
    std::vector<bool> results;  // per decode call; true when exhausted
    bool fatal = false;
    std::string name = "Scripted";
    std::vector<int64_t> decoded;
    FrameDroppedCallback dropped;
    FrameCallback frames;
    int releases = 0;
  };

  explicit ScriptedDecoder(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  bool initialize(int, int, int, const uint8_t*, unsigned) override { return true; }
  bool decode(const uint8_t*, int, int64_t timestamp) override {
    const size_t call = script_->decoded.size();
    script_->decoded.push_back(timestamp);
    return call < script_->results.size() ? script_->results[call] : true;
  }
  void release() override { ++script_->releases; }
  void reset() override {}
  void flush() override {}
  const char* name() const override { return script_->name.c_str(); }
  bool needsSoftwareFallback() const override { return script_->fatal; }
  void setCallback(FrameDroppedCallback callback) override { script_->dropped = std::move(callback); }
  void setFrameCallback(FrameCallback callback) override { script_->frames = std::move(callback); }

 private:
  std::shared_ptr<Script> script_;
};

class Collector : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    timestamps.push_back(frame.timestamp());
    buffers.push_back(frame.video_frame_buffer());
    return 0;
  }
  std::vector<uint32_t> timestamps;
  std::vector<rtc::scoped_refptr<webrtc::VideoFrameBuffer>> buffers;
};

webrtc::EncodedImage image(uint32_t timestamp, bool key, size_t size = 8) {
  webrtc::EncodedImage out;
  std::vector<uint8_t> bytes(size, 0x11);
  out.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  out.SetTimestamp(timestamp);
  out._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  return out;
}

std::shared_ptr<IVideoFrame> smallFrame() {
  std::vector<uint8_t> y(16, 100), u(4, 128), v(4, 128);
  return VideoFrameImpl::createI420(4, 4, y.data(), 4, u.data(), 2, v.data(), 2, 0, 0);
}

struct Fixture {
  Fixture() : clock(1'000'000) {
    decoder = std::make_unique<WebRtcHwVideoDecoder>(
        kCodecIdH264,
        [this](int, const RendererDeviceInfo* device) -> std::unique_ptr<IVideoDecoder> {
          makes.push_back(device ? device->device : nullptr);
          if (device && device->device == refuse)
            return nullptr;
          auto s = std::make_shared<ScriptedDecoder::Script>();
          s->name = device ? "OnRenderer" : "OwnDevice";
          scripts.push_back(s);
          return std::make_unique<ScriptedDecoder>(s);
        },
        &clock);
    decoder->RegisterDecodeCompleteCallback(&collector);
  }
  bool configure() {
    webrtc::VideoDecoder::Settings settings;
    settings.set_max_render_resolution({320, 240});
    return decoder->Configure(settings);
  }
  ScriptedDecoder::Script& script() { return *scripts.back(); }

  webrtc::SimulatedClock clock;
  Collector collector;
  std::vector<ID3D11Device*> makes;
  std::vector<std::shared_ptr<ScriptedDecoder::Script>> scripts;
  ID3D11Device* refuse = nullptr;
  std::unique_ptr<WebRtcHwVideoDecoder> decoder;
};

TEST(WebRtcHwVideoDecoderTest, DecodeResultsAndTheTimestampQueue) {
  struct Case {
    const char* name;
    std::vector<bool> results;
    bool fatal;
    size_t size;
    std::vector<int32_t> codes;
    size_t pending_after;
  };
  const Case cases[] = {
      {"ok", {true, true}, false, 8, {WEBRTC_VIDEO_CODEC_OK, WEBRTC_VIDEO_CODEC_OK}, 2},
      {"empty image", {}, false, 0, {WEBRTC_VIDEO_CODEC_ERR_PARAMETER}, 0},
      {"failure removes its own timestamp", {true, false}, false, 8, {WEBRTC_VIDEO_CODEC_OK, WEBRTC_VIDEO_CODEC_ERROR}, 1},
      {"fatal failure empties the queue", {true, false}, true, 8,
       {WEBRTC_VIDEO_CODEC_OK, WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE}, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.decoder->Decode(image(1, true), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED) << c.name;
    ASSERT_TRUE(f.configure());
    f.script().results = c.results;
    f.script().fatal = c.fatal;
    for (size_t i = 0; i < c.codes.size(); ++i)
      EXPECT_EQ(f.decoder->Decode(image(100 + i, i == 0, c.size), false, 0), c.codes[i]) << c.name << " " << i;
    EXPECT_EQ(f.decoder->pendingTimestamps(), c.pending_after) << c.name;
  }
}

TEST(WebRtcHwVideoDecoderTest, FramesTakeTimestampsInInputOrderAndTheQueueKeepsTwelve) {
  Fixture f;
  ASSERT_TRUE(f.configure());
  for (uint32_t t = 1; t <= 13; ++t)
    f.decoder->Decode(image(t * 3000, t == 1), false, 0);
  EXPECT_EQ(f.decoder->pendingTimestamps(), 12u);
  f.script().frames(smallFrame());
  f.script().frames(smallFrame());
  EXPECT_EQ(f.collector.timestamps, (std::vector<uint32_t>{6000, 9000}));
  auto* native = dynamic_cast<HalvoNativeFrameBuffer*>(f.collector.buffers[0].get());
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->type(), webrtc::VideoFrameBuffer::Type::kNative);
  ASSERT_NE(native->ToI420(), nullptr);
  EXPECT_EQ(native->ToI420()->DataY()[0], 100);
  EXPECT_EQ(f.decoder->GetDecoderInfo().implementation_name, "OwnDevice");
  EXPECT_TRUE(f.decoder->GetDecoderInfo().is_hardware_accelerated);

  // A picture the front dropped gives its timestamp back and asks for a key frame.
  f.script().dropped(12000, true);
  f.script().frames(smallFrame());
  EXPECT_EQ(f.collector.timestamps.back(), 15000u);
  EXPECT_EQ(f.decoder->Decode(image(50000, false), false, 0), WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME);
  EXPECT_EQ(f.decoder->Decode(image(53000, false), false, 0), WEBRTC_VIDEO_CODEC_OK);

  f.decoder->Release();
  EXPECT_EQ(f.decoder->GetDecoderInfo().implementation_name, "HalvoHW");
  EXPECT_EQ(f.decoder->Decode(image(1, true), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

TEST(WebRtcHwVideoDecoderTest, RendererOfferMovesDecodingAtTheNextKeyFrame) {
  Fixture f;
  ASSERT_TRUE(f.configure());
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  ASSERT_EQ(D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &device, &context), S_OK);
  ASSERT_TRUE(f.decoder->binding()->offer(device.get(), context.get()));
  EXPECT_FALSE(f.decoder->binding()->offer(device.get(), context.get()));

  // Delta frames ask for a key frame at most once a second.
  const int32_t key = WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME;
  EXPECT_EQ(f.decoder->Decode(image(1, false), false, 0), key);
  EXPECT_EQ(f.decoder->Decode(image(2, false), false, 0), WEBRTC_VIDEO_CODEC_OK);
  f.clock.AdvanceTimeMicroseconds(900'000);
  EXPECT_EQ(f.decoder->Decode(image(3, false), false, 0), WEBRTC_VIDEO_CODEC_OK);
  f.clock.AdvanceTimeMicroseconds(200'000);
  EXPECT_EQ(f.decoder->Decode(image(4, false), false, 0), key);
  EXPECT_EQ(f.decoder->GetDecoderInfo().implementation_name, "OwnDevice");
  EXPECT_EQ(f.decoder->pendingTimestamps(), 4u);

  EXPECT_EQ(f.decoder->Decode(image(5, true), false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(f.makes.back(), device.get());
  EXPECT_EQ(f.decoder->GetDecoderInfo().implementation_name, "OnRenderer");
  EXPECT_EQ(f.scripts.front()->releases, 1);
  // Frames of the old decoder are forgotten; the key frame is the only one waiting.
  EXPECT_EQ(f.decoder->pendingTimestamps(), 1u);
  EXPECT_EQ(f.decoder->binding()->active_device, device.get());
  EXPECT_FALSE(f.decoder->binding()->offer(device.get(), context.get()));
}

TEST(WebRtcHwVideoDecoderTest, AFailedSwitchKeepsTheDecoderAndIgnoresLaterOffers) {
  Fixture f;
  ASSERT_TRUE(f.configure());
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  ASSERT_EQ(D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &device, &context), S_OK);
  f.refuse = device.get();
  test_support::LogCapture log;
  ASSERT_TRUE(f.decoder->binding()->offer(device.get(), context.get()));
  EXPECT_EQ(f.decoder->Decode(image(1, true), false, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_TRUE(log.contains("WebRtcHwVideoDecoder: HW decoder failed on the renderer device; staying on the current decoder"));
  EXPECT_EQ(f.decoder->GetDecoderInfo().implementation_name, "OwnDevice");
  EXPECT_EQ(f.scripts.size(), 1u);
  EXPECT_EQ(f.scripts.front()->decoded.size(), 1u);
  EXPECT_FALSE(f.decoder->binding()->offer(device.get(), context.get()));
  EXPECT_EQ(f.decoder->Decode(image(2, false), false, 0), WEBRTC_VIDEO_CODEC_OK);
}

TEST(HalvoVideoDecoderFactoryTest, AdvertisesTheHardwareCodecsAndLeavesOthersToSoftware) {
  auto factory = createHalvoVideoDecoderFactory({"h265", "H264", "VP9"});
  const std::vector<webrtc::SdpVideoFormat> formats = factory->GetSupportedFormats();
  // The software backend offers HEVC Main, so the probe finds it.
  ASSERT_TRUE(hardwareHevcDecoderAvailable());
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].name, "H265");
  EXPECT_TRUE(formats[0].parameters.empty());
  EXPECT_EQ(formats[1].name, "H264");
  EXPECT_EQ(formats[1].parameters.at("profile-level-id"), "42e01f");
  EXPECT_EQ(formats[1].parameters.at("packetization-mode"), "1");
  EXPECT_EQ(formats[1].parameters.at("level-asymmetry-allowed"), "1");

  EXPECT_FALSE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("VP9"), false).is_supported);
  EXPECT_TRUE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("h264"), true).is_supported);
  EXPECT_FALSE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("H264"), false).is_power_efficient);

  std::unique_ptr<webrtc::VideoDecoder> vp9 = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("VP9"));
  ASSERT_NE(vp9, nullptr);
  EXPECT_EQ(dynamic_cast<WebRtcHwVideoDecoder*>(vp9.get()), nullptr);
  // The stack has no H.265 decoder of its own: the bare adapter.
  std::unique_ptr<webrtc::VideoDecoder> h265 = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("H265"));
  ASSERT_NE(dynamic_cast<WebRtcHwVideoDecoder*>(h265.get()), nullptr);
  EXPECT_EQ(h265->GetDecoderInfo().implementation_name, "HalvoHW");
  std::unique_ptr<webrtc::VideoDecoder> h264 = factory->CreateVideoDecoder(formats[1]);
  ASSERT_NE(h264, nullptr);
  webrtc::VideoDecoder::Settings settings;
  settings.set_max_render_resolution({176, 144});
  settings.set_codec_type(webrtc::kVideoCodecH264);
  ASSERT_TRUE(h264->Configure(settings));
  EXPECT_NE(h264->GetDecoderInfo().implementation_name.find("D3D11-ChromiumH264"), std::string::npos);
}

}  // namespace
}  // namespace halvo::internal
