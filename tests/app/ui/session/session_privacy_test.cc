#include "app/ui/session/session_privacy.h"

#include <gtest/gtest.h>

#include "app/core/text_protocol.h"
#include "tests/app/ui/session/session_fixture.h"

namespace tvl {
namespace {

class SessionPrivacyTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    rec_ = std::make_unique<SessionRecorder>();
    sessionHooks().nowMs = [this] { return now_; };
    installSessionReplyUi();
    controllerReplyUi().sendMessage = [this](std::string_view text) {
      rec_->messages.emplace_back(text);
      return true;
    };
  }
  void TearDown() override {
    controllerCommandHandlers() = ControllerCommandHandlers();
    rec_.reset();
    TempKnownFolders::TearDown();
  }

  std::unique_ptr<SessionRecorder> rec_;
  uint64_t now_ = 1000;
};

TEST_F(SessionPrivacyTest, Replies) {
  PrivacyView& p = sessionOverlay().privacy;
  struct Case {
    const char* text;
    bool knownBefore, onBefore, pendingBefore;
    bool available, known, on;
    std::string status;
    std::vector<std::string> sent;
  } cases[] = {
      {"prv:cur=1", false, false, true, true, true, true, "远端隐私屏已开启:被控机屏幕已关闭,本地键鼠已屏蔽", {}},
      {"prv:cur=1", true, true, false, true, true, true, "", {}},  // no change: no text
      {"prv:cur=0", true, true, false, true, true, false, "远端隐私屏已关闭", {}},
      {"prv:cur=1 ", true, false, false, true, true, false, "", {}},  // not a state report
      {"prv:err=unsupported", true, true, true, false, false, false, "隐私屏切换失败: unsupported", {}},
      {"prv:err=busy", true, false, true, true, true, false, "隐私屏切换失败: 正在切换,请稍候再试", {"prv:get"}},
      {"prv:err=busy", true, false, false, true, true, false, "隐私屏切换失败: 正在切换,请稍候再试", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rec_->messages.clear();
    sessionOverlay().statusText.clear();
    p = PrivacyView();
    p.available = true;
    p.known = c.knownBefore;
    p.on = c.onBefore;
    p.pendingDeadline = c.pendingBefore ? 5000 : 0;
    controller_command_dispatcher(c.text);
    EXPECT_EQ(p.available, c.available);
    EXPECT_EQ(p.known, c.known);
    EXPECT_EQ(p.on, c.on);
    EXPECT_EQ(sessionOverlay().statusText, c.status);
    EXPECT_EQ(rec_->messages, c.sent);
  }
}

TEST_F(SessionPrivacyTest, ChangeRequestTimesOutIntoThreeQueries) {
  PrivacyView& p = sessionOverlay().privacy;
  p.available = true;
  p.known = true;
  handleSessionAction("privacy", Json(true));
  ASSERT_EQ(p.pendingDeadline, 19000u);
  struct Step {
    uint64_t now;
    std::vector<std::string> sent;
  } steps[] = {
      {18999, {"prv:set=1"}},
      {19000, {"prv:set=1", "prv:get"}},  // the deadline passed: a query starts
      {20999, {"prv:set=1", "prv:get"}},
      {21000, {"prv:set=1", "prv:get", "prv:get"}},
      {23000, {"prv:set=1", "prv:get", "prv:get", "prv:get"}},
      {25000, {"prv:set=1", "prv:get", "prv:get", "prv:get"}},  // tries used up
  };
  for (const Step& s : steps) {
    now_ = s.now;
    pollPrivacyState(now_);
    EXPECT_EQ(rec_->messages, s.sent) << s.now;
  }
  EXPECT_EQ(sessionOverlay().statusText, "状态未确认，可关闭隐私屏或重新检测");

  // Only for an authorised controller with media up.
  p.queryTries = 2;
  sessionState().transportUp = false;
  pollPrivacyState(90000);
  EXPECT_EQ(rec_->messages.size(), 4u);
}

}  // namespace
}  // namespace tvl
