// Glass-to-glass latency of a screen share on loopback, beside its floor. A drawing client changes
// a 1920 x 1080 Xorg dummy screen and stamps the timestamp strip with the time of each drawing; a
// host engine shares that screen over a peer-server call and a controller engine renders it into
// a window. With the timestamp probe and the frame trace on and the host's encoders timed from
// outside (encoder_times.h), the first rendered frame that shows each drawing is followed back by
// its RTP timestamp to the capture it was encoded from (frame_pairing.h); a capture the encoder
// skipped is counted as skipped, never given to another frame:
//   capture   drawing -> acquired by the capturer
//   handover  acquired -> handed to the encoder's queue (the capture's processing, the track source)
//   queue     handed over -> the encoder called with it
//   encode    the encoder called -> its output
//   send      encoder output -> last packet received
//   (enc+send, acquired -> last packet, is known for every paired frame; the four stages in it
//   for those whose encoder call was found, encoder_stages.h)
//   decode    last packet -> decoded (jitter buffer, hand-overs and decoding)
//   render    decoded -> presented in the window
// For each frame the run also tells whether the encoder was still on another picture when the
// frame was handed over, and whether that picture was an idle replay of the still screen. It
// reports p50 and p95 of the whole and of each stage; a stage below 0 or a total p50 below the
// floor's spread (floor_spread.h), figures that cannot be, fails the row.
//
// Three screens:
//   continuous  a block sweeps a band of the screen every frame at 60 fps, the controller's
//               window sits on the shared screen; 600 rendered frames.
//   key_echo    the screen a person at the controller types into: still, then one character
//               echoed at random moments 200 to 500 ms apart; the controller's window sits on a
//               monitor of its own that the host does not share, so the still screen stays still.
//               200 echoes. The capturer's idle replays of the still screen are encoded as well:
//               an echo that comes while one is being encoded waits for it (in queue).
//   motion_end  the end of a drag: a window-like rectangle dragged 6 pixels a step, 24 steps at
//               120 Hz, then a still spell of 550 to 750 ms in which the capturer's idle replays
//               run; 60 drags, the windows laid out as the key echo's. Only each drag's last step
//               is measured: the screen changes four times faster than the capturer delivers, and
//               what it shows once it stops must reach the controller. A last step not shown
//               before the next drag begins is counted as never shown. One that arrives in an
//               idle replay has no hand-over (see encoder_stages.h): only its total, decode and
//               render are known.
//
// The floor: the same pictures through the same parts called one after another on one thread,
// with nothing in between: the capturer's call for a fresh image, the encoder the stack is given
// (the library's encoder chain, which falls back as in the call) fed the track source's pooled
// buffers, the decoder front and the renderer of a window of the same size. The sum of their
// costs per frame is what a frame cannot take less than; the pipeline's excess over it is waiting
// and hand-overs. The floor runs in batches between the pipeline's, in one run, so that the two
// see the same machine: one that gets busier or quieter while the bench runs moves both. It has a
// screen of its own of the same size beside the shared one, with its window where the call has
// its own, so neither's pictures reach the other's capture; while it runs the drawing pauses, the
// call's window is let go and the host's encoder is held back, so the call's idle replays of its
// still screen are neither encoded nor decoded beside the floor (a picture of the floor during
// which the host's encoder was at work all the same is left out). The continuous screen's floor
// pictures move as far from one to the next as the call's screen moved per picture its encoder
// encoded in the pipeline's batches before; the motion end's are one step of the drag apart.
// Goals: total p50 at most 1.15 x the floor's p50 and total p95 at most 1.3 x total p50 on a quiet
// machine; at most 1.3 x the floor's p50 with the other cores loaded. For the key echo also:
// capture p50 at most 2 ms (a change after a still spell is taken at once). For the motion end:
// the last step's p50 at most 1.3 x the floor's p50, and every drag's last step shown (one never
// shown fails the row).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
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
#include "bench/glass_to_glass/encoder_stages.h"
#include "bench/glass_to_glass/encoder_times.h"
#include "bench/glass_to_glass/floor_spread.h"
#include "bench/glass_to_glass/frame_pairing.h"
#include "bench/glass_to_glass/percentile.h"
#include "c_api/sdk_process_setup.h"
#include "diagnostics/diagnostics_hooks.h"
#include "diagnostics/frame_trace.h"
#include "diagnostics/ts_probe.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "engine/engine_media_factories.h"
#include "engine/engine_utils.h"
#include "engine/frame_buffer_pool.h"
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

using Clock = std::chrono::steady_clock;
using glass_to_glass::percentile;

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
// The floor's first batch starts its parts; each later one leaves out its first pictures, which
// come after the pipeline's batch as the pipeline's first drawings come after the floor's.
constexpr int kFloorWarmUp = 60;
constexpr int kFloorBatchWarmUp = 2;
// How long the end of a pipeline batch waits for its last drawing to be shown.
constexpr std::chrono::seconds kBatchDrainLimit(2);
constexpr int kLoopbackOnly = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                              rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY;

using Signal = test_support::CountingSignal;

enum class Screen { kContinuous, kKeyEcho, kMotionEnd };

