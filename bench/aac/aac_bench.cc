// AAC encode plus decode per 10 ms at 48 kHz stereo through the stack's codec (RTP payload,
// depacketizer and all), beside libavcodec's AAC encoder and decoder called directly on the same
// PCM. After both run, the ratio of their times per 10 ms is printed.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "modules/audio_coding/codecs/aac/audio_decoder_aac.h"
#include "modules/audio_coding/codecs/aac/audio_encoder_aac.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

// Two benchmarks encode and decode the same generated signal, each iteration taking in one 10 ms
// block, so time per iteration is already time per 10 ms. Signal generation, codec setup and
// teardown stay outside the timed loops. A custom reporter keeps each benchmark's time in
// microseconds under its function name, and main looks the two names up once both have run.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlock = 480;
constexpr int kSeconds = 10;

// Ten seconds of two tones and a slow sweep, interleaved stereo.
const std::vector<int16_t>& Pcm() {
  static const std::vector<int16_t> pcm = [] {
    std::vector<int16_t> out(size_t(kRate) * kSeconds * kChannels);
    for (size_t i = 0; i < out.size() / kChannels; ++i) {
      const double t = double(i) / kRate;
      // The phase is quadratic in t, so the heard frequency is its derivative, 200 + 600t: from
      // 200 Hz up to 6200 Hz at ten seconds.
      const double sweep = std::sin(2 * M_PI * (200 + 300 * t) * t);
      // The peaks add up to at most 6000 + 3000 = 9000, well inside int16_t, so the cast cannot
      // overflow.
      out[i * 2] = int16_t(6000 * std::sin(2 * M_PI * 440 * t) + 3000 * sweep);
      out[i * 2 + 1] = int16_t(6000 * std::sin(2 * M_PI * 660 * t) + 3000 * sweep);
    }
    return out;
  }();
  return pcm;
}

void BM_StackAac(benchmark::State& state) {
  webrtc::AudioEncoderAacImpl::Config config;
  config.payload_type = 96;
  auto encoder = webrtc::AudioEncoderAacImpl::Create(config);
  // The two config bytes are the same ones the direct decoder gets as extradata; change both
  // together.
  auto decoder = webrtc::AudioDecoderAacImpl::Create(kRate, kChannels, {0x11, 0x90});
  if (!encoder || !decoder) {
    state.SkipWithError("codec did not open");
    return;
  }
  const auto& pcm = Pcm();
  const size_t blocks = pcm.size() / (kBlock * kChannels);
  std::vector<int16_t> out(kChannels * 1024);
  size_t block = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    rtc::Buffer payload;
    auto info = encoder->Encode(
        ts, rtc::ArrayView<const int16_t>(&pcm[block * kBlock * kChannels], kBlock * kChannels),
        &payload);
    ts += kBlock;
    // 960000 values / 960 per block gives 1000 blocks, after which the signal starts over while
    // the timestamp keeps counting.
    block = (block + 1) % blocks;
    // An encode call that completes no packet reports zero bytes, and there is nothing to decode.
    if (info.encoded_bytes) {
      // The packet's own timestamp is passed on, since ts has already moved to the next block.
      for (auto& frame : decoder->ParsePayload(std::move(payload), info.encoded_timestamp))
        benchmark::DoNotOptimize(frame.frame->Decode(out));
    }
  }
}

