/*
 * Runs the NVENC encoder core, and the GPU lookup and library loading beneath it, against fake
 * vendor libraries and a fake sysfs tree. A test builds FakeVendorRuntimes, may script settings or
 * failures, drives the core through initialize, prepareInput, encode and release, and then checks
 * the error codes, the journal of vendor calls and the log. The fake bitstream is the first 8
 * bytes of the input, so the luma value tells which picture came out. The sysfs root, library
 * folder, frame dump settings and CPU copy flag outlive a test, so tests that depend on them set
 * them explicitly.
 */
#include "encoder/nvenc_video_encoder_core.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "diagnostics/frame_dump.h"
#include "engine/engine_utils.h"
#include "gtest/gtest.h"
#include "platform/linux/capture/shared_output_latest.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/drm_adapters.h"
#include "platform/linux/gpu/vendor_library.h"
#include "tests/src/encoder/fake_runtimes/fake_vendor_journal.h"
#include "tests/src/encoder/vendor_runtime_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

using testing::FakePciGpu;
using testing::FakeVendorRuntimes;

// The swap makes node order differ from bus order: bus 03 sits on renderD128 and bus 00 on
// renderD130. The expected list therefore proves sorting by node, since sorting by bus address
// would put the Intel GPU first.
TEST(DrmAdaptersTest, RenderNodesOfPciDevicesInNodeOrder) {
  test_support::TempDir root("tovrela-sysfs");
  std::vector<FakePciGpu> gpus = testing::threeVendorGpus();
  std::swap(gpus[0].node, gpus[2].node);  // the AMD GPU on renderD128
  testing::writeFakeSysfs(root, gpus);
  // A render node without a PCI parent (a virtual GPU) is left out.
  std::filesystem::create_directories(root.path() + "/devices/virtual/drm/renderD140");
  std::ofstream(root.path() + "/devices/virtual/drm/renderD140/vendor") << "0x1234\n";
  std::filesystem::create_directory_symlink(root.path() + "/devices/virtual/drm/renderD140",
                                            root.path() + "/class/drm/renderD140");
  setSysfsRoot(root.path());
  const std::vector<GpuAdapter> adapters = enumerateGpuAdapters();
  // The root is process-wide and an ASSERT returns from the test at once, so it is put back before
  // the first assertion.
  setSysfsRoot("/sys");

  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].vendorId, kPciVendorAmd);
  EXPECT_EQ(adapters[0].deviceId, 0x73bfu);
  EXPECT_EQ(adapters[0].pciBusId, "0000:03:00.0");
  EXPECT_EQ(adapters[0].renderNode, "/dev/dri/renderD128");
  // The LUID is the packed PCI address, not a number read from the device: bus 03, device 00,
  // function 0 gives 0x030000.
  EXPECT_EQ(adapters[0].luid, 0x030000u);
  EXPECT_EQ(adapters[1].vendorId, kPciVendorNvidia);
  EXPECT_EQ(adapters[1].luid, 0x010000u);
  EXPECT_EQ(adapters[2].vendorId, kPciVendorIntel);
  EXPECT_EQ(adapters[2].luid, 0x000200u);
  EXPECT_EQ(adapters[2].renderNode, "/dev/dri/renderD130");
}

// The packing is domain << 32 | bus << 16 | device << 8 | function. For 0001:c1:1f.7 that is
// 0x100000000 + 0xc10000 + 0x1f00 + 7 = 0x100c11f07. Malformed text gives 0: a missing function, a
// device number above 0x1f, trailing characters or an empty string. An encoder config with LUID 0
// names no particular GPU, so a bad address cannot select one by accident.
TEST(DrmAdaptersTest, PciAddressPacking) {
  struct Case {
    const char* address;
    uint64_t luid;
  } cases[] = {
      {"0000:01:00.0", 0x010000},          {"0001:c1:1f.7", 0x100c11f07ull},
      {"0000:00:02.0", 0x000200},          {"0000:01:00", 0},
      {"0000:01:20.0", 0},                 {"0000:01:00.0x", 0},
      {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pciAddressLuid(c.address), c.luid) << c.address;
}

// A root that does not exist is an ordinary result, an empty list, and not an error the caller has
// to handle.
TEST(DrmAdaptersTest, MissingSysfsGivesNoAdapter) {
  setSysfsRoot("/nonexistent-tovrela-sysfs");
  EXPECT_TRUE(enumerateGpuAdapters().empty());
  setSysfsRoot("/sys");
}

TEST(VendorLibraryTest, OpensOnlyPlainNamesFromTheFolder) {
  setVendorLibraryFolder(TOVRELA_FAKE_RUNTIME_DIR);
  EXPECT_TRUE(VendorLibrary::available("libcuda.so.1"));
  EXPECT_FALSE(VendorLibrary::available("libmissing-vendor.so.1"));
  // This is the very file found by its plain name above, so the refusal comes from the directory
  // part of the name and not from a failed lookup.
  EXPECT_FALSE(VendorLibrary::available(std::string(TOVRELA_FAKE_RUNTIME_DIR) + "/libcuda.so.1"));
  EXPECT_FALSE(VendorLibrary::available("../fake_runtimes/libcuda.so.1"));
  std::unique_ptr<VendorLibrary> library = VendorLibrary::open("libnvidia-encode.so.1");
  ASSERT_TRUE(library);
  EXPECT_NE(library->symbol("NvEncodeAPICreateInstance"), nullptr);
  // An unknown entry point gives null, so a caller can check each symbol before it calls through
  // it.
  EXPECT_EQ(library->symbol("NoSuchEntryPoint"), nullptr);
  setVendorLibraryFolder("");
}

// The common starting point of the tests: 720p60 H264 with input format 0, which the core
// registers with one byte per pixel in a row (pitch 1280). The adapter LUID keeps its default, and
// tests change single fields on their copy.
EncoderCoreConfig config720() {
  EncoderCoreConfig config;
  config.width = 1280;
  config.height = 720;
  config.frameRate = 60;
  config.inputFormat = 0;
  config.codec = EncoderCodec::H264;
  return config;
}

rtc::scoped_refptr<webrtc::I420Buffer> grey(int width, int height, uint8_t luma) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  // SetBlack comes first because it writes all three planes: it leaves the chroma neutral, and the
  // memset below then replaces only the luma. In the other order the wanted luma would be lost.
  webrtc::I420Buffer::SetBlack(buffer.get());
  std::memset(buffer->MutableDataY(), luma, static_cast<size_t>(buffer->StrideY()) * height);
  return buffer;
}

