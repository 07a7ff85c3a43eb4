/*
 * Drives the AMD encoder core against fake vendor runtimes that write the calls they get into a
 * journal. A test picks the fakes' answers with fakeVendorSet and fakeVendorFailOn, takes the core
 * through initialize, prepareInput, encode, reconfigure or release, and compares the journal, the
 * log and the returned error. The first output byte of the fake encoder carries the luma of the
 * submitted surface, which shows whose picture was encoded. The fakes are declared before the
 * core, so the core is destroyed while they still stand.
 */
#include "encoder/amf_video_encoder_core.h"

#include <cstring>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "gtest/gtest.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/vendor_library.h"
#include "tests/src/encoder/encoder_test_support.h"
#include "tests/src/encoder/fake_runtimes/fake_vendor_journal.h"
#include "tests/src/encoder/shared_capture_fixture.h"
#include "tests/src/encoder/vendor_runtime_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

using testing::Capture;
using testing::FakePciGpu;
using testing::FakeVendorRuntimes;

// The fake runtimes with the AMF runtime loaded afresh on first use, so each test sees its own
// AMFInit and version answer.
class AmfFakes : public FakeVendorRuntimes {
 public:
  // The loaded runtime is shared by all cores in the process. Forgetting it here makes the next
  // create or initialize ask for the version and call AMFInit again, after the base class has put
  // the fakes in place.
  AmfFakes() { AmfVideoEncoderCore::forgetRuntimeForTesting(); }
  explicit AmfFakes(const std::vector<FakePciGpu>& gpus) : FakeVendorRuntimes(gpus) {
    AmfVideoEncoderCore::forgetRuntimeForTesting();
  }
  // This body runs before the base destructor, so the runtime is forgotten while the fakes are
  // still set up.
  ~AmfFakes() { AmfVideoEncoderCore::forgetRuntimeForTesting(); }

  // Properties of the component alone, in the order they were set; marks put on surfaces are not
  // included.
  std::vector<std::string> propertiesSet() const { return calls("component.SetProperty "); }
};

// These defaults lie behind many expected numbers: 8000000 bit/s gives a peak of 8000000 * 1.5 =
// 12000000, and at 60 fps a VBV of 8000000 * 5 / 60 = 666666.
EncoderCoreConfig config(int width, int height, EncoderCodec codec = EncoderCodec::H264) {
  EncoderCoreConfig c;
  c.width = width;
  c.height = height;
  c.frameRate = 60;
  c.bitrate = 8000000;
  c.keyFrameInterval = 120;
  c.codec = codec;
  return c;
}

// Runs the two steps a picture needs: prepareInput fills a surface and encode submits it. The
// first error is returned, so a dropped or refused input never reaches encode.
std::error_code encodeGrey(AmfVideoEncoderCore& core, int width, int height, uint8_t luma, EncoderCoreFrame& frame) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  webrtc::I420Buffer::SetBlack(buffer.get());
  // SetBlack has left the chroma neutral; only the luma is replaced. The stride is used instead of
  // the width because rows may be padded.
  std::memset(buffer->MutableDataY(), luma, static_cast<size_t>(buffer->StrideY()) * height);
  frame.frameBuffer = buffer;
  // Created with 4 while the fake's picture has 8 bytes, so encode has to make the output fit.
  frame.output = EncodedImageBuffer::create(4);
  if (std::error_code result = core.prepareInput(frame))
    return result;
  return core.encode(frame);
}

std::string allLogs(const test_support::LogCapture& logs) {
  std::string all;
  for (const auto& entry : logs.entries())
    all += entry.text + "\n";
  return all;
}

TEST(AmfCoreTest, CreateNeedsAnAmdGpuAndTheRuntime) {
  {
    AmfFakes fakes;
    test_support::LogCapture logs(rtc::LS_INFO);
    EXPECT_TRUE(AmfVideoEncoderCore::create());
    // The version is asked first because AMFInit takes it as its argument. Nothing of Vulkan
    // appears: create only finds out whether a runtime is there, and devices are left to
    // initialize.
    EXPECT_EQ(fakes.journal(), (std::vector<std::string>{"AMFQueryVersion", "AMFInit 1.4.26.0"}));
    EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: AMF runtime 1.4.26.0 (headers 1.4.29.0)"));
    EXPECT_TRUE(AmfVideoEncoderCore::create());
    EXPECT_EQ(fakes.count("AMFInit"), 1u);  // loaded once
  }
  {
    std::vector<FakePciGpu> noAmd = testing::threeVendorGpus();
    // The AMD GPU is last in the list; without it create must refuse even though the fake runtime
    // library is still available.
    noAmd.pop_back();
    AmfFakes fakes(noAmd);
    test_support::LogCapture logs(rtc::LS_INFO);
    EXPECT_FALSE(AmfVideoEncoderCore::create());
    EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: no AMD GPU / AMF runtime"));
  }
  {
    AmfFakes fakes;
    // The arguments are the call, the result it hands back and how many times it does so.
    fakeVendorFailOn("AMFInit", 1, 1);
    test_support::LogCapture logs(rtc::LS_INFO);
    EXPECT_FALSE(AmfVideoEncoderCore::create());
    EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: AMFInit failed: 1 runtime=1.4.26.0", rtc::LS_WARNING));
    EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: no AMD GPU / AMF runtime"));
  }
  {
    AmfFakes fakes;
    test_support::TempDir empty("amf-none");
    // An empty library folder stands for a machine without the driver.
    setVendorLibraryFolder(empty.path());
    test_support::LogCapture logs(rtc::LS_INFO);
    EXPECT_FALSE(AmfVideoEncoderCore::create());
    EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: libamfrt64.so.1 not found (no AMD driver)"));
    AmfVideoEncoderCore core;
    // A caller that skips create gets the same answer from initialize, as the fallback error.
    EXPECT_EQ(core.initialize(config(640, 480)), makeEncoderError(EncoderError::FallbackToSoftware));
    EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: AMF context/device creation failed", rtc::LS_ERROR));
    AmfVideoEncoderCore::forgetRuntimeForTesting();
  }
}

