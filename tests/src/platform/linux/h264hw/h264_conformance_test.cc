// Streams made by x264 and OpenH264 decode through the decoder front exactly as FFmpeg decodes
// them: the same frames in the same order (ffprobe's coded picture numbers), the same picture
// order counts, and the same pixels (framemd5).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "h264_test_streams.h"
#include "internal/sdk_runtime.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_video_device.h"
#include "platform/linux/h264hw/dxva_h264.h"
#include "platform/linux/h264hw/ffmpeg_decode_backend.h"
#include "platform/linux/h264hw/h264_parser.h"
#include "platform/linux/h264hw/recording_decode_backend.h"
#include "streaming/video/video_decoder_factory.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

using h264_test::Bytes;

struct DecodedFrame {
  // Position of the access unit in decode order, counted from the first unit fed and recovered
  // from the frame's timestamp.
  int64_t index;
  std::string md5;
  int width;
  int height;
};

struct FrontRun {
  std::vector<DecodedFrame> frames;
  std::vector<int> pocs;  // picture order count of each decoded picture, decode order
  // Counts decode calls that returned false; the run goes on after one, so later frames are still
  // collected.
  int failed_decodes = 0;
  bool software_fallback = false;
};

// Hashes the visible planes row by row without stride padding, which is the byte layout FFmpeg's
// frame hashes cover. A failed conversion returns a text that can equal no MD5, so it shows up as
// a mismatch of that one frame.
std::string frameMd5(const IVideoFrame& frame) {
  std::shared_ptr<IVideoFrame> i420 = frame.toI420();
  if (!i420)
    return "no-i420";
  const int w = i420->width();
  const int h = i420->height();
  // Chroma rounds up, so an odd width keeps its last column: 170 gives 85 and 171 would give 86.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  std::vector<std::pair<const uint8_t*, size_t>> rows;
  for (int y = 0; y < h; ++y)
    rows.emplace_back(i420->dataY() + static_cast<size_t>(y) * i420->strideY(), w);
  for (int y = 0; y < ch; ++y)
    rows.emplace_back(i420->dataU() + static_cast<size_t>(y) * i420->strideU(), cw);
  for (int y = 0; y < ch; ++y)
    rows.emplace_back(i420->dataV() + static_cast<size_t>(y) * i420->strideV(), cw);
  return h264_test::md5Hex(rows);
}

// Returns the coded width from the first SPS that parses, or 0 if there is none. Coded means
// before cropping: a picture 170 wide is stored in 11 macroblocks, so the result is 176.
int widthOf(const Bytes& stream) {
  streamer::decoder::H264Parser parser;
  parser.SetStream(stream.data(), static_cast<int32_t>(stream.size()));
  streamer::decoder::H264Nalu nalu;
  while (parser.AdvanceToNextNalu(&nalu) != streamer::decoder::ParseResult::EndOfStream) {
    int32_t id;
    if (nalu.nal_unit_type == 7 && parser.ParseSps(&id) == streamer::decoder::ParseResult::Ok)
      return parser.GetSps(id)->GetCodedSize()->width;
  }
  return 0;
}

