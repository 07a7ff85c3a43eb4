#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_CLIP_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_CLIP_H_

#include <string>
#include <vector>

#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/x_pattern.h"

namespace test_support {

// A media file of known content for players: the tone with a click every period, and pictures
// of the stamped frame counter (the picture's index from 0) in which a box turns from black to
// white at each click for flash_seconds. Each click carries its number (counted from 0) and its
// flash shows it (media_content_event_code.h). Clicks in the middle between two pictures (the
// default: 0.5 s at 25 fps) give flashes whose measured time (half-way between the last dark and
// the first white picture) is the click's own.
struct AvClipSpec {
  int width = 320;
  int height = 240;
  int fps = 25;
  double seconds = 10;
  // Its `seconds` is the clip's.
  ToneSpec tone = [] {
    ToneSpec spec;
    spec.click_period = 1;
    spec.click_offset = 0.5;
    spec.numbered_clicks = true;
    return spec;
  }();
  double flash_seconds = 0.2;
  // ffmpeg's options for the output: codecs, their settings and, when the path does not say it,
  // the container. The default suits MP4, FLV, MPEG-TS and HLS.
  std::vector<std::string> output_args = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-g", "25",
                                          "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"};
};

// Where the flash box lies in each picture: clear of the stamp in the top-left corner.
PictureArea avClipFlashArea(const AvClipSpec& spec);
// Picture `counter` of the clip as it was drawn, before coding.
ScreenImage renderAvClipPicture(const AvClipSpec& spec, int counter);
// Writes the clip to `path` with ffmpeg. Empty, or the reason.
std::string makeAvClip(const std::string& path, const AvClipSpec& spec);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_AV_CLIP_H_
