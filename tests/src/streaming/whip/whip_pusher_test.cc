/*
 * Checks WHIP publishing from its smallest parts up to the whole: frame scaling and time stamps,
 * masking in logs, the HTTP offer exchange, the statistics arithmetic, then the pusher alone,
 * against a fixture server, and under the streaming manager. The early groups use hand-made input
 * and an injected clock. The server tests feed frames from a thread of their own, collect reports
 * in a PusherEvents and poll the fixture's sessions until a condition holds or time runs out.
 * Feeding has to stop before the pusher goes, because the feeding thread calls into it.
 */
#include "streaming/whip/whip_pusher.h"

// Before the X11 headers, whose macros clash with names here.
#include "engine/interactive_engine_impl.h"
#include "runtime/internal_config.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "tarvik/tarvik_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/stats/rtcstats_objects.h"
#include "api/video/i420_buffer.h"
#include "streaming/video/video_frame_impl.h"
#include "streaming/whep/whep_puller.h"
#include "streaming/whip/whip_http.h"
#include "streaming/whip/whip_pusher_impl.h"
#include "streaming/whip/whip_video_track_source.h"
#include "tests/src/streaming/video/fake_camera.h"
#include "tests/src/streaming/whep/whep_test_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tests/support/x_pattern.h"

// Last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace halvo {
namespace {

using internal::HalvoVideoTrackSource;
using internal::WhipPusher;
using std::chrono::milliseconds;
using std::chrono::seconds;

// An upper bound for waits that end as soon as their condition holds, so its length costs time
// only when something fails to happen.
constexpr auto kLong = seconds(60);

// Chroma 128 is neutral, which leaves a grey picture whose brightness is `luma`. The planes are
// packed without padding, and the chroma sizes round up so that odd sizes keep their last column
// and row: 35 x 21 has chroma planes of 18 x 11.
std::shared_ptr<IVideoFrame> grayI420(int width, int height, uint8_t luma = 128) {
  std::vector<uint8_t> y(static_cast<size_t>(width) * height, luma);
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  std::vector<uint8_t> u(static_cast<size_t>(cw) * ch, 128);
  std::vector<uint8_t> v(static_cast<size_t>(cw) * ch, 128);
  return VideoFrameImpl::createI420(width, height, y.data(), width, u.data(), cw, v.data(), cw, 0, 0);
}

// An I420 frame that reports no strides, over caller memory.
class StridelessI420 : public IVideoFrame {
 public:
  // The three patterns repeat at different lengths, so a mixed-up plane or a wrong row length
  // shows in the bytes. With rows of 35, row 1 starts with 35 and not 0; at index 89 the U plane
  // is back at 0 while the V plane holds 89.
  StridelessI420(int w, int h) : w_(w), h_(h), y_(w * h), u_(((w + 1) / 2) * ((h + 1) / 2)), v_(u_.size()) {
    for (size_t i = 0; i < y_.size(); ++i) y_[i] = static_cast<uint8_t>(i % 251);
    for (size_t i = 0; i < u_.size(); ++i) u_[i] = static_cast<uint8_t>(i % 89);
    for (size_t i = 0; i < v_.size(); ++i) v_[i] = static_cast<uint8_t>(i % 97);
  }
  VideoFrameType type() const override { return VideoFrameType::I420; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  int rotation() const override { return 0; }
  int64_t timestampNs() const override { return 0; }
  const uint8_t* dataY() const override { return y_.data(); }
  const uint8_t* dataU() const override { return u_.data(); }
  const uint8_t* dataV() const override { return v_.data(); }
  const uint8_t* dataUV() const override { return nullptr; }
  // Zero in these four means that the reader has to work out the row lengths from the width.
  int strideY() const override { return 0; }
  int strideU() const override { return 0; }
  int strideV() const override { return 0; }
  int strideUV() const override { return 0; }
  uintptr_t reservedA() const override { return 0; }
  uintptr_t reservedB() const override { return 0; }
  uintptr_t reservedC() const override { return 0; }
  void* texture() const override { return nullptr; }
  void* device() const override { return nullptr; }
  uintptr_t reservedD() const override { return 0; }
  // Reference counting does nothing here: the shared_ptr that the test holds owns the frame.
  void addRef() const override {}
  void release() const override {}
  int refCount() const override { return 1; }
  // No converted copy is on offer, so a reader can get the pixels from the plane pointers alone.
  std::shared_ptr<IVideoFrame> toI420() const override { return nullptr; }
  std::shared_ptr<IVideoFrame> toRGBA() const override { return nullptr; }

  const std::vector<uint8_t>& y() const { return y_; }
  const std::vector<uint8_t>& u() const { return u_; }
  const std::vector<uint8_t>& v() const { return v_; }

 private:
  int w_, h_;
  // The order of declaration matters: v_ takes its size from u_, and members are initialised in
  // the order in which they are declared.
  std::vector<uint8_t> y_, u_, v_;
};

// Keeps the frames a track source hands to its sinks.
class FrameCollector : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Stores without a lock. The tests read `frames` right after convertAndDeliver() returns, so
  // they count on delivery within that call, on the same thread.
  void OnFrame(const webrtc::VideoFrame& frame) override { frames.push_back(frame); }
  std::vector<webrtc::VideoFrame> frames;
};

// The microsecond clock stands still at 1000. The NTP clock reads through `ntp` at each call, so a
// test moves time by writing to its variable, which has to outlive the source.
rtc::scoped_refptr<HalvoVideoTrackSource> sourceWithClock(int64_t* ntp) {
  HalvoVideoTrackSource::Clock clock;
  clock.nowUs = [] { return int64_t{1000}; };
  clock.ntpMs = [ntp] { return *ntp; };
  return rtc::make_ref_counted<HalvoVideoTrackSource>(clock);
}

TEST(WhipVideoPathTest, LongSideCapKeepsOrientationAndEvenSizes) {
  struct Case {
    int w, h, cap, outW, outH;
  };
  // An output of 0 x 0 means no scaling: the cap is 0, or the longer side is already within it.
  // Otherwise the longer side becomes the cap, the other follows in proportion, and both end up
  // even. 1921 x 1081 at cap 321 gives 321 x 180.6, hence 320 x 180. 2000 x 10 at cap 320 would
  // leave 1.6 rows, and 2 is expected.
  const Case cases[] = {
      {1920, 1080, 320, 320, 180}, {1080, 1920, 320, 180, 320}, {300, 200, 320, 0, 0},  {320, 100, 320, 0, 0},
      {1920, 1080, 0, 0, 0},       {1921, 1081, 321, 320, 180}, {2000, 10, 320, 320, 2}, {640, 640, 320, 320, 320},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that the function writes both outputs, even when its answer is 0 x 0.
    int w = -1, h = -1;
    internal::capLongSide(c.w, c.h, c.cap, &w, &h);
    EXPECT_EQ(w, c.outW) << c.w << "x" << c.h << " cap " << c.cap;
    EXPECT_EQ(h, c.outH) << c.w << "x" << c.h << " cap " << c.cap;
  }
}

TEST(WhipVideoPathTest, TrackSourceScalesConvertsAndStamps) {
  test_support::LogCapture log;
  int64_t ntp = 5000;
  rtc::scoped_refptr<HalvoVideoTrackSource> source = sourceWithClock(&ntp);
  FrameCollector sink;
  source->AddOrUpdateSink(&sink, rtc::VideoSinkWants());

  // The small stream: a longer-side cap and no target size.
  source->setMaxLongSide(320);
  source->convertAndDeliver(grayI420(1920, 1080));
  source->convertAndDeliver(grayI420(1080, 1920));
  // Its longer side, 300, is below the cap of 320, so the frame has to come out in its own size
  // and not enlarged.
  source->convertAndDeliver(grayI420(300, 200));
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[0].width(), 320);
  EXPECT_EQ(sink.frames[0].height(), 180);
  EXPECT_EQ(sink.frames[1].width(), 180);
  EXPECT_EQ(sink.frames[1].height(), 320);
  EXPECT_EQ(sink.frames[2].width(), 300);
  EXPECT_EQ(sink.frames[2].height(), 200);
  // The clock stood still: every frame still got a later NTP time.
  EXPECT_EQ(sink.frames[0].ntp_time_ms(), 5000);
  // NTP times must rise from frame to frame even when the clock does not: with the clock at 5000
  // the second frame gets 5000 + 1, the third 5002.
  EXPECT_EQ(sink.frames[1].ntp_time_ms(), 5001);
  EXPECT_EQ(sink.frames[2].ntp_time_ms(), 5002);
  ntp = 9000;
  EXPECT_EQ(source->nextNtpTimeMs(), 9000) << "a clock that moved on is used as it is";
  // The clock still reads 9000, which the call before has used up, so the answer is one more.
  EXPECT_EQ(source->nextNtpTimeMs(), 9001);

  // A target size wins over the cap; a frame of that size is not scaled and logs no scaling line.
  sink.frames.clear();
  // The cap of 320 is still set, so a width of 640 below proves that the target size takes
  // precedence.
  source->setTargetResolution(640, 360);
  // The scaling lines of the first three frames must not count in the check at the end.
  log.clear();
  source->convertAndDeliver(grayI420(640, 360));
  source->convertAndDeliver(grayI420(1280, 720));
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0].width(), 640);
  EXPECT_EQ(sink.frames[1].width(), 640);
  EXPECT_EQ(sink.frames[1].height(), 360);
  EXPECT_EQ(log.count("Scaling frame from 640x360"), 0u);
  // The sink is declared after the source and is destroyed first, so the source has to let go of
  // it here.
  source->RemoveSink(&sink);
}

