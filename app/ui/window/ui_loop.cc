#include "app/ui/window/ui_loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "app/core/tick_clock.h"

namespace tvl {
namespace {

thread_local UiLoop* current_loop = nullptr;

}  // namespace

UiLoop::UiLoop(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&tickCountMs)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!current_loop) current_loop = this;
}

UiLoop::~UiLoop() {
  if (current_loop == this) current_loop = nullptr;
  if (wake_fd_ >= 0) close(wake_fd_);
}

UiLoop* UiLoop::current() {
  return current_loop;
}

void UiLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.push_back(std::move(task));
  }
  wake();
}

void UiLoop::wake() {
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(wake_fd_, &one, sizeof(one));
  } while (written < 0 && errno == EINTR);
}

int UiLoop::run() {
  frames_.push_back(Frame());
  while (!frames_.back().quit) runOnce(-1);
  const int code = frames_.back().code;
  frames_.pop_back();
  return code;
}

void UiLoop::quit(int code) {
  if (frames_.empty()) return;
  frames_.back().quit = true;
  frames_.back().code = code;
  wake();
}

bool UiLoop::runOnePosted() {
  Task task;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    if (posted_.empty()) return false;
    task = std::move(posted_.front());
    posted_.pop_front();
  }
  if (task) task();
  return true;
}

void UiLoop::fireDueTimers() {
  const uint64_t now_ms = clock_();
  std::vector<std::pair<std::pair<uint64_t, uint32_t>, uint64_t>> due;
  for (const auto& [key, timer] : timers_) {
    if (timer.due <= now_ms) due.push_back({key, timer.serial});
  }
  for (const auto& [key, serial] : due) {
    if (quitting()) return;
    auto it = timers_.find(key);
    // Killed or set again by an earlier timer's handler in this pass.
    if (it == timers_.end() || it->second.serial != serial) continue;
    it->second.due = now_ms + std::max<uint32_t>(it->second.period_ms, 1);
    Task fire = it->second.fire;  // the handler may kill or reset this timer
    fire();
  }
}

int UiLoop::nextTimeout(int limit_ms) const {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    if (!posted_.empty()) return 0;
  }
  if (quitting()) return 0;
  int64_t timeout = limit_ms;
  if (!timers_.empty()) {
    const uint64_t now_ms = clock_();
    uint64_t earliest = std::numeric_limits<uint64_t>::max();
    for (const auto& entry : timers_) earliest = std::min(earliest, entry.second.due);
    const int64_t wait = earliest <= now_ms ? 0 : static_cast<int64_t>(earliest - now_ms);
    if (timeout < 0 || wait < timeout) timeout = wait;
  }
  return static_cast<int>(std::min<int64_t>(timeout, std::numeric_limits<int>::max()));
}

void UiLoop::runOnce(int timeout_ms) {
  // Posts first, one at a time, so that a nested loop started by a task continues the queue in
  // order. Posts added while this pass runs wait for the next pass, after timers and events.
  size_t pending;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    pending = posted_.size();
  }
  while (pending-- > 0 && !quitting()) runOnePosted();
  if (quitting()) return;
  fireDueTimers();
  if (quitting()) return;
  for (size_t i = 0; i < prepare_hooks_.size(); ++i) {
    Task hook = prepare_hooks_[i].second;
    hook();
    if (quitting()) return;
  }

  std::vector<pollfd> fds;
  fds.push_back({wake_fd_, POLLIN, 0});
  for (const auto& entry : watched_) fds.push_back({entry.first, POLLIN, 0});
  const int timeout = nextTimeout(timeout_ms);
  const int ready = poll(fds.data(), fds.size(), timeout);
  if (ready <= 0) return;
  if (fds[0].revents & POLLIN) {
    uint64_t count;
    while (read(wake_fd_, &count, sizeof(count)) > 0) {
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    auto it = watched_.find(fds[i].fd);
    if (it == watched_.end()) continue;  // unwatched by an earlier callback
    Task callback = it->second;
    callback();
    if (quitting()) return;
  }
}

void UiLoop::setTimer(uint64_t owner, uint32_t id, uint32_t period_ms, Task fire) {
  Timer& timer = timers_[{owner, id}];
  timer.period_ms = period_ms;
  timer.due = clock_() + period_ms;
  timer.serial = ++timer_serial_;
  timer.fire = std::move(fire);
}

bool UiLoop::killTimer(uint64_t owner, uint32_t id) {
  return timers_.erase({owner, id}) > 0;
}

void UiLoop::killTimers(uint64_t owner) {
  auto it = timers_.lower_bound({owner, 0});
  while (it != timers_.end() && it->first.first == owner) it = timers_.erase(it);
}

bool UiLoop::hasTimer(uint64_t owner, uint32_t id) const {
  return timers_.count({owner, id}) > 0;
}

void UiLoop::watchFd(int fd, Task on_readable) {
  watched_[fd] = std::move(on_readable);
}

void UiLoop::unwatchFd(int fd) {
  watched_.erase(fd);
}

int UiLoop::addPrepareHook(Task hook) {
  const int id = next_hook_id_++;
  prepare_hooks_.push_back({id, std::move(hook)});
  return id;
}

void UiLoop::removePrepareHook(int id) {
  prepare_hooks_.erase(std::remove_if(prepare_hooks_.begin(), prepare_hooks_.end(),
                                      [id](const auto& entry) { return entry.first == id; }),
                       prepare_hooks_.end());
}

}  // namespace tvl
