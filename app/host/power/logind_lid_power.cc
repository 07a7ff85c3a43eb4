// LidPower over logind (sd-bus on the system bus, which honours DBUS_SYSTEM_BUS_ADDRESS): the
// actions come from the Manager's HandleLidSwitch* properties, "do nothing" is a held
// "handle-lid-switch" block inhibitor, and the scheme is /etc/machine-id.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/host/power/lid_action.h"

namespace tvl {
namespace {

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";

uint32_t actionIndex(const std::string& action) {
  if (action == "ignore") return 0;
  if (action == "hibernate") return 2;
  if (action == "poweroff") return 3;
  return 1;  // suspend and the other sleep or lock actions
}

class LogindLidPower final : public LidPower {
 public:
  explicit LogindLidPower(sd_bus* bus) : bus_(bus) {}
  ~LogindLidPower() override {
    if (inhibitor_ >= 0) close(inhibitor_);
    sd_bus_flush_close_unref(bus_);
  }

  std::optional<PowerScheme> activeScheme() override {
    std::ifstream file("/etc/machine-id");
    std::string text;
    if (!(file >> text) || text.size() != 32) return std::nullopt;
    PowerScheme scheme{};
    for (size_t i = 0; i < scheme.size(); ++i) {
      unsigned value = 0;
      if (sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return std::nullopt;
      scheme[i] = static_cast<uint8_t>(value);
    }
    return scheme;
  }

  bool readIndexes(uint32_t* ac, uint32_t* dc) override {
    std::string external, battery;
    if (!readProperty("HandleLidSwitchExternalPower", &external) ||
        !readProperty("HandleLidSwitch", &battery)) {
      return false;
    }
    *ac = actionIndex(external);
    *dc = actionIndex(battery);
    return true;
  }

  void writeIndexes(const PowerScheme&, uint32_t ac, uint32_t dc, int* ac_result, int* dc_result,
                    int* apply_result) override {
    *dc_result = 0;
    *apply_result = 0;
    if (ac == 0 && dc == 0) {
      *ac_result = inhibitor_ >= 0 ? 0 : inhibit();
    } else {
      // Letting the inhibitor go puts logind's own actions back in force.
      if (inhibitor_ >= 0) close(inhibitor_);
      inhibitor_ = -1;
      *ac_result = 0;
    }
  }

 private:
  bool readProperty(const char* name, std::string* value) {
    char* text = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int rc = sd_bus_get_property_string(bus_, kLogin, kManagerPath, kManager, name, &error, &text);
    sd_bus_error_free(&error);
    if (rc < 0 || !text) return false;
    *value = text;
    free(text);
    return true;
  }

  int inhibit() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int rc = sd_bus_call_method(bus_, kLogin, kManagerPath, kManager, "Inhibit", &error, &reply, "ssss",
                                "handle-lid-switch", "Tovrela", "A remote session controls this machine",
                                "block");
    sd_bus_error_free(&error);
    if (rc >= 0) {
      int fd = -1;
      rc = sd_bus_message_read(reply, "h", &fd);
      if (rc >= 0) {
        inhibitor_ = fcntl_dup(fd);
        rc = inhibitor_ >= 0 ? 0 : -errno;
      }
    }
    sd_bus_message_unref(reply);
    return rc < 0 ? -rc : 0;
  }

  // The descriptor belongs to the message; keep a copy of our own.
  static int fcntl_dup(int fd) { return fd >= 0 ? dup(fd) : -1; }

  sd_bus* bus_;
  int inhibitor_ = -1;
};

}  // namespace

std::unique_ptr<LidPower> createLogindLidPower() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  return std::make_unique<LogindLidPower>(bus);
}

}  // namespace tvl
