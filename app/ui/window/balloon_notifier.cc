#include "app/ui/window/balloon_notifier.h"

#include <systemd/sd-bus.h>

#include "app/core/app_log.h"

namespace tvl {

BalloonNotifier::BalloonNotifier() : worker_([this] { run(); }) {}

BalloonNotifier::~BalloonNotifier() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
  if (bus_) sd_bus_flush_close_unref(static_cast<sd_bus*>(bus_));
}

void BalloonNotifier::show(const std::string& title, const std::string& body, int timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({title, body, timeout_ms});
    ++queued_;
  }
  changed_.notify_all();
}

void BalloonNotifier::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t target = queued_;
  changed_.wait(lock, [&] { return sent_ >= target || stop_; });
}

void BalloonNotifier::run() {
  while (true) {
    Balloon balloon;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      balloon = std::move(queue_.front());
      queue_.pop_front();
    }
    send(balloon);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++sent_;
    }
    changed_.notify_all();
  }
}

void BalloonNotifier::send(const Balloon& balloon) {
  if (!bus_) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0 || !bus) {
      appLog("[ui] no session bus; balloon not shown: " + balloon.title);
      return;
    }
    sd_bus_set_method_call_timeout(bus, 5 * 1000 * 1000);
    bus_ = bus;
  }
  sd_bus* bus = static_cast<sd_bus*>(bus_);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call_method(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i", "Tovrela", 0u,
      "", balloon.title.c_str(), balloon.body.c_str(), 0, 0, balloon.timeout_ms);
  if (result < 0) {
    appLog(std::string("[ui] balloon not shown: ") +
           (error.message ? error.message : "notification server unavailable"));
    // A bus that went away is opened again for the next balloon.
    if (!sd_bus_is_open(bus)) {
      sd_bus_flush_close_unref(bus);
      bus_ = nullptr;
    }
  }
  sd_bus_error_free(&error);
  if (reply) sd_bus_message_unref(reply);
}

}  // namespace tvl
