// Binds the toolkit to one window: keeps a copy of the scene on screen, paints it on kPaint,
// tracks hover and press, performs clicks, the Esc shortcut and wheel scrolling, runs the
// spinner's timer, and keeps one TextField per text field of the scene.
//
// The window's owner passes every message to handleMessage() first and skips its own handling
// when it returns true. UI thread only.
#ifndef APP_UI_TOOLKIT_UI_HOST_H_
#define APP_UI_TOOLKIT_UI_HOST_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/core/json.h"
#include "app/ui/toolkit/text_field.h"
#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/toolkit/ui_surface.h"
#include "app/ui/window/native_window.h"

namespace tvl {

inline constexpr uint32_t kUiAnimationTimerId = 20561;
inline constexpr uint32_t kUiAnimationPeriodMs = 80;
inline constexpr float kUiWheelStep = 48;

class UiHost {
 public:
  using ActionCallback = std::function<void(const std::string& action, const Json& payload)>;

  UiHost();
  ~UiHost();
  UiHost(const UiHost&) = delete;
  UiHost& operator=(const UiHost&) = delete;

  // Binds to `window`; its text fields and timer come with the next setScene().
  bool attach(NativeWindow* window);
  void detach();
  NativeWindow* window() const { return window_; }

  void setScene(const UiScene& scene);
  const UiScene& scene() const { return scene_; }
  void setActionCallback(ActionCallback callback) { callback_ = std::move(callback); }

  bool handleMessage(NativeWindow& window, const WindowMessage& message);

  std::string textFieldValue(const std::string& id) const;
  void setTextFieldValue(const std::string& id, const std::string& text);
  void focusTextField(const std::string& id);
  TextField* textFieldControl(const std::string& id) const;

  UiSurface& surface() { return surface_; }
  float dpi() const { return dpi_; }

 private:
  void invalidate();
  void syncTextFields();
  void layoutTextFields();
  void placeTextField(const UiTextField& field, TextField& control);
  void destroyTextFields();
  void retire(std::unique_ptr<TextField> control);
  bool onTextFieldKey(TextField& control, const WindowMessage& message);
  int fieldIndexOf(const TextField& control) const;
  void updateCursor();

  UiSurface surface_;
  UiScene scene_;
  ActionCallback callback_;
  NativeWindow* window_ = nullptr;
  float dpi_ = 96;
  std::map<std::string, std::unique_ptr<TextField>> controls_;
  bool hand_cursor_ = false;
};

// value x the window's DPI / 96.
float dpiScale(const NativeWindow& window, float value);

}  // namespace tvl

#endif  // APP_UI_TOOLKIT_UI_HOST_H_
