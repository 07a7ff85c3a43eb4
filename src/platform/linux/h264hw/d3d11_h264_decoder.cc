/*
 * Decodes H.264 NAL units through DXVA and outputs the pictures in display order. Decode pulls
 * units from the parser and passes slices to HandleSlice, which starts pictures and appends their
 * slice data. A picture is ended only when something behind it shows that it is complete: a slice
 * of another picture, a parameter set, a delimiter or the end of the input. FinishPicture then
 * updates the reference marks, outputs what is due and keeps the picture in dpb_ while it is still
 * needed. The prev_ fields carry numbering from one finished picture to the next, so pictures must
 * finish in decoding order.
 */
#include "platform/linux/h264hw/d3d11_h264_decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "api/make_ref_counted.h"
#include "rtc_base/checks.h"

namespace streamer::decoder {

using namespace halvo::internal;

namespace {

// ITU-T H.264 Table A-1: MaxDpbMbs by level_idc (9 stands for level 1b).
int32_t MaxDpbMbsForLevel(int32_t level) {
  // ProcessSps divides this by the picture size in macroblocks to get a capacity in frames. Level
  // 40 at 1920x1088 has 120 * 68 = 8160 macroblocks, and 32768 / 8160 gives 4 frames. An unlisted
  // level gives 0, which ProcessSps refuses.
  switch (level) {
    case 9: case 10: return 396;
    case 11: return 900;
    case 12: case 13: case 20: return 2376;
    case 21: return 4752;
    case 22: case 30: return 8100;
    case 31: return 18000;
    case 32: return 20480;
    case 40: case 41: return 32768;
    case 42: return 34816;
    case 50: return 110400;
    case 51: case 52: return 184320;
    case 60: case 61: case 62: return 696320;
    default: return 0;
  }
}

// Groups profiles by what ProcessSps lets through: classes 1, 2 and 4 must be 8-bit, class 5 may
// have any depth it knows, and classes 0 and 3 are refused. Unlisted values, 66 among them, fall
// into class 1.
int32_t ProfileClass(int32_t profile_idc) {
  switch (profile_idc) {
    case 83: return 0;
    case 77: return 2;
    case 86: return 3;
    case 100: return 4;
    case 244: return 5;
    default: return 1;
  }
}

// Order counts are computed in 64 bits and tested here before they are narrowed, so extreme
// offsets in a stream fail the picture instead of overflowing.
bool InInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

D3D11H264Decoder::D3D11H264Decoder() {
  // 0xFF is the DXVA mark for an unused reference entry. Zero would not do, because it names
  // surface 0.
  std::memset(ref_frame_list_, 0xFF, sizeof(ref_frame_list_));
  std::memset(field_order_cnt_list_, 0, sizeof(field_order_cnt_list_));
  std::memset(frame_num_list_, 0, sizeof(frame_num_list_));
}

D3D11H264Decoder::~D3D11H264Decoder() {
  // Pictures give their surfaces back while the queues still exist.
  current_picture_ = nullptr;
  dpb_.Clear();
}

// Presets two of the values ProcessSps compares with a new SPS. A match here does not prevent
// ConfigChanged by itself, since coded size, DPB capacity, profile class and colour are compared
// as well.
void D3D11H264Decoder::SetStreamConfig(int32_t chroma_sampling, int32_t bit_depth) {
  chroma_sampling_ = chroma_sampling;
  bit_depth_ = bit_depth;
}

void D3D11H264Decoder::SetStream(const VideoDecodeFrameInfo& info) {
  if (info.buffer)
    parser_.SetStream(info.buffer->data(), static_cast<int32_t>(info.buffer->size()));
  else
    parser_.SetStream(nullptr, 0);
}

// Drops the picture in progress and everything in dpb_ without output. Pictures still waiting for
// display are lost unless Flush ran before.
void D3D11H264Decoder::Reset() {
  current_picture_ = nullptr;
  current_nalu_.reset();
  current_slice_.reset();
  max_frame_num_ = 0;
  max_long_term_frame_idx_ = 0;
  max_num_reorder_frames_ = 0;
  current_sps_id_ = -1;
  current_pps_id_ = -1;
  prev_frame_num_ = -1;
  // With -1 a first picture whose frame_num is 0 is no gap, because (-1 + 1) % max_frame_num_ is
  // 0.
  prev_ref_frame_num_ = -1;
  prev_frame_num_offset_ = -1;
  prev_has_mmco5_ = false;
  prev_ref_has_mmco5_ = false;
  prev_ref_top_field_order_cnt_ = -1;
  prev_ref_pic_order_cnt_msb_ = -1;
  prev_ref_pic_order_cnt_lsb_ = -1;
  dpb_.Clear();
  parser_.Reset();
  recovery_frame_cnt_.reset();
  recovery_frame_num_.reset();
  visible_rect_.right = visible_rect_.left;
  visible_rect_.bottom = visible_rect_.top;
  used_for_reference_flags_ = 0;
  non_existing_frame_flags_ = 0;
  // Zero equals no depth that ProcessSps accepts, so unless SetStreamConfig sets it again, the
  // next accepted SPS counts as a change and Decode returns ConfigChanged even for the same
  // stream.
  bit_depth_ = 0;
}

void D3D11H264Decoder::TeardownDecoder() {
  Reset();
  D3D11VideoDecoderImpl::TeardownDecoder();
}

DecodeResult D3D11H264Decoder::Decode(const VideoDecodeFrameInfo& info) {
  auto fail = [this] {
    state_ = DecodeState::Error;
    return DecodeResult::Error;
  };
  while (true) {
    if (!current_nalu_) {
      current_nalu_ = std::make_unique<H264Nalu>();
      if (parser_.AdvanceToNextNalu(current_nalu_.get()) == ParseResult::EndOfStream) {
        current_nalu_.reset();
        // The end of the input also ends the picture, so an input must hold whole pictures. A
        // slice continuing the same picture in the next input would be taken as a new picture and
        // refused, as its first_mb_in_slice is not 0.
        return FinishPendingPicture() ? DecodeResult::NeedMoreData : DecodeResult::FinishFailed;
      }
    }
    switch (current_nalu_->nal_unit_type) {
      case 1:
        // After an error only an IDR slice (type 5) starts decoding again. After a reset a non-IDR
        // slice may start it too, provided a recovery point message came first and set
        // recovery_frame_cnt_.
        if (state_ == DecodeState::Error ||
            (state_ == DecodeState::AfterReset && !recovery_frame_cnt_)) {
          break;
        }
        [[fallthrough]];
      case 5: {
        const DecodeResult result = HandleSlice(info);
        if (result == DecodeResult::Error)
          return fail();
        break;
      }
      case 6: {
        std::vector<H264SeiMessage> messages;
        // SEI is supplemental and slices can be decoded without it, so a message that does not
        // parse is skipped and is no decode error.
        if (parser_.ParseSei(&messages) != ParseResult::Ok)
          break;
        for (const H264SeiMessage& message : messages) {
          if (message.payloadType != H264SeiMessage::kRecoveryPoint)
            continue;
          // Only the first recovery point before decoding starts is used. Once pictures are being
          // decoded, a new one must not hold back output in FinishPicture.
          if (state_ != DecodeState::AfterReset || recovery_frame_cnt_ || recovery_frame_num_)
            continue;
          const int32_t count = message.recovery_point.recovery_frame_cnt;
          recovery_frame_cnt_ = count;
          // Before the first picture MaxFrameNum is not known yet (0); the count is checked
          // against the picture's MaxFrameNum when that picture finishes.
          if (count < 0 || (max_frame_num_ > 0 && count >= max_frame_num_)) {
            current_nalu_.reset();
            return DecodeResult::Error;
          }
        }
        break;
      }
      case 7: {
        // The pending picture looks up its parameter sets by id while it finishes, so it has to be
        // done before the parser can replace a set with the same id.
        if (!FinishPendingPicture())
          return fail();
        int32_t sps_id = -1;
        if (parser_.ParseSps(&sps_id) != ParseResult::Ok)
          return fail();
        // The raw bytes are kept by id because SubmitSlice sends them along with the picture
        // parameters; the parsed form is not enough for that.
        sps_bytes_[sps_id].assign(current_nalu_->data, current_nalu_->data + current_nalu_->size);
        bool need_new_buffers = false;
        if (!ProcessSps(sps_id, &need_new_buffers))
          return fail();
        // Until an SPS has been accepted, HandleSlice passes over slices without an error. From
        // here on an IDR slice or a recovery point can start decoding.
        if (state_ == DecodeState::NeedStreamMetadata)
          state_ = DecodeState::AfterReset;
        if (need_new_buffers) {
          current_picture_ = nullptr;
          // The unit is dropped before returning, so the next Decode call reads on behind this SPS
          // instead of handling it a second time.
          current_nalu_.reset();
          return DecodeResult::ConfigChanged;
        }
        break;
      }
      case 8: {
        if (!FinishPendingPicture())
          return fail();
        int32_t pps_id = -1;
        if (parser_.ParsePps(&pps_id) != ParseResult::Ok)
          return fail();
        pps_bytes_[pps_id].assign(current_nalu_->data, current_nalu_->data + current_nalu_->size);
        break;
      }
      case 9:
      case 10:
      case 11:
        // Types 9, 10 and 11 are the access unit delimiter, end of sequence and end of stream.
        // None of them can stand inside a picture, so the pending one is complete.
        if (state_ == DecodeState::Decoding && !FinishPendingPicture())
          return fail();
        break;
      default:
        break;
    }
    current_nalu_.reset();
  }
}

bool D3D11H264Decoder::IsNewPicture(const H264SliceHeader& header) const {
  const D3D11H264Picture* pic = current_picture_.get();
  if (!pic)
    return true;
  // Slices of one picture agree in all these fields, so one difference is enough. A slice at
  // macroblock 0 also starts a picture, which separates neighbours that carry identical numbers.
  if (pic->frame_num != header.frame_num || current_pps_id_ != header.pic_parameter_set_id ||
      pic->nal_ref_idc != header.nal_ref_idc || pic->idr != header.idr_pic_flag ||
      (header.idr_pic_flag && pic->idr_pic_id != header.idr_pic_id) || header.first_mb_in_slice == 0) {
    return true;
  }
  const H264Sps* sps = parser_.GetSps(current_sps_id_);
  if (!sps || sps->pic_order_cnt_type != pic->pic_order_cnt_type)
    return false;
  // The order count matters when the first slice of the next picture is lost. Two non-reference
  // pictures can share frame_num and PPS id, and without this test a later slice of the second
  // would be added to the first.
  switch (sps->pic_order_cnt_type) {
    case 0:
      return pic->pic_order_cnt_lsb != header.pic_order_cnt_lsb ||
             pic->delta_pic_order_cnt_bottom != header.delta_pic_order_cnt_bottom;
    case 1:
      return pic->delta_pic_order_cnt0 != header.delta_pic_order_cnt0 ||
             pic->delta_pic_order_cnt1 != header.delta_pic_order_cnt1;
    default:
      return false;
  }
}

// Each step sets state_ and falls into the next, so a slice that succeeds passes through in one
// call and ends in Decoding. Later slices of a picture skip StartPicture, and an Error result
// makes Decode set the Error state.
DecodeResult D3D11H264Decoder::HandleSlice(const VideoDecodeFrameInfo& info) {
  if (state_ == DecodeState::NeedStreamMetadata)
    return DecodeResult::NeedMoreData;
  // Decode lets only IDR slices through in this state. The half-built picture and the old slice
  // header are dropped so that the IDR picture starts with a new header and a new surface.
  if (state_ == DecodeState::Error) {
    current_slice_.reset();
    current_picture_ = nullptr;
  }
  if (!current_slice_) {
    current_slice_ = std::make_unique<H264SliceHeader>();
    state_ = DecodeState::ParseHeader;
  }
  if (state_ == DecodeState::ParseHeader) {
    if (parser_.ParseSliceHeader(*current_nalu_, current_slice_.get()) != ParseResult::Ok)
      return DecodeResult::Error;
    state_ = DecodeState::CheckNewPicture;
  }
  if (state_ == DecodeState::CheckNewPicture) {
    if (IsNewPicture(*current_slice_)) {
      if (!FinishPendingPicture())
        return DecodeResult::Error;
      // A picture starts at macroblock 0; a lost first slice is not concealed here.
      if (current_slice_->first_mb_in_slice != 0)
        return DecodeResult::Error;
      if (current_slice_->idr_pic_flag) {
        // Order counts start again at an IDR picture, so older pictures have to go out before it
        // joins the sort in FinishPicture. Otherwise an old picture with count 40 would be shown
        // after the IDR picture with count 0.
        if (!OutputAllPending())
          return DecodeResult::Error;
        dpb_.Clear();
      }
    }
    state_ = DecodeState::EnsurePicture;
  }
  if (state_ == DecodeState::EnsurePicture) {
    bool created = false;
    if (!current_picture_) {
      current_picture_ = CreatePicture();
      if (!current_picture_)
        return DecodeResult::Error;
      created = true;
    }
    // Set again for each slice, so OutputPicture hands on the info that came with the picture's
    // last slice.
    current_picture_->frame_info = info;
    state_ = created ? DecodeState::StartPicture : DecodeState::SubmitSlice;
  }
  if (state_ == DecodeState::StartPicture) {
    if (!StartNewPicture(*current_slice_))
      return DecodeResult::Error;
    state_ = DecodeState::SubmitSlice;
  }
  if (state_ == DecodeState::SubmitSlice) {
    // Both ids were set by StartNewPicture. They also hold for the picture's later slices, because
    // IsNewPicture treats another PPS id as a new picture.
    const H264Pps* pps = parser_.GetPps(current_pps_id_);
    const H264Sps* sps = parser_.GetSps(current_sps_id_);
    if (!pps || !sps ||
        !SubmitSlice(*sps, *pps, *current_slice_, current_picture_.get(), current_nalu_->data,
                     current_nalu_->size)) {
      return DecodeResult::Error;
    }
    current_slice_.reset();
    state_ = DecodeState::Decoding;
  }
  return DecodeResult::NeedMoreData;
}

// Checks that the SPS can be decoded here and takes over its configuration. False means the SPS is
// refused; need_new_buffers is set when the surfaces no longer fit and the caller has to rebuild
// before decoding goes on.
bool D3D11H264Decoder::ProcessSps(int32_t sps_id, bool* need_new_buffers) {
  const H264Sps* sps = parser_.GetSps(sps_id);
  if (!sps)
    return false;
  *need_new_buffers = false;
  // Only streams made entirely of frames are handled. Field pictures and macroblock-adaptive
  // streams have this flag at 0.
  if (!sps->frame_mbs_only_flag)
    return false;
  const std::optional<H264Sps::Size> coded = sps->GetCodedSize();
  if (!coded || coded->width <= 0 || coded->height <= 0)
    return false;
  const int64_t width_mbs = coded->width / 16;
  const int64_t height_mbs = coded->height / 16;
  if (width_mbs * height_mbs > std::numeric_limits<int32_t>::max())
    return false;

  int32_t level = sps->level_idc;
  // Profiles 66 and 77 signal level 1b as level 11 plus constraint_set3_flag. Mapping it to 9
  // selects 396 macroblocks instead of the 900 of level 1.1.
  if ((sps->profile_idc == 66 || sps->profile_idc == 77) && level == 11 && sps->constraint_set3_flag)
    level = 9;
  const int32_t max_dpb_mbs = MaxDpbMbsForLevel(level);
  if (max_dpb_mbs == 0)
    return false;
  const int64_t max_dpb_frames = std::min<int64_t>(max_dpb_mbs / (width_mbs * height_mbs), H264Dpb::kMaxSize);
  const int64_t need = std::max(sps->max_num_ref_frames, sps->max_dec_frame_buffering);
  // A stream that needs more frames than its level allows is refused, so an accepted size equals
  // max_dpb_frames. Level 31 at 1280x720 has 80 * 45 = 3600 macroblocks and 18000 / 3600 = 5
  // frames: a need of 4 gives 5, a need of 6 fails. A picture too large for its level gives 0
  // frames and fails as well.
  const int64_t dpb_size = std::max(max_dpb_frames, need);
  if (dpb_size == 0 || dpb_size > max_dpb_frames)
    return false;

  const int32_t profile_class = ProfileClass(sps->profile_idc);
  // A single bit_depth_ describes luma and chroma together, so streams with two different depths
  // cannot be represented.
  if (sps->bit_depth_luma_minus8 != sps->bit_depth_chroma_minus8)
    return false;
  int32_t bit_depth;
  switch (sps->bit_depth_luma_minus8) {
    case 0: bit_depth = 8; break;
    case 2: bit_depth = 10; break;
    case 4: bit_depth = 12; break;
    case 6: bit_depth = 14; break;
    default: return false;
  }
  switch (profile_class) {
    case 1: case 2: case 4:
      if (bit_depth != 8)
        return false;
      break;
    case 5:
      break;
    default:
      return false;
  }

  const int32_t chroma_sampling = sps->GetChromaSampling();
  webrtc::ColorSpace color_space = sps->GetColorSpace().value_or(webrtc::ColorSpace(
      webrtc::ColorSpace::PrimaryID::kSMPTE170M, webrtc::ColorSpace::TransferID::kGAMMA22,
      webrtc::ColorSpace::MatrixID::kSMPTE170M, webrtc::ColorSpace::RangeID::kLimited));
  // An RGB matrix is kept only with chroma sampling 3. Otherwise the whole colour description is
  // replaced, not just the matrix, so that its parts still fit together.
  if (color_space.matrix() == webrtc::ColorSpace::MatrixID::kRGB && chroma_sampling != 3) {
    color_space = webrtc::ColorSpace(
        webrtc::ColorSpace::PrimaryID::kSMPTE170M, webrtc::ColorSpace::TransferID::kBT709,
        webrtc::ColorSpace::MatrixID::kSMPTE170M, webrtc::ColorSpace::RangeID::kLimited);
  }
  // A colour description with an invalid range does not count as a change, so it cannot force new
  // buffers by itself and color_space_ keeps its earlier value.
  const bool color_changed =
      color_space.range() != webrtc::ColorSpace::RangeID::kInvalid && !(color_space == color_space_);

  if (coded->width != coded_width_ || coded->height != coded_height_ ||
      static_cast<size_t>(dpb_size) != dpb_.MaxSize() || profile_class != profile_class_ ||
      bit_depth != bit_depth_ || chroma_sampling != chroma_sampling_ || color_changed) {
    // Waiting pictures belong to the old configuration and its surfaces. They go out, and dpb_ is
    // emptied, before the new values are stored and its capacity changes.
    if (!OutputAllPending())
      return false;
    dpb_.Clear();
    *need_new_buffers = true;
    profile_class_ = profile_class;
    bit_depth_ = bit_depth;
    chroma_sampling_ = chroma_sampling;
    coded_width_ = coded->width;
    coded_height_ = coded->height;
    color_space_ = color_space;
    dpb_.SetMaxSize(static_cast<size_t>(dpb_size));
  }

  // The visible rectangle is not part of the comparison above. A change of cropping alone needs no
  // new buffers and takes effect with the next picture, which copies the rectangle in
  // StartNewPicture.
  const std::optional<H264Sps::Rect> visible = sps->GetVisibleRect();
  if (visible)
    visible_rect_ = {visible->left, visible->top, visible->right, visible->bottom};
  else
    visible_rect_ = {};

  if (sps->vui_parameters_present_flag && sps->bitstream_restriction_flag) {
    max_num_reorder_frames_ = static_cast<size_t>(sps->max_num_reorder_frames);
    // The check comes after SetMaxSize so that it uses the new capacity. More reordered pictures
    // than dpb_ can hold is a contradiction, and the SPS is refused.
    if (max_num_reorder_frames_ > dpb_.MaxSize()) {
      max_num_reorder_frames_ = 0;
      return false;
    }
  } else {
    // Without the stream's word on reordering, pictures are shown as they finish until a B slice
    // shows that reordering happens.
    max_num_reorder_frames_ = slices_seen_ ? dpb_.MaxSize() : 0;
  }
  return true;
}

// Textures are allocated with the first picture, when the DPB size is known. PopDecodeFrame may
// take back the oldest delivered output that nobody took, so a slow consumer loses frames before
// the decoder runs out. With no frame at all the slice fails.
rtc::scoped_refptr<D3D11H264Picture> D3D11H264Decoder::CreatePicture() {
  if (!output_queue_ && !AllocateTextures(static_cast<uint32_t>(dpb_.MaxSize())))
    return nullptr;
  if (!surface_queue_)
    return nullptr;
  std::shared_ptr<D3D11TextureFrame> frame = surface_queue_->PopDecodeFrame();
  if (!frame)
    return nullptr;
  auto picture = rtc::make_ref_counted<D3D11H264Picture>(std::move(frame));
  picture->SetQueue(surface_queue_);
  return picture;
}

// Fills the current picture from its first slice header. The parameter sets and max_frame_num_
// come first because the number calculations need them, and gap fillers must be in dpb_ before
// SubmitFrameMetadata records the references.
bool D3D11H264Decoder::StartNewPicture(const H264SliceHeader& header) {
  current_pps_id_ = header.pic_parameter_set_id;
  const H264Pps* pps = parser_.GetPps(current_pps_id_);
  if (!pps)
    return false;
  current_sps_id_ = pps->seq_parameter_set_id;
  const H264Sps* sps = parser_.GetSps(current_sps_id_);
  if (!sps)
    return false;

  max_frame_num_ = 1 << (sps->log2_max_frame_num_minus4 + 4);
  if (header.idr_pic_flag)
    prev_ref_frame_num_ = 0;
  // frame_num may repeat the last reference picture's number or follow it, modulo max_frame_num_.
  // With a maximum of 16 and a previous number of 15, both 15 and 0 are continuous, while 2 leaves
  // a gap for 0 and 1.
  if (header.frame_num != prev_ref_frame_num_ &&
      header.frame_num != (prev_ref_frame_num_ + 1) % max_frame_num_) {
    if (!HandleFrameNumGap(header.frame_num))
      return false;
  }

  D3D11H264Picture* pic = current_picture_.get();
  pic->idr = header.idr_pic_flag;
  if (pic->idr)
    pic->idr_pic_id = header.idr_pic_id;
  if (header.field_pic_flag)
    return false;
  pic->field = H264Picture::Field::kFrame;
  pic->nal_ref_idc = header.nal_ref_idc;
  pic->ref = header.nal_ref_idc != 0;
  pic->frame_num = pic->pic_num = header.frame_num;
  pic->pic_order_cnt_type = sps->pic_order_cnt_type;
  if (sps->pic_order_cnt_type == 0) {
    pic->pic_order_cnt_lsb = header.pic_order_cnt_lsb;
    pic->delta_pic_order_cnt_bottom = header.delta_pic_order_cnt_bottom;
  } else if (sps->pic_order_cnt_type == 1) {
    pic->delta_pic_order_cnt0 = header.delta_pic_order_cnt0;
    pic->delta_pic_order_cnt1 = header.delta_pic_order_cnt1;
  }
  // A B slice refers to pictures that may be shown later, so the reorder depth rises to the whole
  // DPB. slices_seen_ keeps that depth for a later SPS that says nothing about reordering.
  if (header.IsBSlice()) {
    slices_seen_ = true;
    max_num_reorder_frames_ = std::max(max_num_reorder_frames_, dpb_.MaxSize());
  }
  if (!CalculatePicOrderCount(*sps, pic))
    return false;
  pic->long_term_reference_flag = header.long_term_reference_flag;
  pic->adaptive_ref_pic_marking_mode_flag = header.adaptive_ref_pic_marking_mode_flag;
  if (pic->adaptive_ref_pic_marking_mode_flag)
    std::memcpy(pic->ref_pic_marking, header.ref_pic_marking, sizeof(pic->ref_pic_marking));
  pic->visible_rect = visible_rect_;
  UpdatePicNums(pic->frame_num);
  return SubmitFrameMetadata(*sps, *pps, pic);
}

// Puts a placeholder reference into dpb_ for each skipped frame number, so that the sliding window
// drops the same old references as it would have with real pictures.
bool D3D11H264Decoder::HandleFrameNumGap(int32_t frame_num) {
  const H264Sps* sps = parser_.GetSps(current_sps_id_);
  if (!sps)
    return false;
  // Here the stream does not announce gaps, so the missing pictures were lost. No fillers are
  // made, and decoding goes on with the references at hand.
  if (!sps->gaps_in_frame_num_value_allowed_flag)
    return true;
  int32_t n = (prev_ref_frame_num_ + 1) % max_frame_num_;
  while (n != frame_num) {
    auto filler = rtc::make_ref_counted<H264Picture>();
    filler->nonexisting = true;
    filler->nal_ref_idc = 1;
    filler->frame_num = filler->pic_num = n;
    filler->adaptive_ref_pic_marking_mode_flag = false;
    filler->ref = true;
    filler->long_term_reference_flag = false;
    filler->field = H264Picture::Field::kFrame;
    filler->pic_order_cnt_type = sps->pic_order_cnt_type;
    if (!CalculatePicOrderCount(*sps, filler.get()))
      return false;
    UpdatePicNums(n);
    // This also moves prev_ref_frame_num_ and prev_frame_num_ on to n, so the next filler and the
    // real picture after it see consecutive numbers.
    if (!FinishPicture(filler))
      return false;
    n = (n + 1) % max_frame_num_;
  }
  return true;
}

// Computes the top and bottom order counts; the smaller one becomes pic_order_cnt, by which output
// is sorted. It reads the prev_ values, so it must run before FinishPicture replaces them with
// this picture's own.
bool D3D11H264Decoder::CalculatePicOrderCount(const H264Sps& sps, H264Picture* pic) {
  switch (pic->pic_order_cnt_type) {
    case 0: {
      int32_t prev_msb;
      int32_t prev_lsb;
      if (pic->idr) {
        prev_msb = prev_lsb = 0;
      } else if (prev_ref_has_mmco5_) {
        prev_msb = 0;
        prev_lsb = prev_ref_top_field_order_cnt_;
      } else {
        prev_msb = prev_ref_pic_order_cnt_msb_;
        prev_lsb = prev_ref_pic_order_cnt_lsb_;
      }
      const int32_t max_lsb = 1 << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
      int64_t msb;
      // The stream sends only the low part of the count, and a jump of about half its range means
      // a wrap. With max_lsb 16, going from 14 to 2 is a drop of 12, so msb grows by 16. Going
      // from 2 to 14 is a rise of 12, so the picture belongs to the cycle before and msb shrinks
      // by 16.
      if (pic->pic_order_cnt_lsb < prev_lsb && int64_t{prev_lsb} - pic->pic_order_cnt_lsb >= max_lsb / 2)
        msb = int64_t{prev_msb} + max_lsb;
      else if (pic->pic_order_cnt_lsb > prev_lsb && int64_t{pic->pic_order_cnt_lsb} - prev_lsb > max_lsb / 2)
        msb = int64_t{prev_msb} - max_lsb;
      else
        msb = prev_msb;
      const int64_t top = msb + pic->pic_order_cnt_lsb;
      const int64_t bottom = top + pic->delta_pic_order_cnt_bottom;
      if (!InInt32(msb) || !InInt32(top) || !InInt32(bottom))
        return false;
      pic->pic_order_cnt_msb = static_cast<int32_t>(msb);
      pic->top_field_order_cnt = static_cast<int32_t>(top);
      pic->bottom_field_order_cnt = static_cast<int32_t>(bottom);
      break;
    }
    case 1:
    case 2: {
      if (prev_has_mmco5_)
        prev_frame_num_offset_ = 0;
      // The offset counts the wraps of frame_num. With a maximum of 16, going from 15 to 0 raises
      // the offset by 16, and the sum of offset and frame_num continues at 16.
      int64_t frame_num_offset;
      if (pic->idr)
        frame_num_offset = 0;
      else if (prev_frame_num_ > pic->frame_num)
        frame_num_offset = int64_t{prev_frame_num_offset_} + max_frame_num_;
      else
        frame_num_offset = prev_frame_num_offset_;
      if (!InInt32(frame_num_offset))
        return false;
      pic->frame_num_offset = static_cast<int32_t>(frame_num_offset);
      // Type 2 means that output order is decoding order. Doubling leaves an odd slot for
      // non-reference pictures: at offset 0, reference frame 2 gets 4, a non-reference picture
      // with frame_num 3 gets 5, and reference frame 3 gets 6.
      if (pic->pic_order_cnt_type == 2) {
        int64_t temp;
        if (pic->idr)
          temp = 0;
        else if (pic->nal_ref_idc == 0)
          temp = 2 * (frame_num_offset + pic->frame_num) - 1;
        else
          temp = 2 * (frame_num_offset + pic->frame_num);
        if (!InInt32(temp))
          return false;
        pic->top_field_order_cnt = pic->bottom_field_order_cnt = static_cast<int32_t>(temp);
        break;
      }
      const int32_t cycle = sps.num_ref_frames_in_pic_order_cnt_cycle;
      int64_t abs_frame_num = cycle != 0 ? frame_num_offset + pic->frame_num : 0;
      if (pic->nal_ref_idc == 0 && abs_frame_num > 0)
        --abs_frame_num;
      int64_t expected = 0;
      if (abs_frame_num > 0) {
        if (cycle == 0)
          return false;
        // The stream gives a repeating cycle of expected steps between reference frames. With
        // steps 2 and 4 (6 per cycle) and abs_frame_num 5, two whole cycles have passed and
        // in_cycle is 0, so expected is 2 * 6 + 2 = 14.
        const int64_t cycle_count = (abs_frame_num - 1) / cycle;
        const int64_t in_cycle = (abs_frame_num - 1) % cycle;
        expected = cycle_count * sps.expected_delta_per_pic_order_cnt_cycle;
        for (int64_t i = 0; i <= in_cycle; ++i)
          expected += sps.offset_for_ref_frame[i];
      }
      if (pic->nal_ref_idc == 0)
        expected += sps.offset_for_non_ref_pic;
      const int64_t top = expected + pic->delta_pic_order_cnt0;
      const int64_t bottom = top + sps.offset_for_top_to_bottom_field + pic->delta_pic_order_cnt1;
      if (!InInt32(top) || !InInt32(bottom))
        return false;
      pic->top_field_order_cnt = static_cast<int32_t>(top);
      pic->bottom_field_order_cnt = static_cast<int32_t>(bottom);
      break;
    }
    default:
      return false;
  }
  pic->pic_order_cnt = std::min(pic->top_field_order_cnt, pic->bottom_field_order_cnt);
  return true;
}

// Numbers the references relative to the given frame_num. One with a higher number was coded
// before the counter wrapped and becomes negative: with a maximum of 16 and current number 2,
// reference 14 becomes -2 and so counts as older than reference 1. The sliding window and the
// marking operations rely on this.
void D3D11H264Decoder::UpdatePicNums(int32_t frame_num) {
  for (const auto& pic : dpb_.Pictures()) {
    if (!pic->ref)
      continue;
    if (pic->long_term) {
      pic->long_term_pic_num = pic->long_term_frame_idx;
    } else {
      pic->frame_num_wrap = pic->frame_num > frame_num ? pic->frame_num - max_frame_num_ : pic->frame_num;
      pic->pic_num = pic->frame_num_wrap;
    }
  }
}

// Having no picture counts as success, so callers can use this at any possible boundary. The
// remaining slice data must be submitted before EndFrame closes the frame, and only then is the
// picture marked, shown or stored.
bool D3D11H264Decoder::FinishPendingPicture() {
  if (!current_picture_)
    return true;
  if (!SubmitSliceData())
    return false;
  if (!EndFrame())
    return false;
  rtc::scoped_refptr<H264Picture> picture = std::move(current_picture_);
  current_picture_ = nullptr;
  return FinishPicture(std::move(picture));
}

// Carries out the stream's own reference marking, in order, until operation 0. Short-term targets
// are named by distance: for pic_num 10 and difference_of_pic_nums_minus1 2 the target is 10 - 3 =
// 7. A missing target ends the list, and operations already done stay in effect.
bool D3D11H264Decoder::ApplyMemoryManagementOps(H264Picture* pic) {
  for (int i = 0; i < 32; ++i) {
    const RefPicMarkingOp& op = pic->ref_pic_marking[i];
    switch (op.memory_management_control_operation) {
      case 0:
        return true;
      case 1: {
        H264Picture* target = dpb_.GetShortRefPicByPicNum(pic->pic_num - (op.difference_of_pic_nums_minus1 + 1));
        if (!target)
          return false;
        target->ref = false;
        break;
      }
      case 2: {
        H264Picture* target = dpb_.GetLongRefPicByLongTermPicNum(op.long_term_pic_num);
        if (!target)
          return false;
        target->ref = false;
        break;
      }
      case 3: {
        H264Picture* target = dpb_.GetShortRefPicByPicNum(pic->pic_num - (op.difference_of_pic_nums_minus1 + 1));
        if (!target)
          return false;
        // A long-term picture already holding the index is left alone.
        target->long_term = true;
        target->long_term_frame_idx = op.long_term_frame_idx;
        break;
      }
      case 4: {
        // The stream sends the limit plus one, so 0 gives -1 and every long-term reference in dpb_
        // loses its mark.
        max_long_term_frame_idx_ = op.max_long_term_frame_idx_plus1 - 1;
        for (const auto& p : dpb_.Pictures()) {
          if (p->ref && p->long_term && p->long_term_frame_idx > max_long_term_frame_idx_)
            p->ref = false;
        }
        break;
      }
      case 5:
        // Works like an IDR picture in the middle of the stream. The flag set on the picture
        // reaches the next order count calculation through prev_has_mmco5_ and
        // prev_ref_has_mmco5_.
        dpb_.MarkAllUnusedForRef();
        max_long_term_frame_idx_ = -1;
        pic->mem_mgmt_5 = true;
        break;
      case 6: {
        // The current picture becomes a long-term reference itself. Any earlier holder of the
        // index is released first, so that the index names one picture; the current one is not in
        // dpb_ yet and is not touched by the loop.
        for (const auto& p : dpb_.Pictures()) {
          if (p->ref && p->long_term && p->long_term_frame_idx == op.long_term_frame_idx)
            p->ref = false;
        }
        pic->ref = true;
        pic->long_term = true;
        pic->long_term_frame_idx = op.long_term_frame_idx;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// Marking comes first because it decides which pictures can leave dpb_; output and storing depend
// on the room that makes. Gap fillers take the same path as decoded pictures.
bool D3D11H264Decoder::FinishPicture(H264PicturePtr pic) {
  if (pic->ref) {
    if (pic->idr) {
      dpb_.MarkAllUnusedForRef();
      if (pic->long_term_reference_flag) {
        pic->long_term = true;
        pic->long_term_frame_idx = 0;
        max_long_term_frame_idx_ = 0;
      } else {
        pic->long_term = false;
        max_long_term_frame_idx_ = -1;
      }
    } else if (pic->adaptive_ref_pic_marking_mode_flag) {
      ApplyMemoryManagementOps(pic.get());
    } else if (const H264Sps* sps = parser_.GetSps(current_sps_id_)) {
      // Sliding window.
      const int max_refs = std::max(sps->max_num_ref_frames, 1);
      // Makes room for one more reference, as the new picture is not in dpb_ yet: with a limit of
      // 4 and 4 references, one is dropped. Long-term references are not candidates, so the loop
      // also ends when no short-term one is left.
      while (dpb_.CountRefPics() >= max_refs) {
        H264Picture* oldest = dpb_.GetLowestFrameNumWrapShortRefPic();
        if (!oldest)
          break;
        oldest->ref = false;
      }
    }
    // These follow reference pictures only, since type 0 order counts and the gap test are
    // relative to the last reference. The three values below are updated for non-reference
    // pictures too.
    prev_ref_has_mmco5_ = pic->mem_mgmt_5;
    prev_ref_top_field_order_cnt_ = pic->top_field_order_cnt;
    prev_ref_pic_order_cnt_msb_ = pic->pic_order_cnt_msb;
    prev_ref_pic_order_cnt_lsb_ = pic->pic_order_cnt_lsb;
    prev_ref_frame_num_ = pic->frame_num;
  }
  prev_frame_num_ = pic->frame_num;
  prev_has_mmco5_ = pic->mem_mgmt_5;
  prev_frame_num_offset_ = pic->frame_num_offset;

  dpb_.RemoveUnusedOutputted();

  if (recovery_frame_cnt_) {
    if (*recovery_frame_cnt_ >= max_frame_num_)
      return false;
    // Turns the distance into the frame_num from which pictures are shown. A count of 3 on
    // frame_num 14 with a maximum of 16 gives 17 % 16 = 1, so output is held back until the
    // picture numbered 1.
    recovery_frame_num_ = (*recovery_frame_cnt_ + pic->frame_num) % max_frame_num_;
    recovery_frame_cnt_.reset();
  }

  H264PictureVector candidates;
  dpb_.GetNotOutputtedPicsAppending(&candidates);
  candidates.push_back(pic);
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a->pic_order_cnt < b->pic_order_cnt; });

  size_t remaining = candidates.size();
  auto next = candidates.begin();
  // The lowest order count goes out first, as long as more pictures wait than may be reordered or
  // the new picture needs a place in a full dpb_. With a depth of 2 and counts 0, 8 and 4, the
  // arrival of the third sends out 0. A depth of 0 shows each picture as it finishes.
  while (remaining > max_num_reorder_frames_ ||
         (dpb_.IsFull() && (!pic->outputted || pic->ref) && remaining > 0)) {
    H264Picture* candidate = next->get();
    if (!recovery_frame_num_ || candidate->frame_num == *recovery_frame_num_) {
      recovery_frame_num_.reset();
      if (!OutputPicture(candidate))
        return false;
    }
    // Leaving dpb_ here frees a place and can end the loop's full condition. The candidates list
    // still holds a reference, so the pointer stays valid, and pic is left out because it has not
    // been stored yet.
    if (!candidate->ref && candidate != pic.get())
      dpb_.Remove(candidate);
    ++next;
    --remaining;
  }

  // A picture already shown and not used for reference needs no place. For the others, dpb_ can
  // still be full when its pictures are all held as references, and then the picture fails.
  if (!pic->outputted || pic->ref) {
    if (dpb_.IsFull())
      return false;
    dpb_.StorePicture(std::move(pic));
  }
  return true;
}

// The picture in progress is finished first so that it takes its place in the sort. Pictures stay
// in dpb_ after output, so callers clear it themselves.
bool D3D11H264Decoder::OutputAllPending() {
  if (!FinishPendingPicture())
    return false;
  H264PictureVector pending;
  dpb_.GetNotOutputtedPicsAppending(&pending);
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a->pic_order_cnt < b->pic_order_cnt; });
  for (const auto& pic : pending) {
    if (!OutputPicture(pic.get()))
      return false;
  }
  return true;
}

bool D3D11H264Decoder::OutputPicture(H264Picture* pic) {
  pic->outputted = true;
  D3D11H264Picture* d3d11 = pic->AsD3D11Picture();
  // A frame-number-gap filler has no surface: it counts as shown and delivers nothing, so
  // decoding goes on past the gap.
  if (!d3d11)
    return true;
  return OutputSurface(d3d11->FramePtr(), pic->frame_info);
}

bool D3D11H264Decoder::Flush() {
  if (OutputAllPending())
    dpb_.Clear();
  return true;
}

// --- Accelerator steps ---------------------------------------------------------------------------

bool D3D11H264Decoder::SubmitFrameMetadata(const H264Sps&, const H264Pps&, D3D11H264Picture* pic) {
  // The tables filled below record the references as they stand when the picture begins.
  // SubmitSlice copies them into the picture parameters with the first slice.
  if (!BeginFrame(pic->FramePtr()))
    return false;
  std::memset(ref_frame_list_, 0xFF, sizeof(ref_frame_list_));
  std::memset(field_order_cnt_list_, 0, sizeof(field_order_cnt_list_));
  std::memset(frame_num_list_, 0, sizeof(frame_num_list_));
  used_for_reference_flags_ = 0;
  non_existing_frame_flags_ = 0;
  const H264PictureVector& pictures = dpb_.Pictures();
  for (size_t i = 0; i < pictures.size(); ++i) {
    // The DXVA tables have 16 entries, so a larger dpb_ fails the picture instead of writing past
    // their end.
    if (i >= 16)
      return false;
    H264Picture* ref = pictures[i].get();
    D3D11H264Picture* d3d11 = ref->AsD3D11Picture();
    if (!ref->ref)
      continue;
    // Fillers have no surface: their entry keeps the "no picture" index and is flagged.
    const uint8_t index = d3d11 ? static_cast<uint8_t>(d3d11->SurfaceIndex() & 0x7F) : 0x7F;
    // The low seven bits hold the surface index and the top bit marks a long-term reference:
    // surface 5 held long-term is 0x85.
    ref_frame_list_[i].bPicEntry = static_cast<uint8_t>((ref->long_term ? 0x80 : 0) | index);
    field_order_cnt_list_[i][0] = ref->top_field_order_cnt;
    field_order_cnt_list_[i][1] = ref->bottom_field_order_cnt;
    frame_num_list_[i] = static_cast<uint16_t>(ref->long_term ? ref->long_term_pic_num : ref->frame_num);
    // Each entry has two bits, one per field, and a frame sets both: entry 2 adds 0x30.
    used_for_reference_flags_ |= 3u << (2 * i);
    non_existing_frame_flags_ |= (ref->nonexisting ? 1u : 0u) << i;
  }
  return true;
}

bool D3D11H264Decoder::SubmitSlice(const H264Sps& sps, const H264Pps& pps,
                                   const H264SliceHeader& header, H264Picture* picture,
                                   const uint8_t* nalu, int32_t nalu_size) {
  D3D11H264Picture* pic = picture ? picture->AsD3D11Picture() : nullptr;
  // While a picture parameter buffer is pending, further slices add only their bitstream, so the
  // header values below come from the slice that found none pending.
  if (!HasPendingBuffer(D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS)) {
    // Slice groups would need a macroblock map, which is not sent here, so such streams are
    // refused.
    if (pps.num_slice_groups_minus1 != 0 || !pic)
      return false;
    DXVA_PicParams_H264 params;
    std::memset(&params, 0, sizeof(params));
    params.wFrameWidthInMbsMinus1 = static_cast<uint16_t>(sps.pic_width_in_mbs_minus1);
    // Map units equal macroblock rows only because ProcessSps insists on frame_mbs_only_flag. A
    // coded height of 1088 gives 68 rows and the value 67.
    params.wFrameHeightInMbsMinus1 = static_cast<uint16_t>(sps.pic_height_in_map_units_minus1);
    params.CurrPic.Index7Bits = static_cast<uint8_t>(pic->SurfaceIndex() & 0x7F);
    params.CurrPic.AssociatedFlag = 0;
    params.num_ref_frames = static_cast<uint8_t>(sps.max_num_ref_frames);
    params.field_pic_flag = header.field_pic_flag;
    params.MbaffFrameFlag = sps.mb_adaptive_frame_field_flag && !header.field_pic_flag;
    params.residual_colour_transform_flag = sps.separate_colour_plane_flag;
    params.sp_for_switch_flag = header.sp_for_switch_flag;
    params.chroma_format_idc = static_cast<uint16_t>(sps.chroma_format_idc);
    params.RefPicFlag = pic->ref;
    params.constrained_intra_pred_flag = pps.constrained_intra_pred_flag;
    params.weighted_pred_flag = pps.weighted_pred_flag;
    params.weighted_bipred_idc = static_cast<uint16_t>(pps.weighted_bipred_idc);
    params.MbsConsecutiveFlag = 1;
    params.frame_mbs_only_flag = sps.frame_mbs_only_flag;
    params.transform_8x8_mode_flag = pps.transform_8x8_mode_flag;
    params.MinLumaBipredSize8x8Flag = sps.level_idc > 30;
    params.IntraPicFlag = header.IsISlice();
    params.bit_depth_luma_minus8 = static_cast<uint8_t>(sps.bit_depth_luma_minus8);
    params.bit_depth_chroma_minus8 = static_cast<uint8_t>(sps.bit_depth_chroma_minus8);
    params.Reserved16Bits = 3;
    params.StatusReportFeedbackNumber = 1;
    std::memcpy(params.RefFrameList, ref_frame_list_, sizeof(ref_frame_list_));
    std::memcpy(params.FieldOrderCntList, field_order_cnt_list_, sizeof(field_order_cnt_list_));
    std::memcpy(params.FrameNumList, frame_num_list_, sizeof(frame_num_list_));
    params.UsedForReferenceFlags = used_for_reference_flags_;
    params.NonExistingFrameFlags = static_cast<uint16_t>(non_existing_frame_flags_);
    params.CurrFieldOrderCnt[0] = pic->top_field_order_cnt;
    params.CurrFieldOrderCnt[1] = pic->bottom_field_order_cnt;
    params.pic_init_qs_minus26 = static_cast<int8_t>(pps.pic_init_qs_minus26);
    params.chroma_qp_index_offset = static_cast<int8_t>(pps.chroma_qp_index_offset);
    params.second_chroma_qp_index_offset = static_cast<int8_t>(pps.second_chroma_qp_index_offset);
    params.ContinuationFlag = 1;
    params.pic_init_qp_minus26 = static_cast<int8_t>(pps.pic_init_qp_minus26);
    params.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(pps.num_ref_idx_l0_default_active_minus1);
    params.num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(pps.num_ref_idx_l1_default_active_minus1);
    params.frame_num = static_cast<uint16_t>(pic->frame_num);
    params.log2_max_frame_num_minus4 = static_cast<uint8_t>(sps.log2_max_frame_num_minus4);
    params.pic_order_cnt_type = static_cast<uint8_t>(sps.pic_order_cnt_type);
    params.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(sps.log2_max_pic_order_cnt_lsb_minus4);
    params.delta_pic_order_always_zero_flag = sps.delta_pic_order_always_zero_flag;
    params.direct_8x8_inference_flag = sps.direct_8x8_inference_flag;
    params.entropy_coding_mode_flag = pps.entropy_coding_mode_flag;
    params.pic_order_present_flag = pps.bottom_field_pic_order_in_frame_present_flag;
    params.num_slice_groups_minus1 = static_cast<uint8_t>(pps.num_slice_groups_minus1);
    params.deblocking_filter_control_present_flag = pps.deblocking_filter_control_present_flag;
    params.redundant_pic_cnt_present_flag = pps.redundant_pic_cnt_present_flag;

    std::unique_ptr<ScopedD3D11DecoderBuffer> buffer =
        GetDecoderBuffer(D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS, sizeof(params));
    if (buffer->empty())
      return false;
    ScopedRandomAccessD3DInputBuffer record(std::move(buffer));
    std::memcpy(record.data(), &params, sizeof(params));
    if (!record.Commit())
      return false;

    // The parameter sets travel with the picture parameters, for backends that need the syntax.
    auto sps_bytes = sps_bytes_.find(sps.seq_parameter_set_id);
    auto pps_bytes = pps_bytes_.find(pps.pic_parameter_set_id);
    if (sps_bytes != sps_bytes_.end() && pps_bytes != pps_bytes_.end()) {
      static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
      // The 8 bytes are the two start codes: an SPS of 20 bytes and a PPS of 6 need 34.
      const uint32_t size =
          static_cast<uint32_t>(8 + sps_bytes->second.size() + pps_bytes->second.size());
      std::unique_ptr<ScopedD3D11DecoderBuffer> sets =
          GetDecoderBuffer(D3D11_VIDEO_DECODER_BUFFER_PARAMETER_SETS, size);
      // This buffer is optional. When none is available the picture goes on without it, but a
      // failed commit still fails the slice.
      if (!sets->empty()) {
        uint8_t* out = sets->data();
        std::memcpy(out, kStartCode, 4);
        std::memcpy(out + 4, sps_bytes->second.data(), sps_bytes->second.size());
        out += 4 + sps_bytes->second.size();
        std::memcpy(out, kStartCode, 4);
        std::memcpy(out + 4, pps_bytes->second.data(), pps_bytes->second.size());
        if (!sets->Commit(size))
          return false;
      }
    }
  }

  if (!HasPendingBuffer(D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX)) {
    DXVA_Qmatrix_H264 matrix;
    std::memset(&matrix, 0, sizeof(matrix));
    // A matrix in the PPS replaces the lists of the SPS as a whole; the two sources are not mixed.
    const bool from_pps = pps.pic_scaling_matrix_present_flag;
    for (int i = 0; i < 6; ++i)
      std::memcpy(matrix.bScalingLists4x4[i], from_pps ? pps.scaling_list4x4[i] : sps.scaling_list4x4[i], 16);
    for (int i = 0; i < 2; ++i)
      std::memcpy(matrix.bScalingLists8x8[i], from_pps ? pps.scaling_list8x8[i] : sps.scaling_list8x8[i], 64);
    std::unique_ptr<ScopedD3D11DecoderBuffer> buffer =
        GetDecoderBuffer(D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX, sizeof(matrix));
    if (buffer->empty())
      return false;
    ScopedRandomAccessD3DInputBuffer record(std::move(buffer));
    std::memcpy(record.data(), &matrix, sizeof(matrix));
    if (!record.Commit())
      return false;
  }

  // The first request for a bitstream buffer uses this size. It must be set before any slice
  // arrives, because a failed RTC_CHECK ends the process.
  RTC_CHECK(current_frame_size_ > 0u) << "m_current_frame_size > 0u";
  ScopedSequenceD3DInputBuffer* bitstream = BitstreamBuffer(current_frame_size_);
  if (!bitstream || bitstream->empty())
    return false;

  static constexpr uint8_t kStartCode[3] = {0, 0, 1};
  const uint8_t* data = nalu;
  uint64_t remaining = static_cast<uint64_t>(nalu_size);
  bool first = true;
  while (true) {
    // Read before the start code is written, so that the slice entry begins at the start code and
    // covers it.
    uint64_t offset = bitstream_buffer_->BytesWritten();
    uint32_t start_bytes = 0;
    if (first) {
      // Room for the start code and at least one byte of the unit: a start code alone at the end
      // of a buffer would be sent without a slice entry that covers it.
      if (bitstream_buffer_->BytesAvailable() < 4) {
        if (!EnsureBitstreamBuffer(static_cast<uint32_t>(nalu_size) + 3))
          return false;
        offset = 0;
      }
      bitstream_buffer_->Write(kStartCode, 3);
      start_bytes = 3;
    }
    if (bitstream_buffer_->BytesAvailable() == 0) {
      if (!EnsureBitstreamBuffer(static_cast<uint32_t>(remaining) + 3))
        return false;
      // The offset read above belongs to the previous buffer. The new one is empty, so the entry
      // starts at its beginning.
      offset = 0;
    }
    const uint64_t written = bitstream_buffer_->Write(data, remaining);
    data += written;
    remaining -= written;
    DXVA_Slice_H264_Short entry;
    entry.BSNALunitDataLocation = static_cast<uint32_t>(offset);
    entry.SliceBytesInBuffer = static_cast<uint32_t>(start_bytes + written);
    // Tells the driver how the unit was cut: 0 is whole, 1 the beginning, 2 the end and 3 a middle
    // piece. A 1000-byte unit with 603 bytes left in the buffer puts 3 + 600 bytes there with
    // value 1, and the other 400 go into the next buffer with value 2 if they fit.
    entry.wBadSliceChopping = static_cast<uint16_t>((remaining > 0 ? 1 : 0) + (first ? 0 : 2));
    slice_entries_.push_back(entry);
    first = false;
    if (remaining == 0)
      return true;
  }
}

}  // namespace streamer::decoder
