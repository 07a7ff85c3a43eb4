// The running system's name and version in the form the account service's device records carry:
// "<system> <major>.<minor>.<build>", from uname().
#ifndef PLATFORM_OS_VERSION_H_
#define PLATFORM_OS_VERSION_H_

#include <string>
#include <string_view>

namespace platform {

// uname()'s system name and the leading three numbers of its release: "Linux 6.1.0" for the
// release "6.1.0-18-amd64". Without an answer from uname(): "Linux 0.0.0".
std::string osVersionName();

// The same of given uname() fields: a number the release lacks counts as 0, and an empty system
// name as "Linux".
std::string formatOsVersion(std::string_view system, std::string_view release);

}  // namespace platform

#endif  // PLATFORM_OS_VERSION_H_
