#include "app/ui/session/text_send_window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "app/ui/toolkit/push_button.h"
#include "app/ui/toolkit/static_text.h"
#include "app/ui/toolkit/text_field.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/toolkit/ui_scene.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/virtual_keys.h"

namespace tvl {
namespace {

constexpr float kClientWidth = 460;
constexpr float kClientHeight = 180;
constexpr UiRect kInputRect{12, 12, 436, 116};
constexpr UiRect kStatusRect{12, 146, 344, 18};
constexpr UiRect kButtonRect{368, 138, 80, 30};

struct TextSendPopup {
  std::unique_ptr<NativeWindow> window;
  std::unique_ptr<UiHost> host;
  std::unique_ptr<TextField> input;
  std::unique_ptr<StaticText> status_line;
  std::unique_ptr<PushButton> send_button;
  TextSendCallback callback;
  NativeWindow* owner = nullptr;
  int owner_listener = 0;
  float scale = 1;
};

std::unique_ptr<TextSendPopup>& popup() {
  static auto* current = new std::unique_ptr<TextSendPopup>();
  return *current;
}

// The input's frame; the input, the status line and the button are child windows over it.
UiScene popupScene() {
  UiScene scene;
  scene.background = "surface";
  scene.fillRect(kInputRect, "surface", 0, true);
  return scene;
}

void place(NativeWindow& child, const UiRect& rect, float s) {
  child.setGeometry(static_cast<int>(std::lround(rect.x * s)),
                    static_cast<int>(std::lround(rect.y * s)),
                    static_cast<int>(std::lround(rect.width * s)),
                    static_cast<int>(std::lround(rect.height * s)));
  child.show(false);
}

// Destroys the pop-up once the loop is back at the top: it may be inside its own input's handler.
void destroyLater(std::unique_ptr<TextSendPopup> old) {
  if (!old) return;
  if (old->owner) old->owner->removeDestroyListener(old->owner_listener);
  old->window->hide();
  std::shared_ptr<TextSendPopup> doomed(std::move(old));
  if (UiLoop* loop = UiLoop::current()) {
    loop->post([doomed] {
      doomed->window->setHandler(nullptr);
      doomed->input.reset();
      doomed->status_line.reset();
      doomed->send_button.reset();
      doomed->host->detach();
    });
  }
}

bool inputKey(TextField& field, const WindowMessage& message) {
  const bool shift = message.modifiers & kModShift;
  if (message.vk == kVkReturn && !shift) {
    sendTypedText();
    return true;
  }
  if (message.vk == kVkEscape) {
    field.setText("");
    closeTextSendWindow();
    return true;
  }
  if (message.vk == kVkA && (message.modifiers & kModControl)) {
    field.setSelection(0, -1);
    return true;
  }
  return false;
}

}  // namespace

void showTextSendWindow(WindowSystem& system, NativeWindow* owner, TextSendCallback callback) {
  auto& current = popup();
  if (!current) {
    auto created = std::make_unique<TextSendPopup>();
    const float dpi = owner && owner->dpi() > 0 ? owner->dpi() : 96;
    created->scale = dpi / 96;
    const int width = static_cast<int>(std::lround(kClientWidth * created->scale));
    const int height = static_cast<int>(std::lround(kClientHeight * created->scale));
    ScreenRect area = system.workArea();
    if (owner) {
      int ox = 0;
      int oy = 0;
      owner->clientToScreen(0, 0, &ox, &oy);
      area = {ox, oy, owner->width(), owner->height()};
    }
    WindowOptions options;
    options.owner = owner ? owner->id() : 0;
    options.className = "QuorviDeskTextSend";
    options.title = "输入文字发到对方";
    options.width = width;
    options.height = height;
    options.x = area.x + (area.width - width) / 2;
    options.y = area.y + (area.height - height) / 2;
    created->window = std::make_unique<NativeWindow>(system, options);
    created->host = std::make_unique<UiHost>();
    TextSendPopup* raw = created.get();
    created->window->setHandler([raw](NativeWindow& self, const WindowMessage& message) {
      if (raw->host->handleMessage(self, message)) return true;
      switch (message.kind) {
        case MessageKind::kActivate:
          if (message.active && raw->input) raw->input->focus();
          return true;
        case MessageKind::kClose:
          closeTextSendWindow();
          return true;
        default:
          return false;
      }
    });
    created->host->attach(created->window.get());
    created->host->setScene(popupScene());
    TextFieldStyle style;
    style.multiline = true;
    created->input = std::make_unique<TextField>(*created->window, "", style);
    created->input->setMaxLength(kTextSendMaxLength);
    created->input->setFont(15, false, dpi);
    created->input->setKeyFilter(&inputKey);
    const float s = created->scale;
    created->input->window().setGeometry(
        static_cast<int>(std::lround((kInputRect.x + 6) * s)),
        static_cast<int>(std::lround((kInputRect.y + 4) * s)),
        static_cast<int>(std::lround((kInputRect.width - 12) * s)),
        static_cast<int>(std::lround((kInputRect.height - 8) * s)));
    created->input->window().show(false);
    StaticTextStyle status_style;
    status_style.ellipsis = TextEllipsis::kEnd;
    created->status_line =
        std::make_unique<StaticText>(*created->window, kTextSendHint, status_style);
    created->status_line->setFont(12, false, dpi);
    created->status_line->setColors("muted", "surface");
    place(created->status_line->window(), kStatusRect, s);
    created->send_button = std::make_unique<PushButton>(*created->window, "发送", true);
    created->send_button->setFont(15, dpi);
    created->send_button->setOnClick([](PushButton&) { sendTypedText(); });
    place(created->send_button->window(), kButtonRect, s);
    created->owner = owner;
    if (owner) {
      created->owner_listener = owner->addDestroyListener([] {
        // An owned window goes with its owner.
        auto& open = popup();
        if (open) open->owner = nullptr;
        closeTextSendWindow();
      });
    }
    current = std::move(created);
  }
  current->callback = std::move(callback);
  current->window->show(true);
  current->window->raise();
  current->input->focus();
}

void closeTextSendWindow() {
  auto& current = popup();
  if (!current) return;
  current->input->setText("");
  destroyLater(std::move(current));
}

void setTextSendStatus(const std::string& text) {
  auto& current = popup();
  if (!current) return;
  current->status_line->setText(text);
}

void sendTypedText() {
  auto& current = popup();
  if (!current || !current->input) return;
  std::string text = current->input->text();
  if (text.empty()) return;
  // The count is in UTF-16 units as typed; a line break counts as CR and LF.
  const size_t count = utf8ToWide(text).size();
  TextSendCallback callback = current->callback;
  const bool sent = callback && callback(text);
  if (!popup()) return;  // the callback closed the pop-up
  if (sent) {
    current->input->setText("");
    setTextSendStatus("已发送 " + std::to_string(count) +
                      " 个字符。回车发送 · Shift+回车换行 · Esc 关闭。");
  } else {
    setTextSendStatus("没发出去:还没连上对方。");
  }
  // The local copy held what was typed: overwrite it before it goes.
  std::fill(text.begin(), text.end(), '\0');
  current->input->focus();
}

NativeWindow* textSendWindow() {
  return popup() ? popup()->window.get() : nullptr;
}

TextField* textSendInput() {
  return popup() ? popup()->input.get() : nullptr;
}

std::string textSendStatus() {
  return popup() ? popup()->status_line->text() : std::string();
}

}  // namespace tvl
