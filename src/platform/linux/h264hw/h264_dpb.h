/*
 * Declares a bounded buffer of counted picture references that its caller drives: it sets the
 * size, makes room, stores a picture and then queries. Storing never evicts, so the fullness check
 * and the removal calls belong before it.
 */
#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_H264_DPB_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_H264_DPB_H_

#include <cstddef>
#include <vector>

#include "api/scoped_refptr.h"
#include "platform/linux/h264hw/codec_picture.h"

namespace streamer::decoder {

using H264PictureVector = std::vector<rtc::scoped_refptr<H264Picture>>;

// The decoded picture buffer: pictures in storage order, at most 16. Decoding thread only.
class H264Dpb {
 public:
  static constexpr size_t kMaxSize = 16;

  void SetMaxSize(size_t max_size);
  size_t MaxSize() const { return max_size_; }
  size_t Size() const { return pictures_.size(); }
  // With the initial max_size_ of 0 an empty buffer already counts as full, so SetMaxSize has to
  // come first.
  bool IsFull() const { return pictures_.size() == max_size_; }
  void Clear() { pictures_.clear(); }
  void StorePicture(rtc::scoped_refptr<H264Picture> picture);
  void RemoveUnusedOutputted();
  void Remove(const H264Picture* picture);
  int CountRefPics() const;
  void MarkAllUnusedForRef();
  H264Picture* GetShortRefPicByPicNum(int pic_num) const;
  H264Picture* GetLongRefPicByLongTermPicNum(int long_term_pic_num) const;
  H264Picture* GetLowestFrameNumWrapShortRefPic() const;
  void GetNotOutputtedPicsAppending(H264PictureVector* out) const;
  void GetShortTermRefPicsAppending(H264PictureVector* out) const;
  void GetLongTermRefPicsAppending(H264PictureVector* out) const;
  // This is the live vector: storing, removing or clearing pictures can invalidate iterators into
  // it.
  const H264PictureVector& Pictures() const { return pictures_; }

 private:
  void Renumber();

  H264PictureVector pictures_;
  size_t max_size_ = 0;
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_H264_DPB_H_
