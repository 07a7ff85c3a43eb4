// The real program on Xvfb, each run in a program folder of its own (a copy of Tovrela beside
// remote_client.json) with its own XDG folders: one instance per role, a second controller
// bringing the first one's window back, a window-manager close only hiding, and both ways of
// ending in order (SIGTERM and the shared-value close).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/json.h"
#include "platform/close_windows.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tests/support/unanswered_name_server.h"
#include "tools/account_service/account_service.h"
#include "tools/routing_proxy/scripted_http_server.h"
#include "tools/routing_proxy/test_certificate.h"

// After gtest: Xlib's macros would break its headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using test_support::ChildOptions;
using test_support::ChildProcess;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's windows come and go while they are looked at; such errors mean "gone".
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    TOVRELA_START_OR_SKIP(display_.start(1280, 1024));
    x_ = display_.openConnection();
    ASSERT_NE(x_, nullptr);
    const std::string program = folder_.makeSubdir("program");
    ASSERT_FALSE(program.empty());
    std::filesystem::copy_file(TOVRELA_APP_BINARY, program + "/Tovrela");
    std::filesystem::create_directory_symlink(TOVRELA_APP_RESOURCES, program + "/resources");
    ASSERT_TRUE(folder_.writeFile("program/remote_client.json",
                                  R"({"account": {"api_base_url": "https://127.0.0.1:1"},
                                      "resident": {"keep_awake": "0"}})"));
    program_ = program + "/Tovrela";
    for (const char* name : {"home", "data", "run", "tmp", "programdata"}) {
      ASSERT_FALSE(folder_.makeSubdir(name).empty());
    }
    env_ = display_.clientEnv();
    env_["HOME"] = folder_.file("home");
    // The same settings folder whether the program runs as root (acting for the described console
    // user) or as the user.
    ASSERT_FALSE(folder_.makeSubdir("home/.config").empty());
    env_["XDG_CONFIG_HOME"] = folder_.file("home/.config");
    ASSERT_TRUE(folder_.writeFile("console-session", "id=1\nuid=" + std::to_string(geteuid()) + "\nhome=" +
                                                          folder_.file("home") + "\n"));
    env_["TOVRELA_CONSOLE_SESSION_FILE"] = folder_.file("console-session");
    env_["XDG_DATA_HOME"] = folder_.file("data");
    env_["XDG_RUNTIME_DIR"] = folder_.file("run");
    env_["TMPDIR"] = folder_.file("tmp");
    env_["TOVRELA_PROGRAMDATA"] = folder_.file("programdata");
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
  }

  bool start(ChildProcess& child, const std::vector<std::string>& args, const std::string& log) {
    ChildOptions options;
    options.argv = {program_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env_;
    options.log_path = folder_.file(log);
    std::string error;
    const bool ok = child.start(options, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  // The top-level window of `pid` with the main window's class, 0 when there is none yet; under a
  // window manager it sits inside the manager's frame.
  Window mainWindowOf(pid_t pid, Window under = 0, int depth = 0) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    const Atom wm_pid = XInternAtom(x_, "_NET_WM_PID", False);
    if (!XQueryTree(x_, under ? under : DefaultRootWindow(x_), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      XClassHint hint = {};
      if (!XGetClassHint(x_, children[i], &hint)) {
        if (depth < 2) found = mainWindowOf(pid, children[i], depth + 1);
        continue;
      }
      const bool main = hint.res_class && std::string(hint.res_class) == "TovrelaMainWindow";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!main) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x_, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success && data && items == 1 &&
          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        found = children[i];
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
  }
  // A mapped top-level window of class `name`, 0 when there is none.
  Window mappedWindowOfClass(const std::string& name) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      XClassHint hint = {};
      if (!XGetClassHint(x_, children[i], &hint)) continue;
      if (hint.res_class && name == hint.res_class && mapped(children[i])) found = children[i];
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (children) XFree(children);
    return found;
  }
  // The ICCCM state that the window manager gave `window` (WithdrawnState when it set none).
  long wmState(Window window) {
    const Atom state = XInternAtom(x_, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long value = WithdrawnState;
    if (XGetWindowProperty(x_, window, state, 0, 2, False, state, &type, &format, &items, &after, &data) ==
            Success &&
        data && items >= 1) {
      value = reinterpret_cast<long*>(data)[0];
    }
    if (data) XFree(data);
    return value;
  }
  bool mapped(Window window) {
    XWindowAttributes attributes;
    return window && XGetWindowAttributes(x_, window, &attributes) && attributes.map_state == IsViewable;
  }
  // Whether the keyboard focus is on a descendant of `window`, and when x >= 0 on one covering
  // (x, y) of the window.
  bool focusWithin(Window window, int x = -1, int y = -1) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_, &focus, &revert);
    if (focus == 0 || focus == PointerRoot || focus == window) return false;
    for (Window at = focus; at != window;) {
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(x_, at, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      if (parent == 0 || parent == root) return false;
      at = parent;
    }
    if (x < 0) return true;
    XWindowAttributes attributes;
    int left = 0;
    int top = 0;
    Window child = 0;
    if (!XGetWindowAttributes(x_, focus, &attributes) ||
        !XTranslateCoordinates(x_, focus, window, 0, 0, &left, &top, &child)) {
      return false;
    }
    return x >= left && x < left + attributes.width && y >= top && y < top + attributes.height;
  }
  // Starts the window manager `openbox` and waits until it manages new windows.
  bool startWindowManager(ChildProcess& wm, const std::string& openbox) {
    ChildOptions options;
    // Openbox claims the screen before it manages new windows; --startup runs once it does.
    const std::string ready = folder_.file("openbox-ready");
    options.argv = {openbox, "--sm-disable", "--startup", "touch " + ready};
    options.env = display_.clientEnv();
    std::string error;
    if (!wm.start(options, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return waitFor([&] { return access(ready.c_str(), F_OK) == 0; });
  }
  // Polls the X server until `done` holds; false after `limit`.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      XSync(x_, False);
      usleep(20000);
    }
    return true;
  }
  // The exit code; 128 + the signal that ended it, as a shell reports it; -1 when it did not end.
  int exitCodeAfter(ChildProcess& child) {
    if (!child.waitForExit(std::chrono::seconds(60))) return -1;
    const std::optional<int> status = child.waitStatus();
    if (status && WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -2;
  }
  void closeFromWindowManager(Window window) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    XSendEvent(x_, window, False, NoEventMask, &event);
    XFlush(x_);
  }
  // The child's output, its application log and a crash report when there is one.
  std::string log(const std::string& name) {
    return test_support::fileTail(folder_.file(name)) + test_support::fileTail(folder_.file("data/Tovrela/logs/app.log")) +
           test_support::fileTail(folder_.file("tmp/tovrela_crash.dmp"));
  }

  test_support::XvfbDisplay display_;
  test_support::TempDir folder_;
  Display* x_ = nullptr;
  std::string program_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(ProgramTest, ControllerKeepsOneInstanceHidesOnCloseAndEndsOnSigterm) {
  ChildProcess first;
  ASSERT_TRUE(start(first, {}, "first.log"));
  Window window = 0;
  ASSERT_TRUE(waitFor([&] { return mapped(window = mainWindowOf(first.pid())); })) << log("first.log");

  // The window manager's close hides; the process stays.
  closeFromWindowManager(window);
  ASSERT_TRUE(waitFor([&] { return !mapped(window); })) << log("first.log");
  EXPECT_TRUE(first.running());

  // A second start shows the first one's window and ends with 0.
  ChildProcess second;
  ASSERT_TRUE(start(second, {"--minimized"}, "second.log"));
  EXPECT_EQ(exitCodeAfter(second), 0) << log("second.log");
  EXPECT_TRUE(waitFor([&] { return mapped(window); })) << log("first.log");

  // The controller registered its start at logon.
  const std::string entry = test_support::readFile(folder_.file("home/.config/autostart/Tovrela.desktop"));
  EXPECT_NE(entry.find("Exec=\"" + program_ + "\" --minimized"), std::string::npos) << entry;

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(first), 0) << log("first.log");
}

// Started at logon with "--minimized", the controller's window is an icon of the window manager,
// not an unmapped window that nothing can bring back; a second start restores it.
TEST_F(ProgramTest, MinimizedStartIsIconicAndASecondStartRestoresIt) {
  const std::string openbox = test_support::findProgram("openbox");
  if (openbox.empty()) GTEST_SKIP() << "openbox is not installed";
  ChildProcess wm;
  ASSERT_TRUE(startWindowManager(wm, openbox));

  ChildProcess first;
  ASSERT_TRUE(start(first, {"--minimized"}, "first.log"));
  Window window = 0;
  ASSERT_TRUE(waitFor([&] {
    window = mainWindowOf(first.pid());
    return window != 0 && wmState(window) == IconicState;
  })) << log("first.log");
  EXPECT_FALSE(mapped(window));

  ChildProcess second;
  ASSERT_TRUE(start(second, {}, "second.log"));
  EXPECT_EQ(exitCodeAfter(second), 0) << log("second.log");
  EXPECT_TRUE(waitFor([&] { return wmState(window) == NormalState && mapped(window); })) << log("first.log");

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(first), 0) << log("first.log");
  wm.stop();
}

