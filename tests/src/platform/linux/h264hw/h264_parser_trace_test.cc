// The parser reads every syntax element it keeps exactly as FFmpeg's trace_headers prints it,
// NAL unit by NAL unit, over streams that use the features the decoder has to handle.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "h264_test_streams.h"
#include "platform/linux/h264hw/h264_parser.h"
#include "tests/support/temp_dir.h"

namespace streamer::decoder {
namespace {

using h264_test::Bytes;
using Elements = std::vector<std::pair<std::string, int64_t>>;

// Builds names in the form the trace uses, such as luma_weight_l0[2]. The overload below adds a
// second index, as in chroma_weight_l0[2][1].
std::string indexed(const std::string& name, int i) {
  return name + "[" + std::to_string(i) + "]";
}

std::string indexed(const std::string& name, int i, int j) {
  return indexed(name, i) + "[" + std::to_string(j) + "]";
}

// Lists the elements that this SPS actually codes, under the trace's names. The conditions must
// follow the SPS syntax: compareSection fails on a listed element that the trace lacks, so a value
// the parser merely inferred must stay out. The strings are matched exactly and may differ from
// the field names, as gaps_in_frame_num_allowed_flag does.
Elements spsElements(const H264Sps& s) {
  Elements e = {{"profile_idc", s.profile_idc},
                {"constraint_set0_flag", s.constraint_set0_flag},
                {"constraint_set1_flag", s.constraint_set1_flag},
                {"constraint_set2_flag", s.constraint_set2_flag},
                {"constraint_set3_flag", s.constraint_set3_flag},
                {"constraint_set4_flag", s.constraint_set4_flag},
                {"constraint_set5_flag", s.constraint_set5_flag},
                {"level_idc", s.level_idc},
                {"seq_parameter_set_id", s.seq_parameter_set_id}};
  // These profiles code the chroma format, bit depth and scaling block. For others, such as 66 or
  // 77, the fields hold no coded value and would be reported as missing from the trace.
  const bool high = s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 ||
                    s.profile_idc == 244 || s.profile_idc == 44 || s.profile_idc == 83 ||
                    s.profile_idc == 86 || s.profile_idc == 118 || s.profile_idc == 128;
  if (high) {
    e.insert(e.end(), {{"chroma_format_idc", s.chroma_format_idc},
                       {"bit_depth_luma_minus8", s.bit_depth_luma_minus8},
                       {"bit_depth_chroma_minus8", s.bit_depth_chroma_minus8},
                       {"qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag},
                       {"seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag}});
  }
  e.insert(e.end(), {{"log2_max_frame_num_minus4", s.log2_max_frame_num_minus4},
                     {"pic_order_cnt_type", s.pic_order_cnt_type}});
  // Types 0 and 1 each bring their own elements. Type 2 brings none, so neither branch applies to
  // it.
  if (s.pic_order_cnt_type == 0)
    e.push_back({"log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4});
  if (s.pic_order_cnt_type == 1) {
    e.insert(e.end(), {{"delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag},
                       {"offset_for_non_ref_pic", s.offset_for_non_ref_pic},
                       {"offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field},
                       {"num_ref_frames_in_pic_order_cnt_cycle", s.num_ref_frames_in_pic_order_cnt_cycle}});
    // The cycle length just listed says how many offsets are coded. With a length of 0 the loop
    // adds nothing.
    for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
      e.push_back({indexed("offset_for_ref_frame", i), s.offset_for_ref_frame[i]});
  }
  e.insert(e.end(), {{"max_num_ref_frames", s.max_num_ref_frames},
                     {"gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag},
                     {"pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1},
                     {"pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1},
                     {"frame_mbs_only_flag", s.frame_mbs_only_flag},
                     {"direct_8x8_inference_flag", s.direct_8x8_inference_flag},
                     {"frame_cropping_flag", s.frame_cropping_flag}});
  if (s.frame_cropping_flag) {
    e.insert(e.end(), {{"frame_crop_left_offset", s.frame_crop_left_offset},
                       {"frame_crop_right_offset", s.frame_crop_right_offset},
                       {"frame_crop_top_offset", s.frame_crop_top_offset},
                       {"frame_crop_bottom_offset", s.frame_crop_bottom_offset}});
  }
  e.push_back({"vui_parameters_present_flag", s.vui_parameters_present_flag});
  // The VUI is compared in part. Elements left out here cause no failure, since the comparison
  // starts from this list and not from the trace.
  if (s.vui_parameters_present_flag) {
    e.push_back({"video_signal_type_present_flag", s.video_signal_type_present_flag});
    if (s.video_signal_type_present_flag) {
      e.insert(e.end(), {{"video_format", s.video_format},
                         {"video_full_range_flag", s.video_full_range_flag},
                         {"colour_description_present_flag", s.colour_description_present_flag}});
      // Nested as in the syntax: the three colour codes exist only when both the signal type flag
      // and the colour description flag are set.
      if (s.colour_description_present_flag) {
        e.insert(e.end(), {{"colour_primaries", s.colour_primaries},
                           {"transfer_characteristics", s.transfer_characteristics},
                           {"matrix_coefficients", s.matrix_coefficients}});
      }
    }
    e.push_back({"bitstream_restriction_flag", s.bitstream_restriction_flag});
    if (s.bitstream_restriction_flag) {
      e.insert(e.end(), {{"max_num_reorder_frames", s.max_num_reorder_frames},
                         {"max_dec_frame_buffering", s.max_dec_frame_buffering}});
    }
  }
  return e;
}

// Needs the SPS for its profile, and the traced names to learn whether the optional tail of the
// PPS was coded.
Elements ppsElements(const H264Pps& p, const H264Sps& sps, const std::multimap<std::string, int64_t>& traced) {
  Elements e = {{"pic_parameter_set_id", p.pic_parameter_set_id},
                {"seq_parameter_set_id", p.seq_parameter_set_id},
                {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
                {"bottom_field_pic_order_in_frame_present_flag", p.bottom_field_pic_order_in_frame_present_flag},
                {"num_slice_groups_minus1", p.num_slice_groups_minus1},
                {"num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1},
                {"num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1},
                {"weighted_pred_flag", p.weighted_pred_flag},
                {"weighted_bipred_idc", p.weighted_bipred_idc},
                {"pic_init_qp_minus26", p.pic_init_qp_minus26},
                {"pic_init_qs_minus26", p.pic_init_qs_minus26},
                {"chroma_qp_index_offset", p.chroma_qp_index_offset},
                {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
                {"constrained_intra_pred_flag", p.constrained_intra_pred_flag},
                {"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag}};
  // The tail is present only if data remains in the unit, and no flag announces it. Its first
  // element appearing in the trace is therefore the evidence. For profiles 66 and 77 the tail is
  // not compared.
  if (sps.profile_idc != 66 && sps.profile_idc != 77 && traced.count("transform_8x8_mode_flag")) {
    e.insert(e.end(), {{"transform_8x8_mode_flag", p.transform_8x8_mode_flag},
                       {"pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag},
                       {"second_chroma_qp_index_offset", p.second_chroma_qp_index_offset}});
  }
  return e;
}

// Appends the weights of one reference list, where list is "l0" or "l1". A weight may be coded or
// absent per reference. The trace decides which: if the name is there, weight and offset are
// queued for comparison, and if not, the parser must have filled in the defaults, which are
// checked here at once.
void addWeights(Elements* e, const char* list, const PredWeightTable& t, int count, bool chroma,
                int luma_denom, int chroma_denom, const std::multimap<std::string, int64_t>& traced) {
  for (int i = 0; i < count; ++i) {
    const std::string l = std::string("luma_weight_") + list;
    const std::string lo = std::string("luma_offset_") + list;
    if (traced.count(indexed(l, i))) {
      e->push_back({indexed(l, i), t.luma_weight[i]});
      e->push_back({indexed(lo, i), t.luma_offset[i]});
    } else {
      // Absent weights take the defaults.
      EXPECT_EQ(t.luma_weight[i], 1 << luma_denom) << l << i;
      EXPECT_EQ(t.luma_offset[i], 0) << lo << i;
    }
    if (!chroma)
      continue;
    // The two chroma components, Cb then Cr, share one presence flag in the syntax, but each is
    // looked up under its own index.
    for (int j = 0; j < 2; ++j) {
      const std::string c = std::string("chroma_weight_") + list;
      const std::string co = std::string("chroma_offset_") + list;
      if (traced.count(indexed(c, i, j))) {
        e->push_back({indexed(c, i, j), t.chroma_weight[i][j]});
        e->push_back({indexed(co, i, j), t.chroma_offset[i][j]});
      } else {
        EXPECT_EQ(t.chroma_weight[i][j], 1 << chroma_denom);
        EXPECT_EQ(t.chroma_offset[i][j], 0);
      }
    }
  }
}

// Replays the list modification commands in coded order. The names repeat for each command and
// again for the second list, so compareSection can pair them only by occurrence. That is why list
// 0 must be added before list 1.
void addModifications(Elements* e, const RefPicListModification* mods) {
  for (int i = 0; i < 32; ++i) {
    e->push_back({"modification_of_pic_nums_idc", mods[i].modification_of_pic_nums_idc});
    // The closing 3 is coded too, so it is pushed before the loop returns. It has no value after
    // it.
    if (mods[i].modification_of_pic_nums_idc == 3)
      return;
    // Command 2 carries a long-term picture number, while 0 and 1 carry a difference. The parser
    // keeps either in the same value field, so the command selects the name.
    e->push_back({mods[i].modification_of_pic_nums_idc == 2 ? "long_term_pic_num" : "abs_diff_pic_num_minus1",
                  mods[i].value});
  }
}

// Lists what the slice header codes, in syntax order. Many conditions depend on the parameter sets
// and not on the header, so sps and pps must be the very ones this slice refers to. With a wrong
// pair, elements would be expected that the trace does not have.
Elements sliceElements(const H264SliceHeader& h, const H264Sps& sps, const H264Pps& pps,
                       const std::multimap<std::string, int64_t>& traced) {
  Elements e = {{"first_mb_in_slice", h.first_mb_in_slice},
                {"slice_type", h.slice_type},
                {"pic_parameter_set_id", h.pic_parameter_set_id},
                {"frame_num", h.frame_num}};
  if (h.idr_pic_flag)
    e.push_back({"idr_pic_id", h.idr_pic_id});
  // Type 0 codes the low bits of the order count. Type 1 codes deltas unless the SPS declares them
  // all zero, and type 2 codes nothing here.
  if (sps.pic_order_cnt_type == 0) {
    e.push_back({"pic_order_cnt_lsb", h.pic_order_cnt_lsb});
    if (pps.bottom_field_pic_order_in_frame_present_flag)
      e.push_back({"delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom});
  }
  if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    e.push_back({"delta_pic_order_cnt[0]", h.delta_pic_order_cnt0});
    if (pps.bottom_field_pic_order_in_frame_present_flag)
      e.push_back({"delta_pic_order_cnt[1]", h.delta_pic_order_cnt1});
  }
  if (pps.redundant_pic_cnt_present_flag)
    e.push_back({"redundant_pic_cnt", h.redundant_pic_cnt});
  if (h.IsBSlice())
    e.push_back({"direct_spatial_mv_pred_flag", h.direct_spatial_mv_pred_flag});
  if (h.IsPSlice() || h.IsSPSlice() || h.IsBSlice()) {
    e.push_back({"num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag});
    // Without the override flag the counts are not in the slice, so they are not listed. The
    // weight loops further down still use them, which means that the header must then hold the
    // defaults from the PPS.
    if (h.num_ref_idx_active_override_flag) {
      e.push_back({"num_ref_idx_l0_active_minus1", h.num_ref_idx_l0_active_minus1});
      if (h.IsBSlice())
        e.push_back({"num_ref_idx_l1_active_minus1", h.num_ref_idx_l1_active_minus1});
    }
  }
  if (!h.IsISlice() && !h.IsSISlice()) {
    e.push_back({"ref_pic_list_modification_flag_l0", h.ref_pic_list_modification_flag_l0});
    if (h.ref_pic_list_modification_flag_l0)
      addModifications(&e, h.ref_list_l0_modifications);
  }
  if (h.IsBSlice()) {
    e.push_back({"ref_pic_list_modification_flag_l1", h.ref_pic_list_modification_flag_l1});
    if (h.ref_pic_list_modification_flag_l1)
      addModifications(&e, h.ref_list_l1_modifications);
  }
  // Weights are coded for P and SP slices when weighted_pred_flag is set, and for B slices when
  // weighted_bipred_idc is 1. The value 2 means weights derived from picture order, with nothing
  // in the header to compare.
  if ((pps.weighted_pred_flag && (h.IsPSlice() || h.IsSPSlice())) ||
      (pps.weighted_bipred_idc == 1 && h.IsBSlice())) {
    e.push_back({"luma_log2_weight_denom", h.luma_log2_weight_denom});
    // Tests chroma_array_type and not chroma_format_idc, because the type is 0 for separately
    // coded colour planes as well as for monochrome.
    const bool chroma = sps.chroma_array_type != 0;
    if (chroma)
      e.push_back({"chroma_log2_weight_denom", h.chroma_log2_weight_denom});
    // The count is coded minus one, so a value of 0 still checks one reference.
    addWeights(&e, "l0", h.pred_weight_table_l0, h.num_ref_idx_l0_active_minus1 + 1, chroma,
               h.luma_log2_weight_denom, h.chroma_log2_weight_denom, traced);
    if (h.IsBSlice()) {
      addWeights(&e, "l1", h.pred_weight_table_l1, h.num_ref_idx_l1_active_minus1 + 1, chroma,
                 h.luma_log2_weight_denom, h.chroma_log2_weight_denom, traced);
    }
  }
  // A picture that is not used for reference has no marking syntax at all.
  if (h.nal_ref_idc != 0) {
    if (h.idr_pic_flag) {
      e.push_back({"no_output_of_prior_pics_flag", h.no_output_of_prior_pics_flag});
      e.push_back({"long_term_reference_flag", h.long_term_reference_flag});
    } else {
      e.push_back({"adaptive_ref_pic_marking_mode_flag", h.adaptive_ref_pic_marking_mode_flag});
      // Operations repeat until one with the value 0, which is itself coded and so pushed before
      // the break. For example, operations 1, 3, 0 give three operation entries, two differences
      // and one long_term_frame_idx.
      for (int i = 0; h.adaptive_ref_pic_marking_mode_flag && i < 32; ++i) {
        const RefPicMarkingOp& op = h.ref_pic_marking[i];
        const int mmco = op.memory_management_control_operation;
        e.push_back({"memory_management_control_operation", mmco});
        if (mmco == 0)
          break;
        // Operation 3 turns a short-term picture into a long-term one, so it needs both the
        // difference and the index and matches two of these tests. Operation 5 has no operand and
        // matches none.
        if (mmco == 1 || mmco == 3)
          e.push_back({"difference_of_pic_nums_minus1", op.difference_of_pic_nums_minus1});
        if (mmco == 2)
          e.push_back({"long_term_pic_num", op.long_term_pic_num});
        if (mmco == 3 || mmco == 6)
          e.push_back({"long_term_frame_idx", op.long_term_frame_idx});
        if (mmco == 4)
          e.push_back({"max_long_term_frame_idx_plus1", op.max_long_term_frame_idx_plus1});
      }
    }
  }
  if (pps.entropy_coding_mode_flag && !h.IsISlice() && !h.IsSISlice())
    e.push_back({"cabac_init_idc", h.cabac_init_idc});
  e.push_back({"slice_qp_delta", h.slice_qp_delta});
  if (h.IsSPSlice())
    e.push_back({"sp_for_switch_flag", h.sp_for_switch_flag});
  if (h.IsSPSlice() || h.IsSISlice())
    e.push_back({"slice_qs_delta", h.slice_qs_delta});
  if (pps.deblocking_filter_control_present_flag) {
    e.push_back({"disable_deblocking_filter_idc", h.disable_deblocking_filter_idc});
    // The value 1 switches the filter off, and the two offsets are then not coded.
    if (h.disable_deblocking_filter_idc != 1) {
      e.push_back({"slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset_div2});
      e.push_back({"slice_beta_offset_div2", h.slice_beta_offset_div2});
    }
  }
  return e;
}

// Takes up recovery points alone. A unit without one gives an empty list, for which compareSection
// returns 0 without failing.
Elements seiElements(const std::vector<H264SeiMessage>& messages) {
  Elements e;
  for (const H264SeiMessage& m : messages) {
    if (m.payloadType == H264SeiMessage::kRecoveryPoint) {
      e.insert(e.end(), {{"recovery_frame_cnt", m.recovery_point.recovery_frame_cnt},
                         {"exact_match_flag", m.recovery_point.exact_match_flag},
                         {"broken_link_flag", m.recovery_point.broken_link_flag},
                         {"changing_slice_group_idc", m.recovery_point.changing_slice_group_idc}});
    }
  }
  return e;
}

// Compares each element we produce with the same-named element of FFmpeg's section, occurrence
// by occurrence. Returns how many elements were compared.
int compareSection(const Elements& ours, const h264_test::TraceSection& traced, const std::string& where) {
  // Groups the traced values by name while keeping their order within a name, so repeated elements
  // can be found by position.
  std::map<std::string, std::vector<int64_t>> values;
  for (const auto& [name, value] : traced.elements)
    values[name].push_back(value);
  std::map<std::string, size_t> seen;
  int compared = 0;
  for (const auto& [name, value] : ours) {
    // Number of earlier elements with this name. The third abs_diff_pic_num_minus1 gets k = 2 and
    // is held against the third traced one.
    const size_t k = seen[name]++;
    auto it = values.find(name);
    // Reports the gap and goes on, so that one run shows all differences of the unit. Missing
    // elements are not counted as compared.
    if (it == values.end() || k >= it->second.size()) {
      ADD_FAILURE() << where << ": FFmpeg has no " << name << " #" << k;
      continue;
    }
    EXPECT_EQ(value, it->second[k]) << where << ": " << name << " #" << k;
    ++compared;
  }
  return compared;
}

// One stream to encode. A non-null x264_params selects x264, and null selects OpenH264. The filter
// matters only for x264, where null means none, and openh264_long_term only for OpenH264.
struct TraceCase {
  const char* name;
  const char* x264_params;
  const char* filter;
  bool openh264_long_term;
};

class H264ParserTraceTest : public testing::TestWithParam<TraceCase> {};

// Encodes a stream, gives the same bytes to FFmpeg and to the parser, and walks both results in
// step, one trace section for one NAL unit.
TEST_P(H264ParserTraceTest, ElementsMatchFfmpegTraceHeaders) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed (scripts/setup installs it)";
  test_support::TempDir dir("h264hw-trace");
  const TraceCase& c = GetParam();
  Bytes stream;
  if (c.x264_params) {
    stream = h264_test::makeX264Stream(dir.path(), c.name, 176, 144, 24, c.x264_params, "testsrc2",
                                       c.filter ? c.filter : "");
  } else {
    h264_test::OpenH264Options options;
    options.frames = 24;
    options.long_term_references = c.openh264_long_term;
    // Long-term references are tried with one slice per picture, and the other OpenH264 case
    // covers several slices.
    options.slices = c.openh264_long_term ? 1 : 3;
    stream = h264_test::makeOpenH264Stream(options);
  }
  ASSERT_FALSE(stream.empty());
  const std::string path = dir.file("stream.h264");
  h264_test::writeFile(path, stream);
  const std::vector<h264_test::TraceSection> sections = h264_test::ffmpegTraceHeaders(path);

  H264Parser parser;
  parser.SetStream(stream.data(), static_cast<int32_t>(stream.size()));
  H264Nalu nalu;
  size_t index = 0;
  int compared = 0;
  while (parser.AdvanceToNextNalu(&nalu) != ParseResult::EndOfStream) {
    // Must come before the lookup below, which would otherwise read past the end of sections.
    ASSERT_LT(index, sections.size()) << "FFmpeg traced fewer NAL units";
    const h264_test::TraceSection& section = sections[index];
    // Used to ask whether a name was traced. The comparison itself takes the section, where the
    // original order of the elements is kept.
    std::multimap<std::string, int64_t> traced(section.elements.begin(), section.elements.end());
    const std::string where = std::to_string(index) + " " + section.title;
    // Advances for every unit, including types that the switch ignores. Otherwise all later units
    // would be held against the wrong section.
    ++index;
    int32_t id = -1;
    switch (nalu.nal_unit_type) {
      case 7:
        ASSERT_EQ(parser.ParseSps(&id), ParseResult::Ok) << where;
        // The set is fetched back by the id just parsed, so the comparison covers what the parser
        // stored and will use for later slices.
        compared += compareSection(spsElements(*parser.GetSps(id)), section, where);
        break;
      case 8:
        ASSERT_EQ(parser.ParsePps(&id), ParseResult::Ok) << where;
        // The profile that governs the PPS tail sits in the SPS, reached through the id stored in
        // the PPS.
        compared += compareSection(
            ppsElements(*parser.GetPps(id), *parser.GetSps(parser.GetPps(id)->seq_parameter_set_id), traced),
            section, where);
        break;
      case 6: {
        std::vector<H264SeiMessage> messages;
        ASSERT_EQ(parser.ParseSei(&messages), ParseResult::Ok) << where;
        compared += compareSection(seiElements(messages), section, where);
        break;
      }
      case 1:
      case 5: {
        H264SliceHeader header;
        ASSERT_EQ(parser.ParseSliceHeader(nalu, &header), ParseResult::Ok) << where;
        // Follows the reference chain from slice to PPS to SPS. The lookups come after the header
        // was parsed successfully, since that is where the PPS id comes from.
        const H264Pps& pps = *parser.GetPps(header.pic_parameter_set_id);
        compared += compareSection(sliceElements(header, *parser.GetSps(pps.seq_parameter_set_id), pps, traced),
                                   section, where);
        break;
      }
      default:
        break;
    }
  }
  // Catches a parser that stops early, which the check inside the loop cannot see.
  EXPECT_EQ(index, sections.size()) << "FFmpeg traced more NAL units";
  // Guards against a test that passes because hardly anything was compared.
  EXPECT_GT(compared, 100);
}

// Each case aims at different syntax: many references with B pyramids, weights under a fade,
// scaling matrices with CAVLC and three slices, open GOPs, intra refresh, and OpenH264 with slices
// or long-term references. The first field becomes the test name, so it must be unique and use
// only characters that GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(
    Streams, H264ParserTraceTest,
    testing::Values(TraceCase{"BPyramidSixteenRefs", "bframes=3:b-pyramid=normal:ref=16", nullptr, false},
                    TraceCase{"WeightedPrediction", "weightp=2:weightb=1:bframes=2", "fade=in:0:16", false},
                    TraceCase{"SlicesScalingCavlc", "slices=3:cqm=jvt:cabac=0:bframes=1", nullptr, false},
                    TraceCase{"OpenGop", "open-gop=1:keyint=8:min-keyint=8:bframes=2:scenecut=0", nullptr, false},
                    TraceCase{"IntraRefresh", "intra-refresh=1:keyint=8:bframes=0", nullptr, false},
                    TraceCase{"OpenH264Slices", nullptr, nullptr, false},
                    TraceCase{"OpenH264LongTermRefs", nullptr, nullptr, true}),
    [](const testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace streamer::decoder
