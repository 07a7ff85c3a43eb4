/*
 * Joins two TransferManagers, a controller and a host, through two in-memory pipes and drives both
 * from the test's own loop. What a manager sends is pushed into the pipe towards the other side
 * and waits there until deliverAll takes it and hands it to the receiver. pumpUntil alternates
 * such deliveries with loop passes, while runUntil leaves delivery to its predicate. The order is
 * SetUp, createManagers, startSession, because the managers take the loop, folders and options
 * when they are built. Logs, statuses and clipboard texts are shared under logMutex_. The file
 * helpers write repeatable content and hash it for comparison.
 */
#include "tests/app/transfer/transfer_test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>

#include "app/core/crypto_util.h"

namespace tvl_test {

int MemoryPipe::push(bool isText, const void* data, size_t size) {
  // Texts pass even while payloads are refused, so control messages such as an abort still get
  // through a blocked link.
  if (!isText) {
    if (fullFor > 0) {
      --fullFor;
      ++refused;
      return 105;
    }
    // The limit is tested before the new bytes are added, so the block that crosses it is still
    // accepted. With a limit of 100 and blocks of 60, the count goes to 60, then 120, and the
    // third block is refused.
    if (stallAfter != 0 && dataBytes >= stallAfter) return 105;
    dataBytes += size;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back({isText, std::string(static_cast<const char*>(data), size)});
  // A second copy that take() does not clear, so tests can look up texts after delivery.
  if (isText) log_.push_back(items_.back().bytes);
  return 0;
}

std::deque<MemoryPipe::Item> MemoryPipe::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<Item> items;
  // Swapping empties the queue in one step, and the caller handles the items without the lock.
  // Anything pushed meanwhile goes into the next batch.
  items.swap(items_);
  return items;
}

size_t MemoryPipe::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

std::vector<std::string> MemoryPipe::texts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void TransferPairTest::SetUp() {
  ASSERT_TRUE(temp_.valid());
  // The loop reads clockMs_ on each call, so its time stands still until a test changes the field.
  loop_ = std::make_unique<tvl::UiLoop>([this] { return clockMs_; });
  sourceDir_ = temp_.makeSubdir("source");
  controllerDir_ = temp_.makeSubdir("controller");
  hostDir_ = temp_.makeSubdir("host");
  const std::string home = temp_.makeSubdir("home");
  temp_.makeSubdir("home/.config");
  userContext_.configFolder = home + "/.config";
  homeEnv_.set("HOME", home);
  platform::setUserContext(&userContext_);
}

void TransferPairTest::TearDown() {
  // The managers go before the loop because they hold a plain pointer to it.
  controller_.reset();
  host_.reset();
  loop_.reset();
  // userContext_ is a member of this fixture, so the global pointer must be cleared before the
  // fixture is destroyed.
  platform::setUserContext(nullptr);
}

void TransferPairTest::createManagers() {
  auto make = [this](bool isController) {
    tvl::TransferOptions options;
    options.loop = loop_.get();
    const std::string display = isController ? controllerDisplay_ : hostDisplay_;
    // An empty display name turns the clipboard off for that side. Displays and the reader of
    // copied files are read here once, so a test must set them before createManagers.
    options.useClipboard = !display.empty();
    options.clipboardDisplay = display;
    const std::string dir = isController ? controllerDir_ : hostDir_;
    options.receiveDirectory = [dir] { return dir; };
    if (!isController) {
      options.clipFilesReader = hostClipFilesReader_;
      // Read at each call, unlike the options above, so a test can change the free space between
      // two sends.
      options.freeSpace = [this](const std::string&) { return hostFree_; };
    }
    auto manager = std::make_unique<tvl::TransferManager>(options);
    MemoryPipe* out = isController ? &toHost_ : &toController_;
    // The result of push goes straight back to the manager, which is how it learns that the link
    // is full.
    manager->sendMessage = [out](std::string_view text) { return out->push(true, text.data(), text.size()); };
    manager->sendData = [out](const void* data, size_t size) { return out->push(false, data, size); };
    if (isController) {
      manager->sendClipboardText = [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(logMutex_);
        clipboardTexts_.push_back(text);
      };
    }
    auto* lines = isController ? &controllerLog_ : &hostLog_;
    auto* status = isController ? &controllerStatus_ : &hostStatus_;
    manager->log = [this, lines](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      lines->push_back(line);
    };
    manager->showStatus = [this, status](const std::string& text) {
      std::lock_guard<std::mutex> lock(logMutex_);
      status->push_back(text);
    };
    return manager;
  };
  controller_ = make(true);
  host_ = make(false);
}

void TransferPairTest::startSession() {
  // Each side is told the other's name. The host's name for its peer also enters the names of its
  // partial files.
  controller_->onSessionStarted(true, "host-pc");
  host_->onSessionStarted(false, "controller-pc");
}

void TransferPairTest::endSession() {
  controller_->onSessionEnded();
  host_->onSessionEnded();
  // Whatever was still under way is dropped after both sides have ended, so nothing from the old
  // session reaches the next one.
  toHost_.take();
  toController_.take();
}

bool TransferPairTest::deliverAll() {
  bool moved = false;
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    // The texts are moved out first because the host's log callback takes this same non-recursive
    // mutex, and holding it during delivery could deadlock.
    texts.swap(clipboardTexts_);
  }
  for (const std::string& text : texts) {
    moved = true;
    host_->applyPeerClipboardText(text);
  }
  // The host's side goes first, so answers it gives at once reach the controller within the same
  // call. Replies from the controller wait for the next call.
  for (int side = 0; side < 2; ++side) {
    MemoryPipe& pipe = side == 0 ? toHost_ : toController_;
    tvl::TransferManager* receiver = side == 0 ? host_.get() : controller_.get();
    for (MemoryPipe::Item& item : pipe.take()) {
      moved = true;
      if (item.isText) {
        receiver->handleMessage(item.bytes);
      } else {
        receiver->onFileData(item.bytes.data(), item.bytes.size());
      }
    }
  }
  return moved;
}

