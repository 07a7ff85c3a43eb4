// The program's wiring: the hooks of the session window, the tray, the host side and the home
// controller bound to the objects the entry built. UI thread.
#ifndef APP_SHELL_WIRING_H_
#define APP_SHELL_WIRING_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace platform {
class Clipboard;
}  // namespace platform

namespace tvl {

class AccountClient;
class BalloonNotifier;
class SignalingRelay;
class HomeController;
class MainWindow;
class NativeWindow;
class TrayIcon;
class UiLoop;
class WindowSystem;
struct MainWindowHooks;

// What the entry built; the wiring reads the owners at call time, so objects may come and go.
struct AppContext {
  UiLoop* loop = nullptr;
  WindowSystem* system = nullptr;
  NativeWindow* mainWindow = nullptr;
  MainWindow* main = nullptr;
  std::unique_ptr<HomeController>* home = nullptr;
  std::unique_ptr<TrayIcon>* tray = nullptr;
  std::unique_ptr<SignalingRelay>* relay = nullptr;
  std::unique_ptr<AccountClient>* account = nullptr;
  // The system clipboard behind the text fields' copy and paste; made by the wiring.
  std::shared_ptr<platform::Clipboard> textFieldClipboard;
  cairo_surface_t* trayPicture = nullptr;
  BalloonNotifier* balloon = nullptr;
  bool hostMode = false;
  std::string deviceId;

  HomeController* homeController() const { return home ? home->get() : nullptr; }
};

// The host's start-up repairs of what an interrupted host left behind (lid action, privacy
// screen, virtual display).
void repairLeftoversOfHost();

// Installs every hook the program needs: the main window's, the host side's, the tray's, the
// session window's and the engine's. `app.main` exists already; the hooks read the other owners
// at call time.
void wireProgram(AppContext& app, MainWindowHooks& main_hooks);

// Its parts.
void wireMainWindow(AppContext& app, MainWindowHooks& main_hooks);
void wireSession(AppContext& app);
void wireTray(AppContext& app);
void wireHostSide(AppContext& app, MainWindowHooks& main_hooks);
// The engine's hooks, the transfer service's text route and the main window's call-driven steps.
void wireEngine(AppContext& app, MainWindowHooks& main_hooks);
// The home controller's 23 hooks.
struct HomeControllerCallbacks;
HomeControllerCallbacks homeControllerHooks(AppContext& app);
// The main window's shutdown steps between the tray and keep-awake; `relay` may be null.
void shutdownSessionAndEngine(SignalingRelay* relay);

}  // namespace tvl

#endif  // APP_SHELL_WIRING_H_
