#include "platform/linux/gpu/nvidia_power_profile.h"

#include <mutex>

#include "rtc_base/logging.h"

namespace halvo::internal {

void ensureNvidiaPowerProfile() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      applyNvidiaPowerProfile();
    } catch (...) {
      RTC_LOG(LS_WARNING) << "NvPowerProfile" << ": unexpected exception, skipped";
    }
  });
}

void applyNvidiaPowerProfile() {}

}  // namespace halvo::internal
