#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_H265_DECODER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_H265_DECODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "api/video/color_space.h"
#include "api/video/hdr_metadata.h"
#include "platform/linux/h264hw/codec_picture.h"
#include "platform/linux/h264hw/d3d11_h264_decoder.h"
#include "platform/linux/h264hw/d3d11_video_decoder_impl.h"
#include "platform/linux/h264hw/dxva_hevc.h"
#include "platform/linux/h264hw/h265_parser.h"

namespace streamer::decoder {

using H265PictureVector = std::vector<rtc::scoped_refptr<H265Picture>>;

// The H.265 decoded picture buffer. Decoding thread only.
class H265Dpb {
 public:
  void SetMaxNumPics(size_t max) { max_num_pics_ = max; }
  size_t MaxNumPics() const { return max_num_pics_; }
  size_t Size() const { return pictures_.size(); }
  bool IsFull() const { return pictures_.size() >= max_num_pics_; }
  void Clear() { pictures_.clear(); }
  void Store(rtc::scoped_refptr<H265Picture> picture, int32_t marking);
  void AppendPendingOutput(H265PictureVector* out) const;
  void AppendReferences(H265PictureVector* out) const;
  void RemoveUnused();
  H265Picture* FindByOrderCount(int32_t poc, int32_t marking);
  H265Picture* FindByOrderCountLsb(int32_t poc, int32_t mask, int32_t marking);
  int32_t CountReferences() const;
  void MarkAllUnused();
  const H265PictureVector& Pictures() const { return pictures_; }

 private:
  H265PictureVector pictures_;
  size_t max_num_pics_ = 0;
};

// The H.265 decoding core: picture order counts, reference picture sets and lists, the DPB's
// output and removal, and the DXVA HEVC short-slice submission through the shared decoder base.
// Pictures leave through the result callback, in output order, during Decode and Flush.
// Decoding thread only; no lock, no log.
class D3D11H265Decoder : public D3D11VideoDecoderImpl {
 public:
  enum State : int32_t {
    kInitial = 0,
    kBetweenSlices = 1,
    kHeaderHeld = 4,
    kNeedPicture = 5,
    kBeginPicture = 6,
    kSubmitSlice = 7,
    kError = 8,
  };

  D3D11H265Decoder();
  ~D3D11H265Decoder() override;

  void SetStream(const VideoDecodeFrameInfo& info);
  DecodeResult Decode(const VideoDecodeFrameInfo& info);
  // Outputs every pending picture; empties the DPB when that works. Always succeeds.
  bool Flush();
  void Reset();
  // Reset, then the DXVA side and the pools go too.
  void TeardownDecoder() override;

  // Restores the stream configuration a new video decoder was set up for.
  void SetStreamConfig(int32_t chroma_sampling, int32_t bit_depth, int32_t profile);
  void SetConfiguredColorSpace(std::optional<webrtc::ColorSpace> color_space) {
    configured_color_space_ = std::move(color_space);
  }
  int32_t ChromaSampling() const { return chroma_sampling_; }
  int32_t BitDepth() const { return bit_depth_; }
  int32_t Profile() const { return stream_profile_; }
  bool HasStreamConfig() const { return coded_width_ > 0 && coded_height_ > 0; }
  int32_t State() const { return state_; }
  const webrtc::ColorSpace& ColorSpace() const { return color_space_; }
  // The DXGI format of this stream's textures; unknown when no texture kind exists for it.
  halvo::internal::DXGI_FORMAT OutputFormat() const;

  // Observers for tests.
  const H265Dpb& Dpb() const { return dpb_; }
  const H265Parser& Parser() const { return parser_; }

 private:
  using H265PicturePtr = rtc::scoped_refptr<H265Picture>;

  DecodeResult HandleSlice(const VideoDecodeFrameInfo& info);
  bool ProcessPps(int32_t pps_id, bool* need_new_buffers);
  bool StartNewPicture(const H265SliceHeader& header);
  bool DeriveRpsOrderCounts(const H265Sps& sps, const H265SliceHeader& header, H265Picture* picture);
  bool BuildReferenceLists(const H265SliceHeader& header);
  bool PrepareDpb(const H265Sps& sps, H265Picture* picture);
  bool SubmitPictureMetadata(const H265Sps& sps, H265Picture* picture);
  bool SubmitSliceSegment(const H265Sps& sps, const H265Pps& pps, const H265SliceHeader& header,
                          H265Picture* picture);
  bool SubmitParameterSets(const H265Sps& sps, const H265Pps& pps);
  bool FinishPendingPicture();
  bool FinishPicture(H265PicturePtr picture);
  bool OutputAllPending();
  bool OutputPicture(H265Picture* picture);
  rtc::scoped_refptr<D3D11H265Picture> CreatePicture();
  bool AllocatePools();
  std::shared_ptr<D3D11TextureFrame> MakeFrame(rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture,
                                               uint32_t slice,
                                               rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoderOutputView> view);
  void ClearReferenceTable();

  H265Parser parser_;
  H265Dpb dpb_;
  std::unique_ptr<H265Nalu> current_nalu_;
  std::unique_ptr<H265SliceHeader> current_slice_;
  std::unique_ptr<H265SliceHeader> last_slice_;
  rtc::scoped_refptr<H265Picture> current_picture_;
  rtc::scoped_refptr<H265Picture> prev_tid0_picture_;
  // Raw parameter sets (NAL header included) by id, for backends that decode the coded syntax.
  std::map<int32_t, std::vector<uint8_t>> vps_bytes_;
  std::map<int32_t, std::vector<uint8_t>> sps_bytes_;
  std::map<int32_t, std::vector<uint8_t>> pps_bytes_;

  int32_t state_ = kInitial;
  int32_t bit_depth_ = 0;
  int32_t chroma_sampling_ = 0;
  int32_t stream_profile_ = 0;
  webrtc::ColorSpace color_space_;
  std::optional<webrtc::ColorSpace> configured_color_space_;
  int32_t max_pic_order_cnt_lsb_ = 0;
  bool first_picture_ = true;
  bool prev_irap_no_rasl_output_flag_ = true;
  int32_t current_sps_id_ = -1;
  int32_t current_pps_id_ = -1;

  int32_t poc_st_curr_before_[16] = {};
  int32_t poc_st_curr_after_[16] = {};
  int32_t poc_st_foll_[16] = {};
  int32_t poc_lt_curr_[16] = {};
  int32_t poc_lt_foll_[16] = {};
  int32_t num_poc_st_curr_before_ = 0;
  int32_t num_poc_st_curr_after_ = 0;
  int32_t num_poc_st_foll_ = 0;
  int32_t num_poc_lt_curr_ = 0;
  int32_t num_poc_lt_foll_ = 0;
  bool curr_delta_poc_msb_present_flag_[16] = {};
  bool foll_delta_poc_msb_present_flag_[16] = {};

  H265PictureVector ref_pic_set_st_curr_before_;
  H265PictureVector ref_pic_set_st_curr_after_;
  H265PictureVector ref_pic_set_lt_curr_;
  H265PictureVector ref_pic_set_;
  H265PictureVector ref_pic_list0_;
  H265PictureVector ref_pic_list1_;

  std::optional<webrtc::HdrMetadata> hdr_metadata_;

  uint8_t ref_pic_list_[15];
  int32_t pic_order_cnt_val_list_[15] = {};
  std::map<int32_t, int32_t> poc_to_index_;
  bool scaling_list_enabled_ = false;
  bool range_extension_ = false;
  uint32_t status_report_feedback_number_ = 1;
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_H265_DECODER_H_
