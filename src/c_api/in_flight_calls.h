#ifndef TOVRELA_SRC_C_API_IN_FLIGHT_CALLS_H_
#define TOVRELA_SRC_C_API_IN_FLIGHT_CALLS_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace halvo::capi {

// The operating-system id of the calling thread (cached per thread).
uint32_t currentThreadId();

// Counts the calls and callbacks currently inside a session (or inside one callback table), per
// thread, so that a destroy or a table change can wait for the others while a thread that is
// itself inside is recognised instead of waiting on itself.
// Any thread may call every method.
class InFlightCalls {
 public:
  InFlightCalls() = default;
  InFlightCalls(const InFlightCalls&) = delete;
  InFlightCalls& operator=(const InFlightCalls&) = delete;

  void enter(uint32_t threadId);
  void leave(uint32_t threadId);
  bool isInside(uint32_t threadId);
  // Waits until no thread other than the caller is inside. Every `periodMs` that passes with
  // calls still pending, `stillWaiting` (may be empty) is called with the pending count under
  // the mutex; it may only log. There is no overall limit.
  void waitForOthers(int periodMs, const std::function<void(int64_t pending)>& stillWaiting = {});

 private:
  std::mutex mutex_;  // guards total_ and depth_
  std::condition_variable idle_;
  int64_t total_ = 0;
  std::unordered_map<uint32_t, int32_t> depth_;
};

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_IN_FLIGHT_CALLS_H_
