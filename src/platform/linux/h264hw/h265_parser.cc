/*
 * Turns an H.265 Annex B byte stream into checked parameter sets, slice headers and SEI messages
 * for a hardware decoder. AdvanceToNextNalu finds a start code, points the shared bit reader at
 * the payload and consumes the two-byte NAL header; the parse method that fits the NAL type then
 * reads on from that bit position, so the calls must follow each other in that order. VPS, SPS and
 * PPS objects are built privately and stored by id only once they have parsed completely, so a
 * failed parse leaves the earlier set with that id in place. A PPS needs its SPS stored first, and
 * a slice header needs its PPS, because field widths and limits come from those sets. Helpers at
 * the top supply default scaling lists, the DPB size limit and the derived values used by the
 * parsers.
 */
#include "platform/linux/h264hw/h265_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "rtc_base/checks.h"

namespace streamer::decoder {

namespace {

using Result = H265NaluParser::Result;

// The macros name reader_, InvalidStream and Ok without qualification, so they work only inside
// members (or lambdas in members) where those names resolve. The do/while(0) wrapper makes each
// one a single statement, which the unbraced if/else uses below depend on.
#define READ_BITS_OR_RETURN(n, out)      \
  do {                                   \
    if (!reader_.ReadBits((n), (out)))   \
      return InvalidStream;              \
  } while (0)

// Reads into a local int first because the reader fills an int32_t, while the targets are bool.
// The target is written only when the read succeeds, so a default set by the caller survives a
// failed read.
#define READ_BOOL_OR_RETURN(out)         \
  do {                                   \
    int32_t bit_;                        \
    if (!reader_.ReadBits(1, &bit_))     \
      return InvalidStream;              \
    *(out) = bit_ != 0;                  \
  } while (0)

#define READ_UE_OR_RETURN(out)           \
  do {                                   \
    if (!reader_.ReadUe(out))            \
      return InvalidStream;              \
  } while (0)

#define READ_SE_OR_RETURN(out)           \
  do {                                   \
    if (!reader_.ReadSe(out))            \
      return InvalidStream;              \
  } while (0)

// Bounds checks on coded values go through this macro. Many of them guard a later array index,
// shift or subtraction, so a check has to stay ahead of the code that uses the value.
#define TRUE_OR_RETURN(cond)             \
  do {                                   \
    if (!(cond))                         \
      return InvalidStream;              \
  } while (0)

// Both bounds are inclusive. The value is evaluated twice, so the argument must have no side
// effects.
#define IN_RANGE_OR_RETURN(v, lo, hi) TRUE_OR_RETURN((v) >= (lo) && (v) <= (hi))

// Hands the callee's result on unchanged, so UnsupportedStream or MissingParameterSet from a
// nested call reaches the caller instead of being flattened to InvalidStream.
#define RETURN_IF_FAILED(expr)           \
  do {                                   \
    const Result result_ = (expr);       \
    if (result_ != Ok)                   \
      return result_;                    \
  } while (0)

// Used for the 8x8, 16x16 and 32x32 sizes with matrix ids 0 to 2; the inter table below serves ids
// 3 to 5. The entries are copied as they stand, in the same order in which ParseScalingListData
// stores coded coefficients.
constexpr uint8_t kDefaultIntra8x8[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
constexpr uint8_t kDefaultInter8x8[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 20,
    20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28,
    28, 28, 28, 28, 28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};

// Table E-1.
constexpr int32_t kSarTable[17][2] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// Gives the number of bits needed to code a value in 0..value-1: 1 gives 0, 5 gives 3, 8 gives 3.
// Zero and negative input give 0. The 64-bit shift and the cap of 31 keep the loop defined for the
// largest int32_t.
int32_t CeilLog2(int32_t value) {
  int32_t bits = 0;
  while (bits < 31 && (int64_t{1} << bits) < value)
    ++bits;
  return bits;
}

// Clause A.4.2 with the level table of Table A.8.
int32_t MaxDpbSize(const H265ProfileTierLevel& ptl, int64_t pic_size) {
  // general_level_idc is 30 times the level number, so 93 is level 3.1 and 120 is level 4. A value
  // between two steps falls into the next higher step, and anything above 156 gets the largest
  // picture size.
  const int32_t level = ptl.general_level_idc;
  int64_t max_luma_ps;
  if (level <= 30)
    max_luma_ps = 36864;
  else if (level <= 60)
    max_luma_ps = 122880;
  else if (level <= 63)
    max_luma_ps = 245760;
  else if (level <= 90)
    max_luma_ps = 552960;
  else if (level <= 93)
    max_luma_ps = 983040;
  else if (level <= 123)
    max_luma_ps = 2228224;
  else if (level <= 156)
    max_luma_ps = 8912896;
  else
    max_luma_ps = 35651584;
  // Profiles 1 to 5 have a base of 6 pictures, the others 7. The 12/14 and 8/9 results below are
  // that base scaled by 2 and by 4/3.
  const bool six = ptl.general_profile_idc >= 1 && ptl.general_profile_idc <= 5;
  const int32_t max_dpb_pic_buf = six ? 6 : 7;
  // Smaller pictures allow more buffers within the same memory. At level 93 the limit is 983040
  // samples: 640x480 is 307200, above a quarter (245760) but not above half (491520), so it gets
  // 12, while 1280x720 is 921600, above three quarters (737280), and gets 6.
  if (pic_size <= max_luma_ps / 4)
    return 16;
  if (pic_size <= max_luma_ps / 2)
    return six ? 12 : 14;
  if (pic_size <= 3 * max_luma_ps / 4)
    return six ? 8 : 9;
  return max_dpb_pic_buf;
}

// Resets one list to its default. The two larger sizes also carry a separate DC coefficient, which
// has to be reset together with the 64 entries or a stale DC value would stay beside default
// coefficients.
void CopyDefaultList(int size_id, int matrix_id, H265ScalingListData* data) {
  switch (size_id) {
    case 0:
      // The first 16 is the flat coefficient value and the second is the byte count of a 4x4 list.
      std::memset(data->scaling_list_4x4[matrix_id], 16, 16);
      break;
    case 1:
      std::memcpy(data->scaling_list_8x8[matrix_id], matrix_id < 3 ? kDefaultIntra8x8 : kDefaultInter8x8, 64);
      break;
    case 2:
      std::memcpy(data->scaling_list_16x16[matrix_id], matrix_id < 3 ? kDefaultIntra8x8 : kDefaultInter8x8, 64);
      data->scaling_list_dc_coef_16x16[matrix_id] = 16;
      break;
    case 3:
      std::memcpy(data->scaling_list_32x32[matrix_id], matrix_id < 3 ? kDefaultIntra8x8 : kDefaultInter8x8, 64);
      data->scaling_list_dc_coef_32x32[matrix_id] = 16;
      break;
  }
}

// The returned array has 16 entries for size 0 and 64 for the other sizes. The pointer carries no
// length, so callers must limit themselves to the matching coefficient count.
uint8_t* ListOf(int size_id, int matrix_id, H265ScalingListData* data) {
  switch (size_id) {
    case 0: return data->scaling_list_4x4[matrix_id];
    case 1: return data->scaling_list_8x8[matrix_id];
    case 2: return data->scaling_list_16x16[matrix_id];
    default: return data->scaling_list_32x32[matrix_id];
  }
}

// Lets sums and products be computed in 64 bits and tested before they are narrowed into the
// int32_t fields.
bool InInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

// Fills all six matrices of the 32x32 size too, although ParseScalingListData codes only matrices
// 0 and 3 there. The other four thus hold usable values when this runs before that parser, as it
// does for the SPS.
void FillDefaultScalingLists(H265ScalingListData* data) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    for (int matrix_id = 0; matrix_id < 6; ++matrix_id)
      CopyDefaultList(size_id, matrix_id, data);
  }
}

// Reuses the H.264 overload by repacking the message; the argument type selects that overload, so
// this doesn't recurse. The payload type is passed through unchanged, which relies on both codecs
// using the same numbers for the HDR messages.
void ApplyHdrSei(const H265SeiMessage& message, webrtc::HdrMetadata* metadata) {
  H264SeiMessage converted;
  converted.payloadType = message.payload_type;
  // A raw byte copy, sized by the destination. It requires the H.265 and H.264 structs to have the
  // same layout, so a field added to or reordered in one must be changed in the other as well.
  std::memcpy(&converted.mastering_display, &message.mastering_display, sizeof(converted.mastering_display));
  std::memcpy(&converted.content_light_level, &message.content_light_level,
              sizeof(converted.content_light_level));
  ApplyHdrSei(converted, metadata);
}

// Works from chroma_format_idc rather than chroma_array_type, so a 4:4:4 stream with separately
// coded colour planes still reports 3. Monochrome maps to 4, not to 0.
int32_t H265Sps::GetChromaSampling() const {
  switch (chroma_format_idc) {
    case 0: return 4;
    case 1: return 1;
    case 2: return 2;
    default: return 3;
  }
}

// Adds the conformance window and the default display window and converts their chroma-unit
// offsets to luma samples. For 4:2:0 video coded as 1920x1088 with a bottom offset of 4, bottom is
// 1088 - 4 * 2 = 1080. The right and bottom edges are exclusive coordinates, not widths.
H265Sps::Rect H265Sps::GetVisibleRect() const {
  const H265VuiParameters& vui = vui_parameters;
  // Widened to 64 bits before adding, since the offsets are Exp-Golomb values that can be large
  // enough to overflow an int32_t sum or product.
  const int64_t left = (int64_t{conf_win_left_offset} + vui.def_disp_win_left_offset) * sub_width_c;
  const int64_t right = int64_t{pic_width_in_luma_samples} -
                        (int64_t{conf_win_right_offset} + vui.def_disp_win_right_offset) * sub_width_c;
  const int64_t top = (int64_t{conf_win_top_offset} + vui.def_disp_win_top_offset) * sub_height_c;
  const int64_t bottom = int64_t{pic_height_in_luma_samples} -
                         (int64_t{conf_win_bottom_offset} + vui.def_disp_win_bottom_offset) * sub_height_c;
  // An empty or inverted window falls back to the whole coded picture, so callers get a rectangle
  // with a positive area for any picture with positive dimensions.
  if (left < 0 || top < 0 || right <= left || bottom <= top)
    return Rect{0, 0, pic_width_in_luma_samples, pic_height_in_luma_samples};
  return Rect{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right),
              static_cast<int32_t>(bottom)};
}

// Yields a value only if the stream carries a colour description. A code point that the WebRTC
// enums don't accept makes the whole result empty, so a caller doesn't get a half-filled colour
// space.
std::optional<webrtc::ColorSpace> H265Sps::GetColorSpace() const {
  if (!vui_parameters_present_flag || !vui_parameters.colour_description_present_flag)
    return std::nullopt;
  const H265VuiParameters& vui = vui_parameters;
  webrtc::ColorSpace space;
  if (!space.set_primaries_from_uint8(static_cast<uint8_t>(vui.colour_primaries)) ||
      !space.set_transfer_from_uint8(static_cast<uint8_t>(vui.transfer_characteristics)) ||
      !space.set_matrix_from_uint8(static_cast<uint8_t>(vui.matrix_coeffs))) {
    return std::nullopt;
  }
  space.set_range_from_uint8(static_cast<uint8_t>(
      vui.video_full_range_flag ? webrtc::ColorSpace::RangeID::kFull : webrtc::ColorSpace::RangeID::kLimited));
  return space;
}

// Shifts profile numbers 2 to 11 down by one, so 2 becomes 1 and 11 becomes 10. Profile 1 becomes
// 0, and so does any number outside the range, which makes 0 the fallback as well.
int32_t MapH265Profile(int32_t general_profile_idc) {
  return general_profile_idc >= 2 && general_profile_idc <= 11 ? general_profile_idc - 1 : 0;
}

// Counts the reference pictures the current picture may use, from the short-term and long-term
// sets. ParseSliceHeader uses it to size list entries, so it must be called only after the
// reference picture set fields have been parsed.
int32_t H265SliceHeader::GetNumPicTotalCurr(const H265Sps& sps) const {
  // An index equal to the number of SPS sets means that the slice carries its own set. That value
  // is one past the last SPS entry in use, so it must be tested before indexing the SPS array.
  const H265StRefPicSet& set =
      curr_rps_idx == sps.num_short_term_ref_pic_sets ? st_ref_pic_set : sps.st_ref_pic_set[curr_rps_idx];
  int32_t total = 0;
  // The flags count as 0 or 1. With s0 flags {1, 0}, s1 flag {1} and one used long-term picture,
  // the total is 3; pictures kept only for later pictures are left out.
  for (int i = 0; i < set.num_negative_pics; ++i)
    total += set.used_by_curr_pic_s0[i];
  for (int i = 0; i < set.num_positive_pics; ++i)
    total += set.used_by_curr_pic_s1[i];
  for (int i = 0; i < num_long_term_sps + num_long_term_pics; ++i)
    total += used_by_curr_pic_lt[i];
  return total;
}

// --- H265NaluParser ----------------------------------------------------------------------------

void H265NaluParser::SetStream(const uint8_t* data, int32_t size) {
  stream_ = data;
  // A null buffer is treated as empty whatever size was passed, so the next AdvanceToNextNalu
  // reports EndOfStream.
  bytes_left_ = data ? size : 0;
  nalu_begin_ = nullptr;
  nalu_size_ = 0;
}

void H265NaluParser::Reset() {
  stream_ = nullptr;
  bytes_left_ = 0;
  nalu_begin_ = nullptr;
  nalu_size_ = 0;
}