TEST(WhipVideoPathTest, ConvertsEveryLayoutAndDropsOthers) {
  test_support::LogCapture log;
  int64_t ntp = 1;
  rtc::scoped_refptr<HalvoVideoTrackSource> source = sourceWithClock(&ntp);
  FrameCollector sink;
  source->AddOrUpdateSink(&sink, rtc::VideoSinkWants());

  // Without strides, I420 planes are read with w, (w + 1) / 2, (w + 1) / 2.
  auto stride = std::make_shared<StridelessI420>(35, 21);
  // The odd size makes the rounding count: 35 / 2 cut down to 17 would shift each chroma row after
  // the first, and the comparison below would fail.
  source->convertAndDeliver(stride);
  ASSERT_EQ(sink.frames.size(), 1u);
  rtc::scoped_refptr<webrtc::I420BufferInterface> out = sink.frames[0].video_frame_buffer()->ToI420();
  for (int row = 0; row < 21; ++row) {
    for (int col = 0; col < 35; ++col) {
      // The output is indexed by its own stride, which may be wider than the picture, while the
      // input rows are exactly 35 bytes long.
      ASSERT_EQ(out->DataY()[row * out->StrideY() + col], stride->y()[row * 35 + col]) << row << "," << col;
    }
  }
  for (int row = 0; row < 11; ++row) {
    for (int col = 0; col < 18; ++col) {
      ASSERT_EQ(out->DataU()[row * out->StrideU() + col], stride->u()[row * 18 + col]);
      ASSERT_EQ(out->DataV()[row * out->StrideV() + col], stride->v()[row * 18 + col]);
    }
  }

  // NV12 and BGRA of one flat colour come out as that colour's luma.
  std::vector<uint8_t> nvY(16 * 8, 200), nvUV(16 * 4, 128);
  source->convertAndDeliver(VideoFrameImpl::createNV12(16, 8, nvY.data(), 16, nvUV.data(), 16, 0, 0));
  std::vector<uint8_t> white(16 * 8 * 4, 255);
  source->convertAndDeliver(VideoFrameImpl::createBGRA(white.data(), 16, 8, 64, 0, 0, 0));
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[1].video_frame_buffer()->ToI420()->DataY()[0], 200);
  // White lies near 235 in limited-range video and not at 255; the bound of 230 leaves room for
  // the rounding of the conversion.
  EXPECT_GE(sink.frames[2].video_frame_buffer()->ToI420()->DataY()[0], 230);

  // RGBA is not a publishing layout: dropped with a warning.
  std::vector<uint8_t> rgba(16 * 8 * 4, 10);
  source->convertAndDeliver(VideoFrameImpl::createRGBA(16, 8, rgba.data(), 64, 0, 0, 0));
  // The count is still 3, so the unsupported frame did not reach the sink as an empty or
  // half-converted picture.
  EXPECT_EQ(sink.frames.size(), 3u);
  EXPECT_TRUE(log.contains("WhipPusher: Unsupported frame type: 4", rtc::LS_WARNING));
  source->RemoveSink(&sink);
}

TEST(WhipVideoPathTest, LowStreamThrottleAt10FpsTakesEverySecond50msFrame) {
  internal::FrameRateThrottle throttle;
  std::vector<bool> passed;
  // The throttle takes microseconds, hence the factor. The frame at 50 ms is refused, being too
  // close to the one at 0. The frame at 100 ms passes because the gap is measured from the last
  // frame that passed; measured from the refused one, it would again be 50 ms and nothing more
  // would get through.
  for (int64_t t = 0; t <= 500; t += 50) passed.push_back(throttle.pass(10, t * 1000));
  EXPECT_EQ(passed, (std::vector<bool>{true, false, true, false, true, false, true, false, true, false, true}));

  // The gap is 98 ms, not 100: a frame 2 ms early still passes, 3 ms early does not.
  internal::FrameRateThrottle edge;
  EXPECT_TRUE(edge.pass(10, 0));
  // A refused frame must not move the mark: the next call, 1 microsecond later, passes because it
  // is still measured from 0.
  EXPECT_FALSE(edge.pass(10, 97999));
  EXPECT_TRUE(edge.pass(10, 98000));

  // Below 1 fps nothing is thinned.
  internal::FrameRateThrottle open;
  // Frames 1 microsecond apart all pass at rate 0, so a missing rate turns the thinning off and
  // does not stop the stream.
  for (int64_t t = 0; t < 5; ++t) EXPECT_TRUE(open.pass(0, t));
}

