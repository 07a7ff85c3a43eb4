// The "file:" protocol between two managers through an in-memory link: sending, receiving,
// resume, refusals, reordering and flow control.
#include <sys/stat.h>
#include <unistd.h>

#include "app/transfer/transfer_util.h"
#include "tests/app/transfer/transfer_test_support.h"

namespace tvl_test {
namespace {

using tvl::TransferState;

// Each test starts with both managers in a running session and the controller already told that it
// can browse the host. Tests then either let pumpUntil carry the messages or call handleMessage
// and onFileData themselves to play the peer.
class TransferProtocolTest : public TransferPairTest {
 protected:
  void SetUp() override {
    TransferPairTest::SetUp();
    createManagers();
    startSession();
    ASSERT_TRUE(pumpUntil([&] { return controller_->peerCanBrowse(); }));
  }

  // Uploads `path` from the controller and waits until both records are finished.
  uint32_t sendToHost(const std::string& path, const std::string& folder = "") {
    // The new record must be in the list as soon as this call returns, because its id is read on
    // the next line without a loop pass between.
    controller_->uploadToRemoteFolder({path}, folder);
    const uint32_t id = lastRecord(*controller_)->id;
    // The controller's record can finish before the host has answered, so that alone is not
    // enough. The host must also have stopped receiving and both pipes must be empty, so the
    // stored file is complete and its answer has been delivered.
    EXPECT_TRUE(pumpUntil([&] { return finished(*controller_, id) && !host_->engineForTesting()->receiving() &&
                                       toController_.pending() == 0 && toHost_.pending() == 0; }));
    return id;
  }
};

TEST_F(TransferProtocolTest, FilesOfEverySizeArriveWhole) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{32768}, size_t{32769}, size_t{3 * 1048576 + 5}}) {
    const std::string name = "f" + std::to_string(size) + ".bin";
    // The size doubles as the seed, so each file has different content and bytes of one file
    // stored under another would change the hash.
    const std::string path = makeFile(name, size, static_cast<unsigned>(size));
    const uint32_t id = sendToHost(path);
    ASSERT_EQ(record(*controller_, id)->state, TransferState::Done) << size;
    const auto received = lastRecord(*host_);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->state, TransferState::Done) << size;
    EXPECT_EQ(received->localPath, hostDir_ + "/" + name);
    EXPECT_EQ(sha256OfFile(received->localPath), sha256OfFile(path)) << size;
  }
  // texts() keeps every text ever pushed, including those already delivered. An empty file sends
  // no payload, yet the host must still answer it with a count of 0.
  const auto texts = toController_.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "file:ack=0|ok"), texts.end());
  // No partial file stays behind.
  for (const std::string& name : tvl::listFolder(hostDir_)) EXPECT_EQ(name.find(".Tovrela-"), std::string::npos);
}

TEST_F(TransferProtocolTest, SameNameIsStoredUnderTheNextFreeName) {
  const std::string path = makeFile("report.tar.gz", 100);
  sendToHost(path);
  sendToHost(path);
  EXPECT_TRUE(tvl::pathExists(hostDir_ + "/report.tar.gz"));
  // The number goes before the last extension only: "report.tar.gz" becomes "report.tar (1).gz",
  // not "report (1).tar.gz".
  EXPECT_TRUE(tvl::pathExists(hostDir_ + "/report.tar (1).gz"));
}

TEST_F(TransferProtocolTest, BufferFullIsRetriedUntilAccepted) {
  // The pipe refuses the next 200 payload pushes and then accepts. The controller must offer the
  // refused bytes again without loss or repetition, and its log must count exactly those 200
  // refusals.
  toHost_.fullFor = 200;
  const std::string path = makeFile("flood.bin", 300000);
  const uint32_t id = sendToHost(path);
  EXPECT_EQ(record(*controller_, id)->state, TransferState::Done);
  EXPECT_EQ(toHost_.fullFor, 0);
  EXPECT_EQ(sha256OfFile(hostDir_ + "/flood.bin"), sha256OfFile(path));
  EXPECT_TRUE(logged("controller", "backpressure=200"));
}

