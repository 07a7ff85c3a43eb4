/*
 * Splits an Annex B byte stream into NAL units and decodes parameter sets, slice headers and some
 * SEI messages into plain structs. SetStream supplies the bytes; AdvanceToNextNalu finds a unit,
 * points the shared reader_ at it and reads its header byte; one Parse call matching the unit's
 * type then continues from that bit position. Parameter sets are kept by id: a PPS needs its SPS
 * parsed before it, and a slice header needs both. Malformed syntax gives InvalidStream, coding
 * tools the parser does not handle give UnsupportedStream.
 */
#include "platform/linux/h264hw/h264_parser.h"

#include <cstring>
#include <limits>

namespace streamer::decoder {

namespace {

// Tables 7-3 and 7-4, in coded (zig-zag) order.
constexpr uint8_t kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
constexpr uint8_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
constexpr uint8_t kDefault8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr uint8_t kDefault8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Table E-1.
constexpr int kSarWidth[] = {0, 1, 12, 10, 16, 40, 24, 20, 32, 80, 18, 15, 64, 160, 4, 3, 2};
// Read with the same index as kSarWidth: aspect_ratio_idc 5 gives 40:33. Both arrays must keep 17
// entries, because ParseVui lets idc 0 to 16 through.
constexpr int kSarHeight[] = {0, 1, 11, 11, 11, 33, 11, 11, 11, 33, 11, 11, 33, 99, 3, 2, 1};
// This idc means that width and height follow as two 16-bit values instead of coming from the
// tables.
constexpr int kExtendedSar = 255;

// The standard's limit on pic_parameter_set_id. Ids come from the peer and each one keeps a
// record, so an unbounded id would let a stream grow the table without end.
constexpr int32_t kMaxPpsId = 255;
// Bounds the work and output of one SEI unit: starting a 65th message makes ParseSei fail.
constexpr size_t kMaxSeiMessages = 64;

// These macros return from the enclosing function, so they fit only H264Parser members that return
// ParseResult and hold nothing needing manual release. A unit that ends too early therefore
// surfaces as InvalidStream. The do/while wrapper makes each one a single statement, usable after
// an unbraced if.
#define READ_BITS_OR_RETURN(n, out)            \
  do {                                         \
    if (!reader_.ReadBits((n), (out)))         \
      return ParseResult::InvalidStream;       \
  } while (0)

#define READ_BOOL_OR_RETURN(out)               \
  do {                                         \
    int32_t bit_;                              \
    if (!reader_.ReadBits(1, &bit_))           \
      return ParseResult::InvalidStream;       \
    *(out) = bit_ != 0;                        \
  } while (0)

#define READ_UE_OR_RETURN(out)                 \
  do {                                         \
    if (!reader_.ReadUe(out))                  \
      return ParseResult::InvalidStream;       \
  } while (0)

#define READ_SE_OR_RETURN(out)                 \
  do {                                         \
    if (!reader_.ReadSe(out))                  \
      return ParseResult::InvalidStream;       \
  } while (0)

#define TRUE_OR_RETURN(cond)                   \
  do {                                         \
    if (!(cond))                               \
      return ParseResult::InvalidStream;       \
  } while (0)

// v can be evaluated twice, so pass a plain value and not an expression with side effects.
#define IN_RANGE_OR_RETURN(v, lo, hi) TRUE_OR_RETURN((v) >= (lo) && (v) <= (hi))

// The sizes are spelled out because both parameters are pointers to a row; sizeof on the parameter
// would give a pointer's size. All six lists of each kind get weight 16, which means no frequency
// weighting.
void FillFlat(uint8_t (*list4x4)[16], uint8_t (*list8x8)[64]) {
  std::memset(list4x4, 16, sizeof(uint8_t[6][16]));
  std::memset(list8x8, 16, sizeof(uint8_t[6][64]));
}

// Table 7-2, fall-back rule A (defaults given) or B (the SPS's lists given).
void Fallback4x4(int i, const uint8_t* intra, const uint8_t* inter, uint8_t (*lists)[16]) {
  // Lists 1, 2, 4 and 5 copy the list before them, so callers must go through i in ascending order
  // with the earlier lists already final. If list 1 was sent and list 2 was not, list 2 becomes a
  // copy of the sent list 1.
  switch (i) {
    case 0: std::memcpy(lists[0], intra, 16); break;
    case 1: std::memcpy(lists[1], lists[0], 16); break;
    case 2: std::memcpy(lists[2], lists[1], 16); break;
    case 3: std::memcpy(lists[3], inter, 16); break;
    case 4: std::memcpy(lists[4], lists[3], 16); break;
    case 5: std::memcpy(lists[5], lists[4], 16); break;
  }
}

void Fallback8x8(int i, const uint8_t* intra, const uint8_t* inter, uint8_t (*lists)[64]) {
  switch (i) {
    case 0: std::memcpy(lists[0], intra, 64); break;
    case 1: std::memcpy(lists[1], inter, 64); break;
    // Intra and inter lists alternate here, so the nearest list of the same kind is two back: list
    // 4 copies list 2, and list 5 copies list 3.
    default: std::memcpy(lists[i], lists[i - 2], 64); break;
  }
}

void Default4x4(int i, uint8_t (*lists)[16]) {
  std::memcpy(lists[i], i < 3 ? kDefault4x4Intra : kDefault4x4Inter, 16);
}

void Default8x8(int i, uint8_t (*lists)[64]) {
  std::memcpy(lists[i], i % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter, 64);
}

// Profiles whose SPS carries chroma format, bit depth and scaling fields right after the id. A
// profile wrongly left out or added would shift each later SPS field to the wrong bit position.
bool IsHighProfile(int32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- RbspBitReader ------------------------------------------------------------------------------

bool RbspBitReader::Initialize(const uint8_t* data, int32_t size) {
  if (!data || size < 1)
    return false;
  // Only the pointer is kept, so the bytes must stay valid for as long as the reader is used.
  data_ = data;
  bytes_left_ = size;
  current_byte_ = 0;
  bits_left_in_byte_ = 0;
  // There are no earlier bytes yet, so the history starts out non-zero. Starting from 0 would make
  // a leading 0x03 look like an emulation prevention byte.
  prev_two_bytes_ = 0xffff;
  emulation_prevention_bytes_ = 0;
  return true;
}

bool RbspBitReader::UpdateCurrentByte() {
  if (bytes_left_ < 1)
    return false;
  // The encoder puts a 0x03 after two zero bytes so that payload can't imitate a start code. It is
  // dropped here: 00 00 03 01 is read as 00 00 01.
  if (*data_ == 0x03 && (prev_two_bytes_ & 0xffff) == 0) {
    ++data_;
    --bytes_left_;
    ++emulation_prevention_bytes_;
    // The dropped byte ends the run of zeros, so two new zeros are needed before another 0x03 is
    // dropped. In 00 00 03 00 00 03 both 0x03 bytes go.
    prev_two_bytes_ = 0xffff;
    // A 0x03 can be the unit's last byte; then there is nothing to load and the read fails.
    if (bytes_left_ < 1)
      return false;
  }
  current_byte_ = *data_++;
  --bytes_left_;
  bits_left_in_byte_ = 8;
  prev_two_bytes_ = ((prev_two_bytes_ & 0xff) << 8) | current_byte_;
  return true;
}

bool RbspBitReader::ReadBits(int num_bits, int32_t* out) {
  // Bits come most significant first. The limit of 31 keeps the result non-negative in an int32_t,
  // so wider fields must be read in parts. On failure *out is untouched, but the bits passed over
  // stay consumed.
  if (num_bits < 1 || num_bits > 31)
    return false;
  uint32_t value = 0;
  int bits_left = num_bits;
  while (bits_left_in_byte_ < bits_left) {
    // Takes what the current byte still holds and leaves room below for the rest. Reading 5 bits
    // with 101 left in the byte and 11 at the start of the next gives 10100, then 10111, which is
    // 23.
    value |= static_cast<uint32_t>(current_byte_) << (bits_left - bits_left_in_byte_);
    bits_left -= bits_left_in_byte_;
    if (!UpdateCurrentByte())
      return false;
  }
  value |= static_cast<uint32_t>(current_byte_) >> (bits_left_in_byte_ - bits_left);
  // Bits of the first byte that earlier reads had used were shifted in above the wanted ones; the
  // mask removes them.
  value &= (1u << num_bits) - 1u;
  bits_left_in_byte_ -= bits_left;
  *out = static_cast<int32_t>(value);
  return true;
}

// Unsigned Exp-Golomb: n zeros, a one, then n bits, for the value 2^n - 1 plus those bits. The
// code 00101 has n = 2 and the bits 01, so it gives 3 + 1 = 4 with a length of 5.
bool RbspBitReader::ReadUe(int32_t* out, int* code_length) {
  int leading_zeros = 0;
  int32_t bit = 0;
  if (!ReadBits(1, &bit))
    return false;
  while (bit == 0) {
    ++leading_zeros;
    // Longer prefixes stand for values that an int32_t cannot hold, and they would also make the
    // shift below overflow.
    if (leading_zeros > 31)
      return false;
    if (!ReadBits(1, &bit))
      return false;
  }
  // With 31 zeros the value starts at 2^31 - 1, already the largest int32_t, so it is accepted
  // only if the remaining 31 bits are zero.
  if (leading_zeros == 31) {
    int32_t rest;
    if (!ReadBits(31, &rest) || rest != 0)
      return false;
    *out = std::numeric_limits<int32_t>::max();
  } else if (leading_zeros == 0) {
    *out = 0;
  } else {
    int32_t rest;
    if (!ReadBits(leading_zeros, &rest))
      return false;
    *out = static_cast<int32_t>((1u << leading_zeros) - 1u + static_cast<uint32_t>(rest));
  }
  if (code_length)
    *code_length = 2 * leading_zeros + 1;
  return true;
}

// Maps the unsigned code to alternating signs: 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2. Since ReadUe
// stops at 2^31 - 1, the magnitude never exceeds 2^30 and the negation cannot overflow.
bool RbspBitReader::ReadSe(int32_t* out, int* code_length) {
  int32_t k;
  if (!ReadUe(&k, code_length))
    return false;
  *out = (k % 2 == 1) ? k / 2 + 1 : -(k / 2);
  return true;
}

bool RbspBitReader::HasMoreRbspData() {
  // At a byte boundary the next byte is loaded first, so the test below has at least one unread
  // bit to look at. Running out of bytes means there is no more data.
  if (bits_left_in_byte_ == 0 && !UpdateCurrentByte())
    return false;
  // Looks at the bits below the next unread one. A one among them means the next bit cannot be the
  // stop bit: with all 8 bits unread, 0xA0 still holds data, whereas 0x80 is just the stop bit and
  // its padding.
  if ((current_byte_ & ((1 << (bits_left_in_byte_ - 1)) - 1)) != 0)
    return true;
  // Zero bytes may trail the stop bit, for instance those lying before the next start code, and do
  // not count as data.
  for (int32_t i = 0; i < bytes_left_; ++i) {
    if (data_[i] != 0)
      return true;
  }
  // Discards that padding, so BitsLeft then counts just the rest of the current byte.
  bytes_left_ = 0;
  return false;
}

int32_t RbspBitReader::BitsLeft() const {
  // Emulation prevention bytes that have not been reached yet are included, so this is an upper
  // bound on the payload bits still to come.
  return bits_left_in_byte_ + bytes_left_ * 8;
}

// --- Derived SPS values --------------------------------------------------------------------------

std::optional<H264Sps::Size> H264Sps::GetCodedSize() const {
  // Height is coded in map units: one macroblock row of 16 lines in frame-only streams, otherwise
  // a pair of rows, 32 lines.
  const int32_t map_unit = frame_mbs_only_flag ? 16 : 32;
  // Both limits keep the results below within int32_t: the largest width value gives 0x7FFFFFF *
  // 16 = 0x7FFFFFF0.
  if (pic_width_in_mbs_minus1 < 0 || pic_width_in_mbs_minus1 > 0x7FFFFFE ||
      pic_height_in_map_units_minus1 < 0 ||
      pic_height_in_map_units_minus1 > std::numeric_limits<int32_t>::max() / map_unit - 1) {
    return std::nullopt;
  }
  // A width value of 119 gives 1920. A height value of 67 with 16-line units, or 33 with 32-line
  // units, gives 1088.
  return Size{(pic_width_in_mbs_minus1 + 1) * 16, (pic_height_in_map_units_minus1 + 1) * map_unit};
}

std::optional<H264Sps::Rect> H264Sps::GetVisibleRect() const {
  const std::optional<Size> coded = GetCodedSize();
  if (!coded)
    return std::nullopt;
  if (!frame_cropping_flag)
    return Rect{0, 0, coded->width, coded->height};
  // Crop offsets are coded in units of whole chroma samples, doubled vertically when the stream
  // may hold fields. For 4:2:0 frame-only video both units are 2 luma samples; without a chroma
  // array the horizontal unit is 1.
  int32_t unit_x;
  int32_t unit_y;
  if (chroma_array_type == 0) {
    unit_x = 1;
    unit_y = frame_mbs_only_flag ? 1 : 2;
  } else {
    const int32_t sub_width = chroma_format_idc <= 2 ? 2 : 1;
    const int32_t sub_height = chroma_format_idc <= 1 ? 2 : 1;
    unit_x = sub_width;
    unit_y = sub_height * (frame_mbs_only_flag ? 1 : 2);
  }
  const int32_t max_x = coded->width / unit_x;
  const int32_t max_y = coded->height / unit_y;
  // Bounding each offset on its own first keeps the multiplications by unit_x and unit_y below
  // within the coded size.
  if (frame_crop_left_offset < 0 || frame_crop_right_offset < 0 || frame_crop_top_offset < 0 ||
      frame_crop_bottom_offset < 0 || frame_crop_left_offset > max_x ||
      frame_crop_right_offset > max_x || frame_crop_top_offset > max_y ||
      frame_crop_bottom_offset > max_y) {
    return std::nullopt;
  }
  // Two offsets that each pass the check above can still add up to more than an int32_t holds,
  // hence the 64-bit sums.
  const int64_t crop_x = int64_t{frame_crop_left_offset} + frame_crop_right_offset;
  const int64_t crop_y = int64_t{frame_crop_top_offset} + frame_crop_bottom_offset;
  // Cropping that leaves no column or no row gives no rectangle instead of an empty one.
  if (crop_x >= max_x || crop_y >= max_y)
    return std::nullopt;
  // The last two values are right and bottom edges measured from the coded picture's origin, not a
  // width and height. For 1920x1088 in 4:2:0 with a bottom offset of 4 the bottom edge is 1088 - 4
  // * 2 = 1080.
  return Rect{frame_crop_left_offset * unit_x, frame_crop_top_offset * unit_y,
              coded->width - frame_crop_right_offset * unit_x,
              coded->height - frame_crop_bottom_offset * unit_y};
}

int32_t H264Sps::GetChromaSampling() const {
  // Format 0 maps to 4 and not to itself, because 0 is the answer for an idc outside 0 to 3.
  switch (chroma_format_idc) {
    case 0: return 4;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    default: return 0;
  }
}

std::optional<webrtc::ColorSpace> H264Sps::GetColorSpace() const {
  // Without a colour description there is no result, even if the stream sent a range flag.
  // Otherwise the coded 8-bit values are cast as they are, which relies on the ColorSpace
  // enumerators using the standard's numbering.
  if (!colour_description_present_flag)
    return std::nullopt;
  return webrtc::ColorSpace(
      static_cast<webrtc::ColorSpace::PrimaryID>(colour_primaries),
      static_cast<webrtc::ColorSpace::TransferID>(transfer_characteristics),
      static_cast<webrtc::ColorSpace::MatrixID>(matrix_coefficients),
      video_full_range_flag ? webrtc::ColorSpace::RangeID::kFull : webrtc::ColorSpace::RangeID::kLimited);
}

void ApplyHdrSei(const H264SeiMessage& message, webrtc::HdrMetadata* metadata) {
  // Each message type fills only its own fields of metadata, so applying both types in either
  // order combines them. Other types change nothing.
  if (message.payloadType == H264SeiMessage::kMasteringDisplayColourVolume) {
    const auto& m = message.mastering_display;
    auto chroma = [](uint16_t x, uint16_t y) {
      webrtc::HdrMasteringMetadata::Chromaticity c;
      c.x = x / 50000.0f;
      c.y = y / 50000.0f;
      return c;
    };
    // The message lists the primaries in the order green, blue, red, which is why red comes from
    // index 2.
    metadata->mastering_metadata.primary_r = chroma(m.display_primaries[2][0], m.display_primaries[2][1]);
    metadata->mastering_metadata.primary_g = chroma(m.display_primaries[0][0], m.display_primaries[0][1]);
    metadata->mastering_metadata.primary_b = chroma(m.display_primaries[1][0], m.display_primaries[1][1]);
    metadata->mastering_metadata.white_point = chroma(m.white_point[0], m.white_point[1]);
    // Luminance is coded in steps of 0.0001 cd/m2, so 10000000 becomes 1000. Chromaticity uses
    // steps of 0.00002, hence the 50000 above: 15635 becomes 0.3127.
    metadata->mastering_metadata.luminance_max = m.max_display_mastering_luminance / 10000.0f;
    metadata->mastering_metadata.luminance_min = m.min_display_mastering_luminance / 10000.0f;
  } else if (message.payloadType == H264SeiMessage::kContentLightLevel) {
    metadata->max_content_light_level = message.content_light_level.max_content_light_level;
    metadata->max_frame_average_light_level = message.content_light_level.max_pic_average_light_level;
  }
}

// --- H264Parser -----------------------------------------------------------------------------------

bool H264Parser::FindStartCode(const uint8_t* data, int32_t size, int32_t* offset,
                               int32_t* start_code_size) {
  int32_t bytes_left = size;
  const uint8_t* p = data;
  while (bytes_left >= 3) {
    // Looks for the 1 that ends a start code, from the third byte on, since the two zeros must fit
    // before it. This lets memchr pass over long stretches of payload.
    const auto* one = static_cast<const uint8_t*>(std::memchr(p + 2, 1, bytes_left - 2));
    if (!one) {
      // No 1 is left, so no start code is either. The last two bytes stay outside the reported
      // offset, as they could be the beginning of a start code that is cut off.
      p += bytes_left - 2;
      bytes_left = 2;
      break;
    }
    const uint8_t* candidate = one - 2;
    bytes_left -= static_cast<int32_t>(candidate - p);
    p = candidate;
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
      *offset = size - bytes_left;
      *start_code_size = 3;
      // A zero right before the code makes it the four-byte form. In 00 00 00 01 65 the match is
      // at offset 1 and is widened to offset 0, size 4. The offset test comes first so that
      // nothing before the buffer is read.
      if (*offset > 0 && *(p - 1) == 0) {
        --*offset;
        ++*start_code_size;
      }
      return true;
    }
    // The 1 was ordinary payload; moving one byte on puts the next search just behind it.
    ++p;
    --bytes_left;
  }
  *offset = size - bytes_left;
  *start_code_size = 0;
  return false;
}

void H264Parser::SetStream(const uint8_t* data, int32_t size) {
  // The bytes are not copied, and the units handed out point into them, so the buffer must outlive
  // both the parsing and the use of those units.
  stream_ = data;
  bytes_left_ = data ? size : 0;
}

void H264Parser::Reset() {
  // Only the position in the stream is dropped. Stored parameter sets survive, so the next buffer
  // can refer to sets sent in an earlier one.
  stream_ = nullptr;
  bytes_left_ = 0;
}

const H264Sps* H264Parser::GetSps(int32_t id) const {
  // The map owns the record, so the pointer is good only until an SPS with the same id is parsed
  // again. GetPps works the same way.
  auto it = sps_.find(id);
  return it == sps_.end() ? nullptr : it->second.get();
}

const H264Pps* H264Parser::GetPps(int32_t id) const {
  auto it = pps_.find(id);
  return it == pps_.end() ? nullptr : it->second.get();
}

ParseResult H264Parser::AdvanceToNextNalu(H264Nalu* nalu) {
  int32_t start_offset = 0;
  int32_t start_code_size = 0;
  // Bytes ahead of the first start code are skipped. Once the end is reached, each further call
  // reports EndOfStream until SetStream is called again.
  if (!stream_ || !FindStartCode(stream_, bytes_left_, &start_offset, &start_code_size)) {
    Reset();
    return ParseResult::EndOfStream;
  }
  stream_ += start_offset;
  bytes_left_ -= start_offset;
  const uint8_t* payload = stream_ + start_code_size;
  const int32_t max_payload = bytes_left_ - start_code_size;
  int32_t payload_size = max_payload;
  int32_t next_offset = 0;
  int32_t next_size = 0;
  // The unit runs up to the next start code, or to the end of the buffer if there is none. The
  // search begins after the current code so that it isn't found a second time.
  if (max_payload > 0 && FindStartCode(payload, max_payload, &next_offset, &next_size))
    payload_size = next_offset;
  if (payload_size <= 0 || !reader_.Initialize(payload, payload_size)) {
    Reset();
    return ParseResult::EndOfStream;
  }
  nalu->data = payload;
  nalu->size = payload_size;
  // Cleared before the header is read, so a unit whose header is rejected does not carry values
  // from an earlier one.
  nalu->nal_ref_idc = 0;
  nalu->nal_unit_type = 0;
  // The position moves on before the header is checked. After InvalidStream the caller can
  // therefore call again and get the following unit.
  stream_ += start_code_size + payload_size;
  bytes_left_ -= start_code_size + payload_size;

  int32_t forbidden_zero_bit;
  READ_BITS_OR_RETURN(1, &forbidden_zero_bit);
  TRUE_OR_RETURN(forbidden_zero_bit == 0);
  READ_BITS_OR_RETURN(2, &nalu->nal_ref_idc);
  READ_BITS_OR_RETURN(5, &nalu->nal_unit_type);
  return ParseResult::Ok;
}

ParseResult H264Parser::ParseScalingList(int size, uint8_t* list, bool* use_default) {
  int32_t last_scale = 8;
  int32_t next_scale = 8;
  *use_default = false;
  for (int j = 0; j < size; ++j) {
    // Once next_scale has become 0, no further deltas are coded and the rest of the list repeats
    // the last weight.
    if (next_scale != 0) {
      int32_t delta_scale;
      READ_SE_OR_RETURN(&delta_scale);
      IN_RANGE_OR_RETURN(delta_scale, -128, 127);
      // Adding 256 keeps the left operand of % non-negative. From the starting value 8 a delta of
      // 2 gives 10, and a delta of -8 gives 0.
      next_scale = (last_scale + delta_scale + 256) % 256;
      // A zero at the first position asks for the default list. The list itself is not written
      // here; the caller fills it in when use_default is set.
      if (j == 0 && next_scale == 0) {
        *use_default = true;
        return ParseResult::Ok;
      }
    }
    list[j] = static_cast<uint8_t>(next_scale == 0 ? last_scale : next_scale);
    last_scale = list[j];
  }
  return ParseResult::Ok;
}

ParseResult H264Parser::ParseSpsScalingLists(H264Sps* sps) {
  for (int i = 0; i < 6; ++i) {
    bool present;
    READ_BOOL_OR_RETURN(&present);
    if (present) {
      bool use_default;
      const ParseResult result = ParseScalingList(16, sps->scaling_list4x4[i], &use_default);
      if (result != ParseResult::Ok)
        return result;
      if (use_default)
        Default4x4(i, sps->scaling_list4x4);
    } else {
      Fallback4x4(i, kDefault4x4Intra, kDefault4x4Inter, sps->scaling_list4x4);
    }
  }
  // Only 4:4:4 codes all six 8x8 lists; other formats send the first two, one intra and one inter.
  const int count8x8 = sps->chroma_format_idc != 3 ? 2 : 6;
  // The loop still covers all six: lists that are not coded keep present at false and are filled
  // by the fall-back, so no SPS list is left unset.
  for (int i = 0; i < 6; ++i) {
    bool present = false;
    if (i < count8x8)
      READ_BOOL_OR_RETURN(&present);
    if (present) {
      bool use_default;
      const ParseResult result = ParseScalingList(64, sps->scaling_list8x8[i], &use_default);
      if (result != ParseResult::Ok)
        return result;
      if (use_default)
        Default8x8(i, sps->scaling_list8x8);
    } else {
      Fallback8x8(i, kDefault8x8Intra, kDefault8x8Inter, sps->scaling_list8x8);
    }
  }
  return ParseResult::Ok;
}

ParseResult H264Parser::ParsePpsScalingLists(const H264Sps& sps, H264Pps* pps) {
  // With lists in the SPS, a missing PPS list falls back to the SPS's first intra or inter list,
  // otherwise to the defaults. Later lists of a kind still copy their predecessor within the PPS.
  const bool rule_b = sps.seq_scaling_matrix_present_flag;
  for (int i = 0; i < 6; ++i) {
    bool present;
    READ_BOOL_OR_RETURN(&present);
    if (present) {
      bool use_default;
      const ParseResult result = ParseScalingList(16, pps->scaling_list4x4[i], &use_default);
      if (result != ParseResult::Ok)
        return result;
      if (use_default)
        Default4x4(i, pps->scaling_list4x4);
    } else if (rule_b) {
      Fallback4x4(i, sps.scaling_list4x4[0], sps.scaling_list4x4[3], pps->scaling_list4x4);
    } else {
      Fallback4x4(i, kDefault4x4Intra, kDefault4x4Inter, pps->scaling_list4x4);
    }
  }
  // The 8x8 lists are coded only when the 8x8 transform is on. Without it they keep the state they
  // were created with.
  if (pps->transform_8x8_mode_flag) {
    const int count8x8 = sps.chroma_format_idc != 3 ? 2 : 6;
    for (int i = 0; i < count8x8; ++i) {
      bool present;
      READ_BOOL_OR_RETURN(&present);
      if (present) {
        bool use_default;
        const ParseResult result = ParseScalingList(64, pps->scaling_list8x8[i], &use_default);
        if (result != ParseResult::Ok)
          return result;
        if (use_default)
          Default8x8(i, pps->scaling_list8x8);
      } else if (rule_b) {
        Fallback8x8(i, sps.scaling_list8x8[0], sps.scaling_list8x8[1], pps->scaling_list8x8);
      } else {
        Fallback8x8(i, kDefault8x8Intra, kDefault8x8Inter, pps->scaling_list8x8);
      }
    }
  }
  return ParseResult::Ok;
}

ParseResult H264Parser::ParseAndIgnoreHrd(bool* present) {
  bool flag;
  // *present is only ever raised, never cleared, so ParseVui can pass one flag to both calls and
  // learn whether at least one of the two structures was there.
  READ_BOOL_OR_RETURN(&flag);
  if (!flag)
    return ParseResult::Ok;
  *present = true;
  int32_t cpb_cnt_minus1;
  READ_UE_OR_RETURN(&cpb_cnt_minus1);
  // Bounds the loop below to 32 entries whatever the stream claims.
  IN_RANGE_OR_RETURN(cpb_cnt_minus1, 0, 31);
  int32_t data;
  READ_BITS_OR_RETURN(8, &data);  // bit_rate_scale, cpb_size_scale
  for (int32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    READ_UE_OR_RETURN(&data);  // bit_rate_value_minus1
    READ_UE_OR_RETURN(&data);  // cpb_size_value_minus1
    READ_BITS_OR_RETURN(1, &data);  // cbr_flag
  }
  // Four 5-bit delay and length fields.
  READ_BITS_OR_RETURN(20, &data);
  return ParseResult::Ok;
}

ParseResult H264Parser::ParseVui(H264Sps* sps) {
  bool aspect_ratio_info_present;
  READ_BOOL_OR_RETURN(&aspect_ratio_info_present);
  if (aspect_ratio_info_present) {
    int32_t aspect_ratio_idc;
    READ_BITS_OR_RETURN(8, &aspect_ratio_idc);
    // The explicit ratio is stored as sent, zeros included, and the table is used for the other
    // codes. A code from 17 to 254 makes the whole SPS invalid.
    if (aspect_ratio_idc == kExtendedSar) {
      READ_BITS_OR_RETURN(16, &sps->sar_width);
      READ_BITS_OR_RETURN(16, &sps->sar_height);
    } else {
      IN_RANGE_OR_RETURN(aspect_ratio_idc, 0, 16);
      sps->sar_width = kSarWidth[aspect_ratio_idc];
      sps->sar_height = kSarHeight[aspect_ratio_idc];
    }
  }
  int32_t data;
  bool flag;
  READ_BOOL_OR_RETURN(&flag);  // overscan_info_present_flag
  if (flag)
    READ_BITS_OR_RETURN(1, &data);  // overscan_appropriate_flag
  READ_BOOL_OR_RETURN(&sps->video_signal_type_present_flag);
  if (sps->video_signal_type_present_flag) {
    READ_BITS_OR_RETURN(3, &sps->video_format);
    READ_BOOL_OR_RETURN(&sps->video_full_range_flag);
    READ_BOOL_OR_RETURN(&sps->colour_description_present_flag);
    if (sps->colour_description_present_flag) {
      READ_BITS_OR_RETURN(8, &sps->colour_primaries);
      READ_BITS_OR_RETURN(8, &sps->transfer_characteristics);
      READ_BITS_OR_RETURN(8, &sps->matrix_coefficients);
    }
  }
  READ_BOOL_OR_RETURN(&flag);  // chroma_loc_info_present_flag
  if (flag) {
    READ_UE_OR_RETURN(&data);
    READ_UE_OR_RETURN(&data);
  }
  READ_BOOL_OR_RETURN(&flag);  // timing_info_present_flag
  if (flag) {
    // Both timing values are 32 bits wide, one more than ReadBits accepts, so each is read as two
    // halves. The values are discarded; reading them just keeps the following fields aligned.
    READ_BITS_OR_RETURN(16, &data);  // num_units_in_tick, in two halves
    READ_BITS_OR_RETURN(16, &data);
    READ_BITS_OR_RETURN(16, &data);  // time_scale, in two halves
    READ_BITS_OR_RETURN(16, &data);
    READ_BITS_OR_RETURN(1, &data);   // fixed_frame_rate_flag
  }
  bool hrd_present = false;
  ParseResult result = ParseAndIgnoreHrd(&hrd_present);  // NAL
  if (result != ParseResult::Ok)
    return result;
  result = ParseAndIgnoreHrd(&hrd_present);  // VCL
  if (result != ParseResult::Ok)
    return result;
  // This bit is coded only if one of the two HRD structures was present; reading it regardless
  // would shift all that follows.
  if (hrd_present)
    READ_BITS_OR_RETURN(1, &data);  // low_delay_hrd_flag
  READ_BITS_OR_RETURN(1, &data);    // pic_struct_present_flag
  READ_BOOL_OR_RETURN(&sps->bitstream_restriction_flag);
  if (sps->bitstream_restriction_flag) {
    READ_BITS_OR_RETURN(1, &data);  // motion_vectors_over_pic_boundaries_flag
    READ_UE_OR_RETURN(&data);       // max_bytes_per_pic_denom
    READ_UE_OR_RETURN(&data);       // max_bits_per_mb_denom
    READ_UE_OR_RETURN(&data);       // log2_max_mv_length_horizontal
    READ_UE_OR_RETURN(&data);       // log2_max_mv_length_vertical
    READ_UE_OR_RETURN(&sps->max_num_reorder_frames);
    READ_UE_OR_RETURN(&sps->max_dec_frame_buffering);
    // The buffer has to hold all reference frames, and no more frames can be reordered than it
    // holds. Code that sizes a buffer from these fields can rely on reorder <= buffering once
    // parsing succeeds.
    TRUE_OR_RETURN(sps->max_dec_frame_buffering >= sps->max_num_ref_frames);
    IN_RANGE_OR_RETURN(sps->max_num_reorder_frames, 0, sps->max_dec_frame_buffering);
  }
  return ParseResult::Ok;
}

ParseResult H264Parser::ParseSps(int32_t* sps_id) {
  *sps_id = -1;
  // The set is built aside and stored only after the last field has been read. A broken SPS thus
  // leaves *sps_id at -1 and the record stored earlier under that id untouched.
  auto sps = std::make_unique<H264Sps>();
  int32_t data;
  READ_BITS_OR_RETURN(8, &sps->profile_idc);
  READ_BOOL_OR_RETURN(&sps->constraint_set0_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set1_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set2_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set3_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set4_flag);
  READ_BOOL_OR_RETURN(&sps->constraint_set5_flag);
  READ_BITS_OR_RETURN(2, &data);  // reserved_zero_2bits
  READ_BITS_OR_RETURN(8, &sps->level_idc);
  READ_UE_OR_RETURN(&sps->seq_parameter_set_id);
  TRUE_OR_RETURN(sps->seq_parameter_set_id < 32);

  if (IsHighProfile(sps->profile_idc)) {
    READ_UE_OR_RETURN(&sps->chroma_format_idc);
    TRUE_OR_RETURN(sps->chroma_format_idc <= 3);
    if (sps->chroma_format_idc == 3)
      READ_BOOL_OR_RETURN(&sps->separate_colour_plane_flag);
    READ_UE_OR_RETURN(&sps->bit_depth_luma_minus8);
    TRUE_OR_RETURN(sps->bit_depth_luma_minus8 <= 6);
    READ_UE_OR_RETURN(&sps->bit_depth_chroma_minus8);
    TRUE_OR_RETURN(sps->bit_depth_chroma_minus8 <= 6);
    READ_BOOL_OR_RETURN(&sps->qpprime_y_zero_transform_bypass_flag);
    READ_BOOL_OR_RETURN(&sps->seq_scaling_matrix_present_flag);
    if (sps->seq_scaling_matrix_present_flag) {
      const ParseResult result = ParseSpsScalingLists(sps.get());
      if (result != ParseResult::Ok)
        return result;
    } else {
      // Without lists in the SPS the weights are flat, not the default tables; those serve only as
      // a fall-back for lists missing from a matrix that was sent.
      FillFlat(sps->scaling_list4x4, sps->scaling_list8x8);
    }
  } else {
    // Profiles without these fields are 4:2:0 by definition.
    sps->chroma_format_idc = 1;
    FillFlat(sps->scaling_list4x4, sps->scaling_list8x8);
  }
  // With separate colour planes each plane is coded like monochrome, so chroma syntax is absent
  // although chroma_format_idc is 3. Code deciding whether chroma fields follow must test this
  // value.
  sps->chroma_array_type = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;

  READ_UE_OR_RETURN(&sps->log2_max_frame_num_minus4);
  // Keeps the width of frame_num in slice headers between 4 and 16 bits, as ParseSliceHeader adds
  // 4 to this value. The limit on the picture order count field below does the same.
  TRUE_OR_RETURN(sps->log2_max_frame_num_minus4 <= 12);
  READ_UE_OR_RETURN(&sps->pic_order_cnt_type);
  TRUE_OR_RETURN(sps->pic_order_cnt_type <= 2);
  if (sps->pic_order_cnt_type == 0) {
    READ_UE_OR_RETURN(&sps->log2_max_pic_order_cnt_lsb_minus4);
    TRUE_OR_RETURN(sps->log2_max_pic_order_cnt_lsb_minus4 <= 12);
  } else if (sps->pic_order_cnt_type == 1) {
    READ_BOOL_OR_RETURN(&sps->delta_pic_order_always_zero_flag);
    READ_SE_OR_RETURN(&sps->offset_for_non_ref_pic);
    READ_SE_OR_RETURN(&sps->offset_for_top_to_bottom_field);
    READ_UE_OR_RETURN(&sps->num_ref_frames_in_pic_order_cnt_cycle);
    TRUE_OR_RETURN(sps->num_ref_frames_in_pic_order_cnt_cycle <= 254);
    // Up to 254 offsets of as much as 2^30 each can exceed an int32_t, so the sum is made in 64
    // bits and checked before it is narrowed.
    int64_t sum = 0;
    for (int32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      READ_SE_OR_RETURN(&sps->offset_for_ref_frame[i]);
      sum += sps->offset_for_ref_frame[i];
    }
    TRUE_OR_RETURN(sum >= std::numeric_limits<int32_t>::min() &&
                   sum <= std::numeric_limits<int32_t>::max());
    sps->expected_delta_per_pic_order_cnt_cycle = static_cast<int32_t>(sum);
  }

  READ_UE_OR_RETURN(&sps->max_num_ref_frames);
  READ_BOOL_OR_RETURN(&sps->gaps_in_frame_num_value_allowed_flag);
  READ_UE_OR_RETURN(&sps->pic_width_in_mbs_minus1);
  READ_UE_OR_RETURN(&sps->pic_height_in_map_units_minus1);
  READ_BOOL_OR_RETURN(&sps->frame_mbs_only_flag);
  if (!sps->frame_mbs_only_flag)
    READ_BOOL_OR_RETURN(&sps->mb_adaptive_frame_field_flag);
  READ_BOOL_OR_RETURN(&sps->direct_8x8_inference_flag);
  READ_BOOL_OR_RETURN(&sps->frame_cropping_flag);
  if (sps->frame_cropping_flag) {
    READ_UE_OR_RETURN(&sps->frame_crop_left_offset);
    READ_UE_OR_RETURN(&sps->frame_crop_right_offset);
    READ_UE_OR_RETURN(&sps->frame_crop_top_offset);
    READ_UE_OR_RETURN(&sps->frame_crop_bottom_offset);
  }
  READ_BOOL_OR_RETURN(&sps->vui_parameters_present_flag);
  if (sps->vui_parameters_present_flag) {
    const ParseResult result = ParseVui(sps.get());
    if (result != ParseResult::Ok)
      return result;
  }

  *sps_id = sps->seq_parameter_set_id;
  // Replaces an earlier SPS with the same id, which invalidates pointers that GetSps returned for
  // it.
  sps_[*sps_id] = std::move(sps);
  return ParseResult::Ok;
}

ParseResult H264Parser::ParsePps(int32_t* pps_id) {
  *pps_id = -1;
  auto pps = std::make_unique<H264Pps>();
  READ_UE_OR_RETURN(&pps->pic_parameter_set_id);
  TRUE_OR_RETURN(pps->pic_parameter_set_id <= kMaxPpsId);
  READ_UE_OR_RETURN(&pps->seq_parameter_set_id);
  TRUE_OR_RETURN(pps->seq_parameter_set_id < 32);
  // Parsing the rest depends on the SPS, for its profile, chroma format and scaling lists, so a
  // PPS that arrives before its SPS is rejected and has to be sent again.
  const H264Sps* sps = GetSps(pps->seq_parameter_set_id);
  TRUE_OR_RETURN(sps);
  READ_BOOL_OR_RETURN(&pps->entropy_coding_mode_flag);
  READ_BOOL_OR_RETURN(&pps->bottom_field_pic_order_in_frame_present_flag);
  READ_UE_OR_RETURN(&pps->num_slice_groups_minus1);
  if (pps->num_slice_groups_minus1 > 1)
    return ParseResult::UnsupportedStream;
  READ_UE_OR_RETURN(&pps->num_ref_idx_l0_default_active_minus1);
  TRUE_OR_RETURN(pps->num_ref_idx_l0_default_active_minus1 < 32);
  READ_UE_OR_RETURN(&pps->num_ref_idx_l1_default_active_minus1);
  TRUE_OR_RETURN(pps->num_ref_idx_l1_default_active_minus1 < 32);
  READ_BOOL_OR_RETURN(&pps->weighted_pred_flag);
  READ_BITS_OR_RETURN(2, &pps->weighted_bipred_idc);
  TRUE_OR_RETURN(pps->weighted_bipred_idc <= 2);
  READ_SE_OR_RETURN(&pps->pic_init_qp_minus26);
  IN_RANGE_OR_RETURN(pps->pic_init_qp_minus26, -26, 25);
  READ_SE_OR_RETURN(&pps->pic_init_qs_minus26);
  IN_RANGE_OR_RETURN(pps->pic_init_qs_minus26, -26, 25);
  READ_SE_OR_RETURN(&pps->chroma_qp_index_offset);
  IN_RANGE_OR_RETURN(pps->chroma_qp_index_offset, -12, 12);
  // The second offset is optional further down; when it is absent, both chroma components share
  // the first one.
  pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
  READ_BOOL_OR_RETURN(&pps->deblocking_filter_control_present_flag);
  READ_BOOL_OR_RETURN(&pps->constrained_intra_pred_flag);
  READ_BOOL_OR_RETURN(&pps->redundant_pic_cnt_present_flag);
  // The fields below were added later and are simply missing in older streams, so data before the
  // stop bit is what shows their presence. For profile_idc 66 and 77 they are ignored even if bits
  // remain.
  if (reader_.HasMoreRbspData() && sps->profile_idc != 66 && sps->profile_idc != 77) {
    READ_BOOL_OR_RETURN(&pps->transform_8x8_mode_flag);
    READ_BOOL_OR_RETURN(&pps->pic_scaling_matrix_present_flag);
    // The PPS lists are filled only under this flag. Code that uses them must check it and
    // otherwise take the lists of the SPS.
    if (pps->pic_scaling_matrix_present_flag) {
      const ParseResult result = ParsePpsScalingLists(*sps, pps.get());
      if (result != ParseResult::Ok)
        return result;
    }
    READ_SE_OR_RETURN(&pps->second_chroma_qp_index_offset);
  }
  *pps_id = pps->pic_parameter_set_id;
  pps_[*pps_id] = std::move(pps);
  return ParseResult::Ok;
}

ParseResult H264Parser::ParseRefPicListModification(int32_t num_ref_idx_active_minus1,
                                                    RefPicListModification* modifications) {
  TRUE_OR_RETURN(num_ref_idx_active_minus1 < 32);
  for (int i = 0; i < 32; ++i) {
    RefPicListModification& mod = modifications[i];
    READ_UE_OR_RETURN(&mod.modification_of_pic_nums_idc);
    TRUE_OR_RETURN(mod.modification_of_pic_nums_idc < 4);
    // The codes 0 to 2 each carry one operand, all kept in the same value field, so it can be
    // interpreted only together with the idc. Code 3 ends the list and stays in the array as its
    // terminator.
    switch (mod.modification_of_pic_nums_idc) {
      case 0:
      case 1:
      case 2:
        READ_UE_OR_RETURN(&mod.value);
        break;
      case 3:
        // The list may not be empty.
        TRUE_OR_RETURN(i != 0);
        return ParseResult::Ok;
    }
  }
  // All 32 entries are used and no terminator is stored, so the end code must come next. Readers
  // of the array need to stop at 32 as well as at idc 3.
  int32_t end_marker;
  READ_UE_OR_RETURN(&end_marker);
  TRUE_OR_RETURN(end_marker == 3);
  return ParseResult::Ok;
}

ParseResult H264Parser::ParseWeightingFactors(int32_t num_ref_idx_active_minus1,
                                              int32_t chroma_array_type,
                                              int32_t luma_log2_weight_denom,
                                              int32_t chroma_log2_weight_denom,
                                              PredWeightTable* table) {
  // The default weight equals 1.0 in the chosen fixed-point scale: a denominator exponent of 5
  // gives 32. As exponents are below 8, it is at most 128.
  const int32_t default_luma = 1 << luma_log2_weight_denom;
  const int32_t default_chroma = 1 << chroma_log2_weight_denom;
  for (int32_t i = 0; i <= num_ref_idx_active_minus1; ++i) {
    // The flag member is overwritten for each reference and ends up describing the last one. The
    // weight and offset arrays hold the result for each entry, with defaults filled in where
    // nothing was coded.
    READ_BOOL_OR_RETURN(&table->luma_weight_flag);
    if (table->luma_weight_flag) {
      READ_SE_OR_RETURN(&table->luma_weight[i]);
      IN_RANGE_OR_RETURN(table->luma_weight[i], -128, 127);
      READ_SE_OR_RETURN(&table->luma_offset[i]);
      IN_RANGE_OR_RETURN(table->luma_offset[i], -128, 127);
    } else {
      table->luma_weight[i] = default_luma;
      table->luma_offset[i] = 0;
    }
    if (chroma_array_type != 0) {
      READ_BOOL_OR_RETURN(&table->chroma_weight_flag);
      for (int j = 0; j < 2; ++j) {
        if (table->chroma_weight_flag) {
          READ_SE_OR_RETURN(&table->chroma_weight[i][j]);
          IN_RANGE_OR_RETURN(table->chroma_weight[i][j], -128, 127);
          READ_SE_OR_RETURN(&table->chroma_offset[i][j]);
          IN_RANGE_OR_RETURN(table->chroma_offset[i][j], -128, 127);
        } else {
          table->chroma_weight[i][j] = default_chroma;
          table->chroma_offset[i][j] = 0;
        }
      }
    }
  }
  return ParseResult::Ok;
}

ParseResult H264Parser::ParsePredWeightTable(const H264Sps& sps, H264SliceHeader* header) {
  READ_UE_OR_RETURN(&header->luma_log2_weight_denom);
  TRUE_OR_RETURN(header->luma_log2_weight_denom < 8);
  // For monochrome the exponent is not coded and stays at the 0 set by ParseSliceHeader, so the
  // check below passes.
  if (sps.chroma_array_type != 0)
    READ_UE_OR_RETURN(&header->chroma_log2_weight_denom);
  TRUE_OR_RETURN(header->chroma_log2_weight_denom < 8);
  ParseResult result = ParseWeightingFactors(
      header->num_ref_idx_l0_active_minus1, sps.chroma_array_type, header->luma_log2_weight_denom,
      header->chroma_log2_weight_denom, &header->pred_weight_table_l0);
  if (result != ParseResult::Ok)
    return result;
  // Only B slices have a second reference list. The table for list 0 must be read first, as it
  // comes first in the stream.
  if (header->IsBSlice()) {
    result = ParseWeightingFactors(header->num_ref_idx_l1_active_minus1, sps.chroma_array_type,
                                   header->luma_log2_weight_denom,
                                   header->chroma_log2_weight_denom, &header->pred_weight_table_l1);
  }
  return result;
}

ParseResult H264Parser::ParseDecRefPicMarking(H264SliceHeader* header) {
  // An IDR picture carries two flags in place of the list of operations, since it drops all
  // earlier references anyway.
  if (header->idr_pic_flag) {
    READ_BOOL_OR_RETURN(&header->no_output_of_prior_pics_flag);
    READ_BOOL_OR_RETURN(&header->long_term_reference_flag);
    return ParseResult::Ok;
  }
  READ_BOOL_OR_RETURN(&header->adaptive_ref_pic_marking_mode_flag);
  // Without the flag no operations are coded, and ref_pic_marking keeps its zeros, which reads as
  // an empty list.
  if (!header->adaptive_ref_pic_marking_mode_flag)
    return ParseResult::Ok;
  for (int i = 0; i < 32; ++i) {
    RefPicMarkingOp& op = header->ref_pic_marking[i];
    READ_UE_OR_RETURN(&op.memory_management_control_operation);
    const int32_t mmco = op.memory_management_control_operation;
    if (mmco == 0)
      return ParseResult::Ok;
    // The operands depend on the operation and are read in stream order: operation 3 takes a
    // picture number difference and then a long-term index, operation 5 takes none. Operation 0
    // ends the list and remains stored as its terminator.
    if (mmco == 1 || mmco == 3)
      READ_UE_OR_RETURN(&op.difference_of_pic_nums_minus1);
    if (mmco == 2)
      READ_UE_OR_RETURN(&op.long_term_pic_num);
    if (mmco == 3 || mmco == 6)
      READ_UE_OR_RETURN(&op.long_term_frame_idx);
    if (mmco == 4)
      READ_UE_OR_RETURN(&op.max_long_term_frame_idx_plus1);
    if (mmco > 6)
      return ParseResult::InvalidStream;
  }
  // 32 operations went by without a terminator, more than the array can hold.
  return ParseResult::UnsupportedStream;
}

ParseResult H264Parser::ParseSliceHeader(const H264Nalu& nalu, H264SliceHeader* header) {
  // Fields the syntax leaves out must read as 0, and many checks below depend on it. This also
  // means the struct has to stay trivially copyable. The bits come from reader_, not from
  // nalu.data, so the call must directly follow the AdvanceToNextNalu that produced nalu.
  std::memset(header, 0, sizeof(*header));
  header->idr_pic_flag = nalu.nal_unit_type == 5;
  header->nal_ref_idc = nalu.nal_ref_idc;
  header->nalu_data = nalu.data;
  header->nalu_size = nalu.size;

  READ_UE_OR_RETURN(&header->first_mb_in_slice);
  READ_UE_OR_RETURN(&header->slice_type);
  TRUE_OR_RETURN(header->slice_type < 10);
  READ_UE_OR_RETURN(&header->pic_parameter_set_id);
  // The field widths and optional parts below depend on both parameter sets, so a slice whose sets
  // have not been parsed cannot be read at all.
  const H264Pps* pps = GetPps(header->pic_parameter_set_id);
  TRUE_OR_RETURN(pps);
  const H264Sps* sps = GetSps(pps->seq_parameter_set_id);
  TRUE_OR_RETURN(sps);

  if (sps->separate_colour_plane_flag)
    return ParseResult::UnsupportedStream;
  // The width comes from the SPS: a stored value of 0 means 4 bits and frame numbers from 0 to 15.
  READ_BITS_OR_RETURN(sps->log2_max_frame_num_minus4 + 4, &header->frame_num);
  if (!sps->frame_mbs_only_flag) {
    READ_BOOL_OR_RETURN(&header->field_pic_flag);
    if (header->field_pic_flag)
      return ParseResult::UnsupportedStream;
  }
  if (header->idr_pic_flag)
    READ_UE_OR_RETURN(&header->idr_pic_id);
  if (sps->pic_order_cnt_type == 0) {
    READ_BITS_OR_RETURN(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, &header->pic_order_cnt_lsb);
    if (pps->bottom_field_pic_order_in_frame_present_flag && !header->field_pic_flag)
      READ_SE_OR_RETURN(&header->delta_pic_order_cnt_bottom);
  }
  if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    READ_SE_OR_RETURN(&header->delta_pic_order_cnt0);
    if (pps->bottom_field_pic_order_in_frame_present_flag && !header->field_pic_flag)
      READ_SE_OR_RETURN(&header->delta_pic_order_cnt1);
  }
  if (pps->redundant_pic_cnt_present_flag) {
    READ_UE_OR_RETURN(&header->redundant_pic_cnt);
    TRUE_OR_RETURN(header->redundant_pic_cnt < 128);
  }
  if (header->IsBSlice())
    READ_BOOL_OR_RETURN(&header->direct_spatial_mv_pred_flag);
  if (header->IsPSlice() || header->IsSPSlice() || header->IsBSlice()) {
    READ_BOOL_OR_RETURN(&header->num_ref_idx_active_override_flag);
    // The counts in the slice replace the PPS defaults for this slice only. For P and SP slices
    // the list 1 count stays 0.
    if (header->num_ref_idx_active_override_flag) {
      READ_UE_OR_RETURN(&header->num_ref_idx_l0_active_minus1);
      if (header->IsBSlice())
        READ_UE_OR_RETURN(&header->num_ref_idx_l1_active_minus1);
    } else {
      header->num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
      if (header->IsBSlice())
        header->num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
    }
  }
  // A PPS may state defaults of up to 31, which only fields could use. A default of 20 passes
  // ParsePps and is rejected here for a frame.
  const int32_t max_active = header->field_pic_flag ? 32 : 16;
  TRUE_OR_RETURN(header->num_ref_idx_l0_active_minus1 < max_active);
  TRUE_OR_RETURN(header->num_ref_idx_l1_active_minus1 < max_active);

