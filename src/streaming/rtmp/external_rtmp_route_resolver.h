#ifndef TOVRELA_SRC_STREAMING_RTMP_EXTERNAL_RTMP_ROUTE_RESOLVER_H_
#define TOVRELA_SRC_STREAMING_RTMP_EXTERNAL_RTMP_ROUTE_RESOLVER_H_

#include <cstddef>
#include <functional>
#include <string>

namespace halvo::internal {

// An RTMP URL taken apart for route confirmation.
struct RtmpUrlParts {
  std::string scheme;  // "rtmp" or "rtmps"
  std::string host;    // lower case, without a trailing dot or IPv6 brackets
  int port = 0;        // 0 when the URL names none
  std::string path = "/";
  std::string query;   // without the '?'; never sent to the proxy
};

enum RouteMode : int { kRoutePassthrough = 0, kRouteSink = 1, kRouteRejected = 2 };

// The routing proxy's answer for one URL.
struct RouteDecision {
  int protocolVersion = 1;
  std::string requestId;
  int routeMode = kRouteRejected;
  std::string connectHost;
  int connectPort = 0;
};

// The library's identity towards the routing proxy, and the exchange that asks it how to reach a
// stream URL that the application gave directly: play it unchanged ("passthrough") or connect to
// a host and port the proxy names ("sink"), keeping the path.
// Immutable once built; any thread may use it.
class ExternalRouteResolver {
 public:
  using Callback = std::function<void(const RouteDecision& decision, const std::string& error)>;

  // The process-wide identity, built on first use from the host program's facts and the install
  // id of that moment (an id set later is not seen by this process's requests).
  static const ExternalRouteResolver& instance();

  // An identity from raw texts, each cleaned as the library's own is: control bytes removed,
  // blanks trimmed, cut to its limit, empty replaced by its default.
  ExternalRouteResolver(const std::string& sdk_channel, const std::string& install_id,
                        const std::string& app_package, const std::string& platform,
                        const std::string& sdk_version);

  const std::string& sdkChannel() const { return sdk_channel_; }
  const std::string& installId() const { return install_id_; }
  const std::string& appPackage() const { return app_package_; }
  const std::string& platform() const { return platform_; }
  const std::string& sdkVersion() const { return sdk_version_; }

  // POSTs a route request for `parts` to `proxy_base` + "/live/sdk/node-ip/external" and calls
  // `callback` exactly once before returning: the proxy's decision with an empty error, or the
  // rejected decision with "Failed to generate request ID", "HTTP request failed", "HTTP <status>:
  // <body>", "Invalid response JSON" or "request_id mismatch". Blocks for up to the HTTP time-outs
  // (3 s a stage); nothing is retried or cached.
  static void confirmRoute(const std::string& proxy_base, const RtmpUrlParts& parts, const std::string& sdk_channel,
                           const std::string& install_id, const std::string& app_package,
                           const std::string& platform, const std::string& sdk_version, const Callback& callback);

 private:
  std::string sdk_channel_;
  std::string install_id_;
  std::string app_package_;
  std::string platform_;
  std::string sdk_version_;
};

// Reads the proxy's route answer; false for one that is not a route decision (not a JSON object,
// a member of the wrong type, a mode other than "passthrough" and "sink", a sink without host or
// port). `decision` holds what was read either way.
bool readRouteDecision(const std::string& body, RouteDecision* decision);

// Parses an "rtmp" or "rtmps" URL; false for any other scheme and for malformed ones (a "[" without
// "]", a port that is not a decimal number).
bool parseRtmpUrl(const std::string& url, RtmpUrlParts* parts);

// parts' scheme, `host` (bracketed when it is an IPv6 address), ":" + `port` unless it is 0 or the
// scheme's default (1935 rtmp, 443 rtmps), parts' path and "?" + query when there is one.
std::string buildRoutedUrl(const RtmpUrlParts& parts, const std::string& host, int port);

// Identity text cleaning: bytes below 32 and 127 removed, blanks and tabs trimmed at both ends,
// cut to `limit` bytes, empty replaced by `fallback`.
std::string cleanIdentityText(const std::string& text, size_t limit, const std::string& fallback);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_RTMP_EXTERNAL_RTMP_ROUTE_RESOLVER_H_