// prepareInput then encode of one CPU frame; the fake's bitstream is the input's first 8 bytes.
std::error_code encodeFrame(NvencVideoEncoderCore& core, rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                            EncoderCoreFrame& frame) {
  frame.frameBuffer = std::move(buffer);
  // The output starts at 4 bytes, which is neither the 8 of a fake bitstream nor the 0 of a held
  // picture, so a size check shows that encode really set it.
  frame.output = EncodedImageBuffer::create(4);
  // A failed prepareInput ends the attempt, so the caller gets the error of the first stage that
  // failed and encode never runs on an unprepared slot.
  if (std::error_code result = core.prepareInput(frame))
    return result;
  return core.encode(frame);
}

TEST(NvencVideoEncoderCoreTest, CreateNeedsTheEncodeLibrary) {
  test_support::LogCapture logs(rtc::LS_INFO);
  {
    // The inner scope ends the fakes before the library folder is pointed at an empty directory.
    // The first half shows that create succeeds when the encode library can be loaded.
    FakeVendorRuntimes fakes;
    EXPECT_TRUE(NvencVideoEncoderCore::create());
  }
  test_support::TempDir empty("tovrela-novendor");
  setVendorLibraryFolder(empty.path());
  EXPECT_FALSE(NvencVideoEncoderCore::create());
  // The second attempt is deliberate: the message must be logged for each failed create, which is
  // why the count below is 2.
  EXPECT_FALSE(NvencVideoEncoderCore::create());
  setVendorLibraryFolder("");
  EXPECT_EQ(logs.count("NvencVideoEncoderCore: NVENC not available"), 2u);
}

// Pins the order of the vendor calls. The CUDA context has to exist before a session can be opened
// on it, the driver version is asked before the function table is created, and the capability and
// preset queries need the open session.
TEST(NvencVideoEncoderCoreTest, InitializesInOrderOnTheNvidiaGpu) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  NvencVideoEncoderCore core;
  // A std::error_code converts to true when it holds an error, so ASSERT_FALSE means success here
  // and in the tests below.
  ASSERT_FALSE(core.initialize(config720()));
  const std::vector<std::string> expected = {
      "cuInit",
      "cuDeviceGetByPCIBusId 0000:01:00.0",
      "cuCtxCreate",
      "NvEncodeAPIGetMaxSupportedVersion",
      "NvEncodeAPICreateInstance",
      "nvEncOpenEncodeSessionEx deviceType=1 apiVersion=" + std::to_string(NVENCAPI_VERSION),
      "nvEncGetEncodeCaps " + std::to_string(NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT),
      "nvEncGetEncodePresetConfigEx tuning=3",
      "nvEncInitializeEncoder 1280x720 async=0 multiPass=0 idrPeriod=250 repeatSPSPPS=1",
  };
  const std::vector<std::string> journal = fakes.journal();
  ASSERT_GE(journal.size(), expected.size());
  // Only the head of the journal is compared in order. The buffer calls that follow are checked by
  // count, so their interleaving may change without breaking this test.
  EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + expected.size()), expected);
  EXPECT_EQ(fakes.count("nvEncCreateBitstreamBuffer"), 4u);
  EXPECT_EQ(fakes.count("cuMemAllocPitch"), 4u);
  // The registered pitch of 1280 equals the width because a luma row of NV12 takes one byte per
  // pixel.
  EXPECT_EQ(fakes.calls("nvEncRegisterResource").front(), "nvEncRegisterResource type=1 1280x720 pitch=1280");
  EXPECT_EQ(core.initializeParams().frameRateNum, 60u);
  EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: Found NVIDIA adapter: vendor=0x000010DE"));
  EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: Allocated 4 buffers"));
  EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: NVENC encoder initialized successfully - 1280x720 codec=H264"));
}

