/*
 * Tests the encoder core in two settings. MFCoreTest mostly drives it through VideoEncoderImpl
 * with the software H.264 encoder, and checks the collected images for key frames, size, rate and
 * decoded quality. MFCoreVaapiTest calls the core directly over a fake VA driver and reads the
 * shared journal to see which node, profile, rate and picture types reached the driver. In both,
 * the core must be initialised before frames go in, and each frame passes through prepareInput
 * before encode.
 */
#include "encoder/mf_video_encoder_core.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <va/va.h>

#include "encoder/video_encoder_impl.h"
#include "encoder/webrtc_encoder_adapter.h"
#include "engine/engine_utils.h"
#include "gtest/gtest.h"
#include "h264_test_streams.h"
#include "halvo/video_renderer.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/drm_adapters.h"
#include "platform/linux/h264hw/d3d11_chromium_h264_decoder.h"
#include "platform/linux/h264hw/ffmpeg_decode_backend.h"
#include "streaming/video/video_decoder.h"
#include "tests/src/encoder/encoder_test_support.h"
#include "tests/src/encoder/fake_runtimes/fake_vendor_journal.h"
#include "tests/src/encoder/vendor_runtime_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

using testing::CollectingCallback;

// Fresh noise every frame: more than any of the rates below can carry, so the rate control binds.
rtc::scoped_refptr<webrtc::I420Buffer> busyFrame(int width, int height, int index) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  // The seed depends on the index alone, so a given index and size always give the same picture,
  // while different indexes give different noise. Unsigned arithmetic wraps, which the generator
  // relies on.
  uint32_t state = 2654435761u * static_cast<uint32_t>(index + 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      // The shift leaves the top 7 bits, 0 to 127, so luma lies between 64 and 191.
      buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(64 + (state >> 25));
    }
  }
  // Chroma is flat grey at 128, which puts the noise in luma alone. Halves are rounded up so that
  // odd sizes are covered too.
  for (int y = 0; y < (height + 1) / 2; ++y) {
    std::memset(buffer->MutableDataU() + y * buffer->StrideU(), 128, (width + 1) / 2);
    std::memset(buffer->MutableDataV() + y * buffer->StrideV(), 128, (width + 1) / 2);
  }
  return buffer;
}

class MFCoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it.
  void open(int width, int height, int fps = 30) {
    auto core = MFVideoEncoderCore::create();
    // Taken before the move: encoder_ owns the core from the next line on, and core_ is valid only
    // as long as encoder_ lives.
    core_ = core.get();
    encoder_ = std::make_unique<VideoEncoderImpl>(std::move(core), 0, 0);
    encoder_->RegisterEncodeCompleteCallback(&callback_);
    const webrtc::VideoCodec settings = testing::h264Settings(width, height, fps);
    ASSERT_EQ(encoder_->InitEncode(&settings, testing::encoderSettings()), 0);
  }
  int32_t encode(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, uint32_t rtp, bool key = false) {
    // One entry, for the single stream these tests configure.
    const std::vector<webrtc::VideoFrameType> types = {key ? webrtc::VideoFrameType::kVideoFrameKey
                                                           : webrtc::VideoFrameType::kVideoFrameDelta};
    return encoder_->Encode(
        webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(rtp).build(), &types);
  }
  void setTarget(uint32_t bps, double fps = 30) {
    webrtc::VideoBitrateAllocation allocation;
    // The whole rate goes to spatial layer 0, temporal layer 0, so the allocation's sum equals the
    // target passed beside it.
    allocation.SetBitrate(0, 0, bps);
    encoder_->SetRates(
        webrtc::VideoEncoder::RateControlParameters(allocation, fps, webrtc::DataRate::BitsPerSec(bps)));
  }

  MFVideoEncoderCore* core_ = nullptr;
  std::unique_ptr<VideoEncoderImpl> encoder_;
  CollectingCallback callback_;
};

