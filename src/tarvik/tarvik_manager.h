#ifndef TOVRELA_SRC_TARVIK_TARVIK_MANAGER_H_
#define TOVRELA_SRC_TARVIK_TARVIK_MANAGER_H_

#include <mutex>
#include <string>

namespace halvo::internal {

// The library's client of the routing proxy, the local HTTP service through which the
// application's routing library tells the library which media node serves a route. Holds the
// proxy's base address and performs node lookups ("/live/sdk/node-ip").
// Any thread may call every method. The mutex guards only the address; lookups run without it
// on the caller's thread, so several may run at once.
class TarvikManager {
 public:
  // The process-wide manager, created on first use and never destroyed.
  static TarvikManager& instance();

  // Library code uses instance(); separate managers exist for tests.
  TarvikManager() = default;
  TarvikManager(const TarvikManager&) = delete;
  TarvikManager& operator=(const TarvikManager&) = delete;

  // Used unchanged; an empty address falls back to [proxy].addr of the internal configuration.
  void setProxyAddress(const std::string& address);
  // The set address, else [proxy].addr without trailing slashes, else empty.
  std::string proxyAddress();
  bool hasProxyAddress();

  // One synchronous lookup of the node that serves `rs_name` for `media_type` ("RTC", "RTMP" or
  // "SIGNALING") in `vhost`. True only when the reply named a non-empty node address, which is
  // stored in `node_ip`; `node_source` (may be null) gets the reply's "node_source" or empty.
  // Blocks for up to the HTTP time-outs (5 s a stage); every failure is logged and returns false.
  bool getPusherIP(const std::string& rs_name, const std::string& media_type, std::string* node_ip,
                   std::string* node_source, const std::string& vhost);

 private:
  std::mutex mutex_;
  std::string address_;  // guarded by mutex_
};

// The node of a lookup's answer body, read by a text scan for "ip" (and "node_source"), not as
// JSON: a value runs from the first ':' after its key, blanks and quotes skipped, to the next
// quote or '}' (for the source also ','). False, with `reason` set, when it names no usable
// address; `node_ip` (may be null) gets what was found even then.
bool readNodeIpAnswer(const std::string& body, std::string* node_ip, std::string* node_source, const char** reason);

// The access token that node lookups carry: [proxy].token of the internal configuration when it
// is a non-empty string, else the proxy's built-in default. Never logged.
std::string routingProxyToken();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_TARVIK_TARVIK_MANAGER_H_
