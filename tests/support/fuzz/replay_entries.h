// The entry points of one replay program, by target name; the table is generated per tests folder.
#ifndef TESTS_SUPPORT_FUZZ_REPLAY_ENTRIES_H_
#define TESTS_SUPPORT_FUZZ_REPLAY_ENTRIES_H_

#include <stddef.h>
#include <stdint.h>

namespace tovrela_fuzz {

struct Entry {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

// Ends with a null name.
extern const Entry kEntries[];

}  // namespace tovrela_fuzz

#endif  // TESTS_SUPPORT_FUZZ_REPLAY_ENTRIES_H_
