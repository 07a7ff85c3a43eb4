#include "platform/user_context.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/session_leader.h"
#include "tests/support/temp_known_folders.h"

namespace platform {
namespace {

constexpr uid_t kNobody = 65534;

class UserContextTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    session_file_ = root_ + "/console";
    setEnv(kConsoleSessionFileVariable, session_file_);
  }
  void describe(const std::string& text) {
    std::ofstream file(session_file_ + ".new", std::ios::trunc);
    file << text;
    file.close();
    ASSERT_EQ(rename((session_file_ + ".new").c_str(), session_file_.c_str()), 0);
  }
  static std::string contents(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string session_file_;
};

TEST_F(UserContextTest, SessionFileGivesTheConsoleAndTheLeaderItsXauthority) {
  test_support::ChildProcess leader;
  std::string error;
  ASSERT_TRUE(test_support::startSessionLeader(leader, "/home/u/.Xauthority", &error)) << error;
  describe("id=7\nuid=65534\ntype=x11\ndisplay=:5\nhome=" + home_ + "\nleader=" +
           std::to_string(leader.pid()) + "\n");
  std::optional<ConsoleSession> session = consoleSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->id, "7");
  EXPECT_EQ(session->uid, kNobody);
  EXPECT_EQ(session->display, ":5");
  EXPECT_EQ(session->xauthority, "/home/u/.Xauthority");
  EXPECT_EQ(session->home, home_);
  EXPECT_EQ(session->userName, "nobody");
  // The console user's settings folder follows the described session too.
  EXPECT_EQ(userContext().consoleUserConfigFolder(), home_ + "/.config");

  // Only an X11 session has a display for the host.
  describe("id=8\nuid=65534\ntype=wayland\ndisplay=:5\n");
  session = consoleSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->display, "");

  for (const char* broken : {"uid=65534\ntype=x11\n", "id=9\ntype=x11\n", "id=9\nuid=-1\n"}) {
    describe(broken);
    EXPECT_FALSE(consoleSession()) << broken;
  }
  ASSERT_EQ(unlink(session_file_.c_str()), 0);
  EXPECT_FALSE(consoleSession());
}

TEST_F(UserContextTest, MonitorSeesTheSessionFileReplaced) {
  describe("id=1\nuid=0\ntype=x11\ndisplay=:1\n");
  std::unique_ptr<ConsoleMonitor> monitor = ConsoleMonitor::create();
  ASSERT_TRUE(monitor);
  describe("id=2\nuid=0\ntype=x11\ndisplay=:1\n");
  pollfd polled = {monitor->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&polled, 1, 60000), 1);
  monitor->flush();
  EXPECT_EQ(consoleSession()->id, "2");
}

class RootUserContextTest : public UserContextTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    UserContextTest::SetUp();
    shared_ = root_ + "/shared";
    ASSERT_EQ(mkdir(shared_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 0777), 0);
    user_home_ = root_ + "/user-home";
    ASSERT_EQ(mkdir(user_home_.c_str(), 0755), 0);
    ASSERT_EQ(chown(user_home_.c_str(), kNobody, kNobody), 0);
    describe("id=3\nuid=65534\ntype=x11\ndisplay=:42\nxauthority=/x/auth\nruntime_dir=/run/user/65534\nhome=" +
             user_home_ + "\n");
  }
  int finish(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string shared_;
  std::string user_home_;
};

TEST_F(RootUserContextTest, LaunchesAsRootOrAsTheUserWithTheSessionEnvironment) {
  std::optional<ConsoleSession> session = consoleSession();
  ASSERT_TRUE(session);
  setEnv("NOTIFY_SOCKET", "/run/systemd/notify");
  const std::string script =
      "id -u > \"$0\"; echo \"$DISPLAY|$XAUTHORITY|$XDG_RUNTIME_DIR|$HOME|$NOTIFY_SOCKET|$(pwd)\" >> \"$0\"; "
      "ps -o pgid= -p $$ | tr -d ' ' >> \"$0\"; echo $$ >> \"$0\"";
  for (bool as_user : {false, true}) {
    const std::string out = shared_ + (as_user ? "/user" : "/root");
    pid_t pid = -1;
    ASSERT_EQ(launchInSession(*session, {{"/bin/sh", "-c", script, out}, as_user}, &pid), 0);
    ASSERT_EQ(finish(pid), 0);
    std::istringstream lines(contents(out));
    std::string uid, environment, group, self;
    std::getline(lines, uid);
    std::getline(lines, environment);
    std::getline(lines, group);
    std::getline(lines, self);
    EXPECT_EQ(uid, as_user ? "65534" : "0");
    const std::string home = as_user ? user_home_ : home_;
    const std::string cwd = as_user ? user_home_ : std::filesystem::current_path().string();
    EXPECT_EQ(environment, ":42|/x/auth|/run/user/65534|" + home + "||" + cwd) << as_user;
    // A process group of its own, so that the service can end it as a whole.
    EXPECT_EQ(group, self);
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, as_user ? kNobody : 0u);
  }
  pid_t pid = -1;
  EXPECT_EQ(launchInSession(*session, {{root_ + "/missing-program"}, false}, &pid), ENOENT);
  EXPECT_EQ(pid, -1);

  // Standard output into the caller's pipe; no other descriptor of the caller reaches the program.
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  SessionLaunch listing{{"/bin/sh", "-c", "id -u; ls /proc/self/fd | wc -l"}, true, pipe_fds[1]};
  ASSERT_EQ(launchInSession(*session, listing, &pid), 0);
  close(pipe_fds[1]);
  std::string output;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  EXPECT_EQ(finish(pid), 0);
  // 0, 1, 2 and the one ls opens to list them.
  EXPECT_EQ(output, "65534\n4\n");
}

TEST_F(RootUserContextTest, AsUserGuardActsForTheUserOnItsThreadOnly) {
  const std::string secret = root_ + "/root-only";
  {
    std::ofstream file(secret);
    file << "secret";
  }
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  std::optional<ConsoleSession> session = consoleSession();
  ASSERT_TRUE(session);

  int created_uid = -1, secret_error = 0, other_thread_error = -1;
  // A thread that exists before the guard keeps root's rights while the guard holds (threads
  // started under it inherit its credentials).
  std::promise<void> go;
  std::thread other([&, started = go.get_future()]() mutable {
    started.wait();
    const int other_fd = open(secret.c_str(), O_RDONLY);
    other_thread_error = other_fd >= 0 ? 0 : errno;
    if (other_fd >= 0) close(other_fd);
  });
  {
    AsUserGuard guard(*session);
    EXPECT_TRUE(guard.active()) << guard.error();
    const int fd = open((shared_ + "/made").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    EXPECT_GE(fd, 0) << errno;
    if (fd >= 0) {
      struct stat info;
      fstat(fd, &info);
      created_uid = static_cast<int>(info.st_uid);
      close(fd);
    }
    if (open(secret.c_str(), O_RDONLY) < 0) secret_error = errno;
    go.set_value();
    other.join();
  }
  EXPECT_EQ(created_uid, static_cast<int>(kNobody));
  EXPECT_EQ(secret_error, EACCES);
  EXPECT_EQ(other_thread_error, 0);
  // The guard's end gives the thread back its own rights.
  const int fd = open(secret.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

}  // namespace
}  // namespace platform
