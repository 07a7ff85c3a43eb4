// The HTTPS proxy socket against a scripted proxy on loopback: the reply table, re-sending
// with authorization on the same or a new connection, and the refusals.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include "rtc_base/message_digest.h"
#include "rtc_base/third_party/base64/base64.h"
#include "rtc_base/socket_adapters_revive.h"
#include "rtc_base/socket_server.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"
#include "tests/support/child_process.h"
#include "tests/src/webrtc_changes/negotiate_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace {

using webrtc::revive::AsyncHttpsProxySocket;
// Drives AsyncHttpsProxySocket through a Client and checks what it sends, whether the tunnel opens
// and with which error it closes. ScriptedProxy plays the proxy from a list of replies or from a
// function and records requests and connections; other tests use a real squid with TcpEcho behind
// it, so that bytes pass through a real tunnel. The socket lives on the Client's network thread,
// where signal handlers store the results under a mutex, and the test thread waits for them.
// Throughout, EACCES stands for refused credentials and 0 for other failures.
constexpr auto kWait = std::chrono::seconds(30);

// One reply of the scripted proxy: sent after a full request arrived; the connection is closed
// after it when `close` is set.
struct Reply {
  // Sent exactly as written: status line, headers, blank line, body, and possibly the first bytes
  // of the tunnel.
  std::string bytes;
  bool close = false;
};

// Accepts connections and answers each request with the next reply; records what it got.
class ScriptedProxy {
 public:
  // The thread starts in the constructor's body, when all members are initialized, because run
  // reads replies_ and answer_ without a lock.
  explicit ScriptedProxy(std::vector<Reply> replies) : replies_(std::move(replies)) { start(); }
  // Answers each request with what `answer` makes of it (called on the proxy's thread).
  explicit ScriptedProxy(std::function<Reply(const std::string&)> answer)
      : answer_(std::move(answer)) {
    start();
  }
  // Listens on a loopback port chosen by the kernel. The socket is already listening when the
  // constructor returns, so a client can connect before the thread first polls.
  void start() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listen_, 4);
    socklen_t len = sizeof(a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    pipe(wake_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedProxy() {
    char c = 0;
    // The byte is never read, so the pipe stays readable and the next poll ends the loop. The
    // descriptors may be closed only after the join, as the thread polls them.
    write(wake_[1], &c, 1);
    thread_.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so a test can inspect it while the proxy thread is still
  // running.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }

 private:
  // One thread serves one connection at a time; another one waits in the listen backlog until the
  // current one is closed. The position in the script is kept across connections, so a client that
  // reconnects after the first reply gets the second.
  void run() {
    int conn = -1;
    std::string pending;
    size_t next = 0;
    for (;;) {
      // The second entry is the listener while there is no connection and the connection
      // afterwards, so no new client is accepted in between.
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn >= 0 ? conn : listen_, POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN))
        break;
      if (conn < 0) {
        conn = accept(listen_, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
        continue;
      }
      char buf[4096];
      ssize_t n = recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) {
        close(conn);
        conn = -1;
        // Half a request left from the closed connection must not be joined to the first bytes of
        // the next one.
        pending.clear();
        continue;
      }
      pending.append(buf, n);
      size_t end;
      // One read may bring several requests or only a part of one; each complete one is taken out
      // and the rest waits for more bytes.
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        const std::string request = pending.substr(0, end + 4);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        pending.erase(0, end + 4);
        // Once the script is used up, a request is still recorded but gets no reply, and the
        // connection stays open.
        if (answer_ || next < replies_.size()) {
          const Reply r = answer_ ? answer_(request) : replies_[next++];
          send(conn, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
          if (r.close) {
            close(conn);
            conn = -1;
            pending.clear();
            // Leaves the inner loop, since the connection is gone and the outer loop has to go
            // back to the listener.
            break;
          }
        }
      }
    }
    if (conn >= 0)
      close(conn);
  }

  std::vector<Reply> replies_;
  // When set, it takes precedence over replies_.
  std::function<Reply(const std::string&)> answer_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2];
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

// Runs the proxy socket on a stack network thread and records its events.
class Client : public sigslot::has_slots<> {
 public:
  Client() : thread_(rtc::Thread::CreateWithSocketServer()) { thread_->Start(); }
  ~Client() {
    // The socket is destroyed on the thread that delivers its events, so no handler can be running
    // at that moment or start later on a Client that is half destroyed.
    thread_->BlockingCall([this] { socket_.reset(); });
  }

