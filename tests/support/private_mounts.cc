/*
 * Moves the calling thread into a mount namespace of its own, mounts things there and undoes it
 * all in stop(). The mount methods record each success in a shared list, which stop() walks
 * backwards. A FUSE mount also gets a thread that answers the opening handshake, notes the first
 * real request and cuts the connection. start() has to succeed before the first mount, otherwise
 * the mounts land in the shared namespace.
 */
#include "tests/support/private_mounts.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/fuse_requests.h"

namespace test_support {

// Held through a unique_ptr, so its address stays the same while servers_ grows and the thread
// works on a raw pointer to it.
struct PrivateMounts::FuseServer {
  int device = -1;  // closed by the server thread, which cuts the connection
  int stop = -1;    // an eventfd that ends the server thread
  std::thread thread;
};

namespace {

// Reads errno, so it has to run before any cleanup call that may change it.
std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

PrivateMounts::PrivateMounts() = default;

PrivateMounts::~PrivateMounts() { stop(); }

StartStatus PrivateMounts::start() {
  if (geteuid() != 0) return StartStatus::ToolMissing("private mounts need root");
  if (gettid() != getpid()) return StartStatus::Failed("private mounts must be made on the main thread");
  // The two descriptors are the way back: one names the namespace being left, the other the
  // working folder as mounted there.
  originalNamespace_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  originalCwd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (originalNamespace_ < 0 || originalCwd_ < 0) return StartStatus::Failed(errnoText("saving the namespace"));
  if (unshare(CLONE_NEWNS) != 0) {
    // Root can still lack the right to do this, as in a restricted container. EPERM therefore
    // counts as a missing tool and other errors as a failure.
    const StartStatus status = errno == EPERM ? StartStatus::ToolMissing(errnoText("no mount namespace of our own"))
                                              : StartStatus::Failed(errnoText("unshare"));
    close(originalNamespace_);
    close(originalCwd_);
    // The thread never left its namespace, so stop() must find nothing to go back to.
    originalNamespace_ = originalCwd_ = -1;
    return status;
  }
  // Nothing made here may reach the namespace the machine's other processes share.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // The saved descriptors stay set here, so stop() still takes the thread out of the new
    // namespace.
    return StartStatus::Failed(errnoText("making the mounts private"));
  }
  return StartStatus::Ok();
}

StartStatus PrivateMounts::mountTmpfs(const std::string& path) {
  if (mount("tovrela-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
    return StartStatus::Failed(errnoText("mounting a tmpfs on " + path));
  }
  mounted_.push_back(path);
  return StartStatus::Ok();
}

StartStatus PrivateMounts::bindMount(const std::string& source, const std::string& path) {
  if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return StartStatus::Failed(errnoText("mounting " + source + " on " + path));
  }
  mounted_.push_back(path);
  return StartStatus::Ok();
}

StartStatus PrivateMounts::mountUnansweredFuse(const std::string& path) {
  auto server = std::make_unique<FuseServer>();
  server->device = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (server->device < 0) {
    return errno == ENOENT || errno == ENODEV ? StartStatus::ToolMissing(errnoText("/dev/fuse"))
                                              : StartStatus::Failed(errnoText("/dev/fuse"));
  }
  server->stop = eventfd(0, EFD_CLOEXEC);
  // A mount's root must be of the kind of the entry it covers.
  struct stat covered;
  // If stat fails, the path is treated as a folder and the mount call below reports the error. The
  // rootmode values are the file type bits in octal: 40000 for a folder, 100000 for a regular
  // file.
  const bool onFile = stat(path.c_str(), &covered) == 0 && !S_ISDIR(covered.st_mode);
  const std::string options = "fd=" + std::to_string(server->device) +
                              (onFile ? ",rootmode=100000" : ",rootmode=40000") + ",user_id=" +
                              std::to_string(geteuid()) + ",group_id=" + std::to_string(getegid());
  if (server->stop < 0 ||
      mount("tovrela-test", path.c_str(), "fuse.unanswered", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    const StartStatus status = StartStatus::Failed(errnoText("mounting FUSE on " + path));
    close(server->device);
    if (server->stop >= 0) close(server->stop);
    return status;
  }
  mounted_.push_back(path);
  // Started after the mount, because the descriptor belongs to no FUSE connection before that and
  // has no requests to read.
  server->thread = std::thread(&PrivateMounts::serve, this, server.get());
  servers_.push_back(std::move(server));
  return StartStatus::Ok();
}

void PrivateMounts::serve(FuseServer* server) {
  std::vector<char> buffer(fuseReadBufferSize());
  for (;;) {
    pollfd fds[2] = {{server->device, POLLIN, 0}, {server->stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop event is looked at first, so a request that is pending at that moment is not noted.
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
    const ssize_t size = read(server->device, buffer.data(), buffer.size());
    if (size < 0) {
      // ENOENT: the request was withdrawn before it was read.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      break;
    }
    if (static_cast<size_t>(size) < sizeof(fuse_in_header)) continue;
    fuse_in_header header;
    memcpy(&header, buffer.data(), sizeof(header));
    // The kernel holds back ordinary requests until FUSE_INIT is answered, so without this reply a
    // stat would wait and never show up here.
    if (header.opcode == FUSE_INIT) {
      if (!answerFuseInit(server->device, buffer.data(), static_cast<size_t>(size))) break;
      continue;
    }
    if (isFuseHousekeeping(header.opcode)) continue;
    {
      std::lock_guard<std::mutex> lock(requestsMutex_);
      // Noted before the connection is cut: a caller whose stat has just failed already finds its
      // "GETATTR" in fuseRequests().
      requests_.push_back(fuseOpcodeName(header.opcode));
    }
    break;
  }
  // The last descriptor of the connection closing aborts it: whoever waits gets an error.
  close(server->device);
  server->device = -1;
}

std::vector<std::string> PrivateMounts::fuseRequests() {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  return requests_;
}

// Server threads are joined before setns(), since they share the main thread's file-system context
// and the kernel refuses the switch while it is shared. A second call finds empty lists and no
// saved namespace, and does nothing.
void PrivateMounts::stop() {
  for (const std::unique_ptr<FuseServer>& server : servers_) {
    const uint64_t one = 1;
    // An eventfd takes writes of eight bytes. If the thread has already ended after a request, the
    // write still succeeds and join() returns at once.
    if (write(server->stop, &one, sizeof(one)) != sizeof(one)) perror("PrivateMounts: stopping a FUSE server");
    if (server->thread.joinable()) server->thread.join();
    close(server->stop);
  }
  servers_.clear();
  // Last mount first, so one stacked on another goes before what it covers. MNT_DETACH also takes
  // away a mount that is still in use.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  mounted_.clear();
  if (originalNamespace_ >= 0) {
    if (setns(originalNamespace_, CLONE_NEWNS) != 0) perror("PrivateMounts: going back to the machine's mounts");
    // Entering a namespace moves the thread to its root folder.
    if (fchdir(originalCwd_) != 0) perror("PrivateMounts: going back to the working folder");
    close(originalNamespace_);
    close(originalCwd_);
    originalNamespace_ = originalCwd_ = -1;
  }
}

}  // namespace test_support