TEST(AmfCoreTest, RequestedVersionIsClampedToTheHeaderVersion) {
  struct Case {
    uint64_t reported;
    const char* init;
    const char* runtime;
  } cases[] = {
      {amfMakeFullVersion(1, 4, 26, 0), "AMFInit 1.4.26.0", "AMF runtime 1.4.26.0 (headers 1.4.29.0)"},
      {amfMakeFullVersion(1, 4, 29, 0), "AMFInit 1.4.29.0", "AMF runtime 1.4.29.0 (headers 1.4.29.0)"},
      {amfMakeFullVersion(1, 5, 0, 3), "AMFInit 1.4.29.0", "AMF runtime 1.5.0.3 (headers 1.4.29.0)"},
      {0, "AMFInit 1.4.29.0", "AMF runtime 0.0.0.0 (headers 1.4.29.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    AmfFakes fakes;
    // Has to be set before create, which loads the runtime and reads the version.
    fakeVendorSet("amf.version", static_cast<long>(c.reported));
    test_support::LogCapture logs(rtc::LS_INFO);
    ASSERT_TRUE(AmfVideoEncoderCore::create());
    EXPECT_EQ(fakes.calls("AMFInit"), std::vector<std::string>{c.init});
    EXPECT_TRUE(logs.contains(std::string("AmfVideoEncoderCore: ") + c.runtime));
  }
}

TEST(AmfCoreTest, InitializesH264WithItsPropertyTableAndReleasesInOrder) {
  AmfFakes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  AmfVideoEncoderCore core;
  // Odd sizes are rounded up to even ones for the encoder and its surfaces, 1279x721 to 1280x722,
  // while the closing log line keeps the size asked for.
  ASSERT_FALSE(core.initialize(config(1279, 721))) << allLogs(logs);
  // The whole journal is compared, so order and extra calls count. The Vulkan device comes first
  // because the context is initialised on it; context1 is a second interface of the same context
  // and is let go once InitVulkan is done. The component needs its properties before Init, and the
  // three surfaces of the pool come last.
  const std::vector<std::string> expected = {
      "AMFQueryVersion",
      "AMFInit 1.4.26.0",
      "vkCreateInstance",
      "vkCreateDevice 0000:03:00.0 queueFamily=1 ext=2",
      "factory.CreateContext",
      "context1.InitVulkan device=0000:03:00.0",
      "context1.Release",
      "factory.CreateComponent AMFVideoEncoderVCE_AVC",
      "component.SetProperty Usage=1",
      "component.SetProperty FrameSize=1280x722",
      "component.SetProperty QualityPreset=1",
      "component.SetProperty BPicturesPattern=0",
      "component.SetProperty RateControlMethod=2",
      "component.SetProperty RateControlPreanalysisEnable=0",
      "component.SetProperty EnforceHRD=true",
      "component.SetProperty FillerDataEnable=false",
      "component.SetProperty LowLatencyInternal=true",
      "component.SetProperty IDRPeriod=120",
      "component.SetProperty SlicesPerFrame=1",
      "component.SetProperty CABACEnable=1",
      "component.SetProperty DeBlockingFilter=true",
      "component.SetProperty MinQP=10",
      "component.SetProperty MaxQP=51",
      "component.SetProperty OutColorProfile=0",
      "component.SetProperty FullRangeColor=false",
      "component.SetProperty QueryTimeout=50",
      "component.SetProperty FrameRate=60/1",
      "component.SetProperty TargetBitrate=8000000",
      "component.SetProperty PeakBitrate=12000000",
      "component.SetProperty VBVBufferSize=666666",
      "component.Init format=1 1280x722",
      "context.AllocSurface memory=1 format=1 1280x722",
      "context.AllocSurface memory=1 format=1 1280x722",
      "context.AllocSurface memory=1 format=1 1280x722",
  };
  EXPECT_EQ(fakes.journal(), expected);
  EXPECT_EQ(core.poolSize(), 3u);
  EXPECT_TRUE(core.queryTimeoutSet());
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: AMF context on"));
  EXPECT_TRUE(logs.contains("(device=0x000073BF)"));
  EXPECT_TRUE(logs.contains(
      "AmfVideoEncoderCore: Encoder configured - 1280x722 @60fps codec=H264 gop=120 kbps=8000 peak=12000 "
      "queryTimeout=yes"));
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: AMF encoder initialized successfully - 1279x721 codec=H264"));

  // Empties the journal so that it holds only what release does.
  fakeVendorReset();
  core.release();
  const std::vector<std::string> order = fakes.journal();
  // Two calls for the component, three surfaces, two for the context and two for Vulkan make nine.
  // Each object goes before the one it was made from.
  ASSERT_EQ(order.size(), 9u);
  EXPECT_EQ(order[0], "component.Terminate");
  EXPECT_EQ(order[1], "component.Release");
  for (int i = 2; i < 5; ++i)
    EXPECT_NE(order[i].find(".Release"), std::string::npos) << order[i];
  EXPECT_EQ(order[5], "context.Terminate");
  EXPECT_EQ(order[6], "context.Release");
  // The Vulkan device outlives the context that runs on it.
  EXPECT_EQ(order[7], "vkDestroyDevice 0000:03:00.0");
  EXPECT_EQ(order[8], "vkDestroyInstance");
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: AMF encoder released"));
  core.release();  // again: nothing
  EXPECT_EQ(fakes.journal().size(), 9u);
}

TEST(AmfCoreTest, H265PropertyTableAndKeyFramePeriods) {
  // The interval is passed on as the GOP size up to 99999; 100000 becomes 0, the same as an
  // interval of 0.
  struct Case {
    int keyFrameInterval;
    int64_t gop;
  } cases[] = {{120, 120}, {0, 0}, {100000, 0}, {99999, 99999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyFrameInterval);
    AmfFakes fakes;
    AmfVideoEncoderCore core;
    EncoderCoreConfig cfg = config(1920, 1080, EncoderCodec::H265);
    cfg.keyFrameInterval = c.keyFrameInterval;
    ASSERT_FALSE(core.initialize(cfg));
    EXPECT_EQ(fakes.count("factory.CreateComponent AMFVideoEncoderHW_HEVC"), 1u);
    std::vector<std::string> expected = {
        "component.SetProperty HevcUsage=1",
        "component.SetProperty HevcFrameSize=1920x1080",
        "component.SetProperty HevcQualityPreset=10",
        "component.SetProperty HevcTier=1",
        "component.SetProperty HevcProfileLevel=153",
        "component.SetProperty HevcRateControlMethod=2",
        "component.SetProperty HevcRateControlPreAnalysisEnable=false",
        "component.SetProperty HevcEnforceHRD=true",
        "component.SetProperty HevcFillerDataEnable=false",
        "component.SetProperty LowLatencyInternal=true",
        "component.SetProperty HevcGOPSize=" + std::to_string(c.gop),
    };
    // With a GOP size of 0 the number of GOPs per IDR is not set at all, so the entry is missing
    // from the list.
    if (c.gop != 0)
      expected.push_back("component.SetProperty HevcGOPSPerIDR=1");
    // Added after the optional entry, since the comparison below is sensitive to order.
    for (const char* rest :
         {"HevcHeaderInsertionMode=2", "HevcSlicesPerFrame=1", "HevcMinQP_I=10", "HevcMaxQP_I=51", "HevcMinQP_P=10",
          "HevcMaxQP_P=51", "HevcOutColorProfile=0", "HevcNominalRange=0", "HevcQueryTimeout=50",
          "HevcFrameRate=60/1", "HevcTargetBitrate=8000000", "HevcPeakBitrate=12000000",
          "HevcVBVBufferSize=666666"})
      expected.push_back(std::string("component.SetProperty ") + rest);
    EXPECT_EQ(fakes.propertiesSet(), expected);
  }
}

TEST(AmfCoreTest, RefusedPropertiesAreLoggedAndConfigurationGoesOn) {
  AmfFakes fakes;
  // The text includes the value, so only Usage=1 is refused and the second attempt with Usage=2
  // goes through.
  fakeVendorFailOn("SetProperty Usage=1", AMF_NOT_SUPPORTED, 1);
  fakeVendorFailOn("SetProperty QueryTimeout=50", AMF_NOT_SUPPORTED, 1);
  test_support::LogCapture logs(rtc::LS_INFO);
  AmfVideoEncoderCore core;
  EncoderCoreConfig cfg = config(640, 480);
  cfg.frameRate = 0;
  cfg.bitrate.reset();
  cfg.maxBitrate = 1000000;  // below the bitrate: raised to it
  ASSERT_FALSE(core.initialize(cfg));
  const std::vector<std::string> set = fakes.propertiesSet();
  ASSERT_GE(set.size(), 2u);
  // A refused call is in the journal too, so both attempts show up.
  EXPECT_EQ(set[0], "component.SetProperty Usage=1");
  EXPECT_EQ(set[1], "component.SetProperty Usage=2");
  // Exactly one warning: the fallback value was accepted.
  EXPECT_EQ(logs.count("SetProperty(Usage) failed: 10", rtc::LS_WARNING), 1u);
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: SetProperty(QueryTimeout) failed: 10", rtc::LS_WARNING));
  EXPECT_FALSE(core.queryTimeoutSet());
  // Frame rate 0 runs at 1 fps with five frames' worth of VBV; default 4 Mbps.
  EXPECT_EQ(core.frameRate(), 1);
  // The VBV follows from the replaced values: 4000000 * 5 / 1 = 20000000. The configured maximum
  // takes the place of the usual 1.5 times peak, but cannot go below the target, so the peak is
  // 4000000.
  EXPECT_EQ(fakes.count("component.SetProperty FrameRate=1/1"), 1u);
  EXPECT_EQ(fakes.count("component.SetProperty TargetBitrate=4000000"), 1u);
  EXPECT_EQ(fakes.count("component.SetProperty PeakBitrate=4000000"), 1u);
  EXPECT_EQ(fakes.count("component.SetProperty VBVBufferSize=20000000"), 1u);
  EXPECT_TRUE(logs.contains("queryTimeout=no"));
}

TEST(AmfCoreTest, FailingStepsFallBackToSoftware) {
  // Each row makes one set-up call fail and names the two log lines expected: a warning with the
  // exact step and its result, and an error for the stage it belongs to.
  struct Case {
    const char* call;
    const char* detail;
    const char* summary;
  } cases[] = {
      {"vkCreateInstance", "Vulkan device on 0000:03:00.0 failed: vkCreateInstance 1",
       "AMF context/device creation failed"},
      {"vkCreateDevice", "Vulkan device on 0000:03:00.0 failed: vkCreateDevice 1",
       "AMF context/device creation failed"},
      {"CreateContext", "CreateContext failed: 1", "AMF context/device creation failed"},
      {"InitVulkan", "InitVulkan failed: 1", "AMF context/device creation failed"},
      {"CreateComponent", "CreateComponent(AVC) failed: 1", "Encoder configuration failed"},
      {"Init", "encoder Init failed: 1 codec=H264 1280x720", "Encoder configuration failed"},
      {"AllocSurface", "AllocSurface failed: 1", "Surface allocation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    AmfFakes fakes;
    fakeVendorFailOn(c.call, AMF_FAIL, 1);
    test_support::LogCapture logs(rtc::LS_INFO);
    AmfVideoEncoderCore core;
    // The same error comes back whichever step failed; only the log tells them apart.
    EXPECT_EQ(core.initialize(config(1280, 720)), makeEncoderError(EncoderError::FallbackToSoftware));
    EXPECT_TRUE(logs.contains(std::string("AmfVideoEncoderCore: ") + c.detail, rtc::LS_WARNING)) << allLogs(logs);
    EXPECT_TRUE(logs.contains(std::string("AmfVideoEncoderCore: ") + c.summary, rtc::LS_ERROR));
    // Whatever was made is gone again.
    const size_t contexts = fakes.count("factory.CreateContext") - (std::string(c.call) == "CreateContext" ? 1 : 0);
    // A failing call is in the journal but made no object, so it is taken off the number of
    // creations. For CreateContext that is 1 - 1 = 0 contexts, and so no release.
    EXPECT_EQ(fakes.count("context.Release"), contexts);
    // No frame has been submitted yet, so the surface entries can only be releases, one for each
    // surface made. If AllocSurface fails at once, that is 1 - 1 = 0.
    EXPECT_EQ(fakes.count("surface"), fakes.count("context.AllocSurface") -
                                          (std::string(c.call) == "AllocSurface" ? 1 : 0));
    EXPECT_EQ(fakes.count("vkDestroyDevice"), fakes.count("vkCreateDevice") -
                                                  (std::string(c.call) == "vkCreateDevice" ? 1 : 0));
    EXPECT_EQ(fakes.count("vkDestroyInstance"), fakes.count("vkCreateInstance") -
                                                    (std::string(c.call) == "vkCreateInstance" ? 1 : 0));
    EncoderCoreFrame frame;
    // After a failed initialize the core is as good as new: encoding is refused as not
    // initialised, and the next initialize on the same object may succeed.
    EXPECT_EQ(encodeGrey(core, 64, 64, 1, frame), makeEncoderError(EncoderError::NotInitialized));
    EXPECT_FALSE(core.initialize(config(1280, 720)));  // the failure was once
  }
  AmfFakes fakes;
  AmfVideoEncoderCore core;
  test_support::LogCapture logs(rtc::LS_INFO);
  // An unsupported codec ends in the same fallback error as a failing driver call.
  EXPECT_EQ(core.initialize(config(640, 480, EncoderCodec::VP9)), makeEncoderError(EncoderError::FallbackToSoftware));
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: Unsupported codec: 3", rtc::LS_ERROR));
}

TEST(AmfCoreTest, TheChosenAdapterIsHandedToTheRuntimeAsAVulkanDevice) {
  // The first GPU is not AMD and two AMD ones follow, so skipping other vendors, preferring a
  // configured adapter and moving on to the next candidate each lead to a different result.
  const std::vector<FakePciGpu> gpus = {{"renderD128", "0000:00:02.0", kPciVendorIntel, 0x4680},
                                        {"renderD129", "0000:03:00.0", kPciVendorAmd, 0x73bf},
                                        {"renderD130", "0000:04:00.0", kPciVendorAmd, 0x744c}};
  // A configured AMD adapter is tried first, and one of another vendor is passed over. If a
  // candidate fails, the next AMD GPU gets its turn. Without PCI details no Vulkan device can be
  // matched to a GPU, so both candidates fail, and the warning checked is the one for the second.
  struct Case {
    const char* name;
    const char* preferred;  // PCI address of the configured adapter, or empty
    const char* failCall;
    long noPciInfo;
    const char* used;  // empty: no context
    const char* warning;
  } cases[] = {
      {"first AMD GPU", "", "", 0, "0000:03:00.0", ""},
      {"configured GPU first", "0000:04:00.0", "", 0, "0000:04:00.0", ""},
      {"configured GPU that is not AMD", "0000:00:02.0", "", 0, "0000:03:00.0", ""},
      {"no device on the first", "", "vkCreateDevice", 0, "0000:04:00.0",
       "Vulkan device on 0000:03:00.0 failed: vkCreateDevice 1"},
      {"runtime refuses the first", "", "InitVulkan", 0, "0000:04:00.0", "InitVulkan failed: 1"},
      {"GPUs without a PCI address", "", "", 1, "",
       "Vulkan device on 0000:04:00.0 failed: no Vulkan device at 0000:04:00.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmfFakes fakes(gpus);
    // Fails once only, so the second GPU gets through.
    if (*c.failCall)
      fakeVendorFailOn(c.failCall, AMF_FAIL, 1);
    fakeVendorSet("vk.noPciInfo", c.noPciInfo);
    test_support::LogCapture logs(rtc::LS_INFO);
    AmfVideoEncoderCore core;
    EncoderCoreConfig cfg = config(1280, 720);
    // Zero means no preference.
    cfg.adapterLuid = *c.preferred ? pciAddressLuid(c.preferred) : 0;
    const std::error_code result = core.initialize(cfg);
    if (*c.warning) {
      EXPECT_TRUE(logs.contains(std::string("AmfVideoEncoderCore: ") + c.warning, rtc::LS_WARNING)) << allLogs(logs);
    }
    if (!*c.used) {
      EXPECT_EQ(result, makeEncoderError(EncoderError::FallbackToSoftware));
      // The device comes before the context, so without a matching device the runtime is not asked
      // for one.
      EXPECT_EQ(fakes.count("factory.CreateContext"), 0u);
      EXPECT_EQ(fakes.count("vkDestroyInstance"), fakes.count("vkCreateInstance"));
      continue;
    }
    ASSERT_FALSE(result) << allLogs(logs);
    // The runtime's context runs on the Vulkan device of the GPU chosen, made on its compute
    // queue family with the interop extensions.
    const std::vector<std::string> inits = fakes.calls("context1.InitVulkan");
    ASSERT_FALSE(inits.empty());
    // The last attempt is the one kept; a refused one may come before it in the journal.
    EXPECT_EQ(inits.back(), std::string("context1.InitVulkan device=") + c.used);
    EXPECT_EQ(fakes.calls("vkCreateDevice").back(), std::string("vkCreateDevice ") + c.used + " queueFamily=1 ext=2");
    EXPECT_TRUE(logs.contains(std::string("(") + c.used + ")"));
    // A refused attempt leaves nothing behind: its context and device go before the next try.
    EXPECT_EQ(fakes.count("vkDestroyDevice"), fakes.count("vkCreateDevice") - 1 -
                                                  (std::string(c.failCall) == "vkCreateDevice" ? 1 : 0));
    // With InitVulkan refused once, two devices and two contexts were made and one of each is
    // already gone. With vkCreateDevice refused once, the first GPU never got as far as a context,
    // so there is one context and no release.
    EXPECT_EQ(fakes.count("context.Release"), fakes.count("factory.CreateContext") - 1);
    core.release();
    // The device in use is destroyed by release, and only once.
    EXPECT_EQ(fakes.count("vkDestroyDevice " + std::string(c.used)), 1u);
    EXPECT_EQ(fakes.count("vkDestroyInstance"), fakes.count("vkCreateInstance"));
  }
}

TEST(AmfCoreTest, EncodingRotatesThePoolAndMarksKeyFrames) {
  AmfFakes fakes;
  AmfVideoEncoderCore core;
  EncoderCoreFrame frame;
  // Three misuses in a row: encoding before initialize, encoding with nothing prepared, and
  // preparing a frame that has no buffer. The first is reported as not initialised, the others as
  // an invalid parameter.
  EXPECT_EQ(core.encode(frame), makeEncoderError(EncoderError::NotInitialized));
  ASSERT_FALSE(core.initialize(config(64, 48)));
  EXPECT_EQ(core.encode(frame), makeEncoderError(EncoderError::InvalidParameter));
  EXPECT_EQ(core.prepareInput(frame), makeEncoderError(EncoderError::InvalidParameter));
  fakeVendorReset();
  fakeVendorSet("amf.outputType", 2);  // P
  // Four frames against a pool of three, so the last one wraps round to the first surface. Each
  // has its own luma, which would expose a surface still holding an older picture.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EncoderCoreFrame f;
    ASSERT_FALSE(encodeGrey(core, 64, 48, static_cast<uint8_t>(10 + i), f));
    ASSERT_EQ(f.output->size(), 8u);
    EXPECT_EQ(f.output->data()[0], 10 + i);  // the surface carried this frame's picture
    EXPECT_EQ(f.frameType, kFrameTypeDelta);
  }
  const std::vector<std::string> submits = fakes.calls("component.SubmitInput");
  ASSERT_EQ(submits.size(), 4u);
  EXPECT_EQ(submits[0], submits[3]);  // the fourth frame reuses the first surface
  EXPECT_NE(submits[0], submits[1]);
  EXPECT_NE(submits[1], submits[2]);
  // Timestamps come from the frame number in units of 100 ns: frame 3 gets 3 * 10000000 / 60 =
  // 500000. Adding up the rounded duration of 166666 would give 499998 and drift.
  std::vector<std::string> pts;
  for (const std::string& entry : fakes.journal()) {
    if (entry.find(".SetPts ") != std::string::npos)
      pts.push_back(entry.substr(entry.find(' ') + 1));
  }
  EXPECT_EQ(pts, (std::vector<std::string>{"0", "166666", "333333", "500000"}));
  EXPECT_EQ(fakes.count("surface.SetDuration 166666"), 4u);
  EXPECT_EQ(fakes.count("buffer.GetProperty OutputDataType"), 4u);
  // One release for each picture: the core must give back every output buffer it takes.
  EXPECT_EQ(fakes.count("buffer.Release"), 4u);

  // A key request marks exactly one picture; a key frame type on the request too.
  fakeVendorReset();
  // Two requests before the next frame count as one: f1 becomes a key picture and f2 does not.
  core.requestKeyFrame();
  core.requestKeyFrame();
  EncoderCoreFrame f1, f2, f3;
  ASSERT_FALSE(encodeGrey(core, 64, 48, 1, f1));
  ASSERT_FALSE(encodeGrey(core, 64, 48, 1, f2));
  f3.frameType = kFrameTypeKey;
  ASSERT_FALSE(encodeGrey(core, 64, 48, 1, f3));
  std::vector<std::string> marks;
  for (const std::string& entry : fakes.journal()) {
    if (entry.find(".SetProperty ForcePictureType") != std::string::npos)
      marks.push_back(entry.substr(entry.find(' ') + 1));
  }
  // Ordinary frames get an explicit 0 instead of no property, so a reused surface cannot carry
  // over the 2 of an earlier key picture.
  EXPECT_EQ(marks, (std::vector<std::string>{"ForcePictureType=2", "ForcePictureType=0", "ForcePictureType=2"}));
  // The parameter sets are requested with the two key pictures only, f1 and f3. Each comparison
  // adds 0 or 1 to the count.
  size_t sps = 0, pps = 0;
  for (const std::string& entry : fakes.journal()) {
    sps += entry.find("InsertSPS=true") != std::string::npos;
    pps += entry.find("InsertPPS=true") != std::string::npos;
  }
  EXPECT_EQ(sps, 2u);
  EXPECT_EQ(pps, 2u);
}

TEST(AmfCoreTest, OutputDataTypeGivesTheFrameType) {
  // Only 0 makes a key frame. The other numbers, a missing property and an unreadable one all
  // count as delta, so a picture is not announced as a key without the encoder saying so.
  struct Case {
    long type;  // -1: no property; -2: a string that is no number
    int frameType;
  } cases[] = {{0, kFrameTypeKey}, {1, kFrameTypeDelta}, {2, kFrameTypeDelta}, {-1, kFrameTypeDelta},
               {-2, kFrameTypeDelta}};
  for (EncoderCodec codec : {EncoderCodec::H264, EncoderCodec::H265}) {
    AmfFakes fakes;
    AmfVideoEncoderCore core;
    ASSERT_FALSE(core.initialize(config(64, 48, codec)));
    // All five answers go through one core, which is why the counts after the loop are 5.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      fakeVendorSet("amf.outputType", c.type);
      EncoderCoreFrame frame;
      ASSERT_FALSE(encodeGrey(core, 64, 48, 5, frame));
      EXPECT_EQ(frame.frameType, c.frameType);
    }
    // H.265 uses property names of its own; asking under the H.264 name would find nothing and
    // turn each picture into a delta.
    EXPECT_EQ(fakes.count(codec == EncoderCodec::H265 ? "buffer.GetProperty HevcOutputDataType"
                                                      : "buffer.GetProperty OutputDataType"),
              5u);
    if (codec == EncoderCodec::H265) {
      size_t marks = 0;
      for (const std::string& entry : fakes.journal())
        marks += entry.find(".SetProperty HevcForcePictureType=0") != std::string::npos;
      // No key was requested, so each of the five surfaces is marked 0, the first picture's
      // included.
      EXPECT_EQ(marks, 5u);
    }
  }
}

TEST(AmfCoreTest, SubmitAndOutputFailures) {
  AmfFakes fakes;
  AmfVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(64, 48)));
  test_support::LogCapture logs(rtc::LS_INFO);
  EncoderCoreFrame frame;

  fakeVendorSet("amf.inputFull", 3);  // full three times, then taken
  EXPECT_FALSE(encodeGrey(core, 64, 48, 1, frame));
  // Three refusals and the submit that is taken make 4. The count starts with the test, so this
  // check comes before the other failures add to it.
  EXPECT_EQ(fakes.count("component.SubmitInput"), 4u);

  // With -1 the input never gets room. The core stops retrying and reports a dropped frame, unlike
  // the hardware error given for other submit results.
  fakeVendorSet("amf.inputFull", -1);  // stays full
  EXPECT_EQ(encodeGrey(core, 64, 48, 1, frame), makeEncoderError(EncoderError::FrameDropped));
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: SubmitInput failed: 25", rtc::LS_ERROR));
  fakeVendorSet("amf.inputFull", 0);

  // Any result other than a full input is not retried here: one failure ends the encode with a
  // hardware error.
  fakeVendorFailOn("SubmitInput", AMF_FAIL, 1);
  EXPECT_EQ(encodeGrey(core, 64, 48, 1, frame), makeEncoderError(EncoderError::HardwareError));
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: SubmitInput failed: 1", rtc::LS_ERROR));

  // The submit worked, so this failure comes up while fetching the picture.
  fakeVendorFailOn("QueryOutput", AMF_FAIL, 1);
  EXPECT_EQ(encodeGrey(core, 64, 48, 1, frame), makeEncoderError(EncoderError::HardwareError));
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: QueryOutput failed: 1", rtc::LS_ERROR));

  // The fake now returns an output object that cannot be used as a buffer, so there are no bytes
  // to copy.
  fakeVendorSet("amf.notBuffer", 1);
  EXPECT_EQ(encodeGrey(core, 64, 48, 1, frame), makeEncoderError(EncoderError::HardwareError));
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: output is not a buffer", rtc::LS_ERROR));
  fakeVendorSet("amf.notBuffer", 0);

  // The input is taken but no picture ever comes; the core has to give up by itself instead of
  // polling for good.
  fakeVendorSet("amf.noOutput", 1);
  EXPECT_EQ(encodeGrey(core, 64, 48, 1, frame), makeEncoderError(EncoderError::HardwareError));
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: encode timed out", rtc::LS_ERROR));
  fakeVendorSet("amf.noOutput", 0);

  // The slot was consumed by the failed encode; a fresh pair works again.
  EXPECT_EQ(core.encode(frame), makeEncoderError(EncoderError::InvalidParameter));
  EXPECT_FALSE(encodeGrey(core, 64, 48, 1, frame));

  // Other buffer types are refused.
  frame.frameBuffer = webrtc::I420Buffer::Create(64, 48);
  // An I420 picture is accepted. Preparing again before encoding is allowed too: the NV12 picture
  // put in next is the one that comes out, as the 77 shows.
  EXPECT_FALSE(core.prepareInput(frame));
  rtc::scoped_refptr<webrtc::NV12Buffer> nv12 = webrtc::NV12Buffer::Create(64, 48);
  // Only the luma is filled, since the check below looks at nothing else.
  std::memset(nv12->MutableDataY(), 77, static_cast<size_t>(nv12->StrideY()) * 48);
  frame.frameBuffer = nv12;
  ASSERT_FALSE(core.prepareInput(frame));
  ASSERT_FALSE(core.encode(frame));
  EXPECT_EQ(frame.output->data()[0], 77);
}

