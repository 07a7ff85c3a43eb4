#include "tests/support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace test_support {
namespace {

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

}  // namespace

uint16_t pickFreePorts(int count) {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = std::max(1100, ephemeral_low - 12000);
  if (count < 1 || ephemeral_low - low < 100) return 0;
  std::mt19937 random(std::random_device{}());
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

}  // namespace test_support
