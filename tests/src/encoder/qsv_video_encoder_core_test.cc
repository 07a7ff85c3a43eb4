/*
 * Runs the Quick Sync encoder core, with its texture input and region-based colour conversion,
 * against fake VA-API and MFX runtimes. The fixture writes the encoder config and supplies grey
 * CPU frames, while Capture plays the screen capturer with two shared textures. A frame goes
 * through prepareInput, which fills a VA surface, and then encode, whose fake bitstream is the
 * first 8 luma bytes of that surface. Results are read from the journal of vendor calls, the log,
 * the core's counters and the surface bytes themselves. Config switches have to be written before
 * initialize.
 */
#include "encoder/qsv_video_encoder_core.h"

#include <fstream>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "diagnostics/ts_probe.h"
#include "engine/engine_utils.h"
#include "gtest/gtest.h"
#include "platform/linux/capture/shared_output_latest.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "runtime/internal_config.h"
#include "tests/src/encoder/encoder_test_support.h"
#include "tests/src/encoder/fake_runtimes/fake_vendor_journal.h"
#include "tests/src/encoder/shared_capture_fixture.h"
#include "tests/src/encoder/vendor_runtime_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

using testing::FakePciGpu;
using testing::Capture;
using testing::FakeVendorRuntimes;
using testing::ManualClock;

// Holds what the tests share and undoes it afterwards. The config path and the CPU copy flag are
// process-wide, so a value left behind would change how the next test converts its frames.
class QsvCoreTest : public ::testing::Test {
 protected:
  // gtest calls TearDown even when an ASSERT has ended the test body early, so the cleanup is
  // placed here and not at the end of each test.
  void TearDown() override {
    InternalConfig::instance().setPath("");
    setCpuFrameCopyRequired(false);
  }
  // Takes the inside of the encoder object as raw JSON, so quotes and commas are up to the caller.
  void writeConfig(const std::string& encoderSection) {
    const std::string path = dir_.path() + "/config.json";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its path is handed over.
    std::ofstream(path) << "{\"encoder\": {" << encoderSection << "}}";
    InternalConfig::instance().setPath(path);
  }
  // Leaves the codec, bitrate, key frame interval and adapter at their defaults; a test that needs
  // others sets them on the returned copy.
  static EncoderCoreConfig config(int width, int height) {
    EncoderCoreConfig c;
    c.width = width;
    c.height = height;
    c.frameRate = 60;
    c.inputFormat = 0;
    return c;
  }
  // Fills a surface from a grey I420 frame and encodes it; the fake's bitstream is the surface's
  // first 8 luma bytes.
  static std::error_code encodeGrey(QsvVideoEncoderCore& core, int width, int height, uint8_t luma,
                                    EncoderCoreFrame& frame) {
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
    webrtc::I420Buffer::SetBlack(buffer.get());
    // SetBlack has already made the chroma neutral, and this replaces only the luma. The size may
    // differ from the encode size, in which case the core has to scale the frame.
    std::memset(buffer->MutableDataY(), luma, static_cast<size_t>(buffer->StrideY()) * height);
    frame.frameBuffer = buffer;
    frame.output = EncodedImageBuffer::create(4);
    // Encode runs only on a surface that was filled, so a failure of prepareInput is returned
    // unchanged.
    if (std::error_code result = core.prepareInput(frame))
      return result;
    return core.encode(frame);
  }
  // gtest builds a new fixture for each test, so each test writes its config.json into a folder of
  // its own.
  test_support::TempDir dir_{"qsv-core"};
};

TEST_F(QsvCoreTest, CreateNeedsAnIntelGpuAndTheRuntime) {
  test_support::LogCapture logs(rtc::LS_INFO);
  {
    FakeVendorRuntimes fakes;
    EXPECT_TRUE(QsvVideoEncoderCore::create());
  }
  std::vector<FakePciGpu> noIntel = testing::threeVendorGpus();
  // The first of the three GPUs is the Intel one. The fake runtimes are still installed, so the
  // refusal comes from the lack of an Intel adapter alone.
  noIntel.erase(noIntel.begin());
  FakeVendorRuntimes fakes(noIntel);
  EXPECT_FALSE(QsvVideoEncoderCore::create());
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: no Intel GPU"));
}

