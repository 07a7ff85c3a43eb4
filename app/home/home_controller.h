// The one object behind the main window's pages. It owns the view state (a Json object that names
// the page shown and holds every value the page builders print), turns page actions and core
// events into calls on the account client, the relay and the core's hooks, and rebuilds the main
// scene after every change.
//
// Everything runs on the UI thread; account results arrive there too. Handlers may be re-entered
// through the core's modal loops (dialogs, message boxes), so they read the view state again after
// every hook call.
#ifndef APP_HOME_HOME_CONTROLLER_H_
#define APP_HOME_HOME_CONTROLLER_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/host_service_status.h"
#include "app/core/json.h"

namespace tvl {

class AccountClient;
class SignalingRelay;
class UiHost;

// The hooks through which the controller reaches the core, bound at start-up. A bool hook that is
// empty counts as false; any other empty hook is skipped.
struct HomeControllerCallbacks {
  std::function<bool(const std::string& relayUrl, const std::string& apiKey, const std::string& peerName)> goOnline;
  std::function<void()> goOffline;
  std::function<bool(int peerId, const std::string& peerName)> callPeer;
  std::function<void()> endSession;
  std::function<void(const std::string& pin)> submitPairingPin;
  std::function<bool()> clearTrustedDevices;
  std::function<std::vector<std::string>()> trustedDeviceIds;
  std::function<bool(const std::string& deviceId)> isTrusted;
  std::function<bool()> isOnline;
  std::function<bool()> isInCall;
  std::function<bool()> isController;
  std::function<bool(int peerId)> isPeerReachable;
  std::function<void()> showMainWindow;
  std::function<void(const std::string& text)> copyToClipboard;
  std::function<void(const std::string& text)> setStatusText;
  std::function<void()> checkForUpdates;
  std::function<void(bool edit)> editPairingCode;
  std::function<void(const Json& turn)> applyTurnServers;
  std::function<void(bool allowAccess)> refreshTray;
  std::function<void()> editRemoteUnlock;
  std::function<void()> chooseReceiveDirectory;
  std::function<bool()> hasRemoteUnlockSecret;
  std::function<std::string()> receiveDirectoryLabel;
};

struct HomeControllerSettings {
  std::string accountBaseUrl;
  std::string configPairingPin;  // [resident] pairing_pin of the configuration file
  std::string deviceId;
  std::string logFolder;
  std::string appVersion = "0.5.8";
};

// The machine facts the controller asks for, replaceable in tests.
struct HomeControllerEnvironment {
  std::function<double()> tickSeconds;  // monotonic, seconds since start-up
  std::function<double()> wallClock;    // seconds since 1970
  // Asks before a new connect code replaces the old one; true for OK.
  std::function<bool()> confirmNewConnectCode;
  // 32 random bits; false when the generator fails.
  std::function<bool(uint32_t*)> randomDraw;
  std::function<void(const std::string& path)> shellOpen;
  std::function<HostServiceStatus()> queryHostService;
  // Runs the install (true) or removal script of the host service; true when it was started.
  std::function<bool(bool install)> runServiceScript;
  // This machine's system and version for its device record ("Linux 6.1.0").
  std::function<std::string()> osVersion;
};

// The defaults: the tick count, the system clock, a message box on the main window, getrandom,
// xdg-open, systemd, the scripts beside the program and uname().
HomeControllerEnvironment defaultHomeControllerEnvironment(UiHost* ui);

// An e-mail address worth sending: non-empty, with an '@' and a '.' anywhere.
bool isPlausibleEmail(const std::string& text);

class HomeController {
 public:
  HomeController(UiHost* ui, AccountClient* account, SignalingRelay* relay, HomeControllerCallbacks callbacks,
                 HomeControllerSettings settings, HomeControllerEnvironment environment);
  HomeController(UiHost* ui, AccountClient* account, SignalingRelay* relay, HomeControllerCallbacks callbacks,
                 HomeControllerSettings settings);
  // Unbinds the action and session-change callbacks it installed.
  ~HomeController();
  HomeController(const HomeController&) = delete;
  HomeController& operator=(const HomeController&) = delete;

