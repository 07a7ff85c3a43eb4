/*
 * Checks that repeated changes to a variable that existed and to one that did not are undone when
 * the ScopedEnv leaves its scope.
 */
#include "tests/support/scoped_env.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace test_support {
namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScopedEnvTest, RestoresWhatEachVariableHeldBeforeItsFirstChange) {
  setenv("TOVRELA_TEST_SET_BEFORE", "before", 1);
  unsetenv("TOVRELA_TEST_UNSET_BEFORE");
  {
    ScopedEnv scoped("TOVRELA_TEST_SET_BEFORE", std::nullopt);
    scoped.set("TOVRELA_TEST_UNSET_BEFORE", "first");
    // The value saved for this name stays nullopt: saving "first" here would break the last check
    // below.
    scoped.set("TOVRELA_TEST_UNSET_BEFORE", "second");
    scoped.set("TOVRELA_TEST_SET_BEFORE", "changed");
    EXPECT_EQ(env("TOVRELA_TEST_SET_BEFORE"), "changed");
    EXPECT_EQ(env("TOVRELA_TEST_UNSET_BEFORE"), "second");
  }
  EXPECT_EQ(env("TOVRELA_TEST_SET_BEFORE"), "before");
  EXPECT_EQ(env("TOVRELA_TEST_UNSET_BEFORE"), std::nullopt);
  unsetenv("TOVRELA_TEST_SET_BEFORE");
}

}  // namespace
}  // namespace test_support