// libavcodec's AAC on the same PCM: the same conversion to planar float, one frame of 1024.
void BM_LibavcodecAac(benchmark::State& state) {
  const AVCodec* enc_codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  const AVCodec* dec_codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* enc = avcodec_alloc_context3(enc_codec);
  enc->sample_rate = kRate;
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->bit_rate = 128000;
  enc->profile = FF_PROFILE_AAC_LOW;
  enc->thread_count = 1;
  av_channel_layout_default(&enc->ch_layout, kChannels);
  AVCodecContext* dec = avcodec_alloc_context3(dec_codec);
  dec->thread_count = 1;
  // The decoder context frees this buffer, so it must come from libavutil's allocator; the zeroed
  // padding is there because bitstream readers may read past the end.
  dec->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  dec->extradata[0] = 0x11;
  dec->extradata[1] = 0x90;
  dec->extradata_size = 2;
  if (avcodec_open2(enc, enc_codec, nullptr) < 0 || avcodec_open2(dec, dec_codec, nullptr) < 0) {
    state.SkipWithError("libavcodec did not open");
    return;
  }
  AVFrame* in = av_frame_alloc();
  in->nb_samples = 1024;
  in->format = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_copy(&in->ch_layout, &enc->ch_layout);
  // Allocates from the sample count, format and channel layout, which must therefore be set first.
  av_frame_get_buffer(in, 0);
  AVFrame* decoded = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  const auto& pcm = Pcm();
  const size_t blocks = pcm.size() / (kBlock * kChannels);
  std::vector<int16_t> pending;
  std::vector<int16_t> out(kChannels * 1024);
  size_t block = 0;
  int64_t pts = 0;
  for (auto _ : state) {
    pending.insert(pending.end(), &pcm[block * kBlock * kChannels],
                   &pcm[(block + 1) * kBlock * kChannels]);
    block = (block + 1) % blocks;
    // A block brings 480 samples per channel and a frame needs 1024: the count goes 480, 960,
    // 1440, then one frame is encoded and 416 stay. Iterations that only collect still count,
    // which keeps the average per 10 ms right.
    if (pending.size() < size_t(1024 * kChannels))
      continue;
    // The encoder may still hold a reference to the last frame's buffer; this may replace the
    // buffer, so the plane pointers are fetched afterwards.
    av_frame_make_writable(in);
    for (int ch = 0; ch < kChannels; ++ch) {
      float* plane = reinterpret_cast<float*>(in->data[ch]);
      for (int i = 0; i < 1024; ++i)
        plane[i] = pending[i * kChannels + ch] * (1.0f / 32768.0f);
    }
    pending.erase(pending.begin(), pending.begin() + 1024 * kChannels);
    in->pts = pts;
    pts += 1024;
    avcodec_send_frame(enc, in);
    // The encoder may give no packet for the first input, so this loop can run zero times.
    while (avcodec_receive_packet(enc, packet) == 0) {
      avcodec_send_packet(dec, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(dec, decoded) == 0) {
        for (int i = 0; i < decoded->nb_samples && i < 1024; ++i)
          for (int ch = 0; ch < kChannels; ++ch)
            out[i * kChannels + ch] = int16_t(
                32767.0f * reinterpret_cast<const float*>(decoded->extended_data[ch])[i]);
        benchmark::DoNotOptimize(out.data());
        av_frame_unref(decoded);
      }
    }
  }
  av_packet_free(&packet);
  av_frame_free(&decoded);
  av_frame_free(&in);
  avcodec_free_context(&dec);
  avcodec_free_context(&enc);
}

BENCHMARK(BM_StackAac)->MinTime(2.0);
BENCHMARK(BM_LibavcodecAac)->MinTime(2.0);

// Console output plus the time per 10 ms of each run, for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        std::string name = run.benchmark_name();
        // MinTime() adds a "/min_time" suffix to the name, cut here so that main can search by
        // function name; without it, find gives npos and the whole name stays.
        name = name.substr(0, name.find("/min_time"));
        // The multipliers are units per second: 2500 ns becomes 2500 * 1e6 / 1e9 = 2.5 us.
        us_per_10ms[name] = run.GetAdjustedRealTime() *
                            benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                            benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }
  std::map<std::string, double> us_per_10ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto direct = reporter.us_per_10ms.find("BM_LibavcodecAac");
  const auto stack = reporter.us_per_10ms.find("BM_StackAac");
  // A benchmark that was filtered out or never iterated has no entry, and then no ratio is
  // printed.
  if (direct != reporter.us_per_10ms.end() && stack != reporter.us_per_10ms.end() &&
      direct->second > 0.0) {
    std::printf("stack AAC: %.1f us per 10 ms, %.2fx libavcodec's AAC called directly (%.1f us)\n",
                stack->second, stack->second / direct->second, direct->second);
  }
  benchmark::Shutdown();
  return 0;
}
