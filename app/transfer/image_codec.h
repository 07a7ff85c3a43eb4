// Clipboard images through gdk-pixbuf: the size is read and checked before any pixel is decoded
// (at most 20000 x 20000 and 1 GiB of 32-bit pixels), then the image is written as PNG or BMP.
//
// Any thread.
#ifndef APP_TRANSFER_IMAGE_CODEC_H_
#define APP_TRANSFER_IMAGE_CODEC_H_

#include <optional>
#include <string>
#include <string_view>

namespace tvl {

// `bytes` in any format gdk-pixbuf reads, as "png" or "bmp"; nullopt when the bytes do not decode
// or the image is over the limits.
std::optional<std::string> convertImage(std::string_view bytes, const char* format);

}  // namespace tvl

#endif  // APP_TRANSFER_IMAGE_CODEC_H_
