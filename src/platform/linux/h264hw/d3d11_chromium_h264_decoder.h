#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_CHROMIUM_H264_DECODER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_CHROMIUM_H264_DECODER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "api/scoped_refptr.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/d3d11_texture_pool.h"
#include "platform/linux/h264hw/d3d11_h264_decoder.h"
#include "streaming/video/video_decoder.h"

namespace halvo::internal {

// What a decoding core is set up with.
struct DxvaDecoderConfig {
  int32_t coded_width = 0;
  int32_t coded_height = 0;
  int32_t visible_width = 0;
  int32_t visible_height = 0;
  int32_t codec = 1;  // 1 H264, 2 H265, 3 VP8, 4 VP9, 5 AV1
  int32_t chroma_format = 1;  // 1 4:2:0, 3 4:4:4
  int32_t bit_depth = 8;
  streamer::decoder::D3D11VideoDecoderImpl::ResultCallback output_callback;
  rtc::scoped_refptr<ID3D11Device> device;
  bool own_device = true;
};

// Picks the decoder profile and configuration for `config` on its device and gives the core its
// video decoder. 0 on success, 11 (SetupFailed) when no usable decoder exists.
std::error_code setUpDxvaDecoder(streamer::decoder::D3D11VideoDecoderImpl* core,
                                 const DxvaDecoderConfig& config);

// H.264 through the decode accelerator layer: turns avcC or Annex B input into access units,
// drives the decoding core and hands each output picture on as a texture frame, directly over the
// core's output texture or as a copy in an NV12 pool. Every operation runs on the caller's thread
// and frames are delivered there, inside decode and flush; frames may be released on any thread.
class D3D11ChromiumH264Decoder : public IVideoDecoder {
 public:
  D3D11ChromiumH264Decoder();
  ~D3D11ChromiumH264Decoder() override;

  // Set by the factory before initialize: decode on that device (the renderer's), or on a device
  // of our own when null.
  void setSharedDevice(const RendererDeviceInfo* info) { shared_device_ = info; }

  bool initialize(int codec_id, int width, int height, const uint8_t* extradata,
                  unsigned extradata_size) override;
  bool decode(const uint8_t* data, int size, int64_t timestamp) override;
  void release() override;
  void reset() override;
  void flush() override;
  void setCallback(FrameDroppedCallback callback) override { dropped_callback_ = std::move(callback); }
  const char* name() const override { return "D3D11-ChromiumH264"; }
  bool needsSoftwareFallback() const override { return software_fallback_; }

  // Output frames made over the core's own textures that are still alive.
  int directFramesInFlight() const { return direct_in_flight_->load(); }

 private:
  using OutputTuple = std::tuple<std::error_code, streamer::decoder::VideoDecodeFrameInfo,
                                 rtc::scoped_refptr<streamer::decoder::OutputNativeFrameBuffer>>;

  bool chooseDevice();
  bool parseAvcc(const uint8_t* data, unsigned size);
  std::error_code decodeBuffer(const streamer::decoder::VideoDecodeFrameInfo& info, bool key_frame,
                               bool recreated);
  bool recreateDecoder();
  void onOutput(OutputTuple output);
  // Reports a picture the front could not hand on, with the exact timestamp of its input.
  void reportDropped(const streamer::decoder::VideoDecodeFrameInfo& info);
  std::shared_ptr<D3D11TextureFrame> copyToPool(streamer::decoder::D3D11TextureFrame* texture,
                                                uint32_t source_slice, int left, int top, int right,
                                                int bottom, int64_t timestamp);

  bool software_fallback_ = false;
  rtc::scoped_refptr<ID3D11Device> device_;
  std::shared_ptr<D3D11ScratchCache> scratch_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
  const RendererDeviceInfo* shared_device_ = nullptr;
  std::mutex* context_lock_ = nullptr;
  std::unique_ptr<streamer::decoder::D3D11H264Decoder> core_;
  std::shared_ptr<D3D11NV12TexturePool> pool_;
  bool avcc_mode_ = false;
  int32_t nal_length_size_ = 4;
  std::vector<uint8_t> parameter_sets_;
  int32_t coded_width_ = 0;
  int32_t coded_height_ = 0;
  int64_t last_input_timestamp_ = 0;
  bool initialized_ = false;
  bool resetting_ = false;
  int32_t size_changes_logged_ = 0;
  int32_t pool_exhaustions_ = 0;
  std::shared_ptr<std::atomic<int32_t>> direct_in_flight_;
  int32_t last_output_width_ = 0;
  int32_t last_output_height_ = 0;
  int64_t frames_delivered_ = 0;
  FrameDroppedCallback dropped_callback_;
  // Exact input timestamps by input buffer, newest last (the cores carry milliseconds only).
  std::deque<std::pair<const void*, int64_t>> input_timestamps_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_CHROMIUM_H264_DECODER_H_
