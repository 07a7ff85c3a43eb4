#include "platform/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace internal {

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string parentFolder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

int makeFolders(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  if (path.empty()) return EINVAL;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  std::string parent = parentFolder(path);
  if (parent != path) {
    // Parents get at least search permission for the owner; other bits as asked.
    int rc = makeFolders(parent, mode | S_IRWXU, owner, group);
    if (rc != 0) return rc;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return errno;
  }
  // mkdir applies the umask; the folder must have exactly the mode asked for.
  if (chmod(path.c_str(), mode) != 0) return errno;
  if (owner != static_cast<uid_t>(-1) && owner != geteuid()) {
    if (chown(path.c_str(), owner, group) != 0) return errno;
  }
  return 0;
}

int checkTrustedFolder(const std::string& path, uid_t owner, bool allow_root) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != owner && !(allow_root && st.st_uid == 0)) return EPERM;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
  return 0;
}

int writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace internal
}  // namespace platform
