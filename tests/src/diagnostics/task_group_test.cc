/*
 * Exercises the background jobs of an SdkRuntime: running them, stopping the group, refusing late
 * jobs and carrying on after a job throws. The tests hand lambdas to runTask and learn what they
 * did through flags or the captured log. The jobs reach test locals by reference, so the stop,
 * which waits for a running job, comes before those flags are read for good.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "gtest/gtest.h"
#include "internal/sdk_runtime.h"
#include "tests/support/log_capture.h"

namespace halvo::internal {
namespace {

// A runtime of the test's own; the library's one lives until process exit.
class TestRuntime : public SdkRuntime {
 public:
  TestRuntime() = default;
  ~TestRuntime() = default;
};

TEST(TaskGroupTest, AWaitingJobEndsAtTheStopAndTheStopWaitsForIt) {
  TestRuntime runtime;
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  std::atomic<bool> returned{false};
  std::atomic<bool> woke_stopping{false};
  ASSERT_TRUE(runtime.runTask([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      waiting = true;
    }
    changed.notify_all();
    // True means the stop ended the wait; the long limit keeps that apart from a wait that ran
    // out.
    woke_stopping = runtime.waitForTaskGroupStop(120000);
    returned = true;
  }));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting; }));
  }
  EXPECT_FALSE(runtime.taskGroupStopping());
  runtime.stopTaskGroup();
  // No further waiting is needed: stopTaskGroup returns only after the job has.
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(woke_stopping.load());
  EXPECT_TRUE(runtime.taskGroupStopping());
  // A wait begun after the stop still reports it.
  EXPECT_TRUE(runtime.waitForTaskGroupStop(120000));
}

TEST(TaskGroupTest, JobsAfterTheStopAreRefusedAndNeverRun) {
  TestRuntime runtime;
  runtime.stop();
  bool ran = false;
  EXPECT_FALSE(runtime.runTask([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskGroupTest, AThrowingJobIsLoggedAndOthersGoOn) {
  test_support::LogCapture log;
  TestRuntime runtime;
  std::mutex mutex;
  std::condition_variable changed;
  bool nested_ran = false;
  ASSERT_TRUE(runtime.runTask([] { throw std::runtime_error("boom"); }));
  // An int is no std::exception, so it takes a different catch path but must still be logged.
  ASSERT_TRUE(runtime.runTask([] { throw 5; }));
  ASSERT_TRUE(runtime.runTask([&] {
    // A job may start another one.
    runtime.runTask([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        nested_ran = true;
      }
      changed.notify_all();
    });
  }));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return nested_ran; }));
  }
  ASSERT_TRUE(log.waitFor("[SdkRuntime] task failed: boom", std::chrono::seconds(60)));
  // The wait above covers only the first throw; stopping before the count lets the second one be
  // logged too.
  runtime.stopTaskGroup();
  EXPECT_EQ(log.count("[SdkRuntime] task failed", rtc::LS_ERROR), 2u);
}

TEST(TaskGroupTest, ZeroOrNegativeWaitsReturnAtOnce) {
  TestRuntime runtime;
  EXPECT_FALSE(runtime.waitForTaskGroupStop(0));
  EXPECT_FALSE(runtime.waitForTaskGroupStop(-5));
}

}  // namespace
}  // namespace halvo::internal
