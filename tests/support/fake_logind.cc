/*
 * Answers a small part of logind's D-Bus interface on a private bus. start() brings up the bus and
 * then a thread running serve(), which publishes the manager, seat and session objects and handles
 * calls until stop() raises a flag. The static callbacks run on that thread and find their object
 * through userdata. The test thread shares state with them through atomics and, for the
 * inhibitors, a list under a mutex.
 */
#include "tests/support/fake_logind.h"

#include <errno.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>

namespace test_support {
FakeLogind::FakeLogind() = default;

FakeLogind::~FakeLogind() { stop(); }

StartStatus FakeLogind::start(const std::string& lid_switch, const std::string& lid_switch_external_power) {
  // The service thread reads both strings without a lock, so they must be in place before it is
  // created and stay unchanged while it runs.
  lid_switch_ = lid_switch;
  lid_switch_external_power_ = lid_switch_external_power;
  const StartStatus bus = bus_.start();
  if (!bus.ok()) return bus;
  // Ample: on a busy machine the service can take many seconds to get onto the bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // serve() sets ready_ only after asking for its bus name. If it cannot connect it returns
  // without doing so, and the loop below runs until the deadline.
  thread_ = std::thread([this] { serve(); });
  while (!ready_.load()) {
    if (std::chrono::steady_clock::now() > deadline) return StartStatus::Failed("fake logind not on the bus");
    usleep(10000);
  }
  return StartStatus::Ok();
}

void FakeLogind::stop() {
  // The flag comes first, or the join would never end; the thread notices it within about 100 ms.
  // The bus is stopped after the join, so the service closes its connection while the daemon is
  // still there. Nothing sets the flag back, so each object serves one run.
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  bus_.stop();
  std::lock_guard<std::mutex> lock(inhibitors_mutex_);
  for (auto& [what, fd] : inhibitors_) close(fd);
  inhibitors_.clear();
}

// Nothing is ever written to these pipes, so a read end that polls as ready means that all copies
// of the write end are closed. Released entries stay in the list until stop() and are just not
// counted: of two "sleep" inhibitors with one closed, the result is 1. The whole string must
// match, so "sleep:idle" does not count as "sleep".
int FakeLogind::heldInhibitors(const std::string& what) {
  std::lock_guard<std::mutex> lock(inhibitors_mutex_);
  int held = 0;
  for (auto& [kind, fd] : inhibitors_) {
    pollfd watch = {fd, POLLIN, 0};
    // The taker's end closed: the read end reports end of file.
    const bool released = poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLIN));
    if (kind == what && !released) ++held;
  }
  return held;
}

int FakeLogind::getLidSwitch(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                             void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", static_cast<FakeLogind*>(userdata)->lid_switch_.c_str());
}

int FakeLogind::getLidSwitchExternalPower(sd_bus*, const char*, const char*, const char*,
                                          sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "s",
                               static_cast<FakeLogind*>(userdata)->lid_switch_external_power_.c_str());
}

int FakeLogind::getLidClosed(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                             void* userdata, sd_bus_error*) {
  // sd-bus reads a "b" argument as an int, hence 1 or 0.
  const int closed = static_cast<FakeLogind*>(userdata)->lid_closed_.load() ? 1 : 0;
  return sd_bus_message_append(reply, "b", closed);
}

int FakeLogind::onInhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(userdata);
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  int rc = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
  if (rc < 0) return rc;
  int fds[2];
  if (pipe(fds) != 0) return -errno;
  {
    // The entry is stored before the reply goes out, so a taker that has its answer is already
    // counted. The block drops the lock before the bus call.
    std::lock_guard<std::mutex> lock(self->inhibitors_mutex_);
    self->inhibitors_.emplace_back(what, fds[0]);
  }
  rc = sd_bus_reply_method_return(message, "h", fds[1]);
  // sd-bus put its own duplicate into the reply. If this copy stayed open, the read end would
  // never report a hangup and the inhibitor would look held for good.
  close(fds[1]);
  return rc;
}

