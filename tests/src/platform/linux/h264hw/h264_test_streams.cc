/*
 * Produces H.264 streams with two encoders, cuts Annex B data into NAL and access units, and turns
 * the text output of the FFmpeg tools into values a test can compare. The FFmpeg helpers start a
 * child process through `run` and parse what it prints or writes, so their results depend on the
 * exact log formats matched here. They take a file path, while the splitting helpers work on bytes
 * in memory. Failures show up as empty results, so a caller has to check for emptiness before
 * comparing two of them.
 */
#include "h264_test_streams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "platform/linux/h264hw/h264_parser.h"
#include "tests/support/child_process.h"
#include "third_party/openh264/src/codec/api/svc/codec_api.h"

namespace h264_test {

namespace {

// The output is returned whether or not the tool succeeded, so a caller that needs success must
// pass `ok`. The parsers below look for log lines in this text as well as for regular output.
std::string run(const std::vector<std::string>& argv, bool* ok = nullptr) {
  test_support::ToolResult result = test_support::runTool(argv, {}, std::chrono::seconds(120));
  if (ok)
    *ok = result.ok();
  return result.output;
}

// Strips FFmpeg's "[name @ 0x...] " prefix.
std::string stripContext(const std::string& line, std::string* context = nullptr) {
  // A line without a complete prefix is returned unchanged and `context` is not written, so a
  // caller's empty string stays empty and marks the line as plain output.
  if (line.empty() || line[0] != '[')
    return line;
  const size_t end = line.find("] ");
  if (end == std::string::npos)
    return line;
  // The context keeps its closing bracket and the address, which tells two decoder instances with
  // the same name apart.
  if (context)
    *context = line.substr(0, end + 1);
  return line.substr(end + 2);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    // A carriage return left at the end would keep the patterns anchored with $ from matching.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

bool toolsAvailable() {
  return !test_support::findProgram("ffmpeg").empty() && !test_support::findProgram("ffprobe").empty();
}

bool writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// A file that cannot be opened gives the same empty result as an empty file.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream also stays on disk as dir/name.h264, where the path-based helpers can read it.
// Reusing a name in the same directory overwrites the earlier stream.
Bytes makeX264Stream(const std::string& dir, const std::string& name, int width, int height,
                     int frames, const std::string& x264_params, const std::string& source,
                     const std::string& filter) {
  const std::string path = dir + "/" + name + ".h264";
  std::string input = source + "=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
  if (!filter.empty())
    input += "," + filter;
  // A single encoder thread keeps x264's output from depending on the number of cores in the
  // machine.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", input,
                                   "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p",
                                   "-c:v", "libx264", "-threads", "1"};
  if (!x264_params.empty()) {
    argv.push_back("-x264-params");
    argv.push_back(x264_params);
  }
  argv.insert(argv.end(), {"-f", "h264", path});
  bool ok = false;
  run(argv, &ok);
  return ok ? readFile(path) : Bytes();
}

// Returns empty when the encoder cannot be created or initialized. If encoding fails part way, the
// pictures finished before that are still returned.
Bytes makeOpenH264Stream(const OpenH264Options& options) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder)
    return {};
  // The defaults have to be loaded first, because the call fills the whole structure and would
  // undo the settings below.
  SEncParamExt params;
  encoder->GetDefaultParams(&params);
  params.iUsageType = options.screen_content ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  params.iPicWidth = options.width;
  params.iPicHeight = options.height;
  params.iTargetBitrate = 400000;
  params.iRCMode = RC_BITRATE_MODE;
  params.fMaxFrameRate = 25;
  // Rate control may otherwise drop pictures to hold the bitrate, and the stream would have fewer
  // than `options.frames`.
  params.bEnableFrameSkip = false;
  // The pattern moves every frame; without this every picture would count as a new scene.
  params.bEnableSceneChangeDetect = false;
  params.uiIntraPeriod = static_cast<unsigned>(options.intra_period);
  params.iMultipleThreadIdc = 1;
  params.iEntropyCodingModeFlag = options.cabac ? 1 : 0;
  params.bEnableLongTermReference = options.long_term_references;
  if (options.long_term_references) {
    params.iLTRRefNum = 2;
    params.iLtrMarkPeriod = 5;
    params.iNumRefFrame = 4;
  }
  params.iSpatialLayerNum = 1;
  // The single spatial layer carries its own size, frame rate and bitrate, which have to agree
  // with the picture-level values above.
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.iVideoWidth = options.width;
  layer.iVideoHeight = options.height;
  layer.fFrameRate = 25;
  layer.iSpatialBitrate = params.iTargetBitrate;
  layer.iMaxSpatialBitrate = params.iTargetBitrate * 2;
  if (options.slices > 1) {
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(options.slices);
  }
  Bytes stream;
  if (encoder->InitializeExt(&params) == 0) {
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    const int w = options.width;
    const int h = options.height;
    Bytes y(static_cast<size_t>(w) * h), u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
    for (int f = 0; f < options.frames; ++f) {
      // Luma is a checkerboard of 8x8 squares that moves left one pixel per frame and up one pixel
      // every second frame, over a fixed gradient. The largest value is 120 + 63 = 183, so the
      // cast loses nothing.
      for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col)
          y[row * w + col] = static_cast<uint8_t>(((col + f) / 8 + (row + f / 2) / 8) % 2 * 120 + (col * 3 + row) % 64);
      }
      for (int row = 0; row < h / 2; ++row) {
        for (int col = 0; col < w / 2; ++col) {
          // The remainder can be negative: column 0 of frame 39 gives 128 - 39 = 89. The range is
          // 89 to 167, which still fits a byte.
          u[row * (w / 2) + col] = static_cast<uint8_t>(128 + (col - f) % 40);
          v[row * (w / 2) + col] = static_cast<uint8_t>(128 + (row + f) % 30);
        }
      }
      SSourcePicture picture;
      std::memset(&picture, 0, sizeof(picture));
      picture.iColorFormat = videoFormatI420;
      picture.iPicWidth = w;
      picture.iPicHeight = h;
      picture.iStride[0] = w;
      picture.iStride[1] = picture.iStride[2] = w / 2;
      picture.pData[0] = y.data();
      picture.pData[1] = u.data();
      picture.pData[2] = v.data();
      // The timestamp is in milliseconds, and 40 ms per picture matches the 25 fps set above.
      picture.uiTimeStamp = f * 40;
      SFrameBSInfo info;
      std::memset(&info, 0, sizeof(info));
      if (encoder->EncodeFrame(&picture, &info) != 0)
        break;
      if (info.eFrameType == videoFrameTypeSkip)
        continue;
      for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& bs = info.sLayerInfo[l];
        // The NAL units of a layer lie back to back in one buffer, so the sum of their lengths is
        // the number of bytes to copy.
        size_t size = 0;
        for (int n = 0; n < bs.iNalCount; ++n)
          size += static_cast<size_t>(bs.pNalLengthInByte[n]);
        stream.insert(stream.end(), bs.pBsBuf, bs.pBsBuf + size);
      }
    }
  }
  // Reached on each path once the encoder exists, including a failed InitializeExt.
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  return stream;
}

