/*
 * Stands in for a screen capturer in encoder tests: two shareable textures plus the record that
 * says which of them holds the newest image and what changed in it. A test paints with compose(),
 * which advances the sequence and updates the record under its mutex, then takes a video buffer
 * from frame() that is tied to the same record. Painting comes first, because frame() derives its
 * timestamp from the sequence that compose() left behind.
 */
#ifndef TOVRELA_TESTS_SRC_ENCODER_SHARED_CAPTURE_FIXTURE_H_
#define TOVRELA_TESTS_SRC_ENCODER_SHARED_CAPTURE_FIXTURE_H_

#include <cstring>
#include <memory>
#include <mutex>

#include "engine/engine_utils.h"
#include "gtest/gtest.h"
#include "platform/linux/capture/shared_output_latest.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"

namespace halvo::internal::testing {

// A capture frame of a shared BGRA texture, linked to a capturer's shared-output record.
struct Capture {
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  std::shared_ptr<SharedOutputLatest> output = std::make_shared<SharedOutputLatest>();
  struct Slot {
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    HANDLE handle = nullptr;
  } slots[2];
  int width;
  int height;
  uint64_t sequence = 0;

  Capture(int w, int h) : width(w), height(h) {
    EXPECT_EQ(D3D11CreateDevice(0, nullptr, &device, &context), S_OK);
    for (Slot& slot : slots) {
      D3D11_TEXTURE2D_DESC desc;
      desc.Width = w;
      desc.Height = h;
      desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
      // GetSharedHandle below works only on a texture created as shareable, which this flag asks
      // for.
      desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
      EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &slot.texture), S_OK);
      EXPECT_EQ(slot.texture->GetSharedHandle(&slot.handle), S_OK);
    }
  }

  // Paints a rectangle into slot s and records the composition as the newest.
  void compose(int s, CaptureRect rect, uint32_t bgra, bool wholeFrame = false) {
    // The rectangle excludes right and bottom and is not clipped, so it must lie inside the
    // texture. Rows advance by the pitch, which may be larger than width * 4: pixel x = 2, y = 1
    // is at byte pitch + 8.
    uint8_t* base = slots[s].texture->sliceData(0);
    const uint32_t pitch = slots[s].texture->rowPitch();
    for (int y = rect.top; y < rect.bottom; ++y) {
      for (int x = rect.left; x < rect.right; ++x)
        std::memcpy(base + y * pitch + x * 4, &bgra, 4);
    }
    std::lock_guard<std::mutex> lock(output->mutex);
    // The first composition gets sequence 1 and timestamp 1000. Ring entries are reused once the
    // sequence passes the ring size, so each field of the entry is written anew.
    ++sequence;
    output->latestSequence = sequence;
    SharedOutputLatest::Change& change = output->changes[sequence % SharedOutputLatest::kChangeRingSize];
    change.sequence = sequence;
    change.wholeFrame = wholeFrame;
    change.rects = {rect};
    output->deliveries[slots[s].handle] = {slots[s].texture.get(), static_cast<int64_t>(sequence) * 1000, sequence};
    output->latestSharedHandle = slots[s].handle;
    output->latestTexture = slots[s].texture.get();
    output->latestWidth = width;
    output->latestHeight = height;
    output->latestTimestampNs = static_cast<int64_t>(sequence) * 1000;
  }

  // The timestamp follows the newest composition, whichever slot it went to: after compose(0, ...)
  // and compose(1, ...), frame(0) carries 2000. A non-null handle replaces the slot's own, which
  // lets a test present a handle that the record may not know.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> frame(int s, HANDLE handle = nullptr) {
    auto f = makeD3D11TextureFrame(device.get(), slots[s].texture.get(), width, height,
                                   static_cast<int64_t>(sequence) * 1000, 0, handle ? handle : slots[s].handle,
                                   DXGI_FORMAT_B8G8R8A8_UNORM, [] {}, std::make_shared<D3D11ScratchCache>());
    f->setOwner(output);
    return rtc::make_ref_counted<D3D11TextureVideoFrameBuffer>(f);
  }
};

}  // namespace halvo::internal::testing

#endif  // TOVRELA_TESTS_SRC_ENCODER_SHARED_CAPTURE_FIXTURE_H_
