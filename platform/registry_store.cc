#include "platform/registry_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

#include "platform/file_util.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

// Long enough to ride out another process's transaction, short enough that a
// wedged peer does not hang a caller forever.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;

// Key names are folded with SQLite's NOCASE collation, which folds ASCII only.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS reg_values("
    "  key_id INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key_id, name));";

// The root of the store has no row; top-level keys have it as parent.
constexpr int64_t kRootId = 0;

int errnoFromSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return EBUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return EACCES;
    case SQLITE_FULL:
      return ENOSPC;
    case SQLITE_NOMEM:
      return ENOMEM;
    case SQLITE_TOOBIG:
      return E2BIG;
    default:
      return EIO;
  }
}

// Number of UTF-16 units of valid UTF-8 text without NUL characters, or
// nullopt when the text is not valid UTF-8 or holds a NUL.
std::optional<size_t> utf16Length(std::string_view text) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t code;
    if (c == 0) return std::nullopt;
    if (c < 0x80) {
      extra = 0;
      code = c;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + extra >= text.size()) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3f);
    }
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
    units += code >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  return units;
}

int splitKeyPath(std::string_view path, std::vector<std::string_view>* components) {
  components->clear();
  if (path.empty()) return 0;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return EINVAL;
    std::optional<size_t> length = utf16Length(part);
    if (!length) return EINVAL;
    if (*length > kMaxKeyNameLength) return ENAMETOOLONG;
    components->push_back(part);
    if (components->size() > kMaxKeyDepth) return EINVAL;
    if (end == std::string_view::npos) return 0;
    start = end + 1;
  }
}

int checkValueName(std::string_view name) {
  std::optional<size_t> length = utf16Length(name);
  if (!length) return EINVAL;
  if (*length > kMaxValueNameLength) return ENAMETOOLONG;
  return 0;
}

bool knownType(RegistryType type) {
  switch (type) {
    case RegistryType::kSz:
    case RegistryType::kExpandSz:
    case RegistryType::kBinary:
    case RegistryType::kDword:
    case RegistryType::kQword:
      return true;
  }
  return false;
}

