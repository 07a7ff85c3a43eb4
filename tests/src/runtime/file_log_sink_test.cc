/*
 * Drives FileLogSinkImpl against real files in temporary folders, then its message filter alone.
 * The writing tests queue messages, flush or destroy the sink, and then read the files back, so
 * they check bytes on disk. Rotation limits are computed from the exact sizes of header, line
 * prefix and message, so a change to the log format moves them. Whether a file is resumed, pruned
 * or kept depends on its name, age, size, content and guard byte; helpers therefore set old
 * timestamps and hold the guard from a forked process.
 */
#include "runtime/file_log_sink.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/log_container_reader.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// "[2026-12-14 15:55:58.123] [INFO] " before every message.
constexpr size_t kLinePrefix = 33;
// Rule, title, "Created: " stamp, rule, blank line.
constexpr size_t kHeaderBytes = 40 + 1 + 18 + 9 + 23 + 1 + 40 + 2;

std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tovrela_", 0) == 0) names.push_back(name);
  }
  // A directory iterator promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives `path` a last-write time `secondsAgo` in the past.
void age(const std::string& path, int secondsAgo) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  // Index 0 is the access time and index 1 the modification time. With AT_SYMLINK_NOFOLLOW below,
  // a link is aged itself and not its target.
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A forked process that holds the guard byte of a file, as a live writer in another process does.
class GuardHolder {
 public:
  explicit GuardHolder(const std::string& path) {
    // `ready` carries the child's one-byte verdict back and `release` tells it when to go. If a
    // pipe fails, held() stays false, which callers must check.
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child has to drop its copy of the write end, or its read below would never see end of
      // file.
      close(release[1]);
      const int fd = open(path.c_str(), O_RDWR);
      // Zeroing matters: open file description locks fail with EINVAL unless l_pid is 0.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // One below the largest signed 64-bit offset. A lock may lie past the end of the file, so
      // the log's content is not touched; the byte must match the one the sink checks.
      lock.l_start = 0x7FFFFFFFFFFFFFFEll;
      lock.l_len = 1;
      const char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? '1' : '0';
      (void)!write(ready[1], &ok, 1);
      char byte;
      (void)!read(release[0], &byte, 1);  // returns when the parent closes its end (or dies)
      // _exit skips the stdio buffers copied from the parent, which exit() could print a second
      // time. The lock goes with the process.
      _exit(0);
    }
    // If the parent kept this end open, the read below would block for good after a child that
    // died early. A failed fork also comes here: the read meets end of file and held_ stays false.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = '0';
    held_ = read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
  }
  ~GuardHolder() {
    // Close before waiting: the child sleeps until this end is gone, so the reverse order would
    // deadlock.
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

class FileLogSinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileLogSinkImpl> makeSink(uint64_t maxBytes, const std::string& keyPem = "") {
    auto sink = std::make_unique<FileLogSinkImpl>(dir_.path(), maxBytes, keyPem);
    // EXPECT, because ASSERT needs a function returning void; a sink without a file is still
    // returned.
    EXPECT_TRUE(sink->fileOpen());
    return sink;
  }
  static void writeAndFlush(FileLogSinkImpl& sink, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) sink.OnLogMessage(line, rtc::LS_INFO);
    // Messages are queued, so sizes and paths are meaningful only after this wait.
    sink.flush(60000);
  }

  test_support::TempDir dir_{"log-sink"};
};