TEST_F(TransferProtocolTest, PayloadsAfterTheEndAndTheNextBeginAreReordered) {
  // Texts overtake payloads: the host sees begin, end and the next begin before any byte.
  const std::string first = makeFile("first.bin", 100000, 3);
  const std::string second = makeFile("second.bin", 70000, 4);
  // Both files go up in one call, so the second is queued behind the first and its begin follows
  // the first file's end.
  controller_->uploadToRemoteFolder({first, second}, "");
  const uint32_t secondId = lastRecord(*controller_)->id;
  // Hand over texts at once; bytes keep their order but wait until the first file's end and the
  // second file's begin have been handed over.
  std::deque<MemoryPipe::Item> heldBytes;
  bool textsIn = false;
  // runUntil delivers nothing itself, so this predicate is the link: it runs once per loop pass
  // and decides what each side sees and when.
  ASSERT_TRUE(runUntil([&] {
    for (auto& item : toHost_.take()) {
      if (item.isText) {
        host_->handleMessage(item.bytes);
        // The file name follows a "|" in the header, so this matches only the begin of the second
        // file. Once set, textsIn stays set and later payloads pass in the same round they are
        // taken.
        const bool secondBegin =
            item.bytes.rfind("file:begin=", 0) == 0 && item.bytes.find("|second.bin") != std::string::npos;
        textsIn = textsIn || secondBegin;
      } else {
        heldBytes.push_back(std::move(item));
      }
    }
    // The flush comes after the loop over the taken items, so a begin found in this round is
    // handled before any held byte.
    if (textsIn) {
      for (auto& item : heldBytes) host_->onFileData(item.bytes.data(), item.bytes.size());
      heldBytes.clear();
    }
    // The host's answers must keep flowing, because the sender waits for the reply to its resume
    // question before it sends payload.
    for (auto& item : toController_.take()) {
      if (item.isText) controller_->handleMessage(item.bytes);
    }
    return finished(*controller_, secondId) && tvl::pathExists(hostDir_ + "/second.bin");
  })) << hostLogText();
  EXPECT_EQ(sha256OfFile(hostDir_ + "/first.bin"), sha256OfFile(first)) << hostLogText();
  EXPECT_EQ(sha256OfFile(hostDir_ + "/second.bin"), sha256OfFile(second)) << hostLogText();
  // Proves that the reordering took place: the end of the first file arrived with 0 of its 100000
  // bytes in.
  EXPECT_TRUE(logged("host", "recv got file:end at 0/100000"));
}

TEST_F(TransferProtocolTest, BytesOfTheNextFileWaitForItsBegin) {
  // All texts first: begin A, end A, begin B, end B; then every payload of both files.
  const std::string a = makeFile("a.bin", 50000, 5);
  const std::string b = makeFile("b.bin", 40000, 6);
  controller_->uploadToRemoteFolder({a, b}, "");
  const uint32_t bId = lastRecord(*controller_)->id;
  std::vector<MemoryPipe::Item> payloads;
  // The controller finishes both sends although the host has seen no payload, since a send does
  // not wait for the host's final answer.
  ASSERT_TRUE(runUntil([&] {
    for (auto& item : toHost_.take()) {
      if (item.isText) {
        host_->handleMessage(item.bytes);
      } else {
        payloads.push_back(std::move(item));
      }
    }
    for (auto& item : toController_.take()) controller_->handleMessage(item.bytes);
    return finished(*controller_, bId);
  }));
  // The 90000 bytes come as one run with no file marks. The host must split them by declared size:
  // 50000 for "a.bin", then 40000 for "b.bin".
  for (auto& item : payloads) host_->onFileData(item.bytes.data(), item.bytes.size());
  ASSERT_TRUE(runUntil([&] { return tvl::pathExists(hostDir_ + "/b.bin"); }));
  EXPECT_EQ(sha256OfFile(hostDir_ + "/a.bin"), sha256OfFile(a));
  EXPECT_EQ(sha256OfFile(hostDir_ + "/b.bin"), sha256OfFile(b));
  EXPECT_TRUE(logged("host", "held until it is in"));
}

