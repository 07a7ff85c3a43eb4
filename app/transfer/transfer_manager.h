// The one object through which the application reaches file transfer, clipboard sync and remote
// browsing. The application binds the eight callbacks right after construction; an unbound
// sendMessage or sendData counts as result 4 ("Not in channel"), an unbound log goes to the
// debugger output, the others are skipped.
//
// Owned by the UI thread (the thread of its UiLoop); every operation is called there. sendMessage,
// sendData and log are also called from the sender thread.
#ifndef APP_TRANSFER_TRANSFER_MANAGER_H_
#define APP_TRANSFER_TRANSFER_MANAGER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/transfer/transfer_record.h"

namespace tvl {

class TransferEngine;
class UiLoop;

// What the engine takes from its surroundings; every member has a working default.
struct TransferOptions {
  // The UI loop that carries the timers and posted work; default UiLoop::current(). Without one
  // no timer is armed and no sender result comes back.
  UiLoop* loop = nullptr;
  // Milliseconds, monotonic; default the loop's clock (the application's tick count).
  std::function<uint64_t()> clock;
  // Bytes free for the caller in a folder; default statvfs.
  std::function<std::optional<uint64_t>(const std::string& folder)> freeSpace;
  // The receive folder; default effectiveReceiveDirectory.
  std::function<std::string()> receiveDirectory;
  // The X display of the clipboard ("" = $DISPLAY); no clipboard when it cannot be opened or
  // `useClipboard` is false.
  std::string clipboardDisplay;
  bool useClipboard = true;
  // Reads the copied files as the session user (root host); default the --clip-files process.
  std::function<std::vector<std::string>(std::string* error)> clipFilesReader;
};

class TransferManager {
 public:
  explicit TransferManager(const TransferOptions& options = {});
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  std::function<int(std::string_view text)> sendMessage;
  std::function<int(const void* data, size_t size)> sendData;
  std::function<void(const std::string& text)> showStatus;
  std::function<void(const std::string& text)> sendClipboardText;
  std::function<bool()> isSessionForeground;
  std::function<void(const std::string& line)> log;
  std::function<void()> onTransfersChanged;
  std::function<void()> onRemoteFsReady;

  void onSessionStarted(bool isController, const std::string& peerName);
  void onSessionEnded();
  void shutdown();
  void onTick();
  // True when the text was a "clip:", "fs:" or "file:" message.
  bool handleMessage(const std::string& text);
  void onFileData(const void* data, size_t size);

  void syncClipboard();
  bool syncClipboardForPaste();
  bool peerFetchesOnPaste() const;
  uint32_t lastClipboardImageSequence() const;
  bool sendClipboardImage();
  void sendFiles(const std::vector<std::string>& paths);
  void applyPeerClipboardText(const std::string& text);

  void cancelTransfer(uint32_t id);
  void clearFinishedTransfers();
  std::vector<TransferRecord> transfers() const;

  bool peerCanBrowse() const;
  void requestRemoteListing(const std::string& path, std::function<void(const RemoteListing&)> callback);
  void downloadRemoteFile(const std::string& remotePath, uint64_t size, const std::string& destinationFolder);
  void uploadToRemoteFolder(const std::vector<std::string>& paths, const std::string& remoteFolder);

  TransferEngine* engineForTesting() { return engine_.get(); }

 private:
  std::unique_ptr<TransferEngine> engine_;
};

}  // namespace tvl

#endif  // APP_TRANSFER_TRANSFER_MANAGER_H_
