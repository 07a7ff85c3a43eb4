#include "diagnostics/frame_trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/diagnostics_hooks.h"
#include "diagnostics/probe_content_code.h"
#include "diagnostics/ts_probe.h"
#include "gtest/gtest.h"
#include "encoder/encode_diagnostics.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/linux/capture/capture_diagnostics.h"
#include "platform/linux/render/render_trace.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "streaming/video/webrtc_hw_video_decoder.h"
#include "tests/src/diagnostics/test_config.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::diagnostics {
namespace {

using test_support::TempDir;

uint32_t checksumOf(uint32_t v) { return (v + (v >> 8) + (v >> 16) + (v >> 24)) & 0xff; }

struct Plane {
  int width;
  int height;
  std::vector<uint8_t> pixels;
  Plane(int w, int h, uint8_t fill = 128) : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
  void fill(int x, int y, int w, int h, uint8_t value) {
    for (int row = y; row < y + h; ++row) {
      for (int col = x; col < x + w; ++col) pixels[static_cast<size_t>(row) * width + col] = value;
    }
  }
};

// The frame-id strip: white, black, 16 bits, 32 pixels a cell.
void drawFrameId(Plane& plane, int x, int y, uint16_t id, uint8_t white = 255, uint8_t black = 0) {
  plane.fill(x, y, 32, 40, white);
  plane.fill(x + 32, y, 32, 40, black);
  for (int k = 0; k < 16; ++k) plane.fill(x + 64 + 32 * k, y, 32, 40, (id >> (15 - k)) & 1 ? white : black);
}

// The timestamp strip: 42 cells of `cell` pixels.
void drawTimestamp(Plane& plane, int x, int y, int cell, uint32_t value, uint32_t checksum, uint8_t white = 235,
                   uint8_t black = 16) {
  const uint64_t bits = (static_cast<uint64_t>(value) << 8) | (checksum & 0xff);
  plane.fill(x, y, cell, cell, white);
  plane.fill(x + cell, y, cell, cell, black);
  for (int i = 0; i < 40; ++i) plane.fill(x + (i + 2) * cell, y, cell, cell, (bits >> (39 - i)) & 1 ? white : black);
}

TEST(FrameTraceTest, FrameIdStripsAreFoundAndWeakOnesRefused) {
  const FrameIdStripSettings settings;  // x 100, y 100, row 40, reference 1920 x 1440
  struct Case {
    const char* name;
    int offset;
    uint8_t white;
    uint8_t black;
    int expected;
  };
  const Case cases[] = {
      {"at its place", 0, 255, 0, 0xBEEF},
      {"20 pixels right", 20, 255, 0, 0xBEEF},
      {"contrast 80", 0, 208, 128, 0xBEEF},
      {"contrast 79", 0, 207, 128, -1},
  };
  for (const Case& c : cases) {
    Plane plane(1920, 1440);
    drawFrameId(plane, 100 + c.offset, 120, 0xBEEF, c.white, c.black);
    EXPECT_EQ(FrameTrace::readFrameId(plane.pixels.data(), 1920, 1920, 1440, settings), c.expected) << c.name;
  }
  // A half-size picture reads the strip at half scale.
  Plane small(960, 720);
  Plane big(1920, 1440);
  drawFrameId(big, 100, 120, 0x1234);
  for (int y = 0; y < 720; ++y) {
    for (int x = 0; x < 960; ++x) small.pixels[y * 960 + x] = big.pixels[(2 * y) * 1920 + 2 * x];
  }
  EXPECT_EQ(FrameTrace::readFrameId(small.pixels.data(), 960, 960, 720, settings), 0x1234);
  EXPECT_EQ(FrameTrace::readFrameId(small.pixels.data(), 100, 960, 720, settings), -1);  // stride below width
  EXPECT_EQ(FrameTrace::readFrameId(nullptr, 960, 960, 720, settings), -1);
}

TEST(FrameTraceTest, TimestampStripsNeedTheirChecksumAndMargins) {
  const TimestampProbeSettings settings;  // 237, 194, cells of 8 at 1920 x 1440
  const uint32_t value = 0xCAFE1234;
  {
    Plane plane(1920, 1440);
    drawTimestamp(plane, 237, 194, 8, value, checksumOf(value));
    EXPECT_EQ(FrameTrace::readProbeTimestampFromLuma(plane.pixels.data(), 1920, 1920, 1440, settings), value);
    TimestampProbeSettings off = settings;
    off.refWidth = 0;
    EXPECT_EQ(FrameTrace::readProbeTimestampFromLuma(plane.pixels.data(), 1920, 1920, 1440, off), -1);
    off = settings;
    off.on = false;
    EXPECT_EQ(FrameTrace::readProbeTimestampFromLuma(plane.pixels.data(), 1920, 1920, 1440, off), -1);
  }
  {
    Plane plane(1920, 1440);
    drawTimestamp(plane, 237, 194, 8, value, checksumOf(value) ^ 1);
    EXPECT_EQ(FrameTrace::readProbeTimestampFromLuma(plane.pixels.data(), 1920, 1920, 1440, settings), -1);
  }
  {
    // One data cell within (white - black) / 6 of the threshold.
    Plane plane(1920, 1440);
    drawTimestamp(plane, 237, 194, 8, value, checksumOf(value));
    plane.fill(237 + 5 * 8, 194, 8, 8, (235 + 16) / 2 + 10);
    EXPECT_EQ(FrameTrace::readProbeTimestampFromLuma(plane.pixels.data(), 1920, 1920, 1440, settings), -1);
  }
  // Too little contrast between the marks.
  Plane flat(1920, 1440);
  drawTimestamp(flat, 237, 194, 8, value, checksumOf(value), 100, 30);
  EXPECT_EQ(FrameTrace::readProbeTimestampFromLuma(flat.pixels.data(), 1920, 1920, 1440, settings), -1);
  // A strip running past the picture is not read.
  EXPECT_EQ(decodeTimestampStrip(flat.pixels.data(), 300, 300, 1920, 1, 0, 237, 194, 8, 8), -1);
}

// Decoded frames that live in textures are read from a luma copy, at the configured place (the
// defaults here: 237, 194 of 1920 x 1440). Settings are read once per process: only the child
// reads them.
TEST(FrameTraceTest, TimestampStripOfALumaCopyAtTheConfiguredPlace) {
  const pid_t pid = test_support::forkChild([] {
    Plane plane(1920, 1440);
    drawTimestamp(plane, 237, 194, 8, 0x5eed1234u, checksumOf(0x5eed1234u));
    if (FrameTrace::readProbeTimestamp(plane.pixels.data(), 1920, 1920, 1440) != 0x5eed1234) return 10;
    // Half the size: the strip is looked for at half the place.
    Plane half(960, 720);
    drawTimestamp(half, 118, 97, 4, 77, checksumOf(77));
    if (FrameTrace::readProbeTimestamp(half.pixels.data(), 960, 960, 720) != 77) return 11;
    if (FrameTrace::readProbeTimestamp(nullptr, 1920, 1920, 1440) != -1) return 12;
    Plane elsewhere(1920, 1440);
    drawTimestamp(elsewhere, 400, 300, 8, 5, checksumOf(5));
    if (FrameTrace::readProbeTimestamp(elsewhere.pixels.data(), 1920, 1920, 1440) != -1) return 13;
    return 0;
  });
  EXPECT_EQ(test_support::waitChild(pid), 0);
}

TEST(TsProbeTest, CaptureStripOfTheSendingSide) {
  std::vector<uint8_t> bgra(336 * 8 * 4, 0);
  auto paint = [&](int cell, bool bright) {
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        uint8_t* p = &bgra[(y * 336 + cell * 8 + x) * 4];
        p[0] = p[1] = p[2] = bright ? 200 : 20;
      }
    }
  };
  const uint32_t value = 0x01020304;
  const uint64_t bits = (static_cast<uint64_t>(value) << 8) | checksumOf(value);
  paint(0, true);
  paint(1, false);
  for (int i = 0; i < 40; ++i) paint(i + 2, (bits >> (39 - i)) & 1);
  uint32_t read = 0;
  ASSERT_TRUE(readCaptureStrip(bgra.data(), 336 * 4, &read));
  EXPECT_EQ(read, value);
  paint(41, !((bits & 1) != 0));
  EXPECT_FALSE(readCaptureStrip(bgra.data(), 336 * 4, &read));
  paint(41, (bits & 1) != 0);
  paint(1, true);
  EXPECT_FALSE(readCaptureStrip(bgra.data(), 336 * 4, &read));
}