TEST(AmfCoreTest, RateChangesSetPeakAndVbv) {
  struct Case {
    EncoderCoreRates rates;
    // The rate comes from the third value, or from the fourth if that is 0, as with 25 in the last
    // row. If both are 0 it is 1.
    const char* frameRate;
    // Normally 1.5 times the target, 3000000 giving 4500000. With the flag in the last position
    // set it is only 1.1 times: 4000000 gives 4400000.
    const char* peak;
    // Normally five frames' worth: 120000000 * 5 / 30 = 20000000. With the flag set, or at the
    // high rate of 150000000, it shrinks to a single frame: 4000000 / 30 = 133333 and 150000000 /
    // 30 = 5000000.
    const char* vbv;
  } cases[] = {
      {{4000000, 0, 30, 0, true}, "FrameRate=30/1", "PeakBitrate=4400000", "VBVBufferSize=133333"},
      {{150000000, 0, 30, 0, false}, "FrameRate=30/1", "PeakBitrate=225000000", "VBVBufferSize=5000000"},
      {{120000000, 0, 30, 0, false}, "FrameRate=30/1", "PeakBitrate=180000000", "VBVBufferSize=20000000"},
      {{3000000, 0, 0, 0, false}, "FrameRate=1/1", "PeakBitrate=4500000", "VBVBufferSize=15000000"},
      {{3000000, 0, 0, 25, false}, "FrameRate=25/1", "PeakBitrate=4500000", "VBVBufferSize=600000"},
  };
  AmfFakes fakes;
  AmfVideoEncoderCore core;
  // Rates that arrive before initialize are ignored without touching the runtime.
  core.reconfigure(cases[0].rates);  // not initialised: nothing
  EXPECT_EQ(fakes.count("component."), 0u);
  ASSERT_FALSE(core.initialize(config(64, 48)));
  test_support::LogCapture logs(rtc::LS_INFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vbv);
    fakeVendorReset();
    core.reconfigure(c.rates);
    // A rate change is these four properties and nothing else: the component is not initialised
    // again and the surfaces stay.
    EXPECT_EQ(fakes.journal(),
              (std::vector<std::string>{std::string("component.SetProperty ") + c.frameRate,
                                        "component.SetProperty TargetBitrate=" + std::to_string(c.rates.targetBitrate),
                                        std::string("component.SetProperty ") + c.peak,
                                        std::string("component.SetProperty ") + c.vbv}));
  }
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: Reconfigured - 4000kbps fps=30 vbv=133333 peak=4400kbps bottleneck"));
  // The core keeps the rate of the last change, here the fallback value of 25.
  EXPECT_EQ(core.frameRate(), 25);
}