TEST_F(QsvCoreTest, InitializesOnVaApiInOrder) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  // The lambda runs only if initialize fails, and then adds the whole log to the failure message,
  // which shows the step that went wrong.
  ASSERT_FALSE(core.initialize(config(1920, 1080))) << [&] {
    std::string all;
    for (const auto& e : logs.entries())
      all += e.text + "\n";
    return all;
  }();
  // The VA display must be initialized before the session receives it, and the session needs both
  // the display and the allocator before the encoder is queried.
  const std::vector<std::string> expected = {
      "vaGetDisplayDRM",
      "vaInitialize",
      "MFXInit impl=" + std::to_string(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI),
      "MFXVideoCORE_SetHandle type=" + std::to_string(MFX_HANDLE_VA_DISPLAY),
      "MFXVideoCORE_SetFrameAllocator",
      "MFXSetPriority " + std::to_string(MFX_PRIORITY_HIGH),
      "MFXQueryVersion",
      "MFXVideoENCODE_Query lowPower=0",
  };
  const std::vector<std::string> journal = fakes.journal();
  ASSERT_GE(journal.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + expected.size()), expected);
  // The encoder's coded buffers and the input surfaces come from the core's allocator.
  EXPECT_EQ(fakes.count("vaCreateBuffer type=" + std::to_string(VAEncCodedBufferType)), 1u);
  // The height is rounded up to a multiple of 16: 1080 becomes 68 * 16 = 1088, while 1920 already
  // fits.
  EXPECT_EQ(fakes.calls("vaCreateSurfaces").front(),
            "vaCreateSurfaces format=" + std::to_string(VA_RT_FORMAT_YUV420) + " 1920x1088 count=2");
  EXPECT_EQ(core.surfaceCount(), 2u);
  // The bitstream buffer starts at the size of one uncompressed 4:2:0 picture, 1920 * 1080 * 3 / 2
  // = 3110400 bytes, taken from the visible height and not from the aligned 1088.
  EXPECT_EQ(core.bitstreamCapacity(), 1920u * 1080 * 3 / 2);
  EXPECT_EQ(core.attachedBuffers(), 3u);
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: MFX session opened on DXGI adapter 0 (device=0x00004680) API 1.35"));
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: QSV encoder initialized successfully - 1920x1080 codec=H264"));

  // Release closes the encoder (which frees its coded buffer), the surfaces, the session, the display.
  fakeVendorReset();
  // The coded buffer comes before the encoder's close entry because it is freed while the encoder
  // is closing. The display goes last, since the buffers, the surfaces and the session all depend
  // on it.
  core.release();
  EXPECT_EQ(fakes.journal(), (std::vector<std::string>{"vaDestroyBuffer", "MFXVideoENCODE_Close",
                                                        "vaDestroySurfaces count=2", "MFXClose", "vaTerminate"}));
}

// Two roundings follow one another. Odd sizes first go up to even ones, because 4:2:0 chroma
// covers two pixels each way: 1279x721 becomes 1280x722. The surface is then aligned to 16, so 722
// becomes 736. The crop keeps the even size, and the surface size is larger.
TEST_F(QsvCoreTest, OddSizesRoundUpAndHevcDescribesTheAlignedPicture) {
  FakeVendorRuntimes fakes;
  for (EncoderCodec codec : {EncoderCodec::H264, EncoderCodec::H265}) {
    fakeVendorReset();
    QsvVideoEncoderCore core;
    EncoderCoreConfig c = config(1279, 721);
    c.codec = codec;
    ASSERT_FALSE(core.initialize(c));
    const mfxFrameInfo& info = core.videoParam().mfx.FrameInfo;
    EXPECT_EQ(info.CropW, 1280);
    EXPECT_EQ(info.CropH, 722);
    EXPECT_EQ(info.Width, 1280);
    EXPECT_EQ(info.Height, 736);
    // H265 attaches one more buffer than H264, the HEVC parameters, after the three coding
    // options.
    const std::string ext = codec == EncoderCodec::H265
                                ? "ext=" + std::to_string(MFX_EXTBUFF_CODING_OPTION) + "," +
                                      std::to_string(MFX_EXTBUFF_CODING_OPTION2) + "," +
                                      std::to_string(MFX_EXTBUFF_CODING_OPTION3) + "," +
                                      std::to_string(MFX_EXTBUFF_HEVC_PARAM)
                                : "ext=" + std::to_string(MFX_EXTBUFF_CODING_OPTION) + "," +
                                      std::to_string(MFX_EXTBUFF_CODING_OPTION2) + "," +
                                      std::to_string(MFX_EXTBUFF_CODING_OPTION3);
    const std::string init = fakes.calls("MFXVideoENCODE_Init").front();
    EXPECT_NE(init.find("1280x736 crop=1280x722"), std::string::npos) << init;
    EXPECT_NE(init.find(ext), std::string::npos) << init;
  }
}

TEST_F(QsvCoreTest, BitrateRuleAndGop) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  // MFX holds rates in 16-bit kbps fields with a shared multiplier. 200000000 bps is 200000 kbps
  // with a peak of 300000; divided by 4 the peak is 75000, still above 65535, so the multiplier is
  // 5 and the fields hold 40000 and 60000. A rate of 500 bps rounds down to 0 kbps and is raised
  // to 1. A key frame interval of 0 becomes the longest GOP, 65535.
  struct Case {
    int bitrate;
    int keyFrameInterval;
    const char* init;
  } cases[] = {
      {200000000, 0, "gop=65535 target=40000 max=60000 mult=5"},
      {500, 60, "gop=60 target=1 max=1 mult=1"},
      {4000000, 65535, "gop=65535 target=4000 max=6000 mult=1"},
  };
  for (const Case& c : cases) {
    fakeVendorReset();
    QsvVideoEncoderCore core;
    EncoderCoreConfig cfg = config(1280, 720);
    cfg.bitrate = c.bitrate;
    cfg.keyFrameInterval = c.keyFrameInterval;
    ASSERT_FALSE(core.initialize(cfg));
    EXPECT_NE(fakes.calls("MFXVideoENCODE_Init").front().find(c.init), std::string::npos)
        << fakes.calls("MFXVideoENCODE_Init").front();
  }
  // The log gives the real rate, before it is divided by the multiplier.
  EXPECT_TRUE(logs.contains("kbps=200000"));
}

