/*
 * Reads the X server's RandR monitors and turns them into numbered screen lists.
 * walkAttachedOutputs() does the reading and hands each monitor to a callback; the two enumerate
 * functions build their entries in that callback, decide what counts as primary, and finish with
 * orderScreenList(), which assigns the final ids. Each enumeration opens its own connection and
 * drops it on return. monitorRefreshRate() works separately, on the outputs recorded by a walk.
 */
#include "platform/linux/capture/screen_list.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>

#include "platform/linux/capture/desktop_duplication.h"
#include "platform/linux/capture/x_connection.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

// These deleters let monitorRefreshRate() leave its nested loops from any point without leaking
// Xlib's allocations.
struct ResourcesFree {
  void operator()(XRRScreenResources* p) const { XRRFreeScreenResources(p); }
};
struct OutputInfoFree {
  void operator()(XRROutputInfo* p) const { XRRFreeOutputInfo(p); }
};
struct CrtcInfoFree {
  void operator()(XRRCrtcInfo* p) const { XRRFreeCrtcInfo(p); }
};

// Monitor objects arrived with RandR 1.5, so 1.4 gives false while 1.5 and 2.0 give true. The
// version is asked for only once the extension is known to exist.
bool hasMonitors(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XRRQueryExtension(display, &event_base, &error_base) &&
         XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

// Leaves id and isPrimary to the callers, whose rules for them differ.
ScreenInfo toScreenInfo(const AttachedOutput& output) {
  ScreenInfo screen;
  screen.name = output.name;
  screen.deviceName = output.name;
  screen.x = output.x;
  screen.y = output.y;
  screen.width = output.width;
  screen.height = output.height;
  // A fixed value; the rate of the driven mode comes from monitorRefreshRate().
  screen.refreshHz = 60;
  return screen;
}

}  // namespace

void walkAttachedOutputs(XConnection& connection,
                         const std::function<void(const AttachedOutput&)>& visit) {
  Display* display = connection.display();
  if (connection.broken() || !hasMonitors(display))
    return;
  int count = 0;
  // True asks for active monitors only.
  XRRMonitorInfo* monitors = XRRGetMonitors(display, connection.root(), True, &count);
  for (int i = 0; i < count; ++i) {
    // Lives for one iteration, so a visitor must copy what it wants to keep. A monitor whose name
    // cannot be read is still visited, with an empty name.
    AttachedOutput output;
    if (char* name = XGetAtomName(display, monitors[i].name)) {
      output.name = name;
      XFree(name);
    }
    output.x = monitors[i].x;
    output.y = monitors[i].y;
    output.width = monitors[i].width;
    output.height = monitors[i].height;
    output.primary = monitors[i].primary != 0;
    // Copied because the array belongs to the monitor list, which is freed after the loop.
    output.outputs.assign(monitors[i].outputs, monitors[i].outputs + monitors[i].noutput);
    visit(output);
  }
  if (monitors)
    XRRFreeMonitors(monitors);
}

bool monitorRefreshRate(XConnection& connection, const AttachedOutput& output, uint64_t* numerator,
                        uint64_t* denominator) {
  Display* display = connection.display();
  if (connection.broken() || !hasMonitors(display))
    return false;
  std::unique_ptr<XRRScreenResources, ResourcesFree> resources(
      XRRGetScreenResourcesCurrent(display, connection.root()));
  if (!resources)
    return false;
  for (XID output_id : output.outputs) {
    std::unique_ptr<XRROutputInfo, OutputInfoFree> info(
        XRRGetOutputInfo(display, resources.get(), output_id));
    // An output without a CRTC is not being driven, so the next output of the monitor is tried.
    if (!info || info->crtc == None)
      continue;
    std::unique_ptr<XRRCrtcInfo, CrtcInfoFree> crtc(
        XRRGetCrtcInfo(display, resources.get(), info->crtc));
    if (!crtc || crtc->mode == None)
      continue;
    // The CRTC gives only a mode id; the timings are in the table of the screen resources.
    for (int i = 0; i < resources->nmode; ++i) {
      const XRRModeInfo& mode = resources->modes[i];
      if (mode.id != crtc->mode)
        continue;
      // Blanking is included: 2200 x 1125 is 2475000 pixels per frame, and a dot clock of
      // 148500000 over that is 60 Hz.
      uint64_t total = uint64_t{mode.hTotal} * mode.vTotal;
      // Double scan sends each line twice, which doubles the pixels per refresh; interlacing sends
      // half the lines at a time, which halves them.
      if (mode.modeFlags & RR_DoubleScan)
        total *= 2;
      if (mode.modeFlags & RR_Interlace)
        total /= 2;
      // Callers can divide by the denominator whenever the result is true; on false neither output
      // is written.
      if (total == 0 || mode.dotClock == 0)
        return false;
      *numerator = mode.dotClock;
      *denominator = total;
      return true;
    }
  }
  return false;
}

void orderScreenList(std::vector<ScreenInfo>* screens) {
  // std::string compares chars through char_traits<char>, which compares as unsigned char.
  std::stable_sort(screens->begin(), screens->end(),
                   [](const ScreenInfo& a, const ScreenInfo& b) { return a.name < b.name; });
  for (size_t i = 0; i < screens->size(); ++i)
    (*screens)[i].id = static_cast<int32_t>(i);
}

std::vector<ScreenInfo> enumerateDuplicationScreens() {
  std::vector<ScreenInfo> screens;
  if (!desktopDuplicationSupported())
    return screens;
  std::unique_ptr<XConnection> connection = XConnection::open();
  if (!connection) {
    RTC_LOG(LS_ERROR) << "CreateDXGIFactory1 failed; cannot enumerate screens";
    return screens;
  }
  walkAttachedOutputs(*connection, [&](const AttachedOutput& output) {
    ScreenInfo screen = toScreenInfo(output);
    screen.isPrimary = output.x == 0 && output.y == 0;
    screens.push_back(screen);
  });
  // Must come after the walk, since the entries have no id until now.
  orderScreenList(&screens);
  RTC_LOG(LS_INFO) << "DXGI enumerated " << screens.size() << " attached screen(s)";
  return screens;
}

std::vector<ScreenInfo> enumerateGdiScreens() {
  std::vector<ScreenInfo> screens;
  std::unique_ptr<XConnection> connection = XConnection::open();
  if (!connection)
    return screens;
  walkAttachedOutputs(*connection, [&](const AttachedOutput& output) {
    ScreenInfo screen = toScreenInfo(output);
    screen.isPrimary = output.primary;
    // Provisional: orderScreenList() overwrites it below.
    screen.id = static_cast<int32_t>(screens.size());
    screens.push_back(screen);
  });
  // Also reached when RandR works but reports no active monitor.
  if (screens.empty()) {
    // A server without RandR monitors still has its root window.
    Display* display = connection->display();
    const int number = DefaultScreen(display);
    ScreenInfo screen;
    screen.name = "SCREEN" + std::to_string(number);
    screen.deviceName = screen.name;
    screen.width = DisplayWidth(display, number);
    screen.height = DisplayHeight(display, number);
    screen.isPrimary = true;
    screens.push_back(screen);
  }
  orderScreenList(&screens);
  return screens;
}

}  // namespace halvo::internal
