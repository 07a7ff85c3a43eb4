#include "app/host/lock/screen_lock.h"

#include <mutex>

#include "app/core/app_settings.h"
#include "platform/session_lock.h"

namespace tvl {
namespace {

class SystemLockScreen final : public LockScreenSystem {
 public:
  explicit SystemLockScreen(std::string display_name) : display_name_(std::move(display_name)) {}

  bool sessionLocked() override {
    platform::LockState state = platform::logindSessionLockState();
    if (state == platform::LockState::kUnknown) state = platform::screenSaverLockState(display_name_);
    return state != platform::LockState::kUnlocked;
  }

  bool lockSession() override { return platform::lockLogindSession() == 0; }

  std::vector<platform::KeyLevels> keyLevels() override {
    std::optional<std::vector<platform::KeyLevels>> keys = platform::currentGroupKeyLevels(display_name_);
    return keys ? std::move(*keys) : std::vector<platform::KeyLevels>();
  }

 private:
  const std::string display_name_;
};

// Never destroyed: a detached unlock worker may still use them while the process exits.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<LockScreenSystem> system;  // guarded by mutex
};
Installed& installed() {
  static auto* const state = new Installed();
  return *state;
}

}  // namespace

std::unique_ptr<LockScreenSystem> createLockScreenSystem(const std::string& display_name) {
  return std::make_unique<SystemLockScreen>(display_name);
}

void setLockScreenSystem(std::unique_ptr<LockScreenSystem> system) {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.system = std::move(system);
}

std::shared_ptr<LockScreenSystem> lockScreenSystem() {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.system) state.system = createLockScreenSystem();
  return state.system;
}

bool isSessionLocked() {
  return lockScreenSystem()->sessionLocked();
}

bool lockWorkstation() {
  return lockScreenSystem()->lockSession();
}

bool canTypeOnLockScreen() {
  return isRunningAsSystem();
}

}  // namespace tvl
