// The peer server fixture speaks the protocol the client expects; these raw exchanges pin the
// parts the client never exercises (sign-out, refusals, the held poll's time-out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "tools/peer_server/peer_server.h"

namespace {

// Sends one request and reads until the server closes.
std::string roundTrip(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return "";
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, n);
  close(fd);
  return reply;
}

std::string header(const std::string& reply, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  size_t at = reply.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return reply.substr(at, reply.find("\r\n", at) - at);
}

std::string body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

struct Session {
  std::string id;
  std::string token;
};

Session signIn(uint16_t port, const std::string& name, const std::string& key = "k") {
  std::string reply = roundTrip(port, "GET /sign_in?" + name + "&device_id=d-" + name +
                                         " HTTP/1.0\r\nX-Api-Key: " + key + "\r\n\r\n");
  return {header(reply, "Pragma"), header(reply, "X-Session-Token")};
}

std::string wait(uint16_t port, const Session& s) {
  return roundTrip(port, "GET /wait?peer_id=" + s.id + " HTTP/1.0\r\nAuthorization: Bearer " +
                            s.token + "\r\n\r\n");
}

std::string post(uint16_t port, const Session& from, const std::string& to, const std::string& text) {
  return roundTrip(port, "POST /message?peer_id=" + from.id + "&to=" + to + " HTTP/1.0\r\nAuthorization: Bearer " +
                             from.token + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
}

// Options whose held polls end after 50 ms.
peer_server::PeerServerOptions shortPolls() {
  peer_server::PeerServerOptions options;
  options.waitTimeoutMs = 50;
  return options;
}

TEST(PeerServerFixtureTest, SignOutTellsTheOthersAndEndsTheSession) {
  peer_server::PeerServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  Session a = signIn(server.port(), "alpha");
  Session b = signIn(server.port(), "beta");
  ASSERT_EQ(a.id, "1");
  ASSERT_EQ(b.id, "2");
  EXPECT_EQ(body(wait(server.port(), a)), "beta,2,1\n");  // b joined
  std::string out = roundTrip(server.port(), "GET /sign_out?peer_id=2 HTTP/1.0\r\nAuthorization: Bearer " +
                                                b.token + "\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\nConnection: close\r\n", 0), 0u) << out;
  std::string left = wait(server.port(), a);
  EXPECT_EQ(header(left, "Pragma"), "1");
  EXPECT_EQ(body(left), "beta,2,0\n");
  EXPECT_EQ(server.peerCount(), 1u);
  EXPECT_EQ(wait(server.port(), b).rfind("HTTP/1.0 401 Error", 0), 0u);
}

TEST(PeerServerFixtureTest, RefusesWrongCredentialsAndUnknownReceivers) {
  peer_server::PeerServerOptions options;
  options.apiKey = "the-key";
  peer_server::PeerServer server(options);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  EXPECT_TRUE(signIn(server.port(), "x", "wrong").id.empty());
  Session a = signIn(server.port(), "alpha", "the-key");
  ASSERT_EQ(a.id, "1");
  Session forged{a.id, "not-the-token"};
  EXPECT_EQ(wait(server.port(), forged).rfind("HTTP/1.0 401 Error", 0), 0u);
  std::string reply = post(server.port(), a, "9", "hi");
  EXPECT_EQ(reply.rfind("HTTP/1.0 404 Error", 0), 0u) << reply;
}

TEST(PeerServerFixtureTest, AHeldPollIsAnsweredEmptyAfterItsTimeOut) {
  peer_server::PeerServer server(shortPolls());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  Session a = signIn(server.port(), "alpha");
  std::string reply = wait(server.port(), a);
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(header(reply, "Content-Length"), "0");
  EXPECT_EQ(header(reply, "Pragma"), "1");
}

TEST(PeerServerFixtureTest, HeldDeliveriesWaitForTheReleaseInArrivalOrder) {
  peer_server::PeerServer server(shortPolls());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  Session a = signIn(server.port(), "alpha");
  Session b = signIn(server.port(), "beta");
  ASSERT_EQ(body(wait(server.port(), a)), "beta,2,1\n");

  server.holdDeliveries(true);
  ASSERT_EQ(post(server.port(), b, a.id, "first").rfind("HTTP/1.0 200 OK", 0), 0u);
  ASSERT_EQ(post(server.port(), b, a.id, "second").rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_TRUE(server.waitForMessage(2, 1, "irs", std::chrono::milliseconds(0)));
  EXPECT_FALSE(server.waitForMessage(1, 2, "irs", std::chrono::milliseconds(0)));
  EXPECT_FALSE(server.waitForMessage(2, 1, "third", std::chrono::milliseconds(0)));
  // The poll runs out with both messages still queued.
  std::string held = wait(server.port(), a);
  EXPECT_EQ(header(held, "Content-Length"), "0") << held;

  server.holdDeliveries(false);
  std::string first = wait(server.port(), a);
  EXPECT_EQ(header(first, "Pragma"), "2");
  EXPECT_EQ(body(first), "first");
  EXPECT_EQ(body(wait(server.port(), a)), "second");
}

}  // namespace
