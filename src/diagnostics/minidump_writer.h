#ifndef TOVRELA_SRC_DIAGNOSTICS_MINIDUMP_WRITER_H_
#define TOVRELA_SRC_DIAGNOSTICS_MINIDUMP_WRITER_H_

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace halvo::diagnostics {

// The process's memory map as /proc/self/maps gives it, read into fixed storage so that a crash
// can be described without touching the heap. File-backed mappings are grouped into modules
// (the first mapping at file offset 0 starts one; later mappings of the same file extend it).
// One object serves one thread at a time.
class ProcessMaps {
 public:
  static constexpr size_t kTextBytes = 512 * 1024;
  static constexpr size_t kMaxModules = 512;
  static constexpr size_t kMaxRegions = 4096;

  struct Module {
    uint64_t base = 0;
    uint64_t end = 0;
    const char* path = nullptr;  // points into the text; not terminated
    size_t pathLength = 0;
  };
  struct Region {
    uint64_t start = 0;
    uint64_t end = 0;
    bool readable = false;
  };

  // Reads and parses /proc/self/maps; false when it cannot be read.
  bool read();

  const char* text() const { return text_; }
  size_t textLength() const { return textLength_; }
  size_t moduleCount() const { return moduleCount_; }
  const Module& module(size_t i) const { return modules_[i]; }
  // The module holding `address`, or null.
  const Module* moduleAt(uint64_t address) const;
  // The readable region holding `address`, or null.
  const Region* regionAt(uint64_t address) const;
  // The first readable region that starts above `address`, or null.
  const Region* regionAbove(uint64_t address) const;

 private:
  void parse();

  char text_[kTextBytes];
  size_t textLength_ = 0;
  Module modules_[kMaxModules];
  size_t moduleCount_ = 0;
  Region regions_[kMaxRegions];
  size_t regionCount_ = 0;
};

// Facts about the machine that a dump records, gathered once while installing (uname and the
// processor count); the crash path reads them only.
struct MinidumpSystemFacts {
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint8_t processorCount = 0;
  char description[256] = {};  // "Linux <release> <version> <machine>"
};

// What the crashing thread handed over.
struct MinidumpCrash {
  pid_t pid = 0;
  pid_t tid = 0;
  int signo = 0;
  int sigCode = 0;
  uint64_t faultAddress = 0;
  const ucontext_t* context = nullptr;  // may be null: then no registers and no stack
};

// Writes a minidump in the public layout (header, stream directory, system info, misc info with
// the process id, the crashing thread with its register context and up to 64 KiB of its stack,
// the exception, the module list with ELF build ids, the memory list and the process's memory map)
// as debuggers read the dumps of Linux processes: the exception code is the signal number and
// the flags its si_code. Only the crashing thread is recorded. Uses no heap; `maps` must have
// been read. False when a write fails.
class MinidumpWriter {
 public:
  bool write(int fd, const MinidumpCrash& crash, const ProcessMaps& maps, const MinidumpSystemFacts& facts);

 private:
  static constexpr size_t kStackBytes = 64 * 1024;
  uint8_t stack_[kStackBytes];
};

// Copies up to `size` bytes from this process's `address` without faulting on unmapped memory;
// returns how many leading bytes were copied (whole pages after the first).
size_t safeReadMemory(uint64_t address, void* out, size_t size);

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_MINIDUMP_WRITER_H_