namespace {
constexpr char kSeatPath[] = "/org/freedesktop/login1/seat/seat0";
constexpr char kSessionPath[] = "/org/freedesktop/login1/session/c1";
}  // namespace

int FakeLogind::onGetSessionByPid(sd_bus_message*, void*, sd_bus_error* error) {
  return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID",
                          "PID does not belong to any known session");
}

int FakeLogind::onGetSeat(sd_bus_message* message, void*, sd_bus_error* error) {
  const char* name = nullptr;
  int rc = sd_bus_message_read(message, "s", &name);
  if (rc < 0) return rc;
  // sd_bus_error_set returns a negative number for the named error, and sd-bus turns that into an
  // error reply to the caller.
  if (std::string(name) != "seat0") return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSeat", "No such seat");
  return sd_bus_reply_method_return(message, "o", kSeatPath);
}

int FakeLogind::onLock(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(userdata);
  // The counter tells Lock calls from setSessionLocked(true), which leaves it alone: two calls
  // give a count of 2 and one locked session.
  self->lock_requests_.fetch_add(1);
  self->session_locked_.store(true);
  return sd_bus_reply_method_return(message, "");
}

int FakeLogind::getActiveSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                 void* userdata, sd_bus_error*) {
  const bool occupied = static_cast<FakeLogind*>(userdata)->seat_occupied_.load();
  // An object path may not be empty in D-Bus, so "/" stands for no session.
  return sd_bus_message_append(reply, "(so)", occupied ? "c1" : "", occupied ? kSessionPath : "/");
}

int FakeLogind::getLockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                              void* userdata, sd_bus_error*) {
  const int locked = static_cast<FakeLogind*>(userdata)->session_locked_.load() ? 1 : 0;
  return sd_bus_message_append(reply, "b", locked);
}

void FakeLogind::serve() {
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, bus_.address().c_str());
  sd_bus_set_bus_client(bus, 1);
  // Descriptor passing is agreed while connecting, so this has to precede sd_bus_start; the "h"
  // reply of Inhibit depends on it.
  sd_bus_negotiate_fds(bus, 1);
  if (sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return;
  }
  // The tables are static because sd-bus keeps pointers to them after registration.
  static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("HandleLidSwitch", "s", getLidSwitch, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("HandleLidSwitchExternalPower", "s", getLidSwitchExternalPower, 0,
                      SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("LidClosed", "b", getLidClosed, 0, 0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, 0),
      SD_BUS_METHOD("GetSessionByPID", "u", "o", onGetSessionByPid, 0),
      SD_BUS_METHOD("GetSeat", "s", "o", onGetSeat, 0),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable kSeatVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveSession", "(so)", getActiveSession, 0, 0),
      SD_BUS_VTABLE_END,
  };
  // With flags 0 and no signal sent, a client learns of a changed LockedHint only by reading it
  // again.
  static const sd_bus_vtable kSessionVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LockedHint", "b", getLockedHint, 0, 0),
      SD_BUS_METHOD("Lock", "", "", onLock, 0),
      SD_BUS_VTABLE_END,
  };
  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           kVtable, this);
  sd_bus_add_object_vtable(bus, nullptr, kSeatPath, "org.freedesktop.login1.Seat", kSeatVtable, this);
  sd_bus_add_object_vtable(bus, nullptr, kSessionPath, "org.freedesktop.login1.Session", kSessionVtable, this);
  // The name is requested after the objects are registered, so a client that sees it finds them
  // all.
  sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  ready_.store(true);
  while (!stopping_.load()) {
    const int rc = sd_bus_process(bus, nullptr);
    if (rc < 0) break;
    // A result of 0 means nothing is pending; the wait is limited to 100000 microseconds so that
    // stopping_ is looked at again. After a positive result the loop goes on at once, as more may
    // be queued.
    if (rc == 0) sd_bus_wait(bus, 100000);
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace test_support
