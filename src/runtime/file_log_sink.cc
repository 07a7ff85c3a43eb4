/*
 * Log lines arrive on whatever thread logs them, are filtered and stamped there, and go into a
 * bounded queue that a single writer thread empties into a size-limited file, plain or encrypted.
 * The file is opened before the writer starts and closed after it is joined, so the descriptor,
 * the byte buffer and the size counter need no lock. The queue mutex covers the queue, the drop
 * counter, the stop flag and the flush tickets, while a second mutex covers just the path. Each
 * open file holds a lock on one guard byte, which keeps pruning and resuming, in this or another
 * process, away from it.
 */
#include "runtime/file_log_sink.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "internal/log_encryptor.h"
#include "internal/thread_name.h"

namespace halvo {
namespace {

// One below the largest 64-bit offset, so the one-byte range still fits in off_t. POSIX allows
// locks past the end of a file, so taking it neither touches log data nor changes the file size.
constexpr off_t kGuardByteOffset = 0x7FFFFFFFFFFFFFFEll;
// Serves both as the writer's longest sleep and as the age at which buffered lines are pushed out.
constexpr auto kLazyFlushInterval = std::chrono::seconds(3);
constexpr int64_t kRateLimitMs = 5000;

const std::string kRule(40, '=');

// Local time "%Y-%m-%d %H:%M:%S.mmm", or "%Y%m%d_%H%M%S_mmm" for file names.
std::string localTimestamp(bool fileName) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[32];
  // One clock reading supplies both parts, so the milliseconds belong to the printed second. With
  // tv_usec 45678 the suffix is ".045", or "_045" in a file name.
  const size_t length = strftime(text, sizeof(text), fileName ? "%Y%m%d_%H%M%S" : "%Y-%m-%d %H:%M:%S", &local);
  char millis[8];
  snprintf(millis, sizeof(millis), fileName ? "_%03d" : ".%03d", static_cast<int>(now.tv_usec / 1000));
  return std::string(text, length) + millis;
}

const char* levelName(rtc::LoggingSeverity severity) {
  switch (severity) {
    case rtc::LS_VERBOSE:
      return "VERBOSE";
    case rtc::LS_INFO:
      return "INFO";
    case rtc::LS_WARNING:
      return "WARN";
    case rtc::LS_ERROR:
      return "ERROR";
    case rtc::LS_NONE:
      return "NONE";
    default:
      return "UNKNOWN";
  }
}

// Every folder along the path; existing ones are fine.
void ensureDirectory(const std::string& dir) {
  // Starting at 1 skips the leading slash: "/a/b/c" makes "/a", "/a/b" and, after the loop,
  // "/a/b/c". Results of mkdir are ignored; a folder that could not be made shows up when the log
  // file fails to open.
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  }
  if (!dir.empty()) mkdir(dir.c_str(), 0755);
}

