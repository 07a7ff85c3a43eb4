#ifndef TOVRELA_SRC_INTERNAL_RATE_LIMITED_LOG_H_
#define TOVRELA_SRC_INTERNAL_RATE_LIMITED_LOG_H_

#include <atomic>
#include <cstdint>

namespace halvo::internal {

// Counts occurrences of one repeating refusal or failure and says which of them to log: the first
// 10, then every 1000th (the 1001st, 2001st, ...), so a caller in a tight loop cannot flood the log
// while the running count in each line still tells how often it happened.
// Any thread may call `next`; a process-wide instance can be a constant-initialised static.
class RateLimitedLog {
 public:
  struct Verdict {
    bool shouldLog;
    // Occurrences so far, this one included.
    uint64_t count;
  };

  constexpr RateLimitedLog() = default;
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // Counts one occurrence.
  Verdict next() {
    const uint64_t old = count_.fetch_add(1, std::memory_order_relaxed);
    return Verdict{old < 10 || old % 1000 == 0, old + 1};
  }

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_INTERNAL_RATE_LIMITED_LOG_H_
