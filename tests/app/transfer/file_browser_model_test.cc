// The file-transfer window's model: cell texts and sizes, natural sort, local and host entries
// whose names hold a '\', the panes against a real peer, hung mounts and mounted files in the
// folders both panes list, hung file mounts refused for transfer, folders that never answer given up
// after the bound, the remote time-out on the loop's clock, and which actions are enabled.
#include "app/transfer/file_browser_model.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "app/transfer/bounded_look.h"
#include "app/transfer/transfer_util.h"
#include "app/ui/window/virtual_keys.h"
#include "tests/support/held_mount.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"
#include "tests/app/transfer/transfer_test_support.h"

namespace tvl_test {
namespace {

using tvl::TransferRecord;
using tvl::TransferState;

TEST(FileBrowserTextTest, ByteSizes) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
               {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5368709120ull, "5.00 GB"}};
  for (const auto& c : cases) EXPECT_EQ(tvl::formatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(FileBrowserTextTest, TransferCells) {
  auto make = [](bool outgoing, uint64_t size, uint64_t done, TransferState state, const char* detail, double speed) {
    TransferRecord r;
    r.outgoing = outgoing;
    r.name = "a.bin";
    r.size = size;
    r.doneBytes = done;
    r.state = state;
    r.detail = detail;
    r.bytesPerSecond = speed;
    return r;
  };
  const struct {
    TransferRecord record;
    const char* direction;
    const char* size;
    const char* progress;
    const char* status;
  } cases[] = {
      {make(true, 0, 0, TransferState::Done, "", 0), "↑ 发送", "", "100%", "已完成"},
      {make(false, 0, 0, TransferState::Active, "", 0), "↓ 接收", "", "", "传输中"},
      {make(false, 100, 150, TransferState::Active, "粘贴", 2048), "↓ 接收", "100 B", "100%", "传输中  2.0 KB/s"},
      {make(true, 1000, 333, TransferState::Active, "", 0), "↑ 发送", "1000 B", "33%", "传输中"},
      {make(true, 1000, 0, TransferState::Active, "别的说明", 99), "↑ 发送", "1000 B", "0%", "别的说明"},
      {make(true, 1024, 0, TransferState::Queued, "", 0), "↑ 发送", "1.0 KB", "0%", "排队中"},
      {make(true, 1024, 0, TransferState::Queued, "连接中断，重新连上后续传", 0), "↑ 发送", "1.0 KB", "0%",
       "连接中断，重新连上后续传"},
      {make(true, 10, 10, TransferState::Done, "粘贴", 0), "↑ 发送", "10 B", "100%", "已完成（粘贴）"},
      {make(true, 10, 5, TransferState::Failed, "", 0), "↑ 发送", "10 B", "50%", "失败：未知原因"},
      {make(true, 10, 5, TransferState::Failed, "对方磁盘空间不足", 0), "↑ 发送", "10 B", "50%", "失败：对方磁盘空间不足"},
      {make(false, 10, 5, TransferState::Canceled, "x", 0), "↓ 接收", "10 B", "50%", "已取消"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tvl::transferCellText(c.record, 0), c.direction);
    EXPECT_EQ(tvl::transferCellText(c.record, 1), "a.bin");
    EXPECT_EQ(tvl::transferCellText(c.record, 2), c.size);
    EXPECT_EQ(tvl::transferCellText(c.record, 3), c.progress);
    EXPECT_EQ(tvl::transferCellText(c.record, 4), c.status) << c.status;
  }
}

TEST(FileBrowserTextTest, NaturalSortPutsFoldersFirst) {
  std::vector<tvl::RemoteEntry> entries = {{"file10.txt", false, 1, 0}, {"File2.txt", false, 1, 0},
                                           {"zeta", true, 0, 0},         {"file1.txt", false, 1, 0},
                                           {"Alpha", true, 0, 0},        {"file02.txt", false, 1, 0},
                                           {"b", false, 1, 0}};
  tvl::sortEntries(&entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "b", "file1.txt", "File2.txt", "file02.txt",
                                             "file10.txt"}));
  EXPECT_EQ(tvl::paneCellText({"d", true, 5, 0}, 1), "");
  EXPECT_EQ(tvl::paneCellText({"f", false, 1536, 0}, 1), "1.5 KB");
  EXPECT_EQ(tvl::paneCellText({"f", false, 1, 0}, 2), "");
  EXPECT_EQ(tvl::paneCellText({"f", false, 1, 86400 * 365}, 2).size(), 16u);
  EXPECT_EQ(tvl::joinPanePath("/a/", "b", "/"), "/a/b");
  EXPECT_EQ(tvl::joinPanePath("", "b", "/"), "b");
  EXPECT_EQ(tvl::joinPanePath("C:\\", "b", "\\"), "C:\\b");
  EXPECT_EQ(tvl::joinPanePath("/a\\", "b", "/"), "/a\\/b") << "a folder of this computer whose name ends in '\\'";
}

