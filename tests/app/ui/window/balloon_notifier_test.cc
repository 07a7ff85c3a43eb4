/*
 * Runs BalloonNotifier against a session bus chosen through the environment: a private one with a
 * notification server in the same process, then an address where no bus listens. The fake server
 * answers Notify calls on its own thread and stores what it gets under a mutex, and the test
 * thread reads a copy. The environment has to be set before the server and the notifier are
 * created, as the user bus is looked up from it.
 */
#include "app/ui/window/balloon_notifier.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace tvl {
namespace {

// A notification server on a private bus: records the summary and body of each Notify call.
class FakeNotificationServer {
 public:
  bool start() {
    if (sd_bus_open_user(&bus_) < 0) return false;
    // The object and the name are set up before the thread starts, so the bus is used by one
    // thread at a time. After a failure here bus_ stays set and the destructor releases it.
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", kVtable, this) < 0)
      return false;
    if (sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) return false;
    thread_ = std::thread([this] {
      while (!stop_) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) break;
        // Waits at most 50 * 1000 microseconds, which is how long the destructor may have to wait
        // for stop_ to be noticed.
        if (processed == 0) sd_bus_wait(bus_, 50 * 1000);
      }
    });
    return true;
  }
  ~FakeNotificationServer() {
    stop_ = true;
    // The join comes before the bus is closed, because the thread may still be inside
    // sd_bus_process or sd_bus_wait.
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  static int notify(sd_bus_message* message, void* self, sd_bus_error*) {
    const char* app = nullptr;
    uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    // Reads just the first five of the eight arguments; actions, hints and timeout stay unread.
    if (sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body) < 0)
      return -EINVAL;
    auto* server = static_cast<FakeNotificationServer*>(self);
    {
      // Stored before the reply goes out, so a caller that has seen the reply also finds the entry
      // in received().
      std::lock_guard<std::mutex> lock(server->mutex_);
      server->received_.push_back(std::string(app) + "|" + summary + "|" + body);
    }
    return sd_bus_reply_method_return(message, "u", 1u);
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotificationServer::notify,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

TEST(BalloonNotifierTest, BalloonReachesTheNotificationServerOnAPrivateBus) {
  test_support::PrivateSessionBus bus;
  TOVRELA_START_OR_SKIP(bus.start());
  test_support::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());

  FakeNotificationServer server;
  ASSERT_TRUE(server.start());
  BalloonNotifier notifier;
  notifier.show("Tovrela", "已连接到 设计部的电脑");
  notifier.flush();
  EXPECT_EQ(server.received(),
            std::vector<std::string>({"Tovrela|Tovrela|已连接到 设计部的电脑"}));
}

TEST(BalloonNotifierTest, WithoutASessionBusTheBalloonIsDropped) {
  test_support::TempDir temp("ui-nobus");
  test_support::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + temp.path() + "/none");
  // The runtime directory is where the default user bus is found, so it too points to a directory
  // without one.
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", temp.path());
  BalloonNotifier notifier;
  notifier.show("Tovrela", "text");
  notifier.flush();  // returns: the balloon became a log line
  SUCCEED();
}

}  // namespace
}  // namespace tvl