TEST(TsProbeTest, OffFindsNothingAndOnFollowsAFrameToItsSummary) {
  TsProbe::resetForTesting();
  TsProbe::configure(false, 0, 0);
  TsProbe::registerCapture(7, 1000);
  EXPECT_EQ(TsProbe::logDelivered(7), 0);
  int32_t x = 0;
  int32_t y = 0;
  EXPECT_FALSE(TsProbe::probePosition(&x, &y));

  TsProbe::configure(true, 10, 20);
  ASSERT_TRUE(TsProbe::probePosition(&x, &y));
  EXPECT_EQ(x, 10);
  test_support::LogCapture log;
  const int64_t acquire = (int64_t{1} << 32) + 5;
  TsProbe::registerCapture(7, acquire);
  const uint16_t id = TsProbe::logDelivered(7);
  EXPECT_EQ(id, 1);
  TsProbe::logEncodeStart(id);
  TsProbe::logEncodeEnd(id, 1234, 90000);
  EXPECT_FALSE(log.contains("[TS] content="));
  // The strip value lies before the last wrap of the acquire time's low 32 bits.
  TsProbe::logCaptureAcquire(7, 0xFFFFFFFEu);
  EXPECT_TRUE(log.contains("[TS2] capture=7 content=4294967294 acquire_us=4294967301"));
  EXPECT_EQ(log.count("[TS] content=4294967294 acquire=+0.01 deliver=+"), 1u);
  EXPECT_TRUE(log.contains("bytes=1234 rtp=90000"));
  // The entry is gone after its summary.
  TsProbe::logCaptureAcquire(7, 5);
  EXPECT_EQ(log.count("[TS] content="), 1u);

  // Ids wrap from 65535 to 1.
  TsProbe::registerCapture(8, acquire);
  for (int i = 2; i <= 65535; ++i) ASSERT_EQ(TsProbe::logDelivered(8), i);
  EXPECT_EQ(TsProbe::logDelivered(8), 1);
  TsProbe::configure(false, 0, 0);
  TsProbe::resetForTesting();
}

