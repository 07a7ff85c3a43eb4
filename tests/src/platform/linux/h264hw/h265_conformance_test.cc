// Streams made by x265 decode through the H.265 decoder front exactly as FFmpeg decodes them: the
// same frames in the same order, the same picture order counts, and the same pixels (framemd5 for
// 4:2:0; for 4:4:4, FFmpeg's planes with chroma averaged over each 2x2 block, as the front
// converts them for its NV12 and P010 frames).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "h264_test_streams.h"
#include "h265_test_streams.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/d3d11_video_device.h"
#include "platform/linux/h264hw/dxva_hevc.h"
#include "platform/linux/h264hw/ffmpeg_decode_backend.h"
#include "platform/linux/h264hw/h265_parser.h"
#include "platform/linux/h264hw/recording_decode_backend.h"
#include "streaming/video/video_decoder_factory.h"
#include "streaming/video/webrtc_hw_video_decoder.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

using h265_test::Bytes;

// Planes of a decoded frame as FFmpeg packs them: 8-bit bytes, or 16-bit little-endian samples.
struct Planes {
  // The planes have no row padding, so hashing y, u and v one after another covers the same bytes
  // as FFmpeg's packed planar frame.
  Bytes y;
  Bytes u;
  Bytes v;
};

// Planes left empty by an unreadable frame hash as zero bytes, so such a frame shows up as a
// mismatch against the expected hash.
std::string planesMd5(const Planes& p) {
  return h264_test::md5Hex({{p.y.data(), p.y.size()}, {p.u.data(), p.u.size()}, {p.v.data(), p.v.size()}});
}

// Wide samples are written low byte first: 0x0123 becomes 23 01. Narrow ones keep only the low
// byte, so the caller must pass values up to 255.
void putSample(Bytes* out, uint16_t value, bool wide) {
  if (wide) {
    out->push_back(static_cast<uint8_t>(value & 0xFF));
    out->push_back(static_cast<uint8_t>(value >> 8));
  } else {
    out->push_back(static_cast<uint8_t>(value));
  }
}

// Reads an NV12 or P010 frame of the front.
Planes framePlanes(const IVideoFrame& frame, DXGI_FORMAT* format) {
  // A frame of another type returns empty planes and leaves `*format` as the caller set it.
  Planes planes;
  const auto* texture_frame = dynamic_cast<const D3D11TextureFrame*>(&frame);
  if (!texture_frame)
    return planes;
  ID3D11Texture2D* texture = texture_frame->d3d11Texture();
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  *format = desc.Format;
  const bool wide = desc.Format == DXGI_FORMAT_P010;
  const uint8_t* base = texture->sliceData(0);
  const size_t pitch = texture->rowPitch();
  // Chroma starts after all rows of the texture, not of the visible frame. The two heights can
  // differ, so `frame.height()` would be the wrong offset for a cropped stream.
  const uint8_t* uv = base + pitch * desc.Height;
  const int w = frame.width();
  const int h = frame.height();
  // `index` counts samples, not bytes. P010 keeps its ten bits at the top of each 16-bit word, so
  // 0xFFC0 becomes 1023, the form in which FFmpeg's yuv420p10le stores it.
  auto sample = [&](const uint8_t* row, int index) -> uint16_t {
    if (!wide)
      return row[index];
    uint16_t v;
    std::memcpy(&v, row + 2 * index, 2);
    return static_cast<uint16_t>(v >> 6);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      putSample(&planes.y, sample(base + y * pitch, x), wide);
  }
  // Odd sizes round up, so the last luma column or row still has a chroma sample. U sits at even
  // positions of the interleaved row and V at odd ones.
  for (int y = 0; y < (h + 1) / 2; ++y) {
    for (int x = 0; x < (w + 1) / 2; ++x)
      putSample(&planes.u, sample(uv + y * pitch, 2 * x), wide);
  }
  for (int y = 0; y < (h + 1) / 2; ++y) {
    for (int x = 0; x < (w + 1) / 2; ++x)
      putSample(&planes.v, sample(uv + y * pitch, 2 * x + 1), wide);
  }
  return planes;
}

// FFmpeg's 4:4:4 planes with chroma averaged over 2x2 blocks (rounded), in 4:2:0 packing.
Planes downsample444(const Bytes& raw, int w, int h, bool wide) {
  // `raw` must hold three full planes of w * h samples, since the reads below are not
  // bounds-checked. For 176x144 the second plane starts at sample 25344, which is byte 50688 in
  // wide data.
  const size_t bytes = wide ? 2 : 1;
  auto at = [&](int plane, int x, int y) -> uint32_t {
    const size_t index = (static_cast<size_t>(plane) * w * h + static_cast<size_t>(y) * w + x) * bytes;
    return wide ? raw[index] | (raw[index + 1] << 8) : raw[index];
  };
  Planes p;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      putSample(&p.y, static_cast<uint16_t>(at(0, x, y)), wide);
  }
  for (int plane = 1; plane <= 2; ++plane) {
    Bytes* out = plane == 1 ? &p.u : &p.v;
    for (int y = 0; y < h; y += 2) {
      for (int x = 0; x < w; x += 2) {
        // On an odd edge the last column or row is used twice, so the block still averages four
        // samples.
        const int x1 = x + 1 < w ? x + 1 : x;
        const int y1 = y + 1 < h ? y + 1 : y;
        const uint32_t sum = at(plane, x, y) + at(plane, x1, y) + at(plane, x, y1) + at(plane, x1, y1);
        // Adding 2 before the division rounds to nearest: 1, 2, 2, 2 sum to 7, and (7 + 2) / 4 is
        // 2.
        putSample(out, static_cast<uint16_t>((sum + 2) / 4), wide);
      }
    }
  }
  return p;
}

struct DecodedFrame {
  // Number of the decode call the picture came from, worked back from its timestamp.
  int64_t index;
  std::string md5;
  DXGI_FORMAT format;
};

