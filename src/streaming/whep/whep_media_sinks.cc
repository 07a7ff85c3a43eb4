// The receive side of a WHEP session: decoded frames and PCM to the players and callbacks, and the
// statistics that the media path requests.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "api/stats/rtcstats_objects.h"
#include "api/video/i420_buffer.h"
#include "engine/stats_codec_name.h"
#include "rtc_base/logging.h"
#include "streaming/video/video_frame_impl.h"
#include "streaming/video/webrtc_hw_video_decoder.h"
#include "streaming/whep/whep_webrtc_session.h"

#define WHEP_LOG(sev) RTC_LOG(sev) << "WhepPuller: "

namespace halvo::internal {
namespace {

// Steady time, so a change of the wall clock cannot stretch, shrink or reverse the intervals that
// the rates below are divided by.
int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Compares the text rather than the pointers. The loops below check this before cast_to, which
// needs an object of the matching type.
bool isType(const webrtc::RTCStats& stats, const char* type) { return std::strcmp(stats.type(), type) == 0; }

// Keeps one report for a caller that waits for it; outlives a caller that gave up.
class JsonReportCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  // A null report counts as delivered with empty text, so the waiter wakes at once instead of
  // running into its timeout.
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    json_ = report ? report->ToJson() : "";
    delivered_ = true;
    changed_.notify_all();
  }
  // The predicate covers a report that arrived before the wait began as well as spurious wake-ups.
  // After a timeout json_ is still empty, so the caller gets "".
  std::string wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return delivered_; });
    return json_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool delivered_ = false;  // guarded by mutex_
  std::string json_;        // guarded by mutex_
};

}  // namespace

// Must not be called on the signaling thread: the posted task could not run while this blocks, and
// the wait would end in a timeout with "".
std::string WhepPuller::statsReportJsonForTest(int timeoutMs) {
  auto callback = rtc::make_ref_counted<JsonReportCallback>();
  {
    // Held while the task is posted and released before the wait, so a slow report does not block
    // other users of mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_ || !impl_->signalingThread) return "";
    WebRTCImpl* impl = impl_.get();
    impl->signalingThread->PostTask([impl, callback] {
      if (impl->peerConnection) {
        impl->peerConnection->GetStats(callback.get());
      } else {
        callback->OnStatsDelivered(nullptr);
      }
    });
  }
  return callback->wait(timeoutMs);
}

void WhepPuller::WebRTCImpl::StatsCollectorCallback::OnStatsDelivered(
    const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
  impl_->onStatsDelivered(report);
}

// Packs the geometry into one number: rotation plus 1 in the low 16 bits, height from bit 16,
// width from bit 40. For 1920x1080 at 90 degrees that is 1920 << 40 | 1080 << 16 | 91. The added 1
// keeps the low bits non-zero, so a key of 0 matches no real geometry and the first valid frame
// counts as a change. A size that is not positive leaves the key alone.
bool WhepPuller::frameGeometryChanged(uint64_t& key, int width, int height, int rotation) {
  if (width <= 0 || height <= 0) return false;
  const uint64_t packed = ((static_cast<uint64_t>(height) | (static_cast<uint64_t>(width) << 24)) << 16) |
                          (static_cast<uint64_t>(rotation & 511) + 1);
  if (packed == key) return false;
  key = packed;
  return true;
}

