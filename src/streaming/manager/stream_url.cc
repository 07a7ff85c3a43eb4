/*
 * Turns a streaming configuration into a publish URL. buildStreamUrl() first settles host and
 * port, then decides whether the node is addressed in nginx style, then collects the expiry and
 * digest for that style, and last writes the RTMP or WHIP form. Each stage relies on the one
 * before: the nginx decision looks at the node source and the final host, and the credentials are
 * gathered for nginx nodes alone. An empty url in the result is the failure signal. The other
 * functions parse tokens, ports and addresses, or hide secrets for logs.
 */
#include "streaming/manager/stream_url.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <vector>

#include "engine/engine_utils.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "tarvik/tarvik_manager.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "StreamingManager";

bool isDottedIpv4(const std::string& host) {
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t digits = 0;
    while (i < host.size() && std::isdigit(static_cast<unsigned char>(host[i]))) {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return false;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

// Decimal port after a node address's ':'; false when it is not a number that fits an int.
bool parsePort(const std::string& text, int* port) {
  // Ten digits are enough for INT_MAX (2147483647) and far too few to overflow long long, so the
  // comparison below sees the true value.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return false;
  *port = static_cast<int>(value);
  return true;
}

// Either part may be empty, and the "&" appears only between two present parts: "t=5&token=ab",
// "t=5", "token=ab" or an empty string. Callers add the "?" only when something came back.
std::string authQuery(const std::string& t, const std::string& digest) {
  std::string query;
  if (!t.empty()) query += "t=" + t;
  if (!t.empty() && !digest.empty()) query += "&";
  if (!digest.empty()) query += "token=" + digest;
  return query;
}

bool isLowerHex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The outputs are assigned after the last check, so a refused token cannot leave one of them
// changed. The first three fields are not examined here, apart from being counted.
bool decodeStreamToken(const std::string& token, std::string& expiry, std::string& digest) {
  if (token.empty()) return false;
  const std::string decoded = base64Decode(token);
  if (decoded.empty()) return false;
  const std::vector<std::string> fields = splitByPipe(decoded);
  if (fields.size() != 5 || fields[3].empty() || !isLowerHex32(fields[4])) return false;
  expiry = fields[3];
  digest = fields[4];
  return true;
}

std::string maskUrlSecrets(const std::string& url) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query + 1);
  size_t start = query + 1;
  // With <= a URL that ends in "&" gets one more pass with an empty pair, which reaches the break
  // below; start equal to the size is still a valid argument for substr().
  while (start <= url.size()) {
    size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string pair = url.substr(start, end - start);
    const size_t eq = pair.find('=');
    const std::string name = pair.substr(0, eq);
    // Without "=" the name is the whole pair, so the test on eq keeps a bare "token" from being
    // rewritten as if it had a value.
    if (eq != std::string::npos && (name == "token" || name == "key")) {
      out += name + "=***";
    } else {
      out += pair;
    }
    if (end == url.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

StreamUrlResult buildStreamUrl(const StreamingConfig& config, int protocol, TarvikManager& tarvik) {
  StreamUrlResult result;
  // An unknown protocol yields an empty url, which the start thread reports as an invalid URL.
  if (protocol != 0 && protocol != 1) return result;
  const bool whip = protocol == 1;
  InternalConfig& internal = InternalConfig::instance();
  RTC_LOG(LS_INFO) << kTag << ": buildStreamUrl START - enableTarvik=" << config.enableTarvik
                   << ", useLocalServer=" << config.useLocalServer << ", host=" << config.host
                   << ", port=" << config.port;

  std::string host = config.host;
  const std::string override = internal.getServerString("push", "host").value_or("");
  if (!override.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": internal config server.host override = " << override;
    host = override;
  }

  bool resolved = false;
  int port = 0;
  // A local server never asks the proxy. An empty host then falls through to the error in the
  // unresolved branch.
  if (config.useLocalServer) {
    RTC_LOG(LS_INFO) << "buildStreamUrl: using local server mode, host=" << config.host;
  } else if (host.empty()) {
    if (!tarvik.hasProxyAddress()) {
      RTC_LOG(LS_WARNING) << kTag << ": buildStreamUrl - no proxy address set, "
                          << "App must call halvo_set_proxy_address() OR provide config.host directly";
    } else if (config.rsName.empty()) {
      RTC_LOG(LS_WARNING) << kTag << ": buildStreamUrl - rsName empty, cannot route node-ip lookup";
    } else {
      const char* mediaType = whip ? "RTC" : "RTMP";
      RTC_LOG(LS_INFO) << "buildStreamUrl: Resolving node IP via proxy, rsName=" << config.rsName
                       << ", mediaType=" << mediaType;
      std::string address;
      std::string source;
      bool found = tarvik.getPusherIP(config.rsName, mediaType, &address, &source, config.vhost);
      if (found) {
        // "node:8080" gives host "node" and port 8080; "node" alone gets 80 for WHIP or 1935 for
        // RTMP.
        const size_t colon = address.find(':');
        if (colon == std::string::npos) {
          host = address;
          port = whip ? 80 : 1935;
        } else {
          host = address.substr(0, colon);
          // An unreadable port turns the whole lookup into a failure, although the host was
          // already taken from the address.
          found = parsePort(address.substr(colon + 1), &port);
        }
      }
      if (found) {
        resolved = true;
        result.nodeSource = source;
        RTC_LOG(LS_INFO) << "buildStreamUrl: node-ip resolved - IP=" << host << ":" << port
                         << " node_source=" << (source.empty() ? "(unset)" : source);
      } else {
        // Cleared because the host may have been set before its port was refused; the empty host
        // then ends the build below.
        host.clear();
        RTC_LOG(LS_ERROR) << kTag << ": buildStreamUrl - node-ip lookup failed";
      }
    }
  }

  if (!resolved) {
    if (host.empty()) {
      RTC_LOG(LS_ERROR) << kTag << ": buildStreamUrl - host empty (node-ip lookup unused/failed)";
      return result;
    }
    // A port written into a configured or overriding host is dropped: "media:9000" becomes
    // "media", and the port comes from the internal configuration or the default. Ports from a
    // node lookup do not pass through here.
    host = host.substr(0, host.find(':'));
    if (whip) {
      port = internal.getHttpPort("push");
      if (port < 1) port = 80;
    } else {
      port = 1935;
    }
  }

  const std::string nodeType = internal.getNodeType("push");
  const std::string& source = result.nodeSource;
  const bool knownSource = source == "nginx" || source == "zlm" || source == "zlmediakit" || source == "origin";
  const bool knownType = nodeType == "nginx" || nodeType == "zlm" || nodeType == "zlmediakit";
  // The node lookup's answer counts first, then the configured node type. Only when neither is a
  // known name does the code guess, taking nginx if both expiry and digest are configured or the
  // host is not a dotted address. "origin" is a known source that is not nginx, so it ends the
  // decision without a guess.
  const bool nginx =
      source == "nginx" || (!knownSource && nodeType == "nginx") ||
      (!knownSource && !knownType &&
       ((!config.authExpiry.empty() && !config.authToken.empty()) || !isDottedIpv4(host)));

  std::string t = config.authExpiry;
  std::string digest = config.authToken;
  if (nginx) {
    const std::string key = internal.getServerKey("push");
    std::string computedT;
    std::string computedDigest;
    // A digest computed from the server key replaces both configured values together, since the
    // digest belongs to its own expiry.
    if (!key.empty() &&
        computeNginxAuth(config.streamName, key, internal.getExpireSeconds("push"), &computedT, &computedDigest)) {
      t = computedT;
      digest = computedDigest;
      RTC_LOG(LS_WARNING) << kTag << ": nginx auth computed from server.key" << " t=" << t << " token=***";
    }
    // Fills the gaps only: an expiry or digest already present stays, and a token of another form
    // changes nothing.
    if ((t.empty() || digest.empty()) && !config.token.empty()) {
      std::string tokenT;
      std::string tokenDigest;
      if (decodeStreamToken(config.token, tokenT, tokenDigest)) {
        if (t.empty()) t = tokenT;
        if (digest.empty()) digest = tokenDigest;
      }
    }
  }

  const std::string vhost = config.vhost.empty() ? std::string(kDefaultVhost) : config.vhost;
  // Each part brings its own leading slash, so an empty one leaves no gap: "live" and "cam" give
  // "/live/cam", "cam" alone gives "/cam".
  const std::string path = (config.appName.empty() ? "" : "/" + config.appName) +
                           (config.streamName.empty() ? "" : "/" + config.streamName);
  if (!whip) {
    std::string url = "rtmp://" + host + (port > 0 ? ":" + std::to_string(port) : "") + path;
    if (nginx) {
      const std::string query = authQuery(t, digest);
      if (!query.empty()) url += "?" + query;
      // tcUrl names the virtual host while the URL itself keeps the node's host, so the connection
      // goes to the node and still asks for the right virtual host.
      if (!config.vhost.empty() && !config.appName.empty()) {
        result.tcUrl = "rtmp://" + config.vhost + "/" + config.appName;
      } else {
        RTC_LOG(LS_WARNING) << kTag << ": nginx-rtmp without vhost/app — tcUrl skipped";
      }
    } else {
      url += "?vhost=" + vhost + (config.token.empty() ? "" : "&token=" + config.token);
    }
    result.url = url;
    return result;
  }

  // 1935 is the RTMP port; WHIP runs over HTTP, so a local server configured with it is addressed
  // on 80.
  if (config.useLocalServer && port == 1935) port = 80;
  std::string url = std::string(port == 443 || port == 8443 ? "https://" : "http://") + host;
  if (port > 0 && port != 80 && port != 443) url += ":" + std::to_string(port);
  if (nginx) {
    if (!config.appName.empty()) url += "/whip/" + config.appName;
    if (!config.streamName.empty()) url += "/" + config.streamName;
    const std::string query = authQuery(t, digest);
    if (!query.empty()) url += "?" + query;
  } else {
    std::string query;
    if (!config.appName.empty()) query += "app=" + config.appName;
    if (!config.streamName.empty()) query += (query.empty() ? "" : "&") + std::string("stream=") + config.streamName;
    // vhost is always written, so the query is never empty from here on and the token can be added
    // with a plain "&".
    query += (query.empty() ? "" : "&") + std::string("vhost=") + vhost;
    if (!config.token.empty()) query += "&token=" + config.token;
    url += "/index/api/whip?" + query;
  }
  result.url = url;
  return result;
}

}  // namespace halvo::internal
