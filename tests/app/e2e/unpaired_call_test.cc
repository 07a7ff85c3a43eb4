// What the host gives a caller that has not paired: nothing. The real program hosts, with and
// without "share_audio" and with and without a microphone on its machine, while its desktop plays
// a tone. A caller in a process of its own calls it, gets as far as the PIN and waits there: it
// receives no packet of the host's audio or video, and the host has no recording stream on its
// sound server. Once the caller types the PIN the host's picture comes, and its sound too when
// "share_audio" says so; without it the host still records and sends no sound.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/e2e/listening_caller.h"
#include "tests/app/e2e/session_fixture.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"

namespace e2e {
namespace {

// How long the call is watched on each side of pairing. The silence the host used to send went
// out at some 50 packets a second from the first second of the call.
constexpr int64_t kWatchedSeconds = 4;

std::vector<test_support::SourceOutput> recordingsOf(const test_support::PulseServer& pulse, pid_t pid) {
  std::vector<test_support::SourceOutput> outputs = pulse.sourceOutputs();
  outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                               [pid](const test_support::SourceOutput& output) { return output.pid != pid; }),
                outputs.end());
  return outputs;
}

std::string describeRecordings(const std::vector<test_support::SourceOutput>& outputs) {
  std::ostringstream text;
  text << outputs.size() << " recording stream(s):";
  for (const test_support::SourceOutput& output : outputs) {
    text << " #" << output.index << " on " << output.source << (output.corked ? " (corked)" : "");
  }
  return text.str();
}

std::string describeCounts(const std::vector<ListeningCaller::Received>& counts) {
  std::ostringstream text;
  text << "packets received (second: audio/video):";
  for (const ListeningCaller::Received& count : counts) {
    text << " " << count.seconds << ": " << count.audio << "/" << count.video;
  }
  return text.str();
}

class UnpairedCallTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The caller is a machine of its own: what it plays of the host must not reach the host's
    // desktop sound. It starts last, so this process's sound clients go to it unless told.
    TOVRELA_START_OR_SKIP(caller_pulse_.start({{"caller_speakers"}}));
  }

  test_support::PulseServer caller_pulse_;
};

TEST_F(UnpairedCallTest, NothingOfTheHostReachesACallerBeforePairing) {
  setUpHostMachine();
  if (HasFatalFailure()) return;
  // The desktop plays throughout, from a program that is not the host's own.
  test_support::PulseTonePlayer tone;
  std::string error;
  {
    test_support::ScopedEnv sound("PULSE_SERVER", pulse_.serverAddress());
    ASSERT_TRUE(tone.start(test_support::ToneSpec(), "", &error)) << error;
  }

  struct Case {
    const char* share_audio;
    bool microphone;  // a microphone on the host's machine, its default source
  };
  const Case cases[] = {{"0", false}, {"0", true}, {"1", true}};
  int run = 0;
  bool microphone = false;
  for (const Case& c : cases) {
    const std::string name = "host-" + std::to_string(run++);
    SCOPED_TRACE(name + ": share_audio " + c.share_audio + (c.microphone ? ", microphone" : ", no microphone"));
    if (c.microphone && !microphone) {
      ASSERT_TRUE(pulse_.addSineSource("microphone", 440));
      ASSERT_TRUE(pulse_.pactl({"set-default-source", "microphone"}).ok());
      microphone = true;
    }
    writeClientConfig(host_, c.share_audio);
    ChildProcess host;
    startHost(host, name);
    if (HasFatalFailure()) return;
    const int host_peer = service_.peerServer().peerIdOfDevice(host_device_);

    ListeningCaller caller;
    ASSERT_TRUE(caller.start(service_.peerServer().url(), kSignalingKey, "listening-caller-" + std::to_string(run),
                             host_peer, pki_.makeSubdir(name + "-caller"), &error))
        << error;
    ASSERT_TRUE(caller.waitForLine("pin-asked")) << caller.describe() << host_.logOf(name);

    // Unpaired: the host answered, asked for the PIN and waits. Its picture and sound stay home,
    // and it records nothing.
    const std::vector<ListeningCaller::Received> so_far = caller.received();
    const int64_t from = so_far.empty() ? 0 : so_far.back().seconds;
    const auto watched =
        caller.waitForReceived([&](const ListeningCaller::Received& count) { return count.seconds >= from + kWatchedSeconds; });
    ASSERT_TRUE(watched) << caller.describe();
    EXPECT_EQ(describeRecordings(recordingsOf(pulse_, host.pid())), describeRecordings({})) << host_.logOf(name);
    const std::vector<ListeningCaller::Received> unpaired = caller.received();
    // The caller's stack lists the host's streams from the answer on: a count of 0 is a count.
    EXPECT_EQ(watched->audio, 0) << describeCounts(unpaired);
    EXPECT_EQ(watched->video, 0) << describeCounts(unpaired);
    for (const ListeningCaller::Received& count : unpaired) {
      EXPECT_LE(count.audio, 0) << describeCounts(unpaired);
      EXPECT_LE(count.video, 0) << describeCounts(unpaired);
    }

    // Paired: the picture comes; the desktop's sound only when shared.
    caller.typePin(kPin);
    ASSERT_TRUE(caller.waitForLine("paired")) << caller.describe() << host_.logOf(name);
    const auto picture = caller.waitForReceived([](const ListeningCaller::Received& count) { return count.video > 0; });
    ASSERT_TRUE(picture) << "the host's picture never came\n" << caller.describe() << host_.logOf(name);
    if (c.share_audio == std::string("1")) {
      EXPECT_TRUE(caller.waitForReceived([](const ListeningCaller::Received& count) { return count.audio > 0; }))
          << "the host's sound never came\n"
          << caller.describe() << host_.logOf(name);
      const std::vector<test_support::SourceOutput> recordings = recordingsOf(pulse_, host.pid());
      EXPECT_FALSE(recordings.empty()) << "the host shares the desktop's sound without recording it";
      for (const test_support::SourceOutput& recording : recordings) {
        EXPECT_EQ(recording.source, "tovrela_sink.monitor") << describeRecordings(recordings);
      }
    } else {
      const auto later = caller.waitForReceived(
          [&](const ListeningCaller::Received& count) { return count.seconds >= picture->seconds + kWatchedSeconds; });
      ASSERT_TRUE(later) << caller.describe();
      EXPECT_EQ(later->audio, 0) << describeCounts(caller.received());
      EXPECT_EQ(describeRecordings(recordingsOf(pulse_, host.pid())), describeRecordings({})) << host_.logOf(name);
    }

    EXPECT_EQ(caller.hangUp(), 0) << caller.describe();
    kill(host.pid(), SIGTERM);
    EXPECT_EQ(exitCodeAfter(host), 0) << host_.logOf(name);
  }
  tone.stop();
}

}  // namespace
}  // namespace e2e
