#define _POSIX_C_SOURCE 200809L
#include "server_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* One connection attempt to `address`: 0 opened, else an errno value (ETIMEDOUT on time-out). */
static int try_connect(const struct addrinfo* address, int timeout_ms) {
  const int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
  if (fd < 0) return errno;
  int error = 0;
  if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      struct pollfd waiting = {fd, POLLOUT, 0};
      const int ready = poll(&waiting, 1, timeout_ms);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
        error = errno;
      } else {
        socklen_t size = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
  }
  close(fd);
  return error;
}

int probe_server(const char* url, int timeout_ms, char* reason, size_t reason_size) {
  const char* rest = strstr(url, "://");
  rest = rest != NULL ? rest + 3 : url;
  char host[256];
  char port[16] = "8888";
  const size_t length = strcspn(rest, "/");
  if (length == 0 || length >= sizeof(host)) {
    snprintf(reason, reason_size, "no host in \"%s\"", url);
    return 0;
  }
  memcpy(host, rest, length);
  host[length] = '\0';
  char* colon = strrchr(host, ':');
  if (colon != NULL && strchr(host, ']') < colon) {
    snprintf(port, sizeof(port), "%s", colon + 1);
    *colon = '\0';
  }
  if (host[0] == '[') {
    memmove(host, host + 1, strlen(host));
    char* end = strchr(host, ']');
    if (end != NULL) *end = '\0';
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* addresses = NULL;
  const int looked_up = getaddrinfo(host, port, &hints, &addresses);
  if (looked_up != 0) {
    snprintf(reason, reason_size, "%s:%s: %s", host, port, gai_strerror(looked_up));
    return 0;
  }
  int error = ENOENT;
  for (const struct addrinfo* address = addresses; address != NULL && error != 0; address = address->ai_next) {
    error = try_connect(address, timeout_ms);
  }
  freeaddrinfo(addresses);
  if (error == 0) return 1;
  snprintf(reason, reason_size, "%s:%s: %s", host, port, strerror(error));
  return 0;
}
