// RtmpPuller: HLS variant listing and selection. The main demuxer reads one variant. A selection
// opens a quality reader, a second demuxer on the same address that reads only the target variant
// from the point already queued; the current variant keeps playing until a key frame of the target
// arrives at the end of what was queued, and from then on the video comes from that reader. Every
// routed video packet carries a tag naming its variant, so the video decoder reopens when the
// variant's parameters differ.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
}

#include "rtc_base/logging.h"
#include "streaming/pull/hls_variants.h"
#include "streaming/pull/rtmp_puller.h"

// Packets of the main demuxer enter at routeHlsPacket and those of the quality readers at
// pumpHlsReaders; both meet in routeHlsPacketLocked, which accepts, holds or rejects each one and
// picks the splice point. A selection is only a request: selectHlsQuality raises a generation, and
// applyHlsSelection later starts, times out or undoes the switch. Beyond the video queue,
// checkVideoVariantChange reads the tags and reports an undecodable variant back through
// hlsPendingFailureGeneration_. hlsMutex_ guards the switch state, and methods ending in Locked
// expect it held; queue puts and reader joins wait until it is released. buildHlsQualities must
// run first, because a negative hlsReadingStream_ keeps switching off.
#define PULL_LOG(sev) RTC_LOG(sev) << "RtmpPuller: "

namespace halvo::internal {
namespace {

// 30 s for a selection in state 1, counted from hlsSwitchStartNs_, which a seek, a pause change or
// a new selection restarts.
constexpr int64_t kSwitchTimeoutNs = 30000000000LL;
// 10 s without a single packet from the current reader once the main input has ended.
constexpr int64_t kEndDrainTimeoutNs = 10000000000LL;
// Packets a reader may queue before its thread waits, so a target that is far ahead stops
// downloading.
constexpr size_t kReaderCapacity = 64;
// The eighth held packet ends the wait for the target and sends all eight on, so a slow target
// delays the current video only briefly.
constexpr size_t kMaxHeldPackets = 7;
// The batch sizes limit how long one pump keeps hlsMutex_. The target's is larger because its
// packets are mostly dropped until a usable key frame turns up.
constexpr int kPrimaryPumpBatch = 16;
constexpr int kTargetPumpBatch = 64;
constexpr int64_t kPrimaryPumpQueueMs = 6999;
// Seconds a target key frame may lie past the end of the queued video and still join, which leaves
// at most this gap in the picture.
constexpr double kSpliceTolerance = 0.1;
// Seconds the main demuxer may run ahead of the routed video when there is no audio queue to pace
// it.
constexpr double kReaderLeadLimit = 0.5;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The variant a routed video packet belongs to, held in the packet's opaque_ref.
struct VariantTag {
  // A copy owned by the tag, so it stays valid after the demuxer it came from is closed.
  AVCodecParameters* parameters = nullptr;
  int stream = -1;  // the variant's video stream in the main demuxer's numbering
  int id = -1;
  // The selection this packet answers; it tells a late failure report from one that concerns the
  // latest request.
  int64_t generation = 0;
};

// Runs when the last packet reference to the tag goes away, and directly when building a tag
// fails, where parameters may still be null.
void freeVariantTag(void*, uint8_t* data) {
  auto* tag = reinterpret_cast<VariantTag*>(data);
  avcodec_parameters_free(&tag->parameters);
  delete tag;
}

// Returns one reference owned by the caller, or null after freeing whatever was allocated. Packets
// share the tag by taking further references instead of copying the parameters.
AVBufferRef* makeVariantTag(const AVCodecParameters* parameters, int stream, int id, int64_t generation) {
  auto* tag = new VariantTag;
  tag->parameters = avcodec_parameters_alloc();
  if (tag->parameters == nullptr || avcodec_parameters_copy(tag->parameters, parameters) < 0) {
    freeVariantTag(nullptr, reinterpret_cast<uint8_t*>(tag));
    return nullptr;
  }
  tag->stream = stream;
  tag->id = id;
  tag->generation = generation;
  AVBufferRef* buffer = av_buffer_create(reinterpret_cast<uint8_t*>(tag), sizeof(VariantTag), freeVariantTag, nullptr, 0);
  if (buffer == nullptr) freeVariantTag(nullptr, reinterpret_cast<uint8_t*>(tag));
  return buffer;
}

// A packet with no opaque_ref, or one of a different size, counts as untagged, which the routing
// reads as coming from the main demuxer.
const VariantTag* variantTagOf(const AVPacket* packet) {
  if (packet->opaque_ref == nullptr || packet->opaque_ref->size != sizeof(VariantTag)) return nullptr;
  return reinterpret_cast<const VariantTag*>(packet->opaque_ref->data);
}

}  // namespace

// Reads one variant of an HLS address on its own thread into a short queue of tagged packets in
// the main demuxer's video time base. Owned through shared pointers by the read loop; retiring
// stops it, destroying joins it.
class HlsQualityReader {
 public:
  HlsQualityReader(std::string url, std::string whitelist, int variantId, int variantStream, double start,
                   AVRational mainBase)
      : url_(std::move(url)),
        whitelist_(std::move(whitelist)),
        variantId_(variantId),
        variantStream_(variantStream),
        start_(start),
        mainBase_(mainBase) {}

