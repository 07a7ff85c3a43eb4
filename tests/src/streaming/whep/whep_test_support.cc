/*
 * Runs a Python WHEP/WHIP server as a child process on loopback and gives tests a clock that they
 * move by hand. WhepServer::start() checks the tools, creates missing media files, then launches
 * the script and waits until that child itself is listening. The stored port is the basis of the
 * stream URLs and of the /_control/ requests, so those need a successful start() first. The
 * control calls turn a failed request or a status other than 200 into an empty, null or false
 * result. ManualWhepClock is independent of the server: it queues delayed tasks, and advance()
 * hands the due ones to their executors.
 */
#include "tests/src/streaming/whep/whep_test_support.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "runtime/executor.h"
#include "runtime/http_request.h"
#include "tests/support/free_port.h"

namespace test_support {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

std::string controlUrl(uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

WhepServer::~WhepServer() { stop(); }

StartStatus WhepServer::start(const std::vector<std::string>& streams) {
  if (access(kPython, X_OK) != 0) return StartStatus::ToolMissing("no /usr/bin/python3");
  const StartStatus probe = probeTool({kPython, "-c", "import aiortc, aiohttp"},
                                      "python3-aiortc or python3-aiohttp is not installed");
  if (!probe.ok()) return probe;
  for (const std::string& stream : streams) {
    // A readable file is kept as it is, so a clip the test put there gets played and a restart
    // encodes nothing again.
    if (access(mediaPath(stream).c_str(), R_OK) == 0) continue;
    const StartStatus made = makeStream(stream, true);
    if (!made.ok()) return made;
  }
  // A server started again keeps its port, so that its clients find it where it was.
  const bool restart = port_ != 0;
  constexpr auto kListenWait = std::chrono::seconds(60);
  for (int attempt = 1;; ++attempt) {
    // The loop assigns port_, which is why the restart case is settled before it. A first start
    // picks a new port on each attempt and gives up when the third finds its port taken; a restart
    // fails on the first conflict, since moving would strand its clients.
    if (!restart) port_ = pickFreePort();
    if (port_ == 0) return StartStatus::Failed("no free port");
    ChildOptions child;
    child.argv = {kPython, std::string(TOVRELA_WHEP_SERVER_SCRIPT), "--port", std::to_string(port_), "--media-dir",
                  dir_.path()};
    child.log_path = dir_.file("whep_server.log");
    std::string error;
    if (!child_.start(child, &error)) return StartStatus::Failed("WHEP server did not start: " + error);
    // Its own listener: another program may have taken the port since the pick.
    const Listening listening = waitForOwnListener(child_, port_, kListenWait);
    if (listening == Listening::kYes) return StartStatus::Ok();
    // The same child_ object is started again on a retry, so the old process has to be gone first.
    child_.stop();
    if (listening == Listening::kPortTaken && !restart && attempt < 3) continue;
    return StartStatus::Failed("awaited the WHEP server listening, saw it " + describe(listening, port_, kListenWait) +
                               ": " + fileTail(dir_.file("whep_server.log")));
  }
}

StartStatus WhepServer::makeStream(const std::string& stream, bool withSound) {
  std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=25"};
  if (withSound) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  // Options after the last input apply to the output, so -t ends sources that would otherwise run
  // forever. At 25 fps, 6 s gives 150 frames, and -g 25 puts a key frame at least once a second,
  // which bounds how long a late viewer waits for a picture. With -bf 0 there are no B-frames, so
  // frames are stored in display order.
  argv.insert(argv.end(), {"-t", "6", "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "25",
                           "-bf", "0"});
  if (withSound) argv.insert(argv.end(), {"-c:a", "libopus", "-ac", "2"});
  argv.push_back(mediaPath(stream));
  const ToolResult made = runTool(argv, {}, std::chrono::seconds(120));
  if (made.timed_out) return StartStatus::Failed("ffmpeg did not make the test stream within 120 s");
  if (!made.ok()) return StartStatus::ToolMissing("ffmpeg could not make the test stream");
  return StartStatus::Ok();
}

// Leaves port_ set, which is how a later start() recognises a restart.
void WhepServer::stop() {
  if (child_.started()) child_.stop();
}

std::string WhepServer::url(const std::string& stream) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/whep/" + stream;
}

nlohmann::json WhepServer::requests() {
  std::string body;
  unsigned status = 0;
  if (!halvo::internal::httpRequestSync("GET", controlUrl(port_, "/_control/requests"), "", "", &body, &status,
                                        nullptr, 30, "") ||
      status != 200) {
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(body, nullptr, false);
}

std::vector<nlohmann::json> WhepServer::requests(const std::string& method, const std::string& pathPrefix) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& request : requests()) {
    // Searching backwards from position 0 can match only at the start of the path. An empty prefix
    // accepts every path, and "/whep/cam" also accepts "/whep/cam2".
    if (request.value("method", "") == method && request.value("path", "").rfind(pathPrefix, 0) == 0) {
      out.push_back(request);
    }
  }
  return out;
}

