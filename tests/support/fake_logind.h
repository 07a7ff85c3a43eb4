#ifndef TOVRELA_TESTS_SUPPORT_FAKE_LOGIND_H_
#define TOVRELA_TESTS_SUPPORT_FAKE_LOGIND_H_

#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/session_bus.h"
#include "tests/support/start_status.h"


namespace test_support {

// A private D-Bus daemon with a small stand-in for logind's Manager on it: the
// HandleLidSwitch and HandleLidSwitchExternalPower properties and Inhibit, whose descriptors it
// watches; GetSeat and GetSessionByPID (the test process belongs to no session), seat0 with one
// active session "c1" (or none), whose LockedHint the test sets and whose Lock sets it, as a
// screen locker would. Point DBUS_SYSTEM_BUS_ADDRESS at address() so that sd-bus clients reach it. Owned
// by the test thread; the service runs on a thread of its own.
class FakeLogind {
 public:
  FakeLogind();
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  StartStatus start(const std::string& lid_switch, const std::string& lid_switch_external_power);
  void stop();
  const std::string& address() const { return bus_.address(); }
  // Inhibitors taken with this "what" whose descriptor the taker still holds.
  int heldInhibitors(const std::string& what);
  // Any thread.
  void setSessionLocked(bool locked) { session_locked_.store(locked); }
  bool sessionLocked() const { return session_locked_.load(); }
  // False: nobody is at seat0.
  void setSeatOccupied(bool occupied) { seat_occupied_.store(occupied); }
  int lockRequests() const { return lock_requests_.load(); }
  // The Manager's LidClosed property.
  void setLidClosed(bool closed) { lid_closed_.store(closed); }

 private:
  void serve();
  static int onGetSessionByPid(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int onGetSeat(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int onLock(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int getActiveSession(sd_bus* bus, const char* path, const char* interface,
                              const char* property, sd_bus_message* reply, void* userdata,
                              sd_bus_error* error);
  static int getLockedHint(sd_bus* bus, const char* path, const char* interface,
                           const char* property, sd_bus_message* reply, void* userdata,
                           sd_bus_error* error);
  static int onInhibit(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int getLidSwitch(sd_bus* bus, const char* path, const char* interface,
                          const char* property, sd_bus_message* reply, void* userdata,
                          sd_bus_error* error);
  static int getLidClosed(sd_bus* bus, const char* path, const char* interface, const char* property,
                          sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int getLidSwitchExternalPower(sd_bus* bus, const char* path, const char* interface,
                                       const char* property, sd_bus_message* reply,
                                       void* userdata, sd_bus_error* error);

  PrivateSessionBus bus_;
  std::string lid_switch_;
  std::string lid_switch_external_power_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> session_locked_{false};
  std::atomic<bool> seat_occupied_{true};
  std::atomic<int> lock_requests_{0};
  std::atomic<bool> lid_closed_{false};
  std::mutex inhibitors_mutex_;  // guards inhibitors_
  std::vector<std::pair<std::string, int>> inhibitors_;  // what, our end of the pipe
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_FAKE_LOGIND_H_
