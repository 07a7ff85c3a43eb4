// The state and rules of the file-transfer window without its drawing: the two folder panes
// (this computer's files and the peer's), the transfer list's rows and texts, and which actions
// are enabled. The window on the UI toolkit shows this model; tests drive it directly.
//
// UI thread.
#ifndef APP_TRANSFER_FILE_BROWSER_MODEL_H_
#define APP_TRANSFER_FILE_BROWSER_MODEL_H_

#include <stdint.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/transfer/transfer_record.h"

namespace tvl {

class TransferManager;
class UiLoop;

// "%llu B", "%.1f KB", "%.1f MB" below 1 GiB, else "%.2f GB".
std::string formatByteSize(uint64_t bytes);
// The name alone for an empty folder; folder + name when it ends in '/', or in '\' where that is
// `sep`; else with `sep`.
std::string joinPanePath(const std::string& folder, const std::string& name, const std::string& sep);
// Negative, 0 or positive as `a` sorts before, with or after `b`: digit runs by value, letters
// without regard to case.
int naturalCompare(const std::string& a, const std::string& b);
// Folders first, then by naturalCompare of the names.
void sortEntries(std::vector<RemoteEntry>* entries);

// Pane cells: 0 name, 1 size (empty for folders and sizes not known), 2 local "YYYY-MM-DD hh:mm"
// (empty without time).
std::string paneCellText(const RemoteEntry& entry, int column);
// Transfer list cells: 0 direction, 1 name, 2 size, 3 progress, 4 status.
std::string transferCellText(const TransferRecord& record, int column);
// The remote pane's text for a listing error word.
std::string listingErrorText(const std::string& error);

struct FolderPane {
  bool isRemote = false;
  std::string currentPath;
  std::string parentPath;
  std::string separator = "/";
  std::vector<RemoteEntry> entries;
  std::vector<RemoteRoot> startPlaces;
  std::string status;         // shown in the middle of an empty list
  // Moves whenever the path box must show currentPath again: after a navigation, and after a
  // failed one (the box goes back from the text that was tried).
  uint32_t pathBoxRevision = 0;
  uint32_t generation = 0;    // remote: the awaited request, 0 for none
  std::set<size_t> selected;  // row indexes
  size_t anchor = 0;          // the row a Shift range starts from: the last row clicked alone or with Ctrl
};

struct FileBrowserCallbacks {
  std::function<bool()> clipboardSyncEnabled;
  std::function<void(bool)> setClipboardSyncEnabled;
  std::function<std::string()> receiveDirectoryLabel;
  std::function<void()> chooseReceiveDirectory;
};

struct BrowserButtons {
  bool send = false;
  bool download = false;
  bool localUp = false;
  bool remoteUp = false;
  bool remoteRefresh = false;  // also the remote path box
  bool cancelTransfer = false;
  bool openLocation = false;
};

class FileBrowserModel {
 public:
  // `manager` is borrowed (null: a local pane only); `loop` carries the remote time-out (none:
  // no time-out).
  FileBrowserModel(TransferManager* manager, FileBrowserCallbacks callbacks, UiLoop* loop);
  ~FileBrowserModel();
  FileBrowserModel(const FileBrowserModel&) = delete;
  FileBrowserModel& operator=(const FileBrowserModel&) = delete;

  // Shows a local folder; false when `path` is not a folder or its reading does not answer
  // within kLookBound (only the path box goes back).
  bool openLocalFolder(const std::string& path);
  // Asks the peer for a folder (empty: its default folder).
  void browseRemoteFolder(const std::string& path);
  void onRemoteListing(uint32_t generation, const RemoteListing& listing);
  void onRemoteTimeout();
  // Opens the folder of an activated row; false for a file (a local file is the window's to open).
  bool activate(bool remote, size_t row);
  void goUp(bool remote);
  void refresh(bool remote);
  // A click on a pane row: alone it selects only that row; `toggle` (Ctrl) adds or removes it;
  // `range` (Shift) selects the rows from the anchor to it, added to the selection with `toggle`.
  void selectRow(bool remote, size_t row, bool range, bool toggle);
  // Keys in a pane list: Backspace opens the parent folder, F5 the current one again, Ctrl+A
  // selects every row. False for any other key.
  bool onPaneKey(bool remote, uint16_t vk, bool control);

  // Returns false when only folders were selected (the window tells the user).
  bool sendSelectedFiles();
  bool downloadSelectedFiles();

  void refreshTransferList();
  void cancelSelectedTransfer();
  void clearFinishedTransfers();
  // The selected transfer's file when it can be shown; empty otherwise.
  std::string selectedTransferLocation() const;

  BrowserButtons buttons() const;
  std::string syncRowLabel() const;

  FolderPane& local() { return local_; }
  FolderPane& remote() { return remote_; }
  const std::vector<TransferRecord>& snapshot() const { return snapshot_; }
  int selectedTransfer = -1;
  // Called after every change the window must show.
  std::function<void()> onChanged;

  static constexpr uint32_t kRemoteTimeoutMs = 12000;

 private:
  void changed();

  TransferManager* const manager_;
  FileBrowserCallbacks callbacks_;
  UiLoop* const loop_;
  FolderPane local_;
  FolderPane remote_;
  std::vector<TransferRecord> snapshot_;
};

}  // namespace tvl

#endif  // APP_TRANSFER_FILE_BROWSER_MODEL_H_
