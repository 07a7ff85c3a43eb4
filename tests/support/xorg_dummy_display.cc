/*
 * Runs Xorg with the dummy driver and arranges its outputs over RandR. start() writes the
 * configuration, launches the server, places the wanted outputs side by side, switches the others
 * off and makes the first one primary. Each changing method fetches the RandR resources afresh,
 * looks the output up by name and works under an X error trap; CRTC changes also grab the server.
 * A failure returns false and leaves its reason in last_error_, which start() copies into its
 * status before stopping the server. The queries return empty or default values without a
 * connection.
 */
#include "tests/support/xorg_dummy_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tests/support/x_error_trap.h"

namespace test_support {
namespace {

// Keeps the server away from the machine's own input devices, GPUs, consoles and
// configuration snippets; the dummy driver gives sixteen outputs of its own.
constexpr char kXorgConf[] = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "AutoAddGPU" "false"
  Option "AutoBindGPU" "false"
  Option "DontVTSwitch" "true"
  Option "DontZap" "true"
  Option "AllowMouseOpenFail" "true"
  Option "PciForceNone" "true"
  Option "BlankTime" "0"
  Option "StandbyTime" "0"
  Option "SuspendTime" "0"
  Option "OffTime" "0"
EndSection

Section "Device"
  Identifier "dummy-device"
  Driver "dummy"
  VideoRam 512000
EndSection

Section "Monitor"
  Identifier "dummy-monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection

Section "Screen"
  Identifier "dummy-screen"
  Device "dummy-device"
  Monitor "dummy-monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
  EndSubSection
EndSection
)";

// One device of the inputtest driver; its socket (which nothing here feeds) goes to `socket`.
std::string inputDevice(const char* name, const char* type, const std::string& socket) {
  // AutoServerLayout adds the device to the layout, as kXorgConf has no ServerLayout section to
  // name it. The strings go between quotes unescaped, so they must not contain a double quote.
  return std::string("Section \"InputDevice\"\n  Identifier \"") + name + "\"\n  Driver \"inputtest\"\n" +
         "  Option \"SocketPath\" \"" + socket + "\"\n  Option \"DeviceType\" \"" + type + "\"\n" +
         "  Option \"AutoServerLayout\" \"on\"\nEndSection\n";
}

// libXrandr has a free function for each kind of structure. Tying them to unique_ptr releases the
// structures on the many early returns below.
struct ResourcesFree {
  void operator()(XRRScreenResources* p) const { XRRFreeScreenResources(p); }
};
struct OutputInfoFree {
  void operator()(XRROutputInfo* p) const { XRRFreeOutputInfo(p); }
};
struct CrtcInfoFree {
  void operator()(XRRCrtcInfo* p) const { XRRFreeCrtcInfo(p); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesFree>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputInfoFree>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcInfoFree>;

// The boxes made here start at (0, 0), as the X screen does, so width and height are also the
// right and lower edges.
struct Rect {
  int x, y, width, height;
};

// Millimetres at 96 dpi, which is what the dummy driver reports for its own modes.
int toMillimetres(int pixels) { return std::max(1, pixels * 254 / 960); }

// Gives None when no output has the name. The result is a server-side ID, not a pointer into the
// info, so it outlives both structures.
RROutput findOutput(Display* display, XRRScreenResources* resources, const std::string& name) {
  for (int i = 0; i < resources->noutput; ++i) {
    OutputInfo info(XRRGetOutputInfo(display, resources, resources->outputs[i]));
    if (info && name == info->name) return resources->outputs[i];
  }
  return None;
}

// A mode of our own for width x height at 60 Hz; reused once made.
RRMode findOrCreateMode(Display* display, Window root, XRRScreenResources* resources, int width,
                        int height) {
  // The size alone is enough for the name, since each mode made here has the same refresh rate and
  // blanking.
  const std::string name = "tovrela_" + std::to_string(width) + "x" + std::to_string(height);
  // Needed because the server refuses a second mode of the same name. A mode belongs to the
  // screen, so one made for another output is found here too.
  for (int i = 0; i < resources->nmode; ++i) {
    if (name == resources->modes[i].name) return resources->modes[i].id;
  }
  XRRModeInfo* mode = XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()));
  mode->width = static_cast<unsigned>(width);
  mode->height = static_cast<unsigned>(height);
  // The blanking is fixed at 160 columns and 40 lines. For 640 x 480 that gives totals of 800 x
  // 520, a dot clock of 800 * 520 * 60 = 24.96 MHz and a line rate of 31.2 kHz, inside the
  // HorizSync range of kXorgConf.
  mode->hSyncStart = mode->width + 48;
  mode->hSyncEnd = mode->width + 80;
  mode->hTotal = mode->width + 160;
  mode->vSyncStart = mode->height + 3;
  mode->vSyncEnd = mode->height + 8;
  mode->vTotal = mode->height + 40;
  mode->dotClock = static_cast<unsigned long>(mode->hTotal) * mode->vTotal * 60;
  mode->modeFlags = RR_HSyncPositive | RR_VSyncNegative;
  RRMode id = XRRCreateMode(display, root, mode);
  XRRFreeModeInfo(mode);
  return id;
}

// `box` grown to cover every enabled CRTC other than `except`; *except_enabled (when given) tells
// whether `except` is enabled.
Rect coverEnabledCrtcs(Display* display, XRRScreenResources* resources, RRCrtc except, Rect box,
                       bool* except_enabled = nullptr) {
  for (int i = 0; i < resources->ncrtc; ++i) {
    CrtcInfo info(XRRGetCrtcInfo(display, resources, resources->crtcs[i]));
    // A CRTC without a mode shows nothing and takes no room on the screen.
    if (!info || info->mode == None) continue;
    // Its present place must not count, because the caller is about to move it or switch it off.
    if (resources->crtcs[i] == except) {
      if (except_enabled != nullptr) *except_enabled = true;
      continue;
    }
    // The box keeps its corner and only grows: from 640 x 480, a CRTC of 800 x 600 at x = 640
    // makes it 1440 x 600.
    box.width = std::max(box.width, info->x + static_cast<int>(info->width));
    box.height = std::max(box.height, info->y + static_cast<int>(info->height));
  }
  return box;
}

// The size nearest to `box` that the server allows for its screen.
Rect clampToScreenSizeRange(Display* display, Window root, Rect box) {
  int min_width, min_height, max_width, max_height;
  XRRGetScreenSizeRange(display, root, &min_width, &min_height, &max_width, &max_height);
  box.width = std::clamp(box.width, min_width, max_width);
  box.height = std::clamp(box.height, min_height, max_height);
  return box;
}

// The physical size follows the pixels, so the resolution stays near 96 dpi at each screen size:
// 1440 pixels become 381 mm.
void setScreenSize(Display* display, Window root, const Rect& box) {
  XRRSetScreenSize(display, root, box.width, box.height, toMillimetres(box.width),
                   toMillimetres(box.height));
}

// Ungrabs the server after a change made under XGrabServer; what went wrong, the RandR status
// before any X error the trap saw, or empty.
std::string finishGrabbedChange(Display* display, XErrorTrap& trap, Status result) {
  // Xlib only queues this request. The sync in finish() sends it, so other clients are not held up
  // until the next flush.
  XUngrabServer(display);
  int error = trap.finish();
  if (result != RRSetConfigSuccess) return "XRRSetCrtcConfig failed with " + std::to_string(result);
  if (error != 0) return "X error " + std::to_string(error);
  return "";
}

}  // namespace

