// Sending: the queue, the sender thread with the begin/resume handshake and its flow control
// against the data channel's buffer, the outcome, suspension and resume, cancel, paste-send and
// upload.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app/transfer/mount_table.h"
#include "app/transfer/transfer_engine.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/transfer_util.h"

namespace tvl {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPieceSize = 32768;
constexpr uint64_t kResumeWindowMs = 600000;

int64_t msSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int percentOf(uint64_t done, uint64_t size) {
  return size == 0 ? 100 : static_cast<int>(done * 100 / size);
}

std::string flagValue(const std::string& flags, const std::string& key) {
  const size_t at = flags.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  const size_t end = flags.find(',', start);
  return flags.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// The reason word of a failed file-system call for the peer's browser.
std::string fsErrorReason(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case ENXIO:
    case ENODEV:
      return "notfound";
    case EACCES:
    case EPERM:
      return "denied";
    default:
      return "failed";
  }
}

uint32_t TransferEngine::addTransfer(bool outgoing, const std::string& name, uint64_t size,
                                     const std::string& localPath, TransferState state, const std::string& detail) {
  TransferRecord record;
  record.id = ++nextTransferId_;
  record.outgoing = outgoing;
  record.name = name;
  record.localPath = localPath;
  record.size = size;
  record.state = state;
  record.detail = detail;
  transfers_.push_back(record);
  armProgressPump();
  return record.id;
}

void TransferEngine::dropSpeedSample(uint32_t id) { speedSamples_.erase(id); }

bool TransferEngine::requireConnection() {
  if (connected_) return true;
  showStatus("连接还没有就绪，不能发送文件");
  return false;
}

void TransferEngine::uploadToRemoteFolder(const std::vector<std::string>& paths, const std::string& remoteFolder) {
  if (stopping_) return;
  const std::string flags = remoteFolder.empty() ? "" : ",fsput=" + encodeBase64(remoteFolder);
  int folders = 0;
  const MountTable mounts = MountTable::ofThisProcess();
  for (const std::string& path : paths) {
    // A mount point is refused unlooked at, as the folder panes list it: a stat of one whose
    // server went away waits for that server, and this is the UI thread.
    if (mounts.isMountPoint(path)) {
      addTransfer(true, lastPathComponent(path), 0, path, TransferState::Failed, "挂载点不能发送");
      continue;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ++folders;
      continue;
    }
    const uint32_t id = addTransfer(true, lastPathComponent(path), static_cast<uint64_t>(st.st_size), path,
                                    TransferState::Queued, "");
    if (connected_) {
      enqueueSend({path, flags, id, false}, false);
    } else if (TransferRecord* record = findRecord(id); record != nullptr && record->state != TransferState::Canceled) {
      record->state = TransferState::Failed;
      record->detail = "连接未就绪";
      record->bytesPerSecond = 0;
      dropSpeedSample(id);
      armProgressPump();
    }
  }
  if (folders > 0) showStatus("暂不支持传文件夹，已跳过 " + std::to_string(folders) + " 个文件夹");
}

void TransferEngine::sendFiles(const std::vector<std::string>& paths) {
  if (stopping_ || !requireConnection()) return;
  const std::string* chosen = nullptr;
  const std::string* mountPoint = nullptr;
  const MountTable mounts = MountTable::ofThisProcess();
  for (const std::string& path : paths) {
    // A mount point is passed over unlooked at, as the folder it is to the folder panes; when
    // there is no file to send, the first goes on for the upload to refuse with its reason.
    if (mounts.isMountPoint(path)) {
      if (mountPoint == nullptr) mountPoint = &path;
      continue;
    }
    if (pathExists(path) && !isDirectory(path)) {
      chosen = &path;
      break;
    }
  }
  if (chosen == nullptr) chosen = mountPoint;
  if (chosen == nullptr) {
    showStatus("暂不支持粘贴文件夹");
    return;
  }
  log(formatText("[filexfer] paste-send %s (clipboard had %zu item(s))", chosen->c_str(), paths.size()));
  showStatus(paths.size() >= 2 ? "一次只能传一个文件，已开始发送第一个" : "开始发送，完成后在对方那里再按 Ctrl+V 粘贴");
  const std::string path = *chosen;
  uploadToRemoteFolder({path}, "");
}

void TransferEngine::enqueueSend(SendJob job, bool atFront) {
  if (atFront) {
    sendQueue_.push_front(std::move(job));
  } else {
    sendQueue_.push_back(std::move(job));
  }
  startNextSend();
}

void TransferEngine::startNextSend() {
  for (;;) {
    if (!connected_ || stopping_ || sendActive_ || sendQueue_.empty()) return;
    currentSend_ = std::move(sendQueue_.front());
    sendQueue_.pop_front();
    std::optional<SessionUser> user;
    if (!currentSend_.readAsSessionUser) {
      if (!pathExists(currentSend_.path)) {
        setTransferState(currentSend_.transferId, TransferState::Failed, "文件不存在");
        currentSend_ = SendJob();
        continue;
      }
    } else if (runsAsLocalSystem()) {
      user = sessionUser();
      if (!user) {
        if (currentSend_.flags.size() > 6 && currentSend_.flags.find(",fsget=") != std::string::npos) {
          sendWhileConnected("fs:err=" + flagValue(currentSend_.flags, ",fsget=") + "|denied");
        }
        setTransferState(currentSend_.transferId, TransferState::Failed, "没有登录用户");
        currentSend_ = SendJob();
        continue;
      }
    }
    setTransferState(currentSend_.transferId, TransferState::Active, "");
    if (senderThread_.joinable()) senderThread_.join();
    sendActive_ = true;
    senderRunning_ = true;
    abortSend_ = false;
    sessionInterrupted_ = false;
    sendRejected_ = false;
    ackReceived_ = false;
    ackOk_ = true;
    bytesSent_ = 0;
    awaitingAnswer_.push_back(currentSend_.transferId);
    senderThread_ = std::thread(&TransferEngine::senderMain, this, currentSend_, std::move(user));
    return;
  }
}

void TransferEngine::sendText(const std::string& text) {
  while (connected_ && !stopping_) {
    const int rc = callSendMessage(text);
    if (rc == 105) {
      sleepMs(1);
      continue;
    }
    if (rc != 0) log(formatText("[filexfer] -> %s failed rc=%d", text.c_str(), rc));
    return;
  }
}

void TransferEngine::senderMain(SendJob job, std::optional<SessionUser> user) {
  if (!connected_) {
    postSendResult(true, false, false, "发送失败：连接未就绪");
    return;
  }
  int fd = -1;
  int openError = 0;
  {
    AsSessionUser asUser(user);
    if (asUser.ok()) {
      fd = open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      openError = errno;
    } else {
      openError = EACCES;
    }
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      openError = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    if (job.flags.find(",fsget=") != std::string::npos) {
      sendText("fs:err=" + flagValue(job.flags, ",fsget=") + "|" +
               (openError == EISDIR ? std::string("isdir") : fsErrorReason(openError)));
    }
    postSendResult(false, true, false, "发送失败：打不开文件");
    return;
  }
  // Regular file: clear O_NONBLOCK again, it only kept a FIFO from blocking the open.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st;
  fstat(fd, &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string name = lastPathComponent(job.path);

  resumeOffsetReply_ = -1;
  sendText(formatText("file:begin=%llu,resume%s|", static_cast<unsigned long long>(size), job.flags.c_str()) + name);

  bool aborted = false;
  bool interrupted = false;
  const auto waitStart = SteadyClock::now();
  while (resumeOffsetReply_ < 0 && msSince(waitStart) < 5000) {
    if (abortSend_) {
      aborted = true;
      break;
    }
    if (sessionInterrupted_ || !connected_) {
      interrupted = true;
      break;
    }
    sleepMs(10);
  }
  const int64_t reply = resumeOffsetReply_;
  const uint64_t startOffset = reply > 0 && static_cast<uint64_t>(reply) <= size ? static_cast<uint64_t>(reply) : 0;
  lseek(fd, static_cast<off_t>(startOffset), SEEK_SET);
  bytesSent_ = startOffset;
  const auto start = SteadyClock::now();
  log(formatText("[filexfer] send begin name=%s size=%llu from=%llu%s", name.c_str(),
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(startOffset),
                 reply < 0 ? " (no resume reply)" : ""));

  uint64_t sent = startOffset;
  uint64_t backpressure = 0;
  auto lastLine = start;
  uint64_t lastLineBytes = sent;
  std::vector<char> buffer(kPieceSize);
  while (!aborted && !interrupted && sent < size) {
    if (abortSend_) {
      aborted = true;
      break;
    }
    if (sessionInterrupted_ || !connected_) {
      interrupted = true;
      break;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, kPieceSize));
    ssize_t got;
    do {
      got = read(fd, buffer.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;
    std::optional<SteadyClock::time_point> firstNotInChannel;
    for (;;) {
      int rc = 4;
      if (!stopping_ && connected_ && owner_->sendData) rc = owner_->sendData(buffer.data(), static_cast<size_t>(got));
      if (rc == 0) break;
      if (rc == 105) {
        if (abortSend_) {
          aborted = true;
          break;
        }
        if (sessionInterrupted_ || !connected_) {
          interrupted = true;
          break;
        }
        ++backpressure;
        sleepMs(1);
        continue;
      }
      if (rc == 4) {
        if (!firstNotInChannel) firstNotInChannel = SteadyClock::now();
        if (abortSend_ || sessionInterrupted_ || !connected_ || msSince(*firstNotInChannel) >= 5000) {
          log(formatText("[filexfer] send failed rc=%d at %llu/%llu", 4, static_cast<unsigned long long>(sent),
                         static_cast<unsigned long long>(size)));
          interrupted = true;
          break;
        }
        sleepMs(100);
        continue;
      }
      log(formatText("[filexfer] send failed rc=%d at %llu/%llu", rc, static_cast<unsigned long long>(sent),
                     static_cast<unsigned long long>(size)));
      aborted = true;
      break;
    }
    if (aborted || interrupted) break;
    sent += static_cast<uint64_t>(got);
    bytesSent_ = sent;
    const int64_t sinceLine = msSince(lastLine);
    if (sinceLine >= 500) {
      const double mbps = static_cast<double>(sent - lastLineBytes) * 8 / 1000000 / (sinceLine / 1000.0);
      log(formatText("[filexfer] send %d%% %llu/%llu inst=%.2fMbps backpressure=%llu", percentOf(sent, size),
                     static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size), mbps,
                     static_cast<unsigned long long>(backpressure)));
      lastLine = SteadyClock::now();
      lastLineBytes = sent;
    }
  }
  close(fd);
  if (aborted && !sendRejected_) {
    sendText("file:abort");
  } else if (!interrupted) {
    sendText("file:end");
  }
  const double seconds = msSince(start) / 1000.0;
  const double avg = seconds > 0 ? static_cast<double>(sent - startOffset) * 8 / 1000000 / seconds : 0;
  log(formatText("[filexfer] send %s name=%s size=%llu sent=%llu time=%.2fs avg=%.2fMbps backpressure=%llu",
                 aborted ? "ABORTED" : (interrupted ? "SUSPENDED" : "DONE"), name.c_str(),
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(sent), seconds, avg,
                 static_cast<unsigned long long>(backpressure)));
  std::string status;
  if (aborted) {
    status = "发送已中止";
  } else if (interrupted) {
    status = "连接中断，已发 " + std::to_string(percentOf(sent, size)) + "%，重新连上后自动续传";
  } else {
    status = "「" + name + "」已发完";
  }
  postSendResult(interrupted, aborted, sendRejected_, std::move(status));
}

void TransferEngine::finishSend(bool interrupted, bool aborted, bool rejected, const std::string& status) {
  sendActive_ = false;
  rejected = rejected || sendRejected_;
  if (!rejected) showStatus(status);
  const uint32_t id = currentSend_.transferId;
  if (interrupted || aborted || rejected) {
    auto it = std::find(awaitingAnswer_.begin(), awaitingAnswer_.end(), id);
    if (it != awaitingAnswer_.end()) awaitingAnswer_.erase(it);
  }
  if (interrupted) {
    keptSend_ = currentSend_;
    keptSendDeadline_ = now() + kResumeWindowMs;
    log("[filexfer] send suspended, will resume " + keptSend_.path + " within 600s");
    if (TransferRecord* record = findRecord(id); record != nullptr && record->state != TransferState::Canceled) {
      record->state = TransferState::Queued;
      record->detail = "连接中断，重新连上后续传";
      record->bytesPerSecond = 0;
      dropSpeedSample(id);
      armProgressPump();
    }
    currentSend_ = SendJob();
    return;
  }
  keptSend_ = SendJob();
  if (aborted || rejected) {
    TransferState state = TransferState::Failed;
    std::string detail = "发送中止";
    if (TransferRecord* record = findRecord(id);
        record != nullptr && (record->state == TransferState::Failed || record->state == TransferState::Canceled)) {
      state = record->state;
      detail = record->detail;
    }
    completeCurrentSend(state, detail);
    return;
  }
  if (ackReceived_) {
    if (ackOk_) {
      completeCurrentSend(TransferState::Done, "");
    } else {
      completeCurrentSend(TransferState::Failed, "对方接收不完整");
    }
    return;
  }
  if (TransferRecord* record = findRecord(id)) record->doneBytes = record->size;
  armProgressPump();
  completeCurrentSend(TransferState::Done, "");
}

void TransferEngine::completeCurrentSend(TransferState state, const std::string& detail) {
  if (currentSend_.transferId != 0) setTransferState(currentSend_.transferId, state, detail);
  currentSend_ = SendJob();
  ackReceived_ = false;
  startNextSend();
}

void TransferEngine::onFileReject(const std::string& reason) {
  std::string detail;
  if (reason == "bad-dir") {
    detail = "对方目录不可写";
  } else if (reason == "no-space") {
    detail = "对方磁盘空间不足";
  } else {
    detail = "对方拒收（" + reason + "）";
  }
  showStatus("对方拒收文件（" + reason + "）");
  uint32_t id = takeAwaitingAnswer();
  if (sendActive_ && (id == currentSend_.transferId || id == 0)) {
    keptSend_ = SendJob();
    sendRejected_ = true;
    abortSend_ = true;
    id = currentSend_.transferId;
  }
  if (sendActive_ || id != 0) setTransferState(id, TransferState::Failed, detail);
}

void TransferEngine::onFileAck(const std::string& text) {
  const unsigned long long count = strtoull(text.c_str(), nullptr, 10);
  const size_t bar = text.find('|');
  const bool ok = bar != std::string::npos && text.substr(bar + 1) == "ok";
  if (!ok) showStatus("对方接收不完整：" + std::to_string(count / 1024) + " KB");
  const uint32_t id = takeAwaitingAnswer();
  if (sendActive_ && id == currentSend_.transferId) {
    ackReceived_ = true;
    ackOk_ = ok;
    return;
  }
  if (id != 0 && !ok) setTransferState(id, TransferState::Failed, "对方接收不完整");
}

void TransferEngine::resumeKeptSend() {
  if (keptSend_.path.empty()) {
    startNextSend();
    return;
  }
  if (now() <= keptSendDeadline_) {
    showStatus("已重新连上，自动续传文件…");
    SendJob job = std::move(keptSend_);
    keptSend_ = SendJob();
    enqueueSend(std::move(job), true);
    return;
  }
  log("[filexfer] resume window expired, drop " + keptSend_.path);
  setTransferState(keptSend_.transferId, TransferState::Failed, "连接中断太久");
  keptSend_ = SendJob();
  startNextSend();
}

void TransferEngine::cancelTransfer(uint32_t id) {
  TransferRecord* record = findRecord(id);
  if (record == nullptr || record->state == TransferState::Done || record->state == TransferState::Failed ||
      record->state == TransferState::Canceled) {
    return;
  }
  if (record->outgoing) {
    for (auto it = sendQueue_.begin(); it != sendQueue_.end(); ++it) {
      if (it->transferId == id) {
        sendQueue_.erase(it);
        break;
      }
    }
    if (keptSend_.transferId == id) keptSend_ = SendJob();
    if (currentSend_.transferId == id && sendActive_) abortSend_ = true;
    setTransferState(id, TransferState::Canceled, "");
    return;
  }
  for (const auto& [requestId, download] : pendingDownloads_) {
    if (download.transferId == id) {
      sendWhileConnected(formatText("fs:cancel=%d", requestId));
      break;
    }
  }
  setTransferState(id, TransferState::Canceled, "");
  if (receiving_ && receiveTransferId_ == id) {
    sendWhileConnected("file:reject=canceled");
    abortReceive("");
  }
}

void TransferEngine::clearFinishedTransfers() {
  transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                  [](const TransferRecord& record) {
                                    return record.state == TransferState::Done ||
                                           record.state == TransferState::Failed ||
                                           record.state == TransferState::Canceled;
                                  }),
                   transfers_.end());
  armProgressPump();
}

}  // namespace tvl