  // Connects through the proxy at `proxy_port` to `dest`; returns Connect's result.
  int connect(int proxy_port, const rtc::SocketAddress& dest, const std::string& user) {
    return connect(rtc::SocketAddress("127.0.0.1", proxy_port), dest, user);
  }
  int connect(const rtc::SocketAddress& proxy, const rtc::SocketAddress& dest,
              const std::string& user) {
    // Everything happens in one call on the network thread: the signals are connected before
    // Connect, so no event can come before its handler is in place.
    return thread_->BlockingCall([&] {
      rtc::Socket* raw = thread_->socketserver()->CreateSocket(AF_INET, SOCK_STREAM);
      // The password is a default CryptString, so credentials carry only the user name. The second
      // argument appears in the requests as the User-Agent.
      socket_ = std::make_unique<AsyncHttpsProxySocket>(
          raw, "tovrela-test", proxy, user,
          webrtc::revive::CryptString());
      socket_->SignalConnectEvent.connect(this, &Client::onConnect);
      socket_->SignalReadEvent.connect(this, &Client::onRead);
      socket_->SignalCloseEvent.connect(this, &Client::onClose);
      // 0 says only that the attempt has begun; the outcome comes later through the signals. A
      // destination that is refused gives -1 at once.
      return socket_->Connect(dest);
    });
  }

  int send(const std::string& bytes) {
    return thread_->BlockingCall([&] { return socket_->Send(bytes.data(), bytes.size()); });
  }

