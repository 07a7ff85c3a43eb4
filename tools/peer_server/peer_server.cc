/*
 * Serves a small HTTP/1.0 protocol through which signed-in peers pass messages to each other and
 * learn who comes and goes. A single thread polls the sockets, gathers and parses request bytes,
 * and lets handle() change the peers and prepare answers, which are sent on a later pass. A /wait
 * is parked until a note is queued for its peer, its time runs out, or the peer leaves or asks
 * again. Public methods work on the same peers and connections from other threads under one mutex,
 * and wake the loop when they have prepared answers themselves.
 */
#include "tools/peer_server/peer_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

namespace peer_server {
namespace {

using Clock = std::chrono::steady_clock;

// Checked only while the blank line that ends the head is still missing; past it the connection is
// closed without an answer.
constexpr size_t kMaxHeadBytes = 16384;
// Compared with the declared Content-Length, so an oversized body is turned away before it is
// collected. Exactly 262144 still passes.
constexpr size_t kMaxBodyBytes = 262144;

// The cast to unsigned char is required: tolower() is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Value of `key=value` in a query; empty when absent.
std::string queryValue(const std::string& query, const std::string& key) {
  // Parts are compared whole from their start, and the first match wins. In "alice&device_id=d1"
  // the key "device_id" skips "alice" and yields "d1". Values are returned as sent, without
  // percent-decoding.
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    if (part.compare(0, key.size() + 1, key + "=") == 0) return part.substr(key.size() + 1);
    start = end + 1;
  }
  return "";
}

// Yields -1 when the key is absent and 0 when the value is not a number. Peer ids start at 1, so
// both simply fail the later lookup in peers_.
int queryInt(const std::string& query, const std::string& key) {
  std::string value = queryValue(query, key);
  return value.empty() ? -1 : atoi(value.c_str());
}

// Eight words of four bytes, two hex digits per byte, make 64 characters. Bytes are taken from the
// low end: 0x1234abcd becomes "cdab3412".
std::string randomToken() {
  std::random_device device;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    unsigned int word = device();
    for (int j = 0; j < 4; ++j) {
      token += kHex[(word >> 4) & 0xF];
      token += kHex[word & 0xF];
      word >>= 8;
    }
  }
  return token;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

}  // namespace

// One accepted socket, carrying one request. The phase moves from kReading to kWriting, with
// kHolding in between for a /wait, and never goes back; the connection is closed once its answer
// is out.
struct PeerServer::Connection {
  enum class Phase { kReading, kHolding, kWriting };
  int fd = -1;
  Phase phase = Phase::kReading;
  std::string in;
  std::string out;
  // Parsed request.
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;
  std::string body;
  // While holding a /wait.
  int holdingPeer = -1;
  Clock::time_point deadline;
};

// A signed-in client. While its /wait is held, waitingFd names that connection and the
// connection's holdingPeer names this id; code that ends the hold has to undo both sides.
struct PeerServer::Peer {
  int id = 0;
  std::string name;
  std::string deviceId;
  std::string token;
  std::deque<Note> notes;
  // A descriptor rather than a pointer, looked up in connections_ on use; -1 means no /wait is
  // held.
  int waitingFd = -1;
};

PeerServer::PeerServer(PeerServerOptions options) : options_(std::move(options)) {}

// Needed even after a plain scope exit: destroying a std::thread that is still joinable terminates
// the process.
PeerServer::~PeerServer() { stop(); }

std::string PeerServer::url() const { return "http://" + options_.address + ":" + std::to_string(port_); }

