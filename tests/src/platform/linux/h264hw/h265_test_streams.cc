/*
 * Drives ffmpeg and ffprobe as child processes to make H.265 streams and to get FFmpeg's own
 * reading of them as reference data. The tool calls go through run(), and apart from the ffprobe
 * log their results travel in files written next to the input and read back. A failed ffmpeg run
 * gives an empty result, not an exception, so callers must check for emptiness before comparing.
 * Splitting into access units starts no tool and works on the bytes in memory.
 */
#include "h265_test_streams.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "tests/support/child_process.h"

namespace h265_test {

namespace {

// `ok` may be left out, as ffprobeView does; a failed run then shows only through what the output
// lacks. The time limit handed to runTool is 120 seconds.
std::string run(const std::vector<std::string>& argv, bool* ok = nullptr) {
  test_support::ToolResult result = test_support::runTool(argv, {}, std::chrono::seconds(120));
  if (ok)
    *ok = result.ok();
  return result.output;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

Bytes makeX265Stream(const std::string& dir, const std::string& name, int width, int height,
                     int frames, const std::string& x265_params, const std::string& pix_fmt,
                     const std::string& filter) {
  const std::string path = dir + "/" + name + ".h265";
  std::string input = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
  if (!filter.empty())
    input += "," + filter;
  // No thread pools and a single frame thread keep the encoder's result independent of the
  // machine's core count. The caller's parameters are joined on with a colon, so they must use
  // x265's key=value:key=value form.
  std::string params = "log-level=error:pools=none:frame-threads=1";
  if (!x265_params.empty())
    params += ":" + x265_params;
  bool ok = false;
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", input, "-frames:v",
       std::to_string(frames), "-pix_fmt", pix_fmt, "-c:v", "libx265", "-x265-params", params, "-f",
       "hevc", path},
      &ok);
  return ok ? h264_test::readFile(path) : Bytes();
}

// Only NAL type 39 is removed; suffix SEI units, type 40, stay in the copy.
std::string withoutPrefixSei(const std::string& path) {
  const std::string out = path + ".nosei.h265";
  bool ok = false;
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-c", "copy", "-bsf:v",
       "filter_units=remove_types=39", "-f", "hevc", out},
      &ok);
  return ok ? out : std::string();
}

// The input's start codes are not kept: each unit is written back behind a four-byte one, so the
// joined result can be longer than a stream that used three-byte codes.
std::vector<Bytes> splitAccessUnits(const Bytes& stream) {
  std::vector<Bytes> units;
  Bytes current;
  bool has_vcl = false;
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  for (const auto& [data, size] : h264_test::nalUnits(stream.data(), stream.size())) {
    // An H.265 NAL header takes two bytes; anything shorter has no complete header and is dropped.
    if (size < 2)
      continue;
    // The type sits in bits 1 to 6 of the first byte: 0x42 >> 1 gives 33, an SPS.
    const int type = (data[0] >> 1) & 0x3F;
    const bool vcl = type <= 31 && type < 32 && (type <= 9 || (type >= 16 && type <= 21));
    // A slice opens a new unit only if its first bit after the header,
    // first_slice_segment_in_pic_flag, is set, so the further slices of a picture stay with the
    // first. Parameter sets, delimiters and prefix SEI open one only once a slice has been seen:
    // VPS, SPS, PPS, slice, slice, SPS splits before the second SPS.
    bool starts_new = false;
    if (vcl)
      starts_new = has_vcl && size > 2 && (data[2] & 0x80);
    else if ((type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55))
      starts_new = has_vcl;
    if (starts_new) {
      units.push_back(std::move(current));
      // A moved-from vector has no specified content, so it is cleared before it is filled again.
      current.clear();
      has_vcl = false;
    }
    current.insert(current.end(), kStartCode, kStartCode + 4);
    current.insert(current.end(), data, data + size);
    has_vcl |= vcl;
  }
  if (!current.empty())
    units.push_back(std::move(current));
  return units;
}

