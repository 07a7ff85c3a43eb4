#include "streaming/video/video_source_factory.h"

#include "rtc_base/logging.h"

namespace halvo::internal {

std::unique_ptr<IVideoSource> VideoSourceFactory::create(const VideoSourceConfig& config, const Makers& makers) {
  std::unique_ptr<IVideoSource> source;
  switch (config.type) {
    case VideoSourceType::CAMERA:
      source = std::make_unique<CameraVideoSource>(makers.camera);
      break;
    case VideoSourceType::SCREEN:
    case VideoSourceType::WINDOW:
      source = std::make_unique<DesktopVideoSource>(makers.desktop);
      break;
    case VideoSourceType::BITMAP:
      RTC_LOG(LS_WARNING) << "Bitmap video source not yet implemented";
      return nullptr;
    default:
      RTC_LOG(LS_ERROR) << "Unknown video source type: " << static_cast<int>(config.type);
      return nullptr;
  }
  if (source->initialize(config) != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize video source";
    return nullptr;
  }
  return source;
}

}  // namespace halvo::internal