struct FrontRun {
  std::vector<DecodedFrame> frames;
  std::vector<int> pocs;  // PicOrderCntVal of each decoded picture, decode order
  // Decode calls that returned false; the run goes on after one, so later pictures are still
  // collected.
  int failed_decodes = 0;
  bool initialized = false;
};

FrontRun decodeUnitsThroughFront(const std::vector<Bytes>& units, int width, int height, const Bytes& extradata);

// Empty extradata reaches the decoder as a null pointer, which goes with units that keep their
// start codes.
FrontRun decodeThroughFront(const Bytes& stream, int width, int height) {
  return decodeUnitsThroughFront(h265_test::splitAccessUnits(stream), width, height, {});
}

// Each access unit is one decode call; with extradata the units are in the record's NAL length format.
FrontRun decodeUnitsThroughFront(const std::vector<Bytes>& units, int width, int height, const Bytes& extradata) {
  FrontRun run;
  // Wrapping the FFmpeg backend gives real pictures and also a record of the submitted buffers,
  // from which the picture order counts are read at the end.
  auto recorder = std::make_shared<RecordingDecodeBackendProvider>(
      std::make_shared<FfmpegDecodeBackendProvider>());
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, recorder, &device, &context);
  RendererDeviceInfo info{device.get(), context.get(), nullptr};

  std::string error;
  std::unique_ptr<IVideoDecoder> decoder = VideoDecoderFactory::create(kCodecIdHevc, &info, &error);
  // ADD_FAILURE marks the test failed without leaving it, so the caller gets an empty run with
  // `initialized` still false.
  if (!decoder) {
    ADD_FAILURE() << "no decoder: " << error;
    return run;
  }
  // The callback only queues frames; `drain` reads them once the decode call has returned.
  std::vector<std::shared_ptr<IVideoFrame>> pending;
  decoder->setFrameCallback([&](std::shared_ptr<IVideoFrame> frame) { pending.push_back(std::move(frame)); });
  auto drain = [&] {
    for (const auto& frame : pending) {
      DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
      const Planes planes = framePlanes(*frame, &format);

      // Call i passes i * 1000 as its timestamp, so 7000 comes back as index 7.
      run.frames.push_back({frame->timestampNs() / 1000, planesMd5(planes), format});
    }
    // Dropping the references gives the output textures back. If the frames piled up here, the
    // decoder would run out of them on a longer stream.
    pending.clear();
  };
  // Width and height are only the initial values given to the decoder; a stream can switch to
  // another size later.
  run.initialized = decoder->initialize(kCodecIdHevc, width, height, extradata.empty() ? nullptr : extradata.data(),
                                        static_cast<unsigned>(extradata.size()));
  for (size_t i = 0; i < units.size(); ++i) {
    if (!decoder->decode(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i) * 1000))
      ++run.failed_decodes;
    drain();
  }
  // Pictures still held back for reordering come out only now, so the queue has to be drained once
  // more.
  decoder->flush();
  drain();
  // The decoder is gone before the recording is read, so it can add nothing more to it.
  decoder.reset();

  // Takes one order count per recorded frame: the break stops at the first submission with picture
  // parameters, so a frame submitted in several parts is not counted twice.
  for (const RecordedFrame& frame : recorder->recording()->frames()) {
    for (const auto& submission : frame.submissions) {
      const auto it = std::find_if(submission.begin(), submission.end(), [](const RecordedBuffer& b) {
        return b.type == D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
      });
      if (it != submission.end() && it->bytes.size() >= sizeof(DXVA_PicParams_HEVC)) {
        DXVA_PicParams_HEVC params;
        // Copied out because the recorded bytes carry no alignment guarantee for the structure.
        std::memcpy(&params, it->bytes.data(), sizeof(params));
        run.pocs.push_back(params.CurrPicOrderCntVal);
        break;
      }
    }
  }
  return run;
}

// What a stream actually uses, as our parser reads it, so each case shows it covers its feature.
struct StreamFeatures {
  // Counts slices, not pictures, so a B picture in three slices adds three.
  int b_slices = 0;
  int max_slices_per_picture = 0;
  int cra_pictures = 0;
  int rasl_pictures = 0;
  int idr_pictures = 0;
  int eos_units = 0;
  // Taken from the sequence parameter set, so it is what the stream declares, not a measured
  // reordering depth.
  int max_reorder = 0;
  bool wpp = false;
  bool scaling_lists = false;
  bool cropped = false;
  int chroma_format = 0;
  int bit_depth = 0;
};

// Walks the NAL units in stream order, because a slice header can be parsed only after the
// parameter sets it refers to.
StreamFeatures featuresOf(const Bytes& stream) {
  using namespace streamer::decoder;
  StreamFeatures f;
  H265Parser parser;
  parser.SetStream(stream.data(), static_cast<int32_t>(stream.size()));
  H265Nalu nalu;
  H265SliceHeader header;
  // The previous slice header is handed to the parser for segments that build on it. Until one has
  // been parsed, a null pointer is passed instead.
  H265SliceHeader prior;
  bool has_prior = false;
  int slices = 0;
  while (parser.AdvanceToNextNalu(&nalu) != H265Parser::EndOfStream) {
    int32_t id;
    const int type = nalu.nal_unit_type;
    if (type == H265Nalu::kVps) {
      parser.ParseVps(&id);
    } else if (type == H265Nalu::kSps && parser.ParseSps(&id) == H265Parser::Ok) {
      const H265Sps* sps = parser.GetSps(id);
      // The last sub-layer entry describes the complete stream with all temporal layers.
      f.max_reorder = std::max(f.max_reorder, sps->sps_max_num_reorder_pics[sps->sps_max_sub_layers_minus1]);
      // The flags accumulate over all sequence parameter sets, while chroma format and bit depth
      // keep the value of the last one.
      f.scaling_lists |= sps->scaling_list_enabled_flag;
      f.cropped |= sps->conformance_window_flag;
      f.chroma_format = sps->chroma_format_idc;
      f.bit_depth = sps->bit_depth_y;
    } else if (type == H265Nalu::kPps && parser.ParsePps(&id) == H265Parser::Ok) {
      f.wpp |= parser.GetPps(id)->entropy_coding_sync_enabled_flag;
    } else if (type == H265Nalu::kEos) {
      ++f.eos_units;
    } else if ((type <= 9 || (type >= 16 && type <= 21)) &&
               parser.ParseSliceHeader(nalu, &header, has_prior ? &prior : nullptr) == H265Parser::Ok) {
      // Restarts at 1 with the first segment of a picture, so three segments count 1, 2, 3 and the
      // maximum becomes 3.
      slices = header.first_slice_segment_in_pic_flag ? 1 : slices + 1;
      f.max_slices_per_picture = std::max(f.max_slices_per_picture, slices);
      f.b_slices += header.IsBSlice();
      // Picture types are counted only at the first segment, or a picture in several slices would
      // be counted more than once. Types 8 and 9 are the RASL pictures, 19 and 20 the IDR
      // pictures.
      if (header.first_slice_segment_in_pic_flag) {
        f.cra_pictures += type == H265Nalu::kCraNut;
        f.rasl_pictures += type == 8 || type == 9;
        f.idr_pictures += type == 19 || type == 20;
      }
      prior = header;
      has_prior = true;
    }
  }
  return f;
}

