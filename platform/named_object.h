// Where a named lock or event lives. Internal to platform/.
//
// Names follow the Windows object namespace: "Local\X" (or a bare "X") is
// private to the account and lives in its runtime folder; "Global\X" is
// shared by all accounts and lives in <ProgramData>/tovrela/run, a folder
// that only its owner (root on a real system) can add objects to.
#ifndef PLATFORM_NAMED_OBJECT_H_
#define PLATFORM_NAMED_OBJECT_H_

#include <stddef.h>

#include <string>
#include <string_view>

namespace platform {
namespace internal {

struct NamedObjectPath {
  std::string folder;
  std::string path;
  bool global = false;
};

// The object's name as one file name: letters, digits, '.', '_' and '-' stay,
// every other byte becomes %XX, and a leading '.' is escaped too, so no name
// can climb out of the folder or clash with another name. Names too long for
// `max_size` keep a readable prefix and end in '~' and a hash of the name.
std::string objectFileName(std::string_view name, size_t max_size);

// Resolves `name` to <folder>/<prefix><file name><suffix>, keeping the whole
// path within `max_path` bytes. Creates the folder when missing (the global
// one only when this process may). 0 or an errno value: EINVAL for an empty
// name, ENOENT when the global folder is missing and cannot be made here,
// EACCES when the folder is unusable (not ours, or open to others' writes),
// ENAMETOOLONG when even a hashed name does not fit.
int resolveNamedObject(std::string_view name, std::string_view prefix, std::string_view suffix, size_t max_path,
                       NamedObjectPath* result);

// Opens (creating when missing) the lock file at `path` and takes an
// exclusive flock on it without waiting: 0 with `fd` set, EBUSY when someone
// else holds it. Global lock files are readable by all, so any account can
// lock them.
int lockObjectFile(const std::string& path, bool global, int* fd);

}  // namespace internal
}  // namespace platform

#endif  // PLATFORM_NAMED_OBJECT_H_