// The returned pointers refer into `data`, so the buffer must outlive them and stay unmodified.
std::vector<std::pair<const uint8_t*, size_t>> nalUnits(const uint8_t* data, size_t size) {
  std::vector<std::pair<const uint8_t*, size_t>> units;
  size_t i = 0;
  size_t start = SIZE_MAX;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        // Zeros before a start code are not payload, since a NAL unit cannot end in a zero byte.
        // In 00 00 00 01 67 00 00 00 01 68 the second code is found at offset 6, the end moves
        // back from 6 to 5, and the unit is the single byte 67.
        size_t end = i;
        while (end > start && data[end - 1] == 0)
          --end;
        units.emplace_back(data + start, end - start);
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  // The last unit runs to the end of the buffer. A start code with nothing behind it adds no unit.
  if (start != SIZE_MAX && start < size)
    units.emplace_back(data + start, size - start);
  return units;
}

// A new access unit begins only after the current one has a slice. Types 7, 8, 5, 1, 1 with
// first_mb 0, 0 and 50 in the slices become {7, 8, 5} and {1, 1}. Each NAL unit is written with a
// four-byte start code, whatever length it had before.
std::vector<Bytes> splitAccessUnits(const Bytes& stream) {
  std::vector<Bytes> units;
  Bytes current;
  bool has_vcl = false;
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  for (const auto& [data, size] : nalUnits(stream.data(), stream.size())) {
    if (size < 1)
      continue;
    const int type = data[0] & 0x1F;
    bool starts_new = false;
    if (type == 1 || type == 5) {
      // first_mb is the first element of the slice header. If it cannot be read it stays -1, and
      // the slice joins the current unit.
      streamer::decoder::RbspBitReader reader;
      int32_t first_mb = -1;
      if (reader.Initialize(data + 1, static_cast<int32_t>(size - 1)))
        reader.ReadUe(&first_mb);
      starts_new = has_vcl && first_mb == 0;
    } else if (type == 6 || type == 7 || type == 8 || type == 9) {
      // SEI, parameter sets and delimiters belong to the picture that follows them, so after a
      // slice they open the next unit.
      starts_new = has_vcl;
    }
    if (starts_new) {
      units.push_back(std::move(current));
      current.clear();
      has_vcl = false;
    }
    current.insert(current.end(), kStartCode, kStartCode + 4);
    current.insert(current.end(), data, data + size);
    if (type == 1 || type == 5)
      has_vcl = true;
  }
  if (!current.empty())
    units.push_back(std::move(current));
  return units;
}

