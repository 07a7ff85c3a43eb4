// An event named across processes: one process owns the name and waits on
// it, any other process of the same account (or, for "Global\" names, of
// any account) signals it. It stands in for a named auto-reset event and for
// a registered message sent to the first instance ("Tovrela.ShowWindow").
//
// The owner listens on a unix-domain socket in the runtime folder (see
// named_object.h for names); a signal is a connection to it. Signals that
// arrive before the owner waits stay pending, and any number of pending
// signals satisfy one wait, as when an auto-reset event is set repeatedly.
// Ownership is guarded by an flock, so a crashed owner's leftover socket is
// replaced by the next owner and never blocks the name.
#ifndef PLATFORM_NAMED_EVENT_H_
#define PLATFORM_NAMED_EVENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// wait() is for one thread at a time; cancel() and fd() may be called from
// any thread while the object lives.
class NamedEvent {
 public:
  // Takes ownership of the name: 0 with `event` set; EEXIST when another
  // owner holds it (in this process or another one); EACCES when this
  // account may not create it (a "Global\" name without the shared folder).
  static int create(std::string_view name, std::unique_ptr<NamedEvent>* event);

  // Signals the owner of `name`: 0 when an owner listens (its next wait sees
  // the signal); ENOENT when nobody owns the name; EACCES when this account
  // may not signal it.
  static int signal(std::string_view name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Waits until signalled, at most `timeout` (a negative timeout waits
  // without limit). 0 when signalled, ETIMEDOUT, or ECANCELED once cancel()
  // has been called.
  int wait(std::chrono::milliseconds timeout);

  // Wakes the current wait and makes every later wait return ECANCELED.
  void cancel();

  // Becomes readable while a signal is pending, for callers that poll it in
  // their own loop and then call wait() with a zero timeout.
  int fd() const { return listen_fd_; }

  const std::string& path() const { return socket_path_; }

 private:
  NamedEvent(int listen_fd, int cancel_fd, int owner_fd, std::string socket_path);

  const int listen_fd_;
  const int cancel_fd_;  // eventfd, readable once cancelled
  const int owner_fd_;   // holds the flock that makes this process the owner
  const std::string socket_path_;
};

}  // namespace platform

#endif  // PLATFORM_NAMED_EVENT_H_