TEST(WhipLogTest, SecretsAreMaskedInUrlsAndSdp) {
  struct Case {
    std::string url, masked;
  };
  // A parameter is masked by its whole name, in either case of letters: `Token` is masked, while
  // `monkey`, which ends in `key`, and `tokens` keep their values. The order of the parameters and
  // the names stay, so a log line can still be matched to its request.
  const Case cases[] = {
      {"http://h:8080/whip/cam?token=abc&app=live", "http://h:8080/whip/cam?token=***&app=live"},
      {"http://h/index/api/whip?app=live&stream=s&key=00ff&Token=x", "http://h/index/api/whip?app=live&stream=s&key=***&Token=***"},
      {"http://h/whip/cam", "http://h/whip/cam"},
      {"http://h/whip/cam?monkey=1&tokens=2", "http://h/whip/cam?monkey=1&tokens=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::maskWhipUrl(c.url), c.masked);

  EXPECT_EQ(internal::maskIcePwd("v=0\r\na=ice-pwd:s3cret\r\na=x\r\n"), "v=0\r\na=ice-pwd:***\r\na=x\r\n");
  // A password at the very end of the text, with no line break after it, has to be masked as well.
  EXPECT_EQ(internal::maskIcePwd("a=ice-pwd:abc"), "a=ice-pwd:***");

  test_support::LogCapture log;
  // The text has eight lines and the summary counts six, so it logs a selection. The password line
  // is part of that selection and has to appear masked.
  internal::logIceSummary("remote-answer",
                          "v=0\r\na=group:BUNDLE 0 1\r\nm=audio 9 x\r\na=ice-ufrag:u\r\na=ice-pwd:p4ss\r\n"
                          "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\na=setup:active\r\na=mid:0\r\n");
  EXPECT_TRUE(log.contains("remote-answer ICE summary lines=6"));
  EXPECT_TRUE(log.contains("remote-answer a=ice-pwd:***"));
  EXPECT_FALSE(log.contains("p4ss"));

  std::string mline, rtpmap;
  // The video section comes first with an rtpmap of its own, so the search must not settle on the
  // first rtpmap in the text. The PCMU line further down must not replace the Opus line either.
  internal::audioLinesOfSdp("m=video 9 x\r\na=rtpmap:96 H264/90000\r\nm=audio 9 UDP 111\r\na=mid:1\r\n"
                            "a=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n",
                            &mline, &rtpmap);
  EXPECT_EQ(mline, "m=audio 9 UDP 111");
  EXPECT_EQ(rtpmap, "a=rtpmap:111 opus/48000/2");
  // Both strings still hold the results of the call before, which shows that an SDP without audio
  // clears them.
  internal::audioLinesOfSdp("m=video 9 x\r\na=rtpmap:96 H264/90000\r\n", &mline, &rtpmap);
  EXPECT_EQ(mline, "");
  EXPECT_EQ(rtpmap, "");
}

// The offer request against a plain HTTP server: headers, Location forms, limits.
TEST(WhipHttpTest, HeadersLocationsAndLimits) {
  test_support::HttpTestServer server;
  TOVRELA_START_OR_SKIP(server.start());
  std::string location = "/whip/resource/abc";
  std::string body = "v=0\r\n";
  int status = 201;
  // The lambda reads `location`, `body` and `status` by reference when a request comes in, so the
  // test changes the next answer by assigning to them, without registering the handler again.
  auto answer = [&](const test_support::HttpRequest&) {
    test_support::HttpResponse response;
    response.status = status;
    response.content_type = "application/sdp";
    response.body = body;
    if (!location.empty()) response.headers.emplace_back("Location", location);
    return response;
  };
  server.handle("/whip/cam", answer);
  server.handle("/index/api/whip", answer);
  internal::WhipCancel cancel;
  std::atomic<int32_t> lastStatus{0};

  struct Case {
    std::string path;
    std::string location;
    std::string vhost;
    std::string expectedResource;  // "" = left as it was
    std::string expectedHost;
  };
  const std::string base = server.baseUrl();
  // What the Host header must hold when no virtual host applies: address and port without the
  // scheme.
  const std::string hostPort = base.substr(std::string("http://").size());
  // A Location that starts with a slash is joined to the server's base, and an absolute one is
  // kept as it is. The virtual host replaces the Host header for the /whip/ path but not for
  // /index/api/whip. A Location of 1100 characters is not taken over, yet the exchange still
  // succeeds with its SDP.
  const Case cases[] = {
      {"/whip/cam", "/whip/resource/abc", "", base + "/whip/resource/abc", hostPort},
      {"/whip/cam", "http://other:1/r/1", "edge.example", "http://other:1/r/1", "edge.example"},
      {"/index/api/whip?app=live&stream=s", "/r/2", "edge.example", base + "/r/2", hostPort},
      {"/whip/cam", std::string(1100, 'x'), "", "unchanged", hostPort},
  };
  for (const Case& c : cases) {
    location = c.location;
    // A marker that tells a resource left alone from one that was written.
    std::string resource = "unchanged";
    std::string sdp;
    ASSERT_TRUE(internal::sendWhipOffer({base + c.path, c.vhost, "offer"}, cancel, lastStatus, &resource, &sdp))
        << c.path;
    EXPECT_EQ(sdp, body);
    EXPECT_EQ(resource, c.expectedResource) << c.location.substr(0, 40);
    const std::vector<test_support::HttpRequest> seen = server.requests();
    ASSERT_FALSE(seen.empty());
    // The server keeps its requests over all cases, so the last one is the request of this case.
    EXPECT_EQ(seen.back().headers.at("host"), c.expectedHost) << c.path;
    EXPECT_EQ(seen.back().headers.at("content-type"), "application/sdp");
    EXPECT_EQ(seen.back().headers.at("user-agent"), "HalvoDozazIRE/1.0");
    EXPECT_EQ(seen.back().body, "offer");
  }
  EXPECT_EQ(lastStatus.load(), 201);

  // An answer past the cap is refused rather than read on.
  test_support::LogCapture log;
  location = "/whip/resource/big";
  body.assign(internal::kWhipMaxAnswerBytes + 4096, 'a');
  std::string resource, sdp;
  EXPECT_FALSE(internal::sendWhipOffer({base + "/whip/cam", "", "offer"}, cancel, lastStatus, &resource, &sdp));
  // `sdp` is new here, so its being empty shows that no part of the oversized answer was handed
  // out.
  EXPECT_TRUE(sdp.empty());
  EXPECT_TRUE(log.contains("WHIP answer larger than"));

  // URLs the request layer cannot split fail at once, without a request.
  const size_t before = server.requests().size();
  // Each URL breaks a different rule: a path of over 1100 characters, a host name of 300, and a
  // scheme that is not HTTP.
  for (const std::string& url : {base + "/whip/" + std::string(1100, 'p'), "http://" + std::string(300, 'h') + "/whip/x",
                                 std::string("ftp://h/whip/x")}) {
    log.clear();
    EXPECT_FALSE(internal::sendWhipOffer({url, "", "offer"}, cancel, lastStatus, &resource, &sdp));
    EXPECT_TRUE(log.contains("Failed to parse WHIP URL, error="));
  }
  EXPECT_EQ(server.requests().size(), before);

  // A cancelled exchange sends nothing.
  cancel.cancel();
  // The cancel object stays cancelled, and later exchanges and waits that use it end at once. That
  // is why this part comes last.
  EXPECT_FALSE(internal::sendWhipOffer({base + "/whip/cam", "", "offer"}, cancel, lastStatus, &resource, &sdp));
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(cancel.sleepInterruptible(60000)) << "a cancelled wait returns at once";
}

// One statistics pass over a report built by hand.
struct StatsInput {
  uint64_t videoBytes = 0;
  uint32_t videoPackets = 0;
  uint32_t framesEncoded = 0;
  double fps = 0;
  uint64_t audioBytes = 0;
  // Adds the receiver's own report on the main stream; without it `lost` is not used.
  bool remote = false;
  int32_t lost = 0;
  uint64_t lowBytes = 0;
  // Above 0 this adds the small stream to the report; `lowBytes` alone does not.
  uint32_t lowPackets = 0;
};

// Builds a report with one main video stream and one audio stream, plus the small stream and the
// receiver's report when asked for. The video streams are told apart by ssrc, 1111 for the main
// and 2222 for the small one, and the receiver's report carries 1111 to belong to the main one.
// Everything not taken from `in` is fixed, so tests can compare with constants.
rtc::scoped_refptr<webrtc::RTCStatsReport> makeReport(const StatsInput& in) {
  rtc::scoped_refptr<webrtc::RTCStatsReport> report = webrtc::RTCStatsReport::Create(0);
  auto video = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("OTvideo", 0);
  video->kind = "video";
  video->ssrc = 1111u;
  video->bytes_sent = in.videoBytes;
  video->packets_sent = in.videoPackets;
  video->frames_encoded = in.framesEncoded;
  video->frames_per_second = in.fps;
  video->frame_width = 640u;
  video->frame_height = 360u;
  video->target_bitrate = 800000.0;
  video->encoder_implementation = "main-encoder";
  report->AddStats(std::move(video));
  if (in.lowPackets > 0) {
    auto low = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("OTvideoLow", 0);
    low->kind = "video";
    low->ssrc = 2222u;
    low->bytes_sent = in.lowBytes;
    low->packets_sent = in.lowPackets;
    low->frames_encoded = 5u;
    low->frames_per_second = 5.0;
    low->frame_width = 320u;
    low->frame_height = 180u;
    low->encoder_implementation = "low-encoder";
    report->AddStats(std::move(low));
  }
  auto audio = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("OTaudio", 0);
  audio->kind = "audio";
  audio->bytes_sent = in.audioBytes;
  report->AddStats(std::move(audio));
  if (in.remote) {
    // The time is in microseconds and the round trip in seconds: 7000000 has to come out as 7000
    // ms, and 0.025 as 25 ms.
    auto remote = std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>("RIvideo", 7000000);
    remote->kind = "video";
    remote->ssrc = 1111u;
    remote->packets_lost = in.lost;
    remote->round_trip_time = 0.025;
    report->AddStats(std::move(remote));
  }
  return report;
}

TEST(WhipStatsTest, RatesLossAndMainStreamFigures) {
  internal::WhipStatsHistory history;
  StreamingStats stats;
  StatsInput in;
  in.videoBytes = 100000;
  in.videoPackets = 100;
  in.framesEncoded = 10;
  in.fps = 14.6;
  in.audioBytes = 5000;
  in.remote = true;
  in.lost = 10;
  // The arguments after the report are the ssrc of the small stream (0 here, which matches neither
  // stream), the audio level, and the time of the pass in milliseconds. `history` carries the
  // counters to the next pass, so the calls have to come in order of time.
  internal::applyWhipStatsReport(*makeReport(in), 0, -1, 10000, history, stats);
  EXPECT_EQ(stats.videoBitrateKbps, 0) << "the first pass has nothing to compare with";
  EXPECT_EQ(stats.fps, 15) << "the first pass rounds framesPerSecond";
  EXPECT_EQ(stats.width, 640);
  EXPECT_EQ(stats.targetBitrateKbps, 800);
  EXPECT_DOUBLE_EQ(stats.rttMs, 25.0);
  // 10 packets are lost out of 100 sent, but loss is the change between two receiver's reports, so
  // one report gives -1 for unknown and not 10 percent.
  EXPECT_DOUBLE_EQ(stats.lossPercent, -1.0) << "no baseline yet";
  EXPECT_EQ(stats.videoPacketsLost, 10);
  EXPECT_DOUBLE_EQ(stats.remoteReportTimeMs, 7000.0);

  in.videoBytes += 1000000;
  in.videoPackets += 400;
  in.framesEncoded += 30;
  in.audioBytes += 8000;
  in.lost = 30;
  // Two seconds after the first pass. Video: 1000000 bytes x 8 / 2 s = 4000 kbps. Audio: 8000 x 8
  // / 2 = 32 kbps, and the total is the sum of the two in bits per second.
  internal::applyWhipStatsReport(*makeReport(in), 0, -1, 12000, history, stats);
  EXPECT_EQ(stats.videoBitrateKbps, 4000);
  EXPECT_EQ(stats.audioBitrateKbps, 32);
  EXPECT_EQ(stats.bitrateBps, 4032000);
  // Now counted from encoded frames, 30 in 2 s, and no longer taken from framesPerSecond.
  EXPECT_EQ(stats.fps, 15);
  // 20 more packets lost for 400 more sent is 5 percent.
  EXPECT_DOUBLE_EQ(stats.lossPercent, 5.0);
  EXPECT_EQ(stats.videoPackets, 500);

  struct LossCase {
    int32_t lost;
    uint32_t moreSent;
    double expected;
  };
  // Loss stays within 0 and 100. A lost count that falls from 30 to 20 would be negative, and 470
  // more lost for 100 more sent would be 470 percent.
  for (const LossCase& c : {LossCase{20, 100, 0.0}, LossCase{500, 100, 100.0}}) {
    // Copies, so that both cases start from the second pass and the checks further down still see
    // the history as it was.
    internal::WhipStatsHistory h = history;
    StreamingStats s = stats;
    StatsInput next = in;
    next.videoPackets += c.moreSent;
    next.lost = c.lost;
    internal::applyWhipStatsReport(*makeReport(next), 0, -1, 14000, h, s);
    EXPECT_DOUBLE_EQ(s.lossPercent, c.expected) << c.lost;
  }

  // Counters that went down (a new connection) give 0 kbps and the rounded frame rate.
  StatsInput fresh;
  fresh.videoBytes = 10;
  fresh.framesEncoded = 1;
  fresh.fps = 9.5;
  internal::applyWhipStatsReport(*makeReport(fresh), 0, -1, 16000, history, stats);
  EXPECT_EQ(stats.videoBitrateKbps, 0);
  // With fewer encoded frames than before there is no difference to count, so the reported 9.5 is
  // rounded up to 10.
  EXPECT_EQ(stats.fps, 10);
  EXPECT_DOUBLE_EQ(stats.lossPercent, 5.0) << "a report without remote-inbound leaves the loss alone";
  // The level was passed as -1 each time, which comes out as 0 and not as a negative level.
  EXPECT_DOUBLE_EQ(stats.audioLevel, 0.0);
}

TEST(WhipStatsTest, LowStreamCountsInRatesButNotInMainFigures) {
  internal::WhipStatsHistory history;
  StreamingStats stats;
  StatsInput in;
  in.videoBytes = 1000;
  in.videoPackets = 10;
  in.fps = 30;
  in.lowBytes = 500;
  in.lowPackets = 7;
  // 2222 names the small stream. Its packets and bytes join the totals, 10 + 7 = 17 and 1000 + 500
  // = 1500, but size, frame rate and encoder name come from the main stream: 640 wide and 30 fps,
  // not 320 and 5.
  internal::applyWhipStatsReport(*makeReport(in), 2222, 0.25, 1000, history, stats);
  EXPECT_EQ(stats.videoPackets, 17);
  EXPECT_EQ(stats.videoBytesSent, 1500u);
  EXPECT_EQ(stats.width, 640);
  EXPECT_EQ(stats.fps, 30);
  EXPECT_EQ(stats.encoderName, "main-encoder");
  EXPECT_DOUBLE_EQ(stats.audioLevel, 0.25);
}

// ---------------------------------------------------------------------------------------------
// The pusher object

class PusherEvents : public internal::IPusherListener {
 public:
  struct Event {
    std::string kind;  // "state" or "error"
    int value;         // the StreamingState, or the error type
    std::string message;
    internal::StreamingExtras extras;
    // Filled for errors; a state report leaves `code` and `detail` at 0.
    int code = 0;
    int detail = 0;
  };
  void onStateUpdate(StreamingState state, const std::string& message,
                     const internal::StreamingExtras& extras) override {
    add({"state", static_cast<int>(state), message, extras});
  }
  void onError(const StreamingError& error) override {
    add({"error", error.type, error.message, {}, error.code, error.detail});
  }

  // Looks at the whole list, so an event that was reported before the call counts too and the wait
  // returns at once. The condition runs with mutex_ held, so it uses indexOf(); index() would lock
  // the same mutex a second time.
  bool waitFor(const std::string& kind, int value, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return indexOf(kind, value) >= 0; });
  }
  // The caller holds mutex_. Returns the position of the first match, or -1. Since events are only
  // appended between two clear() calls, comparing two positions tells which was first reported
  // earlier.
  int indexOf(const std::string& kind, int value) {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].kind == kind && events_[i].value == value) return static_cast<int>(i);
    }
    return -1;
  }
  int index(const std::string& kind, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return indexOf(kind, value);
  }
  // Returns a copy, so a test can go through it while reports are still coming in.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Marks the start of a new phase: without it a later waitFor() would be satisfied by an event of
  // the phase before.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void add(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

