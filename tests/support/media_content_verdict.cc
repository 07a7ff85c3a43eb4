/*
 * Reports one content verdict to gtest and, when the environment names a folder, to files there.
 * The verdict text goes to stdout and the test's properties first, then the folder gets one file
 * per test and path, with a second .rerun file for a run not judged. Failures come last: goals
 * missed at any load are raised in either case, the remaining ones only for a judged run.
 */
#include "tests/support/media_content_verdict.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "gtest/gtest.h"

namespace test_support {
namespace {

// A file name of the test and the path, without the characters a name cannot hold.
std::string fileName(const std::string& test, const std::string& what) {
  std::string name = test + "." + what;
  // Spaces and slashes become underscores, so the result stays one file directly in the folder:
  // test "Suite.Name" with "at ben" gives "Suite.Name.at_ben".
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!plain) c = '_';
  }
  return name;
}

}  // namespace

bool holdContent(const std::string& what, const ContentVerdict& verdict) {
  // Null while no test is running, hence the fallback name.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "unknown";
  std::cout << "[ content  ] " << name << " " << what << ": " << verdict.describe() << "\n";
  ::testing::Test::RecordProperty("verdict " + what, verdict.describe());
  if (const char* folder = std::getenv("TOVRELA_CONTENT_VERDICTS"); folder != nullptr && *folder != '\0') {
    std::ofstream line(std::string(folder) + "/" + fileName(name, what));
    line << name << " " << what << ": ";
    if (verdict.judged) {
      line << (verdict.passed() ? "judged, passed" : "judged, failed");
    } else {
      line << "not judged:";
      for (const std::string& cap : verdict.beyond_caps) line << " " << cap << ";";
      if (!verdict.missed_at_any_load.empty()) line << " failed at any load;";
      // How to run the test again, alone: the program, its folder and the test (scripts/test runs
      // a test not judged once more).
      char program[PATH_MAX] = {};
      char folder_now[PATH_MAX] = {};
      // readlink writes no terminating null, so the string below is built from the returned
      // length.
      const ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
      if (length > 0 && getcwd(folder_now, sizeof(folder_now)) != nullptr) {
        std::ofstream again(std::string(folder) + "/" + fileName(name, what) + ".rerun");
        again << std::string(program, static_cast<size_t>(length)) << "\t" << folder_now << "\t" << name << "\n";
      }
    }
    line << "\n";
  }
  // ADD_FAILURE does not leave the function, so one run lists each missed goal.
  for (const std::string& missed : verdict.missed_at_any_load) ADD_FAILURE() << what << ": " << missed;
  if (!verdict.judged) return false;
  for (const std::string& missed : verdict.missed) ADD_FAILURE() << what << ": " << missed;
  return true;
}

}  // namespace test_support
