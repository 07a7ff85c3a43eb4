#include "app/transfer/transfer_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "app/core/crypto_util.h"
#include "platform/known_folders.h"

namespace tvl {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<const char*, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool writeAllFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int copyFileExclusive(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    const int error = errno;
    close(in);
    return error;
  }
  std::vector<char> buffer(1 << 20);
  int error = 0;
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    if (!writeAllFd(out, buffer.data(), static_cast<size_t>(n))) {
      error = errno != 0 ? errno : EIO;
      break;
    }
  }
  close(in);
  if (close(out) != 0 && error == 0) error = errno;
  if (error != 0) unlink(to.c_str());
  return error;
}

std::string normalizePath(std::string_view path, std::string_view separators) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : path) {
    if (separators.find(c) != std::string_view::npos) {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string formatText(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path(folder);
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string lastPathComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentFolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string normalizeLocalPath(std::string_view path) { return normalizePath(path, "/"); }

std::string normalizeRemotePath(std::string_view path) {
  // This computer's listings send only paths that begin with '/'; a path that does not is the
  // peer's own, typed or built with its own separator.
  if (!path.empty() && path[0] == '/') return normalizeLocalPath(path);
  return normalizePath(path, "/\\");
}

std::string safeFileName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  std::string out(cut == std::string_view::npos ? name : name.substr(cut + 1));
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return "file.bin";
  std::string stem = out.substr(0, out.find('.'));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* reserved : kReservedNames) {
    if (stem == reserved) return "_" + out;
  }
  return out;
}

std::string uniquePathInFolder(std::string_view folder, std::string_view name) {
  std::string stem(name);
  std::string extension;
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = std::string(name.substr(0, dot));
    extension = std::string(name.substr(dot));
  }
  std::string candidate = joinPath(folder, name);
  for (int counter = 1; pathExists(candidate) && counter <= 9999; ++counter) {
    candidate = joinPath(folder, stem + " (" + std::to_string(counter) + ")" + extension);
  }
  return candidate;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool decodeBase64(std::string_view text, std::string* out) {
  out->clear();
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int value = base64Value(text[i]);
    if (value < 0) {
      if (text[i] != '=') return false;
      return text.find_first_not_of('=', i) == std::string_view::npos;
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return true;
}

std::string newGuidText() {
  std::string hex = randomHex(16);
  if (hex.empty()) {
    // The generator failed: time and address still make the name unique enough for a folder.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char buffer[40];
    snprintf(buffer, sizeof(buffer), "%016llx%08x%08x", static_cast<unsigned long long>(now.tv_sec),
             static_cast<unsigned>(now.tv_nsec), static_cast<unsigned>(getpid()));
    hex = buffer;
  }
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string partialNameHash(std::string_view key, std::string_view data) {
  std::string digest = hmacSha256Hex(key, data);
  if (!digest.empty()) return digest;
  uint64_t hash = 0x14650fb0739d0383ull;
  auto mix = [&hash](std::string_view bytes) {
    for (char c : bytes) {
      hash ^= static_cast<uint8_t>(c);
      hash *= 0x100000001b3ull;
    }
  };
  mix(key);
  mix("|");
  mix(data);
  char buffer[20];
  snprintf(buffer, sizeof(buffer), "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

bool fileSizeAndAge(const std::string& path, uint64_t* size, int64_t* age_seconds) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  if (age_seconds != nullptr) {
    const int64_t age = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(st.st_mtim.tv_sec);
    *age_seconds = age > 0 ? age : 0;
  }
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

void deleteTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : listFolder(path)) deleteTree(joinPath(path, name));
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool readWholeFile(const std::string& path, std::string* out, uint64_t limit) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != out->size()) {
    out->clear();
    return false;
  }
  return true;
}

bool createFolders(const std::string& path) {
  if (path.empty()) return false;
  if (isDirectory(path)) return true;
  const std::string parent = parentFolderOf(path);
  if (!parent.empty() && parent != path && !createFolders(parent)) return false;
  return mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && isDirectory(path));
}

std::optional<uint64_t> freeSpaceOf(const std::string& folder) {
  struct statvfs info;
  if (statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

int moveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without RENAME_NOREPLACE: link() never replaces either.
    if (link(from.c_str(), to.c_str()) == 0) {
      unlink(from.c_str());
      return 0;
    }
    error = errno;
  }
  if (error != EXDEV) return error;
  error = copyFileExclusive(from, to);
  if (error == 0) unlink(from.c_str());
  return error;
}

bool isFolderWritable(const std::string& folder) {
  const std::string probe = joinPath(folder, ".Tovrela-write-test-" + newGuidText());
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

void removeStalePartials(const std::string& folder) {
  for (const std::string& name : listFolder(folder)) {
    if (name.size() < 14 || name.compare(0, 9, ".Tovrela-") != 0 ||
        name.compare(name.size() - 5, 5, ".part") != 0) {
      continue;
    }
    const std::string path = joinPath(folder, name);
    int64_t age = 0;
    if (fileSizeAndAge(path, nullptr, &age) && age >= kStaleFileAgeSeconds) unlink(path.c_str());
  }
}

std::string clipTempFolder(const std::string& home) {
  std::optional<std::string> data;
  if (!home.empty()) {
    data = joinPath(home, ".local/share");
  } else {
    data = platform::knownFolder(platform::KnownFolder::kLocalAppData);
  }
  if (data && !data->empty()) return joinPath(joinPath(*data, "Temp"), "Tovrela-clip");
  const std::optional<std::string> temp = platform::knownFolder(platform::KnownFolder::kTemp);
  return joinPath(temp ? *temp : "/tmp", "Tovrela-clip");
}

void pruneClipTempFolder(const std::string& home) {
  const std::string folder = clipTempFolder(home);
  for (const std::string& name : listFolder(folder)) {
    const std::string path = joinPath(folder, name);
    int64_t age = 0;
    if (fileSizeAndAge(path, nullptr, &age) && age >= kStaleFileAgeSeconds) deleteTree(path);
  }
}

std::string fileUriOf(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-._~/").find(c) != std::string_view::npos) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[u >> 4];
      uri += kHex[u & 15];
    }
  }
  return uri;
}

std::optional<std::string> pathOfFileUri(std::string_view uri) {
  if (uri.substr(0, 7) != "file://") return std::nullopt;
  std::string_view rest = uri.substr(7);
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      path += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

std::vector<std::string> parseUriList(std::string_view text) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (!line.empty() && line[0] != '#') {
      if (std::optional<std::string> path = pathOfFileUri(line)) paths.push_back(*path);
    }
    start = end + 1;
  }
  return paths;
}

}  // namespace tvl
