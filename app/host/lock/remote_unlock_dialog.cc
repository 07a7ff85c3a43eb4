#include "app/host/lock/remote_unlock_dialog.h"

#include <string.h>

#include <cmath>
#include <mutex>

#include "app/host/lock/remote_unlock.h"
#include "app/ui/toolkit/popup_menu.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/window/ui_loop.h"
#include "platform/account_password.h"

namespace tvl {
namespace {

constexpr float kClientWidth = 440;
constexpr float kClientHeight = 250;
constexpr char kFieldId[] = "password";

constexpr char kOnText[] =
    "已开启：控制本机的人可以在「更多操作」里锁定 / 解锁本机屏幕。\n输入新的密码可以更换，或者关闭这个功能。";
constexpr char kOffText[] =
    "开启后，控制本机的人可以在「更多操作」里锁定 / 解锁本机屏幕。\n填入你在锁屏界面输入的账户密码或 PIN。";
constexpr char kNoteText[] =
    "它只保存在本机（加密），解锁时由本机自己输入，不会发给对方。需要已安装常驻服务。";
constexpr char kNotAccountPasswordText[] =
    "这不是本机账户的登录密码。\n\n如果你在锁屏界面用 PIN 解锁，这里填的应该就是 PIN，可以继续保存。\n仍要保存吗？";
constexpr char kSaveFailedText[] = "保存失败。";

std::mutex check_mutex;
std::function<bool(const std::string&)> check_override;  // guarded by check_mutex

void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

void wipe(std::u16string& units) {
  explicit_bzero(units.data(), units.size() * sizeof(char16_t));
  units.clear();
}

}  // namespace

UiScene remoteUnlockDialogScene(bool feature_on) {
  UiScene scene;
  scene.background = "surface";
  scene.drawText({20, 16, 400, 60}, feature_on ? kOnText : kOffText, 14, false, "ink");
  scene.drawText({20, 82, 400, 40}, kNoteText, 13, false, "muted");
  UiTextField& field = scene.addTextField({20, 130, 400, 28}, kFieldId, "", "");
  field.password = true;
  field.submitAction = "save";
  field.autofocus = true;
  scene.addButton({220, 196, 96, 32}, "保存", kStylePrimary, "save");
  scene.addButton({324, 196, 96, 32}, "取消", kStyleSecondary, "cancel").cancel = true;
  if (feature_on) scene.addButton({20, 196, 120, 32}, "关闭此功能", kStyleSecondary, "off");
  return scene;
}

namespace {

// The dialog's state while it runs.
struct DialogState {
  WindowSystem& system;
  NativeWindow* window = nullptr;
  UiHost* host = nullptr;
  bool closed = false;
  bool changed = false;
};

void close(DialogState& state) {
  if (state.closed) return;
  state.closed = true;
  state.system.loop().quit(0);
}

void save(DialogState& state) {
  std::string text = state.host->textFieldValue(kFieldId);
  if (text.empty()) {
    state.system.beep();
    state.host->focusTextField(kFieldId);
    return;
  }
  if (!isAccountPassword(text)) {
    // A PIN is not the account's password; the user may still mean it. No is the default.
    const int answer = taskDialog(state.window, state.system, kRemoteUnlockDialogTitle, "",
                                  kNotAccountPasswordText, {{kIdNo, "否"}, {kIdYes, "是"}});
    if (state.closed) {
      // Closed (its parent went) while the question ran: that quit ended the question's loop.
      wipe(text);
      state.system.loop().quit(0);
      return;
    }
    if (answer != kIdYes) {
      wipe(text);
      state.host->focusTextField(kFieldId);
      return;
    }
  }
  std::u16string password = utf8ToWide(text);
  wipe(text);
  const bool stored = storeRemoteUnlockPassword(password);
  wipe(password);
  if (stored) {
    state.changed = true;
    close(state);
    return;
  }
  messageBox(state.window, state.system, kSaveFailedText, kRemoteUnlockDialogTitle, MessageBoxButtons::kOk);
  if (state.closed) {
    state.system.loop().quit(0);
    return;
  }
  state.host->focusTextField(kFieldId);
}

}  // namespace

bool isAccountPassword(const std::string& password) {
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard<std::mutex> lock(check_mutex);
    check = check_override;
  }
  if (check) return check(password);
  std::optional<std::string> user = platform::currentUserName();
  return user && platform::checkAccountPassword(kRemoteUnlockPamService, *user, password);
}

void setAccountPasswordCheck(std::function<bool(const std::string& password)> check) {
  std::lock_guard<std::mutex> lock(check_mutex);
  check_override = std::move(check);
}

bool showRemoteUnlockDialog(WindowSystem& system, NativeWindow* parent) {
  UiLoop& loop = system.loop();
  const bool feature_on = hasRemoteUnlockSecret();
  const float scale = (parent && parent->dpi() > 0 ? parent->dpi() : 96) / 96;
  const int width = static_cast<int>(std::lround(kClientWidth * scale));
  const int height = static_cast<int>(std::lround(kClientHeight * scale));
  ScreenRect area = system.workArea();
  if (parent) {
    int x = 0;
    int y = 0;
    parent->clientToScreen(0, 0, &x, &y);
    area = {x, y, parent->width(), parent->height()};
  }
  WindowOptions options;
  options.owner = parent ? parent->id() : 0;
  options.className = kRemoteUnlockDialogClass;
  options.title = kRemoteUnlockDialogTitle;
  options.width = width;
  options.height = height;
  options.x = area.x + (area.width - width) / 2;
  options.y = area.y + (area.height - height) / 2;
  NativeWindow window(system, options);
  UiHost host;
  DialogState state{system};
  state.window = &window;
  state.host = &host;
  host.setActionCallback([&state](const std::string& action, const Json&) {
    if (state.closed) return;
    if (action == "save") {
      save(state);
    } else if (action == "cancel") {
      close(state);
    } else if (action == "off") {
      state.changed = storeRemoteUnlockPassword(u"");
      close(state);
    }
  });
  bool focused_once = false;
  window.setHandler([&](NativeWindow& self, const WindowMessage& message) {
    if (message.kind == MessageKind::kPaint && !focused_once) {
      // The first paint follows the map: the field can take the focus now.
      focused_once = true;
      host.focusTextField(kFieldId);
    }
    if (host.handleMessage(self, message)) return true;
    if (message.kind == MessageKind::kClose) {
      close(state);
      return true;
    }
    return false;
  });
  host.attach(&window);
  host.setScene(remoteUnlockDialogScene(feature_on));
  bool parent_gone = false;
  int listener = 0;
  if (parent) {
    listener = parent->addDestroyListener([&] {
      parent_gone = true;
      close(state);
    });
  }
  window.show(true);
  // Modal: the parent takes no input until the dialog is gone.
  if (parent) parent->setEnabled(false);
  const int code = loop.run();
  // Someone else ended the loop (the application is quitting): pass the request on outwards.
  const bool quit_from_outside = !state.closed;
  state.closed = true;
  host.setTextFieldValue(kFieldId, "");
  window.setHandler(nullptr);
  host.detach();
  if (parent && !parent_gone) {
    parent->removeDestroyListener(listener);
    parent->setEnabled(true);
    parent->activate();
  }
  if (quit_from_outside) loop.post([&loop, code] { loop.quit(code); });
  return state.changed;
}

}  // namespace tvl