TEST_F(TransferProtocolTest, BytesPastTheSizeFeedOnlyTheNextFile) {
  // A peer sends far more than "a.bin" declares. The surplus can only be the start of the next
  // file: what that file cannot take is dropped, not carried on into the files after it.
  host_->handleMessage("file:begin=4|a.bin");
  // Traced through: "a.bin" takes "aaaa", which leaves 1048578 bytes over. "b.bin" declares 2 and
  // takes "bb", and the remaining 1048576 bytes are dropped.
  const std::string payload = "aaaabb" + std::string(1048576, 'x');
  host_->onFileData(payload.data(), payload.size());
  host_->handleMessage("file:end");
  host_->handleMessage("file:begin=2|b.bin");
  host_->handleMessage("file:end");
  host_->handleMessage("file:begin=3|c.bin");
  // "c.bin" has begun but holds nothing yet, so none of the surplus reached it. Its own three
  // bytes come next.
  EXPECT_EQ(lastRecord(*host_)->doneBytes, 0u);
  host_->onFileData("cde", 3);
  host_->handleMessage("file:end");

  for (const auto& [name, content] : {std::pair{"a.bin", "aaaa"}, {"b.bin", "bb"}, {"c.bin", "cde"}}) {
    std::string stored;
    EXPECT_TRUE(tvl::readWholeFile(hostDir_ + "/" + name, &stored, 1024)) << name;
    EXPECT_EQ(stored, content) << name;
  }
  EXPECT_TRUE(logged("host", "1048576 bytes past the next file's size, dropped")) << hostLogText();
  const auto texts = toController_.texts();
  // Of the three files only "c.bin" is 3 bytes long, so this answer must appear exactly once.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "file:ack=3|ok"), 1);
}

TEST_F(TransferProtocolTest, AnswersAreMatchedToSendsInOrder) {
  // Both sends finish before any answer arrives; the second answer says size-mismatch.
  const std::string a = makeFile("one.bin", 1000);
  const std::string b = makeFile("two.bin", 1000);
  controller_->uploadToRemoteFolder({a, b}, "");
  const uint32_t bId = lastRecord(*controller_)->id;
  // Ids are handed out one after another within an upload, so the first file's id is one below the
  // second's.
  const uint32_t aId = bId - 1;
  ASSERT_TRUE(runUntil([&] {
    // The host never answers; only the resume question is answered, for the sender to go on.
    for (auto& item : toHost_.take()) {
      // Zero tells the sender to start at the first byte. The payloads taken here are discarded,
      // as the host plays no part in this test.
      if (item.isText && item.bytes.rfind("file:begin=", 0) == 0) controller_->handleMessage("file:resume=0");
    }
    return finished(*controller_, bId);
  }, 30000));
  // The send counts as done once everything is handed over, before any answer. A later answer may
  // still turn it into a failure, as happens to the second file below.
  EXPECT_EQ(record(*controller_, aId)->state, TransferState::Done);
  // Answers carry no name or id, only a count and a result, so the first must settle the older
  // send and the second the newer one. Matching them the other way round would fail the wrong
  // file.
  controller_->handleMessage("file:ack=1000|ok");
  controller_->handleMessage("file:ack=999|size-mismatch");
  EXPECT_EQ(record(*controller_, aId)->state, TransferState::Done);
  EXPECT_EQ(record(*controller_, bId)->state, TransferState::Failed);
  EXPECT_EQ(record(*controller_, bId)->detail, "对方接收不完整");
}

TEST_F(TransferProtocolTest, FreeSpaceMarginIsExact) {
  const uint64_t size = 4096;
  const std::string path = makeFile("space.bin", size);
  // The host needs the file size plus 67108864 bytes: 67112960 for this file is just enough, and
  // 67112959 is refused. The figure is fixed by the test, so storing the first file does not lower
  // it.
  hostFree_ = size + 67108864;
  uint32_t id = sendToHost(path);
  EXPECT_EQ(record(*controller_, id)->state, TransferState::Done);
  hostFree_ = size + 67108864 - 1;
  id = sendToHost(path);
  EXPECT_EQ(record(*controller_, id)->state, TransferState::Failed);
  EXPECT_EQ(record(*controller_, id)->detail, "对方磁盘空间不足");
  // "space.bin" is already there from the first send, so a wrongly accepted second one would have
  // landed under this name.
  EXPECT_FALSE(tvl::pathExists(hostDir_ + "/space (1).bin"));
}