// Each failure closes the socket and returns before the thread exists, so a later stop() has
// nothing to do. The error pointer may be null.
bool PeerServer::start(std::string* error) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    if (error) *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  int one = 1;
  // Lets a new server bind a fixed port while connections of an earlier one still linger in
  // TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
    if (error) *error = "not an IPv4 address: " + options_.address;
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  address.sin_port = htons(options_.port);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listenFd_, 64) != 0) {
    if (error) *error = std::string("bind/listen: ") + strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socklen_t length = sizeof(address);
  // With port 0 the kernel chooses the port at bind time, so the real number has to be read back
  // for port() and url().
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // run() accepts until accept4() fails; on a blocking socket that last call would stall the whole
  // loop.
  setNonBlocking(listenFd_);
  // Has to exist before the thread starts, because the loop polls it from its first pass.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  return true;
}

void PeerServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wakeLoop();
  // The descriptors are closed only after the join, as the loop uses them until it returns.
  // Answers not yet sent are dropped with their connections.
  thread_.join();
  for (auto& entry : connections_) close(entry.first);
  connections_.clear();
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

size_t PeerServer::peerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_.size();
}

// Waits for exactly this count, not at least it: with three peers signed in, waiting for two lasts
// until one leaves or the timeout returns false.
bool PeerServer::waitForPeerCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return peers_.size() == count; });
}

int PeerServer::peerIdOfDevice(const std::string& deviceId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int newest = 0;
  for (const auto& [id, peer] : peers_) {
    // The map runs in ascending id order and ids are never reused, so the last match is the
    // newest: ids 2 and 5 on one device give 5.
    if (peer->deviceId == deviceId) newest = id;
  }
  return newest;
}

std::vector<std::string> PeerServer::requestLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestLines_;
}

void PeerServer::dropPeer(int peerId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto peer = peers_.find(peerId);
    if (peer == peers_.end()) return;
    // Built before the erase, since the name lives in the peer.
    const std::string line = peer->second->name + "," + std::to_string(peerId) + ",0\n";
    if (peer->second->waitingFd >= 0) {
      auto held = connections_.find(peer->second->waitingFd);
      if (held != connections_.end()) reply(*held->second, 200, "", peerId);
    }
    peers_.erase(peer);
    notifyOthers(peerId, line);
    changed_.notify_all();
  }
  wakeLoop();
}

void PeerServer::refuseSignIns(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces what is left of an earlier count instead of adding to it; 0 cancels it.
  signInRefusals_ = count;
}

void PeerServer::holdDeliveries(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = hold;
    if (hold) return;
    // Gives each peer with a held /wait one note at most. The rest stay queued, and each later
    // /wait takes the next.
    for (const auto& [id, peer] : peers_) deliver(id);
  }
  // The answers just made are written by the loop.
  wakeLoop();
}

bool PeerServer::waitForMessage(int from, int to, const std::string& needle,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Searches the record of accepted messages, not the receivers' queues, so delivery makes no
    // difference. An empty needle matches any body.
    return std::any_of(messages_.begin(), messages_.end(), [&](const Message& message) {
      return message.from == from && message.to == to && message.body.find(needle) != std::string::npos;
    });
  });
}

void PeerServer::wakeLoop() {
  // An eventfd takes 8-byte writes and adds them to a counter. A wake written just before poll()
  // begins is therefore not lost, and several merge into one.
  const uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof(one)) < 0) {
    // The loop also wakes on its own deadline.
  }
}

