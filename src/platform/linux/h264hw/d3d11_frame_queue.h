#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_FRAME_QUEUE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_FRAME_QUEUE_H_

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "rtc_base/logging.h"

namespace streamer::decoder {

// First-in-first-out queue of shared references; any thread may push and pop.
template <typename T>
class ConcurrentQueue {
 public:
  void push(std::shared_ptr<T> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::shared_ptr<T> pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty())
      return nullptr;
    std::shared_ptr<T> item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex mutex_;  // guards items_
  std::deque<std::shared_ptr<T>> items_;
};

// Texture frames circulating between a decoder and its consumers: the decode queue holds free
// frames, the render queue delivered outputs not yet taken. Held by shared ownership; decoders also
// hand out weak references. Any thread.
template <typename Frame>
class D3D11FrameQueue {
 public:
  ConcurrentQueue<Frame>& decodeQueue() { return decode_; }
  ConcurrentQueue<Frame>& renderQueue() { return render_; }

  // A free frame, or the oldest delivered output nobody took, or null.
  std::shared_ptr<Frame> PopDecodeFrame() {
    const size_t d = decode_.size();
    const size_t r = render_.size();
    if (d + r < 2)
      RTC_LOG(LS_WARNING) << "D3D11FrameQueue::PopDecodeFrame low: decode=" << d << " render=" << r;
    std::shared_ptr<Frame> frame = decode_.pop();
    if (!frame)
      frame = render_.pop();
    if (!frame) {
      RTC_LOG(LS_WARNING) << "D3D11FrameQueue::PopDecodeFrame empty (decode=" << d
                          << " render=" << r << ")";
    }
    return frame;
  }

 private:
  ConcurrentQueue<Frame> decode_;
  ConcurrentQueue<Frame> render_;
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_FRAME_QUEUE_H_
