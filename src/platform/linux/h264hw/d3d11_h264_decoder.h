#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_H264_DECODER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_H264_DECODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "api/video/color_space.h"
#include "platform/linux/h264hw/codec_picture.h"
#include "platform/linux/h264hw/d3d11_video_decoder_impl.h"
#include "platform/linux/h264hw/h264_dpb.h"
#include "platform/linux/h264hw/h264_parser.h"

namespace streamer::decoder {

enum class DecodeState {
  NeedStreamMetadata = 0,
  Decoding = 1,
  AfterReset = 2,
  ParseHeader = 3,
  CheckNewPicture = 4,
  EnsurePicture = 5,
  StartPicture = 6,
  SubmitSlice = 7,
  Error = 8,
};

enum class DecodeResult {
  Error = 1,
  ConfigChanged = 2,
  NeedMoreData = 3,
  FinishFailed = 5,
};

// The H.264 decoding core: walks the NAL units of each access unit, keeps the DPB, computes
// picture order counts and picture numbers, marks reference pictures, decides the output order
// (bumping) and drives the decode accelerator through its DXVA base. Pictures leave through the
// result callback, in output order, during Decode and Flush. Decoding thread only; no lock, no log.
class D3D11H264Decoder : public D3D11VideoDecoderImpl {
 public:
  D3D11H264Decoder();
  ~D3D11H264Decoder() override;

  void SetStream(const VideoDecodeFrameInfo& info);
  DecodeResult Decode(const VideoDecodeFrameInfo& info);
  // Outputs every pending picture; empties the DPB when that works. Always succeeds.
  bool Flush();
  void Reset();
  // Reset, then the DXVA side goes too.
  void TeardownDecoder() override;

  // Stream configuration as the front reads it for a new video decoder.
  void SetStreamConfig(int32_t chroma_sampling, int32_t bit_depth);
  int32_t ChromaSampling() const { return chroma_sampling_; }
  int32_t BitDepth() const { return bit_depth_; }
  bool HasStreamConfig() const { return coded_width_ > 0 && coded_height_ > 0; }
  // The stream's colour space; pictures are output under the one they were decoded with.
  const webrtc::ColorSpace& ColorSpace() const { return color_space_; }
  DecodeState State() const { return state_; }
  void SetState(DecodeState state) { state_ = state; }

  // Observers for tests.
  const H264Dpb& Dpb() const { return dpb_; }
  size_t MaxNumReorderFrames() const { return max_num_reorder_frames_; }
  std::optional<int32_t> RecoveryFrameCount() const { return recovery_frame_cnt_; }

 private:
  using H264PicturePtr = rtc::scoped_refptr<H264Picture>;

  DecodeResult HandleSlice(const VideoDecodeFrameInfo& info);
  bool ProcessSps(int32_t sps_id, bool* need_new_buffers);
  bool StartNewPicture(const H264SliceHeader& header);
  bool HandleFrameNumGap(int32_t frame_num);
  bool CalculatePicOrderCount(const H264Sps& sps, H264Picture* picture);
  void UpdatePicNums(int32_t frame_num);
  bool FinishPendingPicture();
  bool FinishPicture(H264PicturePtr picture);
  bool ApplyMemoryManagementOps(H264Picture* picture);
  bool OutputAllPending();
  bool OutputPicture(H264Picture* picture);
  rtc::scoped_refptr<D3D11H264Picture> CreatePicture();
  bool IsNewPicture(const H264SliceHeader& header) const;

  // Accelerator steps.
  bool SubmitFrameMetadata(const H264Sps& sps, const H264Pps& pps, D3D11H264Picture* picture);
  bool SubmitSlice(const H264Sps& sps, const H264Pps& pps, const H264SliceHeader& header,
                   H264Picture* picture, const uint8_t* nalu, int32_t nalu_size);

  H264Parser parser_;
  H264Dpb dpb_;
  std::unique_ptr<H264Nalu> current_nalu_;
  std::unique_ptr<H264SliceHeader> current_slice_;
  rtc::scoped_refptr<D3D11H264Picture> current_picture_;
  // Raw parameter sets (NAL header included) by id, for backends that decode the coded syntax.
  std::map<int32_t, std::vector<uint8_t>> sps_bytes_;
  std::map<int32_t, std::vector<uint8_t>> pps_bytes_;

  DecodeState state_ = DecodeState::NeedStreamMetadata;
  int32_t current_sps_id_ = -1;
  int32_t current_pps_id_ = -1;

  int32_t max_frame_num_ = 0;
  int32_t max_long_term_frame_idx_ = 0;
  size_t max_num_reorder_frames_ = 0;
  bool slices_seen_ = false;  // a B slice was met

  int32_t prev_frame_num_ = -1;
  int32_t prev_ref_frame_num_ = -1;
  int32_t prev_frame_num_offset_ = -1;
  bool prev_has_mmco5_ = false;
  bool prev_ref_has_mmco5_ = false;
  int32_t prev_ref_top_field_order_cnt_ = -1;
  int32_t prev_ref_pic_order_cnt_msb_ = -1;
  int32_t prev_ref_pic_order_cnt_lsb_ = -1;

  std::optional<int32_t> recovery_frame_cnt_;
  std::optional<int32_t> recovery_frame_num_;

  int32_t bit_depth_ = 0;
  int32_t chroma_sampling_ = 0;
  int32_t profile_class_ = -1;
  webrtc::ColorSpace color_space_;

  halvo::internal::DXVA_PicEntry_H264 ref_frame_list_[16];
  int32_t field_order_cnt_list_[16][2];
  uint16_t frame_num_list_[16];
  uint32_t used_for_reference_flags_ = 0;
  uint32_t non_existing_frame_flags_ = 0;
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_H264_DECODER_H_
