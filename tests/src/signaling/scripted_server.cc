#include "tests/src/signaling/scripted_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace test_support {

namespace {

struct Conn {
  int fd = -1;
  int number = 0;
  std::string in;
  std::string out;
  bool held = false;
  bool closeAfter = true;
};

// Length of a complete request at the front of `in`, or 0.
size_t completeLength(const std::string& in) {
  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  size_t length = 0;
  const std::string key = "\r\nContent-Length: ";
  size_t at = in.find(key);
  if (at != std::string::npos && at < headEnd) length = strtoull(in.c_str() + at + key.size(), nullptr, 10);
  return in.size() >= headEnd + 4 + length ? headEnd + 4 + length : 0;
}

}  // namespace

std::string httpReply(int status, const std::string& body, int pragma,
                      const std::string& sessionToken) {
  std::string out = "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n";
  if (pragma >= 0) out += "Pragma: " + std::to_string(pragma) + "\r\n";
  if (!sessionToken.empty()) out += "X-Session-Token: " + sessionToken + "\r\n";
  return out + "\r\n" + body;
}

ScriptedServer::ScriptedServer(Script script, uint16_t port)
    : script_(std::move(script)), requestedPort_(port) {}

ScriptedServer::~ScriptedServer() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof(one)) < 0) {
    }
    thread_.join();
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool ScriptedServer::start() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(requestedPort_);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listenFd_, 512) != 0) {
    return false;
  }
  socklen_t length = sizeof(address);
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  return true;
}

std::optional<RawRequest> ScriptedServer::waitForRequest(const std::string& path,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<RawRequest> found;
  arrived_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const RawRequest& request : requests_) {
      if (request.path != path) continue;
      if (seen++ == consumed_[path]) {
        found = request;
        return true;
      }
    }
    return false;
  });
  if (found) ++consumed_[path];
  return found;
}

std::vector<RawRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t ScriptedServer::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const RawRequest& request : requests_) n += request.path == path ? 1 : 0;
  return n;
}

void ScriptedServer::run() {
  std::map<int, std::unique_ptr<Conn>> conns;
  int accepted = 0;
  for (;;) {
    std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (auto& [fd, conn] : conns) {
      fds.push_back({fd, static_cast<short>(conn->out.empty() ? POLLIN : POLLOUT), 0});
    }
    poll(fds.data(), fds.size(), -1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        conn->number = ++accepted;
        conns[fd] = std::move(conn);
      }
    }
    std::vector<int> done;
    for (size_t i = 2; i < fds.size(); ++i) {
      auto found = conns.find(fds[i].fd);
      if (found == conns.end()) continue;
      Conn& conn = *found->second;
      if (!conn.out.empty()) {
        if (!(fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        ssize_t sent = send(conn.fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
        if (sent > 0) conn.out.erase(0, static_cast<size_t>(sent));
        if (sent < 0 && errno != EAGAIN) {
          done.push_back(conn.fd);
        } else if (conn.out.empty() && conn.closeAfter) {
          done.push_back(conn.fd);
        }
        continue;
      }
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      char buffer[65536];
      ssize_t received = recv(conn.fd, buffer, sizeof(buffer), 0);
      if (received <= 0) {
        if (received < 0 && errno == EAGAIN) continue;
        done.push_back(conn.fd);
        continue;
      }
      if (conn.held) continue;
      conn.in.append(buffer, static_cast<size_t>(received));
      size_t length = completeLength(conn.in);
      if (length == 0) continue;
      RawRequest request;
      request.raw = conn.in.substr(0, length);
      request.connection = conn.number;
      conn.in.erase(0, length);
      size_t headEnd = request.raw.find("\r\n\r\n");
      request.body = request.raw.substr(headEnd + 4);
      size_t space = request.raw.find(' ');
      size_t end = request.raw.find(' ', space + 1);
      std::string target = request.raw.substr(space + 1, end - space - 1);
      size_t question = target.find('?');
      request.path = target.substr(0, question);
      request.query = question == std::string::npos ? "" : target.substr(question + 1);
      ScriptedReply reply = script_(request);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      arrived_.notify_all();
      if (!reply.bytes) {
        conn.held = true;
        continue;
      }
      conn.out = *reply.bytes;
      conn.closeAfter = reply.closeAfter;
      if (conn.out.empty() && conn.closeAfter) done.push_back(conn.fd);
    }
    for (int fd : done) {
      close(fd);
      conns.erase(fd);
    }
  }
  for (auto& [fd, conn] : conns) close(fd);
}

}  // namespace test_support
