/*
 * Finds H.264 and HEVC encoders and drives them through libavcodec. enumerateVideoEncoders
 * describes what can run, probing DRM render nodes for the hardware kind, and activate builds a
 * transform from such a description. The common base opens the codec in setTypes, which must
 * precede input, copies each NV12 picture into a reusable frame, submits it and hands out packets.
 * Subclasses add their settings in configure, and the VA-API one also moves pictures to the GPU in
 * upload. It changes its bitrate by reopening, and the old encoder's last packets then wait in
 * pending_.
 */
#include "platform/linux/mf/video_encode_transform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/linux/gpu/drm_adapters.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <va/va.h>
#include <va/va_drm.h>
}

namespace halvo::internal::mf {
namespace {

// Holds the replacement that findEncodeRenderNode prefers to real probing; an empty function means
// there is none.
struct ProbeSeam {
  std::mutex mutex;  // guards probe
  EncodeEntryPointProbe probe;
};

ProbeSeam& probeSeam() {
  // Never deleted, so calls made during static destruction at exit still find a live mutex.
  static ProbeSeam* seam = new ProbeSeam();
  return *seam;
}

bool profileHasEncode(VADisplay display, VAProfile profile) {
  const int max = vaMaxNumEntrypoints(display);
  if (max <= 0)
    return false;
  // vaQueryConfigEntrypoints takes no array size, so the array must have room for the display's
  // maximum.
  std::vector<VAEntrypoint> entrypoints(static_cast<size_t>(max));
  int count = 0;
  if (vaQueryConfigEntrypoints(display, profile, entrypoints.data(), &count) != VA_STATUS_SUCCESS)
    return false;
  for (int i = 0; i < count; ++i) {
    // Either the normal or the low-power slice encoder will do, as a driver may offer just one of
    // them for a profile.
    if (entrypoints[i] == VAEntrypointEncSlice || entrypoints[i] == VAEntrypointEncSliceLP)
      return true;
  }
  return false;
}

bool nodeOffersEncode(const std::string& node, bool hevc) {
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool found = false;
  VADisplay display = vaGetDisplayDRM(fd);
  int major = 0, minor = 0;
  if (display && vaInitialize(display, &major, &minor) == VA_STATUS_SUCCESS) {
    const VAProfile profiles[] = {VAProfileH264ConstrainedBaseline, VAProfileH264Main, VAProfileH264High};
    if (hevc) {
      found = profileHasEncode(display, VAProfileHEVCMain);
    } else {
      // One H.264 profile with an encode entry point is enough; after the first hit the || skips
      // further queries.
      for (VAProfile profile : profiles)
        found = found || profileHasEncode(display, profile);
    }
    vaTerminate(display);
  }
  // The display uses the descriptor without owning it, so it stays open until vaTerminate is done.
  close(fd);
  return found;
}

std::string probeRenderNodes(bool hevc, uint64_t adapterLuid) {
  std::vector<std::string> nodes;
  const std::vector<GpuAdapter> adapters = enumerateGpuAdapters();
  for (const GpuAdapter& adapter : adapters) {
    // A LUID of 0 means no preference. If adapters on renderD128 and renderD129 are listed and the
    // LUID is the second one's, the order becomes renderD129, renderD128, then the nodes added
    // below.
    if (adapterLuid != 0 && adapter.luid == adapterLuid)
      nodes.insert(nodes.begin(), adapter.renderNode);
    else
      nodes.push_back(adapter.renderNode);
  }
  // DRM render nodes use the minors 128 to 191. This adds those that the adapter list lacks, after
  // the listed ones and without duplicates.
  for (int minor = 128; minor < 192; ++minor) {
    const std::string node = "/dev/dri/renderD" + std::to_string(minor);
    if (std::find(nodes.begin(), nodes.end(), node) == nodes.end())
      nodes.push_back(node);
  }
  for (const std::string& node : nodes) {
    if (access(node.c_str(), F_OK) == 0 && nodeOffersEncode(node, hevc))
      return node;
  }
  return std::string();
}

// Shared by both kinds: an opened codec context, one reusable frame and packet.
class AvcodecTransform : public VideoEncodeTransform {
 public:
  AvcodecTransform(const AVCodec* codec, std::string name) : codec_(codec), name_(std::move(name)) {}
  ~AvcodecTransform() override {
    av_frame_free(&frame_);
    av_frame_free(&hwFrame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
    av_buffer_unref(&hwDevice_);
  }

  std::string friendlyName() const override { return name_; }

  // Serves the first opening and every reopening: the codec context is built anew, while packet_
  // and the frame_ object are kept. A negative result can come from allocation, configure, the
  // opening itself or the picture buffer.
  int setTypes(const VideoTransformTypes& types) override {
    avcodec_free_context(&context_);
    context_ = avcodec_alloc_context3(codec_);
    packet_ = packet_ ? packet_ : av_packet_alloc();
    frame_ = frame_ ? frame_ : av_frame_alloc();
    if (!context_ || !packet_ || !frame_)
      return -ENOMEM;
    // Stored before configure runs, because the VA-API version sizes its surfaces from types_.
    types_ = types;
    // The encoders' start-up notes (capabilities, profile) are not worth the process's stderr.
    context_->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
    context_->width = types.width;
    context_->height = types.height;
    // Ticks of 100 nanoseconds let sampleTime serve as the pts without conversion; at 30 pictures
    // per second, neighbours are about 333333 ticks apart.
    context_->time_base = AVRational{1, 10000000};
    context_->framerate = AVRational{types.frameRate, 1};
    context_->gop_size = types.gopSize;
    context_->max_b_frames = 0;
    // Constant bitrate: the buffer holds one second at the mean rate, and follows it.
    context_->bit_rate = types.bitrate;
    context_->rc_max_rate = types.bitrate;
    context_->rc_buffer_size = types.bitrate;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->sample_aspect_ratio = AVRational{1, 1};
    context_->field_order = AV_FIELD_PROGRESSIVE;
    // Pixel format, private options and hardware frames are read when the codec opens, so
    // configure has to run before avcodec_open2.
    const int configured = configure();
    if (configured < 0)
      return configured;
    const int opened = avcodec_open2(context_, codec_, nullptr);
    if (opened < 0)
      return opened;
    // A reopen gives the picture new buffers: the old ones go first.
    av_frame_unref(frame_);
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = types.width;
    frame_->height = types.height;
    return av_frame_get_buffer(frame_, 0);
  }

  int processInput(const uint8_t* y, int strideY, const uint8_t* uv, int strideUV, int64_t sampleTime,
                   bool forceKeyFrame) override {
    if (!context_)
      return -EINVAL;
    // The encoder may still reference the last picture's buffer. This call then gives frame_ a
    // buffer of its own, so that the copy below does not change a picture being encoded.
    int result = av_frame_make_writable(frame_);
    if (result < 0)
      return result;
    for (int row = 0; row < types_.height; ++row)
      std::memcpy(frame_->data[0] + row * frame_->linesize[0], y + row * strideY, types_.width);
    // NV12 interleaves U and V at half resolution, so this plane has half the rows but the same
    // bytes per row: 1280x720 takes 720 rows of 1280 bytes, then 360 rows of 1280.
    for (int row = 0; row < types_.height / 2; ++row)
      std::memcpy(frame_->data[1] + row * frame_->linesize[1], uv + row * strideUV, types_.width);
    frame_->pts = sampleTime;
    frame_->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    AVFrame* submitted = frame_;
    // Only a configure that created a device leads to an upload, which redirects `submitted` to
    // the GPU copy. Otherwise the frame in system memory is submitted as it is.
    if (hwDevice_) {
      result = upload(&submitted);
      if (result < 0)
        return result;
    }
    result = avcodec_send_frame(context_, submitted);
    // The picture was not taken. The caller has to collect output and then pass the same picture
    // again.
    if (result == AVERROR(EAGAIN))
      return kNotAccepting;
    return result < 0 ? result : 0;
  }

  int processOutput(std::vector<uint8_t>& out, bool* cleanPoint) override {
    // Packets saved by reopen are older than anything from the current encoder, so they leave
    // first to keep stream order.
    if (!pending_.empty()) {
      out.insert(out.end(), pending_.front().bytes.begin(), pending_.front().bytes.end());
      *cleanPoint = pending_.front().key;
      pending_.pop_front();
      return 0;
    }
    if (!context_)
      return -EINVAL;
    const int result = avcodec_receive_packet(context_, packet_);
    // End of stream, which a drained encoder reports, also counts as no output rather than as a
    // failure.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
      return kNeedMoreInput;
    if (result < 0)
      return result;
    out.insert(out.end(), packet_->data, packet_->data + packet_->size);
    *cleanPoint = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(packet_);
    return 0;
  }

  void setMeanBitrate(uint32_t bitrate) override {
    // libx264 reconfigures itself before the next picture when the context's rates change.
    if (context_) {
      context_->bit_rate = bitrate;
      context_->rc_max_rate = bitrate;
      context_->rc_buffer_size = static_cast<int>(bitrate);
    }
  }

  // A flushed encoder refuses further pictures until setTypes opens a new one.
  void drain() override {
    if (!context_)
      return;
    if (avcodec_send_frame(context_, nullptr) < 0)
      return;
    while (avcodec_receive_packet(context_, packet_) == 0)
      av_packet_unref(packet_);
  }

 protected:
  struct Packet {
    std::vector<uint8_t> bytes;
    bool key = false;
  };

  // Runs inside setTypes, after the common fields are set and before the codec opens; a negative
  // result ends setTypes.
  virtual int configure() = 0;
  // Called only when hwDevice_ is set. An override points `submitted` at the frame the encoder
  // should get, which must stay alive until it has been sent.
  virtual int upload(AVFrame** /*submitted*/) { return 0; }

  // Opens the encoder again with `types`; the pictures the old one still held come out first.
  int reopen(const VideoTransformTypes& types) {
    // setTypes frees the context along with any output still inside, so the encoder is flushed and
    // its packets are copied to pending_ before that call.
    if (context_ && avcodec_send_frame(context_, nullptr) == 0) {
      while (avcodec_receive_packet(context_, packet_) == 0) {
        pending_.push_back({std::vector<uint8_t>(packet_->data, packet_->data + packet_->size),
                            (packet_->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet_);
      }
    }
    // This is a virtual call: for VaapiTransform it also resets the picture count and the wanted
    // bitrate.
    return setTypes(types);
  }

  std::deque<Packet> pending_;

  const AVCodec* codec_;
  std::string name_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* hwFrame_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVBufferRef* hwDevice_ = nullptr;
  VideoTransformTypes types_;
};

class X264Transform final : public AvcodecTransform {
 public:
  using AvcodecTransform::AvcodecTransform;

 private:
  int configure() override {
    context_->pix_fmt = AV_PIX_FMT_NV12;
    // Zero leaves the number of threads to the encoder.
    context_->thread_count = 0;
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    // Turns off lookahead and frame threading, so a picture's packet does not wait for later
    // pictures.
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context_->priv_data, "profile", "baseline", 0);
    av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    return 0;
  }
};

// Keeps two rates: types_.bitrate is the one given to the encoder at opening, wantedBitrate_ the
// latest request. processInput compares them before each picture and decides whether to reopen.
class VaapiTransform final : public AvcodecTransform {
 public:
  VaapiTransform(const AVCodec* codec, std::string name, std::string node, bool hevc)
      : AvcodecTransform(codec, std::move(name)), node_(std::move(node)), hevc_(hevc) {}

  int setTypes(const VideoTransformTypes& types) override {
    framesSinceOpen_ = 0;
    wantedBitrate_ = types.bitrate;
    return AvcodecTransform::setTypes(types);
  }

  // FFmpeg's VA-API encoders fix their rate control when opened, so a new rate takes a reopen,
  // which starts with a key frame: a lower rate at the next picture, a higher one at the next key
  // frame that is due anyway.
  void setMeanBitrate(uint32_t bitrate) override { wantedBitrate_ = static_cast<int>(bitrate); }

  int processInput(const uint8_t* y, int strideY, const uint8_t* uv, int strideUV, int64_t sampleTime,
                   bool forceKeyFrame) override {
    if (context_ && wantedBitrate_ != types_.bitrate) {
      // With 4000000 in use and a GOP of 60, a request for 2000000 reopens at this very picture.
      // One for 6000000 waits for a forced key frame or for a picture count that is a multiple of
      // 60, and 0 right after opening counts too. With a GOP size of 0, a higher rate waits for a
      // forced key frame.
      const bool keyDue = forceKeyFrame || (types_.gopSize > 0 && framesSinceOpen_ % types_.gopSize == 0);
      if (wantedBitrate_ < types_.bitrate || keyDue) {
        VideoTransformTypes types = types_;
        types.bitrate = wantedBitrate_;
        const int reopened = reopen(types);
        if (reopened < 0)
          return reopened;
      }
    }
    const int result = AvcodecTransform::processInput(y, strideY, uv, strideUV, sampleTime, forceKeyFrame);
    // Counts accepted pictures only; one answered with kNotAccepting comes again and would be
    // counted twice.
    if (result == 0)
      ++framesSinceOpen_;
    return result;
  }

 private:
  int configure() override {
    // On a reopen the old device reference has to go first, as the create call overwrites the
    // pointer.
    av_buffer_unref(&hwDevice_);
    int result = av_hwdevice_ctx_create(&hwDevice_, AV_HWDEVICE_TYPE_VAAPI, node_.c_str(), nullptr, 0);
    if (result < 0)
      return result;
    // Describes the pool of GPU surfaces that upload draws from: VA-API surfaces of the picture's
    // size with NV12 content.
    AVBufferRef* frames = av_hwframe_ctx_alloc(hwDevice_);
    if (!frames)
      return -ENOMEM;
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
    framesContext->format = AV_PIX_FMT_VAAPI;
    framesContext->sw_format = AV_PIX_FMT_NV12;
    framesContext->width = types_.width;
    framesContext->height = types_.height;
    framesContext->initial_pool_size = 8;
    result = av_hwframe_ctx_init(frames);
    // The codec context gets a reference of its own, so the local one is released on success and
    // failure alike.
    if (result >= 0)
      context_->hw_frames_ctx = av_buffer_ref(frames);
    av_buffer_unref(&frames);
    if (result < 0)
      return result;
    context_->pix_fmt = AV_PIX_FMT_VAAPI;
    av_opt_set(context_->priv_data, "rc_mode", "CBR", 0);
    // Baseline as the other transform: the only baseline profile VA-API encodes is the constrained one.
    if (!hevc_)
      av_opt_set(context_->priv_data, "profile", "constrained_baseline", 0);
    return 0;
  }

  int upload(AVFrame** submitted) override {
    // Drops only this class's reference to the previous surface; the encoder holds its own for as
    // long as it needs the picture.
    av_frame_free(&hwFrame_);
    hwFrame_ = av_frame_alloc();
    if (!hwFrame_)
      return -ENOMEM;
    int result = av_hwframe_get_buffer(context_->hw_frames_ctx, hwFrame_, 0);
    if (result >= 0)
      result = av_hwframe_transfer_data(hwFrame_, frame_, 0);
    if (result < 0)
      return result;
    // The transfer copies pixels only. Without these two lines the encoder would lose the
    // picture's time and the key frame request.
    hwFrame_->pts = frame_->pts;
    hwFrame_->pict_type = frame_->pict_type;
    *submitted = hwFrame_;
    return 0;
  }

  std::string node_;
  bool hevc_;
  int wantedBitrate_ = 0;
  int64_t framesSinceOpen_ = 0;
};

}  // namespace

std::string findEncodeRenderNode(bool hevc, uint64_t adapterLuid) {
  EncodeEntryPointProbe probe;
  {
    ProbeSeam& seam = probeSeam();
    std::lock_guard<std::mutex> lock(seam.mutex);
    // Copied under the lock and called outside it, so a slow probe does not block others and a
    // probe may itself replace the probe without deadlock.
    probe = seam.probe;
  }
  return probe ? probe(hevc) : probeRenderNodes(hevc, adapterLuid);
}

// Passing an empty function brings the real probing back.
void setEncodeEntryPointProbeForTest(EncodeEntryPointProbe probe) {
  ProbeSeam& seam = probeSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  seam.probe = std::move(probe);
}

// Gives one entry or none. Hardware needs both a node that encodes and the VA-API encoder in
// libavcodec; software HEVC yields an empty list.
std::vector<VideoTransformInfo> enumerateVideoEncoders(bool hardware, bool hevc, uint64_t adapterLuid) {
  std::vector<VideoTransformInfo> found;
  if (hardware) {
    const char* codecName = hevc ? "hevc_vaapi" : "h264_vaapi";
    const std::string node = findEncodeRenderNode(hevc, adapterLuid);
    if (!node.empty() && avcodec_find_encoder_by_name(codecName))
      found.push_back({hevc ? "VA-API HEVC Encoder" : "VA-API H264 Encoder", true, hevc, node});
  } else if (!hevc && avcodec_find_encoder_by_name("libx264")) {
    found.push_back({"x264 H264 Encoder", false, false, std::string()});
  }
  return found;
}

// Looks up the codec but opens nothing, so a render node that cannot be used shows up as an error
// from setTypes. Null means the codec is missing or software HEVC was asked for.
std::unique_ptr<VideoEncodeTransform> VideoEncodeTransform::activate(const VideoTransformInfo& info) {
  if (info.hardware) {
    const AVCodec* codec = avcodec_find_encoder_by_name(info.hevc ? "hevc_vaapi" : "h264_vaapi");
    if (!codec)
      return nullptr;
    return std::make_unique<VaapiTransform>(codec, info.friendlyName, info.renderNode, info.hevc);
  }
  const AVCodec* codec = info.hevc ? nullptr : avcodec_find_encoder_by_name("libx264");
  if (!codec)
    return nullptr;
  return std::make_unique<X264Transform>(codec, info.friendlyName);
}

}  // namespace halvo::internal::mf
