/*
 * Drives VideoEncoderImpl through a scripted core, so bitrate choice, error mapping, rate changes,
 * output buffers and log lines can be checked without a real encoder. The fixture moves a core
 * into a new encoder and keeps a pointer to it plus its shared log; a test then initialises,
 * encodes or sets rates and compares that log with what the callback collected. Time comes from
 * two fields that tests step by hand, which makes the timing lines repeatable. Tests without the
 * fixture cover the error category, the image buffer and the percentile summary.
 */
#include "encoder/video_encoder_impl.h"

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine_utils.h"
#include "gtest/gtest.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/vendor_library.h"
#include "tests/src/encoder/encoder_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"

namespace halvo::internal {
namespace {

using testing::CollectingCallback;
using testing::ScriptedCore;

// Numbers outside the known values, here 9 and -1, must still give a text, so an unexpected code
// can be logged.
TEST(EncoderErrorCategoryTest, MessagesByValue) {
  const struct {
    int value;
    const char* message;
  } cases[] = {{0, "Success"}, {1, "Encoder not initialized"}, {4, "Hardware error"}, {6, "Frame dropped"},
               {7, "Fallback to software"}, {8, "Encoder needs reset"}, {9, "Unknown error"}, {-1, "Unknown error"}};
  for (const auto& c : cases)
    EXPECT_EQ(encoderErrorCategory().message(c.value), c.message) << c.value;
  EXPECT_STREQ(encoderErrorCategory().name(), "encoder");
  EXPECT_EQ(makeEncoderError(EncoderError::NeedsReset), makeEncoderError(EncoderError::NeedsReset));
  // HardwareError has the value 4, but an error_code compares its category too, so the same number
  // in the generic category is a different error.
  EXPECT_NE(makeEncoderError(EncoderError::HardwareError), std::error_code(4, std::generic_category()));
}

// Growth is exact, not doubled: three bytes in a capacity of 4, then ten more, need 13 and give a
// capacity of 13. The old bytes must survive the move to larger storage, so positions 0, 2 and 3
// are checked on both sides of the seam.
TEST(EncodedImageBufferTest, AppendGrowsKeepingDataAndReallocateEmpties) {
  rtc::scoped_refptr<EncodedImageBuffer> buffer = EncodedImageBuffer::create(4);
  const uint8_t first[3] = {1, 2, 3};
  buffer->append(first, 3);
  const uint8_t ten[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  buffer->append(ten, 10);
  EXPECT_EQ(buffer->capacity(), 13u);
  EXPECT_EQ(buffer->size(), 13u);
  EXPECT_EQ(buffer->data()[0], 1);
  EXPECT_EQ(buffer->data()[2], 3);
  EXPECT_EQ(buffer->data()[3], 9);
  buffer->setSize(0);
  buffer->append(first, 3);  // fits: no new storage
  EXPECT_EQ(buffer->capacity(), 13u);
  // Unlike append, reallocate drops the contents: the size falls to 0 although 64 bytes would have
  // held the three that were there.
  buffer->reallocate(64);
  EXPECT_EQ(buffer->size(), 0u);
  EXPECT_EQ(buffer->capacity(), 64u);
}

// The image takes a second reference in SetEncodedData and gives it up when the inner scope ends.
// Only then does hasOneRef turn true again, which tells the holder that no image still reads the
// bytes.
TEST(EncodedImageBufferTest, HasOneRefOnlyWhenNoImageHoldsIt) {
  rtc::scoped_refptr<EncodedImageBuffer> buffer = EncodedImageBuffer::create(16);
  EXPECT_TRUE(buffer->hasOneRef());
  {
    webrtc::EncodedImage image;
    image.SetEncodedData(buffer);
    EXPECT_FALSE(buffer->hasOneRef());
  }
  EXPECT_TRUE(buffer->hasOneRef());
}

class VideoEncoderImplTest : public ::testing::Test {
 protected:
  // The raw pointer and the log are taken before the move, because core is null afterwards. The
  // clock lambdas read nowMs_ and nowUs_ at call time, so changing a field moves the encoder's
  // time at once. A second call replaces encoder_, core_ and log_ but keeps callback_, so
  // collected images carry over.
  void make(std::unique_ptr<ScriptedCore> core) {
    core_ = core.get();
    log_ = core->log();
    clock_ = EncoderClock{[this] { return nowMs_; }, [this] { return nowUs_; }};
    encoder_ = std::make_unique<VideoEncoderImpl>(std::move(core), 0, 0, clock_);
    encoder_->RegisterEncodeCompleteCallback(&callback_);
  }
  void makeDefault() { make(std::make_unique<ScriptedCore>("Scripted")); }
  int init(int width, int height, int fps = 30) {
    const webrtc::VideoCodec settings = testing::h264Settings(width, height, fps);
    return encoder_->InitEncode(&settings, testing::encoderSettings());
  }
  // A bandwidth of 0 stands for "same as the bitrate". The whole bitrate goes to spatial layer 0,
  // temporal layer 0.
  void setRates(uint32_t bps, double fps, uint32_t bandwidth = 0) {
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, bps);
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(
        allocation, fps, webrtc::DataRate::BitsPerSec(bandwidth ? bandwidth : bps)));
  }
  // The timestamp rises by 3000 before use, so the first frame carries 3000; on the 90 kHz RTP
  // clock that is one frame at 30 fps. Frames are 64x64 whatever size init() was given.
  int32_t encodeOne(webrtc::VideoFrameType type = webrtc::VideoFrameType::kVideoFrameDelta) {
    const std::vector<webrtc::VideoFrameType> types = {type};
    return encoder_->Encode(testing::i420Frame(64, 64, rtp_ += 3000), &types);
  }

