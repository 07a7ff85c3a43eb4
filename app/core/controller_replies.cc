#include "app/core/controller_replies.h"

#include <openssl/evp.h>
#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "app/core/app_log.h"
#include "app/core/session_state.h"
#include "app/core/text_protocol.h"

namespace tvl {

namespace {

constexpr int kMaxCursorSide = 256;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Standard Base64; false on anything but the alphabet and trailing padding.
bool decodeBase64Bytes(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % 4 == 1) return false;
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  size_t padding = 0;
  while (padding < 2 && padding < padded.size() && padded[padded.size() - 1 - padding] == '=') ++padding;
  out->resize(padded.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n) - std::min(static_cast<size_t>(n), padding));
  return true;
}

bool parseInt(const std::string& text, int* value) {
  int64_t number = 0;
  if (!parseWholeNumber(text, &number) || number < INT32_MIN || number > INT32_MAX) return false;
  *value = static_cast<int>(number);
  return true;
}

void callStatus(const std::string& text) {
  if (controllerReplyUi().setStatusText) controllerReplyUi().setStatusText(text);
}

void callToast(const std::string& text) {
  if (controllerReplyUi().showToast) controllerReplyUi().showToast(text);
}

void callBox(const std::string& title, const std::string& text) {
  if (controllerReplyUi().messageBox) controllerReplyUi().messageBox(title, text);
}

void callRefresh() {
  if (controllerReplyUi().refreshOverlay) controllerReplyUi().refreshOverlay();
}

// True when a "cur" member is a true bool or a non-zero number.
bool isCurrentElement(const Json& element) {
  const Json& cur = element.get("cur");
  if (cur.isBool()) return cur.boolValue();
  if (cur.isNumber()) return cur.number() != 0;
  return false;
}

size_t dialogCount(const Json& dialogs) {
  if (dialogs.isArray() || dialogs.isObject()) return dialogs.size();
  return 0;
}

}  // namespace

HostView& hostView() {
  static HostView view;
  return view;
}

ControllerReplyUi& controllerReplyUi() {
  static ControllerReplyUi ui;
  return ui;
}

std::vector<std::string> splitString(std::string_view text, char separator) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      segments.emplace_back(text.substr(start));
      return segments;
    }
    segments.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string resolutionLabel(int width, int height) {
  if (width == 0 && height == 0) return "原始分辨率";
  return std::to_string(width) + "x" + std::to_string(height);
}

std::string megabitsText(int kbps) {
  std::ostringstream out;
  out << kbps / 1000.0;
  return out.str();
}

void parseRemoteScreenList(std::string_view argument, std::vector<RemoteScreen>* screens,
                           int* current) {
  *current = -1;
  std::string_view entries = argument;
  const size_t cur = argument.find("|cur=");
  if (cur != std::string_view::npos) {
    entries = argument.substr(0, cur);
    *current = static_cast<int>(parseLeadingNumber(argument.substr(cur + 5)));
  }
  screens->clear();
  for (const std::string& entry : splitString(entries, ';')) {
    // The first four fields must each end with a ','.
    std::vector<std::string> fields = splitString(entry, ',');
    if (fields.size() < 5) continue;
    int values[4];
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) ok = parseInt(fields[i], &values[i]);
    if (!ok) continue;
    const size_t k = screens->size() + 1;
    std::string label = "显示器 " + std::to_string(k);
    if (values[3] != 0) label += " (主屏)";
    screens->push_back({values[0], label});
  }
}

std::string currentLayoutName(const Json& layouts) {
  std::string name;
  if (!layouts.isArray()) return name;
  for (const Json& element : layouts.items()) {
    if (!isCurrentElement(element)) continue;
    const Json& value = element.get("name");
    name = value.isString() ? value.asString() : std::string();
  }
  return name;
}

void resetHostView() {
  HostView& view = hostView();
  view.lockCap = -1;
  view.lockRequestPending = false;
  view.winMoveCap = false;
  view.fitActive = false;
  view.layouts = Json();
  view.dialogs = Json();
  view.cursorHidden = false;
  view.cursorIcon.reset();
  view.cursorShapeId = 0;
  clearFocusNotice();
  view.focusNoticeText.clear();
  view.focusNoticeScreenId = -1;
}

void clearFocusNotice() {
  if (controllerReplyUi().stopFocusNoticeTimer) controllerReplyUi().stopFocusNoticeTimer();
  HostView& view = hostView();
  if (view.focusNoticeText.empty()) return;
  view.focusNoticeText.clear();
  view.focusNoticeScreenId = -1;
  callRefresh();
}

bool sendToHost(std::string_view text) {
  return controllerReplyUi().sendMessage(text);
}

void beginControllerSession() {
  resetHostView();
  sendToHost("lock:get");
  const SessionState& state = sessionState();
  if (state.authorised && state.isController) {
    const bool caps = controllerReplyUi().capsLockOn && controllerReplyUi().capsLockOn();
    sendToHost(caps ? "kbd:caps=1" : "kbd:caps=0");
  }
  sendToHost("dlg:get");
  sendToHost("ime:get");
}

