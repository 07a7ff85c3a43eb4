/*
 * Checks how the fallback wrapper picks, starts, switches and reorders its encoders, using fake
 * encoders that return scripted results and log their calls. A test adds encoders in order of
 * preference, calls build() to wrap them and store the codec settings, then sends frames through
 * encode() and compares return codes, the wrapper's entry list and each fake's log. The real start
 * of an encoder is expected on the first frame, not in build(), so start failures and their log
 * lines show up in encode(). Texture frames come from a helper that can name a capture GPU or
 * mimic an overwritten picture.
 */
#include "encoder/video_encoder_fallback_wrapper.h"

#include <memory>
#include <string>
#include <vector>

#include "encoder/video_encoder_impl.h"
#include "engine/engine_utils.h"
#include "gtest/gtest.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/capture/shared_output_latest.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "tests/src/encoder/encoder_test_support.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

using testing::CollectingCallback;

// A WebRTC encoder whose results are scripted; records calls.
class ScriptedEncoder : public webrtc::VideoEncoder {
 public:
  // The three vectors grow together, one element for each Encode call, so the same index in each
  // describes the same frame.
  struct Log {
    int inits = 0;
    int releases = 0;
    std::vector<webrtc::VideoFrameType> types;
    std::vector<std::pair<int, int>> sizes;
    std::vector<webrtc::VideoFrameBuffer::Type> bufferTypes;
    int setRates = 0;
  };
  ScriptedEncoder(std::string name, bool native = true) : name_(std::move(name)), native_(native) {}

  // Results are handed out one per call from the front, and success follows once a list is empty.
  // They are read at call time, so a test may fill them before or after build().
  std::vector<int> initResults;
  std::vector<int> encodeResults;
  Log log;

  int InitEncode(const webrtc::VideoCodec*, const Settings&) override {
    // Counted before the result is taken, so failed starts are included in inits.
    ++log.inits;
    return take(initResults);
  }
  // The callback is dropped, so these fakes deliver no encoded images. Tests judge by return codes
  // and logs instead.
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override {
    ++log.releases;
    return 0;
  }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    // Only the first requested type is kept, and a null or empty list is logged as a delta frame.
    log.types.push_back(types && !types->empty() ? (*types)[0] : webrtc::VideoFrameType::kVideoFrameDelta);
    log.sizes.emplace_back(frame.width(), frame.height());
    log.bufferTypes.push_back(frame.video_frame_buffer()->type());
    return take(encodeResults);
  }
  void SetRates(const RateControlParameters&) override { ++log.setRates; }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = name_;
    // This flag tells the wrapper whether the encoder takes texture frames. Tests pass false for
    // an encoder that is to play the software one.
    info.supports_native_handle = native_;
    return info;
  }

 private:
  // With {WEBRTC_VIDEO_CODEC_ERROR, 0} the first call fails, the second succeeds from the list,
  // and later calls get 0 because the list is empty.
  static int take(std::vector<int>& results) {
    if (results.empty())
      return 0;
    const int r = results.front();
    results.erase(results.begin());
    return r;
  }
  std::string name_;
  bool native_;
};

class FallbackWrapperTest : public ::testing::Test {
 protected:
  // The raw pointer stays usable after build(), because ownership moves from encoders_ into the
  // wrapper that owned_ keeps until the fixture ends.
  ScriptedEncoder* add(const std::string& name, bool native = true) {
    auto encoder = std::make_unique<ScriptedEncoder>(name, native);
    ScriptedEncoder* raw = encoder.get();
    encoders_.push_back(std::move(encoder));
    return raw;
  }
  // Needs at least two added encoders: a single one is returned unwrapped, and the cast below
  // would then give null. A failed ASSERT leaves only this method, not the test that called it.
  void build() {
    auto made = VideoEncoderFallbackWrapper::create(std::move(encoders_));
    wrapper_ = dynamic_cast<VideoEncoderFallbackWrapper*>(made.get());
    ASSERT_NE(wrapper_, nullptr);
    owned_ = std::move(made);
    // Set explicitly so that the reordering tests do not depend on the wrapper's default.
    wrapper_->setPreferCaptureGpuForTest(true);
    const webrtc::VideoCodec settings = testing::h264Settings(width_, height_);
    ASSERT_EQ(wrapper_->InitEncode(&settings, testing::encoderSettings()), 0);
    wrapper_->RegisterEncodeCompleteCallback(&callback_);
  }
  // Asks for a delta frame each time, so a key frame in an encoder's log after this call was put
  // there by the wrapper.
  int32_t encode(const webrtc::VideoFrame& frame) {
    const std::vector<webrtc::VideoFrameType> types = {webrtc::VideoFrameType::kVideoFrameDelta};
    return wrapper_->Encode(frame, &types);
  }
  int32_t encode() { return encode(testing::i420Frame(width_, height_, 0)); }

