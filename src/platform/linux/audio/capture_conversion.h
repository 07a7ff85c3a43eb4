#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_CAPTURE_CONVERSION_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_CAPTURE_CONVERSION_H_

#include <pulse/sample.h>

#include <cstdint>
#include <vector>

namespace halvo::internal {

// Turns one captured packet of `frames` × `channels` samples in `format` into int16 in `out`
// (grown to fit, never shrunk): float is clamped to -1..1 and scaled by 32767 toward zero (NaN
// gives 0), 32-bit integers keep their upper 16 bits, 16-bit is copied, and a silent packet or an
// unsupported format gives zeros (false for an unsupported format). The capturers ask the server
// for S16LE, so this matters only where the server hands another format.
bool convertCapturedPacket(const void* data, int frames, int channels, pa_sample_format_t format,
                           bool silent, std::vector<int16_t>& out);

// Scales `count` samples by `volume` (clamped to 0..1) toward zero; 1 leaves them unchanged.
void applyCaptureVolume(int16_t* samples, size_t count, float volume);

// Clamps `count` summed samples into int16 (the mix of several streams saturates, never wraps).
void saturateToInt16(const int32_t* accumulator, int16_t* out, size_t count);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_CAPTURE_CONVERSION_H_
