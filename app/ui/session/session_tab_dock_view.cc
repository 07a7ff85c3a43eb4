#include "app/ui/session/session_tab_dock_view.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "app/ui/session/keyframe_track.h"

namespace tvl {
namespace {

using Dock = SessionTabDockState;
namespace tracks = dock_tracks;

void addShape(std::vector<DockShape>& shapes, int32_t kind, int32_t edge, double x, double y,
              double width, double height, double opacity, bool landing = false) {
  if (!(opacity > 0.003) || !(width > 0) || !(height > 0)) return;
  DockShape shape;
  shape.kind = kind;
  shape.edge = edge;
  shape.x = x;
  shape.y = y;
  shape.width = width;
  shape.height = height;
  shape.opacity = opacity;
  shape.landing = landing;
  shapes.push_back(shape);
}

// The point on edge `edge` nearest in the edge's own axis to (px, py).
void edgePoint(const Dock& state, int edge, double px, double py, double* ex, double* ey) {
  *ex = px;
  *ey = py;
  switch (edge) {
    case Dock::kTop: *ey = 0; break;
    case Dock::kRight: *ex = state.width; break;
    case Dock::kBottom: *ey = state.height; break;
    case Dock::kLeft: *ex = 0; break;
    default: break;
  }
}

// A band against `edge`, centred at (ax, ay) along it.
void againstEdge(const Dock& state, int edge, double ax, double ay, double length,
                 double thickness, double* x, double* y, double* w, double* h) {
  switch (edge) {
    case Dock::kTop: *x = ax - length / 2; *y = ay; *w = length; *h = thickness; break;
    case Dock::kBottom: *x = ax - length / 2; *y = ay - thickness; *w = length; *h = thickness; break;
    case Dock::kLeft: *x = ax; *y = ay - length / 2; *w = thickness; *h = length; break;
    default: *x = ax - thickness; *y = ay - length / 2; *w = thickness; *h = length; break;
  }
  (void)state;
}

// A shape reaching `depth` into the window and `along` along `edge`, centred `off` from (ax, ay).
void inward(int edge, double ax, double ay, double depth, double along, double off, double* x,
            double* y, double* w, double* h) {
  double cx = ax;
  double cy = ay;
  *w = along;
  *h = depth;
  switch (edge) {
    case Dock::kTop: cy = ay + off; break;
    case Dock::kBottom: cy = ay - off; break;
    case Dock::kLeft: cx = ax + off; *w = depth; *h = along; break;
    default: cx = ax - off; *w = depth; *h = along; break;
  }
  *x = cx - *w / 2;
  *y = cy - *h / 2;
}

}  // namespace

std::vector<DockShape> buildDockShapes(const Dock& state, double now) {
  std::vector<DockShape> shapes;
  const bool reduced = state.noAnimation != 0;
  const bool dragging = state.dragging != 0;
  const int source = state.fromEdge;
  const Dock::Rect tab = state.tabRect();
  double pull_time = 40;
  double land_time = 0;
  double x, y, w, h;

  if (!reduced && source != 4 && (dragging || state.tearOffTime >= 0)) {
    const double d = std::hypot(state.posX - state.anchorX, state.posY - state.anchorY);
    pull_time = state.tearOffTime >= 0
                    ? std::min((now - state.tearOffTime) / 0.06 + 26, 40.0)
                    : std::clamp((d - 14) / 104, 0.0, 1.0) * 13.5 + 12.5;
    againstEdge(state, source, state.anchorX, state.anchorY,
                tracks::kSurfaceLength.valueAt(pull_time) * 200,
                tracks::kSurfaceThickness.valueAt(pull_time) * 26, &x, &y, &w, &h);
    addShape(shapes, DockShape::kSurface, source, x, y, w, h,
             tracks::kSurfaceOpacity.valueAt(pull_time));
    inward(source, state.anchorX, state.anchorY, tracks::kDropDepth.valueAt(pull_time) * 8,
           tracks::kDropWidth.valueAt(pull_time) * 8, tracks::kDropOffset.valueAt(pull_time) + 58,
           &x, &y, &w, &h);
    addShape(shapes, DockShape::kDrop, source, x, y, w, h, tracks::kDropOpacity.valueAt(pull_time));
    inward(source, state.anchorX, state.anchorY, tracks::kTailDepth.valueAt(pull_time) * 32,
           tracks::kTailWidth.valueAt(pull_time) * 26, tracks::kTailOffset.valueAt(pull_time) + 93,
           &x, &y, &w, &h);
    addShape(shapes, DockShape::kTail, source, x, y, w, h, tracks::kTailOpacity.valueAt(pull_time));
    if (dragging && pull_time < 14.5) {
      addShape(shapes, DockShape::kTabBody, source, tab.x, tab.y, tab.width, tab.height,
               tracks::kPulledTabOpacity.valueAt(pull_time));
    }
  }

  int target = static_cast<int>(state.edge);
  if (dragging) {
    const double distances[] = {std::abs(state.posY), std::abs(state.width - state.posX),
                                std::abs(state.height - state.posY), std::abs(state.posX)};
    target = Dock::kTop;
    for (int candidate = Dock::kRight; candidate <= static_cast<int>(Dock::kLeft); ++candidate) {
      if (distances[candidate] < distances[target]) target = candidate;
    }
  }

  if (!reduced && target != 4 &&
      ((dragging && (source == 4 || pull_time >= 26)) || (!dragging && state.dockedTime >= 0))) {
    double cx = dragging ? state.posX : tab.x + tab.width / 2;
    double cy = dragging ? state.posY : tab.y + tab.height / 2;
    double ex, ey;
    edgePoint(state, target, cx, cy, &ex, &ey);
    land_time = dragging ? std::clamp((100 - std::hypot(cx - ex, cy - ey)) / 77, 0.0, 1.0) * 6.667 +
                               58.333
                         : (now - state.dockedTime) / 0.06 + 65;
    againstEdge(state, target, ex, ey, tracks::kLandingLength.valueAt(land_time) * 200,
                tracks::kLandingThickness.valueAt(land_time) * 26, &x, &y, &w, &h);
    addShape(shapes, DockShape::kSurface, target, x, y, w, h,
             tracks::kLandingOpacity.valueAt(land_time), true);
  }

  if (dragging || (state.dockedTime >= 0 && land_time < 70.333 && !reduced)) {
    const double t = land_time > 58.333 ? land_time : pull_time;
    double a = reduced ? 1 : tracks::kBallScaleA.valueAt(t);
    double b = reduced ? 1 : tracks::kBallScaleB.valueAt(t);
    const bool exchange =
        (land_time > 58.333 && (target == Dock::kTop || target == Dock::kBottom)) ||
        (land_time <= 58.333 && (source == Dock::kRight || source == Dock::kLeft));
    if (exchange) std::swap(a, b);
    double cx = state.posX;
    double cy = state.posY;
    if (!dragging && state.dockedTime >= 0) {
      const double k = std::clamp((land_time - 65) * 0.25, 0.0, 1.0);
      double ex, ey;
      edgePoint(state, target, tab.x + tab.width / 2, tab.y + tab.height / 2, &ex, &ey);
      cx += (ex - cx) * k;
      cy += (ey - cy) * k;
    }
    const double bw = 46 * a;
    const double bh = 46 * b;
    addShape(shapes, DockShape::kTabBody, 4, cx - bw / 2, cy - bh / 2, bw, bh,
             reduced ? 1 : tracks::kBallOpacity.valueAt(t));
  }
  if (dragging) return shapes;

  x = tab.x;
  y = tab.y;
  w = tab.width;
  h = tab.height;
  double opacity = 1;
  const int edge = static_cast<int>(state.edge);
  if (state.dockedTime >= 0 && !reduced) {
    const double f = tracks::kLandedThickness.valueAt(land_time);
    const double g = tracks::kLandedLength.valueAt(land_time);
    const double cx = tab.x + tab.width / 2;
    const double cy = tab.y + tab.height / 2;
    if (edge == Dock::kTop || edge == Dock::kBottom) {
      w = tab.width * g;
      h = tab.height * f;
      x = cx - w / 2;
      y = edge == Dock::kTop ? 0 : state.height - h;
    } else if (edge == Dock::kLeft || edge == Dock::kRight) {
      w = tab.width * f;
      h = tab.height * g;
      y = cy - h / 2;
      x = edge == Dock::kLeft ? 0 : state.width - w;
    }
    opacity = tracks::kLandedOpacity.valueAt(land_time);
  }
  addShape(shapes, DockShape::kTabBody, edge, x, y, w, h, opacity);
  return shapes;
}

DockFrame::DockFrame(DockFrame&& other) noexcept
    : picture(other.picture), leftPx(other.leftPx), topPx(other.topPx) {
  other.picture = nullptr;
}

DockFrame& DockFrame::operator=(DockFrame&& other) noexcept {
  if (this != &other) {
    if (picture) cairo_surface_destroy(picture);
    picture = other.picture;
    leftPx = other.leftPx;
    topPx = other.topPx;
    other.picture = nullptr;
  }
  return *this;
}

DockFrame::~DockFrame() {
  if (picture) cairo_surface_destroy(picture);
}

namespace {

// The dock's icons are stretched into their rect.
void drawDockIcon(UiSurface& surface, cairo_t* cr, const char* name, double x, double y, double w,
                  double h) {
  const UiSvgDocument* icon = surface.svgDocument(name, false);
  if (!icon || icon->width <= 0 || icon->height <= 0) return;
  surface.drawSvg(cr, name, false,
                  {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                   static_cast<float>(h)},
                  false, true);
}

void drawTabBody(UiSurface& surface, cairo_t* cr, const DockShape& shape, const Dock& state,
                 double ox, double oy, const std::string& label, const std::string& latency,
                 bool connected) {
  const int edge = shape.edge;
  const bool ball = edge == 4;
  const bool side = edge == Dock::kLeft || edge == Dock::kRight;
  const double nw = ball ? 46 : side ? 28 : state.tabLength;
  const double nh = ball ? 46 : side ? 98 : 28;
  cairo_save(cr);
  cairo_translate(cr, shape.x - ox, shape.y - oy);
  cairo_scale(cr, shape.width / nw, shape.height / nh);
  double bx = 0, by = 0, bw = nw, bh = nh;
  switch (edge) {
    case Dock::kTop: by = -10; bh = nh + 10; break;
    case Dock::kBottom: bh = nh + 10; break;
    case Dock::kLeft: bx = -10; bw = nw + 10; break;
    case Dock::kRight: bw = nw + 10; break;
    default: bw = 46; bh = 46; break;
  }
  if (!ball) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0.025);
    for (int i = 10; i >= 1; --i) {
      uiRoundedRectPath(cr, bx - i, by + 4 - i, bw + 2 * i, bh + 2 * i, i + 10);
      cairo_fill(cr);
    }
  }
  uiSetColor(cr, "dark");
  uiRoundedRectPath(cr, bx, by, bw, bh, ball ? 23 : 10);
  cairo_fill(cr);

