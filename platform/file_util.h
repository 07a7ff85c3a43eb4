// Small file-system helpers shared by the platform layers. Internal to platform/.
#ifndef PLATFORM_FILE_UTIL_H_
#define PLATFORM_FILE_UTIL_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {
namespace internal {

// Joins a folder and a name with exactly one '/' between them.
std::string joinPath(std::string_view folder, std::string_view name);

// The folder part of a path ("/a/b/c" -> "/a/b", "/a" -> "/").
std::string parentFolder(std::string_view path);

// Creates `path` and any missing parents with `mode` (umask does not apply to
// the last component). When `owner` is not -1 and differs from the creator,
// each folder created here is given to that owner, so that a root process
// preparing another account's folders does not leave root-owned folders in
// that account's home. Returns 0 or an errno value.
int makeFolders(const std::string& path, mode_t mode, uid_t owner = static_cast<uid_t>(-1),
                gid_t group = static_cast<gid_t>(-1));

// 0 when `path` is a real folder (not a symbolic link) owned by `owner` or,
// when `allow_root` is set, by root, and writable by nobody else; else an
// errno value (ENOENT, ENOTDIR, EPERM).
int checkTrustedFolder(const std::string& path, uid_t owner, bool allow_root);

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
int writeAll(int fd, const void* data, size_t size);

}  // namespace internal
}  // namespace platform

#endif  // PLATFORM_FILE_UTIL_H_
