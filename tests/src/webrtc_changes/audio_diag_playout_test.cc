// With WEBRTC_AUDIO_DIAG set, the stack's PulseAudio device playing to a null sink reports its
// playout pulls every two seconds. Its own executable: each hook reads the environment once per
// process.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/task_queue/default_task_queue_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"
#include "tests/src/webrtc_changes/silent_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"

namespace {

TEST(AudioDiagPlayout, NullSinkPlayoutReportsPullsEveryWindow) {
  test_support::ScopedEnv diag("WEBRTC_AUDIO_DIAG", "1");
  test_support::PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"diag_sink"}}));
  test_support::LogCapture log(rtc::LS_WARNING);

  auto queues = webrtc::CreateDefaultTaskQueueFactory();
  auto thread = rtc::Thread::Create();
  thread->Start();
  test_support::SilentTransport transport;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm;
  bool playing = thread->BlockingCall([&] {
    adm = webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kLinuxPulseAudio,
                                            queues.get());
    return adm && adm->Init() == 0 && adm->RegisterAudioCallback(&transport) == 0 &&
           adm->SetPlayoutDevice(0) == 0 && adm->InitPlayout() == 0 && adm->StartPlayout() == 0;
  });
  ASSERT_TRUE(playing) << server.logTail();

  // Two windows closed: the second one is a whole window of steady playout. Each wait takes
  // the lines so far and starts afresh; a line lost between the two would only delay the next.
  std::vector<test_support::LogCapture::Entry> seen;
  auto reportsSeen = [&] {
    return std::count_if(seen.begin(), seen.end(), [](const auto& e) {
      return e.text.find("[audio-diag] playoutPull") != std::string::npos;
    });
  };
  for (int attempt = 0; attempt < 10 && reportsSeen() < 2; ++attempt) {
    if (!log.waitFor("[audio-diag] playoutPull", std::chrono::seconds(30)))
      break;
    auto entries = log.entries();
    log.clear();
    seen.insert(seen.end(), entries.begin(), entries.end());
  }
  const bool two = reportsSeen() >= 2;
  thread->BlockingCall([&] {
    adm->StopPlayout();
    adm->Terminate();
    adm = nullptr;
  });
  ASSERT_TRUE(two) << "fewer than two playout reports";

  const std::regex re(
      "\\[audio-diag\\] playoutPull pulls=(\\d+) expect~(\\d+) reqMs=(\\d+) maxGap=(-?\\d+)ms "
      "wall=(\\d+)ms");
  int reports = 0;
  for (const auto& e : seen) {
    std::smatch m;
    if (!std::regex_search(e.text, m, re))
      continue;
    ++reports;
    EXPECT_EQ(e.severity, rtc::LS_WARNING);
    const int pulls = std::stoi(m[1]), expect = std::stoi(m[2]), req = std::stoi(m[3]);
    const int wall = std::stoi(m[5]);
    EXPECT_EQ(req, 10) << e.text;            // the device asks for 10 ms at a time
    EXPECT_GE(wall, 2000) << e.text;
    EXPECT_EQ(expect, wall / req) << e.text;
    EXPECT_GT(pulls, 0) << e.text;
    std::printf("%s\n", m[0].str().c_str());
  }
  EXPECT_GE(reports, 2);
}

}  // namespace
