// RtmpPuller: HLS variant listing and selection. The main demuxer reads the selected variant too:
// the current variant keeps playing until a key frame of the target arrives at the end of what was
// already queued; the video decoder reopens when the variant's parameters differ.
#include <algorithm>
#include <chrono>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "rtc_base/logging.h"
#include "streaming/rtmp_puller.h"

#define PULL_LOG(sev) RTC_LOG(sev) << "RtmpPuller: "

namespace halvo::internal {
namespace {

// Thirty seconds. The clock starts with each new selection and restarts when the video queue's
// serial changes.
constexpr int64_t kSwitchTimeoutNs = 30000000000LL;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first key that is present decides, even if its text is not a number, in which case strtoll
// gives 0. Without either key the result is 0 too, so 0 stands for an unknown bitrate.
int64_t programBitrate(const AVProgram* program) {
  for (const char* key : {"variant_bitrate", "bandwidth"}) {
    if (const AVDictionaryEntry* entry = av_dict_get(program->metadata, key, nullptr, 0)) {
      return std::strtoll(entry->value, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

// -1 means "none" for the stream indexes, ids and times here. An empty hlsList_ makes
// selectHlsQuality() refuse, and hlsReadingStream_ at -1 turns applyHlsSelection() into a no-op
// and routeHlsPacket() into a plain index check.
void RtmpPuller::resetHlsState() {
  std::lock_guard<std::mutex> lock(hlsMutex_);
  hlsList_.clear();
  hlsVariantStreams_.clear();
  hlsStatus_ = HlsQualityStatus();
  hlsReadingStream_ = -1;
  hlsReadingId_ = -1;
  hlsSwitchStream_ = -1;
  hlsSwitchId_ = -1;
  hlsAppliedGeneration_ = 0;
  hlsSwitchPoint_ = -1.0;
  hlsLastQueueSerial_ = -1;
  hlsCurrentVariantId_.store(-1);
  hlsCurrentGeneration_.store(0);
  hlsPendingFailureGeneration_.store(-1);
  hlsDecoderStream_.store(-1);
}

void RtmpPuller::buildHlsQualities() {
  // Has to come before the lock below: resetHlsState() takes hlsMutex_ itself, and the mutex is
  // not recursive.
  resetHlsState();
  const int video = videoStreamIndex_.load();
  if (formatContext_ == nullptr || video < 0 || formatContext_->iformat == nullptr ||
      std::string(formatContext_->iformat->name) != "hls") {
    return;
  }
  std::lock_guard<std::mutex> lock(hlsMutex_);
  // One entry per program, for its first video stream. hlsList_[i] and hlsVariantStreams_[i]
  // describe the same variant, so both lists must be filled and cleared together.
  for (unsigned p = 0; p < formatContext_->nb_programs; ++p) {
    const AVProgram* program = formatContext_->programs[p];
    for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
      const int index = static_cast<int>(program->stream_index[s]);
      const AVCodecParameters* parameters = formatContext_->streams[index]->codecpar;
      if (parameters->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      HlsQuality quality;
      quality.id = program->id;
      quality.width = parameters->width;
      quality.height = parameters->height;
      quality.bitrate = programBitrate(program);
      hlsList_.push_back(quality);
      hlsVariantStreams_.push_back(index);
      if (index == video) {
        hlsReadingId_ = program->id;
        hlsReadingStream_ = index;
        hlsStatus_.targetId = program->id;
        hlsCurrentVariantId_.store(program->id);
      }
      break;
    }
  }
  hlsDecoderStream_.store(video);
  // The stream being played belongs to no program, so there is no known variant to switch from.
  // Emptying the lists makes selection unsupported while playback goes on.
  if (hlsReadingStream_ < 0) {
    hlsList_.clear();
    hlsVariantStreams_.clear();
    return;
  }
  PULL_LOG(LS_INFO) << "HLS variants=" << hlsList_.size() << " reading id=" << hlsReadingId_;
}

std::vector<HlsQuality> RtmpPuller::hlsQualities() const {
  std::lock_guard<std::mutex> lock(hlsMutex_);
  return hlsList_;
}

HlsQualityStatus RtmpPuller::hlsQualityStatus() const {
  std::lock_guard<std::mutex> lock(hlsMutex_);
  return hlsStatus_;
}

// Records the request without touching the demuxer; applyHlsSelection() acts on it when it sees
// the new generation. State 1 is a selection under way and 3 a failed one. Repeating the current
// target returns ERR_OK without a new generation, unless the last attempt failed, in which case it
// starts another.
ErrorCode RtmpPuller::selectHlsQuality(int id) {
  std::lock_guard<std::mutex> lock(hlsMutex_);
  if (hlsList_.empty() || xorKeyLength_ > 0 || !config_.xorKey.empty()) return ERR_NOT_SUPPORTED;
  if (stopRequested_.load() || endOfInput_.load()) return ERR_INVALID_STATE;
  bool known = false;
  for (const HlsQuality& quality : hlsList_) known = known || quality.id == id;
  if (!known) return ERR_INVALID_ARGUMENT;
  if (id != hlsStatus_.targetId || hlsStatus_.state == 3) {
    ++hlsStatus_.generation;
    hlsStatus_.targetId = id;
    hlsStatus_.state = 1;
  }
  return ERR_OK;
}

// The order matters: a decoder failure is settled first, so that a newer selection is then
// compared with the variant that is really being read, and the timeout comes last, after a new
// selection has restarted its clock.
void RtmpPuller::applyHlsSelection() {
  std::lock_guard<std::mutex> lock(hlsMutex_);
  if (hlsReadingStream_ < 0 || formatContext_ == nullptr) return;
  const int64_t now = steadyNs();
  // The exchange consumes the report, so it is handled once. A report for an older selection is
  // ignored: a failure of generation 4 does not fail generation 5.
  const int64_t failed = hlsPendingFailureGeneration_.exchange(-1);
  if (failed >= 0 && failed == hlsStatus_.generation) {
    hlsStatus_.state = 3;
    // Back to the variant the decoder still shows.
    const int shown = hlsDecoderStream_.load();
    // Routing had already moved to the new variant, but the decoder could not follow. The discard
    // flags are swapped back, and the end time is forgotten because it was measured on the
    // abandoned variant.
    if (shown >= 0 && shown != hlsReadingStream_) {
      formatContext_->streams[shown]->discard = AVDISCARD_DEFAULT;
      formatContext_->streams[hlsReadingStream_]->discard = AVDISCARD_ALL;
      hlsReadingStream_ = shown;
      for (size_t i = 0; i < hlsVariantStreams_.size(); ++i) {
        if (hlsVariantStreams_[i] == shown) hlsReadingId_ = hlsList_[i].id;
      }
      hlsSwitchPoint_ = -1.0;
    }
    if (hlsSwitchStream_ >= 0 && hlsSwitchStream_ != hlsReadingStream_) {
      formatContext_->streams[hlsSwitchStream_]->discard = AVDISCARD_ALL;
    }
    hlsSwitchStream_ = -1;
    hlsSwitchId_ = -1;
  }
  const int serial = videoQueue_.serial.load();
  // The recorded end time belongs to the earlier serial. With -1 the target's next key frame may
  // join at once, unless a packet of the current variant sets a new end first.
  if (serial != hlsLastQueueSerial_) {
    hlsLastQueueSerial_ = serial;
    hlsSwitchPoint_ = -1.0;
    hlsSwitchStartNs_ = now;
  }
  if (hlsStatus_.generation != hlsAppliedGeneration_) {
    hlsAppliedGeneration_ = hlsStatus_.generation;
    PULL_LOG(LS_INFO) << "HLS select generation=" << hlsStatus_.generation << " target=" << hlsStatus_.targetId
                      << " reading=" << hlsReadingId_;
    if (hlsSwitchStream_ >= 0 && hlsSwitchStream_ != hlsReadingStream_) {
      formatContext_->streams[hlsSwitchStream_]->discard = AVDISCARD_ALL;
    }
    hlsSwitchStream_ = -1;
    hlsSwitchId_ = -1;
    // The wanted variant is already being read, for example after choosing another one and going
    // back before its key frame came. No stream has to change, so the generation counts as reached
    // immediately.
    if (hlsStatus_.targetId == hlsReadingId_) {
      hlsCurrentGeneration_.store(hlsStatus_.generation);
    } else {
      for (size_t i = 0; i < hlsList_.size(); ++i) {
        if (hlsList_[i].id != hlsStatus_.targetId) continue;
        hlsSwitchStream_ = hlsVariantStreams_[i];
        hlsSwitchId_ = hlsList_[i].id;
        // The current variant is not discarded yet, so both are read until routeHlsPacket() makes
        // the switch. This keeps the picture running while the target waits for a key frame.
        formatContext_->streams[hlsSwitchStream_]->discard = AVDISCARD_DEFAULT;
      }
    }
    hlsSwitchStartNs_ = now;
  }
  // Giving up affects the target alone; the variant being read was never discarded and plays on.
  if (hlsStatus_.state == 1 && hlsSwitchStream_ >= 0 && now - hlsSwitchStartNs_ > kSwitchTimeoutNs) {
    PULL_LOG(LS_WARNING) << "HLS switch to " << hlsSwitchId_ << " timed out";
    formatContext_->streams[hlsSwitchStream_]->discard = AVDISCARD_ALL;
    hlsSwitchStream_ = -1;
    hlsSwitchId_ = -1;
    hlsStatus_.state = 3;
  }
}

// Tells whether the packet belongs to the video being played. Packets of the target are refused
// until one of its key frames can take over. An accepted packet leaves with timestamps in the main
// video stream's time base but keeps its own stream_index, by which checkVideoVariantChange()
// notices the new variant.
bool RtmpPuller::routeHlsPacket(AVPacket* packet) {
  const int video = videoStreamIndex_.load();
  std::lock_guard<std::mutex> lock(hlsMutex_);
  if (hlsReadingStream_ < 0 || formatContext_ == nullptr) return packet->stream_index == video && video >= 0;
  const int index = packet->stream_index;
  const AVRational base = formatContext_->streams[index]->time_base;
  // A packet without a pts gets -1: it can neither start the switch nor move the end time.
  const double t = packet->pts == AV_NOPTS_VALUE ? -1.0 : packet->pts * av_q2d(base);
  if (index == hlsSwitchStream_ && (packet->flags & AV_PKT_FLAG_KEY) != 0 && t >= 0) {
    PULL_LOG(LS_INFO) << "HLS target key pts=" << t << " oldEnd=" << hlsSwitchPoint_ << " held=0 stream=" << index;
    // Packets of both variants arrive interleaved by time, so the current variant's picture at the
    // same time has usually been routed already: a key frame up to 0.1 s before its end still joins.
    if (hlsSwitchPoint_ < 0 || hlsSwitchPoint_ <= t + 0.1) {
      // With the old variant ending at 12.04 s, a key frame at 12.00 s joins (12.04 <= 12.10),
      // while one at 11.90 s does not (12.04 > 12.00) and the switch waits for the next.
      formatContext_->streams[hlsReadingStream_]->discard = AVDISCARD_ALL;
      hlsReadingStream_ = index;
      hlsReadingId_ = hlsSwitchId_;
      hlsSwitchStream_ = -1;
      hlsSwitchId_ = -1;
      hlsCurrentGeneration_.store(hlsStatus_.generation);
    }
  }
  if (index != hlsReadingStream_) return false;
  // Packets come in decode order, so a B-frame may have an earlier pts than the one before it; the
  // maximum keeps the end from moving back. A pts of 10.00 s lasting 0.04 s gives 10.04.
  if (t >= 0) hlsSwitchPoint_ = std::max(hlsSwitchPoint_, t + packet->duration * av_q2d(base));
  if (index != video) {
    const AVRational target = formatContext_->streams[video]->time_base;
    av_packet_rescale_ts(packet, base, target);
  }
  return true;
}

// Tells whether the packet may be decoded, and moves the decoder to the packet's variant first if
// needed. Data before the new variant's key frame is refused, since it refers to pictures this
// decoder never had.
bool RtmpPuller::checkVideoVariantChange(AVPacket* packet) {
  const int decoderStream = hlsDecoderStream_.load();
  if (decoderStream < 0 || packet->stream_index == decoderStream) return true;
  const int index = packet->stream_index;
  if (formatContext_ == nullptr || index < 0 || index >= static_cast<int>(formatContext_->nb_streams)) return false;
  if (packet->size > 0 && (packet->flags & AV_PKT_FLAG_KEY) == 0) return false;
  int variantId = -1;
  {
    // The lock covers just the lookup, so draining and reopening the decoder do not hold up
    // selection or routing.
    std::lock_guard<std::mutex> lock(hlsMutex_);
    for (size_t i = 0; i < hlsVariantStreams_.size(); ++i) {
      if (hlsVariantStreams_[i] == index) variantId = hlsList_[i].id;
    }
  }
  if (variantId < 0) return false;
  // Pictures of the old variant first.
  decodeVideoPacket(nullptr);
  // These pictures are still waiting for their turn in display order; without this they would be
  // lost or mixed with those of the new variant.
  for (const std::shared_ptr<IVideoFrame>& frame : reorderBuffer_) submitDecodedPicture(frame);
  reorderBuffer_.clear();
  const bool reopened = openVideoDecoder(formatContext_->streams[index]->codecpar);
  if (!reopened) {
    // The old decoder stays in use, but after being drained an FFmpeg decoder takes no more
    // packets until its buffers are flushed.
    if (videoCodecContext_ != nullptr) avcodec_flush_buffers(videoCodecContext_);
    if (platformDecoder_) platformDecoder_->reset();
    const int64_t generation = hlsCurrentGeneration_.load();
    // applyHlsSelection() picks this up and returns reading to the stream in hlsDecoderStream_,
    // which still names the shown variant because it is updated after a successful reopen.
    hlsPendingFailureGeneration_.store(generation);
    PULL_LOG(LS_WARNING) << "HLS variant " << variantId << " cannot be decoded, staying on the shown one";
    return false;
  }
  // routeHlsPacket() has rescaled the packets to the main video stream's time base, so the
  // reopened decoder needs that one and not the variant's own.
  if (videoCodecContext_ != nullptr) videoCodecContext_->pkt_timebase = formatContext_->streams[videoStreamIndex_.load()]->time_base;
  hlsDecoderStream_.store(index);
  hlsCurrentVariantId_.store(variantId);
  return true;
}

// No further key frame can arrive to complete a selection still under way, so it ends as failed.
void RtmpPuller::hlsEndOfInput() {
  std::lock_guard<std::mutex> lock(hlsMutex_);
  if (hlsStatus_.state == 1) {
    hlsStatus_.state = 3;
    hlsSwitchStream_ = -1;
    hlsSwitchId_ = -1;
  }
}

}  // namespace halvo::internal
