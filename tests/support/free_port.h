#pragma once

#include <cstdint>

namespace test_support {

// `count` consecutive ports on 127.0.0.1, each free for both TCP and UDP when looked at, the first
// even (RTP and RTCP take a pair); 0 when none were found. They are released again before the
// server a test starts binds them, so they are taken below the kernel's ephemeral range: a port the
// kernel hands to another program's socket in between would make that server fail.
uint16_t pickFreePorts(int count);

// One such port.
inline uint16_t pickFreePort() { return pickFreePorts(1); }

}  // namespace test_support
