#ifndef TOVRELA_TESTS_SUPPORT_UNIX_SOCKET_LISTENER_H_
#define TOVRELA_TESTS_SUPPORT_UNIX_SOCKET_LISTENER_H_

#include <chrono>
#include <string>

namespace test_support {

// Waits until a server's Unix socket at `path` takes connections. A server's bind() makes the file
// before its listen(), and a client that connects in between is refused, so the file alone does
// not tell. False at once when `exit_fd` (a ChildProcess's exitFd()) reports that the server
// ended, or when `timeout` runs out.
bool waitForUnixListener(const std::string& path, int exit_fd, std::chrono::milliseconds timeout);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_UNIX_SOCKET_LISTENER_H_