// Clicks with and without Shift and Ctrl, and the pane keys, on a local pane of five files.
TEST(FileBrowserPaneTest, ClicksAndKeysSelectAndNavigate) {
  test_support::TempDir temp("file-browser-pane");
  const std::string folder = temp.makeSubdir("five");
  for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(temp.writeFile(std::string("five/") + name, "x"));
  tvl::FileBrowserModel model(nullptr, tvl::FileBrowserCallbacks{}, nullptr);
  ASSERT_TRUE(model.openLocalFolder(folder));
  ASSERT_EQ(model.local().entries.size(), 5u);
  struct Click {
    size_t row;
    bool shift;
    bool ctrl;
    std::set<size_t> selected;
  };
  const Click clicks[] = {
      {1, false, false, {1}},           // alone
      {3, true, false, {1, 2, 3}},      // range from the anchor
      {0, true, false, {0, 1}},         // a new range from the same anchor, backwards
      {4, false, true, {0, 1, 4}},      // Ctrl adds and moves the anchor
      {2, true, true, {0, 1, 2, 3, 4}}, // Ctrl+Shift adds the range 2..4
      {1, false, true, {0, 2, 3, 4}},   // Ctrl removes
      {3, false, false, {3}},           // a plain click starts over
      {9, false, false, {3}},           // past the last row: nothing changes
  };
  for (const Click& c : clicks) {
    model.selectRow(false, c.row, c.shift, c.ctrl);
    EXPECT_EQ(model.local().selected, c.selected) << "row " << c.row << " shift " << c.shift << " ctrl " << c.ctrl;
  }

  EXPECT_FALSE(model.onPaneKey(false, tvl::kVkA, false));
  EXPECT_TRUE(model.onPaneKey(false, tvl::kVkA, true));
  EXPECT_EQ(model.local().selected.size(), 5u);
  // F5 reads the folder again: a new file shows, the selection is gone.
  ASSERT_TRUE(temp.writeFile("five/f", "x"));
  EXPECT_TRUE(model.onPaneKey(false, tvl::kVkF5, false));
  EXPECT_EQ(model.local().entries.size(), 6u);
  EXPECT_TRUE(model.local().selected.empty());
  // Backspace opens the parent; at the root it does nothing.
  EXPECT_TRUE(model.onPaneKey(false, tvl::kVkBack, false));
  EXPECT_EQ(model.local().currentPath, temp.path());
  ASSERT_TRUE(model.openLocalFolder("/"));
  EXPECT_TRUE(model.onPaneKey(false, tvl::kVkBack, false));
  EXPECT_EQ(model.local().currentPath, "/");
  EXPECT_FALSE(model.onPaneKey(false, tvl::kVkReturn, false));
}

