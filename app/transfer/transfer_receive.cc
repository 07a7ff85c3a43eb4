// Receiving: where an incoming file goes, the hidden partial file and its resume, refusals, the
// byte stream with texts and payloads overtaking each other, and what becomes of a finished file.
//
// Everything a peer names is made safe first: the name by safeFileName, a clipboard item id only
// in its "%d.%zu" form, a folder for ",fsput=" only on the host; partial and stored files are
// opened and moved without following symbolic links. On a root host every receive runs as the
// console user.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "app/transfer/transfer_engine.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/transfer_util.h"
#include "platform/clipboard.h"

namespace tvl {

namespace {

constexpr uint64_t kSpaceMargin = 67108864;     // 64 MiB
constexpr size_t kEarlyDataLimit = 33554432;    // 32 MiB
constexpr uint64_t kClipImageLimit = 536870912;  // 512 MiB

std::string headerValue(const std::string& header, const std::string& key) {
  const size_t at = header.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  const size_t end = header.find(',', start);
  return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// "<offer>.<index>", both decimal, as the offering side writes them.
bool isClipItemId(const std::string& id) {
  const size_t dot = id.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= id.size() || id.size() > 32) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != dot && !std::isdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

int percentOf(uint64_t done, uint64_t size) { return size == 0 ? 0 : static_cast<int>(done * 100 / size); }

}  // namespace

void TransferEngine::closeReceiveFile() {
  if (receiveFile_ >= 0) {
    close(receiveFile_);
    receiveFile_ = -1;
  }
}

void TransferEngine::failPendingReceive() {
  if (fsGetRequestId_ != 0) {
    auto it = pendingDownloads_.find(fsGetRequestId_);
    if (it != pendingDownloads_.end()) {
      setTransferState(it->second.transferId, TransferState::Failed, "无法接收");
      pendingDownloads_.erase(it);
    }
  }
  fsGetRequestId_ = 0;
  fsPutRequested_ = false;
}

std::string TransferEngine::beginReceive(const std::string& text) {
  const size_t bar = text.find('|');
  const std::string header = bar == std::string::npos ? text : text.substr(0, bar);
  const std::string name = bar == std::string::npos ? "file.bin" : text.substr(bar + 1);
  const uint64_t size = strtoull(header.c_str(), nullptr, 10);
  const bool resumable = header.find(",resume") != std::string::npos;

  suspendReceive();
  clipItemId_.clear();
  if (header.find(",clipget=") != std::string::npos) clipItemId_ = headerValue(header, ",clipget=");
  receivingClipImage_ = clipItemId_.empty() && header.find(",clip") != std::string::npos;
  receiveName_ = safeFileName(name);

  fsGetRequestId_ = 0;
  fsPutRequested_ = false;
  sessionUser_.reset();
  std::string putFolder;
  if (header.find(",fsget=") != std::string::npos) {
    fsGetRequestId_ = static_cast<int>(strtol(headerValue(header, ",fsget=").c_str(), nullptr, 10));
  }
  if (header.find(",fsput=") != std::string::npos) {
    std::string decoded;
    // A folder holding a NUL is no folder: the calls below would take only the part before it.
    if (decodeBase64(headerValue(header, ",fsput="), &decoded) && decoded.find('\0') == std::string::npos) {
      putFolder = decoded;
    }
    fsPutRequested_ = true;
  }

  if (header.find(",clipget=") != std::string::npos && !isClipItemId(clipItemId_)) {
    log("[filexfer] recv reject bad-dir (bad clip item id)");
    clipItemId_.clear();
    failPendingReceive();
    return "bad-dir";
  }
  if (fsPutRequested_ && isController_) {
    // Only the host serves a folder of its own to the peer.
    log("[filexfer] recv reject bad-dir (folder upload to the controller)");
    failPendingReceive();
    return "bad-dir";
  }

  std::optional<SessionUser> user = sessionUser();
  if (!user || (fsPutRequested_ && putFolder.empty())) {
    log("[filexfer] recv reject bad-dir (no session user or no folder)");
    failPendingReceive();
    return "bad-dir";
  }
  sessionUser_ = user;
  AsSessionUser asUser(sessionUser_);
  if (!asUser.ok()) {
    log("[filexfer] recv reject bad-dir (cannot act as the session user)");
    failPendingReceive();
    sessionUser_.reset();
    return "bad-dir";
  }

  std::string destination;
  if (receivingClipImage_ || !clipItemId_.empty()) {
    destination = clipTempFolder(runsAsLocalSystem() ? sessionUser_->home : "");
    if (!clipItemId_.empty()) destination = joinPath(destination, clipItemId_ + "-" + newGuidText());
  } else {
    destination = receiveDirectory_();
  }
  if (fsGetRequestId_ != 0) {
    auto it = pendingDownloads_.find(fsGetRequestId_);
    if (it != pendingDownloads_.end() && !it->second.destinationFolder.empty()) {
      destination = it->second.destinationFolder;
    }
  }
  if (fsPutRequested_) {
    destination = normalizeRemotePath(putFolder);
    if (!isDirectory(destination) || !isFolderWritable(destination)) {
      log("[filexfer] recv reject bad-dir: " + destination);
      showStatus("拒收：对方指定的文件夹不可写");
      failPendingReceive();
      sessionUser_.reset();
      return "bad-dir";
    }
  }
  createFolders(destination);
  removeStalePartials(destination);

  const std::string hash = partialNameHash(peerName_, receiveName_);
  const std::string partialName = ".Tovrela-" + hash + "-" + std::to_string(size) + ".part";
  const std::string partial = joinPath(destination, partialName);
  const std::string samePrefix = ".Tovrela-" + hash + "-";
  for (const std::string& other : listFolder(destination)) {
    if (other != partialName && other.compare(0, samePrefix.size(), samePrefix) == 0 && other.size() > 5 &&
        other.compare(other.size() - 5, 5, ".part") == 0) {
      unlink(joinPath(destination, other).c_str());
    }
  }

  uint64_t offset = 0;
  struct stat st;
  if (lstat(partial.c_str(), &st) == 0) {
    // Only a plain file of ours is continued; a link planted there is removed, never followed.
    if (resumable && S_ISREG(st.st_mode) && st.st_nlink == 1 && static_cast<uint64_t>(st.st_size) <= size) {
      offset = static_cast<uint64_t>(st.st_size);
    } else {
      unlink(partial.c_str());
    }
  }

  const std::optional<uint64_t> free = freeSpace_(destination);
  if (free && *free > 0 && *free < (size - offset) + kSpaceMargin) {
    log(formatText("[filexfer] recv reject no-space: need=%llu free=%llu",
                   static_cast<unsigned long long>(size - offset), static_cast<unsigned long long>(*free)));
    showStatus("磁盘空间不足，已拒收");
    clipItemId_.clear();
    receivingClipImage_ = false;
    failPendingReceive();
    sessionUser_.reset();
    return "no-space";
  }

  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  bool opened = fd >= 0;
  if (opened && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                 ftruncate(fd, static_cast<off_t>(offset)) != 0 ||
                 lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)) {
    opened = false;
  }
  if (!opened) {
    if (fd >= 0) close(fd);
    log("[filexfer] recv reject open-failed: " + partial);
    showStatus("接收失败：无法创建文件");
    clipItemId_.clear();
    receivingClipImage_ = false;
    failPendingReceive();
    sessionUser_.reset();
    return "open-failed";
  }