XorgDummyDisplay::XorgDummyDisplay() : TestDisplay("tovrela-xorg") {}

XorgDummyDisplay::~XorgDummyDisplay() { stop(); }

// Has to match the names the dummy driver gives its outputs, because findOutput compares the
// strings.
std::string XorgDummyDisplay::outputName(int index) { return "DUMMY" + std::to_string(index); }

StartStatus XorgDummyDisplay::start(const std::vector<OutputSize>& sizes) {
  // Checked before anything is written or launched. At least one size is needed, as the first
  // output becomes the primary.
  if (sizes.empty() || sizes.size() > static_cast<size_t>(kOutputCount)) {
    return StartStatus::Failed("the dummy driver offers 1 to 16 outputs");
  }
  if (!tempDir().writeFile("xorg.conf", kXorgConf) || tempDir().makeSubdir("xorg.conf.d").empty()) {
    return StartStatus::Failed("cannot write the Xorg configuration to " + tempDir().path());
  }
  // The devices go into a snippet in the folder that -configdir names, so the main configuration
  // is the same with and without them.
  if (input_devices_ &&
      !tempDir().writeFile("xorg.conf.d/input.conf",
                           inputDevice(kKeyboardName, "Keyboard", tempDir().file("keyboard.socket")) +
                               inputDevice(kPointerName, "Pointer", tempDir().file("pointer.socket")))) {
    return StartStatus::Failed("cannot write the input devices' configuration to " + tempDir().path());
  }
  // clang-format off
  std::vector<std::string> argv = {
      "Xorg",
      "-config", tempDir().file("xorg.conf"),
      "-configdir", tempDir().file("xorg.conf.d"),
      "-logfile", tempDir().file("Xorg.log"),
      "-nolisten", "tcp",
      "-noreset", "-novtswitch", "-s", "0", "-dpms",
      // Shares the current console rather than taking one over.
      "-sharevts"};
  // clang-format on
  // Root may keep the controlling terminal; for anyone else Xorg refuses that option.
  if (geteuid() == 0) argv.push_back("-keeptty");
  StartStatus status = startServer(argv, {"RANDR"});
  if (!status.ok()) return status;

  // The outputs form a row with their tops at y = 0: 640 x 480 and 800 x 600 go to x = 0 and x =
  // 640.
  int x = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!setOutputMode(outputName(static_cast<int>(i)), sizes[i].width, sizes[i].height, x, 0)) {
      std::string message = "cannot set up " + outputName(static_cast<int>(i)) + ": " + last_error_;
      stop();
      return StartStatus::Failed(message);
    }
    x += sizes[i].width;
  }
  // Deals with outputs the server switched on by itself at launch. It comes after the wanted ones
  // are set up, so one output is on throughout and disableOutput can shrink the screen to those
  // that stay.
  for (const OutputState& output : outputs()) {
    bool wanted = false;
    for (size_t i = 0; i < sizes.size(); ++i)
      wanted |= output.name == outputName(static_cast<int>(i));
    if (output.enabled && !wanted && !disableOutput(output.name)) {
      std::string message = "cannot switch off " + output.name + ": " + last_error_;
      stop();
      return StartStatus::Failed(message);
    }
  }
  if (!setPrimary(outputName(0))) {
    std::string message = last_error_;
    stop();
    return StartStatus::Failed(message);
  }
  return StartStatus::Ok();
}

