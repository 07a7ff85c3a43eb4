#ifndef TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_H265_TEST_STREAMS_H_
#define TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_H265_TEST_STREAMS_H_

// H.265 streams made in the test (libx265 through ffmpeg) and the FFmpeg tools' view of them,
// used as the oracle for the H.265 parser and decoder.

#include <cstdint>
#include <string>
#include <vector>

#include "h264_test_streams.h"

namespace h265_test {

using h264_test::Bytes;

// Runs ffmpeg with libx265 on a lavfi source; empty on failure. `x265_params` go to -x265-params.
Bytes makeX265Stream(const std::string& dir, const std::string& name, int width, int height,
                     int frames, const std::string& x265_params, const std::string& pix_fmt = "yuv420p",
                     const std::string& filter = "");

// A copy of the stream file without prefix SEI units (FFmpeg's filter_units); its path, or empty.
std::string withoutPrefixSei(const std::string& path);

// Access units of an Annex B stream, each with its start codes.
std::vector<Bytes> splitAccessUnits(const Bytes& stream);

// FFmpeg's frames as framemd5 prints them, in output order, for the given pixel format.
std::vector<std::string> ffmpegFrameMd5(const std::string& path, const std::string& pix_fmt);

// FFmpeg's decoded frames as raw planes of `pix_fmt`, one buffer per frame, in output order.
std::vector<Bytes> ffmpegRawFrames(const std::string& path, const std::string& pix_fmt, size_t frame_size);

struct FfprobeView {
  // Decode index of each output frame, in output order.
  std::vector<int> output_order;
  // PicOrderCntVal of each decoded picture, in decode order.
  std::vector<int> poc;
};
FfprobeView ffprobeView(const std::string& path);

}  // namespace h265_test

#endif  // TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_H265_TEST_STREAMS_H_
