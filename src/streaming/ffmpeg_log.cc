#include "streaming/ffmpeg_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

thread_local FfmpegLogTap* tlsInnermostTap = nullptr;

}  // namespace

void installFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(&FfmpegLogTap::onLogLine);
  });
}

FfmpegLogTap::FfmpegLogTap(Observer observer) : observer_(std::move(observer)), outer_(tlsInnermostTap) {
  installFfmpegLog();
  tlsInnermostTap = this;
}

FfmpegLogTap::~FfmpegLogTap() { tlsInnermostTap = outer_; }

void FfmpegLogTap::onLogLine(void* /*context*/, int level, const char* format, va_list arguments) {
  if (format == nullptr) return;
  const bool logged = level <= av_log_get_level();
  if (!logged && tlsInnermostTap == nullptr) return;
  char text[2048];
  vsnprintf(text, sizeof text, format, arguments);
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = 0;
  if (length == 0) return;
  const std::string line(text, length);
  for (FfmpegLogTap* tap = tlsInnermostTap; tap != nullptr; tap = tap->outer_) {
    if (tap->observer_) tap->observer_(level, line);
  }
  if (!logged) return;
  // The socket layer's own diagnostics.
  if (line.rfind("[tcp_open]", 0) == 0 || line.rfind("[network]", 0) == 0) return;
  if (level <= AV_LOG_ERROR) {
    RTC_LOG(LS_ERROR) << "[ffmpeg] " << line;
  } else if (level <= AV_LOG_WARNING) {
    RTC_LOG(LS_WARNING) << "[ffmpeg] " << line;
  } else {
    RTC_LOG(LS_INFO) << "[ffmpeg] " << line;
  }
}

}  // namespace halvo::internal