// Opens `path` without following a final symlink and only when it is a regular file.
int openRegular(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes the guard byte on the open file description of `fd`; false when another holds it.
bool lockGuardByte(int fd) {
  // Zeroing matters: an open-file-description lock needs l_pid to be 0. Such a lock also conflicts
  // between two descriptions of the same process, which ordinary fcntl locks do not, so a sink's
  // own pruning probe is refused on its current file. It goes away when the description is closed.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kGuardByteOffset;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

struct LogFileEntry {
  std::string path;
  int64_t mtimeNs;
};

// Keeps a folder name from acting as a pattern: "/tmp/a[1]" becomes "/tmp/a\[1\]", where the raw
// text would match "/tmp/a1" instead.
std::string escapeGlob(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The regular "tovrela_*.log" files of `dir` (symlinks and folders left out) with their times.
std::vector<LogFileEntry> listLogFiles(const std::string& dir) {
  std::vector<LogFileEntry> entries;
  glob_t found{};
  const std::string pattern = escapeGlob(dir) + "/tovrela_*.log";
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      struct stat info {};
      if (lstat(found.gl_pathv[i], &info) != 0 || !S_ISREG(info.st_mode)) continue;
      entries.push_back({found.gl_pathv[i], static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                                                info.st_mtim.tv_nsec});
    }
  }
  globfree(&found);
  return entries;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Matched as plain substrings anywhere in an info message, not just in its source prefix.
const char* const kQuietSourceFiles[] = {
    "pacing_controller.cc", "probe_controller.cc", "probe_bitrate_estimator.cc", "bitrate_allocator.cc",
    "bitrate_prober.cc", "aimd_rate_control.cc", "loss_based_bwe_v2.cc", "remote_bitrate_estimator_single_stream.cc",
    "transport_sequence_number_feedback_generator.cc", "alr_experiment.cc", "frame_cadence_adapter.cc",
    "overuse_frame_detector.cc", "usage_pattern.cc", "quality_scaler.cc", "input_volume_stats_reporter.cc",
    "transparent_mode.cc", "clipping_predictor.cc", "agc_manager_direct.cc", "audio_coding_module.cc",
    "rtp_demuxer.cc", "rtp_video_stream_receiver2.cc", "rtp_streams_synchronizer2.cc", "audio_device_buffer.cc",
};

const char* const kQuietFragments[] = {
    "ApplyConfig: AudioProcessing::Config", "ApplyOptions: AudioOptions", "ConfigureStream: {",
    "WebRtcVoiceMediaChannel::", "Setting voice channel options", "Set voice send channel options",
    "Set voice receive channel options", "Setting receive voice codecs", "AddSendStream:", "Add send stream ssrc",
    "Sent STUN BINDING", "Received STUN BINDING", "Call stats:", "PACER_STATS", "[PACER_STATS]", "Current BWE",
    "Probing successful", "Switch to HOLD", "Switch to INCREASING", "Switch to DECREASING",
    "Network manager has started", "Count of networks:", "Allocate ports on", "Allocation Phase=",
    "Gathered candidate:", "Port ready.", "Port created with network cost", "Port completed gathering candidates",
    "Adding allocated port", "Added port to allocator", "Discarding candidate because",
    "Set continual_gathering_policy", "Set backup connection ping interval", "Set ICE receiving timeout",
    "Set ping most likely connection", "Set stable_writable_connection_ping_interval",
    "Set presume writable when fully relayed", "Set regather_on_failed_networks_interval",
    "Set receiving_switching_delay", "ResetUnsignaledRecvStream", "Setting local voice description",
    "Setting local video description", "Setting remote voice description", "Setting remote video description",
    "Set ICE ufrag:", "Set Local Description complete", "Set Remote Description complete", "Created channel: {",
    "Using ALR experiment settings", "Using default encoder max bitrate",
    "Maximum interval between transport feedback", "Using aimd rate control", "Bandwidth probing enabled",
    "Using default network controller", "Injected APM submodules", "WebRtcVoiceEngine::WebRtcVoiceEngine",
    "WebRtcVideoEngine::WebRtcVideoEngine", "WebRtcVoiceEngine::Init", "Will not log any",
};

// Steady-clock milliseconds of the last written rate-limited warning; INT64_MIN: never.
std::atomic<int64_t> lastRateLimitedMs{INT64_MIN};

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace log_sink_detail {

// Returns false for a message to discard. May run on several logging threads at once; the only
// state it shares is the atomic time of the last rate-limited warning.
bool passesFilter(const std::string& message, rtc::LoggingSeverity severity) {
  if (contains(message, "Failed to lookup send time for packet")) {
    const int64_t now = steadyMs();
    int64_t last = lastRateLimitedMs.load();
    do {
      // The INT64_MIN test comes first because subtracting that value would overflow. After a
      // write at 10000, a message at 14999 is dropped and one at 15000 passes. When the exchange
      // fails, `last` is reloaded and tested again, so of several threads arriving together just
      // one gets through.
      if (last != INT64_MIN && now - last < kRateLimitMs) return false;
    } while (!lastRateLimitedMs.compare_exchange_weak(last, now));
  }
  if (severity == rtc::LS_VERBOSE && contains(message, "video_stream_encoder.cc") &&
      (contains(message, "EncodeVideoFrame") || contains(message, "AugmentEncodedImage"))) {
    return false;
  }
  // The two lists apply only to info messages that name a ".cc:" source and no ".cpp:" one;
  // warnings and errors never reach them.
  if (severity == rtc::LS_INFO && contains(message, ".cc:") && !contains(message, ".cpp:")) {
    // Must stay ahead of both lists, which would otherwise drop a probe result logged from a
    // listed file.
    if (contains(message, "Probing successful") || contains(message, "Probing unsuccessful")) return true;
    for (const char* file : kQuietSourceFiles) {
      if (contains(message, file)) return false;
    }
    for (const char* fragment : kQuietFragments) {
      if (contains(message, fragment)) return false;
    }
  }
  return true;
}

void resetRateLimit() { lastRateLimitedMs.store(INT64_MIN); }

}  // namespace log_sink_detail

FileLogSinkImpl::FileLogSinkImpl(const std::string& dir, uint64_t maxFileBytes)
    : FileLogSinkImpl(dir, maxFileBytes, logEncryptionKeyPem()) {}

// Starting the thread comes last, because from then on the writer uses the descriptor, buffer and
// counters without a lock.
FileLogSinkImpl::FileLogSinkImpl(const std::string& dir, uint64_t maxFileBytes, const std::string& keyPem)
    : logDir_(dir), maxFileBytes_(maxFileBytes), encryptor_(std::make_unique<LogEncryptor>(keyPem)) {
  ensureDirectory(dir);
  encryptionOn_ = encryptor_->hasKey();
  if (!resumeLatestFile()) openNewFile();
  fileOpen_ = fd_ >= 0;
  writer_ = std::thread([this] {
    internal::setCurrentThreadName("halvo-sm-writer");
    writerLoop();
  });
}

FileLogSinkImpl::~FileLogSinkImpl() {
  {
    // Setting the flag under the mutex keeps the writer from missing it between testing its wait
    // condition and going to sleep. The writer empties the queue before it returns, and callers
    // blocked in flush() are released by the same flag.
    std::lock_guard<std::mutex> lock(queueMutex_);
    stop_ = true;
  }
  workCondition_.notify_all();
  flushCondition_.notify_all();
  if (writer_.joinable()) writer_.join();
  flushStream();
  closeFile();
}

std::string FileLogSinkImpl::currentPath() {
  std::lock_guard<std::mutex> lock(pathMutex_);
  return currentPath_;
}

void FileLogSinkImpl::closeFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Considers just the most recently modified file; if that one is full, encrypted, or locked by
// another writer, the caller starts a new file. With encryption on it never resumes, as a
// container's session key belongs to the sink that began it.
bool FileLogSinkImpl::resumeLatestFile() {
  if (encryptionOn_) return false;
  const std::vector<LogFileEntry> entries = listLogFiles(logDir_);
  const LogFileEntry* newest = nullptr;
  for (const LogFileEntry& entry : entries) {
    if (newest == nullptr || entry.mtimeNs > newest->mtimeNs) newest = &entry;
  }
  if (newest == nullptr) return false;

  // One description reads the magic, appends and holds the guard byte.
  const int fd = openRegular(newest->path, O_RDWR | O_APPEND);
  if (fd < 0) return false;
  struct stat info {};
  char magic[4] = {};
  // The order matters: the guard byte is tried last, so a file rejected for its size or magic is
  // never locked. A file shorter than four bytes yields a short read and counts as plain text.
  const bool usable = fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) < maxFileBytes_ &&
                      !(pread(fd, magic, sizeof(magic), 0) == 4 && memcmp(magic, "KLOG", 4) == 0) &&
                      lockGuardByte(fd);
  if (!usable) {
    close(fd);
    return false;
  }
  fd_ = fd;
  {
    std::lock_guard<std::mutex> lock(pathMutex_);
    currentPath_ = newest->path;
  }
  // Counting starts from the existing size, so the limit covers the whole file and not just what
  // this run adds.
  currentFileBytes_ = static_cast<uint64_t>(info.st_size);
  encryptedFile_ = false;
  const std::string continued =
      "\n" + kRule + "\nHalvoSDK Log Continued\nResumed: " + localTimestamp(false) + "\n" + kRule + "\n\n";
  writeBytes(continued.data(), continued.size());
  currentFileBytes_ += continued.size();
  flushStream();
  return true;
}

// Flushing has to precede closing, since without a descriptor the buffered bytes would be
// discarded. Closing also gives up the old file's guard byte, which makes it prunable. If no file
// can be opened, fd_ stays -1 and later writes do nothing.
void FileLogSinkImpl::openNewFile() {
  if (fd_ >= 0) {
    flushStream();
    closeFile();
  }
  buffer_.clear();
  // Two files of one process within one millisecond would share a name: wait for the next one.
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = logDir_ + "/tovrela_" + localTimestamp(true) + "_" + std::to_string(getpid()) + ".log";
    fd = openRegular(path, O_RDWR | O_CREAT | O_EXCL | O_APPEND, 0644);
    // O_EXCL turns a name clash into EEXIST, the one error worth retrying; others, such as a
    // missing folder, end the loop at once.
    if (fd < 0 && errno != EEXIST) break;
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(pathMutex_);
    currentPath_ = path;
  }
  fd_ = fd;
  currentFileBytes_ = 0;
  encryptedFile_ = false;
  if (fd_ >= 0) {
    lockGuardByte(fd_);  // without it the file is still written, only prunable by others
    const std::string header = kRule + "\nHalvoSDK Log File\nCreated: " + localTimestamp(false) + "\n" + kRule + "\n\n";
    std::vector<uint8_t> containerHeader;
    if (encryptionOn_) containerHeader = encryptor_->fileHeader();
    // An empty container header falls back to plain text. encryptedFile_ therefore describes the
    // file now open, whereas encryptionOn_ only says that a key is present.
    if (!containerHeader.empty()) {
      encryptedFile_ = true;
      const std::vector<uint8_t> record = encryptor_->encryptRecord(header);
      writeBytes(containerHeader.data(), containerHeader.size());
      writeBytes(record.data(), record.size());
      currentFileBytes_ = containerHeader.size() + record.size();
    } else {
      writeBytes(header.data(), header.size());
      currentFileBytes_ = header.size();
    }
    flushStream();
  }
  // Runs after the new file exists, so that file counts towards the number kept and its guard byte
  // already protects it.
  cleanupOldFiles(kKeptFiles);
}

