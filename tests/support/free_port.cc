/*
 * Finds ports for test servers and tells whether a given server is the one listening on its port.
 * pickFreePorts() only tries ports out and lets them go, so another program may take one before
 * the server binds it. waitForOwnListener() therefore checks ownership: it takes the inodes of
 * listening sockets from /proc/net and looks for them among the open descriptors of the server's
 * process group. HeldPort does the opposite of picking and keeps a port occupied for as long as it
 * lives.
 */
#include "tests/support/free_port.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "tests/support/child_process.h"

namespace test_support {
namespace {

// False also when no socket can be made, so callers read it as "not usable" rather than as proof
// of another owner.
bool bindsOnLoopback(int type, int port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// Socket inodes listening on TCP `port` (bound to UDP `port`), of any local address, IPv4 and IPv6.
std::set<std::string> listenersOn(uint16_t port, Transport transport) {
  std::set<std::string> inodes;
  // The tables print ports as four upper-case hex digits: 8080 becomes ":1F90", which is compared
  // with the end of an address such as "0100007F:1F90". A table that cannot be opened, as without
  // IPv6, adds nothing.
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  // LISTEN for TCP; an unconnected UDP socket is bound and waiting.
  const std::string listening = transport == Transport::kTcp ? "0A" : "07";
  const bool tcp = transport == Transport::kTcp;
  for (const char* table : {tcp ? "/proc/net/tcp" : "/proc/net/udp", tcp ? "/proc/net/tcp6" : "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state == listening && colon != std::string::npos && local.compare(colon, std::string::npos, wanted) == 0) {
        inodes.insert(inode);
      }
    }
  }
  return inodes;
}

// Whether a process of group `pgid` holds one of `inodes`.
bool groupHolds(pid_t pgid, const std::set<std::string>& inodes) {
  if (inodes.empty()) return false;
  for (pid_t pid : processGroupMembers(pgid)) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(folder.c_str());
    // The process may have ended since it was listed, or its descriptors may not be readable; the
    // others can still match.
    if (fds == nullptr) continue;
    bool held = false;
    while (dirent* entry = readdir(fds)) {
      char target[64];
      const ssize_t length = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
      if (length <= 0) continue;
      // readlink adds no terminator, so the length is needed. In "socket:[12345]", 14 characters,
      // the prefix takes 8 and the bracket 1, which leaves the 5 digits of the inode.
      const std::string text(target, static_cast<size_t>(length));
      // "socket:[<inode>]"
      if (text.rfind("socket:[", 0) == 0 && inodes.count(text.substr(8, text.size() - 9)) != 0) {
        held = true;
        break;
      }
    }
    closedir(fds);
    if (held) return true;
  }
  return false;
}

}  // namespace

// Returns the first of `count` consecutive ports, an even number, with each port free for both TCP
// and UDP on loopback, or 0 if none was found.
uint16_t pickFreePorts(int count) {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  // Staying below the ephemeral range keeps the kernel from handing these ports to outgoing
  // connections. If the range cannot be read, 32768 stands and the search begins at 20768.
  const int low = std::max(1100, ephemeral_low - 12000);
  if (count < 1 || ephemeral_low - low < 100) return 0;
  std::mt19937 random(std::random_device{}());
  // Halves are drawn and doubled to get even numbers. With 32768 and a count of 3 the largest draw
  // is 16382, so the run is 32764 to 32766 and ends below the range.
  std::uniform_int_distribution<int> pick(low / 2, (ephemeral_low - count) / 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int first = pick(random) * 2;
    bool free = true;
    for (int port = first; free && port < first + count; ++port) {
      free = bindsOnLoopback(SOCK_STREAM, port) && bindsOnLoopback(SOCK_DGRAM, port);
    }
    if (free) return static_cast<uint16_t>(first);
  }
  return 0;
}


HeldPort::HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so the kernel chooses a free one, and getsockname tells which. The
  // socket is bound but not yet listening, so connections are refused until listen() is called.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

// The leading :: picks the system call; without it the name would mean this method.
bool HeldPort::listen(int backlog) { return port_ != 0 && ::listen(fd_, backlog) == 0; }

Listening waitForOwnListener(const ChildProcess& server, uint16_t port, std::chrono::milliseconds timeout,
                             Transport transport) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::set<std::string> listeners = listenersOn(port, transport);
    if (groupHolds(server.processGroup(), listeners)) return Listening::kYes;
    // Read once, so that the decision to give up and the result returned below agree even if the
    // server ends in between.
    const bool ended = !server.running();
    if (ended || std::chrono::steady_clock::now() >= deadline) {
      // The server's own listener would have shown above: any listener now is another program's.
      if (!listenersOn(port, transport).empty() ||
          !bindsOnLoopback(transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM, port)) {
        return Listening::kPortTaken;
      }
      // Reached only when the port is free. A server that quit because its port was in use is thus
      // reported as kPortTaken and not as kServerEnded.
      return ended ? Listening::kServerEnded : Listening::kTimedOut;
    }
    // The server gives no sign that it listens; its end wakes this wait at once.
    pollfd exit{server.exitFd(), POLLIN, 0};
    // Caps the wait at 20 ms, after which the tables are read again.
    poll(&exit, 1, 20);
  }
}

std::string describe(Listening result, uint16_t port, std::chrono::milliseconds timeout) {
  switch (result) {
    case Listening::kYes:
      return "listens on " + std::to_string(port);
    case Listening::kServerEnded:
      return "ended";
    case Listening::kPortTaken:
      return "port " + std::to_string(port) + " taken by another program";
    case Listening::kTimedOut:
      break;
  }
  // Whole seconds, rounded down: 1500 ms reads as "1 s". Standing after the switch, this return
  // also covers a value that matches no case.
  return "did not listen on " + std::to_string(port) + " within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
}

}  // namespace test_support