  if (nalu.nal_unit_type == 20)
    return ParseResult::UnsupportedStream;

  if (!header->IsISlice() && !header->IsSISlice()) {
    READ_BOOL_OR_RETURN(&header->ref_pic_list_modification_flag_l0);
    if (header->ref_pic_list_modification_flag_l0) {
      const ParseResult result = ParseRefPicListModification(header->num_ref_idx_l0_active_minus1,
                                                             header->ref_list_l0_modifications);
      if (result != ParseResult::Ok)
        return result;
    }
  }
  if (header->IsBSlice()) {
    READ_BOOL_OR_RETURN(&header->ref_pic_list_modification_flag_l1);
    if (header->ref_pic_list_modification_flag_l1) {
      const ParseResult result = ParseRefPicListModification(header->num_ref_idx_l1_active_minus1,
                                                             header->ref_list_l1_modifications);
      if (result != ParseResult::Ok)
        return result;
    }
  }

  // Weights are coded explicitly only in these cases. With weighted_bipred_idc 2 the decoder
  // derives them from picture distances, so no table follows.
  if ((pps->weighted_pred_flag && (header->IsPSlice() || header->IsSPSlice())) ||
      (pps->weighted_bipred_idc == 1 && header->IsBSlice())) {
    const ParseResult result = ParsePredWeightTable(*sps, header);
    if (result != ParseResult::Ok)
      return result;
  }