// Decodes every access unit through the factory's decoder on a device whose accelerator records
// the DXVA traffic and decodes with FFmpeg. Frames are converted as soon as each decode returns.
FrontRun decodeThroughFront(const Bytes& stream, size_t first_unit = 0, bool own_device = false) {
  // Units before first_unit are never fed, which starts decoding in the middle of a stream;
  // timestamps still begin at 0 with the first unit that is fed.
  FrontRun run;
  auto recorder = std::make_shared<RecordingDecodeBackendProvider>(
      std::make_shared<FfmpegDecodeBackendProvider>());
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, recorder, &device, &context);
  RendererDeviceInfo info{device.get(), context.get(), nullptr};

  std::string error;
  std::unique_ptr<IVideoDecoder> decoder =
      VideoDecoderFactory::create(kCodecIdH264, own_device ? nullptr : &info, &error);
  if (!decoder) {
    ADD_FAILURE() << "no decoder: " << error;
    return run;
  }
  std::vector<std::shared_ptr<IVideoFrame>> pending;
  // The callback only collects frames; hashing waits for drain, after the decode call has
  // returned. One call may deliver no frame or several, so frames are matched by timestamp and not
  // by call.
  decoder->setFrameCallback([&](std::shared_ptr<IVideoFrame> frame) { pending.push_back(std::move(frame)); });
  auto drain = [&] {
    // Undoes the factor of 1000 applied when the unit was fed: the third unit goes in with 2000
    // and comes back as index 2.
    for (const auto& frame : pending)
      run.frames.push_back({frame->timestampNs() / 1000, frameMd5(*frame), frame->width(), frame->height()});
    pending.clear();
  };
  const int width = widthOf(stream);
  // A stream without a readable SPS falls back to a width of 176, so the decoder still gets a
  // positive size.
  EXPECT_TRUE(decoder->initialize(kCodecIdH264, width > 0 ? width : 176, 144, nullptr, 0));
  const std::vector<Bytes> units = h264_test::splitAccessUnits(stream);
  for (size_t i = first_unit; i < units.size(); ++i) {
    if (!decoder->decode(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i - first_unit) * 1000))
      ++run.failed_decodes;
    drain();
  }
  // Frames held back for reordering come out here, so a second drain must follow or the end of the
  // stream would be lost.
  decoder->flush();
  drain();
  run.software_fallback = decoder->needsSoftwareFallback();
  // The fallback flag had to be read before this. The recording is walked only once the decoder is
  // gone, so nothing can add to it meanwhile.
  decoder.reset();

  // Takes one picture order count from each recorded frame. The break leaves the loop over
  // submissions after the first set of picture parameters, so a picture sent in several
  // submissions counts once and the list lines up with the decoded pictures.
  for (const RecordedFrame& frame : recorder->recording()->frames()) {
    for (const auto& submission : frame.submissions) {
      const auto it = std::find_if(submission.begin(), submission.end(), [](const RecordedBuffer& b) {
        return b.type == D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
      });
      if (it != submission.end() && it->bytes.size() >= sizeof(DXVA_PicParams_H264)) {
        DXVA_PicParams_H264 params;
        std::memcpy(&params, it->bytes.data(), sizeof(params));
        // The order count of a frame is the smaller of its two field counts: 8 and 9 give 8.
        run.pocs.push_back(std::min(params.CurrFieldOrderCnt[0], params.CurrFieldOrderCnt[1]));
        break;
      }
    }
  }
  return run;
}

// What a stream actually uses, as our parser reads it, so each case shows it covers its feature.
struct StreamFeatures {
  int max_ref_frames = 0;
  int max_slices_per_picture = 0;
  int idr_pictures = 0;
  int non_idr_intra_pictures = 0;
  int b_slices = 0;
  int recovery_points = 0;
  // Counts reference entries with a non-default luma weight or offset, not tables, so one slice
  // can add several.
  int weighted_tables = 0;
  // Counts marking commands that deal with long-term references, plus slices that set
  // long_term_reference_flag.
  int long_term_marks = 0;
  bool scaling_matrix = false;
  bool cabac = false;
  bool cropped = false;
};

// Walks the units in stream order, which the slice headers rely on: they can be parsed only after
// the SPS and PPS they refer to. Units that fail to parse add nothing to the slice, SPS and PPS
// figures.
StreamFeatures featuresOf(const Bytes& stream) {
  using namespace streamer::decoder;
  StreamFeatures f;
  H264Parser parser;
  parser.SetStream(stream.data(), static_cast<int32_t>(stream.size()));
  H264Nalu nalu;
  int slices_in_picture = 0;
  H264SliceHeader header;
  while (parser.AdvanceToNextNalu(&nalu) != ParseResult::EndOfStream) {
    int32_t id;
    if (nalu.nal_unit_type == 7 && parser.ParseSps(&id) == ParseResult::Ok) {
      const H264Sps* sps = parser.GetSps(id);
      f.max_ref_frames = std::max(f.max_ref_frames, sps->max_num_ref_frames);
      f.scaling_matrix |= sps->seq_scaling_matrix_present_flag;
      f.cropped |= sps->frame_cropping_flag;
    } else if (nalu.nal_unit_type == 8 && parser.ParsePps(&id) == ParseResult::Ok) {
      f.cabac |= parser.GetPps(id)->entropy_coding_mode_flag;
      f.scaling_matrix |= parser.GetPps(id)->pic_scaling_matrix_present_flag;
    } else if (nalu.nal_unit_type == 6) {
      std::vector<H264SeiMessage> messages;
      parser.ParseSei(&messages);
      for (const auto& m : messages)
        f.recovery_points += m.payloadType == H264SeiMessage::kRecoveryPoint;
    } else if ((nalu.nal_unit_type == 1 || nalu.nal_unit_type == 5) &&
               parser.ParseSliceHeader(nalu, &header) == ParseResult::Ok) {
      // A slice that starts at macroblock 0 opens a new picture. Slices starting at 0, 33, 66, 99
      // and then 0 count 1, 2, 3, 4 and 1, so the maximum is 4.
      slices_in_picture = header.first_mb_in_slice == 0 ? 1 : slices_in_picture + 1;
      f.max_slices_per_picture = std::max(f.max_slices_per_picture, slices_in_picture);
      if (header.first_mb_in_slice == 0) {
        // Picture figures are taken from the first slice only, or a picture of four slices would
        // count four times. The flags add 0 or 1.
        f.idr_pictures += header.idr_pic_flag;
        f.non_idr_intra_pictures += !header.idr_pic_flag && header.IsISlice();
      }
      f.b_slices += header.IsBSlice();
      // A weight or offset other than the default shows an explicit table in use.
      const PredWeightTable& t = header.pred_weight_table_l0;
      for (int i = 0; !header.IsISlice() && i <= header.num_ref_idx_l0_active_minus1; ++i) {
        // With a denominator of 5 the default weight is 1 << 5 = 32, so a weight of 30, or an
        // offset of -3, adds one.
        f.weighted_tables += t.luma_weight[i] != (1 << header.luma_log2_weight_denom) || t.luma_offset[i] != 0;
      }
      for (const auto& op : header.ref_pic_marking) {
        const int mmco = op.memory_management_control_operation;
        // Operation 3 turns a short-term picture into a long-term one, 4 limits the long-term
        // indices, and 6 marks the current picture as long-term.
        f.long_term_marks += mmco == 3 || mmco == 4 || mmco == 6;
      }
      f.long_term_marks += header.long_term_reference_flag;
    }
  }
  return f;
}

