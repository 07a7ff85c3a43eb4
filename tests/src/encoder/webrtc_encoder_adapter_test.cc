/*
 * Checks the adapter that feeds frames to a WebRTC encoder, and the extraction of parameter sets
 * from encoded data. Most tests give the adapter a factory whose encoders write into one shared
 * record, then compare frame types, timestamps, sizes and rates with what went in. Frames enter
 * either through encode(), which returns the encoder's code, or through onFrame(), which passes a
 * rate limiter and a queue served by a worker. The last tests use the public factory, once with
 * ffprobe reading the stream back and once for the capability list.
 */
#include "encoder/webrtc_encoder_adapter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/webrtc_video_encoder_factory.h"
#include "gtest/gtest.h"
#include "halvo/video_encoder_factory.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "streaming/video/video_frame_impl.h"
#include "tests/src/encoder/encoder_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

using Bytes = std::vector<uint8_t>;

// The same units are packed with start codes or with lengths, and the sets must come back without
// either. A stream with only a picture unit gives empty sets. In the truncated row the prefix
// announces 9 bytes but only 2 follow, so nothing may be taken from it.
TEST(ParameterSetExtractionTest, AnnexBAndLengthPrefixedTables) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1F};
  const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr = {0x65, 0x88, 0x84};
  const Bytes vps = {0x40, 0x01, 0x0C};
  const Bytes hsps = {0x42, 0x01, 0x01};
  const Bytes hpps = {0x44, 0x01, 0xC1};
  auto annexB = [](std::vector<Bytes> units, bool longCode) {
    Bytes out;
    for (const Bytes& unit : units) {
      // The long start code is the short one, 0 0 1, with one more zero in front.
      if (longCode)
        out.push_back(0);
      out.insert(out.end(), {0, 0, 1});
      out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
  };
  auto prefixed = [](std::vector<Bytes> units) {
    Bytes out;
    for (const Bytes& unit : units) {
      const uint32_t n = static_cast<uint32_t>(unit.size());
      // The length goes in front as four bytes, highest byte first: a unit of 4 bytes starts with
      // 0 0 0 4.
      out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
  };
  const struct {
    const char* name;
    Bytes input;
    bool hevc;
    Bytes vps, sps, pps;
  } cases[] = {
      {"annexb 4-byte", annexB({sps, pps, idr}, true), false, {}, sps, pps},
      {"annexb 3-byte", annexB({sps, pps, idr}, false), false, {}, sps, pps},
      {"length-prefixed", prefixed({sps, pps, idr}), false, {}, sps, pps},
      {"delta only", annexB({idr}, true), false, {}, {}, {}},
      {"hevc", annexB({vps, hsps, hpps, idr}, true), true, vps, hsps, hpps},
      {"hevc prefixed", prefixed({vps, hsps, hpps}), true, vps, hsps, hpps},
      {"truncated prefix", Bytes({0, 0, 0, 9, 0x67, 0x42}), false, {}, {}, {}},
      {"too short", Bytes({0x67, 0x42}), false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Fresh sets for each row, so a row that expects nothing cannot see the result of the row
    // before.
    ParameterSets sets;
    extractParameterSets(c.input.data(), c.input.size(), c.hevc, sets);
    EXPECT_EQ(sets.vps, c.vps) << c.name;
    EXPECT_EQ(sets.sps, c.sps) << c.name;
    EXPECT_EQ(sets.pps, c.pps) << c.name;
  }
}

// A factory whose encoder records what it gets and can block in Encode until released.
class RecordingEncoder : public webrtc::VideoEncoder {
 public:
  // Outlives the encoder, because the test and the factory hold it too. Fields that a worker
  // thread may touch while the test runs are guarded by mutex, and changed is signalled when
  // entered, encodes or block changes.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool block = false;
    int encodes = 0;
    // Counted before the wait on block, while encodes is counted after it. A test can thus tell
    // that a worker is stuck inside Encode.
    int entered = 0;
    int setRates = 0;
    std::vector<webrtc::VideoFrameType> types;
    std::vector<uint32_t> rtp;
    std::vector<std::pair<int, int>> sizes;
    std::vector<double> fps;
    // The code Encode returns. The frame is recorded even when this is an error.
    int result = 0;
    webrtc::VideoCodec settings;
  };
  explicit RecordingEncoder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
    shared_->settings = *codec;
    return 0;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  // The wait gives up the mutex, so the test can clear block or read the counters meanwhile. The
  // list of types must be present and hold at least one entry.
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    ++shared_->entered;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [this] { return !shared_->block; });
    ++shared_->encodes;
    shared_->types.push_back((*types)[0]);
    shared_->rtp.push_back(frame.timestamp());
    shared_->sizes.emplace_back(frame.width(), frame.height());
    shared_->changed.notify_all();
    return shared_->result;
  }
  void SetRates(const RateControlParameters& rates) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->setRates;
    shared_->fps.push_back(rates.framerate_fps);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Every encoder it creates writes into the same record, so the test needs no pointer to the
