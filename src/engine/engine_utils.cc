/*
 * Text parsing, a monotonic clock, encode tracing and the native frame buffer used across the
 * engine. stampEncodeStage reads the clock and writes into one global trace table, which
 * instance() exposes to readers. In the frame buffer, CropAndScale starts from ToI420, and both
 * take their destination from newI420, so a frame that yields no picture ends as null in either.
 */
#include "engine/engine_utils.h"

#include <time.h>

#include <cstring>

#include "api/video/i420_buffer.h"
#include "engine/frame_buffer_pool.h"

namespace halvo {
namespace {

// Constant initialization makes the table valid before any constructor of a static object runs, so
// a stamp needs no initialization check or lock.
constinit EncodeStageTrace g_encodeStageTrace;

// 0..63 for both base64 alphabets, -1 for a skipped character, -2 for one that ends decoding.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  switch (c) {
    case '+':
    case '-':
      return 62;
    case '/':
    case '_':
      return 63;
    case '=':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      return -1;
    default:
      return -2;
  }
}

// Copies row by row because the two strides may differ; only rowBytes of each row are written, so
// destination padding keeps its old content. Widening the row before the multiplication keeps
// large offsets from overflowing int.
void copyRows(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int rows) {
  for (int row = 0; row < rows; ++row) {
    std::memcpy(dst + static_cast<ptrdiff_t>(row) * dstStride, src + static_cast<ptrdiff_t>(row) * srcStride,
                static_cast<size_t>(rowBytes));
  }
}

}  // namespace

std::string base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t accumulator = 0;
  int bits = 0;
  for (char ch : text) {
    const int value = base64Value(static_cast<unsigned char>(ch));
    if (value == -1) continue;
    if (value == -2) return std::string();
    // At most 6 bits are pending here, so older bits may shift out of the top harmlessly. For "TW"
    // the values 19 and 22 give 1238 with 12 bits; shifting right by 4 yields 77, 'M', and 4 bits
    // stay for the next character.
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  return out;
}

std::vector<std::string> splitByPipe(std::string_view text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t pipe = text.find('|'); pipe != std::string_view::npos; pipe = text.find('|', start)) {
    fields.emplace_back(text.substr(start, pipe - start));
    start = pipe + 1;
  }
  // After a trailing '|' start equals text.size(), which substr accepts and answers with an empty
  // view; "a|" thus gives "a" and "".
  fields.emplace_back(text.substr(start));
  return fields;
}

int64_t monotonicNowUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

EncodeStageTrace& EncodeStageTrace::instance() { return g_encodeStageTrace; }

void stampEncodeStage(int64_t frameKey, int stage) {
  // Read before the entry is looked up, so the time spent clearing a taken-over entry does not
  // count into the stamp.
  const int64_t now = monotonicNowUs();
  if (frameKey <= 0 || stage < 0 || stage >= EncodeStageTrace::kStages) return;
  EncodeStageTrace::Entry& entry = g_encodeStageTrace.entryFor(frameKey);
  // Keys 5 and 69 share entry 5, since 69 & 63 is 5. Without the clearing, stages that frame 69
  // has not reached would still show the times of frame 5.
  if (entry.key.load(std::memory_order_relaxed) != frameKey) {
    for (auto& stamp : entry.stageUs) stamp.store(0, std::memory_order_relaxed);
    for (auto& value : entry.values) value.store(0, std::memory_order_relaxed);
    entry.key.store(frameKey, std::memory_order_relaxed);
  }
  entry.stageUs[stage].store(now, std::memory_order_relaxed);
}

namespace internal {

D3D11TextureVideoFrameBuffer::D3D11TextureVideoFrameBuffer(std::shared_ptr<IVideoFrame> frame, int width,
                                                           int height, std::shared_ptr<FrameBufferPool> pool)
    : frame_(std::move(frame)), width_(width), height_(height), pool_(std::move(pool)) {}

webrtc::VideoFrameBuffer::Type D3D11TextureVideoFrameBuffer::type() const { return Type::kNative; }

int D3D11TextureVideoFrameBuffer::width() const {
  if (width_ > 0) return width_;
  return frame_ ? frame_->width() : 0;
}

int D3D11TextureVideoFrameBuffer::height() const {
  if (height_ > 0) return height_;
  return frame_ ? frame_->height() : 0;
}

rtc::scoped_refptr<webrtc::I420BufferInterface> D3D11TextureVideoFrameBuffer::ToI420() {
  if (!frame_) return nullptr;
  std::shared_ptr<IVideoFrame> i420 = frame_->toI420();
  if (!i420) return nullptr;
  // The copy follows the converted frame's own size and planes: those are the bytes that exist.
  const int w = i420->width();
  const int h = i420->height();
  if (w <= 0 || h <= 0 || i420->dataY() == nullptr || i420->dataU() == nullptr || i420->dataV() == nullptr) {
    return nullptr;
  }
  // Chroma planes round up so that an odd last column or row keeps its samples: a 5x3 picture has
  // 3x2 chroma.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  // A stride of 0 or below is taken as tightly packed rows.
  const int strideY = i420->strideY() > 0 ? i420->strideY() : w;
  const int strideU = i420->strideU() > 0 ? i420->strideU() : cw;
  const int strideV = i420->strideV() > 0 ? i420->strideV() : cw;

  rtc::scoped_refptr<webrtc::I420Buffer> buffer = newI420(w, h);
  copyRows(i420->dataY(), strideY, buffer->MutableDataY(), buffer->StrideY(), w, h);
  copyRows(i420->dataU(), strideU, buffer->MutableDataU(), buffer->StrideU(), cw, ch);
  copyRows(i420->dataV(), strideV, buffer->MutableDataV(), buffer->StrideV(), cw, ch);
  return buffer;
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> D3D11TextureVideoFrameBuffer::CropAndScale(int offsetX, int offsetY,
                                                                                     int cropWidth, int cropHeight,
                                                                                     int scaledWidth,
                                                                                     int scaledHeight) {
  rtc::scoped_refptr<webrtc::I420BufferInterface> picture = ToI420();
  if (!picture) return nullptr;
  const int w = width();
  const int h = height();
  if (w > 0 && h > 0 && (picture->width() != w || picture->height() != h)) {
    const auto mapX = [&](int x) { return static_cast<int>(static_cast<int64_t>(x) * picture->width() / w); };
    const auto mapY = [&](int y) { return static_cast<int>(static_cast<int64_t>(y) * picture->height() / h); };
    // Both edges are mapped and the size is their difference, so neighbouring crops still meet
    // after rounding. From width 300 to 200, offset 1 and width 2 map to edges 0 and 2, while
    // scaling the width alone would give 1. The far edges must be computed before the offsets are
    // overwritten.
    const int right = mapX(offsetX + cropWidth);
    const int bottom = mapY(offsetY + cropHeight);
    offsetX = mapX(offsetX);
    offsetY = mapY(offsetY);
    cropWidth = right - offsetX;
    cropHeight = bottom - offsetY;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> scaled = newI420(scaledWidth, scaledHeight);
  scaled->CropAndScaleFrom(*picture, offsetX, offsetY, cropWidth, cropHeight);
  return scaled;
}

rtc::scoped_refptr<webrtc::I420Buffer> D3D11TextureVideoFrameBuffer::newI420(int width, int height) const {
  return pool_ ? pool_->createI420(width, height) : webrtc::I420Buffer::Create(width, height);
}

}  // namespace internal
}  // namespace halvo