// One generated stream and the proof that it suits its purpose. A null x264_params selects
// OpenH264, and then filter, width, height and frames are not used; openh264 is used only in that
// case.
struct StreamCase {
  const char* name;
  // x264 parameters, or empty for an OpenH264 stream.
  const char* x264_params;
  const char* filter;
  int width;
  int height;
  int frames;
  h264_test::OpenH264Options openh264;
  // The feature the case is about is really in the stream.
  bool (*covers)(const StreamFeatures&);
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores only.
std::string caseName(const testing::TestParamInfo<StreamCase>& info) {
  return info.param.name;
}

class H264ConformanceTest : public testing::TestWithParam<StreamCase> {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the body can count on the
  // tools and the folder.
  void SetUp() override {
    if (!h264_test::toolsAvailable())
      GTEST_SKIP() << "ffmpeg and ffprobe are needed (scripts/setup installs them)";
    ASSERT_TRUE(dir_.valid());
  }

  // Returns the path for the FFmpeg tools and fills stream for our decoder, so both sides read the
  // same bytes.
  std::string makeStream(const StreamCase& c, Bytes* stream) {
    if (c.x264_params) {
      *stream = h264_test::makeX264Stream(dir_.path(), c.name, c.width, c.height, c.frames,
                                          c.x264_params, "testsrc2", c.filter ? c.filter : "");
    } else {
      *stream = h264_test::makeOpenH264Stream(c.openh264);
    }
    const std::string path = dir_.file(std::string(c.name) + ".h264");
    h264_test::writeFile(path, *stream);
    return path;
  }