// Takes a decoded frame to the slot's player and the frame callback, then reports geometry changes
// and the first frame. A frame that cannot be turned into an IVideoFrame is dropped before it is
// counted.
void WhepPuller::WebRTCImpl::onVideoFrame(int slot, uint64_t& lastSizeKey, const webrtc::VideoFrame& frame) {
  // The range test comes first so that a slot outside the array is not used as an index; such a
  // frame passes on. Frames of a switched-off slot end here, uncounted and without triggering
  // statistics.
  if (slot >= 0 && slot < kMaxSlots && owner->slotVideoOff_[slot].load()) return;
  // Just a look at the flag. It is claimed at the end, once a frame has got through, so this line
  // can be logged again if earlier frames were dropped on the way.
  if (!owner->firstVideoReported_.load()) {
    WHEP_LOG(LS_WARNING) << ": First video frame: " << frame.width() << "x" << frame.height();
  }
  const int rotation = static_cast<int>(frame.rotation());
  std::shared_ptr<IVideoFrame> out;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer) return;
  if (buffer->type() == webrtc::VideoFrameBuffer::Type::kNative) {
    // kNative says nothing about whose buffer it is, hence the checked cast. A foreign native
    // buffer, or one without a frame, leaves `out` null and takes the I420 route below.
    if (auto* native = dynamic_cast<HalvoNativeFrameBuffer*>(buffer.get())) out = native->frame();
  }
  if (!out) {
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
    if (!i420) return;
    // The frame's time is in microseconds and is scaled by 1000 to nanoseconds.
    out = VideoFrameImpl::createI420(i420->width(), i420->height(), i420->DataY(), i420->StrideY(), i420->DataU(),
                                     i420->StrideU(), i420->DataV(), i420->StrideV(), frame.timestamp_us() * 1000,
                                     rotation);
    if (!out) return;
  }
  owner->videoFramesReceived_.fetch_add(1);
  // The local shared_ptr keeps the player alive through the call even if the slot is given another
  // player meanwhile.
  if (std::shared_ptr<IPreviewPlayer> player = owner->slotPlayer(slot)) player->renderVideoFrame(out);
  if (owner->videoFrameCallback) owner->videoFrameCallback(out, rotation);
  // Statistics are driven by arriving media: there is no timer here, and requestStats itself
  // limits the rate.
  requestStats();

  const int width = out->width();
  const int height = out->height();
  // Slots other than 0 just log a size change, against the key the caller keeps for them. Slot 0
  // compares with the owner's key and also tells the listener.
  if (slot != 0) {
    if (WhepPuller::frameGeometryChanged(lastSizeKey, width, height, rotation)) {
      WHEP_LOG(LS_INFO) << ": slot " << slot << " video size: decoded " << width << "x" << height << ", rotation "
                        << rotation;
    }
  } else {
    uint64_t key = static_cast<uint64_t>(owner->lastVideoSizeKey);
    if (WhepPuller::frameGeometryChanged(key, width, height, rotation)) {
      owner->lastVideoSizeKey = static_cast<int64_t>(key);
      // A quarter turn exchanges the sides: 1920x1080 at 90 or 270 degrees is announced as
      // 1080x1920 for display, next to the decoded size.
      const bool swap = rotation == 90 || rotation == 270;
      const int displayWidth = swap ? height : width;
      const int displayHeight = swap ? width : height;
      RTC_LOG(LS_WARNING) << "[PULLER] video size: decoded " << width << "x" << height << ", rotation " << rotation
                          << " deg (renderer-corrected)"
                          << " -> display " << displayWidth << "x" << displayHeight;
      WhepPuller* puller = owner;
      // The listener is looked up when the event runs, not when it is posted, so one replaced or
      // removed in between is not called.
      owner->postListenerEvent([puller, width, height, rotation, displayWidth, displayHeight] {
        if (IPullerListener* listener = puller->activeListener()) {
          listener->onVideoSizeChanged(width, height, rotation, displayWidth, displayHeight);
        }
      });
    }
  }
  // The exchange lets exactly one frame through, whichever slot it came from, even if several
  // slots deliver their first frames at the same time.
  if (!owner->firstVideoReported_.exchange(true)) {
    WHEP_LOG(LS_INFO) << ": First video frame: " << width << "x" << height;
    WhepPuller* puller = owner;
    owner->postListenerEvent([puller, width, height] {
      if (IPullerListener* listener = puller->activeListener()) listener->onFirstVideoFrame(width, height);
    });
    // Gives the session record a size before any report has arrived; later reports replace it when
    // they carry a non-zero size.
    std::lock_guard<std::mutex> lock(owner->statsMutex_);
    owner->sessionStats_.width = width;
    owner->sessionStats_.height = height;
  }
}

void WhepPuller::WebRTCImpl::onAudioData(const void* audio, int bitsPerSample, int sampleRate, size_t channels,
                                         size_t frames) {
  // The samples are read as int16_t below, so any other sample width is refused before it is
  // counted.
  if (audio == nullptr || bitsPerSample != 16) return;
  owner->audioFramesReceived_.fetch_add(1);
  if (owner->audioFrameCallback) {
    AudioFrame pcm;
    // Points into the caller's buffer without a copy, so a callback that needs the samples after
    // it returns has to copy them itself.
    pcm.samples = static_cast<const int16_t*>(audio);
    pcm.samplesPerChannel = static_cast<int32_t>(frames);
    pcm.channels = static_cast<int32_t>(channels);
    pcm.sampleRate = sampleRate;
    pcm.timestamp = 0;
    pcm.rateFactor = 1.0;
    owner->audioFrameCallback(pcm);
  }
  requestStats();
}

