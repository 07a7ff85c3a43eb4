// A program that leaves a fire-and-forget QoE post running when it exits, to a local socket that
// takes the request and never answers. Once every exit handler of the library has run, no post
// thread may be left: its thread would still be inside libcurl and OpenSSL while they are torn
// down. Exit code 0 when none is left, 3 when one is, 2 when the post could not be started.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qoe/qoe_http_transport.h"

namespace {

// Threads of this process whose name is `name`.
int threadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(tasks);
  return count;
}

// Registered before the library made anything of its own, so it runs after the library's exit
// handlers.
void checkAtExit() {
  const int left = threadsNamed("halvo-qoe-post");
  std::printf("post threads left at exit: %d\n", left);
  std::fflush(stdout);
  if (left != 0) _exit(3);
}

}  // namespace

int main() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 2;
  }
  std::atexit(checkAtExit);
  halvo::qoe::QoeHttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v2/qoe/batch";
  request.body = "{\"final\":true}";
  request.timeoutMs = 600000;
  if (!halvo::qoe::postWinHttpAsync(request)) return 2;
  // The post is under way once its connection arrives; the request is never answered.
  pollfd ready{listener, POLLIN, 0};
  if (poll(&ready, 1, 60000) != 1) return 2;
  const int connection = accept(listener, nullptr, nullptr);
  if (connection < 0) return 2;
  return 0;
}