  int64_t nowMs_ = 1000;
  int64_t nowUs_ = 1000000;
  uint32_t rtp_ = 0;
  EncoderClock clock_;
  ScriptedCore* core_ = nullptr;
  std::shared_ptr<ScriptedCore::Log> log_;
  CollectingCallback callback_;
  // Declared last so that it is destroyed first, while the callback and the clock fields it refers
  // to still exist.
  std::unique_ptr<VideoEncoderImpl> encoder_;
};

// The maximum is 1.5 times the start rate in each row, for example 8000000 and 12000000. The
// 1920x1200 row sits just above 1920x1080 in pixels (2304000 against 2073600) and already gets the
// doubled rate, which pins the edge between the two steps.
TEST_F(VideoEncoderImplTest, StartBitrateFollowsPixelCount) {
  const struct {
    int width, height, start, max;
  } cases[] = {{640, 480, 1600000, 2400000},     {1280, 720, 4000000, 6000000},
               {1920, 1080, 8000000, 12000000}, {1920, 1200, 16000000, 24000000},
               {3840, 2160, 30000000, 45000000}};
  for (const auto& c : cases) {
    // A new core brings a new log, so configs[0] belongs to the current row.
    makeDefault();
    ASSERT_EQ(init(c.width, c.height), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(log_->configs.size(), 1u);
    EXPECT_EQ(log_->configs[0].bitrate, c.start) << c.width << "x" << c.height;
    EXPECT_EQ(log_->configs[0].maxBitrate, c.max);
    EXPECT_EQ(log_->configs[0].inputFormat, 0);
    EXPECT_EQ(log_->configs[0].codec, EncoderCodec::H264);
  }
}

// A core that needs a reset at start sends the stack to software, while a hardware error is
// reported as a plain error. A frame rate of 0 and null settings are parameter errors.
TEST_F(VideoEncoderImplTest, InitialisationErrorsMapToStackCodes) {
  const struct {
    EncoderError error;
    int expected;
  } cases[] = {{EncoderError::NeedsReset, WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE},
               {EncoderError::HardwareError, WEBRTC_VIDEO_CODEC_ERROR},
               {EncoderError::Success, WEBRTC_VIDEO_CODEC_OK}};
  for (const auto& c : cases) {
    auto core = std::make_unique<ScriptedCore>("Scripted");
    core->initResults = {c.error};
    make(std::move(core));
    EXPECT_EQ(init(1280, 720), c.expected);
  }
  makeDefault();
  webrtc::VideoCodec zero = testing::h264Settings(1280, 720, 0);
  EXPECT_EQ(encoder_->InitEncode(&zero, testing::encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder_->InitEncode(nullptr, testing::encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
}

// The same error can come from the prepare step or the encode step and maps by its value. A
// dropped frame counts as success, since the stack should simply go on. A hardware error here
// becomes ENCODER_FAILURE, not the ERROR that it gives during initialisation.
TEST_F(VideoEncoderImplTest, EncodeErrorsMapToStackCodes) {
  const struct {
    bool inPrepare;
    EncoderError error;
    int expected;
  } cases[] = {{false, EncoderError::FrameDropped, WEBRTC_VIDEO_CODEC_OK},
               {true, EncoderError::FrameDropped, WEBRTC_VIDEO_CODEC_OK},
               {false, EncoderError::NeedsReset, WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE},
               {true, EncoderError::FallbackToSoftware, WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE},
               {false, EncoderError::HardwareError, WEBRTC_VIDEO_CODEC_ENCODER_FAILURE},
               {true, EncoderError::UnsupportedFormat, WEBRTC_VIDEO_CODEC_ENCODER_FAILURE}};
  for (const auto& c : cases) {
    makeDefault();
    ASSERT_EQ(init(640, 480), 0);
    (c.inPrepare ? core_->prepareResults : core_->encodeResults).push_back(c.error);
    EXPECT_EQ(encodeOne(), c.expected) << static_cast<int>(c.error);
    // An error in prepare ends the call before the core's encode, so the count stays 0 there and
    // is 1 otherwise.
    EXPECT_EQ(log_->encodes, c.inPrepare ? 0 : 1);
    EXPECT_TRUE(callback_.images.empty());
    callback_.images.clear();
  }
}

TEST_F(VideoEncoderImplTest, NotInitialisedEmptyTypeAndEmptyOutput) {
  makeDefault();
  EXPECT_EQ(encodeOne(), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  ASSERT_EQ(init(640, 480), 0);
  // An empty frame type is answered with OK before the core is touched, hence no prepare.
  EXPECT_EQ(encodeOne(webrtc::VideoFrameType::kEmptyFrame), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(log_->prepares, 0);
  // A core that succeeds with no bytes is no error, but there is nothing to deliver, so the
  // callback must stay silent.
  core_->outputBytes = 0;
  EXPECT_EQ(encodeOne(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(log_->encodes, 1);
  EXPECT_TRUE(callback_.images.empty());
}

// A key request from the stack has to reach the core in two ways: as a key request and as the
// frame type of the encode. The image reports the frame's own width, 64, not the configured 640.
TEST_F(VideoEncoderImplTest, DeliversH264ImageWithKeyInformation) {
  makeDefault();
  ASSERT_EQ(init(640, 480), 0);
  ASSERT_EQ(encodeOne(webrtc::VideoFrameType::kVideoFrameKey), 0);
  EXPECT_EQ(log_->keyRequests, 1);
  ASSERT_EQ(log_->frameTypes.size(), 1u);
  EXPECT_EQ(log_->frameTypes[0], kFrameTypeKey);
  ASSERT_EQ(callback_.images.size(), 1u);
  EXPECT_EQ(callback_.images[0].data.size(), 100u);
  EXPECT_EQ(callback_.images[0].codec, webrtc::kVideoCodecH264);
  EXPECT_EQ(callback_.images[0].rtpTimestamp, 3000u);
  EXPECT_EQ(callback_.images[0].width, 64);
}

// Holding the images keeps their buffers referenced, so the pool cannot reuse them. Five encodes
// use up the pool; the sixth must still succeed, with a temporary buffer and one warning.
TEST_F(VideoEncoderImplTest, PoolGivesTemporaryBufferWhileFiveAreHeld) {
  makeDefault();
  ASSERT_EQ(init(640, 480), 0);
  test_support::LogCapture logs(rtc::LS_WARNING);
  callback_.hold = true;
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(encodeOne(), 0);
  EXPECT_EQ(logs.count("Output buffer pool exhausted"), 0u);
  ASSERT_EQ(encodeOne(), 0);
  EXPECT_EQ(logs.count("Output buffer pool exhausted, creating temporary buffer"), 1u);
  // One pooled buffer free again: it is reused, no warning.
  callback_.held.erase(callback_.held.begin());
  callback_.hold = false;
  ASSERT_EQ(encodeOne(), 0);
  EXPECT_EQ(logs.count("Output buffer pool exhausted"), 1u);
  EXPECT_EQ(callback_.images.size(), 7u);
}

// The result depends on the previous value, so the order of the steps matters. From 27, the inputs
// 24 and 30 are 3 away and change nothing, while 31 is 4 away and moves to 32. Then 29 and 35 stay
// at 32, although 29.97 gave 27 at the start.
TEST_F(VideoEncoderImplTest, SetRatesQuantisesFrameRate) {
  makeDefault();
  ASSERT_EQ(init(1920, 1080), 0);
  const struct {
    double fps;
    uint32_t expected;
  } steps[] = {{29.97, 27}, {24, 27}, {30, 27}, {31, 32}, {29, 32}, {35, 32}, {60, 62}};
  uint32_t bitrate = 1000000;
  for (const auto& step : steps) {
    bitrate *= 2;  // always a large change, so every call reaches the core
    setRates(bitrate, step.fps);
    ASSERT_FALSE(log_->rates.empty());
    EXPECT_EQ(log_->rates.back().frameRate, step.expected) << step.fps;
  }
}

// From 4000000, a step to 4400000 is 10 % and is skipped, while 5280000 is 32 % above it and
// passes. Repeating 5280000 changes nothing, and going back to 4000000 is a drop of about 24 %,
// which passes.
TEST_F(VideoEncoderImplTest, SetRatesSkipsSmallChanges) {
  makeDefault();
  ASSERT_EQ(init(1920, 1080), 0);
  setRates(4000000, 30);
  ASSERT_EQ(log_->rates.size(), 1u);  // pending after initialisation: always reaches the core
  const struct {
    uint32_t bitrate;
    bool reaches;
  } cases[] = {{4400000, false}, {5280000, true}, {5280000, false}, {4000000, true}};
  for (const auto& c : cases) {
    const size_t before = log_->rates.size();
    setRates(c.bitrate, 30);
    EXPECT_EQ(log_->rates.size() > before, c.reaches) << c.bitrate;
  }
  EXPECT_TRUE(log_->rates.back().bottleneck);  // no maximum known
  test_support::LogCapture logs(rtc::LS_WARNING);
  // A rate below one frame per second is reported as invalid; a bitrate of 0 is reported as a
  // pause.
  setRates(4000000, 0.5);
  setRates(0, 30);
  EXPECT_TRUE(logs.contains("Invalid frame rate"));
  EXPECT_TRUE(logs.contains("Bitrate is zero, encoder paused"));
}

// The flag is set when the bandwidth is strictly below 95 % of the maximum. With 4750000, a
// maximum of 5000000 gives a limit of exactly 4750000 and no flag, 4000000 gives 3800000 and no
// flag, and 6000000 gives 5700000 and the flag.
TEST_F(VideoEncoderImplTest, SetRatesTakesTheStackMaximumForTheBottleneckFlag) {
  makeDefault();
  ASSERT_EQ(init(1920, 1080), 0);
  test_support::LogCapture logs(rtc::LS_INFO);
  const struct {
    int64_t maxBitrate;
    uint32_t bandwidth;
    bool bottleneck;
  } cases[] = {
      {5000000, 4000000, true},   // below 95 % of the maximum
      {5000000, 4750000, false},  // exactly 95 %
      {0, 4750000, false},        // 0 keeps the known maximum
      {4000000, 4750000, false},
      {6000000, 4750000, true},
  };
  uint32_t bitrate = 1000000;
  for (const auto& c : cases) {
    bitrate *= 2;  // a large change, so every call reaches the core
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, bitrate);
    webrtc::VideoEncoder::RateControlParameters parameters(allocation, 30,
                                                           webrtc::DataRate::BitsPerSec(c.bandwidth));
    parameters.max_bitrate_bps = c.maxBitrate;
    encoder_->SetRates(parameters);
    ASSERT_FALSE(log_->rates.empty());
    EXPECT_EQ(log_->rates.back().bottleneck, c.bottleneck) << c.maxBitrate << " " << c.bandwidth;
  }
  EXPECT_EQ(logs.count(": max bitrate 12000 -> 5000kbps"), 1u);  // from the codec settings
  EXPECT_EQ(logs.count(": max bitrate 5000 -> 4000kbps"), 1u);
  EXPECT_EQ(logs.count(": max bitrate 4000 -> 6000kbps"), 1u);
  // Five calls give three lines: the repeated 5000000 and the 0 do not change the maximum, so they
  // log nothing.
  EXPECT_EQ(logs.count(": max bitrate "), 3u);
}

// A second Release must return 0 without reaching the core again, so the count stays at 1. Encoder
// information is still available after Release.
TEST_F(VideoEncoderImplTest, ReleaseEmptiesPoolAndReleasesCore) {
  makeDefault();
  ASSERT_EQ(init(640, 480), 0);
  ASSERT_EQ(encodeOne(), 0);
  EXPECT_EQ(encoder_->Release(), 0);
  EXPECT_EQ(log_->releases, 1);
  EXPECT_EQ(encodeOne(), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  EXPECT_EQ(encoder_->Release(), 0);
  EXPECT_EQ(log_->releases, 1);
  EXPECT_EQ(encoder_->GetEncoderInfo().implementation_name, "Scripted");
  EXPECT_TRUE(encoder_->GetEncoderInfo().supports_native_handle);
}

TEST_F(VideoEncoderImplTest, FrameGapLinesOnInjectedClock) {
  makeDefault();
  ASSERT_EQ(init(640, 480), 0);
  test_support::LogCapture logs(rtc::LS_INFO);
  // Steady 33 ms output with quick encodes is quiet.
  for (int i = 0; i < 4; ++i) {
    nowMs_ += 33;
    ASSERT_EQ(encodeOne(), 0);
  }
  EXPECT_EQ(logs.count("[FrameGap]"), 0u);
  // The short 16 ms step comes first so that the next gap of 60 ms follows a much smaller one; the
  // log line names both gaps.
  nowMs_ += 16;
  ASSERT_EQ(encodeOne(), 0);  // 16 ms: quiet
  nowMs_ += 60;
  ASSERT_EQ(encodeOne(), 0);  // 60 ms after 16 ms: a GAP
  EXPECT_TRUE(logs.contains("[FrameGap] encode GAP gap=60ms prevGap=16ms"));
  nowMs_ += 2;
  ASSERT_EQ(encodeOne(), 0);
  EXPECT_TRUE(logs.contains("[FrameGap] encode BURST gap=2ms"));
}

// Ten steps of 600000 µs make 6 s, enough to close one five-second window but not two. The
// millisecond clock moves only 330 ms in total, so the window must run on the microsecond clock.
TEST_F(VideoEncoderImplTest, StatisticsSummariseEveryFiveSeconds) {
  makeDefault();
  ASSERT_EQ(init(640, 480), 0);
  test_support::LogCapture logs(rtc::LS_INFO);
  for (int i = 0; i < 10; ++i) {
    nowMs_ += 33;
    nowUs_ += 600000;
    ASSERT_EQ(encodeOne(i == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta),
              0);
  }
  EXPECT_EQ(logs.count("[EncStats] 5s Scripted frames="), 1u);
  EXPECT_FALSE(logs.contains("[EncStages]"));  // software frames carry no capture key
  EXPECT_FALSE(logs.contains("[SlowEnc]"));
}

TEST_F(VideoEncoderImplTest, SlowFramesAreLimitedToTenLinesAndRepeatsCountOnce) {
  makeDefault();
  ASSERT_EQ(init(640, 480), 0);
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  D3D11CreateDevice(0, nullptr, &device, &context);
  // Builds a texture frame with a chosen capture time. The time is given in microseconds and
  // multiplied by 1000, because the texture frame takes nanoseconds.
  auto textureFrame = [&](int64_t captureUs) {
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = 64;
    desc.Height = 64;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    device->CreateTexture2D(&desc, nullptr, &texture);
    auto frame = makeD3D11TextureFrame(device.get(), texture.get(), 64, 64, captureUs * 1000, 0, nullptr,
                                       DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, nullptr);
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(frame))
        .set_timestamp_rtp(rtp_ += 3000)
        .build();
  };
  test_support::LogCapture logs(rtc::LS_INFO);
  const std::vector<webrtc::VideoFrameType> delta = {webrtc::VideoFrameType::kVideoFrameDelta};
  // Eleven frames, each 10 ms after its capture: ten lines in the five-second window.
  for (int i = 0; i < 11; ++i) {
    nowUs_ += 40000;
    nowMs_ += 40;
    // The clock does not move during the call, so a capture time 10000 µs in the past is logged as
    // exactly 10.00ms. Eleven frames cover only 440 ms and share one window.
    ASSERT_EQ(encoder_->Encode(textureFrame(nowUs_ - 10000), &delta), 0);
  }
  EXPECT_EQ(logs.count("[SlowEnc] cap->encEnd 10.00ms"), 10u);
  // The same capture delivered again is measured once.
  logs.clear();
  // Six seconds take the clock past the five-second window, so the limit of ten lines no longer
  // hides the next slow frame.
  nowUs_ += 6000000;
  const int64_t capture = nowUs_ - 10000;
  ASSERT_EQ(encoder_->Encode(textureFrame(capture), &delta), 0);
  ASSERT_EQ(encoder_->Encode(textureFrame(capture), &delta), 0);
  EXPECT_EQ(logs.count("[SlowEnc]"), 1u);
}

// The values arrive in falling order, so the summary has to sort them. The percentile is the
// element at count times fraction, without interpolation: index 50 of the sorted 1 to 100 is 51,
// and index 95 is 96. An empty list must give zeros rather than index into nothing.
TEST(EncodeStatisticsTest, SummaryPercentiles) {
  std::vector<int32_t> values;
  for (int i = 100; i >= 1; --i)
    values.push_back(i);
  const EncodeStatistics::Summary s = EncodeStatistics::summarize(values, 1.0);
  EXPECT_DOUBLE_EQ(s.mean, 50.5);
  EXPECT_DOUBLE_EQ(s.p50, 51);
  EXPECT_DOUBLE_EQ(s.p95, 96);
  EXPECT_DOUBLE_EQ(s.max, 100);
  const EncodeStatistics::Summary empty = EncodeStatistics::summarize({}, 1.0);
  EXPECT_EQ(empty.max, 0);
}

// Encoding holds the NVIDIA maximum-performance mode from InitEncode to Release: the fake
// NV-CONTROL library behind the vendor loader, on an X display of the test's own.
TEST_F(VideoEncoderImplTest, HoldsTheRaisedNvidiaModeFromInitEncodeToRelease) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(320, 240));
  test_support::TempDir folder("encoder-powermizer");
  test_support::ScopedEnv displayEnv("DISPLAY", display.name());
  test_support::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", folder.makeSubdir("run"));
  // The test opens the library that lies in the folder given to the vendor loader. Opening the
  // same file twice in one process yields one instance, so the mode read here is the one the
  // encoder changes.
  void* fake = dlopen((std::string(TOVRELA_FAKE_RUNTIME_DIR) + "/libXNVCtrl.so.0").c_str(), RTLD_NOW);
  ASSERT_NE(fake, nullptr) << dlerror();
  auto script = reinterpret_cast<void (*)(int, int, int, int)>(dlsym(fake, "fakeNvCtrlScript"));
  auto mode = reinterpret_cast<int (*)()>(dlsym(fake, "fakeNvCtrlMode"));
  ASSERT_TRUE(script && mode);
  setVendorLibraryFolder(TOVRELA_FAKE_RUNTIME_DIR);
  constexpr int kAuto = 2;
  constexpr int kPreferMax = 1;
  script(1, 1, 1, kAuto);
  makeDefault();
  // Creating the encoder must leave the mode alone; only InitEncode raises it.
  EXPECT_EQ(mode(), kAuto);
  ASSERT_EQ(init(640, 480), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(mode(), kPreferMax);
  encoder_->Release();
  EXPECT_EQ(mode(), kAuto);
  // A core that fails to start holds nothing either.
  auto failing = std::make_unique<ScriptedCore>("Scripted");
  failing->initResults = {EncoderError::HardwareError};
  make(std::move(failing));
  EXPECT_EQ(init(640, 480), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(mode(), kAuto);
  // The encoder goes first, while the fake library is still loaded and the vendor folder still
  // points to it.
  encoder_.reset();
  setVendorLibraryFolder("");
  dlclose(fake);
}

}  // namespace
}  // namespace halvo::internal