// On this computer '\' is part of a name: a folder whose name holds one, or ends in one, opens,
// and so do the folder inside it and the way back up.
TEST(FileBrowserPaneTest, FoldersWithABackslashInTheirNamesOpen) {
  test_support::TempDir temp("file-browser-backslash");
  const std::string middle = temp.makeSubdir("a\\b");
  const std::string ends = temp.makeSubdir("a\\b/ends\\");
  const std::string inner = temp.makeSubdir("a\\b/ends\\/inner");
  ASSERT_TRUE(temp.writeFile("a\\b/ends\\/file.txt", "x"));
  tvl::FileBrowserModel model(nullptr, tvl::FileBrowserCallbacks{}, nullptr);
  auto names = [&] {
    std::vector<std::string> listed;
    for (const tvl::RemoteEntry& entry : model.local().entries) listed.push_back(entry.name);
    return listed;
  };

  ASSERT_TRUE(model.openLocalFolder(middle));
  EXPECT_EQ(model.local().currentPath, middle);
  EXPECT_EQ(model.local().parentPath, temp.path());
  EXPECT_EQ(names(), std::vector<std::string>{"ends\\"});
  ASSERT_TRUE(model.activate(false, 0));
  EXPECT_EQ(model.local().currentPath, ends);
  EXPECT_EQ(names(), (std::vector<std::string>{"inner", "file.txt"}));
  ASSERT_TRUE(model.activate(false, 0));
  EXPECT_EQ(model.local().currentPath, inner);
  model.goUp(false);
  EXPECT_EQ(model.local().currentPath, ends);
  model.goUp(false);
  EXPECT_EQ(model.local().currentPath, middle);
}

class FileBrowserModelTest : public TransferPairTest {
 protected:
  void SetUp() override {
    TransferPairTest::SetUp();
    createManagers();
    startSession();
    ASSERT_TRUE(pumpUntil([&] { return controller_->peerCanBrowse(); }));
    model_ = std::make_unique<tvl::FileBrowserModel>(controller_.get(), tvl::FileBrowserCallbacks{}, loop_.get());
  }
  void TearDown() override {
    model_.reset();
    TransferPairTest::TearDown();
  }
  std::unique_ptr<tvl::FileBrowserModel> model_;
};

TEST_F(FileBrowserModelTest, PanesBrowseSendAndDownload) {
  ASSERT_TRUE(temp_.writeFile("source/one.txt", "1"));
  temp_.makeSubdir("source/sub");
  ASSERT_FALSE(model_->openLocalFolder(sourceDir_ + "/one.txt"));
  ASSERT_TRUE(model_->openLocalFolder(sourceDir_));
  EXPECT_EQ(model_->local().entries.size(), 2u);
  EXPECT_TRUE(model_->local().entries[0].isDir);
  EXPECT_EQ(model_->local().parentPath, temp_.path());

  const std::string remoteDir = temp_.makeSubdir("remote");
  ASSERT_TRUE(temp_.writeFile("remote/two.txt", "22"));
  model_->browseRemoteFolder(remoteDir);
  EXPECT_EQ(model_->remote().status, "加载中…");
  ASSERT_TRUE(pumpUntil([&] { return model_->remote().generation == 0; }));
  EXPECT_EQ(model_->remote().currentPath, remoteDir);
  ASSERT_EQ(model_->remote().entries.size(), 1u);

  tvl::BrowserButtons b = model_->buttons();
  EXPECT_FALSE(b.send);
  EXPECT_FALSE(b.download);
  EXPECT_TRUE(b.localUp);
  EXPECT_TRUE(b.remoteUp);
  model_->local().selected = {0};  // the folder only
  EXPECT_FALSE(model_->buttons().send);
  EXPECT_FALSE(model_->sendSelectedFiles());
  model_->local().selected = {0, 1};
  EXPECT_TRUE(model_->buttons().send);
  ASSERT_TRUE(model_->sendSelectedFiles());
  ASSERT_TRUE(pumpUntil([&] { return tvl::pathExists(remoteDir + "/one.txt"); }));

  model_->remote().selected = {0};
  EXPECT_TRUE(model_->buttons().download);
  ASSERT_TRUE(model_->downloadSelectedFiles());
  ASSERT_TRUE(pumpUntil([&] { return tvl::pathExists(sourceDir_ + "/two.txt"); }));

  model_->refreshTransferList();
  ASSERT_FALSE(model_->snapshot().empty());
  model_->selectedTransfer = 0;
  EXPECT_FALSE(model_->buttons().cancelTransfer);
  EXPECT_TRUE(model_->buttons().openLocation);
}

