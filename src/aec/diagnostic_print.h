#ifndef TOVRELA_SRC_AEC_DIAGNOSTIC_PRINT_H_
#define TOVRELA_SRC_AEC_DIAGNOSTIC_PRINT_H_

// The canceller's one print routine and the sink behind it. Every stage writes its diagnostic
// lines to the standard error stream through libaec_print; those lines go to a process-wide
// callback, which starts unset, so by default they are dropped.

#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*libaec_log_callback)(const char* line);

// Sets (or, with null, clears) the process-wide callback. Any thread may call it.
void libaec_set_log_callback(libaec_log_callback callback);

// Formats one line (printf conventions) into 512 bytes, cut to 511 characters, strips trailing
// CR and LF, and hands a non-empty result to the callback. Returns the formatted length, -1 when
// formatting fails, and 0 at once when no callback is set.
int libaec_log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
int libaec_vlog_line(const char* format, va_list args);

// Standard error goes to libaec_log_line; any other stream gets the formatted text directly.
int libaec_print(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_DIAGNOSTIC_PRINT_H_
