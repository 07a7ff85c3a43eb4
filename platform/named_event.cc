#include "platform/named_event.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/named_object.h"

namespace platform {
namespace {

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
constexpr int kBacklog = 16;

int resolveSocket(std::string_view name, internal::NamedObjectPath* where) {
  return internal::resolveNamedObject(name, "event-", ".sock", kMaxSocketPath, where);
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

NamedEvent::NamedEvent(int listen_fd, int cancel_fd, int owner_fd, std::string socket_path)
    : listen_fd_(listen_fd), cancel_fd_(cancel_fd), owner_fd_(owner_fd), socket_path_(std::move(socket_path)) {}

NamedEvent::~NamedEvent() {
  // Unlinked while the flock is still held, so a new owner's socket is never removed.
  unlink(socket_path_.c_str());
  close(listen_fd_);
  close(cancel_fd_);
  close(owner_fd_);
}

int NamedEvent::create(std::string_view name, std::unique_ptr<NamedEvent>* event) {
  event->reset();
  internal::NamedObjectPath socket_where;
  // A global folder that is missing and that this account cannot make is
  // one it may not create objects in.
  if (int rc = resolveSocket(name, &socket_where)) return rc == ENOENT ? EACCES : rc;
  internal::NamedObjectPath owner_where;
  if (int rc = internal::resolveNamedObject(name, "event-", ".owner", 4096, &owner_where)) return rc;

  int owner_fd = -1;
  if (int rc = internal::lockObjectFile(owner_where.path, owner_where.global, &owner_fd)) {
    return rc == EBUSY ? EEXIST : rc;
  }
  // A socket left by an owner that died is stale: the flock proves nobody listens on it.
  if (unlink(socket_where.path.c_str()) != 0 && errno != ENOENT) {
    int rc = errno;
    close(owner_fd);
    return rc;
  }
  int rc = 0;
  int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int cancel_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sockaddr_un address = socketAddress(socket_where.path);
  if (listen_fd < 0 || cancel_fd < 0) {
    rc = errno;
  } else if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    rc = errno;
  } else if (socket_where.global && chmod(socket_where.path.c_str(), 0666) != 0) {
    // Global events are signalled by other accounts, who need write access to the socket.
    rc = errno;
  } else if (listen(listen_fd, kBacklog) != 0) {
    rc = errno;
  }
  if (rc != 0) {
    if (listen_fd >= 0) {
      close(listen_fd);
      unlink(socket_where.path.c_str());
    }
    if (cancel_fd >= 0) close(cancel_fd);
    close(owner_fd);
    return rc;
  }
  event->reset(new NamedEvent(listen_fd, cancel_fd, owner_fd, socket_where.path));
  return 0;
}

int NamedEvent::signal(std::string_view name) {
  internal::NamedObjectPath where;
  if (int rc = resolveSocket(name, &where)) return rc;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un address = socketAddress(where.path);
  int rc = 0;
  while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EINTR) continue;
    switch (errno) {
      case EAGAIN:
        // The owner's backlog is full of signals it has not taken yet; the
        // event is already set, and this signal adds nothing to it.
        rc = 0;
        break;
      case ENOENT:
      case ECONNREFUSED:
        rc = ENOENT;
        break;
      case EACCES:
      case EPERM:
        rc = EACCES;
        break;
      default:
        rc = errno;
        break;
    }
    break;
  }
  close(fd);
  return rc;
}

int NamedEvent::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Anything beyond a century is waiting without limit, and keeps the deadline from overflowing.
  const bool forever = timeout.count() < 0 || timeout > std::chrono::hours(24 * 365 * 100);
  const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
  while (true) {
    pollfd fds[2] = {{cancel_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int wait_ms = -1;
    if (!forever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (fds[0].revents != 0) return ECANCELED;
    if (ready == 0) {
      if (wait_ms == 0) return ETIMEDOUT;
      continue;  // woke early by the clock's rounding; poll again for what is left
    }
    // Take every pending signal: they all count as one.
    bool signalled = false;
    while (true) {
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        close(client);
        signalled = true;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (!signalled) return errno;
      break;
    }
    if (signalled) return 0;
  }
}

void NamedEvent::cancel() {
  uint64_t one = 1;
  // Fails only when the counter would overflow, and it is already readable then.
  [[maybe_unused]] ssize_t written = write(cancel_fd_, &one, sizeof(one));
}

}  // namespace platform
