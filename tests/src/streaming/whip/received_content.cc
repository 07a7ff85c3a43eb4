/*
 * Brings what the far end decoded and what the source recorded into the form of the shared content
 * measures, and turns decoded frames into the pictures those measures read. The measuring path
 * drops the warm-up, moves the known screen areas into the pictures' own size, numbers the
 * source's flashes and clicks, and hands both sides to measureContent. The frame path writes I420,
 * NV12 and BGRA into one packed 32-bit layout. Neither path keeps state between calls.
 */
#include "tests/src/streaming/whip/received_content.h"

#include <algorithm>
#include <cmath>

#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"

namespace whip_test {
namespace {

using test_support::PictureArea;
using test_support::TimedPicture;

// Position and size are rounded separately: at sx 0.5 an area at x 320, 64 wide, becomes x 160, 32
// wide.
PictureArea scaled(const PictureArea& area, double sx, double sy) {
  return {static_cast<int>(std::lround(area.x * sx)), static_cast<int>(std::lround(area.y * sy)),
          static_cast<int>(std::lround(area.width * sx)), static_cast<int>(std::lround(area.height * sy))};
}

}  // namespace

ContentFigures measureReceivedContent(const ReceivedMedia& media, const KnownContent& content,
                                      const SourceRecord& source, double warmup) {
  test_support::ContentOutput output;
  // Without a picture there is no size to scale the areas to, so the picture side stays empty and
  // the sound is still measured.
  if (!media.pictures.empty()) {
    // The areas on the screen, in the pictures' own size.
    const double sx = static_cast<double>(media.pictures.front().image.width) / content.screen_width;
    const double sy = static_cast<double>(media.pictures.front().image.height) / content.screen_height;
    // The warm-up of the pictures counts from the first picture, that of the sound from the
    // sound's own start, so the two cuts can lie at different times.
    const double from = media.pictures.front().time + warmup;
    std::vector<TimedPicture> pictures;
    for (const TimedPicture& picture : media.pictures) {
      if (picture.time >= from) pictures.push_back(picture);
    }
    test_support::addPictures(output, pictures, scaled(content.stamp, sx, sy), scaled(content.flash, sx, sy));
  }
  output.audio = warmup > 0 ? media.audio.slice(media.audio.start_seconds + warmup, media.audio.endSeconds())
                            : media.audio;
  output.audio_gaps = media.audio_gaps;
  test_support::ContentSource known;
  std::vector<std::pair<int64_t, double>> flashes, clicks;
  for (const test_support::AvSyncEvent& event : source.events) {
    flashes.emplace_back(event.number, event.flash_time);
    clicks.emplace_back(event.number, event.click_time);
  }
  known.flashes = test_support::sourceEvents(flashes);
  // A record without its own click list falls back on the clicks paired with the flashes.
  known.clicks = source.clicks.empty() ? test_support::sourceEvents(clicks) : source.clicks;
  known.drawn = source.drawn;
  known.motion_stops = source.motion_stops;
  known.moved_clicks = source.moved_clicks;
  known.heard = source.microphone;
  known.click_period = content.click_period;
  known.tone_frequency = content.tone_frequency;
  return test_support::measureContent(output, known, {source.start_call, source.end, source.connected});
}

test_support::ScreenImage frameToImage(const std::shared_ptr<halvo::IVideoFrame>& given) {
  test_support::ScreenImage image;
  if (!given) return image;
  // A texture frame gives its pixels as an I420 copy.
  const std::shared_ptr<halvo::IVideoFrame> frame =
      given->type() == halvo::VideoFrameType::D3D11Texture ? given->toI420() : given;
  if (!frame) return image;
  const int width = frame->width();
  const int height = frame->height();
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height);
  uint8_t* out = reinterpret_cast<uint8_t*>(image.pixels.data());
  const int outStride = width * 4;
  switch (frame->type()) {
    case halvo::VideoFrameType::I420: {
      // Chroma rounds up, so a picture 35 wide has rows of 18 samples when the frame reports no
      // stride.
      const int chroma = (width + 1) / 2;
      libyuv::I420ToARGB(frame->dataY(), frame->strideY() > 0 ? frame->strideY() : width, frame->dataU(),
                         frame->strideU() > 0 ? frame->strideU() : chroma, frame->dataV(),
                         frame->strideV() > 0 ? frame->strideV() : chroma, out, outStride, width, height);
      break;
    }
    case halvo::VideoFrameType::NV12:
      libyuv::NV12ToARGB(frame->dataY(), frame->strideY() > 0 ? frame->strideY() : width, frame->dataUV(),
                         frame->strideUV() > 0 ? frame->strideUV() : width, out, outStride, width, height);
      break;
    case halvo::VideoFrameType::BGRA:
      libyuv::ARGBCopy(frame->dataY(), frame->strideY() > 0 ? frame->strideY() : width * 4, out, outStride, width,
                       height);
      break;
    default:
      // Returns a fresh empty picture, not the one already sized above, whose pixels were never
      // filled.
      return {};
  }
  for (uint32_t& pixel : image.pixels) pixel &= 0xffffff;  // BGRA bytes are 0xAARRGGBB
  return image;
}

}  // namespace whip_test