  // Waits for the tunnel to open (true) or close (false); false as well on timeout.
  bool waitOutcome() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Ends at the first of the two events. A tunnel that opened and was closed afterwards still
    // counts as opened, which is why the reply table checks closed() as well.
    cv_.wait_for(lock, kWait, [&] { return connected_ || closed_; });
    return connected_;
  }
  bool waitData(size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for at least this many bytes. The stream may arrive in pieces, and surplus bytes stay
    // visible in data().
    return cv_.wait_for(lock, kWait, [&] { return data_.size() >= bytes; });
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  int closeError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_error_;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  void onConnect(rtc::Socket*) {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    cv_.notify_all();
  }
  void onRead(rtc::Socket* s) {
    char buf[2048];
    // Reads at most 2048 bytes per event, before the lock is taken. An error or an empty read
    // leaves data_ as it was.
    int n = s->Recv(buf, sizeof(buf), nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    if (n > 0)
      data_.append(buf, n);
    cv_.notify_all();
  }
  void onClose(rtc::Socket*, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    close_error_ = error;
    cv_.notify_all();
  }

  std::unique_ptr<rtc::Thread> thread_;
  std::unique_ptr<AsyncHttpsProxySocket> socket_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false, closed_ = false;
  // Stays -1 until a close event arrives, so a timeout cannot be mistaken for a close with error
  // 0.
  int close_error_ = -1;
  std::string data_;
};

// The client never resolves this name: it goes to the proxy as text in the CONNECT line, and the
// scripted proxy does not open anything behind it.
const rtc::SocketAddress kDest("turn.example.org", 3478);

// Each row scripts the proxy's replies and states what follows from them: opened or closed, the
// error, and how many requests and connections it took. The two counts tell an answer on the same
// connection (2 and 1) from one on a new connection (2 and 2).
TEST(ProxySocket, ReplyTable) {
  // Ends without the blank line, so that each row can add headers of its own before it closes the
  // header block.
  const std::string auth407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"p\"\r\n";
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::string user;
    bool opens;
    int error;            // close error when it does not open
    size_t requests;      // CONNECT requests the proxy saw
    int connections;      // connections to the proxy
    std::string tunnel;   // bytes that arrive with the final headers
    // Null in the rows that leave it out; the log is then not checked.
    const char* error_log = nullptr;
  } cases[] = {
      {"200 with data in the same read",
       {{"HTTP/1.0 200 Connection established\r\nVia: x\r\nX-A: b\r\n\r\n0123456789"}},
       "", true, 0, 1, 1, "0123456789"},
      {"bare line feeds", {{"HTTP/1.0 200 OK\nVia: x\n\n"}}, "", true, 0, 1, 1, ""},
      {"407 keep-alive answered on the same connection",
       {{auth407 + "Content-Length: 20\r\nProxy-Connection: Keep-Alive\r\n\r\n" +
         std::string(20, 'b')},
        {"HTTP/1.0 200 OK\r\n\r\n"}},
       "alice", true, 0, 2, 1, ""},
      {"407 closing answered on a new connection",
       {{auth407 + "Content-Length: 5\r\n\r\nabcde", true}, {"HTTP/1.0 200 OK\r\n\r\n"}},
       "alice", true, 0, 2, 2, ""},
      {"407 refused twice", {{auth407 + "Proxy-Connection: Keep-Alive\r\n\r\n"}, {auth407 + "\r\n"}},
       "alice", false, EACCES, 2, 1, ""},
      {"407 without a user", {{auth407 + "\r\n"}}, "", false, EACCES, 1, 1, ""},
      // Failures other than refused credentials close with error 0.
      {"407 with only unknown schemes",
       {{"HTTP/1.0 407 x\r\nProxy-Authenticate: Bearer realm=x\r\n\r\n"}}, "alice", false, 0,
       1, 1, "", "Unsupported authentication methods: Bearer"},
      {"403", {{"HTTP/1.0 403 Forbidden\r\nX: y\r\n\r\n"}}, "", false, 0, 1, 1, ""},
      {"502", {{"HTTP/1.0 502 Bad Gateway\r\n\r\n"}}, "", false, 0, 1, 1, ""},
      {"status line without a code", {{"HTTP/1.0 OK\r\n\r\n"}}, "", false, 0, 1, 1, ""},
      {"empty line first", {{"\r\nHTTP/1.0 200 OK\r\n\r\n"}}, "", false, 0, 1, 1, ""},
      // Content-Length is read as C reads an unsigned number with base 0.
      {"hexadecimal Content-Length",
       {{auth407 + "Content-Length: 0x14\r\nProxy-Connection: Keep-Alive\r\n\r\n" +
         std::string(20, 'b')},
        {"HTTP/1.0 200 OK\r\n\r\n"}},
       "alice", true, 0, 2, 1, ""},
      {"octal Content-Length",
       {{auth407 + "Content-Length: 024\r\nProxy-Connection: Keep-Alive\r\n\r\n" +
         std::string(20, 'b')},
        {"HTTP/1.0 200 OK\r\n\r\n"}},
       "alice", true, 0, 2, 1, ""},
      // The full buffer is dropped and reading goes on with what follows it.
      {"header line over the buffer",
       {{"HTTP/1.0 200 OK\r\nX-Long: " + std::string(1100, 'a') + "\r\n\r\nabc"}}, "", true,
       0, 1, 1, "abc", "Input buffer overflow"},
  };
  // In the rows on number bases, 0x14 is 16 + 4 = 20 and 024 is 2 * 8 + 4 = 20, the length of the
  // body of 'b's. Read as decimal, 024 would be 24, four bytes more than the body has.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy proxy(c.replies);
    // Starts before the client connects, so that an error logged early in the exchange is not
    // missed.
    test_support::LogCapture log(rtc::LS_ERROR);
    Client client;
    ASSERT_EQ(client.connect(proxy.port(), kDest, c.user), 0);
    EXPECT_EQ(client.waitOutcome(), c.opens);
    if (c.error_log) {
      EXPECT_TRUE(log.contains(c.error_log)) << c.error_log;
    }
    if (c.opens) {
      // Guards against a socket that reports the tunnel as open and then closes it over the bytes
      // that came with the headers.
      EXPECT_FALSE(client.closed());
      // Bytes that arrived in the same read as the headers belong to the tunnel and have to come
      // out of the socket unchanged.
      if (!c.tunnel.empty()) {
        EXPECT_TRUE(client.waitData(c.tunnel.size()));
        EXPECT_EQ(client.data(), c.tunnel);
      }
    } else {
      EXPECT_EQ(client.closeError(), c.error);
    }
    const auto requests = proxy.requests();
    EXPECT_EQ(requests.size(), c.requests);
    EXPECT_EQ(proxy.connections(), c.connections);
    // The size was only expected, not asserted, so an empty list must not be indexed.
    if (!requests.empty()) {
      // The port appears in the CONNECT line but not in the Host header. The first request carries
      // no authorization even when a user is set, as no challenge has been received yet.
      EXPECT_EQ(requests[0],
                "CONNECT turn.example.org:3478 HTTP/1.0\r\nUser-Agent: tovrela-test\r\n"
                "Host: turn.example.org\r\nContent-Length: 0\r\n"
                "Proxy-Connection: Keep-Alive\r\n\r\n");
    }
    // Rows with a second request all use the user "alice"; YWxpY2U6 is the Base64 form of
    // "alice:", the name with an empty password.
    if (requests.size() > 1) {
      EXPECT_NE(requests[1].find("\r\nProxy-Authorization: Basic YWxpY2U6\r\n"),
                std::string::npos)
          << requests[1];
    }
  }
}

