/*
 * Declares plain-data records for H.265 headers and the two parser classes that fill them from an
 * Annex B byte stream. SetStream hands over the bytes, and AdvanceToNextNalu steps to a NAL unit
 * and reports its type, by which the caller picks the Parse call. Base and derived class share one
 * bit reader, so the VPS, SPS, PPS and SEI calls take no NAL argument and work on the current
 * unit. Parameter sets are stored by id, and a slice header reaches its SPS through its PPS, so
 * both must be parsed before the slice.
 */
#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_H265_PARSER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_H265_PARSER_H_

// H.265 Annex B parsing for the hardware decoding core: NAL units, parameter sets, slice segment
// headers (never slice data) and the SEI messages the core uses. Every decision is a Result;
// nothing is logged. Input comes from the remote peer, so every count and index is checked
// before use.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "api/video/color_space.h"
#include "platform/linux/h264hw/h264_parser.h"

namespace streamer::decoder {

// A view of one NAL unit, not a copy: data is a borrowed pointer, so the stream buffer has to stay
// alive and unchanged for as long as this is used.
struct H265Nalu {
  enum Type {
    // The values are the standard's nal_unit_type codes. Codes 16 to 23 form the random-access
    // (IRAP) range and some of them have no name here, so test for that range by its bounds and
    // not by these names.
    kTrailN = 0,
    kRaslR = 9,
    kBlaWLp = 16,
    kIdrWRadl = 19,
    kIdrNLp = 20,
    kCraNut = 21,
    kVps = 32,
    kSps = 33,
    kPps = 34,
    kAud = 35,
    kEos = 36,
    kEob = 37,
    kPrefixSei = 39,
    kSuffixSei = 40,
  };

