#ifndef ENGINE_FRAME_BUFFER_POOL_H_
#define ENGINE_FRAME_BUFFER_POOL_H_

#include <memory>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "rtc_base/synchronization/mutex.h"
#include "rtc_base/thread_annotations.h"

namespace halvo::internal {

// The I420 buffers that one video source hands to the stack, taken from the stack's own pool so
// that a frame's 3 MB no longer come fresh from the heap (and go back to it) every frame. A buffer
// is handed out again only once nobody else holds it: one that an encoder or another thread still
// reads is never overwritten. Recycled buffers keep their old pixels; callers write every byte.
// Any thread: the capture thread and the encoder threads take from it concurrently.
class FrameBufferPool {
 public:
  FrameBufferPool() = default;
  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;

  rtc::scoped_refptr<webrtc::I420Buffer> createI420(int width, int height);

 private:
  // The stack's pool drops its buffers whenever it is asked for another size, and a frame that is
  // scaled takes two sizes in turn (its own and the scaled one): one stack pool per size, for the
  // sizes most recently asked for.
  static constexpr size_t kSizes = 2;
  struct SizedPool {
    int width;
    int height;
    std::unique_ptr<webrtc::VideoFrameBufferPool> pool;
  };

  webrtc::Mutex mutex_;
  std::vector<SizedPool> pools_ RTC_GUARDED_BY(mutex_);  // most recently used first
};

}  // namespace halvo::internal

#endif  // ENGINE_FRAME_BUFFER_POOL_H_
