// Composition of an acquired desktop image into the capturer's two shared output textures.

#include <algorithm>
#include <cstring>
#include <limits>

#include "libyuv/scale_argb.h"
#include "platform/linux/capture/capture_clock.h"
#include "platform/linux/capture/screen_capturer_dxgi.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

// Writes each desktop image into one of two shared textures, used in turn, and wraps the result as
// a video frame. Change rectangles gather in pending_ until compose moves them, with the pointer's
// old and new areas, into a numbered ring entry. A texture last written at sequence n is brought
// up to date from the entries after n, or by a whole copy when those are missing, too many or too
// large. Scaled output is redrawn whole. The texture's keyed mutex is held from before the write
// until the shared record names the result.
constexpr size_t kMaxPendingRects = 64;
// Counted over all ring entries joined for one copy, so 33 rectangles lead to a whole copy. The
// limit also bounds the pairwise test in copyIntoSlot.
constexpr size_t kMaxCopyRects = 32;
// The producer waits for its own texture as long as a consumer holds it.
constexpr uint32_t kNoTimeout = std::numeric_limits<uint32_t>::max();

std::string hrText(HRESULT hr) {
  return "0x" + formatHresultHex(hr);
}

// A rectangle wholly outside collapses to an empty one, which the caller drops: with width 100,
// edges 120 and 150 both become 100.
CaptureRect clampRect(CaptureRect rect, int32_t width, int32_t height) {
  rect.left = std::clamp(rect.left, 0, width);
  rect.right = std::clamp(rect.right, 0, width);
  rect.top = std::clamp(rect.top, 0, height);
  rect.bottom = std::clamp(rect.bottom, 0, height);
  return rect;
}

}  // namespace

// An offset left in a region without a width or height is ignored and 0 is used.
int32_t ScreenCapturerDxgi::regionX() const {
  return region_.width >= 1 && region_.height >= 1 ? region_.x : 0;
}

int32_t ScreenCapturerDxgi::regionY() const {
  return region_.width >= 1 && region_.height >= 1 ? region_.y : 0;
}

// Moves a desktop rectangle into region coordinates, then clips it to the captured size. With a
// region at x 100, edges 80 and 150 become -20 and 50, then 0 and 50. Rectangles that miss the
// region end up empty and are not stored.
void ScreenCapturerDxgi::addPendingRect(CaptureRect rect) {
  rect.left -= regionX();
  rect.right -= regionX();
  rect.top -= regionY();
  rect.bottom -= regionY();
  rect.left = std::max(rect.left, 0);
  rect.top = std::max(rect.top, 0);
  rect.right = std::min(rect.right, captureWidth_);
  rect.bottom = std::min(rect.bottom, captureHeight_);
  if (!rect.empty())
    pending_.push_back(rect);
}

// Rectangles add up in pending_ over several calls until compose empties it. Once forceWholeFrame_
// is set it holds until compose records a whole change, so collecting more before then would gain
// nothing.
void ScreenCapturerDxgi::collectChangeRects(const DuplicationFrameInfo& info) {
  // X delivers the desktop in its logical orientation, so no monitor needs whole-frame handling
  // for rotation.
  if (forceWholeFrame_)
    return;
  // A frame without metadata cannot say what changed.
  if (info.TotalMetadataBufferSize == 0) {
    forceWholeFrame_ = true;
    return;
  }
  // The buffer grows but never shrinks; the extra element makes up for the division rounding down
  // and keeps the buffer from being empty.
  metadata_.resize(std::max<size_t>(metadata_.size(),
                                    info.TotalMetadataBufferSize / sizeof(DuplicationRect) + 1));
  const uint32_t buffer_bytes = static_cast<uint32_t>(metadata_.size() * sizeof(DuplicationRect));
  uint32_t move_bytes = 0;
  if (FAILED(duplication_->GetFrameMoveRects(buffer_bytes, nullptr, &move_bytes))) {
    forceWholeFrame_ = true;
    return;
  }
  // The server reports no moves, so the whole buffer is free for dirty rectangles.
  uint32_t dirty_bytes = 0;
  if (FAILED(duplication_->GetFrameDirtyRects(buffer_bytes, metadata_.data(), &dirty_bytes))) {
    forceWholeFrame_ = true;
    pending_.clear();
    return;
  }
  const size_t count = dirty_bytes / sizeof(DuplicationRect);
  for (size_t i = 0; i < count; ++i)
    addPendingRect(metadata_[i]);
  // This counts everything gathered since the last compose, not just this frame's rectangles. Past
  // the limit the list is traded for one whole-frame change.
  if (pending_.size() > kMaxPendingRects) {
    forceWholeFrame_ = true;
    pending_.clear();
  }
}

