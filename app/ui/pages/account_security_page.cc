// The "security" page: the account's address, the three ways of signing in and the password.
#include "app/ui/pages/page_builders.h"
#include "app/ui/pages/page_helpers.h"

namespace tvl {

void buildAccountSecurityPage(UiScene& scene, const Json& view) {
  const Json& user = view.get("user");
  const bool verified = user.getBool("email_verified", false);
  const bool has_password = user.getBool("has_password", false);
  const bool google_linked = user.getBool("google_linked", false);
  const std::string error = jsonString(view, "error", "");

  addStyledButton(scene, {256, 84, 180, 36}, "返回我的设备", "quiet", "navigate", Json("home"));
  scene.drawText({256, 140, 824, 45}, "账号与安全", 30, true, "ink", 0, 1);
  scene.drawText({256, 194, 824, 22}, "所有登录方式都使用同一个账号。", 14, false, "muted", 0, 1);

  scene.drawText({276, 266, 784, 22}, "账号邮箱", 14, false, "ink", 0, 1);
  scene.drawText({276, 296, 784, 22},
                 jsonString(user, "email", "") + (verified ? "   ·   已验证" : "   ·   尚未验证"), 14, false, "blue", 0, 1);
  scene.drawText({276, 378, 784, 30}, "登录方式", 20, true, "ink", 0, 1);
  struct Method {
    const char* label;
    bool state;
    const char* yes;
    const char* no;
  };
  const Method methods[] = {
      {"Google 授权", google_linked, "已关联，可继续使用", "使用同一邮箱授权即可关联"},
      {"邮箱验证码", verified, "已验证，可继续使用", "登录后验证邮箱"},
      {"邮箱密码", has_password, "已设置", "尚未设置"},
  };
  for (int i = 0; i < 3; ++i) {
    const float y = 424 + 37.0f * i;
    scene.drawText({276, y, 150, 22}, methods[i].label, 14, false, "ink", 0, 1);
    scene.drawText({432, y, 628, 22}, methods[i].state ? methods[i].yes : methods[i].no, 14, false, "ink", 0, 1);
  }

  UiButton& password = addStyledButton(scene, {276, 535, 784, 48}, has_password ? "修改登录密码" : "设置登录密码", "primary",
                                       "authNavigate", Json(has_password ? "forgotPassword" : "setPassword"));
  password.enabled = verified && !view.getBool("accountLoading", false);

  scene.fillRect({256, 623, 824, 42}, "bluesoft", 8, false, 1, false);
  if (error.empty()) {
    scene.drawText({268, 635, 800, 18},
                   has_password ? "密码已设置。Google 授权和邮箱验证码仍然可用，账号与设备保持一致。"
                                : "还没有密码？你仍可使用 Google 或邮箱验证码登录。",
                   12, false, "blue", 0, 1);
  } else {
    scene.drawText({268, 635, 800, 18}, error, 12, false, "red", 0, 1);
  }
}

}  // namespace tvl