// encoder. VP8 is listed before H264, so an adapter that simply took the first format would not
// get H.264.
class RecordingFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<RecordingEncoder::Shared> shared) : shared_(std::move(shared)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::SdpVideoFormat("VP8"), webrtc::SdpVideoFormat("H264")};
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<RecordingEncoder>(shared_);
  }

 private:
  std::shared_ptr<RecordingEncoder::Shared> shared_;
};

std::shared_ptr<IVideoFrame> i420Frame(int width, int height) {
  const std::vector<uint8_t> y(static_cast<size_t>(width) * height, 100);
  // The chroma planes have half the size, rounded up: a width of 5 needs 3 samples. One grey plane
  // serves as both U and V.
  const std::vector<uint8_t> chroma(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2), 128);
  return VideoFrameImpl::createI420(width, height, y.data(), width, chroma.data(), (width + 1) / 2, chroma.data(),
                                    (width + 1) / 2, 0, 0);
}

class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() : shared_(std::make_shared<RecordingEncoder::Shared>()) {
    adapter_ = std::make_unique<WebRTCEncoderAdapter>(std::make_unique<RecordingFactory>(shared_));
    // The adapter reads the time from nowNs_, so the limiter sees only the time a test adds.
    adapter_->setClockForTest([this] { return nowNs_; });
  }
  bool waitForEncodes(int n) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared_->encodes >= n; });
  }
  std::shared_ptr<RecordingEncoder::Shared> shared_;
  std::unique_ptr<WebRTCEncoderAdapter> adapter_;
  int64_t nowNs_ = 1000000000;
};

TEST_F(AdapterTest, SetUpPicksH264AndGopFromConfig) {
  VideoEncoderConfig config;
  config.width = 320;
  config.height = 240;
  ASSERT_EQ(adapter_->initialize(config), 0);
  EXPECT_EQ(shared_->settings.codecType, webrtc::kVideoCodecH264);
  EXPECT_EQ(shared_->settings.H264()->keyFrameInterval, 2);
  EXPECT_EQ(shared_->settings.startBitrate, 2500u);
  EXPECT_EQ(shared_->settings.mode, webrtc::VideoCodecMode::kScreensharing);
  // A second initialize is not an error: it returns 0 and only leaves a warning.
  test_support::LogCapture logs(rtc::LS_WARNING);
  EXPECT_EQ(adapter_->initialize(config), 0);
  EXPECT_TRUE(logs.contains("Already initialized"));
}