// The motion end's drags.
constexpr int kDragSteps = 24;
constexpr auto kDragInterval = std::chrono::microseconds(8333);  // 120 Hz
constexpr int kDragPace = 6;                                     // pixels a step
constexpr int kDragWidth = 320;

// What the shared screen does, and how much of it is measured: rounds of a pipeline batch and a
// floor batch until `frames` drawings were measured. Of the motion end a drawing is a drag, and
// every drag counts, shown or not.
struct Scenario {
  Screen screen = Screen::kContinuous;
  size_t frames = 0;       // rendered drawings measured
  size_t batch = 0;        // drawings of a pipeline batch that count (not every one is rendered)
  size_t settle = 0;       // drawings before them in the first batch, while the call settles
  size_t batchSettle = 0;  // drawings before them in each later batch, after the floor's
  int floorBatch = 0;      // pictures of a floor batch that count
  std::chrono::seconds deadline{0};
};
// A moving screen after a still spell starts with a burst (the capturer's pacing starts a new
// schedule after an idle replay, with 15 frames of burst ahead of it, which the encoder cannot
// follow at 60 drawings a second): a second of drawings lets it pass before the measured ones.
constexpr Scenario kContinuous{Screen::kContinuous, 600, 200, 60, 60, 50, std::chrono::seconds(180)};
constexpr Scenario kKeyEcho{Screen::kKeyEcho, 200, 10, 10, 1, 15, std::chrono::seconds(300)};
constexpr Scenario kMotionEnd{Screen::kMotionEnd, 60, 5, 2, 1, 15, std::chrono::seconds(300)};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where the screens and windows sit, left to right from the origin: the shared screen, then the
// floor's of the same size, each window laid out on its side as the other's. The continuous
// screen's windows are quarter-size views in the bottom-right corner of their screen, clear of
// the strip and the block; the still screens' (key echo, motion end) each fill a small monitor of
// their own, right of their screen, so that their redraws do not change the shared one.
struct Layout {
  std::vector<test_support::OutputSize> outputs;
  int floorScreen = 0;  // the capturer numbers screens by monitor name, DUMMY0, DUMMY1, ...
  int floorLeft = 0;
  Rect view;
  Rect floorView;
};

Layout layoutFor(const Scenario& scenario) {
  const int viewWidth = kWidth / 4;
  const int viewHeight = kHeight / 4;
  Layout layout;
  if (scenario.screen != Screen::kContinuous) {
    layout.outputs = {{kWidth, kHeight}, {viewWidth, viewHeight}, {kWidth, kHeight}, {viewWidth, viewHeight}};
    layout.floorScreen = 2;
    layout.floorLeft = kWidth + viewWidth;
    layout.view = {kWidth, 0, viewWidth, viewHeight};
    layout.floorView = {layout.floorLeft + kWidth, 0, viewWidth, viewHeight};
  } else {
    layout.outputs = {{kWidth, kHeight}, {kWidth, kHeight}};
    layout.floorScreen = 1;
    layout.floorLeft = kWidth;
    layout.view = {kWidth - viewWidth, kHeight - viewHeight, viewWidth, viewHeight};
    layout.floorView = {layout.floorLeft + kWidth - viewWidth, kHeight - viewHeight, viewWidth, viewHeight};
  }
  return layout;
}

Window createView(Display* x, const Rect& rect) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(x, DefaultRootWindow(x), rect.x, rect.y, rect.width, rect.height, 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(x, window);
  return window;
}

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
// and changes its colour; key echo `n`, one more character on a line of text below the strip;
// drag step `n`, a window-like rectangle in the block's band, kDragPace pixels on from the step
// before. Each carries the strip with the drawing's time. Composed off screen and put on the
// screen whose left edge is at `left` with one copy, so that a capture sees a drawing whole or not
// at all (the server runs one client's request at a time) and the strip's time belongs to
// everything the capture shows.
class Scene {
 public:
  Scene(Display* display, int left)
      : display_(display),
        root_(DefaultRootWindow(display)),
        left_(left),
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
    XFillRectangle(display_, root_, gc_, left_, 0, kWidth, kHeight);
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
    XCopyArea(display_, band_, root_, gc_, 0, 0, kWidth, kBandHeight, left_, kBandTop);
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
    XCopyArea(display_, band_, root_, gc_, kStripX, 0, kStripWidth, kEchoBandHeight, left_ + kStripX, kBandTop);
    XSync(display_, False);
  }
  // The rectangle starts again at the left edge once it reaches the right one.
  void drag(int n, uint32_t stamp) {
    const int left = (n * kDragPace) % (kWidth - kDragWidth);
    const int top = kBlockTop - kBandTop;
    XSetForeground(display_, gc_, kBackground);
    XFillRectangle(display_, band_, gc_, 0, 0, kWidth, kBandHeight);
    XSetForeground(display_, gc_, 0xd8d8d8);
    XFillRectangle(display_, band_, gc_, left, top, kDragWidth, kBlockSize);
    XSetForeground(display_, gc_, 0x3060a0);
    XFillRectangle(display_, band_, gc_, left, top, kDragWidth, 24);
    // Lines of uneven lengths, so that a step changes the inside as a window's content does, not
    // only the edges of a plain block.
    XSetForeground(display_, gc_, 0x505050);
    for (int line = 0; line < 8; ++line) {
      XFillRectangle(display_, band_, gc_, left + 12, top + 40 + line * 18, kDragWidth - 24 - (line % 3) * 60, 8);
    }
    drawStrip(stamp);
    XCopyArea(display_, band_, root_, gc_, 0, 0, kWidth, kBandHeight, left_, kBandTop);
    XSync(display_, False);
  }
  void picture(Screen screen, int n, uint32_t stamp) {
    switch (screen) {
      case Screen::kContinuous:
        draw(n, stamp);
        break;
      case Screen::kKeyEcho:
        echo(n, stamp);
        break;
      case Screen::kMotionEnd:
        drag(n, stamp);
        break;
    }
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
  const int left_;
  const Pixmap band_;
  const GC gc_;
};