// A LUID is a preference and not a demand. 0x050000 picks the second NVIDIA GPU on bus 05, while
// 0x030000 names the AMD GPU and 0 names none, so both end on the first NVIDIA GPU at
// 0000:01:00.0.
TEST(NvencVideoEncoderCoreTest, ConfiguredLuidMustNameAnNvidiaGpu) {
  std::vector<FakePciGpu> gpus = testing::threeVendorGpus();
  gpus.push_back({"renderD131", "0000:05:00.0", kPciVendorNvidia, 0x2684});
  FakeVendorRuntimes fakes(gpus);
  struct Case {
    uint64_t luid;
    const char* bus;
  } cases[] = {{0x050000, "0000:05:00.0"}, {0x030000, "0000:01:00.0"}, {0, "0000:01:00.0"}};
  for (const Case& c : cases) {
    // Clears the journal, so that front() below is the lookup made by this case and not by an
    // earlier one.
    fakeVendorReset();
    NvencVideoEncoderCore core;
    EncoderCoreConfig config = config720();
    config.adapterLuid = c.luid;
    ASSERT_FALSE(core.initialize(config));
    EXPECT_EQ(fakes.calls("cuDeviceGetByPCIBusId").front(), std::string("cuDeviceGetByPCIBusId ") + c.bus);
  }
}

TEST(NvencVideoEncoderCoreTest, EachFailingStepGivesItsResultAndTearsDown) {
  // One row for each step that can fail. Without an NVIDIA GPU or a CUDA context the result is
  // HardwareError; from loading the NVENC API onwards it is FallbackToSoftware. The detail names
  // the failing call and its status, the summary names the stage, and several details can share
  // one summary.
  struct Case {
    const char* call;  // null: a machine without an NVIDIA GPU
    int status;
    EncoderError result;
    const char* detail;
    const char* summary;
  } cases[] = {
      {nullptr, 0, EncoderError::HardwareError, "No NVIDIA adapter found", "D3D11 initialization failed"},
      {"cuCtxCreate", 2, EncoderError::HardwareError, "CUDA context on 0000:01:00.0 failed: 2",
       "D3D11 initialization failed"},
      {"NvEncodeAPIGetMaxSupportedVersion", 4, EncoderError::FallbackToSoftware,
       "NvEncodeAPIGetMaxSupportedVersion failed: 4", "NVENC API load failed"},
      {"NvEncodeAPICreateInstance", 4, EncoderError::FallbackToSoftware, "NvEncodeAPICreateInstance failed: 4",
       "NVENC API load failed"},
      {"nvEncOpenEncodeSessionEx", 3, EncoderError::FallbackToSoftware, "nvEncOpenEncodeSessionEx failed: 3",
       "NVENC session open failed"},
      {"nvEncGetEncodePresetConfigEx", 12, EncoderError::FallbackToSoftware,
       "nvEncGetEncodePresetConfigEx failed: 12", "Encoder configuration failed"},
      {"nvEncInitializeEncoder", 8, EncoderError::FallbackToSoftware,
       "nvEncInitializeEncoder failed: 8 - scripted failure", "Encoder configuration failed"},
      {"nvEncCreateBitstreamBuffer", 10, EncoderError::FallbackToSoftware, "nvEncCreateBitstreamBuffer failed: 10",
       "Buffer allocation failed"},
      {"cuMemAllocPitch", 2, EncoderError::FallbackToSoftware, "cuMemAllocPitch failed: 2",
       "Buffer allocation failed"},
      {"nvEncRegisterResource", 10, EncoderError::FallbackToSoftware, "nvEncRegisterResource failed: 10",
       "Buffer allocation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // Index 1 of the three GPUs is the NVIDIA one, so erasing it leaves a machine with only the
    // Intel and AMD adapters.
    std::vector<FakePciGpu> gpus = testing::threeVendorGpus();
    if (!c.call)
      gpus.erase(gpus.begin() + 1);
    // A new set of fakes for each case starts the journal afresh, which the balance checks below
    // depend on. The failure is scripted after that and lasts for one call.
    FakeVendorRuntimes fakes(gpus);
    if (c.call)
      fakeVendorFailOn(c.call, c.status, 1);
    test_support::LogCapture logs(rtc::LS_INFO);
    NvencVideoEncoderCore core;
    EXPECT_EQ(core.initialize(config720()), makeEncoderError(c.result));
    // The detail is a warning and the summary an error, so the severity is part of what is
    // checked.
    EXPECT_TRUE(logs.contains(std::string("NvencVideoEncoderCore: ") + c.detail, rtc::LS_WARNING));
    EXPECT_TRUE(logs.contains(std::string("NvencVideoEncoderCore: ") + c.summary, rtc::LS_ERROR));
    // What was made is gone again: every allocation freed, the context destroyed once made.
    const std::string call = c.call ? c.call : "";
    // A call that was scripted to fail is still in the journal but made nothing to free, so it is
    // taken off. One failed cuMemAllocPitch gives count 1 and 1 - 1 = 0 frees; in the other rows
    // allocations and frees must match exactly.
    EXPECT_EQ(fakes.count("cuMemFree"), fakes.count("cuMemAllocPitch") - (call == "cuMemAllocPitch" ? 1 : 0));
    EXPECT_EQ(fakes.count("nvEncDestroyBitstreamBuffer"),
              fakes.count("nvEncCreateBitstreamBuffer") - (call == "nvEncCreateBitstreamBuffer" ? 1 : 0));
    EXPECT_EQ(fakes.count("cuCtxDestroy"), fakes.count("cuCtxCreate") - (call == "cuCtxCreate" ? 1 : 0));
    EXPECT_EQ(fakes.count("nvEncDestroyEncoder"),
              fakes.count("nvEncOpenEncodeSessionEx") - (call == "nvEncOpenEncodeSessionEx" ? 1 : 0));
    // The failure was once: the same core initialises now.
    if (c.call) {
      // The balance is checked before this second attempt, since a successful initialize adds
      // allocations that are still live. The row without a GPU is left out because the GPU stays
      // absent.
      EXPECT_FALSE(core.initialize(config720()));
    }
  }
}

// The driver reports its version as major << 4 | minor, so 11.1 is 11 * 16 + 1 = 177 and 11.0 is
// 176. The two values sit on either side of the limit.
TEST(NvencVideoEncoderCoreTest, DriverBelowInterface11_1IsRefused) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  for (long version : {176L, 177L}) {
    fakeVendorSet("nvenc.version", version);
    NvencVideoEncoderCore core;
    const std::error_code result = core.initialize(config720());
    if (version == 176) {
      EXPECT_EQ(result, makeEncoderError(EncoderError::FallbackToSoftware));
      EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: Driver version too old. Need 177 got 176", rtc::LS_ERROR));
      // The version has to be refused before the function table is requested. The count is zero
      // only because 176 runs first; the journal is not cleared between the two passes.
      EXPECT_EQ(fakes.count("NvEncodeAPICreateInstance"), 0u);
    } else {
      EXPECT_FALSE(result);
      EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: NVENC API loaded, version 177"));
    }
  }
}