// With an interval of 0 the adapter still makes every 30th frame a key, so frames 0 and 30 are
// keys by count. The request adds frame 29 and does not restart the count; otherwise frame 30
// would be a delta frame.
TEST_F(AdapterTest, KeyFramesByCounterAndRequestAndRtpTimestamps) {
  VideoEncoderConfig config;
  config.width = 64;
  config.height = 64;
  config.keyFrameInterval = 0;  // on request only for the codec; the adapter's own cadence is 30
  ASSERT_EQ(adapter_->initialize(config), 0);
  std::vector<webrtc::VideoFrameType> expected;
  for (int i = 0; i < 31; ++i) {
    if (i == 29)
      adapter_->requestKeyFrame();  // taken by frame 29; frame 30 is a counter key
    ASSERT_EQ(adapter_->encode(i420Frame(64, 64)), 0);
  }
  ASSERT_EQ(shared_->types.size(), 31u);
  for (int i = 0; i < 31; ++i) {
    const bool key = i == 0 || i == 29 || i == 30;
    EXPECT_EQ(shared_->types[i] == webrtc::VideoFrameType::kVideoFrameKey, key) << i;
  }
  // Timestamps are the frame number times 3000, starting at 0, so frame 2 has 6000.
  EXPECT_EQ(shared_->rtp[2], 6000u);
  // A failed Encode does not advance the counter.
  shared_->result = WEBRTC_VIDEO_CODEC_ERROR;
  std::vector<int> errors;
  adapter_->setErrorCallback([&](int code, const std::string& text) {
    errors.push_back(code);
    EXPECT_EQ(text, "Encode failed");
  });
  EXPECT_EQ(adapter_->encode(i420Frame(64, 64)), WEBRTC_VIDEO_CODEC_ERROR);
  // No output is no failure: the fallback chain answers so while it counts a core's failures.
  shared_->result = WEBRTC_VIDEO_CODEC_NO_OUTPUT;
  EXPECT_EQ(adapter_->encode(i420Frame(64, 64)), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  shared_->result = 0;
  EXPECT_EQ(adapter_->encode(i420Frame(64, 64)), 0);
  // Frames 0 to 30 used 31 numbers. The failed call and the one without output did not use one, so
  // the next good frame is number 31 with the timestamp 93000.
  EXPECT_EQ(shared_->rtp.back(), 31u * 3000);
  // Only the real failure reached the error callback; the call without output did not.
  EXPECT_EQ(errors, std::vector<int>({WEBRTC_VIDEO_CODEC_ERROR}));
}

TEST_F(AdapterTest, RefusesRgbaAndScalesOtherSizes) {
  VideoEncoderConfig config;
  config.width = 320;
  config.height = 240;
  ASSERT_EQ(adapter_->initialize(config), 0);
  ASSERT_EQ(adapter_->encode(i420Frame(640, 480)), 0);
  // The 640x480 frame is scaled to the configured size before the encoder sees it.
  EXPECT_EQ(shared_->sizes.back(), std::make_pair(320, 240));
  test_support::LogCapture logs(rtc::LS_WARNING);
  // The frame type is refused with -1 and a warning. The pixel vector is a temporary that lives
  // until the whole expression ends, so it is still there during the encode call. 256 is the row
  // length, 64 pixels of 4 bytes.
  EXPECT_EQ(adapter_->encode(VideoFrameImpl::createRGBA(64, 64, std::vector<uint8_t>(64 * 64 * 4).data(), 256, 0, 0, 0)), -1);
  EXPECT_TRUE(logs.contains("Unsupported frame type: 4"));
  EXPECT_EQ(adapter_->encode(nullptr), -1);
}

// Deferred set-up accepts a size of 0 and already counts as ready. The first frame then decides:
// 176x144 goes to the encoder's settings and back into the adapter's own config.
TEST_F(AdapterTest, DeferredModeTakesFirstFrameSize) {
  VideoEncoderConfig config;
  config.width = 0;
  config.height = 0;
  EXPECT_TRUE(!adapter_->isReady());
  ASSERT_EQ(adapter_->initializeDeferred(config), 0);
  EXPECT_TRUE(adapter_->isReady());
  ASSERT_EQ(adapter_->encode(i420Frame(176, 144)), 0);
  EXPECT_EQ(shared_->settings.width, 176);
  EXPECT_EQ(adapter_->config().width, 176);
}

// 120 frames at 16.67 ms cover 2 s, and 2 s at 15 fps make 30 admitted frames. One more or less is
// allowed for where the first and last frames fall.
TEST_F(AdapterTest, InputLimiterAdmitsTheSetRate) {
  VideoEncoderConfig config;
  config.width = 64;
  config.height = 64;
  ASSERT_EQ(adapter_->initialize(config), 0);
  ASSERT_EQ(adapter_->setFrameRate(15), 0);
  // 60 frames per second for two seconds: about every fourth is admitted.
  for (int i = 0; i < 120; ++i) {
    adapter_->onFrame(i420Frame(64, 64));
    nowNs_ += 16666667;
  }
  EXPECT_GE(adapter_->admittedForTest(), 29u);
  EXPECT_LE(adapter_->admittedForTest(), 31u);
  adapter_->release();
}

TEST_F(AdapterTest, LimiterAllowsAtMostOneSecondOfCatchUp) {
  VideoEncoderConfig config;
  config.width = 64;
  config.height = 64;
  ASSERT_EQ(adapter_->initialize(config), 0);
  ASSERT_EQ(adapter_->setFrameRate(15), 0);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Keeps the worker inside Encode, so the burst is judged by the limiter alone.
    shared_->block = true;
  }
  adapter_->onFrame(i420Frame(64, 64));
  nowNs_ += 3000000000LL;  // a 3-second pause
  const uint64_t before = adapter_->admittedForTest();
  // Three seconds at 15 fps would be worth 45 frames, more than the 40 sent, so without the cap
  // all 40 would pass. Admission is counted before the queue, so frames pushed out of the full
  // queue still count.
  for (int i = 0; i < 40; ++i)
    adapter_->onFrame(i420Frame(64, 64));  // all at the same instant
  // About one second of credit at 15 fps, not the three seconds missed.
  EXPECT_LE(adapter_->admittedForTest() - before, 17u);
  EXPECT_GE(adapter_->admittedForTest() - before, 15u);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // The block has to be lifted before release: a worker waiting in Encode would otherwise not
    // return. Setting the flag under the mutex makes sure the waiting thread cannot miss the
    // change.
    shared_->block = false;
  }
  shared_->changed.notify_all();
  adapter_->release();
}

