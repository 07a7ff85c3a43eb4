#ifndef TOVRELA_SRC_INTERNAL_SDK_RUNTIME_H_
#define TOVRELA_SRC_INTERNAL_SDK_RUNTIME_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/functional/any_invocable.h"

namespace halvo::internal {

// Process-wide state that outlives every engine and session: the applied remote configuration,
// the log collector's running set, the diagnostics task group and the stop hooks that run once
// when the library is torn down at process exit.
// Any thread may call every method. The stop runs on the thread that destroys the object at exit
// and must not come from a task-group thread (it joins them).
class SdkRuntime {
 public:
  // Created on first use; destroyed (and thereby stopped) at process exit, never earlier.
  static SdkRuntime& instance();

  SdkRuntime(const SdkRuntime&) = delete;
  SdkRuntime& operator=(const SdkRuntime&) = delete;

  // Keeps `hook` for the stop; once the stop has begun it runs `hook` at once on the caller's
  // thread instead, so no hook is lost and none runs twice. An empty hook is ignored.
  void addStopHook(absl::AnyInvocable<void()> hook);

  // Runs the stop hooks newest first, stops the task group, then ends the library's file logging.
  // Only the first call does anything.
  void stop();
  bool isStopped() const;

  // The remote configuration applied last; both values come from the same fetch.
  int configVersion() const;
  std::optional<bool> forceSoftwareDecoder() const;
  void setRemoteConfigValues(int version, std::optional<bool> force_software_decoder);

  // Runs `fn` with the log collector's set of request ids in progress, under the state lock.
  template <typename Fn>
  decltype(auto) withRunningSet(Fn&& fn) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return std::forward<Fn>(fn)(running_set_);
  }

  // Task group: long diagnostics jobs, one thread each ("halvo-task-group"). False, with the job
  // destroyed unrun, once the group is stopping; throws std::system_error when no thread can be
  // made. A job that throws is logged and ends its thread only.
  bool runTask(absl::AnyInvocable<void()> job);
  bool taskGroupStopping();
  // Sleeps until the group stops or `ms` passed; returns whether it is stopping.
  bool waitForTaskGroupStop(int64_t ms);

  // Sets the stopping flag, wakes every waiter and joins every task-group thread.
  void stopTaskGroup();

  // The library's file logging registers here how to end it. The stop calls it last, after the
  // hooks and the task group, so their final lines still reach the file. Replaces an earlier one.
  void setFileLoggingStop(absl::AnyInvocable<void()> stop_file_logging);

 protected:
  // Only `instance` makes the library's object; tests derive to get a runtime of their own.
  SdkRuntime();
  ~SdkRuntime();

 private:
  struct TaskThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  mutable std::mutex config_mutex_;
  int config_version_ = 0;
  std::optional<bool> force_software_decoder_;

  std::mutex state_mutex_;
  std::set<std::string> running_set_;

  // Task group: the list lock guards the threads; the stop lock guards `task_group_stopping_`
  // and is the lock of `task_group_wakeup_`. Never held together by the stop.
  std::mutex task_list_mutex_;
  std::vector<TaskThread> task_threads_;
  std::mutex task_stop_mutex_;
  std::condition_variable task_group_wakeup_;
  bool task_group_stopping_ = false;

  mutable std::mutex stop_hook_mutex_;
  std::vector<absl::AnyInvocable<void()>> stop_hooks_;
  absl::AnyInvocable<void()> stop_file_logging_;
  bool stopped_ = false;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_INTERNAL_SDK_RUNTIME_H_
