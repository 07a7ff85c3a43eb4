// The receive-folder picker: a modal dialog holding a local folder pane, a "恢复默认（下载）"
// box and the buttons "选择" and "取消". The dialog runs a nested UI loop until it closes.
//
// UI thread.
#ifndef APP_TRANSFER_RECEIVE_FOLDER_PICKER_H_
#define APP_TRANSFER_RECEIVE_FOLDER_PICKER_H_

#include <string>

#include "app/transfer/file_browser_model.h"
#include "app/ui/toolkit/ui_scene.h"

namespace tvl {

class NativeWindow;
class UiHost;
class WindowSystem;

class ReceiveFolderPicker {
 public:
  ReceiveFolderPicker();

  UiScene scene(float width, float height, const std::map<std::string, float>& offsets) const;
  // Shows the scene in `host` (a client area of `width` x `height` DIPs) and, after each
  // navigation, the folder shown in the path box, so that Enter there opens the folder listed.
  void present(UiHost& host, float width, float height);
  // Runs a click; true when the dialog is done (then `result()` holds its outcome). `typedPath` is
  // the path box's text: "选择" takes a folder typed there and not yet entered, and refuses a
  // typed path that names no folder, or a folder that cannot be written (the dialog stays open,
  // `notice()` says why and the stored folder stays).
  bool action(const std::string& action, const Json& payload, const std::string& typedPath);
  // The folder "选择" takes when nothing else was typed: the selected folder row, else the folder
  // shown.
  std::string chosenFolder() const;
  bool result() const { return result_; }
  const std::string& notice() const { return notice_; }

  FileBrowserModel& model() { return model_; }
  bool resetToDefault = false;

 private:
  // False when the confirmed folder cannot be written: the dialog is not done.
  bool finish(bool confirmed, const std::string& folder);
  // "选择": the typed path when it differs from the folder shown, else chosenFolder().
  bool choose(const std::string& typedPath);

  FileBrowserModel model_;
  std::string title_;
  bool result_ = false;
  std::string notice_;  // why "选择" refused the folder; empty otherwise
  uint32_t pathBoxShown_ = 0;  // the pane's path box revision the box shows
};

// Shows the dialog modal to `owner`; true when the setting was cleared or a new folder was
// stored.
bool chooseReceiveDirectory(WindowSystem& system, NativeWindow* owner);

}  // namespace tvl

#endif  // APP_TRANSFER_RECEIVE_FOLDER_PICKER_H_
