// Process-wide graphics resources of the toolkit, on cairo, pango (fontconfig) and librsvg: the
// resource folder with the icons and the UI font, the UI font family, the cache of text formats
// and the loading of SVG icons.
//
// UI thread only (instance() itself is safe from any thread).
#ifndef APP_UI_TOOLKIT_UI_GRAPHICS_H_
#define APP_UI_TOOLKIT_UI_GRAPHICS_H_

#include <map>
#include <string>

typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _RsvgHandle RsvgHandle;

namespace tvl {

// "Microsoft YaHei UI" and "Segoe UI" of the original design map to this family.
inline constexpr char kUiFallbackFamily[] = "Noto Sans CJK SC";
inline constexpr char kMonoFamilies[] = "Noto Sans Mono CJK SC, DejaVu Sans Mono";

// A loaded SVG icon; owns one reference to the handle.
struct UiSvgDocument {
  RsvgHandle* handle = nullptr;
  float width = 0;
  float height = 0;

  UiSvgDocument() = default;
  UiSvgDocument(const UiSvgDocument&) = delete;
  UiSvgDocument& operator=(const UiSvgDocument&) = delete;
  ~UiSvgDocument();
  void reset();
};

// A text format: font, line height and the layout flags of a text run.
struct UiTextFormat {
  PangoFontDescription* font = nullptr;
  float lineHeight = 0;
  int align = 0;
  bool singleLine = false;
};

class UiGraphics {
 public:
  static UiGraphics& instance();

  // Makes fonts ready (the UI font file joins fontconfig once). True when drawing can happen.
  bool ensureDevice();
  void loadUiFont();
  const std::string& uiFontFamily() const { return ui_font_family_; }
  PangoFontMap* fontMap();

  // Cached per (size, bold, mono, align, single line); nullptr when no font can be described.
  const UiTextFormat* textFormat(float size, bool bold, bool mono, int align, int single_line);

 private:
  UiGraphics();

  std::string ui_font_family_ = kUiFallbackFamily;
  bool ui_font_tried_ = false;
  bool ready_ = false;
  PangoFontMap* font_map_ = nullptr;
  std::map<std::string, UiTextFormat> text_formats_;
};

// Replaces the resource folder (the executable's folder + "/resources" at start).
void setResourceDirectory(const std::string& folder);
const std::string& resourceDirectory();

// <resources>/Brand/<name>.svg or <resources>/Design/<name>.svg.
std::string svgIconPath(const std::string& name, bool brand);
// Loads the named icon into `record`: size from width and height when both are above 0, else
// from the viewBox, else 24 x 24. False when the file cannot be read or parsed.
bool loadSvgDocument(const std::string& name, bool brand, UiSvgDocument* record);
// A brand icon rendered into a size x size premultiplied ARGB32 picture, aspect kept and centred;
// nullptr on failure. The caller destroys it.
cairo_surface_t* createSvgIcon(const std::string& name, int size);

}  // namespace tvl

#endif  // APP_UI_TOOLKIT_UI_GRAPHICS_H_
