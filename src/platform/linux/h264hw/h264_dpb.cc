/*
 * Keeps decoded pictures in storage order and answers reference and output queries by scanning
 * them linearly. Each stored picture carries its own index in dpb_position, set on storing and
 * rewritten after removals, so the two stay equal. Lookups return plain pointers, which the
 * buffer's own references keep alive, while the Appending calls add counted references to the end
 * of the caller's vector.
 */
#include "platform/linux/h264hw/h264_dpb.h"

#include <algorithm>

namespace streamer::decoder {

void H264Dpb::SetMaxSize(size_t max_size) {
  max_size_ = std::min(max_size, kMaxSize);
  // Shrinking drops the pictures stored last, whatever their reference or output state. The others
  // keep their index, so no renumbering is needed.
  if (pictures_.size() > max_size_)
    pictures_.resize(max_size_);
}

void H264Dpb::StorePicture(rtc::scoped_refptr<H264Picture> picture) {
  // The size before the push is the index the picture is about to get. The limit is not checked
  // here, so the caller must free a slot first.
  picture->dpb_position = static_cast<int32_t>(pictures_.size());
  pictures_.push_back(std::move(picture));
}

void H264Dpb::Renumber() {
  for (size_t i = 0; i < pictures_.size(); ++i)
    pictures_[i]->dpb_position = static_cast<int32_t>(i);
}

void H264Dpb::RemoveUnusedOutputted() {
  pictures_.erase(std::remove_if(pictures_.begin(), pictures_.end(),
                                 [](const rtc::scoped_refptr<H264Picture>& p) {
                                   return p->outputted && !p->ref;
                                 }),
                  pictures_.end());
  Renumber();
}

void H264Dpb::Remove(const H264Picture* picture) {
  pictures_.erase(std::remove_if(pictures_.begin(), pictures_.end(),
                                 [picture](const rtc::scoped_refptr<H264Picture>& p) {
                                   return p.get() == picture;
                                 }),
                  pictures_.end());
  Renumber();
}

int H264Dpb::CountRefPics() const {
  return static_cast<int>(std::count_if(pictures_.begin(), pictures_.end(),
                                        [](const auto& p) { return p->ref; }));
}

void H264Dpb::MarkAllUnusedForRef() {
  // Pictures stay stored; those already output can then go through RemoveUnusedOutputted.
  for (const auto& p : pictures_)
    p->ref = false;
}

H264Picture* H264Dpb::GetShortRefPicByPicNum(int pic_num) const {
  for (const auto& p : pictures_) {
    if (p->ref && !p->long_term && p->pic_num == pic_num)
      return p.get();
  }
  return nullptr;
}

H264Picture* H264Dpb::GetLongRefPicByLongTermPicNum(int long_term_pic_num) const {
  for (const auto& p : pictures_) {
    if (p->ref && p->long_term && p->long_term_pic_num == long_term_pic_num)
      return p.get();
  }
  return nullptr;
}

H264Picture* H264Dpb::GetLowestFrameNumWrapShortRefPic() const {
  H264Picture* lowest = nullptr;
  for (const auto& p : pictures_) {
    // The strict comparison keeps the earliest stored picture on a tie.
    if (p->ref && !p->long_term && (!lowest || p->frame_num_wrap < lowest->frame_num_wrap))
      lowest = p.get();
  }
  return lowest;
}

void H264Dpb::GetNotOutputtedPicsAppending(H264PictureVector* out) const {
  for (const auto& p : pictures_) {
    if (!p->outputted)
      out->push_back(p);
  }
}

void H264Dpb::GetShortTermRefPicsAppending(H264PictureVector* out) const {
  for (const auto& p : pictures_) {
    if (p->ref && !p->long_term)
      out->push_back(p);
  }
}

void H264Dpb::GetLongTermRefPicsAppending(H264PictureVector* out) const {
  for (const auto& p : pictures_) {
    if (p->ref && p->long_term)
      out->push_back(p);
  }
}

}  // namespace streamer::decoder
