// When update checks run and what their answers do, on an injected clock with the feed check
// replaced by a recorder.
#include "app/core/update_schedule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_mode.h"
#include "tests/app/core/engine_flow_fixture.h"

namespace tvl_test {
namespace {

using namespace tvl;

class UpdateScheduleTest : public EngineFlowTest {
 protected:
  void SetUp() override {
    EngineFlowTest::SetUp();
    setUpdateChecker([this](UpdateCheckCallback callback) { pending_.push_back(std::move(callback)); });
  }

  // Answers the oldest check in flight.
  void answer(const UpdateRequirement& requirement, const std::string& error) {
    ASSERT_FALSE(pending_.empty());
    UpdateCheckCallback callback = std::move(pending_.front());
    pending_.erase(pending_.begin());
    callback(requirement, error);
  }

  std::vector<UpdateCheckCallback> pending_;
};

TEST_F(UpdateScheduleTest, AutomaticChecksRepeatAfterFourHoursOrTenMinutes) {
  updateTick();
  ASSERT_EQ(pending_.size(), 1u);
  updateTick();  // one check at a time
  EXPECT_EQ(pending_.size(), 1u);

  answer({}, "timeout");
  EXPECT_EQ(updateScheduleState().nextUpdateCheckAt, now_ + kUpdateRetryMs);
  advance(kUpdateRetryMs - 1);
  updateTick();
  EXPECT_TRUE(pending_.empty());
  advance(1);
  updateTick();
  ASSERT_EQ(pending_.size(), 1u);

  answer({"0.5.8", "", false}, "");
  EXPECT_EQ(updateScheduleState().nextUpdateCheckAt, now_ + kUpdateRecheckMs);
  EXPECT_EQ(updateScheduleState().latestVersion, "0.5.8");
  advance(kUpdateRecheckMs - 1);
  updateTick();
  EXPECT_TRUE(pending_.empty());
  advance(1);
  updateTick();
  EXPECT_EQ(pending_.size(), 1u);
}

TEST_F(UpdateScheduleTest, RequiredUpdateStopsChecksAndAsksOnEveryTick) {
  updateTick();
  answer({"0.6.0", "0.6.0", true}, "");
  EXPECT_TRUE(updateScheduleState().updateRequired);
  EXPECT_EQ(hooks_, (std::vector<std::string>{"showForcedUpdateDialog"}));
  for (int i = 0; i < 3; ++i) {
    advance(kUpdateRecheckMs);
    updateTick();
  }
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(hooks_.size(), 4u);

  // The updater ended without installing: the window is enabled and the dialog asks again.
  hooks_.clear();
  updateScheduleState().updaterRunning = true;
  onForcedUpdaterClosed();
  EXPECT_FALSE(updateScheduleState().updaterRunning);
  EXPECT_EQ(hooks_, (std::vector<std::string>{"enableMainWindow", "showForcedUpdateDialog"}));
}

TEST_F(UpdateScheduleTest, ManualChecksAnswerTheUser) {
  struct Case {
    const char* name;
    UpdateRequirement requirement;
    std::string error;
    std::string hook;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"failure", {}, "no network", "messageBox:软件更新:暂时无法检查更新，请检查网络后重试。\n\nno network:2", false},
      {"up to date", {"0.5.8", "", false}, "", "messageBox:软件更新:Tovrela 0.5.8 已是最新版本。:1", false},
      {"newer", {"0.5.10", "", false}, "", "installUpdateWithUi", false},
      {"newer and required", {"0.6.0", "0.6.0", true}, "", "showForcedUpdateDialog", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.clear();
    updateScheduleState() = UpdateScheduleState();
    checkForUpdatesManually();
    checkForUpdatesManually();  // ignored while the first runs
    ASSERT_EQ(pending_.size(), 1u);
    updateTick();  // an automatic check does not wait for the manual one
    ASSERT_EQ(pending_.size(), 2u);
    answer(c.requirement, c.error);
    EXPECT_FALSE(updateScheduleState().manualCheckRunning);
    EXPECT_EQ(hooks_, (std::vector<std::string>{c.hook}));
    EXPECT_EQ(updateScheduleState().updateRequired, c.stored);
    pending_.clear();
  }
}

TEST_F(UpdateScheduleTest, HostInstanceNeverChecksAndSendsTheUserToTheControllerInstance) {
  setHostMode(true);
  updateTick();
  checkForUpdatesManually();
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(hooks_, (std::vector<std::string>{
                        "messageBox:软件更新:请从桌面的应用菜单打开 Tovrela，然后在本机设置中检查更新。:0"}));
}

}  // namespace
}  // namespace tvl_test
