/*
 * Copies bytes between clients and a target port, with two pump threads for a connected pair.
 * start() opens the listening socket and a wake pipe and launches the accept thread, which dials
 * the target for an accepted client and records the pair in links_ under linksMutex_. The pumps
 * read rate_ as they go, so a new rate reaches connections already open. stop() ends the accept
 * thread first, then the pumps, then closes the descriptors; stopping_ is never cleared, so an
 * object serves one start and one stop.
 */
#include "tests/support/throttling_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace test_support {
namespace {

constexpr int kRelayReceiveBuffer = 8 * 1024;

int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // test process. send() may take part of the data, hence the loop.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct ThrottlingRelay::Link {
  int client = -1;
  int server = -1;
  std::thread up;
  std::thread down;
};

ThrottlingRelay::ThrottlingRelay() = default;

ThrottlingRelay::~ThrottlingRelay() { stop(); }

StartStatus ThrottlingRelay::start(uint16_t targetPort) {
  targetPort_ = targetPort;
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen() because accepted sockets inherit the buffer size from the listening one.
  setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &kRelayReceiveBuffer, sizeof kRelayReceiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the address lets the kernel pick a free port, which getsockname() writes back into
  // address.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe(wakeFd_) != 0) {
    return StartStatus::Failed("relay: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return StartStatus::Ok();
}

void ThrottlingRelay::stop() {
  if (stopping_.exchange(true)) return;
  if (wakeFd_[1] >= 0) {
    const char byte = 1;
    (void)!write(wakeFd_[1], &byte, 1);
  }
  // Joined before linksMutex_ is taken: the accept thread needs that mutex to add a link, so
  // holding it here could deadlock. After the join links_ can no longer grow.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::lock_guard<std::mutex> lock(linksMutex_);
  for (auto& link : links_) {
    // Shutting down both ends wakes pumps blocked in recv() or send(), so the joins below can
    // finish. Closing waits until after them, so no pump uses a reused descriptor number.
    shutdown(link->client, SHUT_RDWR);
    shutdown(link->server, SHUT_RDWR);
  }
  for (auto& link : links_) {
    if (link->up.joinable()) link->up.join();
    if (link->down.joinable()) link->down.join();
    close(link->client);
    close(link->server);
  }
  links_.clear();
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) close(fd);
  listenFd_ = wakeFd_[0] = wakeFd_[1] = -1;
}

void ThrottlingRelay::cutConnections() {
  // Shut down, not closed: the pumps still use the descriptors, and stop() closes them.
  std::lock_guard<std::mutex> lock(linksMutex_);
  for (auto& link : links_) {
    shutdown(link->client, SHUT_RDWR);
    shutdown(link->server, SHUT_RDWR);
  }
}

void ThrottlingRelay::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0 || stopping_.load()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = accept(listenFd_, nullptr, nullptr);
    if (client < 0) continue;
    const int server = connectTo(targetPort_);
    if (server < 0) {
      close(client);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = server;
    // The pumps capture the descriptors by value, so moving link into links_ does not disturb
    // them.
    link->up = std::thread([this, client, server] { pump(client, server, true); });
    link->down = std::thread([this, client, server] { pump(server, client, false); });
    std::lock_guard<std::mutex> lock(linksMutex_);
    links_.push_back(std::move(link));
  }
}

void ThrottlingRelay::pump(int from, int to, bool paced) {
  char buffer[16 * 1024];
  const auto start = std::chrono::steady_clock::now();
  int64_t sent = 0;
  int64_t pacedSince = 0;
  auto pacedStart = start;
  int64_t lastRate = -1;
  for (;;) {
    const int64_t rate = paced ? rate_.load() : 0;
    // A new rate restarts the account, so bytes sent at the old rate are not charged at the new
    // one. The initial -1 makes the first pass differ from 0 or a positive rate.
    if (rate != lastRate) {
      lastRate = rate;
      pacedStart = std::chrono::steady_clock::now();
      pacedSince = 0;
    }
    size_t chunk = sizeof buffer;
    // Reads about a fiftieth of a second's worth: 100000 bytes/s gives 2000 bytes. The minimum of
    // 1 matters below 50 bytes/s, where the division yields 0 and recv() would look like end of
    // stream.
    if (rate > 0) chunk = static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(chunk, rate / 50)));
    const ssize_t n = recv(from, buffer, chunk, 0);
    if (n <= 0) break;
    if (!writeAll(to, buffer, static_cast<size_t>(n))) break;
    sent += n;
    if (paced) forwarded_.fetch_add(n);
    if (rate > 0) {
      // Pacing: hold the next read until the rate allows it.
      pacedSince += n;
      // At 100000 bytes/s, 2000 bytes are due 20 ms after pacedStart and 4000 after 40 ms. The
      // wait sleeps in slices of at most 20 ms so that stop() is noticed even at very low rates.
      const auto due = pacedStart + std::chrono::microseconds(pacedSince * 1000000 / rate);
      while (!stopping_.load() && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
  }
  // Passes the end of stream on to the receiver while the opposite pump can still carry data.
  shutdown(to, SHUT_WR);
  shutdown(from, SHUT_RD);
}

}  // namespace test_support