TEST(TsProbeTest, PruningDropsOldFramesAndTheirIds) {
  TsProbe::resetForTesting();
  TsProbe::configure(true, 0, 0);
  for (uint64_t key = 1; key <= 256; ++key) TsProbe::registerCapture(key, static_cast<int64_t>(key) * 10000);
  const uint16_t oldest = TsProbe::logDelivered(1);
  ASSERT_NE(oldest, 0);
  // 2.5 s after the oldest: frames more than 2 s older go, and so do their ids.
  TsProbe::registerCapture(1000, 10000 + 2500000);
  test_support::LogCapture log;
  TsProbe::logEncodeStart(oldest);
  EXPECT_FALSE(log.contains("stage=encode_start"));
  EXPECT_EQ(TsProbe::logDelivered(1), 0);
  EXPECT_EQ(TsProbe::logDelivered(50), 0);
  EXPECT_NE(TsProbe::logDelivered(51), 0);  // exactly 2 s older stays
  TsProbe::configure(false, 0, 0);
  TsProbe::resetForTesting();
}

// A 336 x 8 BGRA copy of a timestamp strip as the capturer takes it from the screen.
std::vector<uint8_t> captureStrip(uint32_t value) {
  const uint64_t bits = (static_cast<uint64_t>(value) << 8) | checksumOf(value);  // cells 2..41
  std::vector<uint8_t> bgra(336 * 8 * 4, 0);
  for (int cell = 0; cell < 42; ++cell) {
    const bool bright = cell == 0 || (cell >= 2 && ((bits >> (41 - cell)) & 1) != 0);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        uint8_t* p = &bgra[(y * 336 + cell * 8 + x) * 4];
        p[0] = p[1] = p[2] = bright ? 200 : 20;
      }
    }
  }
  return bgra;
}

