#include "diagnostics/frame_dump.h"

#include <cairo.h>
#include <fcntl.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "diagnostics/ts_probe.h"
#include "rtc_base/logging.h"

namespace halvo::diagnostics {
namespace {

constexpr int kMaxPictures = 200;
constexpr int64_t kWindowUs = 2000000;
constexpr int kBandRows = 44;

struct Channel {
  const char* name;
  std::mutex mutex{};  // guards everything below
  int64_t firstCall = 0;
  int saved = 0;
  bool done = false;
  std::string directory{};
};

Channel g_channels[2] = {{"cap"}, {"enc"}};
std::atomic<bool> g_enabled{false};

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void drawLine(cairo_t* cr, const char* text, double x, double y) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Monospace Bold");
  pango_font_description_set_absolute_size(font, 18 * PANGO_SCALE * 0.75);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text, -1);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}

// Paints the band and its two lines over the top rows of a packed BGRA picture.
bool drawBand(std::vector<uint8_t>& pixels, int width, int height, const char* line1, const char* line2) {
  const int stride = width * 4;
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_RGB24, width, height, stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  cairo_set_font_options(cr, options);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, 0, 0, width, kBandRows < height ? kBandRows : height);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 1, 0);
  drawLine(cr, line1, 4, 2);
  drawLine(cr, line2, 4, 23);
  cairo_font_options_destroy(options);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return true;
}

bool writeBmp(const std::string& path, const std::vector<uint8_t>& pixels, int width, int height) {
  uint8_t header[54] = {};
  header[0] = 'B';
  header[1] = 'M';
  put32(header + 2, static_cast<uint32_t>(54 + pixels.size()));
  put32(header + 10, 54);
  put32(header + 14, 40);
  put32(header + 18, static_cast<uint32_t>(width));
  put32(header + 22, static_cast<uint32_t>(-height));  // rows run top-down
  put16(header + 26, 1);
  put16(header + 28, 32);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, header, sizeof(header)) == static_cast<ssize_t>(sizeof(header)) &&
                  write(fd, pixels.data(), pixels.size()) == static_cast<ssize_t>(pixels.size());
  close(fd);
  return ok;
}

}  // namespace

void FrameDump::setEnabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

bool FrameDump::isEnabled() { return g_enabled.load(std::memory_order_relaxed); }

void FrameDump::setDirectory(int channel, const std::string& directory) {
  if (channel < 0 || channel > 1) return;
  std::lock_guard<std::mutex> lock(g_channels[channel].mutex);
  g_channels[channel].directory = directory;
}

void FrameDump::dumpPixels(int channel, const uint8_t* bgra, int width, int height, int stride,
                           int64_t correlationNs, const char* label) {
  if (channel < 0 || channel > 1 || bgra == nullptr) return;
  Channel& c = g_channels[channel];
  std::lock_guard<std::mutex> lock(c.mutex);
  const int64_t now = qpcNowMicros();
  if (c.firstCall == 0) c.firstCall = now;
  if (c.saved >= kMaxPictures || now - c.firstCall > kWindowUs) {
    if (!c.done) {
      c.done = true;
      RTC_LOG(LS_WARNING) << "FrameDump[" << c.name << "]: done, dumped " << c.saved << " frames";
    }
    return;
  }
  if (width <= 0 || height <= 0 || stride < width * 4) return;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    std::memcpy(&pixels[static_cast<size_t>(row) * width * 4], bgra + static_cast<size_t>(row) * stride,
                static_cast<size_t>(width) * 4);
  }
  char line1[128];
  snprintf(line1, sizeof(line1), "[%s] seq=%d  corrNs=%lld", c.name, c.saved, static_cast<long long>(correlationNs));
  char path[1200];
  snprintf(path, sizeof(path), "%s/%s_%06d_c%lld.bmp", c.directory.empty() ? "." : c.directory.c_str(), c.name,
           c.saved, static_cast<long long>(correlationNs));
  if (!drawBand(pixels, width, height, line1, label != nullptr ? label : "")) {
    RTC_LOG(LS_WARNING) << "FrameDump: cannot draw the text band";
    return;
  }
  if (!writeBmp(path, pixels, width, height)) {
    RTC_LOG(LS_WARNING) << "FrameDump: CreateFile failed";
    return;
  }
  if (c.saved == 0) {
    RTC_LOG(LS_WARNING) << "FrameDump[" << c.name << "]: first frame saved OK (" << width << "x" << height << ")";
  }
  ++c.saved;
}

void FrameDump::resetForTesting() {
  for (Channel& c : g_channels) {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.firstCall = 0;
    c.saved = 0;
    c.done = false;
  }
}

}  // namespace halvo::diagnostics
