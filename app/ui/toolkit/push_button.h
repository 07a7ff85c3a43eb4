// A push button as a child window: the toolkit's button control. A click is a left press and a
// release over the button; Space (on release) and Enter click the focused button. A default
// button is drawn with the primary look and is the one Enter elsewhere in its window clicks
// (clickDefaultButton). A disabled button is greyed, takes no clicks and gives up the focus.
// Tab and Esc go on to the parent window, which moves the focus or cancels.
//
// UI thread only.
#ifndef APP_UI_TOOLKIT_PUSH_BUTTON_H_
#define APP_UI_TOOLKIT_PUSH_BUTTON_H_

#include <functional>
#include <memory>
#include <string>

#include "app/ui/window/native_window.h"

namespace tvl {

class UiSurface;

class PushButton {
 public:
  // May destroy the button.
  using ClickHandler = std::function<void(PushButton& button)>;
  // Keys the owner sees first; true swallows the message.
  using KeyFilter = std::function<bool(PushButton& button, const WindowMessage& message)>;

  PushButton(NativeWindow& parent, const std::string& text, bool is_default = false);
  ~PushButton();
  PushButton(const PushButton&) = delete;
  PushButton& operator=(const PushButton&) = delete;

  NativeWindow& window() { return *window_; }

  const std::string& text() const { return text_; }
  void setText(const std::string& text);
  void setDefault(bool is_default);
  bool isDefault() const { return default_; }
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_; }
  // Font size in DIPs at `dpi`.
  void setFont(float size, float dpi);
  // Palette token of the parent's colour around the rounded corners.
  void setBackground(const std::string& token);
  void setOnClick(ClickHandler handler) { on_click_ = std::move(handler); }
  void setKeyFilter(KeyFilter filter) { key_filter_ = std::move(filter); }

  // Clicks the button as the user would; nothing when it is disabled.
  void click();
  void focus();
  bool hasFocus() const { return window_->hasFocus(); }
  bool pressed() const { return pressed_; }
  bool hovered() const { return hovered_; }

 private:
  bool handle(const WindowMessage& message);
  void paint(cairo_t* cr, int width, int height);
  bool inside(int x, int y) const;
  void setPressed(bool pressed);

  std::unique_ptr<NativeWindow> window_;
  std::unique_ptr<UiSurface> painter_;
  std::string text_;
  bool default_ = false;
  bool enabled_ = true;
  float font_size_ = 14;
  float dpi_ = 96;
  std::string background_ = "surface";
  bool pressed_ = false;
  bool hovered_ = false;
  bool tracking_ = false;   // left button went down here and is not released yet
  bool space_down_ = false;  // Space went down here
  ClickHandler on_click_;
  KeyFilter key_filter_;
  // False once destroyed: a click handler may delete the button.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Enter pressed in `parent` outside a button: clicks its enabled, shown default button. False when
// there is none.
bool clickDefaultButton(NativeWindow& parent);

}  // namespace tvl

#endif  // APP_UI_TOOLKIT_PUSH_BUTTON_H_