std::string WhepServer::whipUrl(const std::string& stream) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/whip/" + stream;
}

namespace {

// An empty list can mean no sessions, a failed request or a reply that is not a JSON array;
// callers cannot tell these apart.
std::vector<nlohmann::json> controlList(uint16_t port, const std::string& path) {
  std::string body;
  unsigned status = 0;
  if (!halvo::internal::httpRequestSync("GET", controlUrl(port, path), "", "", &body, &status, nullptr, 30, "") ||
      status != 200) {
    return {};
  }
  const nlohmann::json list = nlohmann::json::parse(body, nullptr, false);
  if (!list.is_array()) return {};
  return std::vector<nlohmann::json>(list.begin(), list.end());
}

}  // namespace

std::vector<nlohmann::json> WhepServer::whipSessions() { return controlList(port_, "/_control/whip"); }

std::vector<nlohmann::json> WhepServer::whepSessions() { return controlList(port_, "/_control/whep"); }

double WhepServer::firstConnectedAt(const std::vector<nlohmann::json>& sessions, const std::string& stream) {
  double first = std::numeric_limits<double>::quiet_NaN();
  for (const nlohmann::json& session : sessions) {
    if (!stream.empty() && session.value("stream", "") != stream) continue;
    const auto at = session.find("connectedAt");
    if (at == session.end() || !at->is_number()) continue;
    // Comparisons with NaN are false, so the first value needs the isnan test to get in. For
    // connectedAt values null, 12.5 and 11.0 the result is 11.0.
    if (std::isnan(first) || at->get<double>() < first) first = at->get<double>();
  }
  return first;
}

bool WhepServer::script(const nlohmann::json& failures) {
  std::string body;
  unsigned status = 0;
  return halvo::internal::httpRequestSync("POST", controlUrl(port_, "/_control/script"), "application/json",
                                          failures.dump(), &body, &status, nullptr, 30, "") &&
         status == 200;
}

bool WhepServer::dropSessions() {
  std::string body;
  unsigned status = 0;
  return halvo::internal::httpRequestSync("POST", controlUrl(port_, "/_control/drop"), "", "", &body, &status,
                                          nullptr, 30, "") &&
         status == 200;
}

bool WhepServer::record(const std::string& stream) {
  std::string body;
  unsigned status = 0;
  return halvo::internal::httpRequestSync("POST", controlUrl(port_, "/_control/record"), "application/json",
                                          nlohmann::json{{"stream", stream}}.dump(), &body, &status, nullptr, 30,
                                          "") &&
         status == 200;
}

nlohmann::json WhepServer::saveRecording(const std::string& stream, const std::string& path) {
  std::string body;
  unsigned status = 0;
  if (!halvo::internal::httpRequestSync("POST", controlUrl(port_, "/_control/recording"), "application/json",
                                        nlohmann::json{{"stream", stream}, {"path", path}}.dump(), &body, &status,
                                        nullptr, 120, "") ||
      status != 200) {
    return nullptr;
  }
  return nlohmann::json::parse(body, nullptr, false);
}

// Takes mutex_, which is not recursive, so code already holding it must read now_ directly, as
// postDelayed() does.
int64_t ManualWhepClock::nowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

// The caller passes its own held lock and condition variable, and gets the lock back held. The
// deadline is in manual time: from 1000000 with ms = 2000, it is reached once advance() has added
// 2000. Because `ready` is tested before the deadline, a condition met exactly then still returns
// true.
bool ManualWhepClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
                              const std::function<bool()>& ready) {
  const int64_t deadline = nowMs() + ms;
  while (!ready()) {
    if (nowMs() >= deadline) return false;
    // advance() does not know this cv and cannot notify it, so the short real wait is what lets
    // the loop see the new time.
    cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

// Even a task with ms = 0 stays queued until the next advance().
void ManualWhepClock::postDelayed(const std::shared_ptr<halvo::internal::Executor>& queue,
                                  std::function<void()> task, int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  delayed_.push_back({now_ + ms, queue, std::move(task)});
  changed_.notify_all();
}

// The count must match exactly: two pending tasks do not satisfy a wait for one.
bool ManualWhepClock::waitForPending(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return delayed_.size() == count; });
}

void ManualWhepClock::advance(int64_t ms) {
  std::vector<Delayed> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += ms;
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->due <= now_) {
        due.push_back(std::move(*it));
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Posting happens after mutex_ is released, so a task that calls back into the clock cannot
  // deadlock even if the executor runs it at once. Tasks go out in the order they were queued, not
  // by due time: with +50 queued before +20, advance(100) posts +50 first.
  for (Delayed& task : due) {
    // The clock does not keep an executor alive; if it is gone by now, its task is dropped.
    if (std::shared_ptr<halvo::internal::Executor> queue = task.queue.lock()) {
      queue->post([fn = std::move(task.task)]() mutable { fn(); });
    }
  }
}

size_t ManualWhepClock::pendingTasks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delayed_.size();
}

}  // namespace test_support
