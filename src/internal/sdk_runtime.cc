#include "internal/sdk_runtime.h"

#include <chrono>
#include <exception>
#include <utility>

#include "internal/thread_name.h"
#include "openssl/crypto.h"
#include "rtc_base/logging.h"

namespace halvo::internal {

SdkRuntime& SdkRuntime::instance() {
  // A function-local static: thread-safe first construction, destruction at process exit.
  static SdkRuntime runtime;
  return runtime;
}

SdkRuntime::SdkRuntime() {
  // OpenSSL (HTTP transfers, DTLS) registers its clean-up to run at exit when it is first set up.
  // Set up before the runtime, it is cleaned up after the runtime's stop has ended the threads that
  // use it; set up first on one of those threads, it would be cleaned up before them, and their
  // per-thread state would never be freed.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

SdkRuntime::~SdkRuntime() { stop(); }

void SdkRuntime::addStopHook(absl::AnyInvocable<void()> hook) {
  if (!hook) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(stop_hook_mutex_);
    if (!stopped_) {
      stop_hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void SdkRuntime::stop() {
  std::vector<absl::AnyInvocable<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(stop_hook_mutex_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    hooks.swap(stop_hooks_);
  }

  // Newest first: a later hook may rely on something an earlier one still keeps alive.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      RTC_LOG(LS_ERROR) << "[SdkRuntime] stop hook failed: " << e.what();
    } catch (...) {
      RTC_LOG(LS_ERROR) << "[SdkRuntime] stop hook failed";
    }
  }
  hooks.clear();

  stopTaskGroup();

  absl::AnyInvocable<void()> stop_file_logging;
  {
    std::lock_guard<std::mutex> lock(stop_hook_mutex_);
    stop_file_logging = std::move(stop_file_logging_);
  }
  if (stop_file_logging) {
    stop_file_logging();
  }
}

bool SdkRuntime::isStopped() const {
  std::lock_guard<std::mutex> lock(stop_hook_mutex_);
  return stopped_;
}

int SdkRuntime::configVersion() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_version_;
}

std::optional<bool> SdkRuntime::forceSoftwareDecoder() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return force_software_decoder_;
}

void SdkRuntime::setRemoteConfigValues(int version, std::optional<bool> force_software_decoder) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  config_version_ = version;
  force_software_decoder_ = force_software_decoder;
}

bool SdkRuntime::runTask(absl::AnyInvocable<void()> job) {
  std::lock_guard<std::mutex> list_lock(task_list_mutex_);
  if (taskGroupStopping()) {
    return false;
  }
  // Reap finished threads; a job that starts another never reaps itself (its flag is still false).
  for (auto it = task_threads_.begin(); it != task_threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = task_threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([job = std::move(job), done]() mutable {
    setCurrentThreadName("halvo-task-group");
    try {
      job();
    } catch (const std::exception& e) {
      RTC_LOG(LS_ERROR) << "[SdkRuntime] task failed: " << e.what();
    } catch (...) {
      RTC_LOG(LS_ERROR) << "[SdkRuntime] task failed";
    }
    job = nullptr;
    done->exchange(true);
  });
  task_threads_.push_back(TaskThread{std::move(thread), std::move(done)});
  return true;
}

bool SdkRuntime::taskGroupStopping() {
  std::lock_guard<std::mutex> lock(task_stop_mutex_);
  return task_group_stopping_;
}

bool SdkRuntime::waitForTaskGroupStop(int64_t ms) {
  std::unique_lock<std::mutex> lock(task_stop_mutex_);
  if (ms > 0) {
    task_group_wakeup_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return task_group_stopping_; });
  }
  return task_group_stopping_;
}

void SdkRuntime::stopTaskGroup() {
  {
    std::lock_guard<std::mutex> lock(task_stop_mutex_);
    task_group_stopping_ = true;
  }
  task_group_wakeup_.notify_all();

  std::vector<TaskThread> threads;
  {
    std::lock_guard<std::mutex> lock(task_list_mutex_);
    threads.swap(task_threads_);
  }
  // Joining from one of these threads throws the resource-deadlock error.
  for (TaskThread& entry : threads) {
    if (entry.thread.joinable()) {
      entry.thread.join();
    }
  }
}

void SdkRuntime::setFileLoggingStop(absl::AnyInvocable<void()> stop_file_logging) {
  std::lock_guard<std::mutex> lock(stop_hook_mutex_);
  stop_file_logging_ = std::move(stop_file_logging);
}

}  // namespace halvo::internal