// Finds the next start code, takes everything up to the following one (or the end of the buffer)
// as the payload and reads the NAL header. On Ok the bit reader stands just after the 16-bit
// header, where the parse methods begin.
Result H265NaluParser::AdvanceToNextNalu(H265Nalu* nalu) {
  int32_t start_offset = 0;
  int32_t start_code_size = 0;
  if (!stream_ || bytes_left_ < 1 ||
      !H264Parser::FindStartCode(stream_, bytes_left_, &start_offset, &start_code_size)) {
    Reset();
    return EndOfStream;
  }
  // Drops the bytes in front of the start code, so that the sizes below count from the start code
  // itself.
  stream_ += start_offset;
  bytes_left_ -= start_offset;
  const uint8_t* payload = stream_ + start_code_size;
  const int32_t max_payload = bytes_left_ - start_code_size;
  int32_t payload_size = max_payload;
  int32_t next_offset = 0;
  int32_t next_size = 0;
  // Without a second start code the NAL unit runs to the end of the buffer. With one at offset 100
  // of the payload, payload_size is 100 and the next call begins at that start code.
  if (max_payload > 0 && H264Parser::FindStartCode(payload, max_payload, &next_offset, &next_size))
    payload_size = next_offset;
  if (payload_size <= 0 || !reader_.Initialize(payload, payload_size)) {
    Reset();
    return EndOfStream;
  }
  nalu->data = payload;
  nalu->size = payload_size;
  nalu->nal_unit_type = 0;
  nalu->nuh_layer_id = 0;
  nalu->nuh_temporal_id_plus1 = 0;
  nalu_begin_ = payload;
  nalu_size_ = payload_size;
  // The position moves past this NAL unit before its header is checked. If the header turns out to
  // be invalid, the next call goes on with the following NAL unit instead of meeting the same one
  // again.
  stream_ += start_code_size + payload_size;
  bytes_left_ -= start_code_size + payload_size;

  // The header is 1 + 6 + 6 + 3 = 16 bits. The temporal id is coded plus one and zero is refused,
  // so ParseSliceHeader can subtract one without getting a negative id.
  int32_t forbidden_zero_bit;
  READ_BITS_OR_RETURN(1, &forbidden_zero_bit);
  TRUE_OR_RETURN(forbidden_zero_bit == 0);
  READ_BITS_OR_RETURN(6, &nalu->nal_unit_type);
  READ_BITS_OR_RETURN(6, &nalu->nuh_layer_id);
  READ_BITS_OR_RETURN(3, &nalu->nuh_temporal_id_plus1);
  TRUE_OR_RETURN(nalu->nuh_temporal_id_plus1 != 0);
  return Ok;
}

// --- H265Parser --------------------------------------------------------------------------------

H265Parser::H265Parser() = default;
H265Parser::~H265Parser() = default;

// The pointer stays owned by the map. It is valid until a VPS with the same id is parsed again,
// since that replaces and destroys the object; the SPS and PPS getters follow the same rule.
const H265Vps* H265Parser::GetVps(int32_t id) const {
  auto it = vps_.find(id);
  return it == vps_.end() ? nullptr : it->second.get();
}

const H265Sps* H265Parser::GetSps(int32_t id) const {
  auto it = sps_.find(id);
  return it == sps_.end() ? nullptr : it->second.get();
}

const H265Pps* H265Parser::GetPps(int32_t id) const {
  auto it = pps_.find(id);
  return it == pps_.end() ? nullptr : it->second.get();
}

// Reads and discards in chunks of at most 31 bits, because the reader returns its value in an
// int32_t. 64 bits become reads of 31, 31 and 2. A count of zero or less reads nothing and returns
// Ok.
Result H265Parser::SkipBits(int32_t bits) {
  int32_t ignored;
  while (bits > 0) {
    const int32_t n = std::min(bits, 31);
    READ_BITS_OR_RETURN(n, &ignored);
    bits -= n;
  }
  return Ok;
}

// Reads the general profile only when profile_present is set, but reads the level in either case.
// Sub-layer profiles and levels are stepped over purely to keep the bit position right.
Result H265Parser::ParseProfileTierLevel(bool profile_present, int32_t max_sub_layers_minus1,
                                         H265ProfileTierLevel* out) {
  if (profile_present) {
    int32_t profile_space;
    READ_BITS_OR_RETURN(2, &profile_space);
    TRUE_OR_RETURN(profile_space == 0);
    // The general profile part adds up to 88 bits: 2 + 1 + 5, 32 compatibility flags, 4 source and
    // constraint flags, then 7 + 1 + 36. A change to one of the skips has to keep that sum, or
    // everything after it is misread.
    RETURN_IF_FAILED(SkipBits(1));  // general_tier_flag
    READ_BITS_OR_RETURN(5, &out->general_profile_idc);
    IN_RANGE_OR_RETURN(out->general_profile_idc, 0, 11);
    int32_t high;
    int32_t low;
    // The 32 flags are read in two halves because a full 32-bit value doesn't fit the non-negative
    // range of the reader's int32_t.
    READ_BITS_OR_RETURN(16, &high);
    READ_BITS_OR_RETURN(16, &low);
    out->general_profile_compatibility_flags = (static_cast<uint32_t>(high) << 16) | static_cast<uint32_t>(low);
    READ_BOOL_OR_RETURN(&out->general_progressive_source_flag);
    READ_BOOL_OR_RETURN(&out->general_interlaced_source_flag);
    // A stream marked interlaced only is reported as UnsupportedStream, which lets the caller tell
    // it from a damaged one. A stream with both flags set is accepted.
    if (out->general_interlaced_source_flag && !out->general_progressive_source_flag)
      return UnsupportedStream;
    READ_BOOL_OR_RETURN(&out->general_non_packed_constraint_flag);
    READ_BOOL_OR_RETURN(&out->general_frame_only_constraint_flag);
    RETURN_IF_FAILED(SkipBits(7));
    READ_BOOL_OR_RETURN(&out->general_one_picture_only_constraint_flag);
    RETURN_IF_FAILED(SkipBits(36));
  }
  READ_BITS_OR_RETURN(8, &out->general_level_idc);
  // Callers pass a 3-bit count, so at most seven entries are used here, even in ParseVps, which
  // rejects 7 only after this call.
  bool sub_layer_profile_present[8] = {};
  bool sub_layer_level_present[8] = {};
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    READ_BOOL_OR_RETURN(&sub_layer_profile_present[i]);
    READ_BOOL_OR_RETURN(&sub_layer_level_present[i]);
  }
  // When there are sub-layers, the flag pairs are padded to eight. With two sub-layer entries, 4
  // flag bits are followed by 6 skipped pairs, giving 16 bits; with none, no padding is coded.
  if (max_sub_layers_minus1 > 0) {
    for (int i = max_sub_layers_minus1; i < 8; ++i)
      RETURN_IF_FAILED(SkipBits(2));
  }
  // This loop has to come after all flag pairs and the padding, since the payloads are stored
  // together behind them. A sub-layer profile is 88 bits, as for the general one, and a level is
  // 8.
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    if (sub_layer_profile_present[i])
      RETURN_IF_FAILED(SkipBits(88));
    if (sub_layer_level_present[i])
      RETURN_IF_FAILED(SkipBits(8));
  }
  return Ok;
}

// Steps over one set of per-buffer values. cpb_cnt is the real count, not the minus-one value from
// the stream. The Exp-Golomb codes vary in length, so they must be read rather than skipped by a
// fixed width.
Result H265Parser::ParseAndIgnoreSubLayerHrd(int32_t cpb_cnt, bool sub_pic_hrd_params_present) {
  int32_t ignored;
  for (int i = 0; i < cpb_cnt; ++i) {
    READ_UE_OR_RETURN(&ignored);  // bit_rate_value_minus1
    READ_UE_OR_RETURN(&ignored);  // cpb_size_value_minus1
    if (sub_pic_hrd_params_present) {
      READ_UE_OR_RETURN(&ignored);
      READ_UE_OR_RETURN(&ignored);
    }
    RETURN_IF_FAILED(SkipBits(1));  // cbr_flag
  }
  return Ok;
}

// Keeps no HRD value; it exists because the fields that follow can be reached only by walking
// through this variable-length structure. ParseVps and ParseVui both depend on it ending at the
// exact bit.
Result H265Parser::ParseAndIgnoreHrd(bool common_inf_present, int32_t max_sub_layers_minus1) {
  bool nal_hrd = false;
  bool vcl_hrd = false;
  bool sub_pic_hrd_params_present = false;
  if (common_inf_present) {
    READ_BOOL_OR_RETURN(&nal_hrd);
    READ_BOOL_OR_RETURN(&vcl_hrd);
    if (nal_hrd || vcl_hrd) {
      READ_BOOL_OR_RETURN(&sub_pic_hrd_params_present);
      // The sub-picture fields come in two separate places: 19 bits here and 4 more after the two
      // scale fields. The order of the skips follows the bitstream.
      if (sub_pic_hrd_params_present)
        RETURN_IF_FAILED(SkipBits(8 + 5 + 1 + 5));
      RETURN_IF_FAILED(SkipBits(4 + 4));
      if (sub_pic_hrd_params_present)
        RETURN_IF_FAILED(SkipBits(4));
      RETURN_IF_FAILED(SkipBits(5 + 5 + 5));
    }
  }
  for (int i = 0; i <= max_sub_layers_minus1; ++i) {
    bool fixed_pic_rate_general = false;
    bool fixed_pic_rate_within_cvs = false;
    bool low_delay_hrd = false;
    int32_t cpb_cnt_minus1 = 0;
    int32_t ignored;
    // A rate that is fixed in general is also fixed within the coded video sequence, so the second
    // flag isn't coded then. Exactly one of the duration and the low-delay flag follows, depending
    // on the result.
    READ_BOOL_OR_RETURN(&fixed_pic_rate_general);
    if (!fixed_pic_rate_general)
      READ_BOOL_OR_RETURN(&fixed_pic_rate_within_cvs);
    else
      fixed_pic_rate_within_cvs = true;
    if (fixed_pic_rate_within_cvs)
      READ_UE_OR_RETURN(&ignored);  // elemental_duration_in_tc_minus1
    else
      READ_BOOL_OR_RETURN(&low_delay_hrd);
    // With low delay no buffer count is coded and the zero default stands for one buffer.
    // Otherwise the coded 0..31 means 1 to 32 entries, which bounds the loops in
    // ParseAndIgnoreSubLayerHrd.
    if (!low_delay_hrd) {
      READ_UE_OR_RETURN(&cpb_cnt_minus1);
      IN_RANGE_OR_RETURN(cpb_cnt_minus1, 0, 31);
    }
    if (nal_hrd)
      RETURN_IF_FAILED(ParseAndIgnoreSubLayerHrd(cpb_cnt_minus1 + 1, sub_pic_hrd_params_present));
    if (vcl_hrd)
      RETURN_IF_FAILED(ParseAndIgnoreSubLayerHrd(cpb_cnt_minus1 + 1, sub_pic_hrd_params_present));
  }
  return Ok;
}

// Walks the extension as far as the per-layer dimension ids and records the layer whose auxiliary
// id marks it as alpha. The rest of the extension stays unread, which is fine because ParseVps
// reads nothing after this call.
Result H265Parser::ParseVpsExtension(H265Vps* vps) {
  // Only far enough to find the auxiliary alpha layer.
  if (vps->vps_max_layers_minus1 > 0 && vps->vps_base_layer_internal_flag) {
    // This block repeats only the level and sub-layer part, hence the false argument. The values
    // go to a scratch object so that the base layer's profile and level stay untouched.
    H265ProfileTierLevel ignored;
    RETURN_IF_FAILED(ParseProfileTierLevel(false, vps->vps_max_sub_layers_minus1, &ignored));
  }
  bool splitting_flag;
  READ_BOOL_OR_RETURN(&splitting_flag);
  bool scalability_mask[16];
  int32_t num_scalability_types = 0;
  for (int i = 0; i < 16; ++i) {
    READ_BOOL_OR_RETURN(&scalability_mask[i]);
    num_scalability_types += scalability_mask[i];
  }
  int32_t dimension_id_len[16] = {};
  // With the splitting flag the last dimension's length isn't coded, so one fewer is read. Each
  // length is coded minus one, giving 1 to 8 bits.
  for (int j = 0; j < num_scalability_types - (splitting_flag ? 1 : 0); ++j) {
    READ_BITS_OR_RETURN(3, &dimension_id_len[j]);
    ++dimension_id_len[j];
  }
  int32_t dim_bit_offset[17] = {};
  for (int j = 1; j < num_scalability_types; ++j)
    dim_bit_offset[j] = dim_bit_offset[j - 1] + dimension_id_len[j - 1];
  // When splitting, the dimension ids are bit fields of the 6-bit layer id and the last field
  // takes the bits left over. The check keeps at least one bit for it. A first length of 2 with
  // two dimensions gives offsets 0, 2 and 6.
  if (splitting_flag && num_scalability_types > 0) {
    TRUE_OR_RETURN(dim_bit_offset[num_scalability_types - 1] <= 5);
    dimension_id_len[num_scalability_types - 1] = 6 - dim_bit_offset[num_scalability_types - 1];
    dim_bit_offset[num_scalability_types] = 6;
  }
  bool nuh_layer_id_present;
  READ_BOOL_OR_RETURN(&nuh_layer_id_present);
  // Caps the loop at layer 62, although the 6-bit field can hold 63.
  const int32_t layers = std::min(vps->vps_max_layers_minus1, 62);
  for (int i = 1; i <= layers; ++i) {
    // The layer index doubles as the layer id unless an explicit id is coded.
    int32_t layer_id = i;
    if (nuh_layer_id_present)
      READ_BITS_OR_RETURN(6, &layer_id);
    int32_t dimension_id[16] = {};
    for (int j = 0; j < num_scalability_types; ++j) {
      if (!splitting_flag) {
        READ_BITS_OR_RETURN(dimension_id_len[j], &dimension_id[j]);
      } else {
        // Cuts bits [offset j, offset j+1) out of the layer id. With offsets 0, 2, 6 and layer id
        // 13 (binary 001101), the first id is 13 & 3 = 1 and the second is 13 >> 2 = 3.
        dimension_id[j] = (layer_id & ((1 << dim_bit_offset[j + 1]) - 1)) >> dim_bit_offset[j];
      }
    }
    // ScalabilityId index of AuxId (dimension 3) among the dimensions present.
    if (scalability_mask[3]) {
      // dimension_id holds only the dimensions present, so the position of dimension 3 is the
      // number of set flags before it. With flags 1 and 3 set, the index is 1. If several layers
      // qualify, the last one wins.
      int32_t index = 0;
      for (int s = 0; s < 3; ++s)
        index += scalability_mask[s];
      if (dimension_id[index] == 1)
        vps->aux_alpha_layer_id = layer_id;
    }
  }
  return Ok;
}

