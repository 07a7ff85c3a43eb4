#include "app/host/lock/remote_unlock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/app_settings.h"
#include "platform/registry_store.h"
#include "platform/sealing.h"
#include "tests/app/host/lock/lock_fixture.h"
#include "tests/support/temp_known_folders.h"

namespace tvl {
namespace {

using Keys = std::vector<std::pair<uint16_t, bool>>;

class RemoteUnlockTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    platform::setUserContext(&context_);
    setLockScreenSystem(std::make_unique<FakeLockScreen>(&lock_));
    setRemoteUnlockPause([](UnlockPause) {});
  }
  void TearDown() override {
    setRemoteUnlockPause(nullptr);
    setLockScreenSystem(nullptr);
    platform::setUserContext(nullptr);
    TempKnownFolders::TearDown();
  }

  void setRaw(platform::RegistryType type, const std::string& data) {
    std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(true);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->store->setValue(key->path, kRemoteUnlockValueName, type, data), 0);
  }
  std::string raw() {
    std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(false);
    platform::RegistryValue value;
    if (!key || key->store->getValue(key->path, kRemoteUnlockValueName, &value) != 0) return "";
    return value.data;
  }

  std::pair<bool, std::string> unlock(UnlockRecorder& recorder) {
    startRemoteUnlock(recorder.keyFunction(), recorder.eraseFunction(), recorder.outcomeFunction());
    std::optional<std::pair<bool, std::string>> outcome = recorder.waitOutcome();
    EXPECT_TRUE(outcome) << "no outcome";
    return outcome.value_or(std::make_pair(false, std::string("(none)")));
  }

  FakeUserContext context_;
  FakeLockScreen::State lock_;
};

TEST_F(RemoteUnlockTest, StoresSealedAndLoadsBack) {
  EXPECT_FALSE(hasRemoteUnlockSecret());
  EXPECT_EQ(loadRemoteUnlockPassword(), u"");
  const std::u16string password = u"Pa\u00DF w\u00F6rt \u4E2D\U0001F600";
  ASSERT_TRUE(storeRemoteUnlockPassword(password));
  EXPECT_TRUE(hasRemoteUnlockSecret());
  EXPECT_EQ(loadRemoteUnlockPassword(), password);

  // At rest only the sealed form, with its description.
  const std::string blob = raw();
  EXPECT_EQ(blob.find("Pa"), std::string::npos);
  std::string plain, description;
  EXPECT_NE(platform::unseal(blob, "", platform::SealScope::kUser, &plain), 0);  // entropy is bound

  // Another password replaces it; an empty one turns the feature off, also a second time.
  ASSERT_TRUE(storeRemoteUnlockPassword(u"x"));
  EXPECT_EQ(loadRemoteUnlockPassword(), u"x");
  EXPECT_TRUE(storeRemoteUnlockPassword(u""));
  EXPECT_FALSE(hasRemoteUnlockSecret());
  EXPECT_TRUE(storeRemoteUnlockPassword(u""));
}

TEST_F(RemoteUnlockTest, OnlyBinaryValuesOfAllowedSizeCount) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"secret"));
  const std::string blob = raw();
  struct Case {
    platform::RegistryType type;
    std::string data;
    bool has;
  };
  const Case cases[] = {
      {platform::RegistryType::kBinary, blob, true},
      {platform::RegistryType::kSz, blob, false},
      {platform::RegistryType::kBinary, "", false},
      {platform::RegistryType::kBinary, std::string(65536, 'x'), false},
  };
  for (const Case& c : cases) {
    setRaw(c.type, c.data);
    EXPECT_EQ(hasRemoteUnlockSecret(), c.has) << c.data.size();
    EXPECT_EQ(loadRemoteUnlockPassword(), c.has ? u"secret" : u"") << c.data.size();
  }
  // A blob that does not unseal (altered, or from another machine) is a value but no password.
  std::string altered = blob;
  altered[altered.size() - 1] ^= 1;
  setRaw(platform::RegistryType::kBinary, altered);
  EXPECT_TRUE(hasRemoteUnlockSecret());
  EXPECT_EQ(loadRemoteUnlockPassword(), u"");
}

