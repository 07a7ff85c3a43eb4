// The preview player against Xvfb and a private PulseAudio server: an ffmpeg-made clip is decoded
// with libav and fed to the player; the picture is read back from the window, the tone from the
// sink's monitor, and the audible clock is compared with the audio handed over.

#include "halvo/preview_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/pull/preview_player_impl.h"
#include "streaming/video/video_frame_impl.h"
#include "tests/src/streaming/audio/audio_monitor_meter.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace halvo {
namespace {

using audio_test::MonitorMeter;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kBlue = 0x0000FF;

// A 160x120 clip, left half red and right half blue, with a 440 Hz stereo tone at 44100 Hz:
// H.264 and 16-bit PCM in Matroska.
bool makeClip(const std::string& path, std::string* error) {
  const test_support::ToolResult result = test_support::runTool(
      {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "color=c=red:s=160x120:r=25,drawbox=x=80:y=0:w=80:h=120:c=blue:t=fill", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100", "-t", "30", "-ac", "2", "-pix_fmt", "yuv420p",
       "-c:v", "libx264", "-bf", "0", "-c:a", "pcm_s16le", path},
      {}, std::chrono::minutes(2));
  if (!result.started || result.exit_code != 0) {
    *error = "ffmpeg failed: " + result.output;
    return false;
  }
  return true;
}

// Decodes the clip and hands every picture and PCM block to the player as the container
// interleaves them; the player's audio queue paces the loop. Stops early on request.
class ClipFeeder {
 public:
  // `givenEnd` receives the end of the audio handed over so far, in media seconds, set before
  // each push.
  ClipFeeder(IPreviewPlayer& player, std::string path, std::atomic<double>& givenEnd)
      : player_(player), path_(std::move(path)), givenEnd_(givenEnd) {}
  ~ClipFeeder() { finish(); }

  bool open(std::string* error) {
    if (avformat_open_input(&format_, path_.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format_, nullptr) < 0) {
      *error = "cannot read " + path_;
      return false;
    }
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVCodecParameters* par = format_->streams[i]->codecpar;
      const AVCodec* codec = avcodec_find_decoder(par->codec_id);
      AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
      if (!context || avcodec_parameters_to_context(context, par) < 0 ||
          avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        *error = "no decoder for stream " + std::to_string(i);
        return false;
      }
      decoders_.push_back(context);
    }
    return true;
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (AVCodecContext*& context : decoders_) avcodec_free_context(&context);
    decoders_.clear();
    if (format_) avformat_close_input(&format_);
  }

  std::shared_ptr<IVideoFrame> lastPicture() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastPicture_;
  }

 private:
  void run() {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (!stop_ && av_read_frame(format_, packet) >= 0) {
      const AVStream* stream = format_->streams[packet->stream_index];
      AVCodecContext* context = decoders_[packet->stream_index];
      if (avcodec_send_packet(context, packet) == 0) {
        while (!stop_ && avcodec_receive_frame(context, frame) == 0) deliver(stream, *frame);
      }
      av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
  }

  void deliver(const AVStream* stream, const AVFrame& frame) {
    const int64_t pts = frame.best_effort_timestamp == AV_NOPTS_VALUE ? 0 : frame.best_effort_timestamp;
    const int64_t ptsNs = av_rescale_q(pts, stream->time_base, AVRational{1, 1000000000});
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      std::shared_ptr<IVideoFrame> picture = VideoFrameImpl::createI420(
          frame.width, frame.height, frame.data[0], frame.linesize[0], frame.data[1],
          frame.linesize[1], frame.data[2], frame.linesize[2], ptsNs, 0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lastPicture_ = picture;
      }
      player_.renderVideoFrame(picture);
    } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      AudioFrame audio;
      audio.samples = reinterpret_cast<const int16_t*>(frame.data[0]);
      audio.samplesPerChannel = frame.nb_samples;
      audio.channels = frame.ch_layout.nb_channels;
      audio.sampleRate = frame.sample_rate;
      audio.timestamp = ptsNs;
      audio.rateFactor = 1.0;
      givenEnd_ = ptsNs / 1e9 + static_cast<double>(frame.nb_samples) / frame.sample_rate;
      player_.pushAudioFrame(audio);
    }
  }

  IPreviewPlayer& player_;
  const std::string path_;
  AVFormatContext* format_ = nullptr;
  std::vector<AVCodecContext*> decoders_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<double>& givenEnd_;
  std::mutex mutex_;
  std::shared_ptr<IVideoFrame> lastPicture_;
};

