/*
 * Exercises an executor that runs tasks one at a time on its own thread: its name and scheduling,
 * task order, delays, blocking calls, stopping and destruction. Helpers make the timing
 * predictable by holding the queue thread in a task or by signalling when a task object is
 * destroyed. Many tasks capture a test's local variables by reference, so a test has to wait
 * through call(), flush() or a future before it reads them or returns.
 */
#include "runtime/executor.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "rtc_base/time_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_helpers.h"

namespace halvo::internal {
namespace {

using ::testing::ElementsAre;
using test_support::Journal;
using test_support::kernelThreadName;
using test_support::mayUseRealTime;
using test_support::Signal;

// Notifies when destroyed, so a test sees a task go without having to run it.
struct Sentinel {
  explicit Sentinel(Signal* destroyed) : destroyed(destroyed) {}
  // Tasks own a Sentinel through a unique_ptr, so moving the task leaves the old copy empty and
  // the signal fires once, when the task itself is destroyed. The Signal must outlive the task.
  ~Sentinel() { destroyed->notify(); }
  Signal* destroyed;
};

std::vector<test_support::LogCapture::Entry> linesStartingWith(const test_support::LogCapture& log,
                                                               const std::string& prefix) {
  std::vector<test_support::LogCapture::Entry> found;
  for (auto& entry : log.entries()) {
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    if (entry.text.rfind(prefix, 0) == 0) {
      found.push_back(std::move(entry));
    }
  }
  return found;
}

// Holds the executor's thread until released, so the test can line tasks up behind it.
class Blocker {
 public:
  // Returns once the blocking task is running, so whatever is posted next must queue behind it.
  // The executor must be running: a stopped one drops the post, and the wait would not end. The
  // task uses this object, so release() has to be called and the task finished before the Blocker
  // goes out of scope.
  explicit Blocker(Executor& executor) {
    executor.post([this] {
      running_.notify();
      release_.wait();
      // Set as the task's last step, so a flush that returns with this still false did not wait
      // for the task.
      finished_.store(true);
    });
    running_.wait();
  }
  void release() { release_.notify(); }
  bool finished() const { return finished_.load(); }

