/* Handles, the call gate and destroy, and the callback setters, seen from a C caller. Each case is
 * one fresh process (the refusal counters are process-wide): capi_sessions_test <case>. Cases that
 * sign in need $PEER_SERVER_URL. The library's own log is read back from its log file. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "capi_check.h"
#include "tovrela.h"

/* Runs one named case and judges it by the codes that calls return, by callback counts and, in
   three of the cases, by lines in the library's log. Each case opens the file log first, through a
   session that it destroys last. Two cases share the static blocker: its events hold a peer-list
   callback open, and its sequence counter shows whether the callback or the call made on a helper
   thread returned first. They call init_blocker before signing in, because the callback can run as
   soon as the engine is connected. */
enum { kTimeoutMs = 20000 };

/* Set once in main before a case runs; the engines' configs and read_log use the same folder. */
static char* log_dir;
/* Null when the variable is unset, in which case main runs nothing but refusal-log. */
static const char* server_url;

/* The library writes its log lazily: closing the log puts every line on disk, and opening it again
 * continues the same file. */
static char* read_log(void) {
  tovrela_streaming_stop_file_logging();
  /* The calling case frees this text. */
  char* text = capi_read_dir_files(log_dir);
  tovrela_streaming_init_file_logging(log_dir, 5);
  return text;
}

static void pause_ms(int ms) {
  /* 1500 ms becomes 1 s and 500,000,000 ns. The split is needed because nanosleep refuses a
     nanosecond part of a full second or more. */
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

/* Keeps calling a harmless export until the handle is refused; false after the timeout. */
static bool wait_until_refused(SessionHandle engine) {
  HalvoStreamStats stats;
  for (int waited = 0; waited < kTimeoutMs; ++waited) {
    /* The stats pointer is valid, so this code means that the handle was refused. The loop ends at
       the first refusal and so adds only one to the log. */
    if (tovrela_engine_get_local_stats(engine, &stats) == HALVO_ERROR_INVALID_ARGUMENT) return true;
    pause_ms(1);
  }
  return false;
}

/* ---- Stale, foreign and zero handles ---------------------------------------------------------- */

static int case_refusal_log(void) {
  /* Must be the first session of the process for the exact value below. The kind is in the top 8
     bits, the generation in the next 24 and the slot index in the low 32. */
  const SessionHandle logging = capi_start_file_log(log_dir);
  /* The first session of the table: index 0, generation 1, kind 2. */
  CHECK_EQ_INT(0x0200000100000000ull, logging);

  const SessionHandle first = tovrela_engine_create();
  tovrela_engine_destroy(first);
  const SessionHandle reused = tovrela_engine_create();
  /* The freed slot comes back with the next generation, so the old handle stays stale. */
  CHECK_EQ_INT(first & 0xFFFFFFFFull, reused & 0xFFFFFFFFull);
  /* The mask drops the kind that sits above the generation. If first is 0x0200000100000001, reused
     is 0x0200000200000001. */
  CHECK_EQ_INT(((first >> 32) & 0xFFFFFF) + 1, (reused >> 32) & 0xFFFFFF);
  HalvoStreamStats stats;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_get_local_stats(reused, &stats));

  /* A handle of another kind (a streaming manager's), naming a slot that exists for engines. */
  const SessionHandle foreign = (3ull << 56) | (1ull << 32);
  /* The value is 0x0300000100000000, which differs from the logging session's handle in the kind
     alone. This is the first refusal that counts. */
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_get_local_stats(foreign, &stats));
  /* The zero handle is refused without a log line and without counting. */
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_get_local_stats(0, &stats));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_hangup_peer(0));
  /* These are refusals 2 to 1500, as the foreign handle took number 1. */
  for (int i = 0; i < 1499; ++i) CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_hangup_peer(first));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_get_local_stats(reused, &stats));
  tovrela_engine_destroy(0);
  /* Logged as "nothing done" and not as "call refused", so it stays out of the count of eleven
     below. */
  tovrela_engine_destroy(first);

  char* log = read_log();
  CHECK_EQ_INT(1, capi_count(log, "tovrela_engine_get_local_stats(0x0300000100000000): stale handle (already "
                                  "destroyed, or not a handle of this type); call refused. (1 so far)"));
  CHECK_EQ_INT(0, capi_count(log, "(0x0000000000000000)"));
  /* 1,500 refusals: the first ten and the 1001st are logged. */
  CHECK_EQ_INT(11, capi_count(log, "; call refused. ("));
  char line[256];
  snprintf(line, sizeof(line),
           "tovrela_engine_hangup_peer(0x%016llx): stale handle (already destroyed, or not a handle of this "
           "type); call refused. (2 so far)",
           (unsigned long long)first);
  /* Number 2 belongs to the first round of the loop above. */
  CHECK_EQ_INT(1, capi_count(log, line));
  CHECK_EQ_INT(1, capi_count(log, " (10 so far)"));
  /* Round i of the loop is refusal i + 2, so this line comes from i = 999. */
  CHECK_EQ_INT(1, capi_count(log, " (1001 so far)"));
  CHECK_EQ_INT(0, capi_count(log, " (11 so far)"));
  snprintf(line, sizeof(line),
           "destroy(engine, 0x%016llx): stale handle (already destroyed, or not a handle of this type); nothing "
           "done.",
           (unsigned long long)first);
  CHECK_EQ_INT(1, capi_count(log, line));
  CHECK_EQ_INT(0, capi_count(log, "is running outside destroy"));
  free(log);

  tovrela_engine_destroy(reused);
  tovrela_engine_destroy(logging);
  return capi_finish("refusal-log");
}