void FileLogSinkImpl::cleanupOldFiles(int keep) {
  std::vector<LogFileEntry> entries = listLogFiles(logDir_);
  if (entries.size() <= static_cast<size_t>(keep)) return;
  std::sort(entries.begin(), entries.end(),
            [](const LogFileEntry& a, const LogFileEntry& b) { return a.mtimeNs > b.mtimeNs; });
  // Newest first, so with keep 3 and five files, indexes 3 and 4 are candidates. Files locked by a
  // live writer stay, so more than `keep` may remain.
  for (size_t i = static_cast<size_t>(keep); i < entries.size(); ++i) {
    const int fd = openRegular(entries[i].path, O_RDWR);
    if (fd < 0) continue;
    // Removed while the probe holds the guard byte, so no writer can take the file meanwhile.
    if (lockGuardByte(fd)) unlink(entries[i].path.c_str());
    close(fd);
  }
}

void FileLogSinkImpl::rotate() {
  // The marker is raw text and would corrupt the record sequence of an encrypted container, so
  // only plain files get it. It need not be counted, as the size counter restarts with the next
  // file.
  if (fd_ >= 0 && !encryptedFile_) {
    static const char kMarker[] = "\n[LOG ROTATION] File size limit reached, rotating to new file...\n";
    writeBytes(kMarker, sizeof(kMarker) - 1);
    flushStream();
  }
  openNewFile();
}

