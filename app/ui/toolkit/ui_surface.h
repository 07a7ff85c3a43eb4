// The painter of one window: draws a UiScene with cairo and pango on any cairo_t (the window's
// back buffer, an image surface in tests), keeps the window's icon and picture caches, its
// scroll offsets and its hover and press state, and hit-tests buttons.
//
// UI thread only.
#ifndef APP_UI_TOOLKIT_UI_SURFACE_H_
#define APP_UI_TOOLKIT_UI_SURFACE_H_

#include <stdint.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/ui/toolkit/ui_graphics.h"
#include "app/ui/toolkit/ui_scene.h"

typedef struct _cairo cairo_t;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;

namespace tvl {

class UiSurface {
 public:
  using Clock = std::function<uint64_t()>;

  UiSurface();
  ~UiSurface();
  UiSurface(const UiSurface&) = delete;
  UiSurface& operator=(const UiSurface&) = delete;

  // Paints the whole scene; cr's user space is pixels and `dpi` scales DIPs to them. False when
  // the target is in error (the lost device): the caches are released and nothing more is drawn.
  bool paint(cairo_t* cr, const UiScene& scene, float dpi);

  // Draws a text run into `rect` (DIPs in cr's current user space): from the top of the box,
  // wrapped or cut with an ellipsis, clipped to the box.
  void paintText(cairo_t* cr, const UiTextRun& run, const UiRect& rect);
  // A text layout for `run`, ready to draw at the box's top-left; the caller unrefs it.
  PangoLayout* layoutText(cairo_t* cr, const UiTextRun& run, float width, float height);
  // Width in DIPs of `text` on one line at `size` DIPs in the UI font.
  float textWidth(const std::string& text, float size);
  // Draws a design or brand icon: stretched, fitted (uniform, centred) or at natural size.
  void drawSvg(cairo_t* cr, const std::string& name, bool brand, const UiRect& rect, bool fit,
               bool stretch);
  // The cached icon, loaded on first use; nullptr when it cannot be loaded (remembered).
  const UiSvgDocument* svgDocument(const std::string& name, bool brand);
  // A decoded PNG or JPEG picture, decoded again when its modification time changes; nullptr
  // when missing or undecodable.
  cairo_surface_t* loadBitmap(const std::string& path);

  // The top enabled button under (x, y) in DIPs, -1 when none.
  int hitTest(const UiScene& scene, float x, float y) const;

  // Empties the icon, picture and text caches; scroll offsets, hover and press stay.
  void releaseDeviceObjects();

  float scrollOffset(const UiScene& scene, int area) const;
  std::map<std::string, float>& scrollOffsets() { return scroll_offsets_; }
  // Stores every area's offset clamped to its new limit (UiHost::setScene).
  void clampScrollOffsets(const UiScene& scene);
  // Applies a wheel turn over (x, y) in DIPs; false when the point is over no scroll area.
  bool scrollBy(const UiScene& scene, float x, float y, int wheel_delta);

  int hovered = -1;
  int pressed = -1;

  // The spinner's clock (milliseconds); the tick count by default.
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  struct Bitmap {
    cairo_surface_t* surface = nullptr;
    struct timespec modified = {};
  };

  PangoContext* pangoContext(cairo_t* cr);
  void paintRect(cairo_t* cr, const UiDrawOp& op, const UiRect& rect);
  void paintImage(cairo_t* cr, const UiDrawOp& op, const UiRect& rect, float shift);
  void paintSpinner(cairo_t* cr, const std::string& color, const UiRect& rect);
  void paintButton(cairo_t* cr, const UiButton& button, const UiRect& rect, bool hovered,
                   bool pressed);
  void paintButtonsUpTo(cairo_t* cr, const UiScene& scene, int limit);
  void switchClip(cairo_t* cr, const UiScene& scene, int area);

  Clock clock_;
  PangoContext* pango_ = nullptr;
  std::map<std::string, std::unique_ptr<UiSvgDocument>> svg_documents_;
  std::map<std::string, Bitmap> bitmaps_;
  std::map<std::string, cairo_surface_t*> rasters_;  // icons at device size, owned
  std::map<std::string, float> scroll_offsets_;
  // Paint-time state.
  int current_clip_ = -1;
  size_t button_cursor_ = 0;
};

// Rounded-rectangle path; a plain rectangle for radius 0.
void uiRoundedRectPath(cairo_t* cr, double x, double y, double width, double height,
                       double radius);
void uiSetColor(cairo_t* cr, const std::string& token, double alpha = 1);

}  // namespace tvl

#endif  // APP_UI_TOOLKIT_UI_SURFACE_H_
