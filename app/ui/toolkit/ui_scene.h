// The toolkit's retained scene: a display list of draw operations, buttons, text fields and
// scroll areas that a page builder fills for one state of one window and hands to its UiHost.
// Geometry is in DIPs (1/96 inch); the host scales to the window's DPI. Texts are UTF-8.
//
// A value type, built and used on the UI thread.
#ifndef APP_UI_TOOLKIT_UI_SCENE_H_
#define APP_UI_TOOLKIT_UI_SCENE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "app/core/json.h"

namespace tvl {

struct UiRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// One run of text in a box; also built stand-alone for button labels and the tab dock.
struct UiTextRun {
  UiRect rect;
  std::string text;
  float fontSize = 14;
  bool bold = false;
  std::string color = "ink";
  int align = 0;       // 0 leading, 1 centred, 2 trailing
  int singleLine = 0;  // 1: one line cut with an ellipsis; anything else wraps
  bool mono = false;
};

struct UiDrawOp {
  enum Kind : int { kRect = 0, kText = 1, kImage = 2, kSpinner = 3 };

  int kind = kRect;
  // Rectangle and spinner.
  UiRect rect;
  std::string fill;
  float radius = 0;
  bool border = false;
  std::string borderColor = "line";
  float opacity = 1;
  bool shadow = false;
  // Text.
  UiTextRun text;
  // Image.
  UiRect imageRect;
  std::string source;  // icon name, or "file:" path ["|" fallback icon]
  bool brand = false;
  bool fit = false;
  bool stretch = false;
  UiRect clipRect;
  float clipRadius = 0;

  int scrollArea = -1;
};

struct UiButton {
  UiRect rect;
  std::string label;
  int style = 0;
  std::string action;
  Json payload;
  bool enabled = true;
  bool on = false;
  std::string icon;
  float fontSize = 14;
  bool cancel = false;
  bool iconAbove = false;
  int scrollArea = -1;
  int opCount = 0;
};

struct UiTextField {
  std::string id;
  UiRect rect;
  std::string text;
  std::string placeholder;
  bool invalid = false;
  bool numeric = false;
  bool password = false;
  bool enabled = true;
  int maxLength = 0;
  float fontSize = 14;
  bool mono = false;
  bool centered = false;
  std::string submitAction;
  bool autofocus = false;
  int scrollArea = -1;
};

struct UiScrollArea {
  UiRect rect;
  float contentHeight = 0;
  std::string id;
};

// Button style numbers; 10 has no word.
enum UiButtonStyle : int {
  kStylePrimary = 0,
  kStyleSecondary = 1,
  kStyleQuiet = 2,
  kStyleNav = 3,
  kStyleSelected = 4,
  kStyleDanger = 5,
  kStyleDark = 6,
  kStyleLink = 7,
  kStyleToggle = 8,
  kStyleDisconnect = 9,
  kStyleToolbarTile = 10,
  kStylePairingAction = 11,
  kStyleHeaderIcon = 12,
};

class UiScene {
 public:
  std::string background = "subtle";
  std::vector<UiDrawOp> ops;
  std::vector<UiButton> buttons;
  std::vector<UiTextField> textFields;
  std::vector<UiScrollArea> scrollAreas;
  std::vector<UiRect> origins;
  int currentScrollArea = -1;

  void fillRect(UiRect rect, const std::string& color, float radius = 0, bool border = false,
                float opacity = 1, bool shadow = false);
  void drawText(UiRect rect, const std::string& text, float font_size, bool bold,
                const std::string& color, int align = 0, int single_line = 0, bool mono = false);
  void drawIcon(UiRect rect, const std::string& name, bool fit, bool brand = false);
  void drawImage(UiRect rect, const std::string& source, UiRect clip = {}, float clip_radius = 0);
  void addSpinner(UiRect rect, const std::string& color);
  // The reference stays valid until the next button is added.
  UiButton& addButton(UiRect rect, const std::string& label, int style, const std::string& action,
                      const Json& payload = Json());
  UiTextField& addTextField(UiRect rect, const std::string& id, const std::string& text,
                            const std::string& placeholder, bool invalid = false);
  int beginScrollArea(UiRect viewport, float content_height, const std::string& id);
  void endScrollArea();
  void pushOrigin(UiRect rect);
  void popOrigin();
  void drawBadge(UiRect rect, const std::string& text, const std::string& color);
  void noticeCard(UiRect rect, const std::string& title, const std::string& body,
                  const std::string& color);

 private:
  UiRect placed(UiRect rect) const;
};

// 0xRRGGBB of a palette token; 0xFF00FF for anything else.
uint32_t colorForToken(const std::string& token);
// The style number of a style word; 0 for "primary" and every unknown word.
int buttonStyleFromName(const char* name);

std::string wideToUtf8(const std::u16string& text);
std::u16string utf8ToWide(const std::string& text);

}  // namespace tvl

#endif  // APP_UI_TOOLKIT_UI_SCENE_H_