// An unsupported codec is not refused up front with an error of its own: it fails in the
// configuration stage and gives the same fallback result as a driver failure. The log prints the
// codec as its enum number.
TEST(NvencVideoEncoderCoreTest, UnsupportedCodecFailsTheConfiguration) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  NvencVideoEncoderCore core;
  EncoderCoreConfig config = config720();
  config.codec = EncoderCodec::VP9;
  EXPECT_EQ(core.initialize(config), makeEncoderError(EncoderError::FallbackToSoftware));
  EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: Unsupported codec: 3", rtc::LS_ERROR));
}

// The number of slots is the frame interval plus the lookahead plus 3, here 2 + 3 + 3 = 8, and
// each slot has its own registered input.
TEST(NvencVideoEncoderCoreTest, SlotsRotateOverFrameIntervalLookaheadAndThree) {
  FakeVendorRuntimes fakes;
  fakeVendorSet("nvenc.frameIntervalP", 2);
  fakeVendorSet("nvenc.lookahead", 3);
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  ASSERT_EQ(core.bufferCount(), 8u);
  EXPECT_EQ(fakes.count("nvEncRegisterResource"), 8u);
  // Eleven frames go through all eight slots and round again; each bitstream is its own picture.
  for (int i = 0; i < 11; ++i) {
    EncoderCoreFrame frame;
    frame.frameId = static_cast<uint16_t>(i);
    ASSERT_FALSE(encodeFrame(core, grey(1280, 720, static_cast<uint8_t>(20 + i)), frame)) << i;
    ASSERT_EQ(frame.output->size(), 8u);
    EXPECT_EQ(frame.output->data()[0], 20 + i);
    EXPECT_EQ(frame.frameType, i == 0 ? kFrameTypeKey : kFrameTypeDelta);
    EXPECT_EQ(frame.qp, 27);
  }
  // Each frame maps its slot and unmaps it again. Eleven of both over eight slots shows that a
  // mapping lasts for one frame and not for the life of the slot.
  EXPECT_EQ(fakes.count("nvEncMapInputResource"), 11u);
  EXPECT_EQ(fakes.count("nvEncUnmapInputResource"), 11u);
}

