/*
 * Runs a private nginx with the RTMP module on a loopback port, with its configuration, logs and
 * recordings in a temporary folder. start() writes the configuration, launches the process and
 * waits until that process itself is listening. What clients do is then learned from the error log
 * alone: the wait methods read it again and again through logCount(), so they depend on its "info"
 * level and on the wording of its lines.
 */
#include "tests/support/nginx_rtmp_server.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/free_port.h"

namespace test_support {
namespace {

constexpr char kModulePath[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

NginxRtmpServer::NginxRtmpServer() = default;

NginxRtmpServer::~NginxRtmpServer() { stop(); }

StartStatus NginxRtmpServer::start(const Options& options) {
  // /usr/sbin is often not on an ordinary user's PATH, hence the fixed fallback.
  const std::string nginx = findProgram("nginx").empty() ? std::string("/usr/sbin/nginx") : findProgram("nginx");
  if (!fileExists(nginx) || !fileExists(kModulePath))
    return StartStatus::ToolMissing("nginx with libnginx-mod-rtmp is not installed");
  dir_ = std::make_unique<TempDir>("tovrela-nginx-rtmp");
  if (!dir_->valid() || dir_->makeSubdir("rec").empty() || dir_->makeSubdir("logs").empty())
    return StartStatus::Failed("cannot make the nginx folder");
  constexpr auto kListenWait = std::chrono::seconds(20);
  // Only a port taken by another program leads to another try, with a new port and a rewritten
  // configuration, up to three in all. Any other outcome ends the start at once.
  for (int attempt = 1;; ++attempt) {
    port_ = pickFreePort();
    if (port_ == 0) return StartStatus::Failed("no free port");

    std::ostringstream conf;
    // Without daemon and master mode nginx stays one foreground process, the very child that
    // process_ started, so stopping that child ends the server and the listener check looks at the
    // right process.
    conf << "load_module " << kModulePath << ";\n"
         << "daemon off;\nmaster_process off;\n"
         << "pid " << dir_->file("nginx.pid") << ";\n"
         << "error_log " << dir_->file("logs/error.log") << " info;\n"
         << "events { worker_connections 128; }\n"
         << "rtmp {\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    chunk_size 4096;\n"
         << "    application live {\n      live on;\n";
    // With record_unique off the file keeps the plain stream name, which recordingPath() relies
    // on.
    if (options.record) {
      conf << "      record all;\n      record_path " << dir_->file("rec") << ";\n      record_unique off;\n";
    }
    if (!options.onPublishUrl.empty()) conf << "      on_publish " << options.onPublishUrl << ";\n";
    if (options.denyPublish) conf << "      deny publish all;\n";
    conf << "    }\n  }\n}\n";
    if (!dir_->writeFile("nginx.conf", conf.str())) return StartStatus::Failed("cannot write nginx.conf");

    ChildOptions child;
    child.argv = {nginx, "-p", dir_->path(), "-e", dir_->file("logs/error.log"), "-c", dir_->file("nginx.conf")};
    child.log_path = dir_->file("logs/stdout.log");
    std::string error;
    if (!process_.start(child, &error)) return StartStatus::Failed("nginx: " + error);
    // Its own listener, not whatever answers on the port: another program may have taken it since
    // the pick, and nginx then gives up.
    const Listening listening = waitForOwnListener(process_, port_, kListenWait);
    if (listening == Listening::kYes) break;
    // Taken before stop(), so the message ends with what led to the failure and not with shutdown
    // lines.
    const std::string tail = logTail();
    stop();
    if (listening == Listening::kPortTaken && attempt < 3) continue;
    return StartStatus::Failed("awaited nginx listening on a free port, saw it " +
                               describe(listening, port_, kListenWait) + ": " + tail);
  }
  // Only the clients of the test count from here.
  baselineDisconnects_ = logCount(" disconnect, client");
  return StartStatus::Ok();
}

// Leaves the folder in place, so recordings and logs can still be read after the server has ended.
void NginxRtmpServer::stop() {
  if (process_.started()) process_.stop(std::chrono::seconds(5));
}

std::string NginxRtmpServer::url(const std::string& stream) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
}

std::string NginxRtmpServer::recordingPath(const std::string& stream) const {
  return dir_ ? dir_->file("rec/" + stream + ".flv") : std::string();
}

// Reads the whole log on each call and counts every occurrence, also several in one line. Before
// start() there is no folder and the count is 0.
int NginxRtmpServer::logCount(const std::string& text) const {
  if (!dir_) return 0;
  const std::string log = readFile(dir_->file("logs/error.log"));
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

bool NginxRtmpServer::waitForDisconnects(int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // With one disconnect logged by the end of start(), waiting for 2 needs 3 in the log. The
    // count covers all clients since then, not those since this call.
    if (logCount(" disconnect, client") - baselineDisconnects_ >= count) return true;
    // nginx reports only in its log, which is read again until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Has no baseline, unlike the disconnects: a stream that was played earlier in this log gives true
// at once. The closing quote in the pattern keeps "cam" from matching "cam2".
bool NginxRtmpServer::waitForPlayer(const std::string& stream, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (logCount(" play: name='" + stream + "'") > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string NginxRtmpServer::logTail() const {
  return dir_ ? fileTail(dir_->file("logs/error.log")) : std::string();
}

}  // namespace test_support