TEST_F(AdapterTest, FullQueueDropsOldestAndWarnsOnFirstDrop) {
  VideoEncoderConfig config;
  config.width = 64;
  config.height = 64;
  ASSERT_EQ(adapter_->initialize(config), 0);
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->block = true;
  }
  adapter_->onFrame(i420Frame(64, 64));  // taken by the worker, which blocks in Encode
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // Wait until the worker has really taken the first frame. If that frame were still in the
    // queue, the seven below would push out three frames instead of two.
    ASSERT_TRUE(shared_->changed.wait_for(lock, std::chrono::seconds(30), [this] { return shared_->entered > 0; }));
  }
  const uint64_t before = WebRTCEncoderAdapter::queueDropsForTest();
  test_support::LogCapture logs(rtc::LS_WARNING);
  for (int i = 0; i < 7; ++i)
    adapter_->onFrame(i420Frame(64, 64));
  // The worker holds the first frame, so seven more meet a queue that keeps five, and two are
  // dropped.
  EXPECT_EQ(WebRTCEncoderAdapter::queueDropsForTest() - before, 2u);
  // The drop counter is shared by all adapters in the process, and the warning names its total.
  // The text can be checked only when no earlier test has dropped a frame.
  if (before == 0) {
    EXPECT_TRUE(logs.contains("Frame queue full, dropping frames (total drops: 1)"));
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->block = false;
  }
  shared_->changed.notify_all();
  adapter_->release();
}

TEST_F(AdapterTest, RateChangesReachTheEncoderBeforeItsNextEncode) {
  VideoEncoderConfig config;
  config.width = 64;
  config.height = 64;
  // Before initialize there is no encoder to receive a rate, so the call fails with -1.
  EXPECT_EQ(adapter_->setBitrate(1000000), -1);
  ASSERT_EQ(adapter_->initialize(config), 0);
  ASSERT_EQ(adapter_->setFrameRate(20), 0);
  ASSERT_EQ(adapter_->setBitrate(1000000), 0);
  EXPECT_EQ(shared_->setRates, 0);  // applied on the encoding thread
  ASSERT_EQ(adapter_->encode(i420Frame(64, 64)), 0);
  // Two changes before one encode lead to a single SetRates call.
  ASSERT_EQ(shared_->setRates, 1);
  EXPECT_EQ(shared_->fps.back(), 30);  // the bitrate change carries the configured rate
}