void PeerServer::run() {
  for (;;) {
    std::vector<pollfd> fds;
    // -1 lets poll() sleep until a descriptor is ready. Held connections shorten that to the
    // nearest deadline: with 1200 ms and 300 ms left, it becomes 300.
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      fds.push_back({listenFd_, POLLIN, 0});
      fds.push_back({wakeFd_, POLLIN, 0});
      const Clock::time_point now = Clock::now();
      for (auto& [fd, connection] : connections_) {
        short events = connection->phase == Connection::Phase::kWriting ? POLLOUT : POLLIN;
        fds.push_back({fd, events, 0});
        if (connection->phase == Connection::Phase::kHolding) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection->deadline - now);
          // Clamped because an overdue deadline would give a negative number, which poll() takes
          // as no timeout at all.
          int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
          timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
      }
    }
    // Runs without the mutex, so that other threads can use the public methods while the loop
    // sleeps. State may have changed by the time the lock is taken again, hence the second look at
    // stopping_ and the lookups by descriptor below.
    poll(fds.data(), fds.size(), timeoutMs);

    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (fds[1].revents & POLLIN) {
      uint64_t value;
      // Reading resets the counter; left unread, it would make every following poll() return at
      // once.
      while (read(wakeFd_, &value, sizeof(value)) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connections_[fd] = std::move(connection);
      }
    }
    std::vector<int> finished;
    // Slots 0 and 1 are the listener and the wake descriptor. Connections accepted just above are
    // not in fds yet and get their turn on the next pass.
    for (size_t i = 2; i < fds.size(); ++i) {
      auto found = connections_.find(fds[i].fd);
      if (found == connections_.end()) continue;
      Connection& connection = *found->second;
      const short revents = fds[i].revents;
      if (connection.phase == Connection::Phase::kWriting) {
        if (revents & (POLLOUT | POLLERR | POLLHUP)) {
          // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that
          // would end the process.
          ssize_t sent = send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
          // A partial send keeps the remainder for the next POLLOUT. Any error but EAGAIN empties
          // the buffer, so the connection counts as finished.
          if (sent > 0) connection.out.erase(0, static_cast<size_t>(sent));
          if (sent < 0 && errno != EAGAIN) connection.out.clear();
          if (connection.out.empty()) finished.push_back(connection.fd);
        }
        continue;
      }
      if (!(revents & (POLLIN | POLLERR | POLLHUP))) continue;
      char buffer[16384];
      // Held connections are read too: a result of 0 shows that the client hung up, and unread
      // bytes would keep poll() returning immediately.
      ssize_t received = recv(connection.fd, buffer, sizeof(buffer), 0);
      if (received <= 0) {
        if (received < 0 && errno == EAGAIN) continue;
        finished.push_back(connection.fd);
        continue;
      }
      if (connection.phase == Connection::Phase::kHolding) continue;  // extra bytes: ignored
      connection.in.append(buffer, static_cast<size_t>(received));
      size_t headEnd = connection.in.find("\r\n\r\n");
      // A request may arrive in pieces. Until it is complete, the bytes stay in the buffer and
      // each new piece parses it again from the start, which is why the headers are cleared below.
      if (headEnd == std::string::npos) {
        if (connection.in.size() > kMaxHeadBytes) finished.push_back(connection.fd);
        continue;
      }
      // Request line and headers.
      std::string head = connection.in.substr(0, headEnd);
      size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      size_t firstSpace = requestLine.find(' ');
      size_t lastSpace = requestLine.rfind(' ');
      if (firstSpace == std::string::npos || firstSpace == lastSpace) {
        finished.push_back(connection.fd);
        continue;
      }
      connection.method = requestLine.substr(0, firstSpace);
      // For "GET /wait?peer_id=3 HTTP/1.0" the spaces are at 3 and 19, giving the 15 characters
      // "/wait?peer_id=3", then path "/wait" and query "peer_id=3".
      std::string target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
      size_t question = target.find('?');
      connection.path = target.substr(0, question);
      connection.query = question == std::string::npos ? "" : target.substr(question + 1);
      connection.headers.clear();
      size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          // Names are stored in lower case, so lookups must use lower case as well. A repeated
          // header keeps its last value.
          connection.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        }
        at = end + 2;
      }
      size_t length = 0;
      auto contentLength = connection.headers.find("content-length");
      if (contentLength != connection.headers.end()) {
        length = static_cast<size_t>(strtoull(contentLength->second.c_str(), nullptr, 10));
      }
      // Comes before the sum below, which a huge declared length could otherwise overflow.
      if (length > kMaxBodyBytes) {
        finished.push_back(connection.fd);
        continue;
      }
      // With the head ending at 60 and a length of 10, 74 bytes are needed: 60, the 4 of the blank
      // line, and the body.
      if (connection.in.size() < headEnd + 4 + length) continue;
      connection.body = connection.in.substr(headEnd + 4, length);
      requestLines_.push_back(connection.method + " " + connection.path);
      handle(connection);
    }
    // Held polls that ran out get an empty answer; the client simply asks again.
    const Clock::time_point now = Clock::now();
    for (auto& [fd, connection] : connections_) {
      if (connection->phase != Connection::Phase::kHolding || connection->deadline > now) continue;
      auto peer = peers_.find(connection->holdingPeer);
      // The descriptor is compared because the peer may have moved on to a newer /wait, which must
      // stay registered.
      if (peer != peers_.end() && peer->second->waitingFd == fd) peer->second->waitingFd = -1;
      reply(*connection, 200, "", connection->holdingPeer);
    }
    // Closing waits until the end of the pass, after accepting, so a descriptor number in fds
    // cannot come to mean a different connection midway.
    for (int fd : finished) {
      auto found = connections_.find(fd);
      if (found == connections_.end()) continue;
      const int holding = found->second->holdingPeer;
      auto peer = peers_.find(holding);
      if (peer != peers_.end() && peer->second->waitingFd == fd) peer->second->waitingFd = -1;
      close(fd);
      connections_.erase(found);
    }
    // Wakes the waitFor methods to test their conditions again, whatever this pass changed.
    changed_.notify_all();
  }
}