TEST(NvencVideoEncoderCoreTest, CpuFramesOfEveryKind) {
  FakeVendorRuntimes fakes;
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  // NV12 of the encode size goes up as it is; another size and I420 are scaled.
  rtc::scoped_refptr<webrtc::NV12Buffer> nv12 = webrtc::NV12Buffer::Create(1280, 720);
  std::memset(nv12->MutableDataY(), 77, static_cast<size_t>(nv12->StrideY()) * 720);
  std::memset(nv12->MutableDataUV(), 128, static_cast<size_t>(nv12->StrideUV()) * 360);
  rtc::scoped_refptr<webrtc::NV12Buffer> small = webrtc::NV12Buffer::Create(640, 360);
  std::memset(small->MutableDataY(), 90, static_cast<size_t>(small->StrideY()) * 360);
  std::memset(small->MutableDataUV(), 128, static_cast<size_t>(small->StrideUV()) * 180);
  struct Case {
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    uint8_t luma;
  } cases[] = {{nv12, 77}, {small, 90}, {grey(640, 360, 55), 55}};
  for (const Case& c : cases) {
    EncoderCoreFrame frame;
    ASSERT_FALSE(encodeFrame(core, c.buffer, frame));
    // The first and the last of the 8 bitstream bytes are both checked, so a picture that was only
    // partly filled at the start of the row is noticed.
    EXPECT_EQ(frame.output->data()[0], c.luma);
    EXPECT_EQ(frame.output->data()[7], c.luma);
  }
  // A frame without a buffer is refused with its own error before any slot is filled.
  EncoderCoreFrame empty;
  EXPECT_EQ(core.prepareInput(empty), makeEncoderError(EncoderError::InvalidParameter));
}

// Input format 1 passes initialize and even registers inputs of four bytes per pixel, 1280 * 4 =
// 5120. The refusal comes with the first frame, so a caller cannot take a successful initialize as
// proof that the format is usable.
TEST(NvencVideoEncoderCoreTest, RgbInputFormatsAreRefusedAtInput) {
  FakeVendorRuntimes fakes;
  NvencVideoEncoderCore core;
  EncoderCoreConfig config = config720();
  config.inputFormat = 1;
  ASSERT_FALSE(core.initialize(config));
  EXPECT_EQ(fakes.calls("nvEncRegisterResource").front(), "nvEncRegisterResource type=1 1280x720 pitch=5120");
  EncoderCoreFrame frame;
  frame.frameBuffer = grey(1280, 720, 1);
  EXPECT_EQ(core.prepareInput(frame), makeEncoderError(EncoderError::UnsupportedFormat));
}

TEST(NvencVideoEncoderCoreTest, RateUpdatesSetVbrWithVbvAndPeak) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  // The peak is 1.5 times the average, or 1.1 times with the bottleneck flag. The VBV holds five
  // frames up to and including 120 Mbps, and one frame above that or with the flag: 120000000 / 30
  // * 5 = 20000000, but 120000001 / 30 = 4000000. The frame rate is the third field, then the
  // fourth if that is 0, then 1, so the division never meets a zero: 3000000 / 1 * 5 = 15000000.
  struct Case {
    EncoderCoreRates rates;
    const char* entry;
  } cases[] = {
      {{120000000, 0, 30, 0, false}, "rc=1 avg=120000000 peak=180000000 vbv=20000000 fps=30"},
      {{120000001, 0, 30, 0, false}, "rc=1 avg=120000001 peak=180000001 vbv=4000000 fps=30"},
      {{4000000, 0, 30, 0, true}, "rc=1 avg=4000000 peak=4400000 vbv=133333 fps=30"},
      {{3000000, 0, 0, 25, false}, "rc=1 avg=3000000 peak=4500000 vbv=600000 fps=25"},
      {{3000000, 0, 0, 0, false}, "rc=1 avg=3000000 peak=4500000 vbv=15000000 fps=1"},
  };
  for (const Case& c : cases) {
    // Each case must cause exactly one driver call, so the journal is cleared before each update.
    fakeVendorReset();
    core.reconfigure(c.rates);
    ASSERT_EQ(fakes.count("nvEncReconfigureEncoder"), 1u);
    EXPECT_EQ(fakes.calls("nvEncReconfigureEncoder").front(), std::string("nvEncReconfigureEncoder ") + c.entry);
  }
  EXPECT_EQ(core.encodeConfig().rcParams.minQP.qpIntra, 10u);
  EXPECT_EQ(core.encodeConfig().rcParams.maxQP.qpInterB, 51u);
  EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: Reconfigured - 4000kbps fps=30 vbv=133333 peak=4400kbps bottleneck"));
  // A refused update keeps the rates in force.
  fakeVendorFailOn("nvEncReconfigureEncoder", 8, 1);
  core.reconfigure({9000000, 0, 30, 0, false});
  // 3000000 is the average of the last table row, the last update the driver accepted. The refused
  // 9000000 must not stay in the stored config, or later code would work from a rate the encoder
  // does not use.
  EXPECT_EQ(core.encodeConfig().rcParams.averageBitRate, 3000000u);
  EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: nvEncReconfigureEncoder failed: 8", rtc::LS_ERROR));
}

