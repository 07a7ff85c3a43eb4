#ifndef TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_FACTORY_H_
#define TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_FACTORY_H_

#include <memory>

#include "streaming/video/video_source.h"
#include "streaming/video/video_source_camera.h"
#include "streaming/video/video_source_desktop.h"

namespace halvo::internal {

class VideoSourceFactory {
 public:
  // The capturer makers the sources use; empty ones use the platform's.
  struct Makers {
    CameraVideoSource::CapturerMaker camera;
    DesktopVideoSource::CapturerMaker desktop;
  };

  // An initialised source of the configured type, or null (bitmap sources, unknown types and
  // failed initialisations).
  static std::unique_ptr<IVideoSource> create(const VideoSourceConfig& config, const Makers& makers = {});
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_FACTORY_H_
