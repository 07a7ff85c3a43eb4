/*
 * Draws a clip's pictures, synthesises its sound and hands both to ffmpeg to be coded into one
 * file. One AvClipSpec drives both sides: the click period and offset that shape the tone also
 * decide which pictures are lit, so flash and click agree by construction. Drawing a picture
 * depends on nothing but the spec and its counter, so a test can draw any picture again and
 * compare it with the decoded one.
 */
#include "tests/support/media_content_av_clip.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>

#include "tests/support/child_process.h"
#include "tests/support/media_content_event_code.h"
#include "tests/support/media_content_frame_stamp.h"

namespace test_support {
namespace {

// The click whose flash the picture shown from `seconds` on falls within, if any.
std::optional<int64_t> flashing(const AvClipSpec& spec, double seconds) {
  const ToneSpec& tone = spec.tone;
  if (tone.click_period <= 0 || seconds < tone.click_offset) return std::nullopt;
  // With period 1, offset 0.5, flash 0.2 and 25 fps, picture 12 (0.48 s) comes before the first
  // click, pictures 13 to 17 (0.52 to 0.68 s) are lit for click 0, and picture 18 (0.72 s) is dark
  // again.
  const double since = std::fmod(seconds - tone.click_offset, tone.click_period);
  if (since >= spec.flash_seconds) return std::nullopt;
  return static_cast<int64_t>(std::floor((seconds - tone.click_offset) / tone.click_period));
}

}  // namespace

PictureArea avClipFlashArea(const AvClipSpec& spec) {
  // Integer shares of the picture: 320x240 gives a box of 80x60 at (200, 15).
  return {spec.width * 5 / 8, spec.height / 16, spec.width / 4, spec.height / 4};
}

ScreenImage renderAvClipPicture(const AvClipSpec& spec, int counter) {
  std::vector<ColorRect> rects = stampedPictureRects(counter, spec.width, spec.height);
  const PictureArea box = avClipFlashArea(spec);
  const std::optional<int64_t> click = flashing(spec, static_cast<double>(counter) / spec.fps);
  if (!click) {
    rects.push_back({box.x, box.y, box.width, box.height, 0x000000u});
  } else if (spec.tone.numbered_clicks) {
    // The number's rectangles are relative to the box, so they are moved to its place in the
    // picture.
    for (ColorRect rect : flashPictureRects(*click, box.width, box.height)) {
      rect.x += box.x;
      rect.y += box.y;
      rects.push_back(rect);
    }
  } else {
    rects.push_back({box.x, box.y, box.width, box.height, 0xffffffu});
  }
  return renderPattern(rects, spec.width, spec.height);
}

std::string makeAvClip(const std::string& path, const AvClipSpec& spec) {
  const std::string raw = path + ".bgr0";
  const std::string wav = path + ".wav";
  {
    // The enclosing block closes the stream, so the raw file is complete before ffmpeg reads it.
    std::ofstream out(raw, std::ios::binary);
    // Rounded because a product can fall just short of a whole number: 0.29 s at 100 fps must give
    // 29 pictures, not 28.
    const auto count = static_cast<int>(std::lround(spec.seconds * spec.fps));
    for (int counter = 0; counter < count; ++counter) {
      const ScreenImage picture = renderAvClipPicture(spec, counter);
      out.write(reinterpret_cast<const char*>(picture.pixels.data()),
                static_cast<std::streamsize>(picture.pixels.size() * 4));
    }
    if (!out) return "cannot write " + raw;
  }
  ToneSpec tone = spec.tone;
  tone.seconds = spec.seconds;
  if (!writeWav(wav, makeTone(tone))) return "cannot write " + wav;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error",
                                   "-f", "rawvideo", "-pix_fmt", "bgr0",
                                   "-s", std::to_string(spec.width) + "x" + std::to_string(spec.height),
                                   "-r", std::to_string(spec.fps), "-i", raw, "-i", wav};
  // ffmpeg applies options to the next file named, so these must stand after both inputs and
  // before the output path.
  argv.insert(argv.end(), spec.output_args.begin(), spec.output_args.end());
  argv.push_back(path);
  const ToolResult result = runTool(argv, {}, std::chrono::seconds(180));
  std::remove(raw.c_str());
  std::remove(wav.c_str());
  return result.ok() ? "" : "ffmpeg failed: " + result.output;
}

}  // namespace test_support
