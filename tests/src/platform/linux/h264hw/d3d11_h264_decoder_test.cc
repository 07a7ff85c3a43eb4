/*
 * Checks the H.264 decoding core and its surface hand-over without the decoder front. The first
 * test plays the front's part: it feeds access units by hand, rebuilds the decoder when the core
 * reports a new configuration, and hashes each output in the callback. A recording accelerator
 * sits between the core and FFmpeg, so the same run yields both the pixels and the buffers that
 * were submitted. The remaining tests use no stream: they look at error codes, and at surfaces
 * moving between the render queue and the decode queue as their reference-counted holders are
 * released.
 */
#include "platform/linux/h264hw/d3d11_h264_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "h264_test_streams.h"
#include "platform/linux/h264hw/d3d11_chromium_h264_decoder.h"
#include "platform/linux/h264hw/ffmpeg_decode_backend.h"
#include "platform/linux/h264hw/streamer_error.h"
#include "platform/linux/h264hw/recording_decode_backend.h"
#include "tests/support/temp_dir.h"

namespace streamer::decoder {
namespace {

using h264_test::Bytes;
using namespace halvo::internal;

// Drives the core directly, with bitstream buffers that hold the largest slice but not a whole
// access unit, so that slices are cut where a buffer fills; FFmpeg behind the recording
// accelerator must still see each slice whole.
TEST(D3D11H264DecoderTest, SlicesChoppedAcrossBitstreamBuffersDecodeLikeFfmpeg) {
  if (!h264_test::toolsAvailable())
    GTEST_SKIP() << "ffmpeg is needed (scripts/setup installs it)";
  test_support::TempDir dir("h264hw-core");
  const Bytes stream = h264_test::makeX264Stream(dir.path(), "chop", 176, 144, 8, "bframes=2:slices=2");
  ASSERT_FALSE(stream.empty());
  const std::string path = dir.file("chop.h264");
  h264_test::writeFile(path, stream);

  // The buffer size comes from the stream itself: if the largest unit had 2000 bytes, a buffer
  // would hold 2103, so at most 103 are left after that unit and the next slice has to be cut.
  size_t largest = 0;
  for (const auto& [data, size] : h264_test::nalUnits(stream.data(), stream.size()))
    largest = std::max(largest, size);
  // Room for the largest slice and a little more, so the next slice starts in the same buffer.
  const uint32_t kBufferSize = static_cast<uint32_t>(largest + 3 + 100);
  auto recorder = std::make_shared<RecordingDecodeBackendProvider>(std::make_shared<FfmpegDecodeBackendProvider>());
  recorder->setBufferSize(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, kBufferSize);
  rtc::scoped_refptr<ID3D11Device> device;
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, recorder, &device, &context);

  // Declared before the core, as the device is, because the output callback refers to both and
  // they must outlive it.
  std::vector<std::string> md5s;
  auto core = std::make_unique<D3D11H264Decoder>();
  DxvaDecoderConfig config;
  config.coded_width = config.visible_width = 176;
  config.coded_height = config.visible_height = 144;
  config.device = device;
  config.own_device = false;
  config.output_callback = [&](std::tuple<std::error_code, VideoDecodeFrameInfo, rtc::scoped_refptr<OutputNativeFrameBuffer>> output) {
    auto& buffer = std::get<2>(output);
    std::shared_ptr<D3D11TextureFrame> texture = buffer->Texture();
    if (!texture) {
      ADD_FAILURE() << "output without texture";
      return;
    }
    auto frame = makeD3D11TextureFrame(device.get(), texture->Texture(), 176, 144, 0, 0, nullptr,
                                       DXGI_FORMAT_NV12, nullptr, nullptr);
    frame->setCropToFrameSize(true);
    auto i420 = frame->toI420();
    if (!i420) {
      ADD_FAILURE() << "no I420";
      return;
    }
    // Rows are gathered one by one so that stride padding stays out of the hash. A frame gives 176
    // * 144 luma bytes and twice 88 * 72 chroma bytes, 38016 in all.
    std::vector<std::pair<const uint8_t*, size_t>> rows;
    for (int y = 0; y < 144; ++y)
      rows.emplace_back(i420->dataY() + y * i420->strideY(), 176);
    for (int y = 0; y < 72; ++y)
      rows.emplace_back(i420->dataU() + y * i420->strideU(), 88);
    for (int y = 0; y < 72; ++y)
      rows.emplace_back(i420->dataV() + y * i420->strideV(), 88);
    md5s.push_back(h264_test::md5Hex(rows));
  };
  ASSERT_FALSE(setUpDxvaDecoder(core.get(), config));

