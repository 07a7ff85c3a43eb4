#include "platform/named_object.h"

#include <errno.h>
#include <sys/un.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/test_environment.h"

namespace platform_test {
namespace {

using platform::internal::NamedObjectPath;
using platform::internal::objectFileName;
using platform::internal::resolveNamedObject;

TEST(NamedObjectFileNameTest, EscapesEverythingThatCouldLeaveTheFolder) {
  struct Case {
    std::string name;
    std::string file;
  };
  const Case cases[] = {
      {"TovrelaClient", "TovrelaClient"},
      {"Tovrela.ShowWindow", "Tovrela.ShowWindow"},
      {"a-b_c", "a-b_c"},
      {"..", "%2E."},
      {".hidden", "%2Ehidden"},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
      {"a\\b", "a%5Cb"},
      {"50%", "50%25"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"名", "%E5%90%8D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(objectFileName(c.name, 255), c.file) << c.name;
  }
}

TEST(NamedObjectFileNameTest, DistinctNamesGiveDistinctFiles) {
  const std::string names[] = {"a/b", "a%2Fb", "a_b", "A/b", ".a", "%2Ea", std::string(300, 'x'),
                               std::string(300, 'x') + "y", std::string(299, 'x') + "/"};
  std::set<std::string> files;
  for (const std::string& name : names) {
    std::string file = objectFileName(name, 100);
    EXPECT_LE(file.size(), 100u) << name;
    EXPECT_EQ(file.find('/'), std::string::npos);
    files.insert(file);
  }
  EXPECT_EQ(files.size(), std::size(names));
}

class NamedObjectPathTest : public TempKnownFolders {};

TEST_F(NamedObjectPathTest, LongNamesAreHashedToFitSocketPaths) {
  const size_t max_path = sizeof(sockaddr_un::sun_path) - 1;
  NamedObjectPath where;
  ASSERT_EQ(resolveNamedObject("Local\\" + std::string(500, 'n'), "event-", ".sock", max_path, &where), 0);
  EXPECT_LE(where.path.size(), max_path);
  EXPECT_EQ(where.path.rfind(runtime_ + "/event-nnn", 0), 0u);
  EXPECT_NE(where.path.find('~'), std::string::npos);
  EXPECT_FALSE(where.global);
  // A folder that leaves no room at all is reported, not silently cut.
  setEnv("XDG_RUNTIME_DIR", root_ + "/" + std::string(100, 'f'));
  EXPECT_EQ(resolveNamedObject("Local\\x", "event-", ".sock", max_path, &where), ENAMETOOLONG);
}

}  // namespace
}  // namespace platform_test