  const uint8_t* data = nullptr;  // the NAL header's first byte
  int32_t size = 0;               // header included, start code excluded
  int32_t nal_unit_type = 0;
  int32_t nuh_layer_id = 0;
  // One more than the temporal layer, so 1 means layer 0. The standard forbids 0, which lets a
  // zero field expose a broken header.
  int32_t nuh_temporal_id_plus1 = 0;
};

struct H265ProfileTierLevel {
  int32_t general_profile_idc = 0;
  int32_t general_level_idc = 0;
  // Flag j sits at bit 31 - j, so the flag for profile 2 is tested with 1u << 29, not 1u << 2.
  uint32_t general_profile_compatibility_flags = 0;  // flag 0 in the top bit
  bool general_progressive_source_flag = false;
  bool general_interlaced_source_flag = false;
  bool general_non_packed_constraint_flag = false;
  bool general_frame_only_constraint_flag = false;
  bool general_one_picture_only_constraint_flag = false;
};

// The first index is the matrix: 0 to 2 are intra Y, Cb, Cr and 3 to 5 are inter Y, Cb, Cr. The
// zero initialisers are not the standard's defaults; those come from FillDefaultScalingLists.
struct H265ScalingListData {
  // A factor of 16 is neutral in H.265 scaling, which is why the default 4x4 lists are flat at
  // this value.
  static constexpr int kDefaultScalingListSize = 16;
  // Coded (diagonal scan) order.
  uint8_t scaling_list_4x4[6][16] = {};
  uint8_t scaling_list_8x8[6][64] = {};
  // Larger sizes still code 64 factors. Each one is repeated over a 2x2 area for 16x16 blocks and
  // over a 4x4 area for 32x32 blocks.
  uint8_t scaling_list_16x16[6][64] = {};
  uint8_t scaling_list_32x32[6][64] = {};
  // Replaces the factor at the top-left position alone, since repeating the first list entry would
  // give its neighbours the same weight.
  uint8_t scaling_list_dc_coef_16x16[6] = {};
  uint8_t scaling_list_dc_coef_32x32[6] = {};
};

// Short-term references as picture-order-count differences from the current picture. S0 holds
// those before it in output order and S1 those after it. At POC 8 with references 7, 4 and 12, the
// standard's derivation gives s0 = -1, -4, s1 = 4 and num_delta_pocs = 3. Each count must stay
// within the 16 slots of its array.
struct H265StRefPicSet {
  int32_t num_negative_pics = 0;
  int32_t num_positive_pics = 0;
  int32_t num_delta_pocs = 0;
  // Only for a set coded in a slice header with inter prediction: NumDeltaPocs[RefRpsIdx].
  int32_t rps_idx_num_delta_pocs = 0;
  int32_t delta_poc_s0[16] = {};
  int32_t delta_poc_s1[16] = {};
  bool used_by_curr_pic_s0[16] = {};
  bool used_by_curr_pic_s1[16] = {};
};

struct H265Vps {
  int32_t vps_video_parameter_set_id = 0;
  bool vps_base_layer_internal_flag = false;
  bool vps_base_layer_available_flag = false;
  int32_t vps_max_layers_minus1 = 0;
  int32_t vps_max_sub_layers_minus1 = 0;
  bool vps_temporal_id_nesting_flag = false;
  H265ProfileTierLevel profile_tier_level;
  // Indexed by temporal sub-layer. H.265 allows seven of them, so vps_max_sub_layers_minus1 must
  // be at most 6 before it bounds a loop here.
  int32_t vps_max_dec_pic_buffering_minus1[7] = {};
  int32_t vps_max_num_reorder_pics[7] = {};
  // Stored plus one so that 0 can mean that no latency limit is given.
  int32_t vps_max_latency_increase_plus1[7] = {};
  int32_t vps_max_layer_id = 0;
  int32_t vps_num_layer_sets_minus1 = 0;
  // Layer id 0 belongs to the base layer, so the default of 0 cannot name a real auxiliary alpha
  // layer.
  int32_t aux_alpha_layer_id = 0;
};

// The defaults of 5 and 2 are the standard's codes for unspecified, used when the syntax is
// absent. Zero would be wrong for matrix_coeffs, where it selects the identity matrix used for
// RGB.
struct H265VuiParameters {
  bool aspect_ratio_info_present_flag = false;
  int32_t sar_width = 0;
  int32_t sar_height = 0;
  bool video_signal_type_present_flag = false;
  int32_t video_format = 5;
  bool video_full_range_flag = false;
  bool colour_description_present_flag = false;
  int32_t colour_primaries = 2;
  int32_t transfer_characteristics = 2;
  int32_t matrix_coeffs = 2;
  bool default_display_window_flag = false;
  // Coded in chroma units like the conformance window, so scale by sub_width_c or sub_height_c
  // before mixing it with luma coordinates.
  int32_t def_disp_win_left_offset = 0;
  int32_t def_disp_win_right_offset = 0;
  int32_t def_disp_win_top_offset = 0;
  int32_t def_disp_win_bottom_offset = 0;
  bool bitstream_restriction_flag = false;
  int32_t min_spatial_segmentation_idc = 0;
  int32_t max_bytes_per_pic_denom = 0;
  int32_t max_bits_per_min_cu_denom = 0;
  int32_t log2_max_mv_length_horizontal = 0;
  int32_t log2_max_mv_length_vertical = 0;
};

struct H265Sps {
  int32_t sps_video_parameter_set_id = 0;
  int32_t sps_max_sub_layers_minus1 = 0;
  bool sps_temporal_id_nesting_flag = false;
  H265ProfileTierLevel profile_tier_level;
  int32_t sps_seq_parameter_set_id = 0;
  // Coded as 0 for 4:0:0, 1 for 4:2:0, 2 for 4:2:2 and 3 for 4:4:4. GetChromaSampling numbers
  // 4:0:0 as 4 instead, so the two values are not interchangeable.
  int32_t chroma_format_idc = 0;
  // With 4:4:4 and this flag set, the three planes are coded like separate monochrome pictures.
  // ChromaArrayType is then 0 although chroma_format_idc is 3, so syntax decisions need
  // chroma_array_type.
  bool separate_colour_plane_flag = false;
  int32_t pic_width_in_luma_samples = 0;
  int32_t pic_height_in_luma_samples = 0;
  bool conformance_window_flag = false;
  // Window offsets count chroma units. A 1920x1088 picture in 4:2:0 with a bottom offset of 4
  // loses 4 * 2 = 8 luma rows and shows 1080.
  int32_t conf_win_left_offset = 0;
  int32_t conf_win_right_offset = 0;
  int32_t conf_win_top_offset = 0;
  int32_t conf_win_bottom_offset = 0;
  int32_t bit_depth_luma_minus8 = 0;
  int32_t bit_depth_chroma_minus8 = 0;
  int32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  // When false, the stream codes one set of values, for the highest sub-layer, and the standard
  // applies it to the lower ones too.
  bool sps_sub_layer_ordering_info_present_flag = false;
  int32_t sps_max_dec_pic_buffering_minus1[7] = {};
  int32_t sps_max_num_reorder_pics[7] = {};
  int32_t sps_max_latency_increase_plus1[7] = {};
  // Block sizes are coded as a minimum and a difference. Values 0 and 3 give a smallest coding
  // block of 1 << 3 = 8 and a coding tree block of 1 << (3 + 3) = 64.
  int32_t log2_min_luma_coding_block_size_minus3 = 0;
  int32_t log2_diff_max_min_luma_coding_block_size = 0;
  int32_t log2_min_luma_transform_block_size_minus2 = 0;
  int32_t log2_diff_max_min_luma_transform_block_size = 0;
  int32_t max_transform_hierarchy_depth_inter = 0;
  int32_t max_transform_hierarchy_depth_intra = 0;
  bool scaling_list_enabled_flag = false;
  bool sps_scaling_list_data_present_flag = false;
  H265ScalingListData scaling_list_data;
  bool amp_enabled_flag = false;
  bool sample_adaptive_offset_enabled_flag = false;
  bool pcm_enabled_flag = false;
  int32_t pcm_sample_bit_depth_luma_minus1 = 0;
  int32_t pcm_sample_bit_depth_chroma_minus1 = 0;
  int32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
  int32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
  bool pcm_loop_filter_disabled_flag = false;
  int32_t num_short_term_ref_pic_sets = 0;
  // The standard allows 64 sets in an SPS, and the index equal to the count stands for a set coded
  // in a slice header. The array alone takes 65 * 176 = 11440 bytes, so avoid needless copies of
  // an SPS.
  H265StRefPicSet st_ref_pic_set[65];
  bool long_term_ref_pics_present_flag = false;
  int32_t num_long_term_ref_pics_sps = 0;
  int32_t lt_ref_pic_poc_lsb_sps[32] = {};
  bool used_by_curr_pic_lt_sps_flag[32] = {};
  bool sps_temporal_mvp_enabled_flag = false;
  bool strong_intra_smoothing_enabled_flag = false;
  bool vui_parameters_present_flag = false;
  H265VuiParameters vui_parameters;
  bool sps_extension_present_flag = false;
  bool sps_range_extension_flag = false;
  bool sps_multilayer_extension_flag = false;
  bool sps_3d_extension_flag = false;
  bool sps_scc_extension_flag = false;
  // Range extension.
  bool transform_skip_rotation_enabled_flag = false;
  bool transform_skip_context_enabled_flag = false;
  bool implicit_rdpcm_enabled_flag = false;
  bool explicit_rdpcm_enabled_flag = false;
  bool extended_precision_processing_flag = false;
  bool intra_smoothing_disabled_flag = false;
  bool high_precision_offsets_enabled_flag = false;
  bool persistent_rice_adaptation_enabled_flag = false;
  bool cabac_bypass_alignment_enabled_flag = false;

