#include "service/host_service.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/host/display/privacy_layout.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/host_exit.h"
#include "platform/named_event.h"
#include "platform/randr_topology.h"
#include "platform/registry_store.h"
#include "platform/user_context.h"
#include "service/service_log.h"
#include "tests/service/service_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/session_leader.h"
#include "tests/support/temp_known_folders.h"
#include "tests/support/test_display.h"
#include "tests/support/xorg_dummy_display.h"

namespace tvl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using service_test::FakeHost;
using service_test::kLongWait;
using service_test::milliseconds;

TEST(LaunchDelayTest, FastExitsBackOffAndALongRunResetsTheCount) {
  struct Step {
    int64_t ran;
    int64_t delay;
    unsigned count;
  };
  const std::vector<Step> steps = {
      {10000, 3000, 1},   {10000, 6000, 2},   {10000, 12000, 3},  {59999, 24000, 4},  {0, 48000, 5},
      {10000, 96000, 6},  {10000, 192000, 7}, {10000, 300000, 8}, {10000, 300000, 9}, {60000, 3000, 0},
      {10000, 3000, 1},   {120000, 3000, 0},
  };
  unsigned count = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(nextLaunchDelay(steps[i].ran, &count), steps[i].delay) << "step " << i;
    EXPECT_EQ(count, steps[i].count) << "step " << i;
  }
}

TEST(ServiceLogTest, LinesHaveMillisecondsAndCrLfAndLongMessagesAreCutAtACharacter) {
  struct tm when = {};
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 14;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 7;
  EXPECT_EQ(formatServiceLogLine(when, 42, "设备ID = x"), "[2026-12-14 09:05:07.042] 设备ID = x\r\n");
  // 510 ASCII bytes and a 3-byte character: the character does not fit whole and goes.
  const std::string long_message = std::string(510, 'a') + "启" + "tail";
  const std::string line = formatServiceLogLine(when, 0, long_message);
  EXPECT_EQ(line, "[2026-12-14 09:05:07.000] " + std::string(510, 'a') + "\r\n");
}

// The service object on a thread of its own, with the fake host as "Tovrela", a copy of the
// real program for its helpers, a scripted clock and the test's notify socket.
class HostServiceLoopTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    bin_ = root_ + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    ASSERT_TRUE(service_test::copyProgram(TOVRELA_SERVICE_PROGRAM, bin_ + "/TovrelaHostService"));
    ASSERT_TRUE(service_test::copyProgram(TOVRELA_FAKE_HOST_PROGRAM, bin_ + "/Tovrela"));
    session_file_ = root_ + "/console-session";
    hosts_ = std::make_unique<service_test::FakeHostServer>(root_ + "/hosts.sock");
    notify_ = std::make_unique<service_test::NotifyListener>(root_ + "/notify.sock");
    setEnv(platform::kConsoleSessionFileVariable, session_file_);
    setEnv("TOVRELA_FAKE_HOST_SOCKET", hosts_->path());
    setEnv("NOTIFY_SOCKET", notify_->path());
    setDisplayRegistry(nullptr);
  }

  void TearDown() override {
    if (service_) {
      service_->control(ServiceControl::kStop);
      // Whatever timed wait the loop is in runs out, so the stop goes through.
      while (result_.wait_for(milliseconds(0)) != std::future_status::ready) {
        clock_.elapse(20000, milliseconds(200));
        clock_.elapse(30000, milliseconds(200));
      }
    }
    service_.reset();
    closeServiceLog();
    setDisplayRegistry(nullptr);
    TempKnownFolders::TearDown();
  }

  void writeSession(const std::string& id, const std::string& display, const std::string& extra_key = "",
                    const std::string& extra_value = "") {
    std::map<std::string, std::string> fields = {{"id", id}, {"uid", "65534"}, {"type", "x11"}, {"display", display}};
    if (!extra_key.empty()) fields[extra_key] = extra_value;
    ASSERT_TRUE(service_test::writeSessionFile(session_file_, fields));
  }

  void startService() {
    HostServiceOptions options;
    options.hostProgram = bin_ + "/Tovrela";
    options.selfProgram = self_program_.empty() ? bin_ + "/TovrelaHostService" : self_program_;
    options.logFolder = bin_ + "/logs";
    options.polkitRuleFiles = {root_ + "/50-tovrela-host-service.rules"};
    options.clock = &clock_;
    service_ = std::make_unique<HostService>(options);
    result_ = std::async(std::launch::async, [this] { return service_->run(); });
  }

  // The next host: the loop's launch delay `delay` runs out first.
  std::unique_ptr<FakeHost> launchAfter(int64_t delay) {
    if (!clock_.elapse(delay)) return nullptr;
    return hosts_->next();
  }

  bool serviceEnded() { return result_.wait_for(kLongWait) == std::future_status::ready; }

  std::string log() { return service_test::readText(bin_ + "/logs/tovrelasvc.log"); }

  std::string bin_;
  std::string self_program_;
  std::string session_file_;
  std::unique_ptr<service_test::FakeHostServer> hosts_;
  std::unique_ptr<service_test::NotifyListener> notify_;
  service_test::ScriptedClock clock_;
  std::unique_ptr<HostService> service_;
  std::future<int> result_;
};