// Waits for `done` with a generous deadline, polling what cannot report itself.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

size_t loudBlocks(const std::vector<MonitorMeter::Level>& levels) {
  size_t n = 0;
  for (const auto& level : levels) n += level.peak > 2000;
  return n;
}

// Blocks at the end of `levels` that are all but silent.
size_t quietTail(const std::vector<MonitorMeter::Level>& levels) {
  size_t n = 0;
  for (auto it = levels.rbegin(); it != levels.rend() && it->peak < 100; ++it) ++n;
  return n;
}

// The tone's frequency from the median distance between zero crossings in loud blocks: a playout
// gap on a starved machine (silence inside a block) stretches one distance, not the median.
double toneFrequency(const std::vector<int16_t>& samples, const std::vector<MonitorMeter::Level>& levels) {
  std::vector<size_t> distances;
  for (size_t b = 0; b < levels.size() && (b + 1) * 480 <= samples.size(); ++b) {
    if (levels[b].peak <= 2000) continue;
    size_t last = 0;
    for (size_t i = b * 480 + 1; i < (b + 1) * 480; ++i) {
      if ((samples[i - 1] < 0) == (samples[i] < 0)) continue;
      if (last != 0) distances.push_back(i - last);
      last = i;
    }
  }
  if (distances.empty()) return 0;
  std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
  return 48000.0 / 2.0 / static_cast<double>(distances[distances.size() / 2]);
}

class PreviewPlayerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (test_support::findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg missing";
    TOVRELA_START_OR_SKIP(display_.start(640, 480));
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}}));
    env_.set("DISPLAY", display_.name());
    Display* d = display_.connection();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 240, 0, 0, WhitePixel(d, 0));
    XMapWindow(d, window_);
    XSync(d, False);
  }

  uint32_t pixel(int x, int y) {
    Display* d = display_.connection();
    XImage* image = XGetImage(d, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    const uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  static bool near(uint32_t a, uint32_t b) {
    for (int shift : {16, 8, 0}) {
      if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 40)
        return false;
    }
    return true;
  }

  bool shows(uint32_t left, uint32_t right) {
    return eventually([&] { return near(pixel(60, 120), left) && near(pixel(260, 120), right); });
  }

  test_support::XvfbDisplay display_;
  test_support::PulseServer pulse_;
  test_support::ScopedEnv env_;
  test_support::TempDir temp_{"preview-player"};
  Window window_ = 0;
};