// requestKeyFrame sets a pending request and does not count: two calls before a frame give one
// IDR, and the frame after it is a delta again. The first frame of the stream is encoded without
// the force flags.
TEST(NvencVideoEncoderCoreTest, KeyRequestsGiveOneIdr) {
  FakeVendorRuntimes fakes;
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  const int idrFlags = NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS;
  EncoderCoreFrame first;
  ASSERT_FALSE(encodeFrame(core, grey(1280, 720, 1), first));
  core.requestKeyFrame();
  core.requestKeyFrame();
  std::vector<int> types;
  for (int i = 0; i < 2; ++i) {
    EncoderCoreFrame frame;
    ASSERT_FALSE(encodeFrame(core, grey(1280, 720, 1), frame));
    types.push_back(frame.frameType);
  }
  EncoderCoreFrame asked;
  // frameType works in both directions. Set to key before the encode it asks for an IDR, and
  // afterwards it holds the type that was produced.
  asked.frameType = kFrameTypeKey;
  ASSERT_FALSE(encodeFrame(core, grey(1280, 720, 1), asked));
  types.push_back(asked.frameType);
  // The first frame is not in this list, but its call is in the journal, so three types stand
  // against four encode calls.
  EXPECT_EQ(types, (std::vector<int>{kFrameTypeKey, kFrameTypeDelta, kFrameTypeKey}));
  EXPECT_EQ(fakes.calls("nvEncEncodePicture"),
            (std::vector<std::string>{"nvEncEncodePicture flags=0", "nvEncEncodePicture flags=" + std::to_string(idrFlags),
                                      "nvEncEncodePicture flags=0",
                                      "nvEncEncodePicture flags=" + std::to_string(idrFlags)}));
}

TEST(NvencVideoEncoderCoreTest, HeldPictureGivesEmptyOutputWithoutLocking) {
  FakeVendorRuntimes fakes;
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  // NEED_MORE_INPUT means the encoder has kept the picture and has no output yet. It is reported
  // as success with an empty output, and callers have to accept that.
  fakeVendorFailOn("nvEncEncodePicture", NV_ENC_ERR_NEED_MORE_INPUT, 1);
  EncoderCoreFrame held;
  EXPECT_FALSE(encodeFrame(core, grey(1280, 720, 5), held));
  EXPECT_EQ(held.output->size(), 0u);
  EXPECT_EQ(fakes.count("nvEncLockBitstream"), 0u);
  // Bitstreams are read in submission order: the held picture comes out now.
  EncoderCoreFrame next;
  EXPECT_FALSE(encodeFrame(core, grey(1280, 720, 6), next));
  EXPECT_EQ(fakes.count("nvEncLockBitstream"), 1u);
  EXPECT_EQ(next.output->data()[0], 5);
  EXPECT_EQ(fakes.count("nvEncUnmapInputResource"), 2u);
  // An encode error unmaps the slot and is a hardware error; the core stays usable.
  fakeVendorFailOn("nvEncEncodePicture", NV_ENC_ERR_ENCODER_BUSY, 1);
  EncoderCoreFrame failed;
  EXPECT_EQ(encodeFrame(core, grey(1280, 720, 7), failed), makeEncoderError(EncoderError::HardwareError));
  EXPECT_EQ(fakes.count("nvEncUnmapInputResource"), 3u);
  EncoderCoreFrame after;
  EXPECT_FALSE(encodeFrame(core, grey(1280, 720, 8), after));
  // Output lags by one picture from the held frame on. Luma 5 is held, 6 brings out 5, 7 is
  // refused and never queued, and 8 brings out 6. The failed frame must not move the read
  // position, or a picture would be skipped.
  EXPECT_EQ(after.output->data()[0], 6);
}

// Users go before what they use: the end-of-stream flush needs the live encoder, inputs are
// unregistered before their CUDA memory is freed, and the session is destroyed before the context
// it runs on.
TEST(NvencVideoEncoderCoreTest, ReleaseEndsTheStreamThenTearsDownInOrder) {
  FakeVendorRuntimes fakes;
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  EncoderCoreFrame frame;
  ASSERT_FALSE(encodeFrame(core, grey(1280, 720, 1), frame));
  // Clears the journal, so that what follows holds the calls of release alone and can be compared
  // as a whole.
  fakeVendorReset();
  core.release();
  std::vector<std::string> expected = {"nvEncEncodePicture flags=" + std::to_string(NV_ENC_PIC_FLAG_EOS)};
  for (const char* step : {"nvEncUnregisterResource", "cuMemFree", "nvEncDestroyBitstreamBuffer"}) {
    // Each kind of step runs over all four slots before the next kind begins; the slots are not
    // torn down one by one.
    for (int i = 0; i < 4; ++i)
      expected.emplace_back(step);
  }
  expected.emplace_back("nvEncDestroyEncoder");
  expected.emplace_back("cuCtxDestroy");
  EXPECT_EQ(fakes.journal(), expected);
  core.release();  // nothing left
  EXPECT_EQ(fakes.journal().size(), expected.size());
  // The late frame has a valid buffer, so NotInitialized comes from the state of the core and not
  // from the argument.
  EncoderCoreFrame late;
  late.frameBuffer = grey(1280, 720, 1);
  EXPECT_EQ(core.prepareInput(late), makeEncoderError(EncoderError::NotInitialized));
  EXPECT_EQ(core.encode(late), makeEncoderError(EncoderError::NotInitialized));
}