struct StreamCase {
  // Used both as the test name suffix and as the stem of the files, so it must be unique and made
  // of characters that GoogleTest accepts in names.
  const char* name;
  const char* x265_params;
  const char* pix_fmt;
  int width;
  int height;
  int frames;
  bool end_of_sequence;  // two encodings joined by an end-of-sequence unit
  // A plain function pointer, so the lambdas in the table must not capture anything.
  bool (*covers)(const StreamFeatures&);
};

std::string caseName(const testing::TestParamInfo<StreamCase>& info) {
  return info.param.name;
}

class H265ConformanceTest : public testing::TestWithParam<StreamCase> {
 protected:
  // Skipping or failing an assertion here keeps the test body from running.
  void SetUp() override {
    if (!h264_test::toolsAvailable())
      GTEST_SKIP() << "ffmpeg and ffprobe are needed (scripts/setup installs them)";
    ASSERT_TRUE(dir_.valid());
  }

  // GoogleTest builds a new fixture for each case, so each case gets its own directory.
  test_support::TempDir dir_{"h265-conformance"};
};

// Three readings of one stream are compared: our parser chooses the formats and confirms the
// feature, FFmpeg supplies the expected frames, and the decoder front produces the actual ones.
TEST_P(H265ConformanceTest, DecodesLikeFfmpeg) {
  const StreamCase& c = GetParam();
  Bytes stream = h265_test::makeX265Stream(dir_.path(), c.name, c.width, c.height, c.frames, c.x265_params, c.pix_fmt);
  ASSERT_FALSE(stream.empty());
  if (c.end_of_sequence) {
    // The second encoding gets a name of its own so that it does not overwrite the file of the
    // first.
    const Bytes second = h265_test::makeX265Stream(dir_.path(), std::string(c.name) + "2", c.width, c.height,
                                                   c.frames, c.x265_params, c.pix_fmt, "");
    static const uint8_t kEos[] = {0, 0, 0, 1, 0x48, 0x01};
    stream.insert(stream.end(), kEos, kEos + sizeof(kEos));
    stream.insert(stream.end(), second.begin(), second.end());
  }
  // FFmpeg reads the stream from a file, while the front gets the same bytes from memory with the
  // SEI units still in place.
  h264_test::writeFile(dir_.file(std::string(c.name) + "-joined.h265"), stream);
  // The oracle decodes the stream without its prefix SEI units: FFmpeg changes how it filters
  // slice edges when it sees the x265 version message, which a DXVA decoder never reads.
  const std::string path = h265_test::withoutPrefixSei(dir_.file(std::string(c.name) + "-joined.h265"));
  ASSERT_FALSE(path.empty());

  const StreamFeatures f = featuresOf(stream);
  // Without this check a case would still pass if the encoder ignored its parameters, and the
  // feature would go untested.
  ASSERT_TRUE(c.covers(f)) << "the stream lacks the feature of " << c.name << ": b=" << f.b_slices
                           << " slices=" << f.max_slices_per_picture << " cra=" << f.cra_pictures
                           << " rasl=" << f.rasl_pictures << " eos=" << f.eos_units << " wpp=" << f.wpp
                           << " lists=" << f.scaling_lists << " reorder=" << f.max_reorder;

  const bool wide = f.bit_depth > 8;
  const bool chroma444 = f.chroma_format == 3;
  std::vector<std::string> expected;
  if (chroma444) {
    // Three full planes make 176 * 144 * 3 = 76032 bytes per frame, or 152064 with two-byte
    // samples.
    const size_t frame_size = static_cast<size_t>(c.width) * c.height * 3 * (wide ? 2 : 1);
    for (const Bytes& raw : h265_test::ffmpegRawFrames(path, wide ? "yuv444p10le" : "yuv444p", frame_size))
      expected.push_back(planesMd5(downsample444(raw, c.width, c.height, wide)));
  } else {
    expected = h265_test::ffmpegFrameMd5(path, wide ? "yuv420p10le" : "yuv420p");
  }
  const h265_test::FfprobeView probe = h265_test::ffprobeView(path);
  // Two empty lists would compare equal, so a failed FFmpeg run has to be stopped here.
  ASSERT_FALSE(expected.empty());

  const FrontRun run = decodeThroughFront(stream, c.width, c.height);

  EXPECT_TRUE(run.initialized);
  EXPECT_EQ(run.failed_decodes, 0);
  // Has to stop the test on a mismatch, because the loop indexes both lists with the same counter.
  ASSERT_EQ(run.frames.size(), expected.size());
  std::vector<int> order;
  for (size_t i = 0; i < run.frames.size(); ++i) {
    order.push_back(static_cast<int>(run.frames[i].index));
    EXPECT_EQ(run.frames[i].format, wide ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12);
    EXPECT_EQ(run.frames[i].md5, expected[i]) << "output frame " << i << " (decode index " << run.frames[i].index << ")";
  }
  // The matching hashes already show the right pictures; this also ties each one to the access
  // unit it was decoded from.
  EXPECT_EQ(order, probe.output_order);
  EXPECT_EQ(run.pocs, probe.poc);
}