void handleCursorReply(std::string_view argument) {
  const std::vector<std::string> fields = splitString(argument, '|');
  if (fields.size() < 4) return;
  HostView& view = hostView();
  view.cursorHidden = fields[2] != "1";
  if (fields.size() >= 9) {
    const int shape_id = static_cast<int>(parseLeadingNumber(fields[3]));
    if (shape_id != view.cursorShapeId) {
      const int width = static_cast<int>(parseLeadingNumber(fields[4]));
      const int height = static_cast<int>(parseLeadingNumber(fields[5]));
      const int hot_x = static_cast<int>(parseLeadingNumber(fields[6]));
      const int hot_y = static_cast<int>(parseLeadingNumber(fields[7]));
      std::string bytes;
      const bool decoded = decodeBase64Bytes(fields[8], &bytes);
      if (decoded && width > 0 && width <= kMaxCursorSide && height > 0 && height <= kMaxCursorSide &&
          bytes.size() >= static_cast<size_t>(width) * height * 4) {
        auto shape = std::make_shared<RemoteCursorShape>();
        shape->width = width;
        shape->height = height;
        shape->hotX = std::clamp(hot_x, 0, width - 1);
        shape->hotY = std::clamp(hot_y, 0, height - 1);
        shape->pixels.resize(static_cast<size_t>(width) * height);
        // Little-endian 32-bit pixels: blue, green, red, alpha in memory.
        for (size_t i = 0; i < shape->pixels.size(); ++i) {
          const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i * 4;
          shape->pixels[i] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        }
        view.cursorIcon = std::move(shape);
        view.cursorShapeId = shape_id;
      }
    }
  }
  if (controllerReplyUi().updateRemoteCursor) controllerReplyUi().updateRemoteCursor();
}

void handleScreenFocusReply(std::string_view argument) {
  const size_t comma = argument.find(',');
  const int id = static_cast<int>(parseLeadingNumber(argument.substr(0, comma)));
  const std::string title =
      comma == std::string_view::npos ? std::string() : std::string(argument.substr(comma + 1));
  if (id == hostView().screenId) {
    clearFocusNotice();
    return;
  }
  if (controllerReplyUi().showForegroundNotice) controllerReplyUi().showForegroundNotice(id, title);
}

void handleScreenReply(std::string_view text) {
  if (startsWith(text, "scr:list=")) {
    if (controllerReplyUi().applyRemoteScreenList) controllerReplyUi().applyRemoteScreenList(text.substr(9));
  } else if (startsWith(text, "scr:cur=")) {
    hostView().screenId = static_cast<int>(parseLeadingNumber(text.substr(8)));
    callStatus("远端已切到显示器");
  } else if (startsWith(text, "scr:err=")) {
    callStatus("远端切屏失败: " + std::string(text.substr(8)));
  }
}

void handleWindowReply(std::string_view text) {
  if (startsWith(text, "win:cap=")) {
    hostView().winMoveCap = parseLeadingNumber(text.substr(8)) > 0;
    callRefresh();
  } else if (startsWith(text, "win:moved=")) {
    clearFocusNotice();
    const std::string message = "已把对方前台窗口移到当前屏幕";
    callStatus(message);
    callToast(message);
  } else if (startsWith(text, "win:err=")) {
    const std::string word(text.substr(8));
    std::string message;
    if (word == "nowindow") {
      message = "对方没有可移动的前台窗口";
    } else if (word == "fullscreen") {
      message = "该窗口处于全屏，无法移动";
    } else if (word == "denied") {
      message = "没有权限移动该窗口";
    } else if (word == "badscreen") {
      message = "目标屏幕已不存在";
    } else if (word == "failed") {
      message = "移动窗口失败";
    } else {
      message = "移动窗口失败：" + word;
    }
    appLog("move front window failed: " + word);
    callStatus(message);
    callToast(message);
  }
}

void handleFitReply(std::string_view argument) {
  HostView& view = hostView();
  if (argument == "off") {
    if (view.fitActive) callToast("对方已恢复原有分辨率");
    view.fitActive = false;
    callRefresh();
    return;
  }
  const std::string copy(argument);
  int width = 0;
  int height = 0;
  unsigned extra = 0;
  if (sscanf(copy.c_str(), "ok,%d,%d,%u", &width, &height, &extra) == 3) {
    view.fitActive = true;
    callToast("对方已按本机比例显示：" + std::to_string(width) + " × " + std::to_string(height));
  }
  callRefresh();
}

void handleConfigReply(std::string_view text) {
  if (startsWith(text, "cfg:cur=")) {
    EncoderSettings settings;
    if (!parseEncoderSettings(text.substr(8), &settings)) return;
    HostView& view = hostView();
    view.encoderWidth = settings.width;
    view.encoderHeight = settings.height;
    view.encoderFps = settings.fps;
    view.encoderKbps = settings.kbps;
    view.encoderKnown = true;
    callStatus("当前：" + resolutionLabel(settings.width, settings.height) + " · " +
               std::to_string(settings.fps) + " fps · " + megabitsText(settings.kbps) + " Mbps");
  } else if (startsWith(text, "cfg:err=")) {
    callStatus("远端设置编码档失败: " + std::string(text.substr(8)));
  }
}

