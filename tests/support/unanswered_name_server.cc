/*
 * Receives DNS queries on a loopback UDP socket, records the names asked and sends nothing back.
 * start() binds the socket, writes a resolv.conf naming its address and launches serve(), which
 * appends to names_ under mutex_ and wakes waitForQuery(). wrapCommand() and useInThisProcess()
 * mount that file over the usual one, so start() must have succeeded before either is used. stop()
 * wakes the thread through an eventfd and joins it before closing the descriptors.
 */
#include "tests/support/unanswered_name_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>


namespace test_support {
namespace {

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The question's name of a DNS query, dotted; empty for a packet that is not one.
std::string queryName(const unsigned char* packet, size_t size) {
  // Labels follow the 12-byte header, each led by its length, and a zero ends the name: 5 "probe"
  // 4 "test" 0 becomes "probe.test". Without that zero the result is empty.
  std::string name;
  for (size_t at = 12; at < size;) {
    const size_t length = packet[at++];
    if (length == 0) return name;
    // A plain label has at most 63 bytes; larger values are compression pointers or reserved
    // forms. The second test keeps the append inside the packet.
    if (length > 63 || at + length > size) return std::string();
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(packet + at), length);
    at += length;
  }
  return std::string();
}

}  // namespace

UnansweredNameServer::~UnansweredNameServer() { stop(); }

StartStatus UnansweredNameServer::start(const std::string& folder) {
  if (geteuid() != 0) return StartStatus::ToolMissing("a name server of the test's own needs root");
  // An address of its own, so that tests running at once never share a server.
  std::random_device seed;
  // The random part runs from 1 to 65535 and fills the last two bytes of the address: 258 gives
  // 127.53.1.2.
  std::mt19937 pick(seed());
  std::string address;
  for (int attempt = 0; attempt < 20 && socket_ < 0; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return StartStatus::Failed(std::string("socket: ") + strerror(errno));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    where.sin_addr.s_addr = htonl((127u << 24) | (53u << 16) | (pick() % 0xFFFF + 1));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0) {
      char text[INET_ADDRSTRLEN];
      address = inet_ntop(AF_INET, &where.sin_addr, text, sizeof(text));
      socket_ = fd;
    } else {
      const int error = errno;
      ::close(fd);
      // An address in use leads to another draw, up to 20 in total; other errors would not go away
      // with a new address.
      if (error != EADDRINUSE) return StartStatus::Failed(std::string("bind: ") + strerror(error));
    }
  }
  if (socket_ < 0) return StartStatus::Failed("no free loopback address for a name server");
  resolvConf_ = folder + "/resolv.conf";
  {
    std::ofstream conf(resolvConf_, std::ios::trunc);
    conf << "nameserver " << address << "\noptions timeout:30 attempts:1\n";
    // flush() pushes the buffered text out now, so a failed write is reported here and not lost in
    // the destructor.
    if (!conf.flush()) return StartStatus::Failed("cannot write " + resolvConf_);
  }
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) return StartStatus::Failed(std::string("eventfd: ") + strerror(errno));
  thread_ = std::thread([this] { serve(); });
  return StartStatus::Ok();
}

void UnansweredNameServer::stop() {
  // Without a thread, after a failed start() or an earlier stop(), just the descriptors still open
  // are closed.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (::write(stop_, &one, sizeof(one)) != sizeof(one)) perror("UnansweredNameServer: stopping");
    thread_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  if (socket_ >= 0) ::close(socket_);
  stop_ = socket_ = -1;
}

void UnansweredNameServer::serve() {
  unsigned char packet[1500];
  while (true) {
    pollfd watched[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a steady flow of queries cannot delay the end.
    if (watched[1].revents != 0) return;
    // poll() can report a datagram that the kernel then drops, for instance for a bad checksum. A
    // blocking recv() would then sleep where the eventfd cannot wake it.
    const ssize_t got = ::recv(socket_, packet, sizeof(packet), MSG_DONTWAIT);
    if (got <= 0) continue;
    const std::string name = lowerAscii(queryName(packet, static_cast<size_t>(got)));
    std::lock_guard<std::mutex> lock(mutex_);
    // Names are kept for the server's lifetime, so waitForQuery() also finds a query that came
    // before the call. A repeated lookup of one name is therefore not told apart from the first.
    names_.push_back(name);
    arrived_.notify_all();
  }
}

std::vector<std::string> UnansweredNameServer::wrapCommand(const std::vector<std::string>& argv) const {
  // The shell takes the first argument after its script as $0, here the resolv.conf path, and the
  // rest as "$@", so neither needs quoting. If the mount fails, && keeps the program from running
  // with the machine's resolver.
  std::vector<std::string> wrapped = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                      "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolvConf_};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

int UnansweredNameServer::useInThisProcess() const {
  if (unshare(CLONE_NEWNS) != 0) return errno;
  // Nothing mounted here may reach the namespace the machine's other processes share.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // Must follow the private remount above. A failure here leaves the process in its new namespace
  // with the old resolver file.
  if (mount(resolvConf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return errno;
  return 0;
}

bool UnansweredNameServer::waitForQuery(const std::string& name, std::chrono::milliseconds timeout) {
  const std::string wanted = lowerAscii(name);
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    return std::find(names_.begin(), names_.end(), wanted) != names_.end();
  });
}

}  // namespace test_support