TEST_F(QsvCoreTest, OldApiAttachesTheFirstCodingOptionOnly) {
  FakeVendorRuntimes fakes;
  // Makes the runtime report API 1.7. The core then attaches one extension buffer, against three
  // with the 1.35 runtime of the earlier test.
  fakeVendorSet("mfx.minor", 7);
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(1280, 720)));
  EXPECT_EQ(core.attachedBuffers(), 1u);
  EXPECT_NE(fakes.calls("MFXVideoENCODE_Init").front().find("ext=" + std::to_string(MFX_EXTBUFF_CODING_OPTION)),
            std::string::npos);
}

TEST_F(QsvCoreTest, LowPowerRefusedIsRetriedWithDriverDefault) {
  FakeVendorRuntimes fakes;
  // The switch is read from the config file, so it is written before the core is initialized.
  writeConfig("\"qsv_low_power\": true");
  fakeVendorSet("mfx.refuseLowPower", 1);
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(1280, 720)));
  // The space after the name keeps the MFXVideoENCODE_QueryIOSurf entries out of the result. Low
  // power is asked for first with 16, MFX_CODINGOPTION_ON, and then left to the driver with 0.
  EXPECT_EQ(fakes.calls("MFXVideoENCODE_Query "),
            (std::vector<std::string>{"MFXVideoENCODE_Query lowPower=16", "MFXVideoENCODE_Query lowPower=0"}));
  EXPECT_EQ(logs.count("QsvVideoEncoderCore: low-power encode refused, retrying with driver default"), 1u);
  // The stored parameters must show the mode that was accepted, not the one that was refused.
  EXPECT_EQ(core.videoParam().mfx.LowPower, 0);
}

TEST_F(QsvCoreTest, FailingStepsFallBackToSoftware) {
  // Each row fails one call once, and all of them end in FallbackToSoftware. Where a detail
  // carries a number it is the MFX status, such as -3 for UNSUPPORTED. A failing vaCreateSurfaces
  // returns the VA status 1, which is reported as -4, MFX_ERR_MEMORY_ALLOC.
  struct Case {
    const char* call;
    int status;
    const char* detail;
    const char* summary;
  } cases[] = {
      {"vaInitialize", -1, "vaInitialize failed", "MFX session open failed"},
      {"MFXInit", MFX_ERR_UNSUPPORTED, "MFXInit failed on DXGI adapter 0: -3", "MFX session open failed"},
      {"MFXVideoCORE_SetHandle", MFX_ERR_UNDEFINED_BEHAVIOR, "SetHandle(VA display) failed: -16",
       "MFX session open failed"},
      {"MFXVideoENCODE_Init", MFX_ERR_INVALID_VIDEO_PARAM, "Init failed, codec=H264", "Encoder configuration failed"},
      {"MFXVideoENCODE_GetVideoParam", MFX_ERR_UNKNOWN, "GetVideoParam failed: -1", "Encoder configuration failed"},
      {"MFXVideoENCODE_QueryIOSurf", MFX_ERR_UNKNOWN, "QueryIOSurf failed: -1", "Surface allocation failed"},
      {"vaCreateSurfaces", 1, "surface allocation failed: -4", "Surface allocation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    FakeVendorRuntimes fakes;
    fakeVendorFailOn(c.call, c.status, 1);
    test_support::LogCapture logs(rtc::LS_INFO);
    QsvVideoEncoderCore core;
    EXPECT_EQ(core.initialize(config(1280, 720)), makeEncoderError(EncoderError::FallbackToSoftware));
    EXPECT_TRUE(logs.contains(std::string("QsvVideoEncoderCore: ") + c.detail, rtc::LS_WARNING));
    EXPECT_TRUE(logs.contains(std::string("QsvVideoEncoderCore: ") + c.summary, rtc::LS_ERROR));
    // A failed MFXInit leaves no session to close, so that call is taken off the expected number.
    EXPECT_EQ(fakes.count("MFXClose"), fakes.count("MFXInit") - (std::string(c.call) == "MFXInit" ? 1 : 0));
    // Nothing is taken off here: a display that was obtained must be terminated even when
    // vaInitialize failed on it.
    EXPECT_EQ(fakes.count("vaTerminate"), fakes.count("vaGetDisplayDRM"));
    EXPECT_FALSE(core.initialize(config(1280, 720)));  // the failure was once
  }
}

// MFX names hardware adapters only up to the fourth, so index 4 cannot be addressed even when the
// config asks for it. The search then settles on the Intel GPU at index 1, which is
// MFX_IMPL_HARDWARE2 because the names count from 1.
TEST_F(QsvCoreTest, AdapterBeyondTheFourthIsSkipped) {
  std::vector<FakePciGpu> gpus;
  for (int i = 0; i < 4; ++i)
    gpus.push_back({"renderD" + std::to_string(128 + i), "0000:0" + std::to_string(i + 1) + ":00.0", kPciVendorAmd, 1});
  gpus.push_back({"renderD132", "0000:06:00.0", kPciVendorIntel, 0x56a0});
  gpus.push_back({"renderD133", "0000:07:00.0", kPciVendorIntel, 0x4680});
  // Turns one of the four AMD entries into an Intel GPU within reach; the two added above stand at
  // indices 4 and 5.
  gpus[1].vendor = kPciVendorIntel;
  FakeVendorRuntimes fakes(gpus);
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  EncoderCoreConfig c = config(1280, 720);
  c.adapterLuid = 0x060000;  // the Intel GPU at index 4
  ASSERT_FALSE(core.initialize(c));
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: Intel adapter at DXGI index 4 is beyond MFX_IMPL_HARDWARE4, skipped",
                            rtc::LS_WARNING));
  EXPECT_EQ(fakes.calls("MFXInit"),
            std::vector<std::string>{"MFXInit impl=" + std::to_string(MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_VAAPI)});
}

