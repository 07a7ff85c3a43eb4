#include "runtime/http_request.h"

#include <cctype>

#include "platform/http_transfer.h"

namespace halvo::internal {
namespace {

using ::platform::HttpTransfer;
using ::platform::HttpTransferError;
using ::platform::HttpTransferOptions;
using ::platform::HttpTransferResult;

constexpr char kUserAgent[] = "HalvoDozazIRE/1.0";

const char* errorText(HttpTransferError error) {
  switch (error) {
    case HttpTransferError::kSetup:
      return "Failed to open WinHTTP session";
    case HttpTransferError::kUrl:
      return "Failed to parse URL";
    case HttpTransferError::kConnect:
      return "Failed to connect to host";
    case HttpTransferError::kSend:
      return "Failed to send request";
    case HttpTransferError::kReceive:
    case HttpTransferError::kAborted:
      return "Failed to receive response";
    case HttpTransferError::kNone:
    case HttpTransferError::kBody:
      break;
  }
  return "Failed to open request";
}

}  // namespace

bool httpRequestSync(const std::string& method, const std::string& url, const std::string& content_type,
                     const std::string& body, std::string* response, unsigned* status, HttpHeaderList* headers,
                     int timeout_seconds, const std::string& host_override) {
  HttpTransferOptions options;
  options.method = method.empty() ? "POST" : method;
  options.url = url;
  options.body = body;
  options.userAgent = kUserAgent;
  const int timeout_ms = timeout_seconds > 0 ? timeout_seconds * 1000 : 0;
  // Name resolution and connection had a time-out each; the idle limit stands for sending and
  // receiving.
  options.connectTimeoutMs = 2 * timeout_ms;
  options.idleTimeoutMs = timeout_ms;
  if (!content_type.empty()) options.headers.emplace_back("Content-Type", content_type);
  if (!host_override.empty()) options.headers.emplace_back("Host", host_override);
  options.headers.emplace_back("Cache-Control", "no-store");
  options.headers.emplace_back("Accept", "application/json");

  HttpTransfer transfer(std::move(options));
  HttpTransferResult result = transfer.run();
  const char* failure = nullptr;
  if (!result.responseReceived) {
    failure = errorText(result.error);
  } else if (result.status <= 0) {
    failure = "Failed to query status code";
  }
  if (failure != nullptr) {
    if (status != nullptr) *status = 0;
    if (response != nullptr) *response = failure;
    return false;
  }
  if (status != nullptr) *status = static_cast<unsigned>(result.status);
  if (headers != nullptr) {
    for (const std::string& line : result.headerLines) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t value_start = colon + 1;
      while (value_start < line.size() && (line[value_start] == ' ' || line[value_start] == '\t')) ++value_start;
      headers->emplace_back(line.substr(0, colon), line.substr(value_start));
    }
  }
  if (response != nullptr) *response = std::move(result.body);
  return true;
}

bool httpPostSync(const std::string& url, const std::string& content_type, const std::string& body,
                  std::string* response, unsigned* status, std::string* location, int timeout_seconds,
                  const std::string& host_override) {
  HttpHeaderList headers;
  if (!httpRequestSync("POST", url, content_type, body, response, status, &headers, timeout_seconds,
                       host_override)) {
    return false;
  }
  std::string value = findHttpHeader(headers, "Location");
  if (!value.empty() && location != nullptr) *location = std::move(value);
  return true;
}

std::string findHttpHeader(const HttpHeaderList& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return std::string();
}

std::string resolveHttpLocation(const std::string& base_url, const std::string& location) {
  if (location.empty()) return std::string();
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme_end = base_url.find("://");
  if (scheme_end == std::string::npos) return location;
  size_t authority_end = base_url.find('/', scheme_end + 3);
  if (authority_end == std::string::npos) authority_end = base_url.size();
  if (location.compare(0, 2, "//") == 0) return base_url.substr(0, scheme_end + 1) + location;
  if (location.front() == '/') return base_url.substr(0, authority_end) + location;
  const size_t last_slash = base_url.rfind('/');
  if (last_slash != std::string::npos && last_slash >= authority_end) {
    return base_url.substr(0, last_slash + 1) + location;
  }
  return base_url.substr(0, authority_end) + "/" + location;
}

std::string maskUrlToken(const std::string& url) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string masked = url.substr(0, query + 1);
  size_t start = query + 1;
  while (start <= url.size()) {
    size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string item = url.substr(start, end - start);
    const size_t equals = item.find('=');
    std::string name = item.substr(0, equals);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    masked += (equals != std::string::npos && name == "token") ? item.substr(0, equals + 1) + "***" : item;
    if (end == url.size()) break;
    masked += '&';
    start = end + 1;
  }
  return masked;
}

}  // namespace halvo::internal
