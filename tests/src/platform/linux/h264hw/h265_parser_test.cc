// The H.265 parser against FFmpeg's trace_headers view of x265 streams, and the limits and
// refusals it decides itself, on hand-written units.

#include "platform/linux/h264hw/h265_parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "h264_test_streams.h"
#include "h265_test_streams.h"
#include "h265_units.h"
#include "tests/support/temp_dir.h"

namespace streamer::decoder {
namespace {

using h265_test::Bytes;

// Returns the value of the first element with this name, so a name that repeats within a section
// yields only its earliest occurrence. The fallback stands for "not in the trace", and callers
// choose it by whether absence is acceptable: INT64_MIN where a missing element is skipped, -1
// where it should show up as a mismatch.
int64_t element(const h264_test::TraceSection& section, const std::string& name, int64_t fallback) {
  for (const auto& [key, value] : section.elements) {
    if (key == name)
      return value;
  }
  return fallback;
}

// Walks the stream unit by unit and pairs each SPS, PPS and slice header with the next trace
// section of that kind. Both sides are in stream order, so no ids are needed to match them.
TEST(H265ParserTraceTest, ParameterSetsAndSliceHeadersMatchTraceHeaders) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed";
  test_support::TempDir dir("h265-trace");
  const Bytes stream = h265_test::makeX265Stream(
      dir.path(), "trace", 200, 120, 20,
      "bframes=3:b-pyramid=1:open-gop=1:keyint=8:min-keyint=8:scenecut=0:scaling-list=default:ref=3");
  ASSERT_FALSE(stream.empty());
  // The trace tool reads from disk, so this must be the file that makeX265Stream wrote under the
  // name "trace"; the parser works on the bytes returned from the same call.
  const std::string path = dir.file("trace.h265");
  const std::vector<h264_test::TraceSection> trace = h264_test::ffmpegTraceHeaders(path);