std::vector<std::string> ffmpegFrameMd5(const std::string& path, const std::string& pix_fmt) {
  const std::string out = path + "." + pix_fmt + ".framemd5";
  bool ok = false;
  run({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-y", "-i", path, "-pix_fmt", pix_fmt,
       "-f", "framemd5", out},
      &ok);
  std::vector<std::string> md5s;
  if (!ok)
    return md5s;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    // The checksum is the last comma-separated field of a framemd5 line; the fields before it hold
    // stream index, timestamps and size.
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos)
      continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(std::remove(md5.begin(), md5.end(), ' '), md5.end());
    md5s.push_back(md5);
  }
  return md5s;
}

// `frame_size` is the byte count of one picture in `pix_fmt`, for example 64 * 64 * 3 / 2 = 6144
// for 64x64 yuv420p. Zero is turned away because the loop below would never advance, and an
// incomplete frame at the end is left out.
std::vector<Bytes> ffmpegRawFrames(const std::string& path, const std::string& pix_fmt, size_t frame_size) {
  const std::string out = path + "." + pix_fmt + ".yuv";
  bool ok = false;
  run({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-y", "-i", path, "-pix_fmt", pix_fmt,
       "-f", "rawvideo", out},
      &ok);
  std::vector<Bytes> frames;
  if (!ok || frame_size == 0)
    return frames;
  const Bytes all = h264_test::readFile(out);
  for (size_t offset = 0; offset + frame_size <= all.size(); offset += frame_size)
    frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(offset),
                        all.begin() + static_cast<std::ptrdiff_t>(offset + frame_size));
  return frames;
}

FfprobeView ffprobeView(const std::string& path) {
  FfprobeView view;
  const std::string output = run({"ffprobe", "-threads", "1", "-debug", "pict", "-show_entries",
                                  "frame=pts", "-of", "csv=p=0", path});
  // The probing decoder prints too; keep the context that decoded the most.
  struct Events {
    std::vector<std::pair<bool, int>> events;  // (decoded, poc) in order
    size_t decoded = 0;
  };
  std::map<std::string, Events> contexts;
  // The address in the log prefix tells one decoder instance from another, so it is the key under
  // which events are collected.
  static const std::regex kLine(R"(^\[(hevc @ 0x[0-9a-f]+)\] (Decoded|Output) frame with POC (-?\d+)\.)");
  for (const std::string& line : lines(output)) {
    std::smatch match;
    if (!std::regex_search(line, match, kLine))
      continue;
    Events& events = contexts[match[1]];
    const bool decoded = match[2] == "Decoded";
    events.events.emplace_back(decoded, std::stoi(match[3]));
    events.decoded += decoded;
  }
  const Events* best = nullptr;
  for (const auto& [context, events] : contexts) {
    // On a tie the context that comes first in the map's key order is kept.
    if (!best || events.decoded > best->decoded)
      best = &events;
  }
  if (!best)
    return view;
  // FFmpeg may announce an output before the "decoded" line of the same picture: each output goes
  // to the earliest picture with that count that is decoded, or about to be, and not yet output.
  std::vector<std::pair<int, int>> waiting;  // (decode index, poc)
  std::vector<std::pair<size_t, int>> unmatched;  // (output slot, poc)
  auto match = [&](size_t slot, int poc) {
    auto it = std::find_if(waiting.begin(), waiting.end(), [poc](const auto& w) { return w.second == poc; });
    if (it == waiting.end())
      return false;
    view.output_order[slot] = it->first;
    waiting.erase(it);
    return true;
  };
  // Example: decoded 0, output 0, output 8, decoded 8. Output 0 matches at once; output 8 finds
  // nothing waiting and holds -1 in slot 1 until picture 8 arrives with decode index 1, which
  // gives output_order {0, 1}. An output whose picture never shows up keeps -1.
  for (const auto& [decoded, poc] : best->events) {
    if (decoded) {
      waiting.emplace_back(static_cast<int>(view.poc.size()), poc);
      view.poc.push_back(poc);
      // Slots are tried in output order, so if two wait for the same count the earlier one gets
      // the new picture.
      for (auto it = unmatched.begin(); it != unmatched.end();) {
        if (match(it->first, it->second))
          it = unmatched.erase(it);
        else
          ++it;
      }
      continue;
    }
    view.output_order.push_back(-1);
    if (!match(view.output_order.size() - 1, poc))
      unmatched.emplace_back(view.output_order.size() - 1, poc);
  }
  return view;
}

}  // namespace h265_test