// An unknown id and a wrong token both give null, so callers answer 401 to either. The pointer is
// good only until the peer is erased, and only under the mutex.
PeerServer::Peer* PeerServer::authorized(const Connection& connection, int peerId) {
  auto peer = peers_.find(peerId);
  if (peer == peers_.end()) return nullptr;
  auto header = connection.headers.find("authorization");
  if (header == connection.headers.end() || header->second != "Bearer " + peer->second->token) {
    return nullptr;
  }
  return peer->second.get();
}

// Runs on the loop thread with mutex_ held, as do the helpers it calls; none of them may lock it
// again. Each path either prepares an answer or parks the connection.
void PeerServer::handle(Connection& connection) {
  const std::string& path = connection.path;
  if (path == "/sign_in" && connection.method == "GET") {
    auto key = connection.headers.find("x-api-key");
    if (signInRefusals_ > 0 || key == connection.headers.end() || key->second.empty() ||
        (!options_.apiKey.empty() && key->second != options_.apiKey)) {
      // Any refusal here uses up one of the requested refusals, even if the key was wrong anyway.
      if (signInRefusals_ > 0) --signInRefusals_;
      reply(connection, 403, "{\"error\":\"bad_api_key\"}");
      return;
    }
    const std::string deviceId = queryValue(connection.query, "device_id");
    if (deviceId.empty()) {
      reply(connection, 400, "{\"error\":\"device_id_missing\"}");
      return;
    }
    auto peer = std::make_unique<Peer>();
    peer->id = nextId_++;
    // The name is the bare first part of the query: "alice&device_id=d1" gives "alice".
    peer->name = connection.query.substr(0, connection.query.find('&'));
    peer->deviceId = deviceId;
    peer->token = randomToken();
    const int id = peer->id;
    const std::string token = peer->token;
    const std::string line = peer->name + "," + std::to_string(id) + ",1\n";
    peers_[id] = std::move(peer);
    std::string list;
    // The new peer is already in the map, so the list it receives includes itself.
    for (const auto& [otherId, other] : peers_) {
      list += other->name + "," + std::to_string(otherId) + ",1\n";
    }
    notifyOthers(id, line);
    reply(connection, 200, list, id, token);
    return;
  }
  if (path == "/wait" && connection.method == "GET") {
    const int id = queryInt(connection.query, "peer_id");
    Peer* peer = authorized(connection, id);
    if (peer == nullptr) {
      reply(connection, 401, "");
      return;
    }
    // A peer has one held /wait at most. The older one is released with an empty answer before the
    // new one takes its place.
    if (peer->waitingFd >= 0) {
      auto previous = connections_.find(peer->waitingFd);
      if (previous != connections_.end()) reply(*previous->second, 200, "", id);
    }
    connection.phase = Connection::Phase::kHolding;
    connection.holdingPeer = id;
    connection.deadline = Clock::now() + std::chrono::milliseconds(options_.waitTimeoutMs);
    peer->waitingFd = connection.fd;
    // Comes after the hold is fully set up, because a note may already be queued and deliver()
    // then answers this very connection.
    deliver(id);
    return;
  }
  if (path == "/message" && connection.method == "POST") {
    const int from = queryInt(connection.query, "peer_id");
    if (authorized(connection, from) == nullptr) {
      reply(connection, 401, "");
      return;
    }
    const int to = queryInt(connection.query, "to");
    auto target = peers_.find(to);
    if (target == peers_.end()) {
      reply(connection, 404, "{\"error\":\"peer_not_found\"}");
      return;
    }
    // Recorded before delivery is tried, so waitForMessage() sees it even while deliveries are
    // held back.
    messages_.push_back({from, to, connection.body});
    target->second->notes.push_back({from, connection.body});
    deliver(to);
    reply(connection, 200, "");
    return;
  }
  if (path == "/sign_out" && connection.method == "GET") {
    const int id = queryInt(connection.query, "peer_id");
    Peer* peer = authorized(connection, id);
    if (peer == nullptr) {
      reply(connection, 401, "");
      return;
    }
    const std::string line = peer->name + "," + std::to_string(id) + ",0\n";
    if (peer->waitingFd >= 0) {
      auto held = connections_.find(peer->waitingFd);
      // Must precede the erase: the descriptor of the held connection is known only through the
      // peer.
      if (held != connections_.end()) reply(*held->second, 200, "", id);
    }
    peers_.erase(id);
    notifyOthers(id, line);
    reply(connection, 200, "");
    return;
  }
  reply(connection, 404, "");
}

