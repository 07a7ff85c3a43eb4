/*
 * Encrypts small secrets with AES-256-GCM under a 32-byte key that lives in a file, one per
 * machine or account. Sealing loads the key, creating it on first use, and writes a clear header,
 * the ciphertext and a tag into one blob; unsealing checks that header, loads the same key without
 * ever creating it, and releases the plaintext only once the tag has verified. No key is cached in
 * the process, so the key file is the only state that calls share, and losing it makes the blobs
 * sealed with it unreadable.
 */
#include "platform/sealing.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include "platform/file_util.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

constexpr char kMagic[4] = {'T', 'V', 'S', 'B'};
constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 4 + 1 + 1 + 12 + 2 = 20 bytes: magic, version at offset 4, scope at 5, nonce at 6, description
// length at 18. The description, ciphertext and tag follow, so a 5-byte description and 100 bytes
// of plaintext make a blob of 20 + 5 + 100 + 16 = 141 bytes.
constexpr size_t kFixedHeaderSize = sizeof(kMagic) + 1 + 1 + kNonceSize + 2;
// The largest length that fits the header's two-byte field.
constexpr size_t kMaxDescriptionSize = 0xffff;
// EVP takes int lengths; nothing sealed here comes near this.
constexpr size_t kMaxPlaintextSize = 1u << 30;
constexpr const char* kKeyFileName = "seal.key";