// The parameters are chosen so that each predicate must hold. MainIPOnly has a key frame every 10
// of its 24 frames, which gives IDR pictures at 0, 10 and 20. EndOfSequence has 10 frames and
// keyint=60, so each of its two encodings has a single IDR. Cropped uses 170x98, which is no
// multiple of the coding block size, so the stream needs a conformance window.
INSTANTIATE_TEST_SUITE_P(
    Streams, H265ConformanceTest,
    testing::Values(
        StreamCase{"MainIPOnly", "bframes=0:keyint=10:min-keyint=10:scenecut=0:open-gop=0", "yuv420p", 176, 144, 24, false,
                   [](const StreamFeatures& f) { return f.b_slices == 0 && f.idr_pictures >= 2; }},
        StreamCase{"MainBPyramid", "bframes=4:b-pyramid=1:keyint=60", "yuv420p", 176, 144, 30, false,
                   [](const StreamFeatures& f) { return f.b_slices > 0 && f.max_reorder >= 2; }},
        StreamCase{"OpenGopRasl", "open-gop=1:keyint=8:min-keyint=8:bframes=3:scenecut=0", "yuv420p", 176, 144, 30,
                   false, [](const StreamFeatures& f) { return f.cra_pictures > 0 && f.rasl_pictures > 0; }},
        StreamCase{"Slices", "slices=3:bframes=2", "yuv420p", 176, 144, 16, false,
                   [](const StreamFeatures& f) { return f.max_slices_per_picture == 3; }},
        StreamCase{"Wavefront", "pools=1:wpp=1:bframes=2", "yuv420p", 256, 192, 12, false,
                   [](const StreamFeatures& f) { return f.wpp; }},
        StreamCase{"ScalingLists", "scaling-list=default:bframes=2", "yuv420p", 176, 144, 12, false,
                   [](const StreamFeatures& f) { return f.scaling_lists; }},
        StreamCase{"Cropped", "bframes=2", "yuv420p", 170, 98, 12, false,
                   [](const StreamFeatures& f) { return f.cropped; }},
        StreamCase{"EndOfSequence", "bframes=2:keyint=60", "yuv420p", 176, 144, 10, true,
                   [](const StreamFeatures& f) { return f.eos_units == 1 && f.idr_pictures == 2; }},
        StreamCase{"Main10", "bframes=3:b-pyramid=1", "yuv420p10le", 176, 144, 16, false,
                   [](const StreamFeatures& f) { return f.bit_depth == 10 && f.chroma_format == 1; }},
        StreamCase{"Main444", "bframes=2", "yuv444p", 176, 144, 12, false,
                   [](const StreamFeatures& f) { return f.bit_depth == 8 && f.chroma_format == 3; }},
        StreamCase{"Main444TenBit", "bframes=2", "yuv444p10le", 176, 144, 12, false,
                   [](const StreamFeatures& f) { return f.bit_depth == 10 && f.chroma_format == 3; }}),
    caseName);

// A stream whose second sequence has another picture size and bit depth: every picture of the
// first sequence comes out, in output order, before the first picture of the second; each in its
// own size and format, as FFmpeg decodes the two sequences.
TEST(H265DecoderFrontTest, NewSequenceOfAnotherSizeAndDepthComesOutAfterTheOldOne) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed";
  test_support::TempDir dir("h265-new-sequence");
  const char* kParams = "bframes=3:b-pyramid=1:keyint=60:open-gop=0";
  const Bytes first = h265_test::makeX265Stream(dir.path(), "first", 176, 144, 13, kParams, "yuv420p");
  const Bytes second = h265_test::makeX265Stream(dir.path(), "second", 128, 96, 11, kParams, "yuv420p10le");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::vector<std::string> expected = h265_test::ffmpegFrameMd5(h265_test::withoutPrefixSei(dir.file("first.h265")), "yuv420p");
  const std::vector<std::string> expected_second =
      h265_test::ffmpegFrameMd5(h265_test::withoutPrefixSei(dir.file("second.h265")), "yuv420p10le");
  // The two counts are fixed here because the format check below switches at index 13.
  ASSERT_EQ(expected.size(), 13u);
  ASSERT_EQ(expected_second.size(), 11u);
  expected.insert(expected.end(), expected_second.begin(), expected_second.end());
  // Both ways of joining must give the same 24 frames. In the second, only the new IDR and its
  // parameter sets announce the change.
  for (bool end_of_sequence : {true, false}) {
    SCOPED_TRACE(end_of_sequence ? "joined by an end of sequence" : "joined at the new IDR");
    Bytes stream = first;
    static const uint8_t kEos[] = {0, 0, 0, 1, 0x48, 0x01};
    if (end_of_sequence)
      stream.insert(stream.end(), kEos, kEos + sizeof(kEos));
    stream.insert(stream.end(), second.begin(), second.end());
    // The decoder is initialized with the first size only and has to take 128x96 from the stream.
    const FrontRun run = decodeThroughFront(stream, 176, 144);
    EXPECT_EQ(run.failed_decodes, 0);
    ASSERT_EQ(run.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(run.frames[i].format, i < 13 ? DXGI_FORMAT_NV12 : DXGI_FORMAT_P010) << i;
      EXPECT_EQ(run.frames[i].md5, expected[i]) << "output frame " << i << " (decode index " << run.frames[i].index << ")";
    }

    // On a device of its own, with keyed mutexes on the output textures, and read only once the
    // whole stream is decoded, as a renderer that holds its frames would.
    std::unique_ptr<IVideoDecoder> decoder = VideoDecoderFactory::create(kCodecIdHevc, nullptr, nullptr);
    ASSERT_NE(decoder, nullptr);
    std::vector<std::shared_ptr<IVideoFrame>> held;
    decoder->setFrameCallback([&](std::shared_ptr<IVideoFrame> frame) { held.push_back(std::move(frame)); });
    ASSERT_TRUE(decoder->initialize(kCodecIdHevc, 176, 144, nullptr, 0));
    const std::vector<Bytes> units = h265_test::splitAccessUnits(stream);
    for (size_t i = 0; i < units.size(); ++i)
      EXPECT_TRUE(decoder->decode(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i) * 1000));
    decoder->flush();
    // All 24 frames are alive at this point, so the count also shows that none was dropped for
    // lack of a free texture.
    ASSERT_EQ(held.size(), expected.size());
    for (size_t i = 0; i < held.size(); ++i) {
      DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
      // Hashes taken this late would differ if decoding a later picture had written into a texture
      // that is still held.
      EXPECT_EQ(planesMd5(framePlanes(*held[i], &format)), expected[i]) << "held frame " << i;
    }
  }
}

