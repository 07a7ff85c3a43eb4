#include "gtest/gtest.h"
#include "runtime/stack_smoke_check.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"

namespace halvo::internal {
namespace {

constexpr int kTimeoutMs = 60000;

// The stack inside libTovrelaSDK.so connects two peers over loopback and delivers a data-channel
// message. A PulseAudio server runs as for every audio-capable test, though the check itself
// must not need one.
TEST(StackSmokeTest, DeliversADataChannelMessageBetweenTwoPeersOverLoopback) {
  test_support::PulseServer pulse;
  TOVRELA_START_OR_SKIP(pulse.start());
  char failure[512] = "untouched";
  EXPECT_EQ(tovrela_stack_smoke_check(kTimeoutMs, failure, sizeof(failure)), 1) << failure;
  EXPECT_STREQ(failure, "");
}

// The dummy audio device keeps the factory independent of a sound server.
TEST(StackSmokeTest, WorksWithoutAnyPulseAudioServer) {
  test_support::ScopedEnv no_pulse("PULSE_SERVER", "unix:/nonexistent/tovrela-no-pulse");
  char failure[512] = "";
  int result = tovrela_stack_smoke_check(kTimeoutMs, failure, sizeof(failure));
  no_pulse.restore();
  EXPECT_EQ(result, 1) << failure;
}

}  // namespace
}  // namespace halvo::internal
