// The main window's page builders. Each is a pure function of the home controller's view state:
// it reads keys with fixed fallbacks (a missing or mistyped key counts as empty, false or 0) and
// appends to a fresh scene. Geometry is in DIPs on a page 1120 units wide.
//
// UI thread only.
#ifndef APP_UI_PAGES_PAGE_BUILDERS_H_
#define APP_UI_PAGES_PAGE_BUILDERS_H_

#include <string>

#include "app/core/json.h"
#include "app/ui/toolkit/ui_scene.h"

namespace tvl {

void buildHelpPage(UiScene& scene, const Json& view);
void buildHomePage(UiScene& scene, const Json& view);
void buildHostPairingPage(UiScene& scene, const Json& view);
void buildHostNoticePage(UiScene& scene, const Json& view, const std::string& screen);
void buildSignInPage(UiScene& scene, const Json& view);
void buildPairingPinPage(UiScene& scene, const Json& view);
void buildConnectionStatusPage(UiScene& scene, const Json& view, const std::string& screen);
void buildHostReadinessPage(UiScene& scene, const Json& view);
void buildSettingsPage(UiScene& scene, const Json& view);
void buildAccountSecurityPage(UiScene& scene, const Json& view);
void buildTrustedDevicesPage(UiScene& scene, const Json& view);
void buildPausedPage(UiScene& scene, const Json& view);

}  // namespace tvl

#endif  // APP_UI_PAGES_PAGE_BUILDERS_H_