// One case of the test below, in a fresh process of this program: the configuration in
// TOVRELA_TEST_PROBE_CONFIG; TOVRELA_TEST_PROBE_STRIP says where a timestamp strip is drawn on a
// 1920 x 1440 picture and whether the frame trace reads it ("x y 1") or not ("x y 0").
TEST(TimestampProbeOff, DISABLED_InAFreshProcess) {
  const char* json = std::getenv("TOVRELA_TEST_PROBE_CONFIG");
  const char* strip = std::getenv("TOVRELA_TEST_PROBE_STRIP");
  ASSERT_TRUE(json != nullptr && strip != nullptr);
  int stripX = 0;
  int stripY = 0;
  int reads = 0;
  ASSERT_EQ(std::sscanf(strip, "%d %d %d", &stripX, &stripY, &reads), 3);
  TestConfig config(json);
  installDiagnosticsHooks();
  const internal::CaptureDiagnostics capture = internal::captureDiagnostics();
  const internal::EncodeDiagnostics encode = internal::encodeDiagnostics();
  test_support::LogCapture log(rtc::LS_INFO);

  EXPECT_FALSE(timestampProbeEnabled());
  EXPECT_FALSE(capture.probe->isEnabled());
  int x = -1;
  int y = -1;
  EXPECT_FALSE(capture.probe->stripPosition(&x, &y));

  // One frame through every report of the sending side: captured with a readable strip, handed
  // over, taken in by a hardware encoder's input and encoded.
  const int64_t key = 4000000123;
  capture.probe->recordAcquire(key, 9000000);
  const std::vector<uint8_t> copy = captureStrip(8990000);
  uint32_t value = 0;
  ASSERT_TRUE(capture.probe->decodeStrip(copy.data(), 336 * 4, &value));
  capture.probe->logCaptureAcquire(key, value);
  const uint16_t id = TsProbe::logDelivered(key);
  EXPECT_EQ(id, 0);
  TsProbe::logEncoderInputRetry(key, 1, 2);
  TsProbe::logEncoderInput(key, 2, 2, 9000100);
  encode.probe->logEncodeStart(id);
  encode.probe->logEncodeEnd(id, 1000, 90000);
  std::string probeLines;
  for (const test_support::LogCapture::Entry& entry : log.entries()) {
    if (entry.text.find("[TS") != std::string::npos) probeLines += entry.text + "\n";
  }
  EXPECT_EQ(probeLines, "") << "the sending side's probe logged for a frame sent";

  // The frame trace reads received frames' strips as its own key says.
  Plane plane(1920, 1440);
  drawTimestamp(plane, stripX, stripY, 8, 0x5eed1234u, checksumOf(0x5eed1234u));
  EXPECT_EQ(FrameTrace::readProbeTimestamp(plane.pixels.data(), 1920, 1920, 1440), reads != 0 ? 0x5eed1234 : -1);

  // Switched on by hand, capture and the flag follow it together.
  TsProbe::configure(true, 30, 40);
  EXPECT_TRUE(timestampProbeEnabled());
  ASSERT_TRUE(capture.probe->stripPosition(&x, &y));
  EXPECT_EQ(x, 30);
  EXPECT_EQ(y, 40);
}