void FileLogSinkImpl::writeRecord(const std::string& text) {
  if (!encryptedFile_) {
    // Tested before writing, so a line is not split across files. With a limit of 1000 and 950
    // bytes used, 50 more still fit while 60 cause a rotation. A line longer than the limit is
    // still written whole.
    if (maxFileBytes_ < currentFileBytes_ + text.size()) rotate();
    writeBytes(text.data(), text.size());
    currentFileBytes_ += text.size();
    return;
  }
  const std::vector<uint8_t> frame = encryptor_->encryptRecord(text);
  // A line that could not be sealed is dropped rather than put into the container in the clear.
  if (frame.empty()) return;
  if (maxFileBytes_ < currentFileBytes_ + frame.size()) {
    rotate();
    // Has to be asked again, because the rotation may have ended in a plain file or in none.
    if (encryptedFile_) {
      // The new container has a new session key: seal the text again under it.
      const std::vector<uint8_t> fresh = encryptor_->encryptRecord(text);
      writeBytes(fresh.data(), fresh.size());
      currentFileBytes_ += fresh.size();
    } else {
      writeBytes(text.data(), text.size());
      currentFileBytes_ += text.size();
    }
    return;
  }
  writeBytes(frame.data(), frame.size());
  currentFileBytes_ += frame.size();
}

// Gathers small lines into one system call per 64 KiB or per flush. Callers keep currentFileBytes_
// up to date themselves.
void FileLogSinkImpl::writeBytes(const void* data, size_t size) {
  if (fd_ < 0) return;
  buffer_.append(static_cast<const char*>(data), size);
  constexpr size_t kBufferLimit = 64 * 1024;
  if (buffer_.size() >= kBufferLimit) flushStream();
}