TEST_F(FileLogSinkTest, NewFileHasTheHeaderAndOneLinePerMessage) {
  auto sink = makeSink(1 << 20);
  const std::string path = sink->currentPath();
  const std::regex name(dir_.path() + "/tovrela_\\d{8}_\\d{6}_\\d{3}_" + std::to_string(getpid()) + "\\.log");
  EXPECT_TRUE(std::regex_match(path, name)) << path;

  sink->OnLogMessage("plain message");
  sink->OnLogMessage("ends with newline\n", rtc::LS_WARNING);
  sink->OnLogMessage("failure", rtc::LS_ERROR);
  sink->OnLogMessage("details", rtc::LS_VERBOSE);
  // 7 is no named severity and must fall back to the UNKNOWN label.
  sink->OnLogMessage("odd", static_cast<rtc::LoggingSeverity>(7));
  sink->flush(60000);
  const std::string text = test_support::readFile(path);
  const std::regex layout(
      "={40}\nHalvoSDK Log File\nCreated: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\n={40}\n\n"
      "\\[[-0-9 :.]{23}\\] \\[INFO\\] plain message\n"
      "\\[[-0-9 :.]{23}\\] \\[WARN\\] ends with newline\n"
      "\\[[-0-9 :.]{23}\\] \\[ERROR\\] failure\n"
      "\\[[-0-9 :.]{23}\\] \\[VERBOSE\\] details\n"
      "\\[[-0-9 :.]{23}\\] \\[UNKNOWN\\] odd\n");
  // regex_match covers the whole text, so stray bytes anywhere fail the test.
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(FileLogSinkTest, FileFilledToTheLimitStaysAndTheNextLineRotates) {
  const std::string message(67, 'x');  // 33 + 67 + newline = 101 bytes a line
  // 134 + 202 = 336 bytes, header included. A file of exactly this size is kept; rotation comes
  // with the line that no longer fits.
  const uint64_t limit = kHeaderBytes + 2 * 101;
  auto sink = makeSink(limit);
  const std::string first = sink->currentPath();
  writeAndFlush(*sink, {message, message});
  EXPECT_EQ(sink->currentPath(), first);
  EXPECT_EQ(fs::file_size(first), limit);

  writeAndFlush(*sink, {"third"});
  const std::string second = sink->currentPath();
  ASSERT_NE(second, first);
  const std::string old = test_support::readFile(first);
  const std::string marker = "\n[LOG ROTATION] File size limit reached, rotating to new file...\n";
  ASSERT_GE(old.size(), marker.size());
  EXPECT_EQ(old.substr(old.size() - marker.size()), marker);
  const std::string fresh = test_support::readFile(second);
  EXPECT_EQ(fresh.find("HalvoSDK Log File"), 41u);
  EXPECT_NE(fresh.find("] [INFO] third\n"), std::string::npos);
  // 134 + 33 + 6 = 173 bytes: the line that caused the rotation is in the new file once.
  EXPECT_EQ(fs::file_size(second), kHeaderBytes + kLinePrefix + 6);
}

TEST_F(FileLogSinkTest, LineLongerThanTheLimitGoesWholeIntoAFreshFile) {
  // The limit of 144 leaves 10 bytes after the header, while the line takes 33 + 500 + 1 = 534. It
  // fits no file, so the fresh one is allowed to exceed the limit.
  auto sink = makeSink(kHeaderBytes + 10);
  const std::string first = sink->currentPath();
  const std::string message(500, 'y');
  writeAndFlush(*sink, {message});
  ASSERT_NE(sink->currentPath(), first);
  EXPECT_NE(test_support::readFile(sink->currentPath()).find(message + "\n"), std::string::npos);
}

TEST_F(FileLogSinkTest, KeepsTheFiveNewestFilesAndAnyAnotherProcessWrites) {
  for (int i = 0; i < 7; ++i) {
    const std::string name = "tovrela_old" + std::to_string(i) + ".log";
    ASSERT_TRUE(dir_.writeFile(name, std::string(4, 'a' + i)));
    // Ages run from 1000 down to 940 seconds, all different, so the pruning order is fixed.
    age(dir_.file(name), 1000 - i * 10);  // old6 is the newest
  }
  ASSERT_TRUE(dir_.writeFile("other.log", "not ours"));
  age(dir_.file("other.log"), 5000);
  GuardHolder holder(dir_.file("tovrela_old0.log"));
  ASSERT_TRUE(holder.held());

  // 4 bytes: no old file is below it, so the sink starts a file of its own.
  auto sink = makeSink(4);
  const std::string fresh = fs::path(sink->currentPath()).filename().string();
  const std::vector<std::string> names = logFiles(dir_.path());
  const std::set<std::string> left(names.begin(), names.end());
  // The new file is one of the five, old3 to old6 the others. old1 and old2 are pruned, while
  // old0, the oldest, stays as a sixth because its guard is held.
  EXPECT_EQ(left, (std::set<std::string>{fresh, "tovrela_old0.log", "tovrela_old3.log", "tovrela_old4.log",
                                         "tovrela_old5.log", "tovrela_old6.log"}));
  EXPECT_TRUE(fs::exists(dir_.file("other.log")));
}

TEST_F(FileLogSinkTest, OwnLiveFileIsNotPrunedByASecondSink) {
  auto first = makeSink(1 << 20);
  const std::string live = first->currentPath();
  // With the two sinks' files this makes eight, over the five kept. Both sinks share one process,
  // where classic POSIX record locks would not conflict.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(dir_.writeFile("tovrela_n" + std::to_string(i) + ".log", "x"));
  }
  age(live, 3600);  // the oldest by far: pruned unless its guard byte protects it
  // The first sink's file is too old to be picked and new files appear: its writer keeps it.
  auto second = makeSink(1);
  EXPECT_NE(second->currentPath(), live);
  EXPECT_TRUE(fs::exists(live));
  writeAndFlush(*first, {"still writing"});
  // Reading by path matters: an unlinked file could still be written through its open descriptor.
  EXPECT_NE(test_support::readFile(live).find("still writing"), std::string::npos);
}

