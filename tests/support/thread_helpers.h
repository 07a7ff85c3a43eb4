// Small helpers for tests of code that runs tasks on its own threads.
#ifndef TOVRELA_TESTS_SUPPORT_THREAD_HELPERS_H_
#define TOVRELA_TESTS_SUPPORT_THREAD_HELPERS_H_

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Records events from any thread, in the order they arrive.
class Journal {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A one-shot signal between threads.
class Signal {
 public:
  void notify() { promise_.set_value(); }
  void wait() { future_.wait(); }
  bool notified() const;

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// A counter that threads bump and another thread waits on.
class CountingSignal {
 public:
  explicit CountingSignal(std::chrono::milliseconds wait = std::chrono::seconds(30)) : wait_(wait) {}
  void bump();
  int count();
  // Whether the count reaches `count` within the wait given at construction.
  bool waitFor(int count);

 private:
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// What the kernel reports as the calling thread's name.
std::string kernelThreadName();

// Whether this process may put a thread under SCHED_FIFO, tried on a throw-away thread.
bool mayUseRealTime();

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_THREAD_HELPERS_H_