TEST(ProxySocket, PortEightySkipsConnect) {
  // The vector type is spelled out to choose between the two constructors. With an empty script
  // the proxy would never reply, so the socket can only have opened on the bare TCP connection.
  ScriptedProxy proxy(std::vector<Reply>{});
  Client client;
  ASSERT_EQ(client.connect(proxy.port(), rtc::SocketAddress("web.example.org", 80), ""), 0);
  EXPECT_TRUE(client.waitOutcome());
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ProxySocket, UnsafeDestinationIsRefused) {
  // This proxy would accept the request, so a failure can only come from the client's own check.
  ScriptedProxy proxy({{"HTTP/1.0 200 OK\r\n\r\n"}});
  // Each host holds something that would change the meaning of the request: a line break that
  // starts a header, a space, a slash and an at sign.
  for (const char* host : {"evil.org\r\nX-Injected: 1", "a b", "host/path", "x@y"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(AsyncHttpsProxySocket::IsSafeHost(host));
    Client client;
    EXPECT_EQ(client.connect(proxy.port(), rtc::SocketAddress(host, 3478), ""), -1);
  }
  // The counterpart, so that the check does not turn away ordinary names: letters, digits, dots,
  // hyphens, underscores and numeric addresses pass.
  for (const char* host : {"turn.example.org", "relay-1_a.test", "10.0.0.1"})
    EXPECT_TRUE(AsyncHttpsProxySocket::IsSafeHost(host)) << host;
  EXPECT_TRUE(proxy.requests().empty());
}

// A TCP server on loopback that sends back what it receives, one connection at a time.
class TcpEcho {
 public:
  // Listens before the thread starts, so port() is usable at once. The loop has the same form as
  // that of ScriptedProxy: a wake pipe, and one slot that holds either the listener or the
  // connection.
  TcpEcho() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listen_, 4);
    socklen_t len = sizeof(a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    pipe(wake_);
    thread_ = std::thread([this] {
      int conn = -1;
      for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn >= 0 ? conn : listen_, POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN))
          break;
        if (conn < 0) {
          conn = accept(listen_, nullptr, nullptr);
          continue;
        }
        char buf[1024];
        ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) {
          close(conn);
          conn = -1;
          continue;
        }
        // What was read goes back right away; the echo keeps no message boundaries, so callers
        // wait for a number of bytes.
        send(conn, buf, n, MSG_NOSIGNAL);
      }
      if (conn >= 0)
        close(conn);
    });
  }
  ~TcpEcho() {
    char c = 0;
    write(wake_[1], &c, 1);
    // The thread closes its own connection on the way out; the listener and the pipe are left to
    // the destructor, after the join.
    thread_.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  int port() const { return port_; }

 private:
  int listen_ = -1, port_ = 0, wake_[2];
  std::thread thread_;
};

using Scheme = test_support::SquidProxy::Scheme;

// Runs against a real squid, where the client has to cope with the replies as squid words them and
// not as a script does.
TEST(ProxySocket, SquidTunnelsWithDigestAndRefusesEmptyBasic) {
  struct Case {
    const char* what;
    Scheme scheme;
    bool persistent;
    std::string user;
    bool opens;
  } cases[] = {
      // Squid refuses Basic credentials with an empty password before asking its helper, and
      // the password we send is always empty: the second 407 ends in access denied.
      {"Basic, persistent client connections", Scheme::kBasic, true, "alice", false},
      {"Basic, client connections closed", Scheme::kBasic, false, "alice", false},
      {"Digest, persistent client connections", Scheme::kDigest, true, "alice", true},
      {"Digest, client connections closed", Scheme::kDigest, false, "alice", true},
      {"Basic, unknown user", Scheme::kBasic, true, "mallory", false},
      {"Digest, unknown user", Scheme::kDigest, true, "mallory", false},
  };
  // Shared by all cases although it serves one connection at a time: the client and squid live
  // inside the loop body, so the tunnel of one case is gone before the next needs the echo.
  TcpEcho echo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::SquidProxy squid;
    test_support::SquidProxy::Options options;
    options.scheme = c.scheme;
    options.users = {"alice"};
    options.persistent = c.persistent;
    TOVRELA_START_OR_SKIP(squid.start(options));
    Client client;
    // The destination is numeric, so squid needs no name lookup to reach the echo server.
    ASSERT_EQ(client.connect(squid.port(), rtc::SocketAddress("127.0.0.1", echo.port()), c.user),
              0);
    test_support::LogCapture log(rtc::LS_VERBOSE);
    const bool opened = client.waitOutcome();
    // Collected only for the failure message below.
    std::string exchange;
    for (const auto& e : log.entries())
      if (e.text.find("AsyncHttpsProxySocket") != std::string::npos)
        exchange += e.text + "\n";
    // Asserted, because the branches below send data and would be meaningless with the wrong
    // outcome.
    ASSERT_EQ(opened, c.opens) << "error " << client.closeError() << "\n" << exchange
                               << squid.logTail();
    if (c.opens) {
      // A round trip through the echo server shows that the tunnel carries bytes both ways and
      // that nothing of the HTTP exchange is left in the stream.
      EXPECT_EQ(client.send("ping"), 4);
      EXPECT_TRUE(client.waitData(4));
      EXPECT_EQ(client.data(), "ping");
    } else {
      EXPECT_EQ(client.closeError(), EACCES);
    }
  }
}