// A shared BGRA texture of another device, as the screen capturer hands it over.
struct SharedCapture {
  // The device and context are held beside the texture, so they live as long as the frames built
  // from them are in use. The handle is what the encoder uses to open the texture on its own
  // device.
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  rtc::scoped_refptr<ID3D11Texture2D> texture;
  HANDLE handle = nullptr;

  SharedCapture(int width, int height, uint32_t bgra) {
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_EQ(D3D11CreateDevice(0, nullptr, &device, &context), S_OK);
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    // The keyed mutex flag makes capture and encoder take turns on the texture; the busy case
    // below depends on it.
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, bgra);
    D3D11_SUBRESOURCE_DATA data;
    data.pSysMem = pixels.data();
    data.SysMemPitch = width * 4;
    EXPECT_EQ(device->CreateTexture2D(&desc, &data, &texture), S_OK);
    EXPECT_EQ(texture->GetSharedHandle(&handle), S_OK);
  }

  // The frame always declares 1280x720, so a capture meant for frame() has to be built with that
  // size.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> frame(int64_t timestampNs) {
    auto frame = makeD3D11TextureFrame(device.get(), texture.get(), 1280, 720, timestampNs, 0, handle,
                                       DXGI_FORMAT_B8G8R8A8_UNORM, [] {}, std::make_shared<D3D11ScratchCache>());
    return rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(frame);
  }
};

TEST(NvencVideoEncoderCoreTest, SharedTexturesConvertOnTheCpuDeviceOpenedOnce) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  // The flag starts raised on purpose: the check below that it is down then proves that the core
  // lowered it once the texture opened on its own GPU.
  setCpuFrameCopyRequired(true);
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  SharedCapture white(1280, 720, 0xFFFFFFFF);
  SharedCapture black(1280, 720, 0xFF000000);
  const uint8_t expected[] = {235, 16, 235, 16};  // BT.601 limited range
  SharedCapture* order[] = {&white, &black, &white, &black};
  for (int i = 0; i < 4; ++i) {
    EncoderCoreFrame frame;
    ASSERT_FALSE(encodeFrame(core, order[i]->frame(1000000 * (i + 1)), frame));
    EXPECT_EQ(frame.output->data()[0], expected[i]) << i;
  }
  EXPECT_FALSE(core.crossAdapterMode());
  EXPECT_FALSE(cpuFrameCopyRequired());
  // Two textures alternate in the two cache entries: each opened once.
  EXPECT_EQ(logs.count("NvencVideoEncoderCore: Opened shared texture for GPU encoding (1280x720)"), 2u);
  EXPECT_TRUE(logs.contains("capture GPU == NVENC GPU -> zero-copy pipeline"));

  // While capture holds the keyed mutex the frame takes the CPU path (the frame's own read-back,
  // which cannot have the texture either and gives nothing).
  rtc::scoped_refptr<IDXGIKeyedMutex> mutex = white.texture->keyedMutex();
  ASSERT_EQ(mutex->AcquireSync(0, 1000), S_OK);
  EncoderCoreFrame busy;
  busy.frameBuffer = white.frame(9000000);
  // The result is kept and the mutex released before anything is asserted, so a failing check
  // cannot leave the texture locked. UnsupportedFormat is the final answer because the CPU
  // read-back needs the same mutex.
  const std::error_code result = core.prepareInput(busy);
  mutex->ReleaseSync(0);
  EXPECT_EQ(result, makeEncoderError(EncoderError::UnsupportedFormat));
  EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: AcquireSync failed: 0x", rtc::LS_WARNING));
  EXPECT_TRUE(logs.contains("toI420() - AcquireSync not granted"));
}

TEST(NvencVideoEncoderCoreTest, NewerCaptureOfTheSameSizeIsEncoded) {
  FakeVendorRuntimes fakes;
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  SharedCapture black(1280, 720, 0xFF000000);
  SharedCapture white(1280, 720, 0xFFFFFFFF);
  auto output = std::make_shared<SharedOutputLatest>();
  // Each delivery carries the texture, its capture time and a running number. The black frame is
  // from time 1000, and the latest entry names the white texture at 2000 with the same size, which
  // is what permits the exchange.
  output->deliveries[black.handle] = {black.texture.get(), 1000, 1};
  output->deliveries[white.handle] = {white.texture.get(), 2000, 2};
  output->latestSharedHandle = white.handle;
  output->latestTexture = white.texture.get();
  output->latestWidth = 1280;
  output->latestHeight = 720;
  output->latestTimestampNs = 2000;
  auto frame = makeD3D11TextureFrame(black.device.get(), black.texture.get(), 1280, 720, 1000, 0, black.handle,
                                     DXGI_FORMAT_B8G8R8A8_UNORM, [] {}, std::make_shared<D3D11ScratchCache>());
  // Through its owner the frame leads the core to the newest capture. The frame itself refers only
  // to the black texture, so an output of 235 can come only from the exchange.
  frame->setOwner(output);
  EncoderCoreFrame encoded;
  ASSERT_FALSE(encodeFrame(core, rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(frame), encoded));
  EXPECT_EQ(encoded.output->data()[0], 235);
}

