#include "app/host/input/input_injector.h"

#include <errno.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/core/app_log.h"
#include "app/ui/window/virtual_keys.h"
#include "tovrela.h"

namespace tvl {
namespace {

constexpr int kWheelNotch = 120;
// Re-connections tried for one refused event before it is dropped.
constexpr int kMaxAttachesPerEvent = 2;

std::mutex injector_mutex;  // guards held_keys and held_buttons only
std::set<uint16_t> held_keys;
std::set<uint8_t> held_buttons;

static_assert(sizeof(CaptureGeometry) == sizeof(HalvoCaptureGeometry), "laid out as the C interface's record");

// The engine's own capture geometry, the query unless a test installs another.
int engineCaptureGeometry(uint64_t engine, CaptureGeometry* out) {
  HalvoCaptureGeometry geometry{};
  const int result = tovrela_engine_get_capture_geometry(engine, &geometry);
  *out = {geometry.valid, geometry.x, geometry.y, geometry.width, geometry.height, geometry.frame_width,
          geometry.frame_height};
  return result;
}

std::atomic<uint64_t> engine_handle{0};
std::atomic<CaptureGeometryQuery> geometry_query{&engineCaptureGeometry};

std::mutex backend_mutex;  // guards backendSlot()

// Never destroyed: detached workers (typing, the Caps Lock check) can still inject while the
// process exits.
std::shared_ptr<InputBackend>& backendSlot() {
  static auto* slot = new std::shared_ptr<InputBackend>();
  return *slot;
}

std::mutex wheel_mutex;  // guards the wheel remainders
int wheel_remainder_vertical = 0;
int wheel_remainder_horizontal = 0;

// Plain counters: a lost increment only shifts which lines are logged.
uint64_t refusal_count = 0;
uint64_t dropped_move_count = 0;
uint64_t move_count = 0;

thread_local std::optional<uint64_t> recorded_desktop;

std::mutex observer_mutex;  // guards log_observer
std::function<void(const std::string&)> log_observer;

bool rateAllows(uint64_t n) { return n <= 5 || n % 100 == 0; }

int roundAway(double v) { return static_cast<int>(std::round(v)); }

std::shared_ptr<InputBackend> currentBackend() {
  std::lock_guard<std::mutex> lock(backend_mutex);
  if (!backendSlot()) backendSlot() = createXTestInputBackend();
  return backendSlot();
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void sendButtonClicks(unsigned x_button, int clicks) {
  for (int i = 0; i < clicks; ++i) {
    InputRecord record;
    record.type = InputRecord::Type::kButton;
    record.xButton = x_button;
    record.down = true;
    InputInjector::sendEvent(record);
    record.down = false;
    InputInjector::sendEvent(record);
  }
}

// Sends `record` through `target`, re-attaching to the current display when it is refused.
void sendThrough(const std::shared_ptr<InputBackend>& target, const InputRecord& record) {
  int error = ENOTCONN;
  if (target && target->send(record, &error)) return;
  // A lost connection is re-opened on the current display; a key that no key code gives is not.
  for (int attempt = 0; target && error != ENOENT && attempt < kMaxAttachesPerEvent; ++attempt) {
    const std::optional<uint64_t> desktop = target->attach();
    if (!desktop) {
      injectLog("InputInjector: OpenInputDesktop failed, err=" + std::to_string(errno) +
                " (需要 SYSTEM 权限才能打开安全桌面)");
    }
    if (desktop == recorded_desktop) break;
    recorded_desktop = desktop;
    if (target->send(record, &error)) return;
  }
  const uint64_t n = ++refusal_count;
  if (rateAllows(n)) {
    std::string line = "InputInjector: SendInput refused #" + std::to_string(n) + " err=" + std::to_string(error);
    if (error == EACCES) {
      line += " (ERROR_ACCESS_DENIED: UIPI 拦截 -- 前台窗口的完整性级别高于本进程, 被控端需要以 SYSTEM 身份运行)";
    }
    injectLog(line);
  }
}

// Adds `delta` to `remainder` and gives the whole notches, signed.
int takeNotches(int* remainder, int delta) {
  *remainder += delta;
  const int notches = *remainder / kWheelNotch;
  *remainder -= notches * kWheelNotch;
  return notches;
}

}  // namespace

VirtualKeyTarget virtualKeyTarget(uint16_t vk) {
  VirtualKeyTarget target;
  // Letters and digits mean their character on every layout; the other keys mean a position.
  if (vk >= 'A' && vk <= 'Z') target.keysym = 'a' + (vk - 'A');
  if (vk >= '0' && vk <= '9') target.keysym = vk;
  if (vk >= 0x7C && vk <= 0x87) target.keysym = 0xFFCA + (vk - 0x7C);  // F13..F24
  struct Extra {
    uint16_t vk;
    uint32_t keysym;
    const char* xkbName;
  };
  static constexpr Extra kExtras[] = {
      {0x10, 0, "LFSH"},          {0x11, 0, "LCTL"},          {0x12, 0, "LALT"},
      {0xA6, 0x1008FF26, nullptr}, {0xA7, 0x1008FF27, nullptr}, {0xA8, 0x1008FF29, nullptr},
      {0xA9, 0x1008FF28, nullptr}, {0xAA, 0x1008FF1B, nullptr}, {0xAB, 0x1008FF30, nullptr},
      {0xAC, 0x1008FF18, nullptr}, {0xAD, 0x1008FF12, nullptr}, {0xAE, 0x1008FF11, nullptr},
      {0xAF, 0x1008FF13, nullptr}, {0xB0, 0x1008FF17, nullptr}, {0xB1, 0x1008FF16, nullptr},
      {0xB2, 0x1008FF15, nullptr}, {0xB3, 0x1008FF14, nullptr},
  };
  for (const Extra& extra : kExtras) {
    if (extra.vk == vk) {
      target.keysym = extra.keysym;
      target.xkbName = extra.xkbName;
      return target;
    }
  }
  if (const VirtualKey* key = virtualKeyForCode(vk)) target.xkbName = key->xkbName;
  return target;
}

MouseMapping mapMousePosition(int x, int y, int w, int h, const CaptureGeometry* geometry,
                              const DesktopLayout& desktop) {
  MouseMapping m;
  if (w <= 0 || h <= 0) return m;
  if (desktop.width <= 1 || desktop.height <= 1) return m;
  const bool valid = geometry && geometry->valid;
  int tx, ty, tw, th;
  if (valid && geometry->width > 1 && geometry->height > 1) {
    tx = geometry->x;
    ty = geometry->y;
    tw = geometry->width;
    th = geometry->height;
  } else if (desktop.monitorCount > 1) {
    m.noGeometry = true;
    return m;
  } else {
    tx = desktop.x;
    ty = desktop.y;
    tw = desktop.width;
    th = desktop.height;
  }
  int mw = tw, mh = th;
  if (valid && geometry->frameWidth > 1 && geometry->frameHeight > 1) {
    mw = geometry->frameWidth;
    mh = geometry->frameHeight;
  }
  const double scale = std::min(static_cast<double>(w) / mw, static_cast<double>(h) / mh);
  const double ox = (w - mw * scale) * 0.5;
  const double oy = (h - mh * scale) * 0.5;
  const double inverse = scale > 0 ? 1.0 / scale : 1.0;
  double cx = x, cy = y;
  if (cx > w - ox) {
    cx = w - ox;
  } else if (cx < ox) {
    cx = ox;
  }
  if (cy > h - oy) {
    cy = h - oy;
  } else if (cy < oy) {
    cy = oy;
  }
  m.videoWidth = mw;
  m.videoHeight = mh;
  m.targetWidth = tw;
  m.targetHeight = th;
  m.offsetX = ox;
  m.offsetY = oy;
  m.scale = scale;
  m.videoX = (cx - ox) * inverse;
  m.videoY = (cy - oy) * inverse;
  m.displayX = tw * m.videoX / mw;
  m.displayY = th * m.videoY / mh;
  m.pixelX = tx + std::clamp(roundAway(m.displayX), 0, tw - 1);
  m.pixelY = ty + std::clamp(roundAway(m.displayY), 0, th - 1);
  m.absoluteX = std::clamp(roundAway((m.pixelX - desktop.x) * 65535.0 / (desktop.width - 1)), 0, 65535);
  m.absoluteY = std::clamp(roundAway((m.pixelY - desktop.y) * 65535.0 / (desktop.height - 1)), 0, 65535);
  m.send = true;
  return m;
}

void InputInjector::keyEvent(uint16_t vk, bool down) {
  const VirtualKeyTarget target = virtualKeyTarget(vk);
  InputRecord record;
  record.type = InputRecord::Type::kKey;
  record.vk = vk;
  record.keysym = target.keysym;
  record.xkbName = target.xkbName;
  record.down = down;
  {
    std::lock_guard<std::mutex> lock(injector_mutex);
    if (down) {
      held_keys.insert(vk);
    } else {
      held_keys.erase(vk);
    }
  }
  sendEvent(record);
}

void InputInjector::mouseButton(uint8_t button, bool down) {
  static constexpr unsigned kXButtons[] = {0, 1, 2, 3, 8, 9};
  if (button < 1 || button > 5) return;
  {
    std::lock_guard<std::mutex> lock(injector_mutex);
    if (down) {
      held_buttons.insert(button);
    } else {
      held_buttons.erase(button);
    }
  }
  InputRecord record;
  record.type = InputRecord::Type::kButton;
  record.xButton = kXButtons[button];
  record.down = down;
  sendEvent(record);
}

void InputInjector::mouseMove(int16_t x, int16_t y, int16_t w, int16_t h) {
  if (w <= 0 || h <= 0) return;
  std::shared_ptr<InputBackend> target = currentBackend();
  if (!target) return;
  const DesktopLayout desktop = target->layout();
  if (desktop.width <= 1 || desktop.height <= 1) return;
  CaptureGeometry geometry;
  const uint64_t engine = engine_handle.load();
  const CaptureGeometryQuery query = geometry_query.load();
  if (engine != 0 && query && query(engine, &geometry) != 0) geometry.valid = 0;
  const MouseMapping m = mapMousePosition(x, y, w, h, &geometry, desktop);
  if (m.noGeometry) {
    const uint64_t n = ++dropped_move_count;
    if (rateAllows(n)) {
      injectLog("InputInjector::mouseMove dropped #" + std::to_string(n) +
                ": capture geometry not ready on a multi-monitor host (valid=" +
                std::to_string(geometry.valid) + ")");
    }
    return;
  }
  if (!m.send) return;
  const uint64_t n = ++move_count;
  if (rateAllows(n)) {
    std::ostringstream line;
    line << "InputInjector::mouseMove #" << n << " in=(" << x << "," << y << ")"
         << " ref=(" << w << "x" << h << ")"
         << " video=(" << m.videoWidth << "x" << m.videoHeight << ")"
         << " target=(" << m.targetWidth << "x" << m.targetHeight << ")"
         << " offset=(" << m.offsetX << "," << m.offsetY << ")"
         << " scalar=" << m.scale << " videoXY=(" << m.videoX << "," << m.videoY << ")"
         << " displayXY=(" << m.displayX << "," << m.displayY << ")"
         << " pixel=(" << m.pixelX << "," << m.pixelY << ")"
         << " abs=(" << m.absoluteX << "," << m.absoluteY << ")";
    injectLog(line.str());
  }
  InputRecord record;
  record.type = InputRecord::Type::kMove;
  record.x = m.pixelX;
  record.y = m.pixelY;
  sendThrough(target, record);
}

void InputInjector::mouseWheel(int16_t horizontal, int16_t vertical) {
  int vertical_notches = 0, horizontal_notches = 0;
  {
    std::lock_guard<std::mutex> lock(wheel_mutex);
    if (vertical != 0) vertical_notches = takeNotches(&wheel_remainder_vertical, vertical);
    if (horizontal != 0) horizontal_notches = takeNotches(&wheel_remainder_horizontal, horizontal);
  }
  // X buttons 4/5 scroll up/down, 6/7 left/right.
  if (vertical_notches > 0) sendButtonClicks(4, vertical_notches);
  if (vertical_notches < 0) sendButtonClicks(5, -vertical_notches);
  if (horizontal_notches > 0) sendButtonClicks(7, horizontal_notches);
  if (horizontal_notches < 0) sendButtonClicks(6, -horizontal_notches);
}

bool InputInjector::typeText(std::u16string_view text, int pause_ms, const TypingGate& gate) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit == u'\r') continue;
    uint32_t codepoint = unit;
    size_t units = 1;
    if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      codepoint = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      units = 2;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      continue;  // half a pair names no character
    }
    std::unique_lock<std::mutex> held;
    if (gate) {
      held = gate();
      if (!held.owns_lock()) return false;
    }
    if (unit == u'\n' || unit == u'\t') {
      const uint16_t vk = unit == u'\n' ? kVkReturn : kVkTab;
      keyEvent(vk, true);
      keyEvent(vk, false);
    } else {
      InputRecord record;
      record.type = InputRecord::Type::kCodepoint;
      record.codepoint = codepoint;
      sendEvent(record);
    }
    if (held.owns_lock()) held.unlock();
    i += units - 1;
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return true;
}