// Home, the remote pane's first listing, holds a network mount whose server no longer answers (its
// name has a blank, which the mount table writes as \040), the user's Downloads folder is another,
// and a file is bound from a third. Both panes list home and offer Downloads among their places
// without sending any of the mounts a single request (a stat would wait for ever on the UI thread
// that also serves the session); the folders show as folders and the file as a file, all without
// size or date.
TEST_F(FileBrowserModelTest, HungMountsInHomeAreListedWithoutBeingTouched) {
  const std::string home = temp_.path() + "/home";
  const std::string network = temp_.makeSubdir("home/网络 盘");
  const std::string downloads = temp_.makeSubdir("home/Downloads");
  temp_.makeSubdir("home/docs");
  ASSERT_TRUE(temp_.writeFile("home/notes.txt", "12345"));
  ASSERT_TRUE(temp_.writeFile("home/bound.conf", "covered"));
  test_support::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home + "/.config");
  test_support::PrivateMounts mounts;
  TOVRELA_START_OR_SKIP(mounts.start());
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(network));
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(downloads));
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(home + "/bound.conf"));

  tvl::FileBrowserModel model(controller_.get(), tvl::FileBrowserCallbacks{}, loop_.get());
  const bool localOpened = model.openLocalFolder(home);
  model.browseRemoteFolder("");
  const bool remoteAnswered = pumpUntil([&] { return model.remote().generation == 0; });
  const std::vector<std::string> requests = mounts.fuseRequests();
  mounts.stop();

  // The fixture cuts a hung mount's connection at its first request, so a stat that would have
  // waited for ever shows here instead.
  EXPECT_EQ(requests, std::vector<std::string>{}) << "requests that reached the hung mounts";
  ASSERT_TRUE(localOpened);
  ASSERT_TRUE(remoteAnswered) << "awaited the host's listing of home";
  EXPECT_EQ(model.remote().currentPath, home) << model.remote().status;
  // Name, whether a folder, size cell, whether the date cell shows a date.
  using Row = std::tuple<std::string, bool, std::string, bool>;
  const std::vector<Row> expected = {{"docs", true, "", true},         {"Downloads", true, "", false},
                                     {"网络 盘", true, "", false},     {"bound.conf", false, "", false},
                                     {"notes.txt", false, "5 B", true}};
  for (tvl::FolderPane* pane : {&model.local(), &model.remote()}) {
    SCOPED_TRACE(pane->isRemote ? "remote pane" : "local pane");
    std::vector<Row> rows;
    for (const tvl::RemoteEntry& entry : pane->entries) {
      rows.emplace_back(entry.name, entry.isDir, tvl::paneCellText(entry, 1), !tvl::paneCellText(entry, 2).empty());
    }
    EXPECT_EQ(rows, expected);
    const auto place = std::find_if(pane->startPlaces.begin(), pane->startPlaces.end(),
                                    [](const tvl::RemoteRoot& root) { return root.name == "下载"; });
    ASSERT_NE(place, pane->startPlaces.end()) << "awaited the Downloads place";
    EXPECT_EQ(place->path, downloads);
  }
}