// The pieces are hashed as one continuous run of bytes, so their order matters but the places
// where they are divided do not.
std::string md5Hex(const std::vector<std::pair<const uint8_t*, size_t>>& pieces) {
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  for (const auto& [data, size] : pieces)
    av_md5_update(md5, data, size);
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  // Each snprintf writes two digits and a terminator that the next one overwrites; the last
  // terminator lands at index 32.
  char text[33];
  for (int i = 0; i < 16; ++i)
    std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

std::vector<std::string> ffmpegFrameMd5(const std::string& path) {
  const std::string out = path + ".framemd5";
  bool ok = false;
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-pix_fmt", "yuv420p", "-f", "framemd5", out},
      &ok);
  std::vector<std::string> md5s;
  if (!ok)
    return md5s;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    // The hash is the last comma-separated field of a framemd5 line, padded with spaces that are
    // removed below.
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos)
      continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(std::remove(md5.begin(), md5.end(), ' '), md5.end());
    md5s.push_back(md5);
  }
  return md5s;
}

FfprobeView ffprobeView(const std::string& path) {
  FfprobeView view;
  const std::string output = run({"ffprobe", "-threads", "1", "-debug", "pict", "-show_entries",
                                  "frame=coded_picture_number", "-of", "csv=p=0", path});
  // Slice lines come from the probing decoder too; keep the context that decoded the most.
  std::map<std::string, std::vector<std::pair<bool, int>>> pocs;
  // Only the first slice of a picture is matched, so each picture counts once however many slices
  // it has. The two numbers after poc: are its field order counts.
  static const std::regex kSlice(R"(^slice:1 .* (IDR )?frame:(\d+) poc:(-?\d+)/(-?\d+))");
  for (const std::string& raw : lines(output)) {
    std::string context;
    const std::string line = stripContext(raw, &context);
    std::smatch match;
    if (std::regex_search(line, match, kSlice)) {
      // The greedy .* in the pattern consumes the IDR word, so the optional group stays empty and
      // the line has to be searched separately.
      const bool idr = line.find(" IDR ") != std::string::npos;
      pocs[context].emplace_back(idr, std::min(std::stoi(match[3]), std::stoi(match[4])));
      continue;
    }
    // A frame's line may go on with its side data after the number.
    static const std::regex kFrame(R"(^(\d+)(,.*)?$)");
    // Lines with a context are log output; only bare numbers from the csv writer give the output
    // order.
    if (context.empty() && std::regex_match(line, match, kFrame))
      view.output_order.push_back(std::stoi(match[1]));
  }
  const std::vector<std::pair<bool, int>>* best = nullptr;
  for (const auto& [context, list] : pocs) {
    if (!best || list.size() > best->size())
      best = &list;
  }
  if (best) {
    // Subtracting the count of the latest IDR removes any offset in the printed values: an IDR at
    // 65536 followed by 65540 gives 0 and 4.
    int base = 0;
    for (const auto& [idr, poc] : *best) {
      if (idr)
        base = poc;
      view.poc.push_back(poc - base);
    }
  }
  return view;
}

// With -c copy the packets are only traced, not decoded. The exit status is not checked, so a
// failed run returns whatever sections it had printed, possibly none.
std::vector<TraceSection> ffmpegTraceHeaders(const std::string& path) {
  const std::string output =
      run({"ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"});
  std::vector<TraceSection> sections;
  bool in_extradata = false;
  // Matches a bit position, a name, the bits and the value, as in "24 profile_idc 01100100 = 100".
  static const std::regex kElement(R"(^(\d+)\s+(\S+)\s+[01]+ = (-?\d+)$)");
  for (const std::string& raw : lines(output)) {
    if (raw.rfind("[trace_headers", 0) != 0)
      continue;
    const std::string line = stripContext(raw);
    std::smatch match;
    if (std::regex_match(line, match, kElement)) {
      // Elements seen under Extradata or before the first title have no section to go into and are
      // dropped.
      if (!in_extradata && !sections.empty())
        sections.back().elements.emplace_back(match[2], std::stoll(match[3]));
      continue;
    }
    if (line == "Extradata") {
      in_extradata = true;
      continue;
    }
    if (line.rfind("Packet:", 0) == 0) {
      in_extradata = false;
      continue;
    }
    const bool nal_title = line.find("Parameter Set") != std::string::npos ||
                           line.find("Slice") != std::string::npos ||
                           line.find("Supplemental Enhancement") != std::string::npos ||
                           line.find("Access Unit Delimiter") != std::string::npos ||
                           line.find("End of") != std::string::npos;
    if (nal_title && !in_extradata)
      sections.push_back(TraceSection{line, {}});
  }
  return sections;
}

}  // namespace h264_test
