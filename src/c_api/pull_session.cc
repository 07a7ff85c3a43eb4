/*
 * Connects a pull player to two consumers: the caller's C callback table and the quality
 * telemetry. Player events enter through PullListener, whose deliver step acquires the session,
 * updates the live or on-demand binder where the event matters to telemetry, then calls the C
 * callback if one is set. Periodic figures come from one-shot tasks on the session's pipeline that
 * re-arm themselves while their running flag is set. Listener and tasks hold only the session's
 * entry and must acquire the session each time, so work arriving after that stops succeeding is
 * dropped. The builders and address parsers at the end are plain functions without shared state.
 */
#include "c_api/pull_session.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <utility>

#include "qoe/qoe_record.h"
#include "rtc_base/logging.h"
#include "runtime/remote_config.h"

namespace halvo::capi {
namespace {

// Monotonic, so an interval measured with it is not disturbed when the system clock is adjusted.
// Use it for differences only; the timestamps handed to callbacks come from wallMs.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Schedules one run of `task`, holding the entry rather than the session. The session is acquired
// only when the run begins, and the run does nothing if that fails. While `task` executes, the
// acquired reference stays in scope, so the `session` it receives remains usable throughout.
template <typename Task>
std::shared_ptr<QoeScheduledTask> postPullTask(QoePipeline& pipeline, std::shared_ptr<PullEntry> entry, int64_t delayMs,
                                               Task task) {
  // A negative delay becomes 0 first, because casting it to an unsigned type would wrap: -1 would
  // turn into the largest 64-bit value, a wait that practically never ends.
  return pipeline.schedule(static_cast<uint64_t>(delayMs < 0 ? 0 : delayMs),
                           [entry = std::move(entry), task = std::move(task)] {
                             if (const PullRef session = entry->acquire()) task(*session);
                           });
}

// The pointer refers to the string's own buffer, so `text` must outlive every use of the result.
// An empty string is handed over as null, which lets a callback test for "no text" with one
// comparison.
const char* textOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// For figures where 0 means "nothing measured yet", such as width or frame rate: 0 and -1 both
// give an empty optional, 25 gives 25.
template <typename T>
std::optional<T> above0(T value) {
  return value > 0 ? std::optional<T>(value) : std::nullopt;
}
// For figures where 0 is a genuine reading, such as packet loss: 0 is kept and only a negative
// value gives an empty optional.
template <typename T>
std::optional<T> notNegative(T value) {
  return value >= 0 ? std::optional<T>(value) : std::nullopt;
}

std::string currentNetworkTypeName() {
  return qoe::qoeNetworkTypeName(static_cast<int32_t>(internal::detectNetworkType()));
}

// Counts re-arms, not runs: the first run comes on top, which makes 16 runs in total.
constexpr int32_t kMediaInfoRearms = 15;

}  // namespace

// The binders fetch the session manager through a lambda each time they need it. The lambdas
// capture `this`, so the object must stay at one address. The pipeline is declared before the
// binders and therefore exists before them and is destroyed after them.
PullPlayerSession::PullPlayerSession()
    : streamBinder([this] { return qoePipeline.sessionManager(); }, nullptr),
      vodBinder([this] { return qoePipeline.sessionManager(); }, nullptr) {
  callbacks.table.store(nullptr);
}

// Teardown goes in dependency order: stop the tasks, close the telemetry session, drain and shut
// down the pipeline, and only then release the player that the tasks read from.
PullPlayerSession::~PullPlayerSession() {
  if (entry) checkTeardownThread(*entry, "PullPlayer");
  // The flags are cleared before the tasks are cancelled. A run already under way tests its flag
  // again when it tries to re-arm, so it cannot put a new task into a slot that has just been
  // cancelled.
  statsRunning.store(false);
  playbackStatsRunning.store(false);
  mediaInfoPending.store(false);
  statsTask.cancel();
  playbackStatsTask.cancel();
  mediaInfoTask.cancel();
  // The session end is reported while the pipeline still works; after the flush and shutdown below
  // there would be nothing left to carry it.
  if (isVod.load()) {
    vodBinder.endSession("USER_STOP", -1, -1);
  } else {
    streamBinder.endSession("USER_STOP");
  }
  qoePipeline.flushAndWait();
  qoePipeline.shutdown();
  if (player) {
    // The listener is detached before the player is released and destroyed after that, so the
    // player does not keep a pointer to a deleted object while it shuts down.
    player->setListener(nullptr);
    player->release();
  }
  listener.reset();
  player.reset();
}

HandleTable<PullPlayerSession>& pullHandleTable() {
  // Allocated once and deliberately not deleted: a thread still using a handle during process exit
  // finds a live table whatever the order of static destruction. Initialisation of a local static
  // is thread-safe.
  static auto* table = new HandleTable<PullPlayerSession>(SessionKind::kPull);
  return *table;
}

PullRef acquirePullSession(SessionHandle handle, const char* caller) {
  return pullHandleTable().acquireSession(handle, caller);
}

// An unknown handle returns false without a log line, leaving the caller to deal with it. The
// entry's own call count is tested before acquiring, because the acquire itself counts this thread
// and would make that test true for everybody. Callbacks are then looked up in the separate count
// kept with the callback table.
bool isCalledFromOwnCallback(SessionHandle handle, const char* caller) {
  const std::shared_ptr<PullEntry> entry = pullHandleTable().findEntry(handle);
  if (!entry) return false;
  const uint32_t thread = currentThreadId();
  bool inside = entry->calls().isInside(thread);
  if (!inside) {
    if (const PullRef session = entry->acquire()) {
      // The acquire above counts this thread once; a callback on it counts it in the table too.
      inside = session->callbacks.calls.isInside(thread);
    }
  }
  if (!inside) return false;
  RTC_LOG(LS_ERROR) << caller
                    << " was called from inside this player's own callback and is refused: it waits for the playback "
                       "thread that callback runs on. Call it from your own thread.";
  return true;
}

// Common path of the events that reach the caller. If the session can no longer be acquired, the
// event is dropped. The thread is counted before the table is read, so no callback runs from a
// table obtained uncounted. The shared pointer keeps that table alive until `body` returns, even
// if another one is stored meanwhile. `table` may be null, so each body has to check it as well as
// the function pointer.
template <typename Body>
void PullListener::deliver(Body&& body) const {
  const PullRef session = entry_->acquire();
  if (!session) return;
  InsideCalls inside(session->callbacks.calls);
  const std::shared_ptr<const HalvoPullEventCallbacks> table = session->callbacks.table.load();
  body(*session, table.get());
}

// Telemetry is updated first and the caller is told second, so whatever the callback does comes
// after the state has been recorded. States without a telemetry meaning still reach the callback
// as their integer value.
void PullListener::onStateChanged(PullState state, const std::string& message,
                                  const std::map<std::string, std::any>&) {
  deliver([&](PullPlayerSession& session, const HalvoPullEventCallbacks* table) {
    const bool vod = session.isVod.load();
    switch (state) {
      case PullState::PLAYING:
        if (vod) session.vodBinder.onPlaying(); else session.streamBinder.onStreaming();
        break;
      case PullState::RECONNECTING:
        // Only live playback records a reconnect; the on-demand binder is not told. The reverse
        // holds for PAUSED below, which live playback ignores.
        if (!vod) session.streamBinder.onReconnecting(0);
        break;
      case PullState::PAUSED:
        if (vod) session.vodBinder.onPaused();
        break;
      case PullState::STOPPED:
        if (vod) {
          // Has to come before endSession: a clip that stops before the first media-info run, one
          // second after the start, would otherwise end without its description.
          reportPendingMediaInfo(session);
          session.vodBinder.endSession("COMPLETED", session.player->positionMs(), session.player->durationMs());
        } else {
          session.streamBinder.endSession("USER_STOP");
        }
        break;
      case PullState::FAILED:
        if (vod) session.vodBinder.onPlaybackFailed(); else session.streamBinder.onStreamFailed();
        break;
      default:
        break;
    }
    if (table && table->on_state_changed) {
      table->on_state_changed(table->user_data, static_cast<int>(state), message.c_str());
    }
  });
}

void PullListener::onError(const StreamingError& error) {
  deliver([&](PullPlayerSession& session, const HalvoPullEventCallbacks* table) {
    if (session.isVod.load()) {
      session.vodBinder.onError(error.code);
    } else {
      session.streamBinder.onError(error.code, error.message, false);
    }
    if (table && table->on_error) table->on_error(table->user_data, error.code, error.message.c_str());
  });
}

void PullListener::onFirstVideoFrame(int width, int height) {
  deliver([&](PullPlayerSession& session, const HalvoPullEventCallbacks* table) {
    if (session.isVod.load()) {
      session.vodBinder.onFirstVideoFrame(width, height);
    } else {
      session.streamBinder.onFirstVideoFrame(width, height);
    }
    if (table && table->on_first_video_frame) table->on_first_video_frame(table->user_data, width, height);
  });
}

void PullListener::onFirstAudioFrame(int sampleRate, int channels) {
  deliver([&](PullPlayerSession& session, const HalvoPullEventCallbacks* table) {
    if (session.isVod.load()) session.vodBinder.onFirstAudioFrame(); else session.streamBinder.onFirstAudioFrame();
    if (table && table->on_first_audio_frame) table->on_first_audio_frame(table->user_data, sampleRate, channels);
  });
}

// Only on-demand telemetry takes buffering as start and end events. For live streams the stall
// figures travel in the periodic sample instead, while the callback is called for both kinds.
void PullListener::onBufferingStateChanged(bool buffering) {
  deliver([&](PullPlayerSession& session, const HalvoPullEventCallbacks* table) {
    if (session.isVod.load()) {
      if (buffering) session.vodBinder.onBufferingStart(); else session.vodBinder.onBufferingEnd();
    }
    if (table && table->on_buffering_state_changed) table->on_buffering_state_changed(table->user_data, buffering);
  });
}

void PullListener::onLoopComplete(int64_t loopCount, int64_t endedAtMs, int64_t durationMs) {
  deliver([&](PullPlayerSession& session, const HalvoPullEventCallbacks* table) {
    if (session.isVod.load()) session.vodBinder.onLoopComplete(loopCount, durationMs);
    if (table && table->on_loop_complete) table->on_loop_complete(table->user_data, loopCount, endedAtMs, durationMs);
  });
}

// Goes to the caller only; neither telemetry binder hears about seeks.
void PullListener::onSeekComplete(int64_t positionMs, int result, const std::string& message) {
  deliver([&](PullPlayerSession&, const HalvoPullEventCallbacks* table) {
    if (table && table->on_seek_complete) table->on_seek_complete(table->user_data, positionMs, result, message.c_str());
  });
}

// `record` lives on the stack and its `protocol` points into `info`, so the callback may use them
// only until it returns. An empty `detail` arrives as null.
void PullListener::onReconnectStateChanged(const ReconnectInfo& info, const std::string& detail) {
  deliver([&](PullPlayerSession&, const HalvoPullEventCallbacks* table) {
    if (!table || !table->on_reconnect_state_changed) return;
    HalvoReconnectInfo record{};
    record.attempt = info.attempt;
    record.max_attempts = info.maxAttempts;
    record.network_up = info.networkAvailable ? 1 : 0;
    record.protocol = info.protocol.c_str();
    record.active = info.active ? 1 : 0;
    record.flag_25 = info.video ? 1 : 0;
    table->on_reconnect_state_changed(table->user_data, info.active, textOrNull(detail), &record);
  });
}

// Does not close the telemetry session; that happens when the STOPPED state arrives in
// onStateChanged.
void PullListener::onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) {
  deliver([&](PullPlayerSession&, const HalvoPullEventCallbacks* table) {
    if (table && table->on_playback_finished) {
      table->on_playback_finished(table->user_data, positionMs, durationMs, loopUnavailable);
    }
  });
}

