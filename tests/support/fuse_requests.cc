/*
 * Keeps no state between calls: the INIT answer is built on the stack from the request and sent in
 * one write, and the opcode functions are plain lookups.
 */
#include "tests/support/fuse_requests.h"

#include <linux/fuse.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace test_support {

size_t fuseReadBufferSize() { return FUSE_MIN_READ_BUFFER + 128 * 1024; }

bool answerFuseInit(int device, const char* request, size_t size) {
  fuse_in_header header;
  memcpy(&header, request, sizeof(header));
  fuse_init_in in{};
  // Copies no more than arrived, so a kernel that sends a shorter fuse_init_in leaves the later
  // fields zero. The size must cover at least the header.
  memcpy(&in, request + sizeof(header), std::min(sizeof(in), size - sizeof(header)));
  struct {
    fuse_out_header header;
    fuse_init_out init;
  } reply{};
  reply.header.len = sizeof(reply);
  // The kernel matches the answer to its request by this id; the error field stays 0 from the
  // zeroed reply, which means success.
  reply.header.unique = header.unique;
  reply.init.major = FUSE_KERNEL_VERSION;
  reply.init.minor = std::min<uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
  reply.init.max_readahead = in.max_readahead;
  reply.init.max_background = 1;
  reply.init.congestion_threshold = 1;
  reply.init.max_write = 4096;
  return write(device, &reply, sizeof(reply)) == static_cast<ssize_t>(sizeof(reply));
}

bool isFuseHousekeeping(uint32_t opcode) {
  return opcode == FUSE_FORGET || opcode == FUSE_BATCH_FORGET || opcode == FUSE_INTERRUPT;
}

std::string fuseOpcodeName(uint32_t opcode) {
  switch (opcode) {
    case FUSE_LOOKUP: return "LOOKUP";
    case FUSE_GETATTR: return "GETATTR";
    case FUSE_OPEN: return "OPEN";
    case FUSE_STATFS: return "STATFS";
    case FUSE_GETXATTR: return "GETXATTR";
    case FUSE_ACCESS: return "ACCESS";
    case FUSE_OPENDIR: return "OPENDIR";
    case FUSE_READDIR: return "READDIR";
    case FUSE_READDIRPLUS: return "READDIRPLUS";
    default: return "opcode " + std::to_string(opcode);
  }
}

}  // namespace test_support
