// The session toolbar's four popup menus, the controller commands they send, and the
// notification-area icon's menu and tooltip. UI thread only.
#ifndef APP_UI_SESSION_SESSION_MENUS_H_
#define APP_UI_SESSION_SESSION_MENUS_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "app/ui/toolkit/popup_menu.h"
#include "app/ui/window/native_window.h"

namespace tvl {

struct QualityProfile {
  int id;
  const char* text;
  int width;
  int height;
  int fps;
  int kbps;
};
extern const QualityProfile kQualityProfiles[3];

struct ShortcutItem {
  int id;
  const char* text;
  uint16_t key;
  uint8_t modifiers;
};
extern const ShortcutItem kShortcutItems[3];

// What a chosen id of the keyboard or extras menu stands for.
struct MenuChoices {
  std::vector<std::string> layoutIds;  // index k for id 100 + k
  struct DialogButton {
    std::string dialogId;
    int position = 0;
    bool password = false;
  };
  std::vector<DialogButton> dialogButtons;  // index k for id 1000 + k
};

// Item lists from the current session state.
std::vector<MenuItem> buildDisplayMenu();
std::vector<MenuItem> buildQualityMenu();
std::vector<MenuItem> buildKeyboardMenu(MenuChoices* choices);
std::vector<MenuItem> buildExtrasMenu(MenuChoices* choices);

// Acting on a chosen id (0 does nothing).
void actOnDisplayMenu(int id);
void actOnQualityMenu(int id);
void actOnKeyboardMenu(int id, const MenuChoices& choices);
void actOnExtrasMenu(int id, const MenuChoices& choices);

// Opens the menu under its toolbar button and acts on the choice.
void showDisplayMenu();
void showQualityMenu();
void showKeyboardMenu();
void showExtrasMenu();
// Runs the menu tracker; tests replace it to choose without a pointer. Arguments: the owner, the
// items and the anchor in screen pixels.
using MenuTracker = std::function<int(NativeWindow& owner, const std::vector<MenuItem>& items, int x, int y)>;
void setMenuTrackerForTesting(MenuTracker tracker);

void sendEncoderProfile(int width, int height, int fps, int kbps);
void moveFrontWindowHere();
void followLocalResolution();
void queryPrivacyState();
std::string privacyErrorText(const std::string& code);
// Shortened remote dialog title: 36 characters and "…" from 37 on.
std::string dialogMenuTitle(const std::string& text, const std::string& app);

// --- Notification-area icon ------------------------------------------------------------------

struct TrayHooks {
  std::function<void()> showMainWindow;
  // The home controller's connect code; empty when there is no home controller.
  std::function<bool()> hasHomeController;
  std::function<std::string()> connectCode;
  std::function<void(const std::string& page)> navigate;
  std::function<void(const std::string& action)> homeAction;
  std::function<void(const std::string& text)> setClipboardText;
  std::function<void(const std::string& title, const std::string& text)> balloon;
  std::function<void()> checkForUpdatesManually;
  std::function<void(const std::string& reason)> quit;
  std::function<bool()> allowAccess;      // the per-user "AllowAccess" setting
  std::function<bool()> signedIn;         // signed in to the peer server
  std::function<bool()> runningAsSystem;  // LocalSystem's role: root
  std::function<bool()> hostModeStart;    // started with --host or --unattended
  std::function<std::string()> deviceId;
  // The notification-area icon: added or removed, and its tooltip.
  std::function<void(bool present)> setIconPresent;
  std::function<void(const std::string& tooltip)> setTooltip;
  // Whether the icon was last added (true) or removed.
  bool iconPresent = false;
};
TrayHooks& trayHooks();

std::vector<MenuItem> buildTrayMenu();
void actOnTrayMenu(int id);
void showTrayMenu(NativeWindow& owner);
// The tooltip text for the current state.
std::string trayTooltipText();
void updateTrayIcon();

}  // namespace tvl

#endif  // APP_UI_SESSION_SESSION_MENUS_H_