constexpr int kIdle = static_cast<int>(StreamingState::IDLE);
constexpr int kStreaming = static_cast<int>(StreamingState::STREAMING);
constexpr int kStopped = static_cast<int>(StreamingState::STOPPED);
constexpr int kFailed = static_cast<int>(StreamingState::FAILED);
constexpr int kConnecting = static_cast<int>(StreamingState::CONNECTING);

// The factory returns a null capturer, so the pusher finds no camera, and the pictures come from
// the test or not at all.
WhipPusher::Dependencies noCamera() {
  WhipPusher::Dependencies deps;
  deps.makeCamera = [] { return std::unique_ptr<IVideoCapturer>(); };
  return deps;
}

TEST(WhipPusherTest, RefusalsStatesAndSettersWithoutAServer) {
  test_support::LogCapture log;
  PusherEvents events;
  WhipPusher pusher(noCamera());
  pusher.listener = &events;

  // All five calls are refused before initialize(), but just the two start calls report an error,
  // the preview with type 2 and the push with type 0. The other three tell the caller by their
  // return value.
  EXPECT_FALSE(pusher.startPreview(1));
  EXPECT_FALSE(pusher.startPush("http://127.0.0.1:9/whip/x", ""));
  EXPECT_FALSE(pusher.pushExternalFrame(grayI420(16, 16)));
  EXPECT_FALSE(pusher.setBitmapSource(nullptr, 4, 4));
  EXPECT_FALSE(pusher.changeResolution(640, 360));
  std::vector<PusherEvents::Event> seen = events.events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, "error");
  EXPECT_EQ(seen[0].value, 2);
  EXPECT_EQ(seen[0].message, "Not initialized");
  EXPECT_EQ(seen[1].value, 0);
  EXPECT_EQ(seen[1].message, "Not initialized");
  EXPECT_EQ(pusher.state(), internal::UNINITIALIZED);

  StreamingConfig config;
  config.width = 640;
  config.height = 360;
  events.clear();
  ASSERT_TRUE(pusher.initialize(config));
  // A repeated initialize succeeds without doing anything, so the list still holds the one IDLE
  // report.
  EXPECT_TRUE(pusher.initialize(config));
  seen = events.events();
  ASSERT_EQ(seen.size(), 1u) << "a second initialize reports nothing";
  EXPECT_EQ(seen[0].value, kIdle);
  EXPECT_EQ(seen[0].message, "Initialized");

  EXPECT_FALSE(pusher.startPreview(0));
  EXPECT_EQ(events.events().back().message, "Invalid platform view");

  struct RotationCase {
    int degrees, stored;
  };
  // Angles are brought into 0 to 359. In C++ -90 % 360 is -90, so a negative rest needs another
  // 360 to become 270, while -720 leaves no rest and gives 0. 359 stays as it is: angles are not
  // rounded to quarter turns.
  for (const RotationCase& c : {RotationCase{-90, 270}, RotationCase{450, 90}, RotationCase{359, 359},
                                RotationCase{-720, 0}}) {
    pusher.setPreviewRotation(c.degrees);
    EXPECT_EQ(pusher.previewRotation(), c.stored) << c.degrees;
  }

  log.clear();
  // A null bitmap with a size is accepted once the pusher is initialised. Setting the same one
  // again also succeeds but is not logged a second time.
  EXPECT_TRUE(pusher.setBitmapSource(nullptr, 4, 4));
  EXPECT_TRUE(pusher.setBitmapSource(nullptr, 4, 4));
  EXPECT_EQ(log.count("Bitmap source set 4x4"), 1u);
  EXPECT_FALSE(pusher.changeResolution(800, 600)) << "no camera";
  pusher.stopPreview();
  EXPECT_TRUE(log.contains("Not previewing, nothing to stop (state=1)"));
  pusher.stopPush();
  EXPECT_TRUE(log.contains("No live session, nothing to stop (state=1)"));
  EXPECT_FALSE(pusher.hasLiveSession());
  pusher.setVideoBitrateKbps(0);
  pusher.setVideoBitrateKbps(800);
  EXPECT_TRUE(log.contains("Video bitrate setting -> 800kbps (stored; applied on publish)"));
  EXPECT_FALSE(pusher.switchCamera());
  EXPECT_EQ(events.events().back().message, "Failed to switch camera");
  // There is no result to look at: the call has to return without a push to carry the audio.
  pusher.pushEncodedAudioFrame(EncodedAudioFrame{});

  // Frames pushed with nothing attached log the first-frame line and, at 500, the empty warning.
  log.clear();
  // Each push succeeds although nobody takes the frame. Having no sink is a matter for the log,
  // not an error for the caller.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(pusher.pushExternalFrame(grayI420(32, 16)));
  EXPECT_TRUE(log.contains("pushExternalFrame first frame 32x16, sinks=0, pushing=0, previewing=0"));
  EXPECT_EQ(log.count("500 external frames broadcast but sink list is EMPTY"), 1u);

  events.clear();
  pusher.release();
  EXPECT_TRUE(events.events().empty());
  // release() drops the listener, so whoever initialises the pusher again has to set it again, as
  // is done below.
  EXPECT_EQ(pusher.listener, nullptr);
  EXPECT_FALSE(pusher.isPreviewing());
  EXPECT_FALSE(pusher.isPushing());
  pusher.listener = &events;
  EXPECT_TRUE(pusher.initialize(config)) << "a released pusher initialises again";
  pusher.listener = nullptr;
  pusher.release();
}

TEST(WhipPusherTest, StatePredicatesFollowTheTable) {
  struct Case {
    internal::PusherState state;
    bool previewing, pushing;
  };
  // Previewing and pushing are independent of each other: the combined state answers yes to both,
  // and a pusher that is merely initialised answers no to both.
  for (const Case& c : {Case{internal::UNINITIALIZED, false, false}, Case{internal::INITIALIZED, false, false},
                        Case{internal::PREVIEWING, true, false}, Case{internal::PUSHING, false, true},
                        Case{internal::PREVIEWING_AND_PUSHING, true, true}}) {
    EXPECT_EQ(internal::isPreviewingPusherState(c.state), c.previewing) << c.state;
    EXPECT_EQ(internal::isPushingPusherState(c.state), c.pushing) << c.state;
  }
}

// ---------------------------------------------------------------------------------------------
// Against the WHIP/WHEP fixture

class WhipServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const test_support::StartStatus pulse = pulse_.start();
    // GTEST_SKIP returns from SetUp, so a machine that cannot run the sound server does not start
    // the fixture server either.
    if (!pulse.ok()) GTEST_SKIP() << pulse.message();
    const test_support::StartStatus started = server_.start({});
    if (!started.ok()) GTEST_SKIP() << started.message();
  }
  void TearDown() override {
    // The feeding thread uses pusher_, so it is joined before the pusher is destroyed. This also
    // runs after a skipped SetUp or a failed test, when pusher_ may still be null.
    stopFeeding();
    if (pusher_) {
      // With no listener, destroying a pusher that is still publishing adds no events.
      pusher_->listener = nullptr;
      pusher_.reset();
    }
  }

  // The ASSERT in here ends this helper alone and not the test that called it.
  void makePusher(int width = 640, int height = 360) {
    pusher_ = std::make_unique<WhipPusher>(noCamera());
    pusher_->listener = &events_;
    StreamingConfig config;
    config.width = width;
    config.height = height;
    config.fps = 15;
    config.videoBitrate = 600000;
    ASSERT_TRUE(pusher_->initialize(config));
    // Tells the pusher that its pictures come from pushExternalFrame(), which startFeeding()
    // calls, and not from a camera.
    pusher_->setExternalFrameSourceActive(true);
  }

  // Pushes frames of `width` x `height` at about 15 fps until stopFeeding().
  void startFeeding(int width, int height) {
    {
      // Set before the thread starts: a thread that found it false would leave its loop without
      // pushing a frame.
      std::lock_guard<std::mutex> lock(feedMutex_);
      feeding_ = true;
    }
    feeder_ = std::thread([this, width, height] {
      uint8_t luma = 16;
      std::unique_lock<std::mutex> lock(feedMutex_);
      while (feeding_) {
        // The push runs without the lock, so stopFeeding() and the waits that share feedMutex_ are
        // not held up by a slow frame.
        lock.unlock();
        pusher_->pushExternalFrame(grayI420(width, height, luma));
        // The brightness changes from frame to frame, so the encoder has something to send. It
        // wraps at 256: after 254 comes 261 - 256 = 5.
        luma = static_cast<uint8_t>(luma + 7);
        lock.lock();
        // 66 ms between frames is about 15 per second. The condition ends the wait at once when
        // feeding stops.
        feedCv_.wait_for(lock, milliseconds(66), [this] { return !feeding_; });
      }
    });
  }
  void stopFeeding() {
    {
      std::lock_guard<std::mutex> lock(feedMutex_);
      feeding_ = false;
      feedCv_.notify_all();
    }
    // May be called without a running feeder, or twice, as TearDown does after a test that has
    // stopped feeding: an unstarted or already joined thread is not joinable.
    if (feeder_.joinable()) feeder_.join();
  }

  // Waits until the first WHIP session of the fixture satisfies `ready`.
  bool waitForSession(const std::function<bool(const nlohmann::json&)>& ready, std::chrono::seconds timeout,
                      nlohmann::json* found = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const nlohmann::json& session : server_.whipSessions()) {
        // `ready` is called again for each session at each look, and some callers keep the figures
        // of the last look in variables they capture. `found` is written only on success and keeps
        // its old value on a timeout.
        if (ready(session)) {
          if (found != nullptr) *found = session;
          return true;
        }
      }
      std::unique_lock<std::mutex> lock(feedMutex_);
      // A pause of up to 100 ms between looks. It has no condition, so a notify or a spurious
      // wake-up merely brings the next look forward.
      feedCv_.wait_for(lock, milliseconds(100));
    }
    return false;
  }

  test_support::PulseServer pulse_;
  test_support::WhepServer server_;
  PusherEvents events_;
  // Declared after the servers and events_, and so destroyed before them, since members go in
  // reverse order.
  std::unique_ptr<WhipPusher> pusher_;
  std::mutex feedMutex_;
  std::condition_variable feedCv_;
  bool feeding_ = false;
  std::thread feeder_;
};

TEST_F(WhipServerTest, PublishesVideoAndAudioGatesAndDeletesAtStop) {
  test_support::LogCapture log;
  makePusher(640, 360);
  // Twice the configured size in each direction, so the 640 x 360 expected at the server shows
  // that the pusher scaled the frames.
  startFeeding(1280, 720);
  // The token is there for the checks at the end: the listener is given the full URL, the log must
  // show it masked.
  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("pub") + "?token=tok3n", ""));
  ASSERT_TRUE(events_.waitFor("state", kStreaming, kLong)) << "no STREAMING report";
  EXPECT_LT(events_.index("state", kConnecting), events_.index("state", kStreaming));
  EXPECT_TRUE(pusher_->isPushing());
  std::vector<PusherEvents::Event> seen = events_.events();
  // `seen` is a copy taken before the position is looked up. The position still fits, because
  // events are only appended and the first match does not move.
  const PusherEvents::Event& streaming = seen[events_.index("state", kStreaming)];
  EXPECT_EQ(streaming.message, "Publishing");
  EXPECT_EQ(std::any_cast<std::string>(streaming.extras.at("protocol")), "whip");
  EXPECT_EQ(std::any_cast<std::string>(streaming.extras.at("url")), server_.whipUrl("pub") + "?token=tok3n");
  EXPECT_EQ(pusher_->lastWhipStatus(), 201);
  EXPECT_TRUE(log.contains("WHIP answer audio negotiated -> m=audio")) << "the answer's audio lines are logged";
  EXPECT_TRUE(log.contains("opus/48000/2")) << "Opus is negotiated";

  // Frames of the configured size are decoded at the server, and Opus audio arrives.
  nlohmann::json session;
  ASSERT_TRUE(waitForSession(
      [](const nlohmann::json& s) {
        return s["video"]["frames"].get<int>() >= 10 && s["audio"]["rtp"].get<int>() >= 10;
      },
      kLong, &session))
      << nlohmann::json(server_.whipSessions()).dump();
  EXPECT_EQ(session["video"]["width"], 640);
  EXPECT_EQ(session["video"]["height"], 360);
  EXPECT_EQ(session["stream"], "pub");
  EXPECT_GE(session["video"]["keyFrames"].get<int>(), 1);

  // Statistics grow while frames flow.
  StreamingStats stats;
  const auto statsDeadline = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < statsDeadline) {
    pusher_->requestStats();
    // A bitrate needs two passes over the counters, so the first look can show 0. The loop asks
    // again about every 200 ms until video, audio and frame rate are all above 0.
    stats = pusher_->getStats();
    if (stats.videoBitrateKbps > 0 && stats.fps > 0 && stats.audioBitrateKbps > 0) break;
    std::unique_lock<std::mutex> lock(feedMutex_);
    feedCv_.wait_for(lock, milliseconds(200));
  }
  EXPECT_GT(stats.videoBitrateKbps, 0);
  EXPECT_GT(stats.audioBitrateKbps, 0);
  EXPECT_GT(stats.fps, 0);
  EXPECT_EQ(stats.width, 640);
  EXPECT_GT(stats.videoBytesSent, 0u);

  // Closing the gate stops every RTP packet; reopening brings a key frame.
  pusher_->setSendGateOpen(false);
  EXPECT_TRUE(log.contains("publish gate closed"));
  nlohmann::json closed;
  int lastVideo = -1;
  int lastAudio = -1;
  // The last counts start at -1, which no real count equals, so at least two looks are needed
  // before the session can be called stable.
  ASSERT_TRUE(waitForSession(
      [&](const nlohmann::json& s) {
        // Stable over two looks 100 ms apart: what was in flight has arrived.
        const int video = s["video"]["rtp"].get<int>();
        const int audio = s["audio"]["rtp"].get<int>();
        const bool stable = video == lastVideo && audio == lastAudio;
        lastVideo = video;
        lastAudio = audio;
        return stable;
      },
      kLong, &closed));
  // Frames keep coming for a while; none of them may reach the wire.
  for (int i = 0; i < 10; ++i) {
    std::unique_lock<std::mutex> lock(feedMutex_);
    feedCv_.wait_for(lock, milliseconds(100));
  }
  nlohmann::json still;
  // A condition that is met at once turns the wait into a single look at the current session.
  ASSERT_TRUE(waitForSession([](const nlohmann::json&) { return true; }, kLong, &still));
  EXPECT_EQ(still["video"]["rtp"], closed["video"]["rtp"]) << "video RTP while the gate was closed";
  EXPECT_EQ(still["audio"]["rtp"], closed["audio"]["rtp"]) << "audio RTP while the gate was closed";

  pusher_->setSendGateOpen(true);
  // The counts come from the look taken before the gate was opened, so a key frame that arrives
  // right after the opening still counts as new.
  const int keyFramesBefore = still["video"]["keyFrames"].get<int>();
  const int framesBefore = still["video"]["frames"].get<int>();
  EXPECT_TRUE(waitForSession(
      [&](const nlohmann::json& s) {
        return s["video"]["keyFrames"].get<int>() > keyFramesBefore && s["video"]["frames"].get<int>() > framesBefore;
      },
      kLong))
      << "no key frame after reopening: " << still.dump() << " now " << nlohmann::json(server_.whipSessions()).dump();

  // Stop: DELETE of the resource the server named, then STOPPED.
  pusher_->stopPush();
  EXPECT_FALSE(pusher_->isPushing());
  EXPECT_GE(events_.index("state", kStopped), 0);
  const std::vector<nlohmann::json> deletes = server_.requests("DELETE", "/whip/resource/");
  // One DELETE and no more, sent to the path with the id that the server gave this session.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["path"], "/whip/resource/" + session["id"].get<std::string>());
  EXPECT_TRUE(waitForSession([](const nlohmann::json& s) { return s["deleted"].get<bool>(); }, kLong));

  // The token never reaches the log; the SDP password neither.
  EXPECT_FALSE(log.contains("tok3n"));
  EXPECT_TRUE(log.contains("token=***"));
  for (const test_support::LogCapture::Entry& entry : log.entries()) {
    const size_t at = entry.text.find("a=ice-pwd:");
    if (at != std::string::npos) {
      // 13 is the length of the masked form, ten characters for `a=ice-pwd:` and three stars, so a
      // password in its place would fail the comparison.
      EXPECT_EQ(entry.text.compare(at, 13, "a=ice-pwd:***"), 0) << entry.text;
    }
  }
}

