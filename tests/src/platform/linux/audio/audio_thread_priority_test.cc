#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/linux/audio/pulse_connection.h"
#include "platform/linux/audio/wasapi_render_device.h"
#include "rtc_base/platform_thread.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/thread_helpers.h"

namespace halvo::internal {
namespace {

// The calling thread's scheduling as the kernel reports it.
struct Scheduling {
  int policy = -1;          // without the reset-on-fork flag
  int priority = 0;         // 0 outside SCHED_FIFO and SCHED_RR
  bool resetOnFork = false;
  int spawnedPolicy = -1;   // that of a thread the calling thread starts
};

Scheduling currentScheduling() {
  Scheduling s;
  const int policy = sched_getscheduler(0);
  s.policy = policy & ~SCHED_RESET_ON_FORK;
  s.resetOnFork = (policy & SCHED_RESET_ON_FORK) != 0;
  sched_param param{};
  sched_getparam(0, &param);
  s.priority = s.policy == SCHED_FIFO || s.policy == SCHED_RR ? param.sched_priority : 0;
  std::thread([&] { s.spawnedPolicy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }).join();
  return s;
}

int currentRealtimePriority() { return currentScheduling().priority; }

// The priority the stack gives a thread of its own at `priority`.
int stackThreadPriority(rtc::ThreadPriority priority) {
  int found = -1;
  rtc::PlatformThread::SpawnJoinable([&] { found = currentRealtimePriority(); }, "stack-priority",
                                     rtc::ThreadAttributes().SetPriority(priority));
  return found;
}

// Where the process may schedule in real time, the stack runs its own threads there too, its
// ordinary ones included: an audio thread below them waits out their work, and a call's first
// packets (the receive stream's decoders, its network and worker threads) left a receiver's 15 ms
// of playout dry at its start. The audio thread takes the stack's real-time class, above the rest.
TEST(AudioThreadPriorityTest, AnAudioThreadRunsAboveEveryOrdinaryThreadOfTheStack) {
  int audio = -1;
  bool raised = false;
  std::thread([&] {
    raised = raiseAudioThreadPriority("AudioThreadPriorityTest");
    audio = currentRealtimePriority();
  }).join();
  if (!raised) GTEST_SKIP() << "real-time scheduling is not permitted here";
  const int normal = stackThreadPriority(rtc::ThreadPriority::kNormal);
  const int high = stackThreadPriority(rtc::ThreadPriority::kHigh);
  const int realtime = stackThreadPriority(rtc::ThreadPriority::kRealtime);
  ASSERT_GT(normal, 0) << "the stack did not schedule its thread in real time where this test may";
  EXPECT_GT(audio, normal);
  EXPECT_GT(audio, high);
  EXPECT_GE(audio, realtime);
}

// Drops CAP_SYS_NICE from the calling thread only (capabilities are per thread; the threads it
// starts inherit the drop).
bool dropNiceCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  caps[0].effective &= ~(1u << CAP_SYS_NICE);
  return syscall(SYS_capset, &header, caps) == 0;
}

// Without the right to the wanted 98, SCHED_FIFO is still open up to the soft limit: an audio
// thread left ordinary would run below every real-time thread of the stack (49 and up). The
// limit is handed in, since a machine's hard limit may not be raisable; the kernel's own allowance
// comes from the thread's priority before the call (a thread without CAP_SYS_NICE may take any
// priority up to it), set above each limit so that only the level the call chose can show.
TEST(AudioThreadPriorityTest, FallsBackToTheHighestPriorityTheLimitAllows) {
  if (!test_support::mayUseRealTime()) GTEST_SKIP() << "the process may not run real-time threads";
  constexpr int kBefore = 97;
  struct Case {
    rlim_t limit;
    bool raised;
    int priority;
  };
  const std::string levelLine = "AudioThreadPriorityTest: audio thread at real-time priority ";
  for (const Case& c : {Case{95, true, 95}, Case{1, true, 1}, Case{0, false, kBefore}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    test_support::LogCapture log;
    bool setUp = false, raised = false;
    int refusal = 0;
    Scheduling seen;
    std::thread([&] {
      sched_param param{};
      param.sched_priority = kBefore;
      setUp = sched_setscheduler(0, SCHED_FIFO, &param) == 0 && dropNiceCapability();
      if (!setUp) return;
      errno = 0;
      raised = raiseAudioThreadPriorityWithin("AudioThreadPriorityTest", c.limit);
      refusal = errno;
      seen = currentScheduling();
    }).join();
    ASSERT_TRUE(setUp) << "cannot drop CAP_SYS_NICE from a real-time thread";
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(seen.policy, SCHED_FIFO);
    EXPECT_EQ(seen.priority, c.priority);
    if (c.raised) {
      EXPECT_TRUE(log.contains(levelLine + std::to_string(c.priority) + ","))
          << "the line naming the level taken";
      EXPECT_TRUE(seen.resetOnFork);
      EXPECT_EQ(seen.spawnedPolicy, SCHED_OTHER)
          << "a thread the audio thread starts inherited its class";
    } else {
      EXPECT_EQ(refusal, EPERM) << "the refusal's errno";
      EXPECT_FALSE(log.contains(levelLine));
    }
  }
}

// What an audio thread got in a child without CAP_SYS_NICE and with a lowered RLIMIT_RTPRIO.
struct LimitedOutcome {
  bool setUp = false;  // the child could set the limit and drop the capability
  bool raised = false;
  Scheduling scheduling;
  bool loggedLevel = false;
};

// How the child hands its outcome back: one line on its output, beside whatever it logs.
constexpr char kOutcomeTag[] = "limited audio thread outcome:";
constexpr char kOutcomeFormat[] = "%d %d %d %d %d %d %d";

// The child's side of raiseUnderLimit(), run only there, in this program started afresh: a forked
// copy of the test process, whose other threads may hold any lock, could run nothing but
// async-signal-safe calls, and this logs and starts a thread. TOVRELA_TEST_RTPRIO_LIMIT is the
// limit, TOVRELA_TEST_LEVEL_LINE the log line looked for.
TEST(AudioThreadUnderLimit, DISABLED_RaisesInAProcessOfItsOwn) {
  const char* limitText = std::getenv("TOVRELA_TEST_RTPRIO_LIMIT");
  const char* levelLine = std::getenv("TOVRELA_TEST_LEVEL_LINE");
  ASSERT_TRUE(limitText != nullptr && levelLine != nullptr) << "runs only as raiseUnderLimit()'s child";
  const rlim_t limit = std::strtoull(limitText, nullptr, 10);
  LimitedOutcome seen;
  const rlimit rtprio{limit, limit};
  seen.setUp = setrlimit(RLIMIT_RTPRIO, &rtprio) == 0 && dropNiceCapability();
  if (seen.setUp) {
    test_support::LogCapture log;
    std::thread([&] {
      seen.raised = raiseAudioThreadPriority("AudioThreadPriorityTest");
      seen.scheduling = currentScheduling();
    }).join();
    seen.loggedLevel = log.contains(levelLine);
  }
  std::printf("\n%s ", kOutcomeTag);
  std::printf(kOutcomeFormat, seen.setUp, seen.raised, seen.scheduling.policy, seen.scheduling.priority,
              seen.scheduling.resetOnFork, seen.scheduling.spawnedPolicy, seen.loggedLevel);
  std::printf("\n");
  std::fflush(stdout);
}

// Raises an audio thread in a child whose RLIMIT_RTPRIO is `limit` and which has given up
// CAP_SYS_NICE (only the limit lets it into real time then); the child is this program, started
// by exec to run the test above. Nothing when the child did not answer; `output` is what it wrote.
std::optional<LimitedOutcome> raiseUnderLimit(rlim_t limit, const std::string& loggedLevel, std::string* output) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return std::nullopt;
  const test_support::ToolResult run = test_support::runTool(
      {self, "--gtest_filter=AudioThreadUnderLimit.*", "--gtest_also_run_disabled_tests"},
      {{"TOVRELA_TEST_RTPRIO_LIMIT", std::to_string(limit)}, {"TOVRELA_TEST_LEVEL_LINE", loggedLevel}},
      std::chrono::seconds(30));
  *output = run.output;
  const size_t tag = run.output.find(kOutcomeTag);
  if (!run.ok() || tag == std::string::npos) return std::nullopt;
  int fields[7];
  if (std::sscanf(run.output.c_str() + tag + sizeof(kOutcomeTag) - 1, kOutcomeFormat, &fields[0], &fields[1],
                  &fields[2], &fields[3], &fields[4], &fields[5], &fields[6]) != 7) {
    return std::nullopt;
  }
  LimitedOutcome outcome;
  outcome.setUp = fields[0] != 0;
  outcome.raised = fields[1] != 0;
  outcome.scheduling.policy = fields[2];
  outcome.scheduling.priority = fields[3];
  outcome.scheduling.resetOnFork = fields[4] != 0;
  outcome.scheduling.spawnedPolicy = fields[5];
  outcome.loggedLevel = fields[6] != 0;
  return outcome;
}

// The same through the process's own limit, where the test may set it (raising the hard limit
// takes CAP_SYS_RESOURCE).
TEST(AudioThreadPriorityTest, TakesTheProcessLimitWithoutTheRightToMore) {
  if (!test_support::mayUseRealTime()) GTEST_SKIP() << "the process may not run real-time threads";
  struct Case {
    rlim_t limit;
    bool raised;
    int priority;  // 0: ordinary
    bool logsTheLevel;
  };
  const std::string levelLine = "AudioThreadPriorityTest: audio thread at real-time priority ";
  std::string unset;
  for (const Case& c : {Case{95, true, 95, true}, Case{99, true, 98, false},
                        Case{0, false, 0, false}}) {
    SCOPED_TRACE("RLIMIT_RTPRIO " + std::to_string(c.limit));
    std::string output;
    const std::optional<LimitedOutcome> answer =
        raiseUnderLimit(c.limit, levelLine + std::to_string(c.priority) + ",", &output);
    ASSERT_TRUE(answer.has_value()) << "the child did not report within 30 s:\n" << output;
    const LimitedOutcome& outcome = *answer;
    if (!outcome.setUp) {
      unset += " " + std::to_string(c.limit);
      continue;
    }
    EXPECT_EQ(outcome.raised, c.raised);
    EXPECT_EQ(outcome.scheduling.policy, c.raised ? SCHED_FIFO : SCHED_OTHER);
    EXPECT_EQ(outcome.scheduling.priority, c.priority);
    EXPECT_EQ(outcome.loggedLevel, c.logsTheLevel) << "the line naming the level taken";
    if (c.raised) {
      EXPECT_TRUE(outcome.scheduling.resetOnFork);
      EXPECT_EQ(outcome.scheduling.spawnedPolicy, SCHED_OTHER);
    }
  }
  if (!unset.empty()) GTEST_SKIP() << "cannot set RLIMIT_RTPRIO in a child to" << unset;
}

// Reports the scheduling of the thread that first configures it: the render device's pump.
class SchedulingProbeSource : public AudioRenderSource {
 public:
  int sourceRate() const override { return 48000; }
  int sourceChannels() const override { return 2; }
  void configureOutput(int, int, double) override {
    if (!reported_) {
      reported_ = true;
      pump_.set_value(currentScheduling());
    }
  }
  int fill(void*, int, bool) override { return 0; }
  std::future<Scheduling> pump() { return pump_.get_future(); }

