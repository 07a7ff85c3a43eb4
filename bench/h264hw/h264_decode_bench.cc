// Frames per second of the decoder front (parser, decoding process and picture management over
// the FFmpeg backend of the accelerator layer) against libavcodec alone on the same 1080p stream,
// both on one thread. The difference is what the layers on top of FFmpeg cost.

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

#include "streaming/video_decoder_factory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Access units of an Annex B stream: a new unit starts at an AUD, SPS, PPS or SEI after a slice,
// or at a slice whose first_mb_in_slice is 0 (its first coded bit is 1).
std::vector<Bytes> splitAccessUnits(const Bytes& s) {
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
    if (size < 2)
      continue;
    const int type = nal[0] & 0x1F;
    const bool vcl = type == 1 || type == 5;
    const bool starts_new = has_vcl && ((vcl && (nal[1] & 0x80)) || (type >= 6 && type <= 9));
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

const std::vector<Bytes>& stream1080p() {
  static const std::vector<Bytes> units = [] {
    const std::string path = "/tmp/tovrela-h264hw-bench-1080p.h264";
    std::ifstream existing(path, std::ios::binary);
    if (!existing) {
      const std::string command =
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 120 "
          "-pix_fmt yuv420p -c:v libx264 -preset veryfast -x264-params bframes=2:keyint=60 -b:v 8M "
          "-f h264 " + path;
      if (std::system(command.c_str()) != 0)
        return std::vector<Bytes>();
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return splitAccessUnits(data);
  }();
  return units;
}

void BM_DecoderFront1080p(benchmark::State& state) {
  const std::vector<Bytes>& units = stream1080p();
  if (units.empty()) {
    state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    return;
  }
  int64_t frames = 0;
  // One decoder for the run, as a call keeps one: its surfaces and textures are made once.
  std::unique_ptr<halvo::internal::IVideoDecoder> decoder =
      halvo::internal::VideoDecoderFactory::create(halvo::internal::kCodecIdH264, nullptr);
  decoder->setFrameCallback([&frames](std::shared_ptr<halvo::IVideoFrame>) { ++frames; });
  decoder->initialize(halvo::internal::kCodecIdH264, 1920, 1080, nullptr, 0);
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
  const std::vector<Bytes>& units = stream1080p();
  if (units.empty()) {
    state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    return;
  }
  int64_t frames = 0;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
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

BENCHMARK(BM_Libavcodec1080p)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DecoderFront1080p)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
