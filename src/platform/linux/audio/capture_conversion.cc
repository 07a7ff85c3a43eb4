/*
 * Brings captured samples into int16 and applies volume and mix limits in that form, without
 * keeping state between calls. The output vector can be longer than the packet, so a caller goes
 * by frames times channels, not by its size.
 */
#include "platform/linux/audio/capture_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace halvo::internal {

bool convertCapturedPacket(const void* data, int frames, int channels, pa_sample_format_t format,
                           bool silent, std::vector<int16_t>& out) {
  // Negative counts become 0 here; converted to size_t they would turn into huge sizes.
  const size_t count = static_cast<size_t>(std::max(frames, 0)) * std::max(channels, 0);
  if (out.size() < count) out.resize(count);
  int16_t* dst = out.data();
  if (silent || !data) {
    std::fill(dst, dst + count, 0);
    return true;
  }
  switch (format) {
    case PA_SAMPLE_S16NE:
      std::memcpy(dst, data, count * sizeof(int16_t));
      return true;
    case PA_SAMPLE_FLOAT32NE: {
      const float* src = static_cast<const float*>(data);
      for (size_t i = 0; i < count; ++i) {
        float v = src[i];
        // A clamp lets NaN through, and converting NaN to an integer is undefined.
        if (std::isnan(v)) {
          dst[i] = 0;
          continue;
        }
        v = std::clamp(v, -1.0f, 1.0f);
        // 0.5 gives 16383.5 and so 16383; -1 gives -32767, so float input never reaches -32768.
        dst[i] = static_cast<int16_t>(v * 32767.0f);
      }
      return true;
    }
    case PA_SAMPLE_S32NE: {
      const int32_t* src = static_cast<const int32_t*>(data);
      // The shift rounds down: 65535 becomes 0, while -1 stays -1.
      for (size_t i = 0; i < count; ++i) dst[i] = static_cast<int16_t>(src[i] >> 16);
      return true;
    }
    default:
      std::fill(dst, dst + count, 0);
      return false;
  }
}

void applyCaptureVolume(int16_t* samples, size_t count, float volume) {
  volume = std::clamp(volume, 0.0f, 1.0f);
  if (volume >= 1.0f) return;
  for (size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<int16_t>(static_cast<float>(samples[i]) * volume);
  }
}

void saturateToInt16(const int32_t* accumulator, int16_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // 30000 + 10000 gives 32767 here, where a bare cast would wrap 40000 to -25536.
    out[i] = static_cast<int16_t>(std::clamp<int32_t>(accumulator[i], -32768, 32767));
  }
}

}  // namespace halvo::internal
