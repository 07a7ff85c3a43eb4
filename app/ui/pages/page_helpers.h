// Helpers that the main window's page builders share: reading the view state with fallbacks,
// this computer's title, formatted text, styled buttons, the three-line page heading, and the two
// layouts that walk down a page with a running position (settings rows and the sign-in form
// column). They append to the scene or read the view state and keep nothing.
//
// UI thread only, like the scenes they fill.
#ifndef APP_UI_PAGES_PAGE_HELPERS_H_
#define APP_UI_PAGES_PAGE_HELPERS_H_

#include <string>

#include "app/core/json.h"
#include "app/ui/toolkit/ui_scene.h"

namespace tvl {

// The member's text when it is a string, else the fallback.
std::string jsonString(const Json& object, const char* key, const std::string& fallback);
// The member is missing, not a string, or empty.
bool jsonStringEmpty(const Json& object, const char* key);
// "peerName", or the fallback when jsonStringEmpty.
std::string peerNameOr(const Json& view, const std::string& fallback);
// "deviceName" when non-empty, else "这台电脑".
std::string pageDeviceName(const Json& view);

// printf into a buffer of 1024 UTF-16 units: at most 1023 of them survive.
std::string wideFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// addButton with the style number of a style word.
UiButton& addStyledButton(UiScene& scene, UiRect rect, const std::string& label, const char* style,
                          const std::string& action, Json payload);

// Eyebrow, title and subtitle at x, from y 84.
void drawPageHeading(UiScene& scene, float x, const std::string& eyebrow, const std::string& title,
                     const std::string& subtitle);

// The running position of the settings page's rows.
struct SettingsRowCursor {
  float y = 0;
  float rowHeight = 64;
};

// Separator (not on the first row), title and subtitle at the cursor; the cursor stays.
void addSettingsRow(UiScene& scene, const SettingsRowCursor& cursor, const std::string& title,
                    const std::string& subtitle);
// The row's button on the right, label size 13; then the cursor moves one row down.
UiButton& addSettingsRowButton(UiScene& scene, SettingsRowCursor& cursor, const std::string& label,
                               const std::string& action, const Json& payload, const char* style);

// The sign-in pages' form column: x 312, 496 wide.
struct FormColumn {
  static constexpr float kX = 312;
  static constexpr float kWidth = 496;
  float y = 0;
  bool busy = false;        // buttons and fields disabled
  bool fieldError = false;  // fields drawn invalid
};

void addFormText(UiScene& scene, FormColumn& column, const std::string& text, float height,
                 float font_size, bool bold, const std::string& color);
UiButton& addFormButton(UiScene& scene, FormColumn& column, const std::string& label, float height,
                        const char* style, const std::string& action, Json payload);
float addFormNotice(UiScene& scene, FormColumn& column, const std::string& text);
UiTextField& addFormField(UiScene& scene, FormColumn& column, const std::string& label,
                          const std::string& id, const std::string& text,
                          const std::string& placeholder, bool password);

}  // namespace tvl

#endif  // APP_UI_PAGES_PAGE_HELPERS_H_