bool TransferPairTest::pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  // The deadline uses real time, as the injected clock may never move and would then never end the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const bool moved = deliverAll();
    loop_->runOnce(moved ? 0 : 5);
  }
  return true;
}

bool TransferPairTest::runUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The predicate is called once before each loop pass, so one that moves messages does so in
    // step with the loop.
    loop_->runOnce(1);
  }
  return true;
}

std::optional<tvl::TransferRecord> TransferPairTest::record(tvl::TransferManager& manager, uint32_t id) {
  for (const tvl::TransferRecord& r : manager.transfers()) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

std::optional<tvl::TransferRecord> TransferPairTest::lastRecord(tvl::TransferManager& manager) {
  const auto records = manager.transfers();
  if (records.empty()) return std::nullopt;
  return records.back();
}

bool TransferPairTest::finished(tvl::TransferManager& manager, uint32_t id) {
  const auto r = record(manager, id);
  // An unknown id counts as not finished, and so does Queued, the state of a send waiting for a
  // new session.
  return r && (r->state == tvl::TransferState::Done || r->state == tvl::TransferState::Failed ||
               r->state == tvl::TransferState::Canceled);
}

std::string TransferPairTest::makeFile(const std::string& name, size_t size, unsigned seed) {
  const std::string path = sourceDir_ + "/" + name;
  EXPECT_TRUE(writePatternFile(path, size, seed));
  return path;
}

bool TransferPairTest::logged(const std::string& side, const std::string& text) {
  std::lock_guard<std::mutex> lock(logMutex_);
  // Any side other than "host" selects the controller's log.
  const auto& lines = side == "host" ? hostLog_ : controllerLog_;
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> TransferPairTest::statuses(const std::string& side) {
  std::lock_guard<std::mutex> lock(logMutex_);
  return side == "host" ? hostStatus_ : controllerStatus_;
}

std::string TransferPairTest::hostLogText() {
  std::lock_guard<std::mutex> lock(logMutex_);
  std::string text;
  for (const std::string& line : hostLog_) text += line + "\n";
  return text;
}

bool writePatternFile(const std::string& path, uint64_t size, unsigned seed) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string block(1 << 20, '\0');
  // Adding 1 keeps seed 0 from giving a state of 0, which the shifts and XORs below could never
  // leave.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  uint64_t left = size;
  bool ok = true;
  while (left > 0 && ok) {
    for (size_t i = 0; i < block.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      memcpy(&block[i], &state, 8);
    }
    // Blocks are generated whole and the last one is written in part: 3 MiB + 5 bytes makes three
    // full writes and one of 5. A size of 0 skips the loop and leaves an empty file.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
    left -= n;
  }
  // close comes first in the expression, so the descriptor is released even when a write has
  // failed.
  return close(fd) == 0 && ok;
}

std::string sha256OfFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Reading in 1 MiB pieces keeps memory use constant whatever the file size.
  std::string buffer(1 << 20, '\0');
  ssize_t n;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
  close(fd);
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return tvl::toLowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace tvl_test