  // A picture that is not used for reference has no marking syntax; reading it anyway would
  // consume the quantizer fields.
  if (nalu.nal_ref_idc != 0) {
    const ParseResult result = ParseDecRefPicMarking(header);
    if (result != ParseResult::Ok)
      return result;
  }

  // The context table choice exists only with CABAC, and intra slices use a fixed initialization.
  if (pps->entropy_coding_mode_flag && !header->IsISlice() && !header->IsSISlice()) {
    READ_UE_OR_RETURN(&header->cabac_init_idc);
    TRUE_OR_RETURN(header->cabac_init_idc <= 2);
  }
  READ_SE_OR_RETURN(&header->slice_qp_delta);
  if (header->IsSPSlice() || header->IsSISlice()) {
    if (header->IsSPSlice())
      READ_BOOL_OR_RETURN(&header->sp_for_switch_flag);
    READ_SE_OR_RETURN(&header->slice_qs_delta);
  }
  if (pps->deblocking_filter_control_present_flag) {
    READ_UE_OR_RETURN(&header->disable_deblocking_filter_idc);
    TRUE_OR_RETURN(header->disable_deblocking_filter_idc <= 2);
    // Value 1 turns the filter off, so no offsets are coded and they stay 0.
    if (header->disable_deblocking_filter_idc != 1) {
      READ_SE_OR_RETURN(&header->slice_alpha_c0_offset_div2);
      IN_RANGE_OR_RETURN(header->slice_alpha_c0_offset_div2, -6, 6);
      READ_SE_OR_RETURN(&header->slice_beta_offset_div2);
      IN_RANGE_OR_RETURN(header->slice_beta_offset_div2, -6, 6);
    }
  }
  if (pps->num_slice_groups_minus1 > 0)
    return ParseResult::UnsupportedStream;
  return ParseResult::Ok;
}

ParseResult H264Parser::ParseSei(std::vector<H264SeiMessage>* messages) {
  size_t count = 0;
  do {
    // Only decoded message types are appended. Messages added before an error stay in the vector,
    // so the caller must look at the result before using them.
    if (++count > kMaxSeiMessages)
      return ParseResult::InvalidStream;
    H264SeiMessage message;
    // Both values grow by 255 per 0xFF byte. Neither may exceed what the unit still holds, which
    // also keeps them far from overflow.
    int64_t type = 0;
    int32_t byte;
    READ_BITS_OR_RETURN(8, &byte);
    // A size coded as FF 0A is 255 + 10 = 265, and the type uses the same scheme.
    while (byte == 0xff) {
      type += 255;
      TRUE_OR_RETURN(type <= reader_.BitsLeft());
      READ_BITS_OR_RETURN(8, &byte);
    }
    type += byte;
    int64_t payload_size = 0;
    READ_BITS_OR_RETURN(8, &byte);
    while (byte == 0xff) {
      payload_size += 255;
      TRUE_OR_RETURN(payload_size * 8 <= reader_.BitsLeft());
      READ_BITS_OR_RETURN(8, &byte);
    }
    payload_size += byte;
    // The loop checks only the 0xFF steps, so the final byte needs a check of its own.
    TRUE_OR_RETURN(payload_size * 8 <= reader_.BitsLeft());
    message.payloadType = static_cast<int32_t>(type);
    message.payloadSize = static_cast<int32_t>(payload_size);

    const int32_t bits_before = reader_.BitsLeft();
    bool parsed = true;
    int32_t value;
    switch (message.payloadType) {
      case H264SeiMessage::kRecoveryPoint:
        READ_UE_OR_RETURN(&message.recovery_point.recovery_frame_cnt);
        READ_BOOL_OR_RETURN(&message.recovery_point.exact_match_flag);
        READ_BOOL_OR_RETURN(&message.recovery_point.broken_link_flag);
        READ_BITS_OR_RETURN(2, &message.recovery_point.changing_slice_group_idc);
        break;
      case H264SeiMessage::kMasteringDisplayColourVolume: {
        auto& m = message.mastering_display;
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 2; ++j) {
            READ_BITS_OR_RETURN(16, &value);
            m.display_primaries[i][j] = static_cast<uint16_t>(value);
          }
        }
        for (int j = 0; j < 2; ++j) {
          READ_BITS_OR_RETURN(16, &value);
          m.white_point[j] = static_cast<uint16_t>(value);
        }
        int32_t high;
        // The 32-bit luminance values exceed what one ReadBits call can return, so they are joined
        // from two halves, high half first.
        READ_BITS_OR_RETURN(16, &high);
        READ_BITS_OR_RETURN(16, &value);
        m.max_display_mastering_luminance = (static_cast<uint32_t>(high) << 16) | static_cast<uint32_t>(value);
        READ_BITS_OR_RETURN(16, &high);
        READ_BITS_OR_RETURN(16, &value);
        m.min_display_mastering_luminance = (static_cast<uint32_t>(high) << 16) | static_cast<uint32_t>(value);
        break;
      }
      case H264SeiMessage::kContentLightLevel:
        READ_BITS_OR_RETURN(16, &value);
        message.content_light_level.max_content_light_level = static_cast<uint16_t>(value);
        READ_BITS_OR_RETURN(16, &value);
        message.content_light_level.max_pic_average_light_level = static_cast<uint16_t>(value);
        break;
      default:
        // Unknown types are not an error: their payload is skipped and nothing is appended.
        parsed = false;
        break;
    }
    int64_t to_skip = payload_size * 8 - (bits_before - reader_.BitsLeft());
    TRUE_OR_RETURN(to_skip >= 0);
    while (to_skip > 0) {
      // ReadBits takes at most 31 bits at a time, so skipping goes in steps of up to 16: 40 bits
      // take 16, 16 and 8.
      const int bits = static_cast<int>(to_skip < 16 ? to_skip : 16);
      READ_BITS_OR_RETURN(bits, &value);
      to_skip -= bits;
    }
    if (parsed)
      messages->push_back(message);
  } while (reader_.HasMoreRbspData());
  return ParseResult::Ok;
}

}  // namespace streamer::decoder