  test_support::TempDir dir_{"h264hw-conformance"};
};

TEST_P(H264ConformanceTest, DecodesLikeFfmpeg) {
  const StreamCase& c = GetParam();
  Bytes stream;
  const std::string path = makeStream(c, &stream);
  ASSERT_FALSE(stream.empty());

  const std::vector<std::string> md5s = h264_test::ffmpegFrameMd5(path);
  const h264_test::FfprobeView probe = h264_test::ffprobeView(path);
  // Without this, an FFmpeg run that gave nothing would match a decoder that gave nothing.
  ASSERT_FALSE(md5s.empty());

  const StreamFeatures f = featuresOf(stream);
  // An encoder may ignore a setting, and the case would then pass without testing its feature; the
  // message lists what was found instead.
  ASSERT_TRUE(c.covers(f)) << "the stream lacks the feature of " << c.name << ": refs=" << f.max_ref_frames
                           << " slices=" << f.max_slices_per_picture << " idr=" << f.idr_pictures
                           << " intra=" << f.non_idr_intra_pictures << " b=" << f.b_slices
                           << " recovery=" << f.recovery_points << " weighted=" << f.weighted_tables
                           << " long_term=" << f.long_term_marks << " matrix=" << f.scaling_matrix
                           << " cabac=" << f.cabac;

  const FrontRun run = decodeThroughFront(stream);
  EXPECT_EQ(run.failed_decodes, 0);
  EXPECT_FALSE(run.software_fallback);
  // Fatal, because the loop below indexes md5s by the position of our own frames.
  ASSERT_EQ(run.frames.size(), md5s.size());
  std::vector<int> order;
  for (size_t i = 0; i < run.frames.size(); ++i) {
    order.push_back(static_cast<int>(run.frames[i].index));
    EXPECT_EQ(run.frames[i].md5, md5s[i]) << "output frame " << i << " (decode index "
                                          << run.frames[i].index << ")";
  }
  // Output order is compared as decode indices. If the units hold pictures shown as 0, 3, 1, 2,
  // the expected list is 0, 2, 3, 1. The order counts below stay in decode order on both sides.
  EXPECT_EQ(order, probe.output_order);
  EXPECT_EQ(run.pocs, probe.poc);
}

h264_test::OpenH264Options openh264(int slices, bool long_term, bool screen, bool cabac, int intra) {
  h264_test::OpenH264Options o;
  o.slices = slices;
  o.long_term_references = long_term;
  o.screen_content = screen;
  o.cabac = cabac;
  o.intra_period = intra;
  return o;
}

// Each condition follows from its parameters. X264IPOnly has 40 frames and a key frame every 20,
// so it must have exactly 2 IDR pictures. X264Cropped is 170 by 98, not a multiple of 16 either
// way, so it is coded as 176 by 112 and needs cropping. X264IntraRefresh has one IDR picture and
// then relies on recovery points. When changing parameters, change the condition with them.
INSTANTIATE_TEST_SUITE_P(
    Streams, H264ConformanceTest,
    testing::Values(
        StreamCase{"X264IPOnly", "bframes=0:keyint=20", nullptr, 176, 144, 40, {},
                   [](const StreamFeatures& f) { return f.b_slices == 0 && f.idr_pictures == 2; }},
        StreamCase{"X264BPyramid", "bframes=3:b-pyramid=normal:keyint=40", nullptr, 176, 144, 40, {},
                   [](const StreamFeatures& f) { return f.b_slices > 0; }},
        StreamCase{"X264SixteenRefs", "ref=16:bframes=2:b-pyramid=normal", nullptr, 176, 144, 40, {},
                   [](const StreamFeatures& f) { return f.max_ref_frames == 16; }},
        StreamCase{"X264WeightedPrediction", "weightp=2:weightb=1:bframes=2", "fade=in:0:20", 176, 144, 40, {},
                   [](const StreamFeatures& f) { return f.weighted_tables > 0; }},
        StreamCase{"X264SeveralSlices", "slices=4:bframes=2", nullptr, 176, 144, 30, {},
                   [](const StreamFeatures& f) { return f.max_slices_per_picture == 4; }},
        StreamCase{"X264OpenGop", "open-gop=1:keyint=12:min-keyint=12:bframes=3:scenecut=0", nullptr, 176, 144, 40, {},
                   [](const StreamFeatures& f) { return f.non_idr_intra_pictures > 0 && f.recovery_points > 0; }},
        StreamCase{"X264IntraRefresh", "intra-refresh=1:keyint=10:bframes=0", nullptr, 176, 144, 40, {},
                   [](const StreamFeatures& f) { return f.idr_pictures == 1 && f.recovery_points > 1; }},
        StreamCase{"X264ScalingMatrixCavlc", "cqm=jvt:cabac=0:bframes=1", nullptr, 176, 144, 20, {},
                   [](const StreamFeatures& f) { return f.scaling_matrix && !f.cabac; }},
        StreamCase{"X264Cropped", "bframes=2", nullptr, 170, 98, 20, {},
                   [](const StreamFeatures& f) { return f.cropped; }},
        StreamCase{"OpenH264Baseline", nullptr, nullptr, 0, 0, 0, openh264(1, false, false, false, 0),
                   [](const StreamFeatures& f) { return f.b_slices == 0 && !f.cabac && f.idr_pictures == 1; }},
        StreamCase{"OpenH264SeveralSlices", nullptr, nullptr, 0, 0, 0, openh264(4, false, false, true, 16),
                   [](const StreamFeatures& f) { return f.max_slices_per_picture == 4 && f.cabac && f.idr_pictures < 5; }},
        StreamCase{"OpenH264LongTermRefs", nullptr, nullptr, 0, 0, 0, openh264(1, true, false, false, 0),
                   [](const StreamFeatures& f) { return f.long_term_marks > 0; }}),
    caseName);

}  // namespace
}  // namespace halvo::internal
