/*
 * Checks that RateLimitedLog::next() gives each occurrence its own running number and marks only
 * some of them for logging. One test counts on a single thread, the other shares a limiter among
 * four.
 */
#include "internal/rate_limited_log.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace halvo::internal {
namespace {

using ::testing::ElementsAre;

// Process-wide users keep one as a static; it must not need dynamic initialisation.
[[maybe_unused]] constinit RateLimitedLog process_wide_limiter;

TEST(RateLimitedLogTest, LogsFirstTenThenEveryThousandthWithRunningCount) {
  RateLimitedLog limiter;
  std::vector<uint64_t> logged;
  for (uint64_t i = 1; i <= 5000; ++i) {
    const RateLimitedLog::Verdict verdict = limiter.next();
    ASSERT_EQ(verdict.count, i);
    if (verdict.shouldLog) {
      logged.push_back(verdict.count);
    }
  }
  // After the first ten, a count is logged when it is 1 more than a multiple of 1000. The next
  // would be 5001, just past the loop.
  EXPECT_THAT(logged, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1001, 2001, 3001, 4001));
}

TEST(RateLimitedLogTest, CountsEveryOccurrenceOnceAcrossThreads) {
  RateLimitedLog limiter;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::mutex mutex;
  std::vector<uint64_t> counts;
  std::vector<uint64_t> logged;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<RateLimitedLog::Verdict> mine;
      for (int i = 0; i < kPerThread; ++i) {
        mine.push_back(limiter.next());
      }
      // Verdicts are gathered per thread and merged only here, so the lock does not serialise the
      // calls to next().
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& verdict : mine) {
        counts.push_back(verdict.count);
        if (verdict.shouldLog) {
          logged.push_back(verdict.count);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }

  std::sort(counts.begin(), counts.end());
  ASSERT_EQ(counts.size(), size_t{kThreads * kPerThread});
  for (size_t i = 0; i < counts.size(); ++i) {
    // Sorted counts that run from 1 to 10000 without a break rule out both lost and repeated
    // numbers.
    ASSERT_EQ(counts[i], i + 1);
  }
  std::sort(logged.begin(), logged.end());
  EXPECT_THAT(logged, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1001, 2001, 3001, 4001, 5001,
                                  6001, 7001, 8001, 9001));
}

}  // namespace
}  // namespace halvo::internal
