#include "app/core/app_settings.h"

#include <limits.h>
#include <stdint.h>
#include <unistd.h>

#include "platform/user_context.h"
#include "platform/known_folders.h"

namespace tvl {

namespace {

// The reader's buffer for a text: 2048 bytes of which 2046 are offered, in UTF-16 units of two
// bytes, terminating NUL included.
constexpr size_t kMaxStringDataBytes = 2046;

// UTF-16 units of UTF-8 text; a byte that does not start a valid sequence counts as one unit.
size_t utf16Units(std::string_view text) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (!valid) length = 1;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

}  // namespace

bool appSettingsKeyPath(AppSettingsLocation* location) {
  location->userConfigFolder.clear();
  location->subKey = kAppSettingsSubKey;
  if (!isRunningAsSystem()) return true;
  std::optional<std::string> folder = platform::userContext().consoleUserConfigFolder();
  if (!folder || folder->empty()) return false;
  location->userConfigFolder = *folder;
  return true;
}

std::unique_ptr<AppSettingsKey> openAppSettingsKey(bool for_writing) {
  AppSettingsLocation location;
  if (!appSettingsKeyPath(&location)) return nullptr;
  auto key = std::make_unique<AppSettingsKey>();
  int rc = location.userConfigFolder.empty()
               ? platform::RegistryStore::open(platform::RegistryScope::kUser, &key->store)
               : platform::RegistryStore::openUser(location.userConfigFolder, &key->store);
  if (rc != 0) return nullptr;
  key->path = location.subKey;
  rc = for_writing ? key->store->createKey(key->path) : key->store->openKey(key->path);
  if (rc != 0) return nullptr;
  return key;
}

bool readSettingBool(std::string_view name, bool fallback) {
  std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(false);
  if (!key) return fallback;
  uint32_t value = 0;
  if (key->store->getDword(key->path, name, &value) != 0) return fallback;
  return value != 0;
}

std::optional<std::string> readSettingString(std::string_view name) {
  std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(false);
  if (!key) return std::nullopt;
  platform::RegistryValue value;
  if (key->store->getValue(key->path, name, &value) != 0 || value.type != platform::RegistryType::kSz) {
    return std::nullopt;
  }
  size_t units = utf16Units(value.data);
  if (value.data.empty() || value.data.back() != '\0') units += 1;  // the terminating NUL
  if (units * 2 > kMaxStringDataBytes) return std::nullopt;
  return value.data.substr(0, value.data.find('\0'));
}

bool isRunningAsSystem() {
  return platform::userContext().isRunningAsSystem();
}

std::string directoryOfPath(std::string_view path) {
  size_t separator = path.find_last_of("/\\");
  if (separator == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, separator));
}

std::string executableDirectory() {
  std::optional<std::string> path = platform::executablePath();
  return path ? directoryOfPath(*path) : std::string();
}

std::string localDeviceName() {
  std::optional<std::string> name = readSettingString("DeviceName");
  if (name && !name->empty()) return *name;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') return host;
  return "我的电脑";
}

}  // namespace tvl
