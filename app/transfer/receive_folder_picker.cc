#include "app/transfer/receive_folder_picker.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/transfer/receive_directory.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"

namespace tvl {

namespace {
constexpr float kRow = 22;
}

ReceiveFolderPicker::ReceiveFolderPicker() : model_(nullptr, {}, nullptr) {
  const std::string current = effectiveReceiveDirectory();
  title_ = "对方发来的文件存到这里。当前：" + current;
  if (!model_.openLocalFolder(current)) model_.openLocalFolder("/");
  // The box is made with the folder shown.
  pathBoxShown_ = model_.local().pathBoxRevision;
}

void ReceiveFolderPicker::present(UiHost& host, float width, float height) {
  host.setScene(scene(width, height, host.surface().scrollOffsets()));
  const FolderPane& pane = model_.local();
  if (pathBoxShown_ == pane.pathBoxRevision) return;
  pathBoxShown_ = pane.pathBoxRevision;
  host.setTextFieldValue("local.path", pane.currentPath);
}

UiScene ReceiveFolderPicker::scene(float width, float height, const std::map<std::string, float>& offsets) const {
  UiScene scene;
  scene.background = "surface";
  const FolderPane& pane = const_cast<FileBrowserModel&>(model_).local();
  scene.drawText({12, 10, width - 24, 36}, title_, 13, false, "ink", 0, 0);
  scene.addTextField({12, 50, std::max(1.0f, width - 24 - 70), 28}, "local.path", pane.currentPath, "",
                     !notice_.empty())
      .submitAction = "local.go";
  scene.addButton({width - 12 - 64, 50, 64, 28}, "上一级", kStyleSecondary, "local.up").enabled =
      !pane.parentPath.empty();
  const UiRect list{12, 86, std::max(1.0f, width - 24), std::max(1.0f, height - 86 - 52)};
  scene.fillRect(list, "surface", 0, true);
  std::vector<size_t> folders;
  for (size_t i = 0; i < pane.entries.size(); ++i) {
    if (pane.entries[i].isDir) folders.push_back(i);
  }
  auto found = offsets.find("picker.list");
  const float content = static_cast<float>(folders.size()) * kRow;
  const float offset =
      found == offsets.end() ? 0 : std::clamp(found->second, 0.0f, std::max(0.0f, content - list.height));
  scene.beginScrollArea(list, std::max(content, list.height), "picker.list");
  const size_t first = static_cast<size_t>(offset / kRow);
  const size_t last = std::min(folders.size(), static_cast<size_t>((offset + list.height) / kRow) + 1);
  for (size_t k = first; k < last; ++k) {
    const size_t row = folders[k];
    scene.addButton({0, static_cast<float>(k) * kRow, list.width, kRow}, "", pane.selected.count(row) ? kStyleSelected : kStyleQuiet,
                    "row", Json{{"row", Json(static_cast<int>(row))}});
    scene.drawText({6, static_cast<float>(k) * kRow + 3, list.width - 12, kRow - 4}, pane.entries[row].name, 13, false,
                   "ink", 0, 1);
  }
  scene.endScrollArea();
  scene.addButton({12, height - 40, 180, 28}, "恢复默认（下载）", kStyleToggle, "reset").on = resetToDefault;
  if (!notice_.empty()) {
    // Beside "选择", whose click it answers.
    scene.drawText({200, height - 36, std::max(1.0f, width - 200 - 12 - 168 - 12), 20}, notice_, 13, false, "red", 2, 1);
  }
  scene.addButton({width - 12 - 80 - 8 - 80, height - 40, 80, 28}, "选择", kStylePrimary, "choose");
  scene.addButton({width - 12 - 80, height - 40, 80, 28}, "取消", kStyleSecondary, "cancel").cancel = true;
  return scene;
}

std::string ReceiveFolderPicker::chosenFolder() const {
  const FolderPane& pane = const_cast<FileBrowserModel&>(model_).local();
  for (size_t row : pane.selected) {
    if (row < pane.entries.size() && pane.entries[row].isDir) {
      return joinPanePath(pane.currentPath, pane.entries[row].name, "/");
    }
  }
  return pane.currentPath;
}

bool ReceiveFolderPicker::finish(bool confirmed, const std::string& folder) {
  if (resetToDefault) {
    storeReceiveDirectory("");
    result_ = true;
  } else if (confirmed) {
    // Refused like a path that names no folder: the dialog stays open for another choice.
    if (!storeReceiveDirectory(folder)) {
      notice_ = "这个文件夹不可写";
      return false;
    }
    result_ = true;
  } else {
    result_ = false;
  }
  return true;
}

bool ReceiveFolderPicker::choose(const std::string& typedPath) {
  if (resetToDefault) return finish(true, "");
  // An empty box takes the folder shown, as a folder dialog does with an empty name.
  const std::string typed = typedPath.empty() ? "" : normalizeLocalPath(typedPath);
  if (typed.empty() || typed == model_.local().currentPath) return finish(true, chosenFolder());
  if (!isDirectory(typed)) {
    notice_ = pathExists(typed) ? "这不是文件夹" : "没有这个文件夹";
    return false;
  }
  return finish(true, typed);
}

bool ReceiveFolderPicker::action(const std::string& action, const Json& payload, const std::string& typedPath) {
  FolderPane& pane = model_.local();
  notice_.clear();
  if (action == "row") {
    const size_t row = static_cast<size_t>(payload.get("row").number());
    if (pane.selected.count(row) > 0) {
      model_.activate(false, row);
    } else {
      pane.selected = {row};
    }
  } else if (action == "local.up") {
    model_.goUp(false);
  } else if (action == "local.go") {
    model_.openLocalFolder(typedPath);
  } else if (action == "reset") {
    resetToDefault = !resetToDefault;
  } else if (action == "choose") {
    return choose(typedPath);
  } else if (action == "cancel") {
    return finish(false, "");
  }
  return false;
}

bool chooseReceiveDirectory(WindowSystem& system, NativeWindow* owner) {
  UiLoop* loop = UiLoop::current();
  if (loop == nullptr) return false;
  ReceiveFolderPicker picker;
  const float dpi = owner != nullptr && owner->dpi() > 0 ? owner->dpi() : 96;
  const float scale = dpi / 96;
  WindowOptions options;
  options.owner = owner != nullptr ? owner->id() : 0;
  options.className = "TovrelaFolderPicker";
  options.title = "选择接收文件夹";
  options.width = static_cast<int>(std::lround(520 * scale));
  options.height = static_cast<int>(std::lround(460 * scale));
  const ScreenRect area = system.workArea();
  options.x = area.x + (area.width - options.width) / 2;
  options.y = area.y + (area.height - options.height) / 2;
  NativeWindow window(system, options);
  UiHost host;
  bool done = false;
  auto rebuild = [&] {
    picker.present(host, static_cast<float>(window.width()) / scale, static_cast<float>(window.height()) / scale);
  };
  host.setActionCallback([&](const std::string& action, const Json& payload) {
    if (done) return;
    if (picker.action(action, payload, host.textFieldValue("local.path"))) {
      done = true;
      loop->quit(0);
      return;
    }
    rebuild();
  });
  window.setHandler([&](NativeWindow& self, const WindowMessage& message) {
    const bool handled = host.handleMessage(self, message);
    if (message.kind == MessageKind::kSize || message.kind == MessageKind::kWheel) {
      rebuild();
      return true;
    }
    if (message.kind == MessageKind::kClose && !done) {
      picker.action("cancel", Json(), "");
      done = true;
      loop->quit(0);
      return true;
    }
    return handled;
  });
  host.attach(&window);
  rebuild();
  window.show(true);
  loop->run();
  window.hide();
  window.setHandler(nullptr);
  host.detach();
  return picker.result();
}

}  // namespace tvl
