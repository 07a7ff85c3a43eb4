/*
 * Builds H.264 units bit by bit and checks how the bit reader, the parser and the SPS size
 * arithmetic treat them, with the stress on limits and malformed input. A parser test hands a byte
 * buffer to SetStream, steps with AdvanceToNextNalu, and then calls the Parse method that fits the
 * unit just reached. Order matters: a PPS is checked against SPSs already parsed, and a slice
 * header against both, so the helper streams are joined in that order. The buffers are named
 * locals that outlive the parsing.
 */
#include "platform/linux/h264hw/h264_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bit_writer.h"

namespace streamer::decoder {
namespace {

using Bytes = std::vector<uint8_t>;
using h264_test::BitWriter;

// Elements are written in syntax order, so moving a line changes the meaning of those after it.
// Sizes are coded in macroblocks minus one: (10 + 1) * 16 = 176 and (8 + 1) * 16 = 144. Order
// count type 2 adds no elements of its own, which is why max_num_ref_frames follows at once.
Bytes baselineSps(int id = 0, int level = 30) {
  BitWriter w;
  // Profile 66 has no chroma format or bit depth block, so the id is directly followed by
  // log2_max_frame_num_minus4.
  w.bits(66, 8);
  w.bits(0, 8);
  w.bits(level, 8);
  w.ue(id);
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);  // max_num_ref_frames
  w.bits(0, 1);
  w.ue(10);  // 176
  w.ue(8);   // 144
  w.bits(1, 1);  // frame_mbs_only_flag
  w.bits(1, 1);
  w.bits(0, 1);  // cropping
  w.bits(0, 1);  // vui
  w.trailing();
  return w.nal(0x67);
}

// sps_id is written as given, so a test can point the PPS at an SPS that was never sent.
Bytes pps(int id, int sps_id) {
  BitWriter w;
  w.ue(id);
  w.ue(sps_id);
  w.bits(0, 1);
  w.bits(0, 1);
  w.ue(0);
  w.ue(0);
  w.ue(0);
  w.bits(0, 1);
  w.bits(0, 2);
  w.se(0);
  w.se(0);
  w.se(0);
  w.bits(1, 1);
  w.bits(0, 1);
  w.bits(0, 1);
  w.trailing();
  return w.nal(0x68);
}

// Plain joining works because each part comes from nal(), which already puts a start code in
// front.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In the first case dropping a 03 restarts the zero count, so the second 03 needs two new zeros
// before it and goes too. In the second, the 03 after a single zero is data and stays. In the
// third, a 03 that ends the input is still dropped and counted.
TEST(RbspBitReaderTest, DropsEmulationPreventionOnlyAfterTwoFreshZeros) {
  struct Case {
    Bytes input;
    Bytes expected;
    int dropped;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x00, 0x00, 0x01}, 2},
      {{0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, {0x00, 0x03, 0x00, 0x00, 0x01}, 1},
      {{0x00, 0x00, 0x03}, {0x00, 0x00}, 1},
  };
  for (const Case& c : cases) {
    RbspBitReader reader;
    ASSERT_TRUE(reader.Initialize(c.input.data(), static_cast<int32_t>(c.input.size())));
    Bytes out;
    int32_t byte;
    // ReadBits returns false once fewer than 8 bits remain, which ends the loop. The dropped count
    // is compared after that, when the whole input has been consumed.
    while (reader.ReadBits(8, &byte))
      out.push_back(static_cast<uint8_t>(byte));
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(reader.EmulationPreventionBytes(), c.dropped);
  }
}

