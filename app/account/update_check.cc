/*
 * Reads an XML appcast over HTTPS to tell whether the running version is still supported, and
 * downloads and installs a newer one. checkForUpdateAsync does the first on a worker thread and
 * posts the result to the UI thread. The two install functions go through initUpdater to
 * runUpdaterFlow, which fetches the feed, asks the user, downloads, writes a private file,
 * verifies its signature, starts the installer and asks the program to close. That worker reaches
 * the owner and hooks only through tasks on the UI thread. Shutdown must release waiting questions
 * before it stops the workers.
 */
#include "app/account/update_check.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "app/account/account_client.h"
#include "app/account/https_request.h"
#include "app/account/request_workers.h"
#include "app/account/ui_dispatch.h"
#include "app/core/app_config.h"
#include "app/ui/toolkit/popup_menu.h"
#include "platform/http_transfer.h"

extern char** environ;

namespace tvl {
namespace {

constexpr uint32_t kAppcastTimeoutMs = 20000;
constexpr size_t kMaxDownloadBytes = size_t{1} << 30;
constexpr int kDownloadIdleMs = 60000;
// The download is written in pieces with a look at the stop between them: one write of up to
// 1 GiB can take seconds on a slow disk.
constexpr size_t kWriteStep = size_t{1} << 20;

// Has no lock of its own: the flow thread reads owner, hooks and pendingRequired only inside tasks
// posted to the UI thread.
struct UpdaterState {
  bool initialised = false;
  UpdaterOwner owner;
  // What installRequiredUpdate was asked to run if nothing gets installed; empty for an optional
  // update.
  std::function<void()> pendingRequired;
  UpdaterHooks hooks;
  // The feed checks' and the updater flows' threads; shutdownUpdater() ends them.
  std::unique_ptr<RequestWorkers> workers = std::make_unique<RequestWorkers>("update check");
};

UpdaterState& updater() {
  // Allocated and not deleted, so a thread still running at exit does not meet a destroyed object.
  static UpdaterState* const state = new UpdaterState();
  return *state;
}

// The updater's questions to the UI thread. Closed at shutdown: the UI loop no longer runs then,
// so a question still waiting would never be answered.
struct UiQuestions {
  std::mutex mutex;
  std::condition_variable answered;
  bool closed = false;  // guarded by mutex
};

UiQuestions& uiQuestions() {
  static UiQuestions* const questions = new UiQuestions();
  return *questions;
}

// Closing wakes the askUi() calls that are waiting, which then return without an answer. Passing
// false opens the questions again for a new run.
void closeUiQuestions(bool closed) {
  UiQuestions& questions = uiQuestions();
  std::lock_guard<std::mutex> lock(questions.mutex);
  questions.closed = closed;
  questions.answered.notify_all();
}

// True means that the child was started, not that it succeeded; its exit status is collected and
// ignored. The program is looked up in PATH and gets this process's environment.
bool spawnArgv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call. The cast only fits the char*
  // array that posix_spawnp takes.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  // The reaper may still run at exit: it only waits in waitpid for a child that outlives the
  // program (the installer replaces it), and touches nothing that exit tears down.
  try {
    // Waiting on a separate thread keeps the caller from blocking and the ended child from staying
    // a zombie.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return true;
}

// An empty result means failure, so callers check the decoded length.
std::string decodeBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::string();
  size_t size = static_cast<size_t>(length);
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off for each '='. "QUI="
  // decodes to 3 bytes and is cut to the 2 of "AB"; a 32-byte key is 44 characters, 33 bytes less
  // one.
  if (text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// Runs `task` on the UI thread and waits for its answer; nothing when there is no UI loop or
// the updater shut down meanwhile.
template <typename T>
std::optional<T> askUi(std::function<T()> task) {
  // Must not run on the UI thread: it would wait there for a task that only this thread can run.
  UiQuestions& questions = uiQuestions();
  // Shared with the task because the waiter may leave on shutdown while the task is still queued
  // or running.
  auto answer = std::make_shared<std::optional<T>>();
  const bool posted = postToUi([answer, task = std::move(task)] {
    {
      std::lock_guard<std::mutex> lock(uiQuestions().mutex);
      if (uiQuestions().closed) return;  // nobody waits for the answer any more
    }
    // Runs without the mutex: the task may show a dialog for a long time, and closeUiQuestions()
    // has to get the lock meanwhile.
    T value = task();
    std::lock_guard<std::mutex> lock(uiQuestions().mutex);
    *answer = std::move(value);
    uiQuestions().answered.notify_all();
  });
  if (!posted) return std::nullopt;
  std::unique_lock<std::mutex> lock(questions.mutex);
  // The condition is tested before sleeping, so an answer given before this point is not missed.
  // An answer that is already there is returned even if the questions have closed.
  questions.answered.wait(lock, [&] { return answer->has_value() || questions.closed; });
  return *answer;
}

void runPendingRequiredUpdateCallback() {
  // Moved out before the call, so the callback runs once and may itself start another required
  // update without its new callback being cleared.
  std::function<void()> callback = std::move(updater().pendingRequired);
  updater().pendingRequired = nullptr;
  if (callback) callback();
}

// runUpdaterFlow ends through here on each path that does not reach the installer, so a required
// update's callback learns that nothing was installed.
void onUpdaterFlowEnded() { postToUi(runPendingRequiredUpdateCallback); }

void onUpdaterShutdownRequest() {
  postToUi([] {
    if (updater().owner.postClose) updater().owner.postClose();
  });
}

// Blocks the worker until the notice has been handled, so the end of the flow is posted after it.
// The returned true only gives askUi() a value to wait for.
void notifyOnUi(const std::string& text) {
  askUi<bool>([text] {
    if (updater().hooks.notify) updater().hooks.notify(text);
    return true;
  });
}

// Writes `data` to a new file in a new private folder under the temporary folder; empty (and no
// file) when that fails or `cancel` ran meanwhile.
std::string writePrivateFile(const std::string& data, const std::string& url, HttpCancel& cancel,
                             std::string* folder) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tovrela-update-XXXXXX";
  // mkdtemp() replaces the X characters in place and creates the folder for this user only.
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  *folder = pattern;
  // The name comes from the URL so that the extension survives for runInstallerSilently:
  // "tool+1.deb?x=1" loses its query and becomes "tool_1.deb".
  std::string name = url.substr(url.find_last_of('/') + 1);
  name = name.substr(0, name.find_first_of("?#"));
  for (char& c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    if (!safe) c = '_';
  }
  // Avoids an empty or hidden name: ".deb" becomes "update.deb".
  if (name.empty() || name[0] == '.') name = "update" + name;
  const std::string path = pattern + "/" + name;
  // O_EXCL makes an existing name an error, so the file is certain to be new.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The folder already exists and has been reported through the out parameter; the caller removes
  // it.
  if (fd < 0) return std::string();
  size_t written = 0;
  while (written < data.size() && !cancel.cancelled()) {
    const ssize_t n = ::write(fd, data.data() + written, std::min(data.size() - written, kWriteStep));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // A failed fsync counts as a failed write, so an error that shows up only when the data reaches
  // the disk is not missed.
  const bool ok = written == data.size() && !cancel.cancelled() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return std::string();
  }
  return path;
}

// False in `ok` when the read fails or `cancel` ran meanwhile.
std::string readWholeFile(const std::string& path, HttpCancel& cancel, bool* ok) {
  *ok = false;
  // The ok flag is what tells an empty file from a failure, since both return an empty string.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::string();
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || cancel.cancelled()) {
      ::close(fd);
      return std::string();
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  *ok = true;
  return data;
}

void removeDownload(const std::string& path, const std::string& folder) {
  // The file goes first because rmdir() removes only an empty folder. Empty names are skipped, so
  // this works after a failure at any stage.
  if (!path.empty()) ::unlink(path.c_str());
  if (!folder.empty()) ::rmdir(folder.c_str());
}

// Runs on a worker thread with its own copies of the arguments. Each early return reports the end
// of the flow, while the final one asks the program to close instead.
void runUpdaterFlow(std::string publicKey, bool required, std::shared_ptr<HttpCancel> cancel) {
  HttpRequestOptions options;
  options.timeoutMs = kAppcastTimeoutMs;
  options.followRedirects = true;
  options.cancel = cancel;
  const HttpResponse feed = sendHttpRequest("GET", appcastUrl(), {"Cache-Control: no-cache"}, "", options);
  AppcastItem item;
  if (feed.status != 200 || !newestAppcastItem(feed.body, &item)) {
    logAccount("update check failed status=" + std::to_string(feed.status));
    notifyOnUi("无法检查更新，请稍后重试。");
    return onUpdaterFlowEnded();
  }
  // An equal version counts as up to date, and so does a feed that is older than this build.
  if (!versionLess(kAppVersion, item.version)) {
    notifyOnUi("当前已是最新版本。");
    return onUpdaterFlowEnded();
  }
  const std::string version = item.version;
  const bool accepted = askUi<bool>([version, required] {
    // No hook, no UI loop or a shutdown during the question all count as a refusal.
    return updater().hooks.confirmInstall ? updater().hooks.confirmInstall(version, required) : false;
  }).value_or(false);
  if (!accepted) return onUpdaterFlowEnded();

  std::string path, folder;
  // Checked before any transfer: an item without a signature could not pass the later
  // verification, so it is not downloaded.
  bool valid = item.url.compare(0, 8, "https://") == 0 && !item.signature.empty();
  if (valid) {
    platform::HttpTransferOptions download;
    download.url = item.url;
    download.userAgent = "Tovrela/1.0 (Linux)";
    download.connectTimeoutMs = 25000;
    download.idleTimeoutMs = kDownloadIdleMs;
    download.maxBodyBytes = kMaxDownloadBytes;
    if (const char* ca = getenv("TOVRELA_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0') download.extraCaFile = ca;
    platform::HttpTransfer transfer(std::move(download));
    platform::HttpTransferResult result;
    {
      // The inner block ends this scope right after run(), before the transfer object goes away.
      const HttpCancelScope scope(cancel.get(), &transfer);
      result = transfer.run();
    }
    // A body cut off at the 1 GiB limit is refused even when the status is 200.
    valid = result.error == platform::HttpTransferError::kNone && result.status == 200 && !result.bodyCapped;
    // Each step after the transfer looks at the stop as well: with up to 1 GiB to write, sync,
    // read back and check, they could together outlast shutdownUpdater()'s wait.
    if (valid && !cancel->cancelled()) path = writePrivateFile(result.body, item.url, *cancel, &folder);
    valid = valid && !path.empty();
  }
  if (valid && !cancel->cancelled()) {
    // The check reads the file that will be installed, before anything else opens it.
    bool read = false;
    const std::string data = readWholeFile(path, *cancel, &read);
    valid = read && !cancel->cancelled() && verifyEd25519(data, item.signature, publicKey);
  }
  // Tested before valid, because a cancel also leaves valid false and would otherwise show a
  // failure notice during shutdown.
  if (cancel->cancelled()) {
    // The program is ending: the download goes, and nothing is asked or started for it.
    removeDownload(path, folder);
    return onUpdaterFlowEnded();
  }
  if (!valid) {
    removeDownload(path, folder);
    logAccount("update download refused (transfer or signature)");
    notifyOnUi("更新文件下载失败或签名无效，已停止更新。");
    return onUpdaterFlowEnded();
  }
  // The installer is handed the file first: the close ends the UI loop, and a task queued behind
  // it would never run.
  const std::optional<int> started = askUi<int>([path] {
    return updater().hooks.runInstaller ? updater().hooks.runInstaller(path) : runInstallerSilently(path);
  });
  if (!started) {
    // The program is ending: nothing is started for it any more.
    removeDownload(path, folder);
    return onUpdaterFlowEnded();
  }
  // -1 means that the installer did not take the file, so the desktop's default handler gets it.
  // The download is not removed on this path, since the started program still has to read it.
  if (*started == -1) spawnArgv({"xdg-open", path});
  onUpdaterShutdownRequest();
}

void startUpdaterFlow(bool required) {
  // The cancel object and the key are fetched here and captured, so the flow does not touch the
  // updater state for them.
  const std::shared_ptr<HttpCancel> cancel = updater().workers->cancel();
  auto flow = [key = updatePublicKey(), required, cancel] { runUpdaterFlow(key, required, cancel); };
  // If no thread can start, the end is still posted, so the callback of a required update runs.
  if (!updater().workers->start(std::move(flow))) onUpdaterFlowEnded();
}

}  // namespace

std::string appcastUrl() {
  const std::string& configured = appConfig().updateHost;
  // The setting replaces only the host; the https scheme and the path are fixed.
  return "https://" + (configured.empty() ? std::string(TOVRELA_UPDATE_HOST) : configured) +
         "/updates/windows/appcast.xml";
}

std::string updatePublicKey() {
  const std::string& configured = appConfig().updatePublicKey;
  return configured.empty() ? std::string(TOVRELA_UPDATE_PUBLIC_KEY) : configured;
}

// Searches the text of the first matching tag without parsing the XML. In <enclosure
// sparkle:version="2.1"/> the attribute "sparkle:version" gives 2.1; a missing element or
// attribute gives an empty string.
std::string appcastAttribute(std::string_view appcast, std::string_view element, std::string_view attribute) {
  const size_t start = appcast.find("<" + std::string(element));
  if (start == std::string_view::npos) return std::string();
  const size_t close = appcast.find('>', start);
  const std::string_view tag = appcast.substr(start, close == std::string_view::npos ? std::string_view::npos
                                                                                     : close - start);
  for (const char quote : {'"', '\''}) {
    const std::string needle = std::string(attribute) + "=" + quote;
    for (size_t at = tag.find(needle); at != std::string_view::npos; at = tag.find(needle, at + 1)) {
      // The match must begin after white space, so a search for "version" does not stop inside
      // "sparkle:version".
      if (at != 0 && tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' && tag[at - 1] != '\r') {
        continue;
      }
      const size_t valueStart = at + needle.size();
      const size_t valueEnd = tag.find(quote, valueStart);
      // No closing quote of this kind: the other quote character is tried next.
      if (valueEnd == std::string_view::npos) break;
      return std::string(tag.substr(valueStart, valueEnd - valueStart));
    }
  }
  return std::string();
}

// Compares the dot-separated parts as numbers, so "1.9" is less than "1.10". A missing part counts
// as 0, which makes "1.2" and "1.2.0" equal.
bool versionLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    uint32_t x = 0, y = 0;
    for (; i < a.size() && a[i] != '.'; ++i) {
      // Characters other than digits are skipped, so "2b1" reads as 21.
      if (a[i] >= '0' && a[i] <= '9') x = x * 10 + static_cast<uint32_t>(a[i] - '0');
    }
    for (; j < b.size() && b[j] != '.'; ++j) {
      if (b[j] >= '0' && b[j] <= '9') y = y * 10 + static_cast<uint32_t>(b[j] - '0');
    }
    if (x != y) return x < y;
    // Steps over the dot; a version that has ended stays at its end and keeps giving 0.
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return false;
}

UpdateRequirement readAppcastRequirement(std::string_view appcast, std::string* error) {
  UpdateRequirement requirement;
  error->clear();
  requirement.latestVersion = appcastAttribute(appcast, "enclosure", "sparkle:shortVersionString");
  if (requirement.latestVersion.empty()) {
    requirement.latestVersion = appcastAttribute(appcast, "enclosure", "sparkle:version");
  }
  requirement.minimumVersion = appcastAttribute(appcast, "sparkle:criticalUpdate", "sparkle:version");
  if (requirement.latestVersion.empty()) *error = "appcast has no version";
  // With build 1.2, a minimum of 1.3 makes the update required and a minimum of 1.2 does not. This
  // is decided even when the latest version is missing and an error is set.
  requirement.required = !requirement.minimumVersion.empty() && versionLess(kAppVersion, requirement.minimumVersion);
  return requirement;
}

bool newestAppcastItem(const std::string& feed, AppcastItem* newest) {
  pugi::xml_document document;
  if (!document.load_buffer(feed.data(), feed.size())) return false;
  bool found = false;
  for (pugi::xml_node item : document.child("rss").child("channel").children("item")) {
    // pugixml returns empty handles and values for missing nodes, so an item without an enclosure
    // ends up skipped below instead of failing.
    const pugi::xml_node enclosure = item.child("enclosure");
    AppcastItem candidate;
    candidate.version = enclosure.attribute("sparkle:shortVersionString").value();
    if (candidate.version.empty()) candidate.version = enclosure.attribute("sparkle:version").value();
    candidate.url = enclosure.attribute("url").value();
    candidate.signature = enclosure.attribute("sparkle:edSignature").value();
    if (candidate.version.empty() || candidate.url.empty()) continue;
    // The comparison is strict, so of two items with the same version the earlier one stays. The
    // found flag lets the first usable item in whatever newest held before.
    if (!found || versionLess(newest->version, candidate.version)) {
      *newest = std::move(candidate);
      found = true;
    }
  }
  return found;
}

void runAppcastCheck(const std::shared_ptr<HttpCancel>& cancel, UpdateRequirement* requirement, std::string* error) {
  HttpRequestOptions options;
  options.timeoutMs = kAppcastTimeoutMs;
  options.followRedirects = true;
  options.cancel = cancel;
  const HttpResponse response = sendHttpRequest("GET", appcastUrl(), {"Cache-Control: no-cache"}, "", options);
  *requirement = UpdateRequirement();
  error->clear();
  // Any other HTTP status becomes "HTTP <status>"; status 0 means no HTTP answer, and the
  // transport's own error text is used.
  if (response.status == 200) {
    *requirement = readAppcastRequirement(response.body, error);
  } else if (response.status != 0) {
    *error = "HTTP " + std::to_string(response.status);
  } else {
    *error = response.error;
  }
}

// The callback is only ever run through postToUi, so without a UI loop it is dropped and not
// called.
void checkForUpdateAsync(UpdateCheckCallback callback) {
  const std::shared_ptr<HttpCancel> cancel = updater().workers->cancel();
  const bool started = updater().workers->start([callback, cancel] {
    UpdateRequirement requirement;
    std::string error;
    runAppcastCheck(cancel, &requirement, &error);
    // Captured by copy, because the worker's locals are gone by the time the UI thread runs this.
    postToUi([callback, requirement, error] { callback(requirement, error); });
  });
  if (!started) {
    // Still answer, on the UI thread.
    postToUi([callback] { callback(UpdateRequirement(), "cannot start the update check"); });
  }
}

bool verifyEd25519(std::string_view data, const std::string& signatureBase64, const std::string& publicKeyBase64) {
  const std::string key = decodeBase64(publicKeyBase64);
  const std::string signature = decodeBase64(signatureBase64);
  // Raw Ed25519 sizes. A failed Base64 decode gives an empty string and is refused here as well.
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null, and is verified in one call over the
  // complete data. Only a result of 1 is success; 0 and negative values are both refusals.
  const bool ok = context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return ok;
}

bool initUpdater(const UpdaterOwner& owner) {
  UpdaterState& state = updater();
  // After the first success later calls change nothing, so the first owner stays in use.
  if (state.initialised) return true;
  state.owner = owner;
  // The key must decode to 32 bytes before any flow may start. On failure initialised stays false,
  // so a later call checks again.
  if (decodeBase64(updatePublicKey()).size() != 32) {
    if (owner.system != nullptr) {
      messageBox(owner.window, *owner.system, "更新签名配置无效。", "Tovrela", MessageBoxButtons::kOk);
    } else if (state.hooks.notify) {
      state.hooks.notify("更新签名配置无效。");
    }
    return false;
  }
  // Defaults fill only the hooks that setUpdaterHooks has not set. They read the owner when
  // called, not when installed.
  if (!state.hooks.confirmInstall) {
    state.hooks.confirmInstall = [](const std::string& version, bool required) {
      const UpdaterOwner& o = updater().owner;
      // Without a system there is nothing to show the dialog with, so the answer is no.
      if (o.system == nullptr) return false;
      const std::string content = required ? "当前版本已停止支持，需要更新后才能继续使用。" : "是否现在下载并安装？";
      return taskDialog(o.window, *o.system, "Tovrela", "发现新版本 " + version, content,
                        {{kIdYes, "立即更新"}, {kIdNo, "稍后"}}) == kIdYes;
    };
  }
  if (!state.hooks.notify) {
    state.hooks.notify = [](const std::string& text) {
      const UpdaterOwner& o = updater().owner;
      if (o.system != nullptr) messageBox(o.window, *o.system, text, "Tovrela", MessageBoxButtons::kOk);
    };
  }
  if (!state.hooks.runInstaller) state.hooks.runInstaller = runInstallerSilently;
  state.initialised = true;
  return true;
}

void installUpdateWithUi(const UpdaterOwner& owner) {
  if (initUpdater(owner)) startUpdaterFlow(false);
}

void installRequiredUpdate(const UpdaterOwner& owner, std::function<void()> onNotInstalled) {
  if (!initUpdater(owner)) {
    // No flow will run, so the callback is called here directly.
    if (onNotInstalled) onNotInstalled();
    return;
  }
  // Stored before the flow starts, because the flow may end, or fail to start, at once and post
  // the task that takes it.
  updater().pendingRequired = std::move(onNotInstalled);
  startUpdaterFlow(true);
}

void shutdownUpdater() {
  // Has to come first: a worker inside askUi() waits for an answer or this flag, not for the
  // cancel, and would hold up the stop below.
  closeUiQuestions(true);
  updater().workers->stop();
}

void setUpdaterHooks(UpdaterHooks hooks) {
  UpdaterHooks& current = updater().hooks;
  // Empty hooks leave the current ones in place, so a caller can replace a single one.
  if (hooks.confirmInstall) current.confirmInstall = std::move(hooks.confirmInstall);
  if (hooks.notify) current.notify = std::move(hooks.notify);
  if (hooks.runInstaller) current.runInstaller = std::move(hooks.runInstaller);
}

void resetUpdaterForTesting() {
  UpdaterState& state = updater();
  // The old workers are stopped before they are replaced and before the questions reopen, so no
  // earlier flow can see the reset state.
  shutdownUpdater();
  state.workers = std::make_unique<RequestWorkers>("update check");
  closeUiQuestions(false);
  state.initialised = false;
  state.owner = UpdaterOwner();
  state.pendingRequired = nullptr;
  state.hooks = UpdaterHooks();
}

// Returns 1 when the package installer was started and -1 when the file is not a .deb or the start
// failed; runUpdaterFlow then opens the file with xdg-open. The extension is compared without
// regard to case, so "App.DEB" is accepted.
int runInstallerSilently(const std::string& path) {
  if (path.size() < 4) return -1;
  std::string extension = path.substr(path.size() - 4);
  for (char& c : extension) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (extension != ".deb") return -1;
  // The arguments go to the program directly, without a shell, so the path needs no quoting.
  // apt-get takes an argument that contains a slash as a local file.
  return spawnArgv({"pkexec", "apt-get", "install", "-y", path}) ? 1 : -1;
}

}  // namespace tvl
