#include "diagnostics/diagnostics_hooks.h"

#include <string>
#include <vector>

#include "diagnostics/frame_dump.h"
#include "diagnostics/ts_probe.h"
#include "encoder/encode_diagnostics.h"
#include "gtest/gtest.h"
#include "platform/linux/capture/capture_diagnostics.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo::diagnostics {
namespace {

TEST(DiagnosticsHooksTest, CaptureAndEncodersReachTheProbeThroughTheirHooks) {
  installDiagnosticsHooks();
  TsProbe::resetForTesting();
  internal::CaptureDiagnostics capture = internal::captureDiagnostics();
  internal::EncodeDiagnostics encode = internal::encodeDiagnostics();
  TsProbe::configure(false, 0, 0);
  EXPECT_FALSE(capture.probe->isEnabled());

  TsProbe::configure(true, 30, 40);
  int x = 0;
  int y = 0;
  ASSERT_TRUE(capture.probe->stripPosition(&x, &y));
  EXPECT_EQ(x, 30);
  EXPECT_EQ(y, 40);
  test_support::LogCapture log;
  capture.probe->recordAcquire(555, 1000000);
  const uint16_t id = TsProbe::logDelivered(555);
  encode.probe->logEncodeStart(id);
  encode.probe->logEncodeEnd(id, 100, 9);
  capture.probe->logCaptureAcquire(555, 999000);
  EXPECT_TRUE(log.contains("[TS2] capture=555 stage=encode_start"));
  EXPECT_TRUE(log.contains("[TS] content=999000 acquire=+1.00"));
  TsProbe::configure(false, 0, 0);
  TsProbe::resetForTesting();

  // Switched off by default: the recorder records nothing and the dump stays disarmed.
  std::unique_ptr<internal::CaptureTimingRecorder> recorder = capture.makeTimingRecorder();
  EXPECT_FALSE(recorder->checkEnableMarker());
  EXPECT_EQ(recorder->record(1, 2, 3, 4, 5, 6), 0u);
  std::unique_ptr<internal::EncodedStreamDump> dump = encode.makeDump();
  const uint8_t unit[] = {0, 0, 0, 1, 0x65};
  dump->appendFrame(unit, sizeof(unit), 264, true, 0, 0, 0, 8, 8);
  dump->close();
  encode.timing->record(1, 0, 0, 0);
  encode.timing->closeForThread();
}

TEST(DiagnosticsHooksTest, CaptureReachesTheFrameDumpWhileItsSwitchIsOn) {
  installDiagnosticsHooks();
  FrameDump::resetForTesting();
  test_support::TempDir dir("hooks-frame-dump");
  FrameDump::setDirectory(0, dir.path());
  internal::CaptureDiagnostics capture = internal::captureDiagnostics();
  EXPECT_FALSE(capture.frameDump->isEnabled());

  FrameDump::setEnabled(true);
  EXPECT_TRUE(capture.frameDump->isEnabled());
  const int width = 64;
  const int height = 48;
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4, 0x80);
  capture.frameDump->dump(picture.data(), width, height, width * 4, 777, "present=1");
  FrameDump::setEnabled(false);
  const std::string file = test_support::readFile(dir.file("cap_000000_c777.bmp"));
  EXPECT_EQ(file.size(), 54u + width * height * 4);
  FrameDump::resetForTesting();
  FrameDump::setDirectory(0, "");
}

}  // namespace
}  // namespace halvo::diagnostics
