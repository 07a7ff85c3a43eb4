#include "app/host/lock/remote_unlock.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/core/app_settings.h"
#include "app/host/lock/key_scan.h"
#include "app/host/lock/screen_lock.h"
#include "app/ui/window/virtual_keys.h"
#include "platform/registry_store.h"
#include "platform/sealing.h"

namespace tvl {
namespace {

// Bound to every blob as entropy: a blob sealed for another purpose does not open here.
constexpr std::string_view kSealEntropy = "Tovrela.RemoteUnlock.v01";
static_assert(kSealEntropy.size() == 24);

constexpr size_t kMaxSecretBytes = 65535;
constexpr int kLockChecks = 16;

std::mutex pause_mutex;
std::function<void(UnlockPause)> pause_override;  // guarded by pause_mutex

// Held by the worker that types; a later request waits for it. Never destroyed: a detached
// worker may still hold it while the process exits.
std::mutex& typingMutex() {
  static auto* const mutex = new std::mutex();
  return *mutex;
}

// The workers started and not finished. Never destroyed, as above.
struct RunningWorkers {
  std::mutex mutex;
  std::condition_variable finished;
  size_t count = 0;  // guarded by mutex
};

RunningWorkers& runningWorkers() {
  static auto* const workers = new RunningWorkers();
  return *workers;
}

// What a cancelled unlock typed and could not take back, its erase's check having gone
// unanswered: it stays in the field of that lock screen until the next unlock there erases it.
// It belongs to that one lock. Whoever finds the session unlocked (an unlock, or the host's tick
// in forgetLeftInFieldOnceUnlocked) forgets it: the field went with that lock, and the process
// keeps one lock-screen object across locks, so the object alone does not tell the next lock's
// empty field from this one.
// Guarded by typingMutex(). Never destroyed, as above.
struct LeftInField {
  std::weak_ptr<LockScreenSystem> screen;
  size_t count = 0;
  uint64_t serial = 0;  // of the record: a late answer forgets only the record it was asked for
};

LeftInField& leftInField() {
  static auto* const left = new LeftInField();
  return *left;
}

// With typingMutex() held.
void leaveInField(const std::shared_ptr<LockScreenSystem>& system, size_t count) {
  static uint64_t last_serial = 0;
  leftInField() = {system, count, ++last_serial};
}

// How long the host's tick waits for the lock state while something is left in a field.
constexpr auto kLeftInFieldLookTime = std::chrono::milliseconds(500);

void wipe(std::string& bytes) {
  explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

void wipe(std::u16string& units) {
  explicit_bzero(units.data(), units.size() * sizeof(char16_t));
  units.clear();
}

platform::SealKey sealKey() {
  AppSettingsLocation location;
  if (appSettingsKeyPath(&location) && !location.userConfigFolder.empty()) {
    return platform::SealKey::userAt(location.userConfigFolder);
  }
  return platform::SealKey(platform::SealScope::kUser);
}

bool readSecretBlob(std::string* blob) {
  std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(false);
  if (!key) return false;
  platform::RegistryValue value;
  if (key->store->getValue(key->path, kRemoteUnlockValueName, &value) != 0) return false;
  if (value.type != platform::RegistryType::kBinary || value.data.empty() || value.data.size() > kMaxSecretBytes) {
    return false;
  }
  *blob = std::move(value.data);
  return true;
}

void pauseFor(const std::function<void(UnlockPause)>& pause, UnlockPause what) {
  if (pause) {
    pause(what);
    return;
  }
  const int ms = what == UnlockPause::kAfterControl ? 1500 : what == UnlockPause::kAfterCharacter ? 25 : 500;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool tap(const UnlockKeyFunction& key, uint16_t vk) {
  return key(vk, true) && key(vk, false);
}

// One character of the password, with Shift around it when its key needs it; false when a key
// was refused. `*pressed` tells whether the character's own key went down, which put the
// character into the field.
bool typeCharacter(const UnlockKeyFunction& key, int16_t scan, bool* pressed) {
  const uint16_t vk = static_cast<uint16_t>(scan & 0xFF);
  const bool shift = scan & kKeyScanShift;
  *pressed = false;
  if (shift && !key(kVkShift, true)) return false;
  if (!key(vk, true)) return false;
  *pressed = true;
  // A refused key means the session's input is gone, and with it every key it held.
  if (!key(vk, false)) return false;
  return !shift || key(kVkShift, false);
}

enum class EraseResult { kErased, kUnlocked, kUnanswered };

// Takes `count` characters back from the lock screen's field. Once the session is no longer
// locked the field is gone, and the keys would reach the focused window instead, so the lock
// state is checked inside the erase, in the same hold of the input lock as its keys. The check
// may outlive the erase, so it holds what it uses; it tells the worker when it found the session
// unlocked, which is the one refusal after which nothing is left in a field.
EraseResult eraseChecked(const UnlockEraseFunction& erase, const std::shared_ptr<LockScreenSystem>& system,
                         size_t count) {
  auto found_unlocked = std::make_shared<std::atomic<bool>>(false);
  const bool erased = erase && erase(kVkBack, count, [system, found_unlocked] {
                        const bool locked = system->sessionLocked();
                        if (!locked) found_unlocked->store(true);
                        return locked;
                      });
  if (erased) return EraseResult::kErased;
  return found_unlocked->load() ? EraseResult::kUnlocked : EraseResult::kUnanswered;
}

// A cancelled unlock leaves no part of the password in the lock screen's field; what it could
// not erase is left for the next unlock to. The outcome word says whether anything was erased.
std::string eraseTyped(const UnlockEraseFunction& erase, const std::shared_ptr<LockScreenSystem>& system,
                       size_t typed) {
  if (typed == 0) return "cancelled";
  const EraseResult result = eraseChecked(erase, system, typed);
  if (result == EraseResult::kErased) return "cancelled-cleared";
  if (result == EraseResult::kUnanswered) leaveInField(system, typed);
  return "cancelled";
}

// Erases what an earlier unlock left in the field of `system`'s lock screen: typed after it, the
// password would not be the password. Empty when the field is clear, else the outcome word. A
// lock screen replaced since has a field of its own.
std::string eraseLeftInField(const UnlockEraseFunction& erase, const std::shared_ptr<LockScreenSystem>& system) {
  LeftInField& left = leftInField();
  if (left.count == 0) return "";
  if (left.screen.lock() != system) {
    left = {};
    return "";
  }
  switch (eraseChecked(erase, system, left.count)) {
    case EraseResult::kErased:
      left = {};
      return "";
    case EraseResult::kUnlocked:
      // The field went with the lock screen.
      left = {};
      return "not-locked";
    case EraseResult::kUnanswered:
      break;
  }
  return "failed";
}

// "not-locked", having forgotten what an earlier unlock left in the field: the field went with
// the lock screen.
std::string notLocked() {
  leftInField() = {};
  return "not-locked";
}

// The outcome word of one unlock; empty on success.
std::string unlock(const UnlockKeyFunction& key, const UnlockEraseFunction& erase,
                   const std::function<void(UnlockPause)>& pause) {
  std::lock_guard<std::mutex> typing(typingMutex());
  if (!hasRemoteUnlockSecret()) return "disabled";
  std::shared_ptr<LockScreenSystem> system = lockScreenSystem();
  if (!system->sessionLocked()) return notLocked();
  std::u16string password = loadRemoteUnlockPassword();
  if (password.empty()) return "disabled";
  if (!tap(key, kVkControl)) {
    wipe(password);
    return "cancelled";
  }
  pauseFor(pause, UnlockPause::kAfterControl);
  // Unlocked meanwhile: the password would land in the focused window, where the controller
  // sees it.
  if (!system->sessionLocked()) {
    wipe(password);
    return notLocked();
  }
  const std::string left_word = eraseLeftInField(erase, system);
  if (!left_word.empty()) {
    wipe(password);
    return left_word;
  }
  const std::vector<platform::KeyLevels> keys = system->keyLevels();
  std::string word;
  size_t typed = 0;
  for (char16_t unit : password) {
    const int16_t scan = scanCharacter(unit, keys);
    if (scan == -1) {
      word = "failed";
      break;
    }
    bool pressed = false;
    const bool done = typeCharacter(key, scan, &pressed);
    typed += pressed;
    if (!done) {
      word = "cancelled";
      break;
    }
    pauseFor(pause, UnlockPause::kAfterCharacter);
  }
  wipe(password);
  if (word == "cancelled") return eraseTyped(erase, system, typed);
  if (!word.empty()) return word;
  if (!key(kVkReturn, true)) return eraseTyped(erase, system, typed);
  // Enter is down: the lock screen has the password, and the unlock goes on to its answer even
  // when the release is refused (the end of the session releases the key).
  key(kVkReturn, false);
  for (int check = 0; check < kLockChecks; ++check) {
    pauseFor(pause, UnlockPause::kBeforeCheck);
    if (!system->sessionLocked()) return "";
  }
  return "failed";
}

}  // namespace

bool hasRemoteUnlockSecret() {
  std::string blob;
  return readSecretBlob(&blob);
}

std::u16string loadRemoteUnlockPassword() {
  std::string blob;
  if (!readSecretBlob(&blob)) return u"";
  std::string plain;
  if (platform::unseal(blob, kSealEntropy, sealKey(), &plain) != 0) {
    wipe(plain);
    return u"";
  }
  std::u16string password;
  password.reserve(plain.size() / 2);
  for (size_t i = 0; i + 1 < plain.size(); i += 2) {
    password.push_back(static_cast<char16_t>(static_cast<unsigned char>(plain[i]) |
                                             (static_cast<unsigned char>(plain[i + 1]) << 8)));
  }
  wipe(plain);
  return password;
}

bool storeRemoteUnlockPassword(std::u16string_view password) {
  std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(true);
  if (!key) return false;
  if (password.empty()) {
    const int rc = key->store->deleteValue(key->path, kRemoteUnlockValueName);
    return rc == 0 || rc == ENOENT;
  }
  std::string bytes;
  bytes.reserve(password.size() * 2);
  for (char16_t unit : password) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::string blob;
  const int sealed = platform::seal(bytes, kSealEntropy, kRemoteUnlockSealDescription, sealKey(), &blob);
  wipe(bytes);
  // A blob past the value's limit would read back as no password.
  if (sealed != 0 || blob.size() > kMaxSecretBytes) return false;
  return key->store->setValue(key->path, kRemoteUnlockValueName, platform::RegistryType::kBinary, blob) == 0;
}

void startRemoteUnlock(UnlockKeyFunction key, UnlockEraseFunction erase, UnlockOutcomeFunction outcome) {
  std::function<void(UnlockPause)> pause;
  {
    std::lock_guard<std::mutex> lock(pause_mutex);
    pause = pause_override;
  }
  RunningWorkers& workers = runningWorkers();
  {
    std::lock_guard<std::mutex> lock(workers.mutex);
    ++workers.count;
  }
  auto finished = [] {
    RunningWorkers& workers = runningWorkers();
    {
      std::lock_guard<std::mutex> lock(workers.mutex);
      --workers.count;
    }
    workers.finished.notify_all();
  };
  try {
    std::thread([key = std::move(key), erase = std::move(erase), outcome = std::move(outcome),
                 pause = std::move(pause), finished] {
      const std::string word = unlock(key, erase, pause);
      // Finished before the outcome goes out: whoever acts on the outcome finds the worker done.
      finished();
      if (outcome) outcome(word.empty(), word);
    }).detach();
  } catch (...) {
    finished();
    throw;
  }
}

bool waitRemoteUnlocksFinished(uint32_t timeout_ms) {
  RunningWorkers& workers = runningWorkers();
  std::unique_lock<std::mutex> lock(workers.mutex);
  return workers.finished.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return workers.count == 0; });
}

bool forgetLeftInFieldOnceUnlocked() {
  std::shared_ptr<LockScreenSystem> system;
  uint64_t serial = 0;
  {
    // An unlock that runs looks at the lock and the field itself.
    std::unique_lock<std::mutex> typing(typingMutex(), std::try_to_lock);
    if (!typing.owns_lock()) return true;
    LeftInField& left = leftInField();
    if (left.count == 0) return true;
    system = left.screen.lock();
    if (!system) {
      // A lock screen replaced since has a field of its own.
      left = {};
      return true;
    }
    serial = left.serial;
  }
  // One question at a time: the session manager may never answer one. Never destroyed, as above.
  static auto* const asking = new std::atomic<bool>(false);
  if (asking->exchange(true)) return false;
  std::packaged_task<void()> ask([system, serial] {
    if (!system->sessionLocked()) {
      std::lock_guard<std::mutex> typing(typingMutex());
      if (leftInField().serial == serial) leftInField() = {};
    }
    asking->store(false);
  });
  std::future<void> answered = ask.get_future();
  try {
    // Left running when it does not answer in time; the task owns what it uses.
    std::thread(std::move(ask)).detach();
  } catch (const std::system_error&) {
    asking->store(false);
    return false;
  }
  return answered.wait_for(kLeftInFieldLookTime) == std::future_status::ready;
}

void setRemoteUnlockPause(std::function<void(UnlockPause)> pause) {
  std::lock_guard<std::mutex> lock(pause_mutex);
  pause_override = std::move(pause);
}

}  // namespace tvl
