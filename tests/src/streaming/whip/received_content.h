#ifndef TOVRELA_TESTS_SRC_STREAMING_WHIP_RECEIVED_CONTENT_H_
#define TOVRELA_TESTS_SRC_STREAMING_WHIP_RECEIVED_CONTENT_H_

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvo/video_frame.h"
#include "tests/support/media_content_av_sync_source.h"
#include "tests/support/media_content_figures.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/media_content_stamped_window.h"

namespace whip_test {

// What a sending side shows and plays: a screen with a stamped window and a flash area on it, and a
// microphone tone that clicks at each flash.
struct KnownContent {
  int screen_width = 0;
  int screen_height = 0;
  test_support::PictureArea stamp;  // the stamped window, on the screen
  test_support::PictureArea flash;  // the flash area, on the screen
  double tone_frequency = 440;
  double click_period = 1;  // a click, and a flash, every this many seconds
  double fps = 15;  // the rate the sender was configured for
};

// What came out at the far end, every picture and sample placed on the steady clock.
struct ReceivedMedia {
  std::vector<test_support::TimedPicture> pictures;
  test_support::PcmAudio audio;
  // Holes in the audio's timestamps a decoder filled with silence; none: no timestamps to tell.
  std::optional<int> audio_gaps;
};

// The source as it happened: its clicks and flashes, what the sending side's microphone heard
// (recorded beside the sender, on the steady clock), so that silence the source had (a sound server
// starved on a busy machine) is not counted against the path, the stamped window's drawing and
// when the stream was started.
struct SourceRecord {
  std::vector<test_support::AvSyncEvent> events;
  test_support::PcmAudio microphone;
  // Every click played (AvSyncSource::clickEvents()); empty: the clicks of `events`.
  std::vector<test_support::NumberedEvent> clicks;
  std::vector<test_support::DrawnFrame> drawn;  // StampedWindow::drawnFrames()
  bool motion_stops = false;                     // ContentSource::motion_stops
  std::set<int64_t> moved_clicks;                // AvSyncSource::movedClicks()
  double start_call = std::numeric_limits<double>::quiet_NaN();  // steady seconds
  // When the path's connection with the server came up (steady seconds); NaN: not known.
  double connected = std::numeric_limits<double>::quiet_NaN();
  // When the far end stopped taking what came (steady seconds); NaN: its own last picture or sound.
  double end = std::numeric_limits<double>::quiet_NaN();
};

using ContentFigures = test_support::ContentFigures;

// The figures of what came out (test_support::measureContent) from its first picture and sound on,
// less the first `warmup` seconds of each when given.
ContentFigures measureReceivedContent(const ReceivedMedia& media, const KnownContent& content,
                                      const SourceRecord& source, double warmup = 0);

// An I420 (or packed) frame as a picture, for the measures.
test_support::ScreenImage frameToImage(const std::shared_ptr<halvo::IVideoFrame>& frame);

}  // namespace whip_test

#endif  // TOVRELA_TESTS_SRC_STREAMING_WHIP_RECEIVED_CONTENT_H_
