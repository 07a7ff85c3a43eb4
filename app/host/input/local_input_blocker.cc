#include "app/host/input/local_input_blocker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/xi_input_grabs.h"

namespace tvl {
namespace {

std::mutex blocker_mutex;  // serialises start and stop; guards the members below
std::thread blocking_thread;
int wake_fd = -1;
std::string display_name;

std::atomic<uint32_t> blocked_count{0};

constexpr int kRetryGrabMs = 100;

void block(std::string name, int wake, std::promise<bool> started) {
  std::unique_ptr<platform::XiSlaveGrab> grab = platform::XiSlaveGrab::open(name);
  if (!grab || !grab->grabAll()) {
    started.set_value(false);
    return;
  }
  started.set_value(true);
  while (true) {
    blocked_count.fetch_add(grab->drainEvents());
    pollfd fds[2] = {{grab->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    // A device plugged in that someone else held for a moment is grabbed on the next round.
    poll(fds, 2, grab->allHeld() ? -1 : kRetryGrabMs);
    if (fds[1].revents & POLLIN) break;
  }
  blocked_count.fetch_add(grab->drainEvents());
  grab->releaseAll();
}

}  // namespace

bool LocalInputBlocker::start() {
  std::lock_guard<std::mutex> lock(blocker_mutex);
  if (blocking_thread.joinable()) return true;
  blocked_count.store(0);
  // Without its wake-up the blocking thread could never be stopped: no blocking at all.
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return false;
  std::promise<bool> started;
  std::future<bool> result = started.get_future();
  blocking_thread = std::thread(block, display_name, wake_fd, std::move(started));
  if (result.get()) return true;
  blocking_thread.join();
  close(wake_fd);
  wake_fd = -1;
  return false;
}

uint32_t LocalInputBlocker::stop() {
  std::lock_guard<std::mutex> lock(blocker_mutex);
  if (!blocking_thread.joinable()) return 0;
  const uint64_t one = 1;
  ssize_t written = write(wake_fd, &one, sizeof(one));
  (void)written;
  blocking_thread.join();
  close(wake_fd);
  wake_fd = -1;
  return blocked_count.load();
}

void LocalInputBlocker::setDisplayName(const std::string& name) {
  std::lock_guard<std::mutex> lock(blocker_mutex);
  display_name = name;
}

}  // namespace tvl
