#include "app/core/update_schedule.h"

#include "app/core/app_log.h"
#include "app/core/app_mode.h"
#include "app/core/engine_hooks.h"

namespace tvl {

namespace {

constexpr const char* kUpdateTitle = "软件更新";

std::function<void(UpdateCheckCallback)>& checkerSlot() {
  static std::function<void(UpdateCheckCallback)>* const checker = new std::function<void(UpdateCheckCallback)>();
  return *checker;
}

void startCheck(UpdateCheckCallback callback) {
  auto checker = checkerSlot();
  if (checker) {
    checker(std::move(callback));
  } else {
    checkForUpdateAsync(std::move(callback));
  }
}

void showForcedUpdateDialog() {
  auto hook = engineHooks().showForcedUpdateDialog;
  if (hook) hook();
}

void messageBox(const std::string& text, MessageBoxIcon icon) {
  auto hook = engineHooks().messageBox;
  if (hook) hook(kUpdateTitle, text, icon);
}

void store(const UpdateRequirement& requirement) {
  UpdateScheduleState& u = updateScheduleState();
  u.latestVersion = requirement.latestVersion;
  u.minimumVersion = requirement.minimumVersion;
  u.updateRequired = requirement.required;
}

}  // namespace

UpdateScheduleState& updateScheduleState() {
  static UpdateScheduleState* const state = new UpdateScheduleState();
  return *state;
}

void setUpdateChecker(std::function<void(UpdateCheckCallback)> checker) {
  checkerSlot() = std::move(checker);
}

void updateTick() {
  if (isHostMode()) return;
  UpdateScheduleState& u = updateScheduleState();
  if (u.updateRequired) {
    showForcedUpdateDialog();
    return;
  }
  if (u.updateCheckRunning || engineNow() < u.nextUpdateCheckAt) return;
  u.updateCheckRunning = true;
  startCheck(onAutomaticCheckResult);
}

void onAutomaticCheckResult(const UpdateRequirement& requirement, const std::string& error) {
  UpdateScheduleState& u = updateScheduleState();
  u.updateCheckRunning = false;
  if (!error.empty()) {
    appLog("update check failed: " + error);
    u.nextUpdateCheckAt = engineNow() + kUpdateRetryMs;
    return;
  }
  u.nextUpdateCheckAt = engineNow() + kUpdateRecheckMs;
  std::string line = std::string("update check: running ") + kAppVersion + ", latest " + requirement.latestVersion;
  line += requirement.minimumVersion.empty() ? ", no minimum" : ", minimum " + requirement.minimumVersion;
  if (requirement.required) line += " -> update required";
  appLog(line);
  store(requirement);
  showForcedUpdateDialog();
}

void checkForUpdatesManually() {
  if (isHostMode()) {
    messageBox("请从桌面的应用菜单打开 Tovrela，然后在本机设置中检查更新。", MessageBoxIcon::kNone);
    return;
  }
  UpdateScheduleState& u = updateScheduleState();
  if (u.manualCheckRunning) return;
  u.manualCheckRunning = true;
  startCheck(onManualCheckResult);
}

void onManualCheckResult(const UpdateRequirement& requirement, const std::string& error) {
  updateScheduleState().manualCheckRunning = false;
  if (!error.empty()) {
    appLog("manual update check failed: " + error);
    messageBox("暂时无法检查更新，请检查网络后重试。\n\n" + error, MessageBoxIcon::kWarning);
    return;
  }
  appLog(std::string("manual update check: running ") + kAppVersion + ", latest " + requirement.latestVersion);
  if (!versionLess(kAppVersion, requirement.latestVersion)) {
    messageBox(std::string("Tovrela ") + kAppVersion + " 已是最新版本。", MessageBoxIcon::kInformation);
    return;
  }
  if (!requirement.required) {
    auto install = engineHooks().installUpdateWithUi;
    if (install) install();
    return;
  }
  store(requirement);
  showForcedUpdateDialog();
}

void onForcedUpdaterClosed() {
  updateScheduleState().updaterRunning = false;
  auto enable = engineHooks().enableMainWindow;
  if (enable) enable();
  appLog("forced update: updater closed without installing, asking again");
  showForcedUpdateDialog();
}

}  // namespace tvl
