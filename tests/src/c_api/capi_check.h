/* Small helpers for the C programs that drive libTovrelaSDK.so: checks that count failures, a
 * one-shot event for callbacks to signal, the monotonic clock and log-file reading. */
#ifndef TOVRELA_TESTS_SRC_C_API_CAPI_CHECK_H_
#define TOVRELA_TESTS_SRC_C_API_CAPI_CHECK_H_

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

extern int capi_failures;

void capi_fail(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) capi_fail(__FILE__, __LINE__, "%s", #condition); \
  } while (0)

#define CHECK_EQ_INT(expected, actual)                                                       \
  do {                                                                                       \
    const long long capi_e = (long long)(expected);                                          \
    const long long capi_a = (long long)(actual);                                            \
    if (capi_e != capi_a) {                                                                  \
      capi_fail(__FILE__, __LINE__, "%s == %s: expected %lld, got %lld", #expected, #actual, \
                capi_e, capi_a);                                                             \
    }                                                                                        \
  } while (0)

#define CHECK_EQ_STR(expected, actual)                                                          \
  do {                                                                                          \
    const char* capi_e = (expected);                                                            \
    const char* capi_a = (actual);                                                              \
    if (capi_a == NULL || strcmp(capi_e, capi_a) != 0) {                                        \
      capi_fail(__FILE__, __LINE__, "%s: expected \"%s\", got \"%s\"", #actual, capi_e,        \
                capi_a != NULL ? capi_a : "(null)");                                            \
    }                                                                                           \
  } while (0)

/* Ends the program with the outcome of every check: 0 when all passed. */
int capi_finish(const char* name);

int64_t capi_now_ms(void);

/* A counter that callbacks raise and the test waits on. */
typedef struct CapiEvent {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int count;
} CapiEvent;

void capi_event_init(CapiEvent* event);
void capi_event_signal(CapiEvent* event);
int capi_event_count(CapiEvent* event);
/* Waits until the count reaches `target`; false after `timeout_ms`. */
bool capi_event_wait(CapiEvent* event, int target, int timeout_ms);

/* The directory the runner gave this program ($CAPI_WORK_DIR), created when missing. */
const char* capi_work_dir(void);
/* Writes `text` to a file named `name` in the work directory; returns its path, which the caller
 * frees. */
char* capi_write_file(const char* name, const char* text);
/* Concatenated contents of every file in `dir` (heap-allocated, NUL-terminated). */
char* capi_read_dir_files(const char* dir);
/* Occurrences of `needle` in `text`. */
int capi_count(const char* text, const char* needle);
/* Points the library's internal configuration at a file with file logging on at warning level,
 * then creates and initialises an engine that writes its log into `log_dir`. Returns that engine,
 * which should live until the end of the program. */
uint64_t capi_start_file_log(const char* log_dir);

#endif /* TOVRELA_TESTS_SRC_C_API_CAPI_CHECK_H_ */