TEST_F(RemoteUnlockTest, TheHostAsRootReadsWhatTheConsoleUserStored) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"console"));
  context_.system = true;
  context_.console_folder = config_;
  setEnv("XDG_CONFIG_HOME", root_ + "/root-config");  // root's own folder is somewhere else
  EXPECT_TRUE(hasRemoteUnlockSecret());
  EXPECT_EQ(loadRemoteUnlockPassword(), u"console");
  // Nobody at the console: nothing to read.
  context_.console_folder = std::nullopt;
  EXPECT_FALSE(hasRemoteUnlockSecret());
  EXPECT_FALSE(storeRemoteUnlockPassword(u"x"));
}

TEST_F(RemoteUnlockTest, TypesThePasswordWithShiftOnlyAroundUpperCaseThenChecks) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"aB1!"));
  int checks_after_enter = 0;
  setRemoteUnlockPause([&](UnlockPause pause) {
    if (pause == UnlockPause::kBeforeCheck && ++checks_after_enter == 3) lock_.locked = false;
  });
  UnlockRecorder recorder;
  EXPECT_EQ(unlock(recorder), std::make_pair(true, std::string()));
  const Keys expected = {
      {0x11, true}, {0x11, false},                                              // Ctrl wakes the lock screen
      {0x41, true}, {0x41, false},                                              // a
      {0x10, true}, {0x42, true}, {0x42, false}, {0x10, false},                 // B
      {0x31, true}, {0x31, false},                                              // 1
      {0x10, true}, {0x31, true}, {0x31, false}, {0x10, false},                 // !
      {0x0D, true}, {0x0D, false},                                              // Enter
  };
  EXPECT_EQ(recorder.keys(), expected);
  EXPECT_EQ(checks_after_enter, 3);
}

TEST_F(RemoteUnlockTest, OutcomeWords) {
  // No password stored.
  {
    UnlockRecorder recorder;
    EXPECT_EQ(unlock(recorder), std::make_pair(false, std::string("disabled")));
    EXPECT_TRUE(recorder.keys().empty());
  }
  ASSERT_TRUE(storeRemoteUnlockPassword(u"abc"));
  // Not locked: nothing is typed.
  {
    lock_.locked = false;
    UnlockRecorder recorder;
    EXPECT_EQ(unlock(recorder), std::make_pair(false, std::string("not-locked")));
    EXPECT_TRUE(recorder.keys().empty());
    lock_.locked = true;
  }
  // Wrong password: Enter, then 16 checks, still locked.
  {
    int checks = 0;
    setRemoteUnlockPause([&](UnlockPause pause) { checks += pause == UnlockPause::kBeforeCheck; });
    UnlockRecorder recorder;
    EXPECT_EQ(unlock(recorder), std::make_pair(false, std::string("failed")));
    EXPECT_EQ(recorder.presses(), (std::vector<uint16_t>{0x11, 'A', 'B', 'C', 0x0D}));
    EXPECT_EQ(checks, 16);
    setRemoteUnlockPause([](UnlockPause) {});
  }
  // A character off the layout: the ones before it are typed, Enter is not.
  {
    ASSERT_TRUE(storeRemoteUnlockPassword(u"ab\u00E9c"));
    UnlockRecorder recorder;
    EXPECT_EQ(unlock(recorder), std::make_pair(false, std::string("failed")));
    EXPECT_EQ(recorder.presses(), (std::vector<uint16_t>{0x11, 'A', 'B'}));
  }
  // A blob that does not unseal.
  {
    std::string blob = raw();
    blob[blob.size() - 1] ^= 1;
    setRaw(platform::RegistryType::kBinary, blob);
    UnlockRecorder recorder;
    EXPECT_EQ(unlock(recorder), std::make_pair(false, std::string("disabled")));
    EXPECT_TRUE(recorder.keys().empty());
  }
}

