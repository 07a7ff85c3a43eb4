// Remote unlock: the host's user stores the account password once (sealed, in the per-user
// settings); when the controller asks, a worker types it on the lock screen through the caller's
// key function, so the password never leaves the host.
//
// The password is "RemoteUnlockSecret" of the settings key: REG_BINARY of 1 to 65535 bytes, the
// sealed UTF-16LE units. It is sealed with the settings owner's user key, so the host started as
// root for the console user and the dialog running as that user reach the same secret.
//
// Every function may be called from any thread.
#ifndef APP_HOST_LOCK_REMOTE_UNLOCK_H_
#define APP_HOST_LOCK_REMOTE_UNLOCK_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

namespace tvl {

inline constexpr char kRemoteUnlockValueName[] = "RemoteUnlockSecret";
inline constexpr char kRemoteUnlockSealDescription[] = "Tovrela remote unlock";

// A stored value exists (it is not unsealed).
bool hasRemoteUnlockSecret();
// The unsealed password; empty when absent or not unsealable.
std::u16string loadRemoteUnlockPassword();
// Seals and stores `password`; an empty one deletes the value (success also when it was gone).
bool storeRemoteUnlockPassword(std::u16string_view password);

// (virtual-key code, down): injects the key; false when it refused to (the session that asked
// has ended), and the unlock then stops without another key.
using UnlockKeyFunction = std::function<bool(uint16_t vk, bool down)>;
// (virtual-key code, count, check): under one hold of the input lock, asks `check` and only when
// it holds taps the key `count` times in a row, also once the key function refuses keys; true
// when it tapped. A cancelled unlock takes back the characters it typed into the lock screen's
// field with it, whichever session holds the input by then; asked under the same hold, the
// check still holds when the keys go out, as far as any injected key could change it. A check
// that has not answered within a short bound counts as not holding and may go on running after
// the erase has returned, so it owns what it uses.
using UnlockEraseFunction = std::function<bool(uint16_t vk, size_t count, const std::function<bool()>& check)>;
// (ok, word): word is "disabled", "not-locked", "failed" (also: what an earlier unlock left in the
// field could not be erased, and nothing was typed), "cancelled" (a key was refused before Enter
// went down, and nothing was erased: nothing had gone into the field, the session was no longer
// locked, or the erase's check did not answer, and the next unlock erases what was typed before
// it types, unless the session was found unlocked meanwhile) or "cancelled-cleared" (the same,
// and what it had typed was erased) when not ok, empty when ok.
using UnlockOutcomeFunction = std::function<void(bool ok, const std::string& word)>;

// Runs the unlock on a detached thread that reports one outcome, on that thread. A request made
// while another runs waits for it, so that two workers never type at once.
void startRemoteUnlock(UnlockKeyFunction key, UnlockEraseFunction erase, UnlockOutcomeFunction outcome);
// Waits (bounded) until no unlock worker runs, the ones waiting for their turn included; true
// when none does. A worker counts as finished once the lock screen has its last key and answer.
bool waitRemoteUnlocksFinished(uint32_t timeout_ms);

// The host's one-second tick: while a cancelled unlock's characters are left in the lock
// screen's field, asks whether the session is still locked and forgets them once it is not,
// whoever unlocked it: they went with that lock, and the next lock's field starts empty. Asks
// nothing while nothing is left or an unlock runs (which looks for itself). The lock state is asked
// on a thread of its own, and the caller waits at most 500 ms for it; false when it did not
// answer by then (an answer that comes later still counts).
bool forgetLeftInFieldOnceUnlocked();

// The worker's waits: after Ctrl (1500 ms), after each character (25 ms), before each of the 16
// lock checks after Enter (500 ms).
enum class UnlockPause { kAfterControl, kAfterCharacter, kBeforeCheck };
// Tests: replaces the worker's sleeps (null: the real ones). Workers started later use it.
void setRemoteUnlockPause(std::function<void(UnlockPause)> pause);

}  // namespace tvl

#endif  // APP_HOST_LOCK_REMOTE_UNLOCK_H_