// A second start while the first is still starting up, here held at reading its configuration
// file (a pipe the test writes only later): the first owns its show-window event from the moment
// it holds the instance lock, so the second's request waits there and restores the window once
// the first is up.
TEST_F(ProgramTest, ASecondStartWhileTheFirstIsStartingUpRestoresItsWindow) {
  const std::string openbox = test_support::findProgram("openbox");
  if (openbox.empty()) GTEST_SKIP() << "openbox is not installed";
  ChildProcess wm;
  ASSERT_TRUE(startWindowManager(wm, openbox));

  const std::string config = folder_.file("program/remote_client.json");
  const std::string config_text = test_support::readFile(config);
  ASSERT_TRUE(folder_.writeFile("program/remote_client.json.next", config_text));
  ASSERT_EQ(unlink(config.c_str()), 0);
  ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
  ChildProcess first;
  ASSERT_TRUE(start(first, {"--minimized"}, "first.log"));
  // Opening the pipe for writing returns once the first has opened it to read.
  std::future<int> writer = std::async(std::launch::async, [&] { return open(config.c_str(), O_WRONLY | O_CLOEXEC); });
  if (writer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    close(open(config.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the writer's open return
    close(writer.get());
    FAIL() << "the first start never read its configuration\n" << log("first.log");
  }
  const int pipe_fd = writer.get();
  ASSERT_GE(pipe_fd, 0);

  ChildProcess second;
  ASSERT_TRUE(start(second, {}, "second.log"));
  EXPECT_EQ(exitCodeAfter(second), 0) << log("second.log");

  // Later reads find the file itself; the one waiting gets the same text from the pipe.
  ASSERT_EQ(rename(folder_.file("program/remote_client.json.next").c_str(), config.c_str()), 0);
  EXPECT_EQ(write(pipe_fd, config_text.data(), config_text.size()), static_cast<ssize_t>(config_text.size()));
  close(pipe_fd);

  Window window = 0;
  EXPECT_TRUE(waitFor([&] {
    window = mainWindowOf(first.pid());
    return window != 0 && wmState(window) == NormalState && mapped(window);
  })) << "the second start went unheard: the window stayed minimised\n" << log("first.log");

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(first), 0) << log("first.log");
  wm.stop();
}

TEST_F(ProgramTest, HostStartsHiddenOnceAndEndsOnTheSharedValueClose) {
  ChildProcess host;
  ASSERT_TRUE(start(host, {"--unattended"}, "host.log"));
  Window window = 0;
  ASSERT_TRUE(waitFor([&] { return (window = mainWindowOf(host.pid())) != 0; })) << log("host.log");
  EXPECT_FALSE(mapped(window));

  ChildProcess second;
  ASSERT_TRUE(start(second, {"--host"}, "second.log"));
  EXPECT_EQ(exitCodeAfter(second), 0) << log("second.log");
  EXPECT_FALSE(mapped(window));

  // The host leaves start at logon alone.
  struct stat info;
  EXPECT_NE(stat(folder_.file("home/.config/autostart/Tovrela.desktop").c_str(), &info), 0);

  // A controller runs beside the host.
  ChildProcess controller;
  ASSERT_TRUE(start(controller, {}, "controller.log"));
  EXPECT_TRUE(waitFor([&] { return mapped(mainWindowOf(controller.pid())); })) << log("controller.log");

  ASSERT_EQ(platform::postExitCloseToProcess(host.pid(), display_.name()), 0);
  EXPECT_EQ(exitCodeAfter(host), 0) << log("host.log");
  EXPECT_TRUE(controller.running());
  kill(controller.pid(), SIGINT);
  EXPECT_EQ(exitCodeAfter(controller), 0) << log("controller.log");
}

// A remote_client.json cut short (a copy that stopped half-way) leaves every setting at its
// default; the program says so where a user looks, in app.log and on standard error, instead of
// failing later to reach an account service it has no address for.
TEST_F(ProgramTest, AConfigurationFileThatDoesNotParseIsReported) {
  ASSERT_TRUE(folder_.writeFile("program/remote_client.json",
                                R"({"account": {"api_base_url": "https://127.0.0.1:1"},
                                    "resident": {"keep_awake": )"));
  ChildProcess controller;
  ASSERT_TRUE(start(controller, {}, "controller.log"));
  const std::string app_log = folder_.file("data/Tovrela/logs/app.log");
  const std::string warning = "[app] remote_client.json: failed to parse " + folder_.file("program/remote_client.json");
  ASSERT_TRUE(waitFor([&] { return mapped(mainWindowOf(controller.pid())); })) << log("controller.log");
  EXPECT_TRUE(waitFor([&] { return test_support::readFile(app_log).find(warning) != std::string::npos; }))
      << log("controller.log");
  EXPECT_NE(test_support::readFile(folder_.file("controller.log")).find(warning), std::string::npos)
      << log("controller.log");
  kill(controller.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(controller), 0) << log("controller.log");
}

// The X server going away under the running program (the session ended, the server was killed)
// ends it at once with its log line and exit code 1, in either role: no abort and no crash from
// its threads' connections breaking all at once.
TEST_F(ProgramTest, EndsWithALogLineWhenItsXServerGoesAway) {
  const std::vector<std::vector<std::string>> roles = {{}, {"--host"}};
  for (const auto& args : roles) {
    const std::string role = args.empty() ? "controller" : "host";
    if (!display_.running()) {
      TOVRELA_START_OR_SKIP(display_.start(1280, 1024));
      env_["DISPLAY"] = display_.name();
      x_ = display_.openConnection();
      ASSERT_NE(x_, nullptr);
    }
    ChildProcess program;
    ASSERT_TRUE(start(program, args, role + ".log"));
    ASSERT_TRUE(waitFor([&] { return mainWindowOf(program.pid()) != 0; })) << log(role + ".log");
    ASSERT_TRUE(waitFor([&] {
      return test_support::readFile(folder_.file("data/Tovrela/logs/app.log")).find(args.empty() ? "Tovrela 启动"
                                                                                                : "Tovrela 常驻启动") !=
             std::string::npos;
    })) << log(role + ".log");
    // Our own connection goes first: Xlib would end this test as well.
    XCloseDisplay(x_);
    x_ = nullptr;
    display_.stop();
    EXPECT_EQ(exitCodeAfter(program), 1) << role << "\n" << log(role + ".log");
    const std::string output = test_support::readFile(folder_.file(role + ".log"));
    EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
    EXPECT_EQ(output.find("Resource deadlock"), std::string::npos) << output;
    const std::string app_log = test_support::readFile(folder_.file("data/Tovrela/logs/app.log"));
    EXPECT_NE(app_log.find(std::string(args.empty() ? "] " : "] [host] ") +
                           "[ui] lost the connection to the X server"),
              std::string::npos)
        << app_log;
  }
}

// Quitting while the start-up update check waits, on a feed server that accepts and never answers
// or on a name lookup that never ends, ends the program cleanly within its bound: exit code 0, no
// request thread left running past the program's wait for it (it says so when one is), no
// sanitizer report. The lookup case runs the program with a name server that never answers as its
// only one, so every name it looks up hangs.
TEST_F(ProgramTest, QuitsPromptlyWhileTheUpdateCheckWaits) {
  // The longest the program's own waits for its threads may take together at exit (update
  // check and account client 2 s each, the relay's handlers 6 s); a wait for a stuck thread that
  // is not bounded shows as the name server's 30 s.
  constexpr auto kExitBound = std::chrono::seconds(10);
  const std::string pki = folder_.makeSubdir("pki");
  std::string error;
  auto authority = tovrela_tools::makeTestAuthority(pki, "test-authority", &error);
  ASSERT_TRUE(authority) << error;
  auto certificate = tovrela_tools::issueCertificate(*authority, pki, {}, &error);
  ASSERT_TRUE(certificate) << error;
  env_["TOVRELA_EXTRA_CA_FILE"] = authority->certificatePemPath;
  // Accepts the check's request and never answers; notes how the program closed it.
  enum class FeedClose { kOpen, kByTheProgram, kByItsEnd };
  std::atomic<FeedClose> feed_close{FeedClose::kOpen};
  tovrela_tools::ScriptedHttpServer feed;
  const tovrela_tools::ScriptedHttpServer::TlsIdentity tls{certificate->certificatePemPath,
                                                           certificate->privateKeyPemPath};
  ASSERT_TRUE(feed.start([&](const tovrela_tools::ScriptedRequest&, tovrela_tools::ScriptedConnection& connection) {
    if (connection.waitForClose()) {
      feed_close = connection.closedWithNotify() ? FeedClose::kByTheProgram : FeedClose::kByItsEnd;
    }
  }, &tls, &error)) << error;
  test_support::UnansweredNameServer names;
  const test_support::StartStatus names_status = names.start(folder_.path());

  const struct {
    const char* label;
    bool lookupHangs;
  } cases[] = {{"feed", false}, {"lookup", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.lookupHangs && !names_status.ok()) {
      ASSERT_TRUE(names_status.toolMissing()) << names_status.message();
      std::cout << "lookup case skipped: " << names_status.message() << std::endl;
      continue;
    }
    const std::string host = c.lookupHangs ? "updates.unanswered.test" : "127.0.0.1:" + std::to_string(feed.port());
    ASSERT_TRUE(folder_.writeFile("program/remote_client.json",
                                  R"({"account": {"api_base_url": "https://127.0.0.1:1"},
                                      "resident": {"keep_awake": "0"}, "update": {"host": ")" + host + R"("}})"));
    const std::string log_name = std::string(c.label) + ".log";
    ChildProcess controller;
    ChildOptions options;
    options.argv = c.lookupHangs ? names.wrapCommand({program_}) : std::vector<std::string>{program_};
    options.env = env_;
    options.log_path = folder_.file(log_name);
    ASSERT_TRUE(controller.start(options, &error)) << error;
    if (c.lookupHangs) {
      ASSERT_TRUE(names.waitForQuery("updates.unanswered.test", std::chrono::seconds(60))) << log(log_name);
    } else {
      ASSERT_TRUE(feed.waitForRequests(feed.requests().size() + 1, std::chrono::seconds(60))) << log(log_name);
    }
    ASSERT_TRUE(controller.running()) << log(log_name);

    const auto quit = std::chrono::steady_clock::now();
    kill(controller.pid(), SIGTERM);
    const bool ended = controller.waitForExit(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - quit;
    ASSERT_TRUE(ended) << log(log_name);
    std::cout << c.label << ": ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after SIGTERM" << std::endl;
    EXPECT_LT(took, kExitBound) << log(log_name);
    EXPECT_EQ(exitCodeAfter(controller), 0) << log(log_name);
    if (!c.lookupHangs) {
      ASSERT_TRUE(feed.waitForIdle(std::chrono::seconds(60)));
      EXPECT_TRUE(feed_close == FeedClose::kByTheProgram)
          << (feed_close == FeedClose::kOpen ? "the feed request's connection never closed"
                                             : "the feed request was still open when the program ended")
          << "\n" << log(log_name);
    }
    const std::string output = test_support::readFile(folder_.file(log_name));
    for (const char* report : {"still running after", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "WARNING: ThreadSanitizer", "terminate called"}) {
      EXPECT_EQ(output.find(report), std::string::npos) << report << "\n" << log(log_name);
    }
  }
  feed.stop();
}

// The controller signs in by typing into its window against the account-service fixture, and its
// engine comes online on the fixture's peer server through the program's own relay; after it
// ended, the host instance on the same folders comes online with the stored account session.
TEST_F(ProgramTest, ControllerSignsInAndThenTheHostComesOnlineWithTheStoredSession) {
  const std::string pki = folder_.makeSubdir("pki");
  std::string error;
  auto authority = tovrela_tools::makeTestAuthority(pki, "test-authority", &error);
  ASSERT_TRUE(authority) << error;
  auto certificate = tovrela_tools::issueCertificate(*authority, pki, {}, &error);
  ASSERT_TRUE(certificate) << error;
  tovrela_tools::AccountServiceFixture service;
  ASSERT_TRUE(service.start(*certificate, &error)) << error;
  const tovrela_tools::HeaderList json = {{"Content-Type", "application/json"}};
  service.script("POST /v1/auth/password",
                 {{200,
                   R"({"access_token":"access-1","refresh_token":"refresh-1","expires_in":3600,)"
                   R"("signaling":{"api_key":"key-1"},)"
                   R"("user":{"id":"u1","name":"Ann","email":"ann@example.com","email_verified":true}})",
                   json}});
  service.script("POST /v1/devices/register", {{200, R"({"ok":true})", json}});
  service.script("GET /v1/devices", {{200, R"({"devices":[]})", json}});
  service.script("POST /v1/devices/heartbeat", {{200, "{}", json}});
  ASSERT_TRUE(folder_.writeFile("program/remote_client.json",
                                R"({"account": {"api_base_url": ")" + service.origin() +
                                    R"("}, "resident": {"keep_awake": "0"}})"));
  env_["TOVRELA_EXTRA_CA_FILE"] = authority->certificatePemPath;

  ChildProcess controller;
  ASSERT_TRUE(start(controller, {}, "controller.log"));
  Window main = 0;
  ASSERT_TRUE(waitFor([&] { return mapped(main = mainWindowOf(controller.pid())); })) << log("controller.log");
  // The window sits at the screen's origin (no window manager): the entry page's sign-in button,
  // then the login page's fields, at 96 DPI.
  auto click = [&](int x, int y) {
    XTestFakeMotionEvent(x_, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
  };
  auto type = [&](const std::string& ascii) {
    for (char c : ascii) {
      const KeySym keysym = c == '@' ? XK_at : c == '.' ? XK_period : c == '-' ? XK_minus
                                                                  : XStringToKeysym(std::string(1, c).c_str());
      const KeyCode code = XKeysymToKeycode(x_, keysym);
      const bool shift = XkbKeycodeToKeysym(x_, code, 0, 0) != keysym;
      const KeyCode shift_code = XKeysymToKeycode(x_, XK_Shift_L);
      if (shift) XTestFakeKeyEvent(x_, shift_code, True, CurrentTime);
      XTestFakeKeyEvent(x_, code, True, CurrentTime);
      XTestFakeKeyEvent(x_, code, False, CurrentTime);
      if (shift) XTestFakeKeyEvent(x_, shift_code, False, CurrentTime);
      XSync(x_, False);
    }
  };
  // A field is typed into once it holds the focus, over its whole text selected: keys of an
  // attempt that came before the page was drawn leave nothing behind (a wrong address would show
  // an error, which moves the fields).
  auto fill = [&](int x, int y, const std::string& text) {
    click(x, y);
    if (!waitFor([&] { return focusWithin(main, x, y); }, std::chrono::seconds(5))) return false;
    const KeyCode control = XKeysymToKeycode(x_, XK_Control_L);
    XTestFakeKeyEvent(x_, control, True, CurrentTime);
    type("a");
    XTestFakeKeyEvent(x_, control, False, CurrentTime);
    type(text);
    return true;
  };
  // Each attempt starts from the entry page's button (on the login page that spot is plain text),
  // so a click that came before the page was drawn is simply made again.
  bool signed_in = false;
  for (int attempt = 0; attempt < 20 && !signed_in; ++attempt) {
    click(538, 520);
    if (!fill(560, 313, "ann@example.com") || !fill(560, 390, "secret-password")) continue;
    const KeyCode enter = XKeysymToKeycode(x_, XK_Return);
    XTestFakeKeyEvent(x_, enter, True, CurrentTime);
    XTestFakeKeyEvent(x_, enter, False, CurrentTime);
    XSync(x_, False);
    signed_in = service.waitForRequests("POST /v1/auth/password", 1, std::chrono::seconds(3));
  }
  ASSERT_TRUE(signed_in) << log("controller.log");
  EXPECT_TRUE(service.peerServer().waitForPeerCount(1, std::chrono::seconds(60))) << log("controller.log");

  // The pairing code is set in its dialog (five digits leave it open), then access is allowed.
  const KeyCode enter = XKeysymToKeycode(x_, XK_Return);
  click(324, 541);
  Window dialog = 0;
  ASSERT_TRUE(waitFor([&] { return (dialog = mappedWindowOfClass("TovrelaPairingCode")) != 0; })) << log("controller.log");
  // Typing starts once the dialog's field has the keyboard focus.
  ASSERT_TRUE(waitFor([&] { return focusWithin(dialog); })) << log("controller.log");
  type("24681");
  XTestFakeKeyEvent(x_, enter, True, CurrentTime);
  XTestFakeKeyEvent(x_, enter, False, CurrentTime);
  type("0");
  XTestFakeKeyEvent(x_, enter, True, CurrentTime);
  XTestFakeKeyEvent(x_, enter, False, CurrentTime);
  XSync(x_, False);
  ASSERT_TRUE(waitFor([&] { return mappedWindowOfClass("TovrelaPairingCode") == 0; })) << log("controller.log");
  // The access switch tells the service at once, whichever way it went: a click that came before
  // the home page was drawn again is made again; the controller ends only once access is allowed.
  auto heartbeats = [&](bool allowed_only) {
    size_t count = 0;
    for (const auto& request : service.requests("POST /v1/devices/heartbeat"))
      count += !allowed_only || tvl::Json::parse(request.body).getBool("allow_access", false) ? 1 : 0;
    return count;
  };
  const size_t heartbeats_before = heartbeats(false), allowed_before = heartbeats(true);
  for (int attempt = 0; attempt < 10 && heartbeats(false) == heartbeats_before; ++attempt) {
    click(331, 483);
    waitFor([&] { return heartbeats(false) > heartbeats_before; }, std::chrono::seconds(3));
  }
  ASSERT_TRUE(waitFor([&] { return heartbeats(true) > allowed_before; }))
      << "awaited a heartbeat with access allowed after the access switch was clicked; "
      << heartbeats(false) - heartbeats_before << " heartbeats came, none allowing access\n" << log("controller.log");

  kill(controller.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(controller), 0) << log("controller.log");
  const size_t sign_ins = service.requests("GET /sign_in").size();
  ASSERT_GE(sign_ins, 1u);

  // The host instance on the same folders signs in with the stored account session.
  ChildProcess host;
  ASSERT_TRUE(start(host, {"--host"}, "host.log"));
  EXPECT_TRUE(service.waitForRequests("GET /sign_in", sign_ins + 1, std::chrono::seconds(60))) << log("host.log");
  // It registered as reachable: access allowed with a pairing code set.
  const auto registrations = service.requests("POST /v1/devices/register");
  ASSERT_GE(registrations.size(), 2u);
  EXPECT_TRUE(tvl::Json::parse(registrations.back().body).getBool("allow_access", false)) << registrations.back().body;
  kill(host.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(host), 0) << log("host.log");
  service.stop();
}

}  // namespace