// A file bound from a share whose server went away, listed in both panes as a file without size
// or date, is refused unlooked at when it is sent from the local pane, pasted, or downloaded by
// the peer: a stat of it would wait for ever on the UI thread (the host's also serves the
// session). Each refusal shows in the transfer list with its reason.
TEST_F(FileBrowserModelTest, HungFileMountsAreRefusedForTransferWithoutBeingTouched) {
  const std::string home = temp_.makeSubdir("home");
  const std::string downloads = temp_.makeSubdir("downloads");
  test_support::PrivateMounts mounts;
  TOVRELA_START_OR_SKIP(mounts.start());
  const struct {
    const char* name;
    std::function<void(const std::string& path)> transfer;
    const char* detail;
  } cases[] = {
      {"sent.conf", [&](const std::string& path) { controller_->uploadToRemoteFolder({path}, downloads); },
       "挂载点不能发送"},
      {"pasted.conf", [&](const std::string& path) { controller_->sendFiles({path}); }, "挂载点不能发送"},
      {"downloaded.conf", [&](const std::string& path) { controller_->downloadRemoteFile(path, 0, downloads); },
       "对方读取失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(temp_.writeFile(std::string("home/") + c.name, "covered"));
    const std::string path = home + "/" + c.name;
    TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(path));
    const size_t records = controller_->transfers().size();
    c.transfer(path);
    const bool recorded = controller_->transfers().size() == records + 1;
    const uint32_t id = recorded ? lastRecord(*controller_)->id : 0;
    const bool ended = recorded && pumpUntil([&] { return finished(*controller_, id); });
    // The fixture cuts a hung mount's connection at its first request, so a stat that would have
    // waited for ever shows here instead.
    EXPECT_EQ(mounts.fuseRequests(), std::vector<std::string>{}) << "requests that reached the hung mounts";
    EXPECT_TRUE(recorded) << "no record of the transfer";
    if (!ended) continue;
    EXPECT_EQ(record(*controller_, id)->state, TransferState::Failed);
    EXPECT_EQ(record(*controller_, id)->detail, c.detail);
  }
  mounts.stop();
  EXPECT_TRUE(tvl::listFolder(downloads).empty());
}

// A paste of several copied files sends the first file among them. A mounted volume's folder
// copied with a file is passed over unlooked at, as the folder it is, and the file goes; a paste
// of mount points alone is refused with its reason.
TEST_F(FileBrowserModelTest, APasteSendPassesOverMountPointsToTheFile) {
  temp_.makeSubdir("media");
  const std::string volume = temp_.makeSubdir("media/volume");
  const std::string other = temp_.makeSubdir("media/other");
  const std::string pasted = makeFile("pasted.txt", 1000, 5);
  // A send under way from before the mounts: the paste's file queues behind it, so no sender
  // thread starts in the test's mount namespace (which a thread sharing its file-system context
  // with another cannot leave).
  const std::string first = makeFile("first.bin", 2 * 1048576, 6);
  toHost_.stallAfter = 65536;
  controller_->uploadToRemoteFolder({first}, "");
  const uint32_t firstId = lastRecord(*controller_)->id;
  test_support::PrivateMounts mounts;
  TOVRELA_START_OR_SKIP(mounts.start());
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(volume));
  TOVRELA_START_OR_SKIP(mounts.mountUnansweredFuse(other));
  const struct {
    const char* name;
    std::vector<std::string> paths;
    const char* recorded;  // the name of the transfer the paste made
    TransferState state;
    const char* detail;
  } cases[] = {
      {"a volume, then a file", {volume, pasted}, "pasted.txt", TransferState::Queued, ""},
      {"a file between volumes", {other, pasted, volume}, "pasted.txt", TransferState::Queued, ""},
      {"volumes alone", {volume, other}, "volume", TransferState::Failed, "挂载点不能发送"},
  };
  std::vector<uint32_t> queued;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t records = controller_->transfers().size();
    controller_->sendFiles(c.paths);
    ASSERT_EQ(controller_->transfers().size(), records + 1);
    const TransferRecord made = *lastRecord(*controller_);
    EXPECT_EQ(made.name, c.recorded);
    EXPECT_EQ(made.state, c.state);
    EXPECT_EQ(made.detail, c.detail);
    if (made.state == TransferState::Queued) queued.push_back(made.id);
  }
  const std::vector<std::string> requests = mounts.fuseRequests();
  mounts.stop();
  EXPECT_EQ(requests, std::vector<std::string>{}) << "requests that reached the mounted volumes";

  toHost_.stallAfter = 0;
  ASSERT_TRUE(pumpUntil([&] {
    bool all = finished(*controller_, firstId);
    for (const uint32_t id : queued) all = all && finished(*controller_, id);
    return all;
  }));
  for (const uint32_t id : queued) EXPECT_EQ(record(*controller_, id)->state, TransferState::Done);
  EXPECT_EQ(sha256OfFile(hostDir_ + "/pasted.txt"), sha256OfFile(pasted));
}