// The proxy as the client names it for Negotiate: the host of the service principal.
rtc::SocketAddress localhostProxy(int port) {
  rtc::SocketAddress proxy("localhost", port);
  // With the address set, connecting needs no resolver, while the host name stays available for
  // the principal.
  proxy.SetResolvedIP(rtc::IPAddress(INADDR_LOOPBACK));
  return proxy;
}

// The realm is set up once and squid is started anew for each case. The cases differ in whether
// squid keeps client connections and in whose credentials the client asks for.
TEST(ProxySocket, SquidTunnelsWithNegotiateAgainstAKdc) {
  stack_test::NegotiateSetup setup;
  TOVRELA_START_OR_SKIP(setup.start());
  struct Case {
    const char* what;
    bool persistent;
    std::string user;  // empty: the ticket cache's own principal
    bool opens;
  } cases[] = {
      {"default credentials, persistent client connections", true, "", true},
      {"default credentials, client connections closed", false, "", true},
      {"the named user of the ticket cache", true, "alice", true},
      // No credentials for that user: the only challenge is passed over.
      {"a user without a ticket", true, "mallory", false},
  };
  TcpEcho echo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TOVRELA_START_OR_SKIP(setup.startSquid(c.persistent));
    Client client;
    // Created before Connect, as the checks below depend on lines logged during the whole
    // exchange.
    test_support::LogCapture log(rtc::LS_VERBOSE);
    ASSERT_EQ(client.connect(localhostProxy(setup.squid().port()),
                             rtc::SocketAddress("127.0.0.1", echo.port()), c.user),
              0);
    const bool opened = client.waitOutcome();
    std::string exchange;
    for (const auto& e : log.entries())
      if (e.text.find("AsyncHttpsProxySocket") != std::string::npos ||
          e.text.find("Negotiate") != std::string::npos)
        exchange += e.text + "\n";
    ASSERT_EQ(opened, c.opens) << "error " << client.closeError() << "\n" << exchange
                               << setup.squid().logTail();
    if (c.opens) {
      EXPECT_NE(exchange.find("Proxy-Authorization: Negotiate ********"), std::string::npos)
          << exchange;
      // Tells the two ways to the same ticket apart: without a user the default credentials are
      // taken, with "alice" they are looked up by name. Both open the tunnel, so only the log
      // shows the difference.
      EXPECT_TRUE(log.contains(c.user.empty()
                                   ? "Negotiate protocol: Using default credentials"
                                   : "Negotiate protocol: Using specified credentials"));
      EXPECT_EQ(client.send("ping"), 4);
      EXPECT_TRUE(client.waitData(4));
      EXPECT_EQ(client.data(), "ping");
    } else {
      // Every challenge was passed over: a failure other than refused credentials.
      EXPECT_EQ(client.closeError(), 0);
      EXPECT_TRUE(log.contains("Unsupported authentication methods: Negotiate")) << exchange;
    }
    // The setup outlives the loop, so squid has to be stopped here before the next case starts it
    // with other options.
    setup.squid().stop();
  }
}

