// When the controller instance checks the update feed, what a check's answer does, and what
// happens when the forced updater ends without installing. UI thread only; the host instance
// never checks on its own.
#ifndef APP_CORE_UPDATE_SCHEDULE_H_
#define APP_CORE_UPDATE_SCHEDULE_H_

#include <stdint.h>

#include <functional>
#include <string>

#include "app/account/update_check.h"

namespace tvl {

inline constexpr uint64_t kUpdateRecheckMs = 14400000;      // after a success
inline constexpr uint64_t kUpdateRetryMs = 600000;          // after a failure

struct UpdateScheduleState {
  uint64_t nextUpdateCheckAt = 0;
  bool updateCheckRunning = false;
  bool manualCheckRunning = false;
  std::string latestVersion;
  std::string minimumVersion;
  bool updateRequired = false;
  bool updaterRunning = false;  // set by the forced-update dialog when it starts the updater
};

UpdateScheduleState& updateScheduleState();

// Starts a feed check whose result arrives on the UI thread; checkForUpdateAsync by default.
void setUpdateChecker(std::function<void(UpdateCheckCallback)> checker);

// The main window tick's update step (controller instance only).
void updateTick();
void checkForUpdatesManually();
void onAutomaticCheckResult(const UpdateRequirement& requirement, const std::string& error);
void onManualCheckResult(const UpdateRequirement& requirement, const std::string& error);
void onForcedUpdaterClosed();

}  // namespace tvl

#endif  // APP_CORE_UPDATE_SCHEDULE_H_
