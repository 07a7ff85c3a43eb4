#ifndef TOVRELA_TOOLS_QOE_INGEST_QOE_INGEST_SERVER_H_
#define TOVRELA_TOOLS_QOE_INGEST_QOE_INGEST_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/routing_proxy/scripted_http_server.h"

namespace tovrela_tools {

// A loopback QoE ingest service for tests and the demo: stores every batch posted to
// "/v2/qoe/batch" and answers each from a script of replies, then with 200 once the script is
// used up. Plain HTTP or HTTPS (with a certificate of test_certificate.h). Any thread.
class QoeIngestServer {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{\"code\":0,\"message\":\"ok\",\"accepted\":1}";
    std::string retryAfter;  // sent as Retry-After when not empty
    bool hang = false;       // hold the connection without answering until the client gives up
  };

  struct Batch {
    std::string body;
    std::string contentType;
    std::string key;        // X-QoE-Key
    std::string clientNow;  // X-QoE-Client-Now
    std::string path;
  };

  static Reply ok();
  static Reply status(int status, std::string body = "");
  static Reply retryAfter(int status, std::string value);
  static Reply hang();

  QoeIngestServer() = default;
  ~QoeIngestServer();
  QoeIngestServer(const QoeIngestServer&) = delete;
  QoeIngestServer& operator=(const QoeIngestServer&) = delete;

  // `tls` null for plain HTTP.
  bool start(const ScriptedHttpServer::TlsIdentity* tls, std::string* error, uint16_t port = 0);
  void stop();
  // Appended to the script; answers are taken from its front.
  void script(std::vector<Reply> replies);
  // "<base>/v2/qoe/batch".
  std::string uploadUrl() const;
  std::vector<Batch> batches() const;
  bool waitForBatches(size_t count, std::chrono::milliseconds timeout) const;
  // Every stored body written to `folder` as batch-<n>.json; returns the paths.
  std::vector<std::string> writeBatches(const std::string& folder) const;
  ScriptedHttpServer& http() { return server_; }

 private:
  void handle(const ScriptedRequest& request, ScriptedConnection& connection);

  ScriptedHttpServer server_;
  mutable std::mutex mutex_;  // guards script_ and batches_
  mutable std::condition_variable arrived_;
  std::deque<Reply> script_;
  std::vector<Batch> batches_;
};

}  // namespace tovrela_tools

#endif  // TOVRELA_TOOLS_QOE_INGEST_QOE_INGEST_SERVER_H_
