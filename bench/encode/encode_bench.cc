// 1080p screen-like I420 frames through `VideoEncoderImpl` over the libavcodec-backed
// `MFVideoEncoderCore` (libx264), beside `ffmpeg -c:v libx264 -preset ultrafast -tune zerolatency`
// on the same frames and bitrate in the same run. Reported per benchmark: wall and CPU
// milliseconds per frame (CPU of this process, or of the ffmpeg child). Goal: the chain within
// 1.1 x ffmpeg. Reported beside: texture frames through the whole chain as the engine builds it
// (fallback wrapper, the core refusing textures, OpenH264 taking over with CPU copies).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "benchmark/benchmark.h"
#include "encoder/mf_video_encoder_core.h"
#include "encoder/video_encoder_impl.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "engine/engine_utils.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "rtc_base/logging.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// At 30 fps these 150 frames are 5 s of video. The chain and the ffmpeg benchmark both encode
// exactly this set, so their per-frame figures can be compared.
constexpr int kFrames = 150;
constexpr int kBitrate = 8000000;  // the chain's start bitrate at 1080p

// Builds the frames on the first call and hands back the same list afterwards. The list is
// deliberately reached through a pointer that is never deleted, so nothing is torn down at exit.
// At about 3.1 MB a frame, the 150 frames hold roughly 467 MB for the life of the process.
std::vector<rtc::scoped_refptr<webrtc::I420Buffer>>& frames() {
  static auto* made = [] {
    auto* list = new std::vector<rtc::scoped_refptr<webrtc::I420Buffer>>();
    for (int index = 0; index < kFrames; ++index) {
      auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
      for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
        for (int x = 0; x < kWidth; ++x) {
          // Background luma: a dark strip over the left quarter (x below 480), a lighter bar over
          // the top tenth (y below 108), near-white elsewhere.
          uint8_t v = x < kWidth / 4 ? 60 : (y < kHeight / 10 ? 200 : 235);
          // Text-like marks right of x = 520: of every 36 rows the first 12 carry them, and within
          // such a row 6 of every 11 pixels turn dark. This gives the encoder the many sharp edges
          // of a page of text.
          if (x > kWidth / 4 + 40 && (y / 18) % 2 == 0 && (y % 18) < 12 && ((x * 7 + y * 3) % 11) < 6)
            v = 30;
          // A 320 x 216 box moves right by 8 pixels a frame and is drawn last, so it covers the
          // text. Its left edge starts at 480, reaches 1432 at frame 119 and returns to 480 at
          // frame 120; its right edge never passes 1752, inside the picture.
          const int bx = (index * 8) % (kWidth / 2) + kWidth / 4;
          // The ramp stays between 100 and 159, so the cast cannot overflow, and adding the index
          // changes the box's content as well as its place.
          if (x >= bx && x < bx + kWidth / 6 && y >= kHeight / 3 && y < kHeight / 3 + kHeight / 5)
            v = static_cast<uint8_t>(100 + ((x - bx) * 2 + index) % 60);
          row[x] = v;
        }
      }
      for (int y = 0; y < kHeight / 2; ++y) {
        // 128 is neutral chroma, so the picture is grey. Both chroma planes have half the width
        // and half the height in I420.
        std::memset(buffer->MutableDataU() + y * buffer->StrideU(), 128, kWidth / 2);
        std::memset(buffer->MutableDataV() + y * buffer->StrideV(), 128, kWidth / 2);
      }
      list->push_back(buffer);
    }
    return list;
  }();
  return *made;
}

// User plus system time, summed over all threads of the process. With RUSAGE_CHILDREN it covers
// only children that have ended and been waited for.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class CountingCallback : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    ++images;
    bytes += image.size();
    return Result(Result::OK);
  }
  int images = 0;
  size_t bytes = 0;
};

