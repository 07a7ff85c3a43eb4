/*
 * Splits an H.264 byte stream into NAL units and decodes the headers that a hardware decoder needs
 * before it can take slice data. A caller hands over a buffer, advances to a NAL unit, then calls
 * the parse method that suits its type. The SPS, PPS and SEI methods take no NAL argument: they
 * depend on the one bit reader the parser holds, so they belong right after the advance that
 * reached their unit. Parsed sets are stored by id, and slice headers are then interpreted through
 * the PPS they name and the SPS which that PPS names.
 */
#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_H264_PARSER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_H264_PARSER_H_

// H.264 Annex B parsing for the hardware decoding core: NAL units, parameter sets, slice headers
// (never slice data) and the SEI messages the core uses. Every decision is a ParseResult; nothing
// is logged. Input comes from the remote peer, so every count and index is checked before use.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "api/video/color_space.h"
#include "api/video/hdr_metadata.h"

namespace streamer::decoder {

enum class ParseResult {
  Ok = 0,
  InvalidStream = 1,
  UnsupportedStream = 2,
  EndOfStream = 3,
};

// Reads one NAL unit payload: MSB first, dropping emulation-prevention bytes.
class RbspBitReader {
 public:
  // False for a size below 1.
  bool Initialize(const uint8_t* data, int32_t size);
  // 1 to 31 bits.
  bool ReadBits(int num_bits, int32_t* out);
  // Unsigned Exp-Golomb: k leading zeros, a one, then k more bits, giving 2^k - 1 plus those bits.
  // For example 00101 has k = 2 and suffix 1, so the value is 3 + 1 = 4.
  bool ReadUe(int32_t* out, int* code_length = nullptr);
  // Signed form of the same code: unsigned values 1, 2, 3, 4 map to 1, -1, 2, -2.
  bool ReadSe(int32_t* out, int* code_length = nullptr);
  // Needed where trailing fields are optional, as at the end of a PPS: the payload closes with a
  // one bit and zero padding, which must not be taken for more fields.
  bool HasMoreRbspData();
  int32_t BitsLeft() const;
  int32_t EmulationPreventionBytes() const { return emulation_prevention_bytes_; }

 private:
  bool UpdateCurrentByte();

  const uint8_t* data_ = nullptr;
  int32_t bytes_left_ = 0;
  int32_t current_byte_ = 0;
  int32_t bits_left_in_byte_ = 0;
  // History used to spot the 03 in 00 00 03. Starting from 0xffff rather than zero keeps a leading
  // 03 from being dropped as if two zero bytes had come before it.
  int32_t prev_two_bytes_ = 0xffff;
  int32_t emulation_prevention_bytes_ = 0;
};

// A view that doesn't own its bytes. The header byte packs both fields below: 0x67 gives
// nal_ref_idc 3 and nal_unit_type 7, an SPS.
struct H264Nalu {
  const uint8_t* data = nullptr;  // the NAL header byte
  int32_t size = 0;               // without the start code
  int32_t nal_ref_idc = 0;
  int32_t nal_unit_type = 0;
};

struct H264Sps {
  int32_t profile_idc = 0;
  bool constraint_set0_flag = false;
  bool constraint_set1_flag = false;
  bool constraint_set2_flag = false;
  bool constraint_set3_flag = false;
  bool constraint_set4_flag = false;
  bool constraint_set5_flag = false;
  int32_t level_idc = 0;
  int32_t seq_parameter_set_id = 0;

  // Zero means monochrome, so profiles that don't transmit this field need an explicit 1, the
  // 4:2:0 they imply.
  int32_t chroma_format_idc = 0;
  bool separate_colour_plane_flag = false;
  int32_t bit_depth_luma_minus8 = 0;
  int32_t bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  bool seq_scaling_matrix_present_flag = false;
  // Coded (zig-zag) order.
  uint8_t scaling_list4x4[6][16] = {};
  uint8_t scaling_list8x8[6][64] = {};

  // Sets the width of frame_num in slice headers: 0 here means 4 bits, with frame_num wrapping at
  // 16.
  int32_t log2_max_frame_num_minus4 = 0;
  int32_t pic_order_cnt_type = 0;
  int32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  bool delta_pic_order_always_zero_flag = false;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  int32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  // Not transmitted: the sum of the offset_for_ref_frame entries in use, so offsets 2 and 4 give
  // 6.
  int32_t expected_delta_per_pic_order_cnt_cycle = 0;
  int32_t offset_for_ref_frame[255] = {};

  int32_t max_num_ref_frames = 0;
  bool gaps_in_frame_num_value_allowed_flag = false;
  int32_t pic_width_in_mbs_minus1 = 0;
  // A map unit is one macroblock row only when frame_mbs_only_flag is set, otherwise two. Both 67
  // with the flag and 33 without it give 1088 lines.
  int32_t pic_height_in_map_units_minus1 = 0;
  bool frame_mbs_only_flag = false;
  bool mb_adaptive_frame_field_flag = false;
  bool direct_8x8_inference_flag = false;
  bool frame_cropping_flag = false;
  // Crop offsets count chroma-dependent units, not luma pixels. In progressive 4:2:0 a bottom
  // offset of 4 removes 8 lines, turning 1088 into 1080.
  int32_t frame_crop_left_offset = 0;
  int32_t frame_crop_right_offset = 0;
  int32_t frame_crop_top_offset = 0;
  int32_t frame_crop_bottom_offset = 0;
  bool vui_parameters_present_flag = false;