  int width_ = 640;
  int height_ = 480;
  std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders_;
  std::unique_ptr<webrtc::VideoEncoder> owned_;
  VideoEncoderFallbackWrapper* wrapper_ = nullptr;
  CollectingCallback callback_;
};

TEST(FallbackWrapperCreateTest, EmptyAndSingleLists) {
  test_support::LogCapture logs(rtc::LS_INFO);
  EXPECT_EQ(VideoEncoderFallbackWrapper::create({}), nullptr);
  EXPECT_TRUE(logs.contains("Cannot create wrapper with empty encoder list"));
  std::vector<std::unique_ptr<webrtc::VideoEncoder>> one;
  auto single = std::make_unique<ScriptedEncoder>("only");
  webrtc::VideoEncoder* raw = single.get();
  one.push_back(std::move(single));
  // The returned pointer is a temporary, so the encoder is destroyed at the end of this statement
  // and raw must not be used afterwards.
  EXPECT_EQ(VideoEncoderFallbackWrapper::create(std::move(one)).get(), raw);
  EXPECT_TRUE(logs.contains("Single encoder, returning directly"));
}

TEST_F(FallbackWrapperTest, EncodeBeforeInitEncodeIsUninitialised) {
  add("A");
  add("B");
  // Goes around build(), which would call InitEncode.
  auto made = VideoEncoderFallbackWrapper::create(std::move(encoders_));
  EXPECT_EQ(made->Encode(testing::i420Frame(64, 64, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

TEST_F(FallbackWrapperTest, FirstFrameSkipsEncoderThatFailsToInitialise) {
  ScriptedEncoder* nvenc = add("NVIDIA NVENC");
  ScriptedEncoder* qsv = add("INTEL QSV");
  add("OpenH264", false);
  // The first start fails and the second succeeds. The first frame therefore lands on index 1, and
  // after the new InitEncode the wrapper goes back to index 0, which makes two starts in total.
  nvenc->initResults = {WEBRTC_VIDEO_CODEC_ERROR, 0};
  build();
  ASSERT_EQ(encode(), 0);
  EXPECT_EQ(wrapper_->current(), 1u);
  EXPECT_EQ(qsv->log.types.size(), 1u);
  EXPECT_TRUE(wrapper_->entries()[0].available);  // tried again on the next initialisation
  const webrtc::VideoCodec settings = testing::h264Settings(1280, 720);
  ASSERT_EQ(wrapper_->InitEncode(&settings, testing::encoderSettings()), 0);
  EXPECT_EQ(wrapper_->state(), 1);
  ASSERT_EQ(encode(testing::i420Frame(1280, 720, 0)), 0);
  EXPECT_EQ(wrapper_->current(), 0u);
  EXPECT_EQ(nvenc->log.inits, 2);
}

TEST_F(FallbackWrapperTest, ThirdFailureFallsBackAndReencodesSameFrameAsKey) {
  ScriptedEncoder* first = add("MF Software Encoder");
  ScriptedEncoder* second = add("OpenH264", false);
  // Three failures in a row reach the threshold. Frames one and two return no output, while the
  // third switches encoders within the same call and returns the second encoder's 0.
  first->encodeResults = {WEBRTC_VIDEO_CODEC_ENCODER_FAILURE, WEBRTC_VIDEO_CODEC_ENCODER_FAILURE,
                          WEBRTC_VIDEO_CODEC_ENCODER_FAILURE};
  build();
  // Failures still being counted report no output: this stack would switch codecs on a negative.
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  EXPECT_EQ(second->log.types.size(), 0u);
  // Counted just before the switch, so that releases made earlier do not blur the check for
  // exactly one more.
  const int releasesBefore = first->log.releases;
  EXPECT_EQ(encode(), 0);
  ASSERT_EQ(second->log.types.size(), 1u);
  // The caller asked for a delta frame. The new encoder has no earlier picture to refer to, so its
  // first frame has to be a key frame.
  EXPECT_EQ(second->log.types[0], webrtc::VideoFrameType::kVideoFrameKey);
  EXPECT_EQ(wrapper_->current(), 1u);
  EXPECT_FALSE(wrapper_->entries()[0].available);
  EXPECT_EQ(first->log.releases, releasesBefore + 1);
  EXPECT_EQ(encode(), 0);  // count restarted
  EXPECT_EQ(second->log.types.back(), webrtc::VideoFrameType::kVideoFrameDelta);
}

// The stack forgets its key-frame request once Encode answers "no output"; the wrapper keeps it,
// for a frame that failed and for the frames after it, until the encoder takes one.
TEST_F(FallbackWrapperTest, KeyFrameRequestSurvivesFailuresBelowTheThreshold) {
  ScriptedEncoder* first = add("MF Software Encoder");
  add("OpenH264", false);
  // Only two failures follow each other, one short of the switch. The requests are delta, key,
  // delta, delta, delta, and the encoder should see delta, key, key, key, delta: the request is
  // repeated until the fourth call succeeds, then dropped.
  first->encodeResults = {0, WEBRTC_VIDEO_CODEC_ENCODER_FAILURE, WEBRTC_VIDEO_CODEC_ENCODER_FAILURE, 0, 0};
  build();
  const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
  const webrtc::VideoFrame frame = testing::i420Frame(width_, height_, 0);
  ASSERT_EQ(encode(), 0);
  EXPECT_EQ(wrapper_->Encode(frame, &key), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_NO_OUTPUT);  // the stack asks for a delta frame now
  EXPECT_EQ(encode(), 0);
  EXPECT_EQ(encode(), 0);
  const std::vector<webrtc::VideoFrameType> expected = {
      webrtc::VideoFrameType::kVideoFrameDelta, webrtc::VideoFrameType::kVideoFrameKey,
      webrtc::VideoFrameType::kVideoFrameKey, webrtc::VideoFrameType::kVideoFrameKey,
      webrtc::VideoFrameType::kVideoFrameDelta};
  EXPECT_EQ(first->log.types, expected);
  EXPECT_EQ(wrapper_->current(), 0u);
}

TEST_F(FallbackWrapperTest, FallbackRequestSwitchesAtOnce) {
  ScriptedEncoder* first = add("A");
  ScriptedEncoder* second = add("B");
  // One such result is enough, unlike a plain encoder failure, which has to occur three times. The
  // same frame then goes to the second encoder, hence the 0 from encode().
  first->encodeResults = {WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE};
  build();
  EXPECT_EQ(encode(), 0);
  EXPECT_EQ(wrapper_->current(), 1u);
  EXPECT_EQ(second->log.types.size(), 1u);
}

TEST_F(FallbackWrapperTest, NoEncoderLeftReturnsError) {
  ScriptedEncoder* first = add("A");
  ScriptedEncoder* second = add("B");
  // The first encoder asks for a fallback and the second fails to start, which exhausts the list
  // within one Encode call.
  first->encodeResults = {WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE};
  second->initResults = {WEBRTC_VIDEO_CODEC_ERROR};
  build();
  test_support::LogCapture logs(rtc::LS_ERROR);
  EXPECT_EQ(encode(), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_TRUE(logs.contains("No fallback encoder available"));
  // A failed start during a fallback marks the entry unavailable, whereas a failed start on the
  // first frame leaves it available.
  EXPECT_FALSE(wrapper_->entries()[1].available);
}

TEST_F(FallbackWrapperTest, DefaultRatesAppliedOnInitialisation) {
  ScriptedEncoder* first = add("A");
  add("B");
  build();
  // Capturing starts after build(), so the message must come from the first encode. No test code
  // calls SetRates, so the one logged call is the wrapper's own.
  test_support::LogCapture logs(rtc::LS_INFO);
  ASSERT_EQ(encode(), 0);
  EXPECT_EQ(first->log.setRates, 1);
  EXPECT_TRUE(logs.contains("Applying default rate control: 2000kbps @ 30fps"));
}

// Texture frames of a given capture adapter, on the layer's CPU-backed device.
class TextureFrames {
 public:
  TextureFrames() { D3D11CreateDevice(0, nullptr, &device_, &context_); }
  // The vendor and luidLow describe the adapter the frame claims to come from, which is what the
  // wrapper's reordering looks at. The texture itself is made on the helper's own device whatever
  // they say.
  webrtc::VideoFrame make(int width, int height, uint32_t vendor, uint32_t luidLow) {
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    device_->CreateTexture2D(&desc, nullptr, &texture);
    auto frame = makeD3D11TextureFrame(device_.get(), texture.get(), width, height, 1000000, 0, nullptr,
                                       DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, nullptr);
    LUID luid;
    luid.LowPart = luidLow;
    frame->setSourceAdapter(luid, vendor);
    auto buffer = rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(frame);
    return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(90).build();
  }
  // A screen capture's frame whose shared texture the capturer has since written a later image into.
  webrtc::VideoFrame makeOverwritten(int width, int height) {
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    device_->CreateTexture2D(&desc, nullptr, &texture);
    // An arbitrary value that serves as the key: the delivery record and the frame must carry the
    // same one to be matched.
    const HANDLE handle = reinterpret_cast<HANDLE>(0x51);
    auto output = std::make_shared<SharedOutputLatest>();
    // The record says the texture now holds sequence 8 from time 2000000, while the frame below
    // claims sequence 7 from time 1000000. That mismatch is what marks its picture as overwritten.
    output->deliveries[handle] = {texture.get(), 2000000, 8};
    auto frame = makeD3D11TextureFrame(device_.get(), texture.get(), width, height, 1000000, 0, handle,
                                       DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, nullptr);
    frame->setOwner(output);
    frame->setContentSequence(7);
    auto buffer = rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(frame);
    return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(90).build();
  }

 private:
  rtc::scoped_refptr<ID3D11Device> device_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
};

TEST_F(FallbackWrapperTest, CaptureVendorMovesItsEncoderToTheFront) {
  ScriptedEncoder* nvenc = add("NVIDIA NVENC");
  ScriptedEncoder* qsv = add("INTEL QSV");
  add("OpenH264", false);
  build();
  // A plain I420 frame starts the first encoder, so the capture GPU's arrival has a running
  // session to replace.
  ASSERT_EQ(encode(), 0);
  EXPECT_EQ(wrapper_->entries()[wrapper_->current()].name, "NVIDIA NVENC");
  const int nvencReleases = nvenc->log.releases;
  TextureFrames frames;
  test_support::LogCapture logs(rtc::LS_INFO);
  // 0x8086 is Intel's PCI vendor ID. The list goes from NVENC, QSV, OpenH264 to QSV, NVENC,
  // OpenH264: one entry moves to the front and the others keep their order.
  ASSERT_EQ(encode(frames.make(width_, height_, 0x8086, 7)), 0);
  ASSERT_EQ(wrapper_->entries().size(), 3u);
  EXPECT_EQ(wrapper_->entries()[0].name, "INTEL QSV");
  EXPECT_EQ(wrapper_->entries()[1].name, "NVIDIA NVENC");
  EXPECT_EQ(wrapper_->entries()[2].name, "OpenH264");
  EXPECT_EQ(wrapper_->current(), 0u);
  EXPECT_TRUE(logs.contains("Capture GPU changed, reinitializing encoder on it"));
  EXPECT_EQ(qsv->log.inits, 1);
  // The encoder that ran gave its session back; the new one was not released before its start.
  EXPECT_EQ(nvenc->log.releases, nvencReleases + 1);
  EXPECT_EQ(qsv->log.releases, 0);
  // The same adapter again changes nothing.
  ASSERT_EQ(encode(frames.make(width_, height_, 0x8086, 7)), 0);
  EXPECT_EQ(qsv->log.inits, 1);
  // An unknown vendor keeps the order.
  ASSERT_EQ(encode(frames.make(width_, height_, 0x1414, 9)), 0);
  EXPECT_TRUE(logs.contains("capture GPU vendor 0x00001414, keeping encoder order"));
  EXPECT_EQ(wrapper_->entries()[0].name, "INTEL QSV");
}

// After a fallback the running encoder sits in the middle of the list; a capture GPU move must
// still release it, not whichever encoder the move put at its old index.
TEST_F(FallbackWrapperTest, CaptureVendorMoveReleasesTheEncoderThatRuns) {
  ScriptedEncoder* nvenc = add("NVIDIA NVENC");
  ScriptedEncoder* amf = add("AMD AMF");
  ScriptedEncoder* qsv = add("INTEL QSV");
  build();
  // Makes the first frame fall back, so AMD AMF runs at index 1. Moving INTEL QSV to the front
  // puts NVIDIA NVENC at index 1, so a release by the old index would hit NVENC and leave AMF's
  // session open. The release counts below tell the two cases apart.
  nvenc->encodeResults = {WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE};
  ASSERT_EQ(encode(), 0);
  ASSERT_EQ(wrapper_->entries()[wrapper_->current()].name, "AMD AMF");
  const int nvencReleases = nvenc->log.releases;
  const int amfReleases = amf->log.releases;
  TextureFrames frames;
  ASSERT_EQ(encode(frames.make(width_, height_, 0x8086, 7)), 0);
  EXPECT_EQ(wrapper_->entries()[wrapper_->current()].name, "INTEL QSV");
  EXPECT_EQ(amf->log.releases, amfReleases + 1);
  EXPECT_EQ(nvenc->log.releases, nvencReleases);
  EXPECT_EQ(qsv->log.releases, 0);
  EXPECT_EQ(qsv->log.inits, 1);
}

TEST_F(FallbackWrapperTest, NoReorderWhenPreferenceIsOff) {
  add("NVIDIA NVENC");
  add("INTEL QSV");
  build();
  // Must follow build(), which turns the preference on, and precede the first texture frame.
  wrapper_->setPreferCaptureGpuForTest(false);
  TextureFrames frames;
  ASSERT_EQ(encode(frames.make(width_, height_, 0x8086, 7)), 0);
  EXPECT_EQ(wrapper_->entries()[0].name, "NVIDIA NVENC");
}

TEST_F(FallbackWrapperTest, NativeFramesReachSoftwareEncoderScaledToItsSize) {
  ScriptedEncoder* hardware = add("MF Software Encoder");
  ScriptedEncoder* software = add("OpenH264", false);
  // The failed start pushes the first frame on to the software encoder, which takes no native
  // handles. The 320x240 texture must then reach it as I420 at the configured 640x480.
  hardware->initResults = {WEBRTC_VIDEO_CODEC_ERROR};
  build();
  TextureFrames frames;
  ASSERT_EQ(encode(frames.make(320, 240, 0x1414, 1)), 0);
  ASSERT_EQ(software->log.sizes.size(), 1u);
  EXPECT_EQ(software->log.sizes[0], std::make_pair(640, 480));
  EXPECT_EQ(software->log.bufferTypes[0], webrtc::VideoFrameBuffer::Type::kI420);
}

// A texture frame that gives no picture (its texture took a later image before the software
// encoder came to it) is skipped: no output, the key frame asked for on it goes to the next frame,
// and the encoder stays. An error would have the stack switch to another codec and end the stream.
TEST_F(FallbackWrapperTest, ATextureFrameWithoutItsPictureIsSkippedAndItsKeyFrameOwed) {
  ScriptedEncoder* hardware = add("MF Software Encoder");
  ScriptedEncoder* software = add("OpenH264", false);
  hardware->initResults = {WEBRTC_VIDEO_CODEC_ERROR};
  build();
  TextureFrames frames;
  const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
  EXPECT_EQ(wrapper_->Encode(frames.makeOverwritten(320, 240), &key), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  // The empty log shows that the frame was dropped before the encoder's Encode was called, not
  // refused by it.
  EXPECT_TRUE(software->log.types.empty());
  // This frame carries a picture and asks only for a delta, so the key frame logged below is the
  // one owed from the skipped frame.
  ASSERT_EQ(encode(), 0);
  ASSERT_EQ(software->log.types.size(), 1u);
  EXPECT_EQ(software->log.types[0], webrtc::VideoFrameType::kVideoFrameKey);
  EXPECT_EQ(wrapper_->entries()[wrapper_->current()].name, "OpenH264");
}

}  // namespace
}  // namespace halvo::internal