// Fills the slot after every step has succeeded, so a failure leaves it as it was. The scaling
// flag and captured size serve the log line alone; the texture has the output size.
bool ScreenCapturerDxgi::createSlot(OutputSlot* slot, int width, int height, bool scaling,
                                    int capturedWidth, int capturedHeight) {
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = static_cast<uint32_t>(width);
  desc.Height = static_cast<uint32_t>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = 0;
  // The keyed mutex lets producer and consumers take turns on the texture; compose cannot write to
  // a slot without one.
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
  rtc::scoped_refptr<ID3D11Texture2D> texture;
  HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &texture);
  if (FAILED(hr) || !texture) {
    RTC_LOG(LS_ERROR) << "Failed to create shared render texture: " << hrText(FAILED(hr) ? hr : E_FAIL);
    return false;
  }
  rtc::scoped_refptr<IDXGIKeyedMutex> keyed_mutex = texture->keyedMutex();
  if (!keyed_mutex) {
    RTC_LOG(LS_ERROR) << "Failed to get keyed mutex: " << hrText(E_NOINTERFACE);
    return false;
  }
  HANDLE handle = nullptr;
  hr = texture->GetSharedHandle(&handle);
  if (FAILED(hr) || !handle) {
    RTC_LOG(LS_ERROR) << "Failed to create shared handle: " << hrText(FAILED(hr) ? hr : E_FAIL);
    return false;
  }
  slot->texture = texture;
  slot->keyedMutex = keyed_mutex;
  slot->handle = handle;
  slot->renderTarget = false;
  // Zero marks a texture that holds no image yet, which makes compose copy the whole image into
  // it.
  slot->contentSequence = 0;
  RTC_LOG(LS_VERBOSE) << "Created shared GPU render texture: " << width << "x" << height
                      << (scaling ? " (letterbox scaled from " : " (native ") << capturedWidth
                      << "x" << capturedHeight << ")";
  return true;
}

// Copies pixels one to one, so the output must have the captured size, and the caller must hold
// the slot's keyed mutex. Source rows are shifted by the region's origin; destination rows are
// not. With whole false, the rectangles come from copyList_, already clamped by compose.
void ScreenCapturerDxgi::copyIntoSlot(const DesktopImage& image, const OutputSlot& slot,
                                      bool whole) {
  uint8_t* const dst = slot.texture->sliceData(0);
  const size_t dst_pitch = slot.texture->rowPitch();
  const int32_t origin_x = regionX();
  const int32_t origin_y = regionY();
  const auto copy = [&](const CaptureRect& rect) {
    const size_t bytes = static_cast<size_t>(rect.right - rect.left) * 4;
    // Rows are copied one at a time because the source and the texture each have their own pitch.
    for (int32_t row = rect.top; row < rect.bottom; ++row) {
      std::memcpy(dst + static_cast<size_t>(row) * dst_pitch + static_cast<size_t>(rect.left) * 4,
                  image.data + static_cast<size_t>(origin_y + row) * image.pitch +
                      static_cast<size_t>(origin_x + rect.left) * 4,
                  bytes);
    }
  };
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  if (whole) {
    copy(CaptureRect{0, 0, captureWidth_, captureHeight_});
    return;
  }
  // Both textures see the same changes one frame apart, so the list often names an area twice;
  // a rectangle inside another is copied with it.
  for (size_t i = 0; i < copyList_.size(); ++i) {
    const CaptureRect& rect = copyList_[i];
    bool covered = false;
    for (size_t j = 0; j < copyList_.size() && !covered; ++j) {
      const CaptureRect& other = copyList_[j];
      const bool inside = other.left <= rect.left && other.top <= rect.top &&
                          other.right >= rect.right && other.bottom >= rect.bottom;
      // Of two equal rectangles the first is kept.
      covered = j != i && inside && (!(other == rect) || j < i);
    }
    if (!covered)
      copy(rect);
  }
}