  // The thread is joined before the packets are freed, because the read loop may still be touching
  // the list until it exits. The join can block, so the last owner should not let go while holding
  // hlsMutex_.
  ~HlsQualityReader() {
    retire();
    if (thread_.joinable()) thread_.join();
    for (AVPacket* packet : packets_) av_packet_free(&packet);
  }
  HlsQualityReader(const HlsQualityReader&) = delete;
  HlsQualityReader& operator=(const HlsQualityReader&) = delete;

  void start() { thread_ = std::thread([this] { run(); }); }

  // Returns without waiting for the thread. stop_ changes under mutex_ so that the read loop
  // cannot test its wait condition, miss the notification and then sleep for good.
  void retire() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
    condition_.notify_all();
  }

  bool failed() const { return failed_.load(); }
  bool ended() const { return ended_.load(); }
  int variantId() const { return variantId_; }

  bool empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.empty();
  }

  // The head packet's time in seconds (-1 when it has none); false when nothing is queued.
  bool headTime(double* seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packets_.empty()) return false;
    const AVPacket* head = packets_.front();
    *seconds = head->pts == AV_NOPTS_VALUE ? -1.0 : head->pts * av_q2d(mainBase_);
    return true;
  }

  // The head packet, or null when nothing is queued.
  AVPacket* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packets_.empty()) return nullptr;
    AVPacket* packet = packets_.front();
    packets_.pop_front();
    // Wakes a read loop that waits on a full list. The packet now belongs to the caller, who has
    // to free it.
    condition_.notify_all();
    return packet;
  }

 private:
  // Polled by libavformat during blocking network calls, which lets retire() end an open or a read
  // early.
  static int interrupt(void* opaque) { return static_cast<HlsQualityReader*>(opaque)->stop_.load() ? 1 : 0; }

  void run() {
    bool normalEnd = false;
    AVFormatContext* context = avformat_alloc_context();
    if (context != nullptr) {
      context->interrupt_callback.callback = interrupt;
      context->interrupt_callback.opaque = this;
      AVDictionary* options = nullptr;
      // The option is in microseconds, so a stalled connection gives up after 5 s.
      av_dict_set(&options, "rw_timeout", "5000000", 0);
      av_dict_set(&options, "protocol_whitelist", whitelist_.c_str(), 0);
      // On failure this frees the context and nulls the pointer, which turns the close below into
      // a no-op.
      const int code = avformat_open_input(&context, url_.c_str(), nullptr, &options);
      av_dict_free(&options);
      if (code >= 0 && avformat_find_stream_info(context, nullptr) >= 0) normalEnd = readVariant(context);
      avformat_close_input(&context);
    }
    // Being told to stop is not a failure. failed_ is written before ended_, so whoever sees the
    // reader ended also sees the right verdict.
    if (!stop_.load() && !normalEnd) {
      PULL_LOG(LS_WARNING) << "HLS reader of variant " << variantId_ << " failed";
      failed_.store(true);
    }
    ended_.store(true);
  }

  // True when the variant was read to its end.
  bool readVariant(AVFormatContext* context) {
    int chosen = -1;
    // Stream indexes may differ between two demuxers on the same address, so the variant is found
    // by program id, and the first video stream in that program is taken.
    for (unsigned p = 0; p < context->nb_programs && chosen < 0; ++p) {
      const AVProgram* program = context->programs[p];
      if (program->id != variantId_) continue;
      for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
        const int index = static_cast<int>(program->stream_index[s]);
        if (context->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
          chosen = index;
          break;
        }
      }
    }
    if (chosen < 0) return false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
      // Discarding the other streams keeps the demuxer from delivering audio and the remaining
      // variants.
      context->streams[i]->discard = static_cast<int>(i) == chosen ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    // The generation stays 0 here because routing replaces this tag with one for the selection in
    // force; the stream and the parameters are what routing reads.
    AVBufferRef* tag = makeVariantTag(context->streams[chosen]->codecpar, variantStream_, variantId_, 0);
    if (tag == nullptr) return false;
    // The upper bound equals the target, so the seek may land on an earlier key frame but not a
    // later one: a start of 12.5 gives ts 12500000. A start of zero or below reads from the
    // beginning.
    if (start_ > 0) {
      const int64_t ts = static_cast<int64_t>(start_ * 1e6);
      avformat_seek_file(context, -1, INT64_MIN, ts, ts, 0);
    }
    const AVRational base = context->streams[chosen]->time_base;
    bool normalEnd = false;
    AVPacket* packet = av_packet_alloc();
    while (packet != nullptr && !stop_.load()) {
      const int code = av_read_frame(context, packet);
      if (code < 0) {
        // Other error codes leave normalEnd false, and run() then reports the reader as failed
        // unless it was stopped.
        normalEnd = code == AVERROR_EOF;
        break;
      }
      if (packet->stream_index != chosen) {
        av_packet_unref(packet);
        continue;
      }
      // Rescaled while the packet still has this demuxer's time base; afterwards it is labelled as
      // a stream of the main demuxer and its times are read in mainBase_.
      av_packet_rescale_ts(packet, base, mainBase_);
      av_buffer_unref(&packet->opaque_ref);
      packet->opaque_ref = av_buffer_ref(tag);
      packet->stream_index = variantStream_;
      AVPacket* queued = av_packet_alloc();
      if (queued == nullptr) break;
      av_packet_move_ref(queued, packet);
      std::unique_lock<std::mutex> lock(mutex_);
      // At 64 queued packets the thread sleeps until take() makes room or retire() stops it.
      condition_.wait(lock, [this] { return stop_.load() || packets_.size() < kReaderCapacity; });
      // The packet is not in the list yet, so the destructor would not find it; it is freed here.
      if (stop_.load()) {
        av_packet_free(&queued);
        break;
      }
      packets_.push_back(queued);
    }
    av_packet_free(&packet);
    // Drops only this function's reference; queued packets keep the tag alive through their own.
    av_buffer_unref(&tag);
    return normalEnd;
  }

  const std::string url_;
  const std::string whitelist_;
  const int variantId_;
  const int variantStream_;
  const double start_;
  const AVRational mainBase_;
  std::mutex mutex_;  // guards packets_; stop_ changes under it
  std::condition_variable condition_;
  std::deque<AVPacket*> packets_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