// Draws the scenario's pictures on the shared screen in batches, on the calling thread: the
// continuous screen 60 times a second, the key echoes at random moments 200 to 500 ms apart, the
// drags with still spells of 550 to 750 ms between them (the same moments on every run). Between
// batches the screen stays still.
class DrawingClient {
 public:
  DrawingClient(const std::string& display, const Scenario& scenario)
      : screen_(scenario.screen),
        display_(XOpenDisplay(display.c_str())),
        pauseUs_(scenario.screen == Screen::kMotionEnd ? 550000 : 200000,
                 scenario.screen == Screen::kMotionEnd ? 750000 : 500000) {
    if (display_ == nullptr) return;
    scene_ = std::make_unique<Scene>(display_, 0);
    scene_->clear();
  }
  ~DrawingClient() {
    scene_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  DrawingClient(const DrawingClient&) = delete;
  DrawingClient& operator=(const DrawingClient&) = delete;

  bool ready() const { return scene_ != nullptr; }
  int drawn() const { return drawn_; }
  // When each drag's still spell ends, the next drag's first step due (monotonic us), by the strip
  // value of the drag's last step.
  const std::map<uint32_t, int64_t>& stillEnds() const { return stillEnds_; }

  // Draws `count` pictures (drags of kDragSteps pictures), the first one a pause after the call,
  // and returns the strip value of each (of a drag's last step; the low 32 bits of its drawing
  // time). A batch of drags ends with the last one's still spell.
  std::vector<uint32_t> drawBatch(size_t count) {
    const int steps = screen_ == Screen::kMotionEnd ? kDragSteps : 1;
    std::vector<uint32_t> stamps;
    auto next = Clock::now() + pause();
    while (ready() && stamps.size() < count) {
      uint32_t stamp = 0;
      for (int step = 0; step < steps; ++step) {
        std::this_thread::sleep_until(next);
        next += step + 1 < steps ? kDragInterval : pause();
        stamp = static_cast<uint32_t>(halvo::diagnostics::qpcNowMicros());
        scene_->picture(screen_, drawn_++, stamp);
      }
      stamps.push_back(stamp);
      if (screen_ == Screen::kMotionEnd) {
        const auto stillFor = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now());
        stillEnds_[stamp] = halvo::diagnostics::qpcNowMicros() + stillFor.count();
      }
    }
    if (screen_ == Screen::kMotionEnd) std::this_thread::sleep_until(next);
    return stamps;
  }

 private:
  Clock::duration pause() {
    return std::chrono::microseconds(screen_ == Screen::kContinuous ? 16667 : pauseUs_(random_));
  }

  const Screen screen_;
  Display* const display_;
  std::unique_ptr<Scene> scene_;
  std::mt19937 random_{1};
  std::uniform_int_distribution<int> pauseUs_;
  int drawn_ = 0;
  std::map<uint32_t, int64_t> stillEnds_;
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

// The rows that reached the window with the strip of a drawing in `drawings`, one per drawing:
// the first that showed it (a still screen's frames show the same drawing again).
std::vector<TraceRow> firstShowings(std::vector<TraceRow> rows, const std::set<uint32_t>& drawings) {
  const auto unshown = [&](const TraceRow& row) {
    return !row.presented || row.content < 0 || drawings.count(static_cast<uint32_t>(row.content)) == 0;
  };
  rows.erase(std::remove_if(rows.begin(), rows.end(), unshown), rows.end());
  std::sort(rows.begin(), rows.end(), [](const TraceRow& a, const TraceRow& b) { return a.submit < b.submit; });
  std::vector<TraceRow> first;
  std::set<int64_t> shown;
  for (const TraceRow& row : rows) {
    if (shown.insert(row.content).second) first.push_back(row);
  }
  return first;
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
  glass_to_glass::Span span;  // the drawing -> presented (monotonic us)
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

// The floor's parts, set up once on the floor's screen and window and kept across its batches:
// each batch runs the scenario's pictures through them one at a time, 30 a second. Owned by the
// bench's thread.
class Floor {
 public:
  Floor(const std::string& displayName, const Layout& layout, Window window, const Scenario& scenario)
      : screen_(scenario.screen), x_(XOpenDisplay(displayName.c_str())) {
    if (x_ == nullptr) {
      error_ = "cannot open the display";
      return;
    }
    scene_ = std::make_unique<Scene>(x_, layout.floorLeft);
    capturer_.setDrawCursor(false);
    if (capturer_.initialize(layout.floorScreen, nullptr) != 0) {
      error_ = "the capturer cannot start";
      return;
    }

    // The encoder as the stack asks the library's factory for it, set up as the call sets it up.
    factory_ = halvo::internal::createWebRTCVideoEncoderFactory({"H264"});
    encoder_ = factory_->CreateVideoEncoder(webrtc::CreateH264Format(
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
    if (!encoder_ || encoder_->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                                      webrtc::VideoEncoder::Capabilities(false), 1, 1200)) != 0) {
      error_ = "no encoder";
      return;
    }
    encoder_->RegisterEncodeCompleteCallback(&encoded_);
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, 8000000);
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));

