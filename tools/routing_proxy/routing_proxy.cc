#include "tools/routing_proxy/routing_proxy.h"

#include <utility>

namespace tovrela_tools {
namespace {

using nlohmann::json;

bool matches(const json& route, const ScriptedRequest& request) {
  if (!route.is_object() || route.value("path", std::string()) != request.path) return false;
  if (route.contains("method") && route["method"] != request.method) return false;
  if (route.contains("times") && route["times"].is_number_integer() && route["times"].get<int64_t>() <= 0) {
    return false;
  }
  if (const auto it = route.find("headers"); it != route.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string() || !request.hasHeader(name) || request.header(name) != value.get<std::string>()) {
        return false;
      }
    }
  }
  if (const auto it = route.find("query"); it != route.end() && it->is_object()) {
    const HeaderList parameters = splitQuery(request.query);
    for (const auto& [name, value] : it->items()) {
      bool found = false;
      for (const auto& [key, actual] : parameters) {
        if (key == name && value.is_string() && actual == value.get<std::string>()) found = true;
      }
      if (!found) return false;
    }
  }
  if (const auto it = route.find("json"); it != route.end() && it->is_object()) {
    const json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return false;
    for (const auto& [name, value] : it->items()) {
      if (!body.contains(name) || body[name] != value) return false;
    }
  }
  return true;
}

}  // namespace

RoutingProxy::RoutingProxy(json table) : table_(std::move(table)) {}

RoutingProxy::~RoutingProxy() { stop(); }

bool RoutingProxy::start(std::string* error, uint16_t port) {
  return server_.start([this](const ScriptedRequest& request, ScriptedConnection& connection) {
    answer(request, connection);
  }, nullptr, error, port);
}

void RoutingProxy::stop() { server_.stop(); }

void RoutingProxy::setTable(json table) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_ = std::move(table);
}

void RoutingProxy::setRequestLogger(RequestLogger logger) {
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = std::move(logger);
}

void RoutingProxy::answer(const ScriptedRequest& request, ScriptedConnection& connection) {
  int status = 404;
  std::string body = R"({"error":"no route"})";
  std::string content_type = "application/json";
  HeaderList extra_headers;
  bool hang = false;
  RequestLogger logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    logger = logger_;
    const json token = table_.is_object() ? table_.value("token", json()) : json();
    if (request.path == "/live/sdk/node-ip" && token.is_string() &&
        (!request.hasHeader("token") || request.header("token") != token.get<std::string>())) {
      status = 403;
      body = R"({"error":"bad token"})";
    } else if (table_.is_object() && table_.contains("routes") && table_["routes"].is_array()) {
      for (json& route : table_["routes"]) {
        if (!matches(route, request)) continue;
        if (route.contains("times") && route["times"].is_number_integer()) {
          route["times"] = route["times"].get<int64_t>() - 1;
        }
        status = route.value("status", 200);
        hang = route.value("hang", false);
        if (route.contains("body_text") && route["body_text"].is_string()) {
          body = route["body_text"].get<std::string>();
          content_type = "text/plain; charset=utf-8";
        } else {
          json reply = route.value("body", json::object());
          if (route.value("echo_request_id", false) && reply.is_object()) {
            const json sent = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
            if (sent.is_object() && sent.contains("request_id") && sent["request_id"].is_string()) {
              reply["request_id"] = sent["request_id"];
            }
          }
          body = reply.dump();
        }
        if (const auto it = route.find("response_headers"); it != route.end() && it->is_object()) {
          for (const auto& [name, value] : it->items()) {
            if (value.is_string()) extra_headers.emplace_back(name, value.get<std::string>());
          }
        }
        break;
      }
    }
  }
  if (logger) logger(request, hang ? 0 : status);
  if (hang) {
    connection.waitForClose();
    return;
  }
  extra_headers.emplace_back("Content-Type", content_type);
  connection.sendResponse(status, extra_headers, body);
}

}  // namespace tovrela_tools
