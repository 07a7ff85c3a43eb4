// What the controller plays of the host, through the two real programs on machines with a sound
// server each: what the controller plays is recorded off its sink's monitor. "share_audio" in
// remote_client.json decides whether any of the host's sound leaves it.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/e2e/session_fixture.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"

namespace e2e {
namespace {

constexpr double kToneHz = 440;
constexpr double kLateToneHz = 660;
// The controller's default sink.
constexpr char kControllerSink[] = "speakers";

int peakOf(const test_support::PcmAudio& audio) {
  int peak = 0;
  for (int16_t sample : audio.samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  return peak;
}

class HostMediaTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The controller is a machine of its own: a sound server of its own, whose default sink it
    // plays to and nothing else does.
    TOVRELA_START_OR_SKIP(controller_pulse_.start({{kControllerSink}}));
    controller_.env["PULSE_SERVER"] = controller_pulse_.serverAddress();
  }

  // The media helpers of this process talk to the sound server in PULSE_SERVER when they start.
  std::unique_ptr<test_support::ScopedEnv> onHostSound() {
    return std::make_unique<test_support::ScopedEnv>("PULSE_SERVER", pulse_.serverAddress());
  }
  std::unique_ptr<test_support::ScopedEnv> onControllerSound() {
    return std::make_unique<test_support::ScopedEnv>("PULSE_SERVER", controller_pulse_.serverAddress());
  }

  // The host (with "share_audio" as given) and the controller in a paired session, up to the
  // host's picture on the controller.
  SessionView startSession(const std::string& share_audio, ChildProcess& host, ChildProcess& controller) {
    writeClientConfig(host_, share_audio);
    if (HasFatalFailure()) return {};
    startHost(host);
    if (HasFatalFailure()) return {};
    const Window main = startController(controller);
    if (HasFatalFailure() || main == 0) return {};
    const Window session = callAndPair(main, kPin);
    if (session == 0) return {};
    return waitForPicture(session);
  }

  void endPrograms(ChildProcess& host, ChildProcess& controller) {
    kill(host.pid(), SIGTERM);
    kill(controller.pid(), SIGTERM);
    EXPECT_EQ(exitCodeAfter(host), 0) << host_.logOf("host");
    EXPECT_EQ(exitCodeAfter(controller), 0) << controller_.logOf("controller");
  }

  test_support::PulseServer controller_pulse_;
};

TEST_F(HostMediaTest, WithoutShareAudioNoneOfTheHostsSoundLeavesIt) {
  setUpHostMachine();
  if (HasFatalFailure()) return;
  std::string error;
  // One tone plays before the session, another starts during it.
  test_support::PulseTonePlayer before;
  test_support::ToneSpec before_spec;
  before_spec.frequency = kToneHz;
  {
    const auto sound = onHostSound();
    ASSERT_TRUE(before.start(before_spec, "", &error)) << error;
  }
  ChildProcess host;
  ChildProcess controller;
  const SessionView view = startSession("0", host, controller);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(view.surface.empty());

  test_support::PulseRecorder recorder;
  {
    const auto sound = onControllerSound();
    ASSERT_TRUE(recorder.start(kControllerSink + std::string(".monitor"), 48000, 1, &error)) << error;
  }
  ASSERT_TRUE(recorder.waitForSeconds(3, 60));
  test_support::PulseTonePlayer during;
  test_support::ToneSpec during_spec;
  during_spec.frequency = kLateToneHz;
  {
    const auto sound = onHostSound();
    ASSERT_TRUE(during.start(during_spec, "", &error)) << error;
  }
  ASSERT_TRUE(recorder.waitForSeconds(7, 60));
  const test_support::PcmAudio heard = recorder.audio();
  // Nothing louder than -60 dBFS: no audio track, or one that carries silence.
  EXPECT_LT(peakOf(heard), 33) << test_support::measureTone(heard).describe() << "\n" << host_.logOf("host");
  recorder.stop();
  during.stop();
  before.stop();
  endPrograms(host, controller);
}

}  // namespace
}  // namespace e2e