struct ResumeCase {
  const char* name;
  std::string contents;  // of the newest file
  bool symlink;          // the newest entry is a symlink to a plain file outside the folder
  bool heldElsewhere;
  bool encryptionOn;
  uint64_t limit;
  bool resumed;
};

TEST_F(FileLogSinkTest, RestartResumesOnlyTheNewestPlainFileBelowTheLimit) {
  const std::string plain = "========\nearlier lines\n";
  const ResumeCase cases[] = {
      {"plain below the limit", plain, false, false, false, 1 << 20, true},
      {"room for the continuation and a line", plain, false, false, false, plain.size() + 200, true},
      {"plain at the limit", plain, false, false, false, plain.size(), false},
      {"encrypted container", "KLOG\x01rest", false, false, false, 1 << 20, false},
      {"symlink", plain, true, false, false, 1 << 20, false},
      {"guard byte held", plain, false, true, false, 1 << 20, false},
      {"encryption on", plain, false, false, true, 1 << 20, false},
  };
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  const std::string pem = test_support::publicKeyPem(key);
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("log-resume");
    test_support::TempDir outside("log-target");
    // An older container: never resumed, whichever entry is the newest.
    ASSERT_TRUE(dir.writeFile("tovrela_older.log", "KLOG\x01older"));
    age(dir.file("tovrela_older.log"), 600);
    std::string newest = dir.file("tovrela_newest.log");
    if (c.symlink) {
      ASSERT_TRUE(outside.writeFile("target.log", c.contents));
      ASSERT_EQ(symlink(outside.file("target.log").c_str(), newest.c_str()), 0);
    } else {
      ASSERT_TRUE(dir.writeFile("tovrela_newest.log", c.contents));
    }
    // Outside the inner block, so the guard is held for the sink's whole life.
    std::unique_ptr<GuardHolder> holder;
    if (c.heldElsewhere) {
      holder = std::make_unique<GuardHolder>(newest);
      ASSERT_TRUE(holder->held());
    }
    {
      FileLogSinkImpl sink(dir.path(), c.limit, c.encryptionOn ? pem : "");
      ASSERT_TRUE(sink.fileOpen());
      EXPECT_EQ(sink.currentPath() == newest, c.resumed) << sink.currentPath();
      EXPECT_NE(sink.currentPath(), dir.file("tovrela_older.log"));
      sink.OnLogMessage("after restart");
      sink.flush(60000);
    }
    const std::string text = test_support::readFile(newest);
    if (c.resumed) {
      const std::regex continued(
          "\n={40}\nHalvoSDK Log Continued\nResumed: [-0-9 :.]{23}\n={40}\n\n\\[[-0-9 :.]{23}\\] \\[INFO\\] "
          "after restart\n");
      EXPECT_EQ(text.rfind(c.contents, 0), 0u);
      EXPECT_TRUE(std::regex_match(text.substr(c.contents.size()), continued)) << text;
    } else {
      EXPECT_EQ(text, c.contents);
    }
    if (c.symlink) {
      EXPECT_EQ(test_support::readFile(outside.file("target.log")), c.contents);
    }
  }
  EVP_PKEY_free(key);
}

TEST_F(FileLogSinkTest, EncryptedFilesDecryptWithThePrivateKeyAndRotateWithoutMarker) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  // Container header 7 + 256, the sealed file header 32 + 134, then two sealed 37-byte lines.
  const uint64_t limit = 7 + 256 + 32 + kHeaderBytes + 2 * (32 + 37);
  std::vector<std::string> paths;
  {
    auto sink = makeSink(limit, test_support::publicKeyPem(key));
    paths.push_back(sink->currentPath());
    writeAndFlush(*sink, {"one", "two"});
    EXPECT_EQ(fs::file_size(paths.back()), limit);
    // The file is full at 567 bytes, and this line needs 32 + 33 + 15 = 80 more once sealed.
    writeAndFlush(*sink, {"after rotation"});
    if (sink->currentPath() != paths.back()) paths.push_back(sink->currentPath());
  }
  ASSERT_EQ(paths.size(), 2u);
  std::vector<std::string> lines;
  for (const std::string& path : paths) {
    const std::string bytes = test_support::readFile(path);
    ASSERT_EQ(bytes.rfind("KLOG", 0), 0u) << path;
    // This finds only an unsealed marker; a sealed one would add a record and fail the comparison
    // of `lines`.
    EXPECT_EQ(bytes.find("LOG ROTATION"), std::string::npos);
    test_support::LogContainerReader reader;
    ASSERT_TRUE(reader.open(key, std::vector<uint8_t>(bytes.begin(), bytes.end())));
    const auto records = reader.readAll();
    ASSERT_TRUE(records.has_value());
    ASSERT_FALSE(records->empty());
    EXPECT_EQ((*records)[0].plaintext.find(std::string(40, '=') + "\nHalvoSDK Log File\nCreated: "), 0u);
    for (size_t i = 1; i < records->size(); ++i) lines.push_back((*records)[i].plaintext.substr(kLinePrefix));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "after rotation\n"}));
  EVP_PKEY_free(key);
}

