// Answers of the e-mail code, password reset, password and account requests. Each carries the
// request generation of its start and is dropped when a newer request, a page move or a sign-out
// has changed it since.
#include "app/account/account_client.h"
#include "app/home/home_controller.h"

namespace tvl {

void HomeController::onAccountFetched(const Json& /*answer*/, const std::string& error, int /*status*/,
                                      uint32_t generation) {
  if (generation != requestGeneration) return;
  viewState["accountLoading"] = false;
  if (!error.empty()) viewState["error"] = error;
  rebuildViewState();
}

void HomeController::onEmailCodeSent(const Json& /*answer*/, const std::string& error, int status, uint32_t generation,
                                     bool forReset) {
  if (generation != requestGeneration) return;
  viewState["emailBusy"] = false;
  if (!error.empty()) {
    viewState["error"] = error;
    viewState["emailInputError"] = status == 400;
  } else {
    if (forReset) {
      viewState["screen"] = "resetCode";
    } else {
      viewState["emailStage"] = "code";
    }
    viewState["resendRemaining"] = 60;
  }
  rebuildViewState();
}

void HomeController::onResetCodeVerified(const Json& answer, const std::string& error_text, int status,
                                         uint32_t generation) {
  if (generation != requestGeneration) return;
  viewState["emailBusy"] = false;
  std::string error = error_text;
  if (error.empty()) {
    const Json& token = answer.get("reset_token");
    if (!token.isString() || token.asString().size() < 20 || token.asString().size() > 256) {
      error = "服务未返回重置凭据，请重新验证。";
    } else {
      resetToken = token.asString();
      eraseViewStateKey("resendRemaining");
      navigate("resetPassword");
      return;
    }
  }
  viewState["error"] = error;
  viewState["emailInputError"] = status == 401 || status == 429;
  rebuildViewState();
}

void HomeController::onPasswordSaved(const Json& /*answer*/, const std::string& error, int /*status*/,
                                     uint32_t generation, bool forReset) {
  if (generation != requestGeneration) return;
  viewState["emailBusy"] = false;
  if (!error.empty()) {
    viewState["error"] = error;
    rebuildViewState();
    return;
  }
  if (forReset) {
    resetToken.clear();
    clearPasswordFields();
    eraseViewStateKey("resendRemaining");
    const std::string address = viewState.get("emailAddress").asString();
    if (callbacks.goOffline) callbacks.goOffline();
    accountOnline = false;
    if (account) account->signOut();
    currentPeerDevice = Json();
    viewState = Json{{"devices", Json::array()}, {"emailAddress", address}};
    navigate("resetDone");
    return;
  }
  clearPasswordFields();
  openAccountSecurity();
}

}  // namespace tvl
