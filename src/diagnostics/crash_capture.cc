#include "diagnostics/crash_capture.h"

#include <atomic>

namespace halvo::diagnostics {
namespace {

// Read from signal handlers: a lock-free atomic, constant-initialised.
std::atomic<bool> g_enabled{true};

}  // namespace

bool CrashCapture::isEnabled() { return g_enabled.load(); }

void CrashCapture::setEnabled(bool enabled) { g_enabled.store(enabled); }

}  // namespace halvo::diagnostics