/* ---- Destroy from the session's own callback --------------------------------------------------- */

typedef struct OwnDestroy {
  /* Filled in before the sign-in, because destroy_self reads it from the callback. */
  SessionHandle engine;
  CapiEvent returned;
  int refused_inside;
} OwnDestroy;

/* Destroys the session whose callback it is running in, then tries the handle once more. The
   answer is stored before the signal, so the case can read it after its wait. */
static void destroy_self(void* user, int own_peer_id) {
  (void)own_peer_id;
  OwnDestroy* state = user;
  tovrela_engine_destroy(state->engine);
  HalvoStreamStats stats;
  state->refused_inside = tovrela_engine_get_local_stats(state->engine, &stats);
  capi_event_signal(&state->returned);
}

/* Installs the callbacks before connecting so that no early event is missed. Success from the
   connect call does not mean signed in: the outcome arrives through callbacks. The caller destroys
   the returned engine. */
static SessionHandle signed_in_engine(const char* name, const HalvoPeerServerCallbacks* callbacks) {
  const SessionHandle engine = tovrela_engine_create();
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_peer_server_callbacks(engine, callbacks));
  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "c-api-sessions";
  config.log_dir = log_dir;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_initialize(engine, &config));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_configure_peer_server(engine, name));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_connect_peer_server(engine, server_url, name, "c-api-key"));
  return engine;
}

static int case_destroy_in_callback(void) {
  const SessionHandle logging = capi_start_file_log(log_dir);
  /* Static because the session stays alive after the refused destroy, with user_data still
     pointing here. */
  static OwnDestroy state;
  capi_event_init(&state.returned);
  HalvoPeerServerCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.user_data = &state;
  callbacks.on_peer_server_connected = destroy_self;
  /* The steps of signed_in_engine are written out here because that helper returns the handle only
     after connecting, while destroy_self may need state.engine before then. */
  state.engine = tovrela_engine_create();
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_peer_server_callbacks(state.engine, &callbacks));
  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "c-api-sessions";
  config.log_dir = log_dir;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_initialize(state.engine, &config));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_configure_peer_server(state.engine, "self"));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_connect_peer_server(state.engine, server_url, "self", "c-api-key"));

  /* The callback returns normally; the session is left alive but unreachable. */
  CHECK(capi_event_wait(&state.returned, 1, kTimeoutMs));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, state.refused_inside);
  /* This call and the destroy after it each produce one of the log lines checked below: "being
     destroyed" for the hangup, "in progress" for the second destroy. */
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_hangup_peer(state.engine));
  tovrela_engine_destroy(state.engine);

  char* log = read_log();
  char head[64];
  snprintf(head, sizeof(head), "destroy(engine, 0x%016llx)", (unsigned long long)state.engine);
  char line[512];
  snprintf(line, sizeof(line),
           "%s was called from inside this session's own callback. That is unsupported (it would join the "
           "thread it runs on); the session is left alive and unreachable. Destroy from another thread.",
           head);
  CHECK_EQ_INT(1, capi_count(log, line));
  snprintf(line, sizeof(line), "tovrela_engine_hangup_peer(0x%016llx): handle is being destroyed; call refused.",
           (unsigned long long)state.engine);
  CHECK_EQ_INT(1, capi_count(log, line));
  snprintf(line, sizeof(line), "%s: another destroy of this handle is in progress; nothing done.", head);
  CHECK_EQ_INT(1, capi_count(log, line));
  free(log);
  tovrela_engine_destroy(logging);
  return capi_finish("destroy-in-callback");
}

