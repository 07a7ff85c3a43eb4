// A static text as a child window: the toolkit's label control. Left, centred or right aligned,
// optionally centred vertically; long text wraps at word boundaries, or, on one line, is cut at
// the end or in the middle of a path (the last path element stays whole) with an ellipsis.
// Mouse input passes through to the parent window, as over a label that takes no clicks.
//
// UI thread only.
#ifndef APP_UI_TOOLKIT_STATIC_TEXT_H_
#define APP_UI_TOOLKIT_STATIC_TEXT_H_

#include <memory>
#include <string>

#include "app/ui/window/native_window.h"

typedef struct _PangoLayout PangoLayout;

namespace tvl {

class UiSurface;

enum class TextEllipsis {
  kNone,  // wraps onto further lines; "\n" breaks a line
  kEnd,   // one line cut at the end
  kPath,  // one line cut before the last "/" or "\" element
};

struct StaticTextStyle {
  int align = 0;  // 0 left, 1 centred, 2 right
  bool centerVertically = false;
  TextEllipsis ellipsis = TextEllipsis::kNone;
};

class StaticText {
 public:
  StaticText(NativeWindow& parent, const std::string& text, const StaticTextStyle& style = {});
  ~StaticText();
  StaticText(const StaticText&) = delete;
  StaticText& operator=(const StaticText&) = delete;

  NativeWindow& window() { return *window_; }
  const StaticTextStyle& style() const { return style_; }

  const std::string& text() const { return text_; }
  void setText(const std::string& text);
  // A disabled text is drawn greyed.
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_; }
  // Font size in DIPs at `dpi`.
  void setFont(float size, bool bold, float dpi);
  // Palette tokens of the text and of the background (the parent's colour behind it).
  void setColors(const std::string& text_color, const std::string& background);

  // The text as drawn in `width_dips` on one line with the path ellipsis applied.
  std::string pathEllipsized(double width_dips);

 private:
  bool handle(const WindowMessage& message);
  void paint(cairo_t* cr, int width, int height);
  PangoLayout* makeLayout(cairo_t* cr, const std::string& text, double width_dips);

  std::unique_ptr<NativeWindow> window_;
  std::unique_ptr<UiSurface> painter_;
  StaticTextStyle style_;
  std::string text_;
  bool enabled_ = true;
  float font_size_ = 14;
  bool bold_ = false;
  float dpi_ = 96;
  std::string color_ = "ink";
  std::string background_ = "surface";
};

// Sends a mouse message of a child control to its parent in the parent's coordinates; false when
// the control has no parent.
bool forwardMouseToParent(NativeWindow& child, const WindowMessage& message);

}  // namespace tvl

#endif  // APP_UI_TOOLKIT_STATIC_TEXT_H_