TEST_F(HostServiceLoopTest, FirstLaunchAfter3sThenBackOffThatALongRunResets) {
  writeSession("c1", ":93");
  startService();
  ASSERT_TRUE(notify_->waitFor("READY=1"));
  // Nothing is launched before the first delay has run out.
  ASSERT_TRUE(clock_.elapse(3000));
  std::unique_ptr<FakeHost> host = hosts_->next();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->hello["arg"], "--host");
  EXPECT_EQ(host->hello["uid"], "0");
  EXPECT_EQ(clock_.timedWaits(), std::vector<int64_t>({3000}));

  // Runs of 10 s, 10 s, 10 s, 60 s, 10 s: delays 3000, 6000, 12000, then 3000 and 3000 again.
  const std::vector<std::pair<int64_t, int64_t>> runs = {
      {10000, 3000}, {10000, 6000}, {10000, 12000}, {60000, 3000}, {10000, 3000}};
  size_t launches = 1;
  for (const auto& [ran, delay] : runs) {
    // The host can connect before the loop has noted its start: the run counts from the watch.
    ASSERT_TRUE(clock_.waitUntilUntimedWaits(launches));
    clock_.advance(ran);
    ASSERT_TRUE(host->send("exit 3"));
    host = launchAfter(delay);
    ASSERT_TRUE(host) << "after a run of " << ran;
    ++launches;
  }
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("exit=0x00000003 ran=10000ms"));
  EXPECT_THAT(text, HasSubstr("被控端 1 次快速退出,3000ms 后重拉"));
  EXPECT_THAT(text, HasSubstr("被控端 2 次快速退出,6000ms 后重拉"));
  EXPECT_THAT(text, HasSubstr("被控端 3 次快速退出,12000ms 后重拉"));
  EXPECT_THAT(text, Not(HasSubstr("被控端 4 次")));
  EXPECT_THAT(text, HasSubstr("ran=60000ms"));
  // The count started again after the long run.
  const size_t long_run = text.find("ran=60000ms");
  EXPECT_NE(text.find("被控端 1 次快速退出,3000ms 后重拉", long_run), std::string::npos);
  // Without the polkit rule installed the service says so.
  EXPECT_THAT(text, HasSubstr("给交互用户开启动权限失败, err=2"));
}

TEST_F(HostServiceLoopTest, UserQuitExitCodeStopsTheServiceWithoutANewHost) {
  writeSession("c1", ":93");
  ASSERT_TRUE(service_test::writeSessionFile(root_ + "/50-tovrela-host-service.rules", {}));
  startService();
  std::unique_ptr<FakeHost> host = launchAfter(3000);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->send("exit " + std::to_string(platform::kUserQuitExitCode)));
  EXPECT_TRUE(notify_->waitFor("STOPPING=1"));
  ASSERT_TRUE(serviceEnded());
  EXPECT_EQ(result_.get(), 0);
  service_.reset();
  EXPECT_EQ(hosts_->next(milliseconds(0)), nullptr);
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("被控端要求退出,服务随之停止"));
  EXPECT_THAT(text, HasSubstr("==== TovrelaHostService 停止 ===="));
  EXPECT_THAT(text, Not(HasSubstr("给交互用户开启动权限失败")));
}

TEST_F(HostServiceLoopTest, WithoutAnXSessionNothingIsLaunchedAndTheLoopRetriesEvery3s) {
  ASSERT_TRUE(service_test::writeSessionFile(session_file_, {{"id", "w1"}, {"uid", "65534"}, {"type", "wayland"}}));
  startService();
  ASSERT_TRUE(clock_.elapse(3000));
  ASSERT_TRUE(clock_.elapse(3000));
  // Two cycles over and the third waiting: none launched a host.
  ASSERT_TRUE(clock_.waitUntilWaiting(3000));
  EXPECT_EQ(hosts_->next(milliseconds(0)), nullptr);
  EXPECT_EQ(clock_.timedWaits(), std::vector<int64_t>({3000, 3000, 3000}));
  writeSession("c2", ":93");
  std::unique_ptr<FakeHost> host = launchAfter(3000);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->hello["display"], ":93");
}

