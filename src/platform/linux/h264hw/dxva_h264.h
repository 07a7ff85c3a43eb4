/*
 * Defines the byte layouts in which H.264 picture parameters, scaling matrices and slice positions
 * travel from the decoding core to the accelerator. The records are plain memory images, so member
 * order, widths and packing are the contract, and the size checks at the end stop the build when a
 * change shifts them.
 */
#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_DXVA_H264_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_DXVA_H264_H_

// The DXVA records of H.264 decoding as the decode accelerator layer carries them: byte-packed,
// little-endian, with the sizes and member order of the DirectX Video Acceleration interface, so
// a backend (or a test) reads the buffers exactly as a hardware driver would.

#include <cstdint>

namespace halvo::internal {

#pragma pack(push, 1)

// The index takes the low seven bits and the flag the top one: index 5 with the flag set is the
// byte 0x85.
struct DXVA_PicEntry_H264 {
  union {
    struct {
      uint8_t Index7Bits : 7;
      uint8_t AssociatedFlag : 1;
    };
    uint8_t bPicEntry;
  };
};

struct DXVA_PicParams_H264 {
  uint16_t wFrameWidthInMbsMinus1;
  uint16_t wFrameHeightInMbsMinus1;
  DXVA_PicEntry_H264 CurrPic;
  uint8_t num_ref_frames;
  union {
    struct {
      uint16_t field_pic_flag : 1;
      uint16_t MbaffFrameFlag : 1;
      uint16_t residual_colour_transform_flag : 1;
      uint16_t sp_for_switch_flag : 1;
      uint16_t chroma_format_idc : 2;
      uint16_t RefPicFlag : 1;
      uint16_t constrained_intra_pred_flag : 1;
      uint16_t weighted_pred_flag : 1;
      uint16_t weighted_bipred_idc : 2;
      uint16_t MbsConsecutiveFlag : 1;
      uint16_t frame_mbs_only_flag : 1;
      uint16_t transform_8x8_mode_flag : 1;
      uint16_t MinLumaBipredSize8x8Flag : 1;
      uint16_t IntraPicFlag : 1;
    };
    uint16_t wBitFields;
  };
  uint8_t bit_depth_luma_minus8;
  uint8_t bit_depth_chroma_minus8;
  uint16_t Reserved16Bits;
  uint32_t StatusReportFeedbackNumber;
  // RefFrameList, FieldOrderCntList and FrameNumList run in parallel: entry i of each describes
  // the same reference frame.
  DXVA_PicEntry_H264 RefFrameList[16];
  int32_t CurrFieldOrderCnt[2];
  int32_t FieldOrderCntList[16][2];
  int8_t pic_init_qs_minus26;
  int8_t chroma_qp_index_offset;
  int8_t second_chroma_qp_index_offset;
  uint8_t ContinuationFlag;
  int8_t pic_init_qp_minus26;
  uint8_t num_ref_idx_l0_active_minus1;
  uint8_t num_ref_idx_l1_active_minus1;
  uint8_t Reserved8BitsA;
  uint16_t FrameNumList[16];
  // Two bits for each of the 16 reference entries, one per field; NonExistingFrameFlags has one
  // bit per entry.
  uint32_t UsedForReferenceFlags;
  uint16_t NonExistingFrameFlags;
  uint16_t frame_num;
  uint8_t log2_max_frame_num_minus4;
  uint8_t pic_order_cnt_type;
  uint8_t log2_max_pic_order_cnt_lsb_minus4;
  uint8_t delta_pic_order_always_zero_flag;
  uint8_t direct_8x8_inference_flag;
  uint8_t entropy_coding_mode_flag;
  uint8_t pic_order_present_flag;
  uint8_t num_slice_groups_minus1;
  uint8_t slice_group_map_type;
  uint8_t deblocking_filter_control_present_flag;
  uint8_t redundant_pic_cnt_present_flag;
  uint8_t Reserved8BitsB;
  uint16_t slice_group_change_rate_minus1;
  uint8_t SliceGroupMap[810];
};

struct DXVA_Qmatrix_H264 {
  uint8_t bScalingLists4x4[6][16];
  uint8_t bScalingLists8x8[2][64];
};

// Entries lie 10 bytes apart with no padding, so a 30-byte slice control buffer holds three, and
// the second starts at offset 10, not 12.
struct DXVA_Slice_H264_Short {
  uint32_t BSNALunitDataLocation;
  uint32_t SliceBytesInBuffer;
  uint16_t wBadSliceChopping;
};

#pragma pack(pop)

static_assert(sizeof(DXVA_PicParams_H264) == 1040);
// Six 4x4 lists of 16 bytes and two 8x8 lists of 64: 96 + 128 = 224.
static_assert(sizeof(DXVA_Qmatrix_H264) == 224);
static_assert(sizeof(DXVA_Slice_H264_Short) == 10);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_DXVA_H264_H_
