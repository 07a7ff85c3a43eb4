/*
 * Keeps one stack pool per recent size; a request finds or creates its pool, moves it to the front
 * and draws the buffer there, all under the mutex.
 */
#include "engine/frame_buffer_pool.h"

#include <algorithm>
#include <utility>

namespace halvo::internal {

rtc::scoped_refptr<webrtc::I420Buffer> FrameBufferPool::createI420(int width, int height) {
  webrtc::MutexLock lock(&mutex_);
  auto it = std::find_if(pools_.begin(), pools_.end(),
                         [&](const SizedPool& sized) { return sized.width == width && sized.height == height; });
  if (it == pools_.end()) {
    if (pools_.size() == kSizes) pools_.pop_back();
    pools_.push_back({width, height, std::make_unique<webrtc::VideoFrameBufferPool>()});
    it = pools_.end() - 1;
  }
  // Keeps the order of the others, so pop_back drops the least recently used size.
  std::rotate(pools_.begin(), it, it + 1);
  return pools_.front().pool->CreateI420Buffer(width, height);
}

}  // namespace halvo::internal
