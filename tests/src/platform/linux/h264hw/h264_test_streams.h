#ifndef TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_H264_TEST_STREAMS_H_
#define TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_H264_TEST_STREAMS_H_

// Streams made in the test (x264 through ffmpeg, OpenH264 through the stack's bundled encoder)
// and the FFmpeg tools' view of them, used as the oracle for the parser and the decoder.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace h264_test {

using Bytes = std::vector<uint8_t>;

// Runs ffmpeg with libx264 on a lavfi source; empty on failure. `x264_params` go to -x264-params.
Bytes makeX264Stream(const std::string& dir, const std::string& name, int width, int height,
                     int frames, const std::string& x264_params,
                     const std::string& source = "testsrc2", const std::string& filter = "");

struct OpenH264Options {
  int width = 176;
  int height = 144;
  int frames = 40;
  int slices = 1;
  int intra_period = 0;  // 0: only the first picture is an IDR
  bool long_term_references = false;
  bool screen_content = false;
  bool cabac = false;
};
// Encodes a moving synthetic pattern with the OpenH264 encoder the stack bundles.
Bytes makeOpenH264Stream(const OpenH264Options& options);

bool writeFile(const std::string& path, const Bytes& data);
Bytes readFile(const std::string& path);

// Access units of an Annex B stream, each with its start codes.
std::vector<Bytes> splitAccessUnits(const Bytes& stream);

// NAL units (payload without start code) of an Annex B buffer.
std::vector<std::pair<const uint8_t*, size_t>> nalUnits(const uint8_t* data, size_t size);

// FFmpeg's output: MD5 of each frame (packed I420 planes) in output order.
std::vector<std::string> ffmpegFrameMd5(const std::string& path);

struct FfprobeView {
  // Decode index of each output frame, in output order.
  std::vector<int> output_order;
  // Picture order count of each decoded picture, in decode order, relative to the last IDR.
  std::vector<int> poc;
};
FfprobeView ffprobeView(const std::string& path);

// One syntax structure of FFmpeg's trace_headers output: its title and its elements in order
// (name as printed, with array indices, and value).
struct TraceSection {
  std::string title;
  std::vector<std::pair<std::string, int64_t>> elements;
};
std::vector<TraceSection> ffmpegTraceHeaders(const std::string& path);

bool toolsAvailable();

// MD5 of packed planes, as framemd5 prints it.
std::string md5Hex(const std::vector<std::pair<const uint8_t*, size_t>>& pieces);

}  // namespace h264_test

#endif  // TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_H264_TEST_STREAMS_H_
