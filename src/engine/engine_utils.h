#ifndef ENGINE_ENGINE_UTILS_H_
#define ENGINE_ENGINE_UTILS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame_buffer.h"
#include "halvo/video_frame.h"

namespace halvo {

// Lenient base64 for signaling tokens: accepts the standard and the URL-safe alphabet, skips '='
// and blanks wherever they stand and drops trailing bits without a length check. Any other
// character makes the whole result empty. Binary user data has its own strict codec.
std::string base64Decode(std::string_view text);

// Splits at every '|', keeping empty fields; the text after the last '|' is always the last field,
// so "" gives one empty field.
std::vector<std::string> splitByPipe(std::string_view text);

// Microseconds on CLOCK_MONOTONIC. No allocation and no lock: called per frame and per task.
int64_t monotonicNowUs();
// Milliseconds on the same clock (std::chrono::steady_clock's).
inline int64_t monotonicNowMs() { return monotonicNowUs() / 1000; }

// Process-wide per-frame timing of the encode path, written without locks by whichever threads
// handle a frame and read by the encoders' diagnostics. Entry (key & 63) belongs to one frame at a
// time and is taken over by the frame 64 keys later. Readers accept values of a frame that is still
// being stamped; the fields are relaxed atomics only so that such reads are not data races.
struct EncodeStageTrace {
  static constexpr int kEntries = 64;
  static constexpr int kStages = 12;
  static constexpr int kValues = 8;

  struct Entry {
    std::atomic<int64_t> key{0};  // 0: no frame
    std::atomic<int64_t> stageUs[kStages] = {};
    std::atomic<uint64_t> values[kValues] = {};
  };

  static EncodeStageTrace& instance();
  Entry& entryFor(int64_t frameKey) { return entries[frameKey & (kEntries - 1)]; }

  Entry entries[kEntries];
};

// Stamps monotonicNowUs() as `stage` (0..11) of the frame `frameKey`; keys of 0 or below are not
// traced. Taking over an entry from another frame clears its stamps and values first.
void stampEncodeStage(int64_t frameKey, int stage);

namespace internal {

class FrameBufferPool;

// Hands a library frame to the WebRTC stack as a native buffer, so that GPU texture frames reach
// our encoders without a read-back. Software paths get pixels through ToI420(). Shares ownership of
// the frame; immutable after construction, so any thread may use it.
class D3D11TextureVideoFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  // A width or height above 0 overrides the frame's own, e.g. for a scaled encode. The I420 copies
  // come from `pool` when one is given (a source that makes a buffer per frame), else fresh.
  explicit D3D11TextureVideoFrameBuffer(std::shared_ptr<IVideoFrame> frame, int width = 0, int height = 0,
                                        std::shared_ptr<FrameBufferPool> pool = nullptr);

  Type type() const override;
  int width() const override;
  int height() const override;
  // An I420 copy of the frame's I420 form, or null when the frame has none.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;
  // The stack's own version dereferences ToI420() unchecked. A texture frame has no picture when
  // its lock is not granted or its texture took a later image; the stack's callers (the stream
  // encoder's crop and scale for a scaled-down layer) take null as a dropped frame. The crop is
  // given in this buffer's size and applied to the picture's.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> CropAndScale(int offsetX, int offsetY, int cropWidth, int cropHeight,
                                                            int scaledWidth, int scaledHeight) override;

  const std::shared_ptr<IVideoFrame>& frame() const { return frame_; }

 private:
  rtc::scoped_refptr<webrtc::I420Buffer> newI420(int width, int height) const;

  const std::shared_ptr<IVideoFrame> frame_;
  const int width_;
  const int height_;
  const std::shared_ptr<FrameBufferPool> pool_;
};

}  // namespace internal
}  // namespace halvo

#endif  // ENGINE_ENGINE_UTILS_H_
