#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SHARED_OUTPUT_LATEST_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SHARED_OUTPUT_LATEST_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/linux/capture/capture_geometry.h"
#include "platform/linux/gpu/d3d11_device.h"

namespace halvo::internal {

// Tells the consumers of a screen capturer's frames which shared output texture holds the newest
// image, how fresh each shared texture is, and what changed between images. Made by the capturer
// and shared with every frame it produces. Every field is read and written under `mutex`, which is
// held only for short reads and writes.
struct SharedOutputLatest {
  static constexpr int kChangeRingSize = 64;

  struct Delivery {
    ID3D11Texture2D* texture = nullptr;  // not owned
    int64_t timestampNs = 0;
    uint64_t sequence = 0;
  };

  // The changes of one composition, in captured-area coordinates.
  struct Change {
    uint64_t sequence = 0;
    bool wholeFrame = false;
    std::vector<CaptureRect> rects;
  };

  std::mutex mutex;
  // Per shared texture handle: what was last written into it.
  std::map<HANDLE, Delivery> deliveries;
  // The deliveries of the textures released last (a recovery, a new size or region): frames that
  // still hold one of them learn from it whether it kept their image.
  std::map<HANDLE, Delivery> released;
  // The delivery timestamp of the latest handle (0 when its entry names another texture).
  int64_t latestTimestampNs = 0;
  // Entry of sequence s at s mod kChangeRingSize.
  std::array<Change, kChangeRingSize> changes;
  // Incremented once per composition that obtained its output texture.
  uint64_t latestSequence = 0;
  // Entries before this sequence are void: the textures they described were released.
  uint64_t oldestValidSequence = 1;
  HANDLE latestSharedHandle = nullptr;
  ID3D11Texture2D* latestTexture = nullptr;  // not owned
  int32_t latestWidth = 0;
  int32_t latestHeight = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SHARED_OUTPUT_LATEST_H_