// An hvcC record (as an MP4 or FLV demuxer hands it over) with the stream's parameter sets, and the
// access units without them, each NAL unit behind a big-endian length of `length_size` bytes.
struct HvccStream {
  // Fixed header followed by one array for each parameter set type, without start codes.
  Bytes record;
  std::vector<Bytes> units;
};

// Handles 4:2:0 streams only, since the chroma format byte is fixed. `length_size` must be large
// enough for the biggest NAL unit, because higher bytes of the size are simply not written.
HvccStream toHvcc(const Bytes& annexb, int length_size, int bit_depth) {
  HvccStream out;
  // The sorted map writes the arrays in the order 32, 33, 34, so video, sequence and picture
  // parameter sets follow their dependencies.
  std::map<int, std::vector<Bytes>> parameter_sets;  // by NAL type, in stream order
  for (const Bytes& unit : h265_test::splitAccessUnits(annexb)) {
    Bytes converted;
    for (const auto& [data, size] : h264_test::nalUnits(unit.data(), unit.size())) {
      // The type is in bits 1 to 6 of the first header byte, so 0x40 gives 32. The unit must not
      // be empty.
      const int type = (data[0] >> 1) & 0x3F;
      if (type >= 32 && type <= 34) {
        std::vector<Bytes>& sets = parameter_sets[type];
        // A set repeated at later key frames is stored once, while sets that differ in content are
        // all kept.
        if (std::find(sets.begin(), sets.end(), Bytes(data, data + size)) == sets.end())
          sets.emplace_back(data, data + size);
        continue;
      }
      // Most significant byte first: a size of 300 with two length bytes is written as 01 2C.
      for (int i = length_size - 1; i >= 0; --i)
        converted.push_back(static_cast<uint8_t>(size >> (8 * i)));
      converted.insert(converted.end(), data, data + size);
    }
    // An access unit with nothing but parameter sets would become an empty buffer, so it is left
    // out.
    if (!converted.empty())
      out.units.push_back(std::move(converted));
  }
  Bytes& r = out.record;
  // The fixed part is 23 bytes, and fields not set below stay zero.
  r.assign(23, 0);
  r[0] = 1;
  r[1] = bit_depth > 8 ? 2 : 1;  // profile
  r[12] = 93;  // level
  r[16] = 0xFC | 1;  // 4:2:0
  // The low three bits hold the depth minus 8 and the reserved bits above are ones, so 10 bits
  // gives 0xFA. The next byte says the same for chroma.
  r[17] = static_cast<uint8_t>(0xF8 | (bit_depth - 8));
  r[18] = static_cast<uint8_t>(0xF8 | (bit_depth - 8));
  // The low two bits hold the length size minus one: 4 gives 0x0F and 2 gives 0x0D.
  r[21] = static_cast<uint8_t>(0x0C | (length_size - 1));
  r[22] = static_cast<uint8_t>(parameter_sets.size());
  for (const auto& [type, sets] : parameter_sets) {
    // The top bit marks the array as complete, so type 32 is written as 0xA0. A 16-bit count
    // follows, then each set behind its own 16-bit length.
    r.push_back(static_cast<uint8_t>(0x80 | type));
    r.push_back(static_cast<uint8_t>(sets.size() >> 8));
    r.push_back(static_cast<uint8_t>(sets.size()));
    for (const Bytes& set : sets) {
      r.push_back(static_cast<uint8_t>(set.size() >> 8));
      r.push_back(static_cast<uint8_t>(set.size()));
      r.insert(r.end(), set.begin(), set.end());
    }
  }
  return out;
}

// A stream in the hvcC form decodes to FFmpeg's pictures: the record's parameter sets go in front
// of every key frame, its NAL length size and bit depth are used.
TEST(H265DecoderFrontTest, HvccInputDecodesLikeFfmpeg) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed";
  struct Case {
    const char* name;
    const char* pix_fmt;
    int bit_depth;
    int length_size;
  };
  // The third case repeats the first with two-byte lengths, so a decoder that assumed four would
  // misread the units.
  const Case cases[] = {{"hvcc8", "yuv420p", 8, 4}, {"hvcc10", "yuv420p10le", 10, 4}, {"hvcc8short", "yuv420p", 8, 2}};
  test_support::TempDir dir("h265-hvcc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key frame every 8 pictures puts them at 0, 8 and 16, so the record's parameter sets are
    // needed more than once in 20 frames.
    const Bytes stream =
        h265_test::makeX265Stream(dir.path(), c.name, 176, 144, 20, "bframes=2:keyint=8:min-keyint=8:scenecut=0", c.pix_fmt);
    ASSERT_FALSE(stream.empty());
    const std::string path = h265_test::withoutPrefixSei(dir.path() + "/" + c.name + ".h265");
    ASSERT_FALSE(path.empty());
    const std::vector<std::string> expected = h265_test::ffmpegFrameMd5(path, c.bit_depth > 8 ? "yuv420p10le" : "yuv420p");
    ASSERT_EQ(expected.size(), 20u);
    const HvccStream hvcc = toHvcc(stream, c.length_size, c.bit_depth);
    // The units contain no parameter sets any more, so the stream decodes only if the record is
    // read correctly.
    const FrontRun run = decodeUnitsThroughFront(hvcc.units, 176, 144, hvcc.record);
    EXPECT_TRUE(run.initialized);
    EXPECT_EQ(run.failed_decodes, 0);
    ASSERT_EQ(run.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(run.frames[i].format, c.bit_depth > 8 ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12) << i;
      EXPECT_EQ(run.frames[i].md5, expected[i]) << "output frame " << i;
    }
  }
}