  // Derived.
  int32_t chroma_array_type = 0;
  // 2 for 4:2:0 and 4:2:2. The height factor below is 2 for 4:2:0 alone, so the pair must not be
  // treated as one value.
  int32_t sub_width_c = 1;
  int32_t sub_height_c = 1;
  int32_t bit_depth_y = 8;
  int32_t bit_depth_c = 8;
  // Six QP steps per bit above 8, so 10-bit luma gives 12. It widens the legal QP range downwards
  // to -12.
  int32_t qp_bd_offset_y = 0;
  int32_t qp_bd_offset_c = 0;
  // 1 << (log2_max_pic_order_cnt_lsb_minus4 + 4); the default of 16 matches a coded 0, and a coded
  // 4 gives 256.
  int32_t max_pic_order_cnt_lsb = 16;
  // The reorder count plus max_latency_increase_plus1 minus 1, for example 2 + 3 - 1 = 4. It has a
  // meaning only where the plus1 value is not zero.
  int32_t sps_max_latency_pictures[7] = {};
  int32_t min_cb_log2_size_y = 3;
  int32_t ctb_log2_size_y = 3;
  // Rounded up, because a partial block at the edge still counts. With 64-sample blocks 1920x1080
  // is 30 by 17, or 510 in all, and that total bounds slice_segment_address.
  int32_t pic_width_in_ctbs_y = 0;
  int32_t pic_height_in_ctbs_y = 0;
  int32_t pic_size_in_ctbs_y = 0;
  int32_t max_dpb_size = 0;
  // 1 << 7 normally; with high-precision offsets it is 1 << (bit depth - 1), which is 512 at 10
  // bits. It limits the weighted-prediction offsets.
  int32_t wp_offset_half_range_y = 128;
  int32_t wp_offset_half_range_c = 128;

