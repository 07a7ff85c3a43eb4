#include "app/ui/session/session_privacy.h"

#include <string>

#include "app/core/controller_replies.h"
#include "app/core/session_state.h"
#include "app/ui/session/session_menus.h"
#include "app/ui/session/session_window.h"

namespace tvl {

void handlePrivacyReply(std::string_view text) {
  PrivacyView& p = sessionOverlay().privacy;
  if (text == "prv:cur=0" || text == "prv:cur=1") {
    const bool on = text == "prv:cur=1";
    const bool changed = !(p.known && p.on == on);
    p.available = true;
    p.known = true;
    p.on = on;
    p.pendingDeadline = 0;
    p.queryDeadline = 0;
    p.queryTries = 0;
    if (changed) {
      setStatusText(on ? "远端隐私屏已开启:被控机屏幕已关闭,本地键鼠已屏蔽" : "远端隐私屏已关闭");
    } else {
      refreshSessionOverlay();
    }
    return;
  }
  constexpr std::string_view kError = "prv:err=";
  if (text.substr(0, kError.size()) != kError) return;
  const std::string code(text.substr(kError.size()));
  if (code == "unsupported") {
    p = PrivacyView();
  } else if (p.pendingDeadline != 0) {
    queryPrivacyState();
  }
  setStatusText("隐私屏切换失败: " + privacyErrorText(code));
}

void pollPrivacyState(uint64_t now) {
  const SessionState& state = sessionState();
  if (!state.isController || !state.authorised || !state.inCall || !state.transportUp) return;
  PrivacyView& p = sessionOverlay().privacy;
  if (p.pendingDeadline != 0 && now >= p.pendingDeadline) {
    queryPrivacyState();
    setStatusText("状态未确认，可关闭隐私屏或重新检测");
  } else if (p.queryTries > 0 && now >= p.queryDeadline) {
    --p.queryTries;
    p.queryDeadline = now + 2000;
    sendToHost("prv:get");
  }
}

}  // namespace tvl