TEST(RbspBitReaderTest, ExpGolombWith31LeadingZerosNeedsAZeroSuffix) {
  // 31 zeros, a one, then 31 suffix bits; 32 bits of data pad the end.
  auto code = [](bool zero_suffix) {
    BitWriter w;
    w.bits(0, 31);
    w.bits(1, 1);
    w.bits(zero_suffix ? 0 : 1, 31);
    w.trailing();
    Bytes nal = w.nal(0);
    // Skips the start code and the header byte, 5 bytes together, so that the reader starts on the
    // code itself.
    return Bytes(nal.begin() + 5, nal.end());
  };
  for (bool zero : {true, false}) {
    const Bytes data = code(zero);
    RbspBitReader reader;
    ASSERT_TRUE(reader.Initialize(data.data(), static_cast<int32_t>(data.size())));
    int32_t value = 0;
    int length = 0;
    // The value is 2^31 - 1 plus the suffix. A zero suffix gives 2147483647, the largest int32_t,
    // while a suffix of 1 would give 2^31 and must be refused. The length is 31 + 1 + 31 = 63
    // bits.
    EXPECT_EQ(reader.ReadUe(&value, &length), zero);
    if (zero) {
      EXPECT_EQ(value, 2147483647);
      EXPECT_EQ(length, 63);
    }
  }
  // Four zero bytes make 32 leading zeros, one more than the longest prefix accepted.
  const Bytes too_long = {0, 0, 0, 0, 0x80};
  RbspBitReader reader;
  ASSERT_TRUE(reader.Initialize(too_long.data(), 5));
  int32_t value;
  EXPECT_FALSE(reader.ReadUe(&value));
}

TEST(H264ParserTest, FourByteStartCodeGivesTheSamePayloadAsThreeByte) {
  const Bytes data = {0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x09, 0xE0};
  H264Parser parser;
  parser.SetStream(data.data(), static_cast<int32_t>(data.size()));
  H264Nalu first;
  H264Nalu second;
  ASSERT_EQ(parser.AdvanceToNextNalu(&first), ParseResult::Ok);
  ASSERT_EQ(parser.AdvanceToNextNalu(&second), ParseResult::Ok);
  // The size counts the header byte 0x09 and one payload byte.
  EXPECT_EQ(first.size, 2);  // the zero of the 4-byte start code is not part of it
  EXPECT_EQ(second.size, 2);
  EXPECT_EQ(first.nal_unit_type, 9);
  H264Nalu none;
  EXPECT_EQ(parser.AdvanceToNextNalu(&none), ParseResult::EndOfStream);
}

// Nothing lies between the start codes at offsets 0 and 3. The parser reports the end there,
// although a unit follows, and keeps reporting it on a second call.
TEST(H264ParserTest, AdjacentStartCodesEndTheAccessUnit) {
  const Bytes data = {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x09, 0xF0};
  H264Parser parser;
  parser.SetStream(data.data(), static_cast<int32_t>(data.size()));
  H264Nalu nalu;
  EXPECT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::EndOfStream);
  EXPECT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::EndOfStream);
}

// 255 is the highest PPS id accepted. The last case has a valid id but names SPS 1 when only SPS 0
// was parsed.
TEST(H264ParserTest, PpsNeedsItsSpsAndABoundedId) {
  struct Case {
    Bytes stream;
    ParseResult pps_result;
  };
  const Case cases[] = {
      {concat({baselineSps(0), pps(0, 0)}), ParseResult::Ok},
      {concat({baselineSps(0), pps(255, 0)}), ParseResult::Ok},
      // An id past the standard's range would let a peer grow the table without end.
      {concat({baselineSps(0), pps(256, 0)}), ParseResult::InvalidStream},
      {concat({baselineSps(0), pps(0, 1)}), ParseResult::InvalidStream},
  };
  for (const Case& c : cases) {
    H264Parser parser;
    parser.SetStream(c.stream.data(), static_cast<int32_t>(c.stream.size()));
    H264Nalu nalu;
    int32_t id;
    ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
    ASSERT_EQ(parser.ParseSps(&id), ParseResult::Ok);
    ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
    EXPECT_EQ(parser.ParsePps(&id), c.pps_result);
  }
}

