/*
 * Exercises a Linux task queue that runs posted tasks one after another on its own thread. A test
 * builds a queue, posts tasks that write to a journal or fill a promise, waits for the last one it
 * needs and compares the outcome. Two tests hold the queue thread with a blocker task until the
 * whole set is posted, and two use a hand-moved clock to decide when a delayed task is due. The
 * others run on the real clock.
 */
#include "platform/linux/thread/plain_task_queue.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/task_queue/task_queue_base.h"
#include "api/units/time_delta.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_helpers.h"

namespace halvo::internal {
namespace {

using ::testing::ElementsAre;
using test_support::Journal;
using test_support::kernelThreadName;
using test_support::mayUseRealTime;
using test_support::Signal;
using webrtc::TimeDelta;

using QueuePtr = std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>;

// The pointer's deleter calls Delete() instead of the destructor, so leaving the scope or calling
// reset() takes the queue's own shutdown path.
QueuePtr makeQueue(PlainTaskQueue::Clock clock = plainTaskQueueClockUs, int priority = 0) {
  return QueuePtr(new PlainTaskQueue("plain-test", priority, std::move(clock)));
}

// A clock the test moves by hand; the queue may read it from its thread at any time.
class FakeClock {
 public:
  explicit FakeClock(int64_t start_us) : now_(std::make_shared<std::atomic<int64_t>>(start_us)) {}
  PlainTaskQueue::Clock clock() const {
    // The function holds its own share of the counter, so it stays valid for a queue that outlives
    // the FakeClock, and the atomic lets the test move the time while the queue thread reads it.
    return [now = now_] { return now->load(); };
  }
  void set(int64_t us) { now_->store(us); }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_;
};

// Remembers on which thread it was destroyed.
struct Sentinel {
  explicit Sentinel(std::promise<std::thread::id> destroyed_on)
      : destroyed_on(std::move(destroyed_on)) {}
  // A promise takes a value once, so exactly one Sentinel must stand for a task. The promise
  // member rules out copies and this destructor suppresses the implicit move, which is why the
  // tasks below hold the Sentinel through a unique_ptr.
  ~Sentinel() { destroyed_on.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id> destroyed_on;
};

// Texts of every captured line.
std::vector<std::string> capturedTexts(const test_support::LogCapture& log) {
  std::vector<std::string> texts;
  for (auto& entry : log.entries()) {
    texts.push_back(std::move(entry.text));
  }
  return texts;
}

TEST(PlainTaskQueueTest, ImmediateTasksRunInPostingOrderAndNestedPostsAfterTheCurrentTask) {
  QueuePtr queue = makeQueue();
  Journal journal;
  Signal blocker_running, release_blocker, done;
  // Both tasks wait behind the blocker, so B is queued before A posts C.
  queue->PostTask([&] {
    blocker_running.notify();
    release_blocker.wait();
  });
  blocker_running.wait();
  queue->PostTask([&] {
    journal.add("A");
    // Posted from inside A while B already waits, so C lands behind B. A queue that ran nested
    // posts on the spot would give A, C, B.
    queue->PostTask([&] {
      journal.add("C");
      done.notify();
    });
  });
  queue->PostTask([&] { journal.add("B"); });
  release_blocker.notify();
  done.wait();
  EXPECT_THAT(journal.events(), ElementsAre("A", "B", "C"));
}

TEST(PlainTaskQueueTest, DueDelayedTasksRunBeforeWaitingImmediateOnesAndTiesKeepPostingOrder) {
  FakeClock clock(1000);
  QueuePtr queue = makeQueue(clock.clock());
  Journal journal;
  Signal blocker_running, release_blocker, done;
  queue->PostTask([&] {
    blocker_running.notify();
    release_blocker.wait();
    journal.add("blocker");
  });
  // The blocker must be running before the clock moves. If it were still waiting at 2000, the
  // delayed tasks would be due as well and could run ahead of it.
  blocker_running.wait();

  // At clock 1000 these become due at 1500, 1500 and 1200. C is posted last of the three but sorts
  // first by due time, while A and B tie and fall back on posting order.
  queue->PostDelayedTask([&] { journal.add("A (due 1500)"); }, TimeDelta::Micros(500));
  queue->PostDelayedTask([&] { journal.add("B (due 1500)"); }, TimeDelta::Micros(500));
  queue->PostDelayedHighPrecisionTask([&] { journal.add("C (due 1200)"); },
                                      TimeDelta::Micros(200));
  queue->PostTask([&] {
    journal.add("immediate");
    done.notify();
  });
  // The jump to 2000 makes all three due before the queue picks its next task, so they go ahead of
  // the immediate task that is already waiting.
  clock.set(2000);
  release_blocker.notify();
  done.wait();

  EXPECT_THAT(journal.events(),
              ElementsAre("blocker", "C (due 1200)", "A (due 1500)", "B (due 1500)", "immediate"));
}

TEST(PlainTaskQueueTest, DelayedTaskNeverRunsBeforeItsDueTime) {
  FakeClock clock(1000);
  QueuePtr queue = makeQueue(clock.clock());
  Journal journal;
  queue->PostDelayedTask([&] { journal.add("delayed (due 1500)"); }, TimeDelta::Micros(500));

  // One microsecond short of due: later immediate tasks run, the delayed one waits.
  clock.set(1499);
  Signal first;
  queue->PostTask([&] {
    journal.add("first");
    first.notify();
  });
  first.wait();
  EXPECT_THAT(journal.events(), ElementsAre("first"));

  clock.set(1500);
  Signal second;
  // Posted at exactly the due time: a delay counts as over when the clock equals it, so the
  // delayed task comes before this one.
  queue->PostTask([&] {
    journal.add("second");
    second.notify();
  });
  second.wait();
  EXPECT_THAT(journal.events(), ElementsAre("first", "delayed (due 1500)", "second"));
}

TEST(PlainTaskQueueTest, DelayedTasksRunNoEarlierThanTheirDelayOnTheQueueClock) {
  const int64_t delays_us[] = {3000, 1, 1500, 250, 2000, 999, 1000, 10};
  constexpr size_t kCount = std::size(delays_us);
  QueuePtr queue = makeQueue();
  std::vector<int64_t> posted_before(kCount);
  std::vector<int64_t> ran_at(kCount);  // written on the queue thread only
  std::atomic<size_t> ran{0};
  Signal all_ran;
  for (size_t i = 0; i < kCount; ++i) {
    // Read before the post, so the measured span covers the queue's own wait plus the cost of
    // posting. The check is a lower bound for that reason; a busy machine may add more on top.
    posted_before[i] = plainTaskQueueClockUs();
    queue->PostDelayedTask(
        [&, i] {
          ran_at[i] = plainTaskQueueClockUs();
          if (ran.fetch_add(1) + 1 == kCount) {
            all_ran.notify();
          }
        },
        TimeDelta::Micros(delays_us[i]));
  }
  all_ran.wait();
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_GE(ran_at[i] - posted_before[i], delays_us[i]) << "delay " << delays_us[i] << " us";
  }
}

TEST(PlainTaskQueueTest, ZeroOrNegativeDelayJoinsTheImmediateTasks) {
  QueuePtr queue = makeQueue();
  Journal journal;
  Signal done;
  queue->PostDelayedTask([&] { journal.add("in an hour"); }, TimeDelta::Seconds(3600));
  queue->PostDelayedTask([&] { journal.add("zero"); }, TimeDelta::Zero());
  queue->PostDelayedTask([&] { journal.add("negative"); }, TimeDelta::Millis(-5));
  queue->PostTask([&] {
    journal.add("immediate");
    done.notify();
  });
  done.wait();
  EXPECT_THAT(journal.events(), ElementsAre("zero", "negative", "immediate"));
}

TEST(PlainTaskQueueTest, InfiniteDelayNeverRunsAndDoesNotDisturbOtherTasks) {
  QueuePtr queue = makeQueue();
  Journal journal;
  Signal done;
  // An infinite delay has no finite due time. It is posted first so that a queue mistaking it for
  // an early one would run it or hold back the 100 us task.
  queue->PostDelayedTask([&] { journal.add("never"); }, TimeDelta::PlusInfinity());
  queue->PostDelayedTask(
      [&] {
        journal.add("soon");
        done.notify();
      },
      TimeDelta::Micros(100));
  done.wait();
  EXPECT_THAT(journal.events(), ElementsAre("soon"));
}

TEST(PlainTaskQueueTest, DeleteDestroysWaitingTasksUnrunOnTheDeletingThread) {
  QueuePtr queue = makeQueue();
  std::atomic<int> runs{0};
  std::vector<std::future<std::thread::id>> destroyed_on;
  for (int i = 0; i < 3; ++i) {
    std::promise<std::thread::id> promise;
    destroyed_on.push_back(promise.get_future());
    queue->PostDelayedTask(
        [&runs, sentinel = std::make_unique<Sentinel>(std::move(promise))] { runs.fetch_add(1); },
        TimeDelta::Seconds(3600 + i));
  }

  queue.reset();

  EXPECT_EQ(runs.load(), 0);
  for (auto& future : destroyed_on) {
    // Ready already: the tasks went with the queue.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The ids match only if the waiting tasks were destroyed by the thread that called reset(),
    // not by the queue's own thread.
    EXPECT_EQ(future.get(), std::this_thread::get_id());
  }
}

TEST(PlainTaskQueueTest, DeleteFromItsOwnThreadThrowsResourceDeadlock) {
  QueuePtr queue = makeQueue();
  std::promise<std::error_code> error;
  queue->PostTask([&] {
    try {
      queue->Delete();
      // Reached only if Delete returns normally; the empty code then fails the comparison below
      // instead of leaving the test blocked on the future.
      error.set_value(std::error_code());
    } catch (const std::system_error& e) {
      error.set_value(e.code());
    }
  });
  EXPECT_EQ(error.get_future().get(), std::errc::resource_deadlock_would_occur);
  // The failed delete already ended the loop; from here it completes.
  queue.reset();
}

TEST(PlainTaskQueueTest, RunsOnANamedThreadWithItselfAsTheCurrentQueue) {
  // Installed before the queue is built so that lines logged during creation and thread start are
  // captured.
  test_support::LogCapture log;
  const std::string name = "halvo-tq-probe-worker";
  QueuePtr queue = createPlainTaskQueue(name, 0);
  std::promise<std::tuple<webrtc::TaskQueueBase*, std::string, pid_t>> seen;
  queue->PostTask([&] {
    seen.set_value({webrtc::TaskQueueBase::Current(), kernelThreadName(), gettid()});
  });
  const auto [current, kernel_name, tid] = seen.get_future().get();

  EXPECT_EQ(current, queue.get());
  EXPECT_EQ(webrtc::TaskQueueBase::Current(), nullptr);
  // Linux keeps 15 characters of a thread name plus the terminating zero, so the kernel reports
  // halvo-tq-probe- while the log lines below carry the full name.
  EXPECT_EQ(kernel_name, name.substr(0, 15));
  const std::vector<std::string> lines = capturedTexts(log);
  EXPECT_THAT(lines, ::testing::Contains(
                         "PlainTaskQueue: " + name + " uses the plain (non message-loop) task queue"));
  EXPECT_THAT(lines, ::testing::Contains("[Thread] " + name + " started tid=" + std::to_string(tid)));
}

struct Scheduling {
  int policy;
  int nice;
};

Scheduling currentScheduling() {
  // sched_getscheduler returns SCHED_RESET_ON_FORK mixed into the policy when it is set, and
  // SCHED_FIFO with that bit would not compare equal. On Linux nice belongs to the thread, hence
  // gettid() and not the process id.
  return Scheduling{sched_getscheduler(0) & ~SCHED_RESET_ON_FORK,
                    getpriority(PRIO_PROCESS, gettid())};
}

// Whether this process may lower a thread's nice value, tried on a throw-away thread.
bool mayRaiseNice() {
  bool ok = false;
  std::thread([&] { ok = setpriority(PRIO_PROCESS, gettid(), -20) == 0; }).join();
  return ok;
}

TEST(PlainTaskQueueTest, PriorityMapsToLinuxScheduling) {
  // getpriority can return -1 as a valid nice value, so a failure shows only in errno, which has
  // to be cleared first.
  errno = 0;
  const int base_nice = getpriority(PRIO_PROCESS, getpid());
  ASSERT_EQ(errno, 0);
  const bool real_time = mayUseRealTime();
  const bool raise_nice = mayRaiseNice();

  struct Case {
    int priority;
    const char* label;
  };
  for (const Case c : {Case{0, "normal"}, Case{1, "high"}, Case{2, "low"}, Case{5, "other"}}) {
    SCOPED_TRACE(c.label);
    QueuePtr queue = makeQueue(plainTaskQueueClockUs, c.priority);
    std::promise<std::pair<Scheduling, Scheduling>> seen;
    queue->PostTask([&] {
      const Scheduling own = currentScheduling();
      Scheduling spawned{};
      std::thread([&] { spawned = currentScheduling(); }).join();
      seen.set_value({own, spawned});
    });
    const auto [own, spawned] = seen.get_future().get();

    switch (c.priority) {
      case 1:
        if (real_time) {
          EXPECT_EQ(own.policy, SCHED_FIFO);
          // Threads started from its tasks are ordinary again.
          EXPECT_EQ(spawned.policy, SCHED_OTHER);
        } else if (raise_nice) {
          EXPECT_EQ(own.policy, SCHED_OTHER);
          EXPECT_EQ(own.nice, -20);
        } else {
          // Not permitted: silently stays as it was made.
          EXPECT_EQ(own.policy, SCHED_OTHER);
          EXPECT_EQ(own.nice, base_nice);
        }
        break;
      case 2:
        EXPECT_EQ(own.policy, SCHED_OTHER);
        // One step nicer than the process, capped at 19, the highest value: a base of 0 gives 1
        // and a base of 19 stays 19.
        EXPECT_EQ(own.nice, std::min(base_nice + 1, 19));
        break;
      default:
        EXPECT_EQ(own.policy, SCHED_OTHER);
        EXPECT_EQ(own.nice, base_nice);
        break;
    }
  }
}

TEST(PlainTaskQueueTest, ConcurrentPostersEachKeepTheirOrder) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 1000;
  QueuePtr queue = makeQueue();
  // Touched only by tasks, which the queue runs one at a time.
  std::vector<std::vector<int>> seen(kPosters);
  int handled = 0;
  Signal done;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        auto task = [&, p, i] {
          seen[p].push_back(i);
          if (++handled == kPosters * kPerPoster) {
            done.notify();
          }
        };
        if (i % 10 == 9) {
          // Interleave some delayed posts; they only need to arrive, not keep their place.
          queue->PostDelayedTask(std::move(task), TimeDelta::Micros(1));
        } else {
          queue->PostTask(std::move(task));
        }
      }
    });
  }
  for (auto& poster : posters) {
    poster.join();
  }
  done.wait();
  for (int p = 0; p < kPosters; ++p) {
    std::vector<int> immediate;
    for (int i : seen[p]) {
      if (i % 10 != 9) {
        immediate.push_back(i);
      }
    }
    // is_sorted proves the order but would accept repeats or gaps; the size check pins the total
    // at 1000 per poster.
    EXPECT_TRUE(std::is_sorted(immediate.begin(), immediate.end())) << "poster " << p;
    EXPECT_EQ(seen[p].size(), size_t{kPerPoster});
  }
}

}  // namespace
}  // namespace halvo::internal
