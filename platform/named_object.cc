#include "platform/named_object.h"

#include <errno.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <optional>

#include "platform/file_util.h"
#include "platform/known_folders.h"

namespace platform {
namespace internal {
namespace {

constexpr std::string_view kLocalPrefix = "Local\\";
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool keptAsIs(char c, bool first) {
  if (c == '.') return !first;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string hashHex(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string hex;
  if (EVP_Digest(name.data(), name.size(), digest, &size, EVP_sha256(), nullptr) != 1) return hex;
  for (unsigned int i = 0; i < 16 && i < size; ++i) {
    hex += kLowerHex[digest[i] >> 4];
    hex += kLowerHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace

std::string objectFileName(std::string_view name, size_t max_size) {
  std::string encoded;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (keptAsIs(c, i == 0)) {
      encoded += c;
    } else {
      unsigned char byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  if (encoded.size() <= max_size) return encoded;
  // '~' never appears in an encoded name, so a hashed name cannot equal one.
  std::string hash = hashHex(name);
  size_t keep = max_size > hash.size() + 1 ? max_size - hash.size() - 1 : 0;
  // Do not cut an escape in half.
  while (keep > 0 && keep < encoded.size() && (encoded[keep - 1] == '%' || (keep >= 2 && encoded[keep - 2] == '%'))) {
    --keep;
  }
  return encoded.substr(0, keep) + "~" + hash;
}

int resolveNamedObject(std::string_view name, std::string_view prefix, std::string_view suffix, size_t max_path,
                       NamedObjectPath* result) {
  bool global = false;
  if (name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    name.remove_prefix(kGlobalPrefix.size());
    global = true;
  } else if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
    name.remove_prefix(kLocalPrefix.size());
  }
  if (name.empty()) return EINVAL;

  std::string folder;
  if (global) {
    std::optional<std::string> base = knownFolder(KnownFolder::kProgramData);
    if (!base) return EACCES;
    folder = joinPath(joinPath(*base, "tovrela"), "run");
    // Only root can make it under /var/lib; others find it or fail below.
    makeFolders(folder, 0755);
    int rc = checkTrustedFolder(folder, geteuid(), true);
    if (rc == ENOENT) return ENOENT;
    if (rc != 0) return EACCES;
  } else {
    std::optional<std::string> runtime = runtimeFolder();
    if (!runtime) return EACCES;
    folder = *runtime;
  }

  const size_t fixed = folder.size() + 1 + prefix.size() + suffix.size();
  // 40 bytes leave room for a readable prefix, '~' and the 32-digit hash.
  constexpr size_t kMinimumRoom = 40;
  if (fixed + kMinimumRoom > max_path) return ENAMETOOLONG;
  // NAME_MAX bounds one file name whatever the folder's length.
  size_t room = max_path - fixed;
  if (room + prefix.size() + suffix.size() > 255) room = 255 - prefix.size() - suffix.size();
  std::string file_name = std::string(prefix) + objectFileName(name, room) + std::string(suffix);
  result->folder = folder;
  result->path = joinPath(folder, file_name);
  result->global = global;
  return 0;
}

}  // namespace internal
}  // namespace platform
