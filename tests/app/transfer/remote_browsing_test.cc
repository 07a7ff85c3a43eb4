// Remote browsing between two managers: listings in pages as the console user, the error words,
// downloads into a chosen folder, and cancels.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/transfer/transfer_util.h"
#include "tests/app/transfer/transfer_test_support.h"

namespace tvl_test {
namespace {

using tvl::TransferState;

// While it lives, the calling thread (only it, and threads it starts) may not change its user and
// group ids, so switching to the console user fails although the process is root.
class NoIdSwitch {
 public:
  NoIdSwitch() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
    active_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoIdSwitch() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }
  bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

class RemoteBrowsingTest : public TransferPairTest {
 protected:
  void SetUp() override {
    TransferPairTest::SetUp();
    createManagers();
    startSession();
    ASSERT_TRUE(pumpUntil([&] { return controller_->peerCanBrowse(); }));
    tree_ = temp_.makeSubdir("tree");
  }

  tvl::RemoteListing list(const std::string& path) {
    std::optional<tvl::RemoteListing> result;
    controller_->requestRemoteListing(path, [&](const tvl::RemoteListing& listing) { result = listing; });
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
    return result.value_or(tvl::RemoteListing());
  }

  size_t pagesSent() {
    size_t pages = 0;
    for (const std::string& text : toController_.texts()) pages += text.rfind("fs:dir=", 0) == 0;
    return pages;
  }

  std::string tree_;
};

TEST_F(RemoteBrowsingTest, ListsAFolderInPagesWithoutHiddenEntries) {
  for (int i = 0; i < 151; ++i) ASSERT_TRUE(temp_.writeFile("tree/file" + std::to_string(i), "x"));
  ASSERT_TRUE(temp_.writeFile("tree/.hidden", "h"));
  ASSERT_FALSE(temp_.makeSubdir("tree/.config").empty());
  const tvl::RemoteListing listing = list(tree_);
  ASSERT_TRUE(listing.ok) << listing.error;
  EXPECT_EQ(listing.items.size(), 151u);
  EXPECT_EQ(pagesSent(), 2u);
  EXPECT_EQ(listing.path, tree_);
  EXPECT_EQ(listing.parent, temp_.path());
  EXPECT_EQ(listing.sep, "/");
  for (const tvl::RemoteEntry& entry : listing.items) {
    EXPECT_NE(entry.name[0], '.');
    EXPECT_FALSE(entry.isDir);
    EXPECT_EQ(entry.size, 1u);
    EXPECT_GT(entry.modified, 0);
  }
  bool hasRoot = false;
  for (const tvl::RemoteRoot& root : listing.roots) hasRoot = hasRoot || root.path == "/";
  EXPECT_TRUE(hasRoot);
  EXPECT_EQ(list("/").parent, "");
}

TEST_F(RemoteBrowsingTest, LongNamesCloseAPageBefore150Entries) {
  // Names near the 255-byte limit: 120 entries pass 30000 characters of JSON before 150.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(temp_.writeFile("tree/" + std::string(250, 'n') + std::to_string(10000 + i), ""));
  }
  const tvl::RemoteListing listing = list(tree_);
  ASSERT_TRUE(listing.ok);
  EXPECT_EQ(listing.items.size(), 120u);
  EXPECT_EQ(pagesSent(), 2u);
}

TEST_F(RemoteBrowsingTest, ErrorsComeAsReasonWords) {
  ASSERT_TRUE(temp_.writeFile("tree/plain.txt", "p"));
  const std::string locked = temp_.makeSubdir("tree/locked");
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {tree_ + "/missing", "notfound"},
      {tree_ + "/plain.txt", "notdir"},
      // Cut at its NUL, as every file-system call cuts it, the path names a folder that is there;
      // its listing would go out under the whole path.
      {tree_ + std::string("\0/elsewhere", 11), "notfound"},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.path).error, c.error) << c.path;
  // The console user may not read the folder although the process is root.
  const std::string home = temp_.makeSubdir("user");
  temp_.makeSubdir("user/.config");
  ASSERT_EQ(chown(home.c_str(), 4242, 4242), 0);
  chmod(temp_.path().c_str(), 0755);
  chmod(tree_.c_str(), 0755);
  chmod(locked.c_str(), 0700);
  userContext_.configFolder = home + "/.config";
  userContext_.system = true;
  EXPECT_EQ(list(locked).error, "denied");
  EXPECT_TRUE(list(tree_).ok);
  // Nobody at the console.
  userContext_.configFolder.reset();
  EXPECT_EQ(list(tree_).error, "denied");
  userContext_.system = false;
  // A request while the peer does not serve browsing fails at once.
  endSession();
  EXPECT_EQ(list(tree_).error, "failed");
}

