/*
 * Runs tasks on a real QoeThreadExecutor and checks their order, cancelling, stopping and what
 * happens when a task throws. Tasks report back through promises, and each wait is bounded by
 * kWait, so a stuck worker fails the test rather than hanging at that wait.
 */
#include "qoe/qoe_executor.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace halvo::qoe {
namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Waits until the executor has run everything posted before.
void drain(QoeThreadExecutor& executor) {
  std::promise<void> done;
  executor.post([&done] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
}

TEST(QoeThreadExecutorTest, PostedAndDueTasksRunInOrder) {
  QoeThreadExecutor executor;
  std::mutex mutex;
  std::vector<int> order;
  auto note = [&](int n) {
    // n is captured by value because it is gone once note returns; the mutex and the vector
    // outlive the call and are taken by reference.
    return [&, n] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(n);
    };
  };
  std::promise<void> gate;
  // A shared_future can be copied into the task, which a plain future can't.
  std::shared_future<void> opened = gate.get_future().share();
  auto held = std::make_shared<std::promise<void>>();
  // Holds the worker until everything is queued; the rest is queued only once the worker is held,
  // so that no due task is taken in ahead of the posts that follow it.
  executor.post([opened, held] {
    held->set_value();
    opened.wait();
  });
  if (held->get_future().wait_for(kWait) != std::future_status::ready) {
    gate.set_value();
    FAIL() << "the worker never started";
  }
  executor.post(note(1));
  executor.schedule(0, note(3));
  executor.schedule(0, note(4));
  executor.post(note(2));
  gate.set_value();
  std::promise<void> last;
  executor.schedule(30, [&] { last.set_value(); });
  ASSERT_EQ(last.get_future().wait_for(kWait), std::future_status::ready);
  std::lock_guard<std::mutex> lock(mutex);
  // Queued as 1, 3, 4, 2: posts already waiting run before due tasks, and equal delays keep the
  // order of scheduling.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(QoeThreadExecutorTest, CancelPreventsTheTaskAndDroppingTheHandleDoesNot) {
  QoeThreadExecutor executor;
  bool cancelledRan = false;
  std::shared_ptr<QoeScheduledHandle> handle = executor.schedule(50, [&] { cancelledRan = true; });
  handle->cancel();
  std::promise<void> kept;
  // Due 10 ms after the cancelled task, so once this one has run, the other would have had its
  // turn.
  executor.schedule(60, [&] { kept.set_value(); });  // handle dropped at once
  ASSERT_EQ(kept.get_future().wait_for(kWait), std::future_status::ready);
  drain(executor);
  EXPECT_FALSE(cancelledRan);
  handle->cancel();  // after the fact: harmless
}

TEST(QoeThreadExecutorTest, StopDiscardsQueuedWorkAndLaterPosts) {
  auto executor = std::make_unique<QoeThreadExecutor>();
  bool ran = false;
  // An hour's delay, so the task can't fall due during the test.
  executor->schedule(3600000, [&] { ran = true; });
  executor->stop();
  executor->stop();
  executor->post([&] { ran = true; });
  std::shared_ptr<QoeScheduledHandle> handle = executor->schedule(0, [&] { ran = true; });
  // Even after stop a handle comes back, so callers can cancel without a null check.
  ASSERT_TRUE(handle);
  handle->cancel();
  executor.reset();
  EXPECT_FALSE(ran);
}

TEST(QoeThreadExecutorTest, ThrowingTaskIsCaughtCountedAndLogged) {
  // Made before the executor and so destroyed after it.
  test_support::LogCapture log(rtc::LS_ERROR);
  QoeThreadExecutor executor;
  executor.post([] { throw std::runtime_error("boom"); });
  // An int is no std::exception, so it takes a catch-all to stop it. That drain returns in time
  // shows the worker survived both throws.
  executor.post([] { throw 7; });
  drain(executor);
  EXPECT_EQ(executor.failedTasks(), 2);
  EXPECT_TRUE(log.contains("[QoE] executor task failed: boom"));
}

}  // namespace
}  // namespace halvo::qoe
