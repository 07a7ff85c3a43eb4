#ifndef TOVRELA_TESTS_SUPPORT_SESSION_LEADER_H_
#define TOVRELA_TESTS_SUPPORT_SESSION_LEADER_H_

#include <string>

#include "tests/support/child_process.h"

namespace test_support {

// Starts `leader` as a stand-in for a login session's leader: a process that sleeps, with
// XAUTHORITY=`xauthority` in its environment. Returns once that environment can be read from
// /proc: a started child is past its exec's point of no return, but the kernel lays out the new
// program's environment only later, and a reader before then sees none. False with `error` set
// when the process does not start or its environment never shows.
bool startSessionLeader(ChildProcess& leader, const std::string& xauthority, std::string* error);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_SESSION_LEADER_H_
