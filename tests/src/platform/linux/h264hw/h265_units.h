#ifndef TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_H265_UNITS_H_
#define TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_H265_UNITS_H_

// Hand-written H.265 parameter sets for the parser and decoding-core tests.

#include "h264_test_streams.h"

namespace h265_test {

using h264_test::Bytes;

struct SpsOptions {
  int profile_idc = 1;
  int level_idc = 123;
  int width = 1920;
  int height = 1080;
  int max_dec_pic_buffering_minus1 = 4;
  int num_reorder_pics = 0;
  uint32_t max_latency_increase_plus1 = 0;
  uint32_t log2_min_tb_minus2 = 0;  // 0: transform blocks of 4 and up
  int chroma_format_idc = 1;
  int bit_depth_luma = 8;
  int bit_depth_chroma = 8;
};

// SPS id 0 of VPS 0, one sub-layer, no VUI; Annex B with its start code.
Bytes makeSps(const SpsOptions& options);
// PPS id 0 of SPS 0 with every optional tool off.
Bytes makePps();

}  // namespace h265_test

#endif  // TOVRELA_TESTS_SRC_PLATFORM_LINUX_H264HW_H265_UNITS_H_
