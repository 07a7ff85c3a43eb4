#include "app/ui/toolkit/ui_host.h"

#include <cmath>

#include "app/ui/window/ui_loop.h"
#include "app/ui/window/virtual_keys.h"

namespace tvl {
namespace {

int roundAway(double value) {
  return static_cast<int>(std::lround(value));
}

}  // namespace

float dpiScale(const NativeWindow& window, float value) {
  return value * window.dpi() / 96;
}

UiHost::UiHost() = default;

UiHost::~UiHost() {
  detach();
}

bool UiHost::attach(NativeWindow* window) {
  window_ = window;
  dpi_ = window ? window->dpi() : 96;
  return window != nullptr;
}

void UiHost::detach() {
  if (!window_) return;
  window_->killTimer(kUiAnimationTimerId);
  destroyTextFields();
  surface_.releaseDeviceObjects();
  if (hand_cursor_) window_->setCursor(CursorKind::kArrow);
  hand_cursor_ = false;
  window_ = nullptr;
}

void UiHost::invalidate() {
  if (window_) window_->invalidate();
}

void UiHost::setScene(const UiScene& scene) {
  scene_ = scene;
  surface_.hovered = -1;
  surface_.pressed = -1;
  surface_.clampScrollOffsets(scene_);
  if (!window_) return;
  bool spinner = false;
  for (const UiDrawOp& op : scene_.ops) spinner = spinner || op.kind == UiDrawOp::kSpinner;
  if (spinner) {
    window_->setTimer(kUiAnimationTimerId, kUiAnimationPeriodMs);
  } else {
    window_->killTimer(kUiAnimationTimerId);
  }
  syncTextFields();
  updateCursor();
  invalidate();
}

void UiHost::updateCursor() {
  const bool hand = surface_.hovered >= 0;
  if (!window_ || hand == hand_cursor_) return;
  hand_cursor_ = hand;
  window_->setCursor(hand ? CursorKind::kHand : CursorKind::kArrow);
}

bool UiHost::handleMessage(NativeWindow& window, const WindowMessage& message) {
  const float scale = dpi_ / 96;
  switch (message.kind) {
    case MessageKind::kPaint:
      if (!surface_.paint(message.cr, scene_, dpi_)) {
        // A target in error is a lost device: the fields come back with the next scene.
        destroyTextFields();
      }
      return true;
    case MessageKind::kMouseMove: {
      const int hovered = surface_.hitTest(scene_, message.x / scale, message.y / scale);
      if (hovered != surface_.hovered) {
        surface_.hovered = hovered;
        updateCursor();
        invalidate();
      }
      return true;
    }
    case MessageKind::kMouseLeave:
      if (surface_.hovered != -1) {
        surface_.hovered = -1;
        updateCursor();
        invalidate();
      }
      return true;
    case MessageKind::kButtonDown:
      if (message.button != 1) return false;
      surface_.pressed = surface_.hitTest(scene_, message.x / scale, message.y / scale);
      if (surface_.pressed < 0) {
        window.setFocus();
      } else {
        window.setCapture();
        invalidate();
      }
      return true;
    case MessageKind::kButtonUp: {
      if (message.button != 1) return false;
      const int target = surface_.hitTest(scene_, message.x / scale, message.y / scale);
      const int was = surface_.pressed;
      surface_.pressed = -1;
      if (window.hasCapture()) window.releaseCapture();
      invalidate();
      if (was >= 0 && target == was && was < static_cast<int>(scene_.buttons.size()) &&
          callback_) {
        // A copy: the callback may replace the scene.
        const UiButton button = scene_.buttons[was];
        const Json payload = button.style == kStyleToggle ? Json(!button.on) : button.payload;
        ActionCallback callback = callback_;
        callback(button.action, payload);
      }
      return true;
    }
    case MessageKind::kKeyDown: {
      if (message.vk != kVkEscape) return false;
      for (const UiButton& button : scene_.buttons) {
        if (!button.cancel || !button.enabled) continue;
        if (!callback_) return false;
        const UiButton copy = button;
        ActionCallback callback = callback_;
        callback(copy.action, copy.payload);
        return true;
      }
      return false;
    }
    case MessageKind::kWheel:
      if (!surface_.scrollBy(scene_, message.x / scale, message.y / scale, message.wheelDelta))
        return false;
      layoutTextFields();
      surface_.hovered = -1;
      updateCursor();
      invalidate();
      return true;
    case MessageKind::kTimer:
      if (message.timerId != kUiAnimationTimerId) return false;
      invalidate();
      return true;
    case MessageKind::kDpiChanged:
      dpi_ = message.dpi;
      layoutTextFields();
      invalidate();
      return false;
    case MessageKind::kSize:
      layoutTextFields();
      return false;
    default:
      return false;
  }
}

void UiHost::syncTextFields() {
  std::map<std::string, std::unique_ptr<TextField>> current;
  current.swap(controls_);
  TextField* focus_candidate = nullptr;
  for (const UiTextField& field : scene_.textFields) {
    std::unique_ptr<TextField> control;
    auto it = current.find(field.id);
    if (it != current.end() && it->second) {
      control = std::move(it->second);
      current.erase(it);
    } else {
      TextFieldStyle style;
      style.numeric = field.numeric;
      style.password = field.password;
      style.centered = field.centered;
      control = std::make_unique<TextField>(*window_, field.text, style);
      control->setKeyFilter([this](TextField& source, const WindowMessage& message) {
        return onTextFieldKey(source, message);
      });
      control->window().show(false);
      if (field.autofocus) focus_candidate = control.get();
    }
    control->setFont(field.fontSize, field.mono, dpi_);
    control->setMaxLength(field.maxLength);
    control->setPlaceholder(field.placeholder);
    control->setEnabled(field.enabled);
    placeTextField(field, *control);
    controls_[field.id] = std::move(control);
  }
  for (auto& entry : current) {
    if (!entry.second) continue;
    entry.second->setText("");
    entry.second->window().hide();
    retire(std::move(entry.second));
  }
  if (focus_candidate) {
    focus_candidate->focus();
    focus_candidate->setSelection(0, -1);
    focus_candidate->setSelection(-1, -1);
  }
}

void UiHost::placeTextField(const UiTextField& field, TextField& control) {
  const double s = dpi_ / 96.0;
  const double line = std::ceil(field.fontSize * 1.5);
  double y = field.rect.y;
  bool shown = true;
  if (field.scrollArea >= 0 && field.scrollArea < static_cast<int>(scene_.scrollAreas.size())) {
    y -= surface_.scrollOffset(scene_, field.scrollArea);
    const UiRect& view = scene_.scrollAreas[field.scrollArea].rect;
    shown = view.y < y + field.rect.height && y < view.y + view.height;
  }
  control.window().setGeometry(roundAway((field.rect.x + 14) * s),
                               roundAway(((field.rect.height - line) / 2 + y) * s),
                               roundAway((field.rect.width - 28) * s), roundAway(line * s));
  if (shown) {
    if (!control.window().visible()) control.window().show(false);
  } else if (control.window().visible()) {
    control.window().hide();
  }
}

void UiHost::layoutTextFields() {
  if (!window_) return;
  for (const UiTextField& field : scene_.textFields) {
    auto it = controls_.find(field.id);
    if (it == controls_.end() || !it->second) continue;
    it->second->setFont(field.fontSize, field.mono, dpi_);
    placeTextField(field, *it->second);
  }
}

void UiHost::retire(std::unique_ptr<TextField> control) {
  // The field may be inside its own key handler (Enter sent an action that replaced the scene):
  // it goes once the loop is back at the top.
  UiLoop* loop = UiLoop::current();
  if (!loop) return;  // destroyed here and now
  std::shared_ptr<TextField> owned(std::move(control));
  loop->post([owned] {});
}

void UiHost::destroyTextFields() {
  controls_.clear();
}

int UiHost::fieldIndexOf(const TextField& control) const {
  for (size_t i = 0; i < scene_.textFields.size(); ++i) {
    auto it = controls_.find(scene_.textFields[i].id);
    if (it != controls_.end() && it->second.get() == &control) return static_cast<int>(i);
  }
  return -1;
}

bool UiHost::onTextFieldKey(TextField& control, const WindowMessage& message) {
  if (message.vk == kVkTab) {
    const int i = fieldIndexOf(control);
    const int n = static_cast<int>(scene_.textFields.size());
    if (i < 0) return true;
    const bool back = message.modifiers & kModShift;
    for (int j = 1; j <= n; ++j) {
      const int k = back ? (i + n - j) % n : (i + j) % n;
      const UiTextField& field = scene_.textFields[k];
      if (!field.enabled) continue;
      if (TextField* next = textFieldControl(field.id)) {
        next->focus();
        next->setSelection(-1, -1);
      }
      break;
    }
    return true;
  }
  if (message.vk == kVkEscape) {
    WindowMessage escape;
    escape.kind = MessageKind::kKeyDown;
    escape.vk = kVkEscape;
    if (window_) handleMessage(*window_, escape);
    return true;
  }
  if (message.vk == kVkReturn) {
    const int i = fieldIndexOf(control);
    if (i < 0) return true;
    const UiTextField field = scene_.textFields[i];
    if (!field.enabled || field.submitAction.empty() || !callback_) return true;
    const Json payload = field.password ? Json() : Json(control.text());
    ActionCallback callback = callback_;
    callback(field.submitAction, payload);
    return true;
  }
  return false;
}

TextField* UiHost::textFieldControl(const std::string& id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second.get();
}

std::string UiHost::textFieldValue(const std::string& id) const {
  TextField* control = textFieldControl(id);
  return control ? control->text() : std::string();
}

void UiHost::setTextFieldValue(const std::string& id, const std::string& text) {
  if (TextField* control = textFieldControl(id)) control->setText(text);
}

void UiHost::focusTextField(const std::string& id) {
  if (TextField* control = textFieldControl(id)) {
    control->focus();
    control->setSelection(-1, -1);
  }
}

}  // namespace tvl
