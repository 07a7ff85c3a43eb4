/*
 * Supplies the default bodies of the listener interface and an adapter that forwards events to
 * std::function callbacks. The adapter keeps one callback each for state, error and statistics; an
 * event whose callback is unset is ignored. The setters and the event methods share these members
 * without a lock, so set the callbacks before events can arrive.
 */
#include <utility>

#include "halvo/streaming_listener.h"

namespace halvo {

IStreamingListener::IStreamingListener() = default;
IStreamingListener::IStreamingListener(const IStreamingListener&) {}
IStreamingListener& IStreamingListener::operator=(const IStreamingListener&) { return *this; }
IStreamingListener::~IStreamingListener() = default;
void IStreamingListener::onStats(const StreamingStats&) {}
void IStreamingListener::onAudioEffectFinished(int) {}
void IStreamingListener::onScreenCaptureFrame(const std::shared_ptr<IVideoFrame>&) {}

StreamingListenerAdapter::StreamingListenerAdapter() = default;

StreamingListenerAdapter::StreamingListenerAdapter(const StreamingListenerAdapter& other)
    : IStreamingListener(other), state_(other.state_), error_(other.error_), stats_(other.stats_) {}

// The moved-from callbacks are valid but unspecified, so set them again before reusing that
// object.
StreamingListenerAdapter::StreamingListenerAdapter(StreamingListenerAdapter&& other) noexcept
    : state_(std::move(other.state_)), error_(std::move(other.error_)), stats_(std::move(other.stats_)) {}

StreamingListenerAdapter& StreamingListenerAdapter::operator=(const StreamingListenerAdapter& other) {
  if (this == &other) return *this;
  state_ = other.state_;
  error_ = other.error_;
  stats_ = other.stats_;
  return *this;
}

StreamingListenerAdapter& StreamingListenerAdapter::operator=(StreamingListenerAdapter&& other) noexcept {
  // Moving a std::function onto itself leaves it unspecified; the check keeps the callbacks
  // intact.
  if (this == &other) return *this;
  state_ = std::move(other.state_);
  error_ = std::move(other.error_);
  stats_ = std::move(other.stats_);
  return *this;
}

StreamingListenerAdapter::~StreamingListenerAdapter() {
  stats_ = nullptr;
  error_ = nullptr;
  state_ = nullptr;
}

StreamingListenerAdapter::Builder StreamingListenerAdapter::create() { return Builder(); }

void StreamingListenerAdapter::setStateCallback(StateCallback callback) { state_ = std::move(callback); }
void StreamingListenerAdapter::setErrorCallback(ErrorCallback callback) { error_ = std::move(callback); }
void StreamingListenerAdapter::setStatsCallback(StatsCallback callback) { stats_ = std::move(callback); }

void StreamingListenerAdapter::onStateUpdate(StreamingState state, const std::string& message,
                                             const std::map<std::string, std::any>& extras) {
  // Calling an empty std::function throws std::bad_function_call, hence the test before each call
  // in this class.
  if (state_) state_(state, message, extras);
}

void StreamingListenerAdapter::onError(const StreamingError& error) {
  if (error_) error_(error);
}

void StreamingListenerAdapter::onStats(const StreamingStats& stats) {
  if (stats_) stats_(stats);
}

}  // namespace halvo
