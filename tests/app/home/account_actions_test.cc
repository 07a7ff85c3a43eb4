// Sign-in, e-mail code, password reset and password actions with their answers from the fixture.
#include <gtest/gtest.h>

#include "tests/app/home/home_test_support.h"

namespace tvl {
namespace {

using tvl_test::errorAnswer;
using tvl_test::HomeTest;
using tvl_test::okAnswer;

TEST(PlausibleEmailTest, NeedsAnAtSignAndAFullStopAnywhere) {
  EXPECT_TRUE(isPlausibleEmail("a@b.c"));
  EXPECT_TRUE(isPlausibleEmail(".@"));
  EXPECT_FALSE(isPlausibleEmail("a@b"));
  EXPECT_FALSE(isPlausibleEmail("a.b"));
  EXPECT_FALSE(isPlausibleEmail(""));
}

class AccountActionsTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    makeController();
    controller_->start();
  }
  // Sends a reset code for ann@example.com and waits for the code page.
  void reachResetCode() {
    service_.script("POST /v1/auth/password/reset/request", {okAnswer("{}")});
    act("authNavigate", Json("forgotPassword"));
    ASSERT_EQ(screen(), "forgotPassword");
    setField("email", " ann@example.com ");
    act("sendEmailCode");
    EXPECT_TRUE(view().getBool("emailBusy", false));
    ASSERT_TRUE(pump([&] { return screen() == "resetCode"; }));
    EXPECT_EQ(view().get("resendRemaining"), Json(60));
  }
};

TEST_F(AccountActionsTest, ResetTokensOutside20To256BytesAreRefused) {
  reachResetCode();
  struct Case {
    size_t length;
    bool accepted;
  };
  for (const Case& c : {Case{19, false}, Case{257, false}, Case{20, true}}) {
    SCOPED_TRACE(c.length);
    service_.script("POST /v1/auth/password/reset/verify",
                    {okAnswer(Json{{"reset_token", std::string(c.length, 't')}}.dump())});
    setField("code", " 123456 ");
    act("verifyEmailCode");
    ASSERT_TRUE(pump([&] { return !view().getBool("emailBusy", true); }));
    if (c.accepted) {
      EXPECT_EQ(screen(), "resetPassword");
      EXPECT_EQ(controller_->resetToken.size(), c.length);
    } else {
      EXPECT_EQ(view().get("error"), Json("服务未返回重置凭据，请重新验证。"));
      EXPECT_EQ(screen(), "resetCode");
    }
  }
  // 256 bytes pass too.
  controller_->navigate("resetCode");
  service_.script("POST /v1/auth/password/reset/verify", {okAnswer(Json{{"reset_token", std::string(256, 'u')}}.dump())});
  setField("code", "123456");
  act("verifyEmailCode");
  ASSERT_TRUE(pump([&] { return screen() == "resetPassword"; }));
  EXPECT_EQ(controller_->resetToken.size(), 256u);
}

TEST_F(AccountActionsTest, WrongCodesMarkTheInputAndMalformedOnesAreNotSent) {
  reachResetCode();
  for (const char* code : {"12345", "1234567", "12a456"}) {
    setField("code", code);
    act("verifyEmailCode");
    EXPECT_EQ(view().get("error"), Json("请输入邮件中的 6 位验证码。")) << code;
    EXPECT_TRUE(view().getBool("emailInputError", false));
  }
  EXPECT_TRUE(service_.requests("POST /v1/auth/password/reset/verify").empty());
  service_.script("POST /v1/auth/password/reset/verify", {errorAnswer(429, "too_many_attempts")});
  setField("code", "123456");
  act("verifyEmailCode");
  ASSERT_TRUE(pump([&] { return !view().getBool("emailBusy", true); }));
  EXPECT_TRUE(view().getBool("emailInputError", false));
  EXPECT_FALSE(view().get("error").asString().empty());
}

