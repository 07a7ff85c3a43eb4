// The test program's internal configuration (see test_config.h); no tests of its own.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/src/diagnostics/test_config.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;

// A static inside the function is made on first use, so it does not depend on the order in which
// files are initialised.
std::string& configFile() {
  static std::string path;
  return path;
}

class ConfigEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/diagnostics-config-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    fs::create_directories(root_ + "/TovrelaSDK");
    configFile() = root_ + "/TovrelaSDK/halvo_sdk_internal.json";
    std::ofstream(configFile()) << "{}";
    setenv("TOVRELA_PROGRAMDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  std::string root_;
};

// Registered during static initialisation, ahead of the test run; gtest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ConfigEnvironment());

}  // namespace

// The temporary stream closes at the end of the statement, so the settings are on disk when the
// constructor returns.
TestConfig::TestConfig(const std::string& json) { std::ofstream(configFile(), std::ios::trunc) << json; }

TestConfig::~TestConfig() { std::ofstream(configFile(), std::ios::trunc) << "{}"; }

}  // namespace halvo::diagnostics