// A folder that never answers, a network mount whose server went away or a folder in one, is
// given up after the bound in both panes: neither the local pane's UI thread nor the host's,
// which also serves the session, waits for it. The local pane stays where it was; the remote pane
// says the folder could not be read.
TEST_F(FileBrowserModelTest, FoldersThatNeverAnswerAreGivenUpAfterTheBound) {
  const std::string dead = temp_.makeSubdir("dead");
  test_support::HeldMount held;
  TOVRELA_START_OR_SKIP(held.start(dead, 15 * tvl::kLookBound));
  ASSERT_TRUE(model_->openLocalFolder(sourceDir_));
  for (const std::string& folder : {held.path(), held.path() + "/inner"}) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(model_->openLocalFolder(folder));
    EXPECT_TRUE(held.holding()) << "the local pane waited for the folder";
    EXPECT_EQ(model_->local().currentPath, sourceDir_);
    model_->browseRemoteFolder(folder);
    ASSERT_TRUE(pumpUntil([&] { return model_->remote().generation == 0; }));
    EXPECT_TRUE(held.holding()) << "the host waited for the folder";
    EXPECT_EQ(model_->remote().status, "读取对方文件失败");
  }
  EXPECT_FALSE(held.requests().empty()) << "the folders were never looked at";
  held.stop();
}

// The host's home, its first listing for the peer, is a path of the host's own: a '\' in it is
// part of a name, for the folder listed and for the parent sent with it.
TEST_F(FileBrowserModelTest, TheHostListsAHomeWhosePathHoldsABackslash) {
  const std::string users = temp_.makeSubdir("users\\old");
  const std::string home = temp_.makeSubdir("users\\old/me");
  ASSERT_TRUE(temp_.writeFile("users\\old/me/notes.txt", "12345"));
  test_support::ScopedEnv env("HOME", home);

  model_->browseRemoteFolder("");
  ASSERT_TRUE(pumpUntil([&] { return model_->remote().generation == 0; })) << "awaited the host's listing";
  EXPECT_EQ(model_->remote().currentPath, home) << model_->remote().status;
  EXPECT_EQ(model_->remote().parentPath, users);
  ASSERT_EQ(model_->remote().entries.size(), 1u);
  EXPECT_EQ(model_->remote().entries[0].name, "notes.txt");
}