  receiveFile_ = fd;
  partialPath_ = partial;
  receiveFolder_ = destination;
  expectedBytes_ = size;
  receivedBytes_ = offset;
  resumedFrom_ = offset;
  lastLoggedBytes_ = offset;
  strayPayloads_ = 0;
  receiving_ = true;
  receiveStartTick_ = now();
  lastLogTick_ = receiveStartTick_;
  log(formatText("[filexfer] recv begin name=%s size=%llu offset=%llu resumable=%d -> ", receiveName_.c_str(),
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset), resumable ? 1 : 0) +
      partial);
  if (resumable) sendWhileConnected(formatText("file:resume=%llu", static_cast<unsigned long long>(offset)));

  uint32_t id = 0;
  if (fsGetRequestId_ != 0) {
    auto it = pendingDownloads_.find(fsGetRequestId_);
    if (it != pendingDownloads_.end()) id = it->second.transferId;
  }
  if (id == 0 && suspendedTransferId_ != 0 && suspendedName_ == receiveName_ && findRecord(suspendedTransferId_)) {
    id = suspendedTransferId_;
  }
  if (id == 0) id = addTransfer(false, receiveName_, size, "", TransferState::Active, "");
  suspendedTransferId_ = 0;
  receiveTransferId_ = id;
  if (TransferRecord* record = findRecord(id)) {
    record->size = size;
    record->doneBytes = offset;
    record->name = receiveName_;
  }
  setTransferState(id, TransferState::Active, clipItemId_.empty() ? "" : "粘贴");

  if (!receivingClipImage_ && clipItemId_.empty()) {
    if (offset > 0) {
      showStatus("续传「" + receiveName_ + "」，从 " + std::to_string(percentOf(offset, size)) + "% 接着收…");
    } else {
      showStatus("开始接收「" + receiveName_ + "」…");
    }
  }
  return "";
}

