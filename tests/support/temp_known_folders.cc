/*
 * Builds the folder tree first and then redirects the environment through one ScopedEnv, which
 * TearDown() uses to undo the changes, those of the test included.
 */
#include "tests/support/temp_known_folders.h"

#include <sys/stat.h>

namespace test_support {

void TempKnownFolders::SetUp() {
  ASSERT_TRUE(dir_.valid());
  root_ = dir_.path();
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  program_data_ = root_ + "/programdata";
  config_ = root_ + "/config";
  data_ = root_ + "/data";
  home_ = root_ + "/home";
  runtime_ = root_ + "/run";
  ASSERT_EQ(mkdir(program_data_.c_str(), 0755), 0);
  // Not left to the umask: children of another account read it.
  ASSERT_EQ(chmod(program_data_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
  setEnv("TOVRELA_PROGRAMDATA", program_data_);
  setEnv("XDG_CONFIG_HOME", config_);
  setEnv("XDG_DATA_HOME", data_);
  setEnv("XDG_RUNTIME_DIR", runtime_);
  setEnv("HOME", home_);
  // Set after dir_ was made, so dir_ lies in the outer temp folder while each TempDir made later
  // in the test lands inside root_.
  setEnv("TMPDIR", root_);
}

void TempKnownFolders::TearDown() { env_.restore(); }

void TempKnownFolders::setEnv(const std::string& name, const std::optional<std::string>& value) {
  env_.set(name, value);
}

}  // namespace test_support