bool InputInjector::setClipboardText(const std::string& text, uint64_t /*owner_window*/) {
  if (text.empty()) return false;
  std::shared_ptr<InputBackend> target = currentBackend();
  size_t units = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  bool ok = false;
  for (int attempt = 0; attempt < 10 && target; ++attempt) {
    if (target->setClipboardText(text)) {
      ok = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  if (!target) {
    injectLog("InputInjector: clipboard busy, peer text dropped, err=" + std::to_string(ENOTCONN));
    return false;
  }
  injectLog("InputInjector: peer clipboard text " + std::to_string(units) + " chars, write " +
            (ok ? "ok" : "FAILED"));
  return ok;
}

void InputInjector::releaseHeldInput(const char* reason) {
  std::set<uint16_t> keys;
  std::set<uint8_t> buttons;
  {
    std::lock_guard<std::mutex> lock(injector_mutex);
    keys.swap(held_keys);
    buttons.swap(held_buttons);
  }
  if (keys.empty() && buttons.empty()) return;
  std::string line = std::string("InputInjector: releasing held input (") + (reason ? reason : "") + "):";
  for (uint16_t vk : keys) line += " vk=" + std::to_string(vk);
  for (uint8_t button : buttons) line += " btn=" + std::to_string(button);
  injectLog(line);
  for (uint16_t vk : keys) keyEvent(vk, false);
  for (uint8_t button : buttons) mouseButton(button, false);
}

void InputInjector::setEngine(uint64_t engine) { engine_handle.store(engine); }

void InputInjector::setCaptureGeometryQuery(CaptureGeometryQuery query) {
  geometry_query.store(query ? query : &engineCaptureGeometry);
}

void InputInjector::setBackend(std::unique_ptr<InputBackend> replacement) {
  std::lock_guard<std::mutex> lock(backend_mutex);
  backendSlot() = std::move(replacement);
}

void InputInjector::sync() {
  if (std::shared_ptr<InputBackend> target = currentBackend()) target->sync();
}

void InputInjector::sendEvent(const InputRecord& record) { sendThrough(currentBackend(), record); }

void injectLog(std::string_view text) {
  fprintf(stderr, "[inject] %.*s\n", static_cast<int>(text.size()), text.data());
  static FILE* file = [] {
    const std::string folder = logDirectory();
    FILE* opened = fopen((folder + "/inject.log").c_str(), "ae");
    return opened;
  }();
  if (file) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    fprintf(file, "[%02d:%02d:%02d.%03d] %.*s\r\n", local.tm_hour, local.tm_min, local.tm_sec,
            static_cast<int>(now.tv_usec / 1000), static_cast<int>(text.size()), text.data());
    fflush(file);
  }
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(observer_mutex);
    observer = log_observer;
  }
  if (observer) observer(std::string(text));
}

void setInjectLogObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  log_observer = std::move(observer);
}

}  // namespace tvl
