#ifndef TOVRELA_SRC_INTERNAL_THREAD_NAME_H_
#define TOVRELA_SRC_INTERNAL_THREAD_NAME_H_

namespace halvo::internal {

// Every thread the library starts calls this on itself first. The kernel keeps at most 15 bytes
// of a thread name (what /proc, top and gdb show), so longer names are cut there; the log line
// "[Thread] <name> started tid=<id>" keeps the whole name and ties it to the thread id.
// A null or empty name does nothing.
void setCurrentThreadName(const char* name);

// Called by setCurrentThreadName on the named thread before it logs (crash capture gives the
// thread its alternate signal stack this way). Null removes it.
void setThreadNamedHook(void (*hook)());

// Moves the calling thread into the idle scheduling class and logs the outcome. Linux has no
// per-thread power throttling, so the log always reports "ecoqos=unavailable".
void setCurrentThreadBackgroundPriority();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_INTERNAL_THREAD_NAME_H_
