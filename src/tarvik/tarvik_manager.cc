#include "tarvik/tarvik_manager.h"

#include <optional>
#include <utility>

#include "platform/http_transfer.h"
#include "rtc_base/logging.h"
#include "runtime/http_request.h"
#include "runtime/internal_config.h"

namespace halvo::internal {
namespace {

using ::platform::HttpTransfer;
using ::platform::HttpTransferError;
using ::platform::HttpTransferOptions;
using ::platform::HttpTransferResult;
using ::platform::HttpUrlParts;
using ::platform::splitHttpUrl;

constexpr char kUserAgent[] = "HalvoDozazIRE/1.0";
constexpr char kNodeIpPath[] = "/live/sdk/node-ip";
// The proxy's own default token; deployments with another one set [proxy].token.
constexpr char kDefaultProxyToken[] = "kraw905";
constexpr int kTimeoutMs = 5000;

std::string shownVhost(const std::string& vhost) { return vhost.empty() ? "(empty)" : vhost; }

std::string errorNumber(const HttpTransferResult& result) {
  std::string text = std::to_string(result.osErrno);
  if (!result.detail.empty()) text += " (" + result.detail + ")";
  return text;
}

// The value after `"key"`: from the first ':' after it, blanks and double quotes skipped, up to
// the first of `stops` or the end. Empty optional when the ':' is missing; the reason says why.
std::optional<std::string> scanValue(const std::string& body, size_t key_position, const char* stops,
                                     const char** reason) {
  const size_t colon = body.find(':', key_position);
  if (colon == std::string::npos) {
    *reason = "malformed \"ip\" field";
    return std::nullopt;
  }
  size_t start = colon + 1;
  while (start < body.size() && (body[start] == ' ' || body[start] == '"')) ++start;
  if (start >= body.size()) {
    *reason = "malformed \"ip\" value";
    return std::nullopt;
  }
  const size_t end = body.find_first_of(stops, start);
  return body.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

TarvikManager& TarvikManager::instance() {
  static TarvikManager* const manager = new TarvikManager();
  return *manager;
}

void TarvikManager::setProxyAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (address != address_) {
    RTC_LOG(LS_INFO) << "[TarvikManager] proxy address set to '" << maskUrlToken(address) << "'";
  }
  address_ = address;
}

std::string TarvikManager::proxyAddress() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!address_.empty()) return address_;
  }
  return InternalConfig::instance().getProxyAddress();
}

bool TarvikManager::hasProxyAddress() { return !proxyAddress().empty(); }