 private:
  Signal running_, release_;
  std::atomic<bool> finished_{false};
};

TEST(ExecutorTest, CreateLogsTheNameAndHandsItToTheQueueThread) {
  struct Case {
    const char* name;
    std::string expected;
  };
  // A null name falls back to "executor", both for the thread and in the log line.
  for (const Case& c : {Case{"engine_ctrl", "engine_ctrl"}, Case{nullptr, "executor"}}) {
    SCOPED_TRACE(c.expected);
    // Installed before create() so that it catches the start line, and renewed each round so that
    // exactly one line is expected.
    test_support::LogCapture log;
    std::shared_ptr<Executor> executor = Executor::create(c.name, 0);
    ASSERT_NE(executor, nullptr);
    EXPECT_TRUE(executor->isRunning());
    std::string thread_name;
    // call() waits for the task, so thread_name is written before it is read. The second argument
    // is the value call() returns when the task is not run.
    executor->call(
        [&] {
          thread_name = kernelThreadName();
          return 0;
        },
        -1);
    EXPECT_EQ(thread_name, c.expected);
    const auto lines = linesStartingWith(log, "Executor: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Executor: " + c.expected + " started");
    EXPECT_EQ(lines[0].severity, rtc::LS_INFO);
  }
}

struct Scheduling {
  int policy;
  int rt_priority;
  int nice;
  bool operator==(const Scheduling&) const = default;
};

Scheduling queueThreadScheduling(int priority) {
  std::shared_ptr<Executor> executor = Executor::create("sched-probe", priority);
  Scheduling seen{};
  executor->call(
      [&] {
        // The values are read inside the task because 0 means the calling thread here, and on
        // Linux the nice value belongs to a thread as well, hence gettid().
        sched_param param{};
        sched_getparam(0, &param);
        // Linux reports the reset-on-fork flag in the same number as the policy, so it is masked
        // off to leave the plain policy.
        seen = Scheduling{sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, param.sched_priority,
                          getpriority(PRIO_PROCESS, gettid())};
        return 0;
      },
      -1);
  return seen;
}

TEST(ExecutorTest, OnlyPriorityOneAsksForAHighPriorityQueue) {
  const Scheduling normal = queueThreadScheduling(0);
  // Values next to 1 on either side must give the same scheduling as 0, which shows that priority
  // is not treated as a scale.
  EXPECT_EQ(queueThreadScheduling(2), normal);
  EXPECT_EQ(queueThreadScheduling(-1), normal);
  const Scheduling high = queueThreadScheduling(1);
  if (mayUseRealTime()) {
    EXPECT_NE(high.policy, SCHED_OTHER);
    EXPECT_GT(high.rt_priority, normal.rt_priority);
  } else {
    // Without permission for real-time scheduling the request must fall back quietly to a normal
    // queue instead of failing.
    EXPECT_EQ(high, normal);
  }
}

// Threads inherit their creator's scheduling. As root the stack's own queues put a normal queue in
// the real-time class, and the engine's network, worker and capture threads, started from its
// tasks, ran above the X server they read and draw through.
TEST(ExecutorTest, ANormalQueueAndTheThreadsItStartsRunInTheOrdinaryClass) {
  struct Case {
    int priority;
    int own_policy;
  };
  const bool real_time = mayUseRealTime();
  for (const Case c : {Case{0, SCHED_OTHER}, Case{1, real_time ? SCHED_FIFO : SCHED_OTHER}}) {
    SCOPED_TRACE(c.priority);
    std::shared_ptr<Executor> executor = Executor::create("class-probe", c.priority);
    ASSERT_NE(executor, nullptr);
    int own = -1;
    int spawned = -1;
    executor->call(
        [&] {
          own = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
          // Started from the queue's task, so it would inherit the queue's class by default. It
          // must end up in the ordinary class even when the queue itself runs as SCHED_FIFO. The
          // join makes sure spawned is written before call() returns.
          std::thread([&] { spawned = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }).join();
          return 0;
        },
        -1);
    EXPECT_EQ(own, c.own_policy);
    EXPECT_EQ(spawned, SCHED_OTHER);
  }
}

TEST(ExecutorTest, PostsRunInOrderOnTheQueueThread) {
  std::shared_ptr<Executor> executor = Executor::create("order", 0);
  Journal journal;
  std::atomic<bool> on_caller_thread{false};
  const std::thread::id caller = std::this_thread::get_id();
  for (const char* name : {"A", "B", "C"}) {
    // The name is captured by value because the loop variable has moved on by the time the task
    // runs.
    executor->post([&, name] {
      journal.add(name);
      if (std::this_thread::get_id() == caller) {
        on_caller_thread.store(true);
      }
    });
  }
  executor->flush();
  EXPECT_THAT(journal.events(), ElementsAre("A", "B", "C"));
  EXPECT_FALSE(on_caller_thread.load());
}

TEST(ExecutorTest, NegativeDelayBehavesAsZero) {
  std::shared_ptr<Executor> executor = Executor::create("delay-zero", 0);
  Journal journal;
  // With the thread held, the four tasks are queued before the first one can run, so the journal
  // shows queue order and not how fast the test posted. Delays of -5 and 0 must keep their place
  // between the plain posts.
  Blocker blocker(*executor);
  executor->post([&] { journal.add("before"); });
  executor->postDelayed([&] { journal.add("negative"); }, -5);
  executor->postDelayed([&] { journal.add("zero"); }, 0);
  executor->post([&] { journal.add("after"); });
  blocker.release();
  executor->flush();
  EXPECT_THAT(journal.events(), ElementsAre("before", "negative", "zero", "after"));
}

TEST(ExecutorTest, DelayedTaskNeverRunsBeforeItsDelayOnTheQueueClock) {
  std::shared_ptr<Executor> executor = Executor::create("delay", 0);
  for (int delay_ms : {1, 5, 12}) {
    // Read before posting, so the measured span includes the full delay. A 5 ms delay has to show
    // at least 5000 microseconds.
    const int64_t posted_before = rtc::TimeMicros();
    std::promise<int64_t> ran_at;
    executor->postDelayed([&] { ran_at.set_value(rtc::TimeMicros()); }, delay_ms);
    EXPECT_GE(ran_at.get_future().get() - posted_before, int64_t{delay_ms} * 1000)
        << "delay " << delay_ms << " ms";
  }
}

TEST(ExecutorTest, CallRunsOnTheQueueAndReturnsTheResult) {
  std::shared_ptr<Executor> executor = Executor::create("call", 0);
  std::thread::id ran_on;
  EXPECT_EQ(executor->call(
                [&] {
                  ran_on = std::this_thread::get_id();
                  return 42;
                },
                -1),
            42);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(ExecutorTest, CallAndFlushFromTheExecutorsOwnTaskDoNotWaitForThemselves) {
  std::shared_ptr<Executor> executor = Executor::create("reentrant", 0);
  Journal journal;
  Blocker blocker(*executor);
  executor->post([&] { journal.add("queued earlier"); });
  std::promise<std::pair<int, bool>> outcome;
  executor->post([&] {
    const std::thread::id outer = std::this_thread::get_id();
    bool same_thread = false;
    // Called from the queue's own thread, so waiting for a queued task would deadlock. The task
    // runs inline instead, ahead of "queued later", which is already waiting.
    const int value = executor->call(
        [&] {
          same_thread = std::this_thread::get_id() == outer;
          journal.add("inline call");
          return 7;
        },
        -1);
    // For the same reason this flush returns without waiting for the tasks behind it, and "after
    // flush" comes before "queued later".
    executor->flush();
    journal.add("after flush");
    outcome.set_value({value, same_thread});
  });
  executor->post([&] { journal.add("queued later"); });
  blocker.release();

  const auto [value, same_thread] = outcome.get_future().get();
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(same_thread);
  executor->flush();
  EXPECT_THAT(journal.events(),
              ElementsAre("queued earlier", "inline call", "after flush", "queued later"));
}

TEST(ExecutorTest, CallPassesTheTasksExceptionToTheCaller) {
  std::shared_ptr<Executor> executor = Executor::create("throwing", 0);
  // The exception crosses from the queue thread to the caller; the fallback value -1 does not hide
  // it.
  EXPECT_THROW(executor->call([]() -> int { throw std::runtime_error("posted"); }, -1),
               std::runtime_error);

  std::promise<bool> inline_threw;
  executor->post([&] {
    try {
      // The inline path must throw as well. The exception is caught inside the task, so it does
      // not leave the queue thread's task.
      executor->call([]() -> int { throw std::runtime_error("inline"); }, -1);
      inline_threw.set_value(false);
    } catch (const std::runtime_error&) {
      inline_threw.set_value(true);
    }
  });
  EXPECT_TRUE(inline_threw.get_future().get());
}

TEST(ExecutorTest, StoppedExecutorDropsNewWorkUntilStartedAgain) {
  std::shared_ptr<Executor> executor = Executor::create("stopped", 0);
  executor->stop();
  EXPECT_FALSE(executor->isRunning());

  std::atomic<int> runs{0};
  Signal posted_gone, delayed_gone;
  executor->post([&runs, s = std::make_unique<Sentinel>(&posted_gone)] { runs.fetch_add(1); });
  executor->postDelayed([&runs, s = std::make_unique<Sentinel>(&delayed_gone)] { runs.fetch_add(1); },
                        0);
  // Dropped on the spot, not queued.
  EXPECT_TRUE(posted_gone.notified());
  EXPECT_TRUE(delayed_gone.notified());
  // On a stopped executor call() returns its fallback without waiting, here -7 in place of the
  // task's 1.
  EXPECT_EQ(executor->call(
                [&] {
                  runs.fetch_add(1);
                  return 1;
                },
                -7),
            -7);

  // Restarting accepts new work but does not bring back what was dropped, so runs is still 0 at
  // the end.
  executor->start();
  EXPECT_TRUE(executor->isRunning());
  EXPECT_EQ(executor->call([] { return 5; }, -7), 5);
  executor->flush();
  EXPECT_EQ(runs.load(), 0);
}

TEST(ExecutorTest, TasksQueuedBeforeStopAreSkippedAndFlushWaitsForThem) {
  std::shared_ptr<Executor> executor = Executor::create("draining", 0);
  std::atomic<int> runs{0};
  Blocker blocker(*executor);
  executor->post([&] { runs.fetch_add(1); });
  executor->postDelayed([&] { runs.fetch_add(1); }, 0);
  // Whether this call's task gets queued before or after the stop, it must not run.
  std::future<int> call_result = std::async(std::launch::async, [&] {
    return executor->call(
        [&] {
          runs.fetch_add(1);
          return 1;
        },
        -3);
  });
  // The Blocker still holds the queue thread at this point, so stop() must return without waiting
  // for the running task.
  executor->stop();

  // A flush on a stopped executor must still wait for the task in progress. It reports finished()
  // right after returning, which is false if it came back early.
  std::future<bool> blocker_done_at_flush = std::async(std::launch::async, [&] {
    executor->flush();
    return blocker.finished();
  });
  blocker.release();

  EXPECT_TRUE(blocker_done_at_flush.get());
  EXPECT_EQ(call_result.get(), -3);
  executor->flush();
  EXPECT_EQ(runs.load(), 0);
}

TEST(ExecutorTest, DestroyingTheExecutorDiscardsWaitingTasks) {
  std::shared_ptr<Executor> executor = Executor::create("discarding", 0);
  std::atomic<int> runs{0};
  Signal gone;
  // The one-hour delay makes sure the task is still waiting when the executor goes.
  executor->postDelayed([&runs, s = std::make_unique<Sentinel>(&gone)] { runs.fetch_add(1); },
                        3600 * 1000);
  // This drops the test's reference to the executor. The signal is checked without waiting, so the
  // task must be destroyed before reset() returns.
  executor.reset();
  EXPECT_TRUE(gone.notified());
  EXPECT_EQ(runs.load(), 0);
}

TEST(ExecutorTest, ConcurrentPostsAndCallsRunOneAtATime) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::shared_ptr<Executor> executor = Executor::create("busy", 0);
  // Touched only by tasks; a second task running alongside would be a data race.
  int64_t total = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        executor->post([&] { ++total; });
        // The incremented value comes back from the task and is at least 1, so a result of -1
        // would show a call that was not run.
        EXPECT_GT(executor->call([&] { return static_cast<int>(++total); }, -1), 0);
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  executor->flush();
  // The total is read on the queue thread like each other access to it. Four threads doing 300
  // rounds of one post and one call give 2400; a smaller number means lost work or overlapping
  // increments.
  EXPECT_EQ(executor->call([&] { return static_cast<int>(total); }, -1),
            kThreads * kPerThread * 2);
}

}  // namespace
}  // namespace halvo::internal
