#include "app/transfer/file_browser_model.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/transfer/bounded_look.h"
#include "app/transfer/folder_entries.h"
#include "app/transfer/start_places.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/window/virtual_keys.h"
#include "app/ui/window/ui_loop.h"

namespace tvl {

namespace {

// One process-wide sequence, so that generations never repeat across windows.
uint32_t listingRequestCounter = 0;

}  // namespace

std::string formatByteSize(uint64_t bytes) {
  if (bytes < 1024) return formatText("%llu B", static_cast<unsigned long long>(bytes));
  if (bytes < 1048576) return formatText("%.1f KB", static_cast<double>(bytes) / 1024);
  if (bytes < 1073741824) return formatText("%.1f MB", static_cast<double>(bytes) / 1048576);
  return formatText("%.2f GB", static_cast<double>(bytes) / 1073741824);
}

std::string joinPanePath(const std::string& folder, const std::string& name, const std::string& sep) {
  if (folder.empty()) return name;
  // A '\' that ends a folder of this computer belongs to its name.
  if (folder.back() == '/' || (sep == "\\" && folder.back() == '\\')) return folder + name;
  return folder + sep + name;
}

int naturalCompare(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[j]);
    if (std::isdigit(ca) && std::isdigit(cb)) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      const int digits = a.compare(si, ei - si, b, sj, ej - sj);
      if (digits != 0) return digits;
      i = ei;
      j = ej;
      continue;
    }
    const int la = std::tolower(ca);
    const int lb = std::tolower(cb);
    if (la != lb) return la < lb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

void sortEntries(std::vector<RemoteEntry>* entries) {
  std::sort(entries->begin(), entries->end(), [](const RemoteEntry& a, const RemoteEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return naturalCompare(a.name, b.name) < 0;
  });
}

