#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_X_IMAGE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_X_IMAGE_H_

#include <cstdint>

struct _XImage;

namespace halvo::internal {

// Copies the top-left width x height pixels of a ZPixmap image into tightly packed rows of bytes
// B, G, R, X. A 32-bit BGRX image is copied row by row, any other TrueColor layout is converted
// pixel by pixel. False for an image without colour masks or smaller than asked.
bool copyXImageToBgra(_XImage* image, int width, int height, uint8_t* out);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_X_IMAGE_H_