  H265Parser parser;
  parser.SetStream(stream.data(), static_cast<int32_t>(stream.size()));
  H265Nalu nalu;
  H265SliceHeader header;
  // The last slice header parsed, handed to the next ParseSliceHeader call because a dependent
  // slice segment takes most of its fields from the segment before it.
  H265SliceHeader prior;
  size_t next = 0;
  int slices = 0;
  // Moves forward only: it skips sections whose title doesn't contain the text, returns the first
  // match and steps past it, so no section is used twice. Null means the trace ran out. A unit
  // without its own section would take a later one and shift all pairs after it.
  auto section = [&](const std::string& title) -> const h264_test::TraceSection* {
    while (next < trace.size() && trace[next].title.find(title) == std::string::npos)
      ++next;
    return next < trace.size() ? &trace[next++] : nullptr;
  };
  while (parser.AdvanceToNextNalu(&nalu) != H265Parser::EndOfStream) {
    int32_t id = -1;
    // The VPS is only checked to parse. Its trace section is never asked for; the next search
    // skips over it.
    if (nalu.nal_unit_type == H265Nalu::kVps) {
      ASSERT_EQ(parser.ParseVps(&id), H265Parser::Ok);
    } else if (nalu.nal_unit_type == H265Nalu::kSps) {
      ASSERT_EQ(parser.ParseSps(&id), H265Parser::Ok);
      const h264_test::TraceSection* t = section("Sequence Parameter Set");
      ASSERT_NE(t, nullptr);
      const H265Sps& sps = *parser.GetSps(id);
      const std::map<std::string, int64_t> fields = {
          {"general_profile_idc", sps.profile_tier_level.general_profile_idc},
          {"general_level_idc", sps.profile_tier_level.general_level_idc},
          {"chroma_format_idc", sps.chroma_format_idc},
          {"pic_width_in_luma_samples", sps.pic_width_in_luma_samples},
          {"pic_height_in_luma_samples", sps.pic_height_in_luma_samples},
          {"conf_win_bottom_offset", sps.conf_win_bottom_offset},
          {"log2_max_pic_order_cnt_lsb_minus4", sps.log2_max_pic_order_cnt_lsb_minus4},
          {"sps_max_dec_pic_buffering_minus1[0]", sps.sps_max_dec_pic_buffering_minus1[0]},
          {"sps_max_num_reorder_pics[0]", sps.sps_max_num_reorder_pics[0]},
          {"log2_diff_max_min_luma_coding_block_size", sps.log2_diff_max_min_luma_coding_block_size},
          {"scaling_list_enabled_flag", sps.scaling_list_enabled_flag},
          {"num_short_term_ref_pic_sets", sps.num_short_term_ref_pic_sets},
          {"sps_temporal_mvp_enabled_flag", sps.sps_temporal_mvp_enabled_flag},
          {"vui_parameters_present_flag", sps.vui_parameters_present_flag},
      };
      for (const auto& [name, value] : fields) {
        // Elements the syntax left out are not traced.
        const int64_t traced = element(*t, name, INT64_MIN);
        // No parsed field can be INT64_MIN, as they are all far narrower than 64 bits, so it marks
        // an absent element without hiding a real value.
        if (traced != INT64_MIN) {
          EXPECT_EQ(value, traced) << name;
        }
      }
      // The loop above passes silently when names are absent. The width is always coded, so this
      // strict check with -1 fails if the section held none of the expected elements.
      EXPECT_EQ(sps.pic_width_in_luma_samples, element(*t, "pic_width_in_luma_samples", -1));
    } else if (nalu.nal_unit_type == H265Nalu::kPps) {
      ASSERT_EQ(parser.ParsePps(&id), H265Parser::Ok);
      const h264_test::TraceSection* t = section("Picture Parameter Set");
      ASSERT_NE(t, nullptr);
      const H265Pps& pps = *parser.GetPps(id);
      const std::map<std::string, int64_t> fields = {
          {"num_ref_idx_l0_default_active_minus1", pps.num_ref_idx_l0_default_active_minus1},
          {"init_qp_minus26", pps.init_qp_minus26},
          {"cu_qp_delta_enabled_flag", pps.cu_qp_delta_enabled_flag},
          {"entropy_coding_sync_enabled_flag", pps.entropy_coding_sync_enabled_flag},
          {"pps_loop_filter_across_slices_enabled_flag", pps.pps_loop_filter_across_slices_enabled_flag},
          {"lists_modification_present_flag", pps.lists_modification_present_flag},
      };
      // These PPS elements are coded unconditionally, so unlike the SPS loop this one doesn't skip
      // missing names.
      for (const auto& [name, value] : fields)
        EXPECT_EQ(value, element(*t, name, -1)) << name;
    } else if (nalu.nal_unit_type <= 21 && (nalu.nal_unit_type <= 9 || nalu.nal_unit_type >= 16)) {
      // The first slice has no predecessor, so it gets null instead of an unfilled header.
      ASSERT_EQ(parser.ParseSliceHeader(nalu, &header, slices > 0 ? &prior : nullptr), H265Parser::Ok);
      const h264_test::TraceSection* t = section("Slice Segment Header");
      ASSERT_NE(t, nullptr);
      ++slices;
      const std::map<std::string, int64_t> fields = {
          {"first_slice_segment_in_pic_flag", header.first_slice_segment_in_pic_flag},
          {"slice_type", header.slice_type},
          {"slice_pic_order_cnt_lsb", header.slice_pic_order_cnt_lsb},
          {"short_term_ref_pic_set_sps_flag", header.short_term_ref_pic_set_sps_flag},
          {"slice_temporal_mvp_enabled_flag", header.slice_temporal_mvp_enabled_flag},
          {"num_ref_idx_active_override_flag", header.num_ref_idx_active_override_flag},
          {"five_minus_max_num_merge_cand", header.five_minus_max_num_merge_cand},
          {"slice_qp_delta", header.slice_qp_delta},
          {"collocated_ref_idx", header.collocated_ref_idx},
      };
      for (const auto& [name, value] : fields) {
        const int64_t traced = element(*t, name, INT64_MIN);
        if (traced != INT64_MIN) {
          EXPECT_EQ(value, traced) << name << " in slice " << slices;
        }
      }
      // The count is coded only under the override flag. Without it the value comes from the PPS
      // default and has no trace element to compare with.
      if (header.num_ref_idx_active_override_flag) {
        EXPECT_EQ(header.num_ref_idx_l0_active_minus1, element(*t, "num_ref_idx_l0_active_minus1", -1));
      }
      // Applies to P and B slices outside the random access types that code their own reference
      // picture set. A set predicted from another one has no num_negative_pics in the trace; the
      // fallback is then the parsed value itself and the check passes.
      if (!header.short_term_ref_pic_set_sps_flag && header.slice_type != 2 && nalu.nal_unit_type < 16) {
        EXPECT_EQ(header.st_ref_pic_set.num_negative_pics, element(*t, "num_negative_pics", header.st_ref_pic_set.num_negative_pics));
      }
      prior = header;
    }
  }
  // Guards against a loop that ends early and so compares almost nothing.
  EXPECT_GT(slices, 10);
}

// --- Hand-written units --------------------------------------------------------------------------

using h265_test::makeSps;
using h265_test::SpsOptions;

// Parses the first unit of the buffer as an SPS. It replaces the parser's stream but not its
// stored parameter sets, which lets tests send several sets in turn. Parsing finishes before the
// return, so the unit may be a temporary. A buffer without a readable unit also gives
// InvalidStream.
H265Parser::Result parseSps(H265Parser* parser, const Bytes& unit, int32_t* id) {
  parser->SetStream(unit.data(), static_cast<int32_t>(unit.size()));
  H265Nalu nalu;
  if (parser->AdvanceToNextNalu(&nalu) != H265Parser::Ok)
    return H265Parser::InvalidStream;
  return parser->ParseSps(id);
}

TEST(H265ParserTest, MaxDpbSizeFollowsLevelAndPictureSize) {
  struct Case {
    int profile;
    int level;
    int width;
    int height;
    int max_dpb;
  };
  // The limit grows as the picture shrinks against the level's largest luma size. Level 123 allows
  // 2228224 samples: 1920x1080 is over three quarters of that and gets the base of 6, while
  // 1280x720, 921600 samples, is under half and gets 12. Profile 9 has a base of 7, hence 7 and
  // 14. The result is capped at 16.
  const Case cases[] = {
      {1, 153, 1920, 1080, 16}, {1, 123, 1920, 1080, 6}, {9, 123, 1920, 1080, 7},
      {1, 123, 1280, 720, 12},  {9, 123, 1280, 720, 14}, {1, 30, 64, 64, 16},
  };
  for (const Case& c : cases) {
    SpsOptions o;
    o.profile_idc = c.profile;
    o.level_idc = c.level;
    o.width = c.width;
    o.height = c.height;
    o.max_dec_pic_buffering_minus1 = c.max_dpb - 1;
    H265Parser parser;
    int32_t id = -1;
    ASSERT_EQ(parseSps(&parser, makeSps(o), &id), H265Parser::Ok) << c.level << " " << c.width;
    EXPECT_EQ(parser.GetSps(id)->max_dpb_size, c.max_dpb);
    // One more picture than the level allows is refused, and the stored set stays.
    o.max_dec_pic_buffering_minus1 = c.max_dpb;
    EXPECT_EQ(parseSps(&parser, makeSps(o), &id), H265Parser::InvalidStream);
    // Looks up id 0 directly, so the check doesn't depend on what the refused parse left in id.
    EXPECT_EQ(parser.GetSps(0)->max_dpb_size, c.max_dpb);
  }
}

// Values near the top of the coded range: a latency sum past the int range means no limit rather
// than a negative one, and a huge transform size is refused before anything is added to it.
TEST(H265ParserTest, CodedValuesAtTheTopOfTheirRange) {
  H265Parser parser;
  int32_t id = -1;
  SpsOptions o;
  o.num_reorder_pics = 4;
  // The limit is reorder pictures plus this value minus 1. Here 4 + 0x7FFFFFFE - 1 is 0x80000001,
  // just past INT32_MAX, so it saturates. With 3 below, 4 + 3 - 1 gives 6.
  o.max_latency_increase_plus1 = 0x7FFFFFFE;
  ASSERT_EQ(parseSps(&parser, makeSps(o), &id), H265Parser::Ok);
  EXPECT_EQ(parser.GetSps(id)->sps_max_latency_pictures[0], INT32_MAX);
  o.max_latency_increase_plus1 = 3;
  ASSERT_EQ(parseSps(&parser, makeSps(o), &id), H265Parser::Ok);
  EXPECT_EQ(parser.GetSps(id)->sps_max_latency_pictures[0], 6);

  o = SpsOptions();
  // The real log2 size is this value plus 2. The first overflows a signed int at once, the second
  // lands exactly on INT32_MAX so that any further addition overflows, and 29 gives 31, small
  // enough to add to but far beyond a valid transform size.
  for (uint32_t tb : {0x7FFFFFFEu, 0x7FFFFFFDu, 29u}) {
    o.log2_min_tb_minus2 = tb;
    EXPECT_EQ(parseSps(&parser, makeSps(o), &id), H265Parser::InvalidStream) << tb;
  }
}

TEST(H265ParserTest, StreamEndsAndBrokenHeaders) {
  H265Parser parser;
  H265Nalu nalu;
  // In turn: no data, no start code, a three-byte and a four-byte start code with nothing after
  // them, and an empty unit followed by one that is only a two-byte header. None yields a unit,
  // and the first call already reports the end.
  const std::vector<Bytes> ends = {{}, {1, 2, 3, 4}, {0, 0, 1}, {0, 0, 0, 1}, {0, 0, 1, 0, 0, 1, 0x40, 1}};
  for (const Bytes& data : ends) {
    parser.SetStream(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(parser.AdvanceToNextNalu(&nalu), H265Parser::EndOfStream);
  }
  // A forbidden bit or a temporal id of 0 fails that unit only.
  const Bytes broken = {0, 0, 1, 0xC0, 0x01, 0xAA, 0, 0, 1, 0x40, 0x00, 0xAA, 0, 0, 1, 0x40, 0x01, 0xAA};
  parser.SetStream(broken.data(), static_cast<int32_t>(broken.size()));
  EXPECT_EQ(parser.AdvanceToNextNalu(&nalu), H265Parser::InvalidStream);
  EXPECT_EQ(parser.AdvanceToNextNalu(&nalu), H265Parser::InvalidStream);
  EXPECT_EQ(parser.AdvanceToNextNalu(&nalu), H265Parser::Ok);
  EXPECT_EQ(nalu.nal_unit_type, H265Nalu::kVps);
  EXPECT_EQ(parser.AdvanceToNextNalu(&nalu), H265Parser::EndOfStream);
}

// Builds one SEI unit holding the same message several times. Type and size take one byte each, so
// both must stay below 255, where the coding would need extension bytes.
Bytes makeSei(int messages, int type, int announced_size) {
  h264_test::BitWriter w;
  // The second byte of the two-byte unit header, layer 0 with temporal id plus 1 equal to 1. The
  // first byte, 0x4E for type 39, is passed to nal() at the end.
  w.bits(1, 8);
  for (int i = 0; i < messages; ++i) {
    w.bits(type, 8);
    w.bits(announced_size, 8);
    for (int b = 0; b < announced_size; ++b)
      w.bits(0x11, 8);
  }
  w.trailing();
  return w.nal(0x4E);
}

TEST(H265ParserTest, SeiMessageCountAndPayloadSize) {
  struct Case {
    int messages;
    int type;
    int size;
    H265Parser::Result result;
  };
  // 64 messages are accepted and 65 refused. A mastering display message needs 24 bytes, so 20 is
  // too short even though the unit carries every byte it announces. Type 5 is skipped without an
  // error.
  const Case cases[] = {
      {64, H265SeiMessage::kContentLightLevel, 4, H265Parser::Ok},
      {65, H265SeiMessage::kContentLightLevel, 4, H265Parser::InvalidStream},
      {1, H265SeiMessage::kMasteringDisplayColourVolume, 24, H265Parser::Ok},
      {1, H265SeiMessage::kMasteringDisplayColourVolume, 20, H265Parser::InvalidStream},
      {3, 5, 2, H265Parser::Ok},
  };
  for (const Case& c : cases) {
    const Bytes unit = makeSei(c.messages, c.type, c.size);
    H265Parser parser;
    parser.SetStream(unit.data(), static_cast<int32_t>(unit.size()));
    H265Nalu nalu;
    ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), H265Parser::Ok);
    std::vector<H265SeiMessage> messages;
    EXPECT_EQ(parser.ParseSei(&messages), c.result) << c.messages << " of " << c.type;
    if (c.result == H265Parser::Ok && c.type != 5) {
      ASSERT_EQ(messages.size(), static_cast<size_t>(c.messages));
      if (c.type == H265SeiMessage::kContentLightLevel) {
        // The field is the first two payload bytes, both 0x11.
        EXPECT_EQ(messages[0].content_light_level.max_content_light_level, 0x1111);
      }
    }
    if (c.type == 5) {
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST(H265ParserTest, PpsWaitsForItsSpsAndSeesItsReplacement) {
  const Bytes pps = h265_test::makePps();
  H265Parser parser;
  H265Nalu nalu;
  int32_t id = -1;
  parser.SetStream(pps.data(), static_cast<int32_t>(pps.size()));
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), H265Parser::Ok);
  // A PPS can't be parsed without the SPS it names, and the failed attempt stores nothing. The
  // same bytes succeed below once the SPS is there.
  EXPECT_EQ(parser.ParsePps(&id), H265Parser::MissingParameterSet);
  EXPECT_EQ(parser.GetPps(0), nullptr);

  SpsOptions o;
  ASSERT_EQ(parseSps(&parser, makeSps(o), &id), H265Parser::Ok);
  parser.SetStream(pps.data(), static_cast<int32_t>(pps.size()));
  ASSERT_EQ(parser.AdvanceToNextNalu(&nalu), H265Parser::Ok);
  ASSERT_EQ(parser.ParsePps(&id), H265Parser::Ok);
  o.width = 1280;
  o.height = 720;
  ASSERT_EQ(parseSps(&parser, makeSps(o), &id), H265Parser::Ok);
  // The PPS survives the new SPS and refers to it by id, so the lookup finds the replacement's
  // width without the PPS being sent again.
  EXPECT_EQ(parser.GetSps(parser.GetPps(0)->pps_seq_parameter_set_id)->pic_width_in_luma_samples, 1280);
  // Default lists are there even with scaling lists off.
  EXPECT_EQ(parser.GetSps(0)->scaling_list_data.scaling_list_8x8[0][63], 115);
  EXPECT_EQ(parser.GetSps(0)->scaling_list_data.scaling_list_dc_coef_16x16[0], 16);
}

}  // namespace
}  // namespace streamer::decoder