// Asks for a report at most once every 2 seconds and with one request outstanding. With the last
// request at 10000 ms, a call at 11500 returns and one at 12000 goes on; 0 means that none has
// been made.
void WhepPuller::WebRTCImpl::requestStats() {
  if (!peerConnection || shuttingDown.load()) return;
  const int64_t now = monotonicMs();
  const int64_t last = lastStatsRequestMs.load();
  if (last != 0 && now - last < 2000) return;
  // Claims the single request. Each way out from here has to clear the flag, or no later request
  // would get through; onStatsDelivered does it for a request that was carried out. The time is
  // stored after the claim, so a refused call does not push the next request back.
  if (statsInFlight.exchange(true)) return;
  lastStatsRequestMs.store(now);
  rtc::Thread* thread = signalingThread.get();
  if (thread == nullptr) {
    statsInFlight.store(false);
    return;
  }
  thread->PostTask([this] {
    // Checked again because shutdown may have begun between posting the task and running it.
    if (!peerConnection || shuttingDown.load()) {
      statsInFlight.store(false);
      return;
    }
    statsCallback = rtc::make_ref_counted<StatsCollectorCallback>(this);
    peerConnection->GetStats(statsCallback.get());
  });
}

// Turns the report's running totals into rates by comparing them with the values kept from the
// previous report, then publishes the session record. The first report has an interval of 0, so it
// sets baselines and yields no bitrates.
void WhepPuller::WebRTCImpl::onStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
  const int64_t now = monotonicMs();
  const int64_t interval = lastStatsMs != 0 ? now - lastStatsMs : 0;
  StreamingStats record;
  {
    // Starting from the last record lets fields that this report lacks keep their earlier values.
    // The mutex is released after the copy: collectSlotStats takes it too, and it is not
    // recursive.
    std::lock_guard<std::mutex> lock(owner->statsMutex_);
    record = owner->sessionStats_;
  }
  const webrtc::RTCInboundRTPStreamStats* audio = nullptr;
  const webrtc::RTCInboundRTPStreamStats* video = nullptr;
  for (const webrtc::RTCStats& stats : *report) {
    if (!isType(stats, webrtc::RTCInboundRTPStreamStats::kType)) continue;
    const auto& in = stats.cast_to<webrtc::RTCInboundRTPStreamStats>();
    if (!in.kind.is_defined()) continue;
    // The first stream of each kind stands for the session; the per-slot sums are made in
    // collectSlotStats.
    if (*in.kind == "audio" && audio == nullptr) audio = &in;
    if (*in.kind == "video" && video == nullptr) video = &in;
  }
  if (audio != nullptr) {
    if (audio->packets_received.is_defined() && *audio->packets_received > 0) {
      const std::string codec = codecNameFromStats(*report, *audio);
      if (!codec.empty()) record.audioCodec = codec;
    }
    if (audio->total_audio_energy.is_defined() && audio->total_samples_duration.is_defined()) {
      // The energy total grows by squared level times seconds, so its increase over the duration's
      // increase is the mean square. An increase of 0.02 over 2 s gives 0.01, an RMS of 0.1 and
      // -20 dBFS. The floor of -120 keeps log10 away from zero.
      const double window = *audio->total_samples_duration - prevAudioDuration;
      const double delta = *audio->total_audio_energy - prevAudioEnergy;
      if (window > 0 && delta >= 0) {
        const double rms = std::sqrt(delta / window);
        const double level = rms <= 1e-9 ? -120.0 : 20.0 * std::log10(rms);
        WHEP_LOG(LS_INFO) << ": [recv-level] avg=" << level << "dBFS"
                          << " peak=" << (audio->audio_level.is_defined() ? *audio->audio_level : 0.0)
                          << " window=" << window << "s";
      }
      // Updated even when the window was unusable, so totals that started over give a proper
      // difference next time.
      prevAudioEnergy = *audio->total_audio_energy;
      prevAudioDuration = *audio->total_samples_duration;
    }
    const uint64_t bytes = audio->bytes_received.is_defined() ? *audio->bytes_received : 0;
    // Bytes times 8 over milliseconds is kbit/s: 250000 bytes in 2000 ms make 1000. When the total
    // has gone down, the unsigned difference would wrap, so the old bitrate stays and just the
    // baseline moves.
    if (interval >= 1 && bytes >= prevAudioBytes) {
      record.audioBitrateKbps = static_cast<int32_t>((bytes - prevAudioBytes) * 8 / interval);
    }
    prevAudioBytes = bytes;
    // Seconds to whole milliseconds, rounded to nearest: 0.0124 becomes 12. A missing jitter is
    // recorded as 0, unlike the fields below, which keep their last value.
    record.jitterMs = audio->jitter.is_defined() ? static_cast<int32_t>(std::floor(*audio->jitter * 1000 + 0.5)) : 0;
    if (audio->total_interruption_duration.is_defined()) {
      record.interruptionDurationMs = *audio->total_interruption_duration * 1000;
    }
    if (audio->packets_received.is_defined()) record.audioPackets = *audio->packets_received;
    if (audio->audio_level.is_defined()) record.audioLevel = *audio->audio_level;
    record.audioBytesReceived = bytes;
  }
  if (video != nullptr) {
    const uint64_t bytes = video->bytes_received.is_defined() ? *video->bytes_received : 0;
    if (interval >= 1 && bytes >= prevVideoBytes) {
      record.videoBitrateKbps = static_cast<int32_t>((bytes - prevVideoBytes) * 8 / interval);
    }
    prevVideoBytes = bytes;
    if (video->packets_received.is_defined()) {
      const int64_t received = *video->packets_received;
      const int64_t lost = video->packets_lost.is_defined() ? *video->packets_lost : 0;
      // Loss covers the time since the previous report, not the whole session: 5 more lost and 95
      // more received give 5 percent. The lost total can fall when late packets turn up, so its
      // change is held at 0 or above. With no packets either way the last percentage stands.
      if (lossBaselineValid) {
        const int64_t dl = std::max<int64_t>(0, lost - prevVideoPacketsLost);
        const int64_t dr = received - prevVideoPacketsReceived;
        const int64_t total = dr < 0 ? dl : dl + dr;
        if (total > 0) record.lossPercent = std::min(100.0, dl * 100.0 / total);
      }
      prevVideoPacketsLost = lost;
      prevVideoPacketsReceived = received;
      lossBaselineValid = true;
    }
    bool fpsComputed = false;
    if (video->frames_decoded.is_defined()) {
      const int64_t t = monotonicMs();
      const uint32_t decoded = *video->frames_decoded;
      // Needs an earlier sample, time that has moved on and a total that has not gone back. 60
      // more frames in 2000 ms give 30; 1000LL widens the 32-bit difference before it is
      // multiplied.
      if (prevFramesDecodedMs != 0 && prevFramesDecodedMs < t && decoded >= prevFramesDecoded) {
        record.fps = static_cast<int32_t>((decoded - prevFramesDecoded) * 1000LL / (t - prevFramesDecodedMs));
        fpsComputed = true;
      }
      prevFramesDecoded = decoded;
      prevFramesDecodedMs = t;
    }
    // Loaded atomically because the player pointer may be exchanged on another thread while the
    // report is processed.
    if (std::shared_ptr<IPreviewPlayer> player = std::atomic_load(&owner->previewPlayer_)) {
      const int64_t count = player->renderedPosition();
      const int64_t now2 = monotonicMs();
      // A negative count gives no sample and leaves the baseline as it was. The resulting rate is
      // what the player has shown, separate from the decoded rate in fps.
      if (count >= 0) {
        if (prevRenderedFrames >= 0 && now2 > prevRenderedMs && count >= prevRenderedFrames) {
          record.renderFps = static_cast<int32_t>((count - prevRenderedFrames) * 1000 / (now2 - prevRenderedMs));
        }
        prevRenderedFrames = count;
        prevRenderedMs = now2;
      }
    }
    // Fallback for reports without a usable difference, such as the first one; 29.97 is rounded to
    // 30.
    if (!fpsComputed && video->frames_per_second.is_defined() && *video->frames_per_second > 0) {
      record.fps = static_cast<int32_t>(std::floor(*video->frames_per_second + 0.5));
    }
    if (video->frame_width.is_defined() && *video->frame_width != 0 && video->frame_height.is_defined() &&
        *video->frame_height != 0) {
      record.width = static_cast<int32_t>(*video->frame_width);
      record.height = static_cast<int32_t>(*video->frame_height);
    }
    if (video->total_freezes_duration.is_defined()) record.freezeDurationMs = *video->total_freezes_duration * 1000;
    // The reported loss is signed and may be below zero, which the record shows as 0.
    if (video->packets_lost.is_defined()) record.videoPacketsLost = std::max<int64_t>(0, *video->packets_lost);
    if (video->packets_received.is_defined()) record.videoPackets = *video->packets_received;
    if (video->nack_count.is_defined()) record.nackCount = *video->nack_count;
    if (video->frames_decoded.is_defined()) record.framesDecoded = *video->frames_decoded;
    record.videoBytesReceived = bytes;
    if (video->decoder_implementation.is_defined() && !video->decoder_implementation->empty()) {
      record.decoderDetail = *video->decoder_implementation;
    }
    // The codec is looked up once media has arrived, and an empty name does not erase one found
    // earlier.
    if (bytes > 0 || (video->frames_decoded.is_defined() && *video->frames_decoded > 0)) {
      const std::string codec = codecNameFromStats(*report, *video);
      if (!codec.empty()) record.videoCodec = codec;
    }
  }
  collectSlotStats(*report, interval);
  lastStatsMs = now;

  const webrtc::RTCIceCandidatePairStats* rttPair = nullptr;
  const webrtc::RTCIceCandidatePairStats* remotePair = nullptr;
  const webrtc::RTCIceCandidatePairStats* firstRtt = nullptr;
  const webrtc::RTCIceCandidatePairStats* firstRemote = nullptr;
  // Looks for a nominated pair that has the wanted value and otherwise takes the first pair that
  // has it. Round-trip time and remote candidate are chosen separately, so they can come from
  // different pairs.
  for (const webrtc::RTCStats& stats : *report) {
    if (!isType(stats, webrtc::RTCIceCandidatePairStats::kType)) continue;
    const auto& pair = stats.cast_to<webrtc::RTCIceCandidatePairStats>();
    const bool nominated = pair.nominated.is_defined() && *pair.nominated;
    if (pair.current_round_trip_time.is_defined()) {
      if (firstRtt == nullptr) firstRtt = &pair;
      if (nominated && rttPair == nullptr) rttPair = &pair;
    }
    if (pair.remote_candidate_id.is_defined()) {
      if (firstRemote == nullptr) firstRemote = &pair;
      if (nominated && remotePair == nullptr) remotePair = &pair;
    }
  }
  if (rttPair == nullptr) rttPair = firstRtt;
  if (remotePair == nullptr) remotePair = firstRemote;
  if (rttPair != nullptr) record.rttMs = *rttPair->current_round_trip_time * 1000;
  if (remotePair != nullptr) {
    // The id may lead to no object or to one of another type, so both are checked before the cast.
    const webrtc::RTCStats* object = report->Get(*remotePair->remote_candidate_id);
    if (object != nullptr && isType(*object, webrtc::RTCRemoteIceCandidateStats::kType)) {
      const auto& candidate = object->cast_to<webrtc::RTCRemoteIceCandidateStats>();
      if (candidate.address.is_defined()) record.serverHost = *candidate.address;
      if (candidate.port.is_defined()) record.serverPort = *candidate.port;
      if (candidate.protocol.is_defined()) record.transport = *candidate.protocol;
    }
  }
  {
    // The finished record is stored in one step, so a reader holding the mutex sees no
    // half-updated values.
    std::lock_guard<std::mutex> lock(owner->statsMutex_);
    owner->sessionStats_ = record;
  }
  // Lets the next request in, now that the baselines and the record are complete.
  statsInFlight.store(false);
  statsCallback = nullptr;
}

