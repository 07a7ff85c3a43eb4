/*
 * Asks a routing proxy over HTTP how an RTMP URL should be reached, and does the URL and JSON
 * handling around that question. parseRtmpUrl splits a URL into parts, confirmRoute posts those
 * parts with the identity texts, readRouteDecision interprets the answer, and buildRoutedUrl joins
 * the parts with a chosen host and port. The identity object only holds cleaned strings:
 * confirmRoute is static and takes its identity as arguments, so it sends exactly what the caller
 * hands over. Failures reach the callback as a default decision plus an error text, not as
 * exceptions or return values.
 */
#include "streaming/rtmp/external_rtmp_route_resolver.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include <nlohmann/json.hpp>

#include "internal/device_info.h"
#include "qoe/qoe_record.h"
#include "qoe/qoe_session.h"
#include "rtc_base/logging.h"
#include "runtime/http_request.h"

namespace halvo::internal {
namespace {

using nlohmann::json;

// The build channel and version this library reports to the routing proxy.
constexpr char kBuildChannel[] = "tovrela";
constexpr char kSdkVersion[] = "1.0.0";
constexpr char kPlatform[] = "windows";
constexpr int kTimeoutSeconds = 3;

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Lower-cases first, so the filter and the first-letter test see the final text. "My App!" becomes
// "myapp"; "9x" starts with a digit and "a" is too short, so both give the fallback name.
std::string normalizeChannel(const std::string& channel) {
  std::string kept;
  for (const char c : lowerCase(channel)) {
    // The cast matters because std::isalnum is undefined for negative values, which a signed char
    // above 127 would produce.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') kept.push_back(c);
  }
  if (kept.size() > 32) kept.resize(32);
  if (kept.size() >= 2 && kept.front() >= 'a' && kept.front() <= 'z') return kept;
  return "darizidavu";
}

// The match is exact and case-sensitive; any other spelling is reported as "windows".
std::string normalizePlatform(const std::string& platform) {
  return platform == "windows" || platform == "mac" || platform == "ios" || platform == "android" ? platform
                                                                                                  : "windows";
}

// Strict decimal: digits only, within int.
bool parsePort(const std::string& text, int* port) {
  // Ten digits keep the sum far inside long long, so the loop cannot overflow; "4294967296" gets
  // through it and is then refused by the INT_MAX test. `port` is written only on success.
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return false;
  *port = static_cast<int>(value);
  return true;
}

// A default RouteDecision has the rejected mode, so a callback that looks only at the decision
// cannot take a failure for "passthrough".
RouteDecision failureDecision() { return RouteDecision{}; }

}  // namespace

const ExternalRouteResolver& ExternalRouteResolver::instance() {
  // The static initialiser runs once even when several threads arrive together. The object is
  // never deleted, so the reference stays valid during process shutdown too.
  static const ExternalRouteResolver* const identity = [] {
    const HostAppInfo app = queryHostAppInfo();
    return new ExternalRouteResolver(kBuildChannel, qoe::currentInstallId(app), app.package, kPlatform, kSdkVersion);
  }();
  return *identity;
}

ExternalRouteResolver::ExternalRouteResolver(const std::string& sdk_channel, const std::string& install_id,
                                             const std::string& app_package, const std::string& platform,
                                             const std::string& sdk_version)
    : sdk_channel_(normalizeChannel(sdk_channel)),
      install_id_(cleanIdentityText(install_id, 128, "unknown")),
      app_package_(cleanIdentityText(app_package, 128, "unknown")),
      platform_(normalizePlatform(platform)),
      sdk_version_(cleanIdentityText(sdk_version, 64, "0.0.0")) {}

// Everything runs on the calling thread, the callback included, so a slow callback delays the
// return. Each failure branch must return right after its callback to keep the single-call
// promise.
void ExternalRouteResolver::confirmRoute(const std::string& proxy_base, const RtmpUrlParts& parts,
                                         const std::string& sdk_channel, const std::string& install_id,
                                         const std::string& app_package, const std::string& platform,
                                         const std::string& sdk_version, const Callback& callback) {
  const std::string request_id = qoe::generateUuidString();
  if (request_id.empty()) {
    callback(failureDecision(), "Failed to generate request ID");
    return;
  }
  json request = {
      {"app_package", app_package},    {"host", parts.host},
      {"install_id", install_id},      {"platform", platform},
      {"protocol_version", 1},         {"request_id", request_id},
      {"resource_path", parts.path},   {"scheme", parts.scheme},
      {"sdk_channel", sdk_channel},    {"sdk_version", sdk_version},
  };
  // A URL without a port leaves the member out instead of sending 0.
  if (parts.port > 0) request["port"] = parts.port;
  // Bytes that are not UTF-8 (a path is whatever the application passed) become U+FFFD instead
  // of aborting the request.
  const std::string body = request.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string url = proxy_base + "/live/sdk/node-ip/external";
  RTC_LOG(LS_WARNING) << "[ExtRouteDBG] POST " << maskUrlToken(url) << " body=" << body;

  std::string response;
  unsigned status = 0;
  std::string location;
  if (!httpPostSync(url, "application/json; charset=utf-8", body, &response, &status, &location, kTimeoutSeconds,
                    std::string())) {
    callback(failureDecision(), "HTTP request failed");
    return;
  }
  // Only 200 counts as an answer; another success code such as 204 is reported as an error as
  // well.
  if (status != 200) {
    RTC_LOG(LS_WARNING) << "[ExtRouteDBG] HTTP " << status << " resp=" << response;
    callback(failureDecision(), "HTTP " + std::to_string(status) + ": " + response);
    return;
  }
  RouteDecision decision;
  // A failed read may leave `decision` half filled, which is why the callback gets a fresh failure
  // decision instead.
  if (!readRouteDecision(response, &decision)) {
    callback(failureDecision(), "Invalid response JSON");
    return;
  }
  // Ties the answer to this very request. An answer without request_id leaves the field empty, and
  // since the generated id was checked to be non-empty, that also ends here.
  if (decision.requestId != request_id) {
    callback(failureDecision(), "request_id mismatch");
    return;
  }
  callback(decision, std::string());
}

bool readRouteDecision(const std::string& body, RouteDecision* decision) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // fails the next test.
  const json root = json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (!root.is_object() || !root.contains("protocol_version") || !root.contains("route_mode")) return false;
  const json& version = root["protocol_version"];
  // A fractional literal such as 1.0 is refused here; it must be written as an integer.
  if (!version.is_number_integer()) return false;
  decision->protocolVersion = static_cast<int>(version.get<int64_t>());
  if (root.contains("request_id")) {
    if (!root["request_id"].is_string()) return false;
    decision->requestId = root["request_id"].get<std::string>();
  }
  if (!root["route_mode"].is_string()) return false;
  const std::string mode = root["route_mode"].get<std::string>();
  // Returns before the connect members are looked at, so they keep their defaults and even wrongly
  // typed ones do not matter in this mode.
  if (mode == "passthrough") {
    decision->routeMode = kRoutePassthrough;
    return true;
  }
  if (mode != "sink") {
    decision->routeMode = kRouteRejected;
    return false;
  }
  decision->routeMode = kRouteSink;
  if (root.contains("connect_host")) {
    if (!root["connect_host"].is_string()) return false;
    decision->connectHost = root["connect_host"].get<std::string>();
  }
  if (root.contains("connect_port")) {
    if (!root["connect_port"].is_number_integer()) return false;
    const int64_t port = root["connect_port"].get<int64_t>();
    // Clamps before narrowing: 4294967297 becomes INT_MAX, whereas a plain cast to int would turn
    // it into port 1.
    decision->connectPort = port > INT_MAX ? INT_MAX : static_cast<int>(std::max<int64_t>(port, INT_MIN));
  }
  return !decision->connectHost.empty() && decision->connectPort >= 1;
}