std::string paneCellText(const RemoteEntry& entry, int column) {
  switch (column) {
    case 0:
      return entry.name;
    case 1:
      return entry.isDir || !entry.sizeKnown ? "" : formatByteSize(entry.size);
    case 2: {
      if (entry.modified <= 0) return "";
      const time_t t = static_cast<time_t>(entry.modified);
      struct tm local;
      if (localtime_r(&t, &local) == nullptr) return "";
      return formatText("%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min);
    }
    default:
      return "";
  }
}

std::string transferCellText(const TransferRecord& record, int column) {
  switch (column) {
    case 0:
      return record.outgoing ? "↑ 发送" : "↓ 接收";
    case 1:
      return record.name;
    case 2:
      return record.size != 0 ? formatByteSize(record.size) : "";
    case 3:
      if (record.size != 0) return std::to_string(std::min(record.doneBytes, record.size) * 100 / record.size) + "%";
      return record.state == TransferState::Done ? "100%" : "";
    case 4:
      switch (record.state) {
        case TransferState::Queued:
          return record.detail.empty() ? "排队中" : record.detail;
        case TransferState::Active: {
          if (!record.detail.empty() && record.detail != "粘贴") return record.detail;
          std::string text = "传输中";
          if (record.bytesPerSecond > 0) {
            text += "  " + formatByteSize(static_cast<uint64_t>(record.bytesPerSecond)) + "/s";
          }
          return text;
        }
        case TransferState::Done:
          return record.detail.empty() ? "已完成" : "已完成（" + record.detail + "）";
        case TransferState::Failed:
          return "失败：" + (record.detail.empty() ? std::string("未知原因") : record.detail);
        case TransferState::Canceled:
          return "已取消";
      }
      return "";
    default:
      return "";
  }
}

std::string listingErrorText(const std::string& error) {
  if (error == "notfound") return "对方没有这个文件夹";
  if (error == "denied") return "没有权限打开对方的这个文件夹";
  if (error == "notdir") return "这不是文件夹";
  return "读取对方文件失败";
}

FileBrowserModel::FileBrowserModel(TransferManager* manager, FileBrowserCallbacks callbacks, UiLoop* loop)
    : manager_(manager), callbacks_(std::move(callbacks)), loop_(loop) {
  remote_.isRemote = true;
  local_.startPlaces = ownStartPlaces(HomePlace::kAfterUserFolders);
}

FileBrowserModel::~FileBrowserModel() {
  if (loop_ != nullptr) loop_->killTimers(reinterpret_cast<uintptr_t>(this));
}

void FileBrowserModel::changed() {
  if (onChanged) onChanged();
}

bool FileBrowserModel::openLocalFolder(const std::string& path) {
  const std::string target = normalizeLocalPath(path);
  // Read on a worker within a bound: a folder on a mount whose server went away, that mount point
  // itself among them, would hold the UI thread for as long as that server.
  struct Reading {
    bool isFolder = false;
    int error = 0;  // of a listing that failed
    std::vector<RemoteEntry> entries;
  };
  auto reading = std::make_shared<Reading>();
  const bool answered = lookWithin(kLookBound, [reading, target] {
    reading->isFolder = isDirectory(target);
    if (reading->isFolder && !readFolderEntries(target, &reading->entries)) reading->error = errno;
  });
  if (!answered || !reading->isFolder) {
    ++local_.pathBoxRevision;
    changed();
    return false;
  }
  std::vector<RemoteEntry> entries = std::move(reading->entries);
  std::string status;
  if (reading->error == EACCES || reading->error == EPERM) status = "没有权限打开这个文件夹";
  sortEntries(&entries);
  local_.currentPath = target;
  local_.parentPath = target == "/" ? "" : normalizeLocalPath(parentFolderOf(target));
  local_.entries = std::move(entries);
  local_.selected.clear();
  local_.anchor = 0;
  local_.status = !status.empty() ? status : (local_.entries.empty() ? "（空文件夹）" : "");
  ++local_.pathBoxRevision;
  changed();
  return true;
}

void FileBrowserModel::browseRemoteFolder(const std::string& path) {
  remote_.entries.clear();
  remote_.selected.clear();
  remote_.anchor = 0;
  if (manager_ == nullptr || !manager_->peerCanBrowse()) {
    remote_.status = "对方版本不支持浏览文件\n「发送 →」的文件会存到对方的接收文件夹";
    changed();
    return;
  }
  const uint32_t generation = ++listingRequestCounter;
  remote_.generation = generation;
  remote_.status = "加载中…";
  changed();
  if (loop_ != nullptr) {
    loop_->setTimer(reinterpret_cast<uintptr_t>(this), 1, kRemoteTimeoutMs, [this] { onRemoteTimeout(); });
  }
  manager_->requestRemoteListing(path, [this, generation](const RemoteListing& listing) {
    onRemoteListing(generation, listing);
  });
}

void FileBrowserModel::onRemoteListing(uint32_t generation, const RemoteListing& listing) {
  if (generation != remote_.generation) return;
  if (loop_ != nullptr) loop_->killTimer(reinterpret_cast<uintptr_t>(this), 1);
  remote_.generation = 0;
  if (listing.ok) {
    remote_.currentPath = listing.path;
    remote_.parentPath = listing.parent;
    remote_.separator = listing.sep.empty() ? "/" : listing.sep;
    if (!listing.roots.empty()) remote_.startPlaces = listing.roots;
    remote_.entries = listing.items;
    sortEntries(&remote_.entries);
    remote_.status = remote_.entries.empty() ? "（空文件夹）" : "";
  } else {
    remote_.status = listingErrorText(listing.error);
  }
  ++remote_.pathBoxRevision;
  changed();
}

void FileBrowserModel::onRemoteTimeout() {
  if (loop_ != nullptr) loop_->killTimer(reinterpret_cast<uintptr_t>(this), 1);
  remote_.generation = 0;
  remote_.status = "对方没有响应，请点「刷新」重试";
  ++remote_.pathBoxRevision;
  changed();
}

bool FileBrowserModel::activate(bool remote, size_t row) {
  FolderPane& pane = remote ? remote_ : local_;
  if (row >= pane.entries.size() || !pane.entries[row].isDir) return false;
  const std::string path = joinPanePath(pane.currentPath, pane.entries[row].name, pane.separator);
  if (remote) {
    browseRemoteFolder(path);
  } else {
    openLocalFolder(path);
  }
  return true;
}

void FileBrowserModel::goUp(bool remote) {
  FolderPane& pane = remote ? remote_ : local_;
  if (pane.parentPath.empty()) return;
  const std::string parent = pane.parentPath;
  if (remote) {
    browseRemoteFolder(parent);
  } else {
    openLocalFolder(parent);
  }
}

void FileBrowserModel::refresh(bool remote) {
  if (remote) {
    browseRemoteFolder(remote_.currentPath);
  } else {
    openLocalFolder(local_.currentPath);
  }
}

void FileBrowserModel::selectRow(bool remote, size_t row, bool range, bool toggle) {
  FolderPane& pane = remote ? remote_ : local_;
  if (row >= pane.entries.size()) return;
  if (range) {
    if (!toggle) pane.selected.clear();
    const size_t from = std::min(pane.anchor, row);
    const size_t to = std::min(std::max(pane.anchor, row), pane.entries.size() - 1);
    for (size_t i = from; i <= to; ++i) pane.selected.insert(i);
  } else if (toggle) {
    if (!pane.selected.insert(row).second) pane.selected.erase(row);
    pane.anchor = row;
  } else {
    pane.selected = {row};
    pane.anchor = row;
  }
  changed();
}

bool FileBrowserModel::onPaneKey(bool remote, uint16_t vk, bool control) {
  FolderPane& pane = remote ? remote_ : local_;
  switch (vk) {
    case kVkBack:
      goUp(remote);
      return true;
    case kVkF5:
      refresh(remote);
      return true;
    case kVkA:
      if (!control) return false;
      for (size_t i = 0; i < pane.entries.size(); ++i) pane.selected.insert(i);
      changed();
      return true;
    default:
      return false;
  }
}

bool FileBrowserModel::sendSelectedFiles() {
  std::vector<std::string> files;
  int folders = 0;
  for (size_t row : local_.selected) {
    if (row >= local_.entries.size()) continue;
    if (local_.entries[row].isDir) {
      ++folders;
    } else {
      files.push_back(joinPanePath(local_.currentPath, local_.entries[row].name, "/"));
    }
  }
  if (files.empty() || manager_ == nullptr) return folders == 0;
  manager_->uploadToRemoteFolder(files, manager_->peerCanBrowse() ? remote_.currentPath : "");
  return true;
}

bool FileBrowserModel::downloadSelectedFiles() {
  int folders = 0;
  int files = 0;
  for (size_t row : remote_.selected) {
    if (row >= remote_.entries.size()) continue;
    const RemoteEntry& entry = remote_.entries[row];
    if (entry.isDir) {
      ++folders;
      continue;
    }
    ++files;
    if (manager_ == nullptr) continue;
    manager_->downloadRemoteFile(joinPanePath(remote_.currentPath, entry.name, remote_.separator), entry.size,
                                 local_.currentPath);
  }
  return files > 0 || folders == 0;
}

void FileBrowserModel::refreshTransferList() {
  if (manager_ != nullptr) snapshot_ = manager_->transfers();
  changed();
}

void FileBrowserModel::cancelSelectedTransfer() {
  if (manager_ != nullptr && selectedTransfer >= 0 && static_cast<size_t>(selectedTransfer) < snapshot_.size()) {
    manager_->cancelTransfer(snapshot_[static_cast<size_t>(selectedTransfer)].id);
  }
}

void FileBrowserModel::clearFinishedTransfers() {
  if (manager_ != nullptr) manager_->clearFinishedTransfers();
}

std::string FileBrowserModel::selectedTransferLocation() const {
  if (selectedTransfer < 0 || static_cast<size_t>(selectedTransfer) >= snapshot_.size()) return "";
  const std::string& path = snapshot_[static_cast<size_t>(selectedTransfer)].localPath;
  return !path.empty() && pathExists(path) ? path : "";
}

BrowserButtons FileBrowserModel::buttons() const {
  BrowserButtons b;
  const bool browse = manager_ != nullptr && manager_->peerCanBrowse();
  auto selectedFile = [](const FolderPane& pane) {
    for (size_t row : pane.selected) {
      if (row < pane.entries.size() && !pane.entries[row].isDir) return true;
    }
    return false;
  };
  b.send = selectedFile(local_) && (!browse || !remote_.currentPath.empty());
  b.download = browse && selectedFile(remote_) && !local_.currentPath.empty();
  b.localUp = !local_.parentPath.empty();
  b.remoteUp = browse && !remote_.parentPath.empty();
  b.remoteRefresh = browse;
  if (selectedTransfer >= 0 && static_cast<size_t>(selectedTransfer) < snapshot_.size()) {
    const TransferRecord& record = snapshot_[static_cast<size_t>(selectedTransfer)];
    b.cancelTransfer = record.state == TransferState::Queued || record.state == TransferState::Active;
    b.openLocation = !record.localPath.empty() && record.state == TransferState::Done;
  }
  return b;
}

std::string FileBrowserModel::syncRowLabel() const {
  return callbacks_.receiveDirectoryLabel ? "对方发来的文件存到：" + callbacks_.receiveDirectoryLabel() : "";
}

}  // namespace tvl
