#define _GNU_SOURCE
#include "capi_check.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "tovrela.h"

int capi_failures = 0;

void capi_fail(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s:%d: check failed: ", file, line);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  ++capi_failures;
}

int capi_finish(const char* name) {
  if (capi_failures == 0) {
    printf("%s: passed\n", name);
    return 0;
  }
  printf("%s: %d check(s) failed\n", name, capi_failures);
  return 1;
}

int64_t capi_now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void capi_event_init(CapiEvent* event) {
  pthread_mutex_init(&event->mutex, NULL);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&event->cond, &attributes);
  pthread_condattr_destroy(&attributes);
  event->count = 0;
}

void capi_event_signal(CapiEvent* event) {
  pthread_mutex_lock(&event->mutex);
  ++event->count;
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

int capi_event_count(CapiEvent* event) {
  pthread_mutex_lock(&event->mutex);
  const int count = event->count;
  pthread_mutex_unlock(&event->mutex);
  return count;
}

bool capi_event_wait(CapiEvent* event, int target, int timeout_ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&event->mutex);
  int result = 0;
  while (event->count < target && result != ETIMEDOUT) {
    result = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
  }
  const bool reached = event->count >= target;
  pthread_mutex_unlock(&event->mutex);
  return reached;
}

const char* capi_work_dir(void) {
  const char* dir = getenv("CAPI_WORK_DIR");
  if (dir == NULL || dir[0] == '\0') dir = "/tmp";
  mkdir(dir, 0700);
  return dir;
}

char* capi_write_file(const char* name, const char* text) {
  char* path = NULL;
  if (asprintf(&path, "%s/%s", capi_work_dir(), name) < 0) return NULL;
  FILE* file = fopen(path, "w");
  if (file == NULL) return path;
  fputs(text, file);
  fclose(file);
  return path;
}

char* capi_read_dir_files(const char* dir) {
  size_t size = 0;
  char* all = calloc(1, 1);
  DIR* listing = opendir(dir);
  if (listing == NULL) return all;
  struct dirent* item;
  while ((item = readdir(listing)) != NULL) {
    if (item->d_name[0] == '.') continue;
    char* path = NULL;
    if (asprintf(&path, "%s/%s", dir, item->d_name) < 0) continue;
    FILE* file = fopen(path, "r");
    free(path);
    if (file == NULL) continue;
    char buffer[65536];
    size_t read;
    while ((read = fread(buffer, 1, sizeof(buffer), file)) > 0) {
      all = realloc(all, size + read + 1);
      memcpy(all + size, buffer, read);
      size += read;
      all[size] = '\0';
    }
    fclose(file);
  }
  closedir(listing);
  return all;
}

int capi_count(const char* text, const char* needle) {
  int count = 0;
  const size_t length = strlen(needle);
  for (const char* at = strstr(text, needle); at != NULL; at = strstr(at + length, needle)) ++count;
  return count;
}

uint64_t capi_start_file_log(const char* log_dir) {
  char* config = capi_write_file("file_log.json", "{\"log\": {\"enabled\": true, \"level\": \"warning\", \"encrypt\": false}}");
  tovrela_set_internal_config_path(config);
  free(config);
  mkdir(log_dir, 0700);
  const SessionHandle engine = tovrela_engine_create();
  HalvoEngineConfig settings;
  memset(&settings, 0, sizeof(settings));
  settings.app_id = "c-api-tests";
  settings.log_dir = log_dir;
  if (tovrela_engine_initialize(engine, &settings) != 0) {
    fprintf(stderr, "the logging engine did not initialise\n");
    ++capi_failures;
  }
  return engine;
}
