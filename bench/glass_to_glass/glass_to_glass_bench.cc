// Glass-to-glass latency of a screen share on loopback, beside its floor. A drawing client changes
// a 1920 x 1080 Xorg dummy screen and stamps the timestamp strip with the time of each drawing; a
// host engine shares that screen over a peer-server call and a controller engine renders it into
// a window. With the timestamp probe, the frame trace and the encode-timing recorder on, the
// first rendered frame that shows each drawing is followed back by its RTP timestamp to the
// capture it was encoded from (frame_pairing.h); a capture the encoder skipped is counted as
// skipped, never given to another frame:
//   capture  drawing -> acquired by the capturer
//   encode   acquired -> encoder output (hand-over, queue and encoding)
//   send     encoder output -> last packet received
//   (encode and send come apart only where the encoder stamps its outputs, through the
//   encode-timing recorder; "enc+send" is their sum for every frame)
//   decode   last packet -> decoded (jitter buffer, hand-overs and decoding)
//   render   decoded -> presented in the window
// The run reports p50 and p95 of the whole and of each stage; a stage below 0 or a total p50 below
// the floor's (figures that cannot be) fails the row.
//
// Two screens:
//   continuous  a block sweeps a band of the screen every frame at 60 fps, the controller's
//               window sits on the shared screen; 600 rendered frames.
//   key_echo    the screen a person at the controller types into: still, then one character
//               echoed at random moments 200 to 500 ms apart; the controller's window sits on a
//               monitor of its own that the host does not share, so the still screen stays still.
//               200 echoes. The capturer's idle replays of the still screen are encoded as well:
//               an echo that comes while one is being encoded waits for it (in enc+send).
//
// The floor: the same pictures through the same parts called one after another on one thread,
// with nothing in between: the capturer's call for a fresh image, the encoder the stack is given
// (the library's encoder chain, which falls back as in the call), the decoder front and the
// renderer of the same window. The sum of their costs per frame is what a frame cannot take less
// than; the pipeline's excess over it is waiting and hand-overs.
// Goals: total p50 at most 1.15 x the floor's p50 and total p95 at most 1.3 x total p50 on a quiet
// machine; at most 1.3 x the floor's p50 with the other cores loaded. For the key echo also:
// capture p50 at most 2 ms (a change after a still spell is taken at once).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"
#include "bench/glass_to_glass/frame_pairing.h"
#include "c_api/sdk_process_setup.h"
#include "diagnostics/diagnostics_hooks.h"
#include "diagnostics/frame_trace.h"
#include "diagnostics/ts_probe.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "engine/engine_media_factories.h"
#include "engine/engine_utils.h"
#include "engine/interactive_engine_impl.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/desktop/renderer_lease.h"
#include "platform/linux/capture/screen_capturer_dxgi.h"
#include "platform/linux/render/d3d11_video_renderer.h"
#include "rtc_base/logging.h"
#include "rtc_base/network_constants.h"
#include "runtime/internal_config.h"
#include "streaming/video/webrtc_hw_video_decoder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_helpers.h"
#include "tests/support/xorg_dummy_display.h"
#include "tools/peer_server/peer_server.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kStripX = 237;
constexpr int kStripY = 194;
constexpr int kBandTop = kStripY;  // the rows a drawing changes: the strip and the block's band
constexpr int kBlockTop = 300;
constexpr int kBlockSize = 200;
constexpr int kBandHeight = kBlockTop + kBlockSize - kBandTop;
constexpr int kStripWidth = 42 * 8;
// The key echo's line of text just below the strip: character cells of 10 x 16 across the
// strip's width, a glyph of 8 x 14 in each.
constexpr int kEchoTop = kStripY + 12;
constexpr int kEchoCell = 10;
constexpr int kEchoColumns = kStripWidth / kEchoCell;
constexpr int kEchoBandHeight = kEchoTop + 16 - kBandTop;
constexpr int kFloorWarmUp = 60;
constexpr int kFloorFrames = 300;
constexpr int kLoopbackOnly = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                              rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY;

using Signal = test_support::CountingSignal;

// What the shared screen does, and how much of it is measured.
struct Scenario {
  bool keyEcho = false;
  size_t frames = 0;  // rendered drawings measured, after `settle` more while the call settles
  size_t settle = 0;
  std::chrono::seconds deadline{0};
};
constexpr Scenario kContinuous{false, 600, 30, std::chrono::seconds(180)};
constexpr Scenario kKeyEcho{true, 200, 10, std::chrono::seconds(240)};