// The real chain: H.264 through the factory, parsed by ffprobe.
TEST(AdapterChainTest, FactoryEncoderGivesParameterSetsOnKeyFrames) {
  if (!testing::haveProgram("ffprobe"))
    GTEST_SKIP() << "ffprobe is needed (scripts/setup installs it)";
  VideoEncoderConfig config;
  config.width = 320;
  config.height = 240;
  config.keyFrameInterval = 10;
  std::unique_ptr<IVideoEncoder> encoder = VideoEncoderFactory::create(config);
  ASSERT_NE(encoder, nullptr);
  std::vector<EncodedVideoFrame> frames;
  encoder->setEncodedFrameCallback([&](const EncodedVideoFrame& frame) { frames.push_back(frame); });
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(encoder->encode(i420Frame(320, 240)), 0);
  encoder->release();
  ASSERT_EQ(frames.size(), 12u);
  Bytes stream;
  for (size_t i = 0; i < frames.size(); ++i) {
    // An interval of 10 over 12 frames puts keys at 0 and 10. Both parameter sets must come with
    // those two frames, and not both with any other.
    EXPECT_EQ(frames[i].keyFrame, i % 10 == 0) << i;
    EXPECT_EQ(!frames[i].sps.empty() && !frames[i].pps.empty(), frames[i].keyFrame) << i;
    // Converts 90 kHz ticks to microseconds: ticks times 1000000 / 90000 is ticks times 100 / 9.
    // The product comes first and the division cuts off, so frame 1 has 33333 and frame 2 has
    // 66666.
    EXPECT_EQ(frames[i].pts, static_cast<int64_t>(i) * 3000 * 100 / 9);
    stream.insert(stream.end(), frames[i].data.begin(), frames[i].data.end());
  }
  test_support::TempDir dir("adapter");
  const std::string path = dir.path() + "/out.h264";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(stream.data(), 1, stream.size(), file);
  // The file must be closed before ffprobe runs, since buffered bytes could otherwise still be
  // missing from it.
  fclose(file);
  // ffprobe reads the stream back: every picture, key pictures where the adapter marked them.
  std::string out;
  testing::runCommand("ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 " + path, &out);
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits the output at line ends. Empty lines and lines that do not start with a digit are
  // skipped, so other text in the output is not counted as a picture.
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start && std::isdigit(static_cast<unsigned char>(out[start])))
      lines.push_back(out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 12u) << out;
  // Only the first three characters are compared, so anything after the key flag and the picture
  // type is ignored.
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, 3), i % 10 == 0 ? "1,I" : "0,P") << i << ": " << lines[i];
}

TEST(VideoEncoderFactoryTest, CapabilitiesWithoutHardwareEncoder) {
  // The expected list holds only for a machine without render nodes, so the test is skipped where
  // the directory exists.
  if (access("/dev/dri", F_OK) == 0)
    GTEST_SKIP() << "this machine has render nodes";
  const std::vector<EncoderCapability> encoders = VideoEncoderFactory::getAvailableEncoders();
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoders[0].name, "OpenH264 (WebRTC)");
  EXPECT_EQ(encoders[0].type, EncoderType::Software);
  EXPECT_FALSE(VideoEncoderFactory::isHardwareEncodingAvailable(VideoCodecType::H264));
  // These three types count as available even though the list above holds a single software
  // encoder.
  for (int type : {0, 5, 6})
    EXPECT_TRUE(VideoEncoderFactory::isEncoderAvailable(static_cast<EncoderType>(type))) << type;
  for (int type : {1, 2, 3, 4, 7})
    EXPECT_FALSE(VideoEncoderFactory::isEncoderAvailable(static_cast<EncoderType>(type))) << type;
}

}  // namespace
}  // namespace halvo::internal