  // 4:2:0 1, 4:2:2 2, 4:4:4 3, 4:0:0 4.
  int32_t GetChromaSampling() const;
  // The conformance window in luma samples, computed in 64 bits.
  struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
  };
  // Conformance and default display windows together.
  Rect GetVisibleRect() const;
  // From the VUI colour description; none without one.
  std::optional<webrtc::ColorSpace> GetColorSpace() const;
};

// general_profile_idc 2 to 11 give 1 to 10; Main and everything else 0.
int32_t MapH265Profile(int32_t general_profile_idc);

struct H265Pps {
  int32_t pps_pic_parameter_set_id = 0;
  // The link from a slice to its SPS: the slice names a PPS and the PPS names the SPS.
  int32_t pps_seq_parameter_set_id = 0;
  bool dependent_slice_segments_enabled_flag = false;
  bool output_flag_present_flag = false;
  // Number of reserved bits in each independent slice segment header. They have to be stepped
  // over, or every later field is read from the wrong position.
  int32_t num_extra_slice_header_bits = 0;
  bool sign_data_hiding_enabled_flag = false;
  bool cabac_init_present_flag = false;
  int32_t num_ref_idx_l0_default_active_minus1 = 0;
  int32_t num_ref_idx_l1_default_active_minus1 = 0;
  // Slice QP is 26 + this + slice_qp_delta, so 4 and -2 give 28.
  int32_t init_qp_minus26 = 0;
  bool constrained_intra_pred_flag = false;
  bool transform_skip_enabled_flag = false;
  bool cu_qp_delta_enabled_flag = false;
  int32_t diff_cu_qp_delta_depth = 0;
  int32_t pps_cb_qp_offset = 0;
  int32_t pps_cr_qp_offset = 0;
  bool pps_slice_chroma_qp_offsets_present_flag = false;
  bool weighted_pred_flag = false;
  bool weighted_bipred_flag = false;
  bool transquant_bypass_enabled_flag = false;
  bool tiles_enabled_flag = false;
  bool entropy_coding_sync_enabled_flag = false;
  int32_t num_tile_columns_minus1 = 0;
  int32_t num_tile_rows_minus1 = 0;
  // True by default because the standard infers 1 when no tiles are coded; the same holds for
  // loop_filter_across_tiles_enabled_flag.
  bool uniform_spacing_flag = true;
  // H.265 levels allow up to 20 tile columns and 22 rows. The last column and row are not coded
  // and take what is left, hence 19 and 21 entries.
  int32_t column_width_minus1[19] = {};
  int32_t row_height_minus1[21] = {};
  bool loop_filter_across_tiles_enabled_flag = true;
  bool pps_loop_filter_across_slices_enabled_flag = false;
  bool deblocking_filter_control_present_flag = false;
  bool deblocking_filter_override_enabled_flag = false;
  bool pps_deblocking_filter_disabled_flag = false;
  int32_t pps_beta_offset_div2 = 0;
  int32_t pps_tc_offset_div2 = 0;
  // Lists in the PPS take precedence over those of the SPS, provided the SPS enables scaling lists
  // at all.
  bool pps_scaling_list_data_present_flag = false;
  H265ScalingListData scaling_list_data;
  bool lists_modification_present_flag = false;
  int32_t log2_parallel_merge_level_minus2 = 0;
  bool slice_segment_header_extension_present_flag = false;
  bool pps_extension_present_flag = false;
  bool pps_range_extension_flag = false;
  bool pps_multilayer_extension_flag = false;
  bool pps_3d_extension_flag = false;
  bool pps_scc_extension_flag = false;
  // Range extension.
  int32_t log2_max_transform_skip_block_size_minus2 = 0;
  bool cross_component_prediction_enabled_flag = false;
  bool chroma_qp_offset_list_enabled_flag = false;
  int32_t diff_cu_chroma_qp_offset_depth = 0;
  int32_t chroma_qp_offset_list_len_minus1 = 0;
  int32_t cb_qp_offset_list[6] = {};
  int32_t cr_qp_offset_list[6] = {};
  int32_t log2_sao_offset_scale_luma = 0;
  int32_t log2_sao_offset_scale_chroma = 0;
};

