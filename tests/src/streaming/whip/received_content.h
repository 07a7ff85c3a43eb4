#ifndef TOVRELA_TESTS_SRC_STREAMING_WHIP_RECEIVED_CONTENT_H_
#define TOVRELA_TESTS_SRC_STREAMING_WHIP_RECEIVED_CONTENT_H_

#include <limits>
#include <memory>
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
  double start_call = std::numeric_limits<double>::quiet_NaN();  // steady seconds
};

using ContentFigures = test_support::ContentFigures;

// The figures of what came out (test_support::measureContent) from its first picture and sound on,
// less the first `warmup` seconds of each when given.
ContentFigures measureReceivedContent(const ReceivedMedia& media, const KnownContent& content,
                                      const SourceRecord& source, double warmup = 0);

// What a path may do beyond the goals.
struct Allowances {
  double extra_lag = 0;  // seconds the sound may lag beyond 125 ms
  // Kept for callers; a stall kept as lag is allowed by the silence it left in any case.
  bool silence_kept_as_lag = false;
  // Times the sound server itself was starved during the session (the source's underruns).
  int sound_server_stalls = 0;
  double longest_stall_seconds = 0;  // the longest of them, from the write before to the write after
};

// Checks the figures against the goals of a faithful path (test_support::checkContent) at the
// sender's configured rate, tied to the run's evidence.
void expectFaithfulContent(const ContentFigures& figures, const KnownContent& content,
                           const Allowances& allowed = {});

// An I420 (or packed) frame as a picture, for the measures.
test_support::ScreenImage frameToImage(const std::shared_ptr<halvo::IVideoFrame>& frame);

}  // namespace whip_test

#endif  // TOVRELA_TESTS_SRC_STREAMING_WHIP_RECEIVED_CONTENT_H_
