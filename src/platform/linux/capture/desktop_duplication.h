#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_DESKTOP_DUPLICATION_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_DESKTOP_DUPLICATION_H_

// Duplication of one monitor of the X desktop, with the frame semantics of output duplication:
// each acquisition reports whether a new desktop image arrived (and which rectangles changed),
// where the pointer is and whether its shape changed. The image lives in a MIT-SHM segment that
// the server fills through a shared pixmap; XDamage tells what changed, XFixes tells pointer shape
// changes, RandR tells when the monitor's geometry changes under the duplication.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/capture/capture_geometry.h"
#include "platform/linux/gpu/hresult.h"
#include "platform/linux/capture/screen_list.h"

namespace halvo::internal {

class XConnection;

inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
inline constexpr HRESULT DXGI_ERROR_MORE_DATA = static_cast<HRESULT>(0x887A0003u);
inline constexpr HRESULT DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = static_cast<HRESULT>(0x887A0022u);
inline constexpr HRESULT DXGI_ERROR_ACCESS_LOST = static_cast<HRESULT>(0x887A0026u);
inline constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = static_cast<HRESULT>(0x887A0027u);
inline constexpr HRESULT DXGI_ERROR_SESSION_DISCONNECTED = static_cast<HRESULT>(0x887A0028u);
inline constexpr HRESULT DXGI_ERROR_ACCESS_DENIED = static_cast<HRESULT>(0x887A002Bu);

using DuplicationRect = CaptureRect;

struct DuplicationPoint {
  int32_t x = 0;
  int32_t y = 0;
};

struct DuplicationMoveRect {
  DuplicationPoint SourcePoint;
  DuplicationRect DestinationRect;
};

struct DuplicationPointerPosition {
  // Top-left corner of the pointer image relative to the monitor.
  DuplicationPoint Position;
  // The pointer's hot spot is on this monitor.
  bool Visible = false;
};

struct DuplicationFrameInfo {
  // Performance-counter time (ns) at which the new image was seen; 0 when there is none.
  int64_t LastPresentTime = 0;
  // Performance-counter time of a pointer position or shape change; 0 when there is none.
  int64_t LastMouseUpdateTime = 0;
  uint32_t AccumulatedFrames = 0;
  DuplicationPointerPosition PointerPosition;
  // Bytes of move and dirty rectangles; 0 when only a whole-image update can be vouched for.
  uint32_t TotalMetadataBufferSize = 0;
  // Non-zero when the pointer shape changed: the bytes GetFramePointerShape needs.
  uint32_t PointerShapeBufferSize = 0;
};

enum DuplicationPointerShapeType : uint32_t {
  kPointerShapeMonochrome = 1,
  kPointerShapeColor = 2,
  kPointerShapeMaskedColor = 4,
};

struct DuplicationPointerShapeInfo {
  uint32_t Type = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Pitch = 0;
  DuplicationPoint HotSpot;
};

// The acquired desktop image: B8G8R8A8 rows of the whole monitor. Valid until ReleaseFrame.
struct DesktopImage {
  const uint8_t* data = nullptr;
  int32_t pitch = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Owned by one screen capturer and used under its lock.
class DesktopDuplication {
 public:
  // S_OK, or DXGI_ERROR_UNSUPPORTED (the server lacks or refuses MIT-SHM, DAMAGE or XFIXES, or its
  // pixel format is not 32-bit BGRA), DXGI_ERROR_NOT_CURRENTLY_AVAILABLE (no shared memory left),
  // DXGI_ERROR_SESSION_DISCONNECTED (no display), DXGI_ERROR_NOT_FOUND (the monitor is gone).
  static HRESULT duplicate(const AttachedOutput& output, std::unique_ptr<DesktopDuplication>* out);
  ~DesktopDuplication();
  DesktopDuplication(const DesktopDuplication&) = delete;
  DesktopDuplication& operator=(const DesktopDuplication&) = delete;

  // Waits up to `timeoutMs` for a new image or a pointer change. S_OK with the frame held;
  // DXGI_ERROR_WAIT_TIMEOUT; DXGI_ERROR_ACCESS_LOST when the monitor changed, the server went
  // away or shared memory stopped working (make a new duplication); DXGI_ERROR_INVALID_CALL while a
  // frame is held.
  HRESULT AcquireNextFrame(uint32_t timeoutMs, DuplicationFrameInfo* info, DesktopImage* image);
  // DXGI_ERROR_INVALID_CALL when no frame is held.
  HRESULT ReleaseFrame();
  // Metadata of the held frame. The server reports no moves, so there are never move rectangles.
  HRESULT GetFrameMoveRects(uint32_t bufferBytes, DuplicationMoveRect* rects, uint32_t* requiredBytes);
  HRESULT GetFrameDirtyRects(uint32_t bufferBytes, DuplicationRect* rects, uint32_t* requiredBytes);
  // Straight-alpha B8G8R8A8 colour shape.
  HRESULT GetFramePointerShape(uint32_t bufferBytes, void* buffer, uint32_t* requiredBytes,
                               DuplicationPointerShapeInfo* info);

  const AttachedOutput& output() const { return output_; }
  // The refresh rate of the monitor's mode; false when unknown.
  bool refreshRate(uint64_t* numerator, uint64_t* denominator);

 private:
  struct XState;

  explicit DesktopDuplication(const AttachedOutput& output);
  HRESULT setUp();
  // Handles queued events; false when the duplication was lost.
  bool drainEvents();
  bool monitorStillMatches();
  void copyDamage();
  void updatePointer(int64_t now, DuplicationFrameInfo* info);
  bool lost() const;

  AttachedOutput output_;
  std::unique_ptr<XState> x_;
  bool frameHeld_ = false;
  bool lost_ = false;
  bool fullImagePending_ = true;
  bool damagePending_ = false;
  uint32_t damageEvents_ = 0;
  int64_t damageSeenAt_ = 0;
  std::vector<DuplicationRect> dirty_;
  bool dirtyKnown_ = false;
  // Pointer, in root coordinates.
  bool pointerKnown_ = false;
  bool pointerMoved_ = false;
  int64_t lastPointerQuery_ = 0;
  int32_t pointerRootX_ = 0;
  int32_t pointerRootY_ = 0;
  bool shapePending_ = true;
  bool shapeReported_ = false;
  std::vector<uint32_t> shapePixels_;
  DuplicationPointerShapeInfo shapeInfo_;
  DuplicationPointerPosition pointer_;
};

// Whether shared-memory duplication can be used on the current display.
bool desktopDuplicationSupported();

// Makes the server look as if it refused shared memory from now on: new duplications fail and
// running ones are lost. For tests of the fallback to plain image reads.
void forceShmUnavailableForTesting(bool unavailable);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_DESKTOP_DUPLICATION_H_
