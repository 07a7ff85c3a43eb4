#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_CPU_COPY_POOL_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_CPU_COPY_POOL_H_

#include <cstdint>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/scoped_refptr.h"

namespace halvo::internal {

// The CPU copy of a texture frame's BGRA pixels. Frames hold it read-only; a replay of a frame
// shares its original's.
using CpuBgraBytes = rtc::FinalRefCountedObject<std::vector<uint8_t>>;

// Byte buffers for the CPU copies that a producer attaches to its texture frames (8 MB a frame at
// 1920x1080), which otherwise came fresh from the heap and went back to it with every frame. The
// stack's buffer pool only makes YUV buffers; this one follows its rule: a buffer is handed out
// again only once no frame holds it, so a copy that an encoder thread still reads is never
// overwritten. A recycled buffer keeps its size and its old bytes, which the read-back overwrites.
// Not thread-safe: its producer calls it under its own lock (a capturer's). The frames may drop
// their buffers on any thread.
class CpuCopyPool {
 public:
  CpuCopyPool() = default;
  CpuCopyPool(const CpuCopyPool&) = delete;
  CpuCopyPool& operator=(const CpuCopyPool&) = delete;

  // A buffer no frame holds; a new one past the pool's size, which is not kept.
  rtc::scoped_refptr<CpuBgraBytes> take();
  size_t size() const { return buffers_.size(); }

 private:
  // Frames in flight at once: the capture loop's retained one, those queued for the encoder and
  // the one it converts. A consumer that hoards frames gets fresh buffers rather than growing the
  // pool.
  static constexpr size_t kMaxBuffers = 6;

  std::vector<rtc::scoped_refptr<CpuBgraBytes>> buffers_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_CPU_COPY_POOL_H_
