// The state and protocol work behind TransferManager: the "file:" sender and receiver with resume,
// the "clip:" clipboard sync and the "fs:" remote browsing, driven by the router.
//
// The Windows message window becomes the UI loop: one-shot timers 1 (receive-tail watchdog),
// 3 (retry of a peer clipboard offer) and 5 (progress pump) are loop timers keyed by this
// engine, and the sender thread's results come back as posted tasks.
//
// Owned by the UI thread that created it; only the sender thread (at most one at a time) runs
// elsewhere and touches the atomics below.
#ifndef APP_TRANSFER_TRANSFER_ENGINE_H_
#define APP_TRANSFER_TRANSFER_ENGINE_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/transfer/session_user.h"
#include "app/transfer/transfer_record.h"

namespace platform {
class Clipboard;
}

namespace tvl {

class TransferManager;
class UiLoop;
struct TransferOptions;

class TransferEngine {
 public:
  TransferEngine(TransferManager* owner, const TransferOptions& options);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Spine.
  bool handleMessage(const std::string& text);
  void onSessionStarted(bool isController, const std::string& peerName);
  void onSessionEnded();
  void stop();
  void onTick();
  void log(const std::string& line);
  void showStatus(const std::string& text);
  std::vector<TransferRecord> transfers() const { return transfers_; }

  // Sending.
  uint32_t addTransfer(bool outgoing, const std::string& name, uint64_t size, const std::string& localPath,
                       TransferState state, const std::string& detail);
  void enqueueSend(SendJob job, bool atFront);
  void sendFiles(const std::vector<std::string>& paths);
  void uploadToRemoteFolder(const std::vector<std::string>& paths, const std::string& remoteFolder);
  void cancelTransfer(uint32_t id);
  void clearFinishedTransfers();

  // Receiving.
  void receiveData(const void* data, size_t size);

  // Clipboard sync.
  void checkLocalClipboard(bool allowOffer);
  bool syncClipboardForPaste();
  bool peerFetchesOnPaste() const { return peerFetchesOnPaste_; }
  uint32_t lastClipboardImageSequence() const { return lastClipboardImageSequence_; }
  bool sendClipboardImage();
  void applyPeerText(const std::string& utf8);

  // Remote browsing.
  bool peerCanBrowse() const { return peerCanBrowse_; }
  void requestRemoteListing(const std::string& path, std::function<void(const RemoteListing&)> callback);
  void downloadRemoteFile(const std::string& remotePath, uint64_t size, const std::string& destinationFolder);

  // Tests: the receive in progress, the bytes the send thread has handed to the link in the send in
  // progress, and the clipboard this engine uses (null without a display).
  bool receiving() const { return receiving_; }
  uint64_t bytesSent() const { return bytesSent_.load(); }
  platform::Clipboard* clipboard() const { return clipboard_.get(); }

 private:
  struct PendingDownload {
    std::string destinationFolder;
    uint32_t transferId = 0;
  };
  struct HeldMessage {
    std::string text;
    uint64_t heldAt = 0;
  };
  struct SpeedSample {
    uint64_t bytes = 0;
    uint64_t tick = 0;
  };
  struct PeerOffer {
    int offerId = 0;
    bool image = false;
    std::vector<std::string> names;
    std::string key;
  };

  uint64_t now() const;
  int callSendMessage(const std::string& text);
  int callSendData(const void* data, size_t size);
  void sendWhileConnected(const std::string& text);
  TransferRecord* findRecord(uint32_t id);
  void setTransferState(uint32_t id, TransferState state, const std::string& detail);
  uint32_t takeAwaitingAnswer();
  void armProgressPump();
  void armTimer(uint32_t id, uint32_t periodMs);
  void killTimer(uint32_t id);
  void onTimer(uint32_t id);
  void updateProgress();
  void postSendResult(bool interrupted, bool aborted, bool rejected, std::string status);
  void runPostedTasks();

  // Sending.
  bool requireConnection();
  void startNextSend();
  void senderMain(SendJob job, std::optional<SessionUser> user);
  void sendText(const std::string& text);
  void finishSend(bool interrupted, bool aborted, bool rejected, const std::string& status);
  void completeCurrentSend(TransferState state, const std::string& detail);
  void resumeKeptSend();
  void onFileReject(const std::string& reason);
  void onFileAck(const std::string& text);
  void dropSpeedSample(uint32_t id);

  // Receiving.
  std::string beginReceive(const std::string& text);
  std::string finishReceive();
  void finishReceiveAndReply();
  void abortReceive(const std::string& detail);
  void suspendReceive();
  void replayHeldMessages();
  void receiveHeldData();
  void failPendingReceive();
  std::string destinationFor(const std::string& header);
  void closeReceiveFile();

  // Clipboard sync.
  void handleClipMessage(const std::string& text);
  void sendHello();
  void sendOffer(uint64_t sequence, const std::vector<std::string>& paths, const std::string& fileList);
  void answerClipGet(const std::string& itemId);
  std::string saveClipboardImage();
  void registerPeerOffer(const PeerOffer& offer);
  void onClipItemFetched(const std::string& itemId, const std::string& path);
  void onRenderRequest(const std::string& target, std::function<void(std::optional<std::string>)> reply);
  void requestMissingItems();
  bool itemAvailable(const std::string& item) const;
  void settlePastes(bool deadlinePassed);
  std::optional<std::string> renderItems(const std::string& target, const std::vector<std::string>& paths);
  void setClipboardContent(std::map<std::string, std::string> formats);
  bool putFileOnClipboard(const std::string& path);
  bool putImageOnClipboard(const std::string& bytes);
  std::optional<std::string> serveOfferedTarget(const std::string& target);
  std::vector<std::string> readCopiedFiles(std::string* error);