void PullListener::onPlaybackStallStateChanged(bool stalled, const std::string& reason) {
  deliver([&](PullPlayerSession&, const HalvoPullEventCallbacks* table) {
    if (table && table->on_playback_stall_state_changed) {
      table->on_playback_stall_state_changed(table->user_data, stalled, textOrNull(reason));
    }
  });
}

void PullListener::onFrameCatchingStart(double rate) {
  deliver([&](PullPlayerSession&, const HalvoPullEventCallbacks* table) {
    if (table && table->on_frame_catching_start) table->on_frame_catching_start(table->user_data, rate);
  });
}

void PullListener::onFrameCatchingEnd() {
  deliver([&](PullPlayerSession&, const HalvoPullEventCallbacks* table) {
    if (table && table->on_frame_catching_end) table->on_frame_catching_end(table->user_data);
  });
}

void PullListener::onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) {
  deliver([&](PullPlayerSession&, const HalvoPullEventCallbacks* table) {
    if (table && table->on_video_size_changed) {
      table->on_video_size_changed(table->user_data, width, height, rotation, displayWidth, displayHeight);
    }
  });
}

// The plane pointers and strides are passed on as received. No pixel is copied here, so the time
// spent in the callback is added to the thread that delivers the frame.
void PullListener::onVideoFrame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                                const uint8_t* v, int strideV, int64_t ptsMs, int rotation) {
  deliver([&](PullPlayerSession&, const HalvoPullEventCallbacks* table) {
    if (table && table->on_video_frame) {
      table->on_video_frame(table->user_data, width, height, y, strideY, u, strideU, v, strideV, ptsMs, rotation);
    }
  });
}

