#ifndef HALVO_STREAMING_LISTENER_H_
#define HALVO_STREAMING_LISTENER_H_

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "halvo/streaming_types.h"
#include "halvo/video_frame.h"
#include "tovrela_export.h"

namespace halvo {

// Events of a live-stream publish. The streaming manager calls it only on its listener thread
// "halvo-listener-cb", in the order the events happened. The slot order is part of the exported
// class interface.
class TOVRELA_API IStreamingListener {
 public:
  IStreamingListener();
  IStreamingListener(const IStreamingListener&);
  IStreamingListener& operator=(const IStreamingListener&);
  virtual ~IStreamingListener();

  virtual void onStateUpdate(StreamingState state, const std::string& message,
                             const std::map<std::string, std::any>& extras) = 0;
  virtual void onError(const StreamingError& error) = 0;
  virtual void onStats(const StreamingStats& stats);
  virtual void onAudioEffectFinished(int effectId);
  virtual void onScreenCaptureFrame(const std::shared_ptr<IVideoFrame>& frame);
};

// A ready-made listener that forwards state, errors and statistics to functions; an unset function
// drops its events. Holds no lock: set the functions before events can arrive.
class TOVRELA_API StreamingListenerAdapter : public IStreamingListener {
 public:
  using StateCallback = std::function<void(StreamingState, const std::string&,
                                           const std::map<std::string, std::any>&)>;
  using ErrorCallback = std::function<void(const StreamingError&)>;
  using StatsCallback = std::function<void(const StreamingStats&)>;

  struct Builder {
    StateCallback state;
    ErrorCallback error;
    StatsCallback stats;
  };

  StreamingListenerAdapter();
  StreamingListenerAdapter(const StreamingListenerAdapter& other);
  StreamingListenerAdapter(StreamingListenerAdapter&& other) noexcept;
  StreamingListenerAdapter& operator=(const StreamingListenerAdapter& other);
  StreamingListenerAdapter& operator=(StreamingListenerAdapter&& other) noexcept;
  ~StreamingListenerAdapter() override;

  static Builder create();

  void setStateCallback(StateCallback callback);
  void setErrorCallback(ErrorCallback callback);
  void setStatsCallback(StatsCallback callback);

  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>& extras) override;
  void onError(const StreamingError& error) override;
  void onStats(const StreamingStats& stats) override;

 private:
  StateCallback state_;
  ErrorCallback error_;
  StatsCallback stats_;
};

}  // namespace halvo

#endif  // HALVO_STREAMING_LISTENER_H_
