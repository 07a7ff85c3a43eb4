#include "runtime/internal_config.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/known_folders.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

using nlohmann::json;

constexpr int kDefaultExpireSeconds = 172800;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Decimal text as a 32-bit number: leading blanks skipped, one sign allowed, stops at the first
// non-digit. No digits or a value outside the 32-bit range fails.
std::optional<int32_t> parseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t magnitude = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

const json* findValue(const json& root, const std::string& section, const std::string& key) {
  if (!root.is_object()) return nullptr;
  auto sectionIt = root.find(section);
  if (sectionIt == root.end() || !sectionIt->is_object()) return nullptr;
  auto keyIt = sectionIt->find(key);
  return keyIt == sectionIt->end() ? nullptr : &*keyIt;
}

bool readWholeFile(const std::string& path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

std::string candidatePath(platform::KnownFolder folder) {
  std::optional<std::string> base = platform::knownFolder(folder);
  if (!base || base->empty()) return std::string();
  return *base + "/TovrelaSDK/halvo_sdk_internal.json";
}

}  // namespace

struct InternalConfig::Document {
  json root = json::object();

  const json* find(const std::string& section, const std::string& key) const {
    return findValue(root, section, key);
  }
};

InternalConfig& InternalConfig::instance() {
  static InternalConfig* const reader = new InternalConfig();
  return *reader;
}

InternalConfig::InternalConfig() = default;

InternalConfig::Document InternalConfig::load() {
  if (!locationResolved_) {
    for (platform::KnownFolder folder : {platform::KnownFolder::kProgramData, platform::KnownFolder::kRoamingAppData}) {
      std::string candidate = candidatePath(folder);
      if (candidate.empty() || !std::ifstream(candidate, std::ios::binary).is_open()) continue;
      path_ = std::move(candidate);
      RTC_LOG(LS_WARNING) << "InternalConfig: using '" << path_ << "'";
      break;
    }
    locationResolved_ = true;
  }

  Document document;
  if (path_.empty()) return document;
  std::string text;
  if (!readWholeFile(path_, &text)) {
    if (!openFailed_.exchange(true)) RTC_LOG(LS_WARNING) << "InternalConfig: cannot open '" << path_ << "'";
    return document;
  }
  std::string_view body(text);
  if (body.substr(0, kUtf8Bom.size()) == kUtf8Bom) body.remove_prefix(kUtf8Bom.size());
  if (body.empty()) return document;
  try {
    document.root = json::parse(body, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const json::exception& e) {
    RTC_LOG(LS_WARNING) << "InternalConfig" << ": failed to parse " << path_ << ": " << e.what();
    document.root = json::object();
  }
  return document;
}

std::optional<bool> InternalConfig::getBool(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Document document = load();
  const json* value = document.find(section, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<int32_t> InternalConfig::getInt(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Document document = load();
  const json* value = document.find(section, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<int32_t>(static_cast<uint32_t>(value->get<uint64_t>()));
  if (value->is_number_integer()) return static_cast<int32_t>(static_cast<uint32_t>(value->get<int64_t>()));
  if (value->is_string()) return parseDecimal(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::string> InternalConfig::getString(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Document document = load();
  const json* value = document.find(section, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> InternalConfig::getServerString(const std::string& section, const std::string& key) {
  if (!section.empty()) {
    std::optional<std::string> own = getString(section, key);
    if (own && !own->empty()) return own;
  }
  return getString("server", key);
}

std::string InternalConfig::getNodeType(const std::string& section) {
  return getServerString(section, "node_type").value_or(std::string());
}

std::string InternalConfig::getDomain(const std::string& section) {
  return getServerString(section, "domain").value_or(std::string());
}

std::string InternalConfig::getServerKey(const std::string& section) {
  return getServerString(section, "key").value_or(std::string());
}

int InternalConfig::getExpireSeconds(const std::string& section) {
  std::optional<std::string> text = getServerString(section, "expire_seconds");
  if (!text || text->empty()) return kDefaultExpireSeconds;
  return parseDecimal(*text).value_or(kDefaultExpireSeconds);
}

int InternalConfig::getHttpPort(const std::string& section) {
  if (!section.empty()) {
    if (std::optional<int32_t> port = getInt(section, "http_port")) return *port;
  }
  if (std::optional<int32_t> port = getInt("server", "http_port")) return *port;
  std::optional<std::string> host = getServerString(section, "host");
  if (!host || host->empty()) return 0;
  const size_t colon = host->find(':');
  if (colon == std::string::npos) return 0;
  return parseDecimal(std::string_view(*host).substr(colon + 1)).value_or(0);
}

std::string InternalConfig::getProxyAddress() {
  std::optional<std::string> address = getString("proxy", "addr");
  if (!address) return std::string();
  while (!address->empty() && address->back() == '/') address->pop_back();
  return *address;
}

std::optional<bool> InternalConfig::getLogSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Document document = load();
  if (!document.root.is_object()) return std::nullopt;
  auto log = document.root.find("log");
  if (log == document.root.end() || !log->is_object() || log->empty()) return std::nullopt;
  for (const char* name : {"enabled", "persist"}) {
    auto member = log->find(name);
    if (member != log->end() && member->is_boolean()) return member->get<bool>();
  }
  return true;
}

std::optional<std::string> InternalConfig::getAudioSources() {
  bool microphone = false;
  bool system = false;
  auto classify = [&](std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "microphone" || name == "mic") microphone = true;
    if (name == "desktop" || name == "loopback" || name == "system") system = true;
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Document document = load();
    const json* sources = document.find("audio", "sources");
    if (sources == nullptr) return std::nullopt;
    if (sources->is_string()) {
      classify(sources->get<std::string>());
    } else if (sources->is_array()) {
      for (const json& element : *sources) {
        if (element.is_string()) classify(element.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
  }
  if (microphone && system) return std::string("mixed");
  if (microphone) return std::string("microphone");
  if (system) return std::string("desktop");
  return std::nullopt;
}

void InternalConfig::setPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  locationResolved_ = !path.empty();
  RTC_LOG(LS_INFO) << "InternalConfig: path set to '" << path << "'";
}

std::string sdkModuleDirectory() {
  return platform::moduleFolder(reinterpret_cast<const void*>(&sdkModuleDirectory)).value_or(std::string());
}

bool computeNginxAuth(const std::string& streamName, const std::string& key, int expireSeconds,
                      std::string* expiry, std::string* token) {
  return computeNginxAuthAt(static_cast<int64_t>(std::time(nullptr)), streamName, key, expireSeconds, expiry,
                            token);
}

bool computeNginxAuthAt(int64_t nowSeconds, const std::string& streamName, const std::string& key,
                        int expireSeconds, std::string* expiry, std::string* token) {
  if (streamName.empty() || key.empty()) return false;
  const std::string expiryText = std::to_string(nowSeconds + std::max(expireSeconds, 0));
  const std::string signedText = streamName + expiryText + key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_Digest(signedText.data(), signedText.size(), digest, &digestSize, EVP_md5(), nullptr) != 1) {
    RTC_LOG(LS_ERROR) << "InternalConfig: MD5 unavailable for stream signing";
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digestSize * 2);
  for (unsigned int i = 0; i < digestSize; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  *expiry = expiryText;
  *token = std::move(hex);
  return true;
}

}  // namespace halvo