  // View model.
  void rebuildViewState();
  void showMessage(const std::string& text);
  std::string currentScreen() const;
  void eraseViewStateKey(const char* key);
  const Json& view() const { return viewState; }

  // Start-up, tick and navigation.
  void start();
  void onTick();
  void navigate(const std::string& screen);
  void onSessionChanged();
  void requestSessionRefresh();

  // Actions.
  void handleAction(const std::string& action, const Json& payload);
  bool handleAccountAction(const std::string& action, const Json& payload);
  void registerDevice();
  Json deviceRegistrationBody() const;
  void refreshDeviceList();
  std::string deviceNameUtf8() const;
  void connectByCode();
  std::string pairingPin() const;
  std::string connectCode() const;
  void saveSettings(const std::string& name, const std::string& pin);
  void openAccountSecurity();
  void clearPasswordFields();
  void refreshHostServiceStatus();

  // Session events from the core.
  void onCallEnded(bool lost);
  void showFailure(const std::string& text);
  void setPeerName(const std::string& name);
  void showHostPairing(const std::string& pin, bool fixed);
  void showPairingScreen();
  void showPairError();
  void closeHostPairing();
  void goHome();
  void refreshDevices();
  void refresh();
  void onServerDisconnected(bool wasInCall);

  // Account results.
  void onStartRefreshDone(const Json& answer, const std::string& error, int status);
  void onScheduledRefreshDone(const Json& answer, const std::string& error, int status);
  void onEarlyRefreshDone(const Json& answer, const std::string& error, const std::string& oldKey);
  void onRegisterDone(const Json& answer, const std::string& error, int status);
  void onDeviceList(const Json& answer, const std::string& error, int status);
  void processPendingConnectCode();
  void onConnectCodeSynced(const Json& answer, const std::string& error, int status);
  void onAccountFetched(const Json& answer, const std::string& error, int status, uint32_t generation);
  void onEmailCodeSent(const Json& answer, const std::string& error, int status, uint32_t generation, bool forReset);
  void onResetCodeVerified(const Json& answer, const std::string& error, int status, uint32_t generation);
  void onPasswordSaved(const Json& answer, const std::string& error, int status, uint32_t generation, bool forReset);
  void onSignInResult(const std::string& error, int status, uint32_t generation);
  void onDeviceUpdated(const Json& answer, const std::string& error, const std::string& name, bool nameChanged);

  // The controller's state; the core and the tests read it.
  Json viewState;
  UiHost* ui = nullptr;
  AccountClient* account = nullptr;
  SignalingRelay* relay = nullptr;
  HomeControllerCallbacks callbacks;
  HomeControllerSettings settings;
  Json currentPeerDevice;
  bool accountOnline = false;
  bool sessionRefreshInFlight = false;
  double lastDevicePollAt = 0;
  double lastSessionRefreshAt = 0;
  double directoryCodeHideAt = 0;
  double hostServiceCheckedAt = 0;
  double lastStoredSessionCheckAt = 0;
  bool sessionRefreshWanted = false;
  double lastScheduledRefreshAt = 0;
  Json hostServiceStatus;
  uint32_t requestGeneration = 0;
  std::string resetToken;
  double recentDeviceUntil = 0;
  double lastResendStepAt = 0;

  HomeControllerEnvironment env;

 private:
  double now() const;
  bool signedIn() const;
  std::string signalingApiKey() const;
  double sessionExpiresAt() const;
  std::string fieldText(const char* id) const;
  void setFieldText(const char* id, const std::string& text);

  void connectDevice(const std::string& action, const Json& payload);
  void entryConnect();
  void submitPin(const Json& payload);
  void toggleAccess(const std::string& action, const Json& payload);
  void regenerateCode();
  void closeLogin();
  void logout();
  void moveSignInPage(const std::string& action, const Json& payload);
  void startSignIn(const std::string& action);
  void sendEmailCode(const std::string& action);
  void verifyEmailCode();
  void savePassword();
  void installService(bool install);
};

}  // namespace tvl

#endif  // APP_HOME_HOME_CONTROLLER_H_