class Side : public halvo::IEngineEventHandler {
 public:
  Side(const std::string& name, const std::string& logDir) : name_(name), logDir_(logDir) {
    engine.setEventHandler(this);
  }
  ~Side() override { engine.release(); }

  bool signIn(const std::string& url) {
    halvo::EngineConfig config;
    config.appId = "bench";
    config.logDir = logDir_;
    return engine.initialize(config) == 0 && engine.configurePeerServer("g2g-" + name_) == 0 &&
           engine.connectPeerServer(url, name_, "key") == 0 && signedIn.waitFor(1);
  }
  void onPeerServerConnected(int ownId) override {
    id = ownId;
    signedIn.bump();
  }
  void onIncomingCall(int peerId, const std::string&) override { engine.answerPeerCall(peerId, true); }
  void onConnectionStateChanged(halvo::ConnectionState state, int, const std::string&) override {
    if (state == halvo::CONNECTION_STATE_CONNECTED) connected.bump();
  }
  void onScreenShareStarted() override { sharing.bump(); }

  halvo::InteractiveEngineImpl engine;
  int id = -1;
  Signal signedIn, connected, sharing;

 private:
  const std::string name_;
  const std::string logDir_;
};

// Keeps the capture side's probe lines: each capture whose strip was read, by its key (the
// frame's capture timestamp), with its drawing and acquire times, and each hand-over of a capture
// to the encoder.
class ProbeLines : public rtc::LogSink {
 public:
  ProbeLines() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~ProbeLines() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message) override { take(message); }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity) override { take(message); }
  void OnLogMessage(const rtc::LogLineRef& line) override {
    take(std::string(line.message().data(), line.message().size()));
  }
  std::map<int64_t, glass_to_glass::Capture> captures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captures_;
  }
  std::vector<glass_to_glass::HandOver> handOvers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handOvers_;
  }
  // The encoder the fall-back chain last settled on, as its log names it.
  std::string encoder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return encoder_;
  }

 private:
  void take(const std::string& text) {
    for (const char* settled : {"successful to encoder[", "successful with encoder["}) {
      const size_t found = text.find(settled);
      const size_t name = found == std::string::npos ? found : text.find("]: ", found);
      if (name != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        encoder_ = text.substr(name + 3, text.find_last_not_of("\r\n") - name - 2);
      }
    }
    const size_t at = text.find("[TS2] capture=");
    if (at == std::string::npos) return;
    long long key = 0;
    long long first = 0;
    long long second = 0;
    if (text.find(" content=", at) != std::string::npos &&
        sscanf(text.c_str() + at, "[TS2] capture=%lld content=%lld acquire_us=%lld", &key, &first, &second) == 3) {
      std::lock_guard<std::mutex> lock(mutex_);
      captures_[key] = glass_to_glass::Capture{key, first, second};
    } else if (text.find(" stage=delivered ", at) != std::string::npos &&
               sscanf(text.c_str() + at, "[TS2] capture=%lld stage=delivered t_us=%lld", &key, &first) == 2) {
      std::lock_guard<std::mutex> lock(mutex_);
      handOvers_.push_back(glass_to_glass::HandOver{key, first});
    }
  }

  std::mutex mutex_;  // guards captures_, handOvers_ and encoder_
  std::map<int64_t, glass_to_glass::Capture> captures_;
  std::vector<glass_to_glass::HandOver> handOvers_;
  std::string encoder_;
};

