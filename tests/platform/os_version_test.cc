#include "platform/os_version.h"

#include <gtest/gtest.h>

namespace platform_test {
namespace {

TEST(OsVersionTest, SystemNameAndTheReleasesLeadingThreeNumbers) {
  struct Case {
    const char* system;
    const char* release;
    const char* expected;
  };
  const Case cases[] = {
      {"Linux", "6.1.0-18-amd64", "Linux 6.1.0"},
      {"Linux", "6.12.9+bpo-amd64", "Linux 6.12.9"},
      {"Linux", "5.15.153.1-microsoft-standard-WSL2", "Linux 5.15.153"},
      {"Linux", "6.1", "Linux 6.1.0"},
      {"Linux", "6.1-rc3", "Linux 6.1.0"},
      {"Linux", "6", "Linux 6.0.0"},
      {"Linux", "6.", "Linux 6.0.0"},
      {"Linux", "", "Linux 0.0.0"},
      {"Linux", "unknown", "Linux 0.0.0"},
      {"FreeBSD", "14.0-RELEASE", "FreeBSD 14.0.0"},
      {"", "6.1.0", "Linux 6.1.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::formatOsVersion(c.system, c.release), c.expected) << c.system << " " << c.release;
  }
}

}  // namespace
}  // namespace platform_test
