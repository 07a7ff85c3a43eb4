#ifndef TOVRELA_SRC_PLATFORM_LINUX_RENDER_I420_TO_BGRA_H_
#define TOVRELA_SRC_PLATFORM_LINUX_RENDER_I420_TO_BGRA_H_

#include <cstdint>

namespace halvo::internal {

// I420 to BGRA bytes with libyuv's BT.601 limited-range arithmetic (libyuv::I420ToARGB gives the
// same bytes), 32 pixels a step on AVX-512 and with each chroma row's terms worked out once for
// both luma rows that share it. False, with nothing written, where the CPU lacks AVX-512BW (or
// libyuv has been told not to use it) or a size is not positive: the caller converts with libyuv.
// `bypass_cache`: the result is read next by another process (a shared-memory image), so aligned
// rows are written past the cache rather than pulled into it.
bool i420ToBgraWide(const uint8_t* y, int stride_y, const uint8_t* u, int stride_u, const uint8_t* v,
                    int stride_v, uint8_t* bgra, int stride_bgra, int width, int height,
                    bool bypass_cache = false);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_RENDER_I420_TO_BGRA_H_
