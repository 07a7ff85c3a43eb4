/*
 * Turns interleaved 16-bit PCM of any block length into raw AAC LC access units. setTypes has to
 * succeed first, since it opens the encoder and builds the converter and the FIFO. processInput
 * converts to planar float and queues the samples, encodeAvailable cuts them into whole encoder
 * frames, and sendFrame encodes these and collects the packets in outputs_, from which
 * processOutput takes them in order. drain pads and flushes what is left, then reopens the encoder
 * with the same types.
 */
#include "platform/linux/mf/aac_encode_transform.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace halvo::internal::mf {

std::unique_ptr<AacEncodeTransform> AacEncodeTransform::create() {
  if (!avcodec_find_encoder_by_name("aac"))
    return nullptr;
  return std::unique_ptr<AacEncodeTransform>(new AacEncodeTransform());
}

AacEncodeTransform::~AacEncodeTransform() {
  // These calls accept null, so a transform whose setTypes never ran can be destroyed too.
  av_audio_fifo_free(fifo_);
  swr_free(&resampler_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

int AacEncodeTransform::setTypes(int sampleRate, int channels, int bitrate) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec || sampleRate <= 0 || channels <= 0)
    return -EINVAL;
  avcodec_free_context(&context_);
  context_ = avcodec_alloc_context3(codec);
  packet_ = packet_ ? packet_ : av_packet_alloc();
  frame_ = frame_ ? frame_ : av_frame_alloc();
  if (!context_ || !packet_ || !frame_)
    return -ENOMEM;
  context_->sample_rate = sampleRate;
  context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&context_->ch_layout, channels);
  context_->bit_rate = bitrate;
  context_->profile = FF_PROFILE_AAC_LOW;
  // One tick per sample: pts values are plain sample counts, which sendFrame relies on when it
  // computes times.
  context_->time_base = AVRational{1, sampleRate};
  // Without a global header the encoder still fills extradata with the AudioSpecificConfig.
  context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int result = avcodec_open2(context_, codec, nullptr);
  if (result < 0)
    return result;

  swr_free(&resampler_);
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  result = swr_alloc_set_opts2(&resampler_, &layout, AV_SAMPLE_FMT_FLTP, sampleRate, &layout, AV_SAMPLE_FMT_S16,
                               sampleRate, 0, nullptr);
  av_channel_layout_uninit(&layout);
  if (result < 0 || (result = swr_init(resampler_)) < 0)
    return result;
  av_audio_fifo_free(fifo_);
  // Two encoder frames are only the starting size; av_audio_fifo_write grows the FIFO for longer
  // inputs.
  fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, context_->frame_size * 2);
  if (!fifo_)
    return -ENOMEM;
  sampleRate_ = sampleRate;
  channels_ = channels;
  bitrate_ = bitrate;
  // Base time and sample count restart together, so the next input's time belongs to sample 0.
  haveBase_ = false;
  samplesSent_ = 0;
  outputs_.clear();
  return 0;
}

std::vector<uint8_t> AacEncodeTransform::userData() const {
  std::vector<uint8_t> data(12, 0);
  // AAC LC's configuration is its first two bytes; FFmpeg appends an SBR sync extension that the
  // platform's user data does not carry.
  if (context_ && context_->extradata && context_->extradata_size >= 2) {
    data.push_back(context_->extradata[0]);
    data.push_back(context_->extradata[1]);
  }
  return data;
}

