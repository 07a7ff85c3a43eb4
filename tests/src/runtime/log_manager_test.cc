/*
 * Checks when the log manager opens, keeps, switches and skips its log file, and which lines reach
 * it. The tests write a configuration, create a manager of their own, send lines through
 * `RTC_LOG`, then flush and read the file back. Whether logging is on can be decided by the
 * application, by the configuration or by remote settings; `localLogState()` shows the outcome: 0
 * off, 1 on, 2 switched off by application or configuration.
 */
#include "runtime/log_manager.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "runtime/internal_config.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// A log manager of the test's own, so decisions made here do not stick to the process's one.
class OwnLogManager : public LogManager {
 public:
  // Being public, these two let a test create a manager on the stack, with its decisions gone at
  // the end of the scope.
  OwnLogManager() = default;
  ~OwnLogManager() = default;
};

class LogManagerTest : public ::testing::Test {
 protected:
  // The tests search the log file for plain text, so encryption has to be off. The configuration
  // reader is shared by the whole process, which is why `TearDown` clears the path before the
  // temporary folder disappears.
  void SetUp() override { useConfig(R"({"log": {"encrypt": false}})"); }
  void TearDown() override { InternalConfig::instance().setPath(""); }

  void useConfig(const std::string& json) {
    const std::string path = config_.file("internal.json");
    std::ofstream(path) << json;
    InternalConfig::instance().setPath(path);
  }
  static std::string fileText(LogManager& manager) {
    // Lines may still be on their way to the file, so flush before reading; without it a search
    // could miss a line that was logged.
    manager.flush(60000);
    return test_support::readFile(manager.currentLogFilePath());
  }

  test_support::TempDir config_{"log-config"};
  test_support::TempDir logs_{"log-manager"};
};

// "none" in the configuration still lets errors through, and an unknown or absent level means
// warning. `setLogLevel(rtc::LS_NONE)` in the next test is different: it silences errors too.
TEST_F(LogManagerTest, ConfiguredLevelDecidesWhatReachesTheFile) {
  struct Case {
    const char* level;  // [log].level; null: absent
    int expected;
    bool infoWritten;
    bool errorWritten;
  };
  const Case cases[] = {
      {"verbose", rtc::LS_VERBOSE, true, true}, {"info", rtc::LS_INFO, true, true},
      {"warning", rtc::LS_WARNING, false, true}, {"error", rtc::LS_ERROR, false, true},
      {"none", rtc::LS_ERROR, false, true},      {"loud", rtc::LS_WARNING, false, true},
      {nullptr, rtc::LS_WARNING, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "(absent)");
    // A folder for each row keeps lines of earlier rows out of the search. It is declared before
    // the manager, so the manager is destroyed first.
    test_support::TempDir logs("log-level");
    useConfig(std::string(R"({"log": {"enabled": true, "encrypt": false)") +
              (c.level ? std::string(R"(, "level": ")") + c.level + "\"" : "") + "}}");
    OwnLogManager manager;
    ASSERT_TRUE(manager.initFileLogging(logs.path(), 5));
    EXPECT_EQ(manager.localLogState(), 1);
    EXPECT_EQ(manager.getLogLevel(), c.expected);
    RTC_LOG(LS_INFO) << "info line for the level table";
    RTC_LOG(LS_ERROR) << "error line for the level table";
    const std::string text = fileText(manager);
    EXPECT_EQ(text.find("info line for the level table") != std::string::npos, c.infoWritten);
    EXPECT_EQ(text.find("error line for the level table") != std::string::npos, c.errorWritten);
  }
}

TEST_F(LogManagerTest, LevelNoneKeepsTheSinkButWritesNothing) {
  OwnLogManager manager;
  manager.setLocalLogEnabled(true);
  ASSERT_TRUE(manager.initFileLogging(logs_.path(), 5));
  manager.setLogLevel(rtc::LS_NONE);
  RTC_LOG(LS_ERROR) << "error while the level is none";
  EXPECT_FALSE(manager.currentLogFilePath().empty());
  EXPECT_EQ(fileText(manager).find("error while the level is none"), std::string::npos);
  manager.setLogLevel(rtc::LS_INFO);
  RTC_LOG(LS_INFO) << "info once the level is back";
  EXPECT_NE(fileText(manager).find("info once the level is back"), std::string::npos);
}