// The delta weights are relative to 1 << denominator: with a denominator of 6, a delta of -8 means
// 56/64. A zero entry therefore means weight one and offset zero, which suits references without
// coded weights. In the chroma arrays the second index is 0 for Cb and 1 for Cr.
struct H265PredWeightTable {
  int32_t luma_log2_weight_denom = 0;
  int32_t delta_chroma_log2_weight_denom = 0;
  // The luma denominator plus the coded delta, such as 6 + -1 = 5. The standard keeps the sum
  // within 0 to 7, and it is used as a shift count.
  int32_t chroma_log2_weight_denom = 0;
  int32_t delta_luma_weight_l0[15] = {};
  int32_t luma_offset_l0[15] = {};
  int32_t delta_chroma_weight_l0[15][2] = {};
  int32_t delta_chroma_offset_l0[15][2] = {};
  int32_t delta_luma_weight_l1[15] = {};
  int32_t luma_offset_l1[15] = {};
  int32_t delta_chroma_weight_l1[15][2] = {};
  int32_t delta_chroma_offset_l1[15][2] = {};
};

struct H265SliceHeader {
  // The numbering differs from H.264, where P is 0 and B is 1, so slice types cannot be shared
  // between the two parsers.
  enum Type { kSliceTypeB = 0, kSliceTypeP = 1, kSliceTypeI = 2 };

  int32_t nal_unit_type = 0;
  // Borrowed from the stream, like H265Nalu::data; a header kept for later does not keep these
  // bytes alive.
  const uint8_t* nalu_data = nullptr;
  int32_t nalu_size = 0;
  int32_t temporal_id = 0;
  bool irap_pic = false;