// Works on a local result and moves it out at the end, so `parts` is untouched on failure. The
// authority "u:p@Host.:1936" gives host "host" and port 1936.
bool parseRtmpUrl(const std::string& url, RtmpUrlParts* parts) {
  const size_t separator = url.find("://");
  if (url.size() < 3 || separator == std::string::npos) return false;
  RtmpUrlParts result;
  result.scheme = lowerCase(url.substr(0, separator));
  const size_t authority_start = separator + 3;
  // npos is the largest size_t, so std::min turns "no slash" into the end of the URL.
  const size_t authority_end = std::min(url.find('/', authority_start), url.size());
  std::string authority = url.substr(authority_start, authority_end - authority_start);
  // User info is dropped here and has no field in the parts, so a URL rebuilt from them lacks it.
  const size_t at = authority.find('@');
  if (at != std::string::npos) authority.erase(0, at + 1);

  std::string port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    result.host = authority.substr(1, close - 1);
    // Searching from the closing bracket keeps the colons inside an IPv6 address from being taken
    // for the port separator.
    const size_t colon = authority.find(':', close);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
      result.host = authority.substr(0, colon);
    } else {
      result.host = authority;
    }
  }
  // A colon with nothing after it fails here, because parsePort refuses empty text.
  if (has_port && !parsePort(port_text, &result.port)) return false;

  const std::string rest = authority_end < url.size() ? url.substr(authority_end) : std::string();
  const size_t question = rest.find('?');
  if (question != std::string::npos) {
    result.path = rest.substr(0, question);
    result.query = rest.substr(question + 1);
    // When there is no '#', find returns npos and substr keeps the whole query.
    result.query = result.query.substr(0, result.query.find('#'));
  } else {
    result.path = rest.substr(0, rest.find('#'));
  }
  result.path = result.path.substr(0, result.path.find('#'));
  if (result.path.empty()) result.path = "/";
  result.host = lowerCase(result.host);
  // Removes a single trailing dot, so the fully qualified and the plain spelling of a host compare
  // equal.
  if (!result.host.empty() && result.host.back() == '.') result.host.pop_back();
  if (result.scheme != "rtmp" && result.scheme != "rtmps") return false;
  *parts = std::move(result);
  return true;
}