TEST(H264ParserTest, ResentSpsReplacesTheStoredOneAndABrokenOneDoesNot) {
  H264Parser parser;
  // Both sets share id 3, so the level alone tells which one is stored.
  const Bytes stream = concat({baselineSps(3, 30), baselineSps(3, 31)});
  parser.SetStream(stream.data(), static_cast<int32_t>(stream.size()));
  H264Nalu nalu;
  int32_t id;
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  ASSERT_EQ(parser.ParseSps(&id), ParseResult::Ok);
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  ASSERT_EQ(parser.ParseSps(&id), ParseResult::Ok);
  EXPECT_EQ(parser.GetSps(3)->level_idc, 31);

  Bytes broken = baselineSps(3, 40);
  // Nine bytes hold the start code, header, profile, constraint flags and the level 40, plus one
  // byte more. The level is thus readable before the parse fails, and finding 31 afterwards shows
  // that a set is stored only when complete. It also shows that SetStream keeps earlier parameter
  // sets.
  broken.resize(9);  // cut inside the unit
  parser.SetStream(broken.data(), static_cast<int32_t>(broken.size()));
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  EXPECT_EQ(parser.ParseSps(&id), ParseResult::InvalidStream);
  EXPECT_EQ(parser.GetSps(3)->level_idc, 31);
}

// The size is written as a single byte, so payload_size must stay below 255, which would mean that
// another size byte follows.
Bytes seiWithMessages(int count, int payload_size = 1) {
  BitWriter w;
  for (int i = 0; i < count; ++i) {
    w.bits(5, 8);  // user data unregistered: skipped
    w.bits(payload_size, 8);
    for (int b = 0; b < payload_size; ++b)
      w.bits(0xAB, 8);
  }
  w.trailing();
  return w.nal(0x06);
}

// Skipped messages count towards the limit as well: 64 of them parse, yet none is returned.
TEST(H264ParserTest, SeiAcceptsAtMost64Messages) {
  for (const auto& [count, expected] : {std::pair{64, ParseResult::Ok}, std::pair{65, ParseResult::InvalidStream}}) {
    const Bytes sei = seiWithMessages(count);
    H264Parser parser;
    parser.SetStream(sei.data(), static_cast<int32_t>(sei.size()));
    H264Nalu nalu;
    ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
    std::vector<H264SeiMessage> messages;
    EXPECT_EQ(parser.ParseSei(&messages), expected) << count;
    EXPECT_TRUE(messages.empty());
  }
}

// A byte of 0xFF adds 255 and continues the size, so the total is 200 * 255 + 1 = 51001 bytes in a
// unit of little more than 200.
TEST(H264ParserTest, SeiPayloadSizeBeyondTheUnitFailsWithoutOverflow) {
  BitWriter w;
  w.bits(6, 8);
  for (int i = 0; i < 200; ++i)
    w.bits(0xFF, 8);  // a size far past the unit
  w.bits(1, 8);
  w.trailing();
  const Bytes sei = w.nal(0x06);
  H264Parser parser;
  parser.SetStream(sei.data(), static_cast<int32_t>(sei.size()));
  H264Nalu nalu;
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  std::vector<H264SeiMessage> messages;
  EXPECT_EQ(parser.ParseSei(&messages), ParseResult::InvalidStream);
}

TEST(H264ParserTest, RecoveryPointSeiIsReturned) {
  BitWriter w;
  w.bits(6, 8);
  w.bits(2, 8);  // 9 bits of message, skipped up to 16
  // Codes 5 as 00110, five bits. With the two flags and the 2-bit field that makes 9, and 7 zero
  // bits fill the two bytes announced above.
  w.ue(5);
  w.bits(1, 1);
  w.bits(0, 1);
  w.bits(0, 2);
  w.bits(0, 7);
  w.trailing();
  const Bytes sei = w.nal(0x06);
  H264Parser parser;
  parser.SetStream(sei.data(), static_cast<int32_t>(sei.size()));
  H264Nalu nalu;
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  std::vector<H264SeiMessage> messages;
  ASSERT_EQ(parser.ParseSei(&messages), ParseResult::Ok);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recovery_point.recovery_frame_cnt, 5);
  EXPECT_TRUE(messages[0].recovery_point.exact_match_flag);
}

