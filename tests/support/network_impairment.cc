/*
 * Builds two network namespaces joined by a veth pair and impairs the UDP leaving one or both of
 * them. start() runs the configuration commands in order, then impairOutgoing() adds the loss rule
 * and, through startDelay(), a netfilter queue with a thread of its own. In that thread onPacket()
 * files each packet under a release time in DelayState, and runDelayLoop() gives the verdict once
 * that time has come. The threads share one stop eventfd and the two packet counters of the
 * object, so stop() joins them before it closes the descriptor and deletes the namespaces.
 */
#include "tests/support/network_impairment.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <queue>
#include <random>

#include <linux/netfilter.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include "tests/support/child_process.h"

namespace test_support {
namespace {

constexpr char kPrefix[] = "tvimp";
constexpr char kSenderDevice[] = "vs";
constexpr char kReceiverDevice[] = "vr";
// Queue numbers are counted per network namespace, so both directions can use the same one.
constexpr uint16_t kQueueNumber = 0;

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Runs one configuration command; the message names it and its output when it fails.
bool run(const std::vector<std::string>& argv, std::string* message) {
  const ToolResult result = runTool(argv, {}, std::chrono::seconds(30));
  if (result.ok()) return true;
  *message = joined(argv) + ": " + (result.started ? result.output : "did not start");
  return false;
}

// Namespaces an earlier run made whose process is gone.
void deleteStaleNamespaces() {
  DIR* folder = opendir("/run/netns");
  if (folder == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // sizeof(kPrefix) includes the null, so it is 6 and a name needs at least 7 characters. For
    // "tvimp4242x17s" atol starts at index 5, reads 4242 and stops at the "x".
    if (name.rfind(kPrefix, 0) != 0 || name.size() < sizeof(kPrefix) + 1) continue;
    const pid_t owner = static_cast<pid_t>(atol(name.c_str() + sizeof(kPrefix) - 1));
    // Signal 0 only asks whether the process exists. ESRCH alone counts as gone: EPERM would mean
    // a live process of another user. Names with this process's own pid are spared, since another
    // object here may be using them.
    if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(folder);
  // Deleted only after the folder is closed, so the listing does not change while it is read.
  for (const std::string& name : stale) runTool({"ip", "netns", "del", name});
}

int64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A packet the kernel is holding, known here by its id alone. With std::greater the queue built on
// operator> keeps the earliest release time on top, which is the one runDelayLoop() has to look at
// next.
struct Held {
  int64_t releaseUs;
  uint32_t id;
  bool operator>(const Held& other) const { return releaseUs > other.releaseUs; }
};

// What one direction's delay thread works with. startDelay() fills it before the thread starts and
// the thread deletes it at its end, so the heap and the generator need no lock. The two counters
// belong to the NetworkImpairment and are atomic because the test reads them meanwhile; that
// object must outlive the thread, which the join in stop() ensures.
struct DelayState {
  explicit DelayState(uint32_t seed) : random(seed) {}
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
  std::mt19937 random;
  int64_t delayUs = 0;
  int64_t jitterUs = 0;
  int64_t extraUs = 0;
  int reorderPercent = 0;
  std::atomic<int64_t>* delayed = nullptr;
  std::atomic<int64_t>* reordered = nullptr;
};

// Called by nfq_handle_packet() on the delay thread. It gives no verdict, so the packet stays in
// the kernel until runDelayLoop() releases its id.
int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
  auto* state = static_cast<DelayState*>(context);
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
  if (header == nullptr) return 0;
  int64_t wait = state->delayUs;
  // With a delay of 40 ms and a jitter of 10 ms the wait falls between 30000 and 50000 us. A
  // jitter larger than the delay could make it negative, so it is cut off at 0.
  if (state->jitterUs > 0) {
    wait += std::uniform_int_distribution<int64_t>(-state->jitterUs, state->jitterUs)(state->random);
    wait = std::max<int64_t>(wait, 0);
  }
  // A share of 10 matches the remainders 0 to 9 of 100. With 10 ms extra on a 40 ms delay such a
  // packet leaves after 50 ms, and those that follow it within 10 ms overtake it.
  if (state->reorderPercent > 0 && static_cast<int>(state->random() % 100) < state->reorderPercent) {
    wait += state->extraUs;
    state->reordered->fetch_add(1);
  }
  // The id arrives in network byte order, while nfq_set_verdict() takes it in host order.
  state->held.push({monotonicMicros() + wait, ntohl(header->packet_id)});
  state->delayed->fetch_add(1);
  return 0;
}

// Gives every held packet its verdict once its time has come, until `stopFd` is signalled.
void runDelayLoop(int queueFd, nfq_handle* handle, nfq_q_handle* queue, int stopFd, DelayState* state) {
  std::vector<char> buffer(1 << 16);
  // The inner loop below calls recv() until nothing is left; on a blocking socket that last call
  // would hang and hold up packets that are due.
  fcntl(queueFd, F_SETFL, fcntl(queueFd, F_GETFL) | O_NONBLOCK);
  auto& held = state->held;
  for (;;) {
    const int64_t now = monotonicMicros();
    while (!held.empty() && held.top().releaseUs <= now) {
      nfq_set_verdict(queue, held.top().id, NF_ACCEPT, 0, nullptr);
      held.pop();
    }
    timespec wait{1, 0};
    // Sleeps just until the earliest release, or up to a second when nothing is held. The loop
    // above removed everything due, so the difference is positive: 1250300 us becomes 1 s and
    // 250300000 ns.
    if (!held.empty()) {
      const int64_t until = held.top().releaseUs - now;
      wait.tv_sec = until / 1000000;
      wait.tv_nsec = (until % 1000000) * 1000;
    }
    pollfd fds[2] = {{queueFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (ppoll(fds, 2, &wait, nullptr) < 0 && errno != EINTR) break;
    // Only looked at, not read: the eventfd must stay readable for the other direction's thread.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    for (;;) {
      const ssize_t got = recv(queueFd, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      nfq_handle_packet(handle, buffer.data(), static_cast<int>(got));
    }
  }
  // Whatever is still held goes on at once.
  while (!held.empty()) {
    nfq_set_verdict(queue, held.top().id, NF_ACCEPT, 0, nullptr);
    held.pop();
  }
  // The thread owns the queue and its handle from its start on, and closes them only after the
  // last verdict, which still needs both.
  nfq_destroy_queue(queue);
  nfq_close(handle);
}

}  // namespace

NetworkImpairment::NetworkImpairment() {
  // The pid comes right after the prefix because deleteStaleNamespaces() reads it from there, and
  // the "x" ends its digits.
  const std::string base = std::string(kPrefix) + std::to_string(getpid()) + "x" +
                           std::to_string(reinterpret_cast<uintptr_t>(this) % 100000);
  sender_ = base + "s";
  receiver_ = base + "r";
  senderAddress_ = "10.203.0.1";
  receiverAddress_ = "10.203.0.2";
}

NetworkImpairment::~NetworkImpairment() { stop(); }

std::string NetworkImpairment::address(Side side) const {
  return side == Side::kSender ? senderAddress_ : receiverAddress_;
}

std::vector<std::string> NetworkImpairment::execPrefix(Side side) const {
  return {"ip", "netns", "exec", namespaceName(side)};
}

StartStatus NetworkImpairment::start(const Settings& settings) {
  if (geteuid() != 0) return StartStatus::ToolMissing("impaired links need root (network namespaces, tc, nftables)");
  for (const char* tool : {"ip", "tc", "nft", "iptables"}) {
    if (findProgram(tool).empty()) {
      return StartStatus::ToolMissing(std::string(tool) + " is not installed (scripts/setup installs it)");
    }
  }
  deleteStaleNamespaces();
  // Set before the first command, so that stop() also clears up after a start that failed halfway.
  started_ = true;
  std::string message;
  const std::string s = sender_;
  const std::string r = receiver_;
  const std::string rate = std::to_string(settings.rateKbps) + "kbit";
  const std::string latency = std::to_string(settings.tbfLatencyMs) + "ms";
  // Order matters: the veth ends are created straight into the namespaces, which must exist by
  // then, and addresses need their devices. Any failing step undoes the whole set through stop().
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", s},
      {"ip", "netns", "add", r},
      {"ip", "link", "add", kSenderDevice, "netns", s, "type", "veth", "peer", "name", kReceiverDevice, "netns", r},
      {"ip", "-n", s, "addr", "add", senderAddress_ + "/24", "dev", kSenderDevice},
      {"ip", "-n", r, "addr", "add", receiverAddress_ + "/24", "dev", kReceiverDevice},
      {"ip", "-n", s, "link", "set", "lo", "up"},
      {"ip", "-n", r, "link", "set", "lo", "up"},
      {"ip", "-n", s, "link", "set", kSenderDevice, "up"},
      {"ip", "-n", r, "link", "set", kReceiverDevice, "up"},
  };
  // The discipline acts as packets leave the device, after the output hooks, so those dropped by
  // the loss rule use up none of the rate.
  if (settings.rateKbps > 0) {
    steps.push_back({"tc", "-n", s, "qdisc", "add", "dev", kSenderDevice, "root", "tbf", "rate", rate, "burst", "16kb",
                   "latency", latency});
  }
  for (const auto& step : steps) {
    if (!run(step, &message)) {
      stop();
      return StartStatus::Failed(message);
    }
  }
  for (const Side side : {Side::kSender, Side::kReceiver}) {
    if (side == Side::kReceiver && !settings.bothWays) continue;
    const StartStatus impaired = impairOutgoing(side, settings);
    if (!impaired.ok()) {
      stop();
      return impaired;
    }
  }
  return StartStatus::Ok();
}

// The loss chain has priority -10 and so runs before the iptables OUTPUT chain at 0: lost packets
// do not reach the delay queue or its counters. numgen yields 0 to 999, so a lossPermille of 100
// drops the values 0 to 99, one packet in ten.
StartStatus NetworkImpairment::impairOutgoing(Side side, const Settings& settings) {
  const std::string name = namespaceName(side);
  const std::string device = side == Side::kSender ? kSenderDevice : kReceiverDevice;
  std::string message;
  if (settings.lossPermille > 0) {
    const std::vector<std::vector<std::string>> loss = {
        {"ip", "netns", "exec", name, "nft", "add", "table", "inet", "impair"},
        {"ip", "netns", "exec", name, "nft", "add", "chain", "inet", "impair", "loss",
         "{ type filter hook output priority -10 ; policy accept ; }"},
        {"ip", "netns", "exec", name, "nft", "add", "rule", "inet", "impair", "loss", "oifname", device, "meta",
         "l4proto", "udp", "numgen", "random", "mod", "1000", "<", std::to_string(settings.lossPermille), "drop"},
    };
    for (const auto& step : loss) {
      if (!run(step, &message)) return StartStatus::Failed(message);
    }
  }
  if (settings.delayMs > 0 || settings.jitterMs > 0 || settings.reorderPercent > 0) {
    const StartStatus delay = startDelay(side, settings);
    if (!delay.ok()) return delay;
    // The queue is bound before the rule exists; "bypass" lets packets through unheld should the
    // thread be gone.
    if (!run({"ip", "netns", "exec", name, "iptables", "-A", "OUTPUT", "-o", device, "-p", "udp", "-j", "NFQUEUE",
              "--queue-num", std::to_string(kQueueNumber), "--queue-bypass"},
             &message)) {
      return StartStatus::Failed(message);
    }
  }
  return StartStatus::Ok();
}

// Until the thread is started this method owns the state, the queue and the handle and frees them
// on failure; afterwards the thread does.
StartStatus NetworkImpairment::startDelay(Side side, const Settings& settings) {
  // The queue's netlink socket belongs to the namespace it is opened in.
  nfq_handle* handle = nullptr;
  nfq_q_handle* queue = nullptr;
  std::string error;
  // Each direction draws its own sequence: the same seed would drop and delay them alike.
  auto* state = new DelayState(side == Side::kSender ? 20261215u : 20261216u);
  state->delayUs = settings.delayMs * 1000LL;
  state->jitterUs = settings.jitterMs * 1000LL;
  state->extraUs = settings.reorderExtraMs * 1000LL;
  state->reorderPercent = settings.reorderPercent;
  state->delayed = &delayed_;
  state->reordered = &reordered_;
  const bool entered = runInside(side, [&] {
    handle = nfq_open();
    if (handle == nullptr) {
      error = std::string("nfq_open: ") + strerror(errno);
      return;
    }
    queue = nfq_create_queue(handle, kQueueNumber, &onPacket, state);
    if (queue == nullptr) {
      error = std::string("nfq_create_queue: ") + strerror(errno);
      return;
    }
    // Metadata is enough, as onPacket() reads only the packet id.
    if (nfq_set_mode(queue, NFQNL_COPY_META, 0) < 0) error = "nfq_set_mode failed";
    // Packets wait in this queue for their whole delay, and the kernel drops what exceeds its
    // length, which would add loss beyond the configured share.
    nfq_set_queue_maxlen(queue, 65536);
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 16 << 20);
    const int on = 1;
    // Keeps a full receive buffer from surfacing as an ENOBUFS error, which the recv() loop would
    // take for an empty socket.
    setsockopt(nfq_fd(handle), SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on));
  }, &error);
  // The two sources of the message exclude each other: runInside() writes it only if the namespace
  // was not entered, the work only if it was.
  if (!entered || !error.empty()) {
    if (queue != nullptr) nfq_destroy_queue(queue);
    if (handle != nullptr) nfq_close(handle);
    delete state;
    return StartStatus::Failed("packet delay queue: " + error);
  }
  // One stop signal for every delay thread: none of them reads it, so each sees it.
  if (stopFd_ < 0) stopFd_ = eventfd(0, EFD_CLOEXEC);
  const int fd = nfq_fd(handle);
  const int stopFd = stopFd_;
  // Captures by value, since the thread outlives this call.
  delayThreads_.emplace_back([fd, handle, queue, stopFd, state] {
    runDelayLoop(fd, handle, queue, stopFd, state);
    delete state;
  });
  return StartStatus::Ok();
}