  int32_t sar_width = 0;
  int32_t sar_height = 0;
  bool bitstream_restriction_flag = false;
  // Meaningful only with bitstream_restriction_flag; without it, zero doesn't promise that output
  // order equals decode order.
  int32_t max_num_reorder_frames = 0;
  int32_t max_dec_frame_buffering = 0;
  bool video_signal_type_present_flag = false;
  int32_t video_format = 0;
  bool video_full_range_flag = false;
  bool colour_description_present_flag = false;
  // Check colour_description_present_flag before using these three: the code for "unspecified" is
  // 2, and a zero matrix_coefficients would read as RGB.
  int32_t colour_primaries = 0;
  int32_t transfer_characteristics = 0;
  int32_t matrix_coefficients = 0;

  // Zero when separate_colour_plane_flag is set, since each plane is then coded like monochrome;
  // otherwise equal to chroma_format_idc.
  int32_t chroma_array_type = 0;

  struct Size {
    int32_t width;
    int32_t height;
  };
  struct Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
  };
  std::optional<Size> GetCodedSize() const;
  std::optional<Rect> GetVisibleRect() const;
  // 4 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4, 0 unknown.
  int32_t GetChromaSampling() const;
  std::optional<webrtc::ColorSpace> GetColorSpace() const;
};

struct H264Pps {
  int32_t pic_parameter_set_id = 0;
  int32_t seq_parameter_set_id = 0;
  bool entropy_coding_mode_flag = false;
  bool bottom_field_pic_order_in_frame_present_flag = false;
  int32_t num_slice_groups_minus1 = 0;
  int32_t num_ref_idx_l0_default_active_minus1 = 0;
  int32_t num_ref_idx_l1_default_active_minus1 = 0;
  bool weighted_pred_flag = false;
  int32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  int32_t pic_init_qs_minus26 = 0;
  int32_t chroma_qp_index_offset = 0;
  bool deblocking_filter_control_present_flag = false;
  bool constrained_intra_pred_flag = false;
  bool redundant_pic_cnt_present_flag = false;
  bool transform_8x8_mode_flag = false;
  bool pic_scaling_matrix_present_flag = false;
  uint8_t scaling_list4x4[6][16] = {};
  uint8_t scaling_list8x8[6][64] = {};
  // When the PPS ends before this field, its value is that of chroma_qp_index_offset, not zero.
  int32_t second_chroma_qp_index_offset = 0;
};

struct RefPicListModification {
  int32_t modification_of_pic_nums_idc;
  // abs_diff_pic_num_minus1 for idc 0 and 1, long_term_pic_num for idc 2.
  int32_t value;
};

struct PredWeightTable {
  bool luma_weight_flag;
  bool chroma_weight_flag;
  int32_t luma_weight[32];
  int32_t luma_offset[32];
  int32_t chroma_weight[32][2];
  int32_t chroma_offset[32][2];
};

// Which fields count depends on the operation: 1 uses the picture number difference, 2
// long_term_pic_num, 3 the difference and long_term_frame_idx, 4 the maximum, 6
// long_term_frame_idx. Operation 0 ends the list.
struct RefPicMarkingOp {
  int32_t memory_management_control_operation;
  int32_t difference_of_pic_nums_minus1;
  int32_t long_term_pic_num;
  int32_t long_term_frame_idx;
  int32_t max_long_term_frame_idx_plus1;
};

// Members have no initialisers, so a header declared without braces holds indeterminate values
// until they are set.
struct H264SliceHeader {
  enum SliceType { kP = 0, kB = 1, kI = 2, kSP = 3, kSI = 4 };
  bool IsPSlice() const { return slice_type % 5 == kP; }
  bool IsBSlice() const { return slice_type % 5 == kB; }
  bool IsISlice() const { return slice_type % 5 == kI; }
  bool IsSPSlice() const { return slice_type % 5 == kSP; }
  bool IsSISlice() const { return slice_type % 5 == kSI; }

  bool idr_pic_flag;
  int32_t nal_ref_idc;
  const uint8_t* nalu_data;
  int32_t nalu_size;

  int32_t first_mb_in_slice;
  int32_t slice_type;
  int32_t pic_parameter_set_id;
  int32_t frame_num;
  bool field_pic_flag;
  int32_t idr_pic_id;
  int32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt0;
  int32_t delta_pic_order_cnt1;
  int32_t redundant_pic_cnt;
  bool direct_spatial_mv_pred_flag;
  bool num_ref_idx_active_override_flag;
  int32_t num_ref_idx_l0_active_minus1;
  int32_t num_ref_idx_l1_active_minus1;