// The host sends its own paths, with '/' as their separator: a '\' in them is part of a name. A
// folder "a\b" beside a folder "a/b", and a file "x\y.txt" beside "x/y.txt", are each reached as
// themselves from the remote pane: opened, refreshed, uploaded into, gone up from, downloaded. A
// path in a Windows peer's form, where '\' separates, still names the folder it spells.
TEST_F(FileBrowserModelTest, HostEntriesWhoseNamesHoldABackslashAreReachedAsThemselves) {
  const std::string home = temp_.path() + "/home";
  const std::string folder = temp_.makeSubdir("home/a\\b");
  ASSERT_TRUE(temp_.writeFile("home/a\\b/inside.txt", "in a\\b"));
  const std::string decoy = temp_.makeSubdir("home/a") + "/b";
  ASSERT_FALSE(temp_.makeSubdir("home/a/b").empty());
  ASSERT_TRUE(temp_.writeFile("home/a/b/decoy.txt", "in a/b"));
  ASSERT_TRUE(temp_.writeFile("home/x\\y.txt", "x\\y"));
  temp_.makeSubdir("home/x");
  ASSERT_TRUE(temp_.writeFile("home/x/y.txt", "x/y"));
  ASSERT_TRUE(temp_.writeFile("source/upload.txt", "up"));
  const std::string downloads = temp_.makeSubdir("downloads");
  tvl::FolderPane& remote = model_->remote();
  auto answered = [&] { return pumpUntil([&] { return remote.generation == 0; }); };
  auto names = [&] {
    std::vector<std::string> listed;
    for (const tvl::RemoteEntry& entry : remote.entries) listed.push_back(entry.name);
    return listed;
  };
  auto rowOf = [&](const std::string& name) {
    const auto found = std::find_if(remote.entries.begin(), remote.entries.end(),
                                    [&](const tvl::RemoteEntry& entry) { return entry.name == name; });
    return static_cast<size_t>(found - remote.entries.begin());
  };
  // The controller's latest transfer once it finished: "done", or what became of it.
  auto outcome = [&](tvl::TransferRecord* finishedRecord) -> std::string {
    const uint32_t id = lastRecord(*controller_)->id;
    if (!pumpUntil([&] { return finished(*controller_, id); })) return "unfinished";
    *finishedRecord = *record(*controller_, id);
    return finishedRecord->state == TransferState::Done ? "done" : "failed: " + finishedRecord->detail;
  };
  tvl::TransferRecord transfer;

  model_->browseRemoteFolder("");
  ASSERT_TRUE(answered());
  ASSERT_EQ(remote.currentPath, home) << remote.status;
  EXPECT_EQ(remote.separator, "/");
  ASSERT_EQ(names(), (std::vector<std::string>{"a", "a\\b", "x", "x\\y.txt"}));

  ASSERT_TRUE(model_->activate(true, rowOf("a\\b")));
  ASSERT_TRUE(answered());
  EXPECT_EQ(remote.currentPath, folder) << remote.status;
  EXPECT_EQ(remote.parentPath, home);
  EXPECT_EQ(names(), std::vector<std::string>{"inside.txt"}) << "opened";

  ASSERT_TRUE(temp_.writeFile("home/a\\b/later.txt", "later"));
  model_->refresh(true);
  ASSERT_TRUE(answered());
  EXPECT_EQ(remote.currentPath, folder) << remote.status;
  EXPECT_EQ(names(), (std::vector<std::string>{"inside.txt", "later.txt"})) << "refreshed";

  ASSERT_TRUE(model_->openLocalFolder(sourceDir_));
  model_->local().selected = {0};
  ASSERT_TRUE(model_->sendSelectedFiles());
  EXPECT_EQ(outcome(&transfer), "done") << "uploaded";
  EXPECT_EQ(test_support::readFile(folder + "/upload.txt"), "up");
  EXPECT_FALSE(tvl::pathExists(decoy + "/upload.txt"));

  model_->goUp(true);
  ASSERT_TRUE(answered());
  EXPECT_EQ(remote.currentPath, home) << remote.status;

  ASSERT_TRUE(model_->openLocalFolder(downloads));
  model_->remote().selected = {rowOf("x\\y.txt")};
  ASSERT_TRUE(model_->downloadSelectedFiles());
  ASSERT_EQ(outcome(&transfer), "done") << "downloaded";
  EXPECT_EQ(test_support::readFile(transfer.localPath), "x\\y");
  ASSERT_TRUE(model_->activate(true, rowOf("x")));
  ASSERT_TRUE(answered());
  model_->remote().selected = {rowOf("y.txt")};
  ASSERT_TRUE(model_->downloadSelectedFiles());
  ASSERT_EQ(outcome(&transfer), "done") << "downloaded from the folder x";
  EXPECT_EQ(test_support::readFile(transfer.localPath), "x/y");

  std::string windowsForm = home + "/x";
  std::replace(windowsForm.begin(), windowsForm.end(), '/', '\\');
  model_->browseRemoteFolder(windowsForm);
  ASSERT_TRUE(answered());
  EXPECT_EQ(remote.currentPath, home + "/x") << remote.status;
  EXPECT_EQ(names(), std::vector<std::string>{"y.txt"});
}