void PullListener::onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate,
                                int64_t ptsMs) {
  deliver([&](PullPlayerSession&, const HalvoPullEventCallbacks* table) {
    if (table && table->on_audio_frame) {
      table->on_audio_frame(table->user_data, samples, samplesPerChannel, channels, sampleRate, ptsMs);
    }
  });
}

// Follows the table stored at the moment of the call, so the answer can change when the caller
// installs another table. It runs no caller code and therefore does not count itself among the
// callbacks, unlike deliver.
bool PullListener::wantsVideoFrames() const {
  const PullRef session = entry_->acquire();
  if (!session) return false;
  const std::shared_ptr<const HalvoPullEventCallbacks> table = session->callbacks.table.load();
  return table && table->on_video_frame != nullptr;
}

// Live statistics loop, built from one-shot tasks a second apart. The running flag is tested both
// when arming and when the run starts, so clearing it stops the loop at either point. The lambda
// keeps the entry alive between runs, not the session.
void startPullStatsTask(const std::shared_ptr<PullEntry>& entry) {
  const PullRef session = entry->acquire();
  if (!session || !session->statsRunning.load()) return;
  session->statsTask.set(postPullTask(session->qoePipeline, entry, 1000, [entry](PullPlayerSession& current) {
    if (!current.statsRunning.load() || !current.player) return;
    // Marks this thread as inside a callback for the whole run, which is how
    // isCalledFromOwnCallback recognises a call made from on_stats.
    InsideCalls inside(current.callbacks.calls);
    const std::shared_ptr<const HalvoPullEventCallbacks> table = current.callbacks.table.load();
    const StreamingStats sample = current.player->getStats();
    // The sampling state belongs to the session and is passed along by the other statistics tasks
    // too, not kept per task.
    const internal::ResourceUsageSample usage = internal::sampleResourceUsage(&current.usageState);
    current.streamBinder.reportQoePeriodStats(buildPullQoeSample(sample, usage, internal::RemoteConfig::decoderModeName(),
                                                                 currentNetworkTypeName(),
                                                                 current.qoePipeline.sampleIntervalMs()));
    const int64_t now = steadyMs();
    // Telemetry gets a sample on every run, the callback only once per report interval. The
    // interval is effectively rounded up to the next run: with 2500 ms and runs at 1000, 2000 and
    // 3000 ms after the last report, the third one reports. The time is stored even when no
    // callback is set.
    if (!current.isVod.load() && now - current.lastStatsCallbackMs.load() >= current.qoePipeline.reportIntervalMs()) {
      current.lastStatsCallbackMs.store(now);
      if (table && table->on_stats) {
        // The record and the strings it points to belong to this run: codec, decoder, host and
        // transport point into `sample`. A callback that wants them later has to copy them.
        HalvoPullStats stats{};
        stats.size = sizeof(HalvoPullStats);
        stats.timestamp_ms = wallMs();
        stats.protocol = current.isWhep.load() ? "WHEP" : "RTMP";
        stats.fps = sample.fps;
        stats.render_fps = sample.renderFps;
        stats.width = sample.width;
        stats.height = sample.height;
        stats.video_kbps = sample.videoBitrateKbps;
        stats.audio_kbps = sample.audioBitrateKbps;
        stats.receive_kbps = sample.totalBitrateKbps;
        stats.rtt_ms = sample.rttMs;
        stats.loss = sample.lossPercent;
        stats.jitter_ms = sample.jitterMs;
        // Some fields of the shared statistics type carry a different meaning for a puller:
        // `spareFlag` is the rebuffering state here, and `encoderName` further down supplies the
        // decoder name.
        stats.rebuffering = sample.spareFlag ? 1 : 0;
        stats.rebuffer_ms = sample.stallDurationMs;
        stats.rebuffer_count = sample.stallCount;
        stats.video_freeze = sample.freezeDurationMs;
        stats.audio_freeze = sample.interruptionDurationMs;
        stats.app_cpu_percent = usage.processCpuPercent;
        stats.system_cpu_percent = usage.systemCpuPercent;
        stats.memory_mb = usage.workingSetMiB;
        stats.video_codec = sample.videoCodec.c_str();
        stats.audio_codec = sample.audioCodec.c_str();
        stats.decoder = sample.encoderName.c_str();
        stats.remote_host = sample.serverHost.c_str();
        stats.remote_port = sample.serverPort;
        stats.transport = sample.transport.c_str();
        table->on_stats(table->user_data, &stats);
      }
    }
    // Re-arming comes last, so a slow callback delays the next sample instead of overlapping with
    // it.
    startPullStatsTask(entry);
  }));
}