// Reads the VPS into a fresh object and stores it only at the end. Any early return frees that
// object and leaves both *vps_id and the stored set unchanged.
Result H265Parser::ParseVps(int32_t* vps_id) {
  auto vps = std::make_unique<H265Vps>();
  READ_BITS_OR_RETURN(4, &vps->vps_video_parameter_set_id);
  READ_BOOL_OR_RETURN(&vps->vps_base_layer_internal_flag);
  READ_BOOL_OR_RETURN(&vps->vps_base_layer_available_flag);
  READ_BITS_OR_RETURN(6, &vps->vps_max_layers_minus1);
  READ_BITS_OR_RETURN(3, &vps->vps_max_sub_layers_minus1);
  READ_BOOL_OR_RETURN(&vps->vps_temporal_id_nesting_flag);
  RETURN_IF_FAILED(SkipBits(16));
  RETURN_IF_FAILED(ParseProfileTierLevel(true, vps->vps_max_sub_layers_minus1, &vps->profile_tier_level));
  // The per-sub-layer loops below index up to this value, so it has to be limited before them. The
  // 3-bit field could otherwise hold 7.
  TRUE_OR_RETURN(vps->vps_max_sub_layers_minus1 <= 6);
  bool ordering_info_present;
  READ_BOOL_OR_RETURN(&ordering_info_present);
  // Without per-layer ordering info the stream codes one entry, for the highest sub-layer, and the
  // block after the loop copies it down to the lower ones.
  const int first = ordering_info_present ? 0 : vps->vps_max_sub_layers_minus1;
  for (int i = first; i <= vps->vps_max_sub_layers_minus1; ++i) {
    READ_UE_OR_RETURN(&vps->vps_max_dec_pic_buffering_minus1[i]);
    IN_RANGE_OR_RETURN(vps->vps_max_dec_pic_buffering_minus1[i], 0, 15);
    READ_UE_OR_RETURN(&vps->vps_max_num_reorder_pics[i]);
    IN_RANGE_OR_RETURN(vps->vps_max_num_reorder_pics[i], 0, vps->vps_max_dec_pic_buffering_minus1[i]);
    // Higher sub-layers may not need fewer buffers or reorder pictures than lower ones. The
    // comparison starts after the first coded entry, because the one before it hasn't been read.
    if (i > first) {
      TRUE_OR_RETURN(vps->vps_max_dec_pic_buffering_minus1[i] >= vps->vps_max_dec_pic_buffering_minus1[i - 1]);
      TRUE_OR_RETURN(vps->vps_max_num_reorder_pics[i] >= vps->vps_max_num_reorder_pics[i - 1]);
    }
    READ_UE_OR_RETURN(&vps->vps_max_latency_increase_plus1[i]);
  }
  if (!ordering_info_present) {
    for (int i = 0; i < vps->vps_max_sub_layers_minus1; ++i) {
      vps->vps_max_dec_pic_buffering_minus1[i] = vps->vps_max_dec_pic_buffering_minus1[vps->vps_max_sub_layers_minus1];
      vps->vps_max_num_reorder_pics[i] = vps->vps_max_num_reorder_pics[vps->vps_max_sub_layers_minus1];
      vps->vps_max_latency_increase_plus1[i] = vps->vps_max_latency_increase_plus1[vps->vps_max_sub_layers_minus1];
    }
  }
  READ_BITS_OR_RETURN(6, &vps->vps_max_layer_id);
  READ_UE_OR_RETURN(&vps->vps_num_layer_sets_minus1);
  IN_RANGE_OR_RETURN(vps->vps_num_layer_sets_minus1, 0, 1023);
  // Each further layer set is a row of one flag per layer id. With a maximum layer id of 5, that
  // is 6 bits for each set after the first.
  for (int i = 1; i <= vps->vps_num_layer_sets_minus1; ++i)
    RETURN_IF_FAILED(SkipBits(vps->vps_max_layer_id + 1));
  bool timing_info_present;
  READ_BOOL_OR_RETURN(&timing_info_present);
  if (timing_info_present) {
    // Steps over two 32-bit timing fields, the tick unit and the time scale.
    RETURN_IF_FAILED(SkipBits(64));
    bool poc_proportional;
    READ_BOOL_OR_RETURN(&poc_proportional);
    int32_t ignored;
    if (poc_proportional)
      READ_UE_OR_RETURN(&ignored);
    int32_t num_hrd_parameters;
    READ_UE_OR_RETURN(&num_hrd_parameters);
    IN_RANGE_OR_RETURN(num_hrd_parameters, 0, vps->vps_num_layer_sets_minus1 + 1);
    for (int i = 0; i < num_hrd_parameters; ++i) {
      int32_t hrd_layer_set_idx;
      READ_UE_OR_RETURN(&hrd_layer_set_idx);
      IN_RANGE_OR_RETURN(hrd_layer_set_idx, vps->vps_base_layer_internal_flag ? 0 : 1,
                         vps->vps_num_layer_sets_minus1 + 1);
      // The first HRD structure carries its common part without a flag; the later ones say whether
      // they have it.
      bool cprms_present = true;
      if (i > 0)
        READ_BOOL_OR_RETURN(&cprms_present);
      RETURN_IF_FAILED(ParseAndIgnoreHrd(cprms_present, vps->vps_max_sub_layers_minus1));
    }
  }
  bool extension;
  READ_BOOL_OR_RETURN(&extension);
  if (extension) {
    // vps_extension_alignment_bit_equal_to_one up to the byte boundary.
    while (reader_.BitsLeft() % 8 != 0)
      RETURN_IF_FAILED(SkipBits(1));
    RETURN_IF_FAILED(ParseVpsExtension(vps.get()));
  }
  *vps_id = vps->vps_video_parameter_set_id;
  // The id is copied out before the move, because the local pointer is empty afterwards. The
  // assignment destroys an earlier VPS with the same id, along with the target of any pointer
  // obtained from GetVps.
  vps_[*vps_id] = std::move(vps);
  return Ok;
}

// Reads the lists in place into data, in size and matrix order. A list may be copied from an
// earlier matrix of the same size, so that order matters. Coefficients are stored in coded order
// and not rearranged into rows.
Result H265Parser::ParseScalingListData(H265ScalingListData* data) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    // For 32x32 only matrices 0 and 3 are coded, so the step is 3. The remaining 32x32 entries
    // keep whatever the caller had put there.
    for (int matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
      bool pred_mode;
      READ_BOOL_OR_RETURN(&pred_mode);
      // Evaluates to 16 for size 0 and 64 for size 1. The larger sizes would give 256 and 1024 but
      // are coded as 64 values plus a DC coefficient, hence the cap.
      const int coefs = std::min(64, 1 << (4 + (size_id << 1)));
      if (!pred_mode) {
        int32_t delta;
        READ_UE_OR_RETURN(&delta);
        // delta counts backwards in coded matrices, so the limit keeps the source index at zero or
        // above. For 32x32, matrix 3 allows a delta of 0 or 1, and 1 refers to matrix 0.
        IN_RANGE_OR_RETURN(delta, 0, size_id == 3 ? matrix_id / 3 : matrix_id);
        // Zero doesn't mean a copy of the same list; it selects the built-in default.
        if (delta == 0) {
          CopyDefaultList(size_id, matrix_id, data);
        } else {
          const int ref = matrix_id - delta * (size_id == 3 ? 3 : 1);
          std::memcpy(ListOf(size_id, matrix_id, data), ListOf(size_id, ref, data), coefs);
          // The DC value lives in its own array, so a copied list has to bring it along
          // explicitly.
          if (size_id == 2)
            data->scaling_list_dc_coef_16x16[matrix_id] = data->scaling_list_dc_coef_16x16[ref];
          else if (size_id == 3)
            data->scaling_list_dc_coef_32x32[matrix_id] = data->scaling_list_dc_coef_32x32[ref];
        }
      } else {
        // The running predictor starts at 8, or at the DC value for the larger sizes. The DC is
        // coded minus 8, so the range -7..247 becomes 1..255, which fits a byte and can't be zero.
        int32_t next_coef = 8;
        if (size_id > 1) {
          int32_t dc;
          READ_SE_OR_RETURN(&dc);
          IN_RANGE_OR_RETURN(dc, -7, 247);
          next_coef = dc + 8;
          if (size_id == 2)
            data->scaling_list_dc_coef_16x16[matrix_id] = static_cast<uint8_t>(next_coef);
          else
            data->scaling_list_dc_coef_32x32[matrix_id] = static_cast<uint8_t>(next_coef);
        }
        uint8_t* list = ListOf(size_id, matrix_id, data);
        for (int i = 0; i < coefs; ++i) {
          int32_t delta;
          READ_SE_OR_RETURN(&delta);
          IN_RANGE_OR_RETURN(delta, -128, 127);
          // Wraps to 0..255. Adding 256 first keeps the operand of % non-negative: from 8, a delta
          // of -20 gives 244; from 250, a delta of 10 gives 4.
          next_coef = (next_coef + delta + 256) % 256;
          list[i] = static_cast<uint8_t>(next_coef);
        }
      }
    }
  }
  return Ok;
}

// Parses one short-term reference picture set, either coded directly or derived from an earlier
// SPS set. It serves both the SPS loop and the slice header; in the slice st_rps_idx equals the
// number of SPS sets, so the reference lies among those. The SPS ordering info must already be
// filled in.
Result H265Parser::ParseStRefPicSet(int32_t st_rps_idx, const H265Sps& sps, H265StRefPicSet* out,
                                    bool in_slice_header) {
  // The limit comes from the highest sub-layer, which ParseSps has already held to at most 15. The
  // combined count of negative and positive pictures must stay within it.
  const int32_t max_pics = sps.sps_max_dec_pic_buffering_minus1[sps.sps_max_sub_layers_minus1];
  bool inter_rps_pred = false;
  // The first set has no predecessor, so the flag isn't coded for it and the set is coded
  // directly.
  if (st_rps_idx != 0)
    READ_BOOL_OR_RETURN(&inter_rps_pred);
  if (inter_rps_pred) {
    // Inside the SPS the reference is always the set just before this one; only a slice codes a
    // distance. The range check keeps ref_idx from going below zero.
    int32_t delta_idx_minus1 = 0;
    if (in_slice_header) {
      READ_UE_OR_RETURN(&delta_idx_minus1);
      IN_RANGE_OR_RETURN(delta_idx_minus1, 0, st_rps_idx - 1);
    }
    const int32_t ref_idx = st_rps_idx - (delta_idx_minus1 + 1);
    bool delta_rps_sign;
    int32_t abs_delta_rps_minus1;
    READ_BOOL_OR_RETURN(&delta_rps_sign);
    READ_UE_OR_RETURN(&abs_delta_rps_minus1);
    IN_RANGE_OR_RETURN(abs_delta_rps_minus1, 0, 32767);
    // The bool turns into a factor of 1 or -1. A set sign with abs_delta_rps_minus1 of 2 gives -3;
    // the result can't be zero.
    const int32_t delta_rps = (1 - 2 * delta_rps_sign) * (abs_delta_rps_minus1 + 1);
    const H265StRefPicSet& ref = sps.st_ref_pic_set[ref_idx];
    bool used_by_curr_pic[33] = {};
    bool use_delta[33];
    // The loop runs one past the reference set's pictures, because the last flag pair belongs to
    // the reference picture itself, whose offset is delta_rps. Entries are numbered negatives
    // first, then positives, then that extra one. use_delta is coded only for entries that the
    // current picture doesn't use, and is true otherwise.
    for (int j = 0; j <= ref.num_delta_pocs; ++j) {
      READ_BOOL_OR_RETURN(&used_by_curr_pic[j]);
      use_delta[j] = true;
      if (!used_by_curr_pic[j])
        READ_BOOL_OR_RETURN(&use_delta[j]);
    }
    if (in_slice_header)
      out->rps_idx_num_delta_pocs = ref.num_delta_pocs;
    // Equations 7-61 and 7-62.
    int i = 0;
    // Offsets are shifted by delta_rps and sorted again by distance. With s0 {-1, -3}, s1 {2},
    // delta_rps -1 and all entries kept, 2 becomes 1 and is no longer negative here, then -1
    // itself is added, then -2 and -4, giving s0 {-1, -2, -4}. Visiting the positives backwards
    // first is what yields the nearest-first order.
    for (int j = ref.num_positive_pics - 1; j >= 0; --j) {
      const int32_t d_poc = ref.delta_poc_s1[j] + delta_rps;
      if (d_poc < 0 && use_delta[ref.num_negative_pics + j]) {
        // The check stands before the writes, since the total count is compared with max_pics only
        // at the end of the method.
        TRUE_OR_RETURN(i < 16);
        out->delta_poc_s0[i] = d_poc;
        out->used_by_curr_pic_s0[i++] = used_by_curr_pic[ref.num_negative_pics + j];
      }
    }
    if (delta_rps < 0 && use_delta[ref.num_delta_pocs]) {
      TRUE_OR_RETURN(i < 16);
      out->delta_poc_s0[i] = delta_rps;
      out->used_by_curr_pic_s0[i++] = used_by_curr_pic[ref.num_delta_pocs];
    }
    for (int j = 0; j < ref.num_negative_pics; ++j) {
      const int32_t d_poc = ref.delta_poc_s0[j] + delta_rps;
      if (d_poc < 0 && use_delta[j]) {
        TRUE_OR_RETURN(i < 16);
        out->delta_poc_s0[i] = d_poc;
        out->used_by_curr_pic_s0[i++] = used_by_curr_pic[j];
      }
    }
    out->num_negative_pics = i;
    // The mirror image for positive offsets: negatives that moved above zero, then delta_rps
    // itself, then the shifted positives. In the example above only 2 - 1 = 1 qualifies, so s1
    // becomes {1}. An entry that lands exactly on zero goes into neither list, as it would be the
    // current picture.
    i = 0;
    for (int j = ref.num_negative_pics - 1; j >= 0; --j) {
      const int32_t d_poc = ref.delta_poc_s0[j] + delta_rps;
      if (d_poc > 0 && use_delta[j]) {
        TRUE_OR_RETURN(i < 16);
        out->delta_poc_s1[i] = d_poc;
        out->used_by_curr_pic_s1[i++] = used_by_curr_pic[j];
      }
    }
    if (delta_rps > 0 && use_delta[ref.num_delta_pocs]) {
      TRUE_OR_RETURN(i < 16);
      out->delta_poc_s1[i] = delta_rps;
      out->used_by_curr_pic_s1[i++] = used_by_curr_pic[ref.num_delta_pocs];
    }
    for (int j = 0; j < ref.num_positive_pics; ++j) {
      const int32_t d_poc = ref.delta_poc_s1[j] + delta_rps;
      if (d_poc > 0 && use_delta[ref.num_negative_pics + j]) {
        TRUE_OR_RETURN(i < 16);
        out->delta_poc_s1[i] = d_poc;
        out->used_by_curr_pic_s1[i++] = used_by_curr_pic[ref.num_negative_pics + j];
      }
    }
    out->num_positive_pics = i;
  } else {
    READ_UE_OR_RETURN(&out->num_negative_pics);
    READ_UE_OR_RETURN(&out->num_positive_pics);
    // These checks must come before the loops, which write one array entry for each picture.
    IN_RANGE_OR_RETURN(out->num_negative_pics, 0, max_pics);
    IN_RANGE_OR_RETURN(out->num_positive_pics, 0, max_pics - out->num_negative_pics);
    int32_t poc = 0;
    for (int i = 0; i < out->num_negative_pics; ++i) {
      int32_t delta_minus1;
      READ_UE_OR_RETURN(&delta_minus1);
      IN_RANGE_OR_RETURN(delta_minus1, 0, 32767);
      // Offsets accumulate away from the current picture. Coded values 0 and 1 give -1 and then
      // -3; the positive loop does the same upwards, starting again from zero.
      poc -= delta_minus1 + 1;
      out->delta_poc_s0[i] = poc;
      READ_BOOL_OR_RETURN(&out->used_by_curr_pic_s0[i]);
    }
    poc = 0;
    for (int i = 0; i < out->num_positive_pics; ++i) {
      int32_t delta_minus1;
      READ_UE_OR_RETURN(&delta_minus1);
      IN_RANGE_OR_RETURN(delta_minus1, 0, 32767);
      poc += delta_minus1 + 1;
      out->delta_poc_s1[i] = poc;
      READ_BOOL_OR_RETURN(&out->used_by_curr_pic_s1[i]);
    }
  }
  // Repeats the limit for the derived branch, whose counts are known only after all the candidates
  // have been filtered.
  IN_RANGE_OR_RETURN(out->num_negative_pics, 0, max_pics);
  IN_RANGE_OR_RETURN(out->num_positive_pics, 0, max_pics - out->num_negative_pics);
  out->num_delta_pocs = out->num_negative_pics + out->num_positive_pics;
  return Ok;
}