TEST_F(TransferProtocolTest, ResumesFromThePartialFileWithinTheWindow) {
  const std::string path = makeFile("big.bin", 4 * 1048576, 9);
  // The link takes 2 MiB of the 4 MiB and then refuses payload, which freezes the transfer
  // halfway.
  toHost_.stallAfter = 2 * 1048576;
  controller_->uploadToRemoteFolder({path}, "");
  const uint32_t id = lastRecord(*controller_)->id;
  ASSERT_TRUE(pumpUntil([&] {
    auto r = lastRecord(*host_);
    // An empty pipe matters here: endSession throws away what is still waiting, and the resume
    // point checked below must be exactly 2 MiB.
    return r && r->doneBytes >= 2 * 1048576 && toHost_.pending() == 0;
  }));
  const uint32_t receiveId = lastRecord(*host_)->id;
  endSession();
  // An interrupted send goes back to Queued rather than Failed, which is what lets the next
  // session pick it up.
  ASSERT_TRUE(pumpUntil([&] { return record(*controller_, id)->state == TransferState::Queued; }));
  EXPECT_EQ(record(*controller_, id)->detail, "连接中断，重新连上后续传");
  EXPECT_EQ(record(*host_, receiveId)->state, TransferState::Queued);

  // 599 s after the break is one second inside the 600 s window.
  clockMs_ += 599000;
  // The pipe's byte count is not reset between sessions, so with the old limit it would go on
  // refusing every payload.
  toHost_.stallAfter = 0;
  startSession();
  ASSERT_TRUE(pumpUntil([&] { return finished(*controller_, id) && finished(*host_, receiveId); }));
  EXPECT_EQ(record(*controller_, id)->state, TransferState::Done);
  EXPECT_EQ(record(*host_, receiveId)->state, TransferState::Done);
  // The resumed receive continues the existing record instead of adding a second one.
  EXPECT_EQ(host_->transfers().size(), 1u);
  EXPECT_EQ(sha256OfFile(hostDir_ + "/big.bin"), sha256OfFile(path));
  // 2097152 is 2 MiB, so the bytes the host already had are not sent again.
  EXPECT_TRUE(logged("controller", "from=2097152"));
}

TEST_F(TransferProtocolTest, ResumeWindowExpiresAfter600Seconds) {
  const std::string path = makeFile("late.bin", 2 * 1048576, 9);
  toHost_.stallAfter = 1048576;
  controller_->uploadToRemoteFolder({path}, "");
  const uint32_t id = lastRecord(*controller_)->id;
  ASSERT_TRUE(pumpUntil([&] { auto r = lastRecord(*host_); return r && r->doneBytes >= 1048576; }));
  endSession();
  ASSERT_TRUE(pumpUntil([&] { return record(*controller_, id)->state == TransferState::Queued; }));
  // 601 s is one second past the window. The state is checked with no loop pass after
  // startSession, so starting the session must itself fail the waiting record.
  clockMs_ += 601000;
  startSession();
  EXPECT_EQ(record(*controller_, id)->state, TransferState::Failed);
  EXPECT_EQ(record(*controller_, id)->detail, "连接中断太久");
}

TEST_F(TransferProtocolTest, ProgressAndSpeedFollowTheClock) {
  const std::string path = makeFile("speed.bin", 3 * 1048576, 2);
  toHost_.stallAfter = 1048576;
  std::vector<double> speeds;
  // Each change notice stores the speed shown at that moment. The injected clock moves only where
  // the test moves it, which makes the expected speeds exact.
  controller_->onTransfersChanged = [&] { speeds.push_back(lastRecord(*controller_)->bytesPerSecond); };
  controller_->uploadToRemoteFolder({path}, "");
  // The send thread counts a chunk once the link has taken it: the clock moves once both have.
  const auto sentAndTaken = [&](size_t bytes) {
    return toHost_.dataBytes >= bytes && controller_->engineForTesting()->bytesSent() >= bytes;
  };
  ASSERT_TRUE(pumpUntil([&] { return sentAndTaken(1048576); }));
  clockMs_ += 300;  // first pump: a sample, no speed yet
  ASSERT_TRUE(pumpUntil([&] { return !speeds.empty(); }));
  EXPECT_EQ(speeds.back(), 0);
  toHost_.stallAfter = 2 * 1048576;
  ASSERT_TRUE(pumpUntil([&] { return sentAndTaken(2 * 1048576); }));
  clockMs_ += 2000;
  // No loop pass runs between the clock step and this count, so the entry awaited next is worked
  // out at the new time.
  const size_t before = speeds.size();
  ASSERT_TRUE(pumpUntil([&] { return speeds.size() > before; }));
  // 1 MiB more in 2 s.
  EXPECT_NEAR(speeds.back(), 1048576 / 2.0, 1.0);
  EXPECT_EQ(lastRecord(*controller_)->doneBytes, 2u * 1048576);
  // Lifting the limit lets the last MiB through, so the transfer ends within the test.
  toHost_.stallAfter = 0;
  ASSERT_TRUE(pumpUntil([&] { return finished(*controller_, lastRecord(*controller_)->id); }));
}

