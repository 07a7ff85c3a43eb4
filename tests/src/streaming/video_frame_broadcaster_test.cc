/*
 * Checks which sinks a broadcaster delivers to, when it forgets them and how it resizes frames.
 * The sinks count deliveries and keep the last width; the tests read both right after onFrame
 * without waiting, so delivery has to finish inside that call.
 */
#include "streaming/video_frame_broadcaster.h"

#include <gtest/gtest.h>

#include "streaming/video_frame_impl.h"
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

std::shared_ptr<IVideoFrame> grey(int width, int height) {
  return VideoFrameImpl::createI420(width, height, nullptr, width, nullptr, width / 2, nullptr, width / 2, 0, 0);
}

TEST(VideoFrameBroadcasterTest, DeliversOnceToReadyLiveSinks) {
  VideoFrameBroadcaster broadcaster;
  auto ready = std::make_shared<CountingSink>();
  auto notReady = std::make_shared<CountingSink>(false);
  auto dropped = std::make_shared<CountingSink>();
  broadcaster.addSink(ready, "ready");
  broadcaster.addSink(ready, "again");
  broadcaster.addSink(notReady, nullptr);
  broadcaster.addSink(dropped, "dropped");
  // Four adds give three entries: the same sink under a second name is not added again.
  EXPECT_EQ(3u, broadcaster.sinkCount());
  // Drops the last strong reference, which works only because the broadcaster does not keep the
  // sink alive.
  dropped.reset();
  broadcaster.onFrame(grey(64, 48));
  broadcaster.onFrame(nullptr);
  EXPECT_EQ(1, ready->frames);
  EXPECT_EQ(0, notReady->frames);
  EXPECT_EQ(2u, broadcaster.sinkCount()) << "the expired entry goes after the frame";
  broadcaster.removeSink(ready.get());
  // The sink that was not ready is what remains: it got no frame but kept its place.
  EXPECT_EQ(1u, broadcaster.sinkCount());
}

TEST(VideoFrameBroadcasterTest, ScalesFramesInMemoryToTheTargetSize) {
  VideoFrameBroadcaster broadcaster;
  auto sink = std::make_shared<CountingSink>();
  broadcaster.addSink(sink, "sink");
  broadcaster.setTargetSize(32, 24);
  broadcaster.onFrame(grey(64, 48));
  EXPECT_EQ(32, sink->lastWidth);
  // A zero size turns scaling off again, so the next frame arrives at its own width of 64.
  broadcaster.setTargetSize(0, 0);
  broadcaster.onFrame(grey(64, 48));
  EXPECT_EQ(64, sink->lastWidth);
}

}  // namespace
}  // namespace halvo::internal