webrtc::VideoCodec settings() {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = kWidth;
  codec.height = kHeight;
  codec.maxFramerate = kFps;
  // VideoCodec takes kilobits per second, hence 8000 here, while the rate calls below take bits
  // per second.
  codec.startBitrate = kBitrate / 1000;
  codec.maxBitrate = kBitrate / 1000;
  return codec;
}

void setRates(webrtc::VideoEncoder& encoder) {
  webrtc::VideoBitrateAllocation allocation;
  // The whole bitrate goes to spatial layer 0, temporal layer 0, since the stream has a single
  // layer.
  allocation.SetBitrate(0, 0, kBitrate);
  encoder.SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps,
                                                              webrtc::DataRate::BitsPerSec(kBitrate)));
}

// `encoded` is the number of frames put in and must not be zero. The bitrate is scaled to playback
// time, not to the time encoding took: 5,000,000 bytes over 150 frames at 30 fps is 5 s of video,
// so 8000 kbps.
void report(benchmark::State& state, double wall, double cpu, int encoded, size_t bytes) {
  state.counters["wall_ms_per_frame"] = wall * 1000 / encoded;
  state.counters["cpu_ms_per_frame"] = cpu * 1000 / encoded;
  state.counters["kbps"] = bytes * 8.0 * kFps / encoded / 1000;
}

