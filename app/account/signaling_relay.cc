/*
 * Accepts plain HTTP connections on a loopback port and forwards the requests it recognises to an
 * HTTPS origin. start() binds a port the kernel picks and runs acceptLoop on its own thread; that
 * loop gives a connection a detached thread running serveConnection, which parses the head, reads
 * the body, calls upstream and writes the reply. One State per run is shared by them: its flag
 * ends the loops, its cancel object aborts upstream requests and its count lets stop() wait.
 * stop() has to clear the flag, join the accept thread, cancel and then wait, in that order.
 */
#include "app/account/signaling_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/account/https_request.h"

namespace tvl {
namespace {

using Clock = std::chrono::steady_clock;

// Roughly how long the accept thread can take to notice a cleared running flag, and so how long
// the join in stop() can last.
constexpr int kAcceptPollMs = 200;
// Bounds one blocking recv or send. stop() adds 1000 ms to it, so its wait for handlers ends after
// 6000 ms at most.
constexpr int kSocketTimeoutMs = 5000;
// Covers head and body together. It is checked between receives, so a receive that is already
// blocked can overrun it by up to the socket timeout.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr uint32_t kUpstreamTimeoutMs = 65000;
constexpr size_t kReceiveStep = 4096;
constexpr size_t kSendStep = 65536;
constexpr std::string_view kRegisterFirst = "{\"error\":\"register_device_first\"}";

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpaceTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Loops because send() may take fewer bytes than offered. A send that hits the socket's timeout
// also ends here with false, leaving the data partly sent.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const size_t piece = std::min(data.size(), kSendStep);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the whole process.
    const ssize_t sent = ::send(fd, data.data(), piece, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// The body is sent only after a complete head, and a failed send is dropped silently because the
// connection is closed next anyway.
void writeRelayReply(int fd, int status, const std::map<std::string, std::string>& headers, const std::string& body) {
  if (sendAll(fd, relayReplyHead(status, headers, body.size()))) sendAll(fd, body);
}

// With 5000 ms this gives 5 s and 0 microseconds. Without these limits a silent client would block
// recv() forever and the deadline and running checks in serveConnection would not be reached.
void setSocketTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kSocketTimeoutMs / 1000;
  tv.tv_usec = (kSocketTimeoutMs % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Receives up to `count` bytes into `buffer`; false on end of stream or an error.
bool receiveSome(int fd, std::string& buffer, size_t count) {
  // One successful recv() per call, so the caller can check its deadline and the running flag
  // between pieces.
  char chunk[kReceiveStep];
  while (true) {
    const ssize_t got = ::recv(fd, chunk, std::min(count, sizeof(chunk)), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

// One connection: read and check the request, forward it, write the answer. Returns without a
// reply ("drop") for anything malformed, oversized, slow or unsupported.
void serveConnection(int fd, const std::string& upstreamBase, const SignalingRelay::State& state) {
  setSocketTimeouts(fd);
  const Clock::time_point deadline = Clock::now() + kRequestDeadline;
  std::string buffer;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    // Checked before receiving, so the buffer can pass the limit by one step: 16383 bytes plus
    // 4096 gives 20479. The test of headEnd after the loop catches a head that ended beyond the
    // limit.
    if (buffer.size() >= kRelayMaxHead) return;
    if (!state.running.load() || Clock::now() >= deadline) return;
    if (!receiveSome(fd, buffer, kReceiveStep)) return;
    // The whole buffer is searched again because the blank line may be split across two receives.
    if (buffer.size() > 3) headEnd = buffer.find("\r\n\r\n");
  }
  if (headEnd > kRelayMaxHead) return;
  const std::optional<RelayRequest> request = parseRelayRequestHead(std::string_view(buffer.data(), headEnd));
  if (!request) return;
  const size_t length = request->contentLength;
  // Skips the four bytes of the blank line. The last head receive may already have brought part of
  // the body, so the loop below asks only for what is missing.
  const size_t bodyStart = headEnd + 4;
  while (buffer.size() < bodyStart + length) {
    if (!state.running.load()) return;
    if (Clock::now() >= deadline) break;
    if (!receiveSome(fd, buffer, std::min(bodyStart + length - buffer.size(), kReceiveStep))) return;
  }
  // Refuses a body cut short by the deadline as well as extra bytes that arrived together with the
  // head.
  if (buffer.size() != bodyStart + length) return;

  HttpRequestOptions options;
  options.timeoutMs = kUpstreamTimeoutMs;
  // A redirect status is handed to the client as the answer instead of being followed here.
  options.followRedirects = false;
  options.captureHeaders = {"Pragma", "X-Session-Token", "Content-Type"};
  // Shared by the handlers of this run, so one cancel() in stop() reaches all their upstream
  // requests.
  options.cancel = state.upstream;
  // Only POST passes its body on; for GET the upstream body stays empty.
  const std::string body = request->method == "POST" ? buffer.substr(bodyStart) : std::string();
  const HttpResponse response =
      sendHttpRequest(request->method, upstreamBase + request->target, relayUpstreamHeaders(*request), body, options);

  // Status 0 means there was no HTTP answer. That case and an answer above 1 MiB both become an
  // empty 502.
  if (response.status == 0 || response.body.size() > kRelayMaxUpstreamBody) {
    writeRelayReply(fd, 502, {}, std::string());
  } else if (request->path == "/sign_in" && response.status == 403 && response.body == kRegisterFirst) {
    // This one refusal, matched by its exact body, reaches the client as 503 instead of 403, with
    // the body kept and no captured headers.
    writeRelayReply(fd, 503, {}, response.body);
  } else {
    writeRelayReply(fd, response.status, response.headers, response.body);
  }
}

}  // namespace

// Splits the head at CRLF; even an empty head yields one line, so lines[0] exists. The method and
// target are then checked against the fixed routes before the header lines are read.
std::optional<RelayRequest> parseRelayRequestHead(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  const std::string_view requestLine = lines[0];
  const size_t firstSpace = requestLine.find(' ');
  const size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return std::nullopt;
  RelayRequest request;
  request.method = std::string(requestLine.substr(0, firstSpace));
  // For "GET /wait?peer_id=3 HTTP/1.0" the spaces are at 3 and 19, so the target is the 15
  // characters from 4, and the path below becomes "/wait". The version text is not examined.
  request.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  const std::string& target = request.target;
  // The target is appended directly to the upstream base, which has no trailing slash; without a
  // leading '/' it would run into the host name.
  if (target.empty() || target[0] != '/' || target.compare(0, 2, "//") == 0 || target.find('#') != std::string::npos) {
    return std::nullopt;
  }
  request.path = target.substr(0, target.find('?'));
  if (request.path == "/message") {
    if (request.method != "POST") return std::nullopt;
  } else if (request.path == "/sign_in" || request.path == "/wait" || request.path == "/sign_out") {
    if (request.method != "GET") return std::nullopt;
  } else {
    return std::nullopt;
  }

  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = lowerAscii(lines[i].substr(0, colon));
    // emplace() reports false for a name already present, so "Content-Length" and "content-length"
    // in one head count as a duplicate and drop the request.
    if (!request.headers.emplace(std::move(name), std::string(trimSpaceTab(lines[i].substr(colon + 1)))).second) {
      return std::nullopt;
    }
  }
  if (request.headers.count("transfer-encoding") != 0) return std::nullopt;
  if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
    const std::string& text = found->second;
    if (text.empty()) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      // The limit is tested after each digit, so the value cannot overflow: it is at most 262144
      // before the multiplication. "262145" is refused at its last digit.
      request.contentLength = request.contentLength * 10 + static_cast<size_t>(c - '0');
      if (request.contentLength > kRelayMaxBody) return std::nullopt;
    }
  }
  return request;
}

std::vector<std::string> relayUpstreamHeaders(const RelayRequest& request) {
  std::vector<std::string> lines;
  for (const auto& [name, label] : {std::pair<const char*, const char*>{"x-api-key", "X-Api-Key: "},
                                    {"authorization", "Authorization: "},
                                    {"content-type", "Content-Type: "}}) {
    const auto found = request.headers.find(name);
    // The head was split at CRLF pairs only, so a lone CR or LF can still be inside a value here.
    if (found != request.headers.end() && !hasLineBreak(found->second)) lines.push_back(label + found->second);
  }
  return lines;
}

// Headers are looked up by lower-case name, so the map's keys must be lower case. Status 502 with
// no headers and length 0 gives "HTTP/1.0 502 Error", Connection: close, Content-Length: 0 and the
// blank line.
std::string relayReplyHead(int status, const std::map<std::string, std::string>& headers, size_t bodyLength) {
  std::string head = "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(bodyLength) + "\r\n";
  for (const auto& [name, label] : {std::pair<const char*, const char*>{"pragma", "Pragma: "},
                                    {"x-session-token", "X-Session-Token: "},
                                    {"content-type", "Content-Type: "}}) {
    const auto found = headers.find(name);
    if (found == headers.end() || found->second.empty() || hasLineBreak(found->second)) continue;
    head += label + found->second + "\r\n";
  }
  head += "\r\n";
  return head;
}

SignalingRelay::SignalingRelay() = default;

SignalingRelay::~SignalingRelay() { stop(); }

bool SignalingRelay::start(const std::string& baseUrl, std::string* error) {
  if (state_ && state_->running.load()) return true;
  // Trailing slashes go because request targets bring their own leading one.
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!isHttpsOrigin(base)) {
    if (error != nullptr) *error = "账号服务地址尚未配置。";
    return false;
  }
  auto fail = [error](int fd) {
    if (fd >= 0) ::close(fd);
    if (error != nullptr) *error = "无法启动安全连接，请重新打开应用。";
    return false;
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below writes the chosen one back into
  // address for localUrl_.
  address.sin_port = 0;
  socklen_t size = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail(fd);
  }
  // A fresh record per run: handlers of an earlier run keep theirs.
  auto state = std::make_shared<State>();
  state->running.store(true);
  try {
    // From here the accept thread owns the listening socket and closes it when its loop ends. If
    // the thread cannot start, fail() closes it and the members keep their earlier values.
    acceptThread_ = std::thread(acceptLoop, fd, state, base);
  } catch (const std::system_error&) {
    return fail(fd);
  }
  state_ = std::move(state);
  upstreamBase_ = std::move(base);
  localUrl_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  return true;
}

void SignalingRelay::stop() {
  // Once per run: the teardown stops the relay and its destructor stops it again, and a handler
  // the first wait gave up on would hold the exit a second time.
  if (!state_ || !state_->running.exchange(false)) return;
  // After the join no new handler can be counted, so the count can only fall during the wait
  // below.
  if (acceptThread_.joinable()) acceptThread_.join();
  state_->upstream->cancel();
  // A handler still reading its request sees the flag after its socket's timeout at most.
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->ended.wait_for(lock, std::chrono::milliseconds(kSocketTimeoutMs + 1000),
                         [this] { return state_->activeConnections.load() == 0; });
}

void SignalingRelay::acceptLoop(int listenFd, std::shared_ptr<State> state, std::string upstreamBase) {
  while (state->running.load()) {
    pollfd watch{listenFd, POLLIN, 0};
    if (::poll(&watch, 1, kAcceptPollMs) <= 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // fetch_add() returns the earlier count: with 16 handlers active it returns 16 and the
    // newcomer is closed. Counting before the thread starts means stop() cannot miss a handler
    // that has not run yet.
    if (state->activeConnections.fetch_add(1) >= kRelayMaxConnections) {
      state->activeConnections.fetch_sub(1);
      ::close(fd);
      continue;
    }
    try {
      std::thread([fd, state, upstreamBase] {
        // The captured state pointer keeps the record alive for this handler, even after the relay
        // object is gone.
        serveConnection(fd, upstreamBase, *state);
        ::close(fd);
        std::lock_guard<std::mutex> lock(state->mutex);
        // Lowered under the mutex so that the change cannot slip between the waiter's test and its
        // sleep. The socket is closed by then, so a count of zero also means no client socket is
        // open.
        state->activeConnections.fetch_sub(1);
        state->ended.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      // No notification is needed: stop() waits only after joining this thread.
      state->activeConnections.fetch_sub(1);
    }
  }
  ::close(listenFd);
}

}  // namespace tvl