// Feeds only the on_playback_stats callback, not telemetry. It has its own slot and flag, so it
// can run beside the other statistics loop.
void startPlaybackStatsTask(const std::shared_ptr<PullEntry>& entry) {
  const PullRef session = entry->acquire();
  if (!session || !session->playbackStatsRunning.load()) return;
  // Every run, the first included, one report interval after the one before: a sample without a
  // bitrate yet (an address that never answers) must not make the task run back to back.
  const int64_t delay = session->qoePipeline.reportIntervalMs();
  session->playbackStatsTask.set(postPullTask(session->qoePipeline, entry, delay, [entry](PullPlayerSession& current) {
    if (!current.playbackStatsRunning.load() || !current.player) return;
    InsideCalls inside(current.callbacks.calls);
    const std::shared_ptr<const HalvoPullEventCallbacks> table = current.callbacks.table.load();
    // Returning here skips the re-arm, so the loop ends when a run finds no callback to serve;
    // another call of this function is needed to start it again.
    if (!table || !table->on_playback_stats) return;
    const StreamingStats sample = current.player->getStats();
    // Samples without any bitrate stay out of the average, otherwise the silent time before the
    // first data would pull it down. One counter serves both sums, so a sample counts for audio
    // and video alike as soon as either has a rate.
    if (sample.videoBitrateKbps > 0 || sample.audioBitrateKbps > 0) {
      current.videoKbpsSum += sample.videoBitrateKbps;
      current.audioKbpsSum += sample.audioBitrateKbps;
      ++current.rateSamples;
    }
    const internal::ResourceUsageSample usage = internal::sampleResourceUsage(&current.usageState);
    HalvoPullPlaybackStats stats{};
    stats.size = sizeof(HalvoPullPlaybackStats);
    stats.timestamp_ms = wallMs();
    stats.kind = current.playbackKind.c_str();
    stats.fps = sample.fps;
    stats.width = sample.width;
    stats.height = sample.height;
    // Average over the counted samples, rounded to the nearest whole number by adding 0.5 before
    // the cast. Samples of 0, 1000 and 2001 kbps (no audio) give a sum of 3001 over 2 samples,
    // 1500.5, reported as 1501. Until a sample has counted, -1 is reported and the division by
    // zero is avoided.
    stats.avg_video_kbps =
        current.rateSamples > 0 ? static_cast<int32_t>(current.videoKbpsSum / current.rateSamples + 0.5) : -1;
    stats.avg_audio_kbps =
        current.rateSamples > 0 ? static_cast<int32_t>(current.audioKbpsSum / current.rateSamples + 0.5) : -1;
    stats.media_time_ms = current.player->positionMs();
    stats.rebuffering = sample.spareFlag ? 1 : 0;
    stats.rebuffer_ms = sample.stallDurationMs;
    stats.rebuffer_count = sample.stallCount;
    stats.app_cpu_percent = usage.processCpuPercent;
    stats.system_cpu_percent = usage.systemCpuPercent;
    stats.memory_mb = usage.workingSetMiB;
    stats.video_codec = sample.videoCodec.c_str();
    stats.audio_codec = sample.audioCodec.c_str();
    stats.decoder = sample.encoderName.c_str();
    stats.decoder_backend = sample.decoderDetail.c_str();
    stats.buffered_ms = sample.spareInt64;  // the puller reports its read-ahead there
    table->on_playback_stats(table->user_data, &stats);
    startPlaybackStatsTask(entry);
  }));
}

