#include "tests/support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"

namespace test_support {

// For failure messages: what the wait saw.
void PrintTo(Listening result, std::ostream* out) { *out << describe(result, 0, std::chrono::seconds(60)); }

namespace {

using std::chrono::seconds;

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool connects(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

// A small HTTP server on `port`, which ends at once when it cannot bind it.
bool startServer(ChildProcess& server, uint16_t port) {
  ChildOptions options;
  options.argv = {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)};
  std::string error;
  return server.start(options, &error);
}

TEST(FreePortTest, TheServersOwnListenerIsToldFromAnotherProgramsOnItsPort) {
  if (findProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  const uint16_t port = pickFreePort();
  ASSERT_NE(port, 0);
  ChildProcess server;
  ASSERT_TRUE(startServer(server, port));
  EXPECT_EQ(waitForOwnListener(server, port, seconds(60)), Listening::kYes);
  server.stop();

  // Another program listens on the port first: something answers there, but not the server, which
  // ends; the wait says so at once instead of waiting out its time.
  HeldPort taken;
  ASSERT_TRUE(taken.listen());
  ASSERT_TRUE(connects(taken.port()));
  ChildProcess late;
  ASSERT_TRUE(startServer(late, taken.port()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForOwnListener(late, taken.port(), seconds(60)), Listening::kPortTaken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30)) << "awaited the server's end, not the time";
}

TEST(FreePortTest, AServerThatEndsWithoutListeningEndsTheWait) {
  ChildProcess server;
  ChildOptions options;
  options.argv = {"false"};
  std::string error;
  ASSERT_TRUE(server.start(options, &error)) << error;
  EXPECT_EQ(waitForOwnListener(server, pickFreePort(), seconds(60)), Listening::kServerEnded);
}

TEST(FreePortTest, AHeldPortRefusesConnectionsUntilItListens) {
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  EXPECT_FALSE(connects(held.port()));
  ASSERT_TRUE(held.listen());
  EXPECT_TRUE(connects(held.port()));
}

}  // namespace
}  // namespace test_support