TEST_F(RemoteUnlockTest, UnlockedDuringTheWaitTypesNothing) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"hunter2"));
  // The user unlocks at the machine while the worker waits after Ctrl.
  setRemoteUnlockPause([&](UnlockPause pause) {
    if (pause == UnlockPause::kAfterControl) lock_.locked = false;
  });
  UnlockRecorder recorder;
  EXPECT_EQ(unlock(recorder), std::make_pair(false, std::string("not-locked")));
  EXPECT_EQ(recorder.presses(), (std::vector<uint16_t>{0x11}));
}

// A key function that refuses a key (the session that asked has ended) stops the unlock there:
// no key is tried after it, whichever key of the sequence it was, and the characters that went
// into the lock screen's field are erased with one Backspace each; the word says whether any were.
TEST_F(RemoteUnlockTest, ARefusedKeyCallsTheUnlockOffAndErasesWhatItTyped) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"aB"));
  const Keys all = {{0x11, true}, {0x11, false}, {0x41, true}, {0x41, false}, {0x10, true},
                    {0x42, true}, {0x42, false}, {0x10, false}, {0x0D, true}, {0x0D, false}};
  using Erases = std::vector<std::pair<uint16_t, size_t>>;
  struct Case {
    const char* name;
    size_t refused;  // index into `all` of the first refused key
    Erases erases;
    const char* word;
  };
  const Case cases[] = {
      {"the wake-up key", 0, {}, "cancelled"},
      {"the first character", 2, {}, "cancelled"},
      {"the first character's release", 3, {{0x08, 1}}, "cancelled-cleared"},
      {"Shift", 4, {{0x08, 1}}, "cancelled-cleared"},
      {"a shifted key", 5, {{0x08, 1}}, "cancelled-cleared"},
      {"Shift's release after a shifted key", 7, {{0x08, 2}}, "cancelled-cleared"},
      {"Enter", 8, {{0x08, 2}}, "cancelled-cleared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnlockRecorder accepted;
    std::mutex mutex;
    size_t tried = 0;  // guarded by mutex
    UnlockKeyFunction record = accepted.keyFunction();
    startRemoteUnlock(
        [&](uint16_t vk, bool down) {
          std::lock_guard<std::mutex> lock(mutex);
          if (tried++ >= c.refused) return false;
          return record(vk, down);
        },
        accepted.eraseFunction(), accepted.outcomeFunction());
    const std::optional<std::pair<bool, std::string>> outcome = accepted.waitOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::make_pair(false, std::string(c.word)));
    EXPECT_EQ(accepted.keys(), Keys(all.begin(), all.begin() + c.refused));
    EXPECT_EQ(accepted.erases(), c.erases);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(tried, c.refused + 1);
  }
}

// Once the session is no longer locked the field has gone; Backspaces would reach whatever
// window has the focus. Nothing was cleared, and the word does not say so.
TEST_F(RemoteUnlockTest, ACancelledUnlockErasesNothingOnceTheSessionIsUnlocked) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"abc"));
  UnlockRecorder recorder;
  UnlockKeyFunction record = recorder.keyFunction();
  startRemoteUnlock(
      [&](uint16_t vk, bool down) {
        if (vk == 'C') {
          lock_.locked = false;  // the user unlocked at the machine, and the session ended
          return false;
        }
        return record(vk, down);
      },
      recorder.eraseFunction(), recorder.outcomeFunction());
  const std::optional<std::pair<bool, std::string>> outcome = recorder.waitOutcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::make_pair(false, std::string("cancelled")));
  EXPECT_TRUE(recorder.erases().empty());
}

