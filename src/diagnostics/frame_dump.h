#ifndef TOVRELA_SRC_DIAGNOSTICS_FRAME_DUMP_H_
#define TOVRELA_SRC_DIAGNOSTICS_FRAME_DUMP_H_

#include <cstdint>
#include <string>

namespace halvo::diagnostics {

// Saves captured pictures as BMP files with a two-line text band on top, per channel (0 "cap" for
// the screen capturer, 1 "enc" for what the encoder took), at most 200 pictures within 2 s of the
// channel's first call. The pictures are BGRA in memory (the capture buffers of this platform);
// the band is drawn with cairo and pango. The callers dump only while the switch is on; nothing
// in the library switches it on. Each channel is guarded by a lock of its own; any thread.
class FrameDump {
 public:
  static void setEnabled(bool on);
  static bool isEnabled();
  // `directory` empty: the files go into the working directory.
  static void setDirectory(int channel, const std::string& directory);
  static void dumpPixels(int channel, const uint8_t* bgra, int width, int height, int stride,
                         int64_t correlationNs, const char* label);
  static void resetForTesting();
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_FRAME_DUMP_H_