TEST_F(HostServiceLoopTest, StaleQuitSignalOfAnEarlierRunDoesNotStopANewRun) {
  // An earlier service that died with the quit event set.
  pid_t earlier = test_support::forkChild([] {
    std::unique_ptr<platform::NamedEvent> event;
    if (platform::NamedEvent::create(platform::kUserQuitEventName, &event) != 0) return 10;
    if (platform::NamedEvent::signal(platform::kUserQuitEventName) != 0) return 11;
    _exit(0);
  });
  ASSERT_EQ(test_support::waitChild(earlier), 0);
  writeSession("c1", ":93");
  startService();
  std::unique_ptr<FakeHost> host = launchAfter(3000);
  ASSERT_TRUE(host);
  // Still serving: the next exit brings the next host.
  ASSERT_TRUE(host->send("exit 0"));
  host = launchAfter(3000);
  ASSERT_TRUE(host);
  EXPECT_THAT(log(), Not(HasSubstr("用户在 Tovrela 里点了退出")));
}

TEST_F(HostServiceLoopTest, HungHelperIsKilledAfter30sAndTheHostThenByForce) {
  // A helper that never ends: the fake host in its place waits for orders.
  self_program_ = bin_ + "/Tovrela";
  writeSession("c1", ":93");
  startService();
  std::unique_ptr<FakeHost> host = launchAfter(3000);
  ASSERT_TRUE(host);
  service_->control(ServiceControl::kStop);
  std::unique_ptr<FakeHost> helper = hosts_->next();
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->hello["arg"], "--terminate");
  ASSERT_TRUE(clock_.elapse(30000));
  EXPECT_TRUE(helper->waitClosed());
  EXPECT_TRUE(host->waitClosed());
  ASSERT_TRUE(serviceEnded());
  service_.reset();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("helper \"--terminate " + host->hello["pid"] + "\" did not end within 30s, killed"));
  EXPECT_THAT(text, HasSubstr("被控端未在 20s 内退出,强制结束 pid=" + host->hello["pid"]));
}

class HostServiceXvfbTest : public HostServiceLoopTest {
 protected:
  void SetUp() override {
    HostServiceLoopTest::SetUp();
    if (HasFatalFailure()) return;
    test_support::StartStatus status = display_.start(320, 240);
    if (status.toolMissing()) GTEST_SKIP() << status.message();
    ASSERT_TRUE(status.ok()) << status.message();
  }
  test_support::XvfbDisplay display_;
};

TEST_F(HostServiceXvfbTest, QuitEventClosesTheHostThroughTerminateAndStopsTheService) {
  writeSession("c1", display_.name());
  startService();
  std::unique_ptr<FakeHost> host = launchAfter(3000);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->waitFor("window"));
  ASSERT_TRUE(host->send("quit"));
  EXPECT_EQ(host->waitFor("quit rc="), "quit rc=0");
  EXPECT_TRUE(notify_->waitFor("STOPPING=1"));
  EXPECT_TRUE(host->waitFor("closed"));
  ASSERT_TRUE(serviceEnded());
  EXPECT_EQ(result_.get(), 0);
  service_.reset();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("用户在 Tovrela 里点了退出,关闭被控端并停止服务"));
  EXPECT_THAT(text, Not(HasSubstr("强制结束")));
}

TEST_F(HostServiceXvfbTest, HostThatIgnoresTheCloseIsKilledAfter20s) {
  writeSession("c1", display_.name());
  startService();
  std::unique_ptr<FakeHost> host = launchAfter(3000);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->waitFor("window"));
  ASSERT_TRUE(host->send("ignore"));
  ASSERT_TRUE(host->waitFor("ignoring"));
  service_->control(ServiceControl::kStop);
  EXPECT_TRUE(host->waitFor("close-ignored"));
  ASSERT_TRUE(clock_.elapse(20000));
  EXPECT_TRUE(host->waitClosed());
  ASSERT_TRUE(serviceEnded());
  service_.reset();
  EXPECT_THAT(log(), HasSubstr("被控端未在 20s 内退出,强制结束 pid=" + host->hello["pid"]));
}