// The pictures: frame `n` of the continuous screen, a block that sweeps a band below the strip
// and changes its colour; key echo `n`, one more character on a line of text below the strip.
// Each carries the strip with the drawing's time. Composed off screen and put on the screen with
// one copy, so that a capture sees a drawing whole or not at all (the server runs one client's
// request at a time) and the strip's time belongs to everything the capture shows.
class Scene {
 public:
  explicit Scene(Display* display)
      : display_(display),
        root_(DefaultRootWindow(display)),
        band_(XCreatePixmap(display, root_, kWidth, kBandHeight, DefaultDepth(display, DefaultScreen(display)))),
        gc_(XCreateGC(display, root_, 0, nullptr)) {}
  ~Scene() {
    XFreeGC(display_, gc_);
    XFreePixmap(display_, band_);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  void clear() {
    XSetForeground(display_, gc_, kBackground);
    XFillRectangle(display_, root_, gc_, 0, 0, kWidth, kHeight);
    XFillRectangle(display_, band_, gc_, 0, 0, kWidth, kBandHeight);
    XSync(display_, False);
  }
  // Returns once the server has put the picture on the screen.
  void draw(int n, uint32_t stamp) {
    XSetForeground(display_, gc_, kBackground);
    XFillRectangle(display_, band_, gc_, 0, 0, kWidth, kBandHeight);
    XSetForeground(display_, gc_, 0x0080ff ^ static_cast<unsigned long>(n * 0x010203));
    XFillRectangle(display_, band_, gc_, (n * 24) % (kWidth - kBlockSize), kBlockTop - kBandTop, kBlockSize,
                   kBlockSize);
    drawStrip(stamp);
    XCopyArea(display_, band_, root_, gc_, 0, 0, kWidth, kBandHeight, 0, kBandTop);
    XSync(display_, False);
  }
  // The strip's rows and the line of text change, the rest of the screen stays; the line starts
  // again empty once it is full. Returns once the server has put the picture on the screen.
  void echo(int n, uint32_t stamp) {
    const int column = n % kEchoColumns;
    XSetForeground(display_, gc_, kBackground);
    if (column == 0) XFillRectangle(display_, band_, gc_, kStripX, kEchoTop - kBandTop, kStripWidth, 16);
    XSetForeground(display_, gc_, 0xe0e0e0);
    XFillRectangle(display_, band_, gc_, kStripX + column * kEchoCell + 1, kEchoTop - kBandTop + 1, 8, 14);
    drawStrip(stamp);
    XCopyArea(display_, band_, root_, gc_, kStripX, 0, kStripWidth, kEchoBandHeight, kStripX, kBandTop);
    XSync(display_, False);
  }

 private:
  static constexpr unsigned long kBackground = 0x202020;

  // 42 cells of 8 x 8: white, black, the 32-bit value most significant bit first, then the sum
  // of its bytes; white is 1.
  void drawStrip(uint32_t value) {
    const uint32_t check = (value + (value >> 8) + (value >> 16) + (value >> 24)) & 0xff;
    const uint64_t bits = (static_cast<uint64_t>(value) << 8) | check;
    for (int cell = 0; cell < 42; ++cell) {
      bool white = cell == 0;
      if (cell >= 2) white = (bits >> (41 - cell)) & 1;
      XSetForeground(display_, gc_, white ? 0xffffff : 0x000000);
      XFillRectangle(display_, band_, gc_, kStripX + cell * 8, kStripY - kBandTop, 8, 8);
    }
  }

  Display* const display_;
  const Window root_;
  const Pixmap band_;
  const GC gc_;
};

// Draws the scenario's pictures until stopped: the continuous screen 60 times a second, the key
// echoes at random moments 200 to 500 ms apart (the same moments on every run).
class DrawingClient {
 public:
  DrawingClient(const std::string& display, const Scenario& scenario)
      : thread_([this, display, scenario] { run(display, scenario); }) {}
  ~DrawingClient() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  int drawn() const { return drawn_.load(); }

 private:
  void run(const std::string& name, const Scenario& scenario) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return;
    {
      Scene scene(display);
      scene.clear();
      std::mt19937 random(1);
      std::uniform_int_distribution<int> pauseUs(200000, 500000);
      int frame = 0;
      auto next = Clock::now();
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          if (wake_.wait_until(lock, next, [&] { return stop_; })) break;
        }
        next += std::chrono::microseconds(scenario.keyEcho ? pauseUs(random) : 16667);
        const auto stamp = static_cast<uint32_t>(halvo::diagnostics::qpcNowMicros());
        if (scenario.keyEcho) {
          scene.echo(frame, stamp);
        } else {
          scene.draw(frame, stamp);
        }
        ++frame;
        drawn_.store(frame);
      }
    }
    XCloseDisplay(display);
  }

  std::mutex mutex_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> drawn_{0};
  std::thread thread_;
};

// A row of the frame trace: a frame the controller decoded.
struct TraceRow {
  uint32_t rtp = 0;
  int64_t lastPacket = -1;
  int64_t decoded = -1;
  int64_t submit = -1;
  int64_t content = -1;  // low 32 bits of the drawing time
  bool presented = false;
};

// The rows of the frame trace decoded from `since` (trace clock, us) on.
std::vector<TraceRow> readTrace(const std::string& path, int64_t since) {
  std::vector<TraceRow> rows;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("seq,", 0) == 0) continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    if (f.size() < 12) continue;
    TraceRow row;
    row.rtp = static_cast<uint32_t>(std::stoul(f[2]));
    row.lastPacket = std::stoll(f[6]);
    row.decoded = std::stoll(f[7]);
    row.submit = std::stoll(f[8]);
    row.content = std::stoll(f[11]);
    row.presented = f[10] == "presented";
    if (row.decoded > 0 && row.decoded >= since) rows.push_back(row);
  }
  return rows;
}

