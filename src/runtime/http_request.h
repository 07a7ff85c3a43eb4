#ifndef TOVRELA_SRC_RUNTIME_HTTP_REQUEST_H_
#define TOVRELA_SRC_RUNTIME_HTTP_REQUEST_H_

#include <string>
#include <utility>
#include <vector>

namespace halvo::internal {

// Response headers in the order the server sent them; names keep their case.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// One blocking HTTP or HTTPS exchange of the library's request-reply protocols (route
// confirmation, WHIP and WHEP). Each call sets up and tears down its own connection and keeps no
// state, so any number may run at once on different threads; a call blocks for up to about four
// times `timeout_seconds` (resolution and connection, sending, waiting, reading).
//
// Sends "Content-Type" (when `content_type` is not empty), "Host" (when `host_override` is not
// empty), "Cache-Control: no-store" and "Accept: application/json"; an empty method sends POST;
// https URLs get the system's normal certificate checks.
// True when a status arrived, whatever its value: the body is in `response` (the part read, when
// reading it failed midway) and the headers are appended to `headers` when given. False: `status`
// is 0 and `response` holds one of "Failed to open WinHTTP session", "Failed to parse URL",
// "Failed to connect to host", "Failed to open request", "Failed to send request", "Failed to
// receive response" or "Failed to query status code".
bool httpRequestSync(const std::string& method, const std::string& url, const std::string& content_type,
                     const std::string& body, std::string* response, unsigned* status, HttpHeaderList* headers,
                     int timeout_seconds, const std::string& host_override);

// POST through httpRequestSync; on success a non-empty "Location" header (any case) is stored in
// `location`, which is left alone otherwise.
bool httpPostSync(const std::string& url, const std::string& content_type, const std::string& body,
                  std::string* response, unsigned* status, std::string* location, int timeout_seconds,
                  const std::string& host_override);

// The value of the first header whose name equals `name` ignoring ASCII case; empty when none.
std::string findHttpHeader(const HttpHeaderList& headers, const std::string& name);

// Resolves a Location value against the URL of the request that returned it: "//host/x" takes
// the base's scheme, "/x" its scheme and authority, "x" replaces the base's last path segment; an
// absolute value, or a base without "://", gives the value unchanged; empty gives empty.
std::string resolveHttpLocation(const std::string& base_url, const std::string& location);

// `url` for a log line: the value of every "token" query parameter becomes "***".
std::string maskUrlToken(const std::string& url);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_RUNTIME_HTTP_REQUEST_H_
