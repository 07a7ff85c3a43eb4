#ifndef TOVRELA_TOOLS_ROUTING_PROXY_ROUTING_PROXY_H_
#define TOVRELA_TOOLS_ROUTING_PROXY_ROUTING_PROXY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/routing_proxy/scripted_http_server.h"

namespace tovrela_tools {

// Plays the routing proxy on loopback: node lookup ("/live/sdk/node-ip"), external route
// confirmation ("/live/sdk/node-ip/external") and remote configuration ("/live/sdk/config"),
// all answered from a scripted table:
//
//   {
//     "token": "kraw905",   // optional: node lookups with another "token" header get 403
//     "routes": [           // the first entry that matches answers; none matches: 404
//       {
//         "path": "/live/sdk/node-ip",         // exact path, required
//         "method": "GET",                     // optional
//         "headers": {"rs_name": "room-1"},    // optional: request headers that must match
//         "query": {"sdk_type": "windows"},    // optional: decoded query values that must match
//         "json": {"host": "live.example"},    // optional: members of a JSON request body
//         "times": 1,                          // optional: answer this many times, then skip
//         "status": 200,                       // default 200
//         "body": {"ip": "10.1.2.3"},          // any JSON, sent compactly ...
//         "body_text": "{\"ip\": \"10.1.2.3\"}", // ... or these exact bytes
//         "echo_request_id": true,             // copy the request's "request_id" into "body"
//         "response_headers": {"Retry-After": "5"},
//         "hang": false                        // true: never answer, hold the connection
//       }
//     ]
//   }
//
// Any thread may call every method.
class RoutingProxy {
 public:
  using RequestLogger = std::function<void(const ScriptedRequest&, int status)>;

  explicit RoutingProxy(nlohmann::json table = nlohmann::json::object());
  ~RoutingProxy();
  RoutingProxy(const RoutingProxy&) = delete;
  RoutingProxy& operator=(const RoutingProxy&) = delete;

  // Serves plain HTTP on 127.0.0.1 (`port` 0: an ephemeral one).
  bool start(std::string* error, uint16_t port = 0);
  void stop();

  // Replaces the table; requests already answered keep their answers.
  void setTable(nlohmann::json table);
  void setRequestLogger(RequestLogger logger);

  uint16_t port() const { return server_.port(); }
  std::string baseUrl() const { return server_.baseUrl(); }
  std::vector<ScriptedRequest> requests() const { return server_.requests(); }
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    return server_.waitForRequests(count, timeout);
  }

 private:
  void answer(const ScriptedRequest& request, ScriptedConnection& connection);

  ScriptedHttpServer server_;
  std::mutex mutex_;  // guards table_ (its "times" counters too) and logger_
  nlohmann::json table_;
  RequestLogger logger_;
};

}  // namespace tovrela_tools

#endif  // TOVRELA_TOOLS_ROUTING_PROXY_ROUTING_PROXY_H_
