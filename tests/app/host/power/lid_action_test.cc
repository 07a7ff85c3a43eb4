#include "app/host/power/lid_action.h"

#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/fake_logind.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tvl {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> g_lines;
void collect(const char* line) { g_lines.emplace_back(line); }

struct PowerState {
  uint32_t ac = 1;
  uint32_t dc = 1;
  bool holding = false;
  int writes = 0;
  bool failWrite = false;
};

class FakeLidPower : public LidPower {
 public:
  explicit FakeLidPower(PowerState* state) : state_(state) {}
  std::optional<PowerScheme> activeScheme() override { return PowerScheme{1, 2, 3}; }
  bool readIndexes(uint32_t* ac, uint32_t* dc) override {
    *ac = state_->holding ? 0 : state_->ac;
    *dc = state_->holding ? 0 : state_->dc;
    return true;
  }
  void writeIndexes(const PowerScheme&, uint32_t ac, uint32_t dc, int* ac_result, int* dc_result,
                    int* apply_result) override {
    ++state_->writes;
    *ac_result = state_->failWrite ? 5 : 0;
    *dc_result = 0;
    *apply_result = 0;
    if (!state_->failWrite) state_->holding = ac == 0 && dc == 0;
  }

 private:
  PowerState* state_;
};

class LidActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<platform::RegistryStore> store;
    ASSERT_EQ(platform::RegistryStore::openFile(temp_.path() + "/machine.db", &store), 0);
    store_ = store.get();
    setLidRegistry(std::move(store));
    setLidPower(std::make_unique<FakeLidPower>(&state_));
    setLidLogger(&collect);
    g_lines.clear();
  }
  void TearDown() override {
    setLidLogger(nullptr);
    setLidPower(nullptr);
    setLidRegistry(nullptr);
  }
  test_support::TempDir temp_{"host-lid"};
  platform::RegistryStore* store_ = nullptr;
  PowerState state_;
};

TEST_F(LidActionTest, SessionsDoNotStackAndTheFirstValuesComeBack) {
  state_.ac = 2;
  state_.dc = 1;
  disableLidSleepForSession();
  disableLidSleepForSession();
  EXPECT_TRUE(state_.holding);
  EXPECT_EQ(state_.writes, 1);
  LidActionRecord record;
  ASSERT_TRUE(readLidActionRecord(&record));
  EXPECT_EQ(record.ac, 2u);
  EXPECT_EQ(record.dc, 1u);
  restoreLidAction();
  EXPECT_FALSE(state_.holding);
  EXPECT_FALSE(readLidActionRecord(&record));
  EXPECT_THAT(g_lines, ElementsAre("[lid] 被控期间合盖不睡眠(原来 插电=2 电池=1)",
                                   "[lid] 合盖动作已改回(插电=2 电池=1)"));
}

TEST_F(LidActionTest, AlreadyDoingNothingWritesNothing) {
  state_.ac = 0;
  state_.dc = 0;
  disableLidSleepForSession();
  EXPECT_EQ(state_.writes, 0);
  EXPECT_FALSE(store_->keyExists(kLidActionKey));
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(LidActionTest, SchemeOfTheWrongLengthMakesTheRecordAbsent) {
  for (size_t length : {15u, 17u}) {
    store_->createKey(kLidActionKey);
    store_->setValue(kLidActionKey, "Scheme", platform::RegistryType::kBinary, std::string(length, 'x'));
    store_->setDword(kLidActionKey, "AC", 3);
    store_->setDword(kLidActionKey, "DC", 3);
    LidActionRecord record;
    EXPECT_FALSE(readLidActionRecord(&record));
    restoreLeftoverLidAction();
    EXPECT_EQ(state_.writes, 0);
  }
  disableLidSleepForSession();
  LidActionRecord record;
  ASSERT_TRUE(readLidActionRecord(&record));
  EXPECT_EQ(record.ac, 1u);
}

TEST_F(LidActionTest, FailedPutBackKeepsTheRecordForTheNextStart) {
  disableLidSleepForSession();
  state_.failWrite = true;
  restoreLidAction();
  LidActionRecord record;
  EXPECT_TRUE(readLidActionRecord(&record));
  EXPECT_EQ(g_lines.back(), "[lid] 写合盖动作失败 ac=5 dc=0 apply=0");
  state_.failWrite = false;
  restoreLeftoverLidAction();
  EXPECT_FALSE(readLidActionRecord(&record));
  EXPECT_FALSE(state_.holding);
}

TEST_F(LidActionTest, LongLinesAreCutAt255Bytes) {
  logLid("%s", std::string(400, 'a').c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].size(), 255u);
}

}  // namespace
}  // namespace tvl

namespace tvl {
namespace {

// The logind backend against a logind stand-in on a private bus.
TEST(LogindLidPowerTest, HoldsTheLidInhibitorFromDisableToRestore) {
  test_support::FakeLogind logind;
  TOVRELA_START_OR_SKIP(logind.start("suspend", "hibernate"));
  test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  test_support::TempDir temp("host-lid-logind");
  std::unique_ptr<platform::RegistryStore> store;
  ASSERT_EQ(platform::RegistryStore::openFile(temp.path() + "/machine.db", &store), 0);
  setLidRegistry(std::move(store));
  std::unique_ptr<LidPower> power = createLogindLidPower();
  ASSERT_TRUE(power);
  uint32_t ac = 9, dc = 9;
  ASSERT_TRUE(power->readIndexes(&ac, &dc));
  EXPECT_EQ(ac, 2u);  // hibernate on mains
  EXPECT_EQ(dc, 1u);  // suspend on battery
  ASSERT_TRUE(power->activeScheme().has_value());
  setLidPower(std::move(power));

  disableLidSleepForSession();
  EXPECT_EQ(logind.heldInhibitors("handle-lid-switch"), 1);
  LidActionRecord record;
  ASSERT_TRUE(readLidActionRecord(&record));
  EXPECT_EQ(record.ac, 2u);
  EXPECT_EQ(record.dc, 1u);

  restoreLidAction();
  EXPECT_EQ(logind.heldInhibitors("handle-lid-switch"), 0);
  EXPECT_FALSE(readLidActionRecord(&record));
  setLidPower(nullptr);
  setLidRegistry(nullptr);
}

}  // namespace
}  // namespace tvl