// The key, wiped when it goes out of scope.
struct KeyBytes {
  unsigned char bytes[kKeySize];
  // A plain memset of memory about to die may be optimised away; OPENSSL_cleanse is not.
  ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

struct KeyLocation {
  std::string folder;
  std::string file;
  // -1 means the caller's own or the machine's key; createKey() then skips the folder check and
  // the change of owner.
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  mode_t folder_mode = 0700;
};

int locateKey(const SealKey& key, KeyLocation* location) {
  if (key.scope == SealScope::kMachine) {
    std::optional<std::string> base = knownFolder(KnownFolder::kProgramData);
    if (!base) return EACCES;
    location->folder = internal::joinPath(*base, "tovrela");
    // Other accounts may enter this folder, but the key file itself is created with mode 0600.
    location->folder_mode = 0755;
  } else if (key.scope == SealScope::kUser) {
    if (key.user_config_folder.empty()) {
      std::optional<std::string> base = knownFolder(KnownFolder::kRoamingAppData);
      if (!base) return ENOENT;
      location->folder = internal::joinPath(*base, "tovrela");
    } else {
      const std::string& config = key.user_config_folder;
      if (config[0] != '/') return EINVAL;
      // The key belongs to the account that owns the config folder (or the
      // home folder holding it, before the config folder exists).
      struct stat st;
      if (stat(config.c_str(), &st) != 0) {
        if (errno != ENOENT || stat(internal::parentFolder(config).c_str(), &st) != 0) return errno;
      }
      location->owner = st.st_uid;
      location->group = st.st_gid;
      location->folder = internal::joinPath(config, "tovrela");
    }
  } else {
    return EINVAL;
  }
  location->file = internal::joinPath(location->folder, kKeyFileName);
  return 0;
}

int readKey(const std::string& file, KeyBytes* key) {
  // O_NOFOLLOW makes a symbolic link in the key's place fail with ELOOP, reported as EACCES.
  // ENOENT must pass through unchanged, since loadKey() takes it as the sign that no key exists
  // yet.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == EPERM || errno == ELOOP ? EACCES : errno;
  struct stat st;
  int rc = 0;
  if (fstat(fd, &st) != 0) {
    rc = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    // A damaged key is never replaced: that would lose everything sealed with it.
    rc = EIO;
  } else {
    size_t done = 0;
    while (done < kKeySize) {
      // A read may return fewer bytes than asked for, so the loop goes on from where it stopped.
      // Zero means the file shrank after fstat() and gives EIO.
      ssize_t n = read(fd, key->bytes + done, kKeySize - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        rc = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  close(fd);
  return rc;
}

// Writes a new key under a unique temporary name and links it into place.
// link() fails when the file exists, so a process that loses the race to
// another one drops its own key and reads the winner's, which is complete
// because it was written before it was linked.
int createKey(const KeyLocation& location, KeyBytes* key) {
  if (int rc = internal::makeFolders(location.folder, location.folder_mode, location.owner, location.group)) {
    return rc == EPERM ? EACCES : rc;
  }
  if (location.owner != static_cast<uid_t>(-1)) {
    // The folder of another account: it must be that account's real folder.
    if (int rc = internal::checkTrustedFolder(location.folder, location.owner, true)) return rc;
  }
  KeyBytes fresh;
  unsigned char suffix[8];
  // The 8 random suffix bytes become 16 hex digits in the temporary name; a byte of 0xa7 adds
  // "a7".
  if (RAND_bytes(fresh.bytes, kKeySize) != 1 || RAND_bytes(suffix, sizeof(suffix)) != 1) return EIO;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string temp_name = ".seal.key.";
  for (unsigned char byte : suffix) {
    temp_name += kHex[byte >> 4];
    temp_name += kHex[byte & 0x0f];
  }
  std::string temp = internal::joinPath(location.folder, temp_name);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EPERM ? EACCES : errno;
  int rc = 0;
  // The mode given to open() is reduced by the umask; fchmod() sets exactly 0600.
  if (fchmod(fd, 0600) != 0) rc = errno;
  // Ownership changes before the link, so the key never appears under its final name with the
  // wrong owner.
  if (rc == 0 && location.owner != static_cast<uid_t>(-1) && location.owner != geteuid() &&
      fchown(fd, location.owner, location.group) != 0) {
    rc = errno;
  }
  if (rc == 0) rc = internal::writeAll(fd, fresh.bytes, kKeySize);
  // The contents are flushed before the file gets its final name; otherwise a crash could leave a
  // key file that is empty or cut short.
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  close(fd);
  if (rc == 0 && link(temp.c_str(), location.file.c_str()) != 0) rc = errno;
  // Runs on success too: after link() the file has two names, and only the final one is to stay.
  unlink(temp.c_str());
  if (rc == EEXIST) return readKey(location.file, key);
  if (rc != 0) return rc;
  // Flushes the new directory entry, so that the key's name survives a crash. The key is already
  // in place, and a failure here does not change the result.
  int folder_fd = open(location.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    fsync(folder_fd);
    close(folder_fd);
  }
  memcpy(key->bytes, fresh.bytes, kKeySize);
  return 0;
}

int loadKey(const SealKey& which, bool create, KeyBytes* key) {
  KeyLocation location;
  if (int rc = locateKey(which, &location)) return rc;
  int rc = readKey(location.file, key);
  // Only a missing file leads to creation. A damaged or unreadable key is returned as an error, as
  // is a missing one when unsealing, because a new key could not open an existing blob.
  if (rc != ENOENT || !create) return rc;
  // The machine key stands for the machine, so only root may bring it into being.
  if (which.scope == SealScope::kMachine && geteuid() != 0) return EACCES;
  return createKey(location, key);
}

// Builds the data that the tag covers but that is not encrypted: header, entropy length as 8
// little-endian bytes, entropy. For "abc" the header is followed by 03, seven zero bytes and the
// text. seal() and unseal() must build it identically or the tag fails.
std::string associatedData(std::string_view header, std::string_view entropy) {
  std::string aad(header);
  uint64_t size = entropy.size();
  for (int i = 0; i < 8; ++i) aad += static_cast<char>((size >> (8 * i)) & 0xff);
  aad.append(entropy);
  return aad;
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

int seal(std::string_view plaintext, std::string_view entropy, std::string_view description, const SealKey& key,
         std::string* blob) {
  if (description.size() > kMaxDescriptionSize || plaintext.size() > kMaxPlaintextSize ||
      entropy.size() > kMaxPlaintextSize) {
    return E2BIG;
  }
  KeyBytes key_bytes;
  if (int rc = loadKey(key, true, &key_bytes)) return rc;

  unsigned char nonce[kNonceSize];
  // GCM needs a fresh nonce for each message under one key; a repeat exposes relations between
  // plaintexts and allows forged tags.
  if (RAND_bytes(nonce, kNonceSize) != 1) return EIO;
  std::string out(kMagic, sizeof(kMagic));
  out += static_cast<char>(kVersion);
  out += static_cast<char>(key.scope);
  out.append(reinterpret_cast<const char*>(nonce), kNonceSize);
  // Low byte first: a length of 300 (0x012c) is stored as 2c 01. The description stays readable in
  // the blob, though the tag covers it.
  out += static_cast<char>(description.size() & 0xff);
  out += static_cast<char>(description.size() >> 8);
  out.append(description);
  // Taken while the buffer holds the header alone, before it grows to make room for ciphertext and
  // tag.
  const std::string aad = associatedData(out, entropy);
  const size_t header_size = out.size();
  out.resize(header_size + plaintext.size() + kTagSize);
  // Computed after resize(), which may move the buffer. GCM ciphertext is exactly as long as the
  // plaintext, so the tag starts at plaintext.size().
  auto* cipher_out = reinterpret_cast<unsigned char*>(out.data()) + header_size;

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key_bytes.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), cipher_out, &length, bytes(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(context.get(), cipher_out + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher_out + plaintext.size()) != 1) {
    return EIO;
  }
  *blob = std::move(out);
  return 0;
}

int unseal(std::string_view blob, std::string_view entropy, const SealKey& key, std::string* plaintext,
           std::string* description) {
  // The size test comes first: at least 20 + 16 = 36 bytes make the fixed offsets below valid.
  if (blob.size() < kFixedHeaderSize + kTagSize || blob.substr(0, sizeof(kMagic)) != std::string_view(kMagic, 4) ||
      static_cast<uint8_t>(blob[4]) != kVersion || static_cast<uint8_t>(blob[5]) != static_cast<uint8_t>(key.scope)) {
    return EBADMSG;
  }
  const size_t description_size =
      static_cast<unsigned char>(blob[kFixedHeaderSize - 2]) | (static_cast<unsigned char>(blob[kFixedHeaderSize - 1]) << 8);
  const size_t header_size = kFixedHeaderSize + description_size;
  // Keeps the subtraction below from wrapping. A 36-byte blob that claims a 10-byte description
  // would need 46 bytes and is refused.
  if (blob.size() < header_size + kTagSize) return EBADMSG;
  const size_t cipher_size = blob.size() - header_size - kTagSize;
  if (cipher_size > kMaxPlaintextSize || entropy.size() > kMaxPlaintextSize) return EBADMSG;

  KeyBytes key_bytes;
  if (int rc = loadKey(key, false, &key_bytes)) return rc;

  const std::string aad = associatedData(blob.substr(0, header_size), entropy);
  const auto* nonce = bytes(blob.substr(6, kNonceSize));
  const auto* cipher_in = bytes(blob.substr(header_size));
  std::string out(cipher_size, '\0');
  auto* plain_out = reinterpret_cast<unsigned char*>(out.data());
  // The tag is handed over as a copy: the call wants a mutable buffer.
  unsigned char tag[kTagSize];
  memcpy(tag, cipher_in + cipher_size, kTagSize);

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // Decryption writes plaintext before it is authenticated; only EVP_DecryptFinal_ex, with the tag
  // set beforehand, confirms it. A wrong key, different entropy or any changed byte ends in
  // EBADMSG.
  bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key_bytes.bytes, nonce) == 1 &&
            EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(context.get(), plain_out, &length, cipher_in, static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(context.get(), plain_out + length, &final_length) == 1;
  if (!ok) {
    // Unverified plaintext is wiped, and the caller's outputs are left untouched.
    OPENSSL_cleanse(out.data(), out.size());
    return EBADMSG;
  }
  if (description != nullptr) description->assign(blob.substr(kFixedHeaderSize, description_size));
  *plaintext = std::move(out);
  return 0;
}

}  // namespace platform