TEST_F(TransferProtocolTest, HostilePeerNamesStayInsideTheReceiveFolder) {
  const std::string outside = temp_.path() + "/outside";
  // Only the last path component is kept, with both slashes as separators: "a\..\..\b.txt" becomes
  // "b.txt". A name with nothing usable left becomes "file.bin", a Windows device name gets a
  // leading underscore, and control characters turn into underscores.
  const struct {
    const char* name;
    const char* stored;
  } cases[] = {
      {"../outside", "outside"},
      {"../../../../../../tmp/evil", "evil"},
      {"/etc/passwd", "passwd"},
      {"a\\..\\..\\b.txt", "b.txt"},
      {"..", "file.bin"},
      {". . .", "file.bin"},
      {"con.txt", "_con.txt"},
      {"x\001y\nz", "x_y_z"},
  };
  for (const auto& c : cases) {
    host_->handleMessage(std::string("file:begin=3,resume|") + c.name);
    host_->onFileData("abc", 3);
    host_->handleMessage("file:end");
    EXPECT_TRUE(tvl::pathExists(hostDir_ + "/" + c.stored)) << c.name;
    // Two cases both map to "file.bin". Without this removal the second would be stored under a
    // numbered name and the check would pass on the first one's file.
    tvl::deleteTree(hostDir_ + "/" + c.stored);
  }
  EXPECT_FALSE(tvl::pathExists(outside));
  EXPECT_FALSE(tvl::pathExists("/tmp/evil"));
  // The folder must end up empty, which also rules out partial files left behind by the oddly
  // named receives.
  EXPECT_TRUE(tvl::listFolder(hostDir_).empty());
}

TEST_F(TransferProtocolTest, HostileItemIdsAndFoldersAreRefused) {
  const std::string elsewhere = temp_.makeSubdir("elsewhere");
  // toHost selects the manager that receives the header. The entry with a zero byte passes its
  // length of 9 explicitly, since a plain C string would end at that byte and leave the valid
  // folder itself.
  const struct {
    bool toHost;
    std::string header;
  } cases[] = {
      {false, ",clipget=../../x"},
      {false, ",clipget=1.2/../../x"},
      {false, ",clipget=1"},
      {false, ",clipget="},
      {false, ",fsput=" + tvl::encodeBase64(elsewhere)},  // a host may not choose the controller's folders
      {true, ",fsput=" + tvl::encodeBase64(elsewhere + "/missing")},
      {true, ",fsput=" + tvl::encodeBase64(elsewhere + std::string("\0/missing", 9))},
      {true, ",fsput=!!"},
  };
  for (const auto& c : cases) {
    tvl::TransferManager& receiver = c.toHost ? *host_ : *controller_;
    // Answers travel opposite to the header: a begin handed to the controller is answered through
    // toHost_.
    MemoryPipe& answers = c.toHost ? toController_ : toHost_;
    // Emptied first, so a refusal from the previous case cannot count for this one.
    answers.take();
    receiver.handleMessage("file:begin=3,resume" + c.header + "|x.txt");
    // The bytes and the end are sent in spite of the refusal, to show that they create nothing in
    // either folder.
    receiver.onFileData("abc", 3);
    receiver.handleMessage("file:end");
    bool rejected = false;
    for (auto& item : answers.take()) rejected = rejected || item.bytes == "file:reject=bad-dir";
    EXPECT_TRUE(rejected) << c.header;
  }
  EXPECT_TRUE(tvl::listFolder(elsewhere).empty());
  EXPECT_TRUE(tvl::listFolder(controllerDir_).empty());
  // A proper item id and a proper host folder are accepted.
  host_->handleMessage("file:begin=3,resume,fsput=" + tvl::encodeBase64(elsewhere + "/./") + "|ok.txt");
  host_->onFileData("abc", 3);
  host_->handleMessage("file:end");
  EXPECT_TRUE(tvl::pathExists(elsewhere + "/ok.txt"));
}

