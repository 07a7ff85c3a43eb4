#ifndef TOVRELA_SRC_QOE_QOE_SESSION_H_
#define TOVRELA_SRC_QOE_QOE_SESSION_H_

#include <string>

namespace halvo::qoe {

// A random version-4 UUID as 36 lower-case characters ("%08x-%04x-%04x-%04x-%012llx"), drawn from
// a per-thread MT19937-64 generator seeded once per thread from the system's random device.
// The library's session, batch, failure, request and install ids all come from here. Not for
// secrets: the generator is predictable from its output.
std::string generateUuidString();

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_SESSION_H_
