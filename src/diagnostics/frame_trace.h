#ifndef TOVRELA_SRC_DIAGNOSTICS_FRAME_TRACE_H_
#define TOVRELA_SRC_DIAGNOSTICS_FRAME_TRACE_H_

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>

namespace webrtc {
class VideoFrame;
}

namespace halvo::diagnostics {

// Where the frame-id strip is looked for, in reference pixels ([diag] frame_trace_*).
struct FrameIdStripSettings {
  int32_t x = 100;
  int32_t y = 100;
  int32_t row = 40;
  int32_t refWidth = 1920;
  int32_t refHeight = 1440;
};

// Where the trace reads the timestamp strip of decoded frames, in reference pixels, and whether
// it reads it at all ([diag] timestamp_probe*). The sending side's TsProbe has a switch of its own.
struct TimestampProbeSettings {
  bool on = true;
  int32_t x = 237;
  int32_t y = 194;
  int32_t refWidth = 1920;
  int32_t refHeight = 1440;
};

// One 42-cell timestamp strip (white, black, 32 value bits, 8 checksum bits) in a pixel buffer;
// the value, or -1 when the marks, the contrast, a cell's margin or the checksum fail.
int64_t decodeTimestampStrip(const uint8_t* data, int width, int height, int stride, int pixelSize, int channel,
                             double x0, double y0, double cellWidth, double cellHeight);

// The per-frame trace of the receiving side (CSV rows of stage times, [diag] frame_trace) and
// the decoder-side video dump ([diag] dump_video). Settings are read once per process. Every
// function may be called from any thread; the trace and the dump each have one lock.
class FrameTrace {
 public:
  static bool enabled();
  static bool videoDumpEnabled();
  // The trace clock: the stack's TimeMicros.
  static int64_t nowMicros();
  static int64_t qpcMicrosToTraceMicros(int64_t qpcMicros);
  static int64_t traceNowFromQpc();

  // The 16-bit frame id drawn on an 8-bit plane, or -1.
  static int readFrameId(const uint8_t* plane, int stride, int width, int height);
  static int readFrameId(const uint8_t* plane, int stride, int width, int height, const FrameIdStripSettings& s);
  // The timestamp strip of a decoded frame (I420 or NV12 in memory), or -1.
  static int64_t readProbeTimestamp(const webrtc::VideoFrame& frame);
  // The timestamp strip of a luma plane in memory (the settings' position), or -1.
  static int64_t readProbeTimestamp(const uint8_t* luma, int stride, int width, int height);
  static int64_t readProbeTimestampFromLuma(const uint8_t* plane, int stride, int width, int height,
                                            const TimestampProbeSettings& s);

  static void beginFrame(uint64_t key, int frameId, uint32_t rtpTimestamp, int width, int height,
                         int64_t firstPacket, int64_t lastPacket, int64_t decoded, int64_t contentStamp);
  static void finishFrame(uint64_t key, const char* result);
  static uint64_t handToRenderer(uint64_t key, int64_t submit);
  static void setRenderTimes(uint64_t seq, int64_t renderEntry, int64_t publish, int64_t pickup, int64_t presentCall);
  static void finishRenderedFrame(uint64_t seq, int64_t submit, int64_t glass, const char* result);

  static void dumpEncodedFrame(bool isH265, const uint8_t* bytes, size_t size, uint32_t rtpTimestamp, bool keyFrame,
                               int width, int height, int64_t firstPacket, int64_t lastPacket, int64_t decodeTime);

  // Flushes the trace and dump files and returns the trace file's path (empty when none).
  static std::string flushForTesting();
};

// <log directory or /tmp>/<prefix><local time %Y%m%d_%H%M%S>_<milliseconds, 3 digits>_<process id>.
std::string diagnosticFilePath(const std::string& prefix);
// A new file at `path` opened for writing (mode 0600); null when the path exists or is a link: the
// fallback folder is shared.
FILE* createDiagnosticFile(const std::string& path, const char* mode);

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_FRAME_TRACE_H_
