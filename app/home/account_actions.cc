// The sign-in and password actions: reading and checking the form, the busy flags, the requests
// and the result of a sign-in.
#include "app/account/account_client.h"
#include "app/home/home_controller.h"
#include "app/home/local_settings.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/toolkit/ui_scene.h"

namespace tvl {

namespace {

bool isOneOf(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (value == name) return true;
  }
  return false;
}

bool isSixAsciiDigits(const std::string& text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool HomeController::handleAccountAction(const std::string& action, const Json& payload) {
  if (action == "focusPassword" || action == "focusConfirmPassword") {
    if (ui) ui->focusTextField(action == "focusPassword" ? "password" : "confirmPassword");
  } else if (action == "checkGoogleLogin") {
    if (callbacks.showMainWindow) callbacks.showMainWindow();
    viewState["error"] = "正在等待浏览器回调，请先在浏览器完成 Google 授权。";
    rebuildViewState();
  } else if (action == "accountSecurity") {
    openAccountSecurity();
  } else if (isOneOf(action, {"authMode", "authNavigate", "changeEmail", "cancelLogin"})) {
    moveSignInPage(action, payload);
  } else if (action == "login" || action == "passwordLogin") {
    startSignIn(action);
  } else if (action == "sendEmailCode" || action == "resendEmailCode") {
    sendEmailCode(action);
  } else if (action == "verifyEmailCode") {
    verifyEmailCode();
  } else if (action == "savePassword") {
    savePassword();
  } else {
    return false;
  }
  return true;
}

void HomeController::moveSignInPage(const std::string& action, const Json& payload) {
  if (ui && ui->textFieldControl("email")) viewState["emailAddress"] = trimWhitespace(fieldText("email"));
  const std::string screen = currentScreen();
  const bool in_reset = isOneOf(screen, {"forgotPassword", "resetCode", "resetPassword"});

  ++requestGeneration;
  if (account) account->cancelSignIn();
  resetToken.clear();
  clearPasswordFields();
  viewState["authBusy"] = false;
  viewState["emailBusy"] = false;
  for (const char* key : {"error", "message", "emailInputError"}) eraseViewStateKey(key);
  setFieldText("code", "");

  std::string target = "login";
  if (action == "authMode") {
    viewState["authMode"] = payload.isString() ? payload.asString() : std::string("password");
    eraseViewStateKey("emailStage");
    eraseViewStateKey("resendRemaining");
  } else if (action == "authNavigate") {
    target = payload.isString() ? payload.asString() : std::string("login");
  } else if (action == "changeEmail") {
    target = in_reset ? "forgotPassword" : "login";
    viewState["authMode"] = "code";
    eraseViewStateKey("emailStage");
    eraseViewStateKey("resendRemaining");
  }
  if ((target == "security" || target == "setPassword") && !signedIn()) target = "login";
  if (target == "forgotPassword" && signedIn()) {
    viewState["emailAddress"] = account->session.get("user").get("email").asString();
    viewState["resetFromAccount"] = true;
  }
  if (isOneOf(target, {"home", "security", "login"})) eraseViewStateKey("resetFromAccount");
  navigate(target);
  if (target == "security") {
    openAccountSecurity();
  } else if (target == "home" && signedIn() && !accountOnline) {
    registerDevice();
  }
}

void HomeController::startSignIn(const std::string& action) {
  if (viewState.getBool("authBusy", false) || viewState.getBool("emailBusy", false)) return;
  const std::string email = trimWhitespace(fieldText("email"));
  std::string password;
  if (action == "passwordLogin") {
    viewState["emailAddress"] = email;
    password = fieldText("password");
    if (!isPlausibleEmail(email) || password.empty()) {
      viewState["error"] = "请输入正确的邮箱地址和登录密码。";
      viewState["emailInputError"] = true;
      rebuildViewState();
      return;
    }
  }
  const uint32_t generation = ++requestGeneration;
  if (signedIn()) {
    if (callbacks.goOffline) callbacks.goOffline();
    accountOnline = false;
  }
  eraseViewStateKey("error");
  eraseViewStateKey("emailInputError");
  auto on_result = [this, generation](const Json&, const std::string& error, int status) {
    onSignInResult(error, status, generation);
  };
  if (action == "passwordLogin") {
    viewState["emailBusy"] = true;
    rebuildViewState();
    account->signInWithPassword(email, password, on_result);
  } else {
    viewState["authBusy"] = true;
    rebuildViewState();
    account->signInWithGoogle(on_result, [this] {
      if (callbacks.showMainWindow) callbacks.showMainWindow();
    });
  }
  // The typed password is not kept.
  password.assign(password.size(), '\0');
}

void HomeController::sendEmailCode(const std::string& action) {
  if (viewState.getBool("emailBusy", false) || viewState.getBool("authBusy", false)) return;
  const Json& remaining = viewState.get("resendRemaining");
  if (action == "resendEmailCode" && remaining.isNumber() && static_cast<int>(remaining.number()) > 0) return;
  const std::string screen = currentScreen();
  const bool for_reset = screen == "forgotPassword" || screen == "resetCode";
  const std::string email =
      action == "sendEmailCode" ? trimWhitespace(fieldText("email")) : viewState.get("emailAddress").asString();
  viewState["emailAddress"] = email;
  if (!isPlausibleEmail(email)) {
    viewState["emailInputError"] = true;
    viewState["error"] = "请输入正确的邮箱地址。";
    rebuildViewState();
    return;
  }
  viewState["emailBusy"] = true;
  for (const char* key : {"error", "message", "emailInputError"}) eraseViewStateKey(key);
  setFieldText("code", "");
  const uint32_t generation = ++requestGeneration;
  rebuildViewState();
  auto on_sent = [this, generation, for_reset](const Json& answer, const std::string& error, int status) {
    onEmailCodeSent(answer, error, status, generation, for_reset);
  };
  if (for_reset) {
    account->requestPasswordReset(email, on_sent);
  } else {
    account->requestEmailCode(email, on_sent);
  }
}

void HomeController::verifyEmailCode() {
  if (viewState.getBool("emailBusy", false)) return;
  const std::string code = trimWhitespace(fieldText("code"));
  if (!isSixAsciiDigits(code)) {
    viewState["emailInputError"] = true;
    viewState["error"] = "请输入邮件中的 6 位验证码。";
    rebuildViewState();
    return;
  }
  viewState["emailBusy"] = true;
  eraseViewStateKey("error");
  eraseViewStateKey("emailInputError");
  const uint32_t generation = ++requestGeneration;
  rebuildViewState();
  const std::string email = viewState.get("emailAddress").asString();
  if (currentScreen() == "resetCode") {
    account->verifyPasswordReset(email, code, [this, generation](const Json& answer, const std::string& error,
                                                                 int status) {
      onResetCodeVerified(answer, error, status, generation);
    });
  } else {
    account->signInWithEmailCode(email, code, [this, generation](const Json&, const std::string& error, int status) {
      onSignInResult(error, status, generation);
    });
  }
}

void HomeController::savePassword() {
  if (viewState.getBool("emailBusy", false)) return;
  std::string password = fieldText("password");
  const std::string confirmation = fieldText("confirmPassword");
  const size_t units = utf8ToWide(password).size();
  std::string error;
  if (units < 8 || units > 64) {
    error = "密码需要 8–64 位。";
  } else if (password != confirmation) {
    error = "两次输入的密码不一致，请重新输入。";
  }
  if (!error.empty()) {
    viewState["error"] = error;
    viewState["emailInputError"] = true;
    rebuildViewState();
    return;
  }
  const bool for_reset = currentScreen() == "resetPassword";
  if (for_reset && resetToken.empty()) {
    viewState["error"] = "请重新验证邮箱后设置密码。";
    navigate("resetCode");
    return;
  }
  if (for_reset && signedIn()) {
    if (callbacks.goOffline) callbacks.goOffline();
    accountOnline = false;
    account->cancelSignIn();
  }
  viewState["emailBusy"] = true;
  eraseViewStateKey("error");
  eraseViewStateKey("emailInputError");
  const uint32_t generation = ++requestGeneration;
  rebuildViewState();
  auto on_saved = [this, generation, for_reset](const Json& answer, const std::string& error_text, int status) {
    onPasswordSaved(answer, error_text, status, generation, for_reset);
  };
  if (for_reset) {
    account->resetPassword(password, resetToken, on_saved);
  } else {
    account->setPassword(password, on_saved);
  }
  password.assign(password.size(), '\0');
}

void HomeController::onSignInResult(const std::string& error, int status, uint32_t generation) {
  if (generation != requestGeneration) return;
  viewState["authBusy"] = false;
  viewState["emailBusy"] = false;
  if (!error.empty()) {
    viewState["error"] = error;
    if (status == 400 || status == 401 || status == 429) viewState["emailInputError"] = true;
    rebuildViewState();
    return;
  }
  clearPasswordFields();
  resetToken.clear();
  for (const char* key : {"resendRemaining", "emailStage", "emailAddress", "error", "emailInputError",
                          "resetFromAccount"}) {
    eraseViewStateKey(key);
  }
  navigate("home");
  registerDevice();
}

void HomeController::openAccountSecurity() {
  if (!signedIn()) {
    navigate("login");
    return;
  }
  eraseViewStateKey("error");
  viewState["accountLoading"] = true;
  navigate("security");
  const uint32_t generation = ++requestGeneration;
  account->fetchAccount([this, generation](const Json& answer, const std::string& error, int status) {
    onAccountFetched(answer, error, status, generation);
  });
  if (signedIn() && !accountOnline) registerDevice();
}

}  // namespace tvl