 private:
  bool reported_ = false;
  std::promise<Scheduling> pump_;
};

// The local render pump refills a 50 ms buffer, as tight as the capture and output threads'.
TEST(AudioThreadPriorityTest, TheRenderPumpRunsInTheAudioThreadsClass) {
  Scheduling audio;
  std::thread([&] {
    if (raiseAudioThreadPriority("AudioThreadPriorityTest")) audio = currentScheduling();
  }).join();
  if (audio.policy != SCHED_FIFO) GTEST_SKIP() << "real-time scheduling is not permitted here";
  test_support::PulseServer server;
  TOVRELA_START_OR_SKIP(server.start({{"speakers"}}));
  SchedulingProbeSource source;
  std::future<Scheduling> pumped = source.pump();
  WasapiRenderDevice device;
  ASSERT_EQ(device.open(&source), 0);
  ASSERT_EQ(device.start(), 0);
  ASSERT_EQ(pumped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the pump never configured its output";
  const Scheduling pump = pumped.get();
  device.stop();
  device.close();
  EXPECT_EQ(pump.policy, SCHED_FIFO);
  EXPECT_EQ(pump.priority, audio.priority);
  EXPECT_TRUE(pump.resetOnFork);
  EXPECT_EQ(pump.spawnedPolicy, SCHED_OTHER);
}

}  // namespace
}  // namespace halvo::internal