TEST_F(AccountActionsTest, StaleAnswersAreDropped) {
  service_.script("POST /v1/auth/email/request", {okAnswer("{}")});
  act("authMode", Json("code"));
  setField("email", "ann@example.com");
  act("sendEmailCode");
  // The user moves on before the answer arrives.
  act("authMode", Json("password"));
  ASSERT_TRUE(waitForRequests("POST /v1/auth/email/request", 1));
  for (int i = 0; i < 10; ++i) loop_->runOnce(20);
  const uint32_t generation = controller_->requestGeneration;
  controller_->onEmailCodeSent(Json(), "", 200, generation - 1, false);
  EXPECT_TRUE(view().get("emailStage").isNull());
  EXPECT_TRUE(view().get("resendRemaining").isNull());

  // A password answer that arrives after cancelLogin signs nobody in on this page.
  service_.script("POST /v1/auth/password", {okAnswer(tvl_test::signInAnswer("late"))});
  setField("email", "ann@example.com");
  setField("password", "secret-password");
  act("passwordLogin");
  act("cancelLogin");
  EXPECT_FALSE(view().getBool("emailBusy", true));
  for (int i = 0; i < 20 && service_.requests("POST /v1/auth/password").empty(); ++i) loop_->runOnce(50);
  for (int i = 0; i < 10; ++i) loop_->runOnce(20);
  EXPECT_EQ(screen(), "login");
  EXPECT_TRUE(service_.requests("POST /v1/devices/register").empty());
}

TEST_F(AccountActionsTest, SignInInputChecksAndResend) {
  act("openLogin");
  ASSERT_EQ(screen(), "login");
  setField("email", "ann@example");
  setField("password", "x");
  act("passwordLogin");
  EXPECT_EQ(view().get("error"), Json("请输入正确的邮箱地址和登录密码。"));
  setField("email", "ann@example.com");
  setField("password", "");
  act("passwordLogin");
  EXPECT_EQ(view().get("error"), Json("请输入正确的邮箱地址和登录密码。"));
  EXPECT_TRUE(service_.requests("POST /v1/auth/password").empty());

  service_.script("POST /v1/auth/password", {errorAnswer(401, "invalid_credentials")});
  setField("password", "wrong-password");
  act("passwordLogin");
  act("passwordLogin");  // ignored while busy
  ASSERT_TRUE(pump([&] { return !view().getBool("emailBusy", true); }));
  EXPECT_EQ(service_.requests("POST /v1/auth/password").size(), 1u);
  EXPECT_TRUE(view().getBool("emailInputError", false));

  service_.script("POST /v1/auth/email/request", {okAnswer("{}")});
  act("authMode", Json("code"));
  setField("email", "ann@example.com");
  act("sendEmailCode");
  ASSERT_TRUE(pump([&] { return view().get("emailStage") == Json("code"); }));
  controller_->viewState["resendRemaining"] = 12;
  act("resendEmailCode");
  EXPECT_FALSE(view().getBool("emailBusy", false));
  controller_->viewState["resendRemaining"] = 0;
  setField("email", "other@example.com");
  act("resendEmailCode");
  ASSERT_TRUE(waitForRequests("POST /v1/auth/email/request", 2));
  EXPECT_EQ(Json::parse(service_.requests("POST /v1/auth/email/request")[1].body).get("email"),
            Json("ann@example.com"));
  ASSERT_TRUE(pump([&] { return !view().getBool("emailBusy", true); }));
  EXPECT_EQ(view().get("resendRemaining"), Json(60));

  act("changeEmail");
  EXPECT_EQ(screen(), "login");
  EXPECT_EQ(view().get("authMode"), Json("code"));
  act("authNavigate", Json("setPassword"));
  EXPECT_EQ(screen(), "login");
}