// An SPS that merely allows field coding parses as Ok. The refusal comes with the first slice that
// really uses it.
TEST(H264ParserTest, FieldPicturesAndSeparateColourPlanesAreUnsupported) {
  // SPS with frame_mbs_only_flag 0, then a slice that sets field_pic_flag.
  BitWriter s;
  s.bits(77, 8);
  s.bits(0, 8);
  s.bits(30, 8);
  s.ue(0);
  s.ue(0);
  s.ue(2);
  s.ue(1);
  s.bits(0, 1);
  s.ue(10);
  s.ue(4);
  s.bits(0, 1);  // frame_mbs_only_flag
  s.bits(0, 1);  // mb_adaptive_frame_field_flag
  s.bits(1, 1);
  s.bits(0, 1);
  s.bits(0, 1);
  s.trailing();
  BitWriter slice;
  slice.ue(0);
  slice.ue(7);  // I
  slice.ue(0);
  // Four bits wide because the SPS codes log2_max_frame_num_minus4 as 0. Any other width would
  // shift field_pic_flag, which is present because frame_mbs_only_flag is 0.
  slice.bits(0, 4);  // frame_num
  slice.bits(1, 1);  // field_pic_flag
  slice.trailing();
  const Bytes stream = concat({s.nal(0x67), pps(0, 0), slice.nal(0x65)});
  H264Parser parser;
  parser.SetStream(stream.data(), static_cast<int32_t>(stream.size()));
  H264Nalu nalu;
  int32_t id;
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  ASSERT_EQ(parser.ParseSps(&id), ParseResult::Ok);
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  ASSERT_EQ(parser.ParsePps(&id), ParseResult::Ok);
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  H264SliceHeader header;
  EXPECT_EQ(parser.ParseSliceHeader(nalu, &header), ParseResult::UnsupportedStream);
}

// The stream has no PPS at all. Three elements are enough for the slice, as the PPS id is the
// third and nothing after it can be read without the PPS and its SPS.
TEST(H264ParserTest, SliceOfAMissingPpsIsInvalid) {
  BitWriter slice;
  slice.ue(0);
  slice.ue(7);
  slice.ue(9);
  slice.trailing();
  const Bytes stream = concat({baselineSps(0), slice.nal(0x65)});
  H264Parser parser;
  parser.SetStream(stream.data(), static_cast<int32_t>(stream.size()));
  H264Nalu nalu;
  int32_t id;
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  ASSERT_EQ(parser.ParseSps(&id), ParseResult::Ok);
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), ParseResult::Ok);
  H264SliceHeader header;
  EXPECT_EQ(parser.ParseSliceHeader(nalu, &header), ParseResult::InvalidStream);
}

TEST(H264SpsTest, VisibleRectFollowsCroppingUnits) {
  H264Sps sps;
  sps.pic_width_in_mbs_minus1 = 119;   // 1920
  sps.pic_height_in_map_units_minus1 = 67;  // 1088
  sps.frame_mbs_only_flag = true;
  sps.chroma_format_idc = 1;
  sps.chroma_array_type = 1;
  sps.frame_cropping_flag = true;
  // In 4:2:0 frames a vertical crop unit is two rows, so 4 units remove 8 rows and 1088 becomes
  // 1080.
  sps.frame_crop_bottom_offset = 4;
  auto rect = sps.GetVisibleRect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->bottom, 1080);
  EXPECT_EQ(rect->right, 1920);
  // 544 * 2 = 1088 rows, the full coded height, so no rectangle is returned.
  sps.frame_crop_bottom_offset = 544;  // leaves nothing
  EXPECT_FALSE(sps.GetVisibleRect());
  // (0x7FFFFFF + 1) * 16 is 2^31, one more than int32_t can hold, so the coded size comes back
  // empty instead of wrapping.
  sps.pic_width_in_mbs_minus1 = 0x7FFFFFF;
  EXPECT_FALSE(sps.GetCodedSize());
}

}  // namespace
}  // namespace streamer::decoder
