#include "tests/platform/test_environment.h"

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace platform_test {

void TemporaryFolders::SetUp() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/platform_tests.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
  root_ = pattern;
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  program_data_ = root_ + "/programdata";
  config_ = root_ + "/config";
  data_ = root_ + "/data";
  home_ = root_ + "/home";
  runtime_ = root_ + "/run";
  ASSERT_EQ(mkdir(program_data_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(program_data_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
  setEnv("TOVRELA_PROGRAMDATA", program_data_);
  setEnv("XDG_CONFIG_HOME", config_);
  setEnv("XDG_DATA_HOME", data_);
  setEnv("XDG_RUNTIME_DIR", runtime_);
  setEnv("HOME", home_);
  setEnv("TMPDIR", root_);
}

void TemporaryFolders::TearDown() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  saved_.clear();
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

void TemporaryFolders::setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (saved_.find(name) == saved_.end()) {
    const char* old = getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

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

pid_t forkChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace platform_test