// Reads the VUI, keeping colour, aspect ratio, display window and restriction fields while
// stepping over the others. The SPS is passed only for its sub-layer count, which the HRD walk
// needs.
Result H265Parser::ParseVui(const H265Sps& sps, H265VuiParameters* vui) {
  READ_BOOL_OR_RETURN(&vui->aspect_ratio_info_present_flag);
  if (vui->aspect_ratio_info_present_flag) {
    int32_t idc;
    READ_BITS_OR_RETURN(8, &idc);
    // 255 means an explicit width and height follow. The values 0 to 16 index the table, where 0
    // yields 0:0 for an unspecified ratio, and the values in between are rejected because the
    // table has no entry for them.
    if (idc == 255) {
      READ_BITS_OR_RETURN(16, &vui->sar_width);
      READ_BITS_OR_RETURN(16, &vui->sar_height);
    } else {
      IN_RANGE_OR_RETURN(idc, 0, 16);
      vui->sar_width = kSarTable[idc][0];
      vui->sar_height = kSarTable[idc][1];
    }
  }
  bool flag;
  READ_BOOL_OR_RETURN(&flag);  // overscan_info_present_flag
  if (flag)
    RETURN_IF_FAILED(SkipBits(1));
  READ_BOOL_OR_RETURN(&vui->video_signal_type_present_flag);
  if (vui->video_signal_type_present_flag) {
    READ_BITS_OR_RETURN(3, &vui->video_format);
    READ_BOOL_OR_RETURN(&vui->video_full_range_flag);
    READ_BOOL_OR_RETURN(&vui->colour_description_present_flag);
    if (vui->colour_description_present_flag) {
      READ_BITS_OR_RETURN(8, &vui->colour_primaries);
      READ_BITS_OR_RETURN(8, &vui->transfer_characteristics);
      READ_BITS_OR_RETURN(8, &vui->matrix_coeffs);
    }
  }
  int32_t ignored;
  READ_BOOL_OR_RETURN(&flag);  // chroma_loc_info_present_flag
  if (flag) {
    READ_UE_OR_RETURN(&ignored);
    READ_UE_OR_RETURN(&ignored);
  }
  RETURN_IF_FAILED(SkipBits(3));  // neutral_chroma, field_seq, frame_field_info_present
  READ_BOOL_OR_RETURN(&vui->default_display_window_flag);
  if (vui->default_display_window_flag) {
    // These offsets are in chroma units, like the conformance window. They aren't checked here;
    // ParseSps does so once both windows can be added together.
    READ_UE_OR_RETURN(&vui->def_disp_win_left_offset);
    READ_UE_OR_RETURN(&vui->def_disp_win_right_offset);
    READ_UE_OR_RETURN(&vui->def_disp_win_top_offset);
    READ_UE_OR_RETURN(&vui->def_disp_win_bottom_offset);
  }
  READ_BOOL_OR_RETURN(&flag);  // vui_timing_info_present_flag
  if (flag) {
    RETURN_IF_FAILED(SkipBits(64));
    bool poc_proportional;
    READ_BOOL_OR_RETURN(&poc_proportional);
    if (poc_proportional)
      READ_UE_OR_RETURN(&ignored);
    bool hrd_present;
    READ_BOOL_OR_RETURN(&hrd_present);
    // The VUI has a single HRD structure, so its common part is present without a flag.
    if (hrd_present)
      RETURN_IF_FAILED(ParseAndIgnoreHrd(true, sps.sps_max_sub_layers_minus1));
  }
  READ_BOOL_OR_RETURN(&vui->bitstream_restriction_flag);
  if (vui->bitstream_restriction_flag) {
    RETURN_IF_FAILED(SkipBits(3));
    READ_UE_OR_RETURN(&vui->min_spatial_segmentation_idc);
    READ_UE_OR_RETURN(&vui->max_bytes_per_pic_denom);
    READ_UE_OR_RETURN(&vui->max_bits_per_min_cu_denom);
    READ_UE_OR_RETURN(&vui->log2_max_mv_length_horizontal);
    READ_UE_OR_RETURN(&vui->log2_max_mv_length_vertical);
  }
  return Ok;
}

