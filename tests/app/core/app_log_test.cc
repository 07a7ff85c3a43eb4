#include "app/core/app_log.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/core/app_config.h"
#include "app/core/app_mode.h"
#include "tests/support/temp_known_folders.h"

namespace tvl {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct tm someTime() {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

class AppLogTest : public test_support::TempKnownFolders {
 protected:
  void TearDown() override {
    appConfig() = AppConfig();
    setHostMode(false);
    TempKnownFolders::TearDown();
  }
};

TEST_F(AppLogTest, HeaderIsTheLocalTimeAndTheHostPrefix) {
  EXPECT_EQ(formatAppLogHeader(someTime(), false), "[2024-03-07 09:05:03] ");
  EXPECT_EQ(formatAppLogHeader(someTime(), true), "[2024-03-07 09:05:03] [host] ");
}

TEST_F(AppLogTest, ControllerAndHostAppendToOneFileWithCrLfLines) {
  const std::string folder = root_ + "/logs";
  {
    AppLogFile controller(folder);
    AppLogFile host(folder);
    ASSERT_TRUE(controller.valid());
    ASSERT_TRUE(host.valid());
    controller.write("[app] Tovrela 启动", someTime(), false);
    host.write("[input] typing 3 UTF-16 chars", someTime(), true);
    controller.write("", someTime(), false);
  }
  const std::string expected =
      "[2024-03-07 09:05:03] [app] Tovrela 启动\r\n"
      "[2024-03-07 09:05:03] [host] [input] typing 3 UTF-16 chars\r\n"
      "[2024-03-07 09:05:03] \r\n";
  EXPECT_EQ(readAll(folder + "/app.log"), expected);

  // A later process keeps what is there.
  AppLogFile later(folder);
  later.write("again", someTime(), false);
  EXPECT_EQ(readAll(folder + "/app.log"), expected + "[2024-03-07 09:05:03] again\r\n");
}

TEST_F(AppLogTest, OnlyTheLastFolderLevelIsCreatedWhenOpening) {
  AppLogFile missing_parent(root_ + "/absent/logs");
  EXPECT_FALSE(missing_parent.valid());
  missing_parent.write("dropped", someTime(), false);
  EXPECT_FALSE(isFolder(root_ + "/absent"));
}

TEST_F(AppLogTest, LogFolderIsTheConfiguredOneElseUnderLocalAppData) {
  EXPECT_EQ(logDirectory(), data_ + "/Tovrela/logs");
  EXPECT_TRUE(isFolder(data_ + "/Tovrela/logs"));
  EXPECT_EQ(appLogFolder(), data_ + "/Tovrela/logs");

  appConfig().logDir = root_ + "/configured/deeper";
  EXPECT_EQ(logDirectory(), root_ + "/configured/deeper");
  EXPECT_FALSE(isFolder(root_ + "/configured"));
}

TEST_F(AppLogTest, ProcessLogOpensOnceAndMarksHostLines) {
  // The only test that writes through the process-wide log: it opens on first use, here.
  const std::string folder = root_ + "/process-logs";
  appConfig().logDir = folder;
  setHostMode(true);
  appLog("first");
  appLogText("second");
  appLogText(nullptr);
  logTransfer("sent 3 files");
  appConfig().logDir = root_ + "/elsewhere";
  setHostMode(false);
  appLog("third");

  std::string text = readAll(folder + "/app.log");
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> bodies;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\r');
    ASSERT_GE(line.size(), 23u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line.substr(20, 2), "] ");
    bodies.push_back(line.substr(22, line.size() - 23));
  }
  const std::vector<std::string> expected = {
      "[host] first", "[host] second", "[host] ", "[host] [transfer] sent 3 files", "third"};
  EXPECT_EQ(bodies, expected);
  EXPECT_FALSE(isFolder(root_ + "/elsewhere"));
}

}  // namespace
}  // namespace tvl