// Adds up the inbound streams of each slot and derives the slot's rates from its own baseline. The
// caller must not hold statsMutex_, which is taken at the end.
void WhepPuller::WebRTCImpl::collectSlotStats(const webrtc::RTCStatsReport& report, int64_t interval) {
  // Totals for one slot within this report, kept apart from the record because rates can be worked
  // out only after all its streams have been added.
  struct Sums {
    bool seen = false;
    uint64_t videoBytes = 0;
    uint64_t audioBytes = 0;
    uint64_t frames = 0;
    bool framesPresent = false;
  };
  // Built afresh for each report: a slot without streams goes back to default values, and a rate
  // that cannot be computed is not carried over as it is in the session record.
  std::array<StreamingStats, kMaxSlots> records{};
  std::array<Sums, kMaxSlots> sums{};
  for (const webrtc::RTCStats& stats : report) {
    if (!isType(stats, webrtc::RTCInboundRTPStreamStats::kType)) continue;
    const auto& in = stats.cast_to<webrtc::RTCInboundRTPStreamStats>();
    if (!in.kind.is_defined() || !in.mid.is_defined() || in.mid->empty()) continue;
    char* end = nullptr;
    const long value = std::strtol(in.mid->c_str(), &end, 10);
    // strtol stops where it started when the mid has no leading number; such a stream belongs to
    // no slot.
    if (end == in.mid->c_str()) continue;
    // Two consecutive mids share a slot: 0 and 1 belong to slot 0, 2 and 3 to slot 1.
    const long slot = value / 2;
    if (slot < 0 || slot >= kMaxSlots) continue;
    StreamingStats& record = records[slot];
    Sums& sum = sums[slot];
    // The first stream of a slot sets these counters to 0 for the additions that follow; slots
    // with no stream keep the defaults.
    if (!sum.seen) {
      sum.seen = true;
      record.videoPacketsLost = 0;
      record.videoPackets = 0;
    }
    if (in.packets_lost.is_defined() && *in.packets_lost > 0) record.videoPacketsLost += *in.packets_lost;
    if (in.packets_received.is_defined()) record.videoPackets += *in.packets_received;
    const uint64_t bytes = in.bytes_received.is_defined() ? *in.bytes_received : 0;
    if (*in.kind == "video") {
      sum.videoBytes += bytes;
      if (in.frames_decoded.is_defined()) {
        sum.frames += *in.frames_decoded;
        sum.framesPresent = true;
      }
      if (in.frame_width.is_defined() && *in.frame_width != 0) record.width = static_cast<int32_t>(*in.frame_width);
      if (in.frame_height.is_defined() && *in.frame_height != 0) {
        record.height = static_cast<int32_t>(*in.frame_height);
      }
      if (in.total_freezes_duration.is_defined()) {
        // A negative starting value counts as 0 here, so it does not take anything off the sum.
        // Seconds become milliseconds, 0.25 s adding 250.
        record.freezeDurationMs = std::max(0.0, record.freezeDurationMs) + *in.total_freezes_duration * 1000;
      }
      if (in.decoder_implementation.is_defined() && !in.decoder_implementation->empty()) {
        record.decoderDetail = *in.decoder_implementation;
      }
      if (bytes > 0) {
        const std::string codec = codecNameFromStats(report, in);
        if (!codec.empty()) record.videoCodec = codec;
      }
    } else if (*in.kind == "audio") {
      sum.audioBytes += bytes;
      if (in.packets_received.is_defined()) record.audioPackets += *in.packets_received;
      // Levels are not added up; the loudest stream of the slot gives the value.
      if (in.audio_level.is_defined()) record.audioLevel = std::max(record.audioLevel, *in.audio_level);
      if (in.total_interruption_duration.is_defined()) {
        record.interruptionDurationMs =
            std::max(0.0, record.interruptionDurationMs) + *in.total_interruption_duration * 1000;
      }
      if (in.packets_received.is_defined() && *in.packets_received > 0) {
        const std::string codec = codecNameFromStats(report, in);
        if (!codec.empty()) record.audioCodec = codec;
      }
    }
  }
  for (int slot = 0; slot < kMaxSlots; ++slot) {
    const Sums& sum = sums[slot];
    if (!sum.seen) continue;
    StreamingStats& record = records[slot];
    SlotBaseline& base = slotBaselines[slot];
    // The first report in which a slot appears just fills its baseline. After that each total is
    // compared on its own, so one that went down loses its own rate and not the others.
    if (base.valid && interval > 0) {
      if (sum.videoBytes >= base.videoBytes) {
        record.videoBitrateKbps = static_cast<int32_t>((sum.videoBytes - base.videoBytes) * 8 / interval);
      }
      if (sum.audioBytes >= base.audioBytes) {
        record.audioBitrateKbps = static_cast<int32_t>((sum.audioBytes - base.audioBytes) * 8 / interval);
      }
      // framesPresent tells a missing frame count from a real 0; without it, a report lacking the
      // count could pass for 0 fps.
      if (sum.framesPresent && sum.frames >= base.framesDecoded) {
        record.fps = static_cast<int32_t>((sum.frames - base.framesDecoded) * 1000 / interval);
      }
    }
    base.videoBytes = sum.videoBytes;
    base.audioBytes = sum.audioBytes;
    base.framesDecoded = sum.frames;
    base.valid = true;
    record.videoBytesReceived = sum.videoBytes;
    record.audioBytesReceived = sum.audioBytes;
    record.framesDecoded = static_cast<int64_t>(sum.frames);
  }
  std::lock_guard<std::mutex> lock(owner->statsMutex_);
  // All slots are replaced together, so readers under the mutex see values from one report.
  owner->perSlotStats_ = records;
}

}  // namespace halvo::internal
