/*
 * Decodes an H.265 stream on a D3D11 video decoder. Decode pulls NAL units from the parser;
 * parameter sets may change the configuration, while slices pass through HandleSlice, whose state_
 * lets a later call resume at a unit it still holds. The first slice segment of a picture derives
 * its order count, reference set and DPB room; then each segment is copied into accelerator
 * buffers. FinishPendingPicture closes a picture before its successor or a new parameter set is
 * handled, and bumping copies decode surfaces into a separate output pool for delivery in
 * order-count order. H265Dpb owns the markings and output flags that both stages rely on.
 */
#include "platform/linux/h264hw/d3d11_h265_decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "api/make_ref_counted.h"
#include "rtc_base/checks.h"

namespace streamer::decoder {

using namespace halvo::internal;

namespace {

// Longest wait, in milliseconds, for the mutex of a shared output texture. OutputPicture runs
// within Decode, so this also bounds how long one busy texture can stall decoding before its
// picture is reported as dropped.
constexpr uint32_t kOutputKeyedMutexTimeoutMs = 100;

// Order counts are summed in 64 bits and tested here before they are narrowed, because stream
// values can push the sum past 32 bits and signed overflow is undefined.
bool InInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// By the mapped profile: 1 Main 10, 2 Main Still Picture, 3 Range Extensions, 4 High Throughput,
// 5 Multiview Main, 6 Scalable Main, 7 3D Main, 8 Screen-Extended, 9 Scalable Range Extensions,
// 10 High Throughput Screen-Extended; 0 Main and every unlisted profile.
bool BitDepthAccepted(int32_t profile, int32_t depth) {
  // A depth that passes here can still have no output texture: profile 3 accepts 12 bits, but
  // OutputFormat knows only 8 and 10, so such a stream fails later, in AllocatePools.
  switch (profile) {
    case 1: case 6: case 8:
      return depth == 8 || depth == 10;
    case 3:
      return depth == 8 || depth == 10 || depth == 12 || depth == 14 || depth == 16;
    case 4:
      return depth == 8 || depth == 10 || depth == 14 || depth == 16;
    case 9:
      return depth == 8 || depth == 12 || depth == 16;
    case 10:
      return depth == 8 || depth == 10 || depth == 14;
    default:
      return depth == 8;
  }
}

// Ascending order count is output order, so callers take pictures from the front. The DPB itself
// has no useful order, since RemoveUnused swaps entries around.
void SortByOrderCount(H265PictureVector* pictures) {
  std::sort(pictures->begin(), pictures->end(),
            [](const auto& a, const auto& b) { return a->pic_order_cnt_val < b->pic_order_cnt_val; });
}

// Types 0 to 9 are the ordinary and leading slice segments, 16 to 21 the BLA, IDR and CRA ones.
// The reserved values between and above them are not treated as slices, so 10 to 15 match no
// branch of Decode and are skipped.
bool IsVcl(int32_t type) {
  return (type >= 0 && type <= 9) || (type >= 16 && type <= 21);
}

}  // namespace

// --- H265Dpb -------------------------------------------------------------------------------------

void H265Dpb::Store(rtc::scoped_refptr<H265Picture> picture, int32_t marking) {
  // There is no capacity check here; PrepareDpb makes room first. The picture is stored while
  // still being decoded, so the DPB and current_picture_ share it until FinishPendingPicture lets
  // go.
  picture->ref = marking;
  pictures_.push_back(std::move(picture));
}

// Appends without clearing, so a caller that reuses a vector must empty it first, as FinishPicture
// does. A picture whose pic_output_flag is false never counts as pending, whatever its outputted
// flag says.
void H265Dpb::AppendPendingOutput(H265PictureVector* out) const {
  for (const auto& picture : pictures_) {
    if (picture->pic_output_flag && !picture->outputted)
      out->push_back(picture);
  }
}

void H265Dpb::AppendReferences(H265PictureVector* out) const {
  for (const auto& picture : pictures_) {
    if (picture->ref != H265Picture::kNoReference)
      out->push_back(picture);
  }
}

// A picture may leave only when it is neither waiting for output nor marked as a reference;
// dropping it earlier would lose a shown frame or a prediction source.
void H265Dpb::RemoveUnused() {
  for (size_t i = 0; i < pictures_.size();) {
    const H265Picture* picture = pictures_[i].get();
    const bool pending = picture->pic_output_flag && !picture->outputted;
    if (!pending && picture->ref == H265Picture::kNoReference) {
      // Swapping with the last entry makes removal cheap but puts an unexamined picture into slot
      // i, so the scan must not step past it. Restarting at 0 covers that, including the case
      // where the removed entry was itself the last.
      std::swap(pictures_[i], pictures_.back());
      pictures_.pop_back();
      i = 0;
    } else {
      ++i;
    }
  }
}

// The lookup also marks: the picture found takes the given reference marking, which is how
// BuildReferenceLists rebuilds the markings after clearing them. The pointer returned is borrowed
// from the DPB entry. Null means the reference is absent, and nothing is marked.
H265Picture* H265Dpb::FindByOrderCount(int32_t poc, int32_t marking) {
  for (const auto& picture : pictures_) {
    if (picture->pic_order_cnt_val == poc) {
      picture->ref = marking;
      return picture.get();
    }
  }
  return nullptr;
}

// Long-term references may be coded with only the low bits of their order count. With mask 255, a
// stored count of 260 compares as 260 & 255 = 4 and matches poc 4. A mask of 0 compares the full
// value. If several pictures share the low bits, the first in storage order wins.
H265Picture* H265Dpb::FindByOrderCountLsb(int32_t poc, int32_t mask, int32_t marking) {
  for (const auto& picture : pictures_) {
    const int32_t value = mask == 0 ? picture->pic_order_cnt_val : (picture->pic_order_cnt_val & mask);
    if (value == poc) {
      picture->ref = marking;
      return picture.get();
    }
  }
  return nullptr;
}

int32_t H265Dpb::CountReferences() const {
  return static_cast<int32_t>(std::count_if(pictures_.begin(), pictures_.end(), [](const auto& p) {
    return p->ref != H265Picture::kNoReference;
  }));
}

// Clears only the markings; the pictures stay stored until RemoveUnused runs, so those found again
// by the new reference set keep their place.
void H265Dpb::MarkAllUnused() {
  for (const auto& picture : pictures_)
    picture->ref = H265Picture::kNoReference;
}

// --- D3D11H265Decoder ---------------------------------------------------------------------------

D3D11H265Decoder::D3D11H265Decoder() {
  ClearReferenceTable();
}

D3D11H265Decoder::~D3D11H265Decoder() {
  // Pictures give their surfaces back while the pools still exist.
  current_picture_ = nullptr;
  prev_tid0_picture_ = nullptr;
  ref_pic_set_st_curr_before_.clear();
  ref_pic_set_st_curr_after_.clear();
  ref_pic_set_lt_curr_.clear();
  ref_pic_set_.clear();
  ref_pic_list0_.clear();
  ref_pic_list1_.clear();
  dpb_.Clear();
}

// 0xFF is the DXVA value for an unused reference entry, so slots that SubmitPictureMetadata does
// not fill read as empty. The map must be cleared together with the arrays, or an order count from
// the previous picture would lead to a slot now holding something else.
void D3D11H265Decoder::ClearReferenceTable() {
  std::memset(ref_pic_list_, 0xFF, sizeof(ref_pic_list_));
  std::memset(pic_order_cnt_val_list_, 0, sizeof(pic_order_cnt_val_list_));
  poc_to_index_.clear();
}

// These three values take part in the comparison in ProcessPps. Setting them to what the stream
// will carry, with size, DPB capacity and colour also equal, keeps the first parameter set from
// being reported as a configuration change.
void D3D11H265Decoder::SetStreamConfig(int32_t chroma_sampling, int32_t bit_depth, int32_t profile) {
  chroma_sampling_ = chroma_sampling;
  bit_depth_ = bit_depth;
  stream_profile_ = profile;
}

void D3D11H265Decoder::SetStream(const VideoDecodeFrameInfo& info) {
  if (info.buffer)
    parser_.SetStream(info.buffer->data(), static_cast<int32_t>(info.buffer->size()));
  else
    parser_.SetStream(nullptr, 0);
}

// Drops every picture and all sequence state. Zeroing bit depth, chroma sampling and profile makes
// the comparison in ProcessPps fail for the next parameter set, unless SetStreamConfig restores
// them, so a stream of the same size is still announced as ConfigChanged. With current_pps_id_
// back at -1, the next PPS is examined as soon as it arrives.
void D3D11H265Decoder::Reset() {
  current_picture_ = nullptr;
  current_nalu_.reset();
  current_slice_.reset();
  last_slice_.reset();
  current_sps_id_ = -1;
  current_pps_id_ = -1;
  parser_.Reset();
  first_picture_ = true;
  prev_irap_no_rasl_output_flag_ = true;
  scaling_list_enabled_ = false;
  range_extension_ = false;
  status_report_feedback_number_ = 1;
  prev_tid0_picture_ = nullptr;
  ref_pic_set_st_curr_before_.clear();
  ref_pic_set_st_curr_after_.clear();
  ref_pic_set_lt_curr_.clear();
  ref_pic_set_.clear();
  ref_pic_list0_.clear();
  ref_pic_list1_.clear();
  stream_profile_ = 0;
  dpb_.Clear();
  bit_depth_ = 0;
  chroma_sampling_ = 0;
  hdr_metadata_.reset();
  std::memset(ref_pic_list_, 0, sizeof(ref_pic_list_));
  std::memset(pic_order_cnt_val_list_, 0, sizeof(pic_order_cnt_val_list_));
  poc_to_index_.clear();
}

void D3D11H265Decoder::TeardownDecoder() {
  Reset();
  D3D11VideoDecoderImpl::TeardownDecoder();
}

// Chroma sampling 1 is 4:2:0 and 3 is 4:4:4, each at 8 or 10 bits. Any other pair, such as 4:2:2
// or 12 bits, gives UNKNOWN, which stops AllocatePools before it creates a texture.
DXGI_FORMAT D3D11H265Decoder::OutputFormat() const {
  if (chroma_sampling_ == 1 && bit_depth_ == 8)
    return DXGI_FORMAT_NV12;
  if (chroma_sampling_ == 1 && bit_depth_ == 10)
    return DXGI_FORMAT_P010;
  if (chroma_sampling_ == 3 && bit_depth_ == 8)
    return DXGI_FORMAT_AYUV;
  if (chroma_sampling_ == 3 && bit_depth_ == 10)
    return DXGI_FORMAT_Y410;
  return DXGI_FORMAT_UNKNOWN;
}

// Consumes units until the parser reports the end of the stream, at which point the open picture
// is closed and NeedMoreData is the normal result. ConfigChanged leaves the loop early with the
// parser's position kept, so calling again on the same stream carries on from there.
DecodeResult D3D11H265Decoder::Decode(const VideoDecodeFrameInfo& info) {
  auto fail = [this] {
    state_ = kError;
    return DecodeResult::Error;
  };
  // The error state is sticky: after one failure, each further call returns at once without
  // reading a unit, because the DPB and the accelerator may have been left halfway through a
  // picture.
  if (state_ == kError)
    return DecodeResult::Error;
  while (true) {
    if (!current_nalu_) {
      current_nalu_ = std::make_unique<H265Nalu>();
      const H265Parser::Result result = parser_.AdvanceToNextNalu(current_nalu_.get());
      if (result == H265Parser::EndOfStream) {
        current_nalu_.reset();
        if (!FinishPendingPicture())
          return fail();
        return DecodeResult::NeedMoreData;
      }
      if (result != H265Parser::Ok) {
        current_nalu_.reset();
        return fail();
      }
    }
    const int32_t type = current_nalu_->nal_unit_type;
    // Units of higher layers belong to scalable or multiview extensions. Only the base layer is
    // decoded, and parsing their parameter sets could overwrite base-layer sets that share an id.
    if (current_nalu_->nuh_layer_id != 0) {
      current_nalu_.reset();
      continue;
    }
    if (IsVcl(type)) {
      const DecodeResult result = HandleSlice(info);
      if (result == DecodeResult::Error)
        return fail();
      // current_nalu_ and current_slice_ are deliberately kept on this path: the next call finds
      // both and goes on with the same slice instead of losing the first one of the new
      // configuration.
      if (result == DecodeResult::ConfigChanged)
        return result;
    } else if (type == H265Nalu::kVps || type == H265Nalu::kSps || type == H265Nalu::kPps) {
      // The open picture must be closed before the new set is parsed. FinishPicture looks up its
      // PPS and SPS by id, and a new set with the same id would otherwise supply wrong reorder and
      // latency limits.
      if (!FinishPendingPicture())
        return fail();
      int32_t id = -1;
      if (type == H265Nalu::kVps) {
        if (parser_.ParseVps(&id) != H265Parser::Ok)
          return fail();
        vps_bytes_[id].assign(current_nalu_->data, current_nalu_->data + current_nalu_->size);
      } else if (type == H265Nalu::kSps) {
        if (parser_.ParseSps(&id) != H265Parser::Ok)
          return fail();
        sps_bytes_[id].assign(current_nalu_->data, current_nalu_->data + current_nalu_->size);
      } else {
        if (parser_.ParsePps(&id) != H265Parser::Ok)
          return fail();
        pps_bytes_[id].assign(current_nalu_->data, current_nalu_->data + current_nalu_->size);
        // Holds until the first picture has started, since StartNewPicture sets the id. Up to then
        // a PPS alone can announce the configuration, before any slice arrives; afterwards changes
        // are picked up at IRAP slices in HandleSlice.
        if (current_pps_id_ == -1) {
          bool need_new_buffers = false;
          if (!ProcessPps(id, &need_new_buffers))
            return fail();
          if (need_new_buffers) {
            // Unlike the slice case, this unit is fully used up, so it is released before
            // returning. Keeping it would make the next call parse the same PPS again.
            current_nalu_.reset();
            return DecodeResult::ConfigChanged;
          }
        }
      }
    } else if (type == H265Nalu::kAud || type == H265Nalu::kEob || (type >= 41 && type <= 44) ||
               (type >= 48 && type <= 55)) {
      // An access unit delimiter, an end of bitstream or one of these reserved and unspecified
      // types cannot appear between the slices of one picture, so the open picture is complete.
      if (!FinishPendingPicture())
        return fail();
    } else if (type == H265Nalu::kEos) {
      // The next picture starts a new sequence whose order counts start again: what the ended
      // sequence still holds is shown first, or it would be ordered among the new pictures.
      first_picture_ = true;
      if (!FinishPendingPicture() || !OutputAllPending())
        return fail();
    } else if (type == H265Nalu::kPrefixSei) {
      std::vector<H265SeiMessage> messages;
      // A message that fails to parse is ignored rather than treated as a stream error, because
      // the pictures decode without it. The metadata collected here stays in hdr_metadata_ and is
      // attached to later pictures too, until Reset.
      if (parser_.ParseSei(&messages) == H265Parser::Ok) {
        for (const H265SeiMessage& message : messages) {
          if (message.payload_type != H265SeiMessage::kMasteringDisplayColourVolume &&
              message.payload_type != H265SeiMessage::kContentLightLevel) {
            continue;
          }
          if (!hdr_metadata_)
            hdr_metadata_.emplace();
          ApplyHdrSei(message, &*hdr_metadata_);
        }
      }
    }
    current_nalu_.reset();
  }
}

// Works as a resumable sequence: each block tests state_, does one step and advances it, so a
// slice normally falls through all of them in one call. After ConfigChanged the header is already
// held and state_ is kHeaderHeld, so the next call skips parsing and continues at the second
// block. NeedMoreData is returned for success as well.
DecodeResult D3D11H265Decoder::HandleSlice(const VideoDecodeFrameInfo& info) {
  if (!current_slice_) {
    auto header = std::make_unique<H265SliceHeader>();
    // last_slice_ is passed in because a dependent slice segment carries a shortened header and
    // takes the remaining fields from the segment before it.
    const H265Parser::Result result =
        parser_.ParseSliceHeader(*current_nalu_, header.get(), last_slice_.get());
    if (result == H265Parser::MissingParameterSet) {
      // A slice whose parameter sets have not arrived, as when joining mid-stream, is skipped
      // without an error. The previous header is dropped too, so a later dependent segment cannot
      // inherit fields from across the gap.
      last_slice_.reset();
      return DecodeResult::NeedMoreData;
    }
    if (result != H265Parser::Ok)
      return DecodeResult::Error;
    current_slice_ = std::move(header);
    state_ = kHeaderHeld;
    // A new sequence can begin only at an IRAP picture, so slices of other pictures need not be
    // compared with the current configuration.
    if (current_slice_->irap_pic) {
      bool need_new_buffers = false;
      if (!ProcessPps(current_slice_->slice_pic_parameter_set_id, &need_new_buffers))
        return DecodeResult::Error;
      if (need_new_buffers) {
        current_picture_ = nullptr;
        return DecodeResult::ConfigChanged;
      }
    }
  }
  if (state_ == kHeaderHeld) {
    // This flag marks a picture boundary even when no delimiter or parameter set comes between two
    // pictures. Later segments of the same picture leave current_picture_ open and are added to
    // it.
    if (current_slice_->first_slice_segment_in_pic_flag && !FinishPendingPicture())
      return DecodeResult::Error;
    state_ = kNeedPicture;
  }
  if (state_ == kNeedPicture) {
    // Records whether this slice opened the picture. Only then does the state go through
    // kBeginPicture; a further segment moves straight to submission, so order counts, DPB room and
    // BeginFrame are handled once per picture.
    bool created = false;
    if (!current_picture_) {
      rtc::scoped_refptr<D3D11H265Picture> picture = CreatePicture();
      if (!picture)
        return DecodeResult::Error;
      current_picture_ = picture;
      created = true;
      current_picture_->first_picture = first_picture_;
      first_picture_ = false;
    }
    if (hdr_metadata_)
      current_picture_->hdr_metadata = hdr_metadata_;
    current_picture_->frame_info = info;
    state_ = created ? kBeginPicture : kSubmitSlice;
  }
  if (state_ == kBeginPicture) {
    if (!StartNewPicture(*current_slice_))
      return DecodeResult::Error;
    state_ = kSubmitSlice;
  }
  if (state_ == kSubmitSlice) {
    const H265Pps* pps = parser_.GetPps(current_slice_->slice_pic_parameter_set_id);
    const H265Sps* sps = pps ? parser_.GetSps(pps->pps_seq_parameter_set_id) : nullptr;
    if (!pps || !sps || !SubmitSliceSegment(*sps, *pps, *current_slice_, current_picture_.get()))
      return DecodeResult::Error;
    // Moving the header into last_slice_ empties current_slice_, which makes the next call parse a
    // fresh one. FinishPendingPicture and FinishPicture later use last_slice_ to find the
    // parameter sets of the picture being closed.
    last_slice_ = std::move(current_slice_);
    state_ = kBetweenSlices;
  }
  return DecodeResult::NeedMoreData;
}

// Compares the sets behind pps_id with the running configuration. False means the stream is
// unusable: a set is not found, luma and chroma depths differ, the depth does not fit the profile,
// or pending output failed. Otherwise true, with need_new_buffers set only when something that
// affects the buffers or the colour has changed.
bool D3D11H265Decoder::ProcessPps(int32_t pps_id, bool* need_new_buffers) {
  *need_new_buffers = false;
  const H265Pps* pps = parser_.GetPps(pps_id);
  const H265Sps* sps = pps ? parser_.GetSps(pps->pps_seq_parameter_set_id) : nullptr;
  if (!sps)
    return false;
  const H265Sps::Rect visible = sps->GetVisibleRect();
  // Updated even when nothing else changed, since cropping can differ while the coded size stays
  // the same. StartNewPicture copies it into each picture.
  visible_rect_ = {visible.left, visible.top, visible.right, visible.bottom};
  max_pic_order_cnt_lsb_ = sps->max_pic_order_cnt_lsb;

  const int32_t profile = MapH265Profile(sps->profile_tier_level.general_profile_idc);
  if (sps->bit_depth_y != sps->bit_depth_c)
    return false;
  const int32_t bit_depth = sps->bit_depth_y;
  if (!BitDepthAccepted(profile, bit_depth))
    return false;
  const int32_t chroma_sampling = sps->GetChromaSampling();

  webrtc::ColorSpace color_space;
  if (std::optional<webrtc::ColorSpace> from_vui = sps->GetColorSpace())
    color_space = *from_vui;
  else if (configured_color_space_)
    color_space = *configured_color_space_;
  else
    color_space = webrtc::ColorSpace(webrtc::ColorSpace::PrimaryID::kSMPTE170M,
                                     webrtc::ColorSpace::TransferID::kSMPTE170M,
                                     webrtc::ColorSpace::MatrixID::kSMPTE170M,
                                     webrtc::ColorSpace::RangeID::kLimited);
  // The RGB matrix means the planes hold G, B and R directly, which makes sense only when all
  // three have full resolution. For subsampled chroma the description is replaced by a
  // limited-range YUV one.
  if (color_space.matrix() == webrtc::ColorSpace::MatrixID::kRGB && chroma_sampling != 3) {
    color_space = webrtc::ColorSpace(webrtc::ColorSpace::PrimaryID::kSMPTE170M,
                                     webrtc::ColorSpace::TransferID::kBT709,
                                     webrtc::ColorSpace::MatrixID::kSMPTE170M,
                                     webrtc::ColorSpace::RangeID::kLimited);
  }
  const bool color_changed =
      color_space.range() != webrtc::ColorSpace::RangeID::kInvalid && !(color_space == color_space_);

  // The DPB capacity is part of the comparison because AllocatePools derives the number of
  // surfaces from it: a stream of the same size that needs more references also needs new pools.
  if (sps->pic_width_in_luma_samples == coded_width_ && sps->pic_height_in_luma_samples == coded_height_ &&
      static_cast<size_t>(sps->max_dpb_size) == dpb_.MaxNumPics() && profile == stream_profile_ &&
      bit_depth == bit_depth_ && chroma_sampling == chroma_sampling_ && !color_changed) {
    return true;
  }
  // Pictures of the old configuration must leave before the members change, since the size, bit
  // depth and chroma format set below describe the new sequence.
  if (!OutputAllPending())
    return false;
  coded_width_ = sps->pic_width_in_luma_samples;
  coded_height_ = sps->pic_height_in_luma_samples;
  stream_profile_ = profile;
  bit_depth_ = bit_depth;
  chroma_sampling_ = chroma_sampling;
  color_space_ = color_space;
  dpb_.SetMaxNumPics(static_cast<size_t>(sps->max_dpb_size));
  *need_new_buffers = true;
  return true;
}

// Prepares current_picture_ from its first slice header. The order matters: the order count is the
// base for the reference set, the reference set decides which DPB entries may go, and only then is
// there room to store the picture and begin the frame.
bool D3D11H265Decoder::StartNewPicture(const H265SliceHeader& header) {
  RTC_CHECK(current_picture_.get()) << "m_curr_pic.get()";
  current_pps_id_ = header.slice_pic_parameter_set_id;
  const H265Pps* pps = parser_.GetPps(current_pps_id_);
  if (!pps)
    return false;
  current_sps_id_ = pps->pps_seq_parameter_set_id;
  const H265Sps* sps = parser_.GetSps(current_sps_id_);
  if (!sps)
    return false;
  max_pic_order_cnt_lsb_ = sps->max_pic_order_cnt_lsb;
  H265Picture* pic = current_picture_.get();
  if (!pic->processed) {
    pic->nal_unit_type = header.nal_unit_type;
    pic->irap_pic = header.irap_pic;
    pic->visible_rect = visible_rect_;
    pic->color_space = color_space_;
    if (pic->irap_pic) {
      // True for BLA and IDR pictures, and for a CRA only when it is first after a reset or an end
      // of sequence. Non-IRAP pictures inherit the flag of the last IRAP picture, which tells a
      // RASL picture whether the references it needs were ever decoded.
      pic->no_rasl_output_flag = (header.nal_unit_type >= H265Nalu::kBlaWLp &&
                                  header.nal_unit_type <= H265Nalu::kIdrNLp) ||
                                 pic->first_picture;
      prev_irap_no_rasl_output_flag_ = pic->no_rasl_output_flag;
    } else {
      pic->no_rasl_output_flag = prev_irap_no_rasl_output_flag_;
    }
    const bool rasl = header.nal_unit_type == 8 || header.nal_unit_type == H265Nalu::kRaslR;
    // RASL pictures may refer to pictures before their IRAP picture. When decoding began at that
    // IRAP those references are missing, so the picture is decoded but never shown.
    pic->pic_output_flag = (rasl && pic->no_rasl_output_flag) ? false : header.pic_output_flag;
    pic->valid_for_prev_tid0_pic = header.temporal_id == 0 && !(header.nal_unit_type >= 6 && header.nal_unit_type <= 14);
    pic->slice_pic_order_cnt_lsb = header.slice_pic_order_cnt_lsb;
    // Clause 8.3.1.
    if ((pic->irap_pic && pic->no_rasl_output_flag) || !prev_tid0_picture_) {
      pic->pic_order_cnt_msb = 0;
    } else {
      // Only the low bits of the order count are coded; the high part is inferred from the
      // previous anchor. With a modulus of 256, previous lsb 250 and msb 0, a new lsb of 4 is 246
      // lower, at least 128, so msb becomes 256 and the order count 260. In reverse, lsb 250 after
      // lsb 4 with msb 256 gives msb 0 and order count 250.
      const int64_t prev_lsb = prev_tid0_picture_->slice_pic_order_cnt_lsb;
      const int64_t prev_msb = prev_tid0_picture_->pic_order_cnt_msb;
      const int64_t lsb = header.slice_pic_order_cnt_lsb;
      int64_t msb = prev_msb;
      if (lsb < prev_lsb && (prev_lsb - lsb) >= max_pic_order_cnt_lsb_ / 2)
        msb = prev_msb + max_pic_order_cnt_lsb_;
      else if (lsb > prev_lsb && (lsb - prev_lsb) > max_pic_order_cnt_lsb_ / 2)
        msb = prev_msb - max_pic_order_cnt_lsb_;
      if (!InInt32(msb) || !InInt32(msb + lsb))
        return false;
      pic->pic_order_cnt_msb = static_cast<int32_t>(msb);
    }
    const int64_t poc = int64_t{pic->pic_order_cnt_msb} + header.slice_pic_order_cnt_lsb;
    if (!InInt32(poc))
      return false;
    pic->pic_order_cnt_val = static_cast<int32_t>(poc);
    if (!DeriveRpsOrderCounts(*sps, header, pic) || !BuildReferenceLists(header) || !PrepareDpb(*sps, pic))
      return false;
    pic->processed = true;
  }
  return SubmitPictureMetadata(*sps, pic);
}

// Sorts the references named by the slice into five groups of order counts: short-term before,
// after and for later pictures only, and long-term for this or for later pictures. These are just
// numbers; BuildReferenceLists matches them against the DPB.
bool D3D11H265Decoder::DeriveRpsOrderCounts(const H265Sps& sps, const H265SliceHeader& header,
                                            H265Picture* pic) {
  // The counts are zeroed before the IDR exit, so an IDR picture ends up with an empty set.
  // BuildReferenceLists then leaves every stored picture unmarked.
  num_poc_st_curr_before_ = num_poc_st_curr_after_ = num_poc_st_foll_ = 0;
  num_poc_lt_curr_ = num_poc_lt_foll_ = 0;
  if (header.nal_unit_type == H265Nalu::kIdrWRadl || header.nal_unit_type == H265Nalu::kIdrNLp)
    return true;
  // An index equal to the number of sets in the SPS means that the slice header carries its own
  // set; a smaller one selects a set from the SPS.
  const H265StRefPicSet& set = header.curr_rps_idx == sps.num_short_term_ref_pic_sets
                                   ? header.st_ref_pic_set
                                   : sps.st_ref_pic_set[header.curr_rps_idx];
  const int64_t poc = pic->pic_order_cnt_val;
  for (int i = 0; i < set.num_negative_pics; ++i) {
    const int64_t value = poc + set.delta_poc_s0[i];
    if (!InInt32(value))
      return false;
    if (set.used_by_curr_pic_s0[i])
      poc_st_curr_before_[num_poc_st_curr_before_++] = static_cast<int32_t>(value);
    else
      poc_st_foll_[num_poc_st_foll_++] = static_cast<int32_t>(value);
  }
  for (int i = 0; i < set.num_positive_pics; ++i) {
    const int64_t value = poc + set.delta_poc_s1[i];
    if (!InInt32(value))
      return false;
    if (set.used_by_curr_pic_s1[i])
      poc_st_curr_after_[num_poc_st_curr_after_++] = static_cast<int32_t>(value);
    else
      poc_st_foll_[num_poc_st_foll_++] = static_cast<int32_t>(value);
  }
  for (int i = 0; i < header.num_long_term_sps + header.num_long_term_pics; ++i) {
    int64_t value = header.poc_lsb_lt[i];
    if (header.delta_poc_msb_present_flag[i]) {
      // Turns the coded low bits into a full order count. With order count 300, modulus 256, coded
      // lsb 4 and cycle 1: 4 + 300 - 256 - 44 = 4; cycle 0 would give 260. Without the flag the
      // value stays as bare low bits, so the flag is stored beside it to select the matching kind
      // of lookup.
      value += poc - int64_t{header.delta_poc_msb_cycle_lt[i]} * max_pic_order_cnt_lsb_ -
               (poc & (max_pic_order_cnt_lsb_ - 1));
    }
    if (!InInt32(value))
      return false;
    if (header.used_by_curr_pic_lt[i]) {
      if (num_poc_lt_curr_ >= 16)
        return false;
      curr_delta_poc_msb_present_flag_[num_poc_lt_curr_] = header.delta_poc_msb_present_flag[i];
      poc_lt_curr_[num_poc_lt_curr_++] = static_cast<int32_t>(value);
    } else {
      if (num_poc_lt_foll_ >= 16)
        return false;
      foll_delta_poc_msb_present_flag_[num_poc_lt_foll_] = header.delta_poc_msb_present_flag[i];
      poc_lt_foll_[num_poc_lt_foll_++] = static_cast<int32_t>(value);
    }
  }
  const int32_t total = num_poc_st_curr_before_ + num_poc_st_curr_after_ + num_poc_lt_curr_;
  const bool cra_or_bla = header.nal_unit_type >= H265Nalu::kBlaWLp && header.nal_unit_type <= H265Nalu::kCraNut &&
                          header.nal_unit_type != H265Nalu::kIdrWRadl && header.nal_unit_type != H265Nalu::kIdrNLp;
  // A CRA or BLA picture is intra coded, so it may name pictures kept for later ones but none that
  // it uses itself.
  if (cra_or_bla && total != 0)
    return false;
  if ((header.IsPSlice() || header.IsBSlice()) && total == 0)
    return false;
  return true;
}

// Rebuilds the markings of the whole DPB from the order counts just derived. It must run before
// PrepareDpb, which evicts what is left unmarked, and before the current picture is stored, or
// that picture would enter its own reference set. A missing reference stays null and is not an
// error here.
bool D3D11H265Decoder::BuildReferenceLists(const H265SliceHeader& header) {
  ref_pic_set_st_curr_before_.assign(16, nullptr);
  ref_pic_set_st_curr_after_.assign(16, nullptr);
  ref_pic_set_lt_curr_.assign(16, nullptr);
  dpb_.MarkAllUnused();
  int32_t found = 0;
  const int32_t mask = max_pic_order_cnt_lsb_ - 1;
  for (int i = 0; i < num_poc_lt_curr_; ++i) {
    H265Picture* picture = curr_delta_poc_msb_present_flag_[i]
                               ? dpb_.FindByOrderCount(poc_lt_curr_[i], H265Picture::kLtCurr)
                               : dpb_.FindByOrderCountLsb(poc_lt_curr_[i], mask, H265Picture::kLtCurr);
    ref_pic_set_lt_curr_[i] = picture;
    found += picture != nullptr;
  }
  for (int i = 0; i < num_poc_lt_foll_; ++i) {
    H265Picture* picture = foll_delta_poc_msb_present_flag_[i]
                               ? dpb_.FindByOrderCount(poc_lt_foll_[i], H265Picture::kLtFoll)
                               : dpb_.FindByOrderCountLsb(poc_lt_foll_[i], mask, H265Picture::kLtFoll);
    found += picture != nullptr;
  }
  for (int i = 0; i < num_poc_st_curr_before_; ++i) {
    ref_pic_set_st_curr_before_[i] = dpb_.FindByOrderCount(poc_st_curr_before_[i], H265Picture::kStCurrBefore);
    found += ref_pic_set_st_curr_before_[i] != nullptr;
  }
  for (int i = 0; i < num_poc_st_curr_after_; ++i) {
    ref_pic_set_st_curr_after_[i] = dpb_.FindByOrderCount(poc_st_curr_after_[i], H265Picture::kStCurrAfter);
    found += ref_pic_set_st_curr_after_[i] != nullptr;
  }
  for (int i = 0; i < num_poc_st_foll_; ++i)
    found += dpb_.FindByOrderCount(poc_st_foll_[i], H265Picture::kStFoll) != nullptr;
  // Each successful lookup should have marked a different picture. If two entries resolve to the
  // same one, found is 2 while only one picture is marked, and the contradictory set is rejected.
  // Absent references raise neither number.
  if (found != dpb_.CountReferences())
    return false;

  ref_pic_set_.clear();
  dpb_.AppendReferences(&ref_pic_set_);
  ref_pic_list0_.clear();
  ref_pic_list1_.clear();
  if (header.IsPSlice() || header.IsBSlice()) {
    const int32_t total = num_poc_st_curr_before_ + num_poc_st_curr_after_ + num_poc_lt_curr_;
    // Builds an initial list by repeating the groups until it is long enough, then picks the
    // active entries. With one picture A before, B after, no long-term ones and three active
    // entries, list 0 starts as A, B, A. List 1 takes the after group first and gives B, A, B.
    // With modification on, the coded entries index this initial list.
    auto build = [&](bool list1, int32_t active_minus1, bool modified, const int32_t* entries,
                     H265PictureVector* out) {
      const int32_t size = std::max(active_minus1 + 1, total);
      H265PictureVector temp;
      const H265PictureVector& first = list1 ? ref_pic_set_st_curr_after_ : ref_pic_set_st_curr_before_;
      const int32_t first_count = list1 ? num_poc_st_curr_after_ : num_poc_st_curr_before_;
      const H265PictureVector& second = list1 ? ref_pic_set_st_curr_before_ : ref_pic_set_st_curr_after_;
      const int32_t second_count = list1 ? num_poc_st_curr_before_ : num_poc_st_curr_after_;
      while (static_cast<int32_t>(temp.size()) < size) {
        for (int i = 0; i < first_count && static_cast<int32_t>(temp.size()) < size; ++i)
          temp.push_back(first[i]);
        for (int i = 0; i < second_count && static_cast<int32_t>(temp.size()) < size; ++i)
          temp.push_back(second[i]);
        for (int i = 0; i < num_poc_lt_curr_ && static_cast<int32_t>(temp.size()) < size; ++i)
          temp.push_back(ref_pic_set_lt_curr_[i]);
      }
      for (int i = 0; i <= active_minus1; ++i) {
        const int32_t index = modified ? entries[i] : i;
        out->push_back(index >= 0 && index < static_cast<int32_t>(temp.size()) ? temp[index] : nullptr);
      }
    };
    build(false, header.num_ref_idx_l0_active_minus1, header.ref_pic_list_modification_flag_l0,
          header.list_entry_l0, &ref_pic_list0_);
    if (header.IsBSlice()) {
      build(true, header.num_ref_idx_l1_active_minus1, header.ref_pic_list_modification_flag_l1,
            header.list_entry_l1, &ref_pic_list1_);
    }
  }
  return true;
}

// Makes room by output and eviction, then stores the current picture. An IRAP picture that starts
// a new sequence empties the DPB; any other picture bumps only as far as the SPS limits or a full
// DPB require. False means an output failed or no slot could be freed.
bool D3D11H265Decoder::PrepareDpb(const H265Sps& sps, H265Picture* pic) {
  const int highest = sps.sps_max_sub_layers_minus1;
  if (pic->irap_pic && pic->no_rasl_output_flag && !pic->first_picture) {
    // Earlier pictures are shown whatever no_output_of_prior_pics_flag says.
    if (!OutputAllPending())
      return false;
    dpb_.Clear();
  } else {
    bool output_any = false;
    // Showing a picture that is still a reference frees no slot, so one round may not be enough.
    // The loop repeats while the DPB is full and ends once a round has output nothing, since
    // another would change nothing.
    do {
      output_any = false;
      dpb_.RemoveUnused();
      H265PictureVector pending;
      dpb_.AppendPendingOutput(&pending);
      SortByOrderCount(&pending);
      const int64_t count = static_cast<int64_t>(pending.size());
      // Of the three limits the largest demand wins. With 3 pictures pending and a reorder limit
      // of 2, one must go. With sps_max_dec_pic_buffering_minus1 at 4, a DPB of 5 also asks for
      // one and a DPB of 4 for none, because the current picture still needs its place.
      int64_t to_output = std::max<int64_t>(0, count - sps.sps_max_num_reorder_pics[highest]);
      to_output = std::max<int64_t>(to_output, static_cast<int64_t>(dpb_.Size()) -
                                                   sps.sps_max_dec_pic_buffering_minus1[highest]);
      if (sps.sps_max_latency_increase_plus1[highest] != 0) {
        const int64_t reached = std::count_if(pending.begin(), pending.end(), [&](const auto& p) {
          return p->pic_latency_count >= sps.sps_max_latency_pictures[highest];
        });
        to_output = std::max(to_output, reached);
      }
      to_output = std::min(to_output, count);
      // The SPS limits asked for nothing, yet there is no free slot. Pictures are counted in
      // output order up to and including the first that is no longer a reference, as that is the
      // first whose output lets RemoveUnused free a place.
      if (to_output == 0 && dpb_.IsFull()) {
        for (const auto& p : pending) {
          ++to_output;
          if (p->ref == H265Picture::kNoReference)
            break;
        }
      }
      for (int64_t i = 0; i < to_output; ++i) {
        // Set before delivery so that the picture stops counting as pending and the RemoveUnused
        // call below can drop it once it is unreferenced.
        pending[i]->outputted = true;
        if (!OutputPicture(pending[i].get()))
          return false;
        output_any = true;
      }
      dpb_.RemoveUnused();
    } while (dpb_.IsFull() && output_any);
  }
  if (dpb_.IsFull())
    return false;
  // The short-term marking protects the picture from eviction until the next picture's reference
  // set decides about it. Pending output collected in FinishPicture therefore includes the picture
  // just decoded.
  dpb_.Store(current_picture_, H265Picture::kStFoll);
  return true;
}

// One wrapper class per output format, used for both pools. Output textures are passed without a
// view, since the decoder never writes to them directly; decode surfaces carry the view of their
// array slice.
std::shared_ptr<D3D11TextureFrame> D3D11H265Decoder::MakeFrame(rtc::scoped_refptr<ID3D11Texture2D> texture,
                                                               uint32_t slice,
                                                               rtc::scoped_refptr<ID3D11VideoDecoderOutputView> view) {
  switch (OutputFormat()) {
    case DXGI_FORMAT_NV12:
      return std::make_shared<DXGINv12TextureFrame>(std::move(texture), slice, std::move(view), allocator_);
    case DXGI_FORMAT_P010:
      return std::make_shared<DXGIP010TextureFrame>(std::move(texture), slice, std::move(view), allocator_);
    case DXGI_FORMAT_AYUV:
      return std::make_shared<AYUVTextureFrame>(std::move(texture), slice, std::move(view), allocator_);
    case DXGI_FORMAT_Y410:
      return std::make_shared<Y410TextureFrame>(std::move(texture), slice, std::move(view), allocator_);
    default:
      return nullptr;
  }
}

// Creates two pools: standalone textures for delivery and one texture array for decoding. Because
// decoded pictures are copied out, a consumer holding a frame never ties up a reference surface.
bool D3D11H265Decoder::AllocatePools() {
  if (coded_width_ <= 0 || coded_height_ <= 0 || !allocator_ || !allocator_->Device())
    return false;
  const DXGI_FORMAT format = OutputFormat();
  if (format == DXGI_FORMAT_UNKNOWN)
    return false;
  ID3D11Device* device = allocator_->Device();
  const uint32_t dpb_max = static_cast<uint32_t>(dpb_.MaxNumPics());
  // Clamped to between 6 and 8 textures: a DPB of 1 gives 6, and a DPB of 16 would give 21 but is
  // cut to 8.
  const uint32_t outputs = std::min<uint32_t>(std::max<uint32_t>(dpb_max + 5, 6), 8);
  auto output_pool = std::make_shared<D3D11SurfaceQueue>();
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = static_cast<uint32_t>(coded_width_);
  desc.Height = static_cast<uint32_t>(coded_height_);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = 0;
  // A keyed mutex is created only for shared output. OutputPicture acquires it under the same mode
  // flag, so the two conditions must stay in step.
  desc.MiscFlags = (mode_flags_ & kSharedOutput) ? D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX : 0;
  for (uint32_t i = 0; i < outputs; ++i) {
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    if (FAILED(device->CreateTexture2D(&desc, nullptr, &texture)))
      return false;
    std::shared_ptr<D3D11TextureFrame> frame = MakeFrame(texture, i, nullptr);
    if (!frame)
      return false;
    output_pool->decodeQueue().push(std::move(frame));
  }
  // One array slice for each DPB entry plus five spare. A slice stays in use as long as its
  // picture does, so a smaller array could leave PopDecodeFrame with nothing for the next picture.
  const uint32_t surfaces = dpb_max + 5;
  desc.ArraySize = surfaces;
  desc.BindFlags = D3D11_BIND_DECODER;
  desc.MiscFlags = 0;
  rtc::scoped_refptr<ID3D11Texture2D> array;
  if (FAILED(device->CreateTexture2D(&desc, nullptr, &array)))
    return false;
  ID3D11VideoDevice* video_device = allocator_->VideoDevice();
  if (!video_device)
    return false;
  auto decode_pool = std::make_shared<D3D11SurfaceQueue>();
  for (uint32_t i = 0; i < surfaces; ++i) {
    D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC view_desc;
    view_desc.DecodeProfile = profile_;
    view_desc.ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
    view_desc.ArraySlice = i;
    rtc::scoped_refptr<ID3D11VideoDecoderOutputView> view;
    if (FAILED(video_device->CreateVideoDecoderOutputView(array.get(), &view_desc, &view)))
      return false;
    decode_pool->decodeQueue().push(MakeFrame(array, i, view));
  }
  // The members are assigned only after every resource exists. A failure above leaves them as they
  // were, so CreatePicture never sees a half-filled pool.
  output_queue_ = std::move(output_pool);
  surface_queue_ = std::move(decode_pool);
  return true;
}

// Allocates the pools on first use, when the stream configuration is known. Null, whether from
// failed allocation or because every decode surface is still held, becomes a decode error in
// HandleSlice.
rtc::scoped_refptr<D3D11H265Picture> D3D11H265Decoder::CreatePicture() {
  if (!output_queue_ && !AllocatePools())
    return nullptr;
  if (!surface_queue_)
    return nullptr;
  std::shared_ptr<D3D11TextureFrame> frame = surface_queue_->PopDecodeFrame();
  if (!frame)
    return nullptr;
  auto picture = rtc::make_ref_counted<D3D11H265Picture>(std::move(frame));
  picture->SetQueue(surface_queue_);
  return picture;
}

// Begins the frame on the picture's surface and fills the reference table that SubmitSliceSegment
// copies into the picture parameters. It has to follow BuildReferenceLists, which supplies
// ref_pic_set_.
bool D3D11H265Decoder::SubmitPictureMetadata(const H265Sps& sps, H265Picture* picture) {
  D3D11H265Picture* pic = picture->AsD3D11Picture();
  if (!pic || !BeginFrame(pic->FramePtr()))
    return false;
  scaling_list_enabled_ = sps.scaling_list_enabled_flag;
  ClearReferenceTable();
  // The picture parameters have room for 15 references, so a larger set cannot be described to the
  // accelerator.
  if (ref_pic_set_.size() > 15)
    return false;
  int32_t index = 0;
  for (const auto& ref : ref_pic_set_) {
    D3D11H265Picture* d3d11 = ref ? ref->AsD3D11Picture() : nullptr;
    if (!d3d11)
      continue;
    const bool long_term = ref->ref == H265Picture::kLtCurr || ref->ref == H265Picture::kLtFoll;
    // The low seven bits hold the slice in the decode array and the top bit marks a long-term
    // reference: surface 5 is 0x05 as short-term and 0x85 as long-term.
    ref_pic_list_[index] = static_cast<uint8_t>((d3d11->SurfaceIndex() & 0x7F) | (long_term ? 0x80 : 0));
    pic_order_cnt_val_list_[index] = ref->pic_order_cnt_val;
    // Remembers the position in this table, not the surface number, because the DXVA reference
    // subsets name table positions.
    poc_to_index_[ref->pic_order_cnt_val] = index;
    ++index;
  }
  return true;
}

// Sends the stored parameter sets as one run, each behind a start code, for accelerators that read
// the coded syntax themselves. An absent VPS is left out, while a missing SPS or PPS skips the
// whole step without failing, since the picture parameters already carry the decoded fields.
bool D3D11H265Decoder::SubmitParameterSets(const H265Sps& sps, const H265Pps& pps) {
  auto vps = vps_bytes_.find(sps.sps_video_parameter_set_id);
  auto sps_bytes = sps_bytes_.find(sps.sps_seq_parameter_set_id);
  auto pps_bytes = pps_bytes_.find(pps.pps_pic_parameter_set_id);
  if (sps_bytes == sps_bytes_.end() || pps_bytes == pps_bytes_.end())
    return true;
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  std::vector<uint8_t> sets;
  auto append = [&](const std::vector<uint8_t>& unit) {
    sets.insert(sets.end(), kStartCode, kStartCode + 4);
    sets.insert(sets.end(), unit.begin(), unit.end());
  };
  if (vps != vps_bytes_.end())
    append(vps->second);
  append(sps_bytes->second);
  append(pps_bytes->second);
  std::unique_ptr<ScopedD3D11DecoderBuffer> buffer =
      GetDecoderBuffer(D3D11_VIDEO_DECODER_BUFFER_PARAMETER_SETS, static_cast<uint32_t>(sets.size()));
  // Hardware that decodes from the picture parameters lends no such buffer.
  if (buffer->empty())
    return true;
  std::memcpy(buffer->data(), sets.data(), sets.size());
  return buffer->Commit(static_cast<uint32_t>(sets.size()));
}

// Submits what the accelerator needs once per picture, when not already pending, and then appends
// the slice segment itself. The data only collects here; FinishPendingPicture later submits the
// slices and ends the frame.
bool D3D11H265Decoder::SubmitSliceSegment(const H265Sps& sps, const H265Pps& pps,
                                          const H265SliceHeader& header, H265Picture* picture) {
  D3D11H265Picture* pic = picture ? picture->AsD3D11Picture() : nullptr;
  if (!pic)
    return false;
  if (!HasPendingBuffer(D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS)) {
    // Stays set until Reset once a range extensions stream has been seen, and selects the longer
    // record further down.
    if (sps.profile_tier_level.general_profile_idc == 4)
      range_extension_ = true;
    DXVA_PicParams_HEVC_RangeExt record;
    std::memset(&record, 0, sizeof(record));
    DXVA_PicParams_HEVC& p = record.params;
    // The size is given in minimum coding blocks, not pixels: 1920 by 1088 with blocks of 8 is 240
    // by 136.
    p.PicWidthInMinCbsY = static_cast<uint16_t>(sps.pic_width_in_luma_samples >> sps.min_cb_log2_size_y);
    p.PicHeightInMinCbsY = static_cast<uint16_t>(sps.pic_height_in_luma_samples >> sps.min_cb_log2_size_y);
    p.chroma_format_idc = static_cast<uint16_t>(sps.chroma_format_idc);
    p.separate_colour_plane_flag = sps.separate_colour_plane_flag;
    p.bit_depth_luma_minus8 = static_cast<uint16_t>(sps.bit_depth_luma_minus8);
    p.bit_depth_chroma_minus8 = static_cast<uint16_t>(sps.bit_depth_chroma_minus8);
    p.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint16_t>(sps.log2_max_pic_order_cnt_lsb_minus4);
    p.CurrPic.Index7Bits = static_cast<uint8_t>(pic->SurfaceIndex() & 0x7F);
    p.sps_max_dec_pic_buffering_minus1 =
        static_cast<uint8_t>(sps.sps_max_dec_pic_buffering_minus1[sps.sps_max_sub_layers_minus1]);
    p.log2_min_luma_coding_block_size_minus3 = static_cast<uint8_t>(sps.log2_min_luma_coding_block_size_minus3);
    p.log2_diff_max_min_luma_coding_block_size = static_cast<uint8_t>(sps.log2_diff_max_min_luma_coding_block_size);
    p.log2_min_transform_block_size_minus2 = static_cast<uint8_t>(sps.log2_min_luma_transform_block_size_minus2);
    p.log2_diff_max_min_transform_block_size = static_cast<uint8_t>(sps.log2_diff_max_min_luma_transform_block_size);
    p.max_transform_hierarchy_depth_inter = static_cast<uint8_t>(sps.max_transform_hierarchy_depth_inter);
    p.max_transform_hierarchy_depth_intra = static_cast<uint8_t>(sps.max_transform_hierarchy_depth_intra);
    p.num_short_term_ref_pic_sets = static_cast<uint8_t>(sps.num_short_term_ref_pic_sets);
    p.num_long_term_ref_pics_sps = static_cast<uint8_t>(sps.num_long_term_ref_pics_sps);
    p.num_ref_idx_l0_default_active_minus1 = static_cast<uint8_t>(pps.num_ref_idx_l0_default_active_minus1);
    p.num_ref_idx_l1_default_active_minus1 = static_cast<uint8_t>(pps.num_ref_idx_l1_default_active_minus1);
    p.init_qp_minus26 = static_cast<int8_t>(pps.init_qp_minus26);
    // Both fields matter only when the slice header carries its own short-term set: they let the
    // accelerator skip those bits. For a set chosen from the SPS they keep the zeros written by
    // memset.
    if (!header.short_term_ref_pic_set_sps_flag) {
      p.ucNumDeltaPocsOfRefRpsIdx = static_cast<uint8_t>(header.st_ref_pic_set.rps_idx_num_delta_pocs);
      p.wNumBitsForShortTermRPSInSlice = static_cast<uint16_t>(header.st_rps_bits);
    }
    p.scaling_list_enabled_flag = sps.scaling_list_enabled_flag;
    p.amp_enabled_flag = sps.amp_enabled_flag;
    p.sample_adaptive_offset_enabled_flag = sps.sample_adaptive_offset_enabled_flag;
    p.pcm_enabled_flag = sps.pcm_enabled_flag;
    p.pcm_sample_bit_depth_luma_minus1 = static_cast<uint32_t>(sps.pcm_sample_bit_depth_luma_minus1);
    p.pcm_sample_bit_depth_chroma_minus1 = static_cast<uint32_t>(sps.pcm_sample_bit_depth_chroma_minus1);
    p.log2_min_pcm_luma_coding_block_size_minus3 = static_cast<uint32_t>(sps.log2_min_pcm_luma_coding_block_size_minus3);
    p.log2_diff_max_min_pcm_luma_coding_block_size = static_cast<uint32_t>(sps.log2_diff_max_min_pcm_luma_coding_block_size);
    p.pcm_loop_filter_disabled_flag = sps.pcm_loop_filter_disabled_flag;
    p.long_term_ref_pics_present_flag = sps.long_term_ref_pics_present_flag;
    p.sps_temporal_mvp_enabled_flag = sps.sps_temporal_mvp_enabled_flag;
    p.strong_intra_smoothing_enabled_flag = sps.strong_intra_smoothing_enabled_flag;
    p.dependent_slice_segments_enabled_flag = pps.dependent_slice_segments_enabled_flag;
    p.output_flag_present_flag = pps.output_flag_present_flag;
    p.num_extra_slice_header_bits = static_cast<uint32_t>(pps.num_extra_slice_header_bits);
    p.sign_data_hiding_enabled_flag = pps.sign_data_hiding_enabled_flag;
    p.cabac_init_present_flag = pps.cabac_init_present_flag;
    p.constrained_intra_pred_flag = pps.constrained_intra_pred_flag;
    p.transform_skip_enabled_flag = pps.transform_skip_enabled_flag;
    p.cu_qp_delta_enabled_flag = pps.cu_qp_delta_enabled_flag;
    p.pps_slice_chroma_qp_offsets_present_flag = pps.pps_slice_chroma_qp_offsets_present_flag;
    p.weighted_pred_flag = pps.weighted_pred_flag;
    p.weighted_bipred_flag = pps.weighted_bipred_flag;
    p.transquant_bypass_enabled_flag = pps.transquant_bypass_enabled_flag;
    p.tiles_enabled_flag = pps.tiles_enabled_flag;
    p.entropy_coding_sync_enabled_flag = pps.entropy_coding_sync_enabled_flag;
    p.uniform_spacing_flag = pps.uniform_spacing_flag;
    p.loop_filter_across_tiles_enabled_flag = pps.tiles_enabled_flag && pps.loop_filter_across_tiles_enabled_flag;
    p.pps_loop_filter_across_slices_enabled_flag = pps.pps_loop_filter_across_slices_enabled_flag;
    p.deblocking_filter_override_enabled_flag = pps.deblocking_filter_override_enabled_flag;
    p.pps_deblocking_filter_disabled_flag = pps.pps_deblocking_filter_disabled_flag;
    p.lists_modification_present_flag = pps.lists_modification_present_flag;
    p.slice_segment_header_extension_present_flag = pps.slice_segment_header_extension_present_flag;
    p.IrapPicFlag = header.irap_pic;
    p.IdrPicFlag = header.nal_unit_type == H265Nalu::kIdrWRadl || header.nal_unit_type == H265Nalu::kIdrNLp;
    p.IntraPicFlag = header.irap_pic;
    p.pps_cb_qp_offset = static_cast<int8_t>(pps.pps_cb_qp_offset);
    p.pps_cr_qp_offset = static_cast<int8_t>(pps.pps_cr_qp_offset);
    if (pps.tiles_enabled_flag) {
      p.num_tile_columns_minus1 = static_cast<uint8_t>(pps.num_tile_columns_minus1);
      p.num_tile_rows_minus1 = static_cast<uint8_t>(pps.num_tile_rows_minus1);
      if (!pps.uniform_spacing_flag) {
        for (int i = 0; i <= pps.num_tile_columns_minus1; ++i)
          p.column_width_minus1[i] = static_cast<uint16_t>(pps.column_width_minus1[i]);
        for (int i = 0; i <= pps.num_tile_rows_minus1; ++i)
          p.row_height_minus1[i] = static_cast<uint16_t>(pps.row_height_minus1[i]);
      }
    }
    p.diff_cu_qp_delta_depth = static_cast<uint8_t>(pps.diff_cu_qp_delta_depth);
    p.pps_beta_offset_div2 = static_cast<int8_t>(pps.pps_beta_offset_div2);
    p.pps_tc_offset_div2 = static_cast<int8_t>(pps.pps_tc_offset_div2);
    p.log2_parallel_merge_level_minus2 = static_cast<uint8_t>(pps.log2_parallel_merge_level_minus2);
    p.CurrPicOrderCntVal = pic->pic_order_cnt_val;
    for (int i = 0; i < 15; ++i) {
      p.RefPicList[i].bPicEntry = ref_pic_list_[i];
      p.PicOrderCntValList[i] = pic_order_cnt_val_list_[i];
    }
    // Translates one reference subset into positions in RefPicList. Null entries, either padding
    // up to 16 or references that were not found, are skipped and the rest close up; unused places
    // stay 0xFF. More than 8 references, or one absent from the table, fails the slice.
    auto fill_set = [&](const H265PictureVector& set, uint8_t* out) -> bool {
      std::memset(out, 0xFF, 8);
      int32_t n = 0;
      for (const auto& ref : set) {
        if (!ref)
          continue;
        if (n >= 8)
          return false;
        auto it = poc_to_index_.find(ref->pic_order_cnt_val);
        if (it == poc_to_index_.end() || it->second < 0)
          return false;
        out[n++] = static_cast<uint8_t>(it->second);
      }
      return true;
    };
    if (!fill_set(ref_pic_set_st_curr_before_, p.RefPicSetStCurrBefore) ||
        !fill_set(ref_pic_set_st_curr_after_, p.RefPicSetStCurrAfter) ||
        !fill_set(ref_pic_set_lt_curr_, p.RefPicSetLtCurr)) {
      return false;
    }
    p.StatusReportFeedbackNumber = status_report_feedback_number_++;
    if (range_extension_) {
      if (sps.sps_range_extension_flag) {
        record.transform_skip_rotation_enabled_flag = sps.transform_skip_rotation_enabled_flag;
        record.transform_skip_context_enabled_flag = sps.transform_skip_context_enabled_flag;
        record.implicit_rdpcm_enabled_flag = sps.implicit_rdpcm_enabled_flag;
        record.explicit_rdpcm_enabled_flag = sps.explicit_rdpcm_enabled_flag;
        record.extended_precision_processing_flag = sps.extended_precision_processing_flag;
        record.intra_smoothing_disabled_flag = sps.intra_smoothing_disabled_flag;
        record.high_precision_offsets_enabled_flag = sps.high_precision_offsets_enabled_flag;
        record.persistent_rice_adaptation_enabled_flag = sps.persistent_rice_adaptation_enabled_flag;
        record.cabac_bypass_alignment_enabled_flag = sps.cabac_bypass_alignment_enabled_flag;
      }
      if (pps.pps_range_extension_flag) {
        record.cross_component_prediction_enabled_flag = pps.cross_component_prediction_enabled_flag;
        record.chroma_qp_offset_list_enabled_flag = pps.chroma_qp_offset_list_enabled_flag;
        if (pps.chroma_qp_offset_list_enabled_flag) {
          record.diff_cu_chroma_qp_offset_depth = static_cast<uint8_t>(pps.diff_cu_chroma_qp_offset_depth);
          record.chroma_qp_offset_list_len_minus1 = static_cast<uint8_t>(pps.chroma_qp_offset_list_len_minus1);
          for (int i = 0; i <= pps.chroma_qp_offset_list_len_minus1; ++i) {
            record.cb_qp_offset_list[i] = static_cast<int8_t>(pps.cb_qp_offset_list[i]);
            record.cr_qp_offset_list[i] = static_cast<int8_t>(pps.cr_qp_offset_list[i]);
          }
        }
        record.log2_sao_offset_scale_luma = static_cast<uint8_t>(pps.log2_sao_offset_scale_luma);
        record.log2_sao_offset_scale_chroma = static_cast<uint8_t>(pps.log2_sao_offset_scale_chroma);
        if (pps.transform_skip_enabled_flag) {
          record.log2_max_transform_skip_block_size_minus2 =
              static_cast<uint8_t>(pps.log2_max_transform_skip_block_size_minus2);
        }
      }
    }
    // The shorter size copies just the front of the record, which relies on params being its first
    // member. The extension fields are sent only in range extension mode.
    const uint32_t size = range_extension_ ? sizeof(DXVA_PicParams_HEVC_RangeExt) : sizeof(DXVA_PicParams_HEVC);
    std::unique_ptr<ScopedD3D11DecoderBuffer> buffer =
        GetDecoderBuffer(D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS, size);
    if (buffer->empty() || buffer->size() < size)
      return false;
    std::memcpy(buffer->data(), &record, size);
    if (!buffer->Commit(size))
      return false;
    if (!SubmitParameterSets(sps, pps))
      return false;
  }

  if (scaling_list_enabled_ && !HasPendingBuffer(D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX)) {
    // Lists in the PPS take precedence over those of the SPS.
    const H265ScalingListData& lists =
        pps.pps_scaling_list_data_present_flag ? pps.scaling_list_data : sps.scaling_list_data;
    DXVA_Qmatrix_HEVC matrix;
    std::memcpy(matrix.ucScalingLists0, lists.scaling_list_4x4, sizeof(matrix.ucScalingLists0));
    std::memcpy(matrix.ucScalingLists1, lists.scaling_list_8x8, sizeof(matrix.ucScalingLists1));
    std::memcpy(matrix.ucScalingLists2, lists.scaling_list_16x16, sizeof(matrix.ucScalingLists2));
    // DXVA has two 32x32 lists, one for intra and one for inter. HEVC codes that size at matrix
    // ids 0 and 3, hence the second index of 3; the DC values below follow the same rule.
    std::memcpy(matrix.ucScalingLists3[0], lists.scaling_list_32x32[0], 64);
    std::memcpy(matrix.ucScalingLists3[1], lists.scaling_list_32x32[3], 64);
    std::memcpy(matrix.ucScalingListDCCoefSizeID2, lists.scaling_list_dc_coef_16x16, 6);
    matrix.ucScalingListDCCoefSizeID3[0] = lists.scaling_list_dc_coef_32x32[0];
    matrix.ucScalingListDCCoefSizeID3[1] = lists.scaling_list_dc_coef_32x32[3];
    std::unique_ptr<ScopedD3D11DecoderBuffer> buffer =
        GetDecoderBuffer(D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX, sizeof(matrix));
    if (buffer->empty() || buffer->size() < sizeof(matrix))
      return false;
    std::memcpy(buffer->data(), &matrix, sizeof(matrix));
    if (!buffer->Commit(sizeof(matrix)))
      return false;
  }

  RTC_CHECK(current_frame_size_ > 0u) << "m_current_frame_size > 0u";
  const uint32_t nalu_size = static_cast<uint32_t>(header.nalu_size);
  ScopedSequenceD3DInputBuffer* bitstream = BitstreamBuffer(current_frame_size_);
  if (!bitstream || bitstream->empty())
    return false;
  // Asks again with the size of this unit plus its three-byte start code, so that a segment larger
  // than the first request is provided for as well.
  bitstream = BitstreamBuffer(nalu_size + 3);
  if (!bitstream || bitstream->empty())
    return false;

  static constexpr uint8_t kStartCode[3] = {0, 0, 1};
  const uint8_t* data = header.nalu_data;
  uint64_t remaining = nalu_size;
  bool first = true;
  // Copies the unit, continuing in a new buffer whenever the current one is full, with one slice
  // entry per piece. For a 100-byte unit and 43 bytes free, the first entry covers 43 bytes: the
  // start code and 40 of data. The remaining 60 go to offset 0 of the next buffer, without a
  // second start code.
  while (true) {
    uint64_t offset = bitstream_buffer_->BytesWritten();
    uint32_t start_bytes = 0;
    if (first) {
      // Room for the start code and at least one byte of the unit.
      if (bitstream_buffer_->BytesAvailable() < 4) {
        if (!EnsureBitstreamBuffer(nalu_size + 3))
          return false;
        offset = 0;
      }
      bitstream_buffer_->Write(kStartCode, 3);
      start_bytes = 3;
    }
    if (bitstream_buffer_->BytesAvailable() == 0) {
      if (!EnsureBitstreamBuffer(static_cast<uint32_t>(remaining) + 3))
        return false;
      offset = 0;
    }
    const uint64_t written = bitstream_buffer_->Write(data, remaining);
    data += written;
    remaining -= written;
    DXVA_Slice_HEVC_Short entry;
    entry.BSNALunitDataLocation = static_cast<uint32_t>(offset);
    entry.SliceBytesInBuffer = static_cast<uint32_t>(start_bytes + written);
    // Tells the accelerator how the unit was cut: 0 for a whole unit, 1 for a piece with only the
    // start, 2 for one with only the end, and 3 for a middle piece. In the example above the two
    // entries get 1 and 2.
    entry.wBadSliceChopping = static_cast<uint16_t>((remaining > 0 ? 1 : 0) + (first ? 0 : 2));
    slice_entries_.push_back(entry);
    first = false;
    if (remaining == 0)
      return true;
  }
}

// Does nothing when no picture is open, so Decode can call it at every possible boundary.
// Otherwise it hands over the collected slices, ends the frame and runs the output step. An open
// picture without any submitted slice counts as an error.
bool D3D11H265Decoder::FinishPendingPicture() {
  if (!current_picture_)
    return true;
  if (!last_slice_)
    return false;
  if (!SubmitSliceData() || !EndFrame())
    return false;
  H265PicturePtr picture = std::move(current_picture_);
  current_picture_ = nullptr;
  return FinishPicture(std::move(picture));
}

// Output step after decoding. The picture is already in the DPB, so it takes part in its own
// bumping and may leave at once: with a reorder limit of 0, nothing has to wait for later
// pictures.
bool D3D11H265Decoder::FinishPicture(H265PicturePtr picture) {
  const H265Pps* pps = last_slice_ ? parser_.GetPps(last_slice_->slice_pic_parameter_set_id) : nullptr;
  const H265Sps* sps = pps ? parser_.GetSps(pps->pps_seq_parameter_set_id) : nullptr;
  if (!sps)
    return false;
  const int highest = sps->sps_max_sub_layers_minus1;
  // The next picture infers the high part of its order count from this one. Holding a reference
  // keeps its values available after the DPB has evicted it, at the cost of keeping its surface in
  // use.
  if (picture->valid_for_prev_tid0_pic)
    prev_tid0_picture_ = picture;
  H265PictureVector pending;
  dpb_.AppendPendingOutput(&pending);
  if (picture->pic_output_flag) {
    // Counts, for each waiting picture that follows this one in output order, how many pictures
    // have gone ahead of it. When the SPS sets a latency limit, those that reach it raise the
    // number output below, even if the reorder limit allows waiting.
    for (const auto& p : pending) {
      if (p->pic_order_cnt_val > picture->pic_order_cnt_val)
        ++p->pic_latency_count;
    }
    picture->pic_latency_count = 0;
  }
  pending.clear();
  dpb_.AppendPendingOutput(&pending);
  SortByOrderCount(&pending);
  const int64_t count = static_cast<int64_t>(pending.size());
  int64_t to_output = std::max<int64_t>(0, count - sps->sps_max_num_reorder_pics[highest]);
  if (sps->sps_max_latency_increase_plus1[highest] != 0) {
    const int64_t reached = std::count_if(pending.begin(), pending.end(), [&](const auto& p) {
      return p->pic_latency_count >= sps->sps_max_latency_pictures[highest];
    });
    to_output = std::max(to_output, reached);
  }
  to_output = std::min(to_output, count);
  for (int64_t i = 0; i < to_output; ++i) {
    pending[i]->outputted = true;
    if (!OutputPicture(pending[i].get()))
      return false;
  }
  dpb_.RemoveUnused();
  // These vectors hold references to pictures. Clearing them lets surfaces of evicted pictures
  // return to the pool before the next picture asks for one.
  ref_pic_set_st_curr_before_.clear();
  ref_pic_set_st_curr_after_.clear();
  ref_pic_set_lt_curr_.clear();
  ref_pic_set_.clear();
  ref_pic_list0_.clear();
  ref_pic_list1_.clear();
  return true;
}

// Shows all waiting pictures in output order but removes none from the DPB; callers clear it
// themselves where needed. On a failure the later pictures remain pending.
bool D3D11H265Decoder::OutputAllPending() {
  H265PictureVector pending;
  dpb_.AppendPendingOutput(&pending);
  SortByOrderCount(&pending);
  for (const auto& picture : pending) {
    picture->outputted = true;
    if (!OutputPicture(picture.get()))
      return false;
  }
  return true;
}

// Copies the decoded surface into a texture from the output pool and delivers that copy, so the
// surface can go on serving as a reference. A picture that cannot be shown is not a decoding
// failure: the function returns true on every path.
bool D3D11H265Decoder::OutputPicture(H265Picture* picture) {
  D3D11H265Picture* pic = picture->AsD3D11Picture();
  if (!pic || !output_queue_)
    return true;
  D3D11TextureFrame* surface = pic->FramePtr();
  if (!surface)
    return true;
  std::shared_ptr<D3D11TextureFrame> output = output_queue_->PopDecodeFrame();
  // Consumers may hold every output texture. Rather than wait, the picture is given up, and its
  // input is reported so that the frame is still accounted for.
  if (!output) {
    DeliverDropped(picture->frame_info);
    return true;
  }
  {
    // Released before delivery: consumers called from DeliverFrame take the same mutex.
    KeyedMutexGuard guard((mode_flags_ & kSharedOutput) ? output : nullptr, 0, kOutputKeyedMutexTimeoutMs);
    if ((mode_flags_ & kSharedOutput) && !guard.acquired()) {
      // A consumer still holds the texture: writing into it would tear its picture. The picture
      // is not shown, and its input is reported as dropped.
      output_queue_->decodeQueue().push(std::move(output));
      DeliverDropped(picture->frame_info);
      return true;
    }
    ID3D11DeviceContext* context = output->Allocator() ? output->Allocator()->Context() : nullptr;
    if (context) {
      // The box covers the full coded surface; cropping is left to the visible rectangle passed on
      // delivery. With a single mip level the array slice is also the source subresource index,
      // and the target is subresource 0 of a one-slice texture.
      const D3D11_BOX box{0, 0, 0, surface->Width(), surface->Height(), 1};
      context->CopySubresourceRegion(output->Texture(), 0, 0, 0, 0, surface->Texture(),
                                     surface->ArraySlice(), &box);
    }
  }
  // Its own rectangle: a new sequence's is in place already when the old one's last pictures leave.
  DeliverFrame(picture->frame_info, std::move(output), &picture->visible_rect);
  return true;
}

// The DPB is emptied only if every pending picture could be output. Dropping the order-count
// anchor as well makes the next picture start with a high part of 0, as at the beginning of a
// stream.
bool D3D11H265Decoder::Flush() {
  if (OutputAllPending()) {
    dpb_.Clear();
    prev_tid0_picture_ = nullptr;
  }
  return true;
}

}  // namespace streamer::decoder