// Redraws the whole output, bars included, so nothing of the texture's earlier image or pointer
// remains. The caller must hold the slot's keyed mutex; false means that the scaler failed.
bool ScreenCapturerDxgi::scaleIntoSlot(const DesktopImage& image, const OutputSlot& slot,
                                       int outputWidth, int outputHeight) {
  const Letterbox box = letterbox(captureWidth_, captureHeight_, outputWidth, outputHeight);
  // Rounding could push the picture past an edge, so the origin is held inside the output and the
  // size between one pixel and the space left. For an output height of 1000, a top of 218.75 and a
  // height of 562.5 give row 219 and 563 rows, 219 to 781.
  const int32_t view_x = std::clamp<int32_t>(static_cast<int32_t>(std::lround(box.left)), 0, outputWidth - 1);
  const int32_t view_y = std::clamp<int32_t>(static_cast<int32_t>(std::lround(box.top)), 0, outputHeight - 1);
  const int32_t view_width = std::clamp<int32_t>(static_cast<int32_t>(std::lround(box.width)), 1,
                                                 outputWidth - view_x);
  const int32_t view_height = std::clamp<int32_t>(static_cast<int32_t>(std::lround(box.height)), 1,
                                                  outputHeight - view_y);
  uint8_t* const dst = slot.texture->sliceData(0);
  const size_t dst_pitch = slot.texture->rowPitch();
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  // Opaque black around the picture; the picture itself is written whole below.
  static constexpr uint32_t kBlack = 0xFF000000u;
  for (int32_t row = 0; row < outputHeight; ++row) {
    uint32_t* line = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(row) * dst_pitch);
    if (row < view_y || row >= view_y + view_height) {
      std::fill(line, line + outputWidth, kBlack);
    } else {
      std::fill(line, line + view_x, kBlack);
      std::fill(line + view_x + view_width, line + outputWidth, kBlack);
    }
  }
  const uint8_t* src = image.data + static_cast<size_t>(regionY()) * image.pitch +
                       static_cast<size_t>(regionX()) * 4;
  return libyuv::ARGBScale(src, image.pitch, captureWidth_, captureHeight_,
                           dst + static_cast<size_t>(view_y) * dst_pitch +
                               static_cast<size_t>(view_x) * 4,
                           static_cast<int>(dst_pitch), view_width, view_height,
                           libyuv::kFilterBilinear) == 0;
}

// Maps the pointer from desktop to region to output coordinates and scales its size alike. With
// scale 0.5, no left bar and a region at x 100, a pointer at x 300 lands at 100. It must follow
// the desktop copy, which would otherwise overwrite it.
void ScreenCapturerDxgi::drawPointer(const OutputSlot& slot, int outputWidth, int outputHeight) {
  if (!pointerVisible_ || pointerImage_.width < 1 || pointerImage_.height < 1 ||
      pointerImage_.empty() || captureWidth_ < 1 || captureHeight_ < 1) {
    return;
  }
  const float px = static_cast<float>(pointerX_ - regionX());
  const float py = static_cast<float>(pointerY_ - regionY());
  const Letterbox box = letterbox(captureWidth_, captureHeight_, outputWidth, outputHeight);
  const float left = box.left + box.scale * px;
  const float top = box.top + box.scale * py;
  const float width = static_cast<float>(pointerImage_.width) * box.scale;
  const float height = static_cast<float>(pointerImage_.height) * box.scale;
  // A pointer that merely crosses an edge is still drawn; one wholly outside is skipped.
  if (left >= static_cast<float>(outputWidth) || top >= static_cast<float>(outputHeight) ||
      left + width <= 0.0f || top + height <= 0.0f) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
  drawPointerImage(pointerImage_, left, top, width, height, slot.texture->sliceData(0),
                   static_cast<int32_t>(slot.texture->rowPitch()), outputWidth, outputHeight);
}