// The camera runs exactly while something needs it: the push (with video on), unless the owner
// switched it off or external frames replace it.
TEST_F(WhipServerTest, CameraFollowsPushSwitchesAndExternalFrames) {
  test_support::LogCapture log;
  // Merely watches the camera. The pusher owns it through the unique_ptr that the factory hands
  // over, so the pointer may be used as long as the pusher keeps the camera.
  internal::FakeCamera* camera = nullptr;
  WhipPusher::Dependencies deps;
  deps.makeCamera = [&camera] {
    auto made = std::make_unique<internal::FakeCamera>();
    camera = made.get();
    return std::unique_ptr<IVideoCapturer>(std::move(made));
  };
  pusher_ = std::make_unique<WhipPusher>(deps);
  pusher_->listener = &events_;
  StreamingConfig config;
  config.width = 480;
  config.height = 270;
  config.fps = 25;
  ASSERT_TRUE(pusher_->initialize(config));
  EXPECT_EQ(camera, nullptr) << "the camera is made on first need";

  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("cam"), ""));
  // The factory has to run within startPush(), since the pointer is read as soon as the call
  // returns.
  ASSERT_NE(camera, nullptr);
  EXPECT_TRUE(camera->isCapturing());
  EXPECT_EQ(camera->config().width, 480);
  ASSERT_TRUE(events_.waitFor("state", kStreaming, kLong));
  nlohmann::json session;
  ASSERT_TRUE(waitForSession([](const nlohmann::json& s) { return s["video"]["frames"].get<int>() >= 5; }, kLong,
                             &session));
  EXPECT_EQ(session["video"]["width"], 480);
  EXPECT_EQ(session["video"]["height"], 270);

  struct Step {
    const char* what;
    std::function<void()> act;
    bool capturing;
  };
  // The steps build on each other: each one starts from the state that the last one left, so they
  // cannot be reordered. The camera has to have changed by the time the call returns, because the
  // check follows without a wait.
  const Step steps[] = {
      {"camera off", [&] { pusher_->setCameraEnabled(false); }, false},
      {"camera on", [&] { pusher_->setCameraEnabled(true); }, true},
      {"external frames", [&] { pusher_->setExternalFrameSourceActive(true); }, false},
      {"camera frames again", [&] { pusher_->setExternalFrameSourceActive(false); }, true},
      {"push stopped", [&] { pusher_->stopPush(); }, false},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(camera->isCapturing(), step.capturing) << step.what;
  }
  // The line gives the reason for closing: the camera is still switched on, but neither a preview
  // nor a push needs it any more.
  EXPECT_TRUE(log.contains("camera closed (enabled=1 preview=0 pushing=0 videoEnabled=1)"));

  // A camera that cannot start reports it; the push goes on.
  camera->failStarts(-1, kCameraErrorBusy);
  // Leaves just the reports of the second push, so the error found below cannot come from the
  // first one.
  events_.clear();
  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("cam"), ""));
  std::vector<PusherEvents::Event> seen = events_.events();
  bool reported = false;
  for (const PusherEvents::Event& event : seen) {
    if (event.kind == "error" && event.message == "camera could not be started") {
      reported = true;
      EXPECT_EQ(event.value, 2);
      // The camera's own error code reaches the listener in `detail`, while `value` holds the
      // error type.
      EXPECT_EQ(event.detail, kCameraErrorBusy);
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(pusher_->isPushing());
}

// The small stream travels as a second video track, scaled to a 320-pixel longer side; switching
// video sending off detaches both video tracks (audio goes on) and switching it on brings key
// frames on both. Audio is offered with Opus first.
TEST_F(WhipServerTest, SmallStreamAndVideoSendingSwitch) {
  test_support::LogCapture log;
  pusher_ = std::make_unique<WhipPusher>(noCamera());
  pusher_->listener = &events_;
  StreamingConfig config;
  config.width = 1920;
  config.height = 1080;
  config.fps = 15;
  config.videoBitrate = 1500000;
  config.lowStreamEnabled = true;
  config.lowStreamFps = 10;
  ASSERT_TRUE(pusher_->initialize(config));
  pusher_->setExternalFrameSourceActive(true);
  startFeeding(1920, 1080);
  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("small"), ""));
  ASSERT_TRUE(events_.waitFor("state", kStreaming, kLong));
  EXPECT_TRUE(log.contains("Low stream track added (sending), 10 fps, 100 kbps"));

  // Keeps the order of the session's tracks. The size checks further down expect the main stream
  // at index 0 and the small one at index 1.
  auto videoTracks = [](const nlohmann::json& s) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& track : s["tracks"]) {
      if (track["kind"] == "video") out.push_back(track);
    }
    return out;
  };
  nlohmann::json session;
  ASSERT_TRUE(waitForSession(
      [&](const nlohmann::json& s) {
        const std::vector<nlohmann::json> video = videoTracks(s);
        // The count is checked first, because the two indexes after it are valid only when both
        // tracks are there.
        return video.size() == 2 && video[0]["frames"].get<int>() >= 3 && video[1]["frames"].get<int>() >= 3;
      },
      kLong, &session))
      << nlohmann::json(server_.whipSessions()).dump();
  std::vector<nlohmann::json> video = videoTracks(session);
  EXPECT_EQ(video[0]["width"], 1920);
  EXPECT_EQ(video[0]["height"], 1080);
  EXPECT_EQ(video[1]["width"], 320);
  // The longer side is cut from 1920 to 320, a sixth, and 1080 / 6 = 180.
  EXPECT_EQ(video[1]["height"], 180);

  // The offer lists Opus first on the audio m-line.
  const std::vector<nlohmann::json> posts = server_.requests("POST", "/whip/small");
  ASSERT_FALSE(posts.empty());
  const std::string offer = posts[0]["body"];
  const size_t mline = offer.find("m=audio ");
  ASSERT_NE(mline, std::string::npos);
  // Takes the text from `m=audio ` up to the line break, so that payload types of other sections
  // cannot slip in.
  const std::string audioLine = offer.substr(mline, offer.find("\r\n", mline) - mline);
  std::istringstream tokens(audioLine);
  std::string token, pt;
  // After four words `pt` holds the fourth: `m=audio 9 UDP 111 0` gives 111. The first payload
  // type on the line is the one the offer prefers, and its rtpmap has to name Opus.
  for (int i = 0; i < 4 && tokens >> token; ++i) pt = token;  // m=audio <port> <proto> <first payload type>
  EXPECT_NE(offer.find("a=rtpmap:" + pt + " opus/48000"), std::string::npos) << audioLine;
  // The library's audio codec lists: AAC and G722 besides Opus and G711.
  for (const char* codec : {" MPEG4-GENERIC/48000", " G722/8000", " PCMU/8000"}) {
    EXPECT_NE(offer.find(codec), std::string::npos) << codec;
  }

  pusher_->setVideoSendingEnabled(false);
  EXPECT_TRUE(log.contains("video sender tracks detached"));
  nlohmann::json off;
  int lastMain = -1;
  int lastLow = -1;
  ASSERT_TRUE(waitForSession(
      [&](const nlohmann::json& s) {
        const std::vector<nlohmann::json> v = videoTracks(s);
        const int main = v[0]["rtp"].get<int>();
        const int low = v[1]["rtp"].get<int>();
        // Both video tracks have to stand still between two looks, so packets that were under way
        // at the switch are not counted against it.
        const bool stable = main == lastMain && low == lastLow;
        lastMain = main;
        lastLow = low;
        return stable;
      },
      kLong, &off));
  const int audioAtOff = off["audio"]["rtp"].get<int>();
  // Waiting for more than 20 further audio packets does two things: it shows that the sound goes
  // on, and it gives the video time to show up if it were still being sent. The look at the video
  // counts therefore comes after it.
  ASSERT_TRUE(waitForSession([&](const nlohmann::json& s) { return s["audio"]["rtp"].get<int>() > audioAtOff + 20; },
                             kLong))
      << "audio goes on without video";
  nlohmann::json later;
  ASSERT_TRUE(waitForSession([](const nlohmann::json&) { return true; }, kLong, &later));
  EXPECT_EQ(videoTracks(later)[0]["rtp"], videoTracks(off)[0]["rtp"]) << "main video RTP while detached";
  EXPECT_EQ(videoTracks(later)[1]["rtp"], videoTracks(off)[1]["rtp"]) << "small video RTP while detached";

  // Read before the switch goes on, so the key frames that follow are counted against the state
  // without video. Both tracks need one of their own, since a decoder cannot resume either stream
  // from the other's.
  const int mainKeys = videoTracks(later)[0]["keyFrames"].get<int>();
  const int lowKeys = videoTracks(later)[1]["keyFrames"].get<int>();
  pusher_->setVideoSendingEnabled(true);
  EXPECT_TRUE(waitForSession(
      [&](const nlohmann::json& s) {
        const std::vector<nlohmann::json> v = videoTracks(s);
        return v[0]["keyFrames"].get<int>() > mainKeys && v[1]["keyFrames"].get<int>() > lowKeys;
      },
      kLong))
      << nlohmann::json(server_.whipSessions()).dump();
}

