/* Prints the WebRTC field trials that the library installs for the internal configuration file
 * given as argv[1] ("-" for none), exactly as installed, after "trials=" on one line. Nothing is
 * installed before the first session; later sessions keep the first text. */
#include <stdio.h>
#include <string.h>

#include "c_api/test_hooks.h"
#include "capi_check.h"
#include "tovrela.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <config.json>|-\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[1], "-") != 0) CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_internal_config_path(argv[1]));
  CHECK_EQ_INT(0, tovrela_installed_field_trials(NULL, 0));

  const SessionHandle first = tovrela_engine_create();
  CHECK(first != 0);
  static char trials[4096];
  const size_t length = tovrela_installed_field_trials(trials, sizeof(trials));
  CHECK(length > 0 && length < sizeof(trials));
  tovrela_engine_destroy(first);

  /* A second session installs nothing new, whatever the configuration says by then. */
  CHECK_EQ_INT(HALVO_SUCCESS, tovrela_set_internal_config_path("/nonexistent/halvo_sdk_internal.json"));
  const SessionHandle second = tovrela_engine_create();
  static char again[4096];
  tovrela_installed_field_trials(again, sizeof(again));
  CHECK_EQ_STR(trials, again);
  tovrela_engine_destroy(second);

  printf("trials=%s\n", trials);
  return capi_failures == 0 ? 0 : 1;
}