TEST_F(MFCoreTest, SoftwareTransformNamesItselfAndRefusesHevc) {
  auto core = MFVideoEncoderCore::create();
  EXPECT_EQ(core->name(), "MFVideoEncoderCore");
  EncoderCoreRates rates;
  rates.targetBitrate = 1000000;
  core->reconfigure(rates);  // before initialisation: nothing
  EncoderCoreConfig config;
  config.width = 320;
  config.height = 240;
  config.codec = EncoderCodec::H265;
  test_support::LogCapture logs(rtc::LS_ERROR);
  EXPECT_EQ(core->initialize(config), makeEncoderError(EncoderError::HardwareError));
  EXPECT_TRUE(logs.contains("No encoder found"));
  config.codec = EncoderCodec::H264;
  // The same core is used again, which shows that the refused H.265 attempt leaves it able to
  // initialise. Only after this success does name() give the encoder's name instead of the
  // class's.
  ASSERT_FALSE(core->initialize(config));
  EXPECT_EQ(core->name(), "x264 H264 Encoder");
  EXPECT_FALSE(core->initialize(config));  // already initialised: success, nothing changes
}

TEST_F(MFCoreTest, TextureFramesAreRefused) {
  open(320, 240);
  EncoderCoreFrame frame;
  // The size equals the configured one, so the refusal comes from the kind of buffer and not from
  // a mismatch in size.
  frame.frameBuffer = rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(nullptr, 320, 240);
  frame.output = EncodedImageBuffer::create(1024);
  test_support::LogCapture logs(rtc::LS_WARNING);
  EXPECT_EQ(core_->prepareInput(frame), makeEncoderError(EncoderError::HardwareError));
  EXPECT_TRUE(logs.contains("Unsupported buffer type: 0"));
}

TEST_F(MFCoreTest, KeyRequestGivesIdrNextAndParameterSetsOnKeys) {
  open(320, 240);
  // RTP video time runs at 90 kHz, so 3000 ticks are one frame at 30 fps. Frame 7 is the only one
  // with a key request; frame 0 must be a key without asking.
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(encode(testing::screenLikeFrame(320, 240, i), 3000 * i, i == 7), 0);
  ASSERT_EQ(callback_.images.size(), 12u);
  for (size_t i = 0; i < callback_.images.size(); ++i) {
    const bool expectKey = i == 0 || i == 7;
    EXPECT_EQ(callback_.images[i].key, expectKey) << i;
    EXPECT_EQ(callback_.images[i].idr, expectKey) << i;
    ParameterSets sets;
    extractParameterSets(callback_.images[i].data.data(), callback_.images[i].data.size(), false, sets);
    // A key picture needs both sets. On a delta picture the check passes when at least one of them
    // is absent.
    EXPECT_EQ(!sets.sps.empty() && !sets.pps.empty(), expectKey) << i;
  }
}

TEST_F(MFCoreTest, FramesOfAnotherSizeAreScaled) {
  open(320, 240);
  // One frame is larger and one smaller than the configured 320x240, and both are 16:9 where the
  // target is 4:3, so scaling is needed in both directions.
  ASSERT_EQ(encode(testing::screenLikeFrame(640, 360, 0), 0), 0);
  ASSERT_EQ(encode(testing::screenLikeFrame(160, 90, 1), 3000), 0);
  ASSERT_EQ(callback_.images.size(), 2u);
  EXPECT_EQ(callback_.images[1].width, 160);  // the request's size; the picture is the configured one
}