/* ---- Destroy and setters wait for a running callback --------------------------------------------- */

typedef struct Blocker {
  /* Signalled once the callback is about to block; the cases start their destroy or setter only
     after that. */
  CapiEvent inside;
  CapiEvent release;
  /* Counts each entry into the callback, whether it blocks or not. */
  CapiEvent calls;
  /* Orders the two returns: each takes the next number, and 0 in the fields below means not
     returned yet. */
  atomic_int sequence;
  atomic_int callback_returned_at;
  atomic_int other_returned_at;
  atomic_int blocking; /* the next on_peer_list call blocks */
} Blocker;

/* The callback uses this directly and ignores its user pointer, which case_setters needs for its
   Table. */
static Blocker blocker;

static void blocking_peer_list(void* user, const HalvoPeerServerInfo* peers, int count) {
  (void)user;
  (void)peers;
  (void)count;
  capi_event_signal(&blocker.calls);
  /* Reading and clearing the flag in one step lets a single call block. Later lists, also those of
     another engine with this callback, return at once. */
  if (!atomic_exchange(&blocker.blocking, 0)) return;
  capi_event_signal(&blocker.inside);
  /* The time limit lets the callback return even if a case never releases it. */
  capi_event_wait(&blocker.release, 1, 60000);
  /* atomic_fetch_add gives the old value, so the + 1 makes the first to return 1 and the second 2,
     never 0. */
  atomic_store(&blocker.callback_returned_at, atomic_fetch_add(&blocker.sequence, 1) + 1);
}

static void init_blocker(void) {
  capi_event_init(&blocker.inside);
  capi_event_init(&blocker.release);
  capi_event_init(&blocker.calls);
  atomic_store(&blocker.sequence, 0);
  atomic_store(&blocker.callback_returned_at, 0);
  atomic_store(&blocker.other_returned_at, 0);
  /* Arms the block, so this function has to run before an engine that uses blocking_peer_list
     signs in. */
  atomic_store(&blocker.blocking, 1);
}

static void* destroy_thread(void* engine) {
  tovrela_engine_destroy(*(SessionHandle*)engine);
  /* Stamped after the destroy has returned, so the number is higher than the callback's only if
     the destroy waited for it. */
  atomic_store(&blocker.other_returned_at, atomic_fetch_add(&blocker.sequence, 1) + 1);
  return NULL;
}

static int case_destroy_waits(void) {
  const SessionHandle logging = capi_start_file_log(log_dir);
  init_blocker();
  HalvoPeerServerCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.on_peer_list = blocking_peer_list;
  static SessionHandle engine;
  engine = signed_in_engine("waiter", &callbacks);
  /* Without this wait the destroy could be over before there is a callback for it to wait for. */
  CHECK(capi_event_wait(&blocker.inside, 1, kTimeoutMs));

  pthread_t thread;
  pthread_create(&thread, NULL, destroy_thread, &engine);
  /* Once the destroy has begun, calls are refused while the callback still runs. */
  CHECK(wait_until_refused(engine));
  /* Gives a destroy that does not wait the time to return, which would leave a number in
     other_returned_at. */
  pause_ms(300);
  CHECK_EQ_INT(0, atomic_load(&blocker.other_returned_at));
  capi_event_signal(&blocker.release);
  pthread_join(thread, NULL);
  /* Checked on its own because a callback that never returned would leave 0, and 0 would pass the
     comparison below. */
  CHECK(atomic_load(&blocker.callback_returned_at) != 0);
  CHECK(atomic_load(&blocker.callback_returned_at) < atomic_load(&blocker.other_returned_at));

  HalvoStreamStats stats;
  /* The code is the same as during the destroy; only the log tells the two apart, "being
     destroyed" before the join and "stale handle" now. */
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_get_local_stats(engine, &stats));
  char* log = read_log();
  char line[256];
  snprintf(line, sizeof(line), "tovrela_engine_get_local_stats(0x%016llx): handle is being destroyed",
           (unsigned long long)engine);
  CHECK(capi_count(log, line) >= 1);
  snprintf(line, sizeof(line), "tovrela_engine_get_local_stats(0x%016llx): stale handle", (unsigned long long)engine);
  CHECK_EQ_INT(1, capi_count(log, line));
  CHECK_EQ_INT(0, capi_count(log, "is running outside destroy"));
  free(log);
  tovrela_engine_destroy(logging);
  return capi_finish("destroy-waits");
}

