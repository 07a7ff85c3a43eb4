/*
 * Turns printf-style calls into text lines for one atomic callback shared by the whole process.
 * libaec_print sends stderr output through libaec_vlog_line, as libaec_log_line does, and writes
 * straight to other streams; a null stream gives -1.
 */
#include "aec/diagnostic_print.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<libaec_log_callback> g_log_callback{nullptr};

}  // namespace

extern "C" {

void libaec_set_log_callback(libaec_log_callback callback) {
  g_log_callback.store(callback, std::memory_order_release);
}

int libaec_vlog_line(const char* format, va_list args) {
  // Loaded once into a local, so a thread clearing the callback between the test and the call
  // cannot make this call go through null.
  libaec_log_callback callback = g_log_callback.load(std::memory_order_acquire);
  if (callback == nullptr) return 0;
  char line[512];
  int length = vsnprintf(line, sizeof(line), format, args);
  if (length < 0) return -1;
  size_t end = strlen(line);
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) line[--end] = '\0';
  if (end > 0) callback(line);
  return length;
}

int libaec_log_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = libaec_vlog_line(format, args);
  va_end(args);
  return result;
}

int libaec_print(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = stream == stderr    ? libaec_vlog_line(format, args)
               : stream != nullptr ? vfprintf(stream, format, args)
                                   : -1;
  va_end(args);
  return result;
}

}  // extern "C"