TEST_F(PreviewPlayerTest, PlaysAClipIntoTheWindowAndTheSink) {
  const std::string clip = temp_.file("clip.mkv");
  std::string error;
  ASSERT_TRUE(makeClip(clip, &error)) << error;

  test_support::LogCapture log;
  // Everything the player's callbacks touch outlives the player.
  std::mutex statesMutex;
  std::vector<int> states;
  std::atomic<double> given{0};
  std::atomic<double> heard{-1};
  std::atomic<bool> clockAhead{false};
  // The library's internal copy, whose log lines the capture sees.
  std::unique_ptr<IPreviewPlayer> player = std::make_unique<internal::PreviewPlayerImpl>();
  player->setStateCallback([&](int state) {
    std::lock_guard<std::mutex> lock(statesMutex);
    states.push_back(state);
  });
  ClipFeeder feeder(*player, clip, given);
  ASSERT_TRUE(feeder.open(&error)) << error;
  player->setAudibleClockCallback([&](double seconds) {
    if (seconds > given + 1e-6) clockAhead = true;
    heard = seconds;
  });

  PreviewPlayerConfig config;
  config.window = window_;
  config.scaleMode = 1;
  config.audioDeviceId = "speakers";
  ASSERT_EQ(player->initialize(config), 0);
  EXPECT_EQ(player->state(), IPreviewPlayer::kReady);
  EXPECT_EQ(player->window(), window_);
  EXPECT_EQ(player->scaleMode(), 1) << "read from the renderer";
  EXPECT_EQ(player->initialize(config), 0);
  EXPECT_TRUE(log.contains("PreviewPlayer: Already initialized"));

  MonitorMeter meter;
  ASSERT_TRUE(meter.start("speakers.monitor"));
  ASSERT_EQ(player->play(), 0);
  EXPECT_TRUE(player->isReady());
  feeder.start();

  EXPECT_TRUE(shows(kRed, kBlue)) << "the clip's picture in the window";
  ASSERT_TRUE(meter.waitFor([](auto& levels) { return loudBlocks(levels) >= 100; },
                            std::chrono::seconds(30)))
      << "the clip's tone on the monitor";
  const double frequency = toneFrequency(meter.samples(), meter.levels());
  EXPECT_NEAR(frequency, 440, 20);

  // Muted, the sink falls silent; unmuted, the volume set before comes back.
  player->setVolume(0.5f);
  player->setMuted(true);
  EXPECT_TRUE(meter.waitFor([](auto& levels) { return quietTail(levels) >= 30; })) << "silent while muted";
  player->setVolume(1.0f);
  EXPECT_FLOAT_EQ(player->volume(), 1.0f);
  EXPECT_TRUE(player->isMuted());
  player->setMuted(false);
  EXPECT_TRUE(meter.waitFor([](auto& levels) { return MonitorMeter::loudTail(levels, 2000) >= 25; }))
      << "audible again after unmuting";

  // The renderer's mirror, applied to the next picture.
  player->setMirror(true);
  EXPECT_TRUE(player->mirror());
  EXPECT_TRUE(shows(kBlue, kRed));
  const int64_t position = player->renderedPosition();
  EXPECT_TRUE(position == -1 || position > 0) << position;

  // Once the audio stops coming, the last audible clock trails the end of what was given by no
  // more than the device buffer (plus 20 ms of slack).
  feeder.finish();
  const std::string configured = [&] {
    for (const auto& entry : log.entries()) {
      if (entry.text.find("Audio client configured") != std::string::npos) return entry.text;
    }
    return std::string();
  }();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(configured, match, std::regex("device (\\d+)Hz.* buffer (\\d+) frames")))
      << configured;
  const double buffer = std::stod(match[2]) / std::stod(match[1]);
  const double end = given;
  EXPECT_GT(end, 1.0);
  EXPECT_TRUE(eventually([&] { return heard >= end - buffer - 0.020; }))
      << "heard " << heard << " s, given up to " << end << " s, buffer " << buffer << " s";
  EXPECT_LE(heard, end + 1e-6);
  EXPECT_FALSE(clockAhead) << "the clock never passes the audio given";

  player->pause();
  EXPECT_EQ(player->state(), IPreviewPlayer::kPaused);
  player->resume();
  EXPECT_TRUE(player->isPlaying());
  player->stop();
  EXPECT_EQ(player->state(), IPreviewPlayer::kReady);
  player->release();
  EXPECT_FALSE(player->isInitialized());
  EXPECT_TRUE(log.contains("PreviewPlayer: Released"));
  {
    std::lock_guard<std::mutex> lock(statesMutex);
    EXPECT_EQ(states, (std::vector<int>{1, 2, 3, 2, 1, 0}));
  }
  meter.stop();
}