void RtmpPuller::resetHlsState() {
  // Readers and held packets move into locals so that joining the threads, which can take a while,
  // happens after hlsMutex_ is released and does not block status queries.
  std::vector<std::shared_ptr<HlsQualityReader>> readers;
  std::deque<AVPacket*> held;
  {
    std::lock_guard<std::mutex> lock(hlsMutex_);
    for (std::shared_ptr<HlsQualityReader>* reader : {&hlsPrimaryReader_, &hlsTargetReader_}) {
      if (*reader) {
        (*reader)->retire();
        readers.push_back(std::move(*reader));
      }
      reader->reset();
    }
    for (std::shared_ptr<HlsQualityReader>& reader : hlsRetiredReaders_) readers.push_back(std::move(reader));
    hlsRetiredReaders_.clear();
    held.swap(hlsHeld_);
    av_buffer_unref(&hlsTag_);
    hlsList_.clear();
    hlsVariantStreams_.clear();
    hlsStatus_ = HlsQualityStatus();
    hlsReadingStream_ = -1;
    hlsReadingId_ = -1;
    hlsReadingGeneration_ = 0;
    hlsSwitchStream_ = -1;
    hlsSwitchId_ = -1;
    hlsAppliedGeneration_ = 0;
    hlsSwitchPoint_ = -1.0;
    hlsHighestReadTime_ = -1.0;
    hlsSeekPosition_ = 0.0;
    hlsReaderMode_ = false;
    // Marks that no queue serial was seen yet, so the next applyHlsSelection records the serial
    // without treating it as a seek.
    hlsLastQueueSerial_ = -1;
    hlsUrl_.clear();
  }
  hlsDecoderVariantStream_ = -1;
  hlsDecoderGeneration_ = 0;
  hlsCurrentVariantId_.store(-1);
  hlsCurrentGeneration_.store(0);
  hlsPendingFailureGeneration_.store(-1);
  hlsLastDisplayedPts_.store(-1.0);
  for (AVPacket* packet : held) av_packet_free(&packet);
  readers.clear();
}

