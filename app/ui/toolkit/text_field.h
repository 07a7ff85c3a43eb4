// A one-line text field as a child window: the toolkit's edit control. Caret, selection with
// mouse and keys, copy, cut and paste, password masking, digits only, a length limit in UTF-16
// units, centred text and a cue text shown while empty. Text arrives through the window layer's
// input method (kChar), so CJK input works as it does in any X client.
//
// UI thread only.
#ifndef APP_UI_TOOLKIT_TEXT_FIELD_H_
#define APP_UI_TOOLKIT_TEXT_FIELD_H_

#include <functional>
#include <memory>
#include <string>

#include "app/ui/window/native_window.h"

typedef struct _PangoLayout PangoLayout;

namespace tvl {

class UiSurface;

struct TextFieldStyle {
  bool numeric = false;
  bool password = false;
  bool centered = false;
  // Several lines, wrapped at the width and scrolled vertically; line breaks are stored as CR LF
  // and Enter inserts one (unless the key filter takes it).
  bool multiline = false;
};

// Where copy, cut and paste go; a process-wide buffer until the application installs the
// system clipboard, and again after an empty one is set.
struct TextClipboard {
  std::function<std::string()> read;
  std::function<void(const std::string&)> write;
};
void setTextFieldClipboard(TextClipboard clipboard);
}  // namespace tvl

namespace platform {
class Clipboard;
}  // namespace platform

namespace tvl {
// Copy, cut and paste of every text field go to the system clipboard (which must outlive them).
void useSystemClipboardForTextFields(platform::Clipboard& clipboard);

class TextField {
 public:
  // Keys the owner sees first (its subclass procedure); true swallows the message.
  using KeyFilter = std::function<bool(TextField& field, const WindowMessage& message)>;

  TextField(NativeWindow& parent, const std::string& text, const TextFieldStyle& style);
  ~TextField();
  TextField(const TextField&) = delete;
  TextField& operator=(const TextField&) = delete;

  NativeWindow& window() { return *window_; }
  const TextFieldStyle& style() const { return style_; }

  std::string text() const;
  void setText(const std::string& text);
  void setPlaceholder(const std::string& placeholder);
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_; }
  // 0 or less: no limit.
  void setMaxLength(int units) { max_length_ = units; }
  // Font size in DIPs, monospaced or not, at `dpi`.
  void setFont(float size, bool mono, float dpi);
  // UTF-16 positions; -1 stands for the end. The caret is at `caret`.
  void setSelection(int anchor, int caret);
  int caret() const { return caret_; }
  int anchor() const { return anchor_; }
  void setKeyFilter(KeyFilter filter) { key_filter_ = std::move(filter); }

  void focus();
  bool hasFocus() const { return window_->hasFocus(); }

 private:
  bool handle(const WindowMessage& message);
  void paint(cairo_t* cr, int width, int height);
  PangoLayout* makeLayout(cairo_t* cr, const std::u16string& shown, double width_dips);
  // Runs `use` with the current layout in a scratch context scaled to the DPI.
  void withLayout(const std::function<void(PangoLayout*, const std::u16string&)>& use);
  int indexAt(int x, int y);
  int verticalMove(int direction);
  int toShown(int index) const;
  int fromShown(int index) const;
  double originX(PangoLayout* layout, double width_dips) const;
  void insert(const std::u16string& text);
  void eraseSelection();
  std::u16string shownText() const;
  void changed();

  std::unique_ptr<NativeWindow> window_;
  std::unique_ptr<UiSurface> painter_;
  TextFieldStyle style_;
  std::u16string text_;
  std::string placeholder_;
  bool enabled_ = true;
  int max_length_ = 0;
  float font_size_ = 14;
  bool mono_ = false;
  float dpi_ = 96;
  int caret_ = 0;
  int anchor_ = 0;
  double scroll_x_ = 0;  // DIPs of text scrolled out on the left (one line)
  double scroll_y_ = 0;  // DIPs scrolled out at the top (several lines)
  bool dragging_ = false;
  KeyFilter key_filter_;
};

}  // namespace tvl

#endif  // APP_UI_TOOLKIT_TEXT_FIELD_H_