/* ---- Callback setters -------------------------------------------------------------------------- */

typedef struct Table {
  /* Counts the errors that came through the table whose user_data points here, which shows which
     table was in force. */
  CapiEvent errors;
  CapiEvent online;
  int last_code;
} Table;

static void count_error(void* user, int code, const char* message) {
  (void)message;
  Table* table = user;
  /* Stored before the signal, since case_setters reads it after its wait. */
  table->last_code = code;
  capi_event_signal(&table->errors);
}

static void count_online(void* user, int peer_id, const char* name) {
  (void)peer_id;
  (void)name;
  capi_event_signal(&((Table*)user)->online);
}

typedef struct SetterCall {
  SessionHandle engine;
  const HalvoPeerServerCallbacks* callbacks;
} SetterCall;

/* Runs the setter on its own thread so that the case can see it still waiting while the callback
   is held. */
static void* set_peer_server_thread(void* argument) {
  SetterCall* call = argument;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_peer_server_callbacks(call->engine, call->callbacks));
  atomic_store(&blocker.other_returned_at, atomic_fetch_add(&blocker.sequence, 1) + 1);
  return NULL;
}

/* A sign-in that fails at once (the peer server speaks plain HTTP only) reaches C as on_error 104. */
static void fail_sign_in(SessionHandle engine) {
  /* The call itself succeeds and the failure follows as an event, so callers wait on a Table's
     errors. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_connect_peer_server(engine, "https://127.0.0.1:1", "nobody", "key"));
}

/* Entries other than on_error stay null. The Table has to outlive the use of the result, which
   keeps only its address. */
static HalvoEngineEventCallbacks error_table(Table* table) {
  HalvoEngineEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.user_data = table;
  callbacks.on_error = count_error;
  return callbacks;
}

static int case_setters(void) {
  const SessionHandle logging = capi_start_file_log(log_dir);

  /* The peer-server setter returns only after a callback of the old table running on another
   * thread has returned; afterwards only the new table is called. */
  init_blocker();
  static Table old_table;
  static Table new_table;
  capi_event_init(&old_table.online);
  capi_event_init(&new_table.online);
  HalvoPeerServerCallbacks old_callbacks;
  memset(&old_callbacks, 0, sizeof(old_callbacks));
  old_callbacks.user_data = &old_table;
  old_callbacks.on_peer_list = blocking_peer_list;
  old_callbacks.on_peer_online = count_online;
  /* The copy keeps count_online but counts into new_table, so an online event shows which of the
     two tables received it. */
  HalvoPeerServerCallbacks new_callbacks = old_callbacks;
  new_callbacks.user_data = &new_table;
  new_callbacks.on_peer_list = NULL;
  const SessionHandle watcher = signed_in_engine("watcher", &old_callbacks);
  CHECK(capi_event_wait(&blocker.inside, 1, kTimeoutMs));
  /* Lives on this stack and is read by the thread, which is joined below before the case goes on. */
  SetterCall call = {watcher, &new_callbacks};
  pthread_t thread;
  pthread_create(&thread, NULL, set_peer_server_thread, &call);
  pause_ms(300);
  CHECK_EQ_INT(0, atomic_load(&blocker.other_returned_at));
  capi_event_signal(&blocker.release);
  pthread_join(thread, NULL);
  CHECK(atomic_load(&blocker.callback_returned_at) < atomic_load(&blocker.other_returned_at));
  /* Its arrival is the online event that the watcher should get through the new table. It carries
     the old callbacks itself, so the zero checked below also needs no peer to come online after
     it. Its own peer list does not block, as the flag is already taken. */
  const SessionHandle newcomer = signed_in_engine("newcomer", &old_callbacks);
  CHECK(capi_event_wait(&new_table.online, 1, kTimeoutMs));
  CHECK_EQ_INT(0, capi_event_count(&old_table.online));

  /* Engine tables: replaced whole, cleared by null, and a connection's own table takes over
   * until it is cleared. */
  static Table a;
  static Table b;
  static Table c;
  capi_event_init(&a.errors);
  capi_event_init(&b.errors);
  capi_event_init(&c.errors);
  const HalvoEngineEventCallbacks table_a = error_table(&a);
  const HalvoEngineEventCallbacks table_b = error_table(&b);
  const HalvoEngineEventCallbacks table_c = error_table(&c);
  const SessionHandle engine = tovrela_engine_create();
  HalvoEngineConfig config;
  memset(&config, 0, sizeof(config));
  config.app_id = "c-api-sessions";
  config.log_dir = log_dir;
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_initialize(engine, &config));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_configure_peer_server(engine, "unreachable"));

  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_callbacks(engine, &table_a));
  fail_sign_in(engine);
  CHECK(capi_event_wait(&a.errors, 1, kTimeoutMs));
  CHECK_EQ_INT(HALVO_ERROR_CONNECTION_FAILED, a.last_code);

  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_callbacks(engine, &table_b));
  fail_sign_in(engine);
  CHECK(capi_event_wait(&b.errors, 1, kTimeoutMs));

  /* With the engine-wide table cleared, the connection's table c is the only one left to receive
     the next failure. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_callbacks(engine, NULL));
  CHECK_EQ_INT(HALVO_ERROR_NOT_IN_CHANNEL, tovrela_engine_set_callbacks_ex(engine, "no-such-connection", &table_a));
  /* A null connection id is refused here, while the empty string on the next line is accepted; an
     unknown id gets a different code. */
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_set_callbacks_ex(engine, NULL, &table_a));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_callbacks_ex(engine, "", &table_c));
  fail_sign_in(engine);
  CHECK(capi_event_wait(&c.errors, 1, kTimeoutMs));

  /* Cleared connection table: the engine-wide table applies again. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_callbacks_ex(engine, "", NULL));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_callbacks(engine, &table_b));
  fail_sign_in(engine);
  /* Waits for 2 because counts add up over the case, and b already had one error from its first
     turn. */
  CHECK(capi_event_wait(&b.errors, 2, kTimeoutMs));
  /* Every failure reached exactly one table. */
  CHECK_EQ_INT(1, capi_event_count(&a.errors));
  /* With one error in a, two in b and one in c, the four failed sign-ins are accounted for. */
  CHECK_EQ_INT(1, capi_event_count(&c.errors));

  /* Receiving-callback setters: replaced and cleared on a live handle, refused on a dead one. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_data_callback(engine, NULL, NULL));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_input_event_callback(engine, NULL, NULL));
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_engine_set_remote_video_frame_callback(engine, NULL, NULL));
  tovrela_engine_destroy(engine);
  /* The same call succeeded just above, so the destroyed handle is what makes it fail. */
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_set_data_callback(engine, NULL, NULL));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_set_callbacks(engine, &table_a));
  CHECK_EQ_INT(HALVO_ERROR_INVALID_ARGUMENT, tovrela_engine_set_peer_server_callbacks(engine, NULL));

  tovrela_engine_destroy(newcomer);
  tovrela_engine_destroy(watcher);
  tovrela_engine_destroy(logging);
  return capi_finish("setters");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s refusal-log|destroy-in-callback|destroy-waits|setters\n", argv[0]);
    return 2;
  }
  server_url = getenv("PEER_SERVER_URL");
  /* asprintf allocates the path and returns a negative value on failure, when log_dir must not be
     used. The text is kept until the process ends. */
  if (asprintf(&log_dir, "%s/logs", capi_work_dir()) < 0) return 2;
  const char* name = argv[1];
  /* Chosen before the server check because this case never signs in. */
  if (strcmp(name, "refusal-log") == 0) return case_refusal_log();
  if (server_url == NULL) {
    fprintf(stderr, "PEER_SERVER_URL is not set\n");
    return 2;
  }
  if (strcmp(name, "destroy-in-callback") == 0) return case_destroy_in_callback();
  if (strcmp(name, "destroy-waits") == 0) return case_destroy_waits();
  if (strcmp(name, "setters") == 0) return case_setters();
  fprintf(stderr, "unknown case %s\n", name);
  return 2;
}