// What one engine publishes is what another one pulls over WHEP from the same server.
TEST_F(WhipServerTest, PublishedStreamIsServedOverWhep) {
  makePusher(640, 360);
  startFeeding(640, 360);
  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("shared"), ""));
  ASSERT_TRUE(events_.waitFor("state", kStreaming, kLong));
  // The server must have decoded some pictures before the puller asks for the stream, so that
  // there is something to serve.
  ASSERT_TRUE(waitForSession([](const nlohmann::json& s) { return s["video"]["frames"].get<int>() >= 3; }, kLong));

  internal::WhepPuller puller(internal::WhepPuller::Options{nullptr, ""});
  PullConfig config;
  ASSERT_TRUE(puller.initialize(config));
  auto player = std::make_shared<test_support::CountingPreviewPlayer>();
  puller.setPreviewPlayer(player);
  ASSERT_TRUE(puller.startPull(server_.url("shared"), ""));
  EXPECT_TRUE(player->waitForFrames(10, kLong));
  EXPECT_EQ(player->width(), 640);
  EXPECT_EQ(player->height(), 360);
  // Released here, while the pusher is still feeding the stream; the pusher itself goes in
  // TearDown.
  puller.release();
}

// Preview into a window of a private X server: the state table with push, and the camera kept
// while the push still needs it.
TEST_F(WhipServerTest, PreviewAndPushCombineAndSeparate) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(640, 480));
  test_support::ScopedEnv env;
  env.set("DISPLAY", display.name());
  Display* d = display.connection();
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, WhitePixel(d, 0));
  XMapWindow(d, window);
  // Xlib queues its requests. XSync waits until the server has handled them, so the window exists
  // before the pusher is given its id.
  XSync(d, False);

  internal::FakeCamera* camera = nullptr;
  WhipPusher::Dependencies deps;
  deps.makeCamera = [&camera] {
    auto made = std::make_unique<internal::FakeCamera>();
    camera = made.get();
    return std::unique_ptr<IVideoCapturer>(std::move(made));
  };
  pusher_ = std::make_unique<WhipPusher>(deps);
  pusher_->listener = &events_;
  StreamingConfig config;
  config.width = 320;
  config.height = 240;
  ASSERT_TRUE(pusher_->initialize(config));
  // Drops the IDLE report of initialize(), so that the events below come from the preview.
  events_.clear();

  ASSERT_TRUE(pusher_->startPreview(window));
  EXPECT_EQ(pusher_->state(), internal::PREVIEWING);
  ASSERT_FALSE(events_.events().empty());
  EXPECT_EQ(events_.events().back().message, "Preview started");
  ASSERT_NE(camera, nullptr);
  EXPECT_TRUE(camera->isCapturing());
  EXPECT_TRUE(pusher_->startPreview(window)) << "already previewing";
  // The view is checked before the state: a null view fails although the same call with a real
  // window has just succeeded.
  EXPECT_FALSE(pusher_->startPreview(0)) << "a null view is refused even while previewing";

  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("preview"), ""));
  EXPECT_EQ(pusher_->state(), internal::PREVIEWING_AND_PUSHING);
  ASSERT_TRUE(events_.waitFor("state", kStreaming, kLong));
  // Compared after the repeated start, which has to succeed without a new exchange or a new
  // report.
  const size_t before = events_.events().size();
  EXPECT_TRUE(pusher_->startPush(server_.whipUrl("preview"), "")) << "already pushing";
  EXPECT_EQ(events_.events().size(), before) << "no second CONNECTING";

  pusher_->stopPreview();
  EXPECT_EQ(pusher_->state(), internal::PUSHING);
  // Both users of the camera are tried in turn: here the preview ends and the push keeps it,
  // further down the push ends and the preview keeps it.
  EXPECT_TRUE(camera->isCapturing()) << "the push still needs the camera";
  ASSERT_TRUE(pusher_->startPreview(window));
  EXPECT_EQ(pusher_->state(), internal::PREVIEWING_AND_PUSHING);
  pusher_->stopPush();
  EXPECT_EQ(pusher_->state(), internal::PREVIEWING);
  EXPECT_TRUE(camera->isCapturing()) << "the preview still needs the camera";
  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("preview"), ""));
  // The session of the first push may still be in the list, marked as deleted, so the condition
  // asks for one that is not.
  ASSERT_TRUE(waitForSession([](const nlohmann::json& s) { return !s["deleted"].get<bool>() && s["video"]["frames"].get<int>() >= 3; },
                             kLong));

  // Release in the combined state stops the push before the preview and reports nothing.
  events_.clear();
  pusher_->release();
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(pusher_->state(), internal::UNINITIALIZED);
  // Two in all: one from the stopPush() above and one from the release().
  EXPECT_EQ(server_.requests("DELETE", "/whip/resource/").size(), 2u);
  // The pusher goes before its window, and before the display, which is local to this test and
  // would be gone by the time TearDown runs.
  pusher_.reset();
  XDestroyWindow(d, window);
  XSync(d, False);
}

TEST_F(WhipServerTest, RetriesBusyServerAndSucceedsOnTheThirdTry) {
  // The fixture answers the first two offers with 503 and goes back to its normal answer for the
  // third, which makes three POSTs and a last status of 201.
  ASSERT_TRUE(server_.script({{"whipStatuses", {503, 503}}}));
  makePusher();
  startFeeding(640, 360);
  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("busy"), ""));
  ASSERT_TRUE(events_.waitFor("state", kStreaming, kLong));
  EXPECT_EQ(server_.requests("POST", "/whip/").size(), 3u);
  EXPECT_EQ(pusher_->lastWhipStatus(), 201);
  // A try that is followed by another one is not a failure to the listener.
  EXPECT_EQ(events_.index("state", kFailed), -1);
}

TEST_F(WhipServerTest, RefusalsFailWithTheStatusReadable) {
  struct Case {
    nlohmann::json script;
    int posts;
    int status;
  };
  // 401 and 415 end the push after one offer, and so does a 200 without an SDP: asking again would
  // not change the answer. 503 is tried three times before the push gives up, and the last status
  // stays readable.
  const Case cases[] = {
      {{{"whipStatus", 401}}, 1, 401},
      {{{"whipStatus", 415}}, 1, 415},
      {{{"whipEmptyAnswer", true}}, 1, 200},
      {{{"whipStatuses", {503, 503, 503}}}, 3, 503},
  };
  makePusher();
  for (const Case& c : cases) {
    // The fixture keeps its requests over all cases, so each case counts from here.
    const size_t postsBefore = server_.requests("POST", "/whip/").size();
    ASSERT_TRUE(server_.script(c.script));
    events_.clear();
    ASSERT_TRUE(pusher_->startPush(server_.whipUrl("refused"), "")) << c.script.dump();
    ASSERT_TRUE(events_.waitFor("error", 0, kLong)) << c.script.dump();
    const int failed = events_.index("state", kFailed);
    ASSERT_GE(failed, 0) << c.script.dump();
    EXPECT_LT(failed, events_.index("error", 0)) << "FAILED comes before its error";
    EXPECT_EQ(events_.events()[failed].message, "WHIP negotiation failed");
    EXPECT_EQ(pusher_->lastWhipStatus(), c.status) << c.script.dump();
    EXPECT_EQ(server_.requests("POST", "/whip/").size() - postsBefore, static_cast<size_t>(c.posts))
        << c.script.dump();
    EXPECT_FALSE(pusher_->isPushing()) << "a failed exchange leaves the pushing state";
    // Failing ends the pushing state but does not tear the session down. stopPush() still has to
    // be called, and the next case could not start cleanly without it.
    EXPECT_TRUE(pusher_->hasLiveSession()) << "the failed session is still there to tear down";
    pusher_->stopPush();
    EXPECT_FALSE(pusher_->hasLiveSession());
  }
  // A refused offer yields no resource, so stopping has nothing to delete on the server.
  EXPECT_TRUE(server_.requests("DELETE", "/whip/").empty()) << "no resource, no DELETE";
}

TEST_F(WhipServerTest, StopDuringARetryWaitEndsItQuietly) {
  test_support::LogCapture log;
  ASSERT_TRUE(server_.script({{"whipStatuses", {503, 503, 503}}}));
  makePusher();
  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("quiet"), ""));
  // Waits for the log line that announces a retry, so that the stop falls into the pause between
  // two offers.
  ASSERT_TRUE(log.waitFor("Retryable HTTP error 503", kLong));
  pusher_->stopPush();
  EXPECT_GE(events_.index("state", kStopped), 0);
  EXPECT_TRUE(log.contains("Failed to send WHIP offer"));
  // A stop by the owner is reported as STOPPED and not as a failure, even though the exchange
  // itself logs that the offer was not sent.
  EXPECT_EQ(events_.index("state", kFailed), -1);
  EXPECT_EQ(events_.index("error", 0), -1);
  EXPECT_LT(server_.requests("POST", "/whip/").size(), 3u) << "the stop ended the retries";
}

