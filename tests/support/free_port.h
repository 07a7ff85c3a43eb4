#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace test_support {

class ChildProcess;

// `count` consecutive ports on 127.0.0.1, each free for both TCP and UDP when looked at, the first
// even (RTP and RTCP take a pair); 0 when none were found. They are released again before the
// server a test starts binds them, so they are taken below the kernel's ephemeral range: a port the
// kernel hands to another program's socket in between would make that server fail.
uint16_t pickFreePorts(int count);

// One such port.
inline uint16_t pickFreePort() { return pickFreePorts(1); }

// A TCP port of 127.0.0.1 that this holds bound, without listening, for as long as it lives:
// connections to it are refused, and no other program can take it meanwhile as it could a port
// picked free. listen() opens it for connections. Owned by one thread.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // 0 when no port could be bound.
  uint16_t port() const { return port_; }
  // The socket that holds it, listening after listen().
  int fd() const { return fd_; }
  bool listen(int backlog = 4);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// How waiting for a server to listen on the port it was given ended.
enum class Listening {
  kYes,
  kServerEnded,
  // Another program took the port between the pick and the server's bind: start the server again
  // on another port.
  kPortTaken,
  kTimedOut,
};

enum class Transport { kTcp, kUdp };

// Waits until a process of `server`'s group listens on TCP `port` (has a UDP socket bound to it);
// a connection to the port would not tell whose listener answers. Ends at once when the server
// ends; kPortTaken when another process holds the port by then (or holds it still when the time
// runs out).
Listening waitForOwnListener(const ChildProcess& server, uint16_t port, std::chrono::milliseconds timeout,
                             Transport transport = Transport::kTcp);

// "listens on <port>", "ended", "<port> taken by another program", "did not listen on <port> within
// <n> s", for failure messages.
std::string describe(Listening result, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace test_support
