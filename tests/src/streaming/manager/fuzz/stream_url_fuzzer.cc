// Fuzz entry point of the stream addresses and the routing proxy's answers: the input read as a
// stream URL (taken apart, routed, masked, classified), as a base64 stream token, and as the
// proxy's route answer and node-lookup answer.
//
// Checked besides the sanitizers: a routed URL built from a URL's own parts reads back to the same
// parts (for host names of host-name characters); a masked URL shows no token or key value; a
// decoded token's digest is 32 lower-case hex characters.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "streaming/manager/stream_url.h"
#include "streaming/pull/pull_player_impl.h"
#include "streaming/rtmp/external_rtmp_route_resolver.h"
#include "tarvik/tarvik_manager.h"

namespace {

using halvo::internal::RtmpUrlParts;

bool plainHost(const std::string& host) {
  if (host.empty() || host.back() == '.') return false;
  for (const char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':')) return false;
  }
  return true;
}

int effectivePort(const RtmpUrlParts& parts) {
  if (parts.port != 0) return parts.port;
  return parts.scheme == "rtmps" ? 443 : 1935;
}

void checkRoundTrip(const std::string& url) {
  RtmpUrlParts parts;
  if (!halvo::internal::parseRtmpUrl(url, &parts) || !plainHost(parts.host)) return;
  const std::string routed = halvo::internal::buildRoutedUrl(parts, parts.host, parts.port);
  RtmpUrlParts again;
  if (!halvo::internal::parseRtmpUrl(routed, &again)) abort();
  if (again.scheme != parts.scheme || again.host != parts.host || effectivePort(again) != effectivePort(parts) ||
      again.path != parts.path || again.query != parts.query) {
    abort();
  }
}

void checkMask(const std::string& url) {
  const std::string masked = halvo::internal::maskUrlSecrets(url);
  const size_t query = masked.find('?');
  if (query == std::string::npos) return;
  size_t start = query + 1;
  while (start <= masked.size()) {
    size_t end = masked.find('&', start);
    if (end == std::string::npos) end = masked.size();
    const std::string pair = masked.substr(start, end - start);
    if ((pair.rfind("token=", 0) == 0 || pair.rfind("key=", 0) == 0) && pair.substr(pair.find('=')) != "=***") {
      abort();
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkRoundTrip(text);
  checkMask(text);
  (void)halvo::internal::isRtmpUrl(text);
  (void)halvo::internal::isVodUrl(text);

  std::string expiry;
  std::string digest;
  if (halvo::internal::decodeStreamToken(text, expiry, digest) &&
      (expiry.empty() || digest.size() != 32 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)) {
    abort();
  }

  halvo::internal::RouteDecision decision;
  if (halvo::internal::readRouteDecision(text, &decision) && decision.routeMode == halvo::internal::kRouteSink &&
      (decision.connectHost.empty() || decision.connectPort < 1)) {
    abort();
  }
  std::string node;
  std::string source;
  const char* reason = nullptr;
  if (halvo::internal::readNodeIpAnswer(text, &node, &source, &reason) == (reason != nullptr) ||
      (reason == nullptr && node.empty())) {
    abort();
  }
  return 0;
}
