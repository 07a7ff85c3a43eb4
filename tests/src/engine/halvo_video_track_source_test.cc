/*
 * Feeds synthetic I420 frames to a HalvoVideoTrackSource and checks what comes out at a WebRTC
 * sink: size, timestamps, probe id and pixels. The fixture gives the source a clock the test
 * controls and attaches one sink; each test then calls deliverFrame and reads the frames the sink
 * kept. Those kept frames hold references to their picture buffers, which the buffer reuse test
 * depends on. The timestamp probe is static state outside the fixture, so the test that uses it
 * resets it itself.
 */
#include "engine/halvo_video_track_source.h"

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "api/video/video_sink_interface.h"
#include "diagnostics/ts_probe.h"
#include "gtest/gtest.h"
#include "streaming/video/video_frame_impl.h"
#include "tests/support/log_capture.h"

namespace halvo {
namespace {

// A clock whose microseconds and NTP time the test sets.
struct TestClock : HalvoVideoTrackSource::Clock {
  // The first frame in the timestamp test is expected at exactly this value.
  int64_t us = 1000;
  uint32_t seconds = 100;
  uint32_t fraction = 0;
  int64_t nowUs() override { return us; }
  void ntpNow(uint32_t* s, uint32_t* f) override {
    *s = seconds;
    *f = fraction;
  }
};

struct Sink : rtc::VideoSinkInterface<webrtc::VideoFrame> {
  std::mutex mutex;
  std::vector<webrtc::VideoFrame> frames;
  void OnFrame(const webrtc::VideoFrame& frame) override {
    // Only this callback takes the mutex. The tests read frames without it once deliverFrame has
    // returned, so they rely on delivery being finished by then.
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(frame);
  }
};

// Chroma planes round up for odd sizes: 1281x721 gets 641x361. U and V share one plane of 128,
// which is neutral grey, so only the luma varies. The 5000 is the capture timestamp that the probe
// test registers.
std::shared_ptr<IVideoFrame> grayFrame(int width, int height, uint8_t luma = 128) {
  std::vector<uint8_t> y(static_cast<size_t>(width) * height, luma);
  std::vector<uint8_t> uv(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2), 128);
  return VideoFrameImpl::createI420(width, height, y.data(), width, uv.data(), (width + 1) / 2, uv.data(),
                                    (width + 1) / 2, 5000, 0);
}

class TrackSourceTest : public ::testing::Test {
 protected:
  TrackSourceTest() {
    auto clock = std::make_unique<TestClock>();
    // The source takes ownership of the clock, so this raw pointer is taken before the move and is
    // good only while the source keeps the clock.
    clock_ = clock.get();
    source_ = rtc::make_ref_counted<HalvoVideoTrackSource>(std::move(clock));
    static_cast<webrtc::VideoTrackSourceInterface*>(source_.get())->AddOrUpdateSink(&sink_, rtc::VideoSinkWants());
  }
  // Members are destroyed in reverse order, sink_ before source_, so the sink has to be detached
  // here, while both still exist.
  ~TrackSourceTest() override { static_cast<webrtc::VideoTrackSourceInterface*>(source_.get())->RemoveSink(&sink_); }

