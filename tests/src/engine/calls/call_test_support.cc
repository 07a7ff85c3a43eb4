#include "tests/src/engine/calls/call_test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gtest/gtest.h"
#include "rtc_base/network_constants.h"

namespace call_test {
namespace {

bool& privateNetwork() {
  static bool value = false;
  return value;
}

int& machineXSockets() {
  static int fd = -1;
  return fd;
}

// Moves the test process into a network namespace of its own before any thread exists, so
// every socket of the tests (and of the helpers they start) lives on a private loopback. Its X
// servers get a socket folder of their own with it: a server takes the lowest display number whose
// abstract socket is free, which here is the number of a display the machine runs already, and
// would replace that display's socket file in /tmp/.X11-unix and remove it at its end. Clients in
// other network namespaces reach a display only through that file (the bottleneck tests' peers).
class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) return;
    // The folder may not exist yet; X servers make it like this.
    mkdir("/tmp/.X11-unix", 01777);
    machineXSockets() = open("/tmp/.X11-unix", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The new mounts must not reach the machine's mount namespace: private before mounting.
    if (machineXSockets() < 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
      std::fprintf(stderr, "no X socket folder of its own (%s): the tests stay in the machine's network\n",
                   std::strerror(errno));
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) return;
    privateNetwork() = std::system("ip link set lo up") == 0;
  }
};

const ::testing::Environment* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment());

}  // namespace

halvo::internal::EngineMediaFactories loopbackMedia() {
  halvo::internal::EngineMediaFactories media;
  media.networkIgnoreMask = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                            rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY;
  return media;
}

bool inPrivateNetwork() { return privateNetwork(); }

int machineXSocketFolder() { return machineXSockets(); }

int64_t ManualCallClock::nowNs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nowNs_;
}

void ManualCallClock::postDelayed(std::function<void()> task, int64_t delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.emplace(nowNs_ + delayMs * 1'000'000, std::move(task));
}

void ManualCallClock::advance(std::chrono::milliseconds by) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nowNs_ += by.count() * 1'000'000;
    while (!tasks_.empty() && tasks_.begin()->first <= nowNs_) {
      due.push_back(std::move(tasks_.begin()->second));
      tasks_.erase(tasks_.begin());
    }
  }
  for (std::function<void()>& task : due) engine_.postToControlQueue(std::move(task));
  test_support::flushControl(engine_);
}

size_t ManualCallClock::pendingTasks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

CallEngine::CallEngine(const std::string& name) : name_(name) {
  engine.setEventHandler(&handler);
  engine.setInputEventCallback([this](const std::string& peer, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_.emplace_back(peer, payload);
    received_.notify_all();
  });
  engine.setDataCallback([this](const std::string& peer, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.emplace_back(peer, bytes);
    received_.notify_all();
  });
}

CallEngine::~CallEngine() { engine.release(); }

bool CallEngine::signIn(const peer_server::PeerServer& server) {
  halvo::EngineConfig config;
  config.appId = "call-test";
  config.logDir = logs_.path();
  if (engine.initialize(config) != 0) return false;
  engine.configurePeerServer("device-" + name_);
  if (engine.connectPeerServer(server.url(), name_, "key") != 0) return false;
  if (!handler.waitFor("onPeerServerConnected", 1, kCallWait)) return false;
  id_ = std::stoi(handler.eventsStartingWith("onPeerServerConnected ")[0].substr(22));
  return true;
}

std::vector<std::pair<std::string, std::string>> CallEngine::inputs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputs_;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> CallEngine::data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

bool CallEngine::waitForInputs(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return received_.wait_for(lock, timeout, [&] { return inputs_.size() >= count; });
}

bool CallEngine::waitForData(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return received_.wait_for(lock, timeout, [&] { return data_.size() >= count; });
}

bool connectCall(CallEngine& caller, CallEngine& callee) {
  if (caller.engine.callPeer(callee.id(), halvo::ChannelMediaOptions()) != 0) return false;
  if (!callee.handler.waitFor("onIncomingCall " + caller.key(), 1, kCallWait)) return false;
  if (callee.engine.answerPeerCall(caller.id(), true) != 0) return false;
  return caller.handler.waitFor("onConnectionStateChanged 2 0 " + callee.key(), 1, kCallWait) &&
         callee.handler.waitFor("onConnectionStateChanged 2 0 " + caller.key(), 1, kCallWait);
}

}  // namespace call_test