std::string buildRoutedUrl(const RtmpUrlParts& parts, const std::string& host, int port) {
  std::string url = parts.scheme + "://";
  // A colon can only belong to an IPv6 literal here, as the port is passed separately; a host that
  // already has its bracket is not wrapped twice.
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) {
    url += "[" + host + "]";
  } else {
    url += host;
  }
  // The default depends on the scheme: port 443 is left out for rtmps but written for rtmp. The
  // result is 0 for other schemes, so any positive port is then written.
  const int default_port = parts.scheme == "rtmps" ? 443 : (parts.scheme == "rtmp" ? 1935 : 0);
  if (port > 0 && port != default_port) url += ":" + std::to_string(port);
  url += parts.path;
  if (!parts.query.empty()) url += "?" + parts.query;
  return url;
}

std::string cleanIdentityText(const std::string& text, size_t limit, const std::string& fallback) {
  std::string kept;
  for (const char c : text) {
    // Compared as unsigned, UTF-8 bytes from 128 up are kept; as signed chars they would be
    // negative and dropped as control bytes.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte != 127) kept.push_back(c);
  }
  // Trimming follows the control-byte removal, so blanks that stood behind a line break are
  // trimmed too. Text of blanks alone ends with first equal to last and gives the fallback.
  size_t first = 0;
  size_t last = kept.size();
  while (first < last && (kept[first] == ' ' || kept[first] == '\t')) ++first;
  while (last > first && (kept[last - 1] == ' ' || kept[last - 1] == '\t')) --last;
  kept = kept.substr(first, last - first);
  // The limit counts bytes and may split a multi-byte character; the replacing error handler in
  // confirmRoute's JSON dump copes with that.
  if (kept.size() > limit) kept.resize(limit);
  return kept.empty() ? fallback : kept;
}

}  // namespace halvo::internal
