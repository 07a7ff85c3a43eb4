/*
 * Runs a FUSE server on a thread with a mount namespace of its own and leaves the requests it
 * reads unanswered. start() launches serve() and blocks until that thread reports success or
 * failure through a Start. From then on serve() polls the FUSE device and the eventfd stop_,
 * noting each held request under mutex_, until stop() writes to stop_ or the hold's time is up.
 * Closing the device then fails the held requests, while the thread lives on until stop() joins
 * it, because path() leads through that thread's entry in /proc.
 */
#include "tests/support/held_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>

#include "tests/support/fuse_requests.h"

namespace test_support {

// The server thread's report of its start, on the stack of start(), which waits for it.
struct HeldMount::Start {
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<StartStatus> status;  // guarded by mutex
  std::string path;                   // guarded by mutex
};

namespace {

// Reads errno, so call it before any other call that could change it.
std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

HeldMount::~HeldMount() { stop(); }

// Needs stop() between two successful starts: assigning to a std::thread that is still joinable
// terminates the process.
StartStatus HeldMount::start(const std::string& mountPoint, std::chrono::milliseconds holdFor) {
  if (geteuid() != 0) return StartStatus::ToolMissing("a held mount needs root");
  if (mountPoint.empty() || mountPoint[0] != '/') return StartStatus::Failed("a held mount needs an absolute path");
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) return StartStatus::Failed(errnoText("eventfd"));
  Start start;
  server_ = std::thread(&HeldMount::serve, this, mountPoint, std::chrono::steady_clock::now() + holdFor, &start);
  std::unique_lock<std::mutex> lock(start.mutex);
  start.reported.wait(lock, [&] { return start.status.has_value(); });
  const StartStatus status = *start.status;
  path_ = start.path;
  lock.unlock();
  // A server that reported a failure has returned or is about to, so stop() just joins it and
  // closes the eventfd.
  if (!status.ok()) stop();
  return status;
}

// May be called twice, or after a failed start(): without a joinable thread and with stop_ at -1
// it does nothing but clear the path.
void HeldMount::stop() {
  if (server_.joinable()) {
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof(one)) != sizeof(one)) perror("HeldMount: stopping the server");
    server_.join();
  }
  // Closed after the join, as the server polls this descriptor to its end.
  if (stop_ >= 0) close(stop_);
  stop_ = -1;
  path_.clear();
}

std::vector<std::string> HeldMount::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HeldMount::holding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return holding_;
}

void HeldMount::serve(const std::string& mountPoint, std::chrono::steady_clock::time_point until, Start* start) {
  // `start` is gone once it has the report.
  const auto report = [start](const StartStatus& status, const std::string& path) {
    std::lock_guard<std::mutex> lock(start->mutex);
    start->status = status;
    start->path = path;
    // Notified under the lock: once the mutex is free, start() may return and destroy the
    // condition variable.
    start->reported.notify_all();
  };
  // A namespace of this thread's alone: the mount is nowhere else.
  if (unshare(CLONE_NEWNS) != 0) {
    report(errno == EPERM ? StartStatus::ToolMissing(errnoText("no mount namespace of our own"))
                          : StartStatus::Failed(errnoText("unshare")),
           "");
    return;
  }
  // A new namespace inherits shared propagation, which would carry the FUSE mount back to the rest
  // of the system.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report(StartStatus::Failed(errnoText("making the mounts private")), "");
    return;
  }
  // Non-blocking, so that a request withdrawn between poll() and read() gives EAGAIN instead of a
  // read that stop() can't interrupt.
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (device < 0) {
    report(errno == ENOENT || errno == ENODEV ? StartStatus::ToolMissing(errnoText("/dev/fuse"))
                                              : StartStatus::Failed(errnoText("/dev/fuse")),
           "");
    return;
  }
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" +
                              std::to_string(geteuid()) + ",group_id=" + std::to_string(getegid());
  if (mount("tovrela-test", mountPoint.c_str(), "fuse.held", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    report(StartStatus::Failed(errnoText("mounting FUSE on " + mountPoint)), "");
    close(device);
    return;
  }
  {
    // Set before the report, so that holding() is true as soon as start() returns.
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  report(StartStatus::Ok(), "/proc/" + std::to_string(gettid()) + "/root" + mountPoint);

  std::vector<char> buffer(fuseReadBufferSize());
  bool stopped = false;
  while (!stopped) {
    // Rounded up: 0.4 ms left becomes a wait of 1 ms, where rounding down would end the hold
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{device, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
      // Tells an end by stop() from one by a device error, after which the thread still has to
      // wait for stop().
      stopped = fds[1].revents != 0;
      break;
    }
    if (ready == 0) continue;
    const ssize_t size = read(device, buffer.data(), buffer.size());
    if (size < 0) {
      // ENOENT: the request was withdrawn before it was read.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      break;
    }
    if (static_cast<size_t>(size) < sizeof(fuse_in_header)) continue;
    fuse_in_header header;
    memcpy(&header, buffer.data(), sizeof(header));
    // The kernel sends no ordinary request before this handshake is answered.
    if (header.opcode == FUSE_INIT) {
      if (!answerFuseInit(device, buffer.data(), static_cast<size_t>(size))) break;
      continue;
    }
    if (isFuseHousekeeping(header.opcode)) continue;
    // Held: it gets no answer.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(fuseOpcodeName(header.opcode));
  }
  {
    // Cleared before the close, so that whoever sees a held request fail also finds holding()
    // false.
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }
  // The connection's last descriptor closing aborts it: every request held fails.
  close(device);
  // The namespace, and with it path(), lasts until stop().
  pollfd stopFd = {stop_, POLLIN, 0};
  // stop() may have written already; nothing reads the eventfd, so it stays readable and the wait
  // ends at once.
  while (!stopped && poll(&stopFd, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace test_support