TEST_F(MFCoreTest, HalvingTheTargetCutsBytesPerFrameWithinASecond) {
  open(1280, 720);
  // At 30 fps, 4 Mbit/s is about 16,700 bytes per frame and 2 Mbit/s about 8,300. The limit of
  // three quarters is near 12,500, between the two, which leaves the rate control some slack.
  setTarget(4000000);
  uint32_t rtp = 0;
  int index = 0;
  // index and rtp are captured by reference and carry on from run to run, so noise is never
  // repeated and time never jumps back. Returns the mean size in whole bytes; frames must not be
  // 0.
  auto run = [&](int frames) {
    size_t bytes = 0;
    for (int i = 0; i < frames; ++i, ++index) {
      EXPECT_EQ(encode(busyFrame(1280, 720, index), rtp += 3000), 0);
      // Relies on the image having reached the callback by the time encode returns; otherwise the
      // previous image would be counted again.
      bytes += callback_.images.back().data.size();
    }
    return bytes / frames;
  };
  run(30);  // settle after the key frame
  const size_t before = run(30);
  setTarget(2000000);
  run(15);  // within the first half second
  // Covers frames 16 to 30 after the change, the second half of the first second.
  const size_t after = run(15);
  EXPECT_LT(after, before * 3 / 4) << "before " << before << " after " << after;
}

}  // namespace
}  // namespace halvo::internal

// The render nodes of the fake GPUs are plain files, which libdrm would not take for DRM nodes;
// libva asks it before it loads the fake driver. (Exported from the test program, so that it
// stands in for libdrm's.)
extern "C" __attribute__((visibility("default"))) int drmGetNodeTypeFromFd(int) {
  return 2;  // a render node
}

namespace halvo::internal {
namespace {

// The hardware transform is FFmpeg's VA-API encoder, here over a fake VA driver on the render
// nodes of a fake sysfs tree (an Intel, an NVIDIA and an AMD GPU).
class MFCoreVaapiTest : public ::testing::Test {
 protected:
  // Encodes `count` pictures of 320x240, the first of them with a key request when `key`.
  void encode(MFVideoEncoderCore& core, int count, bool key = false) {
    for (int i = 0; i < count; ++i) {
      EncoderCoreFrame frame;
      // frames_ is not reset between calls, so the picture content goes on changing across several
      // encode calls in one test.
      frame.frameBuffer = testing::screenLikeFrame(320, 240, frames_++);
      frame.frameType = key && i == 0 ? kFrameTypeKey : kFrameTypeDelta;
      ASSERT_FALSE(core.prepareInput(frame));
      ASSERT_FALSE(core.encode(frame));
    }
  }
  // A LUID of 0 stands for no configured adapter.
  static EncoderCoreConfig config(uint64_t adapterLuid) {
    EncoderCoreConfig config;
    config.width = 320;
    config.height = 240;
    config.bitrate = 2000000;
    config.frameRate = 30;
    config.adapterLuid = adapterLuid;
    return config;
  }
  std::vector<std::string> rates() { return runtimes_.calls("vadrv rate"); }

