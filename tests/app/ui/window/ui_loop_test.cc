/*
 * Steps UiLoop through posts, timers, nested runs, a watched descriptor and quit codes. The timer
 * tests advance a clock by hand and, except in the nested case, call runOnce(0) to see what is due
 * at that moment, so no period is really waited for. The other tests block in run() until a
 * callback calls quit(), whose argument run() then returns. Callbacks hold references to the
 * test's locals, so they must run while the test body is still active.
 */
#include "app/ui/window/ui_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tvl {
namespace {

// The function from clock() captures this, so a FakeClock has to outlive its loop; the tests
// declare it first.
struct FakeClock {
  std::atomic<uint64_t> ms{1000};
  UiLoop::Clock clock() {
    return [this] { return ms.load(); };
  }
};

TEST(UiLoopTest, PostsFromManyThreadsRunInTheOrderTheyWereQueued) {
  UiLoop loop;
  static constexpr int kThreads = 8;
  static constexpr int kPerThread = 500;
  std::mutex order_mutex;
  int next_ticket = 0;
  std::vector<int> ran;  // UI thread only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // The ticket and the post happen under one lock, so tickets follow queue order.
        std::lock_guard<std::mutex> lock(order_mutex);
        const int ticket = next_ticket++;
        loop.post([&ran, &loop, ticket] {
          ran.push_back(ticket);
          // The size grows by one per task, so the 4000th task alone quits, and no queued post is
          // left behind.
          if (ran.size() == kThreads * kPerThread) loop.quit(7);
        });
      }
    });
  }
  EXPECT_EQ(loop.run(), 7);
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(ran.size(), static_cast<size_t>(kThreads * kPerThread));
  for (size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], static_cast<int>(i));
}

TEST(UiLoopTest, TimersFireOnTheInjectedClockAndALateOneFiresOnce) {
  FakeClock clock;
  UiLoop loop(clock.clock());
  int fired = 0;
  loop.setTimer(1, 5, 100, [&] { ++fired; });

  // Set at 1000 with a period of 100, the timer is due at 1100: nothing at 1099, one firing at
  // 1100 exactly.
  clock.ms += 99;
  loop.runOnce(0);
  EXPECT_EQ(fired, 0);
  clock.ms += 1;
  loop.runOnce(0);
  EXPECT_EQ(fired, 1);

  // Ten periods late: one firing, then due a period after that moment.
  clock.ms += 1000;
  // Now 2100. The second call at the same moment would expose a catch-up firing; the next one is
  // due at 2200.
  loop.runOnce(0);
  loop.runOnce(0);
  EXPECT_EQ(fired, 2);
  clock.ms += 99;
  loop.runOnce(0);
  EXPECT_EQ(fired, 2);
  clock.ms += 1;
  loop.runOnce(0);
  EXPECT_EQ(fired, 3);
}

TEST(UiLoopTest, SettingATimerAgainRestartsItAndKillingStopsIt) {
  FakeClock clock;
  UiLoop loop(clock.clock());
  std::vector<uint32_t> fired;
  loop.setTimer(1, 1, 100, [&] { fired.push_back(1); });
  loop.setTimer(2, 1, 100, [&] { fired.push_back(2); });  // same id, other owner
  clock.ms += 90;
  // Restarted at 1090, owner 1's timer moves from 1100 to 1190, so at 1100 owner 2's fires alone.
  loop.setTimer(1, 1, 100, [&] { fired.push_back(1); });
  clock.ms += 10;
  loop.runOnce(0);
  EXPECT_EQ(fired, std::vector<uint32_t>({2}));
  clock.ms += 90;
  loop.runOnce(0);
  EXPECT_EQ(fired, std::vector<uint32_t>({2, 1}));

  EXPECT_TRUE(loop.killTimer(1, 1));
  EXPECT_FALSE(loop.killTimer(1, 1));
  loop.killTimers(2);
  EXPECT_FALSE(loop.hasTimer(2, 1));
  clock.ms += 1000;
  loop.runOnce(0);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(UiLoopTest, ATimerHandlerMayKillAnotherDueTimer) {
  FakeClock clock;
  UiLoop loop(clock.clock());
  int second = 0;
  // Both timers are due at 1010 in one pass, so the loop must notice a kill made after it found
  // them due.
  loop.setTimer(1, 1, 10, [&] { loop.killTimer(1, 2); });
  loop.setTimer(1, 2, 10, [&] { ++second; });
  clock.ms += 10;
  loop.runOnce(0);
  EXPECT_EQ(second, 0);
}

TEST(UiLoopTest, NestedLoopKeepsRunningPostsAndTimersAndReturnsItsCode) {
  FakeClock clock;
  UiLoop loop(clock.clock());
  std::vector<std::string> journal;
  loop.post([&] {
    journal.push_back("outer task");
    loop.setTimer(9, 1, 50, [&] {
      journal.push_back("timer");
      loop.killTimer(9, 1);
      loop.post([&] { loop.quit(3); });
    });
    loop.post([&] {
      journal.push_back("post inside nested");
      clock.ms += 50;
      // The clock jumped to 1050 without the loop knowing; the wake makes it look at its timers
      // again.
      loop.wake();
    });
    EXPECT_EQ(loop.depth(), 1);
    // Runs inside the outer task until the timer's post quits with 3; quit(11) below then ends the
    // outer run.
    const int nested = loop.run();
    journal.push_back("nested returned " + std::to_string(nested));
    EXPECT_EQ(loop.depth(), 1);
    loop.quit(11);
  });
  EXPECT_EQ(loop.run(), 11);
  EXPECT_EQ(journal, std::vector<std::string>({"outer task", "post inside nested", "timer",
                                               "nested returned 3"}));
}

TEST(UiLoopTest, WatchedDescriptorWakesTheLoopFromAnotherThread) {
  UiLoop loop;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  loop.watchFd(fd, [&] {
    uint64_t value = 0;
    // Reading an eventfd returns its counter and resets it to zero, so the 42 written becomes the
    // exit code.
    ASSERT_EQ(read(fd, &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
    loop.quit(static_cast<int>(value));
  });
  std::thread writer([fd] {
    const uint64_t value = 42;
    ASSERT_EQ(write(fd, &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
  });
  EXPECT_EQ(loop.run(), 42);
  writer.join();
  // Unwatched before the close, since the system may give the same number to another descriptor.
  loop.unwatchFd(fd);
  close(fd);
}

TEST(UiLoopTest, QuitWithoutARunningLoopIsIgnored) {
  UiLoop loop;
  // Were this kept for later, the run below would return 5 instead of 1.
  loop.quit(5);
  loop.post([&] { loop.quit(1); });
  EXPECT_EQ(loop.run(), 1);
}

}  // namespace
}  // namespace tvl