void TransferEngine::receiveData(const void* data, size_t size) {
  if (stopping_) return;
  if (!receiving_ || receiveFile_ < 0) {
    if (size > 0) {
      if (strayPayloads_++ == 0) {
        log("[filexfer] recv drop: data arrived with no active transfer (file:begin missing/rejected)");
      }
    }
    return;
  }
  if (size == 0) return;
  const char* bytes = static_cast<const char*>(data);
  size_t fits = size;
  const uint64_t room = expectedBytes_ > receivedBytes_ ? expectedBytes_ - receivedBytes_ : 0;
  if (size > room) {
    fits = static_cast<size_t>(room);
    const size_t rest = size - fits;
    if (earlyData_.size() + rest > kEarlyDataLimit) {
      log("[filexfer] recv: too much data past the file size, dropped");
    } else {
      earlyData_.append(bytes + fits, rest);
    }
    if (fits == 0) {
      if (tailPending_) finishReceiveAndReply();
      return;
    }
  }
  size_t written = 0;
  while (written < fits) {
    const ssize_t n = write(receiveFile_, bytes + written, fits - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written != fits) {
    log(formatText("[filexfer] recv write failed: %d", errno));
    abortReceive("接收失败：写入出错");
    sendWhileConnected("file:reject=write-failed");
    return;
  }
  receivedBytes_ += written;
  if (TransferRecord* record = findRecord(receiveTransferId_)) record->doneBytes = receivedBytes_;
  armProgressPump();
  const uint64_t tick = now();
  if (tick - lastLogTick_ >= 500) {
    const double seconds = static_cast<double>(tick - lastLogTick_) / 1000.0;
    log(formatText("[filexfer] recv %d%% %llu/%llu inst=%.2fMbps", percentOf(receivedBytes_, expectedBytes_),
                   static_cast<unsigned long long>(receivedBytes_), static_cast<unsigned long long>(expectedBytes_),
                   static_cast<double>(receivedBytes_ - lastLoggedBytes_) * 8 / 1000000 / seconds));
    lastLogTick_ = tick;
    lastLoggedBytes_ = receivedBytes_;
  }
  if (tailPending_ && receivedBytes_ >= expectedBytes_) finishReceiveAndReply();
}

std::string TransferEngine::finishReceive() {
  if (!receiving_) {
    if (strayPayloads_ > 0) {
      log(formatText("[filexfer] recv end without begin, dropped %llu chunks",
                     static_cast<unsigned long long>(strayPayloads_)));
    }
    strayPayloads_ = 0;
    return "";
  }
  closeReceiveFile();
  const uint64_t tick = now();
  const double seconds = static_cast<double>(tick - receiveStartTick_) / 1000.0;
  const bool complete = receivedBytes_ == expectedBytes_;
  AsSessionUser asUser(sessionUser_);

  if (complete) {
    std::string stored = uniquePathInFolder(receiveFolder_, receiveName_);
    int error = moveNoReplace(partialPath_, stored);
    if (error == EEXIST) {
      // Someone took the name meanwhile: the next free one.
      stored = uniquePathInFolder(receiveFolder_, receiveName_);
      error = moveNoReplace(partialPath_, stored);
    }
    if (error == 0) {
      partialPath_ = stored;
    } else {
      log(formatText("[filexfer] rename failed: %d", error));
    }
  }
  const double avg = seconds > 0 ? static_cast<double>(receivedBytes_ - resumedFrom_) * 8 / 1000000 / seconds : 0;
  log(formatText("[filexfer] recv DONE got=%llu/%llu resumed_from=%llu time=%.2fs avg=%.2fMbps %s ",
                 static_cast<unsigned long long>(receivedBytes_), static_cast<unsigned long long>(expectedBytes_),
                 static_cast<unsigned long long>(resumedFrom_), seconds, avg, complete ? "OK" : "SIZE-MISMATCH") +
      partialPath_);
  const std::string path = partialPath_;
  setTransferState(receiveTransferId_, complete ? TransferState::Done : TransferState::Failed,
                   complete ? "" : "接收不完整");
  if (complete) {
    if (TransferRecord* record = findRecord(receiveTransferId_)) record->localPath = path;
  }

  if (fsGetRequestId_ != 0 || fsPutRequested_) {
    if (!complete) {
      unlink(path.c_str());
      showStatus("接收不完整，已删除");
    } else {
      showStatus((fsGetRequestId_ != 0 ? "已下载「" : "收到「") + lastPathComponent(path) + "」，存到 " +
                 parentFolderOf(path));
    }
    pendingDownloads_.erase(fsGetRequestId_);
  } else if (!clipItemId_.empty()) {
    if (!complete) unlink(path.c_str());
    const std::string item = std::move(clipItemId_);
    clipItemId_.clear();
    onClipItemFetched(item, complete ? path : "");
  } else if (!complete) {
    unlink(path.c_str());
    showStatus("接收不完整，已删除");
  } else if (receivingClipImage_) {
    std::string bytes;
    readWholeFile(path, &bytes, kClipImageLimit);
    if (putImageOnClipboard(bytes)) {
      showStatus("收到图片，已放入剪贴板");
    } else {
      showStatus("收到图片，但剪贴板被占用，图片在 " + parentFolderOf(path));
    }
  } else {
    const bool onClipboard = putFileOnClipboard(path);
    showStatus("收到「" + lastPathComponent(path) + "」，" +
               formatText("%.1f", static_cast<double>(receivedBytes_) / 1048576) + " MB，已存到 " +
               parentFolderOf(path) + (onClipboard ? "，并放入剪贴板" : ""));
  }

  const std::string reply = formatText("file:ack=%llu|%s", static_cast<unsigned long long>(receivedBytes_),
                                       complete ? "ok" : "size-mismatch");
  receivingClipImage_ = false;
  clipItemId_.clear();
  partialPath_.clear();
  receiving_ = false;
  receiveTransferId_ = 0;
  fsGetRequestId_ = 0;
  fsPutRequested_ = false;
  sessionUser_.reset();
  tailPending_ = false;
  ++tailGeneration_;
  return reply;
}

void TransferEngine::finishReceiveAndReply() {
  const std::string reply = finishReceive();
  if (!reply.empty() && connected_) callSendMessage(reply);
  replayHeldMessages();
}

void TransferEngine::abortReceive(const std::string& detail) {
  if (!receiving_) return;
  if (!clipItemId_.empty()) {
    const std::string item = std::move(clipItemId_);
    clipItemId_.clear();
    onClipItemFetched(item, "");
  }
  closeReceiveFile();
  log(formatText("[filexfer] recv ABORTED at %llu/%llu", static_cast<unsigned long long>(receivedBytes_),
                 static_cast<unsigned long long>(expectedBytes_)));
  if (!partialPath_.empty()) {
    AsSessionUser asUser(sessionUser_);
    unlink(partialPath_.c_str());
  }
  setTransferState(receiveTransferId_, TransferState::Failed, detail);
  pendingDownloads_.erase(fsGetRequestId_);
  receiveTransferId_ = 0;
  fsGetRequestId_ = 0;
  fsPutRequested_ = false;
  sessionUser_.reset();
  partialPath_.clear();
  receiving_ = false;
  earlyData_.clear();
  tailPending_ = false;
  ++tailGeneration_;
  showStatus("接收已中止");
  replayHeldMessages();
}

void TransferEngine::suspendReceive() {
  if (!receiving_) return;
  closeReceiveFile();
  log(formatText("[filexfer] recv SUSPENDED at %llu/%llu, keep ", static_cast<unsigned long long>(receivedBytes_),
                 static_cast<unsigned long long>(expectedBytes_)) +
      partialPath_);
  if (TransferRecord* record = findRecord(receiveTransferId_);
      record != nullptr && record->state != TransferState::Canceled) {
    record->state = TransferState::Queued;
    record->detail = "连接中断，等待续传";
    record->bytesPerSecond = 0;
    speedSamples_.erase(record->id);
    armProgressPump();
  }
  suspendedTransferId_ = receiveTransferId_;
  suspendedName_ = receiveName_;
  receiveTransferId_ = 0;
  fsGetRequestId_ = 0;
  fsPutRequested_ = false;
  sessionUser_.reset();
  partialPath_.clear();
  receiving_ = false;
  tailPending_ = false;
  ++tailGeneration_;
  showStatus("传输中断：已收 " + std::to_string(percentOf(receivedBytes_, expectedBytes_)) + "%，等对方连回来续传");
}

// Bytes that came past the previous file's size are the start of the file just begun. What it cannot
// take is dropped here, once, rather than held again for every later begin.
void TransferEngine::receiveHeldData() {
  if (earlyData_.empty() || !receiving_) return;
  std::string held;
  held.swap(earlyData_);
  const uint64_t room = expectedBytes_ > receivedBytes_ ? expectedBytes_ - receivedBytes_ : 0;
  if (held.size() > room) {
    log(formatText("[filexfer] recv: %llu bytes past the next file's size, dropped",
                   static_cast<unsigned long long>(held.size() - room)));
    held.resize(static_cast<size_t>(room));
  }
  receiveData(held.data(), held.size());
}

void TransferEngine::replayHeldMessages() {
  while (!heldMessages_.empty() && !tailPending_ && !stopping_) {
    HeldMessage held = std::move(heldMessages_.front());
    heldMessages_.pop_front();
    if (held.text.compare(0, 11, "file:begin=") == 0 && now() + 1000 - held.heldAt > 5000) {
      const size_t resume = held.text.find(",resume");
      if (resume != std::string::npos && resume < held.text.find('|')) held.text.erase(resume, 7);
    }
    handleMessage(held.text);
  }
}

}  // namespace tvl
