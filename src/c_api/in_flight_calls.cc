#include "c_api/in_flight_calls.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace halvo::capi {

uint32_t currentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

void InFlightCalls::enter(uint32_t threadId) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++total_;
  ++depth_[threadId];
}

void InFlightCalls::leave(uint32_t threadId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = depth_.find(threadId);
    if (it != depth_.end() && --it->second <= 0) depth_.erase(it);
    --total_;
  }
  idle_.notify_all();
}

bool InFlightCalls::isInside(uint32_t threadId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return depth_.count(threadId) != 0;
}

void InFlightCalls::waitForOthers(int periodMs,
                                  const std::function<void(int64_t pending)>& stillWaiting) {
  const uint32_t self = currentThreadId();
  std::unique_lock<std::mutex> lock(mutex_);
  const auto pending = [&] {
    const auto it = depth_.find(self);
    return total_ - (it == depth_.end() ? 0 : it->second);
  };
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
    if (idle_.wait_until(lock, deadline, [&] { return pending() == 0; })) return;
    if (stillWaiting) stillWaiting(pending());
  }
}

}  // namespace halvo::capi
