#include "tests/platform/test_environment.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform_test {

Pipe::Pipe() {
  if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

Pipe::~Pipe() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

void Pipe::send(char byte) {
  ssize_t written;
  do {
    written = write(fds_[1], &byte, 1);
  } while (written < 0 && errno == EINTR);
}

std::optional<char> Pipe::receive() {
  char byte;
  ssize_t n;
  do {
    n = read(fds_[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  return byte;
}

void Pipe::keepReadEnd() {
  if (fds_[1] >= 0) close(fds_[1]);
  fds_[1] = -1;
}

void Pipe::keepWriteEnd() {
  if (fds_[0] >= 0) close(fds_[0]);
  fds_[0] = -1;
}

}  // namespace platform_test
