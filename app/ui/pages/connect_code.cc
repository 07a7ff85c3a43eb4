#include "app/ui/pages/connect_code.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <optional>

#include "app/core/app_settings.h"
#include "platform/known_folders.h"

namespace tvl {

namespace {

constexpr const char* kStockCardPictures[] = {
    "v15-imgWallpaperOceanDawn", "v15-imgImage", "v15-imgImage1", "v15-imgImage2", "v15-imgImage3", "v15-imgImage4",
};

uint32_t fnv1a(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (char c : bytes) {
    if (c == '\0') break;
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::string deriveConnectCode(std::string_view deviceId) {
  char code[8];
  snprintf(code, sizeof(code), "%06u", static_cast<unsigned>(fnv1a(deviceId) % 1000000u));
  return code;
}

bool isConnectCode(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string deviceConnectCode(const Json& device) {
  const Json& code = device.get("connect_code");
  if (code.isString() && isConnectCode(code.asString())) return code.asString();
  return deriveConnectCode(device.get("id").asString());
}

std::string localConnectCode(const std::string& deviceId) {
  std::optional<std::string> stored = readSettingString("ConnectCode");
  if (stored && isConnectCode(*stored)) return *stored;
  return deriveConnectCode(deviceId);
}

std::string deviceCardPath(const std::string& deviceId) {
  if (deviceId.empty()) return {};
  std::optional<std::string> folder = platform::knownFolder(platform::KnownFolder::kLocalAppData);
  if (!folder || folder->empty() || folder->size() > 259) return {};
  std::string path = *folder + "/Tovrela/DeviceCards/";
  for (char c : deviceId) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    path += keep ? c : '_';
  }
  return path + ".jpg";
}

std::string deviceCardImage(const std::string& deviceId) {
  const unsigned index = static_cast<unsigned>(std::stoul(deriveConnectCode(deviceId)) % 6);
  const std::string stock = kStockCardPictures[index];
  const std::string path = deviceCardPath(deviceId);
  struct stat info;
  if (!path.empty() && stat(path.c_str(), &info) == 0) return "file:" + path + "|" + stock;
  return stock;
}

}  // namespace tvl
