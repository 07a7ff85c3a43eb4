#include "app/ui/toolkit/popup_menu.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/core/json.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/toolkit/ui_surface.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/virtual_keys.h"

namespace tvl {
namespace {

constexpr float kItemHeight = 30;
constexpr float kSeparatorHeight = 9;
constexpr float kPadding = 4;
constexpr int kCancelled = 0;

// Width of a text run at 13 DIPs, for sizing menus and boxes.
float textWidth(UiSurface& surface, const std::string& text, float size = 13) {
  return surface.textWidth(text, size);
}

class MenuSession {
 public:
  MenuSession(NativeWindow& owner) : owner_(owner), loop_(*UiLoop::current()) {}

  int run(const std::vector<MenuItem>& items, int x, int y) {
    bool owner_gone = false;
    const int listener = owner_.addDestroyListener([&] {
      owner_gone = true;
      loop_.quit(kCancelled);
    });
    openLevel(items, x, y);
    NativeWindow& root = *levels_.front()->window;
    root.setCapture();
    keyboard_grabbed_ = root.grabKeyboard();
    const int result = loop_.run();
    levels_.clear();
    if (!owner_gone) owner_.removeDestroyListener(listener);
    return result;
  }

 private:
  struct Level {
    const std::vector<MenuItem>* items = nullptr;
    std::unique_ptr<NativeWindow> window;
    UiSurface surface;
    std::vector<float> tops;  // DIPs, per item
    int hovered = -1;
    int x = 0;
    int y = 0;
  };

  float scale() const { return owner_.dpi() / 96; }

  void openLevel(const std::vector<MenuItem>& items, int x, int y) {
    auto level = std::make_unique<Level>();
    level->items = &items;
    float width = 160;
    float top = kPadding;
    for (const MenuItem& item : items) {
      level->tops.push_back(top);
      top += item.separator ? kSeparatorHeight : kItemHeight;
      const size_t tab = item.text.find('\t');
      const float label = textWidth(level->surface, item.text.substr(0, tab));
      const float accelerator =
          tab == std::string::npos ? 0 : textWidth(level->surface, item.text.substr(tab + 1)) + 24;
      width = std::max(width, 32 + label + accelerator + 28);
    }
    const float height = top + kPadding;
    const int width_px = static_cast<int>(std::ceil(width * scale()));
    const int height_px = static_cast<int>(std::ceil(height * scale()));
    // Keep the menu on the monitor that holds its corner.
    for (const MonitorInfo& monitor : owner_.system().monitors()) {
      const ScreenRect& area = monitor.workArea;
      if (x >= monitor.bounds.x && x < monitor.bounds.x + monitor.bounds.width &&
          y >= monitor.bounds.y && y < monitor.bounds.y + monitor.bounds.height) {
        x = std::max(area.x, std::min(x, area.x + area.width - width_px));
        y = std::max(area.y, std::min(y, area.y + area.height - height_px));
        break;
      }
    }
    level->x = x;
    level->y = y;
    WindowOptions options;
    options.popup = true;
    options.x = x;
    options.y = y;
    options.width = width_px;
    options.height = height_px;
    level->window = std::make_unique<NativeWindow>(owner_.system(), options);
    Level* raw = level.get();
    level->window->setHandler([this, raw](NativeWindow&, const WindowMessage& message) {
      return handle(*raw, message);
    });
    levels_.push_back(std::move(level));
    raw->window->show(false);
    raw->window->raise();
  }

  void closeDeeperThan(size_t depth) {
    while (levels_.size() > depth + 1) levels_.pop_back();
  }

  UiScene sceneOf(const Level& level) const {
    UiScene scene;
    scene.background = "surface";
    const float width = level.window->width() / scale();
    const float height = level.window->height() / scale();
    scene.fillRect({0, 0, width, height}, "surface", 0, true);
    for (size_t i = 0; i < level.items->size(); ++i) {
      const MenuItem& item = (*level.items)[i];
      const float top = level.tops[i];
      if (item.separator) {
        scene.fillRect({8, top + 4, width - 16, 1}, "line");
        continue;
      }
      if (static_cast<int>(i) == level.hovered && !item.disabled)
        scene.fillRect({4, top, width - 8, kItemHeight}, "bluesoft", 6);
      const char* color = item.disabled ? "muted" : "ink";
      const size_t tab = item.text.find('\t');
      if (item.checked) scene.drawText({8, top + 5, 20, 20}, "✓", 13, false, color, 1, 1);
      scene.drawText({32, top + 5, width - 60, 20}, item.text.substr(0, tab), 13, false, color, 0, 1);
      if (tab != std::string::npos)
        scene.drawText({32, top + 5, width - 60, 20}, item.text.substr(tab + 1), 13, false, "muted", 2, 1);
      if (!item.submenu.empty()) scene.drawText({width - 24, top + 5, 16, 20}, "›", 13, false, color, 1, 1);
    }
    return scene;
  }

