#include "streaming/video/video_frame_broadcaster.h"

#include <algorithm>
#include <sstream>

#include "libyuv/convert.h"
#include "libyuv/scale.h"
#include "rtc_base/logging.h"
#include "streaming/video/video_frame_impl.h"

namespace halvo::internal {

void VideoFrameBroadcaster::addSink(const std::shared_ptr<IVideoFrameSink>& sink, const char* name) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SinkEntry& entry : entries_) {
    if (entry.sink.lock() == sink) return;
  }
  entries_.push_back({sink, name != nullptr ? name : "sink"});
  RTC_LOG(LS_INFO) << "VideoFrameBroadcaster: addSink(" << entries_.back().name << ") ptr=" << sink.get()
                   << " total=" << entries_.size();
}

void VideoFrameBroadcaster::removeSink(const IVideoFrameSink* sink) {
  if (sink == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [sink](const SinkEntry& entry) {
                                  const std::shared_ptr<IVideoFrameSink> live = entry.sink.lock();
                                  return !live || live.get() == sink;
                                }),
                 entries_.end());
}

bool VideoFrameBroadcaster::hasSink(const IVideoFrameSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SinkEntry& entry : entries_) {
    if (entry.sink.lock().get() == sink) return true;
  }
  return false;
}

size_t VideoFrameBroadcaster::sinkCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void VideoFrameBroadcaster::clearSinks() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

void VideoFrameBroadcaster::setTargetSize(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  targetWidth_ = width > 0 && height > 0 ? width : 0;
  targetHeight_ = width > 0 && height > 0 ? height : 0;
}

void VideoFrameBroadcaster::onFrame(const std::shared_ptr<IVideoFrame>& input) {
  if (!input) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<IVideoFrame> frame = input;
  if (targetWidth_ > 0 && frame->type() != VideoFrameType::D3D11Texture &&
      (frame->width() != targetWidth_ || frame->height() != targetHeight_)) {
    if (std::shared_ptr<IVideoFrame> scaled = scaleFrame(*frame, targetWidth_, targetHeight_)) frame = scaled;
  }
  int delivered = 0, expired = 0, notReady = 0;
  for (const SinkEntry& entry : entries_) {
    const std::shared_ptr<IVideoFrameSink> sink = entry.sink.lock();
    if (!sink) {
      ++expired;
    } else if (sink->isReady()) {
      sink->onFrame(frame);
      ++delivered;
    } else {
      ++notReady;
    }
  }
  ++frameCount_;
  if (frameCount_ % 100 == 1) {
    std::ostringstream line;
    line << "VideoFrameBroadcaster: frame#" << frameCount_ << " sinks=" << entries_.size()
         << " delivered=" << delivered << " expired=" << expired << " notReady=" << notReady;
    for (const SinkEntry& entry : entries_) {
      const std::shared_ptr<IVideoFrameSink> sink = entry.sink.lock();
      line << " [" << entry.name << ":" << (!sink ? "EXPIRED" : sink->isReady() ? "ok" : "NOT_READY") << "]";
    }
    RTC_LOG(LS_INFO) << line.str();
  }
  if (expired > 0) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const SinkEntry& entry) { return entry.sink.expired(); }),
                   entries_.end());
  }
}

std::shared_ptr<IVideoFrame> scaleFrame(const IVideoFrame& frame, int width, int height) {
  const int sw = frame.width(), sh = frame.height();
  if (sw <= 0 || sh <= 0 || width <= 0 || height <= 0) return nullptr;
  std::vector<uint8_t> srcY, srcU, srcV;
  const uint8_t *y = frame.dataY(), *u = frame.dataU(), *v = frame.dataV();
  int strideY = frame.strideY(), strideU = frame.strideU(), strideV = frame.strideV();
  if (frame.type() == VideoFrameType::NV12) {
    const int cw = (sw + 1) / 2, ch = (sh + 1) / 2;
    srcY.resize(size_t(sw) * sh);
    srcU.resize(size_t(cw) * ch);
    srcV.resize(size_t(cw) * ch);
    libyuv::NV12ToI420(frame.dataY(), frame.strideY(), frame.dataUV(), frame.strideUV(), srcY.data(), sw,
                       srcU.data(), cw, srcV.data(), cw, sw, sh);
    y = srcY.data(); u = srcU.data(); v = srcV.data();
    strideY = sw; strideU = cw; strideV = cw;
  } else if (frame.type() != VideoFrameType::I420) {
    return nullptr;
  }
  if (!y || !u || !v) return nullptr;
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<uint8_t> dstY(size_t(width) * height), dstU(size_t(cw) * ch), dstV(size_t(cw) * ch);
  libyuv::I420Scale(y, strideY, u, strideU, v, strideV, sw, sh, dstY.data(), width, dstU.data(), cw, dstV.data(),
                    cw, width, height, libyuv::kFilterBox);
  return VideoFrameImpl::createI420(width, height, dstY.data(), width, dstU.data(), cw, dstV.data(), cw,
                                    frame.timestampNs(), frame.rotation());
}

}  // namespace halvo::internal
