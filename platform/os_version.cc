#include "platform/os_version.h"

#include <sys/utsname.h>

#include <cctype>

namespace platform {

std::string formatOsVersion(std::string_view system, std::string_view release) {
  // A kernel release reads "major.minor.patch" followed by the distribution's own suffix
  // ("-18-amd64", "+deb12"); the numbers end at the first character that is neither digit nor dot.
  unsigned long numbers[3] = {0, 0, 0};
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= release.size() || release[at] != '.') break;
      ++at;
    }
    if (at >= release.size() || !std::isdigit(static_cast<unsigned char>(release[at]))) break;
    unsigned long value = 0;
    while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at]))) {
      value = value * 10 + static_cast<unsigned long>(release[at] - '0');
      ++at;
    }
    numbers[part] = value;
  }
  std::string text(system.empty() ? std::string_view("Linux") : system);
  text += ' ';
  text += std::to_string(numbers[0]) + '.' + std::to_string(numbers[1]) + '.' + std::to_string(numbers[2]);
  return text;
}

std::string osVersionName() {
  utsname names{};
  if (uname(&names) != 0) return formatOsVersion("", "");
  return formatOsVersion(names.sysname, names.release);
}

}  // namespace platform
