// The server's side of a FUSE connection as the tests' file systems meet it: the kernel's opening
// request answered, and the names of the requests that follow.
//
// Any thread.
#ifndef TOVRELA_TESTS_SUPPORT_FUSE_REQUESTS_H_
#define TOVRELA_TESTS_SUPPORT_FUSE_REQUESTS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace test_support {

// Room for the largest request the kernel may send: a read of /dev/fuse must have it.
size_t fuseReadBufferSize();

// Answers FUSE_INIT, the kernel's first request, read from `device` (`size` bytes at `request`);
// false when the answer could not be written.
bool answerFuseInit(int device, const char* request, size_t size);

// FORGET, BATCH_FORGET and INTERRUPT: the kernel's own housekeeping, which takes no answer.
bool isFuseHousekeeping(uint32_t opcode);

// "LOOKUP", "GETATTR", ..., else "opcode <n>".
std::string fuseOpcodeName(uint32_t opcode);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_FUSE_REQUESTS_H_
