#include "tools/routing_proxy/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace tovrela_tools {
namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxBodyBytes = 64 << 20;

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string head(int status, const HeaderList& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text;
}

// Reads what the socket has (blocking); 0 at the peer's end or on failure.
ssize_t receiveSome(int fd, SSL* ssl, char* buffer, size_t size) {
  if (ssl != nullptr) {
    const int n = SSL_read(ssl, buffer, static_cast<int>(size));
    return n > 0 ? n : 0;
  }
  while (true) {
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? n : 0;
  }
}

// Reads one request; false when the connection ended before a whole one arrived.
bool readRequest(int fd, SSL* ssl, ScriptedRequest* request) {
  std::string buffer;
  char chunk[16384];
  size_t header_end = std::string::npos;
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes) return false;
    const ssize_t n = receiveSome(fd, ssl, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  const std::string head_text = buffer.substr(0, header_end);
  std::string rest = buffer.substr(header_end + 4);

  size_t line_end = head_text.find("\r\n");
  const std::string request_line = head_text.substr(0, line_end);
  const size_t first_space = request_line.find(' ');
  const size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return false;
  request->method = request_line.substr(0, first_space);
  request->target = request_line.substr(first_space + 1, second_space - first_space - 1);
  const size_t question = request->target.find('?');
  request->path = request->target.substr(0, question);
  request->query = question == std::string::npos ? std::string() : request->target.substr(question + 1);

  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value_start = colon + 1;
    while (value_start < line.size() && (line[value_start] == ' ' || line[value_start] == '\t')) ++value_start;
    request->headers.emplace_back(line.substr(0, colon), line.substr(value_start));
  }

  size_t length = 0;
  const std::string content_length = request->header("Content-Length");
  if (!content_length.empty()) length = std::strtoull(content_length.c_str(), nullptr, 10);
  if (length > kMaxBodyBytes) return false;
  while (rest.size() < length) {
    const ssize_t n = receiveSome(fd, ssl, chunk, sizeof(chunk));
    if (n <= 0) return false;
    rest.append(chunk, static_cast<size_t>(n));
  }
  request->body = rest.substr(0, length);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ScriptedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) return value;
  }
  return std::string();
}

bool ScriptedRequest::hasHeader(std::string_view name) const {
  for (const auto& entry : headers) {
    if (equalsNoCase(entry.first, name)) return true;
  }
  return false;
}

bool ScriptedConnection::send(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (ssl_ != nullptr) {
      const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    } else {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
  }
  return true;
}

bool ScriptedConnection::sendResponse(int status, const HeaderList& headers, std::string_view body) {
  std::string text = head(status, headers);
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text.append(body);
  return send(text);
}

bool ScriptedConnection::sendChunkedHead(int status, const HeaderList& headers) {
  return send(head(status, headers) + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

bool ScriptedConnection::sendChunk(std::string_view data) {
  if (data.empty()) return true;
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  std::string text = size;
  text.append(data);
  text += "\r\n";
  return send(text);
}

bool ScriptedConnection::endChunks() { return send("0\r\n\r\n"); }

bool ScriptedConnection::waitForClose() {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char byte[256];
    // Anything the client sends now is noise; only its end matters.
    if (receiveSome(fd_, ssl_, byte, sizeof(byte)) <= 0) return true;
  }
}

bool ScriptedConnection::closedWithNotify() const {
  return ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

ScriptedHttpServer::ScriptedHttpServer() = default;

ScriptedHttpServer::~ScriptedHttpServer() { stop(); }

bool ScriptedHttpServer::start(Handler handler, const TlsIdentity* tls, std::string* error, uint16_t port) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    stop();
    return false;
  };
  // A client that goes away mid-write must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  handler_ = std::move(handler);
  if (tls != nullptr) {
    tls_context_ = SSL_CTX_new(TLS_server_method());
    if (tls_context_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_context_, tls->certificatePemPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_context_, tls->privateKeyPemPath.c_str(), SSL_FILETYPE_PEM) != 1) {
      return fail("cannot load the TLS certificate or key");
    }
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (wake_fd_ < 0 || listen_fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int yes = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listen_fd_, 64) != 0) {
    return fail(std::string("bind/listen: ") + std::strerror(errno));
  }
  socklen_t length = sizeof(address);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  stopping_ = false;
  accept_thread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void ScriptedHttpServer::stop() {
  if (stopping_.exchange(true) && !accept_thread_.joinable() && listen_fd_ < 0) return;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  }
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Worker& worker : workers_) {
      if (worker.fd >= 0) shutdown(worker.fd, SHUT_RDWR);
    }
    workers.splice(workers.end(), workers_);
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
  if (tls_context_ != nullptr) SSL_CTX_free(tls_context_);
  tls_context_ = nullptr;
}

std::string ScriptedHttpServer::baseUrl() const {
  return std::string(tls_context_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ScriptedHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t ScriptedHttpServer::failedHandshakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_handshakes_;
}

bool ScriptedHttpServer::waitForFailedHandshakes(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return failed_handshakes_ >= count; });
}

bool ScriptedHttpServer::waitForIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const Worker& worker : workers_) {
      if (!worker.done) return false;
    }
    return true;
  });
}

void ScriptedHttpServer::acceptLoop() {
  while (!stopping_) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Finished workers are reaped here so that a long-running fixture does not grow.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    Worker& worker = workers_.emplace_back();
    worker.fd = fd;
    worker.thread = std::thread([this, &worker] { serve(&worker); });
  }
}

void ScriptedHttpServer::serve(Worker* worker) {
  const int fd = worker->fd;
  SSL* ssl = nullptr;
  bool usable = true;
  if (tls_context_ != nullptr) {
    ssl = SSL_new(tls_context_);
    usable = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    if (!usable) {
      ERR_clear_error();
      std::lock_guard<std::mutex> lock(mutex_);
      ++failed_handshakes_;
      changed_.notify_all();
    }
  }
  ScriptedRequest request;
  if (usable && readRequest(fd, ssl, &request)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      changed_.notify_all();
    }
    ScriptedConnection connection(fd, ssl, wake_fd_);
    if (handler_) handler_(request, connection);
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  if (ssl != nullptr) SSL_free(ssl);
  std::lock_guard<std::mutex> lock(mutex_);
  close(fd);
  worker->fd = -1;
  worker->done = true;
  changed_.notify_all();
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

HeaderList splitQuery(std::string_view query) {
  HeaderList parameters;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      const size_t equals = item.find('=');
      parameters.emplace_back(percentDecode(item.substr(0, equals)),
                              equals == std::string_view::npos ? std::string() : percentDecode(item.substr(equals + 1)));
    }
    start = end + 1;
  }
  return parameters;
}

}  // namespace tovrela_tools
