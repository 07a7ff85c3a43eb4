// The lid state from logind's Manager over sd-bus on the system bus (DBUS_SYSTEM_BUS_ADDRESS is
// honoured).
#include "app/host/power/lid_switch.h"

#include <systemd/sd-bus.h>

namespace tvl {

namespace {

class LogindLidSwitch final : public LidSwitchSource {
 public:
  explicit LogindLidSwitch(sd_bus* bus) : bus_(bus) {}
  ~LogindLidSwitch() override { sd_bus_flush_close_unref(bus_); }

  std::optional<bool> lidClosed() override {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_get_property(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "LidClosed", &error, &reply, "b");
    sd_bus_error_free(&error);
    std::optional<bool> closed;
    int value = 0;
    if (rc >= 0 && sd_bus_message_read(reply, "b", &value) >= 0) closed = value != 0;
    sd_bus_message_unref(reply);
    return closed;
  }

 private:
  sd_bus* bus_;
};

}  // namespace

std::unique_ptr<LidSwitchSource> createLogindLidSwitch() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  return std::make_unique<LogindLidSwitch>(bus);
}

LidSwitchWatcher::LidSwitchWatcher(std::unique_ptr<LidSwitchSource> source)
    : source_(std::move(source)), connect_tried_(source_ != nullptr) {}

void LidSwitchWatcher::poll(const std::function<void(bool closed)>& report) {
  if (!source_ && !connect_tried_) {
    connect_tried_ = true;
    source_ = createLogindLidSwitch();
  }
  if (!source_) return;
  const std::optional<bool> closed = source_->lidClosed();
  if (!closed || closed == last_) return;
  last_ = closed;
  report(*closed);
}

}  // namespace tvl