bool TarvikManager::getPusherIP(const std::string& rs_name, const std::string& media_type, std::string* node_ip,
                                std::string* node_source, const std::string& vhost) {
  const std::string address = proxyAddress();
  if (address.empty()) {
    RTC_LOG(LS_WARNING) << "[TarvikManager] getPusherIP called with no proxy address. "
                        << "App must call halvo_set_proxy_address(...), "
                        << "or set [proxy].addr in halvo_sdk_internal.json.";
    return false;
  }
  if (rs_name.empty()) {
    RTC_LOG(LS_WARNING) << "[TarvikManager] getPusherIP called with empty rs_name — nothing to route on";
    return false;
  }
  std::string url = address;
  if (url.back() == '/') url.pop_back();
  url += kNodeIpPath;
  const std::optional<HttpUrlParts> parts = splitHttpUrl(url);
  if (!parts) {
    RTC_LOG(LS_ERROR) << "[TarvikManager] Failed to parse proxy URL: " << maskUrlToken(url);
    return false;
  }
  RTC_LOG(LS_INFO) << "[TarvikManager] node-ip request scheme="
                   << (parts->scheme == "https" ? "https(TLS)" : "http(plain)") << " port=" << parts->port;

  HttpTransferOptions options;
  options.method = "GET";
  options.url = url;
  options.userAgent = kUserAgent;
  // Name resolution and connection had 5 s each; the idle limit stands for sending and receiving.
  options.connectTimeoutMs = 2 * kTimeoutMs;
  options.idleTimeoutMs = kTimeoutMs;
  options.headers.emplace_back("sdk_version", "1.0.0");
  options.headers.emplace_back("token", routingProxyToken());
  options.headers.emplace_back("media_type", media_type);
  if (!vhost.empty()) {
    options.headers.emplace_back("vhost", vhost);
    RTC_LOG(LS_INFO) << "[TarvikManager] vhost header sent: " << vhost;
  } else {
    RTC_LOG(LS_WARNING)
        << "[TarvikManager] vhost is empty — scheduler cannot resolve the engine and will reject the request";
  }
  options.headers.emplace_back("rs_name", rs_name);

  HttpTransfer transfer(std::move(options));
  const HttpTransferResult result = transfer.run();
  switch (result.error) {
    case HttpTransferError::kNone:
    case HttpTransferError::kBody:
      break;
    case HttpTransferError::kUrl:
      RTC_LOG(LS_ERROR) << "[TarvikManager] Failed to parse proxy URL: " << maskUrlToken(url);
      return false;
    case HttpTransferError::kSetup:
      RTC_LOG(LS_ERROR) << "[TarvikManager] WinHttpOpen failed";
      return false;
    case HttpTransferError::kConnect:
      RTC_LOG(LS_ERROR) << "[TarvikManager] WinHttpConnect failed";
      return false;
    case HttpTransferError::kSend:
      RTC_LOG(LS_ERROR) << "[TarvikManager] WinHttpSendRequest failed, error=" << errorNumber(result);
      return false;
    case HttpTransferError::kReceive:
    case HttpTransferError::kAborted:
      RTC_LOG(LS_ERROR) << "[TarvikManager] WinHttpReceiveResponse failed, error=" << errorNumber(result);
      return false;
  }
  if (!result.responseReceived) {
    RTC_LOG(LS_ERROR) << "[TarvikManager] WinHttpReceiveResponse failed, error=" << errorNumber(result);
    return false;
  }
  int status = result.status;
  if (status <= 0) {
    RTC_LOG(LS_WARNING) << "[TarvikManager] WinHttpQueryHeaders(status) failed, error=" << errorNumber(result);
    status = 0;
  }
  if (result.error == HttpTransferError::kBody) {
    RTC_LOG(LS_ERROR) << "[TarvikManager] WinHttpReadData failed, error=" << errorNumber(result);
  }
  const std::string& body = result.body;
  RTC_LOG(LS_INFO) << "[TarvikManager] HTTP " << status << ", size=" << body.size() << " bytes";

  if (body.empty()) {
    RTC_LOG(LS_ERROR) << "[TarvikManager] node-ip HTTP " << status << " with empty body (rs_name=" << rs_name
                      << " media_type=" << media_type << " vhost=" << shownVhost(vhost) << ")";
    return false;
  }
  RTC_LOG(LS_INFO) << "[TarvikManager] Response body: " << body;
  if (status < 200 || status > 299) {
    RTC_LOG(LS_ERROR) << "[TarvikManager] node-ip rejected: HTTP " << status << " rs_name=" << rs_name
                      << " media_type=" << media_type << " vhost=" << shownVhost(vhost) << " body=" << body;
    return false;
  }

  const char* reason = nullptr;
  if (!readNodeIpAnswer(body, node_ip, node_source, &reason)) {
    RTC_LOG(LS_ERROR) << "[TarvikManager] node-ip HTTP " << status << " but no usable ip (" << reason
                      << "): rs_name=" << rs_name << " media_type=" << media_type << " vhost=" << shownVhost(vhost)
                      << " body=" << body;
    return false;
  }
  return true;
}

bool readNodeIpAnswer(const std::string& body, std::string* node_ip, std::string* node_source, const char** reason) {
  // A text scan, not a JSON parse: the proxy's replies have always been read this way, and an
  // unquoted value runs up to the next double quote or '}'.
  *reason = nullptr;
  const size_t key = body.size() < 4 ? std::string::npos : body.find("\"ip\"");
  std::optional<std::string> ip;
  if (key == std::string::npos) {
    *reason = "no \"ip\" field";
  } else {
    ip = scanValue(body, key, "\"}", reason);
    if (ip) {
      if (node_ip != nullptr) *node_ip = *ip;
      if (ip->empty()) *reason = "empty \"ip\" value";
    }
  }
  if (*reason != nullptr) return false;

  if (node_source != nullptr) {
    node_source->clear();
    const size_t source_key = body.size() > 12 ? body.find("\"node_source\"") : std::string::npos;
    if (source_key != std::string::npos) {
      const char* ignored = nullptr;
      if (std::optional<std::string> source = scanValue(body, source_key, "\",}", &ignored)) {
        *node_source = std::move(*source);
      }
    }
  }
  return true;
}

std::string routingProxyToken() {
  std::optional<std::string> token = InternalConfig::instance().getString("proxy", "token");
  return token && !token->empty() ? *token : std::string(kDefaultProxyToken);
}

}  // namespace halvo::internal