// An erase whose check went unanswered leaves what the cancelled unlock typed in the field. The
// next unlock on that lock screen erases it, under a checked erase of its own, before it types;
// when that erase does not go through it types nothing, and what is left stays left only while
// the session is still locked. An unlock that finds the session unlocked (the user unlocked at the
// machine) forgets it: the product keeps one lock-screen object, and the field of the next lock
// starts empty.
TEST_F(RemoteUnlockTest, WhatAnUnansweredEraseLeftIsErasedBeforeTheNextUnlockTypes) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"abc"));
  setRemoteUnlockPause([&](UnlockPause pause) {
    if (pause == UnlockPause::kBeforeCheck) lock_.locked = false;  // the password was accepted
  });
  using Erases = std::vector<std::pair<uint16_t, size_t>>;
  enum class Erase { kGoesThrough, kFindsTheSessionUnlocked, kGoesUnanswered, kNotTriedTheSessionIsUnlocked };
  struct Case {
    const char* name;
    Erase erase;  // of the next unlock
    std::pair<bool, std::string> outcome;
    std::vector<uint16_t> presses;
    Erases erases_by_the_one_after;
  };
  const Case cases[] = {
      {"erased", Erase::kGoesThrough, {true, ""}, {0x11, 'A', 'B', 'C', 0x0D}, {}},
      {"unlocked by then", Erase::kFindsTheSessionUnlocked, {false, "not-locked"}, {0x11}, {}},
      {"unanswered again", Erase::kGoesUnanswered, {false, "failed"}, {0x11}, {{0x08, 2}}},
      {"unlocked at the machine first", Erase::kNotTriedTheSessionIsUnlocked, {false, "not-locked"}, {}, {}},
  };
  const auto outcomeOf = [](UnlockRecorder& recorder) {
    return recorder.waitOutcome().value_or(std::make_pair(false, std::string("(none)")));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lock_.locked = true;
    setLockScreenSystem(std::make_unique<FakeLockScreen>(&lock_));
    UnlockRecorder cancelled;
    UnlockKeyFunction record = cancelled.keyFunction();
    startRemoteUnlock([&](uint16_t vk, bool down) { return vk != 'C' && record(vk, down); },
                      [](uint16_t, size_t, const std::function<bool()>&) { return false; },
                      cancelled.outcomeFunction());
    ASSERT_EQ(outcomeOf(cancelled), std::make_pair(false, std::string("cancelled")));

    if (c.erase == Erase::kNotTriedTheSessionIsUnlocked) lock_.locked = false;
    UnlockRecorder next;
    startRemoteUnlock(next.keyFunction(),
                      next.eraseFunction([&](uint16_t, size_t, const std::function<bool()>& check) {
                        if (c.erase == Erase::kGoesUnanswered) return false;
                        if (c.erase == Erase::kFindsTheSessionUnlocked) lock_.locked = false;
                        return check();
                      }),
                      next.outcomeFunction());
    EXPECT_EQ(outcomeOf(next), c.outcome);
    EXPECT_EQ(next.presses(), c.presses);
    const Erases erased_first = c.erase == Erase::kGoesThrough ? Erases{{0x08, 2}} : Erases{};
    EXPECT_EQ(next.erases(), erased_first);

    lock_.locked = true;
    UnlockRecorder after;
    EXPECT_EQ(unlock(after), std::make_pair(true, std::string()));
    EXPECT_EQ(after.erases(), c.erases_by_the_one_after);
  }
}