void PeerServer::notifyOthers(int peerId, const std::string& line) {
  for (auto& [id, peer] : peers_) {
    if (id == peerId) continue;
    peer->notes.push_back({id, line});
    deliver(id);
  }
}

// One note answers one /wait, since the connection ends with the reply. With deliveries held back,
// no /wait open or nothing queued, all stays as it is.
void PeerServer::deliver(int peerId) {
  auto found = peers_.find(peerId);
  if (found == peers_.end()) return;
  Peer& peer = *found->second;
  if (holding_ || peer.waitingFd < 0 || peer.notes.empty()) return;
  auto held = connections_.find(peer.waitingFd);
  peer.waitingFd = -1;
  if (held == connections_.end()) return;
  Note note = std::move(peer.notes.front());
  peer.notes.pop_front();
  reply(*held->second, 200, note.body, note.pragma);
}

// Only prepares the bytes; the loop sends them once the socket is writable. Callers on other
// threads therefore have to call wakeLoop(). When the connection was a held /wait, the caller also
// clears, replaces or erases the peer's waitingFd.
void PeerServer::reply(Connection& connection, int status, const std::string& body, int pragma,
                       const std::string& sessionToken) {
  std::string out = "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n";
  // The default of -1 leaves the header out.
  if (pragma >= 0) out += "Pragma: " + std::to_string(pragma) + "\r\n";
  if (!sessionToken.empty()) out += "X-Session-Token: " + sessionToken + "\r\n";
  out += "Content-Type: text/plain\r\n\r\n" + body;
  connection.out = std::move(out);
  connection.phase = Connection::Phase::kWriting;
  connection.holdingPeer = -1;
}

}  // namespace peer_server