TEST(AmfCoreTest, StatisticsWindowReportsStagesEveryFiveSeconds) {
  AmfFakes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  // Time moves only when the test advances it, so stage times come out as exactly 0.0 and the
  // window closes on a known frame.
  testing::ManualClock clock;
  AmfVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(320, 240)));
  for (int i = 1; i <= 4; ++i) {
    // The fourth frame waits twice for room at the encoder's input and closes the window.
    if (i == 4) {
      // With the three steps of 1000 us before it, this takes the clock past five seconds. The
      // window is checked as a frame is encoded, so the frame that finds it over is still counted
      // in it, giving frames=4.
      clock.advanceUs(5000000);
      // Two refusals and then room: the frame succeeds and the log shows inputFullRetries=2.
      fakeVendorFailOn("SubmitInput", AMF_INPUT_FULL, 2);
    } else {
      clock.advanceUs(1000);
    }
    EncoderCoreFrame frame;
    ASSERT_FALSE(encodeGrey(core, 320, 240, 30, frame)) << i;
    EXPECT_EQ(logs.count("AmfVideoEncoderCore: stages 5s"), i == 4 ? 1u : 0u) << i;
  }
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: stages 5s frames=4 | ms avg/max: submit(convert+copy) 0.0/0.0 "
                            "encode(submit->output) 0.0/0.0 inputFullRetries=2"));
  // The window starts again.
  clock.advanceUs(1000);
  EncoderCoreFrame next;
  ASSERT_FALSE(encodeGrey(core, 320, 240, 30, next));
  // The new window is only 1000 us old, so no second line has been written.
  EXPECT_EQ(logs.count("AmfVideoEncoderCore: stages 5s"), 1u);
}

