// The file-transfer window ("文件传输") on the UI toolkit: the two folder panes, the transfer
// list, the clipboard-sync switch and the receive folder, drawn from a FileBrowserModel. Lists
// build only their visible rows. At most one window per process.
//
// UI thread only.
#ifndef APP_TRANSFER_FILE_BROWSER_WINDOW_H_
#define APP_TRANSFER_FILE_BROWSER_WINDOW_H_

#include <map>
#include <string>

#include "app/transfer/file_browser_model.h"
#include "app/ui/toolkit/ui_scene.h"

namespace tvl {

class NativeWindow;
class TransferManager;
class UiHost;
class WindowSystem;

inline constexpr float kRowHeight = 22;

// What the bottom row shows.
struct SyncRow {
  bool showSwitch = false;
  bool switchOn = false;
  bool showFolder = false;
  std::string folderLabel;
};

// The window's scene for a client area of `width` x `height` DIPs; `offsets` are the lists'
// scroll offsets by id ("local.list", "remote.list", "transfers.list").
UiScene buildFileBrowserScene(const FileBrowserModel& model, float width, float height,
                              const std::map<std::string, float>& offsets, const SyncRow& sync);

// Opens the window or brings the open one forward with the new callbacks; nothing without a
// manager.
void showFileBrowser(WindowSystem& system, NativeWindow* owner, TransferManager* manager,
                     FileBrowserCallbacks callbacks);
void closeFileBrowser();
// The application's hooks: a changed transfer list, and the peer announcing browsing.
void refreshTransferList();
void browseRemoteFolderIfEmpty();
// For tests: the open window's model, window and toolkit host, nullptr when closed.
FileBrowserModel* fileBrowserModel();
NativeWindow* fileBrowserWindow();
UiHost* fileBrowserUiHost();
// Runs an action as a click on its control would.
void runFileBrowserAction(const std::string& action, const Json& payload);

}  // namespace tvl

#endif  // APP_TRANSFER_FILE_BROWSER_WINDOW_H_
