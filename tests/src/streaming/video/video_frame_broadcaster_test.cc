/*
 * Tests delivery of frames from a broadcaster to its sinks. The broadcaster does not keep sinks
 * alive: when a test drops its last shared pointer, the entry stays counted until a later frame or
 * removal clears it. Counting sinks show how many frames arrived and at what width, and the
 * captured log shows the state of each entry.
 */
#include "streaming/video/video_frame_broadcaster.h"

#include <gtest/gtest.h>

#include "streaming/video/video_frame_impl.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

class CountingSink : public IVideoFrameSink {
 public:
  explicit CountingSink(bool ready = true) : ready_(ready) {}
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    ++frames;
    lastWidth = frame->width();
  }
  std::string sinkName() const override { return "counting"; }
  bool isReady() const override { return ready_; }
  int frames = 0;
  int lastWidth = 0;

 private:
  bool ready_;
};

// Null planes give zero-filled buffers, which is enough as the sinks look only at the width.
std::shared_ptr<IVideoFrame> grey(int width, int height) {
  return VideoFrameImpl::createI420(width, height, nullptr, width, nullptr, width / 2, nullptr, width / 2, 0, 0);
}

TEST(VideoFrameBroadcasterTest, DeliversOnceToReadyLiveSinks) {
  VideoFrameBroadcaster broadcaster;
  auto ready = std::make_shared<CountingSink>();
  auto notReady = std::make_shared<CountingSink>(false);
  auto dropped = std::make_shared<CountingSink>();
  broadcaster.addSink(ready, "ready");
  // The same object under another label adds no entry, so four calls leave three.
  broadcaster.addSink(ready, "again");
  broadcaster.addSink(notReady, nullptr);
  broadcaster.addSink(dropped, "dropped");
  EXPECT_EQ(3u, broadcaster.sinkCount());
  dropped.reset();
  broadcaster.onFrame(grey(64, 48));
  // A null frame must not reach a sink, since its onFrame() reads the width through the pointer.
  broadcaster.onFrame(nullptr);
  EXPECT_EQ(1, ready->frames);
  EXPECT_EQ(0, notReady->frames);
  EXPECT_EQ(2u, broadcaster.sinkCount()) << "the expired entry goes after the frame";
  broadcaster.removeSink(ready.get());
  EXPECT_EQ(1u, broadcaster.sinkCount());
}

// The status line comes with frames 1, 101, 201...; it names each entry's state, and an expired
// entry shows up once before it is dropped.
TEST(VideoFrameBroadcasterTest, StatusLinesAndExpiredEntries) {
  test_support::LogCapture log;
  VideoFrameBroadcaster broadcaster;
  auto ready = std::make_shared<CountingSink>();
  auto idle = std::make_shared<CountingSink>(false);
  auto dropped = std::make_shared<CountingSink>();
  broadcaster.addSink(ready, "preview-renderer");
  broadcaster.addSink(ready, "preview-renderer");
  broadcaster.addSink(idle, nullptr);
  broadcaster.addSink(dropped, "webrtc-encoder");
  EXPECT_EQ(log.count("VideoFrameBroadcaster: addSink(preview-renderer) ptr="), 1u) << "a second add logs nothing";
  // An entry added with a null label is logged as "sink".
  EXPECT_TRUE(log.contains("VideoFrameBroadcaster: addSink(sink) ptr="));
  EXPECT_TRUE(log.contains(" total=3"));
  dropped.reset();
  EXPECT_EQ(broadcaster.sinkCount(), 3u) << "an expired entry counts until something removes it";

  broadcaster.onFrame(grey(16, 8));
  EXPECT_TRUE(log.contains("VideoFrameBroadcaster: frame#1 sinks=3 delivered=1 expired=1 notReady=1 "
                           "[preview-renderer:ok] [sink:NOT_READY] [webrtc-encoder:EXPIRED]"));
  EXPECT_EQ(broadcaster.sinkCount(), 2u);
  // Brings the total from 1 to 101, the next frame that writes a status line; frame 2 writes none.
  for (int i = 2; i <= 101; ++i) broadcaster.onFrame(grey(16, 8));
  EXPECT_FALSE(log.contains("frame#2 "));
  EXPECT_TRUE(log.contains("VideoFrameBroadcaster: frame#101 sinks=2 delivered=1 expired=0 notReady=1 "
                           "[preview-renderer:ok] [sink:NOT_READY]"));
  // The expired entry was named at frame 1 and removed then, so frame 101 cannot name it again.
  EXPECT_EQ(log.count("EXPIRED"), 1u);
  EXPECT_EQ(ready->frames, 101);

  // Removing a pointer that is not there still drops expired entries.
  auto gone = std::make_shared<CountingSink>();
  broadcaster.addSink(gone, "gone");
  gone.reset();
  CountingSink stranger;
  // Three entries are held before this call and the expired one goes, which leaves the ready and
  // the idle sink.
  broadcaster.removeSink(&stranger);
  EXPECT_EQ(broadcaster.sinkCount(), 2u);
}

TEST(VideoFrameBroadcasterTest, ScalesFramesInMemoryToTheTargetSize) {
  VideoFrameBroadcaster broadcaster;
  auto sink = std::make_shared<CountingSink>();
  broadcaster.addSink(sink, "sink");
  broadcaster.setTargetSize(32, 24);
  broadcaster.onFrame(grey(64, 48));
  EXPECT_EQ(32, sink->lastWidth);
  // A target of 0 x 0 turns scaling off, so the next frame keeps its width of 64.
  broadcaster.setTargetSize(0, 0);
  broadcaster.onFrame(grey(64, 48));
  EXPECT_EQ(64, sink->lastWidth);
}

}  // namespace
}  // namespace halvo::internal
