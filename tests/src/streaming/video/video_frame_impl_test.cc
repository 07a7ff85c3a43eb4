/*
 * Tests how frames store pixels in memory: what is copied from a source, what is filled with
 * zeros, and which accessors answer null. Several tests build a source with a byte pattern, create
 * a frame through a factory and compare the planes byte by byte, often with strides wider than the
 * visible row. Others cover wrapping a WebRTC buffer without copying, copies through toI420() and
 * toRGBA(), and the intrusive reference count. The last row of a planar source is expected to be
 * read only as far as its visible bytes.
 */
#include "streaming/video/video_frame_impl.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "api/video/i420_buffer.h"
#include "gtest/gtest.h"

namespace halvo {
namespace {

// Source plane whose every byte differs from its neighbours, so a misplaced copy shows.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // Steps of 7 modulo 256 repeat only after 256 bytes, so with a stride of 8 the byte one row down
  // differs by 56.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + 1);
  return bytes;
}

// Checks that `plane` holds `rows` rows of `stride` bytes copied from `src`, except that only
// `lastRowBytes` of the last row are copied and the rest of it is zero.
void expectPlaneRows(const uint8_t* plane, const std::vector<uint8_t>& src, int stride, int rows, int lastRowBytes) {
  ASSERT_NE(plane, nullptr);
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < stride; ++col) {
      const size_t at = static_cast<size_t>(row) * stride + col;
      // For 5 x 3 at stride 8, rows 0 and 1 are compared over all eight bytes, padding included.
      // In row 2 only columns 0 to 4 come from the source, and columns 5 to 7 must be zero.
      const bool copied = row < rows - 1 || col < lastRowBytes;
      EXPECT_EQ(plane[at], copied ? src[at] : 0) << "row " << row << " col " << col;
    }
  }
}

TEST(VideoFrameImplTest, TypeValuesAreFixed) {
  EXPECT_EQ(static_cast<int32_t>(VideoFrameType::I420), 0);
  EXPECT_EQ(static_cast<int32_t>(VideoFrameType::NV12), 1);
  EXPECT_EQ(static_cast<int32_t>(VideoFrameType::RGBA), 4);
  EXPECT_EQ(static_cast<int32_t>(VideoFrameType::BGRA), 5);
  EXPECT_EQ(static_cast<int32_t>(VideoFrameType::D3D11Texture), 8);
}

TEST(VideoFrameImplTest, I420OddSizeCopiesShortLastChromaRows) {
  // 5 x 3: chroma planes are 3 x 2; the last row of each plane reads only the visible bytes.
  const std::vector<uint8_t> y = pattern(8 * 3, 1);
  const std::vector<uint8_t> u = pattern(4 * 2, 2);
  const std::vector<uint8_t> v = pattern(6 * 2, 3);
  // Three different strides, each above its plane's visible width, reveal a plane copied with the
  // stride of another.
  auto frame = VideoFrameImpl::createI420(5, 3, y.data(), 8, u.data(), 4, v.data(), 6, 1234, 90);

  EXPECT_EQ(frame->type(), VideoFrameType::I420);
  EXPECT_EQ(frame->width(), 5);
  EXPECT_EQ(frame->height(), 3);
  EXPECT_EQ(frame->rotation(), 90);
  EXPECT_EQ(frame->timestampNs(), 1234);
  EXPECT_EQ(frame->strideY(), 8);
  EXPECT_EQ(frame->strideU(), 4);
  EXPECT_EQ(frame->strideV(), 6);
  EXPECT_EQ(frame->strideUV(), 0);
  EXPECT_EQ(frame->dataUV(), nullptr);
  expectPlaneRows(frame->dataY(), y, 8, 3, 5);
  expectPlaneRows(frame->dataU(), u, 4, 2, 3);
  expectPlaneRows(frame->dataV(), v, 6, 2, 3);
}

TEST(VideoFrameImplTest, NV12InterleavedPlaneHasHalfHeightRoundedUp) {
  const std::vector<uint8_t> y = pattern(6 * 5, 4);
  // Five rows of luma need (5 + 1) / 2 = 3 chroma rows. Each has two U/V pairs, 4 visible bytes in
  // a stride of 8.
  const std::vector<uint8_t> uv = pattern(8 * 3, 5);
  auto frame = VideoFrameImpl::createNV12(4, 5, y.data(), 6, uv.data(), 8, 77, 0);

  EXPECT_EQ(frame->type(), VideoFrameType::NV12);
  EXPECT_EQ(frame->dataU(), nullptr);
  EXPECT_EQ(frame->dataV(), nullptr);
  EXPECT_EQ(frame->strideUV(), 8);
  expectPlaneRows(frame->dataY(), y, 6, 5, 4);
  expectPlaneRows(frame->dataUV(), uv, 8, 3, 4);
}