// The rows that reached the window with a strip, one per drawing: the first that showed it (a
// still screen's frames show the same drawing again).
std::vector<TraceRow> firstShowings(std::vector<TraceRow> rows) {
  const auto unshown = [](const TraceRow& row) { return !row.presented || row.content < 0; };
  rows.erase(std::remove_if(rows.begin(), rows.end(), unshown), rows.end());
  std::sort(rows.begin(), rows.end(), [](const TraceRow& a, const TraceRow& b) { return a.submit < b.submit; });
  std::vector<TraceRow> first;
  std::set<int64_t> shown;
  for (const TraceRow& row : rows) {
    if (shown.insert(row.content).second) first.push_back(row);
  }
  return first;
}

// Encoder output times (monotonic us) from `since` on by the encoder's RTP timestamp, from the
// files of this process's encode-timing recorders under `folder`.
std::map<uint32_t, int64_t> encoderOutputs(const std::string& folder, int64_t since) {
  std::map<uint32_t, int64_t> out;
  const std::string prefix = std::to_string(getpid()) + "_";
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind("events_", 0) != 0) continue;
    if (entry.path().parent_path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream file(entry.path());
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
      long long qpc = 0, source = 0, input = 0, latest = 0, value = 0;
      unsigned rtp = 0;
      int stage = 0;
      if (sscanf(line.c_str(), "%lld,%lld,%lld,%lld,%u,%d,%lld", &qpc, &source, &input, &latest, &rtp, &stage,
                 &value) == 7 &&
          stage == 3 && qpc / 1000 >= since) {
        out[rtp] = qpc / 1000;
      }
    }
  }
  return out;
}

// The sender adds a constant offset to the encoder's RTP timestamps: the difference that pairs
// the most received timestamps with encoder outputs.
uint32_t rtpOffset(const std::vector<TraceRow>& rows, const std::map<uint32_t, int64_t>& encoded) {
  std::map<uint32_t, int> votes;
  for (size_t i = 0; i < rows.size() && i < 40; ++i) {
    for (const auto& [rtp, time] : encoded) ++votes[rows[i].rtp - rtp];
  }
  uint32_t best = 0;
  int bestVotes = 0;
  for (const auto& [offset, count] : votes) {
    if (count > bestVotes) {
      best = offset;
      bestVotes = count;
    }
  }
  return best;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p / 100.0 * values.size() + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// The full drawing time whose low 32 bits are `low`, at or before `reference` (us).
int64_t widen(uint32_t low, int64_t reference) {
  return reference - static_cast<int64_t>(static_cast<uint32_t>(static_cast<uint32_t>(reference) - low));
}

// The stand-alone cost of each stage for one picture, in milliseconds.
struct FloorFrame {
  double capture = 0;  // drawing -> the capturer's call returned the fresh image
  double encode = 0;   // the encoder's call with the captured frame -> its encoded output
  double decode = 0;   // the decoder front's call -> its decoded frame
  double render = 0;   // the renderer's call -> presented
  double sum() const { return capture + encode + decode + render; }
};

class EncodedCollector : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    latest = image;
    latest.SetEncodedData(webrtc::EncodedImageBuffer::Create(image.data(), image.size()));
    at = Clock::now();
    ++count;
    return Result(Result::OK);
  }
  webrtc::EncodedImage latest;
  Clock::time_point at;
  int count = 0;
};