// Shares `statsTask` and `statsRunning` with startPullStatsTask, so a session is meant to run one
// of the two loops, not both. No caller code runs here, so the thread is not counted as inside a
// callback. A missing player skips the sample but keeps the loop going, unlike in the live loop.
void startVodPeriodTask(const std::shared_ptr<PullEntry>& entry) {
  const PullRef session = entry->acquire();
  if (!session || !session->statsRunning.load()) return;
  session->statsTask.set(postPullTask(session->qoePipeline, entry, 1000, [entry](PullPlayerSession& current) {
    if (!current.statsRunning.load()) return;
    if (current.player) {
      const StreamingStats sample = current.player->getStats();
      const internal::ResourceUsageSample usage = internal::sampleResourceUsage(&current.usageState);
      current.vodBinder.reportVodPeriodStats(
          buildVodQoeSample(sample, usage, currentNetworkTypeName(), current.qoePipeline.vodCheckpointMs()));
    }
    startVodPeriodTask(entry);
  }));
}

// Retries because codec and size may not be known right after the start. `mediaInfoAttempts` is
// not reset here, so it must be 0 beforehand for the full number of tries, and `mediaInfoPending`
// must already be set or nothing is scheduled.
void startMediaInfoTask(const std::shared_ptr<PullEntry>& entry) {
  const PullRef session = entry->acquire();
  if (!session || !session->mediaInfoPending.load()) return;
  session->mediaInfoTask.set(postPullTask(session->qoePipeline, entry, 1000, [entry](PullPlayerSession& current) {
    if (!current.mediaInfoPending.load() || !current.player) return;
    const StreamingStats sample = current.player->getStats();
    if (current.vodBinder.onMediaInfo(buildVodMediaInfo(sample, internal::RemoteConfig::decoderModeName()))) {
      current.mediaInfoPending.store(false);
      return;
    }
    // The counter holds the re-arms done so far: run 1 sees 0, run 15 sees 14 and still re-arms,
    // run 16 sees 15 and gives up. Clearing the flag also keeps reportPendingMediaInfo from
    // sending anything at the end.
    if (current.mediaInfoAttempts >= kMediaInfoRearms) {
      current.mediaInfoPending.store(false);
      return;
    }
    ++current.mediaInfoAttempts;
    startMediaInfoTask(entry);
  }));
}