// Reads an SPS, checks it and derives the sizes that the PPS and slice parsers use as field widths
// and limits. Derived fields are computed as soon as their inputs are known, because later steps
// in this same method need them.
Result H265Parser::ParseSps(int32_t* sps_id) {
  RTC_CHECK(sps_id) << "sps_id";
  auto sps = std::make_unique<H265Sps>();
  READ_BITS_OR_RETURN(4, &sps->sps_video_parameter_set_id);
  READ_BITS_OR_RETURN(3, &sps->sps_max_sub_layers_minus1);
  IN_RANGE_OR_RETURN(sps->sps_max_sub_layers_minus1, 0, 6);
  READ_BOOL_OR_RETURN(&sps->sps_temporal_id_nesting_flag);
  RETURN_IF_FAILED(ParseProfileTierLevel(true, sps->sps_max_sub_layers_minus1, &sps->profile_tier_level));
  READ_UE_OR_RETURN(&sps->sps_seq_parameter_set_id);
  IN_RANGE_OR_RETURN(sps->sps_seq_parameter_set_id, 0, 15);
  READ_UE_OR_RETURN(&sps->chroma_format_idc);
  IN_RANGE_OR_RETURN(sps->chroma_format_idc, 0, 3);
  if (sps->chroma_format_idc == 3)
    READ_BOOL_OR_RETURN(&sps->separate_colour_plane_flag);
  // With separately coded planes each plane is handled as monochrome, so the array type becomes 0
  // and the subsampling factors 1, even though chroma_format_idc is 3.
  sps->chroma_array_type = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
  sps->sub_width_c = (sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2) && !sps->separate_colour_plane_flag ? 2 : 1;
  sps->sub_height_c = sps->chroma_format_idc == 1 && !sps->separate_colour_plane_flag ? 2 : 1;
  READ_UE_OR_RETURN(&sps->pic_width_in_luma_samples);
  READ_UE_OR_RETURN(&sps->pic_height_in_luma_samples);
  TRUE_OR_RETURN(sps->pic_width_in_luma_samples > 0 && sps->pic_height_in_luma_samples > 0);
  // The product is taken in 64 bits, as two large dimensions overflow an int32_t. MaxDpbSize also
  // needs the level, so the profile block has to be read before this.
  const int64_t pic_size = int64_t{sps->pic_width_in_luma_samples} * sps->pic_height_in_luma_samples;
  sps->max_dpb_size = MaxDpbSize(sps->profile_tier_level, pic_size);
  READ_BOOL_OR_RETURN(&sps->conformance_window_flag);
  if (sps->conformance_window_flag) {
    READ_UE_OR_RETURN(&sps->conf_win_left_offset);
    READ_UE_OR_RETURN(&sps->conf_win_right_offset);
    READ_UE_OR_RETURN(&sps->conf_win_top_offset);
    READ_UE_OR_RETURN(&sps->conf_win_bottom_offset);
    // The window must leave at least one luma column and row. The sums are in 64 bits because the
    // offsets themselves have no upper limit before this test.
    const int64_t horizontal = (int64_t{sps->conf_win_left_offset} + sps->conf_win_right_offset) * sps->sub_width_c;
    const int64_t vertical = (int64_t{sps->conf_win_top_offset} + sps->conf_win_bottom_offset) * sps->sub_height_c;
    TRUE_OR_RETURN(horizontal < sps->pic_width_in_luma_samples);
    TRUE_OR_RETURN(vertical < sps->pic_height_in_luma_samples);
  }
  READ_UE_OR_RETURN(&sps->bit_depth_luma_minus8);
  IN_RANGE_OR_RETURN(sps->bit_depth_luma_minus8, 0, 8);
  READ_UE_OR_RETURN(&sps->bit_depth_chroma_minus8);
  IN_RANGE_OR_RETURN(sps->bit_depth_chroma_minus8, 0, 8);
  sps->bit_depth_y = sps->bit_depth_luma_minus8 + 8;
  sps->bit_depth_c = sps->bit_depth_chroma_minus8 + 8;
  // Each extra bit of depth extends the QP range downwards by 6. For 10-bit luma the offset is 12,
  // so the slice QP may go down to -12.
  sps->qp_bd_offset_y = 6 * sps->bit_depth_luma_minus8;
  sps->qp_bd_offset_c = 6 * sps->bit_depth_chroma_minus8;
  READ_UE_OR_RETURN(&sps->log2_max_pic_order_cnt_lsb_minus4);
  IN_RANGE_OR_RETURN(sps->log2_max_pic_order_cnt_lsb_minus4, 0, 12);
  sps->max_pic_order_cnt_lsb = 1 << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
  READ_BOOL_OR_RETURN(&sps->sps_sub_layer_ordering_info_present_flag);
  const int first = sps->sps_sub_layer_ordering_info_present_flag ? 0 : sps->sps_max_sub_layers_minus1;
  for (int i = first; i <= sps->sps_max_sub_layers_minus1; ++i) {
    READ_UE_OR_RETURN(&sps->sps_max_dec_pic_buffering_minus1[i]);
    // Bounds the count by what the level allows for this picture size. As max_dpb_size is at most
    // 16, the value is at most 15, which ParseStRefPicSet relies on for its arrays.
    IN_RANGE_OR_RETURN(sps->sps_max_dec_pic_buffering_minus1[i], 0, sps->max_dpb_size - 1);
    READ_UE_OR_RETURN(&sps->sps_max_num_reorder_pics[i]);
    IN_RANGE_OR_RETURN(sps->sps_max_num_reorder_pics[i], 0, sps->sps_max_dec_pic_buffering_minus1[i]);
    if (i > first) {
      TRUE_OR_RETURN(sps->sps_max_dec_pic_buffering_minus1[i] >= sps->sps_max_dec_pic_buffering_minus1[i - 1]);
      TRUE_OR_RETURN(sps->sps_max_num_reorder_pics[i] >= sps->sps_max_num_reorder_pics[i - 1]);
    }
    READ_UE_OR_RETURN(&sps->sps_max_latency_increase_plus1[i]);
    // Zero means that no latency limit is coded, and the derived field is then left alone.
    // Otherwise 2 reorder pictures and a coded value of 3 give 2 + 3 - 1 = 4 pictures.
    if (sps->sps_max_latency_increase_plus1[i] != 0) {
      // The coded value goes up to 2^31 - 2: a sum past the int range is as good as no limit.
      sps->sps_max_latency_pictures[i] = static_cast<int32_t>(std::min<int64_t>(
          int64_t{sps->sps_max_num_reorder_pics[i]} + sps->sps_max_latency_increase_plus1[i] - 1, INT32_MAX));
    }
  }
  // Only the top entry was coded, so it is copied down. ParseSliceHeader indexes this array by
  // temporal id and would otherwise read unset lower entries.
  if (!sps->sps_sub_layer_ordering_info_present_flag) {
    const int top = sps->sps_max_sub_layers_minus1;
    for (int i = 0; i < top; ++i) {
      sps->sps_max_dec_pic_buffering_minus1[i] = sps->sps_max_dec_pic_buffering_minus1[top];
      sps->sps_max_num_reorder_pics[i] = sps->sps_max_num_reorder_pics[top];
      sps->sps_max_latency_increase_plus1[i] = sps->sps_max_latency_increase_plus1[top];
      sps->sps_max_latency_pictures[i] = sps->sps_max_latency_pictures[top];
    }
  }
  READ_UE_OR_RETURN(&sps->log2_min_luma_coding_block_size_minus3);
  IN_RANGE_OR_RETURN(sps->log2_min_luma_coding_block_size_minus3, 0, 27);
  READ_UE_OR_RETURN(&sps->log2_diff_max_min_luma_coding_block_size);
  sps->min_cb_log2_size_y = sps->log2_min_luma_coding_block_size_minus3 + 3;
  const int64_t ctb_log2 = int64_t{sps->min_cb_log2_size_y} + sps->log2_diff_max_min_luma_coding_block_size;
  // The limits keep the shifts below well defined. The sum is formed in 64 bits because the coded
  // difference has no upper limit of its own.
  IN_RANGE_OR_RETURN(ctb_log2, 0, 30);
  sps->ctb_log2_size_y = static_cast<int32_t>(ctb_log2);
  const int64_t ctb_size = int64_t{1} << sps->ctb_log2_size_y;
  // Rounds up, so that a partly covered block at the edge counts. 1920x1080 with 64-sample blocks
  // gives 30 by 17, or 510 blocks in all.
  sps->pic_width_in_ctbs_y = static_cast<int32_t>((sps->pic_width_in_luma_samples + ctb_size - 1) / ctb_size);
  sps->pic_height_in_ctbs_y = static_cast<int32_t>((sps->pic_height_in_luma_samples + ctb_size - 1) / ctb_size);
  const int64_t ctbs = int64_t{sps->pic_width_in_ctbs_y} * sps->pic_height_in_ctbs_y;
  // With small blocks and huge dimensions the product can exceed 32 bits, although each factor
  // fits.
  TRUE_OR_RETURN(InInt32(ctbs));
  sps->pic_size_in_ctbs_y = static_cast<int32_t>(ctbs);
  const int64_t min_cb = int64_t{1} << sps->min_cb_log2_size_y;
  // The coded size has to be a multiple of the smallest coding block. With a 16-sample minimum,
  // 1080 rows are refused and have to be coded as 1088 with a cropping window.
  TRUE_OR_RETURN(sps->pic_width_in_luma_samples % min_cb == 0);
  TRUE_OR_RETURN(sps->pic_height_in_luma_samples % min_cb == 0);
  READ_UE_OR_RETURN(&sps->log2_min_luma_transform_block_size_minus2);
  // In range before the sum: the coded value goes up to 2^31 - 2.
  TRUE_OR_RETURN(sps->log2_min_luma_transform_block_size_minus2 <= 28);
  const int32_t min_tb_log2 = sps->log2_min_luma_transform_block_size_minus2 + 2;
  TRUE_OR_RETURN(min_tb_log2 < sps->min_cb_log2_size_y);
  READ_UE_OR_RETURN(&sps->log2_diff_max_min_luma_transform_block_size);
  // The largest transform may be neither larger than the coding tree block nor larger than 32
  // samples, hence the 5.
  TRUE_OR_RETURN(int64_t{min_tb_log2} + sps->log2_diff_max_min_luma_transform_block_size <=
                 std::min(sps->ctb_log2_size_y, 5));
  READ_UE_OR_RETURN(&sps->max_transform_hierarchy_depth_inter);
  IN_RANGE_OR_RETURN(sps->max_transform_hierarchy_depth_inter, 0, sps->ctb_log2_size_y - min_tb_log2);
  READ_UE_OR_RETURN(&sps->max_transform_hierarchy_depth_intra);
  IN_RANGE_OR_RETURN(sps->max_transform_hierarchy_depth_intra, 0, sps->ctb_log2_size_y - min_tb_log2);
  READ_BOOL_OR_RETURN(&sps->scaling_list_enabled_flag);
  // Defaults are filled in before any coded data, so the lists are meaningful when the stream
  // enables scaling without sending its own.
  FillDefaultScalingLists(&sps->scaling_list_data);
  if (sps->scaling_list_enabled_flag) {
    READ_BOOL_OR_RETURN(&sps->sps_scaling_list_data_present_flag);
    if (sps->sps_scaling_list_data_present_flag)
      RETURN_IF_FAILED(ParseScalingListData(&sps->scaling_list_data));
  }
  READ_BOOL_OR_RETURN(&sps->amp_enabled_flag);
  READ_BOOL_OR_RETURN(&sps->sample_adaptive_offset_enabled_flag);
  READ_BOOL_OR_RETURN(&sps->pcm_enabled_flag);
  if (sps->pcm_enabled_flag) {
    READ_BITS_OR_RETURN(4, &sps->pcm_sample_bit_depth_luma_minus1);
    // PCM samples can't have more bits than the decoded samples; the field is coded minus one.
    TRUE_OR_RETURN(sps->pcm_sample_bit_depth_luma_minus1 + 1 <= sps->bit_depth_y);
    READ_BITS_OR_RETURN(4, &sps->pcm_sample_bit_depth_chroma_minus1);
    TRUE_OR_RETURN(sps->pcm_sample_bit_depth_chroma_minus1 + 1 <= sps->bit_depth_c);
    READ_UE_OR_RETURN(&sps->log2_min_pcm_luma_coding_block_size_minus3);
    IN_RANGE_OR_RETURN(sps->log2_min_pcm_luma_coding_block_size_minus3, 0, 2);
    const int32_t min_pcm = sps->log2_min_pcm_luma_coding_block_size_minus3 + 3;
    // The smallest PCM block must lie between the smallest coding block and the coding tree block,
    // with both ends capped at 32 samples. The difference read next is limited so that the largest
    // PCM block obeys the same cap.
    IN_RANGE_OR_RETURN(min_pcm, std::min(sps->min_cb_log2_size_y, 5), std::min(sps->ctb_log2_size_y, 5));
    READ_UE_OR_RETURN(&sps->log2_diff_max_min_pcm_luma_coding_block_size);
    IN_RANGE_OR_RETURN(sps->log2_diff_max_min_pcm_luma_coding_block_size, 0,
                       std::min(sps->ctb_log2_size_y, 5) - min_pcm);
    READ_BOOL_OR_RETURN(&sps->pcm_loop_filter_disabled_flag);
  }
  READ_UE_OR_RETURN(&sps->num_short_term_ref_pic_sets);
  IN_RANGE_OR_RETURN(sps->num_short_term_ref_pic_sets, 0, 64);
  // Sets are parsed in ascending order because each may be derived from the one before. The SPS is
  // passed while still incomplete, but the sets already parsed and the ordering info are in place
  // by now.
  for (int i = 0; i < sps->num_short_term_ref_pic_sets; ++i)
    RETURN_IF_FAILED(ParseStRefPicSet(i, *sps, &sps->st_ref_pic_set[i], false));
  READ_BOOL_OR_RETURN(&sps->long_term_ref_pics_present_flag);
  if (sps->long_term_ref_pics_present_flag) {
    READ_UE_OR_RETURN(&sps->num_long_term_ref_pics_sps);
    IN_RANGE_OR_RETURN(sps->num_long_term_ref_pics_sps, 0, 32);
    for (int i = 0; i < sps->num_long_term_ref_pics_sps; ++i) {
      // The width equals the picture order count LSB length, 4 to 16 bits, so it depends on the
      // field read earlier in this method.
      READ_BITS_OR_RETURN(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, &sps->lt_ref_pic_poc_lsb_sps[i]);
      READ_BOOL_OR_RETURN(&sps->used_by_curr_pic_lt_sps_flag[i]);
    }
  }
  READ_BOOL_OR_RETURN(&sps->sps_temporal_mvp_enabled_flag);
  READ_BOOL_OR_RETURN(&sps->strong_intra_smoothing_enabled_flag);
  READ_BOOL_OR_RETURN(&sps->vui_parameters_present_flag);
  if (sps->vui_parameters_present_flag) {
    RETURN_IF_FAILED(ParseVui(*sps, &sps->vui_parameters));
    const H265VuiParameters& vui = sps->vui_parameters;
    // The conformance window was already checked alone; this tests it together with the display
    // window, the same sum that GetVisibleRect takes off the picture.
    const int64_t horizontal = (int64_t{vui.def_disp_win_left_offset} + vui.def_disp_win_right_offset +
                                sps->conf_win_left_offset + sps->conf_win_right_offset) * sps->sub_width_c;
    const int64_t vertical = (int64_t{vui.def_disp_win_top_offset} + vui.def_disp_win_bottom_offset +
                              sps->conf_win_top_offset + sps->conf_win_bottom_offset) * sps->sub_height_c;
    TRUE_OR_RETURN(horizontal < sps->pic_width_in_luma_samples);
    TRUE_OR_RETURN(vertical < sps->pic_height_in_luma_samples);
  }
  READ_BOOL_OR_RETURN(&sps->sps_extension_present_flag);
  if (sps->sps_extension_present_flag) {
    READ_BOOL_OR_RETURN(&sps->sps_range_extension_flag);
    READ_BOOL_OR_RETURN(&sps->sps_multilayer_extension_flag);
    READ_BOOL_OR_RETURN(&sps->sps_3d_extension_flag);
    READ_BOOL_OR_RETURN(&sps->sps_scc_extension_flag);
    // Four further extension flags are stepped over without being looked at.
    RETURN_IF_FAILED(SkipBits(4));
    if (sps->sps_range_extension_flag) {
      READ_BOOL_OR_RETURN(&sps->transform_skip_rotation_enabled_flag);
      READ_BOOL_OR_RETURN(&sps->transform_skip_context_enabled_flag);
      READ_BOOL_OR_RETURN(&sps->implicit_rdpcm_enabled_flag);
      READ_BOOL_OR_RETURN(&sps->explicit_rdpcm_enabled_flag);
      READ_BOOL_OR_RETURN(&sps->extended_precision_processing_flag);
      READ_BOOL_OR_RETURN(&sps->intra_smoothing_disabled_flag);
      READ_BOOL_OR_RETURN(&sps->high_precision_offsets_enabled_flag);
      READ_BOOL_OR_RETURN(&sps->persistent_rice_adaptation_enabled_flag);
      READ_BOOL_OR_RETURN(&sps->cabac_bypass_alignment_enabled_flag);
    }
    // Streams that use the 3D or screen content extension are refused, since their extra fields
    // aren't parsed here. The multilayer flag alone is accepted, and its payload is left unread at
    // the end of the SPS.
    TRUE_OR_RETURN(!sps->sps_3d_extension_flag && !sps->sps_scc_extension_flag);
  }
  // Half of the allowed range for weighted prediction offsets. Normally it is 128; with high
  // precision offsets it follows the bit depth, so 10-bit video gets 512. ParsePredWeightTable
  // uses it for its limits.
  sps->wp_offset_half_range_y = sps->high_precision_offsets_enabled_flag ? 1 << (sps->bit_depth_y - 1) : 128;
  sps->wp_offset_half_range_c = sps->high_precision_offsets_enabled_flag ? 1 << (sps->bit_depth_c - 1) : 128;
  *sps_id = sps->sps_seq_parameter_set_id;
  // A new SPS replaces the stored one with the same id, which ends the life of the object behind
  // any pointer from GetSps.
  sps_[*sps_id] = std::move(sps);
  return Ok;
}

