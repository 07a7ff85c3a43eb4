/*
 * Hands out a pooled buffer that only the pool still references, or a new one, kept while the pool
 * has room.
 */
#include "platform/linux/gpu/cpu_copy_pool.h"

namespace halvo::internal {

rtc::scoped_refptr<CpuBgraBytes> CpuCopyPool::take() {
  for (const rtc::scoped_refptr<CpuBgraBytes>& buffer : buffers_) {
    if (buffer->HasOneRef()) return buffer;
  }
  rtc::scoped_refptr<CpuBgraBytes> made = rtc::make_ref_counted<std::vector<uint8_t>>();
  if (buffers_.size() < kMaxBuffers) buffers_.push_back(made);
  return made;
}

}  // namespace halvo::internal
