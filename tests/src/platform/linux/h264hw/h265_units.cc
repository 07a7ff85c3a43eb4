#include "h265_units.h"

#include "bit_writer.h"

namespace h265_test {

Bytes makeSps(const SpsOptions& o) {
  h264_test::BitWriter w;
  w.bits(1, 8);  // second header byte: layer 0, temporal id plus 1 = 1
  w.bits(0, 4);  // sps_video_parameter_set_id
  w.bits(0, 3);  // sps_max_sub_layers_minus1
  w.bits(1, 1);  // temporal id nesting
  w.bits(0, 2);  // profile space
  w.bits(0, 1);  // tier
  w.bits(o.profile_idc, 5);
  w.bits(1u << (31 - o.profile_idc), 32);
  w.bits(1, 1);  // progressive
  w.bits(0, 1);  // interlaced
  w.bits(0, 2);
  w.bits(0, 32);
  w.bits(0, 12);
  w.bits(o.level_idc, 8);
  w.ue(0);  // sps id
  w.ue(o.chroma_format_idc);
  if (o.chroma_format_idc == 3)
    w.bits(0, 1);
  w.ue(o.width);
  w.ue(o.height);
  w.bits(0, 1);  // conformance window
  w.ue(o.bit_depth_luma - 8);
  w.ue(o.bit_depth_chroma - 8);
  w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
  w.bits(1, 1);  // ordering info present
  w.ue(o.max_dec_pic_buffering_minus1);
  w.ue(o.num_reorder_pics);
  w.ue(o.max_latency_increase_plus1);
  w.ue(0);  // log2_min_luma_coding_block_size_minus3
  w.ue(3);  // diff max min: CTB 64
  w.ue(o.log2_min_tb_minus2);
  w.ue(3);  // max TB 32
  w.ue(1);
  w.ue(1);
  w.bits(0, 1);  // scaling lists
  w.bits(0, 1);  // amp
  w.bits(1, 1);  // sao
  w.bits(0, 1);  // pcm
  w.ue(0);  // short-term sets
  w.bits(0, 1);  // long-term
  w.bits(1, 1);  // temporal mvp
  w.bits(1, 1);  // strong intra smoothing
  w.bits(0, 1);  // vui
  w.bits(0, 1);  // extension
  w.trailing();
  return w.nal(0x42);
}

Bytes makePps() {
  h264_test::BitWriter w;
  w.bits(1, 8);
  w.ue(0);  // pps id
  w.ue(0);  // sps id
  for (int i = 0; i < 7; ++i)
    w.bits(0, 1);  // dependent slices, output flag, 3 extra bits, sign hiding, cabac init
  w.ue(0);
  w.ue(0);
  w.se(0);  // init_qp_minus26
  w.bits(0, 3);
  w.se(0);
  w.se(0);
  for (int i = 0; i < 6; ++i)
    w.bits(0, 1);  // chroma offsets present .. wpp
  w.bits(0, 1);  // loop filter across slices
  w.bits(0, 1);  // deblocking control
  w.bits(0, 1);  // scaling lists
  w.bits(0, 1);  // lists modification
  w.ue(0);
  w.bits(0, 1);
  w.bits(0, 1);
  w.trailing();
  return w.nal(0x44);
}

}  // namespace h265_test
