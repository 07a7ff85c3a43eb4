#ifndef TOVRELA_SRC_ENGINE_SHARED_SNAPSHOT_H_
#define TOVRELA_SRC_ENGINE_SHARED_SNAPSHOT_H_

#include <memory>
#include <mutex>
#include <utility>

namespace halvo::internal {

// A shared pointer that writers replace whole while readers on other threads take copies of it;
// with a const T the value is an immutable snapshot. Only the pointer swap is locked: a reader
// holds its copy for as long as it needs without blocking writers. (The standard atomic shared
// pointer would do, but the one of our toolchain is opaque to ThreadSanitizer.)
// Any thread may call every method.
template <typename T>
class SharedSnapshot {
 public:
  SharedSnapshot() = default;
  explicit SharedSnapshot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  // The previous value is released after the lock, so its destructor may read this snapshot.
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.swap(value);
    }
  }

  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.swap(value);
    return value;
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  std::shared_ptr<T> value_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENGINE_SHARED_SNAPSHOT_H_
