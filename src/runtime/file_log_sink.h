#ifndef TOVRELA_SRC_RUNTIME_FILE_LOG_SINK_H_
#define TOVRELA_SRC_RUNTIME_FILE_LOG_SINK_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtc_base/logging.h"

namespace halvo {

class LogEncryptor;

// The library's log file writer. Every message of the stack's logging facility that survives the
// noise filter is formatted on the logging thread ("[time] [LEVEL] message") and queued; the
// writer thread "halvo-sm-writer" does all file work: size rotation, keeping the five newest
// "tovrela_*.log" files of the directory, resuming the newest plain file after a restart, and the
// encrypted container when a log key is configured.
//
// The live writer of a file holds an open-file-description lock on the byte at 2^63-2 of it;
// pruning and resumption, in any process, leave a file alone while that byte is locked.
// Files are opened with O_NOFOLLOW and must be regular files, so a symlink planted in the log
// directory is never written through, resumed or removed.
//
// Any thread may log into it. The owner unregisters the sink from the stack's logging before
// destroying it.
class FileLogSinkImpl : public rtc::LogSink {
 public:
  // The built-in log key (or none, when the configuration switches encryption off) seals the files.
  FileLogSinkImpl(const std::string& dir, uint64_t maxFileBytes);
  // `keyPem` empty: plain files. Throws std::system_error when the writer cannot be started.
  FileLogSinkImpl(const std::string& dir, uint64_t maxFileBytes, const std::string& keyPem);
  // Writes everything queued, then closes the file.
  ~FileLogSinkImpl() override;
  FileLogSinkImpl(const FileLogSinkImpl&) = delete;
  FileLogSinkImpl& operator=(const FileLogSinkImpl&) = delete;

  // Whether the first file could be opened.
  bool fileOpen() const { return fileOpen_; }
  const std::string& logDir() const { return logDir_; }
  std::string currentPath();

  // Asks the writer to put everything queued so far on disk and waits up to `timeoutMs` for it
  // (0 or below: no wait). Returns at once once the sink is stopping.
  void flush(int timeoutMs);

  void OnLogMessage(const std::string& message) override;
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override;

  // Lines waiting for the writer at most; more are counted and dropped.
  static constexpr size_t kMaxQueuedLines = 16384;
  // Files kept in the directory after a new one opened, the new one included.
  static constexpr int kKeptFiles = 5;

 private:
  struct LogRecord {
    std::string text;
    bool isError;
  };

  bool resumeLatestFile();
  void openNewFile();
  void cleanupOldFiles(int keep);
  void rotate();
  void writeRecord(const std::string& text);
  // Appends to the write buffer; the buffer reaches the file at flushStream.
  void writeBytes(const void* data, size_t size);
  void flushStream();
  void closeFile();
  void writerLoop();

  const std::string logDir_;
  const uint64_t maxFileBytes_;
  std::unique_ptr<LogEncryptor> encryptor_;
  bool encryptionOn_ = false;

  // Writer side (construction, then only "halvo-sm-writer").
  int fd_ = -1;  // the current file; its description also holds the guard byte
  uint64_t currentFileBytes_ = 0;
  bool encryptedFile_ = false;
  std::string buffer_;  // written bytes not yet handed to the file
  bool fileOpen_ = false;

  std::mutex pathMutex_;  // guards currentPath_
  std::string currentPath_;

  std::mutex queueMutex_;  // guards the fields below
  std::condition_variable workCondition_;
  std::condition_variable flushCondition_;
  std::deque<LogRecord> queue_;
  bool stop_ = false;
  uint64_t droppedCount_ = 0;
  uint64_t flushRequested_ = 0;
  uint64_t flushCompleted_ = 0;

  std::thread writer_;
};

namespace log_sink_detail {
// Whether the sink writes a message of this severity (noise filter and rate limit).
bool passesFilter(const std::string& message, rtc::LoggingSeverity severity);
// Forgets when the rate-limited transport warning was written last.
void resetRateLimit();
}  // namespace log_sink_detail

}  // namespace halvo

#endif  // TOVRELA_SRC_RUNTIME_FILE_LOG_SINK_H_