// The exchange clears the flag and reads its old value in one step, so of several callers only the
// first continues. The flag is used up even if there is no player. The binder's answer is ignored
// because this is the final attempt.
void reportPendingMediaInfo(PullPlayerSession& session) {
  // The task sees the flag and stops; the telemetry takes one description at most.
  if (!session.mediaInfoPending.exchange(false) || !session.player) return;
  session.vodBinder.onMediaInfo(buildVodMediaInfo(session.player->getStats(), internal::RemoteConfig::decoderModeName()));
}

// The choice of filter decides what counts as a measurement: an rttMs of 0 is left out, a
// lossPercent of 0 is sent as a true zero, and -1 is left out in both cases. Strings are copied
// unfiltered, even when empty. `windowMs` is stored as given and does not affect the figures.
qoe::QoePeriodSample buildPullQoeSample(const StreamingStats& stats, const internal::ResourceUsageSample& usage,
                                        const std::string& decoderMode, const std::string& networkType,
                                        int64_t windowMs) {
  qoe::QoePeriodSample sample;
  sample.videoFps = above0(stats.fps);
  sample.videoWidth = above0(stats.width);
  sample.videoHeight = above0(stats.height);
  sample.videoBitrateKbps = above0(stats.videoBitrateKbps);
  sample.audioBitrateKbps = above0(stats.audioBitrateKbps);
  sample.rttMs = above0(stats.rttMs);
  sample.lossPercent = notNegative(stats.lossPercent);
  sample.jitterMs = notNegative(stats.jitterMs);
  sample.videoFreezeMs = notNegative(stats.freezeDurationMs);
  sample.audioFreezeMs = notNegative(stats.interruptionDurationMs);
  sample.appCpu = notNegative(usage.processCpuPercent);
  sample.systemCpu = notNegative(usage.systemCpuPercent);
  sample.memoryMb = notNegative(usage.workingSetMiB);
  sample.threadCount = notNegative(usage.threadCount);
  sample.renderFps = notNegative(stats.renderFps);
  sample.tcpSpeedKbps = notNegative(stats.totalBitrateKbps);
  if (stats.stallDurationMs >= 0) sample.bufferingMs = static_cast<double>(stats.stallDurationMs);
  sample.bufferingCount = notNegative(stats.stallCount);
  sample.codecImplementation = stats.encoderName;
  sample.videoCodec = stats.videoCodec;
  sample.audioCodec = stats.audioCodec;
  sample.decoderFallbackReason = stats.decoderDetail;
  sample.decodeStrategy = decoderMode;
  sample.mediaRemoteIp = stats.serverHost;
  sample.mediaRemotePort = above0(stats.serverPort);
  sample.mediaTransport = stats.transport;
  sample.networkType = networkType;
  sample.windowMs = windowMs;
  return sample;
}