  bool ref_pic_list_modification_flag_l0;
  bool ref_pic_list_modification_flag_l1;
  RefPicListModification ref_list_l0_modifications[32];
  RefPicListModification ref_list_l1_modifications[32];

  int32_t luma_log2_weight_denom;
  int32_t chroma_log2_weight_denom;
  PredWeightTable pred_weight_table_l0;
  PredWeightTable pred_weight_table_l1;

  bool no_output_of_prior_pics_flag;
  bool long_term_reference_flag;
  bool adaptive_ref_pic_marking_mode_flag;
  RefPicMarkingOp ref_pic_marking[32];

  int32_t cabac_init_idc;
  // Added to 26 + pic_init_qp_minus26 from the PPS: -3 there and 5 here start the slice at QP 28.
  int32_t slice_qp_delta;
  bool sp_for_switch_flag;
  int32_t slice_qs_delta;
  int32_t disable_deblocking_filter_idc;
  int32_t slice_alpha_c0_offset_div2;
  int32_t slice_beta_offset_div2;
};

// payloadType tells which of the structs below applies; they are separate members, not a union, so
// the others keep their zeros.
struct H264SeiMessage {
  enum Type { kRecoveryPoint = 6, kMasteringDisplayColourVolume = 137, kContentLightLevel = 144 };

  int32_t payloadType = 0;
  int32_t payloadSize = 0;
  struct {
    int32_t recovery_frame_cnt;
    bool exact_match_flag;
    bool broken_link_flag;
    int32_t changing_slice_group_idc;
  } recovery_point = {};
  // Chromaticities are in steps of 0.00002 and luminances in steps of 0.0001 cd/m2, so 10000000
  // means 1000 cd/m2.
  struct {
    uint16_t display_primaries[3][2];
    uint16_t white_point[2];
    uint32_t max_display_mastering_luminance;
    uint32_t min_display_mastering_luminance;
  } mastering_display = {};
  struct {
    uint16_t max_content_light_level;
    uint16_t max_pic_average_light_level;
  } content_light_level = {};
};

// Folds mastering-display and content-light-level messages into WebRTC's HDR record.
void ApplyHdrSei(const H264SeiMessage& message, webrtc::HdrMetadata* metadata);

// Keeps every SPS and PPS it has parsed, so slices can refer to sets from earlier access units.
// Used on one thread.
class H264Parser {
 public:
  // Start-code search: whether a start code is in `data`, its offset and size (3 or 4).
  static bool FindStartCode(const uint8_t* data, int32_t size, int32_t* offset,
                            int32_t* start_code_size);

  // Only a raw pointer is held, so the buffer must outlive parsing and any H264Nalu that points
  // into it.
  void SetStream(const uint8_t* data, int32_t size);
  // Forgets the stream; the parameter sets stay.
  void Reset();

  ParseResult AdvanceToNextNalu(H264Nalu* nalu);
  ParseResult ParseSps(int32_t* sps_id);
  ParseResult ParsePps(int32_t* pps_id);
  ParseResult ParseSliceHeader(const H264Nalu& nalu, H264SliceHeader* header);
  ParseResult ParseSei(std::vector<H264SeiMessage>* messages);

  // The map keeps ownership. Look the set up again after parsing another SPS, as one with the same
  // id may replace it.
  const H264Sps* GetSps(int32_t id) const;
  const H264Pps* GetPps(int32_t id) const;

 private:
  ParseResult ParseVui(H264Sps* sps);
  // HRD values aren't kept, but their bits must be consumed to reach the VUI fields behind them.
  ParseResult ParseAndIgnoreHrd(bool* present);
  ParseResult ParseSpsScalingLists(H264Sps* sps);
  ParseResult ParsePpsScalingLists(const H264Sps& sps, H264Pps* pps);
  // Entries are coded as deltas from a running value that starts at 8. A first delta of -8 gives
  // 0, which selects the default list; a later 0 repeats the last entry to the end.
  ParseResult ParseScalingList(int size, uint8_t* list, bool* use_default);
  ParseResult ParseRefPicListModification(int32_t num_ref_idx_active_minus1,
                                          RefPicListModification* modifications);
  ParseResult ParsePredWeightTable(const H264Sps& sps, H264SliceHeader* header);
  // An entry without its own weight stands for 1 << denominator with offset 0, so a denominator of
  // 5 gives weight 32, which leaves samples unscaled.
  ParseResult ParseWeightingFactors(int32_t num_ref_idx_active_minus1, int32_t chroma_array_type,
                                    int32_t luma_log2_weight_denom,
                                    int32_t chroma_log2_weight_denom, PredWeightTable* table);
  ParseResult ParseDecRefPicMarking(H264SliceHeader* header);

  const uint8_t* stream_ = nullptr;
  int32_t bytes_left_ = 0;
  RbspBitReader reader_;
  std::map<int32_t, std::unique_ptr<H264Sps>> sps_;
  std::map<int32_t, std::unique_ptr<H264Pps>> pps_;
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_H264_PARSER_H_