// One packed frame: the height asked for, the byte size passed in and the height the frame should
// report.
struct PackedCase {
  const char* name;
  int height;
  uint64_t size;
  int expectedHeight;
};

// The reported height is the number of whole rows the size covers. With 40 bytes, 40 / 16 gives 2
// rows out of 4, and 10 bytes give none.
TEST(VideoFrameImplTest, PackedSizeLimitsTheRowsCopied) {
  constexpr int kStride = 16;
  const PackedCase cases[] = {
      {"exact", 4, 64, 4},
      {"zero size means stride x height", 4, 0, 4},
      {"larger size is capped", 4, 100, 4},
      {"short size keeps whole rows", 4, 40, 2},
      {"less than one row", 4, 10, 0},
  };
  for (const PackedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> src = pattern(128, 6);
    for (bool bgra : {true, false}) {
      auto frame = bgra ? VideoFrameImpl::createBGRA(src.data(), 4, c.height, kStride, 5, 0, c.size)
                        : VideoFrameImpl::createRGBA(4, c.height, src.data(), kStride, 5, 0, c.size);
      EXPECT_EQ(frame->type(), bgra ? VideoFrameType::BGRA : VideoFrameType::RGBA);
      EXPECT_EQ(frame->height(), c.expectedHeight);
      EXPECT_EQ(frame->strideY(), kStride);
      ASSERT_NE(frame->dataY(), nullptr);
      // The comparison runs over bytes, not rows: at size 40 the 8 bytes of the third row are
      // checked too, although the height is 2. Size 100 is cut to 4 x 16 = 64.
      const uint64_t copied = c.size == 0 ? uint64_t{kStride} * c.height : std::min<uint64_t>(c.size, kStride * c.height);
      EXPECT_EQ(std::memcmp(frame->dataY(), src.data(), copied), 0);
    }
  }
}

using Maker = std::function<std::shared_ptr<VideoFrameImpl>(const uint8_t*)>;

// Pairs a factory with the planes it should fill. Each plane is given by its accessor and its size
// in bytes, stride times rows.
struct NullSourceCase {
  const char* name;
  Maker make;
  std::vector<std::pair<std::function<const uint8_t*(const IVideoFrame&)>, size_t>> planes;
};

TEST(VideoFrameImplTest, NullPixelsGiveZeroFilledPlanes) {
  auto y = [](const IVideoFrame& f) { return f.dataY(); };
  auto u = [](const IVideoFrame& f) { return f.dataU(); };
  auto v = [](const IVideoFrame& f) { return f.dataV(); };
  auto uv = [](const IVideoFrame& f) { return f.dataUV(); };
  // At 4 x 4, a chroma stride of 2 over 2 rows gives 4 bytes, and NV12's interleaved stride of 4
  // over 2 rows gives 8.
  const NullSourceCase cases[] = {
      {"I420", [](const uint8_t* p) { return VideoFrameImpl::createI420(4, 4, p, 4, p, 2, p, 2, 0, 0); },
       {{y, 16}, {u, 4}, {v, 4}}},
      {"NV12", [](const uint8_t* p) { return VideoFrameImpl::createNV12(4, 4, p, 4, p, 4, 0, 0); },
       {{y, 16}, {uv, 8}}},
      {"BGRA", [](const uint8_t* p) { return VideoFrameImpl::createBGRA(p, 2, 2, 8, 0, 0, 0); }, {{y, 16}}},
      {"RGBA", [](const uint8_t* p) { return VideoFrameImpl::createRGBA(2, 2, p, 8, 0, 0, 16); }, {{y, 16}}},
  };
  for (const NullSourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = c.make(nullptr);
    for (const auto& [plane, size] : c.planes) {
      const uint8_t* data = plane(*frame);
      ASSERT_NE(data, nullptr);
      EXPECT_TRUE(std::all_of(data, data + size, [](uint8_t b) { return b == 0; }));
    }
  }
}

// Planes are sized without zeroing and only the bytes not copied are filled: a plane set again
// shows nothing of what it held before.
TEST(VideoFrameImplTest, APlaneSetAgainKeepsNothingOfItsEarlierBytes) {
  const std::vector<uint8_t> first = pattern(8 * 4, 11);
  const std::vector<uint8_t> second = pattern(8 * 4, 12);
  VideoFrameImpl frame(VideoFrameType::I420, 5, 4, 0, 0);
  frame.setYPlane(first.data(), 8);
  expectPlaneRows(frame.dataY(), first, 8, 4, 5);
  // The sizes are the same as before, so the new bytes land over the earlier ones. The last three,
  // 29 to 31, must be zero and not values from either source.
  frame.setYPlane(second.data(), 8);
  expectPlaneRows(frame.dataY(), second, 8, 4, 5);
  frame.setYPlane(nullptr, 8);
  EXPECT_TRUE(std::all_of(frame.dataY(), frame.dataY() + 32, [](uint8_t b) { return b == 0; }));

  VideoFrameImpl packed(VideoFrameType::BGRA, 2, 4, 0, 0);
  packed.setPackedPlane(first.data(), 8, 0);
  packed.setPackedPlane(nullptr, 8, 0);
  EXPECT_TRUE(std::all_of(packed.dataY(), packed.dataY() + 32, [](uint8_t b) { return b == 0; }));
}