    webrtc::VideoDecoder::Settings decoding;
    decoding.set_codec_type(webrtc::kVideoCodecH264);
    decoding.set_max_render_resolution({kWidth, kHeight});
    if (!decoder_.Configure(decoding)) {
      error_ = "no decoder front";
      return;
    }
    decoder_.RegisterDecodeCompleteCallback(&decoded_);

    lease_.setWindow(window);
    renderer_ = lease_.renderer();
    gl_ = dynamic_cast<halvo::D3D11VideoRenderer*>(renderer_.get());
    scene_->clear();
  }
  ~Floor() {
    renderer_.reset();
    lease_.setWindow(0);
    scene_.reset();
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // Empty once every part is set up.
  const std::string& error() const { return error_; }
  std::string encoderName() const { return encoder_ ? encoder_->GetEncoderInfo().implementation_name : ""; }
  // The costs of the measured pictures, by batch.
  const std::vector<std::vector<FloorFrame>>& batches() const { return batches_; }
  // The drawing time of every picture.
  const std::set<int64_t>& drawings() const { return drawings_; }

  // Runs `count` pictures, each `step` drawings of the scene on from the one before, and keeps the
  // costs of those after the first `warmUp`.
  void measure(int count, int warmUp, double step) {
    std::vector<FloorFrame>& measured = batches_.emplace_back();
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(33333);
      FloorFrame cost;
      const bool through = picture(static_cast<int>(std::lround(drawing_)), &cost);
      drawing_ += step;
      if (through && i >= warmUp) measured.push_back(cost);
    }
  }

 private:
  // Drawing `n` of the scene through the parts; false when one of them gave nothing.
  bool picture(int n, FloorFrame* cost) {
    const uint32_t rtp = static_cast<uint32_t>(pictures_++) * 3000;
    const auto drawn = Clock::now();
    const int64_t stampUs = halvo::diagnostics::qpcNowMicros();
    cost->span.fromUs = stampUs;
    drawings_.insert(stampUs);
    scene_->picture(screen_, n, static_cast<uint32_t>(stampUs));
    std::shared_ptr<halvo::IVideoFrame> frame;
    for (int tries = 0; tries < 20 && !(frame && capturer_.lastHadPresent()); ++tries) {
      frame = capturer_.captureFrame(50);
    }
    const auto captured = Clock::now();
    if (!frame) return false;
    cost->capture = msBetween(drawn, captured);

    const std::vector<webrtc::VideoFrameType> types = {keyFrameWanted_ ? webrtc::VideoFrameType::kVideoFrameKey
                                                                       : webrtc::VideoFrameType::kVideoFrameDelta};
    const webrtc::VideoFrame input =
        webrtc::VideoFrame::Builder()
            .set_video_frame_buffer(
                rtc::make_ref_counted<halvo::internal::D3D11TextureVideoFrameBuffer>(frame, 0, 0, framePool_))
            .set_timestamp_rtp(rtp)
            .set_timestamp_us(stampUs)
            .build();
    frame.reset();
    const int outputs = encoded_.count;
    const auto encodeStart = Clock::now();
    encoder_->Encode(input, &types);
    if (encoded_.count == outputs) return false;  // the encoder's rate control left this picture out
    cost->encode = msBetween(encodeStart, encoded_.at);

    const int frames = decoded_.count;
    const auto decodeStart = Clock::now();
    const int32_t result = decoder_.Decode(encoded_.latest, false, 0);
    keyFrameWanted_ = result == WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME;
    if (decoded_.count == frames || !decoded_.latest) return false;
    cost->decode = msBetween(decodeStart, decoded_.at);
    if (encoded_.latest._frameType == webrtc::VideoFrameType::kVideoFrameKey) keyFrameWanted_ = false;

    auto* native =
        static_cast<halvo::internal::HalvoNativeFrameBuffer*>(decoded_.latest->video_frame_buffer().get());
    std::shared_ptr<halvo::IVideoFrame> shown = native->frameAt(stampUs * 1000);
    decoded_.latest.reset();
    const auto renderStart = Clock::now();
    renderer_->renderFrame(shown);
    if (gl_ != nullptr && !gl_->waitForPresented(++presented_, 1000)) return false;
    cost->render = msBetween(renderStart, Clock::now());
    cost->span.toUs = halvo::diagnostics::qpcNowMicros();
    return true;
  }

  const Screen screen_;
  Display* const x_;
  std::string error_;
  std::unique_ptr<Scene> scene_;
  halvo::internal::ScreenCapturerDxgi capturer_;
  std::unique_ptr<webrtc::VideoEncoderFactory> factory_;
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  // The I420 copies the software encoder takes of the captured frames, pooled as the call's track
  // source pools them.
  const std::shared_ptr<halvo::internal::FrameBufferPool> framePool_ =
      std::make_shared<halvo::internal::FrameBufferPool>();
  EncodedCollector encoded_;
  halvo::internal::WebRtcHwVideoDecoder decoder_{halvo::internal::kCodecIdH264};
  DecodedCollector decoded_;
  halvo::RendererLease lease_;
  std::shared_ptr<halvo::IVideoRenderer> renderer_;
  halvo::D3D11VideoRenderer* gl_ = nullptr;
  bool keyFrameWanted_ = true;
  int64_t presented_ = 0;
  int pictures_ = 0;
  double drawing_ = 0;  // the scene's drawing that the next picture shows
  std::vector<std::vector<FloorFrame>> batches_;
  std::set<int64_t> drawings_;
};

