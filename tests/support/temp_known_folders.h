#ifndef TOVRELA_TESTS_SUPPORT_TEMP_KNOWN_FOLDERS_H_
#define TOVRELA_TESTS_SUPPORT_TEMP_KNOWN_FOLDERS_H_

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// Points ProgramData, RoamingAppData, LocalAppData, the runtime folder, HOME and TMPDIR into a
// fresh folder and restores the previous environment afterwards, so no test touches the real
// system folders. Only ProgramData and HOME are made; the rest are left for the code under test.
class TempKnownFolders : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets (or, with nullopt, removes) an environment variable until TearDown.
  void setEnv(const std::string& name, const std::optional<std::string>& value);

  std::string root_;          // mode 0755 so that a child running as another account can reach ProgramData
  std::string program_data_;  // TOVRELA_PROGRAMDATA
  std::string config_;        // XDG_CONFIG_HOME
  std::string data_;          // XDG_DATA_HOME
  std::string home_;
  std::string runtime_;       // XDG_RUNTIME_DIR

 private:
  TempDir dir_{"known-folders"};
  ScopedEnv env_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_TEMP_KNOWN_FOLDERS_H_