// Uses the same filters as the live sample, but leaves out transport figures such as round-trip
// time, loss and jitter.
qoe::QoeVodPeriodSample buildVodQoeSample(const StreamingStats& stats, const internal::ResourceUsageSample& usage,
                                          const std::string& networkType, int64_t windowMs) {
  qoe::QoeVodPeriodSample sample;
  sample.videoFps = above0(stats.fps);
  sample.videoWidth = above0(stats.width);
  sample.videoHeight = above0(stats.height);
  sample.videoBitrateKbps = above0(stats.videoBitrateKbps);
  sample.audioBitrateKbps = above0(stats.audioBitrateKbps);
  if (stats.stallDurationMs >= 0) sample.bufferingMs = static_cast<double>(stats.stallDurationMs);
  sample.bufferingCount = notNegative(stats.stallCount);
  sample.appCpu = notNegative(usage.processCpuPercent);
  sample.systemCpu = notNegative(usage.systemCpuPercent);
  sample.memoryMb = notNegative(usage.workingSetMiB);
  sample.networkType = networkType;
  sample.windowMs = windowMs;
  return sample;
}

// Numbers go in unfiltered here, including 0 for a size not yet known; whether the description is
// good enough is for the binder to say through the result of onMediaInfo.
qoe::QoeVodMediaInfo buildVodMediaInfo(const StreamingStats& stats, const std::string& decoderMode) {
  qoe::QoeVodMediaInfo info;
  info.videoCodec = stats.videoCodec;
  info.audioCodec = stats.audioCodec;
  info.videoDecoder = stats.encoderName;
  info.fallbackReason = stats.decoderDetail;
  info.decodeStrategy = decoderMode;
  info.width = stats.width;
  info.height = stats.height;
  info.fps = stats.fps;
  return info;
}