TEST_F(WhipServerTest, SilentServerTimesOutAndIsRetried) {
  test_support::LogCapture log;
  // The reply takes 8 seconds, longer than the pusher waits for one.
  ASSERT_TRUE(server_.script({{"slowReplyMs", 8000}}));
  makePusher();
  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("slow"), ""));
  ASSERT_TRUE(events_.waitFor("state", kFailed, kLong));
  // Three tries time out but only two retries are announced, since nothing follows the last try.
  // No answer ever came, so the status stays 0.
  EXPECT_EQ(log.count("WinHttpReceiveResponse failed: 12002"), 3u);
  EXPECT_EQ(log.count("Retryable receive error, will retry in"), 2u);
  EXPECT_EQ(pusher_->lastWhipStatus(), 0);
}

TEST_F(WhipServerTest, ReleaseWhilePublishingReportsNothingAndDeletes) {
  makePusher();
  startFeeding(640, 360);
  ASSERT_TRUE(pusher_->startPush(server_.whipUrl("rel"), ""));
  ASSERT_TRUE(events_.waitFor("state", kStreaming, kLong));
  // From here on the list has to stay empty: release() ends the push without a STOPPED report, but
  // the server is still told with a DELETE.
  events_.clear();
  pusher_->release();
  EXPECT_TRUE(events_.events().empty());
  EXPECT_FALSE(pusher_->isPushing());
  EXPECT_EQ(server_.requests("DELETE", "/whip/resource/").size(), 1u);
}


// ---------------------------------------------------------------------------------------------
// The streaming manager publishing over WHIP to the fixture

// Hands the manager's reports to a PusherEvents, which waits on them.
class ManagerEvents : public IStreamingListener {
 public:
  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>& extras) override {
    events.onStateUpdate(state, message, extras);
  }
  void onError(const StreamingError& error) override { events.onError(error); }
  PusherEvents events;
};

class WhipServerManagerTest : public WhipServerTest {
 protected:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;

  void SetUp() override {
    WhipServerTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be looked up here before more is started.
    if (IsSkipped() || HasFatalFailure()) return;
    TOVRELA_START_OR_SKIP(display_.start(kWidth, kHeight));
    // Set before the manager is made, so the screen capture in this process opens the private
    // display and not the one of the machine.
    env_.set("DISPLAY", display_.name());
    // The fixture is a ZLMediaKit-style node on loopback: its HTTP port comes from the internal settings.
    const nlohmann::json settings = {{"push", {{"http_port", server_.port()}}}};
    ASSERT_TRUE(folder_.writeFile("internal.json", settings.dump()));
    InternalConfig::instance().setPath(folder_.file("internal.json"));
  }
  void TearDown() override {
    // The manager publishes to the base fixture's server, so it is released before the base class
    // takes its own part down.
    if (manager_) {
      manager_->release();
      manager_.reset();
    }
    // The configuration is one object for the whole process, and the path set in SetUp points into
    // a folder of this fixture, so it must not stay behind for the next test.
    InternalConfig::instance().setPath("");
    WhipServerTest::TearDown();
  }

  void makeManager(const std::string& stream) {
    // tarvik_ is declared before manager_ and is therefore destroyed after it.
    manager_ = std::make_unique<internal::StreamingManagerImpl>(&internal::createPusherForProtocol, tarvik_);
    StreamingConfig config;
    config.protocol = 1;
    // The host alone is given here; the port comes from the settings file that SetUp wrote,
    // without which the offer would not reach the fixture.
    config.host = "127.0.0.1";
    config.streamName = stream;
    config.width = kWidth;
    config.height = kHeight;
    config.fps = 15;
    config.videoBitrate = 400000;
    manager_->updateStreamConfig(config);
    manager_->setListener(&listener_);
    ASSERT_EQ(manager_->initialize(), 0);
    EXPECT_EQ(manager_->getProtocol(), 1);
  }

  test_support::XvfbDisplay display_;
  test_support::ScopedEnv env_;
  test_support::TempDir folder_{"whip-manager"};
  internal::TarvikManager tarvik_;
  ManagerEvents listener_;
  std::unique_ptr<internal::StreamingManagerImpl> manager_;
};

TEST_F(WhipServerManagerTest, PublishesTheScreenReportsStreamingAndDeletesAtStop) {
  Display* x = display_.connection();
  // Puts a known picture on the otherwise empty screen before the capture starts.
  test_support::drawPattern(x, DefaultRootWindow(x), test_support::quadrantPattern(0, 0, kWidth, kHeight));
  makeManager("screen");
  ScreenCaptureOptions options;
  options.frameRate = 15;
  {
    // The screen's audio goes with the WHIP publisher.
    test_support::LogCapture log;
    // The log capture begins just before this call, so the audio line has to come from choosing
    // the source and not from the later start of the stream.
    ASSERT_TRUE(manager_->startScreenCaptureSource(0, options));
    EXPECT_TRUE(log.contains("StreamingManager: Screen capture audio: whip="));
    EXPECT_FALSE(log.contains("pusher_ is not WhipPusher"));
  }
  EXPECT_EQ(manager_->getVideoSourceType(), VideoSourceType::SCREEN);

  ASSERT_EQ(manager_->startStreaming(), 0);
  PusherEvents& events = listener_.events;
  ASSERT_TRUE(events.waitFor("state", kStreaming, kLong))
      << "no STREAMING report; requests " << server_.requests().dump();
  EXPECT_EQ(events.index("state", kFailed), -1);
  EXPECT_EQ(manager_->getState(), StreamingState::STREAMING);
  const std::vector<PusherEvents::Event> seen = events.events();
  const PusherEvents::Event& streaming = seen[events.index("state", kStreaming)];
  EXPECT_EQ(std::any_cast<std::string>(streaming.extras.at("protocol")), "whip");

  // The offer went to the node's WHIP entry with the stream named in the query.
  const std::vector<nlohmann::json> posts = server_.requests("POST", "/index/api/whip");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0]["query"].dump().find("screen"), std::string::npos) << posts[0].dump();

  // The screen's frames are decoded at the server, at the configured size, and audio arrives too.
  nlohmann::json session;
  ASSERT_TRUE(waitForSession(
      [](const nlohmann::json& s) {
        return s["video"]["frames"].get<int>() >= 10 && s["audio"]["rtp"].get<int>() >= 10;
      },
      kLong, &session))
      << nlohmann::json(server_.whipSessions()).dump();
  EXPECT_EQ(session["stream"], "screen");
  EXPECT_EQ(session["video"]["width"], kWidth);
  EXPECT_EQ(session["video"]["height"], kHeight);

  // The publisher's statistics reach the manager.
  StreamingStats stats;
  const auto statsDeadline = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < statsDeadline) {
    // Unlike the pusher test, nothing asks for fresh statistics here: the manager's figures have
    // to move by themselves.
    stats = manager_->getStats();
    if (stats.videoBitrateKbps > 0 && stats.videoBytesSent > 0) break;
    std::unique_lock<std::mutex> lock(feedMutex_);
    feedCv_.wait_for(lock, milliseconds(200));
  }
  EXPECT_GT(stats.videoBitrateKbps, 0);
  EXPECT_GT(stats.videoBytesSent, 0u);

  manager_->stopStreaming();
  const std::vector<nlohmann::json> deletes = server_.requests("DELETE", "/whip/resource/");
  ASSERT_EQ(deletes.size(), 1u);
  // The id in the path ties the DELETE to the very session whose pictures were checked above.
  EXPECT_EQ(deletes[0]["path"], "/whip/resource/" + session["id"].get<std::string>());
  EXPECT_TRUE(waitForSession([](const nlohmann::json& s) { return s["deleted"].get<bool>(); }, kLong));
  EXPECT_TRUE(events.waitFor("state", kStopped, kLong));
  EXPECT_EQ(events.index("error", 0), -1);
}

TEST_F(WhipServerManagerTest, RefusedPublishReachesTheListenerAsAFailure) {
  // Scripted before the start, because the first offer already has to meet the refusal.
  ASSERT_TRUE(server_.script({{"whipStatus", 401}}));
  makeManager("refused");
  ScreenCaptureOptions options;
  options.frameRate = 15;
  ASSERT_TRUE(manager_->startScreenCaptureSource(0, options));
  ASSERT_EQ(manager_->startStreaming(), 0);
  PusherEvents& events = listener_.events;
  ASSERT_TRUE(events.waitFor("error", 0, kLong)) << "no error report";
  const int failed = events.index("state", kFailed);
  ASSERT_GE(failed, 0);
  EXPECT_LT(failed, events.index("error", 0)) << "FAILED comes before its error";
  EXPECT_EQ(events.index("state", kStreaming), -1);
  // The pusher's message and order of reports have to pass through the manager unchanged, the
  // state first and its error after it.
  EXPECT_EQ(events.events()[failed].message, "WHIP negotiation failed");
  EXPECT_EQ(server_.requests("POST", "/index/api/whip").size(), 1u) << "a refusal is not retried";
  // The owner still stops the stream after a failure, and that has to stay without a request to
  // the server.
  manager_->stopStreaming();
  EXPECT_TRUE(server_.requests("DELETE", "/whip/").empty()) << "no resource, no DELETE";
}

}  // namespace
}  // namespace halvo
