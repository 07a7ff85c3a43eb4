#include "app/ui/window/tray_icon.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>

#include <algorithm>

namespace tvl {
namespace {

constexpr long kSystemTrayRequestDock = 0;
constexpr long kXembedMapped = 1;

}  // namespace

TrayIcon::TrayIcon(WindowSystem& system, cairo_surface_t* icon, const std::string& tooltip)
    : system_(system), icon_(icon ? cairo_surface_reference(icon) : nullptr) {
  WindowOptions options;
  options.width = 24;
  options.height = 24;
  options.title = tooltip;
  options.className = "TovrelaTray";
  window_ = std::make_unique<NativeWindow>(system_, options);
  window_->setHandler([this](NativeWindow&, const WindowMessage& message) { return handle(message); });
  // XEmbed protocol version 0; the embedder maps the icon.
  const long info[2] = {0, kXembedMapped};
  XChangeProperty(system_.display(), window_->id(), system_.atom("_XEMBED_INFO"),
                  system_.atom("_XEMBED_INFO"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info), 2);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(system_.display()));
  const unsigned long tray_atom = system_.atom(selection.c_str());
  const unsigned long manager_atom = system_.atom("MANAGER");
  listener_ = system_.addRootMessageListener([this, tray_atom, manager_atom](unsigned long type,
                                                                             const long* data) {
    if (type == manager_atom && static_cast<unsigned long>(data[1]) == tray_atom) dock();
  });
  dock();
}

TrayIcon::~TrayIcon() {
  system_.removeRootMessageListener(listener_);
  window_->setHandler(nullptr);
  window_.reset();
  if (icon_) cairo_surface_destroy(icon_);
}

void TrayIcon::setTooltip(const std::string& tooltip) {
  window_->setTitle(tooltip);
}

bool TrayIcon::dock() {
  Display* display = system_.display();
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const Window manager = XGetSelectionOwner(display, system_.atom(selection.c_str()));
  if (manager == None) return false;
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = manager;
  event.xclient.message_type = system_.atom("_NET_SYSTEM_TRAY_OPCODE");
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = kSystemTrayRequestDock;
  event.xclient.data.l[2] = static_cast<long>(window_->id());
  XSendEvent(display, manager, False, NoEventMask, &event);
  XFlush(display);
  return true;
}

bool TrayIcon::handle(const WindowMessage& message) {
  switch (message.kind) {
    case MessageKind::kPaint: {
      cairo_t* cr = message.cr;
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      if (icon_) {
        const double size = std::min(message.width, message.height);
        const double scale = size / std::max(1, cairo_image_surface_get_width(icon_));
        cairo_translate(cr, (message.width - size) / 2, (message.height - size) / 2);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, icon_, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
      }
      return true;
    }
    case MessageKind::kButtonUp:
      if (on_click_ && (message.button == 1 || message.button == 3))
        on_click_(message.button, message.screenX, message.screenY);
      return true;
    default:
      return false;
  }
}

}  // namespace tvl
