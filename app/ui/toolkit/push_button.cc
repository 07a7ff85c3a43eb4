#include "app/ui/toolkit/push_button.h"

#include <cairo.h>

#include <algorithm>
#include <vector>

#include "app/ui/toolkit/static_text.h"
#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/toolkit/ui_surface.h"
#include "app/ui/window/virtual_keys.h"

namespace tvl {
namespace {

std::vector<PushButton*>& allButtons() {
  static auto* buttons = new std::vector<PushButton*>();
  return *buttons;
}

}  // namespace

bool clickDefaultButton(NativeWindow& parent) {
  for (PushButton* button : allButtons()) {
    if (button->window().parent() != &parent || !button->isDefault()) continue;
    if (!button->enabled() || !button->window().visible()) continue;
    button->click();
    return true;
  }
  return false;
}

PushButton::PushButton(NativeWindow& parent, const std::string& text, bool is_default)
    : painter_(std::make_unique<UiSurface>()), text_(text), default_(is_default) {
  WindowOptions options;
  options.parent = &parent;
  options.width = 10;
  options.height = 10;
  window_ = std::make_unique<NativeWindow>(parent.system(), options);
  window_->setHandler([this](NativeWindow&, const WindowMessage& message) { return handle(message); });
  dpi_ = parent.dpi();
  allButtons().push_back(this);
}

PushButton::~PushButton() {
  *alive_ = false;
  auto& buttons = allButtons();
  buttons.erase(std::remove(buttons.begin(), buttons.end(), this), buttons.end());
  window_->setHandler(nullptr);
}

void PushButton::setText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  window_->invalidate();
}

void PushButton::setDefault(bool is_default) {
  if (default_ == is_default) return;
  default_ = is_default;
  window_->invalidate();
}

void PushButton::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  if (!enabled) {
    if (tracking_) window_->releaseCapture();
    tracking_ = space_down_ = hovered_ = pressed_ = false;
    if (window_->hasFocus() && window_->parent()) window_->parent()->setFocus();
  }
  window_->invalidate();
}

void PushButton::setFont(float size, float dpi) {
  font_size_ = size;
  dpi_ = dpi;
  window_->invalidate();
}

void PushButton::setBackground(const std::string& token) {
  background_ = token;
  window_->invalidate();
}

void PushButton::focus() {
  if (enabled_) window_->setFocus();
}

void PushButton::click() {
  if (!enabled_ || !on_click_) return;
  // A copy: the handler may replace itself or delete the button.
  ClickHandler handler = on_click_;
  handler(*this);
}

void PushButton::setPressed(bool pressed) {
  if (pressed_ == pressed) return;
  pressed_ = pressed;
  window_->invalidate();
}

bool PushButton::inside(int x, int y) const {
  return x >= 0 && y >= 0 && x < window_->width() && y < window_->height();
}

void PushButton::paint(cairo_t* cr, int width, int height) {
  const double scale = dpi_ / 96.0;
  UiScene scene;
  scene.background = background_;
  UiButton& button = scene.addButton({0, 0, static_cast<float>(width / scale),
                                      static_cast<float>(height / scale)},
                                     text_, default_ ? kStylePrimary : kStyleSecondary, "");
  button.enabled = enabled_;
  button.fontSize = font_size_;
  painter_->hovered = hovered_ ? 0 : -1;
  painter_->pressed = pressed_ ? 0 : -1;
  if (!painter_->paint(cr, scene, dpi_)) return;
  if (window_->hasFocus() && enabled_) {
    // The focus ring, inside the edge.
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    uiSetColor(cr, default_ ? "surface" : "blue", 0.9);
    cairo_set_line_width(cr, 1);
    uiRoundedRectPath(cr, 2.5, 2.5, width / scale - 5, height / scale - 5, 6);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
}

bool PushButton::handle(const WindowMessage& message) {
  switch (message.kind) {
    case MessageKind::kPaint:
      paint(message.cr, message.width, message.height);
      return true;
    case MessageKind::kSetFocus:
    case MessageKind::kKillFocus:
      if (message.kind == MessageKind::kKillFocus && space_down_) {
        space_down_ = false;
        if (!tracking_) setPressed(false);
      }
      window_->invalidate();
      return true;
    case MessageKind::kButtonDown:
      if (message.button != 1 || !enabled_) return true;
      focus();
      tracking_ = true;
      window_->setCapture();
      setPressed(true);
      return true;
    case MessageKind::kMouseMove: {
      const bool over = inside(message.x, message.y);
      if (enabled_ && hovered_ != over) {
        hovered_ = over;
        window_->invalidate();
      }
      if (tracking_) setPressed(over || space_down_);
      return true;
    }
    case MessageKind::kMouseLeave:
      if (hovered_) {
        hovered_ = false;
        window_->invalidate();
      }
      return true;
    case MessageKind::kButtonUp: {
      if (message.button != 1 || !tracking_) return true;
      tracking_ = false;
      window_->releaseCapture();
      setPressed(space_down_);
      if (inside(message.x, message.y)) click();
      return true;
    }
    case MessageKind::kCaptureLost:
      if (tracking_) {
        tracking_ = false;
        setPressed(space_down_);
      }
      return true;
    case MessageKind::kWheel:
      forwardMouseToParent(*window_, message);
      return true;
    case MessageKind::kKeyDown:
      if (key_filter_) {
        const std::shared_ptr<bool> alive = alive_;
        if (key_filter_(*this, message)) return true;
        if (!*alive) return true;
      }
      switch (message.vk) {
        case kVkSpace:
          if (enabled_ && !message.repeat && !(message.modifiers & (kModControl | kModAlt))) {
            space_down_ = true;
            setPressed(true);
          }
          return true;
        case kVkReturn:
          click();
          return true;
        case kVkTab:
        case kVkEscape:
          if (window_->parent()) window_->parent()->send(message);
          return true;
        default:
          return false;
      }
    case MessageKind::kKeyUp:
      if (message.vk == kVkSpace && space_down_) {
        space_down_ = false;
        setPressed(tracking_);
        if (!tracking_) click();
        return true;
      }
      return false;
    case MessageKind::kChar:
      return true;  // a button takes no text
    default:
      return false;
  }
}

}  // namespace tvl
