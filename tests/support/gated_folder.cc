/*
 * Holds file opens with fanotify permission events: start() has a child mount a tmpfs in its own
 * namespace, marks that file system through /proc and starts the watcher thread. watch() answers
 * an event at once or queues its descriptor, and the test's calls answer the queued ones through
 * allow(). mutex_ guards the queue, the counter, the open flag and the answers. A start() that
 * fails after launching the child cleans up through stop(), which copes with a half-built gate.
 */
#include "tests/support/gated_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// Ample: on a busy machine even a shell and a mount can take seconds to come up.
constexpr auto kStartTimeout = std::chrono::seconds(60);

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

GatedFolder::~GatedFolder() { stop(); }

test_support::StartStatus GatedFolder::start(const std::string& mountPoint) {
  if (geteuid() != 0) return test_support::StartStatus::ToolMissing("a gated folder needs root");
  if (mountPoint.empty() || mountPoint[0] != '/') {
    return test_support::StartStatus::Failed("a gated folder needs an absolute mount point");
  }
  fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fanotify_ < 0) {
    return errno == EPERM || errno == ENOSYS ? test_support::StartStatus::ToolMissing(errnoText("fanotify"))
                                             : test_support::StartStatus::Failed(errnoText("fanotify"));
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return test_support::StartStatus::Failed(errnoText("pipe"));
  test_support::ChildOptions options;
  // unshare and then the shell exec the next program in place, so the process that entered the
  // namespace ends up as the sleep that keeps it alive.
  options.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                  // By its path: the shell redirects to descriptors 0 to 9 only, and a busy test's
                  // pipe may have a higher number.
                  "mount -t tmpfs -o size=4m,mode=0700 tovrela-gated \"$1\" && echo mounted >/proc/self/fd/\"$2\" && "
                  "exec sleep infinity",
                  "sh", mountPoint, std::to_string(ready[1])};
  options.log_path = mountPoint + ".log";
  options.inherit_fds = {ready[1]};
  std::string error;
  const bool started = holder_.start(options, &error);
  // With this copy closed only the child's side holds the write end, so the pipe reads as ended
  // once the child is gone.
  close(ready[1]);
  const std::optional<std::string> line =
      started ? test_support::readFirstLine(ready[0], holder_.exitFd(), kStartTimeout) : std::nullopt;
  close(ready[0]);
  if (line != "mounted") {
    stop();
    return test_support::StartStatus::Failed("the gated folder's tmpfs did not come up: " + error + " (" +
                                             test_support::fileTail(options.log_path) + ")");
  }
  // With pid 4242 and mount point /tmp/t/gated this is /proc/4242/root/tmp/t/gated; the same path
  // without the prefix is the uncovered folder.
  path_ = "/proc/" + std::to_string(holder_.pid()) + "/root" + mountPoint;
  // The whole tmpfs: it is this folder's alone.
  if (fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD, path_.c_str()) != 0) {
    // Built before stop(), which clears path_ and may change errno.
    const test_support::StartStatus status = test_support::StartStatus::Failed(errnoText("fanotify_mark " + path_));
    stop();
    return status;
  }
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    const test_support::StartStatus status = test_support::StartStatus::Failed(errnoText("eventfd"));
    stop();
    return status;
  }
  // Started last: watch() reads fanotify_ and stop_ without the lock, so both must be set before
  // it runs and stay open until it is joined.
  watcher_ = std::thread(&GatedFolder::watch, this);
  return test_support::StartStatus::Ok();
}

void GatedFolder::stop() {
  // Comes first so that opens the watcher still reads are answered, not queued after the queue was
  // emptied.
  openForGood();
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof(one)) != sizeof(one)) perror("GatedFolder: stopping the watcher");
    watcher_.join();
  }
  // Closing the group lets any open that came after the watcher went.
  if (fanotify_ >= 0) close(fanotify_);
  if (stop_ >= 0) close(stop_);
  fanotify_ = stop_ = -1;
  holder_.stop();
  path_.clear();
}

size_t GatedFolder::opens() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

void GatedFolder::letWaitingThrough() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const int eventFd : waiting_) allow(eventFd);
  waiting_.clear();
}

void GatedFolder::openForGood() {
  // The flag and the queue change under one lock; otherwise an open could be queued between the
  // two and stay there.
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  for (const int eventFd : waiting_) allow(eventFd);
  waiting_.clear();
}

void GatedFolder::allow(int eventFd) {
  // The kernel finds the waiting open by the event's descriptor number, so the answer is written
  // before the descriptor is closed.
  const fanotify_response response{eventFd, FAN_ALLOW};
  if (write(fanotify_, &response, sizeof(response)) != sizeof(response)) perror("GatedFolder: letting an open go on");
  close(eventFd);
}

void GatedFolder::watch() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the events: those still unread are let through when stop() closes the group.
    if (fds[1].revents != 0) break;
    ssize_t size = read(fanotify_, buffer, sizeof(buffer));
    if (size < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // Taken only after the read, so the test's calls are not blocked while the watcher waits for
    // events.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, size);
         event = FAN_EVENT_NEXT(event, size)) {
      // An event without a descriptor, such as a queue overflow, has no open to answer.
      if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) continue;
      ++opens_;
      if (open_) {
        allow(event->fd);
      } else {
        waiting_.push_back(event->fd);
      }
    }
  }
}

}  // namespace test_support
