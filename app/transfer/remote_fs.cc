// Remote browsing: the "fs:" messages. The host lists folders and serves files as the console
// user; the controller assembles listings and keeps its pending downloads.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "app/core/json.h"
#include "app/transfer/bounded_look.h"
#include "app/transfer/folder_entries.h"
#include "app/transfer/mount_table.h"
#include "app/transfer/start_places.h"
#include "app/transfer/transfer_engine.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/transfer_util.h"

namespace tvl {

std::string fsErrorReason(int error);

namespace {

constexpr size_t kPageEntries = 150;
constexpr size_t kPageChars = 30000;

// The leading decimal number (blanks and a sign allowed, 0 without one) and the text after the
// first '|'.
std::pair<int, std::string> splitRequestId(const std::string& text) {
  const int id = static_cast<int>(strtol(text.c_str(), nullptr, 10));
  const size_t bar = text.find('|');
  return {id, bar == std::string::npos ? "" : text.substr(bar + 1)};
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void TransferEngine::handleFsMessage(const std::string& text) {
  if (text == "fs:cap=1") {
    if (!peerCanBrowse_) log("[fs] peer serves file browsing");
    peerCanBrowse_ = true;
    if (owner_->onRemoteFsReady) owner_->onRemoteFsReady();
    return;
  }
  if (isController_) {
    if (startsWith(text, "fs:dir=")) {
      acceptListingPage(text.substr(7));
    } else if (startsWith(text, "fs:err=")) {
      const auto [id, reason] = splitRequestId(text.substr(7));
      log("[fs] peer error " + std::to_string(id) + ": " + reason);
      if (id == currentListingId_ && listingCallback_) {
        auto callback = std::move(listingCallback_);
        listingCallback_ = nullptr;
        RemoteListing failed;
        failed.error = reason.empty() ? "failed" : reason;
        callback(failed);
      } else if (auto it = pendingDownloads_.find(id); it != pendingDownloads_.end()) {
        std::string detail = "对方读取失败";
        if (reason == "notfound") detail = "对方文件不存在";
        if (reason == "denied") detail = "对方无权读取";
        if (reason == "isdir") detail = "暂不支持传文件夹";
        setTransferState(it->second.transferId, TransferState::Failed, detail);
        pendingDownloads_.erase(it);
      }
    }
    return;
  }
  if (startsWith(text, "fs:list=")) {
    auto [id, encoded] = splitRequestId(text.substr(8));
    std::string path;
    if (!decodeBase64(encoded, &path)) path.clear();
    // Every file-system call ends a path at its first NUL, while the answer would name all of it.
    if (path.find('\0') != std::string::npos) {
      sendWhileConnected(formatText("fs:err=%d|notfound", id));
      return;
    }
    serveFolderListing(id, path);
  } else if (startsWith(text, "fs:get=")) {
    auto [id, encoded] = splitRequestId(text.substr(7));
    serveFileDownload(id, encoded);
  } else if (startsWith(text, "fs:cancel=")) {
    const int id = static_cast<int>(strtol(text.c_str() + 10, nullptr, 10));
    const std::string flags = formatText(",fsget=%d", id);
    for (auto it = sendQueue_.begin(); it != sendQueue_.end(); ++it) {
      if (it->flags == flags) {
        const uint32_t transferId = it->transferId;
        sendQueue_.erase(it);
        setTransferState(transferId, TransferState::Canceled, "");
        return;
      }
    }
    if (sendActive_ && currentSend_.flags == flags) abortSend_ = true;
  }
}

void TransferEngine::serveFolderListing(int requestId, const std::string& requested) {
  const std::optional<SessionUser> user = sessionUser();
  if (!user) {
    sendWhileConnected(formatText("fs:err=%d|denied", requestId));
    return;
  }
  AsSessionUser asUser(user);
  if (!asUser.ok()) {
    log("[fs] cannot act as the session user, listing refused");
    sendWhileConnected(formatText("fs:err=%d|denied", requestId));
    return;
  }
  const std::string home = user->home;
  const std::string folder = requested.empty() ? normalizeLocalPath(home) : normalizeRemotePath(requested);
  // Read as the user on a worker within a bound: a folder on a mount whose server went away, that
  // mount point itself among them, would hold this thread, which also serves the session, for as
  // long as that server.
  struct Reading {
    int error = 0;  // of the stat or the listing
    bool isFolder = false;
    std::vector<RemoteEntry> entries;
  };
  auto reading = std::make_shared<Reading>();
  const bool answered = lookWithin(kLookBound, [reading, user, folder] {
    AsSessionUser asWorker(user);
    struct stat st;
    if (!asWorker.ok()) {
      reading->error = EACCES;
    } else if (stat(folder.c_str(), &st) != 0) {
      reading->error = errno;
    } else if (S_ISDIR(st.st_mode)) {
      reading->isFolder = true;
      if (!readFolderEntries(folder, &reading->entries)) reading->error = errno;
    }
  });
  if (!answered) {
    log("[fs] the folder did not answer in time, listing given up: " + folder);
    sendWhileConnected(formatText("fs:err=%d|failed", requestId));
    return;
  }
  if (reading->error != 0) {
    sendWhileConnected(formatText("fs:err=%d|", requestId) + fsErrorReason(reading->error));
    return;
  }
  if (!reading->isFolder) {
    sendWhileConnected(formatText("fs:err=%d|notdir", requestId));
    return;
  }
  std::vector<Json> entries;
  for (const RemoteEntry& entry : reading->entries) {
    Json item{{"n", Json(entry.name)}, {"d", Json(entry.isDir)}, {"t", Json(static_cast<double>(entry.modified))}};
    if (!entry.isDir && entry.sizeKnown) item["s"] = Json(static_cast<double>(entry.size));
    entries.push_back(std::move(item));
  }

  Json roots = Json::array();
  for (const RemoteRoot& place : startPlaces(home, user->configFolder, HomePlace::kFirst)) {
    roots.mutableItems().push_back(Json{{"name", Json(place.name)}, {"path", Json(place.path)}});
  }

  size_t next = 0;
  int page = 0;
  do {
    Json items = Json::array();
    size_t chars = 0;
    while (next < entries.size()) {
      if (items.size() >= kPageEntries || chars >= kPageChars) break;
      chars += entries[next].dump().size();
      items.mutableItems().push_back(std::move(entries[next]));
      ++next;
    }
    Json document = Json::object();
    document["items"] = std::move(items);
    if (page == 0) {
      document["path"] = Json(folder);
      document["parent"] = Json(folder == "/" ? std::string() : normalizeLocalPath(parentFolderOf(folder)));
      document["sep"] = Json("/");
      document["home"] = Json(home);
      document["roots"] = roots;
    }
    const bool last = next >= entries.size();
    sendWhileConnected(formatText("fs:dir=%d|%d|%d|", requestId, page, last ? 1 : 0) + encodeBase64(document.dump()));
    ++page;
  } while (next < entries.size());
  log(formatText("[fs] listed %zu item(s) in %d page(s) for the peer", entries.size(), page));
}

void TransferEngine::serveFileDownload(int requestId, const std::string& encoded) {
  std::string path;
  // A NUL would end the path for open() while the transfer's name comes from all of it.
  if (!decodeBase64(encoded, &path) || path.empty() || path.find('\0') != std::string::npos) {
    sendWhileConnected(formatText("fs:err=%d|notfound", requestId));
    return;
  }
  const std::optional<SessionUser> user = sessionUser();
  if (!user) {
    sendWhileConnected(formatText("fs:err=%d|denied", requestId));
    return;
  }
  path = normalizeRemotePath(path);
  uint64_t size = 0;
  {
    AsSessionUser asUser(user);
    if (!asUser.ok()) {
      log("[fs] cannot act as the session user, download refused");
      sendWhileConnected(formatText("fs:err=%d|denied", requestId));
      return;
    }
    // As in the listing, a mount point is never looked at: a stat of one whose server went away
    // waits for that server, on the thread that also serves the session.
    if (MountTable::ofThisProcess().isMountPoint(path)) {
      log("[fs] peer download of a mount point refused: " + path);
      sendWhileConnected(formatText("fs:err=%d|failed", requestId));
      return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      sendWhileConnected(formatText("fs:err=%d|", requestId) + fsErrorReason(errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      sendWhileConnected(formatText("fs:err=%d|isdir", requestId));
      return;
    }
    size = static_cast<uint64_t>(st.st_size);
  }
  log("[fs] peer downloads " + path);
  const uint32_t id = addTransfer(true, lastPathComponent(path), size, path, TransferState::Queued, "");
  enqueueSend({path, formatText(",fsget=%d", requestId), id, true}, false);
}

void TransferEngine::acceptListingPage(const std::string& text) {
  const size_t first = text.find('|');
  if (first == std::string::npos || first + 1 >= text.size()) return;
  const size_t second = text.find('|', first + 1);
  if (second == std::string::npos || second + 1 >= text.size()) return;
  const size_t third = text.find('|', second + 1);
  if (third == std::string::npos) return;
  const int id = static_cast<int>(strtol(text.c_str(), nullptr, 10));
  if (id != currentListingId_ || !listingCallback_) return;
  const int page = static_cast<int>(strtol(text.c_str() + first + 1, nullptr, 10));
  const bool last = text[second + 1] == '1';
  std::string decoded;
  if (!decodeBase64(std::string_view(text).substr(third + 1), &decoded)) return;
  const Json document = Json::parse(decoded);
  if (page == 0) {
    listingInProgress_ = RemoteListing();
    listingInProgress_.path = document.get("path").asString();
    listingInProgress_.parent = document.get("parent").asString();
    listingInProgress_.home = document.get("home").asString();
    listingInProgress_.sep = document.get("sep").isString() ? document.get("sep").asString() : "\\";
    for (const Json& root : document.get("roots").items()) {
      listingInProgress_.roots.push_back({root.get("name").asString(), root.get("path").asString()});
    }
  }
  for (const Json& item : document.get("items").items()) {
    RemoteEntry entry;
    entry.name = item.get("n").asString();
    if (entry.name.empty()) continue;
    const Json& d = item.get("d");
    entry.isDir = d.isBool() ? d.boolValue() : (d.isNumber() && d.number() != 0);
    if (item.get("s").isNumber()) entry.size = static_cast<uint64_t>(item.get("s").number());
    entry.sizeKnown = entry.isDir || item.get("s").isNumber();
    if (item.get("t").isNumber()) entry.modified = static_cast<int64_t>(item.get("t").number());
    listingInProgress_.items.push_back(std::move(entry));
  }
  if (last) {
    listingInProgress_.ok = true;
    auto callback = std::move(listingCallback_);
    listingCallback_ = nullptr;
    RemoteListing listing = std::move(listingInProgress_);
    listingInProgress_ = RemoteListing();
    callback(listing);
  }
}

void TransferEngine::requestRemoteListing(const std::string& path, std::function<void(const RemoteListing&)> callback) {
  if (!connected_ || !peerCanBrowse_) {
    RemoteListing failed;
    failed.error = "failed";
    if (callback) callback(failed);
    return;
  }
  currentListingId_ = ++nextRequestId_;
  listingCallback_ = std::move(callback);
  listingInProgress_ = RemoteListing();
  sendWhileConnected(formatText("fs:list=%d|", currentListingId_) + encodeBase64(path));
}

void TransferEngine::downloadRemoteFile(const std::string& remotePath, uint64_t size,
                                        const std::string& destinationFolder) {
  const size_t cut = remotePath.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? remotePath : remotePath.substr(cut + 1);
  const uint32_t id = addTransfer(false, name, size, "", TransferState::Queued, "");
  if (connected_ && peerCanBrowse_) {
    const int requestId = ++nextRequestId_;
    pendingDownloads_[requestId] = {destinationFolder, id};
    sendWhileConnected(formatText("fs:get=%d|", requestId) + encodeBase64(remotePath));
  } else {
    setTransferState(id, TransferState::Failed, "连接未就绪");
  }
}

}  // namespace tvl