  TestClock* clock_;
  rtc::scoped_refptr<HalvoVideoTrackSource> source_;
  Sink sink_;
};

TEST_F(TrackSourceTest, ScalesDownToTheEncodeCapKeepingEvenSizes) {
  struct Case {
    int width, height, outWidth, outHeight;
  };
  source_->setMaxEncodeResolution(1280, 720);
  // The cases are well over the cap, one pixel over in each direction with odd sizes, exactly at
  // the cap, and below it, where the frame must not be enlarged.
  const Case cases[] = {{1920, 1080, 1280, 720}, {1281, 721, 1280, 720}, {1280, 720, 1280, 720}, {640, 480, 640, 480}};
  test_support::LogCapture log;
  for (const Case& c : cases) {
    source_->deliverFrame(grayFrame(c.width, c.height));
    ASSERT_FALSE(sink_.frames.empty());
    EXPECT_EQ(sink_.frames.back().width(), c.outWidth) << c.width << "x" << c.height;
    EXPECT_EQ(sink_.frames.back().height(), c.outHeight) << c.width << "x" << c.height;
    EXPECT_EQ(source_->outputWidth(), c.outWidth);
  }
  // Only the first scaled frame of the source is logged.
  EXPECT_EQ(log.count("HalvoVideoTrackSource: scaling 1920x1080 -> 1280x720"), 1u);
  // This shorter prefix matches a line for any size, so a second line for the 1281x721 frame,
  // which is scaled too, would make the count 2.
  EXPECT_EQ(log.count("HalvoVideoTrackSource: scaling "), 1u);
}

TEST_F(TrackSourceTest, CaptureAndNtpTimesNeverRepeat) {
  source_->deliverFrame(grayFrame(64, 64));
  source_->deliverFrame(grayFrame(64, 64));  // same microsecond, same NTP millisecond
  clock_->us = 500;                          // the clock went back
  source_->deliverFrame(grayFrame(64, 64));
  ASSERT_EQ(sink_.frames.size(), 3u);
  EXPECT_EQ(sink_.frames[0].timestamp_us(), 1000);
  // A time that is not later than the previous one becomes the previous plus one: 1000 again gives
  // 1001, and 500 gives 1002. The NTP clock stands still throughout, so its milliseconds are moved
  // on twice, by 1 and then 2.
  EXPECT_EQ(sink_.frames[1].timestamp_us(), 1001);
  EXPECT_EQ(sink_.frames[2].timestamp_us(), 1002);
  EXPECT_EQ(sink_.frames[1].ntp_time_ms(), sink_.frames[0].ntp_time_ms() + 1);
  EXPECT_EQ(sink_.frames[2].ntp_time_ms(), sink_.frames[0].ntp_time_ms() + 2);
  EXPECT_EQ(source_->ntpAdjustCount(), 2);
  for (const auto& frame : sink_.frames)
    EXPECT_EQ(frame.frame_tag(), 1);  // the stack carries the source's tag into every frame
}

TEST_F(TrackSourceTest, EmptyFramesAreCountedNotDelivered) {
  source_->deliverFrame(nullptr);
  EXPECT_TRUE(sink_.frames.empty());
  EXPECT_EQ(source_->droppedFrames(), 1);
}

// The timestamp probe names each frame it saw captured; the id travels with the frame to the encoder.
TEST_F(TrackSourceTest, FramesCarryTheTimestampProbeIdOfTheirCapture) {
  diagnostics::TsProbe::resetForTesting();
  diagnostics::TsProbe::configure(false, 0, 0);
  source_->deliverFrame(grayFrame(64, 64));  // probe off
  diagnostics::TsProbe::configure(true, 0, 0);
  diagnostics::TsProbe::registerCapture(5000, 1);
  source_->deliverFrame(grayFrame(64, 64));  // a capture the probe knows (timestamp 5000)
  // Forgets the registered capture, so the same timestamp 5000 is now unknown although the probe
  // is on.
  diagnostics::TsProbe::resetForTesting();
  diagnostics::TsProbe::configure(true, 0, 0);
  source_->deliverFrame(grayFrame(64, 64));  // on, but an unknown capture
  diagnostics::TsProbe::configure(false, 0, 0);
  diagnostics::TsProbe::resetForTesting();
  ASSERT_EQ(sink_.frames.size(), 3u);
  EXPECT_EQ(sink_.frames[0].id(), 0);
  EXPECT_NE(sink_.frames[1].id(), 0);
  EXPECT_EQ(sink_.frames[2].id(), 0);
}

// The source's I420 buffers are reused: a frame still held downstream (by the encoder queue, say)
// keeps its own pixels while later frames, scaled or not, arrive; one let go is taken again.
TEST_F(TrackSourceTest, FramesHandedOnKeepTheirOwnPixelsWhileLaterFramesArrive) {
  // Returns the luma shared by all pixels, or -1 if one differs, so that a picture partly
  // overwritten by a later frame cannot pass on its first pixel.
  auto lumaOf = [](const webrtc::VideoFrame& frame) {
    rtc::scoped_refptr<webrtc::I420BufferInterface> picture = frame.video_frame_buffer()->ToI420();
    const uint8_t first = picture->DataY()[0];
    for (int y = 0; y < picture->height(); ++y) {
      for (int x = 0; x < picture->width(); ++x) {
        if (picture->DataY()[y * picture->StrideY() + x] != first) return -1;
      }
    }
    return static_cast<int>(first);
  };
  source_->setMaxEncodeResolution(32, 32);
  for (const uint8_t luma : {40, 80}) {
    source_->deliverFrame(grayFrame(64, 64, luma));  // scaled to the cap
    source_->deliverFrame(grayFrame(32, 32, luma + 10));  // fits
  }
  ASSERT_EQ(sink_.frames.size(), 4u);
  EXPECT_EQ(lumaOf(sink_.frames[0]), 40);
  EXPECT_EQ(lumaOf(sink_.frames[1]), 50);
  EXPECT_EQ(lumaOf(sink_.frames[2]), 80);
  EXPECT_EQ(lumaOf(sink_.frames[3]), 90);

  // Addresses are noted while the frames are still held; afterwards they are only compared, not
  // read through.
  const std::set<const uint8_t*> released = {sink_.frames[0].video_frame_buffer()->GetI420()->DataY(),
                                              sink_.frames[1].video_frame_buffer()->GetI420()->DataY()};
  // Lets go of the 40 and 50 frames. The 80 and 90 frames move to indexes 0 and 1, and the next
  // one arrives at index 2.
  sink_.frames.erase(sink_.frames.begin(), sink_.frames.begin() + 2);
  source_->deliverFrame(grayFrame(32, 32, 120));
  ASSERT_EQ(sink_.frames.size(), 3u);
  EXPECT_EQ(released.count(sink_.frames[2].video_frame_buffer()->GetI420()->DataY()), 1u);
  EXPECT_EQ(lumaOf(sink_.frames[2]), 120);
  EXPECT_EQ(lumaOf(sink_.frames[0]), 80);
  EXPECT_EQ(lumaOf(sink_.frames[1]), 90);
}

}  // namespace
}  // namespace halvo
