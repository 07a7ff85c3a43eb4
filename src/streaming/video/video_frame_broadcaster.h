#ifndef TOVRELA_SRC_STREAMING_VIDEO_VIDEO_FRAME_BROADCASTER_H_
#define TOVRELA_SRC_STREAMING_VIDEO_VIDEO_FRAME_BROADCASTER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvo/video_frame.h"
#include "halvo/video_renderer.h"

namespace halvo::internal {

// Fans video frames out to named sinks (preview renderer, encoder), holding them weakly so that a
// sink its owner dropped disappears. With a target size set, frames in memory of another size are
// scaled once before delivery. Any thread; sinks run under the broadcaster's mutex and must not
// call back into it.
class VideoFrameBroadcaster {
 public:
  void addSink(const std::shared_ptr<IVideoFrameSink>& sink, const char* name);
  void removeSink(const IVideoFrameSink* sink);
  bool hasSink(const IVideoFrameSink* sink);
  size_t sinkCount();
  void clearSinks();
  void onFrame(const std::shared_ptr<IVideoFrame>& frame);
  // 0 x 0 clears the target size.
  void setTargetSize(int width, int height);

 private:
  struct SinkEntry {
    std::weak_ptr<IVideoFrameSink> sink;
    std::string name;
  };

  std::mutex mutex_;  // guards everything below and is held while sinks receive a frame
  std::vector<SinkEntry> entries_;
  uint64_t frameCount_ = 0;
  int targetWidth_ = 0;
  int targetHeight_ = 0;
};

// An I420 copy of an I420 or NV12 frame scaled to the size; null for other layouts.
std::shared_ptr<IVideoFrame> scaleFrame(const IVideoFrame& frame, int width, int height);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_VIDEO_FRAME_BROADCASTER_H_