// Records too short to hold the array count mean Annex B input; a record without arrays still
// means length-prefixed input, whose parameter sets then come in band.
TEST(H265DecoderFrontTest, HvccRecordSizeChoosesTheInputMode) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed";
  test_support::TempDir dir("h265-hvcc-mode");
  const Bytes stream = h265_test::makeX265Stream(dir.path(), "mode", 176, 144, 6, "bframes=0");
  ASSERT_FALSE(stream.empty());
  const std::string path = h265_test::withoutPrefixSei(dir.path() + "/mode.h265");
  ASSERT_FALSE(path.empty());
  const std::vector<std::string> expected = h265_test::ffmpegFrameMd5(path, "yuv420p");
  ASSERT_EQ(expected.size(), 6u);
  const HvccStream hvcc = toHvcc(stream, 4, 8);

  // The array count is byte 22, so a copy of 22 bytes ends just before it.
  Bytes short_record(hvcc.record.begin(), hvcc.record.begin() + 22);
  const FrontRun annexb = decodeUnitsThroughFront(h265_test::splitAccessUnits(stream), 176, 144, short_record);
  EXPECT_EQ(annexb.failed_decodes, 0);
  EXPECT_EQ(annexb.frames.size(), expected.size());

  // Length-prefixed units that carry their own parameter sets.
  Bytes empty_record(hvcc.record.begin(), hvcc.record.begin() + 23);
  // Byte 21 keeps the length size of four, while a count of zero leaves the record without
  // parameter sets.
  empty_record[22] = 0;
  std::vector<Bytes> in_band;
  // Converted as in toHvcc, except that the parameter sets stay in the units. The four length
  // bytes have to match the size the record states.
  for (const Bytes& unit : h265_test::splitAccessUnits(stream)) {
    Bytes converted;
    for (const auto& [data, size] : h264_test::nalUnits(unit.data(), unit.size())) {
      for (int i = 3; i >= 0; --i)
        converted.push_back(static_cast<uint8_t>(size >> (8 * i)));
      converted.insert(converted.end(), data, data + size);
    }
    in_band.push_back(std::move(converted));
  }
  const FrontRun prefixed = decodeUnitsThroughFront(in_band, 176, 144, empty_record);
  EXPECT_EQ(prefixed.failed_decodes, 0);
  ASSERT_EQ(prefixed.frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(prefixed.frames[i].md5, expected[i]) << i;
}

TEST(H265DecoderFrontTest, TwelveBitStreamsFail) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed";
  test_support::TempDir dir("h265-12bit");
  const Bytes stream = h265_test::makeX265Stream(dir.path(), "twelve", 176, 144, 4, "", "yuv420p12le");
  // An empty stream would also produce no frames, so its presence is checked first.
  ASSERT_FALSE(stream.empty());
  const FrontRun run = decodeThroughFront(stream, 176, 144);
  // The front delivers only NV12 and P010, and neither fits twelve bits. The failure must be
  // reported by decode, not just show as missing pictures.
  EXPECT_TRUE(run.frames.empty());
  EXPECT_GT(run.failed_decodes, 0);
}

TEST(H265DecoderFrontTest, PicturesItCannotHandOnAreReportedWithTheirExactTimestamps) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed";
  test_support::TempDir dir("h265-dropped");
  // Without B frames each unit completes its own picture in input order, and keyint=200 leaves the
  // first of the 60 pictures as the only key frame.
  const Bytes stream = h265_test::makeX265Stream(dir.path(), "held", 64, 64, 60, "bframes=0:keyint=200");
  ASSERT_FALSE(stream.empty());
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &device, &context);
  RendererDeviceInfo info{device.get(), context.get(), nullptr};
  std::unique_ptr<IVideoDecoder> decoder = VideoDecoderFactory::create(kCodecIdHevc, &info, nullptr);
  ASSERT_NE(decoder, nullptr);
  // Every frame stays alive, so the direct frames and then the pool run out.
  std::vector<std::shared_ptr<IVideoFrame>> held;
  std::vector<int64_t> dropped;
  decoder->setFrameCallback([&](std::shared_ptr<IVideoFrame> frame) { held.push_back(std::move(frame)); });
  decoder->setCallback([&](const int64_t& timestamp, const bool& key) {
    // The only key frame comes first, while textures are still free, so a dropped picture must be
    // a delta one.
    EXPECT_FALSE(key);
    dropped.push_back(timestamp);
  });
  ASSERT_TRUE(decoder->initialize(kCodecIdHevc, 64, 64, nullptr, 0));
  const std::vector<Bytes> units = h265_test::splitAccessUnits(stream);
  ASSERT_EQ(units.size(), 60u);
  std::vector<int64_t> inputs;
  for (size_t i = 0; i < units.size(); ++i) {
    // The step and the offset of 7 avoid round values, so a timestamp that was rounded on the way
    // would not compare equal.
    inputs.push_back(static_cast<int64_t>(i) * 3003 + 7);
    ASSERT_TRUE(decoder->decode(units[i].data(), static_cast<int>(units[i].size()), inputs.back()));
  }
  decoder->flush();
  // Each input must end up in exactly one of the two lists: handed on or reported as dropped.
  ASSERT_EQ(held.size() + dropped.size(), units.size());
  ASSERT_FALSE(dropped.empty());
  // No frame is released, so once the textures run out they stay out and the dropped pictures form
  // the tail. With 20 held, the first dropped timestamp would be 20 * 3003 + 7 = 60067.
  EXPECT_EQ(dropped, std::vector<int64_t>(inputs.begin() + static_cast<std::ptrdiff_t>(held.size()), inputs.end()));
}