  // The level and item under a screen point; level -1 outside every menu.
  std::pair<int, int> hit(int screen_x, int screen_y) const {
    for (int l = static_cast<int>(levels_.size()) - 1; l >= 0; --l) {
      const Level& level = *levels_[l];
      const int x = screen_x - level.x;
      const int y = screen_y - level.y;
      if (x < 0 || y < 0 || x >= level.window->width() || y >= level.window->height()) continue;
      const float dip_y = y / scale();
      for (size_t i = 0; i < level.items->size(); ++i) {
        const MenuItem& item = (*level.items)[i];
        const float height = item.separator ? kSeparatorHeight : kItemHeight;
        if (dip_y >= level.tops[i] && dip_y < level.tops[i] + height)
          return {l, item.separator ? -1 : static_cast<int>(i)};
      }
      return {l, -1};
    }
    return {-1, -1};
  }

  void hover(size_t depth, int index) {
    Level& level = *levels_[depth];
    if (level.hovered == index) return;
    level.hovered = index;
    level.window->invalidate();
    closeDeeperThan(depth);
    if (index < 0) return;
    const MenuItem& item = (*level.items)[index];
    if (!item.submenu.empty() && !item.disabled) {
      openLevel(item.submenu, level.x + level.window->width() - 4,
                level.y + static_cast<int>(level.tops[index] * scale()) - 4);
    }
  }

  void choose(size_t depth, int index) {
    if (index < 0) return;
    const MenuItem& item = (*levels_[depth]->items)[index];
    if (item.separator || item.disabled || !item.submenu.empty()) return;
    loop_.quit(item.id);
  }

  void step(int direction) {
    const size_t depth = levels_.size() - 1;
    Level& level = *levels_[depth];
    const int count = static_cast<int>(level.items->size());
    int index = level.hovered;
    for (int n = 0; n < count; ++n) {
      index = index < 0 ? (direction > 0 ? 0 : count - 1) : (index + direction + count) % count;
      const MenuItem& item = (*level.items)[index];
      if (!item.separator && !item.disabled) break;
    }
    level.hovered = index;
    level.window->invalidate();
  }

  bool handle(Level& level, const WindowMessage& message) {
    // A grab refused while the server was still mapping the menu is taken again later.
    if (!keyboard_grabbed_ && !levels_.empty()) keyboard_grabbed_ = levels_.front()->window->grabKeyboard();
    switch (message.kind) {
      case MessageKind::kPaint: {
        const UiScene scene = sceneOf(level);
        level.surface.paint(message.cr, scene, owner_.dpi());
        return true;
      }
      case MessageKind::kMouseMove: {
        const auto [depth, index] = hit(message.screenX, message.screenY);
        if (depth >= 0) hover(static_cast<size_t>(depth), index);
        return true;
      }
      case MessageKind::kButtonDown: {
        const auto [depth, index] = hit(message.screenX, message.screenY);
        if (depth < 0) loop_.quit(kCancelled);
        return true;
      }
      case MessageKind::kButtonUp: {
        const auto [depth, index] = hit(message.screenX, message.screenY);
        if (depth >= 0) choose(static_cast<size_t>(depth), index);
        return true;
      }
      case MessageKind::kCaptureLost:
        loop_.quit(kCancelled);
        return true;
      case MessageKind::kKeyDown: {
        const size_t depth = levels_.size() - 1;
        Level& deepest = *levels_[depth];
        switch (message.vk) {
          case kVkEscape:
          case kVkLeft:
            if (depth == 0) {
              if (message.vk == kVkEscape) loop_.quit(kCancelled);
            } else {
              levels_.pop_back();
            }
            return true;
          case kVkUp:
            step(-1);
            return true;
          case kVkDown:
            step(1);
            return true;
          case kVkRight:
            if (deepest.hovered >= 0 && !(*deepest.items)[deepest.hovered].submenu.empty()) {
              const int index = deepest.hovered;
              deepest.hovered = -1;
              hover(depth, index);
              step(1);
            }
            return true;
          case kVkReturn:
          case kVkSpace:
            choose(depth, deepest.hovered);
            return true;
          default:
            return true;
        }
      }
      default:
        return false;
    }
  }

