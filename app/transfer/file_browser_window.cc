/*
 * Draws a FileBrowserModel as a scene of lists, path boxes and buttons, and turns clicks and keys
 * back into calls on that model. Controls carry action names; the UiHost hands them to
 * runFileBrowserAction, which calls the model and then rebuilds the whole scene, as the model's
 * onChanged also does. The one open window lives in current(), where an empty pointer means
 * closed. Closing empties that pointer at once but leaves destruction to the loop, since the
 * request can come from the window's own handler.
 */
#include "app/transfer/file_browser_window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "app/transfer/mime_icons.h"
#include "app/transfer/show_location.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/toolkit/popup_menu.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"
#include "platform/known_folders.h"

namespace tvl {

namespace {

// Layout constants in DIPs.
constexpr float kMargin = 12;
constexpr float kGap = 6;
constexpr float kPathRow = 28;
constexpr float kSmallButton = 64;
constexpr float kTitle = 22;
// Includes the header row: 150 - 22 leaves 128 DIPs, not quite six rows, for the transfers
// themselves.
constexpr float kTransferHeight = 150;
constexpr float kBottomRow = 30;
constexpr float kActionHeight = 32;

// Keeps a computed width or height positive when the window is smaller than the fixed parts taken
// from it.
float atLeast1(float v) { return std::max(1.0f, v); }

// A list: header, then only the rows inside the viewport at the current offset.
void drawList(UiScene& scene, const UiRect& rect, const std::string& id, const std::vector<std::string>& headers,
              const std::vector<float>& widths, const std::vector<int>& aligns, size_t rows,
              const std::function<std::string(size_t, int)>& cell, const std::set<size_t>& selected,
              const std::string& emptyText, const std::map<std::string, float>& offsets,
              const std::function<std::string(size_t)>& icon = nullptr) {
  scene.fillRect(rect, "surface", 0, true);
  float x = rect.x + 4;
  for (size_t c = 0; c < headers.size(); ++c) {
    scene.drawText({x, rect.y + 2, widths[c] - 8, kRowHeight - 4}, headers[c], 12, true, "muted", aligns[c], 1);
    x += widths[c];
  }
  const UiRect viewport{rect.x, rect.y + kRowHeight, rect.width, atLeast1(rect.height - kRowHeight)};
  const float content = static_cast<float>(rows) * kRowHeight;
  auto found = offsets.find(id);
  // The stored offset may come from a longer list. After moving from 100 rows to 5 in a 406 DIP
  // viewport, content is 110, the upper bound becomes 0 and the list starts at its top again.
  const float offset = found == offsets.end() ? 0 : std::clamp(found->second, 0.0f, std::max(0.0f, content - viewport.height));
  // The area is at least as tall as the viewport, so the centred text of an empty list still lies
  // inside it.
  const int area = scene.beginScrollArea(viewport, std::max(content, viewport.height), id);
  (void)area;
  if (rows == 0 && !emptyText.empty()) {
    scene.drawText({4, viewport.height / 2 - 20, viewport.width - 8, 40}, emptyText, 13, false, "muted", 1);
  }
  // With 22 DIP rows, offset 50 and a 406 DIP viewport, first is 2 and last is 20 + 1, so rows 2
  // to 20 are built, including those cut at either edge.
  const size_t first = static_cast<size_t>(offset / kRowHeight);
  const size_t last = std::min(rows, static_cast<size_t>((offset + viewport.height) / kRowHeight) + 1);
  for (size_t row = first; row < last; ++row) {
    // Positions count from the top of the content, not of the viewport; the scroll area applies
    // the offset.
    const float y = static_cast<float>(row) * kRowHeight;
    const bool isSelected = selected.count(row) > 0;
    // The payload is all that the "row" action learns about the click: the list's id and the row
    // index.
    UiButton& button = scene.addButton({0, y, viewport.width, kRowHeight}, "", isSelected ? kStyleSelected : kStyleQuiet,
                                       "row", Json{{"list", Json(id)}, {"row", Json(static_cast<int>(row))}});
    (void)button;
    float cx = 4;
    for (size_t c = 0; c < headers.size(); ++c) {
      float indent = 0;
      if (c == 0 && icon) {
        const std::string source = icon(row);
        if (!source.empty()) scene.drawImage({cx, y + 3, 16, 16}, source);
        indent = 20;
      }
      scene.drawText({cx + indent, y + 3, widths[c] - 8 - indent, kRowHeight - 4}, cell(row, static_cast<int>(c)), 13,
                     false, "ink", aligns[c], 1);
      cx += widths[c];
    }
  }
  scene.endScrollArea();
}

void drawPane(UiScene& scene, const FolderPane& pane, float x, float width, float listTop, float listHeight,
              float actionTop, const BrowserButtons& buttons, const std::map<std::string, float>& offsets) {
  const std::string prefix = pane.isRemote ? "remote." : "local.";
  scene.drawText({x, kMargin, width, kTitle}, pane.isRemote ? "对方的文件" : "本机的文件", 14, true, "ink", 0, 1);
  // For a 482 DIP pane the row is filled exactly: box 314, arrow 28, gap 6, button 64, gap 6,
  // button 64.
  const float pathTop = kMargin + kTitle;
  // The path box, with its list of start places behind the arrow at its end.
  const float boxWidth = atLeast1(width - 2 * (kSmallButton + kGap) - kPathRow);
  UiTextField& path = scene.addTextField({x, pathTop, boxWidth, kPathRow}, prefix + "path", pane.currentPath, "");
  path.submitAction = prefix + "go";
  path.enabled = !pane.isRemote || buttons.remoteRefresh;
  // x and y are the lower left corner of the path box in DIPs, so the menu opens under the box and
  // not under the arrow.
  scene.addButton({x + boxWidth, pathTop, kPathRow, kPathRow}, "▾", kStyleSecondary, prefix + "places",
                  Json{{"x", Json(static_cast<double>(x))}, {"y", Json(static_cast<double>(pathTop + kPathRow))}})
      .enabled = (!pane.isRemote || buttons.remoteRefresh) && !pane.startPlaces.empty();
  scene.addButton({x + width - kGap - 2 * kSmallButton, pathTop, kSmallButton, kPathRow}, "上一级", kStyleSecondary,
                  prefix + "up")
      .enabled = pane.isRemote ? buttons.remoteUp : buttons.localUp;
  scene.addButton({x + width - kSmallButton, pathTop, kSmallButton, kPathRow}, "刷新", kStyleSecondary,
                  prefix + "refresh")
      .enabled = !pane.isRemote || buttons.remoteRefresh;
  const float nameWidth = std::max(120.0f, width - 80 - 130 - 2);
  drawList(scene, {x, listTop, width, listHeight}, prefix + "list", {"名称", "大小", "修改时间"},
           {nameWidth, 80, 130}, {0, 2, 0}, pane.entries.size(),
           [&pane](size_t row, int column) { return paneCellText(pane.entries[row], column); }, pane.selected,
           pane.status, offsets,
           [&pane](size_t row) { return iconSourceForEntry(pane.entries[row].name, pane.entries[row].isDir); });
  if (pane.isRemote) {
    scene.addButton({x, actionTop, 150, kActionHeight}, "←  下载到本机", kStylePrimary, "download").enabled =
        buttons.download;
  } else {
    scene.addButton({x + width - 150, actionTop, 150, kActionHeight}, "发送到对方  →", kStylePrimary, "send").enabled =
        buttons.send;
  }
}

struct BrowserWindow {
  // Members are destroyed in reverse order, so the model and the host go before the window the
  // host was attached to.
  std::unique_ptr<NativeWindow> window;
  std::unique_ptr<UiHost> host;
  std::unique_ptr<FileBrowserModel> model;
  TransferManager* manager = nullptr;
  FileBrowserCallbacks callbacks;
  // rebuild() refreshes switchOn and folderLabel; the two show flags are set once, when the window
  // is created.
  SyncRow sync;
  // Pixels per DIP: 1.5 at 144 dpi. Window sizes and mouse positions are in pixels, the scene is
  // in DIPs.
  float scale = 1;
  // The panes' path box revisions the boxes show; a box keeps what the user types until then.
  uint32_t localPathShown = 0;
  uint32_t remotePathShown = 0;
  uint32_t clickModifiers = 0;  // Shift and Ctrl of the last mouse button event
  uint64_t pressedAt = 0;       // the UI loop's clock at the last left-button press
  std::string keyList;          // the pane list that keys go to: the last one clicked
  // The last plain click on a pane row; a second one on the same row within the desktop's
  // double-click time is a double click.
  struct RowClick {
    std::string list;
    size_t row = 0;
    uint64_t at = 0;
  };
  std::optional<RowClick> lastRowClick;
};

// The holder is allocated once and not deleted, so no window is torn down by static destructors at
// process exit.
std::unique_ptr<BrowserWindow>& current() {
  static auto* window = new std::unique_ptr<BrowserWindow>();
  return *window;
}

// Opens a pane row: a folder in its pane, a local file with its program; a remote file does
// nothing.
void openRow(BrowserWindow& w, bool remote, size_t row) {
  FileBrowserModel& model = *w.model;
  const FolderPane& pane = remote ? model.remote() : model.local();
  // activate() comes first because it opens folders itself. The row is checked against the entries
  // before use, as it may stem from an older scene or from the anchor.
  if (!model.activate(remote, row) && !remote && row < pane.entries.size()) {
    openWithDefaultProgram(joinPanePath(pane.currentPath, pane.entries[row].name, "/"));
  }
}

// A double click on a pane row, or Enter on its focused row, opens it: a local file runs its
// program, which may be a file the peer has just sent. A slow second click only selects.
bool isDoubleClick(const BrowserWindow& w, const std::string& list, size_t row) {
  if (!w.lastRowClick || w.lastRowClick->list != list || w.lastRowClick->row != row) return false;
  // Both times are presses, not releases. With a 500 ms limit, presses at 1000 and 1400 open the
  // row; presses at 1000 and 1600 select it twice, and the second one becomes the new first click.
  const uint64_t interval = w.pressedAt - w.lastRowClick->at;
  return interval <= static_cast<uint64_t>(w.window->system().doubleClickTimeMs());
}

void rebuild() {
  BrowserWindow* w = current().get();
  if (w == nullptr) return;
  // Read afresh on each rebuild, so the switch shows the actual setting; without the callback it
  // counts as off.
  w->sync.switchOn = w->callbacks.clipboardSyncEnabled && w->callbacks.clipboardSyncEnabled();
  w->sync.folderLabel = w->model->syncRowLabel();
  const float width = static_cast<float>(w->window->width()) / w->scale;
  const float height = static_cast<float>(w->window->height()) / w->scale;
  // The host's current scroll offsets go into the new scene, so that the rows built are those at
  // the place the user has scrolled to.
  w->host->setScene(buildFileBrowserScene(*w->model, width, height, w->host->surface().scrollOffsets(), w->sync));
  // The text is pushed only when the revision has moved; doing it on every rebuild would wipe out
  // a half-typed path whenever a transfer makes progress.
  if (w->localPathShown != w->model->local().pathBoxRevision) {
    w->localPathShown = w->model->local().pathBoxRevision;
    w->host->setTextFieldValue("local.path", w->model->local().currentPath);
  }
  if (w->remotePathShown != w->model->remote().pathBoxRevision) {
    w->remotePathShown = w->model->remote().pathBoxRevision;
    w->host->setTextFieldValue("remote.path", w->model->remote().currentPath);
  }
}

// The window's size and minimum follow a new DPI; the layout is in DIPs and stays.
void followDpi(BrowserWindow& w, float dpi) {
  // An unknown dpi of 0 counts as 96. Going from 96 to 144 makes both scale and ratio 1.5, and
  // 1000 pixels of width become 1500.
  const float scale = (dpi > 0 ? dpi : 96) / 96;
  if (scale == w.scale) return;
  const float ratio = scale / w.scale;
  // Stored before the window is resized, so that a rebuild caused by the new size already divides
  // by the new scale.
  w.scale = scale;
  NativeWindow& window = *w.window;
  window.setMinimumSize(static_cast<int>(std::lround(780 * scale)), static_cast<int>(std::lround(540 * scale)));
  int x = 0;
  int y = 0;
  // The present screen position is passed back to setGeometry, so that only the size is meant to
  // change.
  window.clientToScreen(0, 0, &x, &y);
  window.setGeometry(x, y, static_cast<int>(std::lround(window.width() * ratio)),
                     static_cast<int>(std::lround(window.height() * ratio)));
}

void destroyLater(std::unique_ptr<BrowserWindow> old) {
  if (!old) return;
  old->window->hide();
  // Shared ownership keeps the lambda below copyable, which a captured unique_ptr would not.
  std::shared_ptr<BrowserWindow> doomed(std::move(old));
  doomed->model->onChanged = nullptr;
  if (UiLoop* loop = UiLoop::current()) {
    // The task holds the last reference once this function has returned, so a handler still on the
    // stack keeps its objects. The handler is removed and the host detached before they are
    // destroyed.
    loop->post([doomed] {
      doomed->window->setHandler(nullptr);
      doomed->host->detach();
    });
  }
}

}  // namespace

// Works from its arguments alone and touches no open window. The panes are laid out from the top,
// the transfer list and the bottom row from the bottom edge, and the pane lists take the height
// left between them.
UiScene buildFileBrowserScene(const FileBrowserModel& model, float width, float height,
                              const std::map<std::string, float>& offsets, const SyncRow& sync) {
  UiScene scene;
  scene.background = "subtle";
  const BrowserButtons buttons = model.buttons();
  const float paneWidth = std::max(1.0f, std::trunc((width - 3 * kMargin) / 2));
  const float listTop = kMargin + kTitle + kGap + kPathRow;
  // For 1000 x 760: bottom 718, transferTop 562, transferTitle 540, actionTop 502, listTop 68 and
  // listHeight 428. The panes are 482 wide, the remote one starting at 506 and ending at 988, one
  // margin from the edge.
  const float bottom = height - kMargin - kBottomRow;
  const float transferTop = bottom - kGap - kTransferHeight;
  const float transferTitle = transferTop - kTitle;
  const float actionTop = transferTitle - kGap - kActionHeight;
  const float listHeight = std::max(60.0f, actionTop - kGap - listTop);
  const float remoteLeft = kMargin + paneWidth + kMargin;
  // The model's pane accessors are non-const; drawPane takes the panes as const, so nothing is
  // changed through them.
  auto& local = const_cast<FileBrowserModel&>(model).local();
  auto& remote = const_cast<FileBrowserModel&>(model).remote();
  drawPane(scene, local, kMargin, paneWidth, listTop, listHeight, actionTop, buttons, offsets);
  drawPane(scene, remote, remoteLeft, paneWidth, listTop, listHeight, actionTop, buttons, offsets);

  scene.drawText({kMargin, transferTitle, atLeast1(width - 2 * kMargin - 140), kTitle}, "传输列表（本次连接）", 14,
                 true, "ink", 0, 1);
  if (sync.showSwitch) {
    scene.addButton({width - kMargin - 140, transferTitle, 140, kTitle}, "自动同步剪贴板", kStyleToggle, "sync").on =
        sync.switchOn;
  }
  const std::vector<TransferRecord>& records = model.snapshot();
  std::set<size_t> selectedTransfer;
  // -1 means no selection and must not reach the cast, which would turn it into a huge row index.
  if (model.selectedTransfer >= 0) selectedTransfer.insert(static_cast<size_t>(model.selectedTransfer));
  // 470 is the sum of the four fixed columns, 70 + 260 + 80 + 60; the status column takes the
  // rest.
  const float statusWidth = std::max(160.0f, width - 2 * kMargin - 2 - 470);
  drawList(scene, {kMargin, transferTop, atLeast1(width - 2 * kMargin), kTransferHeight}, "transfers.list",
           {"方向", "名称", "大小", "进度", "状态"}, {70, 260, 80, 60, statusWidth}, {0, 0, 2, 2, 0}, records.size(),
           [&records](size_t row, int column) { return transferCellText(records[row], column); }, selectedTransfer, "",
           offsets);
  scene.addButton({kMargin, bottom, 96, kBottomRow}, "取消传输", kStyleSecondary, "cancel").enabled =
      buttons.cancelTransfer;
  scene.addButton({kMargin + kGap + 96, bottom, 110, kBottomRow}, "打开所在位置", kStyleSecondary, "open").enabled =
      buttons.openLocation;
  scene.addButton({kMargin + 2 * kGap + 96 + 110, bottom, 96, kBottomRow}, "清除已完成", kStyleSecondary, "clear");
  if (sync.showFolder) {
    // Starts after the three buttons on the left, at 332; in a 1000 DIP window the label is 578
    // wide and ends one gap before the change button.
    const float labelLeft = kMargin + 3 * kGap + 2 * 96 + 110;
    scene.drawText({labelLeft, bottom + 6, atLeast1(width - 72 - kMargin - kGap - labelLeft), kBottomRow - 6},
                   sync.folderLabel, 13, false, "muted", 2, 1);
    scene.addButton({width - kMargin - 72, bottom, 72, kBottomRow}, "更改…", kStyleSecondary, "change");
  }
  return scene;
}

// Branches that run a menu or a message box compare current() with w afterwards and return on a
// difference, because w and model may be gone by then.
void runFileBrowserAction(const std::string& action, const Json& payload) {
  BrowserWindow* w = current().get();
  if (w == nullptr) return;
  FileBrowserModel& model = *w->model;
  // Means something only for actions with a pane prefix; "row" finds its pane from the list id
  // instead.
  const bool remote = action.rfind("remote.", 0) == 0;
  if (action == "local.up" || action == "remote.up") {
    model.goUp(remote);
  } else if (action == "local.refresh" || action == "remote.refresh") {
    model.refresh(remote);
  } else if (action == "local.go" || action == "remote.go") {
    // Takes what the user typed from the host; the model knows only the folder already shown.
    const std::string target = w->host->textFieldValue(remote ? "remote.path" : "local.path");
    if (!target.empty()) {
      if (remote) {
        model.browseRemoteFolder(target);
      } else if (!model.openLocalFolder(target)) {
        w->window->system().beep();
        if (current().get() != w) return;
      }
    }
  } else if (action == "local.places" || action == "remote.places") {
    const FolderPane& pane = remote ? model.remote() : model.local();
    std::vector<MenuItem> items;
    for (size_t i = 0; i < pane.startPlaces.size(); ++i) {
      MenuItem item;
      // Ids start at 1 so that 0 or less can stand for no choice; id 3 leads back to
      // startPlaces[2].
      item.id = static_cast<int>(i) + 1;
      item.text = pane.startPlaces[i].name + "   " + pane.startPlaces[i].path;
      items.push_back(std::move(item));
    }
    int sx = 0;
    int sy = 0;
    // The payload is in DIPs and the window works in pixels: at scale 1.5 the remote box corner
    // (506, 62) becomes (759, 93).
    w->window->clientToScreen(static_cast<int>(payload.get("x").number() * w->scale),
                              static_cast<int>(payload.get("y").number() * w->scale), &sx, &sy);
    const int chosen = trackPopupMenu(*w->window, items, sx, sy);
    if (current().get() != w) return;  // closed while the menu was open
    // The pane is a live reference and its places may have changed while the menu was open, so the
    // index is checked again.
    if (chosen > 0 && static_cast<size_t>(chosen) <= pane.startPlaces.size()) {
      // A copy, because navigating may replace the startPlaces this string comes from.
      const std::string target = pane.startPlaces[static_cast<size_t>(chosen) - 1].path;
      if (remote) {
        model.browseRemoteFolder(target);
      } else {
        model.openLocalFolder(target);
      }
    }
  } else if (action == "send" || action == "download") {
    const bool ok = action == "send" ? model.sendSelectedFiles() : model.downloadSelectedFiles();
    if (!ok) {
      messageBox(w->window.get(), w->window->system(), "暂不支持传文件夹，请选择文件。", "文件传输",
                 MessageBoxButtons::kOk);
      if (current().get() != w) return;
    }
  } else if (action == "cancel") {
    model.cancelSelectedTransfer();
  } else if (action == "clear") {
    model.clearFinishedTransfers();
  } else if (action == "open") {
    const std::string path = model.selectedTransferLocation();
    if (!path.empty()) showFolderOf(path);
  } else if (action == "sync") {
    // Flips the state the switch was last drawn with; the rebuild at the end reads the setting
    // back.
    if (w->callbacks.setClipboardSyncEnabled) w->callbacks.setClipboardSyncEnabled(!w->sync.switchOn);
  } else if (action == "change") {
    if (w->callbacks.chooseReceiveDirectory) w->callbacks.chooseReceiveDirectory();
  } else if (action == "row") {
    const std::string list = payload.get("list").asString();
    const size_t row = static_cast<size_t>(payload.get("row").number());
    // Only one transfer can be selected, and keyList stays as it is, so keys still go to the pane
    // last clicked.
    if (list == "transfers.list") {
      model.selectedTransfer = static_cast<int>(row);
    } else {
      const bool remote = list == "remote.list";
      w->keyList = list;
      w->window->setFocus();  // away from a path box, so that the pane's keys reach the window
      const bool range = (w->clickModifiers & kModShift) != 0;
      const bool toggle = (w->clickModifiers & kModControl) != 0;
      const bool plain = !range && !toggle;
      if (plain && isDoubleClick(*w, list, row)) {
        w->lastRowClick.reset();  // a third click starts the next double click
        openRow(*w, remote, row);
      } else {
        model.selectRow(remote, row, range, toggle);
        if (plain) {
          w->lastRowClick = BrowserWindow::RowClick{list, row, w->pressedAt};
        } else {
          // A Shift or Ctrl click breaks the pair: plain, Ctrl, plain on the same row is not a
          // double click.
          w->lastRowClick.reset();
        }
      }
    }
  }
  rebuild();
}

void showFileBrowser(WindowSystem& system, NativeWindow* owner, TransferManager* manager,
                     FileBrowserCallbacks callbacks) {
  if (manager == nullptr) return;
  auto& open = current();
  if (open) {
    open->callbacks = std::move(callbacks);
    rebuild();
    open->window->show(true);
    open->window->raise();
    return;
  }
  auto created = std::make_unique<BrowserWindow>();
  const float dpi = owner != nullptr && owner->dpi() > 0 ? owner->dpi() : 96;
  created->scale = dpi / 96;
  created->manager = manager;
  created->callbacks = callbacks;
  created->sync.showSwitch = static_cast<bool>(callbacks.clipboardSyncEnabled);
  created->sync.showFolder = static_cast<bool>(callbacks.chooseReceiveDirectory);
  const int width = static_cast<int>(std::lround(1000 * created->scale));
  const int height = static_cast<int>(std::lround(760 * created->scale));
  const ScreenRect area = system.workArea();
  WindowOptions options;
  options.owner = owner != nullptr ? owner->id() : 0;
  options.className = "TovrelaFileBrowser";
  options.title = "文件传输";
  options.width = width;
  options.height = height;
  // Centred in the work area: 1000 pixels in an area 1920 wide starting at 0 give x = 460.
  options.x = area.x + (area.width - width) / 2;
  options.y = area.y + (area.height - height) / 2;
  created->window = std::make_unique<NativeWindow>(system, options);
  created->window->setMinimumSize(static_cast<int>(std::lround(780 * created->scale)),
                                  static_cast<int>(std::lround(540 * created->scale)));
  created->host = std::make_unique<UiHost>();
  created->model = std::make_unique<FileBrowserModel>(manager, callbacks, UiLoop::current());
  // Moving the unique_ptr into current() leaves the object where it is, so this pointer holds for
  // the handler until destroyLater removes it.
  BrowserWindow* raw = created.get();
  created->host->setActionCallback([](const std::string& action, const Json& payload) {
    runFileBrowserAction(action, payload);
  });
  created->window->setHandler([raw](NativeWindow& self, const WindowMessage& message) {
    // Noted before the host sees the message, since the host may run the row action while handling
    // it and that action reads these fields.
    if (message.kind == MessageKind::kButtonDown || message.kind == MessageKind::kButtonUp) {
      raw->clickModifiers = message.modifiers;
    }
    if (message.kind == MessageKind::kButtonDown && message.button == 1) raw->pressedAt = self.system().loop().now();
    const bool handled = raw->host->handleMessage(self, message);
    switch (message.kind) {
      case MessageKind::kKeyDown: {
        // Keys the host has used, such as typing in a path box, do not reach the pane, nor does
        // any key before a pane row has been clicked.
        if (handled || raw->keyList.empty()) return handled;
        const bool remote = raw->keyList == "remote.list";
        if (message.vk == kVkReturn) {
          // Enter opens the focused row: the last one clicked, while it is selected.
          const FolderPane& pane = remote ? raw->model->remote() : raw->model->local();
          // The anchor is 0 before any click and also stays on a row that Ctrl has just
          // deselected; in both cases Enter opens nothing but still counts as handled.
          if (pane.selected.count(pane.anchor) > 0) openRow(*raw, remote, pane.anchor);
          return true;
        }
        return raw->model->onPaneKey(remote, message.vk, (message.modifiers & kModControl) != 0);
      }
      case MessageKind::kDpiChanged:
        followDpi(*raw, message.dpi);
        rebuild();
        return true;
      case MessageKind::kSize:
      // The scene holds only visible rows, so scrolling needs a rebuild as much as resizing does;
      // the host has already handled the wheel above.
      case MessageKind::kWheel:
        rebuild();
        return true;
      case MessageKind::kClose:
        closeFileBrowser();
        return true;
      default:
        return handled;
    }
  });
  created->host->attach(created->window.get());
  created->model->onChanged = [] { rebuild(); };
  // Must precede the model calls below: rebuild() looks the window up in current() and does
  // nothing while that is empty.
  open = std::move(created);
  FileBrowserModel& model = *open->model;
  const std::optional<std::string> downloads = platform::knownFolder(platform::KnownFolder::kDownloads);
  // Tries the downloads folder, then the home folder when the first is unknown or does not open,
  // and "/" when there is no home folder.
  if (!(downloads && model.openLocalFolder(*downloads))) model.openLocalFolder(platform::homeFolder().value_or("/"));
  model.browseRemoteFolder("");
  model.refreshTransferList();
  rebuild();
  open->window->show(true);
}

// The move empties current() right away, so a later showFileBrowser creates a new window even
// while the old one awaits destruction.
void closeFileBrowser() { destroyLater(std::move(current())); }

void refreshTransferList() {
  if (current()) current()->model->refreshTransferList();
}

void browseRemoteFolderIfEmpty() {
  BrowserWindow* w = current().get();
  if (w == nullptr) return;
  // A pane that already shows rows is left alone, so the user keeps their place. Otherwise the
  // same path is asked for again, which is the peer's default folder when there is none yet.
  if (w->model->remote().currentPath.empty() || w->model->remote().entries.empty()) {
    w->model->browseRemoteFolder(w->model->remote().currentPath);
  }
}

// These three lend pointers the window still owns; they must not be kept past closeFileBrowser().
FileBrowserModel* fileBrowserModel() { return current() ? current()->model.get() : nullptr; }
UiHost* fileBrowserUiHost() { return current() ? current()->host.get() : nullptr; }
NativeWindow* fileBrowserWindow() { return current() ? current()->window.get() : nullptr; }

}  // namespace tvl