  const double dot[4] = {ball ? 19.5 : side ? 10.0 : 14.0, ball ? 10.0 : side ? 12.0 : 10.0,
                         ball ? 7.0 : 8.0, ball ? 7.0 : 8.0};
  if (connected) {
    drawDockIcon(surface, cr, ball ? "m2-ballStatus" : "m2-status", dot[0], dot[1], dot[2], dot[3]);
  } else {
    uiSetColor(cr, "amber");
    uiRoundedRectPath(cr, dot[0], dot[1], dot[2], dot[3], 4);
    cairo_fill(cr);
  }

  UiTextRun run;
  run.color = "surface";
  run.align = 1;
  run.singleLine = 1;
  if (ball) {
    run.text = latency;
    run.fontSize = 12;
    surface.paintText(cr, run, {1, 18, 44, 18});
  } else if (side) {
    run.text = latency;
    run.fontSize = 11;
    surface.paintText(cr, run, {0, 26, 28, 18});
    run.text = "ms";
    run.fontSize = 10;
    surface.paintText(cr, run, {0, 50, 28, 18});
  } else {
    run.text = label;
    run.fontSize = 12;
    surface.paintText(cr, run, {30, 5, static_cast<float>(nw - 64), 18});
  }

  if (!ball) {
    const double ax = side ? 8 : nw - 26;
    const double ay = side ? 74 : 8;
    cairo_save(cr);
    if (edge == Dock::kBottom || edge == Dock::kLeft) {
      // Turned about its centre so that it points into the window.
      cairo_translate(cr, ax + 6, ay + 6);
      cairo_rotate(cr, M_PI);
      cairo_translate(cr, -(ax + 6), -(ay + 6));
    }
    drawDockIcon(surface, cr, side ? "m2-left" : "m2-down", ax, ay, 12, 12);
    cairo_restore(cr);
  }
  cairo_restore(cr);
}

}  // namespace

