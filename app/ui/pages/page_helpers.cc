#include "app/ui/pages/page_helpers.h"

#include <stdarg.h>
#include <stdio.h>

#include <utility>

namespace tvl {

std::string jsonString(const Json& object, const char* key, const std::string& fallback) {
  const Json& member = object.get(key);
  return member.isString() ? member.asString() : fallback;
}

bool jsonStringEmpty(const Json& object, const char* key) {
  const Json& member = object.get(key);
  return !member.isString() || member.asString().empty();
}

std::string peerNameOr(const Json& view, const std::string& fallback) {
  return jsonStringEmpty(view, "peerName") ? fallback : view.get("peerName").asString();
}

std::string pageDeviceName(const Json& view) {
  return jsonStringEmpty(view, "deviceName") ? std::string("这台电脑") : view.get("deviceName").asString();
}

std::string wideFormat(const char* format, ...) {
  constexpr size_t kBufferUnits = 1024;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  std::u16string wide = utf8ToWide(text);
  if (wide.size() < kBufferUnits) return text;
  wide.resize(kBufferUnits - 1);
  // A surrogate pair cut in half would not survive the conversion back.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  return wideToUtf8(wide);
}

UiButton& addStyledButton(UiScene& scene, UiRect rect, const std::string& label, const char* style,
                          const std::string& action, Json payload) {
  return scene.addButton(rect, label, buttonStyleFromName(style), action, std::move(payload));
}

void drawPageHeading(UiScene& scene, float x, const std::string& eyebrow, const std::string& title,
                     const std::string& subtitle) {
  scene.drawText({x, 84, 824, 18}, eyebrow, 12, false, "blue");
  scene.drawText({x, 122, 824, 45}, title, 30, true, "ink");
  scene.drawText({x, 187, 824, 26}, subtitle, 14, false, "muted");
}

void addSettingsRow(UiScene& scene, const SettingsRowCursor& cursor, const std::string& title,
                    const std::string& subtitle) {
  const float y = cursor.y;
  if (y > 0) scene.fillRect({20, y, 720, 1}, "line", 0, false, 1, false);
  scene.drawText({20, y + 12, 330, 20}, title, 14, true, "ink", 0, 1);
  scene.drawText({20, y + 34, 330, 18}, subtitle, 12, false, "muted", 0, 1);
}

UiButton& addSettingsRowButton(UiScene& scene, SettingsRowCursor& cursor, const std::string& label,
                               const std::string& action, const Json& payload, const char* style) {
  UiButton& button = scene.addButton({616, cursor.y + 14, 124, 36}, label, buttonStyleFromName(style),
                                     action, payload);
  button.fontSize = 13;
  cursor.y += cursor.rowHeight;
  return button;
}

void addFormText(UiScene& scene, FormColumn& column, const std::string& text, float height,
                 float font_size, bool bold, const std::string& color) {
  scene.drawText({FormColumn::kX, column.y, FormColumn::kWidth, height}, text, font_size, bold, color);
  column.y += height + 8;
}

UiButton& addFormButton(UiScene& scene, FormColumn& column, const std::string& label, float height,
                        const char* style, const std::string& action, Json payload) {
  UiButton& button = scene.addButton({FormColumn::kX, column.y, FormColumn::kWidth, height}, label,
                                     buttonStyleFromName(style), action, std::move(payload));
  button.enabled = !column.busy;
  column.y += height + 8;
  return button;
}

float addFormNotice(UiScene& scene, FormColumn& column, const std::string& text) {
  scene.fillRect({FormColumn::kX, column.y, FormColumn::kWidth, 42}, "bluesoft", 8, false, 1, false);
  scene.drawText({FormColumn::kX + 12, column.y + 10, 472, 28}, text, 12, false, "blue");
  column.y += 50;
  return column.y;
}

UiTextField& addFormField(UiScene& scene, FormColumn& column, const std::string& label,
                          const std::string& id, const std::string& text,
                          const std::string& placeholder, bool password) {
  scene.drawText({FormColumn::kX, column.y, FormColumn::kWidth, 21}, label, 14, false, "ink");
  column.y += 29;
  column.y -= 4;
  UiTextField& field = scene.addTextField({FormColumn::kX, column.y, FormColumn::kWidth, 44}, id, text,
                                          placeholder, column.fieldError);
  field.password = password;
  field.enabled = !column.busy;
  field.maxLength = password ? 64 : 254;
  column.y += 52;
  return field;
}

}  // namespace tvl