int AacEncodeTransform::processInput(const int16_t* pcm, int frames, int64_t sampleTime) {
  if (!context_ || !pcm || frames <= 0)
    return -EINVAL;
  // Only the first time after setTypes is used. Later output times follow from the number of
  // samples, so a gap between input times does not show in the output.
  if (!haveBase_) {
    haveBase_ = true;
    baseTime_ = sampleTime;
  }
  // One block holds the channels back to back. With 2 channels and 480 frames it has 960 floats,
  // and channel 1 starts at index 480.
  std::vector<float> planes(static_cast<size_t>(frames) * channels_);
  std::vector<uint8_t*> out(static_cast<size_t>(channels_));
  for (int c = 0; c < channels_; ++c)
    out[c] = reinterpret_cast<uint8_t*>(planes.data() + static_cast<size_t>(c) * frames);
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm)};
  const int converted = swr_convert(resampler_, out.data(), frames, in, frames);
  if (converted < 0)
    return converted;
  if (av_audio_fifo_write(fifo_, reinterpret_cast<void**>(out.data()), converted) < converted)
    return -ENOMEM;
  return encodeAvailable(false);
}

int AacEncodeTransform::sendFrame(AVFrame* frame) {
  int result = avcodec_send_frame(context_, frame);
  if (result < 0)
    return result;
  // One frame may yield no packet or several, so packets are read until the encoder has none left.
  // A null frame starts the flush, which ends with AVERROR_EOF.
  while ((result = avcodec_receive_packet(context_, packet_)) == 0) {
    Output output;
    output.data.assign(packet_->data, packet_->data + packet_->size);
    // Sample times follow the input: the encoder's priming delay is taken out again.
    const int64_t samples = packet_->pts + context_->initial_padding;
    // At 48000 Hz, pts -1024 with a padding of 1024 gives baseTime_ itself, and pts 0 gives 1024 *
    // 10000000 / 48000 = 213333 units later. Working from the total count keeps rounding errors
    // from adding up.
    output.sampleTime = baseTime_ + samples * 10000000 / sampleRate_;
    output.duration = static_cast<int64_t>(packet_->duration) * 10000000 / sampleRate_;
    outputs_.push_back(std::move(output));
    av_packet_unref(packet_);
  }
  return result == AVERROR(EAGAIN) || result == AVERROR_EOF ? 0 : result;
}

int AacEncodeTransform::encodeAvailable(bool final) {
  const int frameSize = context_->frame_size;
  // With a frame size of 1024 and 1500 samples queued, a normal call encodes one frame and leaves
  // 476; a final call also encodes those 476, followed by 548 zeros.
  while (av_audio_fifo_size(fifo_) >= frameSize || (final && av_audio_fifo_size(fifo_) > 0)) {
    // The encoder may still hold a reference to the previous buffer, so each round allocates a new
    // one.
    av_frame_unref(frame_);
    frame_->nb_samples = frameSize;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = sampleRate_;
    av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
    int result = av_frame_get_buffer(frame_, 0);
    if (result < 0)
      return result;
    const int available = av_audio_fifo_size(fifo_);
    const int take = available < frameSize ? available : frameSize;
    av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), take);
    for (int c = 0; c < channels_ && take < frameSize; ++c)
      std::memset(frame_->data[c] + static_cast<size_t>(take) * sizeof(float), 0,
                  static_cast<size_t>(frameSize - take) * sizeof(float));
    frame_->pts = samplesSent_;
    samplesSent_ += frameSize;
    result = sendFrame(frame_);
    if (result < 0)
      return result;
  }
  return 0;
}

bool AacEncodeTransform::processOutput(Output* out) {
  if (outputs_.empty())
    return false;
  *out = std::move(outputs_.front());
  outputs_.pop_front();
  return true;
}

int AacEncodeTransform::drain() {
  if (!context_)
    return -EINVAL;
  int result = encodeAvailable(true);
  if (result >= 0)
    result = sendFrame(nullptr);
  // A drained encoder takes no more input; a fresh one continues the stream.
  std::deque<Output> pending = std::move(outputs_);
  // setTypes clears outputs_, which is why the finished access units are moved aside before it and
  // put back after it, even if reopening fails.
  const int reopened = setTypes(sampleRate_, channels_, bitrate_);
  outputs_ = std::move(pending);
  return result < 0 ? result : reopened;
}

}  // namespace halvo::internal::mf
