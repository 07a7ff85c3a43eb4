#pragma once

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// A private D-Bus daemon (session configuration) listening on a socket in a folder of its own.
// start() returns once the daemon accepts connections: it prints its address only then. Owned by
// one test thread.
class PrivateSessionBus {
 public:
  PrivateSessionBus() = default;
  ~PrivateSessionBus() { stop(); }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  StartStatus start();
  void stop();
  // The daemon's address as it printed it, for DBUS_SESSION_BUS_ADDRESS or
  // DBUS_SYSTEM_BUS_ADDRESS; empty before start().
  const std::string& address() const { return address_; }

 private:
  TempDir temp_{"tovrela-dbus"};
  ChildProcess daemon_;
  std::string address_;
};

}  // namespace test_support
