// A lock named across processes, in place of a named mutex held for the life
// of a process ("Local\TovrelaClient" keeps a second instance out).
//
// The lock is an flock on a file in the runtime folder (see named_object.h
// for names), so the kernel releases it when the holder closes it or dies;
// a crashed holder never leaves the name taken. Lock files stay in place:
// removing one would let two processes lock two different files of one name.
#ifndef PLATFORM_NAMED_LOCK_H_
#define PLATFORM_NAMED_LOCK_H_

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Owned by one thread at a time; the lock belongs to the object, not to a
// thread, and is released by its destructor.
class NamedLock {
 public:
  // 0 with `lock` set when this process now holds the name; EBUSY when
  // another holder has it (another process, or another NamedLock of this
  // process); EACCES when the folder or lock file cannot be used; EINVAL
  // for an empty name.
  static int tryAcquire(std::string_view name, std::unique_ptr<NamedLock>* lock);

  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  NamedLock(int fd, std::string path);

  const int fd_;
  const std::string path_;
};

}  // namespace platform

#endif  // PLATFORM_NAMED_LOCK_H_