DockFrame paintSessionTabDockFrame(UiSurface& surface, const std::vector<DockShape>& shapes,
                                   const Dock& state, float dpi, const std::string& label,
                                   const std::string& latency, bool connected) {
  DockFrame frame;
  if (shapes.empty()) return frame;
  double left = state.width;
  double top = state.height;
  double right = 0;
  double bottom = 0;
  for (const DockShape& shape : shapes) {
    left = std::min(left, shape.x - 14);
    top = std::min(top, shape.y - 14);
    right = std::max(right, shape.x + shape.width + 14);
    bottom = std::max(bottom, shape.y + shape.height + 18);
  }
  left = std::max(left, 0.0);
  top = std::max(top, 0.0);
  right = std::min(right, state.width);
  bottom = std::min(bottom, state.height);
  const double s = dpi / 96.0;
  const int left_px = static_cast<int>(std::floor(left * s));
  const int top_px = static_cast<int>(std::floor(top * s));
  const int width_px = static_cast<int>(std::ceil(right * s)) - left_px;
  const int height_px = static_cast<int>(std::ceil(bottom * s)) - top_px;
  if (width_px <= 0 || height_px <= 0) return frame;
  if (!UiGraphics::instance().ensureDevice()) return frame;

  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_px, height_px);
  cairo_t* cr = cairo_create(picture);
  cairo_scale(cr, s, s);
  const double ox = left_px / s;
  const double oy = top_px / s;
  for (const DockShape& shape : shapes) {
    cairo_push_group(cr);
    if (shape.kind == DockShape::kTabBody) {
      drawTabBody(surface, cr, shape, state, ox, oy, label, latency, connected);
    } else {
      const char* artwork = shape.kind == DockShape::kDrop   ? "m2-drop"
                            : shape.kind == DockShape::kTail ? "m2-tail"
                            : shape.landing                  ? "m2-surfaceRight"
                                                             : "m2-surfaceTop";
      const int angle = shape.landing ? 90 * shape.edge - 90 : 90 * shape.edge;
      const bool turned = angle % 180 != 0;
      const double dw = turned ? shape.height : shape.width;
      const double dh = turned ? shape.width : shape.height;
      cairo_save(cr);
      cairo_translate(cr, shape.x + shape.width / 2 - ox, shape.y + shape.height / 2 - oy);
      cairo_rotate(cr, angle * M_PI / 180);
      drawDockIcon(surface, cr, artwork, -dw / 2, -dh / 2, dw, dh);
      cairo_restore(cr);
    }
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, shape.opacity);
  }
  const bool failed = cairo_status(cr) != CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  if (failed) {
    cairo_surface_destroy(picture);
    surface.releaseDeviceObjects();
    return frame;
  }
  cairo_surface_flush(picture);
  frame.picture = picture;
  frame.leftPx = left_px;
  frame.topPx = top_px;
  return frame;
}

