#ifndef TOVRELA_TOOLS_DEMO_COMMON_SERVER_PROBE_H_
#define TOVRELA_TOOLS_DEMO_COMMON_SERVER_PROBE_H_

#include <stddef.h>

/* Opens and closes one TCP connection to the host and port of `url` ("http://host[:port]", port 8888
 * when none, as the library reads it) within `timeout_ms`. Returns 1 when it opened; else 0 with the
 * reason in `reason` ("connection refused", "name not found", ...). */
int probe_server(const char* url, int timeout_ms, char* reason, size_t reason_size);

#endif /* TOVRELA_TOOLS_DEMO_COMMON_SERVER_PROBE_H_ */