TEST_F(QsvCoreTest, EncodingKeyFramesBusyRetriesAndGrowth) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(1280, 720)));
  EncoderCoreFrame first;
  ASSERT_FALSE(encodeGrey(core, 1280, 720, 40, first));
  EXPECT_EQ(first.output->size(), 8u);
  EXPECT_EQ(first.output->data()[0], 40);
  EXPECT_EQ(first.frameType, kFrameTypeKey);
  // Two requests give one IDR; an I420 frame of another size is scaled to the encode size.
  core.requestKeyFrame();
  core.requestKeyFrame();
  EncoderCoreFrame keyed, after;
  // This one frame checks both things: the pending key request and the scaling from 640x360 to the
  // encode size.
  ASSERT_FALSE(encodeGrey(core, 640, 360, 50, keyed));
  ASSERT_FALSE(encodeGrey(core, 1280, 720, 60, after));
  EXPECT_EQ(keyed.frameType, kFrameTypeKey);
  EXPECT_EQ(keyed.output->data()[0], 50);
  EXPECT_EQ(after.frameType, kFrameTypeDelta);
  // Busy 49 times, then through; then busy 50 times: a hardware error.
  fakeVendorReset();
  // The core makes at most 50 attempts for a frame. 49 busy answers leave one attempt, which
  // succeeds, so the count is 50.
  fakeVendorFailOn("MFXVideoENCODE_EncodeFrameAsync", MFX_WRN_DEVICE_BUSY, 49);
  EncoderCoreFrame busy;
  EXPECT_FALSE(encodeGrey(core, 1280, 720, 70, busy));
  EXPECT_EQ(fakes.count("MFXVideoENCODE_EncodeFrameAsync"), 50u);
  // Clears the call count, so the 50 attempts of the next frame are not added to those of the last
  // one.
  fakeVendorReset();
  // The fiftieth busy answer uses up the last attempt. There is no call 51, and the busy status,
  // 2, is reported as the reason.
  fakeVendorFailOn("MFXVideoENCODE_EncodeFrameAsync", MFX_WRN_DEVICE_BUSY, 50);
  EncoderCoreFrame stuck;
  EXPECT_EQ(encodeGrey(core, 1280, 720, 80, stuck), makeEncoderError(EncoderError::HardwareError));
  EXPECT_EQ(fakes.count("MFXVideoENCODE_EncodeFrameAsync"), 50u);
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: EncodeFrameAsync failed: 2", rtc::LS_ERROR));
  // Not enough room: the bitstream buffer doubles and the frame goes through.
  const size_t before = core.bitstreamCapacity();
  fakeVendorFailOn("MFXVideoENCODE_EncodeFrameAsync", MFX_ERR_NOT_ENOUGH_BUFFER, 1);
  EncoderCoreFrame grown;
  EXPECT_FALSE(encodeGrey(core, 1280, 720, 90, grown));
  EXPECT_EQ(core.bitstreamCapacity(), before * 2);
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: bitstream buffer grown to " + std::to_string(before * 2 / 1024) + "KB"));
  // More data: no output, no error.
  fakeVendorFailOn("MFXVideoENCODE_EncodeFrameAsync", MFX_ERR_MORE_DATA, 1);
  EncoderCoreFrame more;
  EXPECT_FALSE(encodeGrey(core, 1280, 720, 95, more));
  // Zero is distinct from the 4 bytes the output was created with, so encode must have emptied it
  // itself.
  EXPECT_EQ(more.output->size(), 0u);
  // Encode without a prepared surface.
  EncoderCoreFrame unprepared;
  // The frames before this one have used up their prepared surfaces, so encode has nothing to
  // submit and refuses the call.
  EXPECT_EQ(core.encode(unprepared), makeEncoderError(EncoderError::InvalidParameter));
}

TEST_F(QsvCoreTest, RateUpdatesResetTheEncoder) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(1280, 720)));
  // The third field is the input frame rate and the fourth the encoder's. When both are given the
  // encoder's is used, here 60 and not 25.
  core.reconfigure({200000000, 0, 25, 60, false});
  EXPECT_EQ(fakes.calls("MFXVideoENCODE_Reset"),
            std::vector<std::string>{"MFXVideoENCODE_Reset target=40000 max=60000 mult=5"});
  // The effective rates are the 16-bit fields multiplied out again: 40000 * 5 = 200000 and 60000 *
  // 5 = 300000.
  EXPECT_TRUE(logs.contains("Reconfigured - 200000kbps (effective 200000/300000kbps) encoder fps=60 (input 25)"));
}