TEST(VideoFrameImplTest, WrappedI420BufferIsReadInPlaceAndKeptAlive) {
  rtc::scoped_refptr<webrtc::I420Buffer> pixels = webrtc::I420Buffer::Create(6, 3);
  webrtc::I420Buffer::SetBlack(pixels.get());
  pixels->MutableDataY()[1] = 200;
  std::shared_ptr<VideoFrameImpl> frame = VideoFrameImpl::wrapI420(pixels, 77, 90);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->type(), VideoFrameType::I420);
  EXPECT_EQ(frame->width(), 6);
  EXPECT_EQ(frame->height(), 3);
  EXPECT_EQ(frame->timestampNs(), 77);
  EXPECT_EQ(frame->rotation(), 90);
  // Equal pointers prove that the planes were not copied; the strides come from the buffer as
  // well.
  EXPECT_EQ(frame->dataY(), pixels->DataY());
  EXPECT_EQ(frame->dataU(), pixels->DataU());
  EXPECT_EQ(frame->dataV(), pixels->DataV());
  EXPECT_EQ(frame->dataUV(), nullptr);
  EXPECT_EQ(frame->strideY(), pixels->StrideY());
  EXPECT_EQ(frame->strideU(), pixels->StrideU());
  pixels = nullptr;  // the frame's reference keeps the buffer
  EXPECT_EQ(frame->dataY()[1], 200);
  std::shared_ptr<IVideoFrame> copy = frame->toI420();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->dataY(), frame->dataY());
  EXPECT_EQ(copy->dataY()[1], 200);
  EXPECT_EQ(VideoFrameImpl::wrapI420(nullptr, 0, 0), nullptr);
}

TEST(VideoFrameImplTest, NonPositiveStrideOrSizeLeavesThePlaneEmpty) {
  const std::vector<uint8_t> src = pattern(64, 7);
  // U has stride 0 and V has -2, so both planes stay empty, while the negative stride is still
  // reported as passed in. Y is unaffected.
  auto noU = VideoFrameImpl::createI420(4, 4, src.data(), 4, src.data(), 0, src.data(), -2, 0, 0);
  EXPECT_NE(noU->dataY(), nullptr);
  EXPECT_EQ(noU->dataU(), nullptr);
  EXPECT_EQ(noU->dataV(), nullptr);
  EXPECT_EQ(noU->strideV(), -2);

  EXPECT_EQ(VideoFrameImpl::createBGRA(src.data(), 4, 4, 0, 0, 0, 64)->dataY(), nullptr);
  EXPECT_EQ(VideoFrameImpl::createBGRA(src.data(), 4, 4, -16, 0, 0, 64)->dataY(), nullptr);
  // A height of 0 passed in leaves no plane, unlike a height cut to 0 by a small size, where the
  // pointer is not null.
  EXPECT_EQ(VideoFrameImpl::createRGBA(4, 0, src.data(), 16, 0, 0, 64)->dataY(), nullptr);
  EXPECT_EQ(VideoFrameImpl::createI420(4, 0, src.data(), 4, src.data(), 2, src.data(), 2, 0, 0)->dataY(), nullptr);
}

TEST(VideoFrameImplTest, ToI420DeepCopiesOnlyI420Frames) {
  const std::vector<uint8_t> y = pattern(8 * 4, 8);
  const std::vector<uint8_t> u = pattern(4 * 2, 9);
  const std::vector<uint8_t> v = pattern(4 * 2, 10);
  auto frame = VideoFrameImpl::createI420(6, 4, y.data(), 8, u.data(), 4, v.data(), 4, -9, 270);

  std::shared_ptr<IVideoFrame> copy = frame->toI420();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), frame.get());
  EXPECT_EQ(copy->type(), VideoFrameType::I420);
  EXPECT_EQ(copy->width(), 6);
  EXPECT_EQ(copy->height(), 4);
  EXPECT_EQ(copy->rotation(), 270);
  EXPECT_EQ(copy->timestampNs(), -9);
  EXPECT_EQ(copy->strideY(), 8);
  EXPECT_EQ(copy->strideU(), 4);
  EXPECT_EQ(copy->strideV(), 4);
  EXPECT_NE(copy->dataY(), frame->dataY());
  // Compares whole strides, 32 bytes for luma, so the zeroed tail of the last row has to match as
  // well.
  EXPECT_EQ(std::memcmp(copy->dataY(), frame->dataY(), 8 * 4), 0);
  EXPECT_EQ(std::memcmp(copy->dataU(), frame->dataU(), 4 * 2), 0);
  EXPECT_EQ(std::memcmp(copy->dataV(), frame->dataV(), 4 * 2), 0);
  EXPECT_EQ(copy->toRGBA(), nullptr);

  const std::vector<uint8_t> packed = pattern(64, 11);
  // No colour conversion takes place: toI420() answers null for NV12 and packed frames, and NV12
  // gets null from toRGBA() too.
  EXPECT_EQ(VideoFrameImpl::createNV12(4, 4, packed.data(), 4, packed.data(), 4, 0, 0)->toI420(), nullptr);
  EXPECT_EQ(VideoFrameImpl::createBGRA(packed.data(), 4, 4, 16, 0, 0, 0)->toI420(), nullptr);
  EXPECT_EQ(VideoFrameImpl::createRGBA(4, 4, packed.data(), 16, 0, 0, 0)->toI420(), nullptr);
  EXPECT_EQ(VideoFrameImpl::createNV12(4, 4, packed.data(), 4, packed.data(), 4, 0, 0)->toRGBA(), nullptr);
}

