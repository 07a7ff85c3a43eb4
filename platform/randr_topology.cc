#include "platform/randr_topology.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace platform {
namespace {

// Xlib's error handler is process-wide: one trapped block at a time.
std::mutex trap_mutex;
int trapped_error = 0;
int trapError(Display*, XErrorEvent* event) {
  if (trapped_error == 0) trapped_error = event->error_code;
  return 0;
}

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display), lock_(trap_mutex) {
    trapped_error = 0;
    previous_ = XSetErrorHandler(trapError);
  }
  ~ErrorTrap() { XSetErrorHandler(previous_); }
  int finish() {
    XSync(display_, False);
    return trapped_error;
  }

 private:
  Display* display_;
  std::lock_guard<std::mutex> lock_;
  int (*previous_)(Display*, XErrorEvent*);
};

struct Target {
  RROutput output = 0;
  RRMode mode = 0;
  int x = 0;
  int y = 0;
  Rotation rotation = RR_Rotate_0;
  RRCrtc preferredCrtc = 0;
  bool primary = false;
  int width = 0;
  int height = 0;
};

class X11DisplayTopology final : public DisplayTopology {
 public:
  explicit X11DisplayTopology(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}
  ~X11DisplayTopology() override { XCloseDisplay(display_); }

  bool query(bool active_only, DisplaySnapshot* snapshot) override {
    snapshot->paths.clear();
    snapshot->modes.clear();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) return false;
    const RROutput primary = XRRGetOutputPrimary(display_, root_);
    for (int i = 0; i < resources->noutput; ++i) {
      XRROutputInfo* output = XRRGetOutputInfo(display_, resources, resources->outputs[i]);
      if (!output) continue;
      XRRCrtcInfo* crtc = output->crtc ? XRRGetCrtcInfo(display_, resources, output->crtc) : nullptr;
      const bool active = crtc && crtc->mode != None;
      if (active || !active_only) {
        DisplayPathRecord path = {};
        strncpy(path.output, output->name, sizeof(path.output) - 1);
        path.outputId = static_cast<uint32_t>(resources->outputs[i]);
        path.sourceModeIndex = kInvalidModeIndex;
        // Outputs of the dummy and headless drivers report no monitor even while they show the
        // desktop: one that is on counts as available too.
        if (output->connection == RR_Connected || active) path.flags |= kPathTargetAvailable;
        if (resources->outputs[i] == primary) path.flags |= kPathPrimary;
        if (active) {
          path.flags |= kPathActive;
          path.crtcId = static_cast<uint32_t>(output->crtc);
          path.x = crtc->x;
          path.y = crtc->y;
          path.rotation = crtc->rotation;
          path.sourceModeIndex = modeIndex(resources, crtc->mode, snapshot);
        }
        snapshot->paths.push_back(path);
      }
      if (crtc) XRRFreeCrtcInfo(crtc);
      XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(resources);
    return true;
  }

