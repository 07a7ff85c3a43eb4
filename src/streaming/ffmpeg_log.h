#ifndef TOVRELA_SRC_STREAMING_FFMPEG_LOG_H_
#define TOVRELA_SRC_STREAMING_FFMPEG_LOG_H_

#include <cstdarg>
#include <functional>
#include <string>

namespace halvo::internal {

// FFmpeg has one log callback for the whole process; this installs the library's, once, and sets
// FFmpeg's log level to warning. Every line at or above that level goes to the library log as
// "[ffmpeg] " + text; every line of any level also goes to the taps open on the thread that
// writes it. Any thread; later calls do nothing.
void installFfmpegLog();

// While alive, sees every FFmpeg log line (level and text without its line end) written on the
// thread that made the tap, whatever FFmpeg's log level; lines of other threads never reach it.
// For code that learns from what FFmpeg says during one blocking call of its own, such as an RTMP
// handshake. Taps nest; each open tap of the thread sees every line. Made and destroyed on one
// thread, in reverse order.
class FfmpegLogTap {
 public:
  using Observer = std::function<void(int level, const std::string& line)>;

  explicit FfmpegLogTap(Observer observer);
  ~FfmpegLogTap();
  FfmpegLogTap(const FfmpegLogTap&) = delete;
  FfmpegLogTap& operator=(const FfmpegLogTap&) = delete;

 private:
  friend void installFfmpegLog();
  // FFmpeg's log callback.
  static void onLogLine(void* context, int level, const char* format, va_list arguments);

  Observer observer_;
  FfmpegLogTap* const outer_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_FFMPEG_LOG_H_
