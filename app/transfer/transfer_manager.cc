#include "app/transfer/transfer_manager.h"

#include "app/transfer/transfer_engine.h"

namespace tvl {

TransferManager::TransferManager(const TransferOptions& options)
    : engine_(std::make_unique<TransferEngine>(this, options)) {}

TransferManager::~TransferManager() {
  engine_->stop();
  engine_.reset();
}

void TransferManager::onSessionStarted(bool isController, const std::string& peerName) {
  engine_->onSessionStarted(isController, peerName);
}
void TransferManager::onSessionEnded() { engine_->onSessionEnded(); }
void TransferManager::shutdown() { engine_->stop(); }
void TransferManager::onTick() { engine_->onTick(); }
bool TransferManager::handleMessage(const std::string& text) { return engine_->handleMessage(text); }
void TransferManager::onFileData(const void* data, size_t size) { engine_->receiveData(data, size); }
void TransferManager::syncClipboard() { engine_->checkLocalClipboard(true); }
bool TransferManager::syncClipboardForPaste() { return engine_->syncClipboardForPaste(); }
bool TransferManager::peerFetchesOnPaste() const { return engine_->peerFetchesOnPaste(); }
uint32_t TransferManager::lastClipboardImageSequence() const { return engine_->lastClipboardImageSequence(); }
bool TransferManager::sendClipboardImage() { return engine_->sendClipboardImage(); }
void TransferManager::sendFiles(const std::vector<std::string>& paths) { engine_->sendFiles(paths); }
void TransferManager::applyPeerClipboardText(const std::string& text) {
  if (!text.empty()) engine_->applyPeerText(text);
}
void TransferManager::cancelTransfer(uint32_t id) { engine_->cancelTransfer(id); }
void TransferManager::clearFinishedTransfers() { engine_->clearFinishedTransfers(); }
std::vector<TransferRecord> TransferManager::transfers() const { return engine_->transfers(); }
bool TransferManager::peerCanBrowse() const { return engine_->peerCanBrowse(); }
void TransferManager::requestRemoteListing(const std::string& path,
                                           std::function<void(const RemoteListing&)> callback) {
  engine_->requestRemoteListing(path, std::move(callback));
}
void TransferManager::downloadRemoteFile(const std::string& remotePath, uint64_t size,
                                         const std::string& destinationFolder) {
  engine_->downloadRemoteFile(remotePath, size, destinationFolder);
}
void TransferManager::uploadToRemoteFolder(const std::vector<std::string>& paths, const std::string& remoteFolder) {
  engine_->uploadToRemoteFolder(paths, remoteFolder);
}

}  // namespace tvl
