#ifndef TOVRELA_SRC_C_API_HANDLE_TABLE_H_
#define TOVRELA_SRC_C_API_HANDLE_TABLE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "c_api/in_flight_calls.h"
#include "internal/rate_limited_log.h"

namespace halvo::capi {

using SessionHandle = uint64_t;

enum class SessionKind : uint8_t { kPull = 1, kEngine = 2, kStreaming = 3 };

// Result of a handle lookup.
enum class LookupStatus { kFound = 0, kNull = 1, kStale = 2, kDestroying = 3 };

// Result of HandleTable::beginDestroy.
enum class DestroyResult { kDestroyed = 0, kFromOwnCallback = 1, kStale = 2, kInProgress = 3 };

constexpr int kDestroyWaitPeriodMs = 5000;

// A shared pointer to a session that does not own it: while one exists, the session's entry
// counts the taking thread as inside the session, so a destroy waits for it. Taken and released
// within one call or callback, never stored.
template <typename T>
using SessionRef = std::shared_ptr<T>;

// The record every live session shares with its handle slot, its event bridges and its tasks.
// It outlives the session; once `destroying` is set, every acquire fails. Any thread.
template <typename T>
class SessionEntry : public std::enable_shared_from_this<SessionEntry<T>> {
 public:
  explicit SessionEntry(std::weak_ptr<T> session) : session_(std::move(session)) {}
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;

  // The call gate: empty once a destroy began or the session is gone.
  SessionRef<T> acquire() {
    std::shared_ptr<T> strong;  // released after the mutex, in case it is the last reference
    const uint32_t thread = currentThreadId();
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroying_) return nullptr;
    strong = session_.lock();
    if (!strong) return nullptr;
    calls_.enter(thread);
    std::shared_ptr<SessionEntry> self = this->shared_from_this();
    return SessionRef<T>(strong.get(), [self = std::move(self), thread](T*) { self->calls_.leave(thread); });
  }

  void markDestroying() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!destroying_) destroyThreadId_ = currentThreadId();
    destroying_ = true;
  }

  bool destroying() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroying_;
  }

  uint32_t destroyThreadId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyThreadId_;
  }

  InFlightCalls& calls() { return calls_; }

 private:
  std::mutex mutex_;  // guards session_, destroying_ and destroyThreadId_
  std::weak_ptr<T> session_;
  bool destroying_ = false;
  uint32_t destroyThreadId_ = 0;
  InFlightCalls calls_;
};

// Logs a refused lookup (status 2 or 3) at the bounded rate of `counter`.
void logRefusal(internal::RateLimitedLog& counter, const char* caller, SessionHandle handle,
                LookupStatus status);
// The destroy export's line for `result`.
void logDestroyResult(const char* family, SessionHandle handle, DestroyResult result);
void logStillWaiting(const char* family, SessionHandle handle, int64_t pending);
// The error of a session destructor that runs on another thread than its destroy.
void logTeardownOnWrongThread(const char* typeWord, const void* entry);

// Logs when the destructor of the session that owns `entry` does not run on its destroying thread.
template <typename T>
void checkTeardownThread(SessionEntry<T>& entry, const char* typeWord) {
  if (entry.destroyThreadId() != currentThreadId()) logTeardownOnWrongThread(typeWord, &entry);
}

// The process-wide table of one kind of session: handle to slot, with generations so that a stale
// handle never reaches a newer session. The mutex is held only for slot checks and updates, never
// while a session is called and never together with an entry's mutex. Any thread.
template <typename T>
class HandleTable {
 public:
  using Entry = SessionEntry<T>;