TEST_F(PreviewPlayerTest, LifecycleWithoutAnAudioDevice) {
  test_support::ScopedEnv noServer("PULSE_SERVER", "unix:" + temp_.file("no-server"));
  test_support::LogCapture log(rtc::LS_VERBOSE);
  std::unique_ptr<IPreviewPlayer> player = std::make_unique<internal::PreviewPlayerImpl>();
  EXPECT_TRUE(log.contains("PreviewPlayer: Created"));
  log.clear();
  player->release();
  EXPECT_EQ(log.count("PreviewPlayer"), 0u) << "release on an idle player is silent";
  EXPECT_EQ(player->play(), -1);
  EXPECT_TRUE(log.contains("PreviewPlayer: Not initialized"));

  // A window the X server does not know has no renderer: initialisation fails and stays idle.
  PreviewPlayerConfig config;
  config.window = 0x7ffffff0;
  config.audioEnabled = false;
  EXPECT_EQ(player->initialize(config), -1);
  EXPECT_TRUE(log.contains("PreviewPlayer: Failed to bind video renderer to window"));
  EXPECT_FALSE(player->isInitialized());

  // No window: no video; no sound server: no audio; the player still initialises and plays.
  config.window = 0;
  config.audioEnabled = true;
  config.mirror = true;
  EXPECT_EQ(player->initialize(config), 0);
  EXPECT_TRUE(log.contains("PreviewPlayer: Failed to initialize audio player: "));
  EXPECT_EQ(player->sharedDevice(), nullptr);
  EXPECT_TRUE(player->mirror()) << "the stored value without a renderer";
  player->setScaleMode(1);
  EXPECT_EQ(player->scaleMode(), 1);
  EXPECT_EQ(player->setAudioDevice("elsewhere"), 0);

  struct Case {
    const char* step;
    std::function<void()> call;
    int state;
  };
  const Case cases[] = {
      {"pause from ready does nothing", [&] { player->pause(); }, IPreviewPlayer::kReady},
      {"resume from ready does nothing", [&] { player->resume(); }, IPreviewPlayer::kReady},
      {"play", [&] { EXPECT_EQ(player->play(), 0); }, IPreviewPlayer::kPlaying},
      {"play again", [&] { EXPECT_EQ(player->play(), 0); }, IPreviewPlayer::kPlaying},
      {"resume from playing does nothing", [&] { player->resume(); }, IPreviewPlayer::kPlaying},
      {"pause", [&] { player->pause(); }, IPreviewPlayer::kPaused},
      {"play from paused", [&] { EXPECT_EQ(player->play(), 0); }, IPreviewPlayer::kPlaying},
      {"stop", [&] { player->stop(); }, IPreviewPlayer::kReady},
      {"stop again", [&] { player->stop(); }, IPreviewPlayer::kReady},
      {"release", [&] { player->release(); }, IPreviewPlayer::kIdle},
  };
  for (const Case& c : cases) {
    c.call();
    EXPECT_EQ(player->state(), c.state) << c.step;
  }
  EXPECT_TRUE(log.contains("PreviewPlayer: Already playing"));
  EXPECT_EQ(log.count("PreviewPlayer: Stopped"), 1u);

  // Volume is clamped and kept across mute; frames without a path are dropped quietly.
  player->setVolume(1.5f);
  EXPECT_FLOAT_EQ(player->volume(), 1.0f);
  player->setVolume(-0.5f);
  EXPECT_FLOAT_EQ(player->volume(), 0.0f);
  player->setVolume(0.25f);
  player->setMuted(true);
  EXPECT_FLOAT_EQ(player->volume(), 0.25f);
  player->setMuted(false);
  EXPECT_FALSE(player->isMuted());
  int16_t samples[4] = {1, 2, 3, 4};
  AudioFrame frame;
  frame.samples = samples;
  frame.samplesPerChannel = 2;
  frame.channels = 2;
  frame.sampleRate = 48000;
  player->onAudioFrame(frame);
  EXPECT_EQ(player->sinkName(), "PreviewPlayer");
  EXPECT_FALSE(player->isReady());

  // Initialisable again after release.
  config.audioEnabled = false;
  EXPECT_EQ(player->initialize(config), 0);
  EXPECT_TRUE(player->isInitialized());
  player.reset();
  EXPECT_TRUE(log.contains("PreviewPlayer: Destroyed"));
}

}  // namespace
}  // namespace halvo