  // Members are set up before the test body runs, so the fake runtimes and the environment are in
  // place before a core first opens libva. The name and path variables make libva load the fake
  // driver from the test directory, and level 1 limits its messages to errors.
  testing::FakeVendorRuntimes runtimes_;
  test_support::ScopedEnv driver_{"LIBVA_DRIVER_NAME", std::string("tovrelafake")};
  test_support::ScopedEnv drivers_{"LIBVA_DRIVERS_PATH", std::string(TOVRELA_FAKE_RUNTIME_DIR)};
  test_support::ScopedEnv quiet_{"LIBVA_MESSAGING_LEVEL", std::string("1")};
  int frames_ = 0;
};

// The configured adapter's GPU encodes, at the encoder's GPU priority; without one, the first GPU
// that offers encoding. H.264 is the constrained baseline profile at a constant rate.
TEST_F(MFCoreVaapiTest, EncodesOnTheConfiguredGpuInBaselineAtConstantRate) {
  const std::string dri = runtimes_.root() + "/dev/dri/";
  struct Case {
    const char* name;
    uint64_t luid;
    std::string node;
  };
  // The node numbers differ from case to case, so taking the first GPU regardless of the adapter
  // would fail the first two cases.
  const Case cases[] = {{"AMD adapter", pciAddressLuid("0000:03:00.0"), dri + "renderD130"},
                        {"NVIDIA adapter", pciAddressLuid("0000:01:00.0"), dri + "renderD129"},
                        {"no adapter", 0, dri + "renderD128"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's calls, so the checks below see this core alone. The fake GPU list
    // survives the reset.
    fakeVendorReset();
    test_support::LogCapture logs(rtc::LS_INFO);
    auto core = MFVideoEncoderCore::create();
    ASSERT_FALSE(core->initialize(config(c.luid)));
    EXPECT_EQ(core->name(), "VA-API H264 Encoder");
    EXPECT_TRUE(logs.contains("MF encode"));
    encode(*core, 3);
    const std::vector<std::string> opens = runtimes_.calls("vadrv open");
    ASSERT_FALSE(opens.empty());
    // Checks every open and not just the last, so merely trying another GPU's node on the way
    // fails as well.
    for (const std::string& open : opens)
      EXPECT_EQ(open, "vadrv open " + c.node);
    // Comparing the whole list also demands that exactly one configuration was created.
    EXPECT_EQ(runtimes_.calls("vadrv config"),
              std::vector<std::string>{"vadrv config profile=" + std::to_string(VAProfileH264ConstrainedBaseline) +
                                       " rc=" + std::to_string(VA_RC_CBR)});
    EXPECT_EQ(rates().front(), "vadrv rate bits=2000000");
  }
}

// The encoder fixes its rate when opened: a new rate opens it again. A lower one applies at the
// next picture, a higher one at the next key frame; pictures keep coming through each reopening.
TEST_F(MFCoreVaapiTest, NewRatesReachTheEncoder) {
  auto core = MFVideoEncoderCore::create();
  ASSERT_FALSE(core->initialize(config(0)));
  // These five pictures run at the initial 2 Mbit/s and begin with the first IDR.
  encode(*core, 5);
  EncoderCoreRates rates;
  rates.targetBitrate = 1000000;
  core->reconfigure(rates);
  encode(*core, 1);
  // The local variable rates hides the fixture's method of that name, hence this->.
  EXPECT_EQ(this->rates().back(), "vadrv rate bits=1000000");
  // The reopened encoder starts a new sequence, so the first picture at the lower rate is an IDR
  // although no key was requested.
  EXPECT_EQ(runtimes_.calls("vadrv picture").back(), "vadrv picture idr=1");
  encode(*core, 3);

  rates.targetBitrate = 1500000;
  core->reconfigure(rates);
  // The increase is held back: three delta requests leave the last rate at 1000000 and the IDR
  // count at two, the opening one and the one from the decrease.
  encode(*core, 3);
  EXPECT_EQ(this->rates().back(), "vadrv rate bits=1000000");
  EXPECT_EQ(runtimes_.count("vadrv picture idr=1"), 2u);
  // The key request lets the waiting 1500000 through, and reopening for it adds just one IDR, the
  // third.
  encode(*core, 1, true);
  EXPECT_EQ(this->rates().back(), "vadrv rate bits=1500000");
  EXPECT_EQ(runtimes_.count("vadrv picture idr=1"), 3u);
  // 5 + 1 + 3 + 3 + 1 pictures were sent, so none was lost or doubled by the two reopenings.
  EXPECT_EQ(runtimes_.count("vadrv picture"), 13u);
}

// The 1080p clip through the chain, decoded by the library's own H.264 front.
TEST_F(MFCoreTest, ScreenClipDecodesAtHighQualityAndMatchesFfmpeg) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed (scripts/setup installs it)";
  const int width = 1920, height = 1080, frames = 20;
  open(width, height);
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> inputs;
  for (int i = 0; i < frames; ++i) {
    inputs.push_back(testing::screenLikeFrame(width, height, i));
    ASSERT_EQ(encode(inputs.back(), 3000 * i), 0);
  }
  ASSERT_EQ(callback_.images.size(), static_cast<size_t>(frames));
  // The images joined in order form one elementary stream, which is written to a file below for
  // ffmpeg. The library's decoder gets the same images one at a time.
  h264_test::Bytes stream;
  for (const auto& image : callback_.images)
    stream.insert(stream.end(), image.data.begin(), image.data.end());

  auto provider = std::make_shared<FfmpegDecodeBackendProvider>();
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, provider, &device, &context);
  RendererDeviceInfo info{device.get(), context.get(), nullptr};
  D3D11ChromiumH264Decoder decoder;
  // Given before initialize, so the decoder works on the device created above. info, device and
  // context are declared earlier than the decoder and therefore outlive it.
  decoder.setSharedDevice(&info);
  std::vector<std::shared_ptr<IVideoFrame>> decoded;
  // Frames are converted to I420 as they arrive, giving the planes in memory that the comparisons
  // below read.
  decoder.setFrameCallback([&](std::shared_ptr<IVideoFrame> frame) { decoded.push_back(frame->toI420()); });
  ASSERT_TRUE(decoder.initialize(kCodecIdH264, width, height, nullptr, 0));
  for (size_t i = 0; i < callback_.images.size(); ++i) {
    const auto& data = callback_.images[i].data;
    ASSERT_TRUE(decoder.decode(data.data(), static_cast<int>(data.size()), static_cast<int64_t>(i) * 1000));
  }
  // Brings out pictures the decoder may still hold, so the count is checked only after it.
  decoder.flush();
  ASSERT_EQ(decoded.size(), static_cast<size_t>(frames));

