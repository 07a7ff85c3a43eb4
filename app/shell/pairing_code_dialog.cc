#include "app/shell/pairing_code_dialog.h"

#include <cmath>

#include "app/core/crypto_util.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"

namespace tvl {

namespace {

// 204 x 94 dialog units of Segoe UI 9 pt, in DIPs.
constexpr float kClientWidth = 306;
constexpr float kClientHeight = 153;

}  // namespace

std::string pairingCodeDialogTitle(bool edit_mode, const std::string& code) {
  if (!edit_mode) return "本机配对码";
  return code.empty() ? "设置配对码" : "修改配对码";
}

std::string pairingCodeShownText(const std::string& code) {
  if (code.size() <= 3) return code;
  return code.substr(0, 3) + "  " + code.substr(3);
}

UiScene pairingCodeDialogScene(bool edit_mode, const std::string& code, bool ok_enabled) {
  UiScene scene;
  scene.background = "surface";
  if (edit_mode) {
    UiTextField& field = scene.addTextField({21, 29, 264, 32}, kPairingCodeFieldId, "", "输入 6 位数字");
    field.numeric = true;
    field.password = true;
    field.maxLength = 6;
    field.centered = true;
    field.submitAction = "ok";
    field.autofocus = true;
    scene.addButton({141, 97, 68, 28}, "取消", kStyleSecondary, "cancel").cancel = true;
    scene.addButton({218, 97, 68, 28}, "保存", kStylePrimary, "ok").enabled = ok_enabled;
  } else {
    scene.drawText({21, 24, 264, 40}, pairingCodeShownText(code), 24, true, "ink");
    scene.addButton({218, 97, 68, 28}, "完成", kStylePrimary, "ok");
  }
  return scene;
}

int showPairingCodeDialog(WindowSystem& system, NativeWindow* owner, bool edit_mode, std::string* code) {
  if (code->empty()) edit_mode = true;
  UiLoop& loop = system.loop();
  const float scale = (owner && owner->dpi() > 0 ? owner->dpi() : 96) / 96;
  const int width = static_cast<int>(std::lround(kClientWidth * scale));
  const int height = static_cast<int>(std::lround(kClientHeight * scale));
  ScreenRect area = system.workArea();
  if (owner) {
    int x = 0;
    int y = 0;
    owner->clientToScreen(0, 0, &x, &y);
    area = {x, y, owner->width(), owner->height()};
  }
  WindowOptions options;
  options.owner = owner ? owner->id() : 0;
  options.className = kPairingCodeDialogClass;
  options.title = pairingCodeDialogTitle(edit_mode, *code);
  options.width = width;
  options.height = height;
  options.x = area.x + (area.width - width) / 2;
  options.y = area.y + (area.height - height) / 2;
  NativeWindow window(system, options);
  UiHost host;
  bool closed = false;
  int result = 2;
  bool ok_enabled = false;
  auto finish = [&](int value) {
    if (closed) return;
    closed = true;
    result = value;
    loop.quit(0);
  };
  host.setActionCallback([&](const std::string& action, const Json&) {
    if (closed) return;
    if (action == "cancel") {
      finish(2);
    } else if (action == "ok") {
      if (!edit_mode) {
        finish(1);
        return;
      }
      const std::string text = host.textFieldValue(kPairingCodeFieldId);
      if (!isSixDigits(text)) return;
      *code = text;
      finish(1);
    }
  });
  bool focused_once = false;
  window.setHandler([&](NativeWindow& self, const WindowMessage& message) {
    if (message.kind == MessageKind::kPaint && !focused_once && edit_mode) {
      focused_once = true;
      host.focusTextField(kPairingCodeFieldId);
    }
    if (host.handleMessage(self, message)) return true;
    if (message.kind == MessageKind::kClose) {
      finish(2);
      return true;
    }
    return false;
  });
  host.attach(&window);
  host.setScene(pairingCodeDialogScene(edit_mode, *code, false));
  // The save button follows the field: enabled exactly while it holds six digits.
  const int hook = loop.addPrepareHook([&] {
    if (closed || !edit_mode) return;
    const bool six = isSixDigits(host.textFieldValue(kPairingCodeFieldId));
    if (six == ok_enabled) return;
    ok_enabled = six;
    host.setScene(pairingCodeDialogScene(edit_mode, *code, ok_enabled));
  });
  bool owner_gone = false;
  int listener = 0;
  if (owner) {
    listener = owner->addDestroyListener([&] {
      owner_gone = true;
      finish(2);
    });
  }
  window.show(true);
  const int loop_code = loop.run();
  // Someone else ended the loop (the application is quitting): pass the request on outwards.
  const bool quit_from_outside = !closed;
  closed = true;
  loop.removePrepareHook(hook);
  host.setTextFieldValue(kPairingCodeFieldId, "");
  window.setHandler(nullptr);
  host.detach();
  if (owner && !owner_gone) {
    owner->removeDestroyListener(listener);
    owner->activate();
  }
  if (quit_from_outside) loop.post([&loop, loop_code] { loop.quit(loop_code); });
  return result;
}

}  // namespace tvl