// Returns null when there is no usable output size, no texture, no lock, no image to draw on, or
// when scaling fails. newImage tells a fresh desktop image from a redraw, for instance for a moved
// pointer.
std::shared_ptr<IVideoFrame> ScreenCapturerDxgi::compose(const DesktopImage& image,
                                                         bool newImage) {
  const int32_t width = captureWidth_;
  const int32_t height = captureHeight_;
  int32_t output_width = 0;
  int32_t output_height = 0;
  computeOutputSize(width, height, requestedOutputWidth_, requestedOutputHeight_, &output_width,
                    &output_height);
  if (output_width < 1 || output_height < 1)
    return nullptr;
  const bool scaling = output_width != width || output_height != height;
  const bool draw_pointer = drawCursor_ && !cursorSeparate_;
  const bool render = scaling || draw_pointer;

  // The texture written last time moves to other_ and stays untouched during this call, so its
  // readers do not hold up this write.
  std::swap(current_, other_);
  OutputSlot& slot = current_;
  if (!slot.texture &&
      !createSlot(&slot, output_width, output_height, scaling, width, height)) {
    slot = OutputSlot();
    return nullptr;
  }
  if (scaling && newImage)
    haveImage_ = true;

  const int64_t wait_start = performanceCounterNowNs();
  mutexWaitStartUs_ = wait_start / 1000;
  // Acquire and release both use key 0, so either side can take the texture next. Until this
  // succeeds pending_ is left alone, and a failure here keeps the changes for the next call.
  HRESULT hr = slot.keyedMutex->AcquireSync(0, kNoTimeout);
  mutexWaitMs_ = static_cast<double>(performanceCounterNowNs() - wait_start) / 1e6;
  // The test is for S_OK rather than FAILED because an abandoned or timed-out wait returns a
  // success code.
  if (hr != S_OK) {
    RTC_LOG(LS_ERROR) << "Failed to acquire capture mutex: " << hrText(hr);
    return nullptr;
  }

  const bool partial_allowed = dirtyCopy_ && !scaling && slot.contentSequence != 0;
  // The first frames show the effect: sequences 1 and 2 fill the two empty textures and are
  // recorded as whole. Sequence 3 returns to the first texture and meets whole entry 2, so it
  // copies everything. Sequence 4 needs entries 3 and 4 and can be partial.
  const bool whole_change = !partial_allowed || forceWholeFrame_;
  CaptureRect pointer_rect;
  bool pointer_rect_valid = false;
  if (draw_pointer && pointerVisible_ && !pointerImage_.empty()) {
    const int32_t x = pointerX_ - regionX();
    const int32_t y = pointerY_ - regionY();
    pointer_rect = {x, y, x + pointerImage_.width, y + pointerImage_.height};
    pointer_rect_valid = true;
  }
  std::vector<CaptureRect> changes;
  if (!whole_change) {
    changes = pending_;
    // The area under the last drawn pointer counts as changed even if the desktop there did not,
    // because the old pointer has to be painted over.
    if (previousPointerValid_)
      changes.push_back(previousPointerRect_);
    if (pointer_rect_valid)
      changes.push_back(pointer_rect);
  }
  uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(sharedOutput_->mutex);
    // The number is raised and its ring entry filled under one lock, so a holder of the mutex
    // never sees a number without its changes.
    sequence = ++sharedOutput_->latestSequence;
    SharedOutputLatest::Change& entry =
        sharedOutput_->changes[sequence % SharedOutputLatest::kChangeRingSize];
    entry.sequence = sequence;
    entry.wholeFrame = whole_change;
    entry.rects = std::move(changes);
  }
  // The changes now live in the ring, so they can be dropped here even if a later step fails: the
  // slot keeps its old contentSequence and the next partial copy into it includes this entry.
  pending_.clear();
  forceWholeFrame_ = false;
  previousPointerRect_ = pointer_rect;
  previousPointerValid_ = pointer_rect_valid;

  // Partial copy: the union of every change since this slot's image was written, provided the
  // ring still holds all of them and they stay small.
  bool copy_whole = true;
  const uint64_t content = slot.contentSequence;
  if (partial_allowed && content != 0 && content <= sequence) {
    std::lock_guard<std::mutex> lock(sharedOutput_->mutex);
    if (sharedOutput_->oldestValidSequence <= content &&
        sequence <= sharedOutput_->latestSequence &&
        sequence - content < SharedOutputLatest::kChangeRingSize) {
      copyList_.clear();
      int64_t area = 0;
      const int64_t surface = int64_t{output_width} * output_height;
      bool ok = true;
      // A slot holding sequence 7 at sequence 9 needs entries 8 and 9. The stored number shows
      // whether an entry still belongs to s or has been reused, since the ring wraps around.
      for (uint64_t s = content + 1; ok && s <= sequence; ++s) {
        const SharedOutputLatest::Change& entry =
            sharedOutput_->changes[s % SharedOutputLatest::kChangeRingSize];
        if (entry.sequence != s || entry.wholeFrame) {
          ok = false;
          break;
        }
        for (const CaptureRect& rect : entry.rects) {
          const CaptureRect clamped = clampRect(rect, output_width, output_height);
          if (clamped.empty())
            continue;
          copyList_.push_back(clamped);
          area += clamped.area();
        }
        // Overlaps count twice in the area, as duplicates are dropped later. On a 1920x1080
        // surface a partial copy ends once the sum passes 1,036,800 pixels.
        if (copyList_.size() > kMaxCopyRects || area * 2 > surface)
          ok = false;
      }
      copy_whole = !ok;
    }
  }

  if (!render) {
    copyIntoSlot(image, slot, copy_whole);
  } else if (!scaling) {
    if (newImage)
      haveImage_ = true;
    if (!haveImage_) {
      // Each early return after AcquireSync has to give the mutex back, or consumers and the next
      // endless wait on this texture would be stuck.
      slot.keyedMutex->ReleaseSync(0);
      return nullptr;
    }
    copyIntoSlot(image, slot, copy_whole);
    if (draw_pointer) {
      slot.renderTarget = true;
      drawPointer(slot, output_width, output_height);
    }
  } else {
    if (!haveImage_) {
      slot.keyedMutex->ReleaseSync(0);
      return nullptr;
    }
    if (!scaleIntoSlot(image, slot, output_width, output_height)) {
      slot.keyedMutex->ReleaseSync(0);
      RTC_LOG(LS_ERROR) << "GPU scale failed";
      return nullptr;
    }
    slot.renderTarget = true;
    if (draw_pointer)
      drawPointer(slot, output_width, output_height);
  }
  if (newImage)
    desktopComposed_ = true;

  // A redraw gets the current time because its present time belongs to an earlier frame. For a new
  // image, presentTimeUs_ 2,000,000 becomes 2,000,000,000 ns, and the division for the stage key
  // below restores the same microseconds.
  const int64_t timestamp = newImage && presentTimeUs_ >= 1 ? presentTimeUs_ * 1000
                                                            : performanceCounterNowNs();
  // Set after the pixels are complete, so a failed call never claims changes that the texture
  // lacks.
  slot.contentSequence = sequence;
  // Recorded while the image is still held: a reader that took this texture from the record while
  // it held an earlier image, and gets its mutex only now, sees this image, so a read after it must
  // find the record naming this texture rather than the other one with the image before.
  {
    std::lock_guard<std::mutex> lock(sharedOutput_->mutex);
    sharedOutput_->deliveries[slot.handle] = {slot.texture.get(), timestamp, sequence};
    sharedOutput_->latestSharedHandle = slot.handle;
    sharedOutput_->latestTexture = slot.texture.get();
    sharedOutput_->latestWidth = output_width;
    sharedOutput_->latestHeight = output_height;
    sharedOutput_->latestTimestampNs = timestamp;
  }
  slot.keyedMutex->ReleaseSync(0);

  const int64_t key = timestamp / 1000;
  stages_->stampValue(key, 0, mutexWaitStartUs_);
  stages_->stamp(key, 1);

  std::shared_ptr<D3D11TextureFrame> frame = makeD3D11TextureFrame(
      device_.get(), slot.texture.get(), output_width, output_height, timestamp, 0, slot.handle,
      DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, scratch_);
  frame->setOwner(sharedOutput_);
  frame->setContentSequence(slot.contentSequence);
  if (adapterKnown_)
    frame->setSourceAdapter(adapterLuid_, adapterVendorId_);
  if (cpuFrameCopyRequired()) {
    rtc::scoped_refptr<CpuBgraBytes> bytes = cpuCopies_.take();
    int pitch = 0;
    int copy_width = 0;
    int copy_height = 0;
    // If the read-back fails, the frame is still returned, just without a CPU copy.
    if (frame->readBackBGRA(*bytes, pitch, copy_width, copy_height))
      frame->setCpuBgraCopy(std::move(bytes), pitch, copy_width, copy_height);
  }
  return frame;
}

// Clears the shared record before dropping the slots, so that it does not name textures being
// given up. The next compose then creates new ones and copies whole images.
void ScreenCapturerDxgi::releaseSharedTextures() {
  {
    std::lock_guard<std::mutex> lock(sharedOutput_->mutex);
    sharedOutput_->latestSharedHandle = nullptr;
    sharedOutput_->latestTexture = nullptr;
    sharedOutput_->latestWidth = 0;
    sharedOutput_->latestHeight = 0;
    sharedOutput_->latestTimestampNs = 0;
    // A release with no texture written since the last one keeps what that one released.
    if (!sharedOutput_->deliveries.empty())
      sharedOutput_->released = std::move(sharedOutput_->deliveries);
    // A moved-from container has no guaranteed content, so it is emptied explicitly.
    sharedOutput_->deliveries.clear();
    // The sequence keeps counting across a release. With latestSequence 9 this becomes 10, and
    // content numbered 9 or lower no longer qualifies for a partial copy.
    sharedOutput_->oldestValidSequence = sharedOutput_->latestSequence + 1;
  }
  current_ = OutputSlot();
  other_ = OutputSlot();
  forceWholeFrame_ = true;
  pending_.clear();
  previousPointerValid_ = false;
}

}  // namespace halvo::internal
