#include "app/shell/main_window.h"

#include <string.h>

#include <cmath>

#include "app/account/update_check.h"
#include "app/core/app_log.h"
#include "app/core/app_settings.h"
#include "app/core/host_service_status.h"
#include "app/shell/keep_awake.h"
#include "app/ui/toolkit/popup_menu.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"
#include "platform/host_exit.h"
#include "platform/named_event.h"

namespace tvl {

std::string connectDeadlineText(const CallSnapshot& call) {
  if (call.transportUp) return kDeadlinePairingText;
  if (call.authorised) return kDeadlineReconnectText;
  return kDeadlineConnectText;
}

std::string forcedUpdateContent(const std::string& minimum_version) {
  return std::string("当前版本 ") + kAppVersion + " 已停止支持，需要更新到 " + minimum_version +
         " 才能继续使用 Tovrela。\n更新完成后 Tovrela 会自动重新打开。";
}

MainWindow::MainWindow(UiLoop& loop, NativeWindow& window, UiHost* ui, KeepAwake* keep_awake, MainWindowHooks hooks)
    : loop_(loop), window_(window), ui_(ui), keep_awake_(keep_awake), hooks_(std::move(hooks)) {
  window_.setHandler([this](NativeWindow&, const WindowMessage& message) { return handle(message); });
}

MainWindow::~MainWindow() {
  window_.killTimer(kHousekeepingTimerId);
  window_.setHandler(nullptr);
}

void MainWindow::start() { window_.setTimer(kHousekeepingTimerId, kHousekeepingPeriodMs); }

void MainWindow::checkConnectDeadline(uint64_t now) {
  const CallSnapshot call = hooks_.call ? hooks_.call() : CallSnapshot();
  if (call.connectDeadline == 0 || now < call.connectDeadline) return;
  const std::string text = connectDeadlineText(call);
  if (hooks_.hangUp) hooks_.hangUp();
  if (hooks_.logAppLine) hooks_.logAppLine(text);
  if (call.isController) {
    if (hooks_.showFailure) hooks_.showFailure(kDeadlineFailureText);
    show();
  }
}

void MainWindow::housekeeping() {
  const uint64_t now = loop_.now();
  auto call = [this] { return hooks_.call ? hooks_.call() : CallSnapshot(); };
  CallSnapshot state = call();
  if (state.isController && state.authorised && state.inCall && state.transportUp && hooks_.privacyPoll) {
    hooks_.privacyPoll(now);
  }
  state = call();
  if (state.inCall && state.transportUp && hooks_.pairingTick) hooks_.pairingTick(now);
  checkConnectDeadline(now);
  if (hooks_.engineRetry) hooks_.engineRetry(now);
  if (!hooks_.hostMode && hooks_.controllerSteps) hooks_.controllerSteps(now);
  state = call();
  if (state.inCall && !state.isController && state.authorised && state.transportUp && hooks_.hostAnnounce) {
    hooks_.hostAnnounce();
  }
  state = call();
  if (state.inCall && state.authorised && state.transportUp && hooks_.transferStep) hooks_.transferStep();
  if (hooks_.homeTick) hooks_.homeTick();
  if (hooks_.hostMode && hooks_.lidPoll) hooks_.lidPoll();
  if (hooks_.hostMode && hooks_.lockPoll) hooks_.lockPoll();
}

bool MainWindow::handle(const WindowMessage& message) {
  if (destroyed_) return false;
  if (message.kind == MessageKind::kActivate && !message.active && hooks_.onDeactivate) hooks_.onDeactivate();
  if (message.kind == MessageKind::kTimer && message.timerId == kHousekeepingTimerId) {
    housekeeping();
    return true;
  }
  if (message.kind == MessageKind::kTimer && hooks_.onTimer && hooks_.onTimer(message.timerId)) return true;
  if (ui_ && ui_->handleMessage(window_, message)) return true;
  switch (message.kind) {
    case MessageKind::kClose:
      if (static_cast<uint32_t>(message.userValue) == platform::ExitCloseCode) {
        destroy();
      } else {
        window_.hide();
      }
      return true;
    case MessageKind::kDisplayChange:
      if (hooks_.onDisplayChange) hooks_.onDisplayChange();
      return false;
    case MessageKind::kDpiChanged:
      fitToDpi(message.dpi);
      if (hooks_.onDpiChanged) hooks_.onDpiChanged();
      return true;
    default:
      return false;
  }
}

void MainWindow::show() {
  if (destroyed_) return;
  window_.show(true);
  window_.activate();
}

void MainWindow::fitToDpi(float dpi) {
  const float scale = (dpi > 0 ? dpi : 96) / 96;
  int x = 0;
  int y = 0;
  window_.clientToScreen(0, 0, &x, &y);
  window_.setGeometry(x, y, static_cast<int>(std::lround(kMainClientWidth * scale)),
                      static_cast<int>(std::lround(kMainClientHeight * scale)));
}

void MainWindow::quit(const std::string& reason) {
  if (destroyed_) return;
  if (!isRunningAsSystem()) {
    const int rc = platform::NamedEvent::signal(platform::kUserQuitEventName);
    if (rc == 0) {
      appLog("quit (" + reason + "): asked the host service to stop");
    } else if (hostServiceStatus().running) {
      appLog("quit (" + reason + "): the running host service has no quit event (older build), err=" +
             std::string(strerror(rc)));
    }
  }
  exit_code_ = platform::kUserQuitExitCode;
  destroy();
}

void MainWindow::destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  window_.killTimer(kHousekeepingTimerId);
  if (hooks_.removeTray) hooks_.removeTray();
  if (hooks_.teardown) hooks_.teardown();
  if (keep_awake_) keep_awake_->stop();
  window_.hide();
  loop_.quit(exit_code_);
}

int showForcedUpdateDialog(WindowSystem& system, MainWindow& main, const std::string& minimum_version,
                           bool* updater_running, bool call_up, const std::function<void()>& start_updater) {
  static bool showing = false;
  if (showing || *updater_running || call_up || main.destroyed()) return 0;
  showing = true;
  main.show();
  int answer = 0;
  while (!main.destroyed()) {
    answer = taskDialog(&main.window(), system, "Tovrela 需要更新", "请更新到最新版本", forcedUpdateContent(minimum_version),
                        {{kForcedUpdateButton, "立即更新"}, {kForcedQuitButton, "退出 Tovrela"}});
    if (answer == kForcedUpdateButton || answer == kForcedQuitButton) break;
    answer = 0;
  }
  showing = false;
  if (main.destroyed()) {
    // The application ended while the dialog ran; that quit ended only the dialog's loop.
    UiLoop& loop = system.loop();
    const int code = main.exitCode();
    loop.post([&loop, code] { loop.quit(code); });
    return 0;
  }
  if (answer == kForcedQuitButton) {
    main.quit("forced update dialog");
  } else if (answer == kForcedUpdateButton) {
    appLog("forced update: starting the updater");
    *updater_running = true;
    // Until the updater ends without installing (the application is closed when it installs).
    main.window().setEnabled(false);
    if (start_updater) start_updater();
  }
  return answer;
}

}  // namespace tvl