void FileLogSinkImpl::flushStream() {
  size_t done = 0;
  while (fd_ >= 0 && done < buffer_.size()) {
    // write may take only part: if 60 of 100 bytes go out, the next round continues at offset 60.
    const ssize_t written = write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // disk full or the like: the rest is lost
    done += static_cast<size_t>(written);
  }
  // Cleared even after a failed write, so a full disk cannot make the buffer grow without bound.
  buffer_.clear();
}

void FileLogSinkImpl::writerLoop() {
  auto lastFlush = std::chrono::steady_clock::now();
  bool unflushed = false;
  while (true) {
    std::deque<LogRecord> batch;
    uint64_t dropped = 0;
    uint64_t ticket = 0;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      // The timeout wakes the writer even when nothing is logged, so that lines still in the
      // buffer reach the file.
      workCondition_.wait_for(lock, kLazyFlushInterval,
                              [this] { return stop_ || !queue_.empty() || flushCompleted_ < flushRequested_; });
      stopping = stop_;
      // Taking the highest request serves all waiters in one pass: with 5 requested and 3
      // completed, tickets 4 and 5 are released together. Since the queue is taken under the same
      // lock, lines queued before a request are in this batch or an earlier one.
      if (flushRequested_ > flushCompleted_) ticket = flushRequested_;
      // Stopping alone does not end the loop; a queue that still holds lines gets another round
      // first.
      if (queue_.empty() && stop_) {
        lock.unlock();
        if (unflushed) flushStream();
        return;
      }
      // Swapping keeps the lock short, so logging threads do not wait for disk writes.
      batch.swap(queue_);
      dropped = droppedCount_;
      droppedCount_ = 0;
    }
    bool wrote = false;
    bool error = false;
    if (fd_ >= 0) {
      if (dropped > 0) {
        writeRecord("[logger] dropped " + std::to_string(dropped) + " messages (queue full, disk too slow)\n");
        wrote = error = true;
      }
      for (const LogRecord& record : batch) {
        writeRecord(record.text);
        wrote = true;
        error = error || record.isError;
      }
    }
    unflushed = unflushed || wrote;
    const auto now = std::chrono::steady_clock::now();
    // Errors, drop notices, shutdown and flush requests go out at once. Otherwise, after a flush
    // at second 10, a line at second 11 stays buffered until a later wake-up finds at least three
    // seconds gone.
    if (unflushed && (error || stopping || ticket > 0 || now - lastFlush >= kLazyFlushInterval)) {
      flushStream();
      unflushed = false;
      lastFlush = now;
    }
    // Completed only after the buffer was handed to the system, and also when no file is open, so
    // flush() callers are not left waiting for a file that does not exist.
    if (ticket > 0) {
      {
        std::lock_guard<std::mutex> lock(queueMutex_);
        flushCompleted_ = std::max(flushCompleted_, ticket);
      }
      flushCondition_.notify_all();
    }
  }
}

// With a timeout of 0 or less this only asks for a flush. Otherwise it waits, and returns the same
// way whether the flush finished, the time ran out or the sink is stopping.
void FileLogSinkImpl::flush(int timeoutMs) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (stop_) return;
  const uint64_t ticket = ++flushRequested_;
  workCondition_.notify_all();
  if (timeoutMs <= 0) return;
  flushCondition_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return flushCompleted_ >= ticket || stop_; });
}

void FileLogSinkImpl::OnLogMessage(const std::string& message) { OnLogMessage(message, rtc::LS_INFO); }

void FileLogSinkImpl::OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) {
  if (!log_sink_detail::passesFilter(message, severity)) return;
  // Stamped on the logging thread, so the time is that of the message and not of the disk write.
  // The prefix also guarantees that back() below has a character to read.
  std::string line = "[" + localTimestamp(false) + "] [" + levelName(severity) + "] " + message;
  if (line.back() != '\n') line += '\n';
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // When the queue is full the incoming line is lost and counted, instead of blocking the
    // caller; the writer later reports the count in the log.
    if (queue_.size() >= kMaxQueuedLines) {
      ++droppedCount_;
      return;
    }
    queue_.push_back({std::move(line), severity >= rtc::LS_ERROR});
  }
  workCondition_.notify_one();
}

}  // namespace halvo