// A file mounted over a file in home (as containers and services bind single files) is a file in
// both panes, without size or date since it is not looked at, and no folder to open; a folder
// mounted there stays a folder that is not looked at.
TEST_F(FileBrowserModelTest, AFileMountedIntoAFolderIsListedAsAFile) {
  const std::string home = temp_.makeSubdir("mounted-into");
  const std::string shared = temp_.makeSubdir("mounted-into/shared");
  ASSERT_TRUE(temp_.writeFile("mounted-into/report.txt", ""));
  ASSERT_TRUE(temp_.writeFile("mounted-into/notes.txt", "12345"));
  temp_.makeSubdir("elsewhere");
  ASSERT_TRUE(temp_.writeFile("elsewhere/report.txt", "123456789"));
  const std::string elsewhere = temp_.makeSubdir("elsewhere/shared");
  test_support::PrivateMounts mounts;
  TOVRELA_START_OR_SKIP(mounts.start());
  ASSERT_TRUE(mounts.bindMount(temp_.file("elsewhere/report.txt"), home + "/report.txt").ok());
  ASSERT_TRUE(mounts.bindMount(elsewhere, shared).ok());

  tvl::FileBrowserModel model(controller_.get(), tvl::FileBrowserCallbacks{}, loop_.get());
  const bool localOpened = model.openLocalFolder(home);
  model.browseRemoteFolder(home);
  const bool remoteAnswered = pumpUntil([&] { return model.remote().generation == 0; });
  mounts.stop();

  ASSERT_TRUE(localOpened);
  ASSERT_TRUE(remoteAnswered) << "awaited the host's listing";
  EXPECT_EQ(model.remote().currentPath, home) << model.remote().status;
  // Name, size cell, whether the date cell shows a date.
  using Row = std::tuple<std::string, std::string, bool>;
  const std::vector<Row> expected = {{"shared", "", false}, {"notes.txt", "5 B", true}, {"report.txt", "", false}};
  for (bool remote : {false, true}) {
    tvl::FolderPane& pane = remote ? model.remote() : model.local();
    SCOPED_TRACE(remote ? "remote pane" : "local pane");
    std::vector<Row> rows;
    for (const tvl::RemoteEntry& entry : pane.entries) {
      rows.emplace_back(entry.name, tvl::paneCellText(entry, 1), !tvl::paneCellText(entry, 2).empty());
    }
    EXPECT_EQ(rows, expected);
    EXPECT_FALSE(model.activate(remote, 2)) << "the mounted file opened as a folder";
  }
}

TEST_F(FileBrowserModelTest, RemoteTimeoutDropsTheLateAnswerAndErrorsHaveTexts) {
  model_->browseRemoteFolder(temp_.path());  // the answer is held back
  clockMs_ += tvl::FileBrowserModel::kRemoteTimeoutMs;
  loop_->runOnce(0);
  EXPECT_EQ(model_->remote().status, "对方没有响应，请点「刷新」重试");
  ASSERT_TRUE(pumpUntil([&] { return toController_.pending() == 0 && toHost_.pending() == 0; }));
  loop_->runOnce(0);
  EXPECT_TRUE(model_->remote().entries.empty());
  EXPECT_EQ(model_->remote().status, "对方没有响应，请点「刷新」重试");

  model_->browseRemoteFolder(temp_.path() + "/missing");
  ASSERT_TRUE(pumpUntil([&] { return model_->remote().generation == 0; }));
  EXPECT_EQ(model_->remote().status, "对方没有这个文件夹");

  endSession();
  model_->browseRemoteFolder("");
  EXPECT_EQ(model_->remote().status, "对方版本不支持浏览文件\n「发送 →」的文件会存到对方的接收文件夹");
  EXPECT_FALSE(model_->buttons().remoteRefresh);
}

}  // namespace
}  // namespace tvl_test