// One prepared statement; every value from outside is bound, never spliced
// into SQL text.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : rc_(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepareError() const { return rc_ == SQLITE_OK ? 0 : errnoFromSqlite(rc_); }
  void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bindText(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bindBlob(int index, std::string_view data) {
    // A null pointer would bind SQL NULL; empty data must stay an empty blob.
    sqlite3_bind_blob(stmt_, index, data.empty() ? "" : data.data(), static_cast<int>(data.size()),
                      SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t columnInt(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string columnBytes(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  const int rc_;
};

// Runs SQL without parameters.
int execute(sqlite3* db, const char* sql) { return errnoFromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

std::string storeFolder(const std::string& base) { return internal::joinPath(base, "tovrela"); }

constexpr const char* kStoreFileName = "registry.db";

// The writers' queue beside the database, with the database's mode and owner. flock needs no write
// access, so a reader that may not create it still opens it. Without one (a read-only folder, an
// account that could not be given it) writers rely on SQLite's own waiting only.
int openWriteLock(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  const std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && owner != static_cast<uid_t>(-1) && owner != geteuid() && fchown(fd, owner, group) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A transaction on the store's connection; rolled back unless committed.
// Writers take the write lock up front (BEGIN IMMEDIATE) so that two
// processes never both hold read locks and then deadlock upgrading them.
// Before that they queue on the store's lock file, and readers share it: SQLite's
// busy handler polls, so under contention a reader or writer can lose every race
// until its time-out runs out, and registry access must not fail for being slow.
class RegistryStore::Transaction {
 public:
  Transaction(sqlite3* db, bool write, int writeLockFd) : db_(db) {
    if (writeLockFd >= 0) {
      while (flock(writeLockFd, write ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
      lockedFd_ = writeLockFd;
    }
    rc_ = execute(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = rc_ == 0;
  }
  ~Transaction() {
    if (open_) execute(db_, "ROLLBACK");
    if (lockedFd_ >= 0) flock(lockedFd_, LOCK_UN);
  }
  int error() const { return rc_; }
  int commit() {
    int rc = execute(db_, "COMMIT");
    if (rc == 0) open_ = false;
    return rc;
  }

 private:
  sqlite3* const db_;
  int rc_;
  bool open_;
  int lockedFd_ = -1;
};

RegistryStore::RegistryStore(sqlite3* db, std::string path, int writeLockFd)
    : path_(std::move(path)), db_(db), writeLockFd_(writeLockFd) {}

RegistryStore::~RegistryStore() {
  sqlite3_close_v2(db_);
  if (writeLockFd_ >= 0) close(writeLockFd_);
}

int RegistryStore::openAt(const std::string& path, mode_t mode, uid_t owner, gid_t group, bool create,
                          std::unique_ptr<RegistryStore>* store) {
  store->reset();
  if (create) {
    // Made here rather than by SQLite so that the mode is exact (SQLite uses
    // 0644 less the umask); SQLite gives its journal the database's mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      int rc = 0;
      if (fchmod(fd, mode) != 0) rc = errno;
      if (rc == 0 && owner != static_cast<uid_t>(-1) && owner != geteuid() && fchown(fd, owner, group) != 0) {
        rc = errno;
      }
      close(fd);
      if (rc != 0) {
        unlink(path.c_str());
        return rc;
      }
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return rc == SQLITE_CANTOPEN && access(path.c_str(), F_OK) != 0 ? ENOENT : errnoFromSqlite(rc);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::unique_ptr<RegistryStore> opened(new RegistryStore(db, path, openWriteLock(path, mode, owner, group)));
  rc = opened->initialise();
  if (rc != 0) return rc;
  *store = std::move(opened);
  return 0;
}

int RegistryStore::initialise() {
  std::lock_guard<std::mutex> lock(db_mutex_);
  auto schemaVersion = [this](int64_t* version) {
    Statement query(db_, "PRAGMA user_version");
    if (int rc = query.prepareError()) return rc;
    int rc = query.step();
    if (rc != SQLITE_ROW) return errnoFromSqlite(rc);
    *version = query.columnInt(0);
    return 0;
  };
  int64_t version = 0;
  {
    Transaction read(db_, false, writeLockFd_);
    if (int rc = read.error()) return rc;
    // Also proves that the file is a database at all.
    if (int rc = schemaVersion(&version)) return rc;
  }
  if (version >= kSchemaVersion) return 0;
  // A store opened read-only that was never written reads as empty; its
  // queries fail on the missing tables and report missing keys.
  if (sqlite3_db_readonly(db_, "main") == 1) return 0;
  Transaction transaction(db_, true, writeLockFd_);
  if (int rc = transaction.error()) return rc;
  if (int rc = schemaVersion(&version)) return rc;
  if (version >= kSchemaVersion) return 0;
  if (int rc = execute(db_, kSchema)) return rc;
  if (int rc = execute(db_, "PRAGMA user_version = 1")) return rc;
  return transaction.commit();
}

bool RegistryStore::readOnly() { return sqlite3_db_readonly(db_, "main") == 1; }

int RegistryStore::open(RegistryScope scope, std::unique_ptr<RegistryStore>* store) {
  store->reset();
  if (scope == RegistryScope::kMachine) {
    std::optional<std::string> base = knownFolder(KnownFolder::kProgramData);
    if (!base) return EACCES;
    std::string folder = storeFolder(*base);
    if (internal::makeFolders(folder, 0755) != 0) return EACCES;
    int rc = openAt(internal::joinPath(folder, kStoreFileName), 0644, static_cast<uid_t>(-1),
                    static_cast<gid_t>(-1), true, store);
    // An account that may not create the file cannot use the machine store.
    return rc == 0 ? 0 : EACCES;
  }
  std::optional<std::string> base = knownFolder(KnownFolder::kRoamingAppData);
  if (!base) return ENOENT;
  std::string folder = storeFolder(*base);
  if (int rc = internal::makeFolders(folder, 0700)) return rc;
  return openAt(internal::joinPath(folder, kStoreFileName), 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                true, store);
}

int RegistryStore::openUser(const std::string& config_folder, std::unique_ptr<RegistryStore>* store) {
  store->reset();
  if (config_folder.empty() || config_folder[0] != '/') return EINVAL;
  // The account is the owner of its config folder, or of the home folder
  // holding it when the config folder is not there yet.
  struct stat st;
  if (stat(config_folder.c_str(), &st) != 0) {
    if (errno != ENOENT || stat(internal::parentFolder(config_folder).c_str(), &st) != 0) return errno;
  }
  const uid_t owner = st.st_uid;
  const gid_t group = st.st_gid;
  std::string folder = storeFolder(config_folder);
  if (int rc = internal::makeFolders(folder, 0700, owner, group)) return rc;
  // Another account controls this folder: it must be a real folder of that
  // account, not a link to somewhere else.
  if (int rc = internal::checkTrustedFolder(folder, owner, true)) return rc;
  return openAt(internal::joinPath(folder, kStoreFileName), 0600, owner, group, true, store);
}

int RegistryStore::openFile(const std::string& path, std::unique_ptr<RegistryStore>* store) {
  return openAt(path, 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1), true, store);
}

int RegistryStore::resolve(const std::vector<std::string_view>& components, int64_t* id) {
  int64_t current = kRootId;
  if (components.empty()) {
    *id = current;
    return 0;
  }
  Statement find(db_, "SELECT id FROM reg_keys WHERE parent = ?1 AND name = ?2");
  // Only a never-written store opened read-only lacks the tables: it is empty.
  if (find.prepareError() != 0) return ENOENT;
  for (std::string_view name : components) {
    find.reset();
    find.bind(1, current);
    find.bindText(2, name);
    int rc = find.step();
    if (rc == SQLITE_DONE) return ENOENT;
    if (rc != SQLITE_ROW) return errnoFromSqlite(rc);
    current = find.columnInt(0);
  }
  *id = current;
  return 0;
}

int RegistryStore::inKey(const std::vector<std::string_view>& components, bool write,
                         const std::function<int(int64_t id)>& body) {
  std::lock_guard<std::mutex> lock(db_mutex_);
  if (write && readOnly()) return EACCES;
  Transaction transaction(db_, write, writeLockFd_);
  if (int rc = transaction.error()) return rc;
  int64_t id;
  if (int rc = resolve(components, &id)) return rc;
  if (int rc = body(id)) return rc;
  return write ? transaction.commit() : 0;
}

int RegistryStore::createKey(std::string_view key) {
  std::vector<std::string_view> components;
  if (int rc = splitKeyPath(key, &components)) return rc;
  std::lock_guard<std::mutex> lock(db_mutex_);
  if (readOnly()) return EACCES;
  Transaction transaction(db_, true, writeLockFd_);
  if (int rc = transaction.error()) return rc;
  Statement find(db_, "SELECT id FROM reg_keys WHERE parent = ?1 AND name = ?2");
  Statement insert(db_, "INSERT INTO reg_keys(parent, name) VALUES(?1, ?2)");
  if (int rc = find.prepareError()) return rc;
  if (int rc = insert.prepareError()) return rc;
  int64_t current = kRootId;
  for (std::string_view name : components) {
    find.reset();
    find.bind(1, current);
    find.bindText(2, name);
    int rc = find.step();
    if (rc == SQLITE_ROW) {
      current = find.columnInt(0);
      continue;
    }
    if (rc != SQLITE_DONE) return errnoFromSqlite(rc);
    insert.reset();
    insert.bind(1, current);
    insert.bindText(2, name);
    rc = insert.step();
    if (rc != SQLITE_DONE) return errnoFromSqlite(rc);
    current = sqlite3_last_insert_rowid(db_);
  }
  return transaction.commit();
}

int RegistryStore::openKey(std::string_view key) {
  std::vector<std::string_view> components;
  if (int rc = splitKeyPath(key, &components)) return rc;
  return inKey(components, false, [](int64_t) { return 0; });
}

int RegistryStore::subtreeDelete(int64_t id) {
  static constexpr const char* kStatements[] = {
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id)"
      " DELETE FROM reg_values WHERE key_id IN tree",
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id)"
      " DELETE FROM reg_keys WHERE id IN tree",
  };
  for (const char* sql : kStatements) {
    Statement statement(db_, sql);
    if (int rc = statement.prepareError()) return rc;
    statement.bind(1, id);
    int rc = statement.step();
    if (rc != SQLITE_DONE) return errnoFromSqlite(rc);
  }
  return 0;
}

int RegistryStore::deleteKey(std::string_view key) {
  std::vector<std::string_view> components;
  if (int rc = splitKeyPath(key, &components)) return rc;
  if (components.empty()) return EINVAL;
  return inKey(components, true, [this](int64_t id) {
    Statement child(db_, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
    if (int rc = child.prepareError()) return rc;
    child.bind(1, id);
    int rc = child.step();
    if (rc == SQLITE_ROW) return ENOTEMPTY;
    if (rc != SQLITE_DONE) return errnoFromSqlite(rc);
    return subtreeDelete(id);
  });
}

int RegistryStore::deleteTree(std::string_view key) {
  std::vector<std::string_view> components;
  if (int rc = splitKeyPath(key, &components)) return rc;
  if (components.empty()) return EINVAL;
  return inKey(components, true, [this](int64_t id) { return subtreeDelete(id); });
}

int RegistryStore::enumerateSubKeys(std::string_view key, std::vector<std::string>* names) {
  names->clear();
  std::vector<std::string_view> components;
  if (int rc = splitKeyPath(key, &components)) return rc;
  return inKey(components, false, [this, names](int64_t id) {
    Statement list(db_, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY name");
    if (list.prepareError()) return 0;  // a never-written read-only store: no keys
    list.bind(1, id);
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) names->push_back(list.columnBytes(0));
    if (rc != SQLITE_DONE) {
      names->clear();
      return errnoFromSqlite(rc);
    }
    return 0;
  });
}

int RegistryStore::enumerateValues(std::string_view key, std::vector<RegistryValueInfo>* values) {
  values->clear();
  std::vector<std::string_view> components;
  if (int rc = splitKeyPath(key, &components)) return rc;
  return inKey(components, false, [this, values](int64_t id) {
    Statement list(db_, "SELECT name, type, length(data) FROM reg_values WHERE key_id = ?1 ORDER BY rowid");
    if (list.prepareError()) return 0;
    list.bind(1, id);
    int rc;
    while ((rc = list.step()) == SQLITE_ROW) {
      values->push_back({list.columnBytes(0), static_cast<RegistryType>(list.columnInt(1)),
                         static_cast<size_t>(list.columnInt(2))});
    }
    if (rc != SQLITE_DONE) {
      values->clear();
      return errnoFromSqlite(rc);
    }
    return 0;
  });
}

int RegistryStore::setValue(std::string_view key, std::string_view name, RegistryType type, std::string_view data) {
  std::vector<std::string_view> components;
  if (int rc = splitKeyPath(key, &components)) return rc;
  if (int rc = checkValueName(name)) return rc;
  if (!knownType(type)) return EINVAL;
  if (data.size() > kMaxValueDataSize) return E2BIG;
  return inKey(components, true, [&](int64_t id) {
    Statement upsert(db_,
                     "INSERT INTO reg_values(key_id, name, type, data) VALUES(?1, ?2, ?3, ?4)"
                     " ON CONFLICT(key_id, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (int rc = upsert.prepareError()) return rc;
    upsert.bind(1, id);
    upsert.bindText(2, name);
    upsert.bind(3, static_cast<int64_t>(type));
    upsert.bindBlob(4, data);
    int rc = upsert.step();
    return rc == SQLITE_DONE ? 0 : errnoFromSqlite(rc);
  });
}

int RegistryStore::getValue(std::string_view key, std::string_view name, RegistryValue* value) {
  std::vector<std::string_view> components;
  if (int rc = splitKeyPath(key, &components)) return rc;
  if (int rc = checkValueName(name)) return rc;
  return inKey(components, false, [&](int64_t id) {
    Statement query(db_, "SELECT type, data FROM reg_values WHERE key_id = ?1 AND name = ?2");
    if (query.prepareError()) return ENOENT;
    query.bind(1, id);
    query.bindText(2, name);
    int rc = query.step();
    if (rc == SQLITE_DONE) return ENOENT;
    if (rc != SQLITE_ROW) return errnoFromSqlite(rc);
    value->type = static_cast<RegistryType>(query.columnInt(0));
    value->data = query.columnBytes(1);
    return 0;
  });
}

int RegistryStore::deleteValue(std::string_view key, std::string_view name) {
  std::vector<std::string_view> components;
  if (int rc = splitKeyPath(key, &components)) return rc;
  if (int rc = checkValueName(name)) return rc;
  return inKey(components, true, [&](int64_t id) {
    Statement remove(db_, "DELETE FROM reg_values WHERE key_id = ?1 AND name = ?2");
    if (int rc = remove.prepareError()) return rc;
    remove.bind(1, id);
    remove.bindText(2, name);
    int rc = remove.step();
    if (rc != SQLITE_DONE) return errnoFromSqlite(rc);
    return sqlite3_changes(db_) == 0 ? ENOENT : 0;
  });
}

namespace {

std::string littleEndian(uint64_t value, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

uint64_t fromLittleEndian(const std::string& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  return value;
}

}  // namespace

int RegistryStore::setDword(std::string_view key, std::string_view name, uint32_t value) {
  return setValue(key, name, RegistryType::kDword, littleEndian(value, 4));
}

int RegistryStore::getDword(std::string_view key, std::string_view name, uint32_t* value) {
  RegistryValue stored;
  if (int rc = getValue(key, name, &stored)) return rc;
  if (stored.type != RegistryType::kDword || stored.data.size() != 4) return EINVAL;
  *value = static_cast<uint32_t>(fromLittleEndian(stored.data));
  return 0;
}

int RegistryStore::setQword(std::string_view key, std::string_view name, uint64_t value) {
  return setValue(key, name, RegistryType::kQword, littleEndian(value, 8));
}

int RegistryStore::getQword(std::string_view key, std::string_view name, uint64_t* value) {
  RegistryValue stored;
  if (int rc = getValue(key, name, &stored)) return rc;
  if (stored.type != RegistryType::kQword || stored.data.size() != 8) return EINVAL;
  *value = fromLittleEndian(stored.data);
  return 0;
}

int RegistryStore::setString(std::string_view key, std::string_view name, std::string_view text) {
  return setValue(key, name, RegistryType::kSz, text);
}

int RegistryStore::getString(std::string_view key, std::string_view name, std::string* text) {
  RegistryValue stored;
  if (int rc = getValue(key, name, &stored)) return rc;
  if (stored.type != RegistryType::kSz) return EINVAL;
  size_t end = stored.data.find('\0');
  text->assign(stored.data, 0, end);
  return 0;
}

}  // namespace platform
