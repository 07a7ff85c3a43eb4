// Clipboard sync on X11: the "clip:" messages, watching the local CLIPBOARD, text at once, offers
// for images and files, and the peer's offers served by delayed rendering.
//
// Formats: CF_UNICODETEXT is UTF8_STRING, CF_HDROP text/uri-list, "PNG" image/png and CF_DIB
// image/bmp; the marker is the target "com.tovrela.remote-clip"; content put here for the peer
// carries x-kde-passwordManagerHint "secret" so that clipboard managers keep no history of it.
// A paste of an offer leaves the requestor's SelectionRequest unanswered until the items are in
// (the clipboard layer refuses it after 8 s); the UI loop keeps running, nothing nests.
#include <errno.h>

#include <chrono>
#include <ctime>

#include "app/core/json.h"
#include "app/transfer/bounded_look.h"
#include "app/transfer/image_codec.h"
#include "app/transfer/transfer_engine.h"
#include "app/transfer/transfer_manager.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/window/ui_loop.h"
#include "platform/clipboard.h"

namespace tvl {

namespace {

constexpr const char* kMarker = "com.tovrela.remote-clip";
constexpr const char* kPrivacyTarget = "x-kde-passwordManagerHint";
constexpr const char* kText = "UTF8_STRING";
constexpr const char* kFiles = "text/uri-list";
constexpr const char* kPng = "image/png";
constexpr const char* kBmp = "image/bmp";
constexpr uint32_t kPasteTimer = 6;
constexpr uint64_t kPasteWaitMs = 8000;
constexpr uint64_t kRefetchMs = 30000;
constexpr uint64_t kImageLimit = 536870912;
constexpr auto kReadTimeout = std::chrono::milliseconds(2000);

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::vector<std::string>& list, const char* name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string uriList(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += fileUriOf(path) + "\r\n";
  return text;
}

}  // namespace

void TransferEngine::handleClipMessage(const std::string& text) {
  if (text == "clip:hello=1") {
    const bool was = peerFetchesOnPaste_;
    peerFetchesOnPaste_ = true;
    log("[clip] peer supports fetch-on-paste");
    if (was) return;
    helloPending_ = true;
    nextHelloAt_ = 0;
    sendHello();
    if (isController_ || (clipboard_ && clipboard_->sequenceNumber() == skippedSequence_)) {
      lastSeenSequence_ = kNoSequence;
    }
    skippedSequence_ = kNoSequence;
    checkLocalClipboard(true);
  } else if (text.size() >= 10 && startsWith(text, "clip:text=")) {
    std::string decoded;
    if (!decodeBase64(std::string_view(text).substr(10), &decoded) || decoded.empty()) return;
    applyPeerText(decoded);
    log(formatText("[clip] received text from the peer: %zu bytes", decoded.size()));
  } else if (startsWith(text, "clip:offer=")) {
    std::vector<std::string> fields;
    size_t start = 11;
    for (;;) {
      const size_t comma = text.find(',', start);
      fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (fields.size() < 2) return;
    PeerOffer offer;
    offer.offerId = static_cast<int>(strtol(fields[0].c_str(), nullptr, 10));
    if (fields[1] == "image") {
      offer.image = true;
      registerPeerOffer(offer);
    } else if (fields[1] == "files" && fields.size() >= 3) {
      std::string decoded;
      if (!decodeBase64(fields[2], &decoded)) return;
      const Json list = Json::parse(decoded);
      if (!list.isArray() || list.items().empty()) return;
      for (const Json& element : list.items()) {
        std::string name = element.isObject() && element.get("name").isString() ? element.get("name").asString() : "";
        if (name.empty()) name = "file.bin";
        const std::string size =
            element.isObject() ? formatText("%.0f", element.get("size").isNumber() ? element.get("size").number() : 0.0)
                               : "";
        offer.names.push_back(name);
        offer.key += name + "|" + size + "/";
      }
      registerPeerOffer(offer);
    }
  } else if (startsWith(text, "clip:get=")) {
    answerClipGet(text.substr(9));
  } else if (startsWith(text, "clip:gone=")) {
    const std::string item = text.substr(10);
    if (receiving_ && clipItemId_ == item) {
      showStatus("这次粘贴没取到（对方剪贴板已经变了）；前一次粘贴的还在接收");
      return;
    }
    onClipItemFetched(item, "");
  }
}

void TransferEngine::sendHello() {
  const uint64_t tick = now();
  if (!connected_ || !owner_->sendMessage || (peerFetchesOnPaste_ && !helloPending_) || tick < nextHelloAt_) return;
  nextHelloAt_ = tick + 5000;
  helloPending_ = callSendMessage("clip:hello=1") != 0;
}

void TransferEngine::checkLocalClipboard(bool allowOffer) {
  if (stopping_ || !connected_ || pasteInProgress_ || !clipboard_) return;
  if (isController_) {
    if (owner_->isSessionForeground && !owner_->isSessionForeground()) return;
  } else if (!peerFetchesOnPaste_) {
    return;
  }
  const uint64_t sequence = clipboard_->sequenceNumber();
  if (sequence == lastSeenSequence_) return;
  const std::optional<std::vector<std::string>> answer = clipboard_->ownerTargets(kReadTimeout);
  if (!answer) {
    // An owner that does not answer is a clipboard held open: the next trigger looks again.
    if (sequence != loggedFailureSequence_) {
      loggedFailureSequence_ = sequence;
      log(formatText("[clip] local clipboard changed but cannot open it (err=%d, held by pid %lu), retrying",
                     ETIMEDOUT, 0UL));
    }
    return;
  }
  const std::vector<std::string>& targets = *answer;
  lastSeenSequence_ = sequence;
  if (sequence == ownWriteSequence_ || targets.empty()) return;
  if (contains(targets, kMarker)) {
    std::string marker = clipboard_->read(kMarker, kReadTimeout).value_or("");
    marker = marker.substr(0, marker.find('\0'));
    if (marker.empty() || marker == peerName_) {
      log("[clip] local clipboard holds the peer's content, not sent back");
      return;
    }
  }
  const bool hasFiles = contains(targets, kFiles);
  const bool hasText = contains(targets, kText) || contains(targets, "STRING");
  const bool hasImage = contains(targets, kPng) || contains(targets, kBmp);
  bool readAsUser = runsAsLocalSystem() && hasFiles && !hasText && !hasImage;
  if (!hasFiles && hasText) {
    const std::string text = clipboard_->read(kText, kReadTimeout).value_or("");
    const std::string utf8 = text.substr(0, text.find('\0'));
    if (!utf8.empty()) {
      if (utf8 == lastPeerText_) return;
      if (utf8.size() > 1048576) {
        log("[clip] text over 1 MB, not synced");
        return;
      }
      if (isController_) {
        if (owner_->sendClipboardText) owner_->sendClipboardText(utf8);
      } else {
        const std::string encoded = encodeBase64(utf8);
        if (encoded.size() > 61440) {
          log("[clip] text too long for one message, not synced");
          return;
        }
        sendWhileConnected("clip:text=" + encoded);
      }
      log(formatText("[clip] synced text to the peer: %zu bytes", utf8.size()));
      return;
    }
  }
  if (!hasFiles) {
    if (hasImage) {
      if (peerFetchesOnPaste_ && allowOffer) {
        sendOffer(sequence, {}, "");
      } else {
        skippedSequence_ = sequence;
      }
      return;
    }
    std::string list;
    for (const std::string& target : targets) {
      if (!list.empty()) list += ",";
      list += target;
      if (list.size() > 300) break;
    }
    log("[clip] local clipboard changed, nothing to sync; formats: " + list);
    return;
  }
  if (!peerFetchesOnPaste_ || !allowOffer) {
    skippedSequence_ = sequence;
    log(formatText("[clip] files copied, not offered (peer lazy=%d, allowOffer=%d)", peerFetchesOnPaste_ ? 1 : 0,
                   allowOffer ? 1 : 0));
    return;
  }
  std::vector<std::string> paths;
  if (readAsUser) {
    std::string error;
    paths = readCopiedFiles(&error);
    lastSeenSequence_ = clipboard_->sequenceNumber();
    log(formatText("[clip] read the copied files as the session user: %zu file(s)%s%s", paths.size(),
                   error.empty() ? "" : ", ", error.c_str()));
    if (paths.empty()) return;
  } else {
    paths = parseUriList(clipboard_->read(kFiles, kReadTimeout).value_or(""));
    if (paths.empty()) {
      if (sequence != loggedFailureSequence_) {
        loggedFailureSequence_ = sequence;
        log("[clip] CF_HDROP not ready (err=0), retrying");
      }
      lastSeenSequence_ = kNoSequence;
      return;
    }
  }
  std::vector<std::string> offered;
  Json fileList = Json::array();
  // A copied path on a mount whose server went away would hold this thread, the UI's, for as
  // long as that server: the paths are looked at within a bound, and a mount point not at all.
  const std::vector<PathLook> looks = statPathsWithin(paths);
  size_t unanswered = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const PathLook& look = looks[i];
    const std::string name = lastPathComponent(paths[i]);
    if (!look.answered) {
      ++unanswered;
      log("[clip] skipping a file that does not answer: " + name);
      continue;
    }
    if (look.mountPoint || look.isDir) {
      log("[clip] skipping folder (not supported): " + name);
      continue;
    }
    if (!look.exists) continue;
    offered.push_back(paths[i]);
    fileList.mutableItems().push_back(Json{{"name", Json(name)}, {"size", Json(static_cast<double>(look.size))}});
  }
  if (offered.empty()) {
    showStatus(unanswered > 0 ? "复制的文件没有响应（所在的盘可能已断开），没有同步到对方"
                              : "复制的是文件夹，暂不支持同步到对方");
    return;
  }
  sendOffer(sequence, offered, fileList.dump());
}

std::vector<std::string> TransferEngine::readCopiedFiles(std::string* error) {
  if (clipFilesReader_) return clipFilesReader_(error);
  *error = "no reader";
  return {};
}

void TransferEngine::sendOffer(uint64_t sequence, const std::vector<std::string>& paths, const std::string& fileList) {
  const int id = offerCounter_ + 1;
  const std::string message = paths.empty() ? formatText("clip:offer=%d,image,", id)
                                            : formatText("clip:offer=%d,files,", id) + encodeBase64(fileList);
  const int rc = callSendMessage(message);
  if (rc == 0) {
    offerCounter_ = id;
    lastOfferSequence_ = sequence;
    lastOfferWasImage_ = paths.empty();
    if (!paths.empty()) {
      offeredFiles_[id] = paths;
      while (offeredFiles_.size() > 64) offeredFiles_.erase(offeredFiles_.begin());
    }
    log(formatText("[clip] sent clipboard offer seq=%d files=%zu", id, paths.size()));
    return;
  }
  log(formatText("[clip] offer not sent, rc=%d", rc));
  if (rc == 4 || rc == 105) lastSeenSequence_ = kNoSequence;
}

void TransferEngine::applyPeerText(const std::string& utf8) {
  lastPeerText_ = utf8;
  if (pasteInProgress_) {
    log("[clip] clipboard busy (paste in progress), peer text dropped");
    return;
  }
  if (!clipboard_) {
    log("[clip] cannot open the clipboard, peer text dropped");
    return;
  }
  setClipboardContent({{kText, utf8}});
}

void TransferEngine::setClipboardContent(std::map<std::string, std::string> formats) {
  formats[kMarker] = peerName_ + std::string(1, '\0');
  clipboard_->setFormats(std::move(formats));
  delayedContentOwned_ = false;
  ownWriteSequence_ = clipboard_->ownChangeSequence();
  lastSeenSequence_ = ownWriteSequence_;
}

void TransferEngine::answerClipGet(const std::string& itemId) {
  int offerId = 0;
  long index = -1;
  const size_t dot = itemId.find('.');
  if (!itemId.empty() && dot != std::string::npos && itemId.find('.', dot + 1) == std::string::npos) {
    offerId = static_cast<int>(strtol(itemId.c_str(), nullptr, 10));
    index = strtol(itemId.c_str() + dot + 1, nullptr, 10);
  }
  std::string path;
  uint64_t size = 0;
  if (index >= 0) {
    if (offerId == offerCounter_ && lastOfferWasImage_) {
      if (index == 0 && clipboard_ && clipboard_->sequenceNumber() == lastOfferSequence_) {
        path = saveClipboardImage();
        fileSizeAndAge(path, &size, nullptr);
      }
    } else if (auto it = offeredFiles_.find(offerId); it != offeredFiles_.end() &&
                                                      static_cast<size_t>(index) < it->second.size()) {
      // Looked at as the offer was, since this thread also serves the session: within a bound,
      // and a path that has become a mount point not at all.
      const std::string& offered = it->second[static_cast<size_t>(index)];
      const PathLook look = statPathsWithin({offered}).front();
      if (!look.answered) log("[clip] " + itemId + " does not answer");
      if (look.exists && !look.isDir) {
        path = offered;
        size = look.size;
      }
    }
  }
  if (path.empty()) {
    log("[clip] peer asked for " + itemId + " but it is gone");
    sendWhileConnected("clip:gone=" + itemId);
    return;
  }
  const std::string flags = ",clipget=" + itemId;
  bool queued = sendActive_ && currentSend_.flags == flags;
  for (const SendJob& job : sendQueue_) queued = queued || job.flags == flags;
  if (queued) {
    log("[clip] peer asked again for " + itemId + ", already being sent");
    return;
  }
  const std::string name = lastPathComponent(path);
  const uint32_t id = addTransfer(true, name, size, path, TransferState::Queued, "粘贴");
  log("[clip] peer is pasting, sending " + itemId + " -> " + name);
  showStatus("对方正在粘贴，发送：" + name);
  enqueueSend({path, flags, id, runsAsLocalSystem()}, false);
}

std::string TransferEngine::saveClipboardImage() {
  if (!clipboard_) return "";
  std::string png = clipboard_->read(kPng, kReadTimeout).value_or("");
  if (png.empty()) {
    const std::optional<std::string> bmp = clipboard_->read(kBmp, kReadTimeout);
    if (bmp) png = convertImage(*bmp, "png").value_or("");
  }
  if (png.empty()) return "";
  // On a root host the file goes to the console user's folder, written as that user, so that
  // the sender thread can read it as that user.
  const std::optional<SessionUser> user = sessionUser();
  if (!user) return "";
  AsSessionUser asUser(user);
  if (!asUser.ok()) return "";
  const std::string folder = clipTempFolder(runsAsLocalSystem() ? user->home : "");
  createFolders(folder);
  const std::time_t t = std::time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  const std::string name = formatText("图片-%04d%02d%02d-%02d%02d%02d.png", local.tm_year + 1900, local.tm_mon + 1,
                                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const std::string path = uniquePathInFolder(folder, name);
  FILE* file = fopen(path.c_str(), "wxe");
  if (file == nullptr) return "";
  const bool ok = fwrite(png.data(), 1, png.size(), file) == png.size();
  if (fclose(file) != 0 || !ok) {
    unlink(path.c_str());
    return "";
  }
  return path;
}

bool TransferEngine::sendClipboardImage() {
  if (!connected_ || !clipboard_) return false;
  const std::string path = saveClipboardImage();
  if (path.empty()) return false;
  lastClipboardImageSequence_ = clipboard_->sequenceNumber();
  showStatus("正在把剪贴板图片传给对方，传完再按 Ctrl+V 粘贴");
  uint64_t size = 0;
  fileSizeAndAge(path, &size, nullptr);
  const uint32_t id = addTransfer(true, lastPathComponent(path), size, path, TransferState::Queued, "剪贴板图片");
  enqueueSend({path, ",clip", id, false}, false);
  return true;
}

bool TransferEngine::syncClipboardForPaste() {
  if (!isController_ || !peerFetchesOnPaste_ || !connected_) return false;
  const int before = offerCounter_;
  checkLocalClipboard(true);
  return offerCounter_ != before;
}

void TransferEngine::registerPeerOffer(const PeerOffer& offer) {
  if (pasteInProgress_ || loop_ == nullptr || !clipboard_) {
    pendingOffer_ = offer;
    armTimer(3, 300);
    return;
  }
  std::map<std::string, std::string> formats;
  formats[kMarker] = peerName_ + std::string(1, '\0');
  formats[kPrivacyTarget] = "secret";
  std::vector<std::string> deferred;
  std::string names;
  for (const std::string& name : offer.names) names += (names.empty() ? "" : "\r\n") + safeFileName(name);
  bool same = !offer.image && !offerIsImage_ && !offer.key.empty() && offer.key == lastOfferKey_ &&
              !offerItemIds_.empty();
  if (same) {
    for (const std::string& item : offerItemIds_) {
      auto fetched = fetchedItems_.find(item);
      const bool underWay = fetched != fetchedItems_.end()
                                ? !fetched->second.empty() && pathExists(fetched->second)
                                : requestedAt_.count(item) > 0;
      same = same && underWay;
    }
  }
  if (!same) {
    backgroundItems_.clear();
    fetchedItems_.clear();
    requestedAt_.clear();
    // A root host sweeps the console user's folder as that user, never as root.
    const std::optional<SessionUser> user = sessionUser();
    if (user) {
      AsSessionUser asUser(user);
      if (asUser.ok()) pruneClipTempFolder(runsAsLocalSystem() ? user->home : "");
    }
    offerIsImage_ = offer.image;
    offerItemIds_.clear();
    lastOfferKey_ = offer.image ? "" : offer.key;
    const size_t count = offer.image ? 1 : offer.names.size();
    for (size_t i = 0; i < count; ++i) offerItemIds_.push_back(formatText("%d.%zu", offer.offerId, i));
  }
  if (offer.image) {
    deferred = {kPng, kBmp};
  } else {
    deferred = {kFiles};
    formats[kText] = names;
  }
  std::weak_ptr<int> alive = alive_;
  UiLoop* loop = loop_;
  clipboard_->setDeferredFormats(
      std::move(formats), deferred,
      [this, alive, loop](const std::string& target, platform::Clipboard::Reply reply) {
        loop->post([this, alive, target, reply = std::move(reply)]() mutable {
          if (!alive.lock()) {
            reply(std::nullopt);
            return;
          }
          onRenderRequest(target, std::move(reply));
        });
      });
  delayedContentOwned_ = true;
  ownWriteSequence_ = clipboard_->ownChangeSequence();
  lastSeenSequence_ = ownWriteSequence_;
  if (same) {
    log(formatText("[clip] peer copied the same %zu file(s) again, keeping the fetch already under way",
                   offer.names.size()));
  } else if (offer.image) {
    log("[clip] peer copied an image, registered on the local clipboard (fetched on paste)");
  } else {
    log(formatText("[clip] peer copied %zu file(s), registered on the local clipboard (fetched on paste)",
                   offer.names.size()));
  }
}

bool TransferEngine::itemAvailable(const std::string& item) const {
  auto it = fetchedItems_.find(item);
  return it != fetchedItems_.end() && (it->second.empty() || pathExists(it->second));
}

void TransferEngine::onRenderRequest(const std::string& target, std::function<void(std::optional<std::string>)> reply) {
  const bool wanted = offerIsImage_ ? (target == kPng || target == kBmp) : target == kFiles;
  if (stopping_ || offerItemIds_.empty() || !wanted) {
    reply(std::nullopt);
    return;
  }
  for (const std::string& item : offerItemIds_) {
    if (backgroundItems_.count(item) > 0) {
      reply(std::nullopt);
      return;
    }
  }
  log("[clip] render requested for " + target);
  const bool first = pasteWaits_.empty();
  pasteWaits_.push_back({target, std::move(reply)});
  pasteInProgress_ = true;
  if (first) {
    if (!connected_) {
      settlePastes(false);
      return;
    }
    requestMissingItems();
    armTimer(kPasteTimer, static_cast<uint32_t>(kPasteWaitMs));
  }
  settlePastes(false);
}

void TransferEngine::requestMissingItems() {
  const uint64_t tick = now();
  for (const std::string& item : offerItemIds_) {
    if (itemAvailable(item)) continue;
    auto requested = requestedAt_.find(item);
    if (requested != requestedAt_.end()) {
      if ((receiving_ && clipItemId_ == item) || tick - requested->second <= kRefetchMs) continue;
    }
    fetchedItems_.erase(item);
    requestedAt_[item] = tick;
    sendWhileConnected("clip:get=" + item);
    log("[clip] paste -> fetching " + item + " from the peer");
  }
}

void TransferEngine::settlePastes(bool deadlinePassed) {
  if (pasteWaits_.empty()) return;
  bool all = true;
  for (const std::string& item : offerItemIds_) all = all && itemAvailable(item);
  const bool cut = !connected_ || stopping_;
  if (!all && !cut && !deadlinePassed) return;
  killTimer(kPasteTimer);
  std::vector<PasteWait> waits = std::move(pasteWaits_);
  pasteWaits_.clear();
  pasteInProgress_ = false;
  const std::string failed = "没能从对方取到剪贴板内容（对方剪贴板已变或连接断开）";
  if (!all) {
    if (deadlinePassed && !cut) {
      for (const std::string& item : offerItemIds_) {
        if (!itemAvailable(item)) backgroundItems_.insert(item);
      }
      log("[clip] fetching took over 8s, returning empty, still receiving");
      showStatus("内容较大，正在后台接收；收完会提示，到时再粘贴一次");
    } else {
      requestedAt_.clear();
      showStatus(failed);
    }
    for (PasteWait& wait : waits) wait.reply(std::nullopt);
    return;
  }
  std::vector<std::string> paths;
  for (const std::string& item : offerItemIds_) {
    if (!fetchedItems_[item].empty()) paths.push_back(fetchedItems_[item]);
  }
  if (paths.empty()) showStatus(failed);
  for (PasteWait& wait : waits) {
    wait.reply(paths.empty() ? std::nullopt : renderItems(wait.target, paths));
  }
  if (clipboard_) lastSeenSequence_ = clipboard_->sequenceNumber();
}

std::optional<std::string> TransferEngine::renderItems(const std::string& target, const std::vector<std::string>& paths) {
  if (target == kFiles) return uriList(paths);
  std::string bytes;
  if (!readWholeFile(paths.front(), &bytes, kImageLimit)) return std::nullopt;
  if (target == kPng) return bytes;
  return convertImage(bytes, "bmp");
}

void TransferEngine::onClipItemFetched(const std::string& itemId, const std::string& path) {
  fetchedItems_[itemId] = path;
  requestedAt_.erase(itemId);
  if (backgroundItems_.erase(itemId) > 0 && backgroundItems_.empty()) {
    std::vector<std::string> paths;
    for (const std::string& item : offerItemIds_) {
      auto it = fetchedItems_.find(item);
      if (it != fetchedItems_.end() && !it->second.empty()) paths.push_back(it->second);
    }
    if (paths.empty()) {
      showStatus("从对方取的内容不完整，粘贴失败");
    } else if (clipboard_ && delayedContentOwned_ && clipboard_->owned()) {
      if (offerIsImage_) {
        std::string bytes;
        readWholeFile(paths.front(), &bytes, kImageLimit);
        putImageOnClipboard(bytes);
        showStatus("已从对方取到图片，请再粘贴一次");
      } else {
        setClipboardContent({{kFiles, uriList(paths)}});
        showStatus("已从对方取到文件，请再粘贴一次");
      }
    } else {
      showStatus("已从对方取到「" + lastPathComponent(paths.front()) + "」，在 " + parentFolderOf(paths.front()) +
                 "（剪贴板已被其它内容替换）");
    }
    return;
  }
  settlePastes(false);
}

bool TransferEngine::putFileOnClipboard(const std::string& path) {
  if (!clipboard_) return false;
  const std::string uri = fileUriOf(path);
  setClipboardContent({{kFiles, uri + "\r\n"}, {"x-special/gnome-copied-files", "copy\n" + uri}});
  return clipboard_->owned();
}

bool TransferEngine::putImageOnClipboard(const std::string& bytes) {
  if (!clipboard_ || bytes.empty()) return false;
  std::map<std::string, std::string> formats;
  const std::optional<std::string> png = convertImage(bytes, "png");
  const bool isPng = bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
  formats[kPng] = isPng ? bytes : png.value_or(bytes);
  if (png) {
    if (std::optional<std::string> bmp = convertImage(bytes, "bmp")) formats[kBmp] = std::move(*bmp);
  }
  setClipboardContent(std::move(formats));
  return png.has_value() && clipboard_->owned();
}

}  // namespace tvl
