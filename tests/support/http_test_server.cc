/*
 * Serves HTTP from a single thread that polls the listener, a wake-up eventfd and its open
 * connections. run() collects a connection's bytes until parseRequest() finds a whole request,
 * respond() picks the handler and records the request, and serialize() turns the answer into the
 * bytes that run() then sends before it closes the connection. Connections belong to that thread
 * alone; routes, recorded requests and the counts of those handed out are shared with the test's
 * threads under mutex_. start() sets up the descriptors before the thread begins, and stop() joins
 * it before closing them.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <memory>

namespace test_support {
namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
// A larger Content-Length is answered with 400 before its body is awaited.
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Codes not listed still give a well-formed status line, such as "HTTP/1.1 418 Status"; clients go
// by the number.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Whether a request whose body is still missing asked for an interim 100 response.
bool expectsContinue(const std::string& buffer) {
  size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  // The leading line break ties the match to the start of a header line, so the same words in the
  // request target don't count.
  return lowerCase(buffer.substr(0, head_end)).find("\r\nexpect: 100-continue") !=
         std::string::npos;
}

}  // namespace

struct HttpTestServer::Connection {
  int fd = -1;
  // Bytes received and not yet parsed.
  std::string in;
  std::string out;
  // How much of `out` has gone out. `out` is never shortened, so the unsent part is what lies
  // beyond this offset.
  size_t sent = 0;
  bool responding = false;  // a final response is queued; close once it is sent
  bool continue_sent = false;
};

HttpTestServer::HttpTestServer() = default;

HttpTestServer::~HttpTestServer() { stop(); }

// Restarting is allowed: the old thread is stopped first and a new port chosen, while routes and
// recorded requests stay.
StartStatus HttpTestServer::start() {
  stop();
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return StartStatus::Failed(std::string("socket: ") + strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname() below writes the choice back into
  // `address`.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Built before close(), which may change errno.
    std::string message = std::string("cannot listen on 127.0.0.1: ") + strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return StartStatus::Failed(message);
  }
  port_ = ntohs(address.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  return StartStatus::Ok();
}

// Does nothing harmful on a server that isn't running. A handler must not call it, as the server's
// thread would then join itself.
void HttpTestServer::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
    // run() uses both descriptors until it returns, so they are closed after the join.
    thread_.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = -1;
  wake_fd_ = -1;
  port_ = 0;
}

void HttpTestServer::serveFile(const std::string& path, std::string body,
                               std::string content_type) {
  HttpResponse response;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  // The handler owns a copy of the response, so the file stays as it was when registered. HEAD
  // gets the same one, and respond() removes its body.
  handle(path, [response](const HttpRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
      return HttpResponse{405, "text/plain", "", {{"Allow", "GET, HEAD"}}};
    }
    return response;
  });
}

void HttpTestServer::handle(const std::string& path, Handler handler) {
  // A request being answered keeps the handler it has already copied; later ones get the new
  // handler.
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

std::string HttpTestServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HttpTestServer::url(const std::string& path) const { return baseUrl() + path; }

// Requests stay recorded; consumed_ says how many of the path's oldest to pass over. With a count
// of 2, the third request to the path is returned and the count becomes 3. Search and increment
// happen under one hold of the lock, so two waiters never get the same request. After a time-out
// the count is unchanged.
std::optional<HttpRequest> HttpTestServer::waitForRequest(const std::string& path,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<HttpRequest> found;
  request_arrived_.wait_for(lock, timeout, [&] {
    size_t skip = consumed_[path];
    for (const HttpRequest& request : requests_) {
      if (request.path != path) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      found = request;
      return true;
    }
    return false;
  });
  if (found) ++consumed_[path];
  return found;
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Starts over from the first byte at each call and removes the request from `buffer` only on
// success, so a partial one can be tried again when more has arrived. False with `bad_request`
// unset means just that: wait for more.
bool HttpTestServer::parseRequest(std::string& buffer, HttpRequest* request, bool* bad_request) {
  *bad_request = false;
  size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    *bad_request = buffer.size() > kMaxHeadBytes;
    return false;
  }
  HttpRequest parsed;
  size_t line_end = buffer.find("\r\n");
  std::string request_line = buffer.substr(0, line_end);
  size_t first_space = request_line.find(' ');
  size_t second_space = request_line.find(' ', first_space + 1);
  // The missing spaces are tested first, as compare() needs a valid position. "NOT HTTP AT ALL"
  // has both spaces but goes on with "AT ALL", so it is refused.
  if (first_space == std::string::npos || second_space == std::string::npos ||
      request_line.compare(second_space + 1, 5, "HTTP/") != 0) {
    *bad_request = true;
    return false;
  }
  parsed.method = request_line.substr(0, first_space);
  // For "GET /echo?a=1 HTTP/1.1" the spaces are at 3 and 13, which gives the 9 characters
  // "/echo?a=1"; path and query are then split at the question mark.
  std::string target = request_line.substr(first_space + 1, second_space - first_space - 1);
  size_t question = target.find('?');
  parsed.path = target.substr(0, question);
  if (question != std::string::npos) parsed.query = target.substr(question + 1);

  size_t position = line_end + 2;
  // The last header line ends at head_end itself. Without headers, position starts beyond head_end
  // and the loop is skipped.
  while (position < head_end) {
    size_t end = buffer.find("\r\n", position);
    std::string line = buffer.substr(position, end - position);
    position = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      *bad_request = true;
      return false;
    }
    parsed.headers[lowerCase(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  // Clients of the tests send bodies with a length; chunked uploads are not needed.
  if (parsed.headers.count("transfer-encoding") != 0) {
    *bad_request = true;
    return false;
  }
  size_t body_length = 0;
  if (auto it = parsed.headers.find("content-length"); it != parsed.headers.end()) {
    char* end = nullptr;
    unsigned long long value = strtoull(it->second.c_str(), &end, 10);
    // Refuses a value without digits, such as "x", and one with a tail, such as "5x". A number too
    // large for the type comes back as the type's maximum and so fails the size limit.
    if (end == it->second.c_str() || *end != '\0' || value > kMaxBodyBytes) {
      *bad_request = true;
      return false;
    }
    body_length = static_cast<size_t>(value);
  }
  // The 4 is the blank line's "\r\n\r\n" between head and body.
  if (buffer.size() < head_end + 4 + body_length) return false;
  parsed.body = buffer.substr(head_end + 4, body_length);
  buffer.erase(0, head_end + 4 + body_length);
  *request = std::move(parsed);
  return true;
}

HttpResponse HttpTestServer::respond(const HttpRequest& request) {
  // Copied out under the lock and called without it, so that a handler may itself use handle() or
  // requests(), which take the same mutex.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = routes_.find(request.path); it != routes_.end()) handler = it->second;
  }
  HttpResponse response;
  if (!handler) {
    response.status = 404;
    response.body = "not found\n";
  } else {
    // An exception leaving the thread's function would end the whole test program.
    try {
      response = handler(request);
    } catch (const std::exception& error) {
      response = HttpResponse{500, "text/plain", std::string("handler threw: ") + error.what(), {}};
    }
  }
  // Emptied before serialize() counts it, so a HEAD response states a Content-Length of 0.
  if (request.method == "HEAD") response.body.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded after the handler has run: a test woken by waitForRequest() can rely on the
    // handler's effects, though the response may not have been sent yet.
    requests_.push_back(request);
  }
  request_arrived_.notify_all();
  return response;
}

std::string HttpTestServer::serialize(const HttpResponse& response) {
  std::string text =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  text += "Content-Type: " + response.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  text += "Cache-Control: no-store\r\n";
  text += "Connection: close\r\n";
  // Added to the fixed headers, not in place of them, so a handler should not repeat one of those
  // above.
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  text += response.body;
  return text;
}

void HttpTestServer::run() {
  std::list<Connection> connections;
  for (;;) {
    // Rebuilt each round: the wake-up is entry 0, the listener entry 1, and the connection at
    // place k in the list is entry k + 2.
    std::vector<pollfd> entries = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Connection& connection : connections) {
      // Asks for POLLOUT only with bytes to send; an idle socket is nearly always writable and
      // would make poll() return at once, over and over.
      short events = connection.sent < connection.out.size() ? POLLOUT : POLLIN;
      entries.push_back({connection.fd, events, 0});
    }
    if (poll(entries.data(), entries.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[0].revents != 0) break;
    if (entries[1].revents & POLLIN) {
      for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The listener is non-blocking, so this also ends the loop once no connection is waiting.
        if (fd < 0) break;
        connections.emplace_back().fd = fd;
      }
    }
    size_t index = 2;
    // `index` advances even when a connection is erased, because the entries still include it.
    for (auto it = connections.begin(); it != connections.end(); ++index) {
      Connection& connection = *it;
      // Entries cover the connections that existed before this round's accepts.
      short revents = index < entries.size() ? entries[index].revents : 0;
      bool drop = false;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[16384];
        ssize_t n = read(connection.fd, buffer, sizeof(buffer));
        if (n > 0) {
          connection.in.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // A client that has finished sending may still be reading, so a response not fully sent
          // keeps the connection.
          drop = connection.out.empty() || connection.sent >= connection.out.size();
        }
      }
      // One request per connection: after its response is queued, further bytes are not parsed.
      if (!drop && !connection.responding && !connection.in.empty()) {
        HttpRequest request;
        bool bad_request = false;
        if (parseRequest(connection.in, &request, &bad_request)) {
          connection.out += serialize(respond(request));
          connection.responding = true;
        } else if (bad_request) {
          connection.out += serialize(HttpResponse{400, "text/plain", "bad request\n", {}});
          connection.responding = true;
        } else if (!connection.continue_sent && expectsContinue(connection.in)) {
          // curl waits for this before sending a larger body.
          connection.out += "HTTP/1.1 100 Continue\r\n\r\n";
          connection.continue_sent = true;
        }
      }
      // Tried at once, without waiting for POLLOUT; what the socket doesn't take goes out in later
      // rounds.
      if (!drop && connection.sent < connection.out.size()) {
        ssize_t n = send(connection.fd, connection.out.data() + connection.sent,
                         connection.out.size() - connection.sent, MSG_NOSIGNAL);
        if (n > 0) {
          connection.sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          drop = true;
        }
      }
      if (!drop && connection.responding && connection.sent >= connection.out.size()) {
        shutdown(connection.fd, SHUT_WR);
        drop = true;
      }
      if (drop) {
        close(connection.fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Connections still open at stop() are closed without finishing their responses.
  for (Connection& connection : connections) close(connection.fd);
}

}  // namespace test_support