  bool first_slice_segment_in_pic_flag = false;
  bool no_output_of_prior_pics_flag = false;
  int32_t slice_pic_parameter_set_id = 0;
  bool dependent_slice_segment_flag = false;
  int32_t slice_segment_address = 0;
  // Slice-level fields: a dependent segment copies them from the segment before it.
  int32_t slice_type = 0;
  // Defaults to true because the flag is coded only when the PPS sets output_flag_present_flag,
  // and a picture is otherwise output.
  bool pic_output_flag = true;
  int32_t colour_plane_id = 0;
  int32_t slice_pic_order_cnt_lsb = 0;
  bool short_term_ref_pic_set_sps_flag = false;
  H265StRefPicSet st_ref_pic_set;
  int32_t short_term_ref_pic_set_idx = 0;
  // The set in use. By the standard it is short_term_ref_pic_set_idx for a set taken from the SPS,
  // and num_short_term_ref_pic_sets for one coded in this header.
  int32_t curr_rps_idx = 0;
  int32_t st_rps_bits = 0;
  // Entries chosen from the SPS come first in the arrays below, followed by the num_long_term_pics
  // coded here. The sum of both counts must fit the 32 slots.
  int32_t num_long_term_sps = 0;
  int32_t num_long_term_pics = 0;
  int32_t poc_lsb_lt[32] = {};
  bool used_by_curr_pic_lt[32] = {};
  bool delta_poc_msb_present_flag[32] = {};
  int32_t delta_poc_msb_cycle_lt[32] = {};
  bool slice_temporal_mvp_enabled_flag = false;
  bool slice_sao_luma_flag = false;
  bool slice_sao_chroma_flag = false;
  bool num_ref_idx_active_override_flag = false;
  int32_t num_ref_idx_l0_active_minus1 = 0;
  int32_t num_ref_idx_l1_active_minus1 = 0;
  bool ref_pic_list_modification_flag_l0 = false;
  int32_t list_entry_l0[16] = {};
  bool ref_pic_list_modification_flag_l1 = false;
  int32_t list_entry_l1[16] = {};
  bool mvd_l1_zero_flag = false;
  bool cabac_init_flag = false;
  bool collocated_from_l0_flag = true;
  int32_t collocated_ref_idx = 0;
  H265PredWeightTable pred_weight_table;
  // The merge candidate limit is 5 minus this, so 2 allows three candidates.
  int32_t five_minus_max_num_merge_cand = 0;
  int32_t slice_qp_delta = 0;
  int32_t slice_cb_qp_offset = 0;
  int32_t slice_cr_qp_offset = 0;
  bool deblocking_filter_override_flag = false;
  bool slice_deblocking_filter_disabled_flag = false;
  int32_t slice_beta_offset_div2 = 0;
  int32_t slice_tc_offset_div2 = 0;
  bool slice_loop_filter_across_slices_enabled_flag = false;
  // End of the slice-level fields.
  int32_t num_entry_point_offsets = 0;
  int32_t offset_len_minus1 = 0;
  int32_t slice_segment_header_extension_length = 0;

  // Size of the header in bytes, emulation-prevention bytes excluded.
  int32_t header_size = 0;
  // Add this to header_size for the length in the raw stream: 20 bytes with 1 removed byte occupy
  // 21.
  int32_t header_emulation_prevention_bytes = 0;

  bool IsBSlice() const { return slice_type == kSliceTypeB; }
  bool IsPSlice() const { return slice_type == kSliceTypeP; }
  // Anything but P and B is handled as intra.
  bool IsISlice() const { return !IsBSlice() && !IsPSlice(); }
  // NumPicTotalCurr of the slice with its SPS.
  int32_t GetNumPicTotalCurr(const H265Sps& sps) const;
};

// The payload structs lie side by side, not in a union. payload_type tells which one was filled;
// the others keep their zeros.
struct H265SeiMessage {
  enum Type { kMasteringDisplayColourVolume = 137, kContentLightLevel = 144, kAlphaChannelInfo = 165 };

  int32_t payload_type = 0;
  int32_t payload_size = 0;
  struct {
    // Chromaticities are in steps of 0.00002 and the luminances below in steps of 0.0001 cd/m2, so
    // 10000000 is 1000 cd/m2. The standard suggests the order green, blue, red, not red first.
    uint16_t display_primaries[3][2];
    uint16_t white_point[2];
    uint32_t max_display_mastering_luminance;
    uint32_t min_display_mastering_luminance;
  } mastering_display = {};
  struct {
    uint16_t max_content_light_level;
    uint16_t max_pic_average_light_level;
  } content_light_level = {};
  struct {
    // When set, it ends the effect of an earlier alpha message and the remaining fields are not
    // coded, so do not read their zeros as values.
    bool alpha_channel_cancel_flag;
    int32_t alpha_channel_use_idc;
    int32_t alpha_channel_bit_depth_minus8;
    int32_t alpha_transparent_value;
    int32_t alpha_opaque_value;
    bool alpha_channel_incr_flag;
    bool alpha_channel_clip_flag;
    bool alpha_channel_clip_type_flag;
  } alpha_channel_info = {};
};