// The NV12 picture a whole-frame conversion makes of slot s: by the region path with one region
// covering the picture, or by the converter's draw (which rounds differently).
std::vector<uint8_t> wholeConversion(Capture& capture, int s, bool byRegions = true) {
  // The reference picture is made on a device of its own, from the shared handle, so nothing
  // cached by the core under test can influence it.
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  D3D11CreateDevice(0, nullptr, &device, &context);
  D3D11ColorConverter converter;
  EXPECT_EQ(converter.initialize(device.get(), capture.width, capture.height), 0);
  rtc::scoped_refptr<ID3D11Texture2D> opened;
  device->OpenSharedResource(capture.slots[s].handle, &opened);
  D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc;
  viewDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  rtc::scoped_refptr<ID3D11ShaderResourceView> view;
  device->CreateShaderResourceView(opened.get(), &viewDesc, &view);
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = capture.width;
  desc.Height = capture.height;
  desc.Format = DXGI_FORMAT_NV12;
  // The region path writes through unordered access and the draw through a render target, so the
  // texture is created for both.
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_RENDER_TARGET;
  rtc::scoped_refptr<ID3D11Texture2D> nv12;
  device->CreateTexture2D(&desc, nullptr, &nv12);
  const ConvertRegion all{0, 0, capture.width, capture.height};
  EXPECT_TRUE(byRegions ? converter.convertRegions(view.get(), nv12.get(), &all, 1)
                        : converter.convertInto(view.get(), nv12.get()));
  const uint8_t* base = nv12->sliceData(0);
  std::vector<uint8_t> bytes;
  // NV12 has the luma rows followed by half as many chroma rows, hence height * 3 / 2. Only the
  // width of each row is copied, so the padding of the pitch stays out and the result can be
  // compared with surfaces of another pitch.
  for (int row = 0; row < capture.height * 3 / 2; ++row)
    bytes.insert(bytes.end(), base + row * nv12->rowPitch(), base + row * nv12->rowPitch() + capture.width);
  return bytes;
}

// The NV12 rows the core left in its VA surface `index`.
std::vector<uint8_t> surfaceBytes(int width, int height, unsigned surfaceId) {
  // An empty result means that there is no reader or no surface with this number. The test that
  // walks over the surface numbers uses this to skip the unused ones.
  FakeSurfaceReader read = fakeVendorSurfaceReader();
  std::vector<uint8_t> bytes;
  if (!read)
    return bytes;
  int pitch = 0;
  const uint8_t* base = read(surfaceId, &pitch);
  if (!base)
    return bytes;
  for (int row = 0; row < height * 3 / 2; ++row)
    bytes.insert(bytes.end(), base + row * pitch, base + row * pitch + width);
  return bytes;
}

// Region conversion rewrites only what changed, so the surface is built up over several frames.
// One forgotten rectangle would leave old pixels behind and break the byte comparison at the end.
TEST_F(QsvCoreTest, CaptureTexturesConvertByChangedRegionsLikeWholeFrames) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(320, 240)));
  ASSERT_EQ(core.surfaceCount(), 2u);
  Capture capture(320, 240);
  // The capturer alternates between its two textures; both start with the same picture.
  capture.compose(0, {0, 0, 320, 240}, 0xFF204080, true);
  capture.compose(1, {0, 0, 320, 240}, 0xFF204080, true);
  // The slots alternate, and the third step changes nothing. The changes lie in different parts of
  // the picture, so a later one cannot cover up an earlier one that was missed.
  struct Step {
    int slot;
    CaptureRect rect;
    uint32_t colour;
  } steps[] = {
      {0, {10, 10, 60, 40}, 0xFFFF0000}, {1, {100, 50, 180, 90}, 0xFF00FF00}, {0, {0, 0, 0, 0}, 0},
      {1, {200, 100, 300, 200}, 0xFF0000FF}, {0, {5, 200, 40, 239}, 0xFFFFFFFF},
  };
  for (const Step& step : steps) {
    // Both textures show every change: the capturer keeps them equal by copying what changed.
    capture.compose(step.slot, step.rect, step.colour);
    // The empty step has nothing to copy to the other texture.
    if (step.rect.right > 0) {
      uint8_t* other = capture.slots[1 - step.slot].texture->sliceData(0);
      const uint8_t* mine = capture.slots[step.slot].texture->sliceData(0);
      std::memcpy(other, mine, capture.slots[0].texture->rowPitch() * 240);
    }
    EncoderCoreFrame frame;
    frame.frameBuffer = capture.frame(step.slot);
    frame.output = EncodedImageBuffer::create(4);
    ASSERT_FALSE(core.prepareInput(frame));
    ASSERT_FALSE(core.encode(frame));
  }
  // Five frames over two textures open each texture once; after that the opened ones are used
  // again.
  EXPECT_EQ(core.textureInput().openedTextures(), 2);
  EXPECT_GT(core.textureInput().partialConversions(), 0);
  EXPECT_FALSE(cpuFrameCopyRequired());
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: capture GPU == QSV GPU -> zero-copy pipeline"));
  // Every surface holds exactly what a whole conversion of the newest picture gives.
  const std::vector<uint8_t> whole = wholeConversion(capture, 0);
  int matched = 0;
  // The core does not say here which surface it used, so a range of surface numbers is tried and
  // those without a surface are skipped.
  for (unsigned id = 1; id < 64; ++id) {
    const std::vector<uint8_t> bytes = surfaceBytes(320, 240, id);
    if (bytes.empty())
      continue;
    if (bytes == whole)
      ++matched;

  }
  // One surface took every frame (the other was never needed) and shows the newest picture.
  EXPECT_EQ(matched, 1);
}