  std::vector<std::string> md5s;
  for (int i = 0; i < frames; ++i) {
    ASSERT_NE(decoded[i], nullptr);
    const double psnr = testing::lumaPsnr(inputs[i]->DataY(), inputs[i]->StrideY(), decoded[i]->dataY(),
                                          decoded[i]->strideY(), width, height);
    EXPECT_GE(psnr, 35.0) << "frame " << i;
    // Rows are gathered at their visible width, without stride padding, in the order Y, U, V. Each
    // frame hashes 1920 x 1080 x 3 / 2 = 3,110,400 bytes, and padding would make the hash depend
    // on the memory layout.
    std::vector<std::pair<const uint8_t*, size_t>> rows;
    const IVideoFrame& f = *decoded[i];
    for (int y = 0; y < height; ++y)
      rows.emplace_back(f.dataY() + static_cast<size_t>(y) * f.strideY(), width);
    for (int y = 0; y < height / 2; ++y)
      rows.emplace_back(f.dataU() + static_cast<size_t>(y) * f.strideU(), width / 2);
    for (int y = 0; y < height / 2; ++y)
      rows.emplace_back(f.dataV() + static_cast<size_t>(y) * f.strideV(), width / 2);
    md5s.push_back(h264_test::md5Hex(rows));
  }
  test_support::TempDir dir("mf-core");
  const std::string path = dir.path() + "/clip.h264";
  ASSERT_TRUE(h264_test::writeFile(path, stream));
  // H.264 defines decoding exactly, so both decoders must give identical bytes. The PSNR check
  // above measures the encoder's loss; this one checks the decoder.
  EXPECT_EQ(md5s, h264_test::ffmpegFrameMd5(path));
  std::string probe;
  testing::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height -of csv=p=0 " +
                          path,
                      &probe);
  // Searching for part of the text accepts "Constrained Baseline" as well. The height must read
  // 1080 although H.264 codes whole 16-line macroblock rows, here 1088 lines, so the stream has to
  // carry the cropping.
  EXPECT_NE(probe.find("Baseline,1920,1080"), std::string::npos) << probe;
}

}  // namespace
}  // namespace halvo::internal