TEST_F(AccountActionsTest, PasswordLengthsAndTheLostToken) {
  reachResetCode();
  act("changeEmail");
  EXPECT_EQ(screen(), "forgotPassword");
  EXPECT_EQ(view().get("authMode"), Json("code"));
  controller_->resetToken.clear();
  controller_->navigate("resetPassword");
  struct Case {
    std::string password;
    std::string confirmation;
    const char* error;
  };
  std::string cjk8;
  for (int i = 0; i < 8; ++i) cjk8 += "密";
  const Case cases[] = {
      {"1234567", "1234567", "密码需要 8–64 位。"},
      {std::string(65, 'p'), std::string(65, 'p'), "密码需要 8–64 位。"},
      {"12345678", "12345679", "两次输入的密码不一致，请重新输入。"},
  };
  for (const Case& c : cases) {
    setField("password", c.password);
    setField("confirmPassword", c.confirmation);
    act("savePassword");
    EXPECT_EQ(view().get("error"), Json(c.error)) << c.password;
  }
  for (const std::string& good : {std::string(64, 'p'), cjk8}) {
    setField("password", good);
    setField("confirmPassword", good);
    act("savePassword");
    // Well formed, but the token was lost: back to the code page.
    EXPECT_EQ(screen(), "resetCode");
    EXPECT_EQ(view().get("error"), Json("请重新验证邮箱后设置密码。"));
    controller_->navigate("resetPassword");
  }
}

TEST_F(AccountActionsTest, CompletedResetSignsOutAndKeepsOnlyTheAddress) {
  signIn();
  scriptOnlineService(R"({"devices":[]})");
  controller_->registerDevice();
  ASSERT_TRUE(waitForRequests("POST /v1/devices/register", 1));
  reachResetCode();
  service_.script("POST /v1/auth/password/reset/verify", {okAnswer(Json{{"reset_token", std::string(32, 'r')}}.dump())});
  setField("code", "123456");
  act("verifyEmailCode");
  ASSERT_TRUE(pump([&] { return screen() == "resetPassword"; }));
  service_.script("POST /v1/auth/password/reset", {okAnswer("{}")});
  setField("password", "new-password-1");
  setField("confirmPassword", "new-password-1");
  act("savePassword");
  ASSERT_TRUE(pump([&] { return screen() == "resetDone"; }));
  EXPECT_FALSE(account_->isSignedIn());
  EXPECT_TRUE(controller_->resetToken.empty());
  EXPECT_EQ(view().get("emailAddress"), Json("ann@example.com"));
  EXPECT_EQ(Json::parse(service_.requests("POST /v1/auth/password/reset")[0].body).get("reset_token"),
            Json(std::string(32, 'r')));
  EXPECT_GE(core_.count("goOffline"), 1);
  EXPECT_TRUE(view().get("resendRemaining").isNull());
}

TEST_F(AccountActionsTest, AccountPageLoadsTheAccountAndLogoutClearsEverything) {
  act("accountSecurity");
  EXPECT_EQ(screen(), "login");
  signIn();
  scriptOnlineService(R"({"devices":[]})");
  service_.script("GET /v1/account", {okAnswer(R"({"user":{"id":"u1","email":"ann@example.com","has_password":true}})")});
  act("accountSecurity");
  EXPECT_EQ(screen(), "security");
  EXPECT_TRUE(view().getBool("accountLoading", false));
  ASSERT_TRUE(pump([&] { return !view().getBool("accountLoading", true); }));
  EXPECT_TRUE(view().get("user").getBool("has_password", false));
  ASSERT_TRUE(waitForRequests("POST /v1/devices/register", 1));

  act("closeLogin");
  controller_->navigate("setPassword");
  act("closeLogin");
  EXPECT_EQ(screen(), "security");

  controller_->viewState["pendingDirectoryCode"] = "123456";
  controller_->viewState["connectingDeviceID"] = "x";
  controller_->showMessage("m");
  act("logout");
  EXPECT_EQ(screen(), "entry");
  EXPECT_FALSE(account_->isSignedIn());
  for (const char* key : {"message", "pendingDirectoryCode", "connectingDeviceID", "emailAddress"}) {
    EXPECT_TRUE(view().get(key).isNull()) << key;
  }
  act("retryCall");
  EXPECT_EQ(view().get("error"), Json("设备尚未上线，请刷新设备列表后重试。"));
  act("navigate", Json("security"));
  EXPECT_EQ(screen(), "login");
  act("navigate", Json("help"));
  EXPECT_EQ(screen(), "help");
  act("navigate", Json());
  EXPECT_EQ(screen(), "entry");
}

}  // namespace
}  // namespace tvl
