/*
 * Pairs each StreamerError's integer with one shared category object, because std::error_code
 * equality compares the category's address as well as the number.
 */
#include "platform/linux/h264hw/streamer_error.h"

namespace streamer {

const StreamerErrorCategory& StreamerErrorCategory::instance() {
  static const StreamerErrorCategory category;
  return category;
}

const char* StreamerErrorCategory::name() const noexcept {
  return "StreamerErrorCategory";
}

std::string StreamerErrorCategory::message(int code) const {
  return code == 0 ? "success" : "";
}

std::error_code MakeStreamerError(StreamerError code) {
  return std::error_code(static_cast<int>(code), StreamerErrorCategory::instance());
}

}  // namespace streamer
