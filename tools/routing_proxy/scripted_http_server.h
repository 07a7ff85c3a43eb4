#ifndef TOVRELA_TOOLS_ROUTING_PROXY_SCRIPTED_HTTP_SERVER_H_
#define TOVRELA_TOOLS_ROUTING_PROXY_SCRIPTED_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tovrela_tools {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ScriptedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // after '?', undecoded
  HeaderList headers;  // names as sent
  std::string body;

  // The first header of that name, compared without case; empty when there is none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// One accepted connection, handed to the handler on the connection's own thread.
class ScriptedConnection {
 public:
  // Raw bytes; false once the peer is gone.
  bool send(std::string_view bytes);
  // A whole response with Content-Length and "Connection: close".
  bool sendResponse(int status, const HeaderList& headers, std::string_view body);
  // A response head with "Transfer-Encoding: chunked"; then sendChunk() and endChunks().
  bool sendChunkedHead(int status, const HeaderList& headers);
  bool sendChunk(std::string_view data);
  bool endChunks();
  // Blocks until the client closes the connection (true) or the server stops (false).
  bool waitForClose();
  // Once waitForClose() saw a TLS client close: whether it ended its TLS session first
  // (close_notify), as a client that closes the connection itself does. A process that ends with
  // the connection still open leaves the kernel to close it, without one.
  bool closedWithNotify() const;

 private:
  friend class ScriptedHttpServer;
  ScriptedConnection(int fd, SSL* ssl, int wake_fd) : fd_(fd), ssl_(ssl), wake_fd_(wake_fd) {}

  int fd_;
  SSL* ssl_;
  int wake_fd_;
};

// A loopback HTTP/1.1 server (plain or TLS) whose answers a test or a fixture scripts byte by
// byte: every connection runs on its own thread and carries one request; the handler may answer,
// stream slowly, or hold the connection until the client gives up. Records every request.
// Handlers run on connection threads; every other method may be called from any thread.
class ScriptedHttpServer {
 public:
  using Handler = std::function<void(const ScriptedRequest&, ScriptedConnection&)>;

  struct TlsIdentity {
    std::string certificatePemPath;
    std::string privateKeyPemPath;
  };

  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Listens on 127.0.0.1 (`port` 0: an ephemeral one). `tls` may be null for plain HTTP.
  bool start(Handler handler, const TlsIdentity* tls, std::string* error, uint16_t port = 0);
  // Closes the listener and every connection, then joins the connection threads.
  void stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://...".
  std::string baseUrl() const;

  std::vector<ScriptedRequest> requests() const;
  // Waits until at least `count` requests arrived in all.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Connections whose TLS handshake failed (a client that refused the certificate).
  size_t failedHandshakes() const;
  bool waitForFailedHandshakes(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until every connection accepted so far has ended.
  bool waitForIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Worker {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };

  void acceptLoop();
  void serve(Worker* worker);

  Handler handler_;
  SSL_CTX* tls_context_ = nullptr;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd, readable once stopping
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;  // guards workers_, requests_, failed_handshakes_
  mutable std::condition_variable changed_;
  std::list<Worker> workers_;
  std::vector<ScriptedRequest> requests_;
  size_t failed_handshakes_ = 0;
};

// Percent-decodes a query component ('+' stays '+').
std::string percentDecode(std::string_view text);
// The query's parameters in order, decoded.
HeaderList splitQuery(std::string_view query);

}  // namespace tovrela_tools

#endif  // TOVRELA_TOOLS_ROUTING_PROXY_SCRIPTED_HTTP_SERVER_H_
