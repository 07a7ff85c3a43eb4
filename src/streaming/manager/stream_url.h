#ifndef TOVRELA_SRC_STREAMING_MANAGER_STREAM_URL_H_
#define TOVRELA_SRC_STREAMING_MANAGER_STREAM_URL_H_

#include <string>

#include "halvo/streaming_types.h"

namespace halvo::internal {

class TarvikManager;

struct StreamUrlResult {
  std::string url;         // empty: no URL could be built
  std::string tcUrl;       // empty: the pusher's default
  std::string nodeSource;  // "node_source" of the node lookup, empty without one
};

// Virtual host of the default media server when the configuration names none.
inline constexpr char kDefaultVhost[] = "__defaultVhost__";

// The publish URL for `protocol` (0 RTMP, 1 WHIP): the host from the internal configuration's
// [push] override, the configuration or a node lookup on the routing proxy; nginx-style nodes take
// the stream as a path with a time-limited digest, the default media server takes application,
// stream, vhost and token as query parameters. Values are inserted as they are. Logs with the
// streaming manager's tag; a token, digest or key never reaches the log.
StreamUrlResult buildStreamUrl(const StreamingConfig& config, int protocol, TarvikManager& tarvik);

// Fourth (expiry) and fifth (digest, 32 lower-case hex characters) of the five '|'-separated fields
// of a base64 stream token; false, outputs untouched, when the token does not have that form.
bool decodeStreamToken(const std::string& token, std::string& expiry, std::string& digest);

// `url` with the values of its "token" and "key" query parameters shown as "***", for logs.
std::string maskUrlSecrets(const std::string& url);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_MANAGER_STREAM_URL_H_
