#ifndef HALVO_STREAMING_LISTENER_H_
#define HALVO_STREAMING_LISTENER_H_

#include <any>
#include <map>
#include <memory>
#include <string>

#include "halvo/streaming_types.h"
#include "halvo/video_frame.h"
#include "tovrela_export.h"

namespace halvo {

// Events of a live stream. The streaming manager calls it only on its listener thread
// "halvo-listener-cb", in the order the events happened. The order of the virtual operations is
// part of the exported class interface.
class TOVRELA_API IStreamingListener {
 public:
  virtual ~IStreamingListener() = default;
  virtual void onStateUpdate(StreamingState state, const std::string& message,
                             const std::map<std::string, std::any>& extras) = 0;
  virtual void onError(const StreamingError& error) = 0;
  virtual void onStats(const StreamingStats& /*stats*/) {}
  virtual void onAudioEffectFinished(int /*id*/) {}
  virtual void onScreenCaptureFrame(const std::shared_ptr<IVideoFrame>& /*frame*/) {}
};

}  // namespace halvo

#endif  // HALVO_STREAMING_LISTENER_H_