  NativeWindow& owner_;
  UiLoop& loop_;
  std::vector<std::unique_ptr<Level>> levels_;
  bool keyboard_grabbed_ = false;
};

int runDialog(NativeWindow* owner, WindowSystem& system, const std::string& caption,
              const UiScene& scene, float width, float height, int default_id, int cancel_id) {
  UiLoop& loop = system.loop();
  const float s = owner ? owner->dpi() / 96 : system.dpi() / 96;
  const int width_px = static_cast<int>(std::ceil(width * s));
  const int height_px = static_cast<int>(std::ceil(height * s));
  ScreenRect area = system.workArea();
  if (owner && !owner->isChild()) {
    int ox = 0;
    int oy = 0;
    owner->clientToScreen(0, 0, &ox, &oy);
    area = {ox, oy, owner->width(), owner->height()};
  }
  WindowOptions options;
  options.owner = owner ? owner->id() : 0;
  options.x = area.x + (area.width - width_px) / 2;
  options.y = area.y + (area.height - height_px) / 2;
  options.width = width_px;
  options.height = height_px;
  options.title = caption;
  NativeWindow window(system, options);
  UiHost host;
  bool done = false;
  host.setActionCallback([&](const std::string&, const Json& payload) {
    if (done) return;
    done = true;
    loop.quit(static_cast<int>(payload.number()));
  });
  bool focused_once = false;
  window.setHandler([&](NativeWindow& self, const WindowMessage& message) {
    if (message.kind == MessageKind::kPaint && !focused_once) {
      // The first paint follows the map: the window can take the focus now.
      focused_once = true;
      self.setFocus();
    }
    if (host.handleMessage(self, message)) return true;
    if (message.kind == MessageKind::kClose && !done) {
      done = true;
      loop.quit(cancel_id);
      return true;
    }
    if (message.kind == MessageKind::kKeyDown && message.vk == kVkReturn && !done) {
      // Enter presses the default button.
      done = true;
      loop.quit(default_id);
      return true;
    }
    return false;
  });
  host.attach(&window);
  host.setScene(scene);
  bool owner_gone = false;
  int listener = 0;
  if (owner) {
    listener = owner->addDestroyListener([&] {
      owner_gone = true;
      if (!done) {
        done = true;
        loop.quit(kIdCancel);
      }
    });
  }
  window.show(true);
  const int result = loop.run();
  window.setHandler(nullptr);
  host.detach();
  if (owner && !owner_gone) owner->removeDestroyListener(listener);
  return result;
}

UiScene dialogScene(UiSurface& measure, const std::string& instruction, const std::string& content,
                    const std::vector<std::pair<int, std::string>>& buttons, int cancel_id,
                    float* width, float* height) {
  *width = 420;
  UiScene scene;
  scene.background = "surface";
  float y = 24;
  if (!instruction.empty()) {
    scene.drawText({24, y, *width - 48, 27}, instruction, 16, true, "ink");
    y += 36;
  }
  // Wrapped content: lines of ceil(14 x 1.5) DIPs, estimated from the measured width.
  const float text_width = textWidth(measure, content, 14);
  int lines = std::max(1, static_cast<int>(std::ceil(text_width / (*width - 48))));
  for (char c : content) lines += c == '\n';
  const float content_height = lines * 21.0f + 4;
  scene.drawText({24, y, *width - 48, content_height}, content, 14, false, "ink");
  y += content_height + 20;
  float x = *width - 24;
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    const float button_width = std::max(88.0f, textWidth(measure, it->second, 14) + 32);
    x -= button_width;
    const bool primary = it == buttons.rend() - 1;
    UiButton& button = scene.addButton({x, y, button_width, 34}, it->second,
                                       primary ? kStylePrimary : kStyleSecondary, "result",
                                       Json(it->first));
    button.cancel = it->first == cancel_id;
    x -= 10;
  }
  // Buttons were added right to left; Esc takes the first cancel button in list order.
  *height = y + 34 + 20;
  return scene;
}

}  // namespace

int trackPopupMenu(NativeWindow& owner, const std::vector<MenuItem>& items, int x, int y) {
  if (items.empty() || !UiLoop::current()) return kCancelled;
  MenuSession session(owner);
  return session.run(items, x, y);
}

int messageBox(NativeWindow* owner, WindowSystem& system, const std::string& text,
               const std::string& caption, MessageBoxButtons buttons) {
  std::vector<std::pair<int, std::string>> list;
  int cancel_id = kIdCancel;
  switch (buttons) {
    case MessageBoxButtons::kOk:
      list = {{kIdOk, "确定"}};
      cancel_id = kIdOk;
      break;
    case MessageBoxButtons::kOkCancel:
      list = {{kIdOk, "确定"}, {kIdCancel, "取消"}};
      break;
    case MessageBoxButtons::kYesNo:
      list = {{kIdYes, "是"}, {kIdNo, "否"}};
      cancel_id = kIdNo;
      break;
  }
  UiSurface measure;
  float width = 0;
  float height = 0;
  const UiScene scene = dialogScene(measure, "", text, list, cancel_id, &width, &height);
  return runDialog(owner, system, caption, scene, width, height, list.front().first, cancel_id);
}

int taskDialog(NativeWindow* owner, WindowSystem& system, const std::string& caption,
               const std::string& instruction, const std::string& content,
               const std::vector<std::pair<int, std::string>>& buttons) {
  UiSurface measure;
  float width = 0;
  float height = 0;
  const UiScene scene = dialogScene(measure, instruction, content, buttons, kIdCancel, &width, &height);
  return runDialog(owner, system, caption, scene, width, height,
                   buttons.empty() ? kIdCancel : buttons.front().first, kIdCancel);
}

}  // namespace tvl
