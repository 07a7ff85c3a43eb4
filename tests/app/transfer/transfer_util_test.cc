// The small routines: safe names, free names, lexical paths, base64, file moves and sweeps.
#include "app/transfer/transfer_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace tvl {
namespace {

// Only what follows the last '/' or '\' is kept, so "a/.." is judged as "..". A name with nothing
// usable left becomes "file.bin". Reserved device names match in any letter case and with an
// extension, but "COM10" is not one of them.
TEST(TransferUtilTest, SafeFileNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"..", "file.bin"},        {"   ", "file.bin"},     {"a/..", "file.bin"},      {"con.txt", "_con.txt"},
      {"Com1", "_Com1"},         {"COM10.log", "COM10.log"}, {"report.pdf.", "report.pdf"}, {"a\\b\\c.txt", "c.txt"},
      {"x<y>z:?*|\"", "x_y_z_____"}, {"tab\there", "tab_here"}, {".profile", ".profile"}, {"", "file.bin"},
      {"名字.txt", "名字.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.out) << c.in;
}

// On this computer '\' is part of a name, and so it is in a path the peer sends in this
// computer's form (from '/'); in a path of a Windows peer's own form it separates. Neither form
// climbs above the root, nor does a ".." hidden behind a '\'.
TEST(TransferUtilTest, LexicalPaths) {
  // Each input is read twice, once by the remote rule and once by the local one. For "a\..\..\b"
  // the remote rule sees four parts and ends at "/b", while the local rule sees one odd name and
  // only puts '/' in front.
  const struct {
    const char* in;
    const char* remote;
    const char* local;
  } cases[] = {
      {"/data//", "/data", "/data"},
      {"/", "/", "/"},
      {"", "/", "/"},
      {"/a/./b/../c", "/a/c", "/a/c"},
      {"/../..", "/", "/"},
      {"rel/dir", "/rel/dir", "/rel/dir"},
      {"\\srv\\share\\", "/srv/share", "/\\srv\\share\\"},
      {"C:\\Users\\me", "/C:/Users/me", "/C:\\Users\\me"},
      {"rel\\dir", "/rel/dir", "/rel\\dir"},
      {"a\\..\\..\\b", "/b", "/a\\..\\..\\b"},
      {"/home/a\\b/", "/home/a\\b", "/home/a\\b"},
      {"/a\\b/../c\\", "/c\\", "/c\\"},
      {"/a/..\\..\\etc", "/a/..\\..\\etc", "/a/..\\..\\etc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeRemotePath(c.in), c.remote) << c.in;
    EXPECT_EQ(normalizeLocalPath(c.in), c.local) << c.in;
  }
  EXPECT_EQ(joinPath("/dir/", "f"), "/dir/f");
  EXPECT_EQ(joinPath("", "f"), "f");
  EXPECT_EQ(parentFolderOf("/a"), "/");
  EXPECT_EQ(parentFolderOf("/a/b"), "/a");
  EXPECT_EQ(parentFolderOf("name"), "");
  EXPECT_EQ(lastPathComponent("/a/b.txt"), "b.txt");
}

TEST(TransferUtilTest, Base64) {
  EXPECT_EQ(encodeBase64(""), "");
  EXPECT_EQ(encodeBase64("f"), "Zg==");
  EXPECT_EQ(encodeBase64("fo"), "Zm8=");
  EXPECT_EQ(encodeBase64("foo"), "Zm9v");
  std::string out;
  // Missing padding is accepted: three characters carry 18 bits, enough for the two bytes of "fo".
  EXPECT_TRUE(decodeBase64("Zm8", &out));
  EXPECT_EQ(out, "fo");
  EXPECT_TRUE(decodeBase64("Zg==", &out));
  EXPECT_EQ(out, "f");
  // A character after '=' fails, and so do '-' and '_' from the URL-safe alphabet.
  EXPECT_FALSE(decodeBase64("Zg=a", &out));
  EXPECT_FALSE(decodeBase64("Zm-8", &out));
  EXPECT_FALSE(decodeBase64("Zm_8", &out));
  // All 256 byte values, NUL included, must survive. As 256 is 85 * 3 + 1, the last group is also
  // a padded one.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_TRUE(decodeBase64(encodeBase64(all), &out));
  EXPECT_EQ(out, all);
}

TEST(TransferUtilTest, UniqueNamesAndMoves) {
  test_support::TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.tar.gz", "1"));
  ASSERT_TRUE(dir.writeFile(".profile", "1"));
  // The number goes before the last extension only, and a leading dot does not start an extension,
  // so ".profile" gets it at the end.
  EXPECT_EQ(uniquePathInFolder(dir.path(), "a.tar.gz"), dir.file("a.tar (1).gz"));
  EXPECT_EQ(uniquePathInFolder(dir.path(), ".profile"), dir.file(".profile (1)"));
  EXPECT_EQ(uniquePathInFolder(dir.path(), "free.txt"), dir.file("free.txt"));
  ASSERT_TRUE(dir.writeFile("src", "data"));
  // The result is an errno value, 0 for success. After EEXIST both files must be untouched: the
  // target still reads "1", and the source can be moved again below.
  EXPECT_EQ(moveNoReplace(dir.file("src"), dir.file("a.tar.gz")), EEXIST);
  EXPECT_EQ(test_support::readFile(dir.file("a.tar.gz")), "1");
  EXPECT_EQ(moveNoReplace(dir.file("src"), dir.file("dst")), 0);
  EXPECT_EQ(test_support::readFile(dir.file("dst")), "data");
  EXPECT_TRUE(isFolderWritable(dir.path()));
  EXPECT_FALSE(isFolderWritable(dir.file("missing")));
  // The three are "a.tar.gz", ".profile" and "dst"; asking for a free name created no "free.txt"
  // either.
  EXPECT_EQ(listFolder(dir.path()).size(), 3u);  // the write test left nothing behind
}

TEST(TransferUtilTest, StalePartialsGoAfterOneDayAndOneSecond) {
  test_support::TempDir dir;
  const time_t now = time(nullptr);
  // An ASSERT leaves only this lambda, not the test, and needs it to return void.
  auto make = [&](const std::string& name, time_t age) {
    ASSERT_TRUE(dir.writeFile(name, "p"));
    struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
  };
  // The ages are 86406 and 86394 seconds, five away from the limit on either side, so a slow run
  // does not tip the newer file over it. "old.txt" is just as old but lacks the partial file's
  // name form.
  make(".Tovrela-old-1.part", 86401 + 5);
  make(".Tovrela-new-1.part", 86399 - 5);
  make("old.txt", 86401 + 5);
  removeStalePartials(dir.path());
  EXPECT_FALSE(pathExists(dir.file(".Tovrela-old-1.part")));
  EXPECT_TRUE(pathExists(dir.file(".Tovrela-new-1.part")));
  EXPECT_TRUE(pathExists(dir.file("old.txt")));
}

TEST(TransferUtilTest, UriLists) {
  EXPECT_EQ(fileUriOf("/a b/ü.txt"), "file:///a%20b/%C3%BC.txt");
  // Both line endings are taken, the comment and the http line are skipped, and the host
  // "localhost" is dropped from the path.
  const std::vector<std::string> paths =
      parseUriList("# comment\r\nfile:///a%20b/%C3%BC.txt\r\nhttp://x/y\nfile://localhost/c\n");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/a b/ü.txt");
  EXPECT_EQ(paths[1], "/c");
}

}  // namespace
}  // namespace tvl
