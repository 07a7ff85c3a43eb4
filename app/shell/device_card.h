// The picture on a device's card: the last remote-screen thumbnail of an authorised controller
// session, saved as a JPEG file for the peer's device id.
#ifndef APP_SHELL_DEVICE_CARD_H_
#define APP_SHELL_DEVICE_CARD_H_

#include <stdint.h>

#include <string>

#include "app/core/library_events.h"

namespace tvl {

// A Thumbnail holds width x height pixels of 4 bytes (blue, green, red, alpha), top-down rows
// without padding.

// Encodes `thumbnail` into `path` + ".tmp" and moves it over `path`. Any failure leaves the
// previous picture untouched and no temporary file; false then.
bool writeCardPicture(const Thumbnail& thumbnail, const std::string& path);

// The same at the card path of `device_id` (creating its folder); false when there is no path.
bool saveDeviceCardPicture(const Thumbnail& thumbnail, const std::string& device_id);

}  // namespace tvl

#endif  // APP_SHELL_DEVICE_CARD_H_