// Reads a PPS against the SPS it names. The SPS must have been parsed already, as its QP offset,
// block sizes and bit depths set the limits below.
Result H265Parser::ParsePps(int32_t* pps_id) {
  auto pps = std::make_unique<H265Pps>();
  READ_UE_OR_RETURN(&pps->pps_pic_parameter_set_id);
  IN_RANGE_OR_RETURN(pps->pps_pic_parameter_set_id, 0, 63);
  READ_UE_OR_RETURN(&pps->pps_seq_parameter_set_id);
  IN_RANGE_OR_RETURN(pps->pps_seq_parameter_set_id, 0, 15);
  const H265Sps* sps = GetSps(pps->pps_seq_parameter_set_id);
  // Reported separately from a damaged stream, so a caller can tell a missing SPS from bad syntax.
  // Nothing is stored in that case.
  if (!sps)
    return MissingParameterSet;
  READ_BOOL_OR_RETURN(&pps->dependent_slice_segments_enabled_flag);
  READ_BOOL_OR_RETURN(&pps->output_flag_present_flag);
  READ_BITS_OR_RETURN(3, &pps->num_extra_slice_header_bits);
  READ_BOOL_OR_RETURN(&pps->sign_data_hiding_enabled_flag);
  READ_BOOL_OR_RETURN(&pps->cabac_init_present_flag);
  READ_UE_OR_RETURN(&pps->num_ref_idx_l0_default_active_minus1);
  // The limit of 14 means at most 15 active references, which matches the 15 flag entries in
  // ParsePredWeightTable.
  IN_RANGE_OR_RETURN(pps->num_ref_idx_l0_default_active_minus1, 0, 14);
  READ_UE_OR_RETURN(&pps->num_ref_idx_l1_default_active_minus1);
  IN_RANGE_OR_RETURN(pps->num_ref_idx_l1_default_active_minus1, 0, 14);
  READ_SE_OR_RETURN(&pps->init_qp_minus26);
  // Keeps 26 plus this value between the negative QP offset and 51. For 10-bit luma that is
  // -38..25, which gives a start QP of -12..51.
  IN_RANGE_OR_RETURN(pps->init_qp_minus26, -(26 + sps->qp_bd_offset_y), 25);
  READ_BOOL_OR_RETURN(&pps->constrained_intra_pred_flag);
  READ_BOOL_OR_RETURN(&pps->transform_skip_enabled_flag);
  READ_BOOL_OR_RETURN(&pps->cu_qp_delta_enabled_flag);
  if (pps->cu_qp_delta_enabled_flag) {
    READ_UE_OR_RETURN(&pps->diff_cu_qp_delta_depth);
    IN_RANGE_OR_RETURN(pps->diff_cu_qp_delta_depth, 0, sps->log2_diff_max_min_luma_coding_block_size);
  }
  READ_SE_OR_RETURN(&pps->pps_cb_qp_offset);
  IN_RANGE_OR_RETURN(pps->pps_cb_qp_offset, -12, 12);
  READ_SE_OR_RETURN(&pps->pps_cr_qp_offset);
  IN_RANGE_OR_RETURN(pps->pps_cr_qp_offset, -12, 12);
  READ_BOOL_OR_RETURN(&pps->pps_slice_chroma_qp_offsets_present_flag);
  READ_BOOL_OR_RETURN(&pps->weighted_pred_flag);
  READ_BOOL_OR_RETURN(&pps->weighted_bipred_flag);
  READ_BOOL_OR_RETURN(&pps->transquant_bypass_enabled_flag);
  READ_BOOL_OR_RETURN(&pps->tiles_enabled_flag);
  READ_BOOL_OR_RETURN(&pps->entropy_coding_sync_enabled_flag);
  if (pps->tiles_enabled_flag) {
    READ_UE_OR_RETURN(&pps->num_tile_columns_minus1);
    // There can be no more tile columns than blocks across the picture. The caps of 18 and 20 also
    // bound the indices into the width and height arrays. Having tiles enabled with just one tile
    // is refused.
    IN_RANGE_OR_RETURN(pps->num_tile_columns_minus1, 0, std::min(sps->pic_width_in_ctbs_y - 1, 18));
    READ_UE_OR_RETURN(&pps->num_tile_rows_minus1);
    IN_RANGE_OR_RETURN(pps->num_tile_rows_minus1, 0, std::min(sps->pic_height_in_ctbs_y - 1, 20));
    TRUE_OR_RETURN(pps->num_tile_columns_minus1 != 0 || pps->num_tile_rows_minus1 != 0);
    READ_BOOL_OR_RETURN(&pps->uniform_spacing_flag);
    if (!pps->uniform_spacing_flag) {
      int32_t remaining = sps->pic_width_in_ctbs_y;
      for (int i = 0; i < pps->num_tile_columns_minus1; ++i) {
        READ_UE_OR_RETURN(&pps->column_width_minus1[i]);
        // Leaves at least one block for each later column. With 30 blocks and 3 columns, the first
        // coded value may be at most 30 - 2 - 1 = 27, a width of 28, so that two blocks remain.
        IN_RANGE_OR_RETURN(pps->column_width_minus1[i], 0, remaining - (pps->num_tile_columns_minus1 - i) - 1);
        remaining -= pps->column_width_minus1[i] + 1;
      }
      // The last column isn't coded and takes what is left: after two widths of 10 out of 30, the
      // stored value is 9. The range checks ensure that at least one block remains. With uniform
      // spacing these arrays aren't filled.
      pps->column_width_minus1[pps->num_tile_columns_minus1] = remaining - 1;
      remaining = sps->pic_height_in_ctbs_y;
      for (int i = 0; i < pps->num_tile_rows_minus1; ++i) {
        READ_UE_OR_RETURN(&pps->row_height_minus1[i]);
        IN_RANGE_OR_RETURN(pps->row_height_minus1[i], 0, remaining - (pps->num_tile_rows_minus1 - i) - 1);
        remaining -= pps->row_height_minus1[i] + 1;
      }
      pps->row_height_minus1[pps->num_tile_rows_minus1] = remaining - 1;
    }
    READ_BOOL_OR_RETURN(&pps->loop_filter_across_tiles_enabled_flag);
  }
  READ_BOOL_OR_RETURN(&pps->pps_loop_filter_across_slices_enabled_flag);
  READ_BOOL_OR_RETURN(&pps->deblocking_filter_control_present_flag);
  if (pps->deblocking_filter_control_present_flag) {
    READ_BOOL_OR_RETURN(&pps->deblocking_filter_override_enabled_flag);
    READ_BOOL_OR_RETURN(&pps->pps_deblocking_filter_disabled_flag);
    // The offsets are coded only when the filter stays on. Slices start from these values and may
    // override them.
    if (!pps->pps_deblocking_filter_disabled_flag) {
      READ_SE_OR_RETURN(&pps->pps_beta_offset_div2);
      IN_RANGE_OR_RETURN(pps->pps_beta_offset_div2, -6, 6);
      READ_SE_OR_RETURN(&pps->pps_tc_offset_div2);
      IN_RANGE_OR_RETURN(pps->pps_tc_offset_div2, -6, 6);
    }
  }
  READ_BOOL_OR_RETURN(&pps->pps_scaling_list_data_present_flag);
  if (pps->pps_scaling_list_data_present_flag)
    RETURN_IF_FAILED(ParseScalingListData(&pps->scaling_list_data));
  READ_BOOL_OR_RETURN(&pps->lists_modification_present_flag);
  READ_UE_OR_RETURN(&pps->log2_parallel_merge_level_minus2);
  // The merge level may not exceed the coding tree block size; the coded value is the log2 size
  // minus 2.
  IN_RANGE_OR_RETURN(pps->log2_parallel_merge_level_minus2, 0, sps->ctb_log2_size_y - 2);
  READ_BOOL_OR_RETURN(&pps->slice_segment_header_extension_present_flag);
  READ_BOOL_OR_RETURN(&pps->pps_extension_present_flag);
  if (pps->pps_extension_present_flag) {
    READ_BOOL_OR_RETURN(&pps->pps_range_extension_flag);
    READ_BOOL_OR_RETURN(&pps->pps_multilayer_extension_flag);
    READ_BOOL_OR_RETURN(&pps->pps_3d_extension_flag);
    READ_BOOL_OR_RETURN(&pps->pps_scc_extension_flag);
    RETURN_IF_FAILED(SkipBits(4));
    if (pps->pps_range_extension_flag) {
      if (pps->transform_skip_enabled_flag) {
        READ_UE_OR_RETURN(&pps->log2_max_transform_skip_block_size_minus2);
        IN_RANGE_OR_RETURN(pps->log2_max_transform_skip_block_size_minus2, 0, 3);
      }
      READ_BOOL_OR_RETURN(&pps->cross_component_prediction_enabled_flag);
      READ_BOOL_OR_RETURN(&pps->chroma_qp_offset_list_enabled_flag);
      if (pps->chroma_qp_offset_list_enabled_flag) {
        READ_UE_OR_RETURN(&pps->diff_cu_chroma_qp_offset_depth);
        IN_RANGE_OR_RETURN(pps->diff_cu_chroma_qp_offset_depth, 0, sps->log2_diff_max_min_luma_coding_block_size);
        READ_UE_OR_RETURN(&pps->chroma_qp_offset_list_len_minus1);
        IN_RANGE_OR_RETURN(pps->chroma_qp_offset_list_len_minus1, 0, 5);
        for (int i = 0; i <= pps->chroma_qp_offset_list_len_minus1; ++i) {
          READ_SE_OR_RETURN(&pps->cb_qp_offset_list[i]);
          IN_RANGE_OR_RETURN(pps->cb_qp_offset_list[i], -12, 12);
          READ_SE_OR_RETURN(&pps->cr_qp_offset_list[i]);
          IN_RANGE_OR_RETURN(pps->cr_qp_offset_list[i], -12, 12);
        }
      }
      READ_UE_OR_RETURN(&pps->log2_sao_offset_scale_luma);
      // A scale shift is allowed only above 10 bits: 8-bit and 10-bit video permit just 0, and
      // 12-bit video permits up to 2.
      IN_RANGE_OR_RETURN(pps->log2_sao_offset_scale_luma, 0, std::max(0, sps->bit_depth_y - 10));
      READ_UE_OR_RETURN(&pps->log2_sao_offset_scale_chroma);
      IN_RANGE_OR_RETURN(pps->log2_sao_offset_scale_chroma, 0, std::max(0, sps->bit_depth_c - 10));
    }
    TRUE_OR_RETURN(!pps->pps_3d_extension_flag && !pps->pps_scc_extension_flag);
  }
  *pps_id = pps->pps_pic_parameter_set_id;
  // Stored only after the SPS lookup and the checks have succeeded, so a stored PPS refers to an
  // SPS id that was present at that time.
  pps_[*pps_id] = std::move(pps);
  return Ok;
}

// Reads the weights for list 0 and, in B slices, for list 1. The active reference counts must be
// final in the header before this call, since they decide how many flags are read.
Result H265Parser::ParsePredWeightTable(const H265Sps& sps, H265SliceHeader* header) {
  H265PredWeightTable& table = header->pred_weight_table;
  READ_UE_OR_RETURN(&table.luma_log2_weight_denom);
  IN_RANGE_OR_RETURN(table.luma_log2_weight_denom, 0, 7);
  if (sps.chroma_array_type != 0) {
    READ_SE_OR_RETURN(&table.delta_chroma_log2_weight_denom);
    // The chroma denominator is coded as a difference: a luma value of 6 and a delta of -1 give 5.
    // The sum is range checked, not the delta.
    table.chroma_log2_weight_denom = table.luma_log2_weight_denom + table.delta_chroma_log2_weight_denom;
    IN_RANGE_OR_RETURN(table.chroma_log2_weight_denom, 0, 7);
  }
  // Captured by reference and not reset between the lists, so in a B slice the limit applies to
  // both together.
  int32_t flags_set = 0;
  // The macros return from the lambda, not from the method, so its Result has to be passed on with
  // RETURN_IF_FAILED at both calls.
  auto parse_list = [&](int32_t active_minus1, int32_t* delta_luma_weight, int32_t* luma_offset,
                        int32_t (*delta_chroma_weight)[2], int32_t (*delta_chroma_offset)[2]) -> Result {
    bool luma_flags[15] = {};
    bool chroma_flags[15] = {};
    // All luma flags come first, then all chroma flags, and only then the values, so the flags
    // have to be collected before any weight can be read.
    for (int i = 0; i <= active_minus1; ++i)
      READ_BOOL_OR_RETURN(&luma_flags[i]);
    if (sps.chroma_array_type != 0) {
      for (int i = 0; i <= active_minus1; ++i)
        READ_BOOL_OR_RETURN(&chroma_flags[i]);
    }
    for (int i = 0; i <= active_minus1; ++i) {
      // A chroma flag counts twice because it covers two components. Eight references with both
      // flags set give 8 + 16 = 24, which is just allowed.
      flags_set += luma_flags[i] + 2 * chroma_flags[i];
      if (luma_flags[i]) {
        READ_SE_OR_RETURN(&delta_luma_weight[i]);
        IN_RANGE_OR_RETURN(delta_luma_weight[i], -128, 127);
        READ_SE_OR_RETURN(&luma_offset[i]);
        IN_RANGE_OR_RETURN(luma_offset[i], -sps.wp_offset_half_range_y, sps.wp_offset_half_range_y - 1);
      }
      if (chroma_flags[i]) {
        for (int j = 0; j < 2; ++j) {
          READ_SE_OR_RETURN(&delta_chroma_weight[i][j]);
          IN_RANGE_OR_RETURN(delta_chroma_weight[i][j], -128, 127);
          READ_SE_OR_RETURN(&delta_chroma_offset[i][j]);
          // The chroma offset difference has four times the basic range; for a half range of 128
          // it is -512..511.
          IN_RANGE_OR_RETURN(delta_chroma_offset[i][j], -4 * sps.wp_offset_half_range_c,
                             4 * sps.wp_offset_half_range_c - 1);
        }
      }
    }
    return Ok;
  };
  RETURN_IF_FAILED(parse_list(header->num_ref_idx_l0_active_minus1, table.delta_luma_weight_l0,
                              table.luma_offset_l0, table.delta_chroma_weight_l0, table.delta_chroma_offset_l0));
  if (header->IsPSlice())
    TRUE_OR_RETURN(flags_set <= 24);
  if (header->IsBSlice()) {
    RETURN_IF_FAILED(parse_list(header->num_ref_idx_l1_active_minus1, table.delta_luma_weight_l1,
                                table.luma_offset_l1, table.delta_chroma_weight_l1, table.delta_chroma_offset_l1));
    TRUE_OR_RETURN(flags_set <= 24);
  }
  return Ok;
}

