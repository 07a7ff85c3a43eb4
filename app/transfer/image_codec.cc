#include "app/transfer/image_codec.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tvl {

namespace {

constexpr int kMaxSide = 20000;
constexpr uint64_t kMaxPixelBytes = 1073741824;

struct SizeCheck {
  bool tooLarge = false;
};

void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > kMaxPixelBytes) {
    check->tooLarge = true;
    // Keeps the loader from allocating the real size; the result is discarded.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

}  // namespace

std::optional<std::string> convertImage(std::string_view bytes, const char* format) {
  if (bytes.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeCheck check;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &check);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  if (error != nullptr) g_error_free(error);
  std::optional<std::string> out;
  GdkPixbuf* pixbuf = ok && !check.tooLarge ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* saveError = nullptr;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &saveError, nullptr)) {
      out = std::string(buffer, size);
      g_free(buffer);
    }
    if (saveError != nullptr) g_error_free(saveError);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace tvl