TEST_F(FileLogSinkTest, FlushWithoutWaitReturnsAndTheDestructorWritesEverythingQueued) {
  std::string path;
  {
    auto sink = makeSink(1 << 20);
    path = sink->currentPath();
    for (int i = 0; i < 1000; ++i) sink->OnLogMessage("line " + std::to_string(i));
    // Zero means no waiting; the end of this block destroys the sink, which must first write what
    // is still queued.
    sink->flush(0);
  }
  const std::string text = test_support::readFile(path);
  EXPECT_NE(text.find("] [INFO] line 0\n"), std::string::npos);
  EXPECT_NE(text.find("] [INFO] line 999\n"), std::string::npos);
}

TEST_F(FileLogSinkTest, UnusableFolderLeavesTheSinkWithoutFile) {
  ASSERT_TRUE(dir_.writeFile("blocker", "a file, not a folder"));
  // The parent of this path is a regular file, so the folder cannot be created. The sink is built
  // directly, since makeSink expects an open file.
  FileLogSinkImpl sink(dir_.file("blocker") + "/logs", 1 << 20, "");
  EXPECT_FALSE(sink.fileOpen());
  sink.OnLogMessage("goes nowhere");
  sink.flush(60000);
}

TEST(LogFilterTest, NoisyStackMessagesAreDroppedAndTheRestPass) {
  struct Case {
    const char* message;
    rtc::LoggingSeverity severity;
    bool passes;
  };
  // Dropping can depend on source file, text and severity together. The our_code.cpp row names
  // port.cc later in its text and still passes, so the leading source tag is what counts.
  const Case cases[] = {
      {"(video_stream_encoder.cc:1234): EncodeVideoFrame took 3 ms", rtc::LS_VERBOSE, false},
      {"(video_stream_encoder.cc:99): AugmentEncodedImage done", rtc::LS_VERBOSE, false},
      {"(video_stream_encoder.cc:1234): EncodeVideoFrame took 3 ms", rtc::LS_WARNING, true},
      {"(video_stream_encoder.cc:1234): something else", rtc::LS_VERBOSE, true},
      {"(pacing_controller.cc:10): queue size", rtc::LS_INFO, false},
      {"(pacing_controller.cc:10): queue size", rtc::LS_WARNING, true},
      {"(probe_controller.cc:77): Probing successful at 900 kbps", rtc::LS_INFO, true},
      {"(probe_bitrate_estimator.cc:5): Probing unsuccessful", rtc::LS_INFO, true},
      {"(port.cc:300): Sent STUN BINDING request", rtc::LS_INFO, false},
      {"(webrtc_voice_engine.cc:1): WebRtcVoiceEngine::Init", rtc::LS_INFO, false},
      {"(our_code.cpp:12): Sent STUN BINDING from our side (port.cc:1)", rtc::LS_INFO, true},
      {"Sent STUN BINDING without a source file", rtc::LS_INFO, true},
      {"(peer_connection.cc:5): created", rtc::LS_INFO, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_sink_detail::passesFilter(c.message, c.severity), c.passes) << c.message << " @" << c.severity;
  }
}

TEST(LogFilterTest, SendTimeLookupFailureIsRateLimited) {
  // The limiter keeps its state between calls; without this reset an earlier matching message
  // could make the first check fail.
  log_sink_detail::resetRateLimit();
  const std::string message = "(rtp_transport.cc:1): Failed to lookup send time for packet 7";
  EXPECT_TRUE(log_sink_detail::passesFilter(message, rtc::LS_WARNING));
  // Well within the 5 s window on any machine: the repeat is dropped.
  EXPECT_FALSE(log_sink_detail::passesFilter(message, rtc::LS_WARNING));
  // Another warning passes while the window is still open, so the limit is tied to the message.
  EXPECT_TRUE(log_sink_detail::passesFilter("another warning", rtc::LS_WARNING));
  log_sink_detail::resetRateLimit();
  EXPECT_TRUE(log_sink_detail::passesFilter(message, rtc::LS_WARNING));
}

}  // namespace
}  // namespace halvo