bool NetworkImpairment::runInside(Side side, const std::function<void()>& work, std::string* error) {
  bool entered = false;
  std::string failure;
  // setns() moves only the calling thread, so a short-lived one enters the namespace and the
  // caller stays where it was. The join makes it possible to capture locals by reference and to
  // read them afterwards.
  std::thread thread([&] {
    const std::string path = "/run/netns/" + namespaceName(side);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter " + path + ": " + strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    entered = true;
    work();
  });
  thread.join();
  if (!entered && error != nullptr) *error = failure;
  return entered;
}

// Searches the JSON text for the counter instead of parsing it; atoll stops at the comma after the
// number. Returns -1 when the command fails or the key is absent, for instance before start().
int64_t NetworkImpairment::receivedBytes() const {
  const ToolResult result = runTool({"ip", "-n", receiver_, "-j", "-s", "link", "show", "dev", kReceiverDevice});
  const std::string key = "\"rx\":{\"bytes\":";
  const size_t at = result.output.find(key);
  if (!result.ok() || at == std::string::npos) return -1;
  return atoll(result.output.c_str() + at + key.size());
}

// Can be called repeatedly and before start(): each part checks whether it has anything to undo.
// The descriptor is closed only after the joins, because the threads poll it, and resetting it to
// -1 lets a later start() make a fresh one.
void NetworkImpairment::stop() {
  if (!delayThreads_.empty()) {
    const uint64_t one = 1;
    if (write(stopFd_, &one, sizeof(one)) < 0) {
      // The threads also end when their queue sockets go with the namespaces.
    }
    for (std::thread& thread : delayThreads_) thread.join();
    delayThreads_.clear();
  }
  if (stopFd_ >= 0) {
    close(stopFd_);
    stopFd_ = -1;
  }
  if (!started_) return;
  started_ = false;
  runTool({"ip", "netns", "del", sender_});
  runTool({"ip", "netns", "del", receiver_});
}

}  // namespace test_support