// Reads a slice segment header and leaves the reader at the start of the slice data. prior is the
// preceding segment's header, or null if there is none; a dependent segment can't be parsed
// without it, and other later segments are compared with it.
Result H265Parser::ParseSliceHeader(const H265Nalu& nalu, H265SliceHeader* header,
                                    const H265SliceHeader* prior) {
  *header = H265SliceHeader();
  header->nal_unit_type = nalu.nal_unit_type;
  // The header keeps a pointer into the stream buffer and doesn't own the data, so it must not
  // outlive that buffer.
  header->nalu_data = nalu.data;
  header->nalu_size = nalu.size;
  header->temporal_id = nalu.nuh_temporal_id_plus1 - 1;
  READ_BOOL_OR_RETURN(&header->first_slice_segment_in_pic_flag);
  // The types from kBlaWLp to 23 are random access pictures. The flag read here exists only for
  // them, so misjudging the type would shift the fields that follow.
  if (nalu.nal_unit_type >= H265Nalu::kBlaWLp && nalu.nal_unit_type <= 23) {
    header->irap_pic = true;
    READ_BOOL_OR_RETURN(&header->no_output_of_prior_pics_flag);
  }
  READ_UE_OR_RETURN(&header->slice_pic_parameter_set_id);
  IN_RANGE_OR_RETURN(header->slice_pic_parameter_set_id, 0, 63);
  const H265Pps* pps = GetPps(header->slice_pic_parameter_set_id);
  if (!pps)
    return MissingParameterSet;
  const H265Sps* sps = GetSps(pps->pps_seq_parameter_set_id);
  // Holds because ParsePps stores a PPS only when its SPS is present, and parsing another SPS
  // replaces map entries but doesn't remove them.
  RTC_CHECK(sps) << "sps";
  if (!header->first_slice_segment_in_pic_flag) {
    if (pps->dependent_slice_segments_enabled_flag)
      READ_BOOL_OR_RETURN(&header->dependent_slice_segment_flag);
    // The address is coded with just enough bits for the block count: 510 blocks take 9 bits, and
    // the values 510 and 511 are then refused. A picture of a single block takes no bits at all.
    const int32_t bits = CeilLog2(sps->pic_size_in_ctbs_y);
    if (bits > 0)
      READ_BITS_OR_RETURN(bits, &header->slice_segment_address);
    IN_RANGE_OR_RETURN(header->slice_segment_address, 0, sps->pic_size_in_ctbs_y - 1);
  }
  // The temporal id picks the sub-layer entry; the cap at 6 keeps the index within the coded
  // sub-layers' maximum.
  const int32_t max_dec_pic_buffering = sps->sps_max_dec_pic_buffering_minus1[std::min(header->temporal_id, 6)];
  auto intra_check = [&]() -> bool {
    if ((header->irap_pic || max_dec_pic_buffering == 0) && nalu.nuh_layer_id == 0)
      return header->slice_type == H265SliceHeader::kSliceTypeI;
    return true;
  };

  // A dependent segment codes only its address and the tail of the header, and takes the
  // slice-level fields from the preceding segment. A slice-level field newly added to the else
  // branch has to be copied here too, or dependent segments will carry its default.
  if (header->dependent_slice_segment_flag) {
    TRUE_OR_RETURN(prior != nullptr);
    // Everything from slice_type to the end of the slice-level fields.
    header->slice_type = prior->slice_type;
    header->pic_output_flag = prior->pic_output_flag;
    header->colour_plane_id = prior->colour_plane_id;
    header->slice_pic_order_cnt_lsb = prior->slice_pic_order_cnt_lsb;
    header->short_term_ref_pic_set_sps_flag = prior->short_term_ref_pic_set_sps_flag;
    header->st_ref_pic_set = prior->st_ref_pic_set;
    header->short_term_ref_pic_set_idx = prior->short_term_ref_pic_set_idx;
    header->curr_rps_idx = prior->curr_rps_idx;
    header->st_rps_bits = prior->st_rps_bits;
    header->num_long_term_sps = prior->num_long_term_sps;
    header->num_long_term_pics = prior->num_long_term_pics;
    std::memcpy(header->poc_lsb_lt, prior->poc_lsb_lt, sizeof(header->poc_lsb_lt));
    std::memcpy(header->used_by_curr_pic_lt, prior->used_by_curr_pic_lt, sizeof(header->used_by_curr_pic_lt));
    std::memcpy(header->delta_poc_msb_present_flag, prior->delta_poc_msb_present_flag,
                sizeof(header->delta_poc_msb_present_flag));
    std::memcpy(header->delta_poc_msb_cycle_lt, prior->delta_poc_msb_cycle_lt, sizeof(header->delta_poc_msb_cycle_lt));
    header->slice_temporal_mvp_enabled_flag = prior->slice_temporal_mvp_enabled_flag;
    header->slice_sao_luma_flag = prior->slice_sao_luma_flag;
    header->slice_sao_chroma_flag = prior->slice_sao_chroma_flag;
    header->num_ref_idx_active_override_flag = prior->num_ref_idx_active_override_flag;
    header->num_ref_idx_l0_active_minus1 = prior->num_ref_idx_l0_active_minus1;
    header->num_ref_idx_l1_active_minus1 = prior->num_ref_idx_l1_active_minus1;
    header->ref_pic_list_modification_flag_l0 = prior->ref_pic_list_modification_flag_l0;
    std::memcpy(header->list_entry_l0, prior->list_entry_l0, sizeof(header->list_entry_l0));
    header->ref_pic_list_modification_flag_l1 = prior->ref_pic_list_modification_flag_l1;
    std::memcpy(header->list_entry_l1, prior->list_entry_l1, sizeof(header->list_entry_l1));
    header->mvd_l1_zero_flag = prior->mvd_l1_zero_flag;
    header->cabac_init_flag = prior->cabac_init_flag;
    header->collocated_from_l0_flag = prior->collocated_from_l0_flag;
    header->collocated_ref_idx = prior->collocated_ref_idx;
    header->pred_weight_table = prior->pred_weight_table;
    header->five_minus_max_num_merge_cand = prior->five_minus_max_num_merge_cand;
    header->slice_qp_delta = prior->slice_qp_delta;
    header->slice_cb_qp_offset = prior->slice_cb_qp_offset;
    header->slice_cr_qp_offset = prior->slice_cr_qp_offset;
    header->deblocking_filter_override_flag = prior->deblocking_filter_override_flag;
    header->slice_deblocking_filter_disabled_flag = prior->slice_deblocking_filter_disabled_flag;
    header->slice_beta_offset_div2 = prior->slice_beta_offset_div2;
    header->slice_tc_offset_div2 = prior->slice_tc_offset_div2;
    header->slice_loop_filter_across_slices_enabled_flag = prior->slice_loop_filter_across_slices_enabled_flag;
    TRUE_OR_RETURN(intra_check());
  } else {
    // Values for fields that may be absent from the stream. They must be set before reading, as
    // the conditional reads below replace them only when the syntax element is coded.
    header->pic_output_flag = true;
    header->num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
    header->num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
    header->collocated_from_l0_flag = true;
    header->slice_deblocking_filter_disabled_flag = pps->pps_deblocking_filter_disabled_flag;
    header->slice_beta_offset_div2 = pps->pps_beta_offset_div2;
    header->slice_tc_offset_div2 = pps->pps_tc_offset_div2;
    header->slice_loop_filter_across_slices_enabled_flag = pps->pps_loop_filter_across_slices_enabled_flag;
    // Starts out as "the set in this header", the value that GetNumPicTotalCurr tests for. It
    // changes only if the slice selects an SPS set, so IDR pictures, which code no set, keep it.
    header->curr_rps_idx = sps->num_short_term_ref_pic_sets;
    RETURN_IF_FAILED(SkipBits(pps->num_extra_slice_header_bits));
    READ_UE_OR_RETURN(&header->slice_type);
    TRUE_OR_RETURN(intra_check());
    if (pps->output_flag_present_flag)
      READ_BOOL_OR_RETURN(&header->pic_output_flag);
    if (sps->separate_colour_plane_flag) {
      READ_BITS_OR_RETURN(2, &header->colour_plane_id);
      IN_RANGE_OR_RETURN(header->colour_plane_id, 0, 2);
    }
    // IDR pictures carry no order count and no reference sets; the fields keep their reset values.
    if (nalu.nal_unit_type != H265Nalu::kIdrWRadl && nalu.nal_unit_type != H265Nalu::kIdrNLp) {
      READ_BITS_OR_RETURN(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, &header->slice_pic_order_cnt_lsb);
      READ_BOOL_OR_RETURN(&header->short_term_ref_pic_set_sps_flag);
      if (!header->short_term_ref_pic_set_sps_flag) {
        // The bit length of the slice's own set is measured as a difference in the reader
        // position, so nothing else may be read between these lines.
        const int32_t bits_before = reader_.BitsLeft();
        RETURN_IF_FAILED(ParseStRefPicSet(sps->num_short_term_ref_pic_sets, *sps, &header->st_ref_pic_set, true));
        header->st_rps_bits = bits_before - reader_.BitsLeft();
      } else {
        TRUE_OR_RETURN(sps->num_short_term_ref_pic_sets > 0);
        // With a single set there is nothing to choose and no index is coded. With 5 sets the
        // index takes 3 bits, and 5 to 7 are refused by the check below.
        if (sps->num_short_term_ref_pic_sets > 1) {
          READ_BITS_OR_RETURN(CeilLog2(sps->num_short_term_ref_pic_sets), &header->short_term_ref_pic_set_idx);
        }
        IN_RANGE_OR_RETURN(header->short_term_ref_pic_set_idx, 0, sps->num_short_term_ref_pic_sets - 1);
        header->curr_rps_idx = header->short_term_ref_pic_set_idx;
      }
      if (sps->long_term_ref_pics_present_flag) {
        if (sps->num_long_term_ref_pics_sps > 0) {
          READ_UE_OR_RETURN(&header->num_long_term_sps);
          IN_RANGE_OR_RETURN(header->num_long_term_sps, 0, sps->num_long_term_ref_pics_sps);
        }
        READ_UE_OR_RETURN(&header->num_long_term_pics);
        const H265StRefPicSet& st = header->curr_rps_idx == sps->num_short_term_ref_pic_sets
                                        ? header->st_ref_pic_set
                                        : sps->st_ref_pic_set[header->curr_rps_idx];
        if (nalu.nuh_layer_id == 0) {
          // What is left of the buffer after the short-term pictures and the SPS long-term entries
          // limits the long-term pictures coded here. With 6 buffers, 4 short-term and 1 SPS
          // entry, at most 1 is allowed. Other layers get only the fixed limit below.
          IN_RANGE_OR_RETURN(header->num_long_term_pics, 0,
                             max_dec_pic_buffering - st.num_negative_pics - st.num_positive_pics -
                                 header->num_long_term_sps);
        }
        // Applies to every layer and bounds the loop that writes the long-term arrays.
        TRUE_OR_RETURN(header->num_long_term_pics >= 0 &&
                       header->num_long_term_sps + header->num_long_term_pics <= 32);
        // The cycle counts whole wraps of the LSB part within a 32-bit order count. With 8 LSB
        // bits the limit is 2^24.
        const int64_t max_cycle = int64_t{1} << (32 - sps->log2_max_pic_order_cnt_lsb_minus4 - 4);
        for (int i = 0; i < header->num_long_term_sps + header->num_long_term_pics; ++i) {
          // Entries taken from the SPS come first, then those coded in the slice. The first kind
          // is only an index into the SPS table, and the second carries its own LSB value and
          // flag.
          if (i < header->num_long_term_sps) {
            int32_t lt_idx_sps = 0;
            if (sps->num_long_term_ref_pics_sps > 1)
              READ_BITS_OR_RETURN(CeilLog2(sps->num_long_term_ref_pics_sps), &lt_idx_sps);
            IN_RANGE_OR_RETURN(lt_idx_sps, 0, sps->num_long_term_ref_pics_sps - 1);
            header->poc_lsb_lt[i] = sps->lt_ref_pic_poc_lsb_sps[lt_idx_sps];
            header->used_by_curr_pic_lt[i] = sps->used_by_curr_pic_lt_sps_flag[lt_idx_sps];
          } else {
            READ_BITS_OR_RETURN(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, &header->poc_lsb_lt[i]);
            READ_BOOL_OR_RETURN(&header->used_by_curr_pic_lt[i]);
          }
          READ_BOOL_OR_RETURN(&header->delta_poc_msb_present_flag[i]);
          if (header->delta_poc_msb_present_flag[i]) {
            int32_t cycle;
            READ_UE_OR_RETURN(&cycle);
            TRUE_OR_RETURN(cycle >= 0 && cycle <= max_cycle);
            // Equation 7-52: accumulates within the SPS entries and within the slice entries.
            int64_t total = cycle;
            if (i != 0 && i != header->num_long_term_sps)
              total += header->delta_poc_msb_cycle_lt[i - 1];
            TRUE_OR_RETURN(InInt32(total));
            header->delta_poc_msb_cycle_lt[i] = static_cast<int32_t>(total);
          } else if (i != 0 && i != header->num_long_term_sps) {
            // An absent cycle counts as zero, so the running total is carried on for the next
            // entry to build upon.
            header->delta_poc_msb_cycle_lt[i] = header->delta_poc_msb_cycle_lt[i - 1];
          }
        }
      }
      if (sps->sps_temporal_mvp_enabled_flag)
        READ_BOOL_OR_RETURN(&header->slice_temporal_mvp_enabled_flag);
    }
    if (sps->sample_adaptive_offset_enabled_flag) {
      READ_BOOL_OR_RETURN(&header->slice_sao_luma_flag);
      if (sps->chroma_array_type != 0)
        READ_BOOL_OR_RETURN(&header->slice_sao_chroma_flag);
    }
    if (header->IsPSlice() || header->IsBSlice()) {
      READ_BOOL_OR_RETURN(&header->num_ref_idx_active_override_flag);
      if (header->num_ref_idx_active_override_flag) {
        READ_UE_OR_RETURN(&header->num_ref_idx_l0_active_minus1);
        IN_RANGE_OR_RETURN(header->num_ref_idx_l0_active_minus1, 0, 14);
        if (header->IsBSlice()) {
          READ_UE_OR_RETURN(&header->num_ref_idx_l1_active_minus1);
          IN_RANGE_OR_RETURN(header->num_ref_idx_l1_active_minus1, 0, 14);
        }
      }
      // Needs the short-term and long-term sets parsed above. A P or B slice with no usable
      // reference picture is refused.
      const int32_t total = header->GetNumPicTotalCurr(*sps);
      TRUE_OR_RETURN(total != 0);
      if (pps->lists_modification_present_flag && total > 1) {
        // Each entry picks one of the usable references. Three of them take 2 bits, and the value
        // 3 is then refused. With just one reference there is nothing to reorder, so the flags
        // aren't coded.
        const int32_t bits = CeilLog2(total);
        READ_BOOL_OR_RETURN(&header->ref_pic_list_modification_flag_l0);
        if (header->ref_pic_list_modification_flag_l0) {
          for (int i = 0; i <= header->num_ref_idx_l0_active_minus1; ++i) {
            READ_BITS_OR_RETURN(bits, &header->list_entry_l0[i]);
            IN_RANGE_OR_RETURN(header->list_entry_l0[i], 0, total - 1);
          }
        }
        if (header->IsBSlice()) {
          READ_BOOL_OR_RETURN(&header->ref_pic_list_modification_flag_l1);
          if (header->ref_pic_list_modification_flag_l1) {
            for (int i = 0; i <= header->num_ref_idx_l1_active_minus1; ++i) {
              READ_BITS_OR_RETURN(bits, &header->list_entry_l1[i]);
              IN_RANGE_OR_RETURN(header->list_entry_l1[i], 0, total - 1);
            }
          }
        }
      }
      if (header->IsBSlice())
        READ_BOOL_OR_RETURN(&header->mvd_l1_zero_flag);
      if (pps->cabac_init_present_flag)
        READ_BOOL_OR_RETURN(&header->cabac_init_flag);
      if (header->slice_temporal_mvp_enabled_flag) {
        if (header->IsBSlice())
          READ_BOOL_OR_RETURN(&header->collocated_from_l0_flag);
        // A P slice doesn't code the direction and keeps the default of list 0. The index is coded
        // only if the chosen list has more than one entry.
        const int32_t active = header->collocated_from_l0_flag ? header->num_ref_idx_l0_active_minus1
                                                               : header->num_ref_idx_l1_active_minus1;
        if (active > 0) {
          READ_UE_OR_RETURN(&header->collocated_ref_idx);
          IN_RANGE_OR_RETURN(header->collocated_ref_idx, 0, active);
        }
      }
      if ((pps->weighted_pred_flag && header->IsPSlice()) || (pps->weighted_bipred_flag && header->IsBSlice()))
        RETURN_IF_FAILED(ParsePredWeightTable(*sps, header));
      READ_UE_OR_RETURN(&header->five_minus_max_num_merge_cand);
      IN_RANGE_OR_RETURN(header->five_minus_max_num_merge_cand, 0, 4);
    }
    READ_SE_OR_RETURN(&header->slice_qp_delta);
    // The result is the slice's starting QP. It is summed in 64 bits because the coded delta isn't
    // limited until this very check.
    IN_RANGE_OR_RETURN(int64_t{26} + pps->init_qp_minus26 + header->slice_qp_delta, -sps->qp_bd_offset_y, 51);
    if (pps->pps_slice_chroma_qp_offsets_present_flag) {
      READ_SE_OR_RETURN(&header->slice_cb_qp_offset);
      IN_RANGE_OR_RETURN(header->slice_cb_qp_offset, -12, 12);
      // The slice offset must be in range by itself and also together with the PPS offset: 8 on
      // top of a PPS value of 6 gives 14 and is refused.
      IN_RANGE_OR_RETURN(header->slice_cb_qp_offset + pps->pps_cb_qp_offset, -12, 12);
      READ_SE_OR_RETURN(&header->slice_cr_qp_offset);
      IN_RANGE_OR_RETURN(header->slice_cr_qp_offset, -12, 12);
      IN_RANGE_OR_RETURN(header->slice_cr_qp_offset + pps->pps_cr_qp_offset, -12, 12);
    }
    if (pps->chroma_qp_offset_list_enabled_flag)
      RETURN_IF_FAILED(SkipBits(1));
    // The header already holds the PPS values, so without an override nothing more has to be done.
    // The offsets are read only if the slice leaves the filter on.
    if (pps->deblocking_filter_override_enabled_flag)
      READ_BOOL_OR_RETURN(&header->deblocking_filter_override_flag);
    if (header->deblocking_filter_override_flag) {
      READ_BOOL_OR_RETURN(&header->slice_deblocking_filter_disabled_flag);
      if (!header->slice_deblocking_filter_disabled_flag) {
        READ_SE_OR_RETURN(&header->slice_beta_offset_div2);
        IN_RANGE_OR_RETURN(header->slice_beta_offset_div2, -6, 6);
        READ_SE_OR_RETURN(&header->slice_tc_offset_div2);
        IN_RANGE_OR_RETURN(header->slice_tc_offset_div2, -6, 6);
      }
    }
    // Coded only if the PPS allows filtering across slices and SAO or deblocking is active in this
    // slice. Otherwise the value set from the PPS stays, so the SAO and deblocking fields have to
    // be final by now.
    if (pps->pps_loop_filter_across_slices_enabled_flag &&
        (header->slice_sao_luma_flag || header->slice_sao_chroma_flag ||
         !header->slice_deblocking_filter_disabled_flag)) {
      READ_BOOL_OR_RETURN(&header->slice_loop_filter_across_slices_enabled_flag);
    }
  }

  // From here on the fields are read for dependent segments as well.
  if (pps->tiles_enabled_flag || pps->entropy_coding_sync_enabled_flag) {
    READ_UE_OR_RETURN(&header->num_entry_point_offsets);
    int64_t max_offsets;
    const int64_t columns = pps->num_tile_columns_minus1 + 1;
    const int64_t rows = pps->num_tile_rows_minus1 + 1;
    // The number of substreams minus one. 4 by 2 tiles allow 7 offsets; block row synchronisation
    // alone allows one fewer than the block rows, 16 for 17 rows; both together allow 4 * 17 - 1 =
    // 67.
    if (pps->tiles_enabled_flag && !pps->entropy_coding_sync_enabled_flag)
      max_offsets = columns * rows - 1;
    else if (!pps->tiles_enabled_flag)
      max_offsets = sps->pic_height_in_ctbs_y - 1;
    else
      max_offsets = columns * sps->pic_height_in_ctbs_y - 1;
    IN_RANGE_OR_RETURN(header->num_entry_point_offsets, 0, max_offsets);
    if (header->num_entry_point_offsets > 0) {
      READ_UE_OR_RETURN(&header->offset_len_minus1);
      IN_RANGE_OR_RETURN(header->offset_len_minus1, 0, 31);
      // The offsets themselves aren't kept. Their total length is computed in 64 bits and clamped
      // to fit SkipBits, which fails if the payload ends first.
      RETURN_IF_FAILED(SkipBits(static_cast<int32_t>(
          std::min<int64_t>(int64_t{header->num_entry_point_offsets} * (header->offset_len_minus1 + 1),
                            std::numeric_limits<int32_t>::max()))));
    }
  }
  if (pps->slice_segment_header_extension_present_flag) {
    READ_UE_OR_RETURN(&header->slice_segment_header_extension_length);
    IN_RANGE_OR_RETURN(header->slice_segment_header_extension_length, 0, 256);
    // The extension length is in bytes, so it is turned into bits; its content is ignored.
    RETURN_IF_FAILED(SkipBits(header->slice_segment_header_extension_length * 8));
  }

  // Segments of one picture must agree on these fields. For a dependent segment most were copied
  // and match trivially, but the PPS id and no_output_of_prior_pics_flag are read anew each time.
  if (prior && !header->first_slice_segment_in_pic_flag) {
    TRUE_OR_RETURN(header->slice_pic_parameter_set_id == prior->slice_pic_parameter_set_id);
    TRUE_OR_RETURN(header->pic_output_flag == prior->pic_output_flag);
    TRUE_OR_RETURN(header->no_output_of_prior_pics_flag == prior->no_output_of_prior_pics_flag);
    TRUE_OR_RETURN(header->slice_pic_order_cnt_lsb == prior->slice_pic_order_cnt_lsb);
    TRUE_OR_RETURN(header->short_term_ref_pic_set_sps_flag == prior->short_term_ref_pic_set_sps_flag);
    TRUE_OR_RETURN(header->short_term_ref_pic_set_idx == prior->short_term_ref_pic_set_idx);
    TRUE_OR_RETURN(header->num_long_term_sps == prior->num_long_term_sps);
    TRUE_OR_RETURN(header->num_long_term_pics == prior->num_long_term_pics);
    for (int i = 0; i < header->num_long_term_sps + header->num_long_term_pics; ++i) {
      TRUE_OR_RETURN(header->poc_lsb_lt[i] == prior->poc_lsb_lt[i]);
      TRUE_OR_RETURN(header->used_by_curr_pic_lt[i] == prior->used_by_curr_pic_lt[i]);
      TRUE_OR_RETURN(header->delta_poc_msb_present_flag[i] == prior->delta_poc_msb_present_flag[i]);
      TRUE_OR_RETURN(header->delta_poc_msb_cycle_lt[i] == prior->delta_poc_msb_cycle_lt[i]);
    }
    TRUE_OR_RETURN(header->slice_temporal_mvp_enabled_flag == prior->slice_temporal_mvp_enabled_flag);
  }

  // byte_alignment(): the one bit, then zero bits to the byte boundary.
  RETURN_IF_FAILED(SkipBits(1));
  // The payload consists of whole bytes, so the remainder of the bits left is the distance to the
  // next boundary. With 21 bits left, 5 more are skipped.
  const int32_t padding = reader_.BitsLeft() % 8;
  if (padding > 0)
    RETURN_IF_FAILED(SkipBits(padding));
  // Measured from the start of the NAL unit, so it includes the two-byte NAL header. The emulation
  // prevention bytes met so far are subtracted from header_size and reported on their own; a
  // consumer needing the raw position adds the two.
  const int32_t consumed = nalu.size * 8 - reader_.BitsLeft();
  header->header_emulation_prevention_bytes = reader_.EmulationPreventionBytes();
  header->header_size = consumed / 8 - header->header_emulation_prevention_bytes;
  return Ok;
}

