/*
 * Checks that a runtime runs its stop hooks exactly once, newest first, whether it is stopped
 * explicitly or by its destructor, and that it keeps remote configuration values and a shared set.
 * Most tests build a runtime of their own, register hooks that record into a local journal or
 * counter, and inspect the record after the stop. Hooks capture those locals by reference, so the
 * locals must still be alive when the hooks run. Only the last test reads the process-wide
 * instance, and it does not stop it.
 */
#include "internal/sdk_runtime.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_helpers.h"

namespace halvo::internal {
namespace {

using ::testing::ElementsAre;
using test_support::Journal;

// A runtime of the test's own, so that stopping it leaves the process-wide one alone.
class TestRuntime : public SdkRuntime {
 public:
  TestRuntime() = default;
  ~TestRuntime() = default;
};

TEST(SdkRuntimeTest, StopRunsHooksNewestFirstAndEndsFileLoggingLast) {
  TestRuntime runtime;
  // Declared after the runtime, the journal is destroyed first. That works because the explicit
  // stop below has already run the hooks that refer to it.
  Journal journal;
  runtime.setFileLoggingStop([&] { journal.add("file logging"); });
  runtime.addStopHook([&] { journal.add("A"); });
  runtime.addStopHook([&] { journal.add("B"); });
  runtime.addStopHook([&] { journal.add("C"); });
  EXPECT_FALSE(runtime.isStopped());

  runtime.stop();

  EXPECT_TRUE(runtime.isStopped());
  EXPECT_THAT(journal.events(), ElementsAre("C", "B", "A", "file logging"));
}

TEST(SdkRuntimeTest, StopRunsOnceAlsoWhenTheRuntimeIsDestroyedLater) {
  Journal journal;
  {
    // The inner scope adds the destructor as a third chance to stop, after two explicit calls. A
    // repeat by any of them would show as extra journal entries.
    TestRuntime runtime;
    runtime.setFileLoggingStop([&] { journal.add("file logging"); });
    runtime.addStopHook([&] { journal.add("hook"); });
    runtime.stop();
    runtime.stop();
  }
  EXPECT_THAT(journal.events(), ElementsAre("hook", "file logging"));
}

TEST(SdkRuntimeTest, DestructionStopsTheRuntime) {
  Journal journal;
  {
    TestRuntime runtime;
    runtime.addStopHook([&] { journal.add("hook"); });
  }
  EXPECT_THAT(journal.events(), ElementsAre("hook"));
}

TEST(SdkRuntimeTest, FailingHookIsLoggedAndLaterHooksStillRun) {
  struct Case {
    const char* label;
    std::function<void()> fail;
    std::string line;
  };
  // The int carries no message, so its expected line ends after "failed", while the standard
  // exception's what() text follows a colon.
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("disk gone"); },
       "[SdkRuntime] stop hook failed: disk gone"},
      {"other exception", [] { throw 42; }, "[SdkRuntime] stop hook failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::LogCapture log;
    Journal journal;
    TestRuntime runtime;
    runtime.addStopHook([&] { journal.add("first"); });
    // The failing hook sits between the other two. Hooks run in reverse, so "first" reaches the
    // journal only if the stop goes on after the exception.
    runtime.addStopHook(c.fail);
    runtime.addStopHook([&] { journal.add("last"); });

    runtime.stop();

    EXPECT_THAT(journal.events(), ElementsAre("last", "first"));
    std::vector<test_support::LogCapture::Entry> lines;
    for (auto& entry : log.entries()) {
      // rfind with position 0 matches only at the start of the text, so lines with another prefix
      // do not disturb the count.
      if (entry.text.rfind("[SdkRuntime]", 0) == 0) {
        lines.push_back(entry);
      }
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.line);
    EXPECT_EQ(lines[0].severity, rtc::LS_ERROR);
  }
}

