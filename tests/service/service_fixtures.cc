/*
 * Gives service tests the far ends of a service's sockets, a hand-driven clock and small file
 * helpers. FakeHostServer accepts a connection, wraps it in a FakeHost that owns the descriptor,
 * and hands it over once the hello line is parsed; later reads go through that host's line buffer.
 * NotifyListener matches whole datagrams instead. ScriptedClock links two threads: the code under
 * test blocks in waitReadable, while the test watches the recorded waits under a mutex and ends
 * one through an eventfd.
 */
#include "tests/service/service_fixtures.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace service_test {
namespace {

// At most sizeof(sun_path) - 1 bytes are copied into the zeroed struct, so the path stays
// null-terminated.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

bool readable(int fd, milliseconds timeout) {
  pollfd polled = {fd, POLLIN, 0};
  // The deadline is fixed before the loop, so a poll interrupted by a signal resumes with the time
  // left rather than the full timeout. A timeout of 0 still polls once, since a remainder under a
  // millisecond truncates to 0.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    const int ready = poll(&polled, 1, static_cast<int>(left.count()));
    // A hang-up also makes poll return a positive count, so a closed peer counts as readable and
    // the following read reports the end.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

FakeHost::~FakeHost() { close(fd_); }

std::optional<std::string> FakeHost::readLine(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The buffer is searched before the socket is touched, because one read can bring several
    // lines. After a chunk "a\nb\nc", this call returns "a", the next returns "b" at once, and "c"
    // stays until its newline arrives.
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // Checked after the buffer, so complete lines received before the close are still delivered. A
    // last line without a newline is not.
    if (closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(fd_, left)) return std::nullopt;
    char chunk[512];
    const ssize_t got = read(fd_, chunk, sizeof(chunk));
    if (got <= 0) {
      // End of stream and read errors both latch the closed state, which waitClosed relies on.
      closed_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

std::optional<std::string> FakeHost::waitFor(const std::string& prefix, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline a timeout of 0 is passed, with which readLine serves buffered lines but
    // reads nothing new.
    std::optional<std::string> line = readLine(left.count() > 0 ? left : milliseconds(0));
    if (!line) return std::nullopt;
    // Matches only at the start of the line. Lines that do not match are dropped, so a later wait
    // cannot find them.
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

bool FakeHost::send(const std::string& command) {
  const std::string text = command + "\n";
  return write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool FakeHost::waitClosed(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Only readLine notices a close, so the wait has to read; lines still pending are discarded on
    // the way.
    readLine(left);
  }
  return true;
}

FakeHostServer::FakeHostServer(const std::string& path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  // A socket file left at this path would make bind fail with "address already in use".
  unlink(path.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 16) != 0) {
    close(fd_);
    // With -1 here, next returns nullptr at once and the destructor skips the close.
    fd_ = -1;
  }
}

FakeHostServer::~FakeHostServer() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::unique_ptr<FakeHost> FakeHostServer::next(milliseconds timeout) {
  if (fd_ < 0 || !readable(fd_, timeout)) return nullptr;
  const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return nullptr;
  // From here the FakeHost owns the descriptor, so the early return below closes the connection
  // too.
  auto host = std::make_unique<FakeHost>(client);
  // The hello line gets the full timeout again, so the whole call can take up to twice that long.
  std::optional<std::string> hello = host->readLine(timeout);
  if (!hello || hello->rfind("hello ", 0) != 0) return nullptr;
  std::istringstream words(hello->substr(6));
  std::string word;
  while (words >> word) {
    // Splits at the first equals sign: "hello a=1 b=x=y z" stores a as "1" and b as "x=y", and
    // skips z. A repeated key keeps its last value.
    const size_t equals = word.find('=');
    if (equals != std::string::npos) host->hello[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return host;
}

NotifyListener::NotifyListener(const std::string& path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  unlink(path.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::optional<std::string> NotifyListener::waitFor(const std::string& text, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(fd_, left)) return std::nullopt;
    char message[4096];
    // Each recv takes one whole datagram, cut at 4096 bytes. Messages without the text are
    // consumed and lost to later calls.
    const ssize_t got = recv(fd_, message, sizeof(message), 0);
    if (got <= 0) continue;
    std::string received(message, static_cast<size_t>(got));
    if (received.find(text) != std::string::npos) return received;
  }
  return std::nullopt;
}

ScriptedClock::ScriptedClock() : releaseFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ScriptedClock::~ScriptedClock() { close(releaseFd_); }

int64_t ScriptedClock::nowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void ScriptedClock::advance(int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += ms;
}

int ScriptedClock::waitReadable(const std::vector<int>& fds, int64_t timeout_ms) {
  // Id 0 stands for an untimed wait. Timed waits count up from 1, so a release can name exactly
  // one of them.
  uint64_t id = 0;
  if (timeout_ms >= 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    pendingId_ = id;
    pendingTimeout_ = timeout_ms;
    timedWaits_.push_back(timeout_ms);
    changed_.notify_all();
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    ++untimedWaits_;
    changed_.notify_all();
  }
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  // The release descriptor goes last, so the other indexes match the caller's list.
  polled.push_back({releaseFd_, POLLIN, 0});
  while (true) {
    for (pollfd& entry : polled) entry.revents = 0;
    // Polls without a real timeout: a timed wait ends only through a release or a readable
    // descriptor.
    if (poll(polled.data(), polled.size(), -1) < 0) continue;
    if (polled.back().revents != 0) {
      uint64_t count = 0;
      // Reading resets the eventfd counter; otherwise the next poll would wake for the same
      // release again.
      ssize_t ignored = read(releaseFd_, &count, sizeof(count));
      (void)ignored;
      std::lock_guard<std::mutex> lock(mutex_);
      // A release can arrive just as its wait ends through a descriptor. The next wait then drains
      // it here, sees another id and keeps waiting. If a matching release and a descriptor are
      // both ready, the release wins.
      if (id != 0 && releasedId_ == id) {
        // Running out moves the clock by the full timeout: 1000000 plus a wait of 5000 gives
        // 1005000. A wait ended by a descriptor leaves the time alone.
        now_ += timeout_ms;
        pendingId_ = 0;
        pendingTimeout_ = -1;
        return -1;
      }
    }
    for (size_t i = 0; i + 1 < polled.size(); ++i) {
      if (polled[i].revents != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pendingId_ == id) {
          pendingId_ = 0;
          pendingTimeout_ = -1;
        }
        return static_cast<int>(i);
      }
    }
  }
}

bool ScriptedClock::waitUntilWaiting(int64_t timeout_ms, milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // A released wait stays pending until its thread wakes, so the comparison with the released id
    // keeps it from being counted twice.
    return pendingId_ != 0 && pendingId_ != releasedId_ && pendingTimeout_ == timeout_ms;
  });
}

bool ScriptedClock::waitUntilUntimedWaits(size_t count, milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return untimedWaits_ >= count; });
}

bool ScriptedClock::elapse(int64_t timeout_ms, milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] {
        return pendingId_ != 0 && pendingId_ != releasedId_ && pendingTimeout_ == timeout_ms;
      })) {
    return false;
  }
  // The id is recorded before the write, so the woken thread finds its own id. This call does not
  // wait for that thread, so nowMs may briefly still give the old time.
  releasedId_ = pendingId_;
  const uint64_t one = 1;
  return write(releaseFd_, &one, sizeof(one)) == sizeof(one);
}

std::vector<int64_t> ScriptedClock::timedWaits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return timedWaits_;
}

bool copyProgram(const std::string& from, const std::string& to) {
  std::ifstream source(from, std::ios::binary);
  std::ofstream target(to, std::ios::binary | std::ios::trunc);
  if (!source || !target) return false;
  target << source.rdbuf();
  // Closing first flushes the stream, so a failed last write shows in the check below. An empty
  // source also fails, because inserting no characters sets the fail bit.
  target.close();
  return target.good() && chmod(to.c_str(), 0755) == 0;
}

bool writeSessionFile(const std::string& path, const std::map<std::string, std::string>& fields) {
  const std::string partial = path + ".new";
  {
    // The inner scope closes and flushes the stream before the rename makes the file visible under
    // its final name.
    std::ofstream file(partial, std::ios::trunc);
    for (const auto& [key, value] : fields) file << key << "=" << value << "\n";
    if (!file.good()) return false;
  }
  return rename(partial.c_str(), path.c_str()) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace service_test
