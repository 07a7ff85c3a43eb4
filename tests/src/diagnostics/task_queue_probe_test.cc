/*
 * Checks a task queue wrapper that logs where the queue's thread is when a posted task has to wait
 * too long. The stall tests block the thread through the inner queue, which the probe does not
 * see, then post to the probed queue and look for the report in the captured log. The others cover
 * the per-thread task record and the helpers that sample a thread's stack and turn addresses into
 * text.
 */
#include "diagnostics/task_queue_probe.h"

#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/linux/thread/plain_task_queue.h"
#include "tests/support/log_capture.h"

namespace halvo::diagnostics::task_queue_probe {
namespace {

constexpr std::chrono::milliseconds kWait(10000);

// Holds a thread inside a task until opened.
class Latch {
 public:
  // The wait gives up the mutex, so waitEntered and open can get in while the thread is held. Both
  // flags stay set, so it does not matter which side comes first.
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Tasks run in posting order, so once this marker has run, those posted earlier are done.
void drain(webrtc::TaskQueueBase* queue) {
  std::promise<void> done;
  queue->PostTask([&done] { done.set_value(); });
  done.get_future().wait();
}

// A probed queue with a way past the probe to its thread, as the stack's own work would take.
struct ProbedQueue {
  ProbedQueue() {
    auto plain = internal::createPlainTaskQueue("probed", 0);
    // The raw pointer is taken before the move; the probed queue owns the inner one from then on.
    inner = plain.get();
    probed = new ProbedTaskQueue(std::move(plain));
    probed->startProbe();
  }
  ~ProbedQueue() { probed->Delete(); }

  webrtc::TaskQueueBase* inner;
  ProbedTaskQueue* probed;
};

TEST(TaskQueueProbeTest, ReportsWhereTheQueueThreadIsWhileATaskWaits) {
  test_support::LogCapture log;
  ProbedQueue queue;
  // The first task tells the probe which thread is the queue's.
  drain(queue.probed);

  Latch busy;
  queue.inner->PostTask([&busy] { busy.hold(); });
  busy.waitEntered();
  std::promise<void> ran;
  queue.probed->PostTask([&ran] { ran.set_value(); });
  ASSERT_TRUE(log.waitFor("[EncQueueStack] task waiting ", kWait));
  busy.open();
  ran.get_future().wait();
  // One stall gives one report.
  EXPECT_EQ(queue.probed->reports(), 1);
  // The walk reached the code that kept the thread busy.
  EXPECT_TRUE(log.contains("us, queue thread at: "));
  EXPECT_TRUE(log.contains("diagnostics_tests+0x"));

  // A new stall is a new episode.
  log.clear();
  Latch again;
  queue.inner->PostTask([&again] { again.hold(); });
  again.waitEntered();
  queue.probed->PostTask([] {});
  EXPECT_TRUE(log.waitFor("[EncQueueStack] task waiting ", kWait));
  again.open();
  // Lets the waiting task run before the counter is read.
  drain(queue.probed);
  EXPECT_EQ(queue.probed->reports(), 2);
}

TEST(TaskQueueProbeTest, TasksRunOnTheQueueAndLeaveARecord) {
  ProbedQueue queue;
  std::promise<ThreadTaskLog> inside;
  drain(queue.probed);
  drain(queue.probed);
  queue.probed->PostTask([&inside, &queue] {
    EXPECT_EQ(webrtc::TaskQueueBase::Current(), queue.probed);
    inside.set_value(currentThreadTaskLog());
  });
  const ThreadTaskLog seen = inside.get_future().get();
  EXPECT_TRUE(seen.inTask);
  // The two drains count; the task taking the snapshot is still running and does not.
  EXPECT_EQ(seen.finished, 2u);
  EXPECT_EQ(seen.current.kind, 0);
  EXPECT_GT(seen.current.startUs, 0);
  EXPECT_GE(seen.ring[1].endUs, seen.ring[1].startUs);

  std::promise<int> delayed;
  queue.probed->PostDelayedTask([&delayed] { delayed.set_value(currentThreadTaskLog().current.kind); },
                                webrtc::TimeDelta::Millis(1));
  // Kind is 1 for a delayed task and 0 for a plain one.
  EXPECT_EQ(delayed.get_future().get(), 1);
}

TEST(TaskQueueProbeTest, FramesNameTheirModuleAndOffset) {
  const uintptr_t inside = reinterpret_cast<uintptr_t>(&drain);
  // The second address, 0x10, lies in no module, so it appears as an offset without a name.
  const std::string text = describeFrames({inside, 0x10});
  EXPECT_EQ(text.rfind("diagnostics_tests+0x", 0), 0u) << text;
  EXPECT_NE(text.find(" +0x10"), std::string::npos) << text;
}

TEST(TaskQueueProbeTest, SamplesAnotherThreadsStack) {
  Latch latch;
  std::promise<pid_t> tid;
  std::thread worker([&] {
    tid.set_value(gettid());
    latch.hold();
  });
  latch.waitEntered();
  // The worker stays inside hold until the sample is taken; opening the latch earlier would let
  // its thread end first.
  const std::vector<uintptr_t> frames = sampleThreadStack(tid.get_future().get(), 24);
  latch.open();
  worker.join();
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), 24u);
  EXPECT_NE(describeFrames(frames).find("diagnostics_tests+0x"), std::string::npos);
}

}  // namespace
}  // namespace halvo::diagnostics::task_queue_probe