  // Remote browsing.
  void handleFsMessage(const std::string& text);
  void serveFolderListing(int requestId, const std::string& path);
  void serveFileDownload(int requestId, const std::string& path);
  void acceptListingPage(const std::string& text);

  TransferManager* const owner_;
  UiLoop* loop_ = nullptr;
  std::function<uint64_t()> clock_;
  std::function<std::optional<uint64_t>(const std::string&)> freeSpace_;
  std::function<std::string()> receiveDirectory_;
  std::function<std::vector<std::string>(std::string*)> clipFilesReader_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  bool isController_ = false;
  std::string peerName_ = "?";

  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> senderRunning_{false};
  std::atomic<bool> abortSend_{false};
  std::atomic<bool> sessionInterrupted_{false};
  std::atomic<bool> sendRejected_{false};
  std::atomic<int64_t> resumeOffsetReply_{-1};
  std::atomic<uint64_t> bytesSent_{0};

  // Sending (UI thread).
  std::thread senderThread_;
  std::deque<SendJob> sendQueue_;
  SendJob currentSend_;
  bool sendActive_ = false;
  bool ackReceived_ = false;
  bool ackOk_ = true;
  SendJob keptSend_;
  uint64_t keptSendDeadline_ = 0;
  std::deque<uint32_t> awaitingAnswer_;

  std::vector<TransferRecord> transfers_;
  uint32_t nextTransferId_ = 0;
  bool progressArmed_ = false;
  std::map<uint32_t, SpeedSample> speedSamples_;

  std::mutex tasksLock_;
  std::vector<std::function<void()>> postedTasks_;  // guarded by tasksLock_

  // Receiving (UI thread).
  bool receiving_ = false;
  int receiveFile_ = -1;
  std::string partialPath_;
  std::string receiveName_;
  std::string receiveFolder_;
  uint64_t expectedBytes_ = 0;
  uint64_t receivedBytes_ = 0;
  uint64_t resumedFrom_ = 0;
  uint64_t receiveStartTick_ = 0;
  uint64_t lastLogTick_ = 0;
  uint64_t lastLoggedBytes_ = 0;
  uint64_t strayPayloads_ = 0;
  uint32_t receiveTransferId_ = 0;
  int fsGetRequestId_ = 0;
  bool fsPutRequested_ = false;
  std::string clipItemId_;
  bool receivingClipImage_ = false;
  uint32_t suspendedTransferId_ = 0;
  std::string suspendedName_;
  std::optional<SessionUser> sessionUser_;
  bool tailPending_ = false;
  uint32_t tailGeneration_ = 0;
  uint32_t tailTimerGeneration_ = 0;
  uint64_t tailLastReceived_ = 0;
  std::deque<HeldMessage> heldMessages_;
  std::string earlyData_;

  // Clipboard sync (UI thread).
  std::unique_ptr<platform::Clipboard> clipboard_;
  static constexpr uint64_t kNoSequence = ~0ull;
  bool peerFetchesOnPaste_ = false;
  bool helloPending_ = false;
  uint64_t nextHelloAt_ = 0;
  uint64_t lastSeenSequence_ = kNoSequence;
  uint64_t skippedSequence_ = kNoSequence;
  uint64_t loggedFailureSequence_ = kNoSequence;
  uint64_t ownWriteSequence_ = kNoSequence;
  std::string lastPeerText_;
  int offerCounter_ = 0;
  std::map<int, std::vector<std::string>> offeredFiles_;
  bool lastOfferWasImage_ = false;
  uint64_t lastOfferSequence_ = kNoSequence;
  uint32_t lastClipboardImageSequence_ = 0;
  bool pasteInProgress_ = false;
  std::optional<PeerOffer> pendingOffer_;
  // Delayed rendering of the peer's offer: its items, their results and the pastes waiting.
  struct PasteWait {
    std::string target;
    std::function<void(std::optional<std::string>)> reply;
  };
  bool delayedContentOwned_ = false;
  bool offerIsImage_ = false;
  std::vector<std::string> offerItemIds_;
  std::string lastOfferKey_;
  std::map<std::string, std::string> fetchedItems_;  // item id -> local path ("" when gone)
  std::map<std::string, uint64_t> requestedAt_;
  std::set<std::string> backgroundItems_;
  std::vector<PasteWait> pasteWaits_;

  // Remote browsing (UI thread).
  bool peerCanBrowse_ = false;
  int nextRequestId_ = 0;
  int currentListingId_ = 0;
  std::function<void(const RemoteListing&)> listingCallback_;
  RemoteListing listingInProgress_;
  std::map<int, PendingDownload> pendingDownloads_;
};

}  // namespace tvl

#endif  // APP_TRANSFER_TRANSFER_ENGINE_H_
