// The sign-in card and its steps: the sign-in form (password or e-mailed code), the code entry,
// forgot password, the new-password form, the password-updated confirmation and the wait for the
// browser during Google sign-in. One centred card whose height follows the step.
#include <string>

#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

namespace {

constexpr const char* kEmailPlaceholder = "name@example.com";

enum class Step { kBrowserWait, kResetDone, kNewPassword, kCodeEntry, kForgotPassword, kSignInForm };

void title(UiScene& scene, FormColumn& column, const std::string& text) {
  addFormText(scene, column, text, 45, 30, true, "ink");
}
void line(UiScene& scene, FormColumn& column, const std::string& text) {
  addFormText(scene, column, text, 21, 14, false, "muted");
}
void smallLine(UiScene& scene, FormColumn& column, const std::string& text) {
  addFormText(scene, column, text, 18, 12, false, "muted");
}

}  // namespace

void buildSignInPage(UiScene& scene, const Json& view) {
  const Json& screen_value = view.get("screen");
  const std::string screen = screen_value.isString() ? screen_value.asString() : "login";
  const bool busy = view.getBool("emailBusy", false);
  const bool code_mode = jsonString(view, "authMode", "") == "code";
  const std::string email = jsonString(view, "emailAddress", "");
  const std::string error = jsonString(view, "error", "");
  const bool from_account = view.getBool("resetFromAccount", false);

  Step step = Step::kSignInForm;
  if (view.getBool("authBusy", false)) {
    step = Step::kBrowserWait;
  } else if (screen == "resetDone") {
    step = Step::kResetDone;
  } else if (screen == "setPassword" || screen == "resetPassword") {
    step = Step::kNewPassword;
  } else if (screen == "resetCode" || (screen == "login" && jsonString(view, "emailStage", "") == "code")) {
    step = Step::kCodeEntry;
  } else if (screen == "forgotPassword") {
    step = Step::kForgotPassword;
  }

  float h = 0;
  switch (step) {
    case Step::kBrowserWait: h = 262; break;
    case Step::kResetDone: h = 258; break;
    case Step::kNewPassword: h = screen == "setPassword" ? 440 : 396; break;
    case Step::kCodeEntry: h = screen == "resetCode" ? 341 : 385; break;
    case Step::kForgotPassword: h = 317; break;
    case Step::kSignInForm: h = code_mode ? 389 : 476; break;
  }
  if (!error.empty()) h += 50;
  const float top = 84 + (580 - h) / 2;

  scene.fillRect({280, top - 24, 560, h + 94}, "surface", 16, true, 1, true);
  UiButton& close = addStyledButton(scene, {796, top - 10, 32, 32}, "✕", "quiet", "closeLogin", Json());
  close.fontSize = 14;
  close.cancel = true;
  scene.drawIcon({32, 55, 28, 28}, "v15-imgMark", true);
  scene.drawText({68, 52, 180, 32}, "Tovrela", 20, true, "ink", 0, 1);

  FormColumn column;
  column.y = top;
  column.busy = busy;
  column.fieldError = view.getBool("emailInputError", false);

  switch (step) {
    case Step::kBrowserWait:
      title(scene, column, "在浏览器中完成登录");
      line(scene, column, "请在默认浏览器选择 Google 账号，并完成授权。");
      addFormNotice(scene, column, "授权完成后会自动返回 Tovrela。首次使用的设备仍需完成配对。");
      addFormButton(scene, column, "已完成授权，返回 Tovrela", 48, "primary", "checkGoogleLogin", Json());
      addFormButton(scene, column, "取消登录", 48, "quiet", "cancelLogin", Json());
      smallLine(scene, column, "Google 与验证码、密码登录使用同一个邮箱账号。");
      break;

    case Step::kResetDone:
      title(scene, column, "登录密码已更新");
      line(scene, column, "下次可以使用 " + email + " 和新密码登录。");
      scene.fillRect({FormColumn::kX, column.y, FormColumn::kWidth, 60}, "greensoft", 8, false, 1, false);
      scene.drawText({FormColumn::kX + 12, column.y + 10, FormColumn::kWidth - 24, 40},
                     "Google 授权、邮箱验证码与新密码，仍然通往同一个账号。你的设备与配对记录保持不变。", 12, false, "green");
      column.y += 68;
      addFormButton(scene, column, "使用新密码登录", 48, "primary", "authMode", Json("password"));
      addFormButton(scene, column, "改用 Google 登录", 48, "secondary", "login", Json());
      break;

    case Step::kNewPassword: {
      const bool set_password = screen == "setPassword";
      if (set_password) {
        addFormButton(scene, column, "返回账号与安全", 32, "quiet", "authNavigate", Json("security"));
      } else {
        addFormButton(scene, column, "返回验证邮箱", 32, "quiet", "authNavigate", Json("resetCode"));
      }
      title(scene, column, set_password ? "为账号设置登录密码" : "设置新的登录密码");
      const std::string address = set_password ? jsonString(view.get("user"), "email", "") : email;
      line(scene, column, address + " · 邮箱已验证");
      addFormField(scene, column, "新密码", "password", "", "输入 8–64 位新密码", true).submitAction =
          "focusConfirmPassword";
      column.y -= 4;
      smallLine(scene, column, "至少 8 位，最多 64 位，支持字母、数字和符号。");
      addFormField(scene, column, "确认新密码", "confirmPassword", "", "再次输入新密码", true).submitAction =
          "savePassword";
      addFormButton(scene, column, busy ? "正在保存…" : (set_password ? "设置密码" : "保存新密码"), 48, "primary",
                    "savePassword", Json());
      if (set_password) {
        addFormButton(scene, column, "稍后设置，先使用设备", 36, "quiet", "authNavigate", Json("home"));
      }
      addFormNotice(scene, column, "设置密码后，Google 授权和邮箱验证码仍然可用，账号与设备不会改变。");
      break;
    }

    case Step::kCodeEntry: {
      const bool reset = screen == "resetCode";
      addFormButton(scene, column, "返回，修改邮箱", 32, "quiet", "changeEmail", Json());
      title(scene, column, reset ? "验证你的邮箱" : "查看你的邮箱");
      line(scene, column, "验证码已发送至 " + email + "，10 分钟内有效。");
      UiTextField& code = addFormField(scene, column, "邮箱验证码", "code", "", "输入 6 位验证码", false);
      code.numeric = true;
      code.maxLength = 6;
      code.autofocus = true;
      code.submitAction = "verifyEmailCode";
      addFormButton(scene, column, busy ? "正在验证…" : (reset ? "验证并继续" : "验证并登录"), 48, "primary",
                    "verifyEmailCode", Json());
      const Json& remaining_value = view.get("resendRemaining");
      const int remaining = remaining_value.isNumber() ? static_cast<int>(remaining_value.number()) : 0;
      UiButton& resend = addFormButton(scene, column, remaining > 0 ? wideFormat("重新发送 %ds", remaining) : "重新发送",
                                       36, "quiet", "resendEmailCode", Json());
      resend.enabled = !busy && remaining <= 0;
      if (!reset) addFormButton(scene, column, "改用密码登录", 36, "quiet", "authMode", Json("password"));
      addFormNotice(scene, column,
                    reset ? "验证码仅用于确认邮箱归属。验证通过后才能设置新密码。"
                          : "验证通过后进入这个邮箱的原有账号，已有设备与信任记录都会保留。");
      break;
    }

    case Step::kForgotPassword:
      if (from_account) {
        addFormButton(scene, column, "返回账号与安全", 32, "quiet", "authNavigate", Json("security"));
      } else {
        addFormButton(scene, column, "返回登录", 32, "quiet", "authMode", Json("password"));
      }
      title(scene, column, "找回登录密码");
      line(scene, column, "使用账号邮箱接收验证码，确认身份后设置新密码。");
      addFormField(scene, column, "账号邮箱", "email", email, kEmailPlaceholder, false).submitAction = "sendEmailCode";
      addFormButton(scene, column, busy ? "正在发送…" : "发送验证码", 48, "primary", "sendEmailCode", Json());
      smallLine(scene, column, "如果暂时不想设置密码，也可以直接用验证码登录。");
      if (from_account) {
        addFormButton(scene, column, "取消，返回我的设备", 36, "quiet", "authNavigate", Json("home"));
      } else {
        addFormButton(scene, column, "使用验证码登录", 36, "quiet", "authMode", Json("code"));
      }
      break;

    case Step::kSignInForm: {
      title(scene, column, code_mode ? "用邮箱验证码登录" : "登录 Tovrela");
      line(scene, column,
           code_mode ? "无需密码，验证邮箱后即可访问你的设备。" : "登录后，同一账号下的电脑会以卡片显示，点一下即可连接。");
      UiButton& password_tab = addStyledButton(scene, {312, column.y, 244, 40}, "密码登录", code_mode ? "quiet" : "primary",
                                               "authMode", Json("password"));
      password_tab.enabled = !busy;
      UiButton& code_tab = addStyledButton(scene, {564, column.y, 244, 40}, "验证码登录", code_mode ? "primary" : "quiet",
                                           "authMode", Json("code"));
      code_tab.enabled = !busy;
      column.y += 48;
      addFormField(scene, column, "邮箱", "email", email, kEmailPlaceholder, false).submitAction =
          code_mode ? "sendEmailCode" : "focusPassword";
      if (!code_mode) {
        addFormField(scene, column, "密码", "password", "", "输入登录密码", true).submitAction = "passwordLogin";
        addFormButton(scene, column, "忘记密码？", 28, "quiet", "authNavigate", Json("forgotPassword"));
        addFormButton(scene, column, busy ? "正在登录…" : "登录", 48, "primary", "passwordLogin", Json());
      } else {
        addFormButton(scene, column, busy ? "正在发送…" : "发送验证码", 48, "primary", "sendEmailCode", Json());
        smallLine(scene, column, "已有账号会直接登录，无需再次注册。");
      }
      scene.drawText({FormColumn::kX, column.y, FormColumn::kWidth, 18}, "或", 12, false, "muted", 1, 1);
      column.y += 26;
      addFormButton(scene, column, "使用 Google 登录", 48, "secondary", "login", Json());
      smallLine(scene, column, "同一邮箱，三种方式，共用账号与设备。");
      break;
    }
  }

  if (!error.empty()) scene.drawText({FormColumn::kX, column.y, FormColumn::kWidth, 48}, error, 13, false, "red");
}

}  // namespace tvl
