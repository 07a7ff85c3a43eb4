// The spine of the transfer engine: construction, the router, timers, the progress pump, posted
// work from the sender thread and the session lifecycle.
#include "app/transfer/transfer_engine.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/core/debug_output.h"
#include "app/core/tick_clock.h"
#include "app/transfer/clip_files.h"
#include "app/transfer/receive_directory.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/window/ui_loop.h"
#include "platform/clipboard.h"

namespace tvl {

namespace {

constexpr uint32_t kTailTimer = 1;
constexpr uint32_t kOfferTimer = 3;
constexpr uint32_t kProgressTimer = 5;
constexpr uint32_t kPasteTimer = 6;  // a paste waiting for the peer's items gives up

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TransferEngine::TransferEngine(TransferManager* owner, const TransferOptions& options) : owner_(owner) {
  loop_ = options.loop != nullptr ? options.loop : UiLoop::current();
  if (options.clock) {
    clock_ = options.clock;
  } else if (loop_ != nullptr) {
    UiLoop* loop = loop_;
    clock_ = [loop] { return loop->now(); };
  } else {
    clock_ = [] { return tickCountMs(); };
  }
  freeSpace_ = options.freeSpace ? options.freeSpace : [](const std::string& folder) { return freeSpaceOf(folder); };
  receiveDirectory_ = options.receiveDirectory ? options.receiveDirectory : [] { return effectiveReceiveDirectory(); };
  clipFilesReader_ = options.clipFilesReader;
  if (!clipFilesReader_) {
    clipFilesReader_ = [](std::string* error) {
      std::vector<std::string> files;
      readCopiedFilesAsSessionUser(&files, error);
      return files;
    };
  }
  if (options.useClipboard) clipboard_ = platform::Clipboard::open(options.clipboardDisplay);
  if (loop_ == nullptr) {
    debuggerOutput("[transfer] cannot create the message window; clipboard offers and timers disabled\n");
  }
}

TransferEngine::~TransferEngine() {
  stop();
  closeReceiveFile();
  // Content that lives on the peer is withdrawn, never fetched at exit.
  if (clipboard_ && delayedContentOwned_ && clipboard_->owned()) clipboard_->release();
  clipboard_.reset();
  alive_.reset();
}

uint64_t TransferEngine::now() const { return clock_(); }

void TransferEngine::log(const std::string& line) {
  if (owner_->log) {
    owner_->log(line);
  } else {
    debuggerOutput(line + "\n");
  }
}

void TransferEngine::showStatus(const std::string& text) {
  log("[transfer] " + text);
  if (!stopping_ && owner_->showStatus) owner_->showStatus(text);
}

int TransferEngine::callSendMessage(const std::string& text) {
  if (!owner_->sendMessage) return 4;
  return owner_->sendMessage(text);
}

int TransferEngine::callSendData(const void* data, size_t size) {
  if (!owner_->sendData) return 4;
  return owner_->sendData(data, size);
}

void TransferEngine::sendWhileConnected(const std::string& text) {
  if (connected_) callSendMessage(text);
}

TransferRecord* TransferEngine::findRecord(uint32_t id) {
  if (id == 0) return nullptr;
  for (TransferRecord& record : transfers_) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

void TransferEngine::setTransferState(uint32_t id, TransferState state, const std::string& detail) {
  TransferRecord* record = findRecord(id);
  if (record == nullptr) return;
  if (record->state == TransferState::Canceled && state != TransferState::Canceled) return;
  record->state = state;
  record->detail = detail;
  if (state == TransferState::Done) record->doneBytes = record->size;
  if (state != TransferState::Active) {
    record->bytesPerSecond = 0;
    speedSamples_.erase(id);
  }
  armProgressPump();
}

uint32_t TransferEngine::takeAwaitingAnswer() {
  if (awaitingAnswer_.empty()) return 0;
  const uint32_t id = awaitingAnswer_.front();
  awaitingAnswer_.pop_front();
  return id;
}

void TransferEngine::armTimer(uint32_t id, uint32_t periodMs) {
  if (loop_ == nullptr || stopping_) return;
  loop_->setTimer(reinterpret_cast<uintptr_t>(this), id, periodMs, [this, id] { onTimer(id); });
}

void TransferEngine::killTimer(uint32_t id) {
  if (loop_ != nullptr) loop_->killTimer(reinterpret_cast<uintptr_t>(this), id);
}

void TransferEngine::armProgressPump() {
  if (loop_ == nullptr || progressArmed_ || stopping_) return;
  progressArmed_ = true;
  armTimer(kProgressTimer, 300);
}

void TransferEngine::onTimer(uint32_t id) {
  killTimer(id);
  if (stopping_) return;
  switch (id) {
    case kTailTimer:
      if (!tailPending_ || tailGeneration_ != tailTimerGeneration_) return;
      if (receivedBytes_ == tailLastReceived_) {
        log(formatText("[filexfer] recv tail stalled at %llu/%llu, finishing as incomplete",
                       static_cast<unsigned long long>(receivedBytes_),
                       static_cast<unsigned long long>(expectedBytes_)));
        finishReceiveAndReply();
      } else {
        tailLastReceived_ = receivedBytes_;
        armTimer(kTailTimer, 10000);
      }
      break;
    case kOfferTimer:
      if (pendingOffer_) {
        PeerOffer offer = std::move(*pendingOffer_);
        pendingOffer_.reset();
        registerPeerOffer(offer);
      }
      break;
    case kProgressTimer:
      updateProgress();
      break;
    case kPasteTimer:
      settlePastes(true);
      break;
    default:
      break;
  }
}

void TransferEngine::updateProgress() {
  progressArmed_ = false;
  const uint64_t tick = now();
  bool anyActive = false;
  for (TransferRecord& record : transfers_) {
    if (record.state != TransferState::Active) continue;
    anyActive = true;
    if (sendActive_ && record.id == currentSend_.transferId) record.doneBytes = bytesSent_;
    auto sample = speedSamples_.find(record.id);
    if (sample == speedSamples_.end()) {
      speedSamples_[record.id] = {record.doneBytes, tick};
    } else if (tick - sample->second.tick > 999) {
      const uint64_t elapsed = tick - sample->second.tick;
      const uint64_t base = std::min(sample->second.bytes, record.doneBytes);
      record.bytesPerSecond = static_cast<double>(record.doneBytes - base) * 1000.0 / static_cast<double>(elapsed);
      sample->second = {record.doneBytes, tick};
    }
  }
  if (owner_->onTransfersChanged) owner_->onTransfersChanged();
  if (anyActive) armProgressPump();
}

void TransferEngine::postSendResult(bool interrupted, bool aborted, bool rejected, std::string status) {
  if (stopping_) {
    senderRunning_ = false;
  } else {
    {
      std::lock_guard<std::mutex> lock(tasksLock_);
      postedTasks_.push_back([this, interrupted, aborted, rejected, status = std::move(status)] {
        finishSend(interrupted, aborted, rejected, status);
      });
    }
    if (loop_ != nullptr) {
      std::weak_ptr<int> alive = alive_;
      loop_->post([this, alive] {
        if (alive.lock()) runPostedTasks();
      });
    }
    senderRunning_ = false;
  }
  abortSend_ = false;
}

void TransferEngine::runPostedTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(tasksLock_);
    tasks.swap(postedTasks_);
  }
  for (auto& task : tasks) {
    if (!stopping_) task();
  }
}

bool TransferEngine::handleMessage(const std::string& text) {
  if (stopping_) return startsWith(text, "clip:") || startsWith(text, "fs:") || startsWith(text, "file:");
  if (startsWith(text, "clip:")) {
    handleClipMessage(text);
    return true;
  }
  if (startsWith(text, "fs:")) {
    handleFsMessage(text);
    return true;
  }
  if (!startsWith(text, "file:")) return false;

  const bool isBegin = text.size() >= 11 && startsWith(text, "file:begin=");
  if (tailPending_ && (isBegin || text == "file:end" || text == "file:abort")) {
    if (heldMessages_.empty()) {
      log(formatText("[filexfer] next file message while the tail is on the way (%llu/%llu): held until it is in",
                     static_cast<unsigned long long>(receivedBytes_),
                     static_cast<unsigned long long>(expectedBytes_)));
    }
    heldMessages_.push_back({text, now()});
    return true;
  }
  if (isBegin) {
    const std::string reason = beginReceive(text.substr(11));
    if (!reason.empty()) {
      earlyData_.clear();
      sendWhileConnected("file:reject=" + reason);
    } else {
      receiveHeldData();
    }
  } else if (text == "file:end") {
    if (receiving_ && expectedBytes_ != 0 && receivedBytes_ < expectedBytes_) {
      tailPending_ = true;
      log(formatText("[filexfer] recv got file:end at %llu/%llu, waiting for the tail",
                     static_cast<unsigned long long>(receivedBytes_),
                     static_cast<unsigned long long>(expectedBytes_)));
      tailTimerGeneration_ = ++tailGeneration_;
      tailLastReceived_ = receivedBytes_;
      armTimer(kTailTimer, 10000);
    } else {
      const std::string reply = finishReceive();
      if (!reply.empty()) sendWhileConnected(reply);
    }
  } else if (text == "file:abort") {
    abortReceive("对方取消了发送");
  } else if (text.size() >= 12 && startsWith(text, "file:resume=")) {
    resumeOffsetReply_ = static_cast<int64_t>(strtoll(text.c_str() + 12, nullptr, 10));
  } else if (text.size() >= 12 && startsWith(text, "file:reject=")) {
    onFileReject(text.substr(12));
  } else if (startsWith(text, "file:ack=") && text.size() > 9 && text[9] >= '0' && text[9] <= '9') {
    onFileAck(text.substr(9));
  }
  return true;
}

void TransferEngine::onSessionStarted(bool isController, const std::string& peerName) {
  if (stopping_) return;
  isController_ = isController;
  if (clipboard_) clipboard_->setChangeListener(nullptr);
  peerName_ = peerName.empty() ? "?" : peerName;
  connected_ = true;
  sessionInterrupted_ = false;
  skippedSequence_ = kNoSequence;
  helloPending_ = true;
  nextHelloAt_ = 0;
  sendHello();
  peerCanBrowse_ = false;
  if (isController_) {
    lastSeenSequence_ = kNoSequence;
    checkLocalClipboard(peerFetchesOnPaste_);
  } else {
    sendWhileConnected("fs:cap=1");
    if (clipboard_) {
      lastSeenSequence_ = clipboard_->sequenceNumber();
      // The clipboard's own thread reports owner changes; the check runs on the UI thread.
      std::weak_ptr<int> alive = alive_;
      UiLoop* loop = loop_;
      if (loop != nullptr) {
        clipboard_->setChangeListener([this, alive, loop] {
          loop->post([this, alive] {
            if (!alive.lock() || stopping_) return;
            if (connected_ && !isController_ && peerFetchesOnPaste_) checkLocalClipboard(true);
          });
        });
      }
    }
  }
  resumeKeptSend();
}

void TransferEngine::onSessionEnded() {
  if (!connected_ && !senderRunning_ && !receiving_) return;
  connected_ = false;
  if (clipboard_) clipboard_->setChangeListener(nullptr);
  offeredFiles_.clear();
  lastOfferWasImage_ = false;
  sessionInterrupted_ = true;
  peerFetchesOnPaste_ = false;
  helloPending_ = false;
  suspendReceive();
  tailPending_ = false;
  ++tailGeneration_;
  heldMessages_.clear();
  earlyData_.clear();
  for (const SendJob& job : sendQueue_) {
    TransferRecord* record = findRecord(job.transferId);
    if (record != nullptr && record->state != TransferState::Canceled) {
      setTransferState(job.transferId, TransferState::Failed, "连接已断开");
    }
  }
  sendQueue_.clear();
  awaitingAnswer_.clear();
  for (const auto& [requestId, download] : pendingDownloads_) {
    setTransferState(download.transferId, TransferState::Failed, "连接已断开");
  }
  pendingDownloads_.clear();
  peerCanBrowse_ = false;
  settlePastes(false);
  if (listingCallback_) {
    auto callback = std::move(listingCallback_);
    listingCallback_ = nullptr;
    RemoteListing failed;
    failed.error = "failed";
    callback(failed);
  }
}

void TransferEngine::onTick() {
  if (stopping_) return;
  sendHello();
  checkLocalClipboard(true);
}

void TransferEngine::stop() {
  if (clipboard_) clipboard_->setChangeListener(nullptr);
  stopping_ = true;
  connected_ = false;
  abortSend_ = true;
  settlePastes(false);
  if (senderThread_.joinable()) senderThread_.join();
  if (loop_ != nullptr) loop_->killTimers(reinterpret_cast<uintptr_t>(this));
  progressArmed_ = false;
  sessionUser_.reset();
  std::lock_guard<std::mutex> lock(tasksLock_);
  postedTasks_.clear();
}

}  // namespace tvl