// Plays a proxy that accepts the client's Kerberos token for real and then never lets it in:
// every answer is another 407 with a Negotiate token (a finished SPNEGO reply that the client
// takes without producing more).
class EndlessNegotiate {
 public:
  // Takes the state from call to call: a request without a token gets a bare challenge, one with a
  // token goes to GSSAPI until the context is complete, and each later request gets the finished
  // reply. Since there is no path to a 200, only the client can end the exchange.
  Reply operator()(const std::string& request) {
    static const char kHeader[] = "Proxy-Authorization: Negotiate ";
    std::string token;
    const size_t at = request.find(kHeader);
    if (at != std::string::npos) {
      // One less than sizeof skips the terminating zero, so start is the first character of the
      // token, which runs up to the line end.
      const size_t start = at + sizeof(kHeader) - 1;
      rtc::Base64::Decode(request.substr(start, request.find("\r\n", start) - start),
                          rtc::Base64::DO_STRICT, &token, nullptr);
    }
    std::string challenge = "Negotiate";
    // After acceptance further tokens are not looked at; the context is complete and takes no more
    // input.
    if (!token.empty() && !accepted_) {
      OM_uint32 minor = 0;
      gss_buffer_desc in = {token.size(), token.data()};
      gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
      const OM_uint32 major =
          gss_accept_sec_context(&minor, &context_, GSS_C_NO_CREDENTIAL, &in,
                                 GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &out, nullptr,
                                 nullptr, nullptr);
      // If more steps were needed, accepted_ would stay false and the next token would continue
      // with the same context_.
      accepted_ = major == GSS_S_COMPLETE;
      challenge += " " + rtc::Base64::Encode(
                             std::string(static_cast<const char*>(out.value), out.length));
      // The library allocated the output, so it is given back to it, after the text was copied
      // into the challenge.
      gss_release_buffer(&minor, &out);
    } else if (accepted_) {
      // negTokenResp { negState accept-completed }
      static const char kDone[] = {'\xa1', '\x07', '\x30', '\x05', '\xa0',
                                   '\x03', '\x0a', '\x01', '\x00'};
      // The size is passed along because the array contains a zero byte, at which a conversion
      // from a C string would stop.
      challenge += " " + rtc::Base64::Encode(std::string(kDone, sizeof(kDone)));
    }
    // The kept connection and the empty body let the client answer at once on the same connection,
    // which the test checks by counting connections.
    return {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge +
            "\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n"};
  }
  ~EndlessNegotiate() {
    OM_uint32 minor;
    if (context_ != GSS_C_NO_CONTEXT)
      gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  }
  bool accepted() const { return accepted_; }

 private:
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  // Written on the proxy's thread and read by the test through accepted(), hence atomic. context_
  // needs no such care, as only the proxy's thread uses it until destruction.
  std::atomic<bool> accepted_{false};
};

TEST(ProxySocket, TheEleventhNegotiateChallengeFails) {
  stack_test::NegotiateSetup setup;
  TOVRELA_START_OR_SKIP(setup.start());
  // The acceptor side of this process reads the service's key.
  test_support::ScopedEnv keytab("KRB5_KTNAME", "FILE:" + setup.serviceKeytab());
  // Shared, because std::function needs a target it can copy and the atomic member makes this
  // class not copyable. The test also keeps its own reference to ask for accepted() at the end.
  auto negotiate = std::make_shared<EndlessNegotiate>();
  ScriptedProxy proxy([negotiate](const std::string& request) { return (*negotiate)(request); });
  Client client;
  test_support::LogCapture log(rtc::LS_VERBOSE);
  ASSERT_EQ(client.connect(localhostProxy(proxy.port()), kDest, ""), 0);
  EXPECT_FALSE(client.waitOutcome());
  // One context answers ten challenges: the first creates it, nine more add a step each; the
  // eleventh is refused.
  EXPECT_EQ(client.closeError(), 0);
  EXPECT_TRUE(log.contains("HttpAuthenticate (Negotiate) too many retries"));
  const auto requests = proxy.requests();
  // The first request has no answer to give and the next ten answer one challenge each: 1 + 10 =
  // 11. The proxy's reply to the last of them is the eleventh challenge, which gets no request.
  // Asserted, since the lines below index the list.
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests[0].find("Proxy-Authorization:"), std::string::npos);
  for (size_t i = 1; i < requests.size(); ++i)
    EXPECT_NE(requests[i].find("\r\nProxy-Authorization: Negotiate"), std::string::npos) << i;
  EXPECT_EQ(proxy.connections(), 1);
  // Shows that the client's token was valid, so the failure comes from the number of rounds and
  // not from bad credentials.
  EXPECT_TRUE(negotiate->accepted());
}

}  // namespace
