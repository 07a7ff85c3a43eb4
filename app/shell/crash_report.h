// The process's crash report: handlers for the fatal signals, run on an alternate stack, write a
// backtrace of the crashing thread to one file (no memory contents), then hand the signal to the
// handler that was installed before them (or the default action).
//
// The report is created fresh (an earlier one is removed first) with O_EXCL and O_NOFOLLOW and
// mode 0600, so a link planted under its name is never followed, also by a root host.
#ifndef APP_SHELL_CRASH_REPORT_H_
#define APP_SHELL_CRASH_REPORT_H_

#include <string>

namespace tvl {

inline constexpr char kCrashReportName[] = "tovrela_crash.dmp";

// The temporary folder + "/tovrela_crash.dmp"; empty when the folder is unknown.
std::string defaultCrashReportPath();

// Installs the handlers; call once, early, on the main thread. False when the path is empty or
// too long.
bool installCrashReport(const std::string& report_path);

}  // namespace tvl

#endif  // APP_SHELL_CRASH_REPORT_H_