TEST(NvencVideoEncoderCoreTest, FrameDumpSavesThePictureTakenForEncoding) {
  FakeVendorRuntimes fakes;
  diagnostics::FrameDump::resetForTesting();
  test_support::TempDir dir("nvenc-frame-dump");
  diagnostics::FrameDump::setDirectory(1, dir.path());
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  SharedCapture white(1280, 720, 0xFFFFFFFF);
  // A frame encoded while dumping is off must not use up a file number either: the next one is
  // still saved as 000000.
  EncoderCoreFrame off;
  ASSERT_FALSE(encodeFrame(core, white.frame(1000000), off));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "dumped while switched off";

  test_support::LogCapture logs;
  diagnostics::FrameDump::setEnabled(true);
  EncoderCoreFrame on;
  // The outcome is kept as a bool so that dumping is switched off again before the ASSERT can
  // leave the test.
  const bool failed = static_cast<bool>(encodeFrame(core, white.frame(2000000), on));
  diagnostics::FrameDump::setEnabled(false);
  ASSERT_FALSE(failed);
  // The encoder's channel, named by the frame's capture time as the capturer's pictures are.
  const std::string file = test_support::readFile(dir.file("enc_000000_c2000000.bmp"));
  // A BMP has 14 + 40 = 54 header bytes, followed here by 4 bytes per pixel: 54 + 1280 * 720 * 4 =
  // 3686454.
  ASSERT_EQ(file.size(), 54u + 1280u * 720 * 4);
  EXPECT_EQ(static_cast<uint8_t>(file[54 + (100 * 1280 + 10) * 4]), 0xFF) << "below the band: the texture";
  EXPECT_TRUE(logs.contains("FrameDump[enc]: first frame saved OK (1280x720)"));
  diagnostics::FrameDump::resetForTesting();
  diagnostics::FrameDump::setDirectory(1, "");
}

TEST(NvencVideoEncoderCoreTest, UnopenableSharedTextureSwitchesToCpuCopiesForGood) {
  FakeVendorRuntimes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  // The flag starts lowered, so finding it raised after the first frame shows that the core asked
  // capture for CPU copies.
  setCpuFrameCopyRequired(false);
  NvencVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config720()));
  SharedCapture white(1280, 720, 0xFFFFFFFF);
  // No texture was shared under this handle, so opening it fails as it would for a texture on
  // another GPU. The texture object itself is real, so it can still be read back below.
  HANDLE bogus = reinterpret_cast<HANDLE>(0x5151);
  const auto frameOf = [&](bool withCopy) {
    auto frame = makeD3D11TextureFrame(white.device.get(), white.texture.get(), 1280, 720, 1000, 0, bogus,
                                       DXGI_FORMAT_B8G8R8A8_UNORM, [] {}, std::make_shared<D3D11ScratchCache>());
    if (withCopy) {
      std::vector<uint8_t> bytes;
      int pitch = 0, width = 0, height = 0;
      // The copy is read from the real texture and attached to the frame, as the capturer does
      // once CPU copies are required.
      EXPECT_TRUE(frame->readBackBGRA(bytes, pitch, width, height));
      frame->setCpuBgraCopy(std::move(bytes), pitch, width, height);
    }
    return rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(frame);
  };
  // The capturer has not attached copies yet: the frame is dropped, and capture is told to.
  EncoderCoreFrame first;
  first.frameBuffer = frameOf(false);
  EXPECT_EQ(core.prepareInput(first), makeEncoderError(EncoderError::FrameDropped));
  EXPECT_TRUE(core.crossAdapterMode());
  EXPECT_TRUE(cpuFrameCopyRequired());
  EXPECT_TRUE(logs.contains("OpenSharedResource1 failed (cross-adapter), switching to cross-adapter copy", rtc::LS_WARNING));
  EncoderCoreFrame copied;
  // The core is already in cross-adapter mode, so it encodes from the attached copy and no longer
  // depends on the handle.
  ASSERT_FALSE(encodeFrame(core, frameOf(true), copied));
  EXPECT_EQ(copied.output->data()[0], 235);
  EXPECT_TRUE(logs.contains("NvencVideoEncoderCore: cross-adapter copy active (1280x720), capture GPU != NVENC GPU"));
  setCpuFrameCopyRequired(false);
}

}  // namespace
}  // namespace halvo::internal