// What a cancelled unlock left in the field belongs to that lock. The user unlocks at the machine
// and it locks again with no remote unlock between: the host's tick saw the session unlocked, and
// the next remote unlock types no Backspace into the new lock's empty field. A tick that finds the
// session still locked keeps what was left for the next unlock to erase.
TEST_F(RemoteUnlockTest, WhatWasLeftInTheFieldGoesWithTheLockTheTickSawEnd) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"abc"));
  setRemoteUnlockPause([&](UnlockPause pause) {
    if (pause == UnlockPause::kBeforeCheck) lock_.locked = false;  // the password was accepted
  });
  using Erases = std::vector<std::pair<uint16_t, size_t>>;
  struct Case {
    const char* name;
    bool unlocked_at_the_machine;  // before the tick
    Erases erases_by_the_next_unlock;
  };
  const Case cases[] = {
      {"unlocked at the machine, then locked again", true, {}},
      {"locked all along", false, {{0x08, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lock_.locked = true;
    setLockScreenSystem(std::make_unique<FakeLockScreen>(&lock_));
    // 'a' and 'b' go into the field, and the erase's check goes unanswered.
    UnlockRecorder cancelled;
    UnlockKeyFunction record = cancelled.keyFunction();
    startRemoteUnlock([&](uint16_t vk, bool down) { return vk != 'C' && record(vk, down); },
                      [](uint16_t, size_t, const std::function<bool()>&) { return false; },
                      cancelled.outcomeFunction());
    ASSERT_EQ(cancelled.waitOutcome(), std::make_pair(false, std::string("cancelled")));

    if (c.unlocked_at_the_machine) lock_.locked = false;
    const int checks = lock_.checks;
    EXPECT_TRUE(forgetLeftInFieldOnceUnlocked()) << "the lock state did not answer in time";
    EXPECT_EQ(lock_.checks, checks + 1) << "the tick did not ask the lock screen";
    lock_.locked = true;

    UnlockRecorder next;
    EXPECT_EQ(unlock(next), std::make_pair(true, std::string()));
    EXPECT_EQ(next.erases(), c.erases_by_the_next_unlock);
    EXPECT_EQ(next.presses(), (std::vector<uint16_t>{0x11, 'A', 'B', 'C', 0x0D}));
    // Nothing left: the tick asks nothing.
    const int after = lock_.checks;
    EXPECT_TRUE(forgetLeftInFieldOnceUnlocked());
    EXPECT_EQ(lock_.checks, after);
  }
}

// With Enter down the lock screen has the password: a refused release (the session ended just
// then) does not cancel the unlock, which goes on to the lock screen's answer.
TEST_F(RemoteUnlockTest, AnEnterThatWentDownIsFollowedToTheAnswer) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"ab"));
  int checks = 0;
  setRemoteUnlockPause([&](UnlockPause pause) {
    if (pause == UnlockPause::kBeforeCheck && ++checks == 2) lock_.locked = false;
  });
  UnlockRecorder recorder;
  UnlockKeyFunction record = recorder.keyFunction();
  startRemoteUnlock(
      [&](uint16_t vk, bool down) {
        record(vk, down);
        return !(vk == 0x0D && !down);
      },
      recorder.eraseFunction(), recorder.outcomeFunction());
  const std::optional<std::pair<bool, std::string>> outcome = recorder.waitOutcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::make_pair(true, std::string()));
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(recorder.erases().empty());
}

TEST_F(RemoteUnlockTest, WaitingForWorkersEndsWhenTheLastHasFinished) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"ab"));
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  setRemoteUnlockPause([&](UnlockPause pause) {
    if (pause != UnlockPause::kAfterControl) return;
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
  });
  UnlockRecorder recorder;
  startRemoteUnlock(recorder.keyFunction(), recorder.eraseFunction(), recorder.outcomeFunction());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  EXPECT_FALSE(waitRemoteUnlocksFinished(50)) << "a worker held after Ctrl counted as finished";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(waitRemoteUnlocksFinished(60000));
  // Finished comes before the outcome is handed on: whoever acts on the outcome finds it so.
  ASSERT_TRUE(recorder.waitOutcome());
}

TEST_F(RemoteUnlockTest, ASecondRequestWaitsForTheFirst) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"ab"));
  // The first worker stops after its first character until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  bool first_held = false;
  bool release = false;
  setRemoteUnlockPause([&](UnlockPause pause) {
    if (pause != UnlockPause::kAfterCharacter) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (first_held) return;
    first_held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
  });
  UnlockRecorder first;
  UnlockRecorder second;
  // One shared key log shows whether the two ever interleave.
  UnlockRecorder shared;
  startRemoteUnlock(shared.keyFunction(first.keyFunction()), first.eraseFunction(), first.outcomeFunction());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return first_held; }));
  }
  startRemoteUnlock(shared.keyFunction(second.keyFunction()), second.eraseFunction(), second.outcomeFunction());
  // The second has not typed while the first holds: give it every chance by waiting on the
  // first's outcome only after releasing.
  EXPECT_FALSE(second.waitOutcome(std::chrono::milliseconds(200)));
  EXPECT_TRUE(second.keys().empty());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(first.waitOutcome());
  ASSERT_TRUE(second.waitOutcome());
  const std::vector<uint16_t> one = {0x11, 'A', 'B', 0x0D};
  std::vector<uint16_t> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(shared.presses(), both);
}

}  // namespace
}  // namespace tvl
