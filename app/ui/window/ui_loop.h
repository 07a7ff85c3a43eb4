// The UI thread's event loop: poll() over the X connection (watched by the window layer), an
// eventfd for tasks posted from any thread, further watched descriptors (signalfd, named events)
// and timers keyed by (owner, id) on an injectable millisecond clock.
//
// Tasks run in the order they were posted, one FIFO for every thread. run() may nest (modal
// menus and boxes): an inner run() keeps running posts, timers and descriptors until quit() ends
// it with a code. Owned by the thread that created it; post() and wake() may be called from any
// thread while the loop lives.
#ifndef APP_UI_WINDOW_UI_LOOP_H_
#define APP_UI_WINDOW_UI_LOOP_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tvl {

class UiLoop {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds, monotonic
  using Task = std::function<void()>;

  // `clock` defaults to the application's tick count.
  explicit UiLoop(Clock clock = nullptr);
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  // The loop created on the calling thread, or nullptr.
  static UiLoop* current();

  // Any thread: queues `task` behind every earlier post and wakes the loop.
  void post(Task task);
  // Any thread: makes the loop look at its clock again (after an injected clock moved).
  void wake();

  // Runs until quit() is called for this level; returns the quit code. May be called again from
  // inside a task or handler for a nested loop.
  int run();
  // Ends the innermost running run() with `code` once the current task or handler returns.
  void quit(int code);
  // Number of run() calls active on the stack.
  int depth() const { return static_cast<int>(frames_.size()); }

  // One pass: posted tasks, due timers, prepare hooks, then at most `timeout_ms` waiting for
  // descriptors (-1 = until something arrives). For tests and for code that pumps by hand.
  void runOnce(int timeout_ms);

  // (Re)starts the timer (owner, id): `fire` runs every `period_ms` from now. A timer that is
  // late by several periods fires once and is then due a period after that moment.
  void setTimer(uint64_t owner, uint32_t id, uint32_t period_ms, Task fire);
  bool killTimer(uint64_t owner, uint32_t id);
  void killTimers(uint64_t owner);
  bool hasTimer(uint64_t owner, uint32_t id) const;

  // Calls `on_readable` whenever `fd` is readable; one callback per descriptor.
  void watchFd(int fd, Task on_readable);
  void unwatchFd(int fd);

  // Runs before every wait; the window layer drains events already buffered by Xlib and paints.
  // Returns an id for removePrepareHook.
  int addPrepareHook(Task hook);
  void removePrepareHook(int id);

  uint64_t now() const { return clock_(); }

 private:
  struct Timer {
    uint32_t period_ms = 0;
    uint64_t due = 0;
    uint64_t serial = 0;
    Task fire;
  };
  struct Frame {
    bool quit = false;
    int code = 0;
  };

  bool runOnePosted();
  void fireDueTimers();
  int nextTimeout(int limit_ms) const;
  bool quitting() const { return !frames_.empty() && frames_.back().quit; }

  Clock clock_;
  int wake_fd_ = -1;

  mutable std::mutex posted_mutex_;
  std::deque<Task> posted_;  // guarded by posted_mutex_

  std::map<std::pair<uint64_t, uint32_t>, Timer> timers_;
  uint64_t timer_serial_ = 0;
  std::map<int, Task> watched_;
  std::vector<std::pair<int, Task>> prepare_hooks_;
  int next_hook_id_ = 1;
  std::vector<Frame> frames_;
};

}  // namespace tvl

#endif  // APP_UI_WINDOW_UI_LOOP_H_
