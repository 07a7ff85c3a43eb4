// RtmpPuller: the read loop (stage 4), packet queues and the end-of-input rules.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "rtc_base/logging.h"
#include "streaming/pull/rtmp_puller.h"
#include "streaming/video/frame_crypto.h"

// Reads packets from the demuxer, decrypts them where a key is set, and hands them to decoders
// through two mutex-guarded queues, one for video and one for audio. readLoop drives it: it
// throttles on queuesFull, queues each packet, and at end of input decides between looping,
// reconnecting, re-opening and holding the pipeline open for a seek. Requests from elsewhere
// arrive as atomic flags, polled between steps, and readLoop in turn leaves flags such as
// reconnectWanted_ or reopenRequested_ set before it returns. Each flush raises a queue's serial,
// which is how packets and end marks from before a seek are told from those after it.
#define PULL_LOG(sev) RTC_LOG(sev) << "RtmpPuller: "

namespace halvo::internal {
namespace {

// 0xF00000 is 15728640 bytes, or 15 MiB, counted over both queues together.
constexpr int64_t kQueueByteLimit = 0xF00000;
// A queue holding this many packets or fewer never counts as full, however long they last, so
// sparse streams keep being fed.
constexpr size_t kQueueMinPackets = 25;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errorText(int code) {
  char text[256] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

// Queues a new AVPacket and leaves the caller's packet untouched, so the caller still has to unref
// its own. Returns false, with nothing queued, if the queue is aborted or an allocation fails.
bool RtmpPuller::packetQueuePut(PacketQueue& queue, AVPacket* packet) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  if (queue.aborted) return false;
  AVPacket* copy = av_packet_alloc();
  if (copy == nullptr) return false;
  // A packet with neither size nor buffer is the end mark that readLoop sends. Only its properties
  // are copied, so the queued packet keeps null data and size 0.
  if (packet->size > 0 || packet->buf != nullptr) {
    if (av_packet_ref(copy, packet) < 0) {
      av_packet_free(&copy);
      return false;
    }
  } else {
    av_packet_copy_props(copy, packet);
  }
  // These totals must change under the same lock as the list. packetQueueGet subtracts the same
  // two fields, so a queued packet's duration and size must not be altered.
  queue.durationTotal += copy->duration;
  queue.byteTotal += copy->size;
  queue.packets.push_back(copy);
  queue.condition.notify_one();
  return true;
}

// Frees every queued packet and raises the serial under one lock, so no reader can pair an old
// packet with the new serial. Does not touch the aborted flag.
void RtmpPuller::packetQueueFlush(PacketQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  for (AVPacket* packet : queue.packets) av_packet_free(&packet);
  queue.packets.clear();
  queue.durationTotal = 0;
  queue.byteTotal = 0;
  queue.serial.fetch_add(1);
  queue.condition.notify_all();
}

// Converts the summed duration from the stream's time base: a total of 180000 at 1/90000 gives
// 2000 ms. Returns 0 while the time base is unset, which queuesFull reads as an unknown duration.
int64_t RtmpPuller::packetQueueDurationMs(PacketQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  if (queue.timeBaseNum == 0 || queue.timeBaseDen == 0) return 0;
  return av_rescale_q(queue.durationTotal, AVRational{queue.timeBaseNum, queue.timeBaseDen}, AVRational{1, 1000});
}

size_t RtmpPuller::packetQueueCount(PacketQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  return queue.packets.size();
}

// Wakes all waiting readers, which then get null from packetQueueGet even if packets remain. Puts
// are refused until packetQueueReset.
void RtmpPuller::packetQueueAbort(PacketQueue& queue) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.aborted = true;
  queue.condition.notify_all();
}

// Flushes before clearing the abort flag, so puts are still refused while the old packets go. The
// flush takes the mutex itself, so it has to run before the lock here is taken.
void RtmpPuller::packetQueueReset(PacketQueue& queue) {
  packetQueueFlush(queue);
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.aborted = false;
}

// Blocks until a packet arrives or the queue is aborted; abort wins and yields null, leaving
// *serial unwritten. The caller owns the returned packet and must free it.
AVPacket* RtmpPuller::packetQueueGet(PacketQueue& queue, int* serial) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  queue.condition.wait(lock, [&] { return queue.aborted || !queue.packets.empty(); });
  if (queue.aborted) return nullptr;
  AVPacket* packet = queue.packets.front();
  queue.packets.pop_front();
  queue.durationTotal -= packet->duration;
  queue.byteTotal -= packet->size;
  *serial = queue.serial.load();
  return packet;
}