TEST_F(HostServiceXvfbTest, ConsoleChangeRestartsTheHostInTheNewSession) {
  writeSession("c1", display_.name(), "xauthority", "/first/Xauthority");
  startService();
  std::unique_ptr<FakeHost> first = launchAfter(3000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->waitFor("window"));
  EXPECT_EQ(first->hello["xauthority"], "/first/Xauthority");
  writeSession("c2", display_.name(), "xauthority", "/second/Xauthority");
  EXPECT_TRUE(first->waitFor("closed"));
  std::unique_ptr<FakeHost> second = launchAfter(3000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hello["xauthority"], "/second/Xauthority");
  EXPECT_THAT(log(), HasSubstr("控制台会话已切换,重启被控端"));
}

// Holds every inotify_init1 call that a thread other than the service's own makes (seccomp's
// user notification), until release(): a thread the service starts then sets up no inotify
// watch before the test lets it, as when that thread is slow to first run. Calls of the
// service's own thread go on at once. install() runs on the thread that then runs the service;
// the rest on the test thread.
class InotifySetUpHold {
 public:
  InotifySetUpHold() : stop_fd_(eventfd(0, EFD_CLOEXEC)) {}
  ~InotifySetUpHold() {
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof(one)) != sizeof(one)) ADD_FAILURE() << "the hold's stop failed";
    if (supervisor_.joinable()) supervisor_.join();
    if (listener_ >= 0) close(listener_);
    close(stop_fd_);
  }

  // Filters the calling thread and the threads and processes it starts from now on; 0, or the
  // errno value of the failure.
  int install() {
#if defined(__x86_64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init1, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    const int listener = static_cast<int>(
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0) return errno;
    listener_ = listener;
    const pid_t own = gettid();
    supervisor_ = std::thread([this, own] { supervise(own); });
    return 0;
#else
    return ENOSYS;
#endif
  }

  // The calls held so far, and every later one, go on.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    for (uint64_t id : held_) resume(id);
    held_.clear();
  }

 private:
  void supervise(pid_t own) {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
      seccomp_notif call;
      memset(&call, 0, sizeof(call));
      if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;  // its caller went away
      std::lock_guard<std::mutex> lock(mutex_);
      if (released_ || static_cast<pid_t>(call.pid) == own) {
        resume(call.id);
      } else {
        held_.push_back(call.id);
      }
    }
  }

  void resume(uint64_t id) {
    seccomp_notif_resp answer;
    memset(&answer, 0, sizeof(answer));
    answer.id = id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }

  const int stop_fd_;
  int listener_ = -1;
  std::thread supervisor_;
  std::mutex mutex_;
  bool released_ = false;         // guarded by mutex_
  std::vector<uint64_t> held_;    // guarded by mutex_
};

// The hold outlives the service, which the fixture's tear-down stops.
class HostServiceWatchTest : public HostServiceXvfbTest {
 protected:
  InotifySetUpHold hold_;
};

// A console change right after the first launch has read the console session, while a watcher
// thread of the service has not yet run: the watch was set up before the launch, so the change
// is seen and the host moves to the new session.
TEST_F(HostServiceWatchTest, AConsoleChangeBeforeTheWatcherThreadFirstRunsIsSeen) {
  writeSession("c1", display_.name(), "xauthority", "/first/Xauthority");
  HostServiceOptions options;
  options.hostProgram = bin_ + "/Tovrela";
  options.selfProgram = bin_ + "/TovrelaHostService";
  options.logFolder = bin_ + "/logs";
  options.polkitRuleFiles = {root_ + "/50-tovrela-host-service.rules"};
  options.clock = &clock_;
  service_ = std::make_unique<HostService>(options);
  std::promise<int> installed;
  std::future<int> filter = installed.get_future();
  result_ = std::async(std::launch::async, [this, &installed] {
    const int error = hold_.install();
    installed.set_value(error);
    return error != 0 ? error : service_->run();
  });
  if (const int error = filter.get()) {
    service_.reset();
    GTEST_SKIP() << "seccomp user notification is not available here: " << strerror(error);
  }
  std::unique_ptr<FakeHost> first = launchAfter(3000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->waitFor("window"));
  writeSession("c2", display_.name(), "xauthority", "/second/Xauthority");
  hold_.release();
  ASSERT_TRUE(first->waitFor("closed")) << "the console change went unseen";
  std::unique_ptr<FakeHost> second = launchAfter(3000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hello["xauthority"], "/second/Xauthority");
}

