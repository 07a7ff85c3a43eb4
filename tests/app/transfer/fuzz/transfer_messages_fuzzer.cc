// Fuzz entry point of the transfer protocol: a controller's and a host's transfer engines each
// read the input's records as what the peer sent, "file:" offers, resume answers and payloads,
// "clip:" offers and the "fs:" answers of remote browsing (the controller has a listing request
// open). Records are zero-byte separated (a data-channel text cannot hold a zero byte); a record
// "\x01" + a decimal count is a file payload of that many bytes, at most 1 MiB, and 2 MiB for all
// payloads of an input (bytes past a file's size are held in memory, which under the sanitizers
// takes seconds for some megabytes). Received files go to a private folder that is emptied after
// every input.
//
// The host is not handed folder uploads (",fsput=") or browsing requests ("fs:list", "fs:get"):
// serving them reads and writes the machine's own folders.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/transfer/transfer_manager.h"
#include "platform/user_context.h"

namespace {

class PlainUser : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return false; }
  std::optional<std::string> consoleUserConfigFolder() override { return std::nullopt; }
};

// A folder of this process for HOME, the temporary folder and the received files: in memory where
// the machine has a memory file system, since every input writes and removes files and a busy disk
// would stall it past the time an input may take. The path is never destroyed: the removal at exit
// runs after the destructors of statics made later than it was registered.
const std::filesystem::path& privateFolder() {
  static const std::filesystem::path* const folder = [] {
    std::string pattern = std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                          "/tovrela-transfer-fuzz.XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) abort();
    auto* path = new std::filesystem::path(made);
    setenv("HOME", made, 1);
    setenv("TMPDIR", made, 1);
    setenv("XDG_DATA_HOME", (*path / "data").c_str(), 1);
    atexit([] { std::filesystem::remove_all(privateFolder()); });
    static PlainUser user;
    platform::setUserContext(&user);
    return path;
  }();
  return *folder;
}

std::unique_ptr<tvl::TransferManager> makeManager(bool isController, const std::string& receive, uint64_t* clock) {
  tvl::TransferOptions options;
  options.clock = [clock] { return *clock; };
  options.freeSpace = [](const std::string&) { return std::optional<uint64_t>(uint64_t{1} << 40); };
  options.receiveDirectory = [receive] { return receive; };
  options.useClipboard = false;
  auto manager = std::make_unique<tvl::TransferManager>(options);
  manager->sendMessage = [](std::string_view) { return 0; };
  manager->sendData = [](const void*, size_t) { return 0; };
  manager->log = [](const std::string&) {};
  manager->showStatus = [](const std::string&) {};
  manager->sendClipboardText = [](const std::string&) {};
  manager->isSessionForeground = [] { return true; };
  manager->onSessionStarted(isController, "peer");
  return manager;
}

bool hostMayRead(std::string_view text) {
  return text.find(",fsput=") == std::string_view::npos && !text.starts_with("fs:list") &&
         !text.starts_with("fs:get");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& folder = privateFolder();
  const std::string controllerFolder = folder / "controller";
  const std::string hostFolder = folder / "host";
  std::filesystem::create_directories(controllerFolder);
  std::filesystem::create_directories(hostFolder);
  uint64_t clock = 1000;
  {
    std::unique_ptr<tvl::TransferManager> controller = makeManager(true, controllerFolder, &clock);
    std::unique_ptr<tvl::TransferManager> host = makeManager(false, hostFolder, &clock);
    controller->requestRemoteListing("/", [](const tvl::RemoteListing&) {});

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string filler(65536, 'x');
    size_t payloadLeft = 2u << 20;
    size_t start = 0;
    while (start <= input.size()) {
      size_t end = input.find('\0', start);
      if (end == std::string_view::npos) end = input.size();
      const std::string_view record = input.substr(start, end - start);
      start = end + 1;
      clock += 250;
      if (!record.empty() && record[0] == '\x01') {
        size_t count = 0;
        for (char c : record.substr(1)) {
          if (c < '0' || c > '9') break;
          count = count * 10 + static_cast<size_t>(c - '0');
          if (count > (1u << 20)) break;
        }
        const size_t payload = std::min<size_t>({count, 1u << 20, payloadLeft});
        payloadLeft -= payload;
        for (size_t left = payload; left > 0;) {
          const size_t piece = std::min(left, filler.size());
          controller->onFileData(filler.data(), piece);
          host->onFileData(filler.data(), piece);
          left -= piece;
        }
        continue;
      }
      const std::string text(record);
      controller->handleMessage(text);
      if (hostMayRead(text)) host->handleMessage(text);
      controller->onTick();
      host->onTick();
    }
    controller->onSessionEnded();
    host->onSessionEnded();
    controller->shutdown();
    host->shutdown();
  }
  std::filesystem::remove_all(controllerFolder);
  std::filesystem::remove_all(hostFolder);
  std::filesystem::remove_all(folder / "data");
  return 0;
}
