/*
 * Runs waitForUnixListener against real sockets in three situations: bound but listening late,
 * created late, and never listening while the exit descriptor is readable. A thread plays the
 * server in the first two, and the read end of a pipe takes the place of the descriptor that
 * reports the server's end.
 */
#include "tests/support/unix_socket_listener.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

constexpr std::chrono::seconds kTimeout{30};

// Binds without listening, which leaves the socket file in place while connects are refused. The
// path has to be shorter than sun_path. Returns -1 on failure, with nothing left open.
int boundSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool connects(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// The read end stays quiet while both ends are open and nothing is written, which reads as a
// server still running.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// A server that bound its socket is not yet listening: a client connecting then was refused, and
// the sound server's first client failed so on a busy machine.
TEST(UnixSocketListenerTest, WaitsPastTheBindUntilTheServerListens) {
  TempDir folder("unix-listener");
  const std::string path = folder.file("native");
  int fd = boundSocket(path);
  ASSERT_GE(fd, 0);
  std::atomic<bool> listening{false};
  std::thread server([&] {
    // Much longer than the 5 ms between refused tries, so the wait has to go through many of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listening = listen(fd, 4) == 0;
  });
  Pipe server_exit;
  bool ready = waitForUnixListener(path, server_exit.fds[0], kTimeout);
  // Taken before the join. Afterwards the flag would be set even if the wait had returned too
  // early.
  bool listened_then = listening;
  bool client_connects = connects(path);
  server.join();
  close(fd);
  EXPECT_TRUE(ready);
  EXPECT_TRUE(listened_then);
  EXPECT_TRUE(client_connects);
}

TEST(UnixSocketListenerTest, WaitsForTheSocketToAppear) {
  TempDir folder("unix-listener");
  const std::string path = folder.file("native");
  int fd = -1;
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fd = boundSocket(path);
    if (fd >= 0) listen(fd, 4);
  });
  Pipe server_exit;
  bool ready = waitForUnixListener(path, server_exit.fds[0], kTimeout);
  // The thread writes the plain int fd, so it may be read only after this join.
  server.join();
  EXPECT_TRUE(ready);
  EXPECT_TRUE(connects(path));
  if (fd >= 0) close(fd);
}

TEST(UnixSocketListenerTest, GivesUpWhenTheServerEndsBeforeListening) {
  TempDir folder("unix-listener");
  const std::string path = folder.file("native");
  int fd = boundSocket(path);
  ASSERT_GE(fd, 0);
  Pipe server_exit;
  // The byte is never read, so the descriptor is readable from the first poll on.
  ASSERT_EQ(write(server_exit.fds[1], "x", 1), 1);
  // With an hour as the timeout, a prompt return can only come from the exit descriptor.
  EXPECT_FALSE(waitForUnixListener(path, server_exit.fds[0], std::chrono::hours(1)));
  close(fd);
}

}  // namespace
}  // namespace test_support