TEST_F(QsvCoreTest, FreshnessRetryTakesTheNewestCapture) {
  FakeVendorRuntimes fakes;
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(320, 240)));
  Capture capture(320, 240);
  capture.compose(0, {0, 0, 320, 240}, 0xFF000000, true);
  // The frame is made before the second picture is composed, so by the time it reaches the encoder
  // it is one capture behind.
  auto older = capture.frame(0);
  capture.compose(1, {0, 0, 320, 240}, 0xFFFFFFFF, true);
  EncoderCoreFrame frame;
  frame.frameBuffer = older;
  frame.output = EncodedImageBuffer::create(4);
  ASSERT_FALSE(core.prepareInput(frame));
  ASSERT_FALSE(core.encode(frame));
  EXPECT_EQ(frame.output->data()[0], 235);  // the white picture of the newer capture
}

// A frame whose texture was delivered before the newest capture, while the capturer names no
// newest texture of the frame's size: the keyed mutex is let go and taken again at most twice,
// each time through the probe, and then the frame's own picture is encoded.
TEST_F(QsvCoreTest, FreshnessRetriesAtMostTwiceAndReleasesTheMutexEachTime) {
  FakeVendorRuntimes fakes;
  // The probe is process-wide. It is reset and switched on for this test, because its log lines
  // are how the retries are counted.
  diagnostics::TsProbe::resetForTesting();
  diagnostics::TsProbe::configure(true, 0, 0);
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(320, 240)));
  Capture capture(320, 240);
  capture.compose(0, {0, 0, 320, 240}, 0xFF000000, true);
  auto stale = capture.frame(0);  // delivered at 1000
  capture.compose(1, {0, 0, 320, 240}, 0xFFFFFFFF, true);  // newest at 2000
  {
    // The record is shared with the capturer and guarded by its mutex, so the test takes the lock
    // as well. A latest width of 640 against a frame of 320 rules out an exchange of textures.
    std::lock_guard<std::mutex> lock(capture.output->mutex);
    capture.output->latestWidth = 640;  // no newest texture of the frame's size
  }
  EncoderCoreFrame frame;
  frame.frameBuffer = stale;
  frame.output = EncodedImageBuffer::create(4);
  ASSERT_FALSE(core.prepareInput(frame));
  ASSERT_FALSE(core.encode(frame));
  diagnostics::TsProbe::configure(false, 0, 0);
  EXPECT_EQ(frame.output->data()[0], 16);  // black: the frame's own texture
  // Both retries write this line, and the single line checked next belongs to the picture that was
  // finally taken. It still names capture 1000 although 2000 was known.
  EXPECT_EQ(logs.count("[TS2] capture=1000 input_retry=1 stale_capture=1000 latest_capture=2000"), 2u);
  EXPECT_EQ(logs.count("[TS2] capture=1000 input_capture=1000 latest_capture=2000 t_us="), 1u);
  EXPECT_FALSE(logs.contains("AcquireSync failed"));
  // The retries take the mutex again on the texture that is already open and do not open it a
  // second time.
  EXPECT_EQ(core.textureInput().openedTextures(), 1);
}

// One failed open may be passing, so the core drops frames and counts. Only the thirtieth failure
// makes it give up shared textures for CPU copies.
TEST_F(QsvCoreTest, SharedTextureThatNeverOpensMovesToCpuCopiesOnTheThirtiethFrame) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(320, 240)));
  Capture capture(320, 240);
  capture.compose(0, {0, 0, 320, 240}, 0xFFFFFFFF, true);
  {
    // With the latest handle cleared the core cannot turn to a texture that would open, so the
    // bogus handle is tried for each frame.
    std::lock_guard<std::mutex> lock(capture.output->mutex);
    capture.output->latestSharedHandle = nullptr;  // the frame's own handle decides
  }
  HANDLE bogus = reinterpret_cast<HANDLE>(0x7777);
  for (int i = 1; i <= 29; ++i) {
    EncoderCoreFrame frame;
    frame.frameBuffer = capture.frame(0, bogus);
    EXPECT_EQ(core.prepareInput(frame), makeEncoderError(EncoderError::FrameDropped)) << i;
  }
  EXPECT_EQ(core.textureInput().openFailures(), 29);
  // One failure short of the limit the mode must not have changed yet.
  EXPECT_FALSE(core.textureInput().crossAdapter());
  // The thirtieth switches; with the capturer's CPU copy attached it is encoded from that.
  auto buffer = capture.frame(0, bogus);
  auto* native = static_cast<D3D11TextureVideoFrameBuffer*>(buffer.get());
  auto texture = std::static_pointer_cast<D3D11TextureFrame>(native->frame());
  std::vector<uint8_t> bytes;
  int pitch = 0, width = 0, height = 0;
  // The texture behind the bogus handle is real, so its pixels can be read on the CPU and attached
  // as the capturer would do it.
  ASSERT_TRUE(texture->readBackBGRA(bytes, pitch, width, height));
  texture->setCpuBgraCopy(std::move(bytes), pitch, width, height);
  EncoderCoreFrame frame;
  frame.frameBuffer = buffer;
  frame.output = EncodedImageBuffer::create(4);
  ASSERT_FALSE(core.prepareInput(frame));
  ASSERT_FALSE(core.encode(frame));
  EXPECT_EQ(frame.output->data()[0], 235);
  EXPECT_TRUE(core.textureInput().crossAdapter());
  EXPECT_TRUE(cpuFrameCopyRequired());
  EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: shared texture open keeps failing on the same adapter -> "
                            "cross-adapter copy", rtc::LS_WARNING));
  // Without a CPU copy a cross-adapter frame is dropped.
  EncoderCoreFrame bare;
  // This frame carries no copy. The switch is permanent, so the core does not try the handle again
  // and drops the frame.
  bare.frameBuffer = capture.frame(0, bogus);
  EXPECT_EQ(core.prepareInput(bare), makeEncoderError(EncoderError::FrameDropped));
}

