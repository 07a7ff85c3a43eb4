/*
 * Runs real programs such as sh and sleep to check how child processes are started, watched and
 * ended. One-shot runs go through runTool and probeTool, which hand back a finished result.
 * Longer-lived children go through a ChildProcess, which is started, then waited for or stopped,
 * and then asked for its wait status. The 20 second limits are only upper bounds for things that
 * should happen quickly, while the limits of 200 and 300 milliseconds are meant to run out. Sleeps
 * of 60 or 1000 seconds far exceed these limits, so a child that ends in time was ended by a
 * signal.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads one line from `fd`, waiting at most `timeout`.
std::string readLine(int fd, milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // One byte is read at a time so that nothing after the newline is taken from the pipe. The time
  // left is worked out anew for each byte, so a slow writer cannot stretch the total wait. On
  // timeout, end of file or error the caller gets what has arrived so far, without a newline.
  while (line.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    // The check for zero or less has to come before poll, which takes a negative timeout as "wait
    // forever".
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

TEST(RunToolTest, CapturesOutputOfBothStreamsAndTheExitCode) {
  // A program that runs and then fails still counts as started; the exit code carries the failure.
  // The two streams are searched separately, so their order in the output does not matter.
  ToolResult result = runTool({"sh", "-c", "echo to-out; echo to-err >&2; exit 3"});
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.output.find("to-out"), std::string::npos);
  EXPECT_NE(result.output.find("to-err"), std::string::npos);
}

TEST(RunToolTest, PassesEnvironmentChanges) {
  // The variable is set here so that the child would inherit it; otherwise an empty second bracket
  // would not show that std::nullopt removes it.
  setenv("TOVRELA_TEST_REMOVED", "still here", 1);
  ToolResult result =
      runTool({"sh", "-c", "echo \"[$TOVRELA_TEST_SET][$TOVRELA_TEST_REMOVED]\""},
              {{"TOVRELA_TEST_SET", "value"}, {"TOVRELA_TEST_REMOVED", std::nullopt}});
  // Done before the ASSERT, which leaves the test on failure and would let the variable reach
  // later tests.
  unsetenv("TOVRELA_TEST_REMOVED");
  ASSERT_TRUE(result.ok()) << result.output;
  EXPECT_EQ(result.output, "[value][]\n");
}

TEST(RunToolTest, ReportsAMissingProgramAsNotStarted) {
  ToolResult result = runTool({"tovrela-no-such-program"});
  EXPECT_FALSE(result.started);
  EXPECT_NE(result.output.find("not found"), std::string::npos);
}

TEST(RunToolTest, KillsAToolThatOutlivesItsTimeout) {
  ToolResult result = runTool({"sleep", "60"}, {}, milliseconds(200));
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.ok());
}

TEST(RunToolTest, DoesNotWaitForGrandchildrenHoldingTheOutput) {
  // The background sleep inherits the shell's output and keeps it open for 60 seconds. Waiting for
  // end of file would hit the 20 second limit, and ok() would fail.
  ToolResult result = runTool({"sh", "-c", "sleep 60 & echo done"}, {}, seconds(20));
  EXPECT_TRUE(result.ok()) << result.output;
  EXPECT_EQ(result.output, "done\n");
}

// A probe that runs out of time on a busy machine must fail the test, not skip it as a missing tool.
TEST(ProbeToolTest, TellsAMissingToolFromASlowOne) {
  EXPECT_TRUE(probeTool({"true"}, "missing").ok());
  // A probe that runs but exits with a failure is reported like a missing tool, with the caller's
  // message as the text.
  const StartStatus failed = probeTool({"false"}, "the tool is not installed");
  EXPECT_TRUE(failed.toolMissing());
  EXPECT_EQ(failed.message(), "the tool is not installed");
  EXPECT_TRUE(probeTool({"tovrela-no-such-program"}, "missing").toolMissing());
  const StartStatus slow = probeTool({"sleep", "60"}, "sleep is not installed", milliseconds(200));
  EXPECT_EQ(slow.code(), StartStatus::Code::kFailed);
  EXPECT_NE(slow.message().find("no answer"), std::string::npos) << slow.message();
}

struct GroupCase {
  const char* name;
  const char* script;  // starts two background children, then says "ready" on fd $1
};

class ChildProcessGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ChildProcessGroupTest, StopEndsTheWholeProcessGroup) {
  int ready[2];
  // With O_CLOEXEC neither end survives exec by itself, so the script can have the write end only
  // because inherit_fds names it.
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ChildOptions options;
  // After "sh -c script" the next argument becomes $0, so the descriptor number arrives as $1.
  options.argv = {"sh", "-c", GetParam().script, "sh", std::to_string(ready[1])};
  options.inherit_fds = {ready[1]};
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start(options, &error)) << error;
  // While this copy of the write end is open, the read end cannot report end of file, and a script
  // that died early would cost the full 20 seconds.
  close(ready[1]);
  EXPECT_EQ(readLine(ready[0], seconds(20)), "ready\n");
  close(ready[0]);
  const pid_t group = child.processGroup();
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(processGroupAlive(group));

  // An ignored signal stays ignored across fork and exec, so in the IgnoresTerm case the sleeps
  // outlast SIGTERM too and only SIGKILL can end the group.
  child.stop(milliseconds(300));
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(processGroupAlive(group));
}

// The ready pipe is named by its path: a shell redirects to descriptors 0 to 9 only.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildProcessGroupTest,
    ::testing::Values(GroupCase{"EndsOnTerm", "sleep 1000 & sleep 1000 & echo ready >/proc/self/fd/$1; wait"},
                      // Children that ignore SIGTERM are killed once the grace time is over.
                      GroupCase{"IgnoresTerm",
                                "trap '' TERM; sh -c \"trap '' TERM; sleep 1000\" & "
                                "sleep 1000 & echo ready >/proc/self/fd/$1; wait"}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

TEST(ChildProcessTest, ReportsTheExitStatusOfALeaderThatEnds) {
  ChildOptions options;
  options.argv = {"sh", "-c", "exit 5"};
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start(options, &error)) << error;
  ASSERT_TRUE(child.waitForExit(seconds(20)));
  ASSERT_TRUE(child.waitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*child.waitStatus()));
  EXPECT_EQ(WEXITSTATUS(*child.waitStatus()), 5);
}

TEST(ChildProcessTest, FailsToStartAMissingProgram) {
  ChildOptions options;
  options.argv = {"tovrela-no-such-program"};
  ChildProcess child;
  std::string error;
  EXPECT_FALSE(child.start(options, &error));
  EXPECT_FALSE(child.started());
  EXPECT_NE(error.find("tovrela-no-such-program"), std::string::npos);
}

TEST(ChildProcessTest, WritesOutputToTheLogFile) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/tovrela-child-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ChildOptions options;
  options.argv = {"sh", "-c", "echo logged; echo also >&2"};
  options.log_path = path;
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start(options, &error)) << error;
  ASSERT_TRUE(child.waitForExit(seconds(20)));
  std::string log = readFile(path);
  unlink(path);
  EXPECT_EQ(log, "logged\nalso\n");
}

// The nice value reaches the program itself, not only the forked copy of the test.
TEST(ChildProcessTest, StartsTheProgramAtTheNiceValueAsked) {
  char path[] = "/tmp/tovrela-child-nice-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const int own = getpriority(PRIO_PROCESS, 0);
  ChildOptions options;
  // Field 19 of the stat file is the nice value. Cutting at spaces works because the program name,
  // field 2, is "(sh)" and has no space in it.
  options.argv = {"sh", "-c", "cut -d' ' -f19 /proc/$$/stat"};
  options.log_path = path;
  // 19 is the highest nice value: a test running at 0 asks for 3, one at 18 asks for 19. Going up
  // needs no privilege.
  options.nice = std::min(own + 3, 19);
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start(options, &error)) << error;
  ASSERT_TRUE(child.waitForExit(seconds(20)));
  const std::string log = readFile(path);
  unlink(path);
  EXPECT_EQ(log, std::to_string(*options.nice) + "\n") << "the test runs at " << own;
}

// A test that dies must not leave its servers running: the kernel kills them with the thread
// that started them.
TEST(ChildProcessTest, DiesWithTheThreadThatStartedIt) {
  ChildProcess child;
  // The ChildProcess outlives the thread, so neither its destructor nor a stop() can be what ends
  // the sleep.
  std::thread starter([&] {
    ChildOptions options;
    options.argv = {"sleep", "1000"};
    std::string error;
    ASSERT_TRUE(child.start(options, &error)) << error;
  });
  starter.join();
  EXPECT_TRUE(child.waitForExit(seconds(20)));
  ASSERT_TRUE(child.waitStatus().has_value());
  EXPECT_TRUE(WIFSIGNALED(*child.waitStatus()));
  EXPECT_EQ(WTERMSIG(*child.waitStatus()), SIGKILL);
}

TEST(ProcessesWithCommandLineTest, FindsAProcessByAnArgument) {
  // An argument of this run's own: another run of the suite on the machine may look at the same time.
  const std::string seconds = "1000." + std::to_string(getpid());
  ChildOptions options;
  options.argv = {"sleep", seconds};
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.start(options, &error)) << error;
  // For a test with pid 4321 the text is "sleep 1000.4321". Comparing with a list of one also
  // fails if any further process is matched.
  std::vector<pid_t> found = processesWithCommandLine("sleep " + seconds);
  EXPECT_EQ(found, std::vector<pid_t>{child.pid()});
  child.stop();
  EXPECT_TRUE(processesWithCommandLine("sleep " + seconds).empty());
}

}  // namespace
}  // namespace test_support
