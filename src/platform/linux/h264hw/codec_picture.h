#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_CODEC_PICTURE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_CODEC_PICTURE_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "api/video/color_space.h"
#include "api/video/hdr_metadata.h"
#include "platform/linux/h264hw/d3d11_frame_queue.h"
#include "platform/linux/h264hw/decoder_texture_frame.h"
#include "platform/linux/h264hw/h264_parser.h"
#include "platform/linux/h264hw/video_decode_frame_info.h"
#include "rtc_base/ref_count.h"

namespace streamer::decoder {

class D3D11H264Picture;

// What every codec keeps per decoded picture. Reference counted (made as
// rtc::RefCountedObject); lives on the decoding thread.
class CodecPicture : public rtc::RefCountInterface {
 public:
  struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
  };

  Rect visible_rect;
  VideoDecodeFrameInfo frame_info;
  webrtc::ColorSpace color_space;
  std::optional<webrtc::HdrMetadata> hdr_metadata;

 protected:
  ~CodecPicture() override = default;
};

// The decoding state of one H.264 picture, as the DPB, picture order count and reference marking
// need it. Frame-number-gap fillers are plain H264Pictures without a surface.
class H264Picture : public CodecPicture {
 public:
  enum class Field { kFrame, kTop, kBottom };

  virtual D3D11H264Picture* AsD3D11Picture() { return nullptr; }

  int32_t pic_order_cnt_type = 0;
  int32_t top_field_order_cnt = 0;
  int32_t bottom_field_order_cnt = 0;
  int32_t pic_order_cnt = 0;
  int32_t pic_order_cnt_msb = 0;
  int32_t pic_order_cnt_lsb = 0;
  int32_t delta_pic_order_cnt_bottom = 0;
  int32_t delta_pic_order_cnt0 = 0;
  int32_t delta_pic_order_cnt1 = 0;

  int32_t pic_num = 0;
  int32_t long_term_pic_num = 0;
  int32_t frame_num = 0;
  int32_t frame_num_offset = 0;
  int32_t frame_num_wrap = 0;
  int32_t long_term_frame_idx = 0;

  int32_t nal_ref_idc = 0;
  bool idr = false;
  int32_t idr_pic_id = 0;
  bool ref = false;
  bool long_term = false;
  bool outputted = false;
  bool mem_mgmt_5 = false;
  bool nonexisting = false;
  Field field = Field::kFrame;

  bool long_term_reference_flag = false;
  bool adaptive_ref_pic_marking_mode_flag = false;
  RefPicMarkingOp ref_pic_marking[32] = {};

  int32_t dpb_position = 0;

 protected:
  ~H264Picture() override = default;
};

using D3D11SurfaceQueue = D3D11FrameQueue<D3D11TextureFrame>;

// An H.264 picture bound to the decode surface the hardware decodes it into. When it dies its
// surface goes back to the decode-surface queue, if that queue still exists.
class D3D11H264Picture : public H264Picture {
 public:
  explicit D3D11H264Picture(std::shared_ptr<D3D11TextureFrame> frame);

  void SetQueue(std::weak_ptr<D3D11SurfaceQueue> queue) { queue_ = std::move(queue); }
  D3D11H264Picture* AsD3D11Picture() override { return this; }
  std::shared_ptr<D3D11TextureFrame> Frame() const { return frame_; }
  D3D11TextureFrame* FramePtr() const { return frame_.get(); }
  // The index the DXVA structures use for this picture.
  uint32_t SurfaceIndex() const { return frame_ ? frame_->ArraySlice() : 0; }

 protected:
  ~D3D11H264Picture() override;

 private:
  std::shared_ptr<D3D11TextureFrame> frame_;
  std::weak_ptr<D3D11SurfaceQueue> queue_;
};

class D3D11H265Picture;

// The decoding state of one H.265 picture, as the picture order count, the reference picture set
// and the DPB's output process need it.
class H265Picture : public CodecPicture {
 public:
  // Reference markings.
  enum : int32_t {
    kNoReference = 0,
    kStCurrBefore = 1,
    kStCurrAfter = 2,
    kStFoll = 3,
    kLtCurr = 4,
    kLtFoll = 5,
  };

  virtual D3D11H265Picture* AsD3D11Picture() { return nullptr; }

  int32_t nal_unit_type = 0;
  bool irap_pic = false;
  bool no_rasl_output_flag = false;
  bool pic_output_flag = true;
  bool valid_for_prev_tid0_pic = false;
  bool first_picture = false;
  bool processed = false;
  int32_t slice_pic_order_cnt_lsb = 0;
  int32_t pic_order_cnt_msb = 0;
  int32_t pic_order_cnt_val = 0;
  int32_t ref = kNoReference;
  bool outputted = false;
  int32_t pic_latency_count = 0;

 protected:
  ~H265Picture() override = default;
};

// An H.265 picture bound to its decode-pool texture frame; the frame goes back to the pool when
// the picture dies, if the pool still exists.
class D3D11H265Picture : public H265Picture {
 public:
  explicit D3D11H265Picture(std::shared_ptr<D3D11TextureFrame> frame);

  void SetQueue(std::weak_ptr<D3D11SurfaceQueue> queue) { queue_ = std::move(queue); }
  D3D11H265Picture* AsD3D11Picture() override { return this; }
  std::shared_ptr<D3D11TextureFrame> Frame() const { return frame_; }
  D3D11TextureFrame* FramePtr() const { return frame_.get(); }
  uint32_t SurfaceIndex() const { return frame_ ? frame_->ArraySlice() : 0; }

 protected:
  ~D3D11H265Picture() override;

 private:
  std::shared_ptr<D3D11TextureFrame> frame_;
  std::weak_ptr<D3D11SurfaceQueue> queue_;
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_CODEC_PICTURE_H_