void BM_ChainMFCore(benchmark::State& state) {
  // Generates the frames before any clock is read; otherwise the first Encode loop would be
  // charged for drawing them.
  frames();
  for (auto _ : state) {
    halvo::internal::VideoEncoderImpl encoder(halvo::internal::MFVideoEncoderCore::create(), 0, 0);
    CountingCallback callback;
    encoder.RegisterEncodeCompleteCallback(&callback);
    const webrtc::VideoCodec codec = settings();
    const webrtc::VideoEncoder::Settings encoderSettings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
    if (encoder.InitEncode(&codec, encoderSettings) != 0) {
      state.SkipWithError("initialisation failed");
      return;
    }
    setRates(encoder);
    // No key frame is ever asked for, so where they fall is left to the encoder.
    const std::vector<webrtc::VideoFrameType> delta = {webrtc::VideoFrameType::kVideoFrameDelta};
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      // RTP video time runs at 90 kHz, so one frame at 30 fps is 3000 ticks.
      encoder.Encode(webrtc::VideoFrame::Builder()
                         .set_video_frame_buffer(frames()[i])
                         .set_timestamp_rtp(static_cast<uint32_t>(i * 3000))
                         .build(),
                     &delta);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, wall, cpuSeconds(RUSAGE_SELF) - cpu0, kFrames, callback.bytes);
  }
}
// The benchmark's own time column spans the whole loop body, encoder set-up included; the
// per-frame counters cover only the Encode calls.
BENCHMARK(BM_ChainMFCore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegLibx264(benchmark::State& state) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/encode-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/frames.yuv";
  FILE* file = fopen(path.c_str(), "wb");
  for (const auto& frame : frames()) {
    // Rows are written one by one because a stride may be wider than the picture. The plane order
    // Y, U, V is the layout ffmpeg reads as yuv420p.
    for (int y = 0; y < kHeight; ++y)
      fwrite(frame->DataY() + y * frame->StrideY(), 1, kWidth, file);
    for (int y = 0; y < kHeight / 2; ++y)
      fwrite(frame->DataU() + y * frame->StrideU(), 1, kWidth / 2, file);
    for (int y = 0; y < kHeight / 2; ++y)
      fwrite(frame->DataV() + y * frame->StrideV(), 1, kWidth / 2, file);
  }
  fclose(file);
  const std::string command =
      "ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
      " -r " + std::to_string(kFps) + " -i " + path +
      " -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -bf 0 -g " + std::to_string(2 * kFps) +
      " -b:v " + std::to_string(kBitrate) + " -maxrate " + std::to_string(kBitrate) + " -bufsize " +
      std::to_string(kBitrate) + " -f h264 " + dir + "/out.h264";
  for (auto _ : state) {
    // The children's total only grows, so the difference isolates this run. std::system waits for
    // the command, which is what makes its CPU time show up here. ffmpeg's start-up and file
    // reading are part of both figures.
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      // Leaves the loop without returning, so the temporary folder is still removed below.
      break;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    FILE* out = fopen((std::string(dir) + "/out.h264").c_str(), "rb");
    // Stays 0 when the output cannot be opened, which then shows as 0 kbps.
    size_t bytes = 0;
    if (out) {
      fseek(out, 0, SEEK_END);
      bytes = static_cast<size_t>(ftell(out));
      fclose(out);
    }
    report(state, wall, cpuSeconds(RUSAGE_CHILDREN) - cpu0, kFrames, bytes);
  }
  std::system((std::string("rm -rf ") + dir).c_str());
}
BENCHMARK(BM_FfmpegLibx264)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Texture frames (BGRA surfaces with CPU copies, as capture hands them over) through the encoder the
// factory builds for a call.
void BM_ChainTextureFrames(benchmark::State& state) {
  rtc::scoped_refptr<halvo::internal::ID3D11Device> device;
  rtc::scoped_refptr<halvo::internal::ID3D11DeviceContext> context;
  halvo::internal::D3D11CreateDevice(0, nullptr, &device, &context);
  std::vector<webrtc::VideoFrame> textures;
  std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int i = 0; i < 30; ++i) {
    halvo::internal::D3D11_TEXTURE2D_DESC desc;
    desc.Width = kWidth;
    desc.Height = kHeight;
    desc.Format = halvo::internal::DXGI_FORMAT_B8G8R8A8_UNORM;
    rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture;
    device->CreateTexture2D(&desc, nullptr, &texture);
    // A grey ramp that shifts by 16 levels per frame, so it repeats after 16 frames: frame 16
    // equals frame 0. The fourth byte of each pixel keeps its initial 0.
    for (size_t p = 0; p < bgra.size(); p += 4)
      bgra[p] = bgra[p + 1] = bgra[p + 2] = static_cast<uint8_t>((p / 4 + i * 16) % 256);
    auto frame = halvo::internal::makeD3D11TextureFrame(device.get(), texture.get(), kWidth, kHeight,
                                                        1000000 + i, 0, nullptr,
                                                        halvo::internal::DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, nullptr);
    frame->setCpuBgraCopy(bgra, kWidth * 4, kWidth, kHeight);
    textures.push_back(webrtc::VideoFrame::Builder()
                           .set_video_frame_buffer(
                               rtc::make_ref_counted<halvo::internal::D3D11TextureVideoFrameBuffer>(frame))
                           .set_timestamp_rtp(static_cast<uint32_t>(i * 3000))
                           .build());
  }
  for (auto _ : state) {
    // Factory, encoder and initialisation are made anew per iteration but ahead of the clock
    // reads, so only encoding is measured.
    auto factory = halvo::internal::createWebRTCVideoEncoderFactory({"H264"});
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
    CountingCallback callback;
    encoder->RegisterEncodeCompleteCallback(&callback);
    const webrtc::VideoCodec codec = settings();
    encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200));
    setRates(*encoder);
    const std::vector<webrtc::VideoFrameType> delta = {webrtc::VideoFrameType::kVideoFrameDelta};
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    // Three passes over the 30 textures make the 90 frames given to report; change the three
    // numbers together.
    for (int round = 0; round < 3; ++round) {
      for (const webrtc::VideoFrame& frame : textures)
        encoder->Encode(frame, &delta);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, wall, cpuSeconds(RUSAGE_SELF) - cpu0, 90, callback.bytes);
    // Images that actually came out, to be held against the 90 put in.
    state.counters["encoded"] = callback.images;
  }
}
BENCHMARK(BM_ChainTextureFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Set before anything runs, so that warnings from the encoder chain, such as a change of
  // encoder, can reach the debug output.
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
