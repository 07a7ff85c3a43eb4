#include "app/core/device_id.h"

#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "app/core/crypto_util.h"

namespace tvl {

namespace {

// The reader's buffer: 64 bytes of which 63 are offered, terminating NUL included.
constexpr size_t kMaxIdDataBytes = 63;

// 100-ns intervals since 1601-01-01, the clock the fallback id was defined on.
uint64_t fileTimeNow() {
  constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ull;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpochIn100ns + static_cast<uint64_t>(now.tv_sec) * 10000000ull +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

std::unique_ptr<platform::RegistryStore> openStore(platform::RegistryScope scope) {
  std::unique_ptr<platform::RegistryStore> store;
  if (platform::RegistryStore::open(scope, &store) != 0) return nullptr;
  return store;
}

}  // namespace

std::optional<std::string> readDeviceIdValue(platform::RegistryStore& store) {
  platform::RegistryValue value;
  if (store.getValue(kDeviceIdKey, kDeviceIdValue, &value) != 0 || value.type != platform::RegistryType::kSz) {
    return std::nullopt;
  }
  std::string& text = value.data;
  size_t stored = text.size() + (text.empty() || text.back() != '\0' ? 1 : 0);
  if (stored > kMaxIdDataBytes) return std::nullopt;
  while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (!isLowerHex(text, 32)) return std::nullopt;
  return text;
}

bool writeDeviceIdValue(platform::RegistryStore& store, std::string_view id) {
  return store.createKey(kDeviceIdKey) == 0 && store.setString(kDeviceIdKey, kDeviceIdValue, id) == 0;
}

std::string generateDeviceId() {
  std::string id = randomHex(16);
  if (isLowerHex(id, 32)) return id;
  uint64_t time = fileTimeNow();
  uint32_t low = static_cast<uint32_t>(time);
  uint32_t high = static_cast<uint32_t>(time >> 32);
  uint32_t pid = static_cast<uint32_t>(getpid());
  std::string bytes(16, '\0');
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t mixed = pid ^ (i % 8 < 4 ? low : high);
    bytes[i] = static_cast<char>(((mixed >> (8 * (i % 4))) & 0xFF) ^ i);
  }
  return toLowerHex(bytes);
}

std::string resolveDeviceId() {
  std::unique_ptr<platform::RegistryStore> machine = openStore(platform::RegistryScope::kMachine);
  if (machine) {
    if (std::optional<std::string> id = readDeviceIdValue(*machine)) return *id;
  }
  std::unique_ptr<platform::RegistryStore> user = openStore(platform::RegistryScope::kUser);
  if (user) {
    if (std::optional<std::string> id = readDeviceIdValue(*user)) return *id;
  }
  std::string id = generateDeviceId();
  if (!(machine && writeDeviceIdValue(*machine, id)) && user) writeDeviceIdValue(*user, id);
  return id;
}

std::string deviceId() {
  static std::mutex id_mutex;
  static std::string* known = nullptr;  // guarded by id_mutex
  std::lock_guard<std::mutex> lock(id_mutex);
  if (!known) known = new std::string(resolveDeviceId());
  return *known;
}

}  // namespace tvl