// The sending side's timestamp probe is off in every process: [diag] timestamp_probe* belong to
// the frame trace's reading of received frames, which still follows them. Each case is a process
// of its own, since the settings are read once per process.
TEST(TsProbeTest, OffWhateverTheConfigurationWhileTheTraceFollowsItsKey) {
  struct Case {
    const char* config;
    const char* strip;
  };
  const Case cases[] = {
      {"{}", "237 194 1"},
      {R"({"diag":{"frame_trace":true,"timestamp_probe":true,"timestamp_probe_x":40,"timestamp_probe_y":60}})",
       "40 60 1"},
      {R"({"diag":{"timestamp_probe":false}})", "237 194 0"},
  };
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const test_support::ToolResult run = test_support::runTool(
        {self, "--gtest_filter=TimestampProbeOff.*", "--gtest_also_run_disabled_tests"},
        {{"TOVRELA_TEST_PROBE_CONFIG", c.config}, {"TOVRELA_TEST_PROBE_STRIP", c.strip}});
    EXPECT_TRUE(run.ok()) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A platform decoder that accepts every frame.
class AcceptingDecoder : public internal::IVideoDecoder {
 public:
  bool initialize(int, int, int, const uint8_t*, unsigned) override { return true; }
  bool decode(const uint8_t*, int, int64_t) override { return true; }
  void release() override {}
  void reset() override {}
  void flush() override {}
  const char* name() const override { return "Accepting"; }
  bool needsSoftwareFallback() const override { return false; }
  void setCallback(FrameDroppedCallback) override {}
  void setFrameCallback(FrameCallback) override {}
};

TEST(FrameTraceTest, TraceRowsAndTheVideoDumpInAProcessWithThemSwitchedOn) {
  TempDir logs("frame-trace-logs");
  // Settings are read once per process: only the child reads them.
  TestConfig config(R"({"diag":{"frame_trace":true,"dump_video":true}})");
  const pid_t pid = test_support::forkChild([&] {
    LogManager::instance().setLocalLogEnabled(false);
    LogManager::instance().initFileLogging(logs.path(), 10);
    if (!FrameTrace::enabled()) return 10;
    FrameTrace::beginFrame(11, 5, 900, 640, 480, 1, 2, 3, -1);
    FrameTrace::beginFrame(11, 6, 901, 640, 480, 1, 2, 4, -1);  // same key: the first one is lost
    const uint64_t seq = FrameTrace::handToRenderer(11, -1);
    if (seq != 2) return 11;
    FrameTrace::setRenderTimes(seq, 10, 11, 12, 13);
    FrameTrace::finishRenderedFrame(seq, 20, 30, "shown");
    for (uint64_t key = 100; key < 165; ++key) FrameTrace::beginFrame(key, 1, 0, 1, 1, -1, -1, 0, -1);
    const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    FrameTrace::dumpEncodedFrame(false, frame, sizeof(frame), 1, true, 640, 480, -1, -1, 7);
    FrameTrace::dumpEncodedFrame(true, frame, sizeof(frame), 2, false, 640, 480, -1, -1, 8);
    // The decoder adapter dumps what it submits; the renderer's hook ends a traced frame.
    internal::WebRtcHwVideoDecoder adapter(internal::kCodecIdH264, [](int, const internal::RendererDeviceInfo*) {
      return std::make_unique<AcceptingDecoder>();
    });
    if (!adapter.Configure(webrtc::VideoDecoder::Settings())) return 12;
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(frame, sizeof(frame)));
    image.SetTimestamp(3);
    image._frameType = webrtc::VideoFrameType::kVideoFrameKey;
    image._encodedWidth = 320;
    image._encodedHeight = 240;
    if (adapter.Decode(image, false, 0) != WEBRTC_VIDEO_CODEC_OK) return 13;
    installDiagnosticsHooks();
    FrameTrace::beginFrame(500, 7, 902, 320, 240, -1, -1, 5, -1);
    const std::shared_ptr<internal::RenderFrameTrace> renderer = internal::renderFrameTrace();
    const uint64_t rendered = renderer->handToRenderer(500);
    if (rendered == 0) return 14;
    renderer->finish(rendered, 40, -1, "presented");
    FrameTrace::flushForTesting();
    return 0;
  });
  ASSERT_EQ(test_support::waitChild(pid), 0);
  std::string trace, stream, index;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("frame_trace_", 0) == 0) trace = test_support::readFile(entry.path());
    if (name.rfind("video_dump_", 0) == 0 && entry.path().extension() == ".h264") {
      stream = test_support::readFile(entry.path());
    }
    if (name.rfind("video_dump_", 0) == 0 && entry.path().extension() == ".csv") {
      index = test_support::readFile(entry.path());
    }
  }
  const auto rows = lines(trace);
  ASSERT_GE(rows.size(), 5u) << trace;
  EXPECT_EQ(rows[0].rfind("# clock: webrtc TimeMicros us", 0), 0u);
  EXPECT_EQ(rows[2], "1,5,900,640,480,1,2,3,-1,-1,lost,-1,-1,-1,-1,-1");
  EXPECT_EQ(rows[3], "2,6,901,640,480,1,2,4,20,30,shown,-1,10,11,12,13");
  // The 65th pending frame pushed the oldest (seq 3) out.
  EXPECT_EQ(rows[4].rfind("3,1,0,1,1,", 0), 0u);
  EXPECT_NE(rows[4].find(",lost,"), std::string::npos);
  EXPECT_EQ(stream.size(), 24u);  // later frames keep the first one's .h264 name
  const auto indexRows = lines(index);
  ASSERT_EQ(indexRows.size(), 5u) << index;
  EXPECT_EQ(indexRows[2], "0,0,8,1,1,640,480,-1,-1,7");
  EXPECT_EQ(indexRows[3], "1,8,8,0,2,640,480,-1,-1,8");
  EXPECT_EQ(indexRows[4].rfind("2,16,8,1,3,320,240,-1,-1,", 0), 0u) << indexRows[4];
  bool presented = false;
  for (const std::string& row : rows) presented |= row.find(",7,902,320,240,") != std::string::npos &&
                                                   row.find(",40,-1,presented,") != std::string::npos;
  EXPECT_TRUE(presented) << trace;
}