// The process's folder for the settings and the engines' logs: settings are read once per
// process, and the frame trace keeps writing the file it opened in the first call's log folder.
const test_support::TempDir& workFolder() {
  static const test_support::TempDir work("glass-to-glass");
  return work;
}

// Reads the frame trace until the drawing `stamp` is shown, or for `limit` at most.
std::vector<TraceRow> traceUntilShown(uint32_t stamp, int64_t since, Clock::duration limit, std::string* path) {
  const auto until = Clock::now() + limit;
  for (;;) {
    *path = halvo::diagnostics::FrameTrace::flushForTesting();
    std::vector<TraceRow> rows = path->empty() ? std::vector<TraceRow>() : readTrace(*path, since);
    const bool shown = std::any_of(rows.begin(), rows.end(), [&](const TraceRow& row) {
      return row.presented && row.content == static_cast<int64_t>(stamp);
    });
    if (shown || Clock::now() >= until) return rows;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void runCall(benchmark::State& state, const Scenario& scenario) {
  const test_support::TempDir& work = workFolder();
  // In place before anything reads the settings.
  const std::string config = work.file("halvo_sdk_internal.json");
  std::ofstream(config) << "{\"diag\":{\"frame_trace\":true,\"timestamp_probe\":true,"
                        << "\"timestamp_probe_x\":" << kStripX << ",\"timestamp_probe_y\":" << kStripY
                        << ",\"timestamp_probe_ref_w\":" << kWidth << ",\"timestamp_probe_ref_h\":" << kHeight
                        << "}}";
  halvo::InternalConfig::instance().setPath(config);
  // The field trials of the real program, which the C interface installs before its first session.
  halvo::capi::ensureSdkProcessSetup();
  halvo::diagnostics::installDiagnosticsHooks();
  halvo::diagnostics::TsProbe::configure(true, kStripX, kStripY);

  const Layout layout = layoutFor(scenario);
  test_support::XorgDummyDisplay display;
  const test_support::StartStatus started = display.start(layout.outputs);
  if (!started.ok()) return state.SkipWithError(("no Xorg dummy display: " + started.message()).c_str());
  setenv("DISPLAY", display.name().c_str(), 1);

  // The contexts built from here on, this call's, time their encoders.
  const auto encoderTimes = std::make_shared<glass_to_glass::EncoderTimes>();
  halvo::internal::EngineMediaFactories media;
  media.networkIgnoreMask = kLoopbackOnly;
  media.createVideoEncoderFactory = [encoderTimes](std::vector<std::string> codecs) {
    return glass_to_glass::timedEncoderFactory(halvo::internal::createWebRTCVideoEncoderFactory(std::move(codecs)),
                                               encoderTimes);
  };
  halvo::internal::setEngineMediaFactories(media);
  peer_server::PeerServer server;
  std::string error;
  if (!server.start(&error)) return state.SkipWithError(("no peer server: " + error).c_str());

  ProbeLines probe;
  const std::string logDir = work.makeSubdir("logs");
  DrawingClient drawing(display.name(), scenario);
  if (!drawing.ready()) return state.SkipWithError("cannot open the display for the drawing");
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

  Display* x = XOpenDisplay(display.name().c_str());
  if (x == nullptr) return state.SkipWithError("cannot open the display for the view");
  const Window view = createView(x, layout.view);
  const Window floorView = createView(x, layout.floorView);
  XSync(x, False);
  const auto closeViews = [&] {
    XDestroyWindow(x, view);
    XDestroyWindow(x, floorView);
    XCloseDisplay(x);
  };
  halvo::RendererLease lease;
  lease.setWindow(view);
  auto floor = std::make_unique<Floor>(display.name(), layout, floorView, scenario);
  if (!floor->error().empty()) {
    const std::string reason = "no floor: " + floor->error();
    floor.reset();
    closeViews();
    return state.SkipWithError(reason.c_str());
  }

  // Rows of an earlier scenario in this process stay out.
  const int64_t traceSince = halvo::diagnostics::FrameTrace::nowMicros();
  const std::string hostId = std::to_string(host.id);
  std::vector<TraceRow> decoded, rows;
  std::set<uint32_t> measuredDrawings;
  std::string tracePath;
  size_t rounds = 0;
  std::vector<glass_to_glass::Span> measuredSpans;  // each pipeline batch, its window attached
  // The drawings the call's screen moved by per encoded picture; each echo is one character, each
  // floor picture of the motion end one step.
  double floorStep = 1;
  const bool motionEnd = scenario.screen == Screen::kMotionEnd;
  const auto measuredSoFar = [&] { return motionEnd ? measuredDrawings.size() : rows.size(); };
  const auto deadline = Clock::now() + scenario.deadline;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (; measuredSoFar() < scenario.frames && Clock::now() < deadline; ++rounds) {
      controller.engine.setupRemoteVideo(hostId, lease.renderer(), "");
      glass_to_glass::Span& span = measuredSpans.emplace_back();
      span.fromUs = halvo::diagnostics::qpcNowMicros();
      const size_t settle = rounds == 0 ? scenario.settle : scenario.batchSettle;
      const std::vector<uint32_t> stamps = drawing.drawBatch(settle + scenario.batch);
      measuredDrawings.insert(stamps.begin() + std::min(settle, stamps.size()), stamps.end());
      decoded = traceUntilShown(stamps.back(), traceSince, kBatchDrainLimit, &tracePath);
      controller.engine.setupRemoteVideo(hostId, nullptr, "");
      span.toUs = halvo::diagnostics::qpcNowMicros();
      rows = firstShowings(decoded, measuredDrawings);
      // Nothing traced in the first round: the trace does not reach this call's frames.
      if (tracePath.empty()) break;
      if (scenario.screen == Screen::kContinuous) {
        const double step = glass_to_glass::drawingsPerEncodedPicture(measuredDrawings, encoderTimes->calls(),
                                                                      probe.handOvers(), probe.captures());
        if (step > 0) floorStep = step;
      }
      const int warmUp = rounds == 0 ? kFloorWarmUp : kFloorBatchWarmUp;
      encoderTimes->hold(true);
      floor->measure(warmUp + scenario.floorBatch, warmUp, floorStep);
      encoderTimes->hold(false);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  controller.engine.hangupPeer();
  host.engine.stopScreenCapture(0);
  lease.setWindow(0);
  const std::string floorEncoder = floor->encoderName();
  const std::vector<std::vector<FloorFrame>> floorBatches = floor->batches();
  const std::set<int64_t> floorDrawings = floor->drawings();
  floor.reset();
  closeViews();
  const std::string pipelineEncoder = probe.encoder();
  const std::vector<glass_to_glass::EncodeCall> encodeCalls = encoderTimes->calls();
  const std::map<int64_t, glass_to_glass::Capture> captures = probe.captures();
  const std::vector<glass_to_glass::HandOver> handOvers = probe.handOvers();

  // A drag's last step shown only after the next drag began was not there while the screen was
  // still; the next drag's steps took its place.
  if (motionEnd) {
    const std::map<uint32_t, int64_t>& stillEnds = drawing.stillEnds();
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const TraceRow& row) {
                                return row.submit >= stillEnds.at(static_cast<uint32_t>(row.content));
                              }),
               rows.end());
  }
  const size_t lastStepsMissing = motionEnd ? measuredDrawings.size() - rows.size() : 0;
  if (!motionEnd && rows.size() > scenario.frames) rows.resize(scenario.frames);
  auto received = [](const TraceRow& row) {
    return glass_to_glass::Received{row.rtp, row.lastPacket, row.decoded, row.submit,
                                    row.content < 0 ? -1 : widen(static_cast<uint32_t>(row.content), row.submit)};
  };
  std::vector<glass_to_glass::Received> everyFrame, measured;
  for (const TraceRow& row : decoded) everyFrame.push_back(received(row));
  for (const TraceRow& row : rows) measured.push_back(received(row));
  const glass_to_glass::Pairing pairing = glass_to_glass::pairFrames(everyFrame, measured, handOvers, captures);
  const glass_to_glass::EncoderBreakdown breakdown =
      glass_to_glass::encoderStages(pairing, encodeCalls, handOvers, measuredSpans);
  std::vector<double> total, captureMs, encodeSendMs, decodeMs, renderMs;
  for (const glass_to_glass::PairedFrame& frame : pairing.frames) {
    total.push_back(frame.stages.total);
    decodeMs.push_back(frame.stages.decode);
    renderMs.push_back(frame.stages.render);
    if (!frame.paired) continue;
    captureMs.push_back(frame.stages.capture);
    encodeSendMs.push_back(frame.stages.encodeSend);
  }
  std::vector<double> handOverMs, queueMs, encodeMs, sendMs, queueBusyMs, queueFreeMs, waitBehindMs,
      waitBehindReplayMs;
  size_t busy = 0;
  size_t behindReplay = 0;
  for (const glass_to_glass::EncoderStages& stages : breakdown.frames) {
    handOverMs.push_back(stages.handOver);
    queueMs.push_back(stages.queue);
    encodeMs.push_back(stages.encode);
    sendMs.push_back(stages.send);
    (stages.busy ? queueBusyMs : queueFreeMs).push_back(stages.queue);
    if (!stages.busy) continue;
    ++busy;
    behindReplay += stages.behindReplay;
    waitBehindMs.push_back(stages.waitBehind);
    if (stages.behindReplay) waitBehindReplayMs.push_back(stages.waitBehind);
  }
  // The floor's capturer reads the strips of its own drawings too.
  std::set<int64_t> drawingsCaptured;
  size_t callCaptures = 0;
  size_t recaptured = 0;
  for (const auto& [key, capture] : captures) {
    if (floorDrawings.count(capture.drawnUs) != 0) continue;
    ++callCaptures;
    recaptured += !drawingsCaptured.insert(capture.drawnUs).second;
  }
  std::printf("%zu rounds of a pipeline batch of %zu %s (%zu more to settle, %zu in the first) and a floor "
              "batch of %d pictures\n",
              rounds, scenario.batch, motionEnd ? "drags" : "drawings", scenario.batchSettle, scenario.settle,
              scenario.floorBatch);
  std::printf("trace %s: %zu rows presented with a measured strip; %zu strips read on capture (%zu of a drawing "
              "captured before); %zu hand-overs to the encoder; %zu encoder calls\n",
              tracePath.empty() ? "(none)" : tracePath.c_str(), rows.size(), callCaptures, recaptured,
              handOvers.size(), encodeCalls.size());
  const size_t paired = rows.size() - pairing.unpaired - pairing.otherDrawing;
  std::printf("paired by identity: %zu of %zu measured frames (%zu without a known hand-over, %zu whose capture "
              "showed another drawing%s); skipped by the encoder: %zu hand-overs in the measured span\n",
              paired, rows.size(), pairing.unpaired, pairing.otherDrawing,
              pairing.offsetFound ? "" : ", no RTP offset found", pairing.skipped);
  state.counters["paired"] = static_cast<double>(paired);
  state.counters["skipped"] = static_cast<double>(pairing.skipped);
  state.counters["frames"] = static_cast<double>(total.size());
  state.counters["drawn"] = drawing.drawn();
  state.counters["rounds"] = static_cast<double>(rounds);
  const std::vector<std::pair<const char*, const std::vector<double>*>> series = {
      {"total", &total},       {"capture", &captureMs},     {"handover", &handOverMs},
      {"queue", &queueMs},     {"encode", &encodeMs},       {"send", &sendMs},
      {"enc+send", &encodeSendMs}, {"decode", &decodeMs},   {"render", &renderMs}};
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
  std::printf("the encoder still on another picture at the hand-over: %zu of %zu frames (%zu on a replay), "
              "for p50 %.2f / p95 %.2f ms more; queue p50 %.2f ms then, %.2f ms otherwise\n",
              busy, breakdown.frames.size(), behindReplay, percentile(waitBehindMs, 50),
              percentile(waitBehindMs, 95), percentile(queueBusyMs, 50), percentile(queueFreeMs, 50));
  std::printf("idle replays encoded: %.1f a second, encode p50 %.2f / p95 %.2f ms\n", breakdown.replaysPerSecond,
              percentile(breakdown.replayEncodeMs, 50), percentile(breakdown.replayEncodeMs, 95));
  state.counters["busy_at_handover"] = static_cast<double>(busy);
  state.counters["replay_encode_p50_ms"] = percentile(breakdown.replayEncodeMs, 50);
  // Figures that cannot be: a stage ends where the next begins, and the parts take no less in the
  // call than one after another on their own (checked against the floor below).
  std::vector<std::string> impossible;
  for (const auto& [name, values] : series) {
    const auto below = std::count_if(values->begin(), values->end(), [](double value) { return value < 0; });
    if (below == 0) continue;
    impossible.push_back(std::to_string(below) + " frames with " + name + " below 0 ms");
    std::printf("IMPOSSIBLE FIGURES: %s\n", impossible.back().c_str());
  }
  if (motionEnd && measuredDrawings.size() < scenario.frames) {
    return state.SkipWithError("fewer drags than measured in the time given");
  }
  if (!motionEnd && total.size() < scenario.frames) {
    return state.SkipWithError("fewer rendered frames carried a readable strip than measured");
  }

  std::vector<FloorFrame> floorFrames;
  std::vector<std::vector<double>> floorSums;
  size_t besideEncoder = 0;
  for (const std::vector<FloorFrame>& batch : floorBatches) {
    std::vector<double>& sums = floorSums.emplace_back();
    for (const FloorFrame& cost : batch) {
      if (glass_to_glass::encoderAtWork(encodeCalls, cost.span)) {
        ++besideEncoder;
        continue;
      }
      floorFrames.push_back(cost);
      sums.push_back(cost.sum());
    }
  }
  state.counters["floor_beside_encoder"] = static_cast<double>(besideEncoder);
  state.counters["held_back"] = static_cast<double>(encoderTimes->heldBack());
  if (floorFrames.size() < rounds * scenario.floorBatch / 2) {
    return state.SkipWithError("no floor: fewer than half of its pictures went through with the host's encoder idle");
  }
  std::vector<double> floorCapture, floorEncode, floorDecode, floorRender, floorSum;
  for (const FloorFrame& cost : floorFrames) {
    floorCapture.push_back(cost.capture);
    floorEncode.push_back(cost.encode);
    floorDecode.push_back(cost.decode);
    floorRender.push_back(cost.render);
    floorSum.push_back(cost.sum());
  }
  const glass_to_glass::FloorSpread spread = glass_to_glass::floorSpread(floorSums);
  std::printf("floor (encoder %s, %zu pictures in %zu batches; %zu more left out, the host's encoder at work during "
              "them; %zu pictures held back from the host's encoder meanwhile)\n",
              floorEncoder.c_str(), floorFrames.size(), floorBatches.size(), besideEncoder, encoderTimes->heldBack());
  if (scenario.screen == Screen::kContinuous) {
    std::printf("floor pictures %.2f drawings apart, as far as the call's screen moved per encoded picture\n",
                floorStep);
    state.counters["floor_step"] = floorStep;
  }
  std::printf("%-8s %8s %8s\n", "stage", "p50 ms", "p95 ms");
  for (const auto& [name, values] : std::vector<std::pair<const char*, const std::vector<double>*>>{
           {"capture", &floorCapture}, {"encode", &floorEncode}, {"decode", &floorDecode},
           {"render", &floorRender}, {"sum", &floorSum}}) {
    const double p50 = percentile(*values, 50);
    state.counters[std::string("floor_") + name + "_p50_ms"] = p50;
    std::printf("%-8s %8.2f %8.2f\n", name, p50, percentile(*values, 95));
  }
  std::printf("floor sum p50 by batch: middle half %.2f to %.2f ms\n", spread.lowQuartile, spread.highQuartile);
  state.counters["floor_batch_p50_q1_ms"] = spread.lowQuartile;
  state.counters["floor_batch_p50_q3_ms"] = spread.highQuartile;
  const double totalP50 = percentile(total, 50);
  const double overFloor = totalP50 / spread.p50;
  const double totalSpread = percentile(total, 95) / totalP50;
  state.counters["total_over_floor"] = overFloor;
  state.counters["total_p95_over_p50"] = totalSpread;
  if (motionEnd) {
    std::printf("last step of a drag shown before the next drag in %zu of %zu drags, never in %zu (goal 0); "
                "p50 %.2f / p95 %.2f ms, p50 / floor p50 = %.2f (goal <= 1.3)\n",
                rows.size(), measuredDrawings.size(), lastStepsMissing, totalP50, percentile(total, 95), overFloor);
    state.counters["last_step_missing"] = static_cast<double>(lastStepsMissing);
  } else {
    std::printf("total p50 / floor p50 = %.2f (goal <= 1.15 quiet, <= 1.3 loaded); total p95 / total p50 = %.2f "
                "(goal <= 1.3 quiet)\n",
                overFloor, totalSpread);
  }
  if (scenario.screen == Screen::kKeyEcho) {
    // The capturer's idle replay of the still screen, every 40 ms, holds an echo back while it is
    // encoded: a wait of the product's, which the floor does not have.
    std::printf("behind an idle replay: %zu of %zu echoes, waiting p50 %.2f / p95 %.2f ms for it\n",
                waitBehindReplayMs.size(), breakdown.frames.size(), percentile(waitBehindReplayMs, 50),
                percentile(waitBehindReplayMs, 95));
    state.counters["replay_wait_p50_ms"] = percentile(waitBehindReplayMs, 50);
    std::printf("capture p50 = %.2f ms (goal <= 2)\n", percentile(captureMs, 50));
  }
  // A motion end whose last steps never showed has no total to hold against the floor.
  if (!total.empty() && glass_to_glass::belowFloor(totalP50, spread)) {
    char reason[160];
    std::snprintf(reason, sizeof(reason),
                  "total p50 %.2f ms below the floor's p50 in three quarters of its batches (%.2f ms)", totalP50,
                  spread.lowQuartile);
    impossible.push_back(reason);
    std::printf("IMPOSSIBLE FIGURES: %s\n", impossible.back().c_str());
  } else if (!total.empty() && overFloor < 1.0) {
    std::printf("total p50 below the floor's p50, within the middle half of its batches\n");
  }
  std::string reasons;
  for (const std::string& reason : impossible) reasons += (reasons.empty() ? "" : "; ") + reason;
  if (!reasons.empty()) reasons = "figures that cannot be: " + reasons;
  if (lastStepsMissing > 0) {
    reasons += (reasons.empty() ? "" : "; ") + std::to_string(lastStepsMissing) + " of " +
               std::to_string(measuredDrawings.size()) + " drags whose last step never showed";
  }
  if (!reasons.empty()) state.SkipWithError(reasons.c_str());
}

void BM_GlassToGlass(benchmark::State& state) { runCall(state, kContinuous); }
BENCHMARK(BM_GlassToGlass)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_GlassToGlassKeyEcho(benchmark::State& state) { runCall(state, kKeyEcho); }
BENCHMARK(BM_GlassToGlassKeyEcho)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_GlassToGlassMotionEnd(benchmark::State& state) { runCall(state, kMotionEnd); }
BENCHMARK(BM_GlassToGlassMotionEnd)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
