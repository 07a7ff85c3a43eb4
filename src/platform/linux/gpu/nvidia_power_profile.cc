#include "platform/linux/gpu/nvidia_power_profile.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/sdk_runtime.h"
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
constexpr int kPowerMizerPreferMax = 1;

using QueryExtension = Bool(Display*, int*, int*);
using QueryTargetAttribute = Bool(Display*, int, int, unsigned, unsigned, int*);
using SetTargetAttribute = Bool(Display*, int, int, unsigned, unsigned, int);

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// The PowerMizer mode this process set, and the one it replaced, so that it can be put back.
struct PowerMizerChange {
  std::string display;
  int previousMode;
};

struct ChangeRecord {
  std::mutex mutex;  // guards change
  std::optional<PowerMizerChange> change;
};

ChangeRecord& changeRecord() {
  static ChangeRecord* const record = new ChangeRecord();
  return *record;
}

// The NV-CONTROL entry points, from the library the loader opened.
struct NvControl {
  std::unique_ptr<VendorLibrary> library;
  QueryExtension* queryExtension = nullptr;
  QueryTargetAttribute* query = nullptr;
  SetTargetAttribute* set = nullptr;
};

// Nothing without the library; an entry point it lacks stays null.
std::optional<NvControl> openNvControl() {
  NvControl nv;
  nv.library = VendorLibrary::open("libXNVCtrl.so.0");
  if (!nv.library) return std::nullopt;
  nv.queryExtension = nv.library->function<QueryExtension>("XNVCTRLQueryExtension");
  nv.query = nv.library->function<QueryTargetAttribute>("XNVCTRLQueryTargetAttribute");
  nv.set = nv.library->function<SetTargetAttribute>("XNVCTRLSetTargetAttributeAndGetStatus");
  return nv;
}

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

// The driver's PowerMizer mode of the first GPU stands in for the per-application profile
// setting. It holds for the whole X screen, so the program only raises it for its own lifetime:
// it never changes a mode that already prefers the maximum or that the setting asks it to leave,
// and it puts back the mode it replaced when the library stops.
void applyNvidiaPowerProfile() {
  const auto start = std::chrono::steady_clock::now();
  const bool enabled = InternalConfig::instance().getBool("gpu", "nvidia_max_performance").value_or(true);
  // Switched off, nothing of the program's own is left to remove: its change never outlives it,
  // and a mode that prefers the maximum now is the user's or another program's choice.
  if (!enabled) return;
  const std::optional<NvControl> nv = openNvControl();
  if (!nv) return;
  if (nv->queryExtension == nullptr || nv->query == nullptr || nv->set == nullptr) {
    RTC_LOG(LS_WARNING) << kTag << ": nvapi64.dll lacks DRS entry points, skipped";
    return;
  }
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  int eventBase = 0;
  int errorBase = 0;
  // No X server or no NVIDIA driver behind it: nothing to do, nothing to say.
  if (!display || !nv->queryExtension(display.get(), &eventBase, &errorBase)) return;

  const std::string name = executableName();
  if (name.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": cannot resolve current exe name";
    return;
  }
  int mode = -1;
  if (!nv->query(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, &mode)) {
    RTC_LOG(LS_WARNING) << kTag << ": no driver profile for " << name;
    return;
  }
  if (mode == kPowerMizerPreferMax) {
    RTC_LOG(LS_INFO) << kTag << ": PREFERRED_PSTATE already PREFER_MAX for " << name;
    return;
  }
  if (!nv->set(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, kPowerMizerPreferMax)) {
    logFailure("XNVCTRLSetTargetAttributeAndGetStatus");
    return;
  }
  {
    ChangeRecord& record = changeRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.change = PowerMizerChange{DisplayString(display.get()), mode};
  }
  SdkRuntime::instance().addStopHook([] { restoreNvidiaPowerProfile(); });
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  RTC_LOG(LS_INFO) << kTag << ": PREFERRED_PSTATE -> PREFER_MAX for " << name << " (" << elapsed
                   << " ms). Applies to NVIDIA devices created after this point; "
                   << "if one already exists in this process it takes effect next launch";
}

void restoreNvidiaPowerProfile() {
  std::optional<PowerMizerChange> change;
  {
    ChangeRecord& record = changeRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    change.swap(record.change);
  }
  if (!change) return;
  const std::optional<NvControl> nv = openNvControl();
  if (!nv || nv->query == nullptr || nv->set == nullptr) return;
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(change->display.c_str()));
  if (!display) {
    RTC_LOG(LS_WARNING) << kTag << ": cannot put back the PowerMizer mode, display " << change->display << " gone";
    return;
  }
  int mode = -1;
  if (!nv->query(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, &mode)) {
    logFailure("XNVCTRLQueryTargetAttribute");
    return;
  }
  // Changed by someone else since: that is their choice now.
  if (mode != kPowerMizerPreferMax) return;
  if (!nv->set(display.get(), kTargetGpu, 0, 0, kPowerMizerMode, change->previousMode)) {
    logFailure("XNVCTRLSetTargetAttributeAndGetStatus");
    return;
  }
  RTC_LOG(LS_INFO) << kTag << ": PowerMizer mode put back to " << change->previousMode;
}

}  // namespace halvo::internal
