#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_CHROMIUM_H265_DECODER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_CHROMIUM_H265_DECODER_H_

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
#include "platform/linux/h264hw/d3d11_chromium_h264_decoder.h"
#include "platform/linux/h264hw/d3d11_h265_decoder.h"
#include "streaming/video/video_decoder.h"

namespace halvo::internal {

// H.265 through the decode accelerator layer: turns hvcC or Annex B input into access units,
// drives the H.265 decoding core and hands each output picture on as an NV12 or P010 texture
// frame, directly over the core's output texture or as a copy in a pool (4:4:4 pictures are
// converted into the pool). Every operation runs on the caller's thread and frames are delivered
// there, inside decode and flush; frames may be released on any thread.
class D3D11ChromiumH265Decoder : public IVideoDecoder {
 public:
  D3D11ChromiumH265Decoder();
  ~D3D11ChromiumH265Decoder() override;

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
  const char* name() const override { return "D3D11-ChromiumH265"; }

  bool hvccMode() const { return hvcc_mode_; }
  int32_t nalLengthSize() const { return nal_length_size_; }
  int32_t bitDepth() const { return bit_depth_; }
  // Output frames made over the core's own textures that are still alive.
  int directFramesInFlight() const { return direct_in_flight_->load(); }
  // Observer for tests.
  const streamer::decoder::D3D11H265Decoder* core() const { return core_.get(); }

 private:
  using OutputTuple = std::tuple<std::error_code, streamer::decoder::VideoDecodeFrameInfo,
                                 rtc::scoped_refptr<streamer::decoder::OutputNativeFrameBuffer>>;

  bool chooseDevice();
  bool parseHvcc(const uint8_t* data, unsigned size);
  std::error_code decodeBuffer(const streamer::decoder::VideoDecodeFrameInfo& info, bool key_frame,
                               bool recreated);
  bool recreateDecoder();
  void onOutput(OutputTuple output);
  // Reports a picture the front could not hand on, with the exact timestamp of its input.
  void reportDropped(const streamer::decoder::VideoDecodeFrameInfo& info);
  std::shared_ptr<D3D11TextureFrame> copyToPool(streamer::decoder::D3D11TextureFrame* texture,
                                                uint32_t source_slice, DXGI_FORMAT format, int left,
                                                int top, int right, int bottom, int64_t timestamp);

  rtc::scoped_refptr<ID3D11Device> device_;
  std::shared_ptr<D3D11ScratchCache> scratch_;
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
  const RendererDeviceInfo* shared_device_ = nullptr;
  std::mutex* context_lock_ = nullptr;
  std::unique_ptr<streamer::decoder::D3D11H265Decoder> core_;
  std::shared_ptr<D3D11NV12TexturePool> pool_;
  bool hvcc_mode_ = false;
  int32_t nal_length_size_ = 4;
  int32_t bit_depth_ = 8;
  std::vector<uint8_t> parameter_sets_;
  int64_t last_input_timestamp_ = 0;
  bool initialized_ = false;
  bool resetting_ = false;
  int32_t size_changes_logged_ = 0;
  int32_t pool_exhaustions_ = 0;
  std::shared_ptr<std::atomic<int32_t>> direct_in_flight_;
  int32_t last_output_width_ = 0;
  int32_t last_output_height_ = 0;
  DXGI_FORMAT last_output_format_ = DXGI_FORMAT_UNKNOWN;
  int64_t frames_delivered_ = 0;
  FrameDroppedCallback dropped_callback_;
  // Exact input timestamps by input buffer, newest last (the cores carry milliseconds only).
  std::deque<std::pair<const void*, int64_t>> input_timestamps_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_CHROMIUM_H265_DECODER_H_