// A root host that cannot become the console user answers "denied"; it never lists or sends
// with root's rights instead.
TEST_F(RemoteBrowsingTest, AFailedSwitchToTheConsoleUserAnswersDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(temp_.writeFile("tree/plain.txt", "p"));
  const std::string home = temp_.makeSubdir("user");
  temp_.makeSubdir("user/.config");
  ASSERT_EQ(chown(home.c_str(), 4242, 4242), 0);
  chmod(temp_.path().c_str(), 0755);
  chmod(tree_.c_str(), 0755);
  userContext_.configFolder = home + "/.config";
  userContext_.system = true;
  const std::string pane = temp_.makeSubdir("pane");
  {
    NoIdSwitch noSwitch;
    ASSERT_TRUE(noSwitch.active());
    EXPECT_EQ(list(tree_).error, "denied");
    controller_->downloadRemoteFile(tree_ + "/plain.txt", 1, pane);
    const uint32_t id = lastRecord(*controller_)->id;
    ASSERT_TRUE(pumpUntil([&] { return finished(*controller_, id); }));
    EXPECT_EQ(record(*controller_, id)->detail, "对方无权读取");
  }
  EXPECT_FALSE(tvl::pathExists(pane + "/plain.txt"));
  // With the switch working the same requests are served.
  EXPECT_TRUE(list(tree_).ok);
  userContext_.system = false;
}

TEST_F(RemoteBrowsingTest, DownloadsGoToTheChosenFolder) {
  const std::string source = tree_ + "/doc.bin";
  ASSERT_TRUE(writePatternFile(source, 300000, 31));
  const std::string pane = temp_.makeSubdir("pane");
  controller_->downloadRemoteFile(source, 300000, pane);
  const uint32_t id = lastRecord(*controller_)->id;
  ASSERT_TRUE(pumpUntil([&] { return finished(*controller_, id); }));
  EXPECT_EQ(record(*controller_, id)->state, TransferState::Done);
  EXPECT_EQ(record(*controller_, id)->localPath, pane + "/doc.bin");
  EXPECT_EQ(sha256OfFile(pane + "/doc.bin"), sha256OfFile(source));

  // A folder and a missing file fail with their texts. So does a path holding a NUL: opened up to
  // the NUL, it would send doc.bin under the name after it.
  const size_t hostRecords = host_->transfers().size();
  const struct {
    std::string path;
    const char* detail;
  } cases[] = {
      {tree_, "暂不支持传文件夹"},
      {tree_ + "/gone", "对方文件不存在"},
      {source + std::string("\0/innocent.pdf", 14), "对方文件不存在"},
  };
  for (const auto& c : cases) {
    controller_->downloadRemoteFile(c.path, 0, pane);
    const uint32_t failed = lastRecord(*controller_)->id;
    ASSERT_TRUE(pumpUntil([&] { return finished(*controller_, failed); })) << c.path;
    EXPECT_EQ(record(*controller_, failed)->detail, c.detail) << c.path;
  }
  EXPECT_FALSE(tvl::pathExists(pane + "/innocent.pdf"));
  EXPECT_EQ(host_->transfers().size(), hostRecords) << "the host listed a send";
}

TEST_F(RemoteBrowsingTest, CancelStopsQueuedAndActiveDownloads) {
  const std::string first = tree_ + "/first.bin";
  const std::string second = tree_ + "/second.bin";
  ASSERT_TRUE(writePatternFile(first, 4 * 1048576, 32));
  ASSERT_TRUE(writePatternFile(second, 1000, 33));
  const std::string pane = temp_.makeSubdir("pane");
  toController_.stallAfter = 65536;
  controller_->downloadRemoteFile(first, 4 * 1048576, pane);
  const uint32_t active = lastRecord(*controller_)->id;
  controller_->downloadRemoteFile(second, 1000, pane);
  const uint32_t queued = lastRecord(*controller_)->id;
  ASSERT_TRUE(pumpUntil([&] { return record(*controller_, active)->state == TransferState::Active; }));
  controller_->cancelTransfer(queued);
  controller_->cancelTransfer(active);
  toController_.stallAfter = 0;
  ASSERT_TRUE(pumpUntil([&] {
    const auto hostRecords = host_->transfers();
    return hostRecords.size() == 2 && finished(*host_, hostRecords[0].id) && finished(*host_, hostRecords[1].id) &&
           toController_.pending() == 0;
  }));
  EXPECT_EQ(record(*controller_, active)->state, TransferState::Canceled);
  EXPECT_EQ(record(*controller_, queued)->state, TransferState::Canceled);
  EXPECT_NE(host_->transfers()[0].state, TransferState::Done);
  EXPECT_EQ(host_->transfers()[1].state, TransferState::Canceled);
  EXPECT_FALSE(tvl::pathExists(pane + "/first.bin"));
  EXPECT_FALSE(tvl::pathExists(pane + "/second.bin"));
}

}  // namespace
}  // namespace tvl_test