TEST_F(QsvCoreTest, StatisticsWindowReportsStagesGpuTimingAndRegionConversions) {
  struct Case {
    const char* config;
    bool timing;
  } cases[] = {{"\"qsv_gpu_timing\": true", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    FakeVendorRuntimes fakes;
    writeConfig(c.config);
    test_support::LogCapture logs(rtc::LS_INFO);
    // Time moves only when the test advances this clock, and it does so between frames. That is
    // why the stage times below are exactly 0.0.
    ManualClock clock;
    QsvVideoEncoderCore core;
    ASSERT_FALSE(core.initialize(config(320, 240)));
    EXPECT_EQ(logs.contains("QsvVideoEncoderCore: GPU stage timing ON (encoder.qsv_gpu_timing)"), c.timing);
    EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: BGRA->NV12 compute shader, changed rects only "
                              "(encoder.qsv_compute_convert / qsv_direct_convert)"));
    Capture capture(320, 240);
    // Whole picture, one changed rectangle of 1%, nothing changed, another 1%, whole picture:
    // the surface is converted whole, partly, not at all, partly and whole.
    struct Step {
      CaptureRect rect;
      bool wholeFrame;
      bool compose;
    } steps[] = {{{0, 0, 320, 240}, true, true},
                 {{10, 10, 42, 34}, false, true},
                 {{}, false, false},
                 {{100, 100, 132, 124}, false, true},
                 {{0, 0, 320, 240}, true, true}};
    int index = 0;
    for (const Step& step : steps) {
      // The colour changes with each step: 0x102030 is multiplied by 1 to 5, and the largest,
      // 0x50A0F0, still carries nothing from one channel into the next.
      if (step.compose)
        capture.compose(0, step.rect, 0xFF000000 | (0x102030u * (index + 1)), step.wholeFrame);
      if (++index == 5) {
        // The first four frames advance the clock by 4 ms altogether, so only this jump reaches
        // the five seconds, and the report appears with this frame and not before.
        clock.advanceUs(5000000);  // the fifth frame closes the window
        // Three busy answers on this frame are the busyRetries=3 of the report; the frame itself
        // still succeeds.
        fakeVendorFailOn("MFXVideoENCODE_EncodeFrameAsync", MFX_WRN_DEVICE_BUSY, 3);
      } else {
        clock.advanceUs(1000);
      }
      EncoderCoreFrame frame;
      frame.frameBuffer = capture.frame(0);
      frame.output = EncodedImageBuffer::create(4);
      ASSERT_FALSE(core.prepareInput(frame)) << index;
      ASSERT_FALSE(core.encode(frame)) << index;
      EXPECT_EQ(logs.count("QsvVideoEncoderCore: stages 5s"), index == 5 ? 1u : 0u) << index;
    }
    EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: stages 5s frames=5 | ms avg/max: submit(convert+copy) 0.0/0.0 "
                              "async 0.0/0.0 sync(input+encode) 0.0/0.0 busyRetries=3"));
    // Five timed conversions; each frame collects the queries of the ones before it.
    EXPECT_EQ(logs.count("QsvVideoEncoderCore: gpu 5s samples=4 | ms avg/max: exec(convert+copy on GPU) "),
              c.timing ? 1u : 0u);
    EXPECT_EQ(core.textureInput().gpuSamples(), c.timing ? 4 : 0);
    // Each small rectangle is 32 * 24 = 768 of 76800 pixels, or 1%. Over five frames that is (100
    // + 1 + 0 + 1 + 100) / 5 = 40.4, so the frame without changes counts in the average too.
    EXPECT_TRUE(logs.contains("QsvVideoEncoderCore: compute convert 5s whole=2 partial=2 none=1 | avg area 40.4%"));
    // The window starts again: the next frames within five seconds print nothing.
    clock.advanceUs(1000);
    EncoderCoreFrame next;
    ASSERT_FALSE(encodeGrey(core, 320, 240, 10, next));
    EXPECT_EQ(logs.count("QsvVideoEncoderCore: stages 5s"), 1u);
  }
}

