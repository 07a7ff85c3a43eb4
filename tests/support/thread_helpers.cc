/*
 * Small thread-test helpers: two mutex-guarded recorders whose readers get a copy made under the
 * lock, a non-blocking look at a one-shot future, and two probes that ask the kernel about
 * threads.
 */
#include "tests/support/thread_helpers.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace test_support {

void Journal::add(std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> Journal::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool Signal::notified() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

void CountingSignal::bump() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  changed_.notify_all();
}

int CountingSignal::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool CountingSignal::waitFor(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so earlier bumps count: with the count at 3,
  // waitFor(2) returns true at once.
  return changed_.wait_for(lock, wait_, [&] { return count_ >= count; });
}

std::string kernelThreadName() {
  std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool mayUseRealTime() {
  bool ok = false;
  // Pid 0 means the calling thread, so the caller's own scheduling stays as it was; join() makes
  // ok readable.
  std::thread([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    ok = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }).join();
  return ok;
}

}  // namespace test_support