// A decoded picture says full range only where the stream's colour description says so, and
// keeps saying it as the receiving side hands it on stamped with its own time.
TEST(H265DecoderFrontTest, PicturesSayFullRangeOnlyWhereTheStreamDoes) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed";
  test_support::TempDir dir("h265-range");
  struct Case {
    const char* name;
    const char* params;
    bool full_range;
  };
  // The first case has no colour description at all, which must count as limited range.
  const Case cases[] = {
      {"unsaid", "bframes=0", false},
      {"limited", "bframes=0:range=limited:colorprim=smpte170m:transfer=smpte170m:colormatrix=smpte170m", false},
      {"full", "bframes=0:range=full:colorprim=smpte170m:transfer=smpte170m:colormatrix=smpte170m", true},
  };
  class Sink : public webrtc::DecodedImageCallback {
   public:
    int32_t Decoded(webrtc::VideoFrame& frame) override {
      auto* native = dynamic_cast<HalvoNativeFrameBuffer*>(frame.video_frame_buffer().get());
      // The flag is read from the restamped frame, not from the decoder's own, so it has to
      // survive that step too.
      const std::shared_ptr<IVideoFrame> handed_on = native ? native->frameAt(1000) : nullptr;
      auto* texture_frame = dynamic_cast<D3D11TextureFrame*>(handed_on.get());
      if (!texture_frame) {
        // ASSERT macros need a function returning void, so the failure is recorded by hand before
        // returning.
        ADD_FAILURE() << "not a texture frame";
        return 0;
      }
      ranges.push_back(texture_frame->fullRange());
      return 0;
    }
    std::vector<bool> ranges;
  };
  for (const Case& c : cases) {
    const Bytes stream = h265_test::makeX265Stream(dir.path(), c.name, 64, 64, 4, c.params);
    ASSERT_FALSE(stream.empty()) << c.name;
    const std::vector<Bytes> units = h265_test::splitAccessUnits(stream);
    Sink sink;
    WebRtcHwVideoDecoder decoder(kCodecIdHevc);
    decoder.RegisterDecodeCompleteCallback(&sink);
    webrtc::VideoDecoder::Settings settings;
    settings.set_max_render_resolution({64, 64});
    ASSERT_TRUE(decoder.Configure(settings));
    for (size_t i = 0; i < units.size(); ++i) {
      webrtc::EncodedImage image;
      image.SetEncodedData(webrtc::EncodedImageBuffer::Create(units[i].data(), units[i].size()));
      // RTP video time runs at 90 kHz, so 3000 ticks are one frame at 30 fps.
      image.SetTimestamp(static_cast<uint32_t>(90000 + i * 3000));
      image._frameType = i == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
      decoder.Decode(image, false, 0);
    }
    // Comparing whole vectors also requires one picture per unit. Nothing is flushed, which works
    // because there are no B frames to wait for.
    EXPECT_EQ(sink.ranges, std::vector<bool>(units.size(), c.full_range)) << c.name;
  }
}

// The core writes each picture into an output texture under the texture's keyed mutex. While a
// consumer still holds that mutex the picture skips the texture instead of overwriting what the
// consumer reads; decoding goes on into the other textures, and the texture is used again once
// the consumer lets it go.
TEST(H265DecoderFrontTest, OutputTexturesStillLockedByAConsumerAreSkipped) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed";
  test_support::TempDir dir("h265-locked");
  // With no reordering each picture is delivered during its own decode call, so `delivered` can be
  // compared with the number of units fed.
  const Bytes stream = h265_test::makeX265Stream(dir.path(), "locked", 64, 64, 60, "bframes=0:keyint=200");
  ASSERT_FALSE(stream.empty());
  // On its own device, so its output textures are shared with a keyed mutex.
  std::unique_ptr<IVideoDecoder> decoder = VideoDecoderFactory::create(kCodecIdHevc, nullptr, nullptr);
  ASSERT_NE(decoder, nullptr);
  ID3D11Texture2D* locked = nullptr;
  rtc::scoped_refptr<IDXGIKeyedMutex> lock;
  Bytes snapshot;
  int delivered = 0;
  int locked_delivered = 0;
  // An ASSERT in here leaves only the callback, not the test; the checks after the loop catch a
  // callback that stopped early.
  decoder->setFrameCallback([&](std::shared_ptr<IVideoFrame> frame) {
    ++delivered;
    auto* texture_frame = dynamic_cast<D3D11TextureFrame*>(frame.get());
    ASSERT_NE(texture_frame, nullptr);
    ID3D11Texture2D* texture = texture_frame->d3d11Texture();
    ASSERT_NE(texture->keyedMutex(), nullptr);
    if (locked) {
      // The comparison adds 1 when the delivered picture uses the locked texture, and 0 otherwise.
      locked_delivered += texture == locked;
    } else {
      // Hold the first picture's texture as a renderer drawing it would, but hand the frame back.
      locked = texture;
      lock = texture->keyedMutex();
      // The zero timeout means the lock is granted at once or not at all, so success also shows
      // that the decoder had released the mutex before delivering.
      ASSERT_EQ(lock->AcquireSync(0, 0), S_OK);
      // Copies the whole slice with its padding, so a write to any row would be noticed.
      snapshot.assign(texture->sliceData(0), texture->sliceData(0) + size_t{texture->rowPitch()} * texture->sliceRows());
    }
  });
  ASSERT_TRUE(decoder->initialize(kCodecIdHevc, 64, 64, nullptr, 0));
  const std::vector<Bytes> units = h265_test::splitAccessUnits(stream);
  ASSERT_EQ(units.size(), 60u);
  // decode must return true for a skipped picture as well; a skip is not a decoding failure.
  for (size_t i = 0; i < 30; ++i)
    ASSERT_TRUE(decoder->decode(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i) * 3003));
  ASSERT_NE(locked, nullptr);
  // Every picture but those that came upon the locked texture was delivered, none in it.
  EXPECT_GE(delivered, 20);
  // At least one picture has to meet the locked texture, otherwise the test would show nothing.
  EXPECT_LT(delivered, 30);
  EXPECT_EQ(locked_delivered, 0);
  // Compared before the mutex is released, since afterwards the decoder may write to this texture.
  EXPECT_TRUE(std::equal(snapshot.begin(), snapshot.end(), locked->sliceData(0))) << "a locked texture was written";
  // Let go: every later picture is delivered, the texture among them again.
  ASSERT_EQ(lock->ReleaseSync(0), S_OK);
  // Only this counter restarts. `locked_delivered` is known to be zero here, so later it counts
  // uses after the release.
  delivered = 0;
  for (size_t i = 30; i < units.size(); ++i)
    ASSERT_TRUE(decoder->decode(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i) * 3003));
  decoder->flush();
  // Units 30 to 59 make 30 pictures, so none of them may be skipped once the lock is gone.
  EXPECT_EQ(delivered, 30);
  EXPECT_GE(locked_delivered, 1);
}

