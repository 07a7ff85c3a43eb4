#include "platform/linux/gpu/nvidia_power_profile.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/gpu/vendor_library.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace halvo::internal {
namespace {

constexpr char kTag[] = "NvPowerProfile";
// NV-CONTROL: the GPU target type and its PowerMizer attribute (NVCtrl.h).
constexpr int kTargetGpu = 1;
constexpr unsigned kPowerMizerMode = 334;
constexpr int kPowerMizerAdaptive = 0;
constexpr int kPowerMizerPreferMax = 1;

using QueryExtension = Bool(Display*, int*, int*);
using QueryTargetAttribute = Bool(Display*, int, int, unsigned, unsigned, int*);
using SetTargetAttribute = Bool(Display*, int, int, unsigned, unsigned, int);

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// The file name of this process's executable; empty when it cannot be read.
std::string executableName() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return "";
  const std::string full(path, static_cast<size_t>(length));
  return full.substr(full.find_last_of('/') + 1);
}

void logFailure(const char* function) {
  RTC_LOG(LS_WARNING) << kTag << ": " << function << " failed, status=0 "
                      << "NV-CONTROL refused the attribute";
}

}  // namespace

void ensureNvidiaPowerProfile() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      applyNvidiaPowerProfile();
    } catch (...) {
      RTC_LOG(LS_WARNING) << kTag << ": unexpected exception, skipped";
    }
  });
}

// The driver's per-GPU PowerMizer mode stands in for the per-application profile setting.
void applyNvidiaPowerProfile() {
  const auto start = std::chrono::steady_clock::now();
  const bool enabled = InternalConfig::instance().getBool("gpu", "nvidia_max_performance").value_or(true);
  const std::unique_ptr<VendorLibrary> library = VendorLibrary::open("libXNVCtrl.so.0");
  if (!library) return;
  auto* queryExtension = library->function<QueryExtension>("XNVCTRLQueryExtension");
  auto* query = library->function<QueryTargetAttribute>("XNVCTRLQueryTargetAttribute");
  auto* set = library->function<SetTargetAttribute>("XNVCTRLSetTargetAttributeAndGetStatus");
  if (queryExtension == nullptr || query == nullptr || set == nullptr) {
    RTC_LOG(LS_WARNING) << kTag << ": nvapi64.dll lacks DRS entry points, skipped";
    return;
  }
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  int eventBase = 0;
  int errorBase = 0;
  // No X server or no NVIDIA driver behind it: nothing to do, nothing to say.
  if (!display || !queryExtension(display.get(), &eventBase, &errorBase)) return;

  const std::string name = executableName();
  if (name.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": cannot resolve current exe name";
    return;
  }
  int mode = -1;
  if (!query(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, &mode)) {
    if (enabled) RTC_LOG(LS_WARNING) << kTag << ": no driver profile for " << name;
    return;
  }
  const bool preferMax = mode == kPowerMizerPreferMax;
  if (enabled) {
    if (preferMax) {
      RTC_LOG(LS_INFO) << kTag << ": PREFERRED_PSTATE already PREFER_MAX for " << name;
      return;
    }
    if (!set(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, kPowerMizerPreferMax)) {
      logFailure("XNVCTRLSetTargetAttributeAndGetStatus");
      return;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    RTC_LOG(LS_INFO) << kTag << ": PREFERRED_PSTATE -> PREFER_MAX for " << name << " (" << elapsed
                     << " ms). Applies to NVIDIA devices created after this point; "
                     << "if one already exists in this process it takes effect next launch";
    return;
  }
  if (!preferMax) return;
  // Back to the mode the driver starts in.
  if (!set(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, kPowerMizerAdaptive)) {
    logFailure("XNVCTRLSetTargetAttributeAndGetStatus");
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": [gpu].nvidia_max_performance=false, removed PREFERRED_PSTATE for " << name;
}

}  // namespace halvo::internal
