#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_STREAMER_ERROR_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_STREAMER_ERROR_H_

#include <string>
#include <system_error>

namespace streamer {

enum class StreamerError : int {
  Success = 0,
  SetupFailed = 11,
  DeviceError = 14,
  DecodeFailed = 15,
  NotShareable = 22,
};

// The category of the decoding cores' error codes. One process-wide instance.
class StreamerErrorCategory : public std::error_category {
 public:
  static const StreamerErrorCategory& instance();
  const char* name() const noexcept override;
  // "success" for 0, an empty text for everything else.
  std::string message(int code) const override;
};

std::error_code MakeStreamerError(StreamerError code);

}  // namespace streamer

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_STREAMER_ERROR_H_