SessionTabDockView::SessionTabDockView(NativeWindow& session_window) {
  WindowOptions options;
  options.parent = &session_window;
  options.width = 1;
  options.height = 1;
  window_ = std::make_unique<NativeWindow>(session_window.system(), options);
  window_->setHandler([this](NativeWindow& window, const WindowMessage& message) {
    if (message.kind != MessageKind::kPaint) return input_handler_ ? input_handler_(window, message) : false;
    if (frame_.picture) {
      // Opaque: the shape cut the transparent part away.
      cairo_set_operator(message.cr, CAIRO_OPERATOR_SOURCE);
      uiSetColor(message.cr, "dark");
      cairo_paint(message.cr);
      cairo_set_operator(message.cr, CAIRO_OPERATOR_OVER);
      cairo_set_source_surface(message.cr, frame_.picture, 0, 0);
      cairo_paint(message.cr);
    }
    return true;
  });
}

SessionTabDockView::~SessionTabDockView() {
  window_->setHandler(nullptr);
}

void SessionTabDockView::render(const SessionTabDockState& state, double now,
                                const std::string& label, const std::string& latency,
                                bool connected) {
  const std::vector<DockShape> shapes = buildDockShapes(state, now);
  if (shapes.empty()) {
    window_->hide();
    return;
  }
  DockFrame frame =
      paintSessionTabDockFrame(surface_, shapes, state, window_->dpi(), label, latency, connected);
  if (!frame.picture) return;
  frame_ = std::move(frame);
  window_->setGeometry(frame_.leftPx, frame_.topPx, cairo_image_surface_get_width(frame_.picture),
                       cairo_image_surface_get_height(frame_.picture));
  window_->setShapeFromAlpha(frame_.picture);
  window_->raise();
  if (!window_->visible()) window_->show(false);
  window_->invalidate();
}

}  // namespace tvl