TEST(AmfCoreTest, CaptureTexturesTakeTheNewestPictureIntoTheSurface) {
  AmfFakes fakes;
  AmfVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(320, 240)));
  Capture capture(320, 240);
  capture.compose(0, {0, 0, 320, 240}, 0xFF000000, true);
  // Taken while the black picture is the newest; the white one is composed only afterwards, so the
  // frame handed in is out of date by the time it is prepared.
  auto older = capture.frame(0);
  capture.compose(1, {0, 0, 320, 240}, 0xFFFFFFFF, true);
  EncoderCoreFrame frame;
  frame.frameBuffer = older;
  frame.output = EncodedImageBuffer::create(4);
  ASSERT_FALSE(core.prepareInput(frame));
  ASSERT_FALSE(core.encode(frame));
  EXPECT_EQ(frame.output->data()[0], 235);  // the white picture of the newer capture
  // The black texture was never opened: the core went straight to the newest one.
  EXPECT_EQ(core.textureInput().openedTextures(), 1);
}

TEST(AmfCoreTest, SharedTextureThatNeverOpensMovesToCpuCopiesOnTheThirtiethFrame) {
  AmfFakes fakes;
  test_support::LogCapture logs(rtc::LS_INFO);
  AmfVideoEncoderCore core;
  ASSERT_FALSE(core.initialize(config(320, 240)));
  Capture capture(320, 240);
  capture.compose(0, {0, 0, 320, 240}, 0xFFFFFFFF, true);
  {
    // The newest handle is shared with the capture side, so it is changed under the output's
    // mutex. With it cleared, the core cannot fall back on a good texture.
    std::lock_guard<std::mutex> lock(capture.output->mutex);
    capture.output->latestSharedHandle = nullptr;  // the frame's own handle decides
  }
  HANDLE bogus = reinterpret_cast<HANDLE>(0x7777);
  // Each frame whose texture cannot be opened is dropped and adds one to the failure count. Encode
  // is not called, as a failed prepareInput leaves nothing to submit. After 29 such frames the
  // core is one short of switching.
  for (int i = 1; i <= 29; ++i) {
    EncoderCoreFrame frame;
    frame.frameBuffer = capture.frame(0, bogus);
    EXPECT_EQ(core.prepareInput(frame), makeEncoderError(EncoderError::FrameDropped)) << i;
  }
  EXPECT_EQ(core.textureInput().openFailures(), 29);
  auto buffer = capture.frame(0, bogus);
  auto texture = std::static_pointer_cast<D3D11TextureFrame>(
      static_cast<D3D11TextureVideoFrameBuffer*>(buffer.get())->frame());
  // The thirtieth frame carries its pixels in main memory as well. The handle is just as useless
  // as before, but the core now takes the CPU copy, so this frame is encoded and its white picture
  // gives 235.
  std::vector<uint8_t> bytes;
  int pitch = 0, width = 0, height = 0;
  ASSERT_TRUE(texture->readBackBGRA(bytes, pitch, width, height));
  // The copy has to be attached before prepareInput, which is where the core changes over and
  // looks for it.
  texture->setCpuBgraCopy(std::move(bytes), pitch, width, height);
  EncoderCoreFrame frame;
  frame.frameBuffer = buffer;
  frame.output = EncodedImageBuffer::create(4);
  ASSERT_FALSE(core.prepareInput(frame));
  ASSERT_FALSE(core.encode(frame));
  EXPECT_EQ(frame.output->data()[0], 235);
  EXPECT_TRUE(core.textureInput().crossAdapter());
  EXPECT_TRUE(logs.contains("AmfVideoEncoderCore: shared texture open keeps failing", rtc::LS_WARNING));
  // This setting does not belong to the core and outlives it, so it is put back by hand for the
  // tests that follow.
  setCpuFrameCopyRequired(false);
}

}  // namespace
}  // namespace halvo::internal