bool RtmpPuller::hlsInput() const {
  return formatContext_ != nullptr && formatContext_->iformat != nullptr &&
         std::string(formatContext_->iformat->name) == "hls";
}

bool RtmpPuller::inputSeekable() const {
  if (formatContext_ == nullptr) return false;
  // HLS seeks by segment: whether the playlist's own connection could seek says nothing, the
  // demuxer marks a live playlist unseekable.
  if (hlsInput()) return (formatContext_->ctx_flags & AVFMTCTX_UNSEEKABLE) == 0;
  // Inputs without an I/O context, or whose context cannot seek by byte, count as unseekable; at a
  // loop end readLoop then re-opens them instead of rewinding.
  return formatContext_->pb != nullptr && (formatContext_->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
}

// Tells readLoop to stop reading for now. The byte limit is tested first and overrides the rest;
// then a non-negative answer from hlsReaderQueuesFull decides, and only after that the packet
// counts and durations.
bool RtmpPuller::queuesFull(int64_t limitMs) {
  int64_t bytes;
  {
    // The two queue locks are taken one after the other, never together, so there is no lock order
    // to keep. The sum may be slightly out of date by the time it is used.
    std::lock_guard<std::mutex> a(videoQueue_.mutex);
    bytes = videoQueue_.byteTotal;
  }
  {
    std::lock_guard<std::mutex> a(audioQueue_.mutex);
    bytes += audioQueue_.byteTotal;
  }
  if (bytes > kQueueByteLimit) return true;
  const int readerFull = hlsReaderQueuesFull(limitMs);
  if (readerFull >= 0) return readerFull == 1;
  auto full = [&](PacketQueue& queue) {
    if (packetQueueCount(queue) <= kQueueMinPackets) return false;
    const int64_t duration = packetQueueDurationMs(queue);
    // With more than 25 packets, an unknown duration of 0 counts as full, or reading would go on
    // up to the byte limit. For example, 26 packets of 40 ms make 1040 ms: full at a limit of
    // 1000, not at 6000.
    return duration == 0 || duration > limitMs;
  };
  // Every stream present must be full, so one long queue cannot starve the other. With no stream
  // at all the answer is false and reading continues.
  bool any = false;
  if (videoStreamIndex_.load() >= 0) {
    if (!full(videoQueue_)) return false;
    any = true;
  }
  if (audioStreamIndex_.load() >= 0) {
    if (!full(audioQueue_)) return false;
    any = true;
  }
  return any;
}

void RtmpPuller::onLoopRound() {
  const int64_t rounds = loopRounds_.fetch_add(1) + 1;
  const int64_t position = positionMs();
  // After a wrap the position may already be unknown (negative), so the value saved in endedAtMs_
  // before the seek stands in for it.
  const int64_t endedAt = position < 0 ? endedAtMs_.load() : position;
  PULL_LOG(LS_INFO) << "loop round " << rounds << " (duration=" << durationMs() << "ms, endedAt=" << endedAt
                    << "ms, mode=" << (reopenMode_.load() ? "reopen" : "seek") << ")";
  if (IPullerListener* listener = activeListener()) listener->onLoopComplete(rounds, endedAt, durationMs());
}

// Publishes rates about once a second, measured between two calls. As readLoop calls it per
// packet, a period with no input simply grows until the next packet, and the division by its real
// length keeps the rates right.
void RtmpPuller::updatePeriodStats() {
  const int64_t now = steadyNs();
  // Zero marks a fresh start, set by readLoop on entry. The first call only records baselines and
  // clears the byte counts, so that packet's bytes are not counted.
  if (periodStartNs_ == 0) {
    periodStartNs_ = now;
    periodQueuedStart_ = picturesQueued_.load();
    periodDisplayedStart_ = picturesDisplayed_.load();
    std::shared_ptr<IPreviewPlayer> player = previewPlayer();
    periodRenderedStart_ = player ? player->renderedPosition() : -1;
    periodVideoBytes_ = periodAudioBytes_ = 0;
    return;
  }
  const int64_t periodMs = (now - periodStartNs_) / 1000000;
  if (periodMs < 1000) return;
  const int64_t queued = picturesQueued_.load();
  const int64_t displayed = picturesDisplayed_.load();
  std::shared_ptr<IPreviewPlayer> player = previewPlayer();
  const int64_t rendered = player ? player->renderedPosition() : -1;
  int64_t renderedFrames = displayed - periodDisplayedStart_;
  // The player's own counter is used only if both readings are valid and it has not gone
  // backwards, as it could with a new player. Otherwise the count of displayed pictures serves.
  if (rendered >= 0 && periodRenderedStart_ >= 0 && rendered >= periodRenderedStart_) {
    renderedFrames = rendered - periodRenderedStart_;
  }
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    // Bits per millisecond equal kilobits per second: 250000 bytes in 1000 ms give 2000 kbps.
    // periodMs is at least 1000 here, so no division by zero can occur.
    stats_.videoBitrateKbps = static_cast<int32_t>(periodVideoBytes_ * 8 / periodMs);
    stats_.audioBitrateKbps = static_cast<int32_t>(periodAudioBytes_ * 8 / periodMs);
    stats_.totalBitrateKbps = static_cast<int32_t>((periodVideoBytes_ + periodAudioBytes_) * 8 / periodMs);
    stats_.bitrateBps = static_cast<int64_t>(stats_.totalBitrateKbps) * 1000;
    // Scaled by the true period: 30 pictures in 1200 ms give 25.
    stats_.fps = static_cast<int32_t>((queued - periodQueuedStart_) * 1000 / periodMs);
    stats_.renderFps = static_cast<int32_t>(renderedFrames * 1000 / periodMs);
    stats_.stallDurationMs = stallTotalMs_.load();
    stats_.stallCount = stallCount_.load();
  }
  periodStartNs_ = now;
  periodQueuedStart_ = queued;
  periodDisplayedStart_ = displayed;
  periodRenderedStart_ = rendered;
  periodVideoBytes_ = periodAudioBytes_ = 0;
}