// Through the WebRTC decoder, which matches pictures to RTP timestamps in input order: a picture
// that skips a locked output texture gives its timestamp back, so every later picture still
// leaves with the timestamp of the image it was decoded from.
TEST(H265DecoderFrontTest, PicturesAfterASkippedOneKeepTheirInputTimestamps) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed";
  test_support::TempDir dir("h265-skip-stamps");
  // One output picture per input, in the same order, lets `expected[i]` stand for image i in the
  // checks below.
  const Bytes stream = h265_test::makeX265Stream(dir.path(), "skip", 64, 64, 40, "bframes=0:keyint=200");
  ASSERT_FALSE(stream.empty());
  const std::vector<std::string> expected = h265_test::ffmpegFrameMd5(dir.path() + "/skip.h265", "yuv420p");
  const std::vector<Bytes> units = h265_test::splitAccessUnits(stream);
  ASSERT_EQ(units.size(), 40u);
  ASSERT_EQ(expected.size(), units.size());

  // Converts each picture as it arrives; the first one's texture stays locked, as a renderer
  // drawing it would hold it, until the test lets go.
  class Sink : public webrtc::DecodedImageCallback {
   public:
    int32_t Decoded(webrtc::VideoFrame& frame) override {
      auto* native = dynamic_cast<HalvoNativeFrameBuffer*>(frame.video_frame_buffer().get());
      auto* texture_frame = native ? dynamic_cast<D3D11TextureFrame*>(native->frame().get()) : nullptr;
      if (!texture_frame) {
        ADD_FAILURE() << "not a texture frame";
        return 0;
      }
      DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
      md5s[frame.timestamp()] = planesMd5(framePlanes(*texture_frame, &format));
      order.push_back(frame.timestamp());
      // The pointer stays set after the test releases the mutex, so only the first picture's
      // texture is ever locked.
      if (!lock) {
        lock = texture_frame->d3d11Texture()->keyedMutex();
        EXPECT_EQ(lock->AcquireSync(0, 0), S_OK);
      }
      return 0;
    }
    std::map<uint32_t, std::string> md5s;
    // Keeps each delivery, whereas the map would merge two pictures that carry the same timestamp.
    std::vector<uint32_t> order;
    rtc::scoped_refptr<IDXGIKeyedMutex> lock;
  } sink;

  // Decoding on the decoder's own device: its output textures carry keyed mutexes.
  WebRtcHwVideoDecoder decoder(kCodecIdHevc);
  // The sink is declared before the decoder and so outlives it, which the registered pointer
  // relies on.
  decoder.RegisterDecodeCompleteCallback(&sink);
  webrtc::VideoDecoder::Settings settings;
  settings.set_max_render_resolution({64, 64});
  ASSERT_TRUE(decoder.Configure(settings));
  // Timestamps identify images throughout the test: image 20 has 90000 + 20 * 3000 = 150000.
  auto rtp = [](size_t i) { return static_cast<uint32_t>(90000 + i * 3000); };
  // Feeds the half-open range from `first` to `end`, so the two calls below cover each image once.
  auto feed = [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      webrtc::EncodedImage image;
      image.SetEncodedData(webrtc::EncodedImageBuffer::Create(units[i].data(), units[i].size()));
      image.SetTimestamp(rtp(i));
      image._frameType = i == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
      const int32_t result = decoder.Decode(image, false, 0);
      // A key frame request is accepted as success too; any other code fails with the image
      // number.
      EXPECT_TRUE(result == WEBRTC_VIDEO_CODEC_OK || result == WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME)
          << "image " << i << ": " << result;
    }
  };
  feed(0, 20);
  ASSERT_NE(sink.lock, nullptr);
  // Saved before the release, because the second feed adds to the same list.
  const size_t delivered_while_locked = sink.order.size();
  EXPECT_LT(delivered_while_locked, 20u) << "no picture came upon the locked texture";
  ASSERT_EQ(sink.lock->ReleaseSync(0), S_OK);
  feed(20, units.size());

  // Low delay: every picture left at its own image, shown or given back; none is left waiting.
  EXPECT_EQ(decoder.pendingTimestamps(), 0u);
  // Only pictures skipped during the first 20 may be missing. If 17 were delivered then, 3 were
  // skipped and the total must be 40 - 3 = 37.
  EXPECT_EQ(sink.order.size(), units.size() - (20 - delivered_while_locked));
  EXPECT_TRUE(std::is_sorted(sink.order.begin(), sink.order.end()));
  // Each picture's content is checked against the image its timestamp names. A skipped picture
  // that kept its timestamp in the queue would shift all later ones, and their hashes would no
  // longer match. Skipped images have no entry and are passed over.
  for (size_t i = 0; i < units.size(); ++i) {
    const auto it = sink.md5s.find(rtp(i));
    if (it != sink.md5s.end()) {
      EXPECT_EQ(it->second, expected[i]) << "the picture stamped as image " << i;
    }
  }
  // Everything after the locked stretch is shown.
  for (size_t i = 20; i < units.size(); ++i)
    EXPECT_EQ(sink.md5s.count(rtp(i)), 1u) << "image " << i;
  decoder.Release();
}

}  // namespace
}  // namespace halvo::internal
