/*
 * Tests the relay as its client sees it, by writing raw HTTP/1.0 text to its loopback port and
 * reading the reply until the connection closes. The fixture puts a relay in front of an account
 * service on https, whose answers can be scripted, held back or left to the service itself. Most
 * tests then look at both ends, the bytes the client got and the requests the service recorded,
 * because a dropped request has to be missing from the second. The later tests cover the
 * connection limit and stop() while handlers are still busy, where the order of waiting, stopping
 * and releasing matters.
 */
#include "app/account/signaling_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/app/account/account_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unanswered_name_server.h"
#include "tools/account_service/account_service.h"

namespace tvl {
namespace {

using tovrela_tools::AccountServiceFixture;
using tovrela_tools::ScriptedAnswer;
using tovrela_tools::ScriptedRequest;

constexpr auto kWait = std::chrono::seconds(30);

uint16_t portOf(const std::string& localUrl) {
  return static_cast<uint16_t>(std::stoi(localUrl.substr(localUrl.rfind(':') + 1)));
}

// Returns a connected socket that the caller must close, or -1 when nothing accepts on the port.
int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // Limits each recv() to 60 s, so a relay that neither answers nor closes makes a test fail
  // instead of hanging it.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// True only when a single send() took the whole text. MSG_NOSIGNAL turns a write to a closed
// connection into an error result rather than a SIGPIPE that would end the test program.
bool sendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A normal close, a reset and the receive time-out all end the loop alike, and whatever came
// before is returned. An empty result therefore means that no byte arrived, not why.
std::string readAll(int fd) {
  std::string reply;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

// One request through a fresh connection; the whole reply ("" when the relay dropped it).
std::string roundTrip(uint16_t port, const std::string& request) {
  const int fd = connectTo(port);
  // Differs from the "" of a dropped request, so a relay that has stopped listening cannot pass
  // for one that refuses.
  if (fd < 0) return "<no connection>";
  // The result is ignored on purpose: the relay may close the connection while a request is still
  // being written, and the reply is what counts.
  sendText(fd, request);
  std::string reply = readAll(fd);
  ::close(fd);
  return reply;
}

// Gives "" both for an empty body and for a reply without a blank line, so callers that care check
// the status line as well.
std::string bodyOf(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Matches the name with its exact case at the start of a line. The 4 covers the line break before
// the name and the ": " after it: in "HTTP/1.0 200 OK\r\nPragma: 1" the match is at 15 and the
// value starts at 15 + 6 + 4 = 25. A missing header and an empty one both give "".
std::string headerOf(const std::string& reply, const std::string& name) {
  const size_t at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::string();
  const size_t start = at + name.size() + 4;
  return reply.substr(start, reply.find("\r\n", start) - start);
}

class SignalingRelayTest : public tvl_test::AccountTest {
 protected:
  void SetUp() override {
    tvl_test::AccountTest::SetUp();
    std::string error;
    ASSERT_TRUE(service_.start(serverCert_, &error)) << error;
    // The two extra slashes check that start() trims them; upstreamBase() is later compared with
    // the plain origin.
    ASSERT_TRUE(relay_.start(service_.origin() + "//", &error)) << error;
    port_ = portOf(relay_.localUrl());
  }
  void TearDown() override {
    // The relay goes first, so that its handlers are ended before the service they may be waiting
    // on.
    relay_.stop();
    service_.stop();
    tvl_test::AccountTest::TearDown();
  }

  AccountServiceFixture service_;
  SignalingRelay relay_;
  // Belongs to the relay as started in SetUp(). After a restart the port has to be read from
  // localUrl() again.
  uint16_t port_ = 0;
};

TEST(SignalingRelayStartTest, RefusesAnythingButAnHttpsOrigin) {
  for (const std::string base : {"https://host/path", "http://host", "https://", "https://user@host", ""}) {
    SignalingRelay relay;
    std::string error;
    EXPECT_FALSE(relay.start(base, &error)) << base;
    EXPECT_EQ(error, "账号服务地址尚未配置。");
    // A refused start leaves no local address behind that a caller could hand on by mistake.
    EXPECT_EQ(relay.localUrl(), "");
  }
}

TEST_F(SignalingRelayTest, StartsOnceAndRestartsOnANewPort) {
  EXPECT_EQ(relay_.upstreamBase(), service_.origin());
  std::string error;
  const std::string first = relay_.localUrl();
  // On a running relay start() reports success and ignores the new base: address and upstream both
  // stay as they were.
  EXPECT_TRUE(relay_.start("https://elsewhere.example", &error));
  EXPECT_EQ(relay_.localUrl(), first);
  EXPECT_EQ(relay_.upstreamBase(), service_.origin());
  relay_.stop();
  // The listening socket must be closed by the time stop() returns, so a new connection is
  // refused.
  EXPECT_LT(connectTo(port_), 0);
  ASSERT_TRUE(relay_.start(service_.origin(), &error));
  EXPECT_NE(relay_.localUrl(), first);
  // Scripts are keyed by method and path without the query, so this one answers the request below
  // with its peer_id.
  service_.script("GET /sign_out", {ScriptedAnswer{200, "bye", {}}});
  EXPECT_EQ(bodyOf(roundTrip(portOf(relay_.localUrl()), "GET /sign_out?peer_id=1 HTTP/1.0\r\n\r\n")), "bye");
}

TEST_F(SignalingRelayTest, ForwardsRequestsUnchangedWithOnlyTheClientsOwnCredentials) {
  service_.script("GET /sign_in",
                  {ScriptedAnswer{200, "me,1,1\n", {{"Pragma", "1"}, {"X-Session-Token", "st"}, {"Set-Cookie", "c=1"}}}});
  // The key has two spaces before it and one after it, which must be gone when it is forwarded.
  // The Cookie and User-Agent lines are there to be left out.
  const std::string reply = roundTrip(port_,
                                     "GET /sign_in?me&device_id=d1 HTTP/1.0\r\nX-Api-Key:  key-1 \r\n"
                                     "Authorization: Bearer tok\r\nCookie: secret=1\r\nUser-Agent: lib\r\n\r\n");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_EQ(headerOf(reply, "Pragma"), "1");
  EXPECT_EQ(headerOf(reply, "X-Session-Token"), "st");
  // The service's cookie must not reach the client, although the two headers scripted next to it
  // do.
  EXPECT_EQ(headerOf(reply, "Set-Cookie"), "");
  EXPECT_EQ(headerOf(reply, "Connection"), "close");
  EXPECT_EQ(bodyOf(reply), "me,1,1\n");
  const ScriptedRequest sent = service_.requests("GET /sign_in").at(0);
  EXPECT_EQ(sent.target, "/sign_in?me&device_id=d1");
  EXPECT_EQ(sent.header("X-Api-Key"), "key-1");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  EXPECT_FALSE(sent.hasHeader("Cookie"));
  EXPECT_NE(sent.header("User-Agent"), "lib");

  service_.script("POST /message", {ScriptedAnswer{404, "{\"error\":\"peer_not_found\"}", {}}});
  // The tabs around the 5 are allowed white space and must not spoil the number, unlike the "+5"
  // among the malformed requests.
  const std::string message = roundTrip(port_,
                                       "POST /message?peer_id=1&to=9 HTTP/1.0\r\nContent-Type: text/plain\r\n"
                                       "Content-Length:\t5\t\r\n\r\nhello");
  // The relay writes its own reason phrase: "OK" for the 200 above, "Error" here. The status
  // number and the body pass through unchanged.
  EXPECT_EQ(message.substr(0, message.find("\r\n")), "HTTP/1.0 404 Error");
  EXPECT_EQ(bodyOf(message), "{\"error\":\"peer_not_found\"}");
  EXPECT_EQ(service_.requests("POST /message").at(0).body, "hello");
  EXPECT_EQ(service_.requests("POST /message").at(0).header("Content-Type"), "text/plain");

  // Without a length the body is empty; a GET's body is read and not forwarded.
  service_.script("POST /message", {ScriptedAnswer{200, "", {}}});
  roundTrip(port_, "POST /message?peer_id=1&to=2 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(service_.requests("POST /message").at(1).body, "");
  service_.script("GET /wait", {ScriptedAnswer{200, "", {}}});
  EXPECT_NE(roundTrip(port_, "GET /wait?peer_id=1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"), "");
  EXPECT_EQ(service_.requests("GET /wait").at(0).body, "");
}

TEST_F(SignalingRelayTest, DropsMalformedRequests) {
  // The cases break different rules: method and path must belong together, the path must be known
  // and plain, the version must be present, header lines need a colon, and a key may not appear
  // twice in whatever case. A length must be plain digits, at most 256 KiB (262145 is one more),
  // must not overflow, and must cover all the bytes sent; chunked bodies are refused. The last
  // case makes the head too long.
  const std::string cases[] = {
      "GET /message?peer_id=1 HTTP/1.0\r\n\r\n",
      "POST /wait?peer_id=1 HTTP/1.0\r\n\r\n",
      "get /sign_in HTTP/1.0\r\n\r\n",
      "GET //sign_in HTTP/1.0\r\n\r\n",
      "GET /sign_in#x HTTP/1.0\r\n\r\n",
      "GET /other HTTP/1.0\r\n\r\n",
      "GET /sign_in\r\n\r\n",
      "GET /sign_in HTTP/1.0\r\nNoColon\r\n\r\n",
      "GET /sign_in HTTP/1.0\r\nX-Api-Key: a\r\nx-api-key: b\r\n\r\n",
      "POST /message HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /message HTTP/1.0\r\nContent-Length: +5\r\n\r\nhello",
      "POST /message HTTP/1.0\r\nContent-Length: \r\n\r\n",
      "POST /message HTTP/1.0\r\nContent-Length: 262145\r\n\r\n",
      "POST /message HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "POST /message HTTP/1.0\r\nContent-Length: 2\r\n\r\nhello",
      "GET /sign_in HTTP/1.0\r\nX-Long: " + std::string(16384, 'a') + "\r\n\r\n",
  };
  for (const std::string& request : cases) {
    // No error status is sent for any of these; the connection just closes. A new connection per
    // case keeps one refusal from affecting the next.
    EXPECT_EQ(roundTrip(port_, request), "") << request.substr(0, 60);
  }
  // The empty lists show that the requests were dropped in the relay and not forwarded and then
  // failed.
  EXPECT_TRUE(service_.requests("GET /sign_in").empty());
  EXPECT_TRUE(service_.requests("POST /message").empty());
  EXPECT_TRUE(service_.requests("POST /wait").empty());
}

TEST_F(SignalingRelayTest, TurnsRegisterDeviceFirstIntoUnavailableOnSignInOnly) {
  const std::string exact = "{\"error\":\"register_device_first\"}";
  service_.refuseSignIn(ScriptedAnswer{403, exact, {{"Pragma", "7"}}});
  std::string reply = roundTrip(port_, "GET /sign_in?me HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 503 Error");
  EXPECT_EQ(bodyOf(reply), exact);
  EXPECT_EQ(headerOf(reply, "Pragma"), "");
  // One space after the colon is enough to make this a different body. The comparison is by exact
  // bytes and not by JSON meaning, so the 403 goes through as it is.
  service_.refuseSignIn(ScriptedAnswer{403, "{\"error\": \"register_device_first\"}", {}});
  reply = roundTrip(port_, "GET /sign_in?me HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 403 Error");
  // The very body that is changed on sign-in passes unchanged on "/wait", so the path is part of
  // the condition.
  service_.script("GET /wait", {ScriptedAnswer{403, exact, {}}});
  reply = roundTrip(port_, "GET /wait?peer_id=1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 403 Error");
}

TEST_F(SignalingRelayTest, AnUnreachableUpstreamGivesBadGateway) {
  SignalingRelay relay;
  std::string error;
  // start() succeeds although nothing listens at this address, because the upstream is first
  // contacted when a request comes in.
  ASSERT_TRUE(relay.start("https://127.0.0.1:1", &error));
  const std::string reply = roundTrip(portOf(relay.localUrl()), "GET /sign_in?me HTTP/1.0\r\n\r\n");
  // Compared as a whole: the client gets a complete reply with an explicit zero length, not a bare
  // close as for a malformed request.
  EXPECT_EQ(reply, "HTTP/1.0 502 Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(SignalingRelayTest, ClosesTheSeventeenthConnection) {
  // Keeps the "/wait" requests unanswered until release(), so that every connection opened below
  // goes on occupying a handler.
  tvl_test::HeldAnswer held(ScriptedAnswer{200, "", {}});
  service_.handle("GET /wait", held.handler());
  std::vector<int> waits;
  for (int i = 0; i < kRelayMaxConnections; ++i) {
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "GET /wait?peer_id=" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
    waits.push_back(fd);
  }
  // Waits until all of them have reached the service. Before that, some of the relay's places
  // might not be taken yet and the extra connection could be served.
  ASSERT_TRUE(service_.waitForRequests("GET /wait", kRelayMaxConnections, kWait));
  const int extra = connectTo(port_);
  // The connection itself succeeds, since the system completes it before the relay accepts it. The
  // refusal shows only as a close without a reply.
  ASSERT_GE(extra, 0);
  sendText(extra, "GET /sign_out?peer_id=1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(readAll(extra), "");
  ::close(extra);
  // The extra connection must not have disturbed the others: all of them still get their answer
  // once the service lets go.
  held.release();
  for (int fd : waits) {
    EXPECT_EQ(readAll(fd).substr(0, 15), "HTTP/1.0 200 OK");
    ::close(fd);
  }
  EXPECT_TRUE(service_.requests("GET /sign_out").empty());
}

// The program exits right after stop(): a handler still waiting on its upstream "/wait" (held for
// up to a minute) is aborted, its client answered, and stop() returns once every handler ended.
TEST_F(SignalingRelayTest, StopEndsHandlersWaitingUpstream) {
  tvl_test::HeldAnswer held(ScriptedAnswer{200, "", {}});
  service_.handle("GET /wait", held.handler());
  const int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendText(fd, "GET /wait?peer_id=1 HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(service_.waitForRequests("GET /wait", 1, kWait));
  // Makes sure that there is a handler to end; with none, the checks after stop() would pass
  // without testing anything.
  ASSERT_EQ(relay_.activeConnections(), 1);
  relay_.stop();
  EXPECT_EQ(relay_.activeConnections(), 0) << "stop() returned while a handler still waited upstream";
  // Read after stop() has returned, so the 502 was already sent by then and waits in the client's
  // socket.
  EXPECT_EQ(readAll(fd).substr(0, 12), "HTTP/1.0 502");
  ::close(fd);
  held.release();
}

// With a handler whose upstream name lookup never ends, stop() still sees every handler end within
// its bound: the lookup is left to end on its own. (A second stop() that waits for nothing again has
// a test of its own below, where a handler does outlive the first.) Runs in a child that sees only a
// name server that never answers.
TEST(SignalingRelayExitTest, StopHoldsItsBoundWhileAnUpstreamNameLookupHangs) {
  test_support::TempDir folder("relay-exit");
  test_support::UnansweredNameServer names;
  TOVRELA_START_OR_SKIP(names.start(folder.path()));
  // Carries one byte from the parent to the child, telling it that the name lookup has begun and
  // that stop() may be called.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = test_support::forkChild([&] {
    ::close(go[1]);
    if (names.useInThisProcess() != 0) return 2;
    SignalingRelay relay;
    std::string error;
    if (!relay.start("https://relay.unanswered.test", &error)) return 2;
    const int fd = connectTo(portOf(relay.localUrl()));
    if (fd < 0 || !sendText(fd, "GET /wait?peer_id=1 HTTP/1.0\r\n\r\n")) return 2;
    char byte = 0;
    // The child has closed its own write end, so if the parent goes away read() returns 0 and the
    // child ends with 2 instead of waiting for ever.
    if (::read(go[0], &byte, 1) != 1) return 2;  // the lookup has begun
    relay.stop();
    // Read right after stop(): a handler still counted here would be running while the program
    // goes on to exit.
    const int left = relay.activeConnections();
    fprintf(stderr, "handlers left after stop(): %d\n", left);
    ::close(fd);
    return left != 0 ? 4 : 0;
  });
  ::close(go[0]);
  ASSERT_GT(child, 0);
  // EXPECT rather than ASSERT, so that the byte is written and the child collected even when the
  // query did not come.
  EXPECT_TRUE(names.waitForQuery("relay.unanswered.test", kWait));
  const char byte = 1;
  EXPECT_EQ(::write(go[1], &byte, 1), 1);
  ::close(go[1]);
  EXPECT_EQ(test_support::waitChild(child), 0)
      << "2: no set-up; 4: a handler outlived stop()";
}

// A handler can outlive stop()'s wait for reasons of its own: here its reply to a client that reads
// none of it. Small buffers on the client's side (its window and segment size) keep the relay's
// send from taking the reply in, so each of the relay's sends waits out its socket time-out and
// the handler runs on for at least two of them, past the first stop()'s wait. The second stop()
// then returns at once instead of waiting for the handler again.
TEST_F(SignalingRelayTest, StopsOnceWhileAHandlerIsStuckSendingToAClientThatReadsNothing) {
  // The largest body the relay takes from upstream, to make the reply far bigger than the small
  // buffers below can hold.
  service_.script("GET /wait", {ScriptedAnswer{200, std::string(kRelayMaxUpstreamBody, 'w'), {}}});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // connectTo() cannot be used here: the receive buffer and the segment size have to be set before
  // connect(), because the window and the segment size are announced in the handshake.
  const int receiveBuffer = 2048, segment = 536;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer)), 0);
  ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_TRUE(sendText(fd, "GET /wait?peer_id=1 HTTP/1.0\r\n\r\n"));
  // The first bytes of the reply: the handler has its upstream answer and is sending it.
  pollfd replied{fd, POLLIN, 0};
  // poll() sees that bytes have come without taking them, so the client's buffer stays full and
  // the relay's send stays stuck.
  ASSERT_EQ(::poll(&replied, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);

  relay_.stop();
  // Without a handler left over, the second stop() would have nothing to wait for and its timing
  // would prove nothing.
  ASSERT_EQ(relay_.activeConnections(), 1) << "the handler ended within the first stop()'s wait";
  const auto start = std::chrono::steady_clock::now();
  relay_.stop();
  const auto again = std::chrono::steady_clock::now() - start;
  EXPECT_LT(again, std::chrono::seconds(1)) << "the second stop() waited for the stuck handler again";
  // Closing with the reply unread resets the connection, which ends the handler's send.
  ::close(fd);
}

TEST(RelayReplyHeadTest, PassesOnlySafeCapturedHeaders) {
  EXPECT_EQ(relayReplyHead(200, {{"pragma", "3"}, {"x-session-token", "a\r\nInjected: 1"}, {"content-type", ""}}, 4),
            "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 4\r\nPragma: 3\r\n\r\n");
}

TEST_F(SignalingRelayTest, TwoPeersExchangeAMessageEachThroughItsOwnRelay) {
  SignalingRelay second;
  std::string error;
  ASSERT_TRUE(second.start(service_.origin(), &error));
  const uint16_t otherPort = portOf(second.localUrl());
  const std::string a = roundTrip(port_, "GET /sign_in?alice&device_id=da HTTP/1.0\r\nX-Api-Key: k\r\n\r\n");
  const std::string b = roundTrip(otherPort, "GET /sign_in?bob&device_id=db HTTP/1.0\r\nX-Api-Key: k\r\n\r\n");
  ASSERT_EQ(a.substr(0, 15), "HTTP/1.0 200 OK");
  ASSERT_EQ(b.substr(0, 15), "HTTP/1.0 200 OK");
  const std::string aId = headerOf(a, "Pragma");
  const std::string bId = headerOf(b, "Pragma");
  const std::string bToken = headerOf(b, "X-Session-Token");
  // Bob's first wait returns Alice's presence or nothing; drain until the message arrives.
  const std::string offer = "{\"type\":\"offer\"}";
  // Alice posts through her relay and Bob waits on his, so the service is the one place where the
  // two paths meet.
  const std::string sent = roundTrip(port_, "POST /message?peer_id=" + aId + "&to=" + bId +
                                               " HTTP/1.0\r\nAuthorization: Bearer " + headerOf(a, "X-Session-Token") +
                                               "\r\nContent-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer);
  ASSERT_EQ(sent.substr(0, 15), "HTTP/1.0 200 OK");
  std::string received;
  // Five waits bound the loop, so an offer that does not arrive ends in the check after it and not
  // in an endless drain.
  for (int i = 0; i < 5 && received != offer; ++i) {
    const std::string wait = roundTrip(otherPort, "GET /wait?peer_id=" + bId + " HTTP/1.0\r\nAuthorization: Bearer " +
                                                     bToken + "\r\n\r\n");
    ASSERT_EQ(wait.substr(0, 15), "HTTP/1.0 200 OK");
    received = bodyOf(wait);
    if (received == offer) {
      EXPECT_EQ(headerOf(wait, "Pragma"), aId);
    }
  }
  EXPECT_EQ(received, offer);
}

}  // namespace
}  // namespace tvl
