// Modal pop-up menus and message boxes on the toolkit: each runs a nested UI loop (posts and
// timers keep running), returns the chosen id, and ends as a cancel (0) when its owner window is
// destroyed meanwhile. UI thread only.
#ifndef APP_UI_TOOLKIT_POPUP_MENU_H_
#define APP_UI_TOOLKIT_POPUP_MENU_H_

#include <string>
#include <utility>
#include <vector>

#include "app/ui/window/native_window.h"

namespace tvl {

struct MenuItem {
  int id = 0;
  // "\t" splits the text from its accelerator, shown right-aligned.
  std::string text;
  bool separator = false;
  bool checked = false;
  bool disabled = false;
  std::vector<MenuItem> submenu;

  static MenuItem Separator() {
    MenuItem item;
    item.separator = true;
    return item;
  }
};

// Shows `items` with the top-left corner at screen pixel (x, y), kept on the monitor. Returns the
// id of the chosen item, or 0 when cancelled (Esc, a click elsewhere, the owner destroyed).
int trackPopupMenu(NativeWindow& owner, const std::vector<MenuItem>& items, int x, int y);

// Result ids of message boxes and task dialogs.
enum DialogResult : int {
  kIdCancel = 2,
  kIdOk = 1,
  kIdYes = 6,
  kIdNo = 7,
};

enum class MessageBoxButtons { kOk, kOkCancel, kYesNo };

// A modal box centred on `owner` (or the work area). Esc and the close box give Cancel (or No
// for a Yes/No box); the owner's destruction gives Cancel.
int messageBox(NativeWindow* owner, WindowSystem& system, const std::string& text,
               const std::string& caption, MessageBoxButtons buttons);

// A task dialog: a main instruction, content and custom buttons (id, label), the first being
// the default. Returns the id pressed, or kIdCancel.
int taskDialog(NativeWindow* owner, WindowSystem& system, const std::string& caption,
               const std::string& instruction, const std::string& content,
               const std::vector<std::pair<int, std::string>>& buttons);

}  // namespace tvl

#endif  // APP_UI_TOOLKIT_POPUP_MENU_H_