// Polls every 20 ms until everything read has been decoded and shown, and the audio clock has
// stood still for 100 ms. Returns false on stop, on a seek request or after 30 s of polling; the
// end-of-input loop then checks its flags and may call again.
bool RtmpPuller::waitForDecoderDrain() {
  int64_t quietMs = 0;
  int64_t pollingMs = 0;
  double lastPts = NAN;
  while (!stopRequested_.load()) {
    if (seekRequested_.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Paused time counts towards neither the quiet period nor the 30 s limit, since nothing can
    // drain while paused.
    if (paused_.load()) continue;
    pollingMs += 20;
    const int videoSerial = videoQueue_.serial.load();
    const int audioSerial = audioQueue_.serial.load();
    // An end mark counts only if its serial matches the queue's current one. A flush raises the
    // serial, so an end seen before a seek or loop wrap cannot pass for the new one.
    const bool videoDone = videoStreamIndex_.load() < 0 || videoEofSerial_.load() == videoSerial;
    const bool audioDone = audioStreamIndex_.load() < 0 || audioEofSerial_.load() == audioSerial;
    const bool quiet = packetQueueCount(videoQueue_) == 0 && packetQueueCount(audioQueue_) == 0 &&
                       pictureSize_.load() - pictureShown_ <= 0 && videoDone && audioDone;
    if (quiet) {
      const double pts = clockLastPts(*audioClock_);
      // The audio device may still be playing buffered sound after the queues empty, so the clock
      // has to stop moving too. An unset clock (NaN) counts as still, which lets sources without
      // audio finish.
      if (std::isnan(pts) || std::isnan(lastPts) || std::fabs(pts - lastPts) < 0.001) {
        quietMs += 20;
      } else {
        quietMs = 0;
      }
      lastPts = pts;
      // Five quiet polls in a row are needed; one busy poll or a moving clock starts the count
      // again.
      if (quietMs >= 100) return true;
    } else {
      quietMs = 0;
    }
    if (pollingMs >= 30000) {
      PULL_LOG(LS_WARNING) << "loop drain timed out after 30000ms, waiting for decoder EOF or a control request";
      return false;
    }
  }
  return false;
}

// Runs until stopped or until the source has to be given up, and must be entered with an open
// formatContext_. The inner loop after end of input either returns to reading (backToMain) or ends
// the method (leave).
void RtmpPuller::readLoop() {
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) {
    PULL_LOG(LS_ERROR) << "Failed to allocate packet";
    return;
  }
  const bool live = isLiveUrl();
  const int64_t fillLimitMs = live ? 1000 : 6000;
  bool networkPaused = false;
  int64_t packetCount = 0;
  periodStartNs_ = 0;
  // Calls FFmpeg only when the wanted state differs from the last one sent. ENOSYS means the
  // format has no pause support, which is normal and not logged.
  auto applyNetworkPause = [&] {
    const bool wanted = paused_.load();
    if (wanted == networkPaused || formatContext_ == nullptr) return;
    networkPaused = wanted;
    const int code = wanted ? av_read_pause(formatContext_) : av_read_play(formatContext_);
    if (code < 0 && code != AVERROR(ENOSYS)) {
      PULL_LOG(LS_WARNING) << (wanted ? "av_read_pause failed: " : "av_read_play failed: ") << errorText(code);
    }
  };

  while (!stopRequested_.load()) {
    // Sent before the wait so the server learns of the pause; the second call, after the wait,
    // sends the matching play once playback resumes.
    applyNetworkPause();
    waitWhilePaused(0);
    if (stopRequested_.load()) break;
    applyNetworkPause();
    if (seekRequested_.load()) performSeek();
    applyHlsSelection();
    // HLS selection is applied inside the wait as well, or a quality change would be held up for
    // as long as the queues stay full.
    while (!stopRequested_.load() && !seekRequested_.load() && queuesFull(fillLimitMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      applyHlsSelection();
    }
    if (stopRequested_.load() || rebuildRequested_.load()) break;
    if (seekRequested_.load()) continue;

    const int code = av_read_frame(formatContext_, packet);
    if (code >= 0) {
      const int video = videoStreamIndex_.load();
      const int audio = audioStreamIndex_.load();
      if (xorKeyLength_ > 0 && packet->data != nullptr && packet->size > 0) {
        if (packet->stream_index == video) {
          // Decryption works in place, and the packet's buffer may be shared with other
          // references, so a private copy is secured first.
          if (av_packet_make_writable(packet) >= 0) {
            decryptRtmpVideoPayload(xorVideoIsH264_, packet->data, packet->size, xorKey_, xorKeyLength_);
          }
        } else if (packet->stream_index == audio) {
          if (av_packet_make_writable(packet) >= 0) xorPayload(packet->data, packet->size, xorKey_, xorKeyLength_);
        }
      }
      // A missing stream gives -1, so the larger value always comes from a stream that exists.
      const int64_t videoMs = video >= 0 ? packetQueueDurationMs(videoQueue_) : -1;
      const int64_t audioMs = audio >= 0 ? packetQueueDurationMs(audioQueue_) : -1;
      bufferedMs_.store(std::max(videoMs, audioMs));
      // Reported once until overflowNotified_ is cleared. Reading pauses only when both queues are
      // full, so a live source with 500 ms of video can still pile up over 10000 ms of audio.
      if (live && firstVideoDelivered_.load() && !overflowNotified_.load() && std::max(videoMs, audioMs) > 10000) {
        overflowNotified_.store(true);
        PULL_LOG(LS_WARNING) << "buffer overflow vq_ms=" << videoMs << " aq_ms=" << audioMs
                             << " — notifying app to reload";
        StreamingError error;
        error.code = 9001;
        error.message = "buffer delay >10s, reload required";
        notifyError(error);
      }
      // Reconnect attempts are forgiven only after 25 packets, so a source that delivers a few and
      // fails again still uses up its budget.
      if (++packetCount == 25 && vodReconnectAttempts_.load() != 0) {
        vodReconnectAttempts_.store(0);
        inReconnect_.store(false);
        PULL_LOG(LS_INFO) << "reconnect recovered, budget reset";
      }
      // A negative count means no seek is being watched. The first packet after a seek proves it
      // worked and clears the re-open attempts.
      if (packetsSinceSeek_.load() >= 0 && packetsSinceSeek_.fetch_add(1) == 0) seekReopenAttempts_ = 0;
      if (countPacketBytes_.load()) bytesReceived_.fetch_add(packet->size);
      if (packet->stream_index == video) periodVideoBytes_ += packet->size;
      if (packet->stream_index == audio) periodAudioBytes_ += packet->size;
      updatePeriodStats();
      // Audio is tested only if routeHlsPacket declines the packet; one that fits neither branch
      // is dropped.
      if (routeHlsPacket(packet)) {
        packetQueuePut(videoQueue_, packet);
      } else if (packet->stream_index == audio && audio >= 0) {
        packetQueuePut(audioQueue_, packet);
      }
      av_packet_unref(packet);
      continue;
    }

    // From here the read has failed. Rebuild, stall and seek requests are tested before the error
    // code, because a failure that comes with one of them must not be treated as a broken source.
    if (rebuildRequested_.load()) break;
    if (stallAbort_.exchange(false)) {
      PULL_LOG(LS_WARNING) << "read aborted by the stall detector";
      // The stall detector has set the reconnect hand-over.
      break;
    }
    if (seekRequested_.load()) continue;
    if (code != AVERROR_EOF) {
      if (code == AVERROR_EXIT) {
        PULL_LOG(LS_WARNING) << "[STAGE 4] INTERRUPTED after ";
      } else if (!stopRequested_.load()) {
        PULL_LOG(LS_ERROR) << "[STAGE 4] av_read_frame error after " << errorText(code);
        // HTTP 401, 403 and 404 would fail again on a retry, so they end the session instead of
        // asking for a reconnect.
        const bool recoverable =
            code != AVERROR_HTTP_UNAUTHORIZED && code != AVERROR_HTTP_FORBIDDEN && code != AVERROR_HTTP_NOT_FOUND;
        if (!live && reconnectCount() > 0 && recoverable) {
          const int64_t position = positionMs();
          PULL_LOG(LS_WARNING) << "read failed mid-playback at " << position << "ms — reconnecting and resuming";
          resumeMs_.store(position < 1 ? -1 : position);
          reconnectWanted_.store(true);
        }
      }
      break;
    }

    hlsEndOfInput();
    PULL_LOG(LS_INFO) << "[STAGE 4] EOF";
    endOfInput_.store(true);
    stallArmed_.store(false);
    // Blanks the packet so that packetQueuePut takes its end-mark path. The decoders need this
    // mark to flush their last pictures.
    av_packet_unref(packet);
    if (videoStreamIndex_.load() >= 0) packetQueuePut(videoQueue_, packet);
    if (audioStreamIndex_.load() >= 0) packetQueuePut(audioQueue_, packet);

    bool drained = false;
    bool holding = false;
    bool earlyEndReported = false;
    bool leave = false;
    bool backToMain = false;
    while (!leave && !backToMain) {
      if (stopRequested_.load()) {
        leave = true;
        break;
      }
      // Tested before the holding state, so a seek can revive playback that has already ended.
      if (seekRequested_.load()) {
        if (performSeek()) {
          packetCount = 0;
          backToMain = true;
          break;
        }
        continue;
      }
      if (holding) {
        std::unique_lock<std::mutex> lock(refreshMutex_);
        // A wake-up carries no meaning of its own: the loop re-reads the stop and seek flags at
        // least every 50 ms.
        refreshCondition_.wait_for(lock, std::chrono::milliseconds(50));
        continue;
      }
      if (live) {
        leave = true;
        break;
      }
      // While paused the drain is repeated, so the end is not reported until playback resumes and
      // falls quiet again.
      if (!drained || paused_.load()) {
        drained = waitForDecoderDrain();
        if (drained) {
          std::lock_guard<std::mutex> lock(hlsMutex_);
          if (hlsStatus_.state == 1) hlsStatus_.state = 3;
        }
        continue;
      }
      const int64_t position = positionMs();
      const int64_t duration = durationMs();
      // Zero packets since the seek means this end of input came from the seek itself. The source
      // is re-opened at most twice, then the seek is reported as failed and normal end handling
      // follows.
      if (packetsSinceSeek_.load() == 0) {
        if (seekReopenAttempts_ < 2) {
          ++seekReopenAttempts_;
          PULL_LOG(LS_WARNING) << "seek produced no packets before EOF — re-opening the source and seeking again (attempt "
                               << seekReopenAttempts_ << "/2)";
          packetsSinceSeek_.store(-1);
          seekReopenRequested_.store(true);
          leave = true;
          break;
        }
        PULL_LOG(LS_WARNING) << "seek still delivers nothing after re-open — giving up";
        packetsSinceSeek_.store(-1);
        if (IPullerListener* listener = activeListener()) {
          listener->onSeekComplete(-1, 9006, "seek failed: source stopped delivering after seek");
        }
        continue;
      }
      // Stopping more than 2000 ms short of the duration counts as truncated: at 60000 ms, an end
      // at 50000 is early but one at 58500 is not. An unknown position or duration skips the test.
      if (position >= 1 && duration >= 1 && position < duration - 2000 && !earlyEndReported) {
        const std::string span = std::to_string(position) + "ms of " + std::to_string(duration) + "ms";
        if (loopEnabled_.load()) {
          PULL_LOG(LS_WARNING) << "loop: source ended early at " << span
                               << " — not wrapping, the source is truncated or its duration is wrong";
          StreamingError error;
          error.code = 9002;
          error.message = "source ended early (" + span + "), loop stopped";
          notifyError(error);
          leave = true;
          break;
        }
        if (reconnectCount() > 0) {
          PULL_LOG(LS_WARNING) << "source ended early at " << span << " — reconnecting and resuming";
          resumeMs_.store(position);
          reconnectWanted_.store(true);
          leave = true;
          break;
        }
        PULL_LOG(LS_WARNING) << "source ended early at " << span;
        StreamingError error;
        error.code = 9002;
        error.message = "source ended early (" + span + ")";
        notifyError(error);
        // Keeps the error to a single report; the next pass skips this block and goes on to the
        // normal end.
        earlyEndReported = true;
        continue;
      }
      if (loopEnabled_.load() && !loopUnavailable_.load()) {
        // The round just finished delivered nothing. The first time this switches from seeking to
        // re-opening; if re-opening is already in use, looping is given up and playback ends
        // normally.
        if (loopRounds_.load() >= 1 && packetCount == 0) {
          if (reopenMode_.load()) {
            PULL_LOG(LS_WARNING) << "loop restart produced no data twice — loop unavailable for this session";
            loopUnavailable_.store(true);
            continue;
          }
          reopenMode_.store(true);
        }
        if (reopenMode_.load() || !inputSeekable()) {
          if (position > 0) endedAtMs_.store(position);
          PULL_LOG(LS_WARNING) << "loop cannot rewind this source — re-opening for the next round";
          reopenMode_.store(true);
          reopenRequested_.store(true);
          leave = true;
          break;
        }
        if (position > 0) endedAtMs_.store(position);
        // Streams need not start at 0, so the rewind aims at the container's own start time. With
        // stream index -1 the value is in AV_TIME_BASE units: 1400000 is 1.4 s.
        const int64_t start = formatContext_->start_time == AV_NOPTS_VALUE ? 0 : formatContext_->start_time;
        const int seekCode = av_seek_frame(formatContext_, -1, start, AVSEEK_FLAG_BACKWARD);
        if (seekCode >= 0) {
          noteHlsSeekPosition(start / static_cast<double>(AV_TIME_BASE));
          // Flushed only after the seek succeeded. This removes what is left of the old round and
          // raises the serials, so the old end marks no longer satisfy waitForDecoderDrain.
          packetQueueFlush(videoQueue_);
          packetQueueFlush(audioQueue_);
          streamBreak("loop wrap");
          onLoopRound();
          packetCount = 0;
          backToMain = true;
          break;
        }
        PULL_LOG(LS_WARNING) << "loop seek to start failed: " << errorText(seekCode);
        PULL_LOG(LS_WARNING) << "loop seek to start failed — falling back to re-open";
        reopenMode_.store(true);
        continue;
      }
      bool ended = false;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The flags are read again under the lock, so a pause, stop or seek that arrived since the
        // earlier checks keeps STOPPED from being set. The listeners are called after the lock is
        // released.
        if (!paused_.load() && !stopRequested_.load() && !seekRequested_.load()) {
          phase_ = 2;
          state_.store(static_cast<int>(PullState::STOPPED));
          ended = true;
        }
      }
      if (!ended) continue;
      closeBufferingState("playback_ended");
      closeStallState("playback_ended");
      requestCatchUpStop("session ended");
      notifyState(PullState::STOPPED, "Playback ended");
      notifyPlaybackFinished(position, duration, loopUnavailable_.load());
      holding = true;
      PULL_LOG(LS_INFO) << "end of media — holding the pipeline open, an explicit seek/start resumes it";
    }
    if (leave) break;
  }
  av_packet_free(&packet);
}

}  // namespace halvo::internal