void handleLayoutReply(std::string_view text) {
  if (!startsWith(text, "ime:list=")) return;
  Json layouts = Json::parse(text.substr(9));
  if (!layouts.isArray()) return;
  HostView& view = hostView();
  const std::string old_name = currentLayoutName(view.layouts);
  const std::string new_name = currentLayoutName(layouts);
  if (!old_name.empty() && !new_name.empty() && old_name != new_name) {
    callToast("对方输入法：" + new_name);
  }
  view.layouts = std::move(layouts);
}

void handleDialogReply(std::string_view text) {
  HostView& view = hostView();
  if (startsWith(text, "dlg:list=")) {
    Json dialogs = Json::parse(text.substr(9));
    if (!dialogs.isArray()) return;
    const size_t old_count = dialogCount(view.dialogs);
    const size_t count = dialogs.size();
    view.dialogs = std::move(dialogs);
    if (count > old_count) {
      callToast("对方有 " + std::to_string(count) + " 个系统弹窗，可在「更多操作」里处理");
    }
  } else if (text == "dlg:ok") {
    callToast("已处理对方的系统弹窗");
  } else if (startsWith(text, "dlg:err=")) {
    const std::string_view reason = text.substr(8);
    std::string message = "没能按下这个按钮。";
    if (reason == "nopassword") {
      message =
          "对方没有设置开机密码：要在对方电脑「本机与访问」的「远程锁屏解锁」里填一次，才能替它填授权框。"
          "也可以先点「取消」。";
    } else if (reason == "gone") {
      message = "这个弹窗已经没了（可能被关掉了，或换成了另一个）。";
    }
    callBox("对方的系统弹窗没有处理成功", message);
  }
}

namespace {

// The words for an unlock the host called off: why, and whether what it had typed on the lock
// screen was cleared, each said only when it happened. Null for any other reason.
const char* calledOffUnlockMessage(std::string_view reason) {
  static constexpr std::pair<std::string_view, const char*> kMessages[] = {
      {"dropped", "操作已取消：连接中途断开过，请再试一次。"},
      {"dropped-cleared", "操作已取消：连接中途断开过，对方屏幕上已输入的部分已清除，请再试一次。"},
      {"cancelled", "操作已取消：对方电脑收回了这边的键盘输入。"},
      {"cancelled-cleared", "操作已取消：对方电脑收回了这边的键盘输入，对方屏幕上已输入的部分已清除。"},
  };
  for (const auto& [word, message] : kMessages) {
    if (word == reason) return message;
  }
  return nullptr;
}

}  // namespace

void handleLockReply(std::string_view text) {
  HostView& view = hostView();
  if (startsWith(text, "lock:cap=")) {
    view.lockCap = text.substr(9) == "1" ? 1 : 0;
    return;
  }
  view.lockRequestPending = false;
  if (text == "lock:ok=screen") {
    callToast("对方屏幕已锁定");
  } else if (text == "lock:ok=unlock") {
    callToast("对方屏幕已解锁");
  } else if (startsWith(text, "lock:err=")) {
    const std::string_view reason = text.substr(9);
    if (reason == "disabled") {
      view.lockCap = 0;
      callBox("远程锁屏解锁没有成功", "对方没有开启远程锁屏解锁（要在对方电脑的本机设置里开启）。");
    } else if (reason == "not-locked") {
      callBox("对方屏幕没有锁定", "对方屏幕现在没有锁定。");
    } else if (const char* message = calledOffUnlockMessage(reason)) {
      // The host called the unlock off before Enter: the password is not in question.
      callBox("远程锁屏解锁已取消", message);
    } else {
      callBox("远程锁屏解锁没有成功",
              "操作没有成功：对方设置的解锁密码可能已经不对了（改过开机密码？），请对方重新设置。");
    }
  }
}

void installControllerReplyHandlers() {
  ControllerCommandHandlers& handlers = controllerCommandHandlers();
  handlers.cursor = [](std::string_view, std::string_view argument) { handleCursorReply(argument); };
  handlers.cpos = [](std::string_view, std::string_view) {};
  handlers.ime = [](std::string_view text, std::string_view) { handleLayoutReply(text); };
  handlers.dlg = [](std::string_view text, std::string_view) { handleDialogReply(text); };
  handlers.lock = [](std::string_view text, std::string_view) { handleLockReply(text); };
  handlers.scrFocus = [](std::string_view, std::string_view argument) { handleScreenFocusReply(argument); };
  handlers.scr = [](std::string_view text, std::string_view) { handleScreenReply(text); };
  handlers.win = [](std::string_view text, std::string_view) { handleWindowReply(text); };
  handlers.cfgFit = [](std::string_view, std::string_view argument) { handleFitReply(argument); };
  handlers.cfg = [](std::string_view text, std::string_view) { handleConfigReply(text); };
}

}  // namespace tvl