TEST_F(LogManagerTest, LocalSwitchOffSkipsTheFileUntilSwitchedOn) {
  useConfig("{}");  // a [log] section without "enabled" would switch logging on
  OwnLogManager manager;
  EXPECT_EQ(manager.localLogState(), 0);
  // Being switched off is no failure: the call returns true, opens nothing and remembers the
  // folder. That is how `setLocalLogEnabled(true)` can open a file there later without another
  // init.
  EXPECT_TRUE(manager.initFileLogging(logs_.path(), 5));
  EXPECT_TRUE(manager.currentLogFilePath().empty());
  EXPECT_EQ(manager.logDirectory(), logs_.path());

  manager.setLocalLogEnabled(true);
  const std::string path = manager.currentLogFilePath();
  ASSERT_EQ(path.rfind(logs_.path() + "/tovrela_", 0), 0u) << path;
  // The application decided: the remote settings no longer count.
  manager.applyRemoteLogSettings(false, "error");
  EXPECT_EQ(manager.localLogState(), 1);

  // Stopping closes the file but leaves the switch on. Setting the switch to on again is then no
  // change, so it does not open a file.
  manager.stopFileLogging();
  EXPECT_TRUE(manager.currentLogFilePath().empty());
  manager.setLocalLogEnabled(true);  // already on: nothing reopens
  EXPECT_TRUE(manager.currentLogFilePath().empty());

  manager.setLocalLogEnabled(false);
  EXPECT_EQ(manager.localLogState(), 2);
}

TEST_F(LogManagerTest, ConfigurationSwitchWinsOverRemoteSettings) {
  useConfig(R"({"log": {"enabled": false, "encrypt": false}})");
  OwnLogManager manager;
  EXPECT_TRUE(manager.initFileLogging(logs_.path(), 5));
  EXPECT_EQ(manager.localLogState(), 2);
  manager.applyRemoteLogSettings(true, "verbose");
  EXPECT_EQ(manager.localLogState(), 2);
  EXPECT_TRUE(manager.currentLogFilePath().empty());
}

// The new file is opened before the old one is given up, so a failed switch never leaves the
// process without a log. The blocker is a regular file, so no folder can be created below it.
TEST_F(LogManagerTest, SecondInitKeepsTheFileForTheSameFolderAndSwitchesOnlyAfterTheNewOpened) {
  OwnLogManager manager;
  manager.setLocalLogEnabled(true);
  ASSERT_TRUE(manager.initFileLogging(logs_.path(), 5));
  const std::string first = manager.currentLogFilePath();
  ASSERT_TRUE(manager.initFileLogging(logs_.path(), 5));
  EXPECT_EQ(manager.currentLogFilePath(), first);

  // A folder below a regular file cannot be made: the current log stays.
  ASSERT_TRUE(logs_.writeFile("blocker", "x"));
  test_support::LogCapture log;
  EXPECT_FALSE(manager.initFileLogging(logs_.file("blocker") + "/sub", 5));
  EXPECT_EQ(manager.currentLogFilePath(), first);
  EXPECT_TRUE(log.contains("StreamingManager: cannot open log file in " + logs_.file("blocker") +
                           "/sub, keeping current log " + first));

  test_support::TempDir other("log-other");
  ASSERT_TRUE(manager.initFileLogging(other.path(), 5));
  const std::string second = manager.currentLogFilePath();
  EXPECT_EQ(second.rfind(other.path() + "/tovrela_", 0), 0u) << second;
  RTC_LOG(LS_WARNING) << "only in the second file";
  EXPECT_NE(fileText(manager).find("only in the second file"), std::string::npos);
  EXPECT_EQ(test_support::readFile(first).find("only in the second file"), std::string::npos);
}

// The first flush runs before any file is open and must return although it is given a long wait.
TEST_F(LogManagerTest, FlushIsANoOpWithoutSinkAndReturnsAtOnceWithoutWait) {
  OwnLogManager manager;
  manager.flush(60000);
  manager.setLocalLogEnabled(true);
  ASSERT_TRUE(manager.initFileLogging(logs_.path(), 5));
  manager.flush(0);
  RTC_LOG(LS_WARNING) << "flushed on request";
  EXPECT_NE(fileText(manager).find("flushed on request"), std::string::npos);
}

}  // namespace
}  // namespace halvo
