#include "platform/named_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/named_object.h"

namespace platform {

namespace internal {

int lockObjectFile(const std::string& path, bool global, int* fd_out) {
  // flock needs only a read descriptor, so accounts that may not write a
  // global lock file can still lock it.
  const mode_t mode = global ? 0644 : 0600;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? EACCES : errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return EACCES;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int rc = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd);
    return rc;
  }
  *fd_out = fd;
  return 0;
}

}  // namespace internal

NamedLock::NamedLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

NamedLock::~NamedLock() { close(fd_); }

int NamedLock::tryAcquire(std::string_view name, std::unique_ptr<NamedLock>* lock) {
  lock->reset();
  internal::NamedObjectPath where;
  if (int rc = internal::resolveNamedObject(name, "lock-", "", 4096, &where)) return rc == ENOENT ? EACCES : rc;
  int fd = -1;
  if (int rc = internal::lockObjectFile(where.path, where.global, &fd)) return rc;
  lock->reset(new NamedLock(fd, where.path));
  return 0;
}

}  // namespace platform