void RtmpPuller::buildHlsQualities() {
  // Called before the lock below is taken, since it locks hlsMutex_ itself.
  resetHlsState();
  const int video = videoStreamIndex_.load();
  if (formatContext_ == nullptr || video < 0 || formatContext_->iformat == nullptr ||
      std::string(formatContext_->iformat->name) != "hls") {
    return;
  }
  std::lock_guard<std::mutex> lock(hlsMutex_);
  for (const HlsVariant& variant : readHlsVariants(formatContext_)) {
    // The two lists run in parallel: entry i of hlsVariantStreams_ is the main demuxer's video
    // stream for entry i of hlsList_.
    hlsList_.push_back(variant.quality);
    hlsVariantStreams_.push_back(variant.stream);
    if (variant.stream == video) {
      hlsReadingId_ = variant.quality.id;
      hlsReadingStream_ = variant.stream;
      hlsStatus_.targetId = variant.quality.id;
      hlsCurrentVariantId_.store(variant.quality.id);
    }
  }
  hlsDecoderVariantStream_ = video;
  hlsDecoderGeneration_ = 0;
  // If the stream being played belongs to none of the variants there is nothing to switch from.
  // The empty list then makes selectHlsQuality answer ERR_NOT_SUPPORTED.
  if (hlsReadingStream_ < 0) {
    hlsList_.clear();
    hlsVariantStreams_.clear();
    return;
  }
  hlsUrl_ = formatContext_->url != nullptr ? formatContext_->url : "";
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

ErrorCode RtmpPuller::selectHlsQuality(int id) {
  std::lock_guard<std::mutex> lock(hlsMutex_);
  // A quality reader opens the address on its own and is given no key, so selection is refused
  // when one is set.
  if (hlsList_.empty() || xorKeyLength_ > 0 || !config_.xorKey.empty()) return ERR_NOT_SUPPORTED;
  if (stopRequested_.load() || endOfInput_.load()) return ERR_INVALID_STATE;
  bool known = false;
  for (const HlsQuality& quality : hlsList_) known = known || quality.id == id;
  if (!known) return ERR_INVALID_ARGUMENT;
  // Choosing the pending or current target again changes nothing, while choosing it after a
  // failure retries. With target 2 at generation 4, selecting 2 keeps 4 and selecting 1 makes it
  // 5.
  if (id != hlsStatus_.targetId || hlsStatus_.state == 3) {
    ++hlsStatus_.generation;
    hlsStatus_.targetId = id;
    hlsStatus_.state = 1;
  }
  return ERR_OK;
}

// Must be set before the applyHlsSelection call that notices the new queue serial, because readers
// opened after a seek start from this time.
void RtmpPuller::noteHlsSeekPosition(double seconds) {
  std::lock_guard<std::mutex> lock(hlsMutex_);
  hlsSeekPosition_ = seconds;
}

// Stops the reader but parks it in hlsRetiredReaders_ instead of destroying it, as the destructor
// would join the thread under hlsMutex_. A null reader is ignored.
void RtmpPuller::retireHlsReaderLocked(std::shared_ptr<HlsQualityReader>& reader) {
  if (!reader) return;
  reader->retire();
  hlsRetiredReaders_.push_back(std::move(reader));
  reader.reset();
}

// Sends the held packets through routing again as ordinary video. The switch fields are cleared
// meanwhile, otherwise the first key frame would be held again, and they are restored afterwards
// so that the switch can go on.
void RtmpPuller::releaseHeldHlsPacketsLocked(std::vector<AVPacket*>* routed) {
  std::deque<AVPacket*> held;
  held.swap(hlsHeld_);
  const int switchStream = hlsSwitchStream_;
  const int switchId = hlsSwitchId_;
  hlsSwitchStream_ = -1;
  hlsSwitchId_ = -1;
  for (AVPacket* packet : held) {
    if (routeHlsPacketLocked(packet, routed)) {
      routed->push_back(packet);
    } else {
      av_packet_free(&packet);
    }
  }
  hlsSwitchStream_ = switchStream;
  hlsSwitchId_ = switchId;
}

// Leaves the held packets alone; callers follow with releaseHeldHlsPacketsLocked, or the current
// variant would lose them. State 3 is the failed state, from which the same id can be selected
// again.
void RtmpPuller::failHlsSwitchLocked() {
  hlsSwitchStream_ = -1;
  hlsSwitchId_ = -1;
  retireHlsReaderLocked(hlsTargetReader_);
  hlsStatus_.state = 3;
}

// True means the packet is ready for the video queue. On false the caller still owns it and frees
// it, even if it was held, since holding stores a clone. Packets added to released are older and
// must be queued first.
bool RtmpPuller::routeHlsPacketLocked(AVPacket* packet, std::vector<AVPacket*>* released) {
  const int video = videoStreamIndex_.load();
  // Without variants only the main video stream passes, unchanged and untagged.
  if (hlsReadingStream_ < 0 || formatContext_ == nullptr || video < 0) {
    return packet->stream_index == video && video >= 0;
  }
  const VariantTag* tag = variantTagOf(packet);
  const int variant = tag != nullptr ? tag->stream : packet->stream_index;
  const AVRational mainBase = formatContext_->streams[video]->time_base;
  // Tagged packets were already rescaled by their reader; untagged ones still use their own
  // stream's time base. A pts of 900000 at 1/90000 gives t = 10 s.
  const AVRational ownBase = tag != nullptr ? mainBase : formatContext_->streams[packet->stream_index]->time_base;
  const double t = packet->pts == AV_NOPTS_VALUE ? -1.0 : packet->pts * av_q2d(ownBase);
  const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;

  if (tag == nullptr) {
    // In reader mode the main demuxer's own video only tells how far it has read.
    const bool paces = variant == hlsReadingStream_ || (hlsReaderMode_ && variant == video);
    if (paces && t >= 0) hlsHighestReadTime_ = std::max(hlsHighestReadTime_, t);
    // Once a reader supplies the video, the main demuxer's copy would put the same pictures in the
    // queue twice.
    if (hlsReaderMode_) return false;
  }
  if (variant == hlsSwitchStream_ && key) {
    PULL_LOG(LS_INFO) << "HLS target key pts=" << t << " oldEnd=" << hlsSwitchPoint_ << " held=" << hlsHeld_.size()
                      << " stream=" << variant;
  }
  // While switching, the current variant stops at its next key frame so that the target can join
  // there; a target that is late lets it go on.
  if (hlsSwitchStream_ >= 0 && variant == hlsReadingStream_ && (key || !hlsHeld_.empty())) {
    if (AVPacket* clone = av_packet_clone(packet)) hlsHeld_.push_back(clone);
    // After a release the following non-key packets pass straight through, and holding starts over
    // at the next key frame.
    if (hlsHeld_.size() > kMaxHeldPackets) releaseHeldHlsPacketsLocked(released);
    return false;
  }
  if (variant == hlsSwitchStream_ && key && t >= 0) {
    const bool known = hlsSwitchPoint_ >= 0;
    if (known && t > hlsSwitchPoint_ + kSpliceTolerance) return false;
    // With the queued video ending at 12.00, a key frame at 11.90 is dropped as already covered,
    // one at 12.05 joins, and one at 12.20 was turned away above. When the end is unknown, the
    // first timed key frame joins.
    if (!known || hlsSwitchPoint_ <= t + 1e-6) {
      // The target covers the time of the held packets, so queuing them too would show that
      // stretch twice.
      for (AVPacket* held : hlsHeld_) av_packet_free(&held);
      hlsHeld_.clear();
      PULL_LOG(LS_INFO) << "HLS switch to variant " << hlsSwitchId_ << " at pts=" << t;
      hlsReadingId_ = hlsSwitchId_;
      hlsReadingGeneration_ = hlsAppliedGeneration_;
      hlsReadingStream_ = variant;
      hlsSwitchStream_ = -1;
      hlsSwitchId_ = -1;
      // The cached tag describes the old variant; dropping it makes the code below build one from
      // the new parameters and generation.
      av_buffer_unref(&hlsTag_);
    }
  }
  if (variant != hlsReadingStream_) return false;
  if (hlsTag_ == nullptr) {
    const AVCodecParameters* parameters =
        tag != nullptr ? tag->parameters : formatContext_->streams[variant]->codecpar;
    hlsTag_ = makeVariantTag(parameters, variant, hlsReadingId_, hlsReadingGeneration_);
  }
  av_buffer_unref(&packet->opaque_ref);
  if (hlsTag_ != nullptr) packet->opaque_ref = av_buffer_ref(hlsTag_);
  // Tracks the end of the routed video: pts 12.00 with a duration of 0.04 gives 12.04. The maximum
  // is kept because reordered frames arrive with falling pts. It has to come before the rescale,
  // while pts and duration are still in ownBase.
  if (t >= 0) hlsSwitchPoint_ = std::max(hlsSwitchPoint_, t + packet->duration * av_q2d(ownBase));
  if (tag == nullptr) av_packet_rescale_ts(packet, ownBase, mainBase);
  packet->stream_index = video;
  return true;
}

// Queues earlier held packets itself, so on true the caller only has to add this packet after them
// to keep the order.
bool RtmpPuller::routeHlsPacket(AVPacket* packet) {
  std::vector<AVPacket*> released;
  bool routed;
  {
    std::lock_guard<std::mutex> lock(hlsMutex_);
    routed = routeHlsPacketLocked(packet, &released);
  }
  for (AVPacket* earlier : released) {
    packetQueuePut(videoQueue_, earlier);
    av_packet_free(&earlier);
  }
  return routed;
}

void RtmpPuller::applyHlsSelection() {
  std::vector<AVPacket*> released;
  std::vector<std::shared_ptr<HlsQualityReader>> finished;
  bool discardMainVideo = false;
  {
    std::lock_guard<std::mutex> lock(hlsMutex_);
    if (hlsReadingStream_ < 0 || formatContext_ == nullptr) return;
    const int64_t now = steadyNs();
    const int64_t pauseGeneration = pauseGeneration_.load();
    // A change in the pause counter restarts the timeout, so time spent paused does not fail a
    // switch.
    if (pauseGeneration != hlsPauseGenerationSeen_) {
      hlsPauseGenerationSeen_ = pauseGeneration;
      hlsSwitchStartNs_ = now;
    }
    const int64_t failedGeneration = hlsPendingFailureGeneration_.exchange(-1);
    // A report about an older selection is ignored, since a newer request has already replaced it.
    if (failedGeneration >= 0 && failedGeneration == hlsStatus_.generation) {
      // Back to the variant on screen.
      hlsStatus_.state = 3;
      retireHlsReaderLocked(hlsTargetReader_);
      hlsSwitchStream_ = -1;
      hlsSwitchId_ = -1;
      for (size_t i = 0; i < hlsList_.size(); ++i) {
        if (hlsList_[i].id == hlsStatus_.currentId && hlsVariantStreams_[i] != hlsReadingStream_) {
          hlsSwitchStream_ = hlsVariantStreams_[i];
          hlsSwitchId_ = hlsList_[i].id;
        }
      }
      // What follows the last displayed picture belongs to the variant that failed to decode, so
      // the reader opened below for the shown variant starts from that time.
      hlsSwitchPoint_ = hlsLastDisplayedPts_.load();
      hlsSwitchStartNs_ = now;
    }
    const int serial = videoQueue_.serial.load();
    // A new serial means the queue was flushed, as by a seek, so held packets and reader positions
    // are out of date.
    if (serial != hlsLastQueueSerial_) {
      for (AVPacket* held : hlsHeld_) av_packet_free(&held);
      hlsHeld_.clear();
      if (hlsLastQueueSerial_ != -1) {
        retireHlsReaderLocked(hlsPrimaryReader_);
        retireHlsReaderLocked(hlsTargetReader_);
        // Matches no real generation, so the block below applies the current selection again at
        // the new position.
        hlsAppliedGeneration_ = -1;
        // In reader mode the main demuxer no longer feeds the queue, so the current variant needs
        // a fresh reader at the seek position.
        if (hlsReaderMode_) {
          hlsPrimaryReader_ = std::make_shared<HlsQualityReader>(
              hlsUrl_, protocolWhitelistFor(hlsUrl_), hlsReadingId_, hlsReadingStream_, hlsSeekPosition_,
              formatContext_->streams[videoStreamIndex_.load()]->time_base);
          hlsPrimaryReader_->start();
        }
        av_buffer_unref(&hlsTag_);
      }
      hlsLastQueueSerial_ = serial;
      hlsHighestReadTime_ = -1.0;
      hlsSwitchPoint_ = -1.0;
      hlsSwitchStartNs_ = now;
    }
    if (hlsStatus_.generation != hlsAppliedGeneration_) {
      PULL_LOG(LS_INFO) << "HLS select generation=" << hlsStatus_.generation << " target=" << hlsStatus_.targetId
                        << " reading=" << hlsReadingId_;
      // Cleared before the release, which restores whatever values it finds, so the abandoned
      // target does not come back.
      hlsSwitchStream_ = -1;
      hlsSwitchId_ = -1;
      releaseHeldHlsPacketsLocked(&released);
      retireHlsReaderLocked(hlsTargetReader_);
      hlsAppliedGeneration_ = hlsStatus_.generation;
      for (size_t i = 0; i < hlsList_.size(); ++i) {
        if (hlsList_[i].id != hlsStatus_.targetId) continue;
        hlsSwitchStream_ = hlsVariantStreams_[i];
        hlsSwitchId_ = hlsList_[i].id;
      }
      if (hlsStatus_.targetId == hlsReadingId_) {
        // Already reading it: the next packets carry the new generation.
        hlsReadingGeneration_ = hlsStatus_.generation;
        hlsSwitchStream_ = -1;
        hlsSwitchId_ = -1;
        av_buffer_unref(&hlsTag_);
      }
      hlsSwitchStartNs_ = now;
    }
    // The reader starts where the queued video ends, or at the seek position when nothing was
    // routed since the flush.
    if (hlsSwitchStream_ >= 0 && !hlsTargetReader_) {
      const double start = hlsSwitchPoint_ >= 0 ? hlsSwitchPoint_ : hlsSeekPosition_;
      hlsTargetReader_ = std::make_shared<HlsQualityReader>(hlsUrl_, protocolWhitelistFor(hlsUrl_), hlsSwitchId_,
                                                            hlsSwitchStream_, start,
                                                            formatContext_->streams[videoStreamIndex_.load()]->time_base);
      hlsTargetReader_->start();
    }
    if (hlsTargetReader_ && hlsTargetReader_->failed()) {
      PULL_LOG(LS_WARNING) << "HLS switch to variant " << hlsSwitchId_ << " failed, staying on " << hlsReadingId_;
      failHlsSwitchLocked();
      releaseHeldHlsPacketsLocked(&released);
    }
    if (hlsStatus_.state == 1 && now - hlsSwitchStartNs_ > kSwitchTimeoutNs) {
      PULL_LOG(LS_WARNING) << "HLS switch to " << hlsStatus_.targetId << " timed out";
      // The target was joined but has not become the shown variant. Posting its generation as a
      // failure makes the next call go back to the one on screen.
      if (hlsSwitchStream_ < 0 && hlsReadingId_ != hlsStatus_.currentId) {
        hlsPendingFailureGeneration_.store(hlsStatus_.generation);
      }
      failHlsSwitchLocked();
      releaseHeldHlsPacketsLocked(&released);
    }
    // With audio present the audio queue paces the main demuxer and its video can be skipped.
    // Without audio that video is still read, because its times are the only measure of progress.
    discardMainVideo = hlsReaderMode_ && audioStreamIndex_.load() >= 0;
    for (auto it = hlsRetiredReaders_.begin(); it != hlsRetiredReaders_.end();) {
      // Only readers whose loop has finished are collected, so the join when finished is cleared,
      // after the lock is released, returns almost at once.
      if ((*it)->ended()) {
        finished.push_back(std::move(*it));
        it = hlsRetiredReaders_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (AVPacket* packet : released) {
    packetQueuePut(videoQueue_, packet);
    av_packet_free(&packet);
  }
  pumpHlsReaders();
  const int video = videoStreamIndex_.load();
  // Changes the demuxer context outside hlsMutex_, so this method must not overlap a read on that
  // context.
  if (discardMainVideo && video >= 0) formatContext_->streams[video]->discard = AVDISCARD_ALL;
  finished.clear();
}

void RtmpPuller::pumpHlsReaders() {
  std::vector<AVPacket*> routed;
  {
    std::lock_guard<std::mutex> lock(hlsMutex_);
    if (hlsReadingStream_ < 0) return;
    // The current reader is drained only while the video queue is short; otherwise its own list
    // fills up and its thread waits.
    if (hlsPrimaryReader_ && packetQueueDurationMs(videoQueue_) <= kPrimaryPumpQueueMs) {
      for (int i = 0; i < kPrimaryPumpBatch; ++i) {
        AVPacket* packet = hlsPrimaryReader_->take();
        if (packet == nullptr) break;
        bytesReceived_.fetch_add(packet->size);
        if (routeHlsPacketLocked(packet, &routed)) {
          routed.push_back(packet);
        } else {
          av_packet_free(&packet);
        }
      }
    }
    for (int i = 0; i < kTargetPumpBatch && hlsTargetReader_; ++i) {
      double t = -1.0;
      if (!hlsTargetReader_->headTime(&t)) break;
      // The head stays in the reader until the current variant catches up. With the end at 12.00,
      // a head at 12.05 is taken and one at 12.20 waits, so the key frame needed for the join is
      // not thrown away early.
      if (hlsSwitchPoint_ >= 0 && t >= 0 && t > hlsSwitchPoint_ + kSpliceTolerance) break;
      AVPacket* packet = hlsTargetReader_->take();
      if (packet == nullptr) break;
      bytesReceived_.fetch_add(packet->size);
      if (!routeHlsPacketLocked(packet, &routed)) {
        av_packet_free(&packet);
        continue;
      }
      // The target joined: it is the video source from now on.
      routed.push_back(packet);
      // The old reader is retired before the target takes its place. The target pointer is then
      // null, which ends the loop, and later packets come through the primary branch.
      retireHlsReaderLocked(hlsPrimaryReader_);
      hlsPrimaryReader_ = std::move(hlsTargetReader_);
      hlsTargetReader_.reset();
      hlsReaderMode_ = true;
    }
  }
  for (AVPacket* packet : routed) {
    packetQueuePut(videoQueue_, packet);
    av_packet_free(&packet);
  }
}

// Returns -1 outside reader mode, where this test does not apply, 1 when reading should pause and
// 0 when it may go on.
int RtmpPuller::hlsReaderQueuesFull(int64_t limitMs) {
  double highest;
  double point;
  {
    std::lock_guard<std::mutex> lock(hlsMutex_);
    if (hlsReadingStream_ < 0 || !hlsReaderMode_) return -1;
    highest = hlsHighestReadTime_;
    point = hlsSwitchPoint_;
  }
  if (audioStreamIndex_.load() >= 0) {
    // Up to 25 audio packets never count as full, whatever their duration. Beyond that a duration
    // of 0 counts as full, so packets without usable durations cannot pile up without limit.
    if (packetQueueCount(audioQueue_) <= 25) return 0;
    const int64_t duration = packetQueueDurationMs(audioQueue_);
    return duration == 0 || duration > limitMs ? 1 : 0;
  }
  // With video routed up to 20.0 s, a main demuxer at 20.6 s is full and one at 20.4 s is not. An
  // unknown time on either side means not full.
  return highest >= 0 && point >= 0 && highest > point + kReaderLeadLimit ? 1 : 0;
}

void RtmpPuller::hlsEndOfInput() {
  std::vector<AVPacket*> routed;
  std::shared_ptr<HlsQualityReader> primary;
  {
    std::lock_guard<std::mutex> lock(hlsMutex_);
    if (hlsReadingStream_ < 0) return;
    // A target that has not joined yet never will; one that joined completes when it is shown.
    if (hlsSwitchStream_ >= 0) {
      PULL_LOG(LS_WARNING) << "HLS input ended while switching to " << hlsStatus_.targetId;
      failHlsSwitchLocked();
    }
    releaseHeldHlsPacketsLocked(&routed);
    // The copy keeps the reader alive while the lock is released between rounds.
    primary = hlsPrimaryReader_;
  }
  auto flush = [&] {
    for (AVPacket* packet : routed) {
      packetQueuePut(videoQueue_, packet);
      av_packet_free(&packet);
    }
    routed.clear();
  };
  flush();
  if (!primary) return;
  // The reader supplies the video to its end.
  int64_t idleSince = steadyNs();
  while (!stopRequested_.load() && !seekRequested_.load()) {
    bool moved = false;
    {
      std::lock_guard<std::mutex> lock(hlsMutex_);
      // The reader was retired or replaced in the meantime, so its remaining packets are no longer
      // wanted.
      if (hlsPrimaryReader_ != primary) return;
      while (AVPacket* packet = primary->take()) {
        moved = true;
        bytesReceived_.fetch_add(packet->size);
        if (routeHlsPacketLocked(packet, &routed)) {
          routed.push_back(packet);
        } else {
          av_packet_free(&packet);
        }
      }
    }
    flush();
    if (moved) {
      idleSince = steadyNs();
      continue;
    }
    if (primary->ended()) {
      // The reader may have queued its last packets between the failed take and this test. ended_
      // is set after the last push, so ended and empty together mean nothing more will come.
      if (primary->empty()) return;
      continue;
    }
    if (steadyNs() - idleSince > kEndDrainTimeoutNs) {
      PULL_LOG(LS_WARNING) << "HLS reader of variant " << primary->variantId() << " stalled at the end of input";
      std::lock_guard<std::mutex> lock(hlsMutex_);
      hlsStatus_.state = 3;
      retireHlsReaderLocked(hlsPrimaryReader_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// False tells the caller to drop the packet. Untagged packets pass, as no variant change can be
// read from them.
bool RtmpPuller::checkVideoVariantChange(AVPacket* packet) {
  const VariantTag* tag = variantTagOf(packet);
  if (tag == nullptr) return true;
  // hlsDecoderGeneration_ holds the generation whose decoder last failed to open. Its remaining
  // packets are skipped here, while packets of the shown variant with the same generation still
  // pass, which is how playback resumes after the fallback.
  if (tag->generation == hlsDecoderGeneration_ && tag->stream != hlsDecoderVariantStream_) return false;
  if (tag->stream != hlsDecoderVariantStream_) {
    // Pictures of the old variant first.
    decodeVideoPacket(nullptr);
    for (const std::shared_ptr<IVideoFrame>& frame : reorderBuffer_) submitDecodedPicture(frame);
    reorderBuffer_.clear();
    if (!openVideoDecoder(tag->parameters)) {
      // A drained libavcodec decoder accepts no more packets until it is flushed, and this one is
      // needed again for the shown variant.
      if (videoCodecContext_ != nullptr) avcodec_flush_buffers(videoCodecContext_);
      if (platformDecoder_) platformDecoder_->reset();
      hlsDecoderGeneration_ = tag->generation;
      // Picked up by applyHlsSelection, which alone opens readers and moves the routing back.
      hlsPendingFailureGeneration_.store(tag->generation);
      {
        std::lock_guard<std::mutex> lock(hlsMutex_);
        // A newer selection made in the meantime keeps its own state.
        if (tag->generation == hlsStatus_.generation) hlsStatus_.state = 3;
      }
      PULL_LOG(LS_WARNING) << "HLS variant " << tag->id << " cannot be decoded, staying on the shown one";
      return false;
    }
    hlsDecoderVariantStream_ = tag->stream;
  }
  hlsCurrentVariantId_.store(tag->id);
  hlsCurrentGeneration_.store(tag->generation);
  return true;
}

}  // namespace halvo::internal