TEST(FrameTraceTest, ProcessesSwitchedOnTogetherEachWriteTheirOwnTrace) {
  TempDir logs("frame-trace-logs");
  TestConfig config(R"({"diag":{"frame_trace":true}})");
  // Both start together, as a host and a controller on one machine do; the names carry the
  // milliseconds and the process id, so neither finds its name taken.
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(test_support::forkChild([&] {
      LogManager::instance().setLocalLogEnabled(false);
      LogManager::instance().initFileLogging(logs.path(), 10);
      FrameTrace::beginFrame(7, 1, 900, 64, 48, -1, -1, 3, -1);
      FrameTrace::finishFrame(7, "not_rendered");
      const std::string path = FrameTrace::flushForTesting();
      const std::regex name(".*/frame_trace_[0-9]{8}_[0-9]{6}_[0-9]{3}_" + std::to_string(getpid()) + "\\.csv");
      return std::regex_match(path, name) ? 0 : 10;
    }));
  }
  for (pid_t child : children) EXPECT_EQ(test_support::waitChild(child), 0);
  int traces = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
    if (entry.path().filename().string().rfind("frame_trace_", 0) != 0) continue;
    ++traces;
    const auto rows = lines(test_support::readFile(entry.path()));
    ASSERT_EQ(rows.size(), 3u) << entry.path();
    EXPECT_NE(rows[2].find(",not_rendered,"), std::string::npos) << rows[2];
  }
  EXPECT_EQ(traces, 2);
}

}  // namespace
}  // namespace halvo::diagnostics