TEST_F(HostServiceLoopTest, MarkerLeftBehindMakesTheHelperRestoreTheDummyLayout) {
  test_support::XorgDummyDisplay display;
  test_support::StartStatus status = display.start({{800, 600}, {640, 480}});
  if (status.toolMissing()) GTEST_SKIP() << status.message();
  ASSERT_TRUE(status.ok()) << status.message();
  {
    // The privacy screen's saved layout, then a layout with DUMMY1 off, as a killed host leaves it.
    std::unique_ptr<platform::DisplayTopology> topology = platform::DisplayTopology::open(display.name());
    ASSERT_TRUE(topology);
    platform::DisplaySnapshot saved;
    ASSERT_TRUE(topology->query(true, &saved));
    ASSERT_EQ(saved.paths.size(), 2u);
    ASSERT_TRUE(writeRestoreMarker(saved, false));
  }
  ASSERT_TRUE(display.disableOutput("DUMMY1"));
  writeSession("c1", display.name());
  startService();
  std::unique_ptr<FakeHost> host = launchAfter(3000);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->send("exit 0"));
  // The next cycle starts only after the helper ran.
  ASSERT_TRUE(clock_.elapse(3000));
  bool dummy1_on = false;
  for (const test_support::OutputState& output : display.outputs()) {
    if (output.name == "DUMMY1") dummy1_on = output.enabled && output.width == 640 && output.height == 480;
  }
  EXPECT_TRUE(dummy1_on);
  EXPECT_FALSE(privacyRestoreMarkerExists());
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("privacy restore marker present after host exit, restoring display layout"));
  EXPECT_THAT(text, HasSubstr("[vdd] restoring layout: 2 path(s)"));
  EXPECT_THAT(text, Not(HasSubstr("display restore helper failed")));
}

// The real program as systemd runs it: its own notify socket, SIGTERM as the stop.
class HostServiceProgramTest : public HostServiceXvfbTest {};

TEST_F(HostServiceProgramTest, ServesUnderANotifySocketRunsTheHostInTheSessionAndStopsOnSigterm) {
  if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  // The session leader holds the session's XAUTHORITY.
  test_support::ChildProcess leader;
  std::string error;
  ASSERT_TRUE(test_support::startSessionLeader(leader, root_ + "/user-home/.Xauthority", &error)) << error;
  const std::string user_home = root_ + "/user-home";
  ASSERT_EQ(mkdir(user_home.c_str(), 0755), 0);
  ASSERT_EQ(chown(user_home.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(service_test::writeSessionFile(session_file_, {{"id", "4"},
                                                             {"uid", "65534"},
                                                             {"type", "x11"},
                                                             {"display", display_.name()},
                                                             {"home", user_home},
                                                             {"leader", std::to_string(leader.pid())}}));
  test_support::ChildProcess service;
  test_support::ChildOptions service_options;
  service_options.argv = {bin_ + "/TovrelaHostService"};
  service_options.log_path = root_ + "/service.out";
  ASSERT_TRUE(service.start(service_options, &error)) << error;
  ASSERT_TRUE(notify_->waitFor("READY=1"));
  std::unique_ptr<FakeHost> host = hosts_->next();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->hello["uid"], "0");
  EXPECT_EQ(host->hello["display"], display_.name());
  EXPECT_EQ(host->hello["xauthority"], user_home + "/.Xauthority");
  ASSERT_TRUE(host->waitFor("window"));

  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  EXPECT_TRUE(notify_->waitFor("STOPPING=1"));
  EXPECT_TRUE(host->waitFor("closed"));
  ASSERT_TRUE(service.waitForExit(kLongWait));
  ASSERT_TRUE(service.waitStatus());
  EXPECT_TRUE(WIFEXITED(*service.waitStatus()));
  EXPECT_EQ(WEXITSTATUS(*service.waitStatus()), 0);
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("==== TovrelaHostService 启动 ===="));
  EXPECT_THAT(text, HasSubstr("设备ID = "));
  EXPECT_THAT(text, HasSubstr("被控端已以 SYSTEM 身份启动, pid=" + host->hello["pid"] + " session=4"));
  EXPECT_THAT(text, HasSubstr("==== TovrelaHostService 停止 ===="));
}

TEST(ServiceUnitTest, SystemdAcceptsTheConfiguredUnit) {
  const std::string analyze = test_support::findProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is missing";
  test_support::ToolResult result = test_support::runTool({analyze, "verify", TOVRELA_SERVICE_UNIT});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
  const std::string unit = service_test::readText(TOVRELA_SERVICE_UNIT);
  for (const std::string& line : {std::string("Type=notify"), std::string("KillMode=mixed"),
                                  std::string("WantedBy=multi-user.target"),
                                  std::string("ExecStart=") + TOVRELA_SERVICE_PROGRAM}) {
    EXPECT_THAT(unit, HasSubstr(line));
  }
}

}  // namespace
}  // namespace tvl
