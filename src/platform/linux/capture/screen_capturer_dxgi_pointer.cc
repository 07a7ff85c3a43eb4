// Pointer shape and position tracking of the screen capturer, and its separate pointer updates.

#include "platform/linux/capture/screen_capturer_dxgi.h"
#include "rtc_base/logging.h"

namespace halvo::internal {

// Takes the pointer's shape and position from an acquired frame, keeps them for drawing into the
// picture, and in separate mode passes them to cursorCallback_. A new shape replaces the stored
// one only after it has been fetched and converted, so a failure keeps the old pointer. Shape and
// position can arrive in different frames. The callback runs when a shape is pending or the
// region-relative position or visibility differs from what was last sent.
void ScreenCapturerDxgi::updatePointer(const DuplicationFrameInfo& info) {
  if (info.PointerShapeBufferSize != 0) {
    if (shapeBuffer_.size() < info.PointerShapeBufferSize)
      shapeBuffer_.resize(info.PointerShapeBufferSize);
    uint32_t required = 0;
    DuplicationPointerShapeInfo shape;
    const HRESULT hr = duplication_->GetFramePointerShape(
        static_cast<uint32_t>(shapeBuffer_.size()), shapeBuffer_.data(), &required, &shape);
    if (FAILED(hr)) {
      RTC_LOG(LS_WARNING) << "GetFramePointerShape failed: 0x" << formatHresultHex(hr);
    } else {
      if (shape.Type != loggedShapeType_ || shape.Width != loggedShapeWidth_ ||
          shape.Height != loggedShapeHeight_) {
        RTC_LOG(LS_INFO) << "Cursor shape: type=" << shape.Type << " (1=mono 2=color 4=masked) "
                         << shape.Width << "x" << shape.Height << " pitch=" << shape.Pitch
                         << " separate=" << (cursorSeparate_ ? 1 : 0);
        loggedShapeType_ = shape.Type;
        loggedShapeWidth_ = shape.Width;
        loggedShapeHeight_ = shape.Height;
      }
      PointerImage converted;
      if (convertPointerShape(shape.Type, shape.Width, shape.Height, shape.Pitch,
                              shapeBuffer_.data(), required, &converted)) {
        pointerImage_ = std::move(converted);
        hotspotX_ = shape.HotSpot.x;
        hotspotY_ = shape.HotSpot.y;
        if (cursorSeparate_) {
          std::vector<uint32_t> pixels = separatePointerPixels(pointerImage_);
          if (!pixels.empty()) {
            separatePixels_ = std::move(pixels);
            // The serial moves on just for a shape with usable pixels, so updates that carry no
            // shape still name the last good one. shapePending_ outlives this call when no
            // callback is set, and a callback set later still receives the shape.
            ++shapeSerial_;
            shapePending_ = true;
          }
        }
      } else {
        RTC_LOG(LS_WARNING) << "Unsupported cursor shape: type=" << shape.Type << " "
                            << shape.Width << "x" << shape.Height << " pitch=" << shape.Pitch;
      }
    }
  }
  // Without a mouse update the frame's position and visibility are not read, and the last known
  // values stay in force.
  if (info.LastMouseUpdateTime != 0) {
    pointerX_ = info.PointerPosition.Position.x;
    pointerY_ = info.PointerPosition.Position.y;
    pointerVisible_ = info.PointerPosition.Visible;
  }
  if (!cursorSeparate_ || !cursorCallback_)
    return;
  const int32_t x = pointerX_ - regionX();
  const int32_t y = pointerY_ - regionY();
  if (!shapePending_ && sentOnce_ && x == lastSentX_ && y == lastSentY_ &&
      pointerVisible_ == lastSentVisible_) {
    return;
  }
  CursorUpdate update;
  update.hasShape = shapePending_;
  update.shapeId = shapeSerial_;
  update.hotspotX = hotspotX_;
  update.hotspotY = hotspotY_;
  if (shapePending_) {
    update.width = pointerImage_.width;
    update.height = pointerImage_.height;
    update.pixels.resize(separatePixels_.size() * 4);
    for (size_t i = 0; i < separatePixels_.size(); ++i) {
      const uint32_t v = separatePixels_[i];
      // Bytes are written lowest first whatever the machine's byte order: 0x11223344 becomes 44,
      // 33, 22, 11.
      update.pixels[i * 4 + 0] = static_cast<uint8_t>(v);
      update.pixels[i * 4 + 1] = static_cast<uint8_t>(v >> 8);
      update.pixels[i * 4 + 2] = static_cast<uint8_t>(v >> 16);
      update.pixels[i * 4 + 3] = static_cast<uint8_t>(v >> 24);
    }
  }
  update.x = x;
  update.y = y;
  update.visible = pointerVisible_;
  cursorCallback_(update);
  // Cleared after the callback has received the pixels; later moves then carry just the shape's
  // id.
  shapePending_ = false;
  lastSentX_ = x;
  lastSentY_ = y;
  lastSentVisible_ = pointerVisible_;
  sentOnce_ = true;
}

}  // namespace halvo::internal
