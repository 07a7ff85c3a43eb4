// Hierarchical settings store with registry semantics, kept in one SQLite file
// per scope.
//
// Key paths are backslash-separated ("SOFTWARE\Tovrela\Privacy"); the empty
// path is the root of the store. Key and value names compare ASCII
// case-insensitively and keep the case they were first stored with. A key
// exists on its own, with or without values. Text is UTF-8; name lengths are
// counted in UTF-16 units, as the registry counts them.
//
// Limits (longer names and deeper paths are refused):
//   key name component  kMaxKeyNameLength (255) UTF-16 units -> ENAMETOOLONG
//   value name          kMaxValueNameLength (16,383) units   -> ENAMETOOLONG
//   key depth           kMaxKeyDepth (512) components        -> EINVAL
//   value data          kMaxValueDataSize (1 MiB)             -> E2BIG
// The data limit follows the guidance that registry values stay below 1 MiB;
// larger data belongs in a file.
//
// Results are 0 on success or an errno value: ENOENT for a missing key or
// value, EINVAL for a malformed path, name or type, ENOTEMPTY when deleting a
// key that has sub-keys, EACCES when the store cannot be written (the machine
// store opened by an ordinary account, a read-only file), EBUSY when another
// process kept the store locked past the busy timeout, EIO for a damaged file.
//
// Each operation is atomic, also across processes that open the same file.
#ifndef PLATFORM_REGISTRY_STORE_H_
#define PLATFORM_REGISTRY_STORE_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace platform {

// Value types with the registry's numbers.
enum class RegistryType : uint32_t {
  kSz = 1,         // REG_SZ
  kExpandSz = 2,   // REG_EXPAND_SZ
  kBinary = 3,     // REG_BINARY
  kDword = 4,      // REG_DWORD, 4 bytes little-endian
  kQword = 11,     // REG_QWORD, 8 bytes little-endian
};

inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxValueDataSize = 1024 * 1024;

enum class RegistryScope {
  kMachine,  // <ProgramData>/tovrela/registry.db: readable by all, writable by root
  kUser,     // <RoamingAppData>/tovrela/registry.db: private to the account
};

struct RegistryValue {
  RegistryType type = RegistryType::kBinary;
  std::string data;  // raw bytes
};

struct RegistryValueInfo {
  std::string name;
  RegistryType type = RegistryType::kBinary;
  size_t size = 0;
};

// May be used from any thread; calls are serialised on the store's connection.
class RegistryStore {
 public:
  // Store of the machine or of the current account. For the machine store
  // every failure to open or create it is EACCES, so that callers fall back
  // to the user scope; an ordinary account gets a store that reads but whose
  // writes fail with EACCES.
  static int open(RegistryScope scope, std::unique_ptr<RegistryStore>* store);
  // User store of another account, named by that account's config folder
  // (normally <home>/.config); a root process uses it to reach the console
  // user's settings. Files created here are given to the folder's owner.
  static int openUser(const std::string& config_folder, std::unique_ptr<RegistryStore>* store);
  // A store in an explicit file, created with mode 0600 when missing.
  static int openFile(const std::string& path, std::unique_ptr<RegistryStore>* store);

  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  const std::string& path() const { return path_; }

  // Creates the key and any missing parents; 0 also when it existed.
  int createKey(std::string_view key);
  // 0 when the key exists, ENOENT when it does not (the read-open check).
  int openKey(std::string_view key);
  bool keyExists(std::string_view key) { return openKey(key) == 0; }
  // Deletes a key that has no sub-keys, with its values; ENOTEMPTY otherwise.
  int deleteKey(std::string_view key);
  // Deletes the key, its values and everything below it.
  int deleteTree(std::string_view key);

  // Sub-key names in case-insensitive order.
  int enumerateSubKeys(std::string_view key, std::vector<std::string>* names);
  // Values in the order they were first set.
  int enumerateValues(std::string_view key, std::vector<RegistryValueInfo>* values);

  // The key must exist; an existing value of any case is replaced and keeps
  // its name. The empty name is the key's default value.
  int setValue(std::string_view key, std::string_view name, RegistryType type, std::string_view data);
  int getValue(std::string_view key, std::string_view name, RegistryValue* value);
  int deleteValue(std::string_view key, std::string_view name);

  // Typed helpers. Getters fail with EINVAL when the value has another type or
  // size; getString accepts REG_SZ only and ends the text at its first NUL.
  int setDword(std::string_view key, std::string_view name, uint32_t value);
  int getDword(std::string_view key, std::string_view name, uint32_t* value);
  int setQword(std::string_view key, std::string_view name, uint64_t value);
  int getQword(std::string_view key, std::string_view name, uint64_t* value);
  int setString(std::string_view key, std::string_view name, std::string_view text);
  int getString(std::string_view key, std::string_view name, std::string* text);

 private:
  class Transaction;

  RegistryStore(sqlite3* db, std::string path, int writeLockFd);
  static int openAt(const std::string& path, mode_t mode, uid_t owner, gid_t group, bool create,
                    std::unique_ptr<RegistryStore>* store);
  int initialise();
  bool readOnly();
  int resolve(const std::vector<std::string_view>& components, int64_t* id);
  // Runs `body` with the id of the existing key at `components`, in one transaction under
  // db_mutex_. A writing transaction is refused on a read-only store and committed when `body`
  // returns 0.
  int inKey(const std::vector<std::string_view>& components, bool write,
            const std::function<int(int64_t id)>& body);
  int subtreeDelete(int64_t id);

  const std::string path_;
  std::mutex db_mutex_;
  sqlite3* const db_;  // guarded by db_mutex_
  // Writers of every process take it (flock) around their transaction; -1 when it could not be opened.
  const int writeLockFd_;
};

}  // namespace platform

#endif  // PLATFORM_REGISTRY_STORE_H_