TEST(SdkRuntimeTest, HookAddedAfterStopRunsAtOnceOnCallersThread) {
  TestRuntime runtime;
  runtime.stop();
  // A default-constructed id equals that of no running thread, so the comparison fails both when
  // the hook did not run and when it ran elsewhere.
  std::thread::id ran_on;
  runtime.addStopHook([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(SdkRuntimeTest, HookAddedByARunningHookRunsAtOnce) {
  TestRuntime runtime;
  Journal journal;
  runtime.addStopHook([&] {
    journal.add("outer begins");
    // The inner hook must finish before this call returns, which puts "inner" between the two
    // outer entries. A non-recursive lock held while hooks run, and taken again here, would
    // deadlock.
    runtime.addStopHook([&] { journal.add("inner"); });
    journal.add("outer ends");
  });
  runtime.stop();
  EXPECT_THAT(journal.events(), ElementsAre("outer begins", "inner", "outer ends"));
}

TEST(SdkRuntimeTest, EmptyHookIsIgnored) {
  TestRuntime runtime;
  runtime.addStopHook(nullptr);
  runtime.stop();
  // Also after the stop, where a kept hook would run at once.
  runtime.addStopHook(nullptr);
  EXPECT_TRUE(runtime.isStopped());
}

TEST(SdkRuntimeTest, HooksAddedWhileStoppingRunExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kHooksPerThread = 500;
  // Atomic because hooks may run on the stopping thread and on several adders. The total must be 4
  // * 500 = 2000: a lost hook gives less, a hook run twice gives more.
  std::atomic<int> runs{0};
  std::atomic<int> started{0};
  {
    TestRuntime runtime;
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
      adders.emplace_back([&] {
        started.fetch_add(1);
        for (int i = 0; i < kHooksPerThread; ++i) {
          runtime.addStopHook([&] { runs.fetch_add(1); });
        }
      });
    }
    // Let the adders get going so that the stop lands in the middle of them.
    while (started.load() < kThreads) {
      std::this_thread::yield();
    }
    runtime.stop();
    // The adders use the runtime by reference, so they are joined before the scope destroys it.
    for (auto& adder : adders) {
      adder.join();
    }
  }
  EXPECT_EQ(runs.load(), kThreads * kHooksPerThread);
}

TEST(SdkRuntimeTest, RemoteConfigurationValuesStartEmptyAndAreReplacedWhole) {
  TestRuntime runtime;
  EXPECT_EQ(runtime.configVersion(), 0);
  // An empty optional differs from one holding false, so a default of false would fail here.
  EXPECT_EQ(runtime.forceSoftwareDecoder(), std::nullopt);

  runtime.setRemoteConfigValues(7, true);
  EXPECT_EQ(runtime.configVersion(), 7);
  EXPECT_EQ(runtime.forceSoftwareDecoder(), std::optional<bool>(true));

  // A later configuration without the switch clears it.
  runtime.setRemoteConfigValues(8, std::nullopt);
  EXPECT_EQ(runtime.configVersion(), 8);
  EXPECT_EQ(runtime.forceSoftwareDecoder(), std::nullopt);
}

TEST(SdkRuntimeTest, RunningSetIsSharedUnderItsLock) {
  TestRuntime runtime;
  runtime.withRunningSet([](std::set<std::string>& ids) { ids.insert("req-1"); });
  const bool present =
      runtime.withRunningSet([](std::set<std::string>& ids) { return ids.count("req-1") == 1; });
  EXPECT_TRUE(present);
}

TEST(SdkRuntimeTest, InstanceIsOneObjectForEveryThread) {
  SdkRuntime* seen_elsewhere = nullptr;
  std::thread other([&] { seen_elsewhere = &SdkRuntime::instance(); });
  SdkRuntime* seen_here = &SdkRuntime::instance();
  // The join orders the other thread's write to seen_elsewhere before the comparison reads it.
  other.join();
  EXPECT_EQ(seen_here, seen_elsewhere);
  EXPECT_FALSE(SdkRuntime::instance().isStopped());
}

}  // namespace
}  // namespace halvo::internal