class DecodedCollector : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    latest = frame;
    at = Clock::now();
    ++count;
    return 0;
  }
  absl::optional<webrtc::VideoFrame> latest;
  Clock::time_point at;
  int count = 0;
};

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs the scenario's pictures through the stages one at a time, 30 pictures a second, and
// returns the costs of the measured ones. `view` is the window the call rendered into.
std::vector<FloorFrame> measureFloor(const std::string& displayName, Window view, const Scenario& scenario,
                                     std::string* encoderName, std::string* error) {
  Display* x = XOpenDisplay(displayName.c_str());
  if (x == nullptr) {
    *error = "cannot open the display";
    return {};
  }
  std::vector<FloorFrame> measured;
  {
    Scene scene(x);
    halvo::internal::ScreenCapturerDxgi capturer;
    capturer.setDrawCursor(false);
    if (capturer.initialize(0, nullptr) != 0) {
      *error = "the capturer cannot start";
      XCloseDisplay(x);
      return {};
    }

    // The encoder as the stack asks the library's factory for it, set up as the call sets it up.
    std::unique_ptr<webrtc::VideoEncoderFactory> factory = halvo::internal::createWebRTCVideoEncoderFactory({"H264"});
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory->CreateVideoEncoder(webrtc::CreateH264Format(
        webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Level::kLevel3_1, "1"));
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecH264;
    codec.mode = webrtc::VideoCodecMode::kScreensharing;
    codec.width = kWidth;
    codec.height = kHeight;
    codec.maxFramerate = 30;
    codec.startBitrate = 8000;
    codec.maxBitrate = 8000;
    codec.minBitrate = 1000;
    codec.qpMax = 51;
    *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
    EncodedCollector encoded;
    if (!encoder || encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                                    webrtc::VideoEncoder::Capabilities(false), 1, 1200)) != 0) {
      *error = "no encoder";
      XCloseDisplay(x);
      return {};
    }
    encoder->RegisterEncodeCompleteCallback(&encoded);
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, 8000000);
    encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));

    halvo::internal::WebRtcHwVideoDecoder decoder(halvo::internal::kCodecIdH264);
    webrtc::VideoDecoder::Settings decoding;
    decoding.set_codec_type(webrtc::kVideoCodecH264);
    decoding.set_max_render_resolution({kWidth, kHeight});
    DecodedCollector decoded;
    if (!decoder.Configure(decoding)) {
      *error = "no decoder front";
      XCloseDisplay(x);
      return {};
    }
    decoder.RegisterDecodeCompleteCallback(&decoded);

    halvo::RendererLease lease;
    lease.setWindow(view);
    const std::shared_ptr<halvo::IVideoRenderer> renderer = lease.renderer();
    auto* gl = dynamic_cast<halvo::D3D11VideoRenderer*>(renderer.get());

    scene.clear();
    bool keyFrameWanted = true;
    int64_t presented = 0;
    auto next = Clock::now();
    for (int n = 0; n < kFloorWarmUp + kFloorFrames; ++n) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(33333);
      FloorFrame cost;
      const auto drawn = Clock::now();
      const int64_t stampUs = halvo::diagnostics::qpcNowMicros();
      if (scenario.keyEcho) {
        scene.echo(n, static_cast<uint32_t>(stampUs));
      } else {
        scene.draw(n, static_cast<uint32_t>(stampUs));
      }
      std::shared_ptr<halvo::IVideoFrame> frame;
      for (int tries = 0; tries < 20 && !(frame && capturer.lastHadPresent()); ++tries) frame = capturer.captureFrame(50);
      const auto captured = Clock::now();
      if (!frame) continue;
      cost.capture = msBetween(drawn, captured);

      const std::vector<webrtc::VideoFrameType> types = {keyFrameWanted ? webrtc::VideoFrameType::kVideoFrameKey
                                                                        : webrtc::VideoFrameType::kVideoFrameDelta};
      const webrtc::VideoFrame input =
          webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(rtc::make_ref_counted<halvo::internal::D3D11TextureVideoFrameBuffer>(frame))
              .set_timestamp_rtp(static_cast<uint32_t>(n) * 3000)
              .set_timestamp_us(stampUs)
              .build();
      frame.reset();
      const int outputs = encoded.count;
      const auto encodeStart = Clock::now();
      encoder->Encode(input, &types);
      if (encoded.count == outputs) continue;  // the encoder's rate control left this picture out
      cost.encode = msBetween(encodeStart, encoded.at);

      const int frames = decoded.count;
      const auto decodeStart = Clock::now();
      const int32_t result = decoder.Decode(encoded.latest, false, 0);
      keyFrameWanted = result == WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME;
      if (decoded.count == frames || !decoded.latest) continue;
      cost.decode = msBetween(decodeStart, decoded.at);
      if (encoded.latest._frameType == webrtc::VideoFrameType::kVideoFrameKey) keyFrameWanted = false;

      auto* native = static_cast<halvo::internal::HalvoNativeFrameBuffer*>(
          decoded.latest->video_frame_buffer().get());
      std::shared_ptr<halvo::IVideoFrame> picture = native->frameAt(stampUs * 1000);
      decoded.latest.reset();
      const auto renderStart = Clock::now();
      renderer->renderFrame(picture);
      if (gl != nullptr && !gl->waitForPresented(++presented, 1000)) continue;
      cost.render = msBetween(renderStart, Clock::now());
      if (n >= kFloorWarmUp) measured.push_back(cost);
    }
    *encoderName = encoder->GetEncoderInfo().implementation_name;
    lease.setWindow(0);
  }
  XCloseDisplay(x);
  return measured;
}

