#include "app/shell/application.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "app/account/account_client.h"
#include "app/account/google_sign_in.h"
#include "app/account/signaling_relay.h"
#include "app/account/ui_dispatch.h"
#include "app/account/update_check.h"
#include "app/core/app_config.h"
#include "app/core/app_log.h"
#include "app/core/app_mode.h"
#include "app/core/callback_bindings.h"
#include "app/core/app_settings.h"
#include "app/core/device_id.h"
#include "app/home/home_controller.h"
#include "app/home/local_settings.h"
#include "app/host/power/keep_awake.h"
#include "app/shell/app_config_file.h"
#include "app/shell/app_hooks.h"
#include "app/shell/clipboard_text.h"
#include "app/shell/crash_report.h"
#include "app/shell/host_service_start.h"
#include "app/shell/keep_awake.h"
#include "app/shell/main_window.h"
#include "app/shell/pairing_code_dialog.h"
#include "app/shell/start_at_logon.h"
#include "app/shell/wiring.h"
#include "app/core/engine_home_port.h"
#include "app/core/session_state.h"
#include "app/core/trust_scope.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/clip_files.h"
#include "app/ui/session/session_menus.h"
#include "app/ui/session/session_privacy.h"
#include "app/ui/session/session_window.h"
#include "app/ui/window/balloon_notifier.h"
#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/tray_icon.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"
#include "platform/named_event.h"
#include "platform/named_lock.h"

namespace tvl {

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (const std::string& argument : arguments) {
    if (argument == "--clip-files") {
      line.clipFiles = true;
    } else if (argument == "--host" || argument == "--unattended") {
      line.host = true;
    } else if (argument == "--minimized") {
      line.minimized = true;
    }
  }
  return line;
}

namespace {

// _NET_WM_PID, by which the host service finds this process's windows for the shared-value close.
void announcePid(WindowSystem& system, NativeWindow& window) {
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(system.display(), window.id(), system.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XFlush(system.display());
}

// SIGTERM and SIGINT run the orderly destroy on the UI thread; blocked here, read from a signalfd.
int blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const {
    if (surface) cairo_surface_destroy(surface);
  }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

}  // namespace

int runApplication(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const CommandLine line = parseCommandLine(arguments);
  if (line.clipFiles) return runClipFilesHelper();
  setHostMode(line.host);

  // One instance per role; a second controller brings the first one's window forward.
  std::unique_ptr<platform::NamedLock> instance;
  if (platform::NamedLock::tryAcquire(line.host ? kHostInstanceLock : kControllerInstanceLock, &instance) != 0) {
    if (!line.host) platform::NamedEvent::signal(kShowWindowEvent);
    return 0;
  }
  // Owned from the start, so a second instance that finds the lock taken is heard even while this
  // one has not shown its window yet.
  std::unique_ptr<platform::NamedEvent> show_event;
  if (!line.host) platform::NamedEvent::create(kShowWindowEvent, &show_event);
  const int signal_fd = blockTerminationSignals();
  WindowSystem::endProcessWhenServerGoes();
  const std::string device = deviceId();
  sessionState().deviceId = device;
  installCrashReport(defaultCrashReportPath());
  const std::string folder = executableDirectory();
  loadAppConfig(folder);
  const AppConfig& config = appConfig();
  repairLeftoversOfHost();
  setResourceDirectory(folder + "/resources");

  UiLoop loop;
  std::unique_ptr<WindowSystem> system = WindowSystem::open(loop);
  if (!system) {
    if (signal_fd >= 0) close(signal_fd);
    return 1;
  }
  Surface icon64(createSvgIcon("TovrelaAppIcon", 64));
  Surface icon32(createSvgIcon("TovrelaAppIcon", 32));

  WindowOptions options;
  options.title = "Tovrela";
  options.className = "TovrelaMainWindow";
  options.width = kMainClientWidth;
  options.height = kMainClientHeight;
  auto window = std::make_unique<NativeWindow>(*system, options);
  announcePid(*system, *window);

  initUiDispatch(&loop);
  auto ui = std::make_unique<UiHost>();
  ui->attach(window.get());

  const OAuthClientConfig oauth = loadOAuthClientConfig(resolveOAuthFile(config.googleOAuthFile, folder));
  auto account =
      std::make_unique<AccountClient>(config.apiBaseUrl, oauth, device, [] { return localDeviceName(); });
  auto relay = std::make_unique<SignalingRelay>();

  KeepAwakeSystem keep_awake_system;
  keep_awake_system.acquire = [] { return requestKeepAwake(); };
  keep_awake_system.release = [] { releaseKeepAwake(); };
  keep_awake_system.idleMs = []() -> std::optional<uint64_t> {
    const std::optional<uint32_t> idle = userIdleMs();
    if (!idle) return std::nullopt;
    return *idle;
  };
  keep_awake_system.zeroMove = [] { injectZeroMouseMove(); };
  KeepAwake keep_awake(loop, window->id() + 1, std::move(keep_awake_system));
  std::unique_ptr<TrayIcon> tray;
  std::unique_ptr<HomeController> home;
  BalloonNotifier balloon;
  AppContext app;
  app.loop = &loop;
  app.system = system.get();
  app.mainWindow = window.get();
  app.home = &home;
  app.tray = &tray;
  app.trayPicture = icon32.get();
  app.balloon = &balloon;
  app.hostMode = line.host;
  app.deviceId = device;

  app.relay = &relay;
  app.account = &account;

  // The main window's procedure is built before the hooks, which call into it.
  MainWindow main(loop, *window, ui.get(), &keep_awake, MainWindowHooks());
  app.main = &main;
  main.fitToDpi(system->dpi());
  wireProgram(app, main.hooks());

  HomeControllerCallbacks hooks = homeControllerHooks(app);

  HomeControllerSettings settings;
  settings.accountBaseUrl = config.apiBaseUrl;
  settings.configPairingPin = config.pairingPin;
  settings.deviceId = device;
  settings.logFolder = appLogFolder();
  settings.appVersion = kAppVersion;
  home = std::make_unique<HomeController>(ui.get(), account.get(), relay.get(), hooks, settings);
  HomeControllerPort home_port(home.get());
  setHomePort(&home_port);
  updateTrayIcon();

  main.start();
  keep_awake.start(config.keepAwake);
  if (!line.host) {
    if (line.minimized) {
      window->showMinimized();
    } else {
      main.show();
    }
  }
  if (!line.host) syncStartAtLogon();
  restartStoppedHostService();
  setStatusText(line.host ? "Tovrela 常驻启动" : "Tovrela 启动");
  home->start();

  // A second controller instance asks for the window; what it asked while this one started is
  // pending on the event.
  if (show_event) {
    loop.watchFd(show_event->fd(), [&] {
      if (show_event->wait(std::chrono::milliseconds(0)) == 0) main.show();
    });
  }
  if (signal_fd >= 0) {
    loop.watchFd(signal_fd, [&] {
      signalfd_siginfo info;
      while (read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
      }
      main.destroy();
    });
  }

  const int code = loop.run();

  if (signal_fd >= 0) {
    loop.unwatchFd(signal_fd);
    close(signal_fd);
  }
  if (show_event) loop.unwatchFd(show_event->fd());
  shutdownUpdater();
  destroySessionWindow();
  destroyTransferManager();
  setHomePort(nullptr);
  home.reset();
  setAccountSessionReader(nullptr);
  account.reset();
  relay.reset();
  tray.reset();
  ui->detach();
  initUiDispatch(nullptr);
  return code;
}

}  // namespace tvl