TEST(VideoFrameImplTest, ToRgbaKeepsTypeAndBytes) {
  const std::vector<uint8_t> src = pattern(20 * 3, 12);
  for (VideoFrameType type : {VideoFrameType::BGRA, VideoFrameType::RGBA}) {
    auto frame = type == VideoFrameType::BGRA ? VideoFrameImpl::createBGRA(src.data(), 4, 3, 20, 42, 180, 0)
                                              : VideoFrameImpl::createRGBA(4, 3, src.data(), 20, 42, 180, 0);
    // BGRA stays BGRA despite the method's name. The byte check below covers all 60 bytes, the 4
    // padding bytes of each row included.
    std::shared_ptr<IVideoFrame> copy = frame->toRGBA();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type(), type);
    EXPECT_EQ(copy->width(), 4);
    EXPECT_EQ(copy->height(), 3);
    EXPECT_EQ(copy->strideY(), 20);
    EXPECT_EQ(copy->rotation(), 180);
    EXPECT_EQ(copy->timestampNs(), 42);
    EXPECT_NE(copy->dataY(), frame->dataY());
    EXPECT_EQ(std::memcmp(copy->dataY(), src.data(), src.size()), 0);
  }
}

TEST(VideoFrameImplTest, MemoryFrameReportsNoTextureOrReservedValues) {
  const std::vector<uint8_t> src = pattern(16, 13);
  auto frame = VideoFrameImpl::createBGRA(src.data(), 2, 2, 8, 0, 0, 0);
  EXPECT_EQ(frame->texture(), nullptr);
  EXPECT_EQ(frame->device(), nullptr);
  EXPECT_EQ(frame->reservedA(), 0u);
  EXPECT_EQ(frame->reservedB(), 0u);
  EXPECT_EQ(frame->reservedC(), 0u);
  EXPECT_EQ(frame->reservedD(), 0u);
}

TEST(VideoFrameImplTest, ConstructorBuiltFrameLivesUntilTheLastRelease) {
  // Built the way placeholder frames are: constructor and setters, then a shared_ptr whose deleter
  // drops the intrusive reference.
  const std::vector<uint8_t> y(16, 16);
  const std::vector<uint8_t> chroma(4, 128);
  // The constructor starts the count at 1, and that reference is what the shared_ptr takes over
  // below.
  auto* raw = new VideoFrameImpl(VideoFrameType::I420, 4, 4, 1000, 0);
  raw->setYPlane(y.data(), 4);
  raw->setUPlane(chroma.data(), 2);
  raw->setVPlane(chroma.data(), 2);
  EXPECT_EQ(raw->refCount(), 1);

  raw->addRef();  // a second owner outside the shared_ptr
  EXPECT_EQ(raw->refCount(), 2);
  {
    std::shared_ptr<IVideoFrame> shared(raw, [](IVideoFrame* frame) { frame->release(); });
    std::shared_ptr<IVideoFrame> another = shared;
    // Copying the shared_ptr raises its own count only, so the intrusive count stays at 2.
    EXPECT_EQ(raw->refCount(), 2);
  }
  // The shared_ptr dropped exactly its one reference; the frame is still whole.
  EXPECT_EQ(raw->refCount(), 1);
  // Index 15 is the last byte of the 4 x 4 plane and 3 the last of the 2 x 2 one, read after the
  // shared owners are gone.
  EXPECT_EQ(raw->dataY()[15], 16);
  EXPECT_EQ(raw->dataV()[3], 128);
  raw->release();  // last owner: deletes the frame (a leak or double free shows under sanitizers)
}

}  // namespace
}  // namespace halvo