// Xorg writes its own log to the file given with -logfile, so its end is added to what the base
// class has.
std::string XorgDummyDisplay::logTail() const {
  return TestDisplay::logTail() + "\n--- Xorg.log ---\n" + fileTail(tempDir().file("Xorg.log"));
}

// Returns false so that a failing step can store its reason and leave in one statement.
bool XorgDummyDisplay::fail(const std::string& message) {
  last_error_ = message;
  return false;
}

// Also moves or resizes an output that is already on. The mode is made and a CRTC chosen first;
// only then is the server grabbed for the change itself: CRTC off, screen resized, CRTC on. The
// position may not be negative, as the screen starts at (0, 0).
bool XorgDummyDisplay::setOutputMode(const std::string& output, int width, int height, int x,
                                     int y) {
  Display* display = connection();
  if (display == nullptr) return fail("the server is not running");
  if (width <= 0 || height <= 0 || x < 0 || y < 0) return fail("bad geometry");
  const Window root = DefaultRootWindow(display);
  XErrorTrap trap(display);
  Resources resources(XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return fail("no screen resources");
  RROutput output_id = findOutput(display, resources.get(), output);
  if (output_id == None) return fail("no output " + output);
  OutputInfo output_info(XRRGetOutputInfo(display, resources.get(), output_id));
  if (!output_info) return fail("no output info for " + output);

  RRMode mode = findOrCreateMode(display, root, resources.get(), width, height);
  // The first trap has to end before the second begins, since both use the same process-wide
  // handler and error variable. It also gives a failed mode creation its own message.
  if (trap.finish() != 0 || mode == None) return fail("cannot create the mode");
  XErrorTrap apply_trap(display);
  // An output accepts only modes on its own list. One just created is not there yet, while one
  // from an earlier call for this output is.
  if (std::find(output_info->modes, output_info->modes + output_info->nmode, mode) ==
      output_info->modes + output_info->nmode) {
    XRRAddOutputMode(display, output_id, mode);
  }
  // The output keeps its CRTC, or takes the first free one it can drive.
  RRCrtc crtc = output_info->crtc;
  // Only CRTCs that this output can use are tried. The loop does not run when the output already
  // has one, and it stops at the first free one.
  for (int i = 0; crtc == None && i < output_info->ncrtc; ++i) {
    CrtcInfo info(XRRGetCrtcInfo(display, resources.get(), output_info->crtcs[i]));
    if (info && info->noutput == 0 && info->mode == None) crtc = output_info->crtcs[i];
  }
  if (crtc == None) return fail("no free CRTC for " + output);

  // The screen becomes the bounding box of every enabled CRTC with this one moved.
  bool target_enabled = false;
  // With a first output of 640 x 480 at the origin and this one going to x = 640 with 800 x 600,
  // the box starts as 1440 x 600 and already covers the first.
  const Rect box = clampToScreenSizeRange(
      display, root,
      coverEnabledCrtcs(display, resources.get(), crtc, Rect{0, 0, x + width, y + height},
                        &target_enabled));

  // Keeps other clients from acting on the states in between, with the CRTC off or the screen half
  // adjusted. No return may come before finishGrabbedChange, which releases the grab.
  XGrabServer(display);
  // A CRTC must fit the screen at every step: switch it off before the screen shrinks.
  Status result = RRSetConfigSuccess;
  if (target_enabled) {
    result = XRRSetCrtcConfig(display, resources.get(), crtc, CurrentTime, 0, 0, None, RR_Rotate_0,
                              nullptr, 0);
  }
  // Asked over the connection that holds the grab, so the server still answers it.
  const OutputSize current = screenSize();
  if (result == RRSetConfigSuccess &&
      (box.width != current.width || box.height != current.height)) {
    setScreenSize(display, root, box);
  }
  // After a failed step the later ones are skipped and result keeps the first failure for the
  // message.
  if (result == RRSetConfigSuccess) {
    result = XRRSetCrtcConfig(display, resources.get(), crtc, CurrentTime, x, y, mode, RR_Rotate_0,
                              &output_id, 1);
  }
  const std::string error = finishGrabbedChange(display, apply_trap, result);
  if (!error.empty()) return fail(error);
  return true;
}

bool XorgDummyDisplay::disableOutput(const std::string& output) {
  Display* display = connection();
  if (display == nullptr) return fail("the server is not running");
  const Window root = DefaultRootWindow(display);
  XErrorTrap trap(display);
  Resources resources(XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return fail("no screen resources");
  RROutput output_id = findOutput(display, resources.get(), output);
  if (output_id == None) return fail("no output " + output);
  OutputInfo output_info(XRRGetOutputInfo(display, resources.get(), output_id));
  if (!output_info) return fail("no output info for " + output);
  // An output that is already off counts as success. The trap's destructor restores the error
  // handler.
  if (output_info->crtc == None) return true;

  // Starts from nothing and grows over the CRTCs that stay on, so it remains 0 x 0 when this was
  // the last.
  const Rect box = coverEnabledCrtcs(display, resources.get(), output_info->crtc, Rect{0, 0, 0, 0});
  XGrabServer(display);
  // Off before the resize, since the CRTC may reach beyond the new size. With 640 x 480 and 800 x
  // 600 side by side, switching off the second shrinks the screen from 1440 x 600 to 640 x 480;
  // switching off the first leaves 1440 x 600, because the second keeps its place.
  Status result = XRRSetCrtcConfig(display, resources.get(), output_info->crtc, CurrentTime, 0, 0,
                                   None, RR_Rotate_0, nullptr, 0);
  // With the last output off the screen keeps its size: X has no empty screen.
  if (result == RRSetConfigSuccess && box.width > 0 && box.height > 0) {
    setScreenSize(display, root, clampToScreenSizeRange(display, root, box));
  }
  const std::string error = finishGrabbedChange(display, trap, result);
  if (!error.empty()) return fail(error);
  return true;
}

bool XorgDummyDisplay::setPrimary(const std::string& output) {
  Display* display = connection();
  if (display == nullptr) return fail("the server is not running");
  const Window root = DefaultRootWindow(display);
  XErrorTrap trap(display);
  Resources resources(XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return fail("no screen resources");
  RROutput output_id = findOutput(display, resources.get(), output);
  if (output_id == None) return fail("no output " + output);
  // This request has no reply, so a refusal only shows as an X error once finish() has synced.
  XRRSetOutputPrimary(display, root, output_id);
  if (int error = trap.finish(); error != 0) return fail("X error " + std::to_string(error));
  return true;
}

std::vector<MonitorInfo> XorgDummyDisplay::monitors() const {
  std::vector<MonitorInfo> result;
  Display* display = connection();
  if (display == nullptr) return result;
  int count = 0;
  // True asks for active monitors only, so outputs that are switched off do not appear; outputs()
  // lists those too.
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  for (int i = 0; i < count; ++i) {
    MonitorInfo info;
    char* name = XGetAtomName(display, monitors[i].name);
    // A monitor whose name cannot be read is still listed, with the name field as constructed.
    if (name != nullptr) {
      info.name = name;
      XFree(name);
    }
    info.x = monitors[i].x;
    info.y = monitors[i].y;
    info.width = monitors[i].width;
    info.height = monitors[i].height;
    info.primary = monitors[i].primary != 0;
    result.push_back(info);
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return result;
}

std::vector<OutputState> XorgDummyDisplay::outputs() const {
  std::vector<OutputState> result;
  Display* display = connection();
  if (display == nullptr) return result;
  Resources resources(XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display)));
  if (!resources) return result;
  for (int i = 0; i < resources->noutput; ++i) {
    OutputInfo info(XRRGetOutputInfo(display, resources.get(), resources->outputs[i]));
    if (!info) continue;
    OutputState state;
    state.name = info->name;
    // An output counts as enabled only with a CRTC that has a mode. The others are listed too,
    // with their state left at its defaults, and start() relies on that flag to find outputs to
    // switch off.
    if (info->crtc != None) {
      CrtcInfo crtc(XRRGetCrtcInfo(display, resources.get(), info->crtc));
      if (crtc && crtc->mode != None) {
        state.enabled = true;
        state.x = crtc->x;
        state.y = crtc->y;
        state.width = static_cast<int>(crtc->width);
        state.height = static_cast<int>(crtc->height);
      }
    }
    result.push_back(state);
  }
  return result;
}

OutputSize XorgDummyDisplay::screenSize() const {
  Display* display = connection();
  if (display == nullptr) return {};
  // The cached size in the Display struct only follows RandR changes when events are
  // processed; ask the server instead.
  XWindowAttributes attributes;
  // Here zero means failure, unlike in the XRRSetCrtcConfig calls above, where RRSetConfigSuccess
  // is zero.
  if (XGetWindowAttributes(display, DefaultRootWindow(display), &attributes) == 0) return {};
  return {attributes.width, attributes.height};
}

}  // namespace test_support
