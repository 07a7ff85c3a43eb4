#include "tests/support/test_display.h"

#include <X11/Xlib.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace test_support {
namespace {

// Ample: on a busy machine an X server has taken more than half a minute to report its display.
constexpr auto kServerStartTimeout = std::chrono::seconds(90);
// A server that has to be killed leaves its socket and lock file behind; on a busy machine a clean
// shutdown can take longer than a few seconds. The wait ends as soon as the server has exited.
constexpr auto kServerStopGrace = std::chrono::seconds(60);

// Reads the display number that the server writes to -displayfd once it accepts clients.
// Gives up when the server exits first or the time runs out.
std::optional<int> readDisplayNumber(int fd, int exit_fd) {
  const std::optional<std::string> line = readFirstLine(fd, exit_fd, kServerStartTimeout);
  if (!line) return std::nullopt;
  try {
    return std::stoi(*line);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

TestDisplay::TestDisplay(const std::string& temp_prefix) : temp_(temp_prefix) {}

TestDisplay::~TestDisplay() { stop(); }

const std::vector<std::string>& TestDisplay::requiredExtensions() {
  static const std::vector<std::string> kExtensions = {"MIT-SHM", "DAMAGE", "XFIXES", "Composite",
                                                       "XTEST"};
  return kExtensions;
}

void TestDisplay::stop() {
  if (control_ != nullptr) {
    XCloseDisplay(control_);
    control_ = nullptr;
  }
  server_.stop(kServerStopGrace);
  name_.clear();
  number_ = -1;
}

bool TestDisplay::running() const { return control_ != nullptr && server_.running(); }

Display* TestDisplay::openConnection() const {
  if (name_.empty()) return nullptr;
  return XOpenDisplay(name_.c_str());
}

std::map<std::string, std::optional<std::string>> TestDisplay::clientEnv() const {
  return {{"DISPLAY", name_}};
}

bool TestDisplay::hasExtension(const std::string& extension) const {
  if (control_ == nullptr) return false;
  int opcode, event, error;
  return XQueryExtension(control_, extension.c_str(), &opcode, &event, &error) != 0;
}

std::string TestDisplay::logTail() const { return fileTail(temp_.file("server.log")); }

StartStatus TestDisplay::startServer(std::vector<std::string> argv,
                                     const std::vector<std::string>& extra_extensions) {
  stop();
  if (!temp_.valid()) return StartStatus::Failed("cannot make a temp folder for the X server");
  const std::string program = argv.front();
  if (findProgram(program).empty()) {
    return StartStatus::ToolMissing(program + " is not installed (scripts/setup installs it)");
  }
  int number_pipe[2];
  if (pipe2(number_pipe, O_CLOEXEC) != 0) {
    return StartStatus::Failed(std::string("pipe failed: ") + strerror(errno));
  }
  argv.push_back("-displayfd");
  argv.push_back(std::to_string(number_pipe[1]));

  ChildOptions options;
  options.argv = argv;
  options.log_path = temp_.file("server.log");
  options.inherit_fds = {number_pipe[1]};
  options.working_dir = temp_.path();
  std::string error;
  bool started = server_.start(options, &error);
  close(number_pipe[1]);
  if (!started) {
    close(number_pipe[0]);
    return StartStatus::Failed(program + ": " + error);
  }
  last_group_ = server_.processGroup();
  std::optional<int> number = readDisplayNumber(number_pipe[0], server_.exitFd());
  close(number_pipe[0]);
  if (!number) {
    server_.stop();
    return StartStatus::Failed(program + " did not come up; its log ends with:\n" + logTail());
  }
  number_ = *number;
  name_ = ":" + std::to_string(number_);
  control_ = XOpenDisplay(name_.c_str());
  if (control_ == nullptr) {
    std::string message = "cannot connect to " + program + " on " + name_ + "; log:\n" + logTail();
    stop();
    return StartStatus::Failed(message);
  }
  std::vector<std::string> wanted = requiredExtensions();
  wanted.insert(wanted.end(), extra_extensions.begin(), extra_extensions.end());
  std::string missing;
  for (const std::string& extension : wanted) {
    if (!hasExtension(extension)) missing += (missing.empty() ? "" : ", ") + extension;
  }
  if (!missing.empty()) {
    stop();
    return StartStatus::Failed(program + " lacks the extensions " + missing);
  }
  return StartStatus::Ok();
}

XvfbDisplay::XvfbDisplay() : TestDisplay("tovrela-xvfb") {}

XvfbDisplay::~XvfbDisplay() { stop(); }

StartStatus XvfbDisplay::start(int width, int height, int depth) {
  std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  return startServer({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {});
}

}  // namespace test_support