  int apply(const DisplaySnapshot& snapshot) override {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) return 1;
    std::vector<Target> targets;
    int result = 0;
    for (const DisplayPathRecord& path : snapshot.paths) {
      if (!(path.flags & kPathActive)) continue;
      if (path.sourceModeIndex >= snapshot.modes.size()) {
        result = 1;
        break;
      }
      const std::string name(path.output, strnlen(path.output, sizeof(path.output)));
      Target target;
      target.output = outputNamed(resources, name);
      const DisplayModeRecord& timing = snapshot.modes[path.sourceModeIndex];
      target.mode = target.output ? modeFor(resources, target.output, timing) : 0;
      if (!target.output || !target.mode) {
        result = 1;
        break;
      }
      target.x = path.x;
      target.y = path.y;
      target.rotation = static_cast<Rotation>(path.rotation ? path.rotation : RR_Rotate_0);
      target.preferredCrtc = path.crtcId;
      target.primary = path.flags & kPathPrimary;
      const bool sideways = target.rotation & (RR_Rotate_90 | RR_Rotate_270);
      target.width = static_cast<int>(sideways ? timing.height : timing.width);
      target.height = static_cast<int>(sideways ? timing.width : timing.height);
      targets.push_back(target);
    }
    XRRFreeScreenResources(resources);
    if (result != 0) return result;
    if (targets.empty()) return 1;
    return applyTargets(targets);
  }

  int applyConnected(const std::string& except, bool extend) override {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) return 1;
    std::vector<Target> targets;
    int next_x = 0;
    for (int i = 0; i < resources->noutput; ++i) {
      XRROutputInfo* output = XRRGetOutputInfo(display_, resources, resources->outputs[i]);
      if (!output) continue;
      if (output->connection == RR_Connected && except != output->name && output->nmode > 0) {
        Target target;
        target.output = resources->outputs[i];
        target.mode = output->modes[0];  // the preferred modes come first
        const XRRModeInfo* info = modeInfo(resources, target.mode);
        target.width = info ? static_cast<int>(info->width) : 0;
        target.height = info ? static_cast<int>(info->height) : 0;
        XRRCrtcInfo* crtc = output->crtc ? XRRGetCrtcInfo(display_, resources, output->crtc) : nullptr;
        if (!extend && crtc && crtc->mode != None) {
          target.x = crtc->x;
          target.y = crtc->y;
        } else {
          target.x = -1;  // placed below
        }
        if (crtc) XRRFreeCrtcInfo(crtc);
        targets.push_back(target);
      }
      XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(resources);
    if (targets.empty()) return 1;
    for (const Target& target : targets) {
      if (target.x >= 0) next_x = std::max(next_x, target.x + target.width);
    }
    for (Target& target : targets) {
      if (target.x < 0) {
        target.x = next_x;
        target.y = 0;
        next_x += target.width;
      }
    }
    targets.front().primary = true;
    return applyTargets(targets);
  }

  int enableOutput(const std::string& name, int width, int height) override {
    std::vector<Target> targets = activeTargets(name);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) return 1;
    Target target;
    target.output = outputNamed(resources, name);
    target.mode = target.output ? modeOfSize(resources, target.output, width, height) : 0;
    XRRFreeScreenResources(resources);
    if (!target.output || !target.mode) return 1;
    target.width = width;
    target.height = height;
    int right = 0;
    for (const Target& other : targets) right = std::max(right, other.x + other.width);
    target.x = right;
    targets.push_back(target);
    return applyTargets(targets);
  }

  int disableOutput(const std::string& name) override {
    std::vector<Target> targets = activeTargets(name);
    if (targets.empty()) return 1;  // the server needs one output on
    return applyTargets(targets);
  }

  int setOutputSize(const std::string& name, int width, int height) override {
    std::vector<Target> targets = activeTargets("");
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) return 1;
    const RROutput output = outputNamed(resources, name);
    bool found = false;
    for (Target& target : targets) {
      if (target.output != output) continue;
      target.mode = modeOfSize(resources, output, width, height);
      target.width = width;
      target.height = height;
      found = target.mode != 0;
    }
    XRRFreeScreenResources(resources);
    if (!found) return 1;
    return applyTargets(targets);
  }

 private:
  static const XRRModeInfo* modeInfo(XRRScreenResources* resources, RRMode mode) {
    for (int i = 0; i < resources->nmode; ++i) {
      if (resources->modes[i].id == mode) return &resources->modes[i];
    }
    return nullptr;
  }

  uint32_t modeIndex(XRRScreenResources* resources, RRMode mode, DisplaySnapshot* snapshot) {
    for (size_t i = 0; i < snapshot->modes.size(); ++i) {
      if (snapshot->modes[i].modeId == mode) return static_cast<uint32_t>(i);
    }
    const XRRModeInfo* info = modeInfo(resources, mode);
    if (!info) return kInvalidModeIndex;
    DisplayModeRecord record = {};
    record.modeId = static_cast<uint32_t>(mode);
    record.width = info->width;
    record.height = info->height;
    record.dotClock = info->dotClock;
    record.hSyncStart = info->hSyncStart;
    record.hSyncEnd = info->hSyncEnd;
    record.hTotal = info->hTotal;
    record.hSkew = info->hSkew;
    record.vSyncStart = info->vSyncStart;
    record.vSyncEnd = info->vSyncEnd;
    record.vTotal = info->vTotal;
    record.modeFlags = static_cast<uint32_t>(info->modeFlags);
    snapshot->modes.push_back(record);
    return static_cast<uint32_t>(snapshot->modes.size() - 1);
  }

  RROutput outputNamed(XRRScreenResources* resources, const std::string& name) {
    RROutput found = 0;
    for (int i = 0; i < resources->noutput && !found; ++i) {
      XRROutputInfo* output = XRRGetOutputInfo(display_, resources, resources->outputs[i]);
      if (output && name == output->name) found = resources->outputs[i];
      if (output) XRRFreeOutputInfo(output);
    }
    return found;
  }

  // Makes `mode` usable on `output`.
  RRMode offer(XRRScreenResources* resources, RROutput output, RRMode mode) {
    XRROutputInfo* info = XRRGetOutputInfo(display_, resources, output);
    bool listed = false;
    for (int i = 0; info && i < info->nmode; ++i) listed = listed || info->modes[i] == mode;
    if (info) XRRFreeOutputInfo(info);
    if (!listed) {
      ErrorTrap trap(display_);
      XRRAddOutputMode(display_, output, mode);
      if (trap.finish() != 0) return 0;
    }
    return mode;
  }

  RRMode modeFor(XRRScreenResources* resources, RROutput output, const DisplayModeRecord& timing) {
    for (int i = 0; i < resources->nmode; ++i) {
      const XRRModeInfo& m = resources->modes[i];
      if (m.width == timing.width && m.height == timing.height && m.dotClock == timing.dotClock &&
          m.hTotal == timing.hTotal && m.vTotal == timing.vTotal &&
          m.hSyncStart == timing.hSyncStart && m.hSyncEnd == timing.hSyncEnd &&
          m.vSyncStart == timing.vSyncStart && m.vSyncEnd == timing.vSyncEnd &&
          static_cast<uint32_t>(m.modeFlags) == timing.modeFlags) {
        return offer(resources, output, m.id);
      }
    }
    XRRModeInfo info = {};
    info.width = timing.width;
    info.height = timing.height;
    info.dotClock = timing.dotClock;
    info.hSyncStart = timing.hSyncStart;
    info.hSyncEnd = timing.hSyncEnd;
    info.hTotal = timing.hTotal;
    info.hSkew = timing.hSkew;
    info.vSyncStart = timing.vSyncStart;
    info.vSyncEnd = timing.vSyncEnd;
    info.vTotal = timing.vTotal;
    info.modeFlags = timing.modeFlags;
    return createMode(resources, output, info);
  }

  RRMode createMode(XRRScreenResources* resources, RROutput output, XRRModeInfo info) {
    char name[64];
    snprintf(name, sizeof(name), "%ux%u_tovrela", info.width, info.height);
    info.name = name;
    info.nameLength = static_cast<unsigned>(strlen(name));
    RRMode mode = None;
    {
      ErrorTrap trap(display_);
      mode = XRRCreateMode(display_, root_, &info);
      if (trap.finish() != 0) mode = None;
    }
    return mode == None ? 0 : offer(resources, output, mode);
  }

  // A mode of that size on `output`: one it lists, one the server has, or a new 60 Hz timing.
  RRMode modeOfSize(XRRScreenResources* resources, RROutput output, int width, int height) {
    XRROutputInfo* info = XRRGetOutputInfo(display_, resources, output);
    RRMode found = 0;
    for (int i = 0; info && i < info->nmode && !found; ++i) {
      const XRRModeInfo* mode = modeInfo(resources, info->modes[i]);
      if (mode && static_cast<int>(mode->width) == width && static_cast<int>(mode->height) == height) {
        found = info->modes[i];
      }
    }
    if (info) XRRFreeOutputInfo(info);
    if (found) return found;
    for (int i = 0; i < resources->nmode; ++i) {
      if (static_cast<int>(resources->modes[i].width) == width &&
          static_cast<int>(resources->modes[i].height) == height) {
        return offer(resources, output, resources->modes[i].id);
      }
    }
    XRRModeInfo timing = {};
    timing.width = static_cast<unsigned>(width);
    timing.height = static_cast<unsigned>(height);
    timing.hSyncStart = timing.width + 48;
    timing.hSyncEnd = timing.width + 80;
    timing.hTotal = timing.width + 160;
    timing.vSyncStart = timing.height + 3;
    timing.vSyncEnd = timing.height + 8;
    timing.vTotal = timing.height + 30;
    timing.dotClock = static_cast<unsigned long>(timing.hTotal) * timing.vTotal * 60;
    return createMode(resources, output, timing);
  }

  // The outputs that are on now, except `except`.
  std::vector<Target> activeTargets(const std::string& except) {
    std::vector<Target> targets;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) return targets;
    const RROutput primary = XRRGetOutputPrimary(display_, root_);
    for (int i = 0; i < resources->noutput; ++i) {
      XRROutputInfo* output = XRRGetOutputInfo(display_, resources, resources->outputs[i]);
      if (!output) continue;
      XRRCrtcInfo* crtc = output->crtc ? XRRGetCrtcInfo(display_, resources, output->crtc) : nullptr;
      if (crtc && crtc->mode != None && except != output->name) {
        Target target;
        target.output = resources->outputs[i];
        target.mode = crtc->mode;
        target.x = crtc->x;
        target.y = crtc->y;
        target.rotation = crtc->rotation;
        target.preferredCrtc = output->crtc;
        target.primary = resources->outputs[i] == primary;
        target.width = static_cast<int>(crtc->width);
        target.height = static_cast<int>(crtc->height);
        targets.push_back(target);
      }
      if (crtc) XRRFreeCrtcInfo(crtc);
      XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(resources);
    return targets;
  }

  // Every CRTC off, the screen sized to the targets, then each target on its own CRTC.
  int applyTargets(const std::vector<Target>& targets) {
    int width = 1, height = 1;
    for (const Target& target : targets) {
      width = std::max(width, target.x + target.width);
      height = std::max(height, target.y + target.height);
    }
    XGrabServer(display_);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) {
      XUngrabServer(display_);
      return 1;
    }
    int result = 0;
    {
      ErrorTrap trap(display_);
      for (int i = 0; i < resources->ncrtc; ++i) {
        XRRSetCrtcConfig(display_, resources, resources->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0,
                         nullptr, 0);
      }
      const int dpi_width_mm = static_cast<int>(width * 25.4 / 96);
      const int dpi_height_mm = static_cast<int>(height * 25.4 / 96);
      XRRSetScreenSize(display_, root_, width, height, dpi_width_mm, dpi_height_mm);
      result = trap.finish();
    }
    std::vector<RRCrtc> used;
    bool primary_set = false;
    for (const Target& target : targets) {
      if (result != 0) break;
      XRROutputInfo* output = XRRGetOutputInfo(display_, resources, target.output);
      RRCrtc crtc = 0;
      for (int pass = 0; output && pass < 2 && !crtc; ++pass) {
        for (int i = 0; i < output->ncrtc && !crtc; ++i) {
          const RRCrtc candidate = output->crtcs[i];
          if (std::find(used.begin(), used.end(), candidate) != used.end()) continue;
          if (pass == 0 && candidate != target.preferredCrtc) continue;
          crtc = candidate;
        }
      }
      if (output) XRRFreeOutputInfo(output);
      if (!crtc) {
        result = 1;
        break;
      }
      used.push_back(crtc);
      RROutput one = target.output;
      ErrorTrap trap(display_);
      const Status status = XRRSetCrtcConfig(display_, resources, crtc, CurrentTime, target.x, target.y,
                                             target.mode, target.rotation, &one, 1);
      result = trap.finish();
      if (result == 0 && status != RRSetConfigSuccess) result = 1;
      if (target.primary && result == 0) {
        XRRSetOutputPrimary(display_, root_, target.output);
        primary_set = true;
      }
    }
    if (result == 0 && !primary_set && !targets.empty()) {
      XRRSetOutputPrimary(display_, root_, targets.front().output);
    }
    XRRFreeScreenResources(resources);
    XUngrabServer(display_);
    XSync(display_, False);
    return result;
  }

  Display* display_;
  Window root_;
};

}  // namespace

std::unique_ptr<DisplayTopology> DisplayTopology::open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 3)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<X11DisplayTopology>(display);
}

}  // namespace platform
