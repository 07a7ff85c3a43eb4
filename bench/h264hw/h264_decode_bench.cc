// Frames per second of the H.264 and H.265 decoder fronts (parser, decoding process and picture
// management over the FFmpeg backend of the accelerator layer) against libavcodec alone on the same
// 1080p stream, all on one thread. The difference is what the layers on top of FFmpeg cost; the
// goal is at most 1.1 times libavcodec's time. Argument 0 is H.264, 1 is H.265.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "streaming/video/video_decoder_factory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Access units of an Annex B stream: a new unit starts at a parameter set, delimiter or prefix SEI
// after a slice, or at a slice that starts a picture (its first coded bit is 1).
std::vector<Bytes> splitAccessUnits(const Bytes& s, bool hevc) {
  std::vector<Bytes> units;
  Bytes current;
  bool has_vcl = false;
  size_t i = 0;
  std::vector<size_t> starts;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : s.size();
    while (end > starts[n] && s[end - 1] == 0)
      --end;
    const uint8_t* nal = s.data() + starts[n];
    const size_t size = end - starts[n];
    if (size < 3)
      continue;
    bool vcl;
    bool first_slice;
    bool starter;
    if (hevc) {
      const int type = (nal[0] >> 1) & 0x3F;
      vcl = type <= 9 || (type >= 16 && type <= 21);
      first_slice = nal[2] & 0x80;
      starter = (type >= 32 && type <= 35) || type == 39;
    } else {
      const int type = nal[0] & 0x1F;
      vcl = type == 1 || type == 5;
      first_slice = nal[1] & 0x80;
      starter = type >= 6 && type <= 9;
    }
    const bool starts_new = has_vcl && ((vcl && first_slice) || starter);
    if (starts_new) {
      units.push_back(std::move(current));
      current.clear();
      has_vcl = false;
    }
    const uint8_t start_code[4] = {0, 0, 0, 1};
    current.insert(current.end(), start_code, start_code + 4);
    current.insert(current.end(), nal, nal + size);
    has_vcl |= vcl;
  }
  if (!current.empty())
    units.push_back(std::move(current));
  return units;
}

std::vector<Bytes> makeStream(bool hevc) {
  const std::string path = hevc ? "/tmp/tovrela-h264hw-bench-1080p.h265" : "/tmp/tovrela-h264hw-bench-1080p.h264";
  std::ifstream existing(path, std::ios::binary);
  if (!existing) {
    const std::string encoder = hevc ? "-c:v libx265 -preset veryfast -x265-params bframes=2:keyint=60:log-level=error"
                                     : "-c:v libx264 -preset veryfast -x264-params bframes=2:keyint=60";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 120 "
        "-pix_fmt yuv420p " + encoder + " -b:v 8M -f " + (hevc ? "hevc " : "h264 ") + path;
    if (std::system(command.c_str()) != 0)
      return std::vector<Bytes>();
  }
  std::ifstream in(path, std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return splitAccessUnits(data, hevc);
}

const std::vector<Bytes>& stream1080p(bool hevc) {
  static const std::vector<Bytes> h264 = makeStream(false);
  static const std::vector<Bytes> h265 = makeStream(true);
  return hevc ? h265 : h264;
}

void BM_DecoderFront1080p(benchmark::State& state) {
  const bool hevc = state.range(0) == 1;
  const std::vector<Bytes>& units = stream1080p(hevc);
  if (units.empty()) {
    state.SkipWithError("ffmpeg with libx264 and libx265 is needed to make the stream");
    return;
  }
  int64_t frames = 0;
  const int codec = hevc ? halvo::internal::kCodecIdHevc : halvo::internal::kCodecIdH264;
  // One decoder for the run, as a call keeps one: its surfaces and textures are made once.
  std::unique_ptr<halvo::internal::IVideoDecoder> decoder =
      halvo::internal::VideoDecoderFactory::create(codec, nullptr);
  decoder->setFrameCallback([&frames](std::shared_ptr<halvo::IVideoFrame>) { ++frames; });
  decoder->initialize(codec, 1920, 1080, nullptr, 0);
  for (auto _ : state) {
    for (size_t i = 0; i < units.size(); ++i)
      decoder->decode(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i) * 1000);
    decoder->flush();
  }
  if (decoder->needsSoftwareFallback())
    state.SkipWithError("the decoder front fell back to software");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_Libavcodec1080p(benchmark::State& state) {
  const bool hevc = state.range(0) == 1;
  const std::vector<Bytes>& units = stream1080p(hevc);
  if (units.empty()) {
    state.SkipWithError("ffmpeg with libx264 and libx265 is needed to make the stream");
    return;
  }
  int64_t frames = 0;
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    for (const Bytes& unit : units) {
      av_new_packet(packet, static_cast<int>(unit.size()));
      std::copy(unit.begin(), unit.end(), packet->data);
      avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(context, frame) == 0) {
        ++frames;
        av_frame_unref(frame);
      }
    }
    avcodec_send_packet(context, nullptr);
    while (avcodec_receive_frame(context, frame) == 0) {
      ++frames;
      av_frame_unref(frame);
    }
    avcodec_flush_buffers(context);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Libavcodec1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DecoderFront1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