TEST_F(TransferProtocolTest, LinksPlantedAtPartialOrFinalNamesAreNeverFollowed) {
  const std::string victim = temp_.path() + "/victim";
  ASSERT_TRUE(temp_.writeFile("victim", "keep"));
  // The partial file's name is built from the peer's name, the file name and the size. The peer
  // name given in startSession and the size 3 from the begin below put the link exactly where the
  // host would write.
  const std::string hash = tvl::partialNameHash("controller-pc", "p.txt");
  ASSERT_EQ(symlink(victim.c_str(), (hostDir_ + "/.Tovrela-" + hash + "-3.part").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (hostDir_ + "/p.txt").c_str()), 0);
  host_->handleMessage("file:begin=3,resume|p.txt");
  host_->onFileData("abc", 3);
  host_->handleMessage("file:end");
  EXPECT_EQ(test_support::readFile(victim), "keep");
  // The planted link counts as an existing "p.txt", even though it is not a regular file, so the
  // receive moves on to the next free name.
  EXPECT_EQ(test_support::readFile(hostDir_ + "/p (1).txt"), "abc");
}

TEST_F(TransferProtocolTest, RootHostStoresFilesAsTheConsoleUser) {
  const uid_t uid = 4242;
  const gid_t gid = 4343;
  const std::string home = temp_.makeSubdir("user");
  temp_.makeSubdir("user/.config");
  const std::string inbox = temp_.makeSubdir("user/inbox");
  // Giving a folder to another user takes root rights on Linux, so this test passes only when run
  // as root.
  ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
  ASSERT_EQ(chown(inbox.c_str(), uid, gid), 0);
  // The user does not own the temporary root, so others need permission to pass through it to
  // reach the inbox.
  chmod(temp_.path().c_str(), 0755);
  userContext_.configFolder = home + "/.config";
  userContext_.system = true;
  host_->handleMessage("file:begin=3,resume,fsput=" + tvl::encodeBase64(inbox) + "|mine.txt");
  host_->onFileData("abc", 3);
  host_->handleMessage("file:end");
  struct stat st;
  ASSERT_EQ(stat((inbox + "/mine.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  // A folder the user may not write is refused although the process is root.
  toController_.take();
  // hostDir_ was not handed over to uid 4242 as the inbox was, so writing there as that user
  // fails.
  host_->handleMessage("file:begin=3,resume,fsput=" + tvl::encodeBase64(hostDir_) + "|no.txt");
  bool rejected = false;
  for (auto& item : toController_.take()) rejected = rejected || item.bytes == "file:reject=bad-dir";
  EXPECT_TRUE(rejected);
  EXPECT_FALSE(tvl::pathExists(hostDir_ + "/no.txt"));
  // Nobody at the console: every receive is refused.
  userContext_.configFolder.reset();
  toController_.take();
  host_->handleMessage("file:begin=3,resume|x.txt");
  rejected = false;
  for (auto& item : toController_.take()) rejected = rejected || item.bytes == "file:reject=bad-dir";
  EXPECT_TRUE(rejected);
  userContext_.system = false;
}

TEST_F(TransferProtocolTest, CancelOfAQueuedSendKeepsItFromStarting) {
  const std::string a = makeFile("c1.bin", 2 * 1048576);
  const std::string b = makeFile("c2.bin", 10);
  toHost_.stallAfter = 65536;
  controller_->uploadToRemoteFolder({a, b}, "");
  const uint32_t bId = lastRecord(*controller_)->id;
  // The waiting file is cancelled first, so nothing is left to start when the running one stops.
  controller_->cancelTransfer(bId);
  controller_->cancelTransfer(bId - 1);
  toHost_.stallAfter = 0;
  // bId - 1 is the file that was being sent. The host's own record must finish too, or the folder
  // checks could run before its partial file is dealt with.
  ASSERT_TRUE(pumpUntil([&] { return toHost_.pending() == 0 && !host_->engineForTesting()->receiving() &&
                                     finished(*controller_, bId - 1) && finished(*host_, lastRecord(*host_)->id); }));
  EXPECT_EQ(record(*controller_, bId)->state, TransferState::Canceled);
  EXPECT_EQ(record(*controller_, bId - 1)->state, TransferState::Canceled);
  EXPECT_FALSE(tvl::pathExists(hostDir_ + "/c2.bin"));
  EXPECT_FALSE(tvl::pathExists(hostDir_ + "/c1.bin"));
  const auto texts = toHost_.texts();
  // The host learns of the cancel through this text, as it had already begun to receive the first
  // file.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "file:abort"), texts.end());
}

}  // namespace
}  // namespace tvl_test