// Folds an H.265 mastering-display or content-light-level message into WebRTC's HDR record.
void ApplyHdrSei(const H265SeiMessage& message, webrtc::HdrMetadata* metadata);

// Locates NAL units in the stream and reads their headers.
class H265NaluParser {
 public:
  enum Result {
    Ok = 0,
    InvalidStream = 1,
    UnsupportedStream = 2,
    MissingParameterSet = 3,
    EndOfStream = 4,
  };

  // The parser keeps a plain pointer and owns no copy, so the buffer must outlive parsing and
  // every H265Nalu taken from it.
  void SetStream(const uint8_t* data, int32_t size);
  // Forgets the stream.
  void Reset();
  // Call this before a Parse method, and finish with one unit before moving on, as the shared
  // reader then belongs to the next. EndOfStream is the normal end of the loop, not an error.
  Result AdvanceToNextNalu(H265Nalu* nalu);

 protected:
  const uint8_t* stream_ = nullptr;
  int32_t bytes_left_ = 0;
  RbspBitReader reader_;
  const uint8_t* nalu_begin_ = nullptr;
  int32_t nalu_size_ = 0;
};

// Keeps every VPS, SPS and PPS it has parsed, so slices can refer to sets from earlier access
// units. Used on one thread.
class H265Parser : public H265NaluParser {
 public:
  H265Parser();
  ~H265Parser();

  Result ParseVps(int32_t* vps_id);
  Result ParseSps(int32_t* sps_id);
  Result ParsePps(int32_t* pps_id);
  // `prior`: the previous segment's header of the same picture (null for none).
  Result ParseSliceHeader(const H265Nalu& nalu, H265SliceHeader* header,
                          const H265SliceHeader* prior);
  // Fills a vector because one SEI NAL unit can carry several messages.
  Result ParseSei(std::vector<H265SeiMessage>* messages);

  // The returned object belongs to the parser. Do not hold the pointer across a later parse of the
  // same kind, which may replace the set with that id.
  const H265Vps* GetVps(int32_t id) const;
  const H265Sps* GetSps(int32_t id) const;
  const H265Pps* GetPps(int32_t id) const;

 private:
  // When profile_present is false the syntax carries the level but no general profile fields. The
  // sub-layer count is needed to get past the per-sub-layer entries that follow.
  Result ParseProfileTierLevel(bool profile_present, int32_t max_sub_layers_minus1,
                               H265ProfileTierLevel* out);
  Result ParseScalingListData(H265ScalingListData* data);
  // A set can be coded as a change to an earlier one, so the lower-numbered sets in sps must
  // already be filled. A slice header can pick which earlier set to use, while inside an SPS it is
  // the one directly before; set 0 has none to build on.
  Result ParseStRefPicSet(int32_t st_rps_idx, const H265Sps& sps, H265StRefPicSet* out,
                          bool in_slice_header);
  Result ParseVui(const H265Sps& sps, H265VuiParameters* vui);
  // The HRD values are dropped, but they have no length field, so they must be read one by one to
  // find where the next syntax element starts.
  Result ParseAndIgnoreHrd(bool common_inf_present, int32_t max_sub_layers_minus1);
  Result ParseAndIgnoreSubLayerHrd(int32_t cpb_cnt, bool sub_pic_hrd_params_present);
  Result ParseVpsExtension(H265Vps* vps);
  // Loops over the active references and reads chroma weights only if there is chroma, so the
  // reference counts in header must be set first.
  Result ParsePredWeightTable(const H265Sps& sps, H265SliceHeader* header);
  Result SkipBits(int32_t bits);

  std::map<int32_t, std::unique_ptr<H265Vps>> vps_;
  std::map<int32_t, std::unique_ptr<H265Sps>> sps_;
  std::map<int32_t, std::unique_ptr<H265Pps>> pps_;
};

// The default scaling lists of the standard (Tables 7-5 and 7-6), coded order.
void FillDefaultScalingLists(H265ScalingListData* data);

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_H265_PARSER_H_
