#include "runtime/executor.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <utility>

#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/units/time_delta.h"
#include "platform/linux/thread/plain_task_queue.h"
#include "rtc_base/logging.h"

namespace halvo::internal {

// Tasks on the queue refer to the state by plain pointer: the destructor deletes the queue (after
// which no task runs) before the state goes.
struct Executor::State {
  std::string name;
  std::atomic<bool> running{true};
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue;
};

std::shared_ptr<Executor> Executor::create(const char* name, int priority) {
  auto state = std::make_unique<State>();
  state->name = name != nullptr ? name : "executor";
  // A plain queue sets its thread's scheduling itself: the stack's own queues put a normal one in
  // the real-time class where the process may (as root), and every thread started from it (the
  // engine's network and worker threads, the capture) inherited that, above the desktop's X server.
  state->queue = createPlainTaskQueue(
      state->name, static_cast<int>(priority == 1 ? webrtc::TaskQueueFactory::Priority::HIGH
                                                  : webrtc::TaskQueueFactory::Priority::NORMAL));
  if (!state->queue) {
    RTC_LOG(LS_ERROR) << "Executor: failed to create task queue " << state->name;
    return nullptr;
  }
  RTC_LOG(LS_INFO) << "Executor: " << state->name << " started";
  return std::shared_ptr<Executor>(new Executor(std::move(state)));
}

Executor::Executor(std::unique_ptr<State> state) : state_(std::move(state)) {}

Executor::~Executor() { state_->queue.reset(); }

bool Executor::isRunning() const { return state_->running.load(); }

void Executor::start() { state_->running.store(true); }

void Executor::stop() { state_->running.store(false); }

void Executor::post(absl::AnyInvocable<void() &&> task) {
  if (!state_->running.load()) {
    return;
  }
  state_->queue->PostTask([state = state_.get(), task = std::move(task)]() mutable {
    if (state->running.load()) {
      std::move(task)();
    }
  });
}

void Executor::postDelayed(absl::AnyInvocable<void() &&> task, int delay_ms) {
  if (!state_->running.load()) {
    return;
  }
  const int64_t delay_us = int64_t{std::max(delay_ms, 0)} * 1000;
  state_->queue->PostDelayedTask(
      [state = state_.get(), task = std::move(task)]() mutable {
        if (state->running.load()) {
          std::move(task)();
        }
      },
      webrtc::TimeDelta::Micros(delay_us));
}

int Executor::call(absl::AnyInvocable<int() &&> task, int default_value) {
  if (!state_->running.load()) {
    return default_value;
  }
  // A task that calls its own executor must not wait for itself.
  if (state_->queue->IsCurrent()) {
    return std::move(task)();
  }
  std::packaged_task<int()> packaged(
      [state = state_.get(), task = std::move(task), default_value]() mutable {
        if (!state->running.load()) {
          return default_value;
        }
        return std::move(task)();
      });
  std::future<int> result = packaged.get_future();
  state_->queue->PostTask([packaged = std::move(packaged)]() mutable { packaged(); });
  return result.get();
}

void Executor::flush() {
  if (state_->queue->IsCurrent()) {
    return;
  }
  // The promise travels with the task, so a queue deleted meanwhile breaks it and ends the wait
  // instead of leaving it hanging.
  std::promise<int> done;
  std::future<int> handled = done.get_future();
  state_->queue->PostTask([done = std::move(done)]() mutable { done.set_value(1); });
  handled.wait();
}

}  // namespace halvo::internal
