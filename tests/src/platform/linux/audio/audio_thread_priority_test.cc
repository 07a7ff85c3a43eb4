#include <pthread.h>
#include <sched.h>

#include <thread>

#include "gtest/gtest.h"
#include "platform/linux/audio/pulse_connection.h"
#include "rtc_base/platform_thread.h"

namespace halvo::internal {
namespace {

// The real-time priority of the calling thread; 0 outside SCHED_FIFO and SCHED_RR.
int currentRealtimePriority() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return -1;
  return policy == SCHED_FIFO || policy == SCHED_RR ? param.sched_priority : 0;
}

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
    raised = raiseAudioThreadPriority();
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

}  // namespace
}  // namespace halvo::internal
