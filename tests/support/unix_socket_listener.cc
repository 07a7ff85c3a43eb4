/*
 * Tests whether a Unix socket accepts by really connecting to it, and sleeps in poll between
 * tries. Each try has one of four outcomes: accepted and failed end the loop, absent sleeps until
 * something appears in the folder, refused sleeps only briefly. The same poll watches the exit
 * descriptor and is bounded by the deadline, so the wait also ends when the server does.
 */
#include "tests/support/unix_socket_listener.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace test_support {
namespace {

// Between a server's bind and its listen nothing can be watched; a refused client tries again
// this much later.
constexpr std::chrono::milliseconds kRefusedRetry{5};

enum class Attempt { kAccepted, kAbsent, kRefused, kFailed };

Attempt tryConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path exactly as long as the array is
  // already too long.
  if (path.size() >= sizeof(address.sun_path)) return Attempt::kFailed;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Attempt::kFailed;
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved before close(), which may overwrite errno.
  int error = errno;
  close(fd);
  if (result == 0) return Attempt::kAccepted;
  if (error == ENOENT) return Attempt::kAbsent;
  if (error == ECONNREFUSED) return Attempt::kRefused;
  return Attempt::kFailed;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool waitForUnixListener(const std::string& path, int exit_fd, std::chrono::milliseconds timeout) {
  // The file's creation is told by inotify; only the step from bind to listen is retried.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  // The watch is set before the first connect: a file that appears between that try and the poll
  // has then left an event, and the poll returns at once.
  inotify_add_watch(watch, folderOf(path).c_str(), IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool accepted = false;
  for (;;) {
    Attempt attempt = tryConnect(path);
    if (attempt == Attempt::kAccepted) {
      accepted = true;
      break;
    }
    if (attempt == Attempt::kFailed) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the try, so even a zero timeout connects once.
    if (left.count() <= 0) break;
    // listen() changes nothing in the folder, so no event would come: with 30 s left the poll
    // still returns after 5 ms.
    if (attempt == Attempt::kRefused) left = std::min(left, kRefusedRetry);
    pollfd entries[2] = {{watch, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    int ready = poll(entries, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    // A hang-up or error counts as well as data; poll reports those without being asked.
    if (entries[1].revents != 0) break;
    if (entries[0].revents != 0) {
      char events[4096];
      // The events serve only as a wake-up, but unread ones would make every later poll return at
      // once. The descriptor is non-blocking, so the read fails when the queue is empty and ends
      // the loop.
      while (read(watch, events, sizeof(events)) > 0) {
      }
    }
  }
  close(watch);
  return accepted;
}

}  // namespace test_support
