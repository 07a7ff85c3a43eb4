#ifndef TOVRELA_SRC_RUNTIME_EXECUTOR_H_
#define TOVRELA_SRC_RUNTIME_EXECUTOR_H_

#include <memory>

#include "absl/functional/any_invocable.h"

namespace halvo::internal {

// A named single-threaded work queue on one WebRTC task queue. Its running flag lets the owner
// turn every later task into a no-op without tearing the queue down; `call` runs an int task on
// the queue and hands the result back.
// Any thread may call every method; tasks run one at a time on the queue's thread, in posting
// order (delayed ones by due time). Always held through a shared pointer. The last release must
// not happen on the executor's own queue: deleting a task queue waits for its thread.
class Executor {
 public:
  // `name` may be null ("executor"); priority 1 asks for a high-priority queue, any other value
  // for a normal one. Empty when the stack gives no queue.
  static std::shared_ptr<Executor> create(const char* name, int priority);

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Deletes the queue: on return no task runs any more, and tasks not yet run are destroyed.
  ~Executor();

  bool isRunning() const;
  void start();
  // Later posts are dropped; tasks already queued are skipped when their turn comes. Nothing
  // dropped is replayed by a later `start`.
  void stop();

  void post(absl::AnyInvocable<void() &&> task);
  // A negative delay counts as 0.
  void postDelayed(absl::AnyInvocable<void() &&> task, int delay_ms);

  // Runs `task` on the queue and waits for its result without a time limit; from the queue's own
  // thread it runs inline instead. A stopped executor returns `default_value` without running
  // the task, also when it stops while the task waits. An exception of the task reaches the
  // caller; a task discarded by the queue's deletion ends the wait with std::future_error
  // (broken promise).
  int call(absl::AnyInvocable<int() &&> task, int default_value);

  // Waits until every task posted before has been handled (run, or skipped when stopped); this
  // is how an owner drains a stopped executor. Returns at once on the queue's own thread.
  void flush();

 private:
  struct State;

  explicit Executor(std::unique_ptr<State> state);

  const std::unique_ptr<State> state_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_RUNTIME_EXECUTOR_H_
