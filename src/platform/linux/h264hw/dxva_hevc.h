/*
 * Defines the byte layouts for HEVC picture parameters, their range extension, and scaling
 * matrices, for the same decoder buffers the H.264 records use. The slice entry is shared with
 * H.264, which is why that header is included. Flags are grouped in unions of bit fields and one
 * whole word, so a writer can clear the word first and then set single bits. Reserved members fill
 * out the words and must keep their widths, or the members after them move.
 */
#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_DXVA_HEVC_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_DXVA_HEVC_H_

// The DXVA records of HEVC decoding as the decode accelerator layer carries them: byte-packed,
// little-endian, with the sizes and member order of the DirectX Video Acceleration HEVC interface.

#include <cstdint>

#include "platform/linux/h264hw/dxva_h264.h"

namespace halvo::internal {

#pragma pack(push, 1)

// Same bit layout as the H.264 entry but a type of its own, so the compiler keeps the two codecs'
// entries apart.
struct DXVA_PicEntry_HEVC {
  union {
    struct {
      uint8_t Index7Bits : 7;
      uint8_t AssociatedFlag : 1;
    };
    uint8_t bPicEntry;
  };
};

struct DXVA_PicParams_HEVC {
  // Counted in minimum coding blocks, not pixels: 1920x1080 with 8x8 blocks gives 240 and 135.
  uint16_t PicWidthInMinCbsY;
  uint16_t PicHeightInMinCbsY;
  union {
    struct {
      uint16_t chroma_format_idc : 2;
      uint16_t separate_colour_plane_flag : 1;
      // Three bits hold the depth above 8, so 10-bit video stores 2.
      uint16_t bit_depth_luma_minus8 : 3;
      uint16_t bit_depth_chroma_minus8 : 3;
      uint16_t log2_max_pic_order_cnt_lsb_minus4 : 4;
      uint16_t NoPicReorderingFlag : 1;
      uint16_t NoBiPredFlag : 1;
      uint16_t ReservedBits1 : 1;
    };
    uint16_t wFormatAndSequenceInfoFlags;
  };
  DXVA_PicEntry_HEVC CurrPic;
  uint8_t sps_max_dec_pic_buffering_minus1;
  uint8_t log2_min_luma_coding_block_size_minus3;
  uint8_t log2_diff_max_min_luma_coding_block_size;
  uint8_t log2_min_transform_block_size_minus2;
  uint8_t log2_diff_max_min_transform_block_size;
  uint8_t max_transform_hierarchy_depth_inter;
  uint8_t max_transform_hierarchy_depth_intra;
  uint8_t num_short_term_ref_pic_sets;
  uint8_t num_long_term_ref_pics_sps;
  uint8_t num_ref_idx_l0_default_active_minus1;
  uint8_t num_ref_idx_l1_default_active_minus1;
  // Signed, since the initial QP may lie below 26: 30 is stored as 4 and 22 as -4.
  int8_t init_qp_minus26;
  uint8_t ucNumDeltaPocsOfRefRpsIdx;
  uint16_t wNumBitsForShortTermRPSInSlice;
  uint16_t ReservedBits2;
  union {
    struct {
      uint32_t scaling_list_enabled_flag : 1;
      uint32_t amp_enabled_flag : 1;
      uint32_t sample_adaptive_offset_enabled_flag : 1;
      uint32_t pcm_enabled_flag : 1;
      uint32_t pcm_sample_bit_depth_luma_minus1 : 4;
      uint32_t pcm_sample_bit_depth_chroma_minus1 : 4;
      uint32_t log2_min_pcm_luma_coding_block_size_minus3 : 2;
      uint32_t log2_diff_max_min_pcm_luma_coding_block_size : 2;
      uint32_t pcm_loop_filter_disabled_flag : 1;
      uint32_t long_term_ref_pics_present_flag : 1;
      uint32_t sps_temporal_mvp_enabled_flag : 1;
      uint32_t strong_intra_smoothing_enabled_flag : 1;
      uint32_t dependent_slice_segments_enabled_flag : 1;
      uint32_t output_flag_present_flag : 1;
      uint32_t num_extra_slice_header_bits : 3;
      uint32_t sign_data_hiding_enabled_flag : 1;
      uint32_t cabac_init_present_flag : 1;
      // The named fields above use 27 bits; these five complete the 32-bit word.
      uint32_t ReservedBits3 : 5;
    };
    uint32_t dwCodingParamToolFlags;
  };
  union {
    struct {
      uint32_t constrained_intra_pred_flag : 1;
      uint32_t transform_skip_enabled_flag : 1;
      uint32_t cu_qp_delta_enabled_flag : 1;
      uint32_t pps_slice_chroma_qp_offsets_present_flag : 1;
      uint32_t weighted_pred_flag : 1;
      uint32_t weighted_bipred_flag : 1;
      uint32_t transquant_bypass_enabled_flag : 1;
      uint32_t tiles_enabled_flag : 1;
      uint32_t entropy_coding_sync_enabled_flag : 1;
      uint32_t uniform_spacing_flag : 1;
      uint32_t loop_filter_across_tiles_enabled_flag : 1;
      uint32_t pps_loop_filter_across_slices_enabled_flag : 1;
      uint32_t deblocking_filter_override_enabled_flag : 1;
      uint32_t pps_deblocking_filter_disabled_flag : 1;
      uint32_t lists_modification_present_flag : 1;
      uint32_t slice_segment_header_extension_present_flag : 1;
      uint32_t IrapPicFlag : 1;
      uint32_t IdrPicFlag : 1;
      uint32_t IntraPicFlag : 1;
      uint32_t ReservedBits4 : 13;
    };
    uint32_t dwCodingSettingPicturePropertyFlags;
  };
  int8_t pps_cb_qp_offset;
  int8_t pps_cr_qp_offset;
  uint8_t num_tile_columns_minus1;
  uint8_t num_tile_rows_minus1;
  // Sizes in coding tree blocks, less one. The last column and row are not listed because they
  // take what is left of the picture: with num_tile_columns_minus1 = 2, entries 0 and 1 are used.
  uint16_t column_width_minus1[19];
  uint16_t row_height_minus1[21];
  uint8_t diff_cu_qp_delta_depth;
  int8_t pps_beta_offset_div2;
  int8_t pps_tc_offset_div2;
  uint8_t log2_parallel_merge_level_minus2;
  int32_t CurrPicOrderCntVal;
  // Entry i pairs with PicOrderCntValList[i], which holds that reference's picture order count.
  DXVA_PicEntry_HEVC RefPicList[15];
  uint8_t ReservedBits5;
  int32_t PicOrderCntValList[15];
  // These three lists hold positions in RefPicList, not picture order counts, so reordering
  // RefPicList means rewriting them too.
  uint8_t RefPicSetStCurrBefore[8];
  uint8_t RefPicSetStCurrAfter[8];
  uint8_t RefPicSetLtCurr[8];
  uint16_t ReservedBits6;
  uint16_t ReservedBits7;
  uint32_t StatusReportFeedbackNumber;
};

// Starts with the unextended record, so the first 232 bytes read the same under both types and the
// extension flags begin at offset 232.
struct DXVA_PicParams_HEVC_RangeExt {
  DXVA_PicParams_HEVC params;
  union {
    struct {
      uint32_t transform_skip_rotation_enabled_flag : 1;
      uint32_t transform_skip_context_enabled_flag : 1;
      uint32_t implicit_rdpcm_enabled_flag : 1;
      uint32_t explicit_rdpcm_enabled_flag : 1;
      uint32_t extended_precision_processing_flag : 1;
      uint32_t intra_smoothing_disabled_flag : 1;
      uint32_t high_precision_offsets_enabled_flag : 1;
      uint32_t persistent_rice_adaptation_enabled_flag : 1;
      uint32_t cabac_bypass_alignment_enabled_flag : 1;
      uint32_t cross_component_prediction_enabled_flag : 1;
      uint32_t chroma_qp_offset_list_enabled_flag : 1;
      uint32_t ReservedBits8 : 21;
    };
    uint32_t dwRangeExtensionFlags;
  };
  uint8_t diff_cu_chroma_qp_offset_depth;
  uint8_t chroma_qp_offset_list_len_minus1;
  uint8_t log2_sao_offset_scale_luma;
  uint8_t log2_sao_offset_scale_chroma;
  uint8_t log2_max_transform_skip_block_size_minus2;
  int8_t cb_qp_offset_list[6];
  int8_t cr_qp_offset_list[6];
};

// Lists for 4x4, 8x8, 16x16 and 32x32 transforms, in that order. The two larger sizes are stored
// as 8x8 grids to be upsampled, so their DC values travel apart, in the last two arrays; 32x32 has
// two lists instead of six.
struct DXVA_Qmatrix_HEVC {
  uint8_t ucScalingLists0[6][16];
  uint8_t ucScalingLists1[6][64];
  uint8_t ucScalingLists2[6][64];
  uint8_t ucScalingLists3[2][64];
  uint8_t ucScalingListDCCoefSizeID2[6];
  uint8_t ucScalingListDCCoefSizeID3[2];
};

// Same layout as the H.264 short slice entry.
using DXVA_Slice_HEVC_Short = DXVA_Slice_H264_Short;

#pragma pack(pop)

static_assert(sizeof(DXVA_PicParams_HEVC) == 232);
// 232 for the base record, 4 for the flags, 5 single bytes and two 6-byte offset lists: 253.
static_assert(sizeof(DXVA_PicParams_HEVC_RangeExt) == 253);
// 6x16 + 6x64 + 6x64 + 2x64 + 6 + 2 = 1000.
static_assert(sizeof(DXVA_Qmatrix_HEVC) == 1000);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_DXVA_HEVC_H_