// The query is searched first and wins over the path. The result is not percent-decoded, and it is
// empty when the address has a scheme and host but no path.
std::string streamNameFromUrl(const std::string& url) {
  if (url.empty()) return "";
  const size_t question = url.find('?');
  if (question != std::string::npos) {
    std::string query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    size_t start = 0;
    // `<=` lets a trailing '&' through: for "a=1&" the start becomes 4, equal to the size, where
    // substr still yields an empty string. A start beyond the size would make substr throw.
    while (start <= query.size()) {
      const size_t amp = query.find('&', start);
      const std::string parameter = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      const size_t equals = parameter.find('=');
      // A key with an empty value is passed over, so "stream=&streamid=cam1" gives cam1, and
      // "stream=" alone falls back to the path.
      if (equals != std::string::npos && equals + 1 < parameter.size()) {
        std::string key = parameter.substr(0, equals);
        // Keys match in any letter case; the value keeps its own. The cast to unsigned char is
        // needed because tolower is undefined for negative char values other than EOF.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == "stream" || key == "streamid") return parameter.substr(equals + 1);
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  std::string path = url.substr(0, question);
  path = path.substr(0, path.find('#'));
  const size_t scheme = path.find("://");
  if (path.size() > 2 && scheme != std::string::npos) {
    // The search starts behind "://" so that its slashes are not taken for the beginning of the
    // path. Without a further slash there is only a host, which must not pass for a stream name.
    const size_t slash = path.find('/', scheme + 3);
    if (slash == std::string::npos) return "";
    path = path.substr(slash);
  }
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  // Both kinds of slash separate segments, which covers Windows paths. Trailing ones are already
  // gone, so "/live/cam1/" gives cam1 rather than an empty name.
  const size_t last = path.find_last_of("/\\");
  if (last != std::string::npos) path = path.substr(last + 1);
  // Only the last extension is removed: cam1.flv becomes cam1, a.b.flv becomes a.b. A dot in first
  // position is kept, since cutting there would leave nothing.
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot != 0) path = path.substr(0, dot);
  return path;
}

// Works without a scheme too, taking the text from the start; a path that begins with '/' then
// gives an empty host.
std::string hostFromUrl(const std::string& url) {
  if (url.empty()) return "";
  const size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', start);
  const size_t at = url.find('@', start);
  // An '@' marks user information only if it comes before the first slash; a later one belongs to
  // the path. With "a:b@media:1935/live" after the scheme, the start moves past the '@' at index
  // 3, and the search for an end stops at the colon at index 9, leaving "media". Without this step
  // the first colon would cut the result to "a".
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) start = at + 1;
  const size_t end = url.find_first_of("/:?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// rfind with position 0 can match only at the very beginning, so each test is a prefix test that
// does not scan the whole address.
std::string playbackKindOf(const std::string& address) {
  if (address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0) return "VOD_HTTP";
  if (address.rfind("file://", 0) == 0) return "VOD_LOCAL";
  if (address.rfind("rtmp://", 0) == 0 || address.rfind("rtmps://", 0) == 0 || address.rfind("rtsp://", 0) == 0) {
    return "VOD";
  }
  // Reached only after the known schemes. A colon in second place is taken as a drive letter, and
  // a leading slash or backslash as an absolute or network path. The size checks keep the indexing
  // valid for short input. Anything left, an empty address or a bare file name included, counts as
  // VOD_HTTP.
  if ((address.size() > 1 && address[1] == ':') || (!address.empty() && (address[0] == '/' || address[0] == '\\'))) {
    return "VOD_LOCAL";
  }
  return "VOD_HTTP";
}

}  // namespace halvo::capi
