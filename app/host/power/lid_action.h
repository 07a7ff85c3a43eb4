// Keeps a closed lid from suspending a controlled host. The lid action is logind's: while a
// controller is connected the host holds a "handle-lid-switch" block inhibitor, which makes
// the action "ignore" (index 0); the actions in force before (HandleLidSwitchExternalPower as
// AC, HandleLidSwitch as DC: ignore 0, suspend 1, hibernate 2, poweroff 3, others 1) and the
// "scheme" (the machine id) are saved in the machine registry (SOFTWARE\Tovrela\LidAction)
// until they are in force again, so a host that died puts them back at its next start.
//
// Called on the host's UI thread and at start-up; the sink is installed once before any call.
#ifndef APP_HOST_POWER_LID_ACTION_H_
#define APP_HOST_POWER_LID_ACTION_H_

#include <stdint.h>

#include <array>
#include <memory>
#include <optional>

#include "platform/registry_store.h"

namespace tvl {

inline constexpr char kLidActionKey[] = "SOFTWARE\\Tovrela\\LidAction";

using PowerScheme = std::array<uint8_t, 16>;

struct LidActionRecord {
  PowerScheme scheme{};
  uint32_t ac = 0;
  uint32_t dc = 0;
};

// What the lid module needs of the power manager.
class LidPower {
 public:
  virtual ~LidPower() = default;
  virtual std::optional<PowerScheme> activeScheme() = 0;
  // The lid-close action indexes on mains and on battery.
  virtual bool readIndexes(uint32_t* ac, uint32_t* dc) = 0;
  // Index 0 on both holds the inhibitor; anything else lets it go (the saved actions are the
  // power manager's own again). 0 on success, else an errno value, for each of the three steps.
  virtual void writeIndexes(const PowerScheme& scheme, uint32_t ac, uint32_t dc, int* ac_result,
                            int* dc_result, int* apply_result) = 0;
};

// logind on the system bus; nullptr when unreachable.
std::unique_ptr<LidPower> createLogindLidPower();
void setLidPower(std::unique_ptr<LidPower> power);
void setLidRegistry(std::unique_ptr<platform::RegistryStore> registry);

using LidLogger = void (*)(const char* line);
void setLidLogger(LidLogger sink);
void logLid(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool readLidActionRecord(LidActionRecord* record);
bool writeLidAction(const PowerScheme& scheme, uint32_t ac, uint32_t dc);
void disableLidSleepForSession();
void restoreLidAction();
void restoreLeftoverLidAction();

}  // namespace tvl

#endif  // APP_HOST_POWER_LID_ACTION_H_
