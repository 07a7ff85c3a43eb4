// Updates: the application's own appcast check (newest and minimum version), and the updater that
// stands in for the updater library: it reads the appcast, asks on the toolkit, downloads the
// update into a private temporary file, checks its Ed25519 signature over the whole file before
// anything else touches it, asks the main window to close and hands the file to the installer.
//
// The appcast is not signed: its versions can prompt the user, never run code. Only a download
// whose signature matches the configured key reaches the installer.
#ifndef APP_ACCOUNT_UPDATE_CHECK_H_
#define APP_ACCOUNT_UPDATE_CHECK_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tvl {

class HttpCancel;
class NativeWindow;
class WindowSystem;

inline constexpr const char* kAppVersion = "0.5.8";

struct UpdateRequirement {
  std::string latestVersion;
  std::string minimumVersion;
  bool required = false;
};

using UpdateCheckCallback = std::function<void(const UpdateRequirement&, const std::string& error)>;

// "https://" + the configured update host (the build's by default) + "/updates/windows/appcast.xml".
std::string appcastUrl();
// The configured Ed25519 public key in base64 (the build's by default).
std::string updatePublicKey();

// Reads the appcast on a worker thread; `callback` runs on the UI thread.
void checkForUpdateAsync(UpdateCheckCallback callback);
// The check's work, on the calling thread; what checkForUpdateAsync runs. `cancel` may be null.
void runAppcastCheck(const std::shared_ptr<HttpCancel>& cancel, UpdateRequirement* requirement, std::string* error);
// The check's reading of an appcast: the newest version (the first enclosure's short version
// string, else its version), the minimum version (the first critical-update tag's) and whether
// this build is below it; `error` names an appcast without a version.
UpdateRequirement readAppcastRequirement(std::string_view appcast, std::string* error);
// One item of the feed as the updater reads it.
struct AppcastItem {
  std::string version;
  std::string url;
  std::string signature;  // base64 Ed25519 signature of the download
};
// The newest item of the feed (RSS channel items, compared by version) that names a version and a
// download; false when the feed is not XML or has none.
bool newestAppcastItem(const std::string& feed, AppcastItem* newest);
// The value of `attribute` in the first tag that starts "<" + element; no XML parsing.
std::string appcastAttribute(std::string_view appcast, std::string_view element, std::string_view attribute);
// True when version a is lower than version b, dotted components compared as numbers.
bool versionLess(std::string_view a, std::string_view b);

// Where the updater shows its dialogs and how it asks the main window to close.
struct UpdaterOwner {
  NativeWindow* window = nullptr;
  WindowSystem* system = nullptr;   // null: no dialogs (questions answer "no")
  std::function<void()> postClose;  // posts the main window's real-shutdown close message
};

// The updater's dialogs and installer; tests replace them. Called on the UI thread.
struct UpdaterHooks {
  std::function<bool(const std::string& version, bool required)> confirmInstall;
  std::function<void(const std::string& text)> notify;
  std::function<int(const std::string& path)> runInstaller;  // runInstallerSilently by default
};

// UI thread. False (after a message box) when the public key is not a 32-byte key; tried again
// on the next call.
bool initUpdater(const UpdaterOwner& owner);
void installUpdateWithUi(const UpdaterOwner& owner);
// The forced path: `onNotInstalled` runs once on the UI thread when the flow ends without an
// installation (at once when the set-up fails).
void installRequiredUpdate(const UpdaterOwner& owner, std::function<void()> onNotInstalled);
// UI thread, once its loop has ended (the program exits next): aborts the feed checks and updater
// flows in progress, ends their questions to the UI thread unanswered, and waits until their
// threads have ended (at most 2 s). Later checks and flows fail at once; nothing is installed.
void shutdownUpdater();
// Replaces the dialogs and the installer; empty members keep the defaults.
void setUpdaterHooks(UpdaterHooks hooks);
// Shuts the updater down and forgets the set-up; checks and flows work again afterwards (tests).
void resetUpdaterForTesting();

// ".deb" (any case): runs pkexec apt-get install -y <path> and returns 1 when it started, -1 when
// not. Any other file: -1, and the updater opens it with xdg-open instead.
int runInstallerSilently(const std::string& path);

// The updater's signature check: `signatureBase64` is the Ed25519 signature over the whole of
// `data` by `publicKeyBase64`.
bool verifyEd25519(std::string_view data, const std::string& signatureBase64, const std::string& publicKeyBase64);

}  // namespace tvl

#endif  // APP_ACCOUNT_UPDATE_CHECK_H_