  explicit HandleTable(SessionKind kind) : kind_(kind) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // 0 when the table is full.
  SessionHandle insert(std::shared_ptr<T> owner, std::shared_ptr<Entry> entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t index;
    if (!freeIndices_.empty()) {
      index = freeIndices_.front();
      freeIndices_.pop_front();
    } else {
      if (slots_.size() > UINT32_MAX) return 0;
      index = slots_.size();
      slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    slot.state = kLive;
    slot.owner = std::move(owner);
    slot.entry = std::move(entry);
    return index | (slot.generation << 32) | (static_cast<uint64_t>(kind_) << 56);
  }

  std::shared_ptr<Entry> findEntry(SessionHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* slot = matchingSlot(handle);
    return slot != nullptr ? slot->entry : nullptr;
  }

  SessionRef<T> acquire(SessionHandle handle, LookupStatus* status) {
    if (handle == 0) {
      *status = LookupStatus::kNull;
      return nullptr;
    }
    const std::shared_ptr<Entry> entry = findEntry(handle);
    if (!entry) {
      *status = LookupStatus::kStale;
      return nullptr;
    }
    SessionRef<T> session = entry->acquire();
    *status = session ? LookupStatus::kFound : LookupStatus::kDestroying;
    return session;
  }

  // acquire() with the refusal log for stale and destroying handles.
  SessionRef<T> acquireSession(SessionHandle handle, const char* caller) {
    LookupStatus status;
    SessionRef<T> session = acquire(handle, &status);
    if (status == LookupStatus::kStale || status == LookupStatus::kDestroying) {
      logRefusal(refusals_, caller, handle, status);
    }
    return session;
  }

  // The destroy protocol: refuse new calls, wait for the ones inside, then free the slot and run
  // the session's destructor on this thread. From inside one of the session's own calls it
  // abandons the session instead (slot left being-destroyed, session never freed).
  DestroyResult beginDestroy(SessionHandle handle, const char* family, int periodMs) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Slot* slot = matchingSlot(handle);
      if (slot == nullptr) return DestroyResult::kStale;
      if (slot->state == kDestroying) return DestroyResult::kInProgress;
      slot->state = kDestroying;
      entry = slot->entry;
    }
    entry->markDestroying();
    if (entry->calls().isInside(currentThreadId())) return DestroyResult::kFromOwnCallback;
    entry->calls().waitForOthers(periodMs, [family, handle](int64_t pending) {
      logStillWaiting(family, handle, pending);
    });
    std::shared_ptr<T> owner = freeSlot(handle);
    owner.reset();  // the last owning reference: the destructor runs here
    return DestroyResult::kDestroyed;
  }

  // Empties the slot the handle names and returns its owner; empty when it names none.
  std::shared_ptr<T> freeSlot(SessionHandle handle) {
    std::shared_ptr<T> owner;
    std::shared_ptr<Entry> entry;
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = matchingSlot(handle);
    if (slot == nullptr) return nullptr;
    owner = std::move(slot->owner);
    entry = std::move(slot->entry);
    slot->state = kFree;
    slot->generation = (slot->generation + 1) & 0xFFFFFF;
    freeIndices_.push_back(handle & 0xFFFFFFFFu);
    return owner;
  }

 private:
  static constexpr int32_t kFree = 0;
  static constexpr int32_t kLive = 1;
  static constexpr int32_t kDestroying = 2;

  struct Slot {
    int32_t state = kFree;
    uint64_t generation = 1;  // 24 bits
    std::shared_ptr<T> owner;
    std::shared_ptr<Entry> entry;
  };

  // Mutex held.
  Slot* matchingSlot(SessionHandle handle) {
    if ((handle >> 56) != static_cast<uint64_t>(kind_)) return nullptr;
    const uint64_t index = handle & 0xFFFFFFFFu;
    if (index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (slot.state == kFree || ((handle >> 32) & 0xFFFFFF) != slot.generation) return nullptr;
    return &slot;
  }

  const SessionKind kind_;
  internal::RateLimitedLog refusals_;
  std::mutex mutex_;  // guards slots_ and freeIndices_
  std::vector<Slot> slots_;
  std::deque<uint64_t> freeIndices_;
};

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_HANDLE_TABLE_H_
