// The controller's side of the text protocol: what each reply or report from the host changes in
// the controller's picture of the host (HostView) and which text the user sees.
//
// The user-visible side (status line, toast, message boxes, overlay refresh, the pointer over the
// video) is reached through ControllerReplyUi, which the session window fills. UI thread only.
#ifndef APP_CORE_CONTROLLER_REPLIES_H_
#define APP_CORE_CONTROLLER_REPLIES_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/text_protocol.h"

namespace tvl {

struct RemoteScreen {
  int id = 0;
  std::string label;  // UTF-8
};

// A cursor built from a "cursor:" record: straight (not premultiplied) ARGB pixels, top-down.
struct RemoteCursorShape {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<uint32_t> pixels;
};

struct HostView {
  int screenId = -1;
  std::vector<RemoteScreen> screens;
  int lockCap = -1;  // -1 unknown, 0 not available, 1 available
  bool lockRequestPending = false;
  bool winMoveCap = false;
  bool fitActive = false;
  int encoderWidth = 0;
  int encoderHeight = 0;
  int encoderFps = 0;
  int encoderKbps = 0;
  bool encoderKnown = false;
  Json layouts;
  Json dialogs;
  bool cursorHidden = false;
  std::shared_ptr<const RemoteCursorShape> cursorIcon;
  int cursorShapeId = 0;
  std::string focusNoticeText;
  int focusNoticeScreenId = -1;
};

HostView& hostView();

struct ControllerReplyUi {
  std::function<void(const std::string& text)> setStatusText;
  std::function<void(const std::string& text)> showToast;
  // An information box owned by the session window (the main window when there is none).
  std::function<void(const std::string& title, const std::string& text)> messageBox;
  std::function<void()> refreshOverlay;
  // Part of the foreground-window notice that lives in the session window.
  std::function<void(int screen_id, const std::string& title)> showForegroundNotice;
  std::function<void()> stopFocusNoticeTimer;
  // Applies a "scr:list=" argument to the screens and refreshes.
  std::function<void(std::string_view argument)> applyRemoteScreenList;
  // Shows the remote cursor when the pointer is over the video surface.
  std::function<void()> updateRemoteCursor;
  // The local Caps Lock state.
  std::function<bool()> capsLockOn;
  // Sends a text to the host; the session's own sender unless a test records it.
  std::function<bool(std::string_view text)> sendMessage = [](std::string_view text) {
    return sendSessionMessage(text);
  };
};

ControllerReplyUi& controllerReplyUi();

// Sends through controllerReplyUi().sendMessage.
bool sendToHost(std::string_view text);

// Plugs the reply handlers below into the controller's dispatch table (all slots but "prv:").
void installControllerReplyHandlers();

void handleCursorReply(std::string_view argument);
void handleScreenFocusReply(std::string_view argument);
void handleScreenReply(std::string_view text);
void handleWindowReply(std::string_view text);
void handleFitReply(std::string_view argument);
void handleConfigReply(std::string_view text);
void handleLayoutReply(std::string_view text);
void handleDialogReply(std::string_view text);
void handleLockReply(std::string_view text);

// A controller session was authorised: resets the view and sends the opening queries.
void beginControllerSession();
void resetHostView();
void clearFocusNotice();

// The segments between `separator`, empty segments kept; always at least one.
std::vector<std::string> splitString(std::string_view text, char separator);
// "原始分辨率" for 0 x 0, else "WxH".
std::string resolutionLabel(int width, int height);
// kbps / 1000 in the default stream form: 2500 gives "2.5", 6000 gives "6".
std::string megabitsText(int kbps);

// A "scr:list=" argument: entries "id,w,h,primary,..." joined by ';', then "|cur=" + id. Labels
// number the accepted entries from 1; `current` is -1 without "|cur=".
void parseRemoteScreenList(std::string_view argument, std::vector<RemoteScreen>* screens,
                           int* current);

// The name of the last element whose "cur" is true; empty when none or not a text.
std::string currentLayoutName(const Json& layouts);

}  // namespace tvl

#endif  // APP_CORE_CONTROLLER_REPLIES_H_