// The process's folder for the settings and the engines' logs: settings are read once per
// process, and the frame trace keeps writing the file it opened in the first call's log folder.
const test_support::TempDir& workFolder() {
  static const test_support::TempDir work("glass-to-glass");
  return work;
}

void runCall(benchmark::State& state, const Scenario& scenario) {
  const test_support::TempDir& work = workFolder();
  // In place before anything reads the settings.
  const std::string config = work.file("halvo_sdk_internal.json");
  std::ofstream(config) << "{\"diag\":{\"frame_trace\":true,\"encode_timing\":true,\"timestamp_probe\":true,"
                        << "\"timestamp_probe_x\":" << kStripX << ",\"timestamp_probe_y\":" << kStripY
                        << ",\"timestamp_probe_ref_w\":" << kWidth << ",\"timestamp_probe_ref_h\":" << kHeight
                        << "}}";
  halvo::InternalConfig::instance().setPath(config);
  // The field trials of the real program, which the C interface installs before its first session.
  halvo::capi::ensureSdkProcessSetup();
  halvo::diagnostics::installDiagnosticsHooks();
  halvo::diagnostics::TsProbe::configure(true, kStripX, kStripY);

  // The key echo's controller window gets a monitor of its own, right of the shared one.
  std::vector<test_support::OutputSize> outputs = {{kWidth, kHeight}};
  if (scenario.keyEcho) outputs.push_back({kWidth / 4, kHeight / 4});
  test_support::XorgDummyDisplay display;
  const test_support::StartStatus started = display.start(outputs);
  if (!started.ok()) return state.SkipWithError(("no Xorg dummy display: " + started.message()).c_str());
  setenv("DISPLAY", display.name().c_str(), 1);

  halvo::internal::EngineMediaFactories media;
  media.networkIgnoreMask = kLoopbackOnly;
  halvo::internal::setEngineMediaFactories(media);
  peer_server::PeerServer server;
  std::string error;
  if (!server.start(&error)) return state.SkipWithError(("no peer server: " + error).c_str());

  ProbeLines probe;
  const std::string logDir = work.makeSubdir("logs");
  DrawingClient drawing(display.name(), scenario);
  Side host("host", logDir);
  Side controller("controller", logDir);
  if (!host.signIn(server.url()) || !controller.signIn(server.url())) {
    return state.SkipWithError("engines did not sign in");
  }
  // The whole screen at full size: the engine's own default is 640 x 360 at 20 fps.
  halvo::VideoEncoderConfiguration encoder;
  encoder.width = kWidth;
  encoder.height = kHeight;
  encoder.frameRate = 30;
  encoder.bitrate = 8000000;
  encoder.maxBitrate = 8000000;
  encoder.maxBitrateKbps = 8000;
  encoder.minBitrate = 1000000;
  encoder.minBitrateKbps = 1000;
  host.engine.setVideoEncoderConfiguration(encoder);
  halvo::ScreenCaptureOptions capture;
  capture.captureCursor = false;
  if (host.engine.startScreenCapture(0, capture) != 0 || !host.sharing.waitFor(1)) {
    return state.SkipWithError("screen capture did not start");
  }
  controller.engine.callPeer(host.id, halvo::ChannelMediaOptions());
  if (!controller.connected.waitFor(1) || !host.connected.waitFor(1)) return state.SkipWithError("no call");

  // The controller's window: a quarter-size view, on the shared screen in the bottom-right
  // corner clear of the strip and the block, or filling its own monitor.
  Display* x = XOpenDisplay(display.name().c_str());
  if (x == nullptr) return state.SkipWithError("cannot open the display for the view");
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const int viewX = scenario.keyEcho ? kWidth : kWidth - kWidth / 4;
  const int viewY = scenario.keyEcho ? 0 : kHeight - kHeight / 4;
  const Window view = XCreateWindow(x, DefaultRootWindow(x), viewX, viewY, kWidth / 4, kHeight / 4, 0, CopyFromParent,
                                    InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(x, view);
  XSync(x, False);
  halvo::RendererLease lease;
  lease.setWindow(view);
  controller.engine.setupRemoteVideo(std::to_string(host.id), lease.renderer(), "");

  // Rows and encoder outputs of an earlier scenario in this process stay out.
  const int64_t traceSince = halvo::diagnostics::FrameTrace::nowMicros();
  const int64_t encodedSince = halvo::diagnostics::qpcNowMicros();
  std::vector<TraceRow> decoded, rows;
  std::string tracePath;
  const auto deadline = Clock::now() + scenario.deadline;
  for (auto _ : state) {
    const auto start = Clock::now();
    while (rows.size() < scenario.frames + scenario.settle && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      tracePath = halvo::diagnostics::FrameTrace::flushForTesting();
      if (!tracePath.empty()) {
        decoded = readTrace(tracePath, traceSince);
        rows = firstShowings(decoded);
      }
      // Nothing traced within a minute: the trace does not reach this call's frames.
      if (tracePath.empty() && Clock::now() - start > std::chrono::minutes(1)) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  controller.engine.setupRemoteVideo(std::to_string(host.id), nullptr, "");
  controller.engine.hangupPeer();
  host.engine.stopScreenCapture(0);
  lease.setWindow(0);
  const std::string pipelineEncoder = probe.encoder();

  // The encoder's recorder flushes its rows each time it rewrites its status file (every
  // second): once that happened after the call ended, its files hold every frame.
  const fs::path timingFolder = fs::read_symlink("/proc/self/exe").parent_path() / "logs" / "encode_timing";
  const auto ended = fs::file_time_type::clock::now();
  const auto flushDeadline = Clock::now() + std::chrono::seconds(10);
  for (bool flushed = false; !flushed && Clock::now() < flushDeadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(timingFolder, ignored)) {
      if (entry.path().filename() == "status.txt" && fs::last_write_time(entry.path(), ignored) > ended) flushed = true;
    }
  }
  const std::map<uint32_t, int64_t> encoded = encoderOutputs(timingFolder.string(), encodedSince);
  const std::map<int64_t, glass_to_glass::Capture> captures = probe.captures();
  const std::vector<glass_to_glass::HandOver> handOvers = probe.handOvers();

  // The first frames come while the call settles: the last ones are measured.
  if (rows.size() > scenario.frames) rows.erase(rows.begin(), rows.end() - scenario.frames);
  auto received = [](const TraceRow& row) {
    return glass_to_glass::Received{row.rtp, row.lastPacket, row.decoded, row.submit,
                                    row.content < 0 ? -1 : widen(static_cast<uint32_t>(row.content), row.submit)};
  };
  std::vector<glass_to_glass::Received> everyFrame, measured;
  for (const TraceRow& row : decoded) everyFrame.push_back(received(row));
  for (const TraceRow& row : rows) measured.push_back(received(row));
  const glass_to_glass::Pairing pairing = glass_to_glass::pairFrames(everyFrame, measured, handOvers, captures);
  const uint32_t offset = rtpOffset(rows, encoded);
  std::vector<double> total, captureMs, encodeMs, sendMs, encodeSendMs, decodeMs, renderMs;
  for (const glass_to_glass::PairedFrame& frame : pairing.frames) {
    total.push_back(frame.stages.total);
    decodeMs.push_back(frame.stages.decode);
    renderMs.push_back(frame.stages.render);
    if (!frame.paired) continue;
    captureMs.push_back(frame.stages.capture);
    encodeSendMs.push_back(frame.stages.encodeSend);
    // Apart only where the encoder in use stamps its outputs (the library's own encoder does).
    const auto out = encoded.find(frame.shown.rtp - offset);
    if (out == encoded.end()) continue;
    encodeMs.push_back((out->second - frame.capture.acquireUs) / 1000.0);
    sendMs.push_back((frame.shown.lastPacketUs - out->second) / 1000.0);
  }
  std::set<int64_t> drawingsCaptured;
  size_t recaptured = 0;
  for (const auto& [key, capture] : captures) recaptured += !drawingsCaptured.insert(capture.drawnUs).second;
  std::printf("trace %s: %zu rows presented with a strip; %zu strips read on capture (%zu of a drawing captured "
              "before); %zu hand-overs to the encoder; %zu encoder outputs\n",
              tracePath.empty() ? "(none)" : tracePath.c_str(), rows.size(), captures.size(), recaptured,
              handOvers.size(), encoded.size());
  const size_t paired = rows.size() - pairing.unpaired - pairing.otherDrawing;
  std::printf("paired by identity: %zu of %zu measured frames (%zu without a known hand-over, %zu whose capture "
              "showed another drawing%s); skipped by the encoder: %zu hand-overs in the measured span\n",
              paired, rows.size(), pairing.unpaired, pairing.otherDrawing,
              pairing.offsetFound ? "" : ", no RTP offset found", pairing.skipped);
  state.counters["paired"] = static_cast<double>(paired);
  state.counters["skipped"] = static_cast<double>(pairing.skipped);
  state.counters["frames"] = static_cast<double>(total.size());
  state.counters["drawn"] = drawing.drawn();
  const std::vector<std::pair<const char*, const std::vector<double>*>> series = {
      {"total", &total},         {"capture", &captureMs}, {"encode", &encodeMs},
      {"send", &sendMs},         {"enc+send", &encodeSendMs}, {"decode", &decodeMs},
      {"render", &renderMs}};
  std::printf("pipeline (encoder %s)\n", pipelineEncoder.empty() ? "?" : pipelineEncoder.c_str());
  std::printf("%-8s %8s %8s %8s\n", "stage", "frames", "p50 ms", "p95 ms");
  for (const auto& [name, values] : series) {
    const double p50 = percentile(*values, 50);
    const double p95 = percentile(*values, 95);
    if (values->empty()) continue;
    state.counters[std::string(name) + "_p50_ms"] = p50;
    state.counters[std::string(name) + "_p95_ms"] = p95;
    std::printf("%-8s %8zu %8.2f %8.2f\n", name, values->size(), p50, p95);
  }
  // Figures that cannot be: a stage ends where the next begins, and the parts take no less in the
  // call than one after another on their own (checked against the floor below).
  std::vector<std::string> impossible;
  for (const auto& [name, values] : series) {
    const auto below = std::count_if(values->begin(), values->end(), [](double value) { return value < 0; });
    if (below == 0) continue;
    impossible.push_back(std::to_string(below) + " frames with " + name + " below 0 ms");
    std::printf("IMPOSSIBLE FIGURES: %s\n", impossible.back().c_str());
  }
  if (total.size() < scenario.frames) {
    XDestroyWindow(x, view);
    XCloseDisplay(x);
    return state.SkipWithError("fewer rendered frames carried a readable strip than measured");
  }

  // The floor, on the same screen and window once the call is over.
  std::string floorEncoder, floorError;
  const std::vector<FloorFrame> floor = measureFloor(display.name(), view, scenario, &floorEncoder, &floorError);
  XDestroyWindow(x, view);
  XCloseDisplay(x);
  if (floor.size() < kFloorFrames / 2) return state.SkipWithError(("no floor: " + floorError).c_str());
  std::vector<double> floorCapture, floorEncode, floorDecode, floorRender, floorSum;
  for (const FloorFrame& cost : floor) {
    floorCapture.push_back(cost.capture);
    floorEncode.push_back(cost.encode);
    floorDecode.push_back(cost.decode);
    floorRender.push_back(cost.render);
    floorSum.push_back(cost.sum());
  }
  std::printf("floor (encoder %s, %zu pictures)\n", floorEncoder.c_str(), floor.size());
  std::printf("%-8s %8s %8s\n", "stage", "p50 ms", "p95 ms");
  for (const auto& [name, values] : std::vector<std::pair<const char*, const std::vector<double>*>>{
           {"capture", &floorCapture}, {"encode", &floorEncode}, {"decode", &floorDecode},
           {"render", &floorRender}, {"sum", &floorSum}}) {
    const double p50 = percentile(*values, 50);
    state.counters[std::string("floor_") + name + "_p50_ms"] = p50;
    std::printf("%-8s %8.2f %8.2f\n", name, p50, percentile(*values, 95));
  }
  const double totalP50 = percentile(total, 50);
  const double overFloor = totalP50 / percentile(floorSum, 50);
  const double spread = percentile(total, 95) / totalP50;
  state.counters["total_over_floor"] = overFloor;
  state.counters["total_p95_over_p50"] = spread;
  std::printf("total p50 / floor p50 = %.2f (goal <= 1.15 quiet, <= 1.3 loaded); total p95 / total p50 = %.2f "
              "(goal <= 1.3 quiet)\n",
              overFloor, spread);
  if (scenario.keyEcho) std::printf("capture p50 = %.2f ms (goal <= 2)\n", percentile(captureMs, 50));
  if (overFloor < 1.0) {
    char reason[128];
    std::snprintf(reason, sizeof(reason), "total p50 %.2f ms below the floor's p50 %.2f ms", totalP50,
                  percentile(floorSum, 50));
    impossible.push_back(reason);
    std::printf("IMPOSSIBLE FIGURES: %s\n", impossible.back().c_str());
  }
  if (impossible.empty()) return;
  std::string reasons;
  for (const std::string& reason : impossible) reasons += (reasons.empty() ? "" : "; ") + reason;
  state.SkipWithError(("figures that cannot be: " + reasons).c_str());
}

void BM_GlassToGlass(benchmark::State& state) { runCall(state, kContinuous); }
BENCHMARK(BM_GlassToGlass)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_GlassToGlassKeyEcho(benchmark::State& state) { runCall(state, kKeyEcho); }
BENCHMARK(BM_GlassToGlassKeyEcho)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
