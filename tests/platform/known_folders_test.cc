#include "platform/known_folders.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/test_environment.h"

namespace platform_test {
namespace {

using platform::KnownFolder;
using platform::knownFolder;

class KnownFoldersTest : public TempKnownFolders {};

TEST_F(KnownFoldersTest, FoldersFollowTheirEnvironmentOverrides) {
  EXPECT_EQ(knownFolder(KnownFolder::kProgramData), program_data_);
  EXPECT_EQ(knownFolder(KnownFolder::kRoamingAppData), config_);
  EXPECT_EQ(knownFolder(KnownFolder::kLocalAppData), data_);
  EXPECT_EQ(knownFolder(KnownFolder::kTemp), root_);
  EXPECT_EQ(knownFolder(KnownFolder::kDownloads), home_ + "/Downloads");
  EXPECT_EQ(platform::homeFolder(), home_);
}

TEST_F(KnownFoldersTest, FoldersFallBackWhenOverridesAreMissingOrRelative) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    KnownFolder folder;
    std::string expected;
  };
  const Case cases[] = {
      {"TOVRELA_PROGRAMDATA", std::nullopt, KnownFolder::kProgramData, "/var/lib"},
      {"TOVRELA_PROGRAMDATA", "relative/dir", KnownFolder::kProgramData, "/var/lib"},
      {"XDG_CONFIG_HOME", std::nullopt, KnownFolder::kRoamingAppData, home_ + "/.config"},
      {"XDG_CONFIG_HOME", "", KnownFolder::kRoamingAppData, home_ + "/.config"},
      {"XDG_DATA_HOME", std::nullopt, KnownFolder::kLocalAppData, home_ + "/.local/share"},
      {"XDG_DATA_HOME", "./data", KnownFolder::kLocalAppData, home_ + "/.local/share"},
      {"TMPDIR", std::nullopt, KnownFolder::kTemp, "/tmp"},
      {"TMPDIR", "/var/tmp///", KnownFolder::kTemp, "/var/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
    const char* before = getenv(c.variable);
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setEnv(c.variable, c.value);
    EXPECT_EQ(knownFolder(c.folder), c.expected);
    setEnv(c.variable, saved);
  }
}

TEST_F(KnownFoldersTest, HomeComesFromThePasswordDatabaseWithoutUsableHome) {
  setEnv("HOME", std::nullopt);
  std::optional<std::string> home = platform::homeFolder();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->front(), '/');
  setEnv("HOME", "relative-home");
  EXPECT_EQ(platform::homeFolder(), home);
  setEnv("HOME", std::nullopt);
  setEnv("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(knownFolder(KnownFolder::kRoamingAppData), *home + (*home == "/" ? ".config" : "/.config"));
}

TEST_F(KnownFoldersTest, DownloadsFolderComesFromUserDirs) {
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
  struct Case {
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home_ + "/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/incoming/\"\n", "/srv/incoming"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\n  XDG_DOWNLOAD_DIR=\"$HOME/second\"\n", home_ + "/second"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", home_ + "/with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home_},
      // Values that are neither absolute nor under $HOME, or are malformed, are not used.
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", home_ + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dir\"\n", home_ + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", home_ + "/Downloads"},
      {"", home_ + "/Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(config_ + "/user-dirs.dirs") << c.file;
    EXPECT_EQ(knownFolder(KnownFolder::kDownloads), c.expected);
  }
}

TEST_F(KnownFoldersTest, DesktopAndDocumentsComeFromUserDirsToo) {
  EXPECT_EQ(knownFolder(KnownFolder::kDesktop), home_ + "/Desktop");
  EXPECT_EQ(knownFolder(KnownFolder::kDocuments), home_ + "/Documents");
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
  std::ofstream(config_ + "/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
                                                "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n";
  EXPECT_EQ(knownFolder(KnownFolder::kDesktop), home_ + "/桌面");
  EXPECT_EQ(knownFolder(KnownFolder::kDocuments), home_ + "/文档");
  EXPECT_EQ(knownFolder(KnownFolder::kDownloads), home_ + "/下载");
}

// Another account's folders (a root host acting for the console user) come from that account's
// user-dirs.dirs with its own home, not from this process's environment.
TEST_F(KnownFoldersTest, AnotherAccountsFoldersComeFromItsUserDirs) {
  const std::string other = root_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((other + "/.config").c_str(), 0700), 0);
  std::ofstream(other + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOCUMENTS_DIR=\"/srv/文档\"\n";
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
  std::ofstream(config_ + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/mine\"\n";
  const struct {
    KnownFolder folder;
    std::string config;
    std::string expected;
  } cases[] = {
      {KnownFolder::kDesktop, other + "/.config", other + "/桌面"},
      {KnownFolder::kDocuments, other + "/.config", "/srv/文档"},
      {KnownFolder::kDownloads, other + "/.config", other + "/Downloads"},
      {KnownFolder::kDesktop, "", other + "/Desktop"},
      {KnownFolder::kTemp, other + "/.config", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::accountFolder(c.folder, other, c.config), c.expected) << static_cast<int>(c.folder) << " " << c.config;
  }
  EXPECT_EQ(platform::accountFolder(KnownFolder::kDesktop, "", other + "/.config"), "") << "no home";
}

TEST_F(KnownFoldersTest, ExecutableAndModuleFolders) {
  std::optional<std::string> exe = platform::executablePath();
  std::optional<std::string> folder = platform::executableFolder();
  ASSERT_TRUE(exe && folder);
  EXPECT_EQ(exe->rfind(*folder + "/", 0), 0u);
  struct stat exe_stat;
  struct stat self_stat;
  ASSERT_EQ(stat(exe->c_str(), &exe_stat), 0);
  ASSERT_EQ(stat("/proc/self/exe", &self_stat), 0);
  EXPECT_EQ(exe_stat.st_ino, self_stat.st_ino);
  // An address inside this program resolves to the program's folder.
  static int marker;
  EXPECT_EQ(platform::moduleFolder(&marker), folder);
  // An address inside a shared library resolves to that library's folder.
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &info), 0);
  std::optional<std::string> library_folder = platform::moduleFolder(reinterpret_cast<void*>(&sqlite3_libversion));
  ASSERT_TRUE(library_folder.has_value());
  EXPECT_NE(*library_folder, *folder);
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(info.dli_fname, resolved), nullptr);
  EXPECT_EQ(std::string(resolved).rfind(*library_folder + "/", 0), 0u) << resolved;
  EXPECT_FALSE(platform::moduleFolder(nullptr).has_value());
}

TEST_F(KnownFoldersTest, RuntimeFolderIsCreatedPrivate) {
  std::optional<std::string> runtime = platform::runtimeFolder();
  ASSERT_EQ(runtime, runtime_);
  struct stat st;
  ASSERT_EQ(lstat(runtime_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Loose permissions on our own folder are tightened.
  ASSERT_EQ(chmod(runtime_.c_str(), 0777), 0);
  ASSERT_EQ(platform::runtimeFolder(), runtime_);
  ASSERT_EQ(lstat(runtime_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(KnownFoldersTest, RuntimeFolderOfSomeoneElseIsRefused) {
  // A link planted where the folder should be is refused.
  std::string target = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), runtime_.c_str()), 0);
  EXPECT_FALSE(platform::runtimeFolder().has_value());
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  std::string foreign = root_ + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), kOtherUid, kOtherGid), 0);
  setEnv("XDG_RUNTIME_DIR", foreign);
  EXPECT_FALSE(platform::runtimeFolder().has_value());
}

}  // namespace
}  // namespace platform_test