// With the compute path off the picture is drawn, either straight into the encoder's surface or
// into a texture that is then copied. Both have to give the same bytes.
TEST_F(QsvCoreTest, ConversionSwitchesChooseThePath) {
  struct Case {
    const char* config;
    const char* line;
  } cases[] = {
      {"\"qsv_compute_convert\": false", "direct into encoder surface"},
      {"\"qsv_compute_convert\": false, \"qsv_direct_convert\": false", "convert + copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    FakeVendorRuntimes fakes;
    writeConfig(c.config);
    test_support::LogCapture logs(rtc::LS_INFO);
    QsvVideoEncoderCore core;
    ASSERT_FALSE(core.initialize(config(320, 240)));
    EXPECT_TRUE(logs.contains(std::string("QsvVideoEncoderCore: BGRA->NV12 ") + c.line +
                              " (encoder.qsv_compute_convert / qsv_direct_convert)"));
    // Either path leaves the same picture a whole conversion makes, and counts no region work.
    Capture capture(320, 240);
    capture.compose(0, {0, 0, 320, 240}, 0xFF3080C0, true);
    // Only part of the picture changes here, yet the counters below stay at 0, because these paths
    // convert the whole picture and do no region work.
    capture.compose(0, {40, 30, 200, 120}, 0xFFF0E010);
    EncoderCoreFrame frame;
    frame.frameBuffer = capture.frame(0);
    frame.output = EncodedImageBuffer::create(4);
    ASSERT_FALSE(core.prepareInput(frame));
    ASSERT_FALSE(core.encode(frame));
    EXPECT_EQ(core.textureInput().wholeConversions() + core.textureInput().partialConversions(), 0);
    // The reference is made with the converter's draw and not by regions, since the two round
    // differently and would not match byte for byte.
    EXPECT_TRUE(surfaceBytes(320, 240, core.vaSurface(0)) == wholeConversion(capture, 0, false));
  }
}

// An RGB4 encoder on the copy pipeline takes the capturer's CPU copy itself, scaled to the encode
// size when it differs.
TEST_F(QsvCoreTest, RgbInputOnTheCopyPipelineScalesCpuCopiesOfAnotherSize) {
  FakeVendorRuntimes fakes;
  writeConfig("\"qsv_rgb_input\": true");
  QsvVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(320, 240)));
  ASSERT_TRUE(core.rgbInput());
  // The capture is twice the encode size in both directions, so the CPU copy cannot be taken over
  // row by row and has to be scaled.
  Capture capture(640, 480);
  // Left half one colour, right half another: scaled, each fills half of the encoder's picture.
  capture.compose(0, {0, 0, 320, 480}, 0xFF4080C0, true);
  capture.compose(0, {320, 0, 640, 480}, 0xFF10E020);
  {
    std::lock_guard<std::mutex> lock(capture.output->mutex);
    capture.output->latestSharedHandle = nullptr;  // the frame's own handle decides
  }
  HANDLE bogus = reinterpret_cast<HANDLE>(0x7777);
  // Uses up all failures but one, each with a dropped frame. The frame after the loop reaches the
  // limit and switches the core to CPU copies.
  for (int i = 1; i < GpuTextureInput::kOpenFailureLimit; ++i) {
    EncoderCoreFrame frame;
    frame.frameBuffer = capture.frame(0, bogus);
    ASSERT_EQ(core.prepareInput(frame), makeEncoderError(EncoderError::FrameDropped)) << i;
  }
  auto buffer = capture.frame(0, bogus);
  auto texture = std::static_pointer_cast<D3D11TextureFrame>(
      static_cast<D3D11TextureVideoFrameBuffer*>(buffer.get())->frame());
  std::vector<uint8_t> bytes;
  int pitch = 0, width = 0, height = 0;
  ASSERT_TRUE(texture->readBackBGRA(bytes, pitch, width, height));
  texture->setCpuBgraCopy(std::move(bytes), pitch, width, height);
  EncoderCoreFrame frame;
  frame.frameBuffer = buffer;
  frame.output = EncodedImageBuffer::create(4);
  ASSERT_FALSE(core.prepareInput(frame));
  ASSERT_FALSE(core.encode(frame));
  EXPECT_TRUE(core.textureInput().crossAdapter());
  int surfacePitch = 0;
  const uint8_t* surface = fakeVendorSurfaceReader()(core.vaSurface(0), &surfacePitch);
  ASSERT_NE(surface, nullptr);
  // Wrong pixels are counted and checked once at the end, so a bad picture gives one failure and
  // not one for each of its 76320 compared pixels.
  int wrong = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      // The colour edge at x = 320 of the source falls on x = 160 after halving, so the two
      // columns beside it may mix both colours.
      if (x == 159 || x == 160)
        continue;  // the seam blends both
      const uint8_t* p = surface + static_cast<size_t>(y) * surfacePitch + x * 4;
      // The bytes lie in memory as blue, green, red: 0xFF4080C0 is stored as C0 80 40, and
      // 0xFF10E020 as 20 E0 10.
      const bool left = p[0] == 0xC0 && p[1] == 0x80 && p[2] == 0x40;
      const bool right = p[0] == 0x20 && p[1] == 0xE0 && p[2] == 0x10;
      wrong += x < 160 ? !left : !right;
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace halvo::internal