  for (const Bytes& unit : h264_test::splitAccessUnits(stream)) {
    VideoDecodeFrameInfo info;
    info.buffer = webrtc::EncodedImageBuffer::Create(unit.data(), unit.size());
    // The inner break leaves only the while loop. With again set, this loop then hands the same
    // unit to the core from its first byte, so the parameter sets that caused the change are read
    // again by the rebuilt decoder.
    for (bool again = true; again;) {
      again = false;
      core->SetStream(info);
      core->SetCurrentFrameSize(kBufferSize);
      DecodeResult result;
      while ((result = core->Decode(info)) == DecodeResult::ConfigChanged) {
        // A new sequence: a decoder for it, then the unit from the start (as the front does).
        config.coded_width = core->CodedWidth();
        config.coded_height = core->CodedHeight();
        core->TeardownDecoder();
        ASSERT_FALSE(setUpDxvaDecoder(core.get(), config));
        again = true;
        break;
      }
      if (!again) {
        ASSERT_EQ(result, DecodeResult::NeedMoreData);
      }
    }
  }
  // Pictures still held for reordering reach md5s only through the callback, so the flush has to
  // come before the comparison.
  core->Flush();
  EXPECT_EQ(md5s, h264_test::ffmpegFrameMd5(path));

  // A slice cut in two is flagged 1 then 2; every buffer is within its size.
  std::set<int> chopping;
  for (const RecordedFrame& frame : recorder->recording()->frames()) {
    for (const auto& submission : frame.submissions) {
      for (const RecordedBuffer& buffer : submission) {
        if (buffer.type == D3D11_VIDEO_DECODER_BUFFER_BITSTREAM) {
          EXPECT_LE(buffer.bytes.size(), kBufferSize);
        }
        if (buffer.type != D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL)
          continue;
        // The bound leaves out a tail shorter than one entry, and the copy avoids reading a struct
        // from bytes that may not be aligned for it.
        for (size_t i = 0; i + sizeof(DXVA_Slice_H264_Short) <= buffer.bytes.size(); i += sizeof(DXVA_Slice_H264_Short)) {
          DXVA_Slice_H264_Short entry;
          std::memcpy(&entry, buffer.bytes.data() + i, sizeof(entry));
          chopping.insert(entry.wBadSliceChopping);
        }
      }
    }
  }
  EXPECT_EQ(chopping, (std::set<int>{0, 1, 2}));
}

// Error codes are equal only if value and category both match, so 15 in the generic category is a
// different error. The last check needs both calls to use one category object, since categories
// compare by address.
TEST(StreamerErrorCategoryTest, NamesOnlySuccess) {
  const std::error_code ok = streamer::MakeStreamerError(streamer::StreamerError::Success);
  const std::error_code failed = streamer::MakeStreamerError(streamer::StreamerError::DecodeFailed);
  EXPECT_STREQ(failed.category().name(), "StreamerErrorCategory");
  EXPECT_EQ(ok.message(), "success");
  EXPECT_EQ(failed.message(), "");
  EXPECT_EQ(failed.value(), 15);
  EXPECT_NE(failed, std::error_code(15, std::generic_category()));
  EXPECT_EQ(failed, streamer::MakeStreamerError(streamer::StreamerError::DecodeFailed));
}

// The inner scope drops the last reference to the picture, and that release is what puts the
// surface in the decode queue. The second picture then takes the surface out again and outlives
// the queue.
TEST(D3D11H264PictureTest, SurfaceGoesBackOnlyWhileItsQueueLives) {
  auto queue = std::make_shared<D3D11SurfaceQueue>();
  auto frame = std::make_shared<DXGINv12TextureFrame>(nullptr, 0, nullptr, nullptr);
  {
    auto picture = rtc::make_ref_counted<D3D11H264Picture>(frame);
    picture->SetQueue(queue);
  }
  EXPECT_EQ(queue->decodeQueue().size(), 1u);
  std::weak_ptr<D3D11SurfaceQueue> weak = queue;
  auto orphan = rtc::make_ref_counted<D3D11H264Picture>(queue->decodeQueue().pop());
  orphan->SetQueue(weak);
  queue.reset();
  orphan = nullptr;  // no queue to go back to: dropped without touching it
  EXPECT_TRUE(weak.expired());
}

// A frame buffer picks its texture at the first access, not at construction: first is made when
// only older is queued, yet it gets newer. That access empties the render queue, so second finds
// nothing. Releasing first hands newer back as well, which brings the decode queue from 1 to 2.
TEST(D3D11FrameBufferTest, FirstAccessTakesTheNewestOutputAndOldOnesGoBack) {
  auto queue = std::make_shared<D3D11SurfaceQueue>();
  auto older = std::make_shared<DXGINv12TextureFrame>(nullptr, 0, nullptr, nullptr);
  auto newer = std::make_shared<DXGINv12TextureFrame>(nullptr, 1, nullptr, nullptr);
  queue->renderQueue().push(older);
  auto first = rtc::make_ref_counted<D3D11FrameBuffer>(16, 16, std::nullopt, queue);
  queue->renderQueue().push(newer);
  auto second = rtc::make_ref_counted<D3D11FrameBuffer>(16, 16, std::nullopt, queue);
  EXPECT_EQ(first->Texture(), newer);
  EXPECT_EQ(second->Texture(), nullptr);
  EXPECT_FALSE(second->HasTexture());
  EXPECT_EQ(queue->decodeQueue().size(), 1u);  // the superseded output
  first = nullptr;
  EXPECT_EQ(queue->decodeQueue().size(), 2u);
}

}  // namespace
}  // namespace streamer::decoder