// Collects the messages it knows and steps over the others. The vector is cleared first, and if a
// later message is damaged, the ones before it remain in the vector although the result is an
// error.
Result H265Parser::ParseSei(std::vector<H265SeiMessage>* messages) {
  messages->clear();
  int32_t count = 0;
  do {
    // Bounds the work for one NAL unit; a 65th message makes the parse fail.
    TRUE_OR_RETURN(++count <= 64);
    H265SeiMessage message;
    int32_t byte;
    int64_t payload_type = 0;
    // Type and size use the same coding: bytes of 0xFF are added up until a smaller byte ends the
    // number. 0xFF followed by 0x05 gives 260, and a single 0x89 gives 137. The check inside the
    // loop keeps a long run of 0xFF from growing past int32_t.
    do {
      READ_BITS_OR_RETURN(8, &byte);
      payload_type += byte;
      TRUE_OR_RETURN(payload_type < std::numeric_limits<int32_t>::max());
    } while (byte == 0xFF);
    int64_t payload_size = 0;
    do {
      READ_BITS_OR_RETURN(8, &byte);
      payload_size += byte;
      TRUE_OR_RETURN(payload_size < std::numeric_limits<int32_t>::max());
    } while (byte == 0xFF);
    message.payload_type = static_cast<int32_t>(payload_type);
    message.payload_size = static_cast<int32_t>(payload_size);
    // Remembered so that the bits a case reads can be compared with the declared payload size
    // afterwards.
    const int64_t bits_before = reader_.BitsLeft();
    bool read_any = true;
    switch (message.payload_type) {
      case H265SeiMessage::kMasteringDisplayColourVolume: {
        int32_t value;
        for (auto& primary : message.mastering_display.display_primaries) {
          for (uint16_t& coordinate : primary) {
            READ_BITS_OR_RETURN(16, &value);
            coordinate = static_cast<uint16_t>(value);
          }
        }
        for (uint16_t& coordinate : message.mastering_display.white_point) {
          READ_BITS_OR_RETURN(16, &value);
          coordinate = static_cast<uint16_t>(value);
        }
        // Luminance values are 32 bits wide and are read as two halves, like the compatibility
        // flags in ParseProfileTierLevel. The whole payload comes to 24 bytes.
        int32_t high;
        int32_t low;
        READ_BITS_OR_RETURN(16, &high);
        READ_BITS_OR_RETURN(16, &low);
        message.mastering_display.max_display_mastering_luminance = (static_cast<uint32_t>(high) << 16) | low;
        READ_BITS_OR_RETURN(16, &high);
        READ_BITS_OR_RETURN(16, &low);
        message.mastering_display.min_display_mastering_luminance = (static_cast<uint32_t>(high) << 16) | low;
        break;
      }
      case H265SeiMessage::kContentLightLevel: {
        int32_t value;
        READ_BITS_OR_RETURN(16, &value);
        message.content_light_level.max_content_light_level = static_cast<uint16_t>(value);
        READ_BITS_OR_RETURN(16, &value);
        message.content_light_level.max_pic_average_light_level = static_cast<uint16_t>(value);
        break;
      }
      case H265SeiMessage::kAlphaChannelInfo: {
        auto& alpha = message.alpha_channel_info;
        READ_BOOL_OR_RETURN(&alpha.alpha_channel_cancel_flag);
        if (!alpha.alpha_channel_cancel_flag) {
          READ_BITS_OR_RETURN(3, &alpha.alpha_channel_use_idc);
          READ_BITS_OR_RETURN(3, &alpha.alpha_channel_bit_depth_minus8);
          // The width depends on the coded bit depth: a field of 0 gives 9 bits, and the maximum
          // of 7 gives 16.
          READ_BITS_OR_RETURN(alpha.alpha_channel_bit_depth_minus8 + 9, &alpha.alpha_transparent_value);
          READ_BITS_OR_RETURN(alpha.alpha_channel_bit_depth_minus8 + 9, &alpha.alpha_opaque_value);
          READ_BOOL_OR_RETURN(&alpha.alpha_channel_incr_flag);
          READ_BOOL_OR_RETURN(&alpha.alpha_channel_clip_flag);
          if (alpha.alpha_channel_clip_flag)
            READ_BOOL_OR_RETURN(&alpha.alpha_channel_clip_type_flag);
        }
        break;
      }
      default:
        read_any = false;
        break;
    }
    const int64_t read_bits = bits_before - reader_.BitsLeft();
    // A case that reads more than the declared size has run into the next message, so the parse
    // fails. Otherwise the unread rest is skipped, which puts the reader at the next message even
    // if the payload is longer than the fields known here.
    TRUE_OR_RETURN(read_bits <= payload_size * 8);
    RETURN_IF_FAILED(SkipBits(static_cast<int32_t>(
        std::min<int64_t>(payload_size * 8 - read_bits, std::numeric_limits<int32_t>::max()))));
    // Reached only after the size check and the skip, so a message with an inconsistent length
    // isn't added.
    if (read_any)
      messages->push_back(message);
  } while (reader_.HasMoreRbspData());
  return Ok;
}

}  // namespace streamer::decoder
